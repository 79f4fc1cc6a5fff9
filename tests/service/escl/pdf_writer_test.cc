/*
 * Tests reading a JPEG's frame header and wrapping a JPEG in a PDF page. JpegHead builds inputs
 * that carry width, height and component count but no picture data, so nothing here depends on
 * decoding pixels. The PDF test reads the result back from its end: startxref leads to the
 * cross-reference table, and each entry there leads to an object.
 */
#include "service/escl/pdf_writer.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "platform/jpeg/jpeg_header.h"

namespace quillet::escl {
namespace {

// A JPEG head up to its frame header: SOI, a JFIF APP0, SOF0 of width x height, `components`.
std::string JpegHead(int width, int height, int components) {
  std::string j = "\xFF\xD8";
  // The explicit length 18 keeps the NUL bytes; a plain literal would stop at the first one.
  j += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x01\x01\x2C\x01\x2C\x00\x00", 18);
  // The length counts itself but not the marker: 8 fixed bytes and 3 per component, so 17 for
  // three. It is written high byte first, as are height and width.
  const int length = 8 + 3 * components;
  j += "\xFF\xC0";
  j += static_cast<char>(length >> 8);
  j += static_cast<char>(length & 255);
  j += '\x08';
  j += static_cast<char>(height >> 8);
  j += static_cast<char>(height & 255);
  j += static_cast<char>(width >> 8);
  j += static_cast<char>(width & 255);
  j += static_cast<char>(components);
  for (int c = 0; c < components; ++c) j += std::string("\x01\x22\x00", 3);
  j += "\xFF\xD9";
  return j;
}

TEST(ReadJpegHeader, FindsTheFrameHeader) {
  const auto g = platform::jpeg::ReadJpegHeader(JpegHead(2550, 3508, 3));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 2550);
  EXPECT_EQ(g->height, 3508);
  EXPECT_EQ(g->components, 3);
  EXPECT_FALSE(platform::jpeg::ReadJpegHeader("not a jpeg"));
  EXPECT_FALSE(platform::jpeg::ReadJpegHeader(std::string("\xFF\xD8\xFF\xD9", 4)));
  // With one component the head is 35 bytes, the last two being the end marker. The cuts run from
  // 0 to 32 bytes, so the longest lacks only the frame header's last byte.
  const std::string head = JpegHead(10, 10, 1);
  // Cut anywhere before the frame header's end: nothing, never a read past the end.
  for (std::size_t n = 0; n < head.size() - 2; ++n) {
    EXPECT_FALSE(platform::jpeg::ReadJpegHeader(head.substr(0, n))) << n;
  }
}

// The page has the image's physical size, the JPEG's bytes stand in the image stream unchanged,
// and every cross-reference entry points at its object.
TEST(PdfFromJpeg, PlacesTheJpegUnchangedOnAPageOfItsPhysicalSize) {
  struct Case {
    int width, height, components, dpi;
    const char* box;
    const char* colour;
  };
  // Each side is pixels * 72 / dpi: 2550 * 72 / 300 = 612, while 101 * 72 / 150 = 48.48 shows that
  // fractions are kept.
  for (const Case& c : {Case{2550, 3300, 3, 300, "[0 0 612 792]", "/DeviceRGB"},
                        Case{150, 75, 1, 75, "[0 0 144 72]", "/DeviceGray"},
                        Case{100, 100, 3, 300, "[0 0 24 24]", "/DeviceRGB"},
                        Case{101, 7, 3, 150, "[0 0 48.48 3.36]", "/DeviceRGB"}}) {
    SCOPED_TRACE(c.box);
    const std::string jpeg = JpegHead(c.width, c.height, c.components) + "\x00\xFF\x00 endstream";
    const std::string pdf = PdfFromJpeg(jpeg, c.dpi);
    EXPECT_TRUE(pdf.starts_with("%PDF-1."));
    EXPECT_TRUE(pdf.ends_with("%%EOF\n"));
    EXPECT_NE(pdf.find("/MediaBox " + std::string(c.box)), std::string::npos) << pdf;
    EXPECT_NE(pdf.find("/ColorSpace " + std::string(c.colour)), std::string::npos);
    EXPECT_NE(pdf.find("/Filter /DCTDecode /Length " + std::to_string(jpeg.size()) +
                       " >>\nstream\n" + jpeg + "\nendstream"),
              std::string::npos);
    const std::size_t startxref = pdf.rfind("startxref\n");
    ASSERT_NE(startxref, std::string::npos);
    const std::size_t xref = std::stoul(pdf.substr(startxref + 10));
    ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
    std::smatch m;
    const std::string table = pdf.substr(xref, startxref - xref);
    // Only entries in use end in n; a free entry ends in f and is passed over, so numbering starts
    // at object 1.
    std::regex entry("(\\d{10}) 00000 n \n");
    int object = 1;
    for (auto it = std::sregex_iterator(table.begin(), table.end(), entry);
         it != std::sregex_iterator(); ++it, ++object) {
      const std::size_t at = std::stoul((*it)[1]);
      EXPECT_EQ(
          pdf.compare(at, std::to_string(object).size() + 6, std::to_string(object) + " 0 obj"), 0)
          << object;
    }
    // Raised once per entry from 1, so 6 means five objects were found.
    EXPECT_EQ(object, 6);
  }
}

TEST(PdfFromJpeg, RefusesWhatIsNoJpeg) {
  EXPECT_THROW(PdfFromJpeg("GIF89a", 300), std::invalid_argument);
  // The head is valid here, which leaves the dpi of 0 as the only reason to refuse.
  EXPECT_THROW(PdfFromJpeg(JpegHead(1, 1, 3), 0), std::invalid_argument);
}

}  // namespace
}  // namespace quillet::escl
