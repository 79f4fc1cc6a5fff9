/*
 * Wraps finished JPEGs in a PDF 1.4 file, one page per image, by appending text and bytes to a
 * single string. Each JPEG goes in unchanged as a DCTDecode stream; only its header is read, for
 * size and component count. Every image is checked before output begins, so a bad one throws
 * instead of yielding a partial document.
 */
#include "service/escl/pdf_writer.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "platform/jpeg/jpeg_header.h"

namespace quillet::escl {

namespace {

// A length in points (1/72 inch), as PDF reads a number: up to four decimals, no exponent.
std::string Points(int pixels, int dpi) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", pixels * 72.0 / dpi);
  // "%.4f" guarantees a decimal point, so stripping zeros stops there and spares the integer part:
  // 2500 pixels at 300 dpi go from "600.0000" through "600." to "600".
  std::string s(text);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::string PdfFromJpeg(std::string_view jpeg, int dpi) { return PdfFromJpegs({jpeg}, dpi); }

std::string PdfFromJpegs(const std::vector<std::string_view>& jpegs, int dpi) {
  if (jpegs.empty()) throw std::invalid_argument("a PDF needs at least one page");
  std::vector<platform::jpeg::JpegHeader> geometry;
  for (std::string_view jpeg : jpegs) {
    const std::optional<platform::jpeg::JpegHeader> g = platform::jpeg::ReadJpegHeader(jpeg);
    if (!g) throw std::invalid_argument("the image is not a JPEG with a frame header");
    geometry.push_back(*g);
  }
  // Points divides by dpi, so zero must be stopped here.
  if (dpi < 1) throw std::invalid_argument("the resolution must be at least 1 dpi");

  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  // An object's number is its position in `offsets`, so the calls below must keep the order that
  // the hard-coded references assume: page 0 takes 3, 4 and 5, page 1 takes 6, 7 and 8.
  auto object = [&](const std::string& text) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + text + "\nendobj\n";
  };
  // Objects: 1 the catalog, 2 the page tree, then page, image and content of each page in turn.
  auto page_object = [](std::size_t i) { return std::to_string(3 + 3 * i); };
  std::string kids;
  for (std::size_t i = 0; i < jpegs.size(); ++i) {
    if (i > 0) kids += ' ';
    kids += page_object(i) + " 0 R";
  }
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(jpegs.size()) + " >>");
  for (std::size_t i = 0; i < jpegs.size(); ++i) {
    const platform::jpeg::JpegHeader& g = geometry[i];
    const std::string w = Points(g.width, dpi);
    const std::string h = Points(g.height, dpi);
    const char* colour_space = g.components == 1   ? "/DeviceGray"
                               : g.components == 4 ? "/DeviceCMYK"
                                                   : "/DeviceRGB";
    // An image is drawn as a unit square; the matrix scales it to fill the page.
    const std::string content = "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q\n";
    const std::string image = std::to_string(4 + 3 * i), contents = std::to_string(5 + 3 * i);
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + " " + h +
           "] /Resources << /XObject << /Im0 " + image +
           " 0 R >> /ProcSet [/PDF /ImageC /ImageB] >> /Contents " + contents + " 0 R >>");
    object("<< /Type /XObject /Subtype /Image /Width " + std::to_string(g.width) + " /Height " +
           std::to_string(g.height) + " /ColorSpace " + colour_space +
           " /BitsPerComponent 8 /Filter /DCTDecode /Length " + std::to_string(jpegs[i].size()) +
           " >>\nstream\n" + std::string(jpegs[i]) + "\nendstream");
    // Length counts the newline ending `content`, whereas the image's leaves out the one before
    // endstream.
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
           "endstream");
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[24];
    // Readers seek by entry, so each must be exactly 20 bytes, including the space before the
    // newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace quillet::escl
