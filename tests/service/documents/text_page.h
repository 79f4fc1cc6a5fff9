// A scanned page with known words, made with poppler and libjpeg-turbo's tools: a small PDF in
// Helvetica rendered at 300 dpi grey by pdftoppm (a picture for the virtual scanner), encoded by
// cjpeg as a scan's JPEG.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/run_process.h"

namespace quillet::documents::testing {

inline const std::vector<std::string> kTextPageWords = {"Quillet", "invoice", "4711",
                                                        "Total",   "amount",  "Searchable"};

inline bool HaveTool(const char* path) { return ::access(path, X_OK) == 0; }

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A one-page PDF in Helvetica (F1) whose page is `media_box` and whose content stream is
// `content`, for pdftoppm to render.
inline std::string OnePagePdf(const std::string& content, const std::string& media_box) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox " + media_box +
          " /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (std::size_t o : offsets) {
    char entry[24];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", o);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Renders the page as an 8-bit grey PNM (P5) at 300 dpi into `pgm`: the whole Letter page, or
// with `small` its top quarter (quicker to recognise).
inline void RenderTextPage(const std::filesystem::path& pgm, bool small = true) {
  const std::string content =
      "BT /F1 36 Tf 72 650 Td (Quillet invoice 4711) Tj ET "
      "BT /F1 28 Tf 72 600 Td (Total amount due: 123.45 EUR) Tj ET "
      "BT /F1 28 Tf 72 550 Td (Searchable documents work) Tj ET";
  const std::string box = small ? "[0 500 612 720]" : "[0 0 612 792]";
  const std::string pdf = OnePagePdf(content, box);
  const std::filesystem::path source = pgm.parent_path() / (pgm.stem().string() + "-source");
  { std::ofstream(source.string() + ".pdf", std::ios::binary) << pdf; }
  const auto render =
      quillet::testing::RunProcess({"/usr/bin/pdftoppm", "-r", "300", "-gray", "-singlefile",
                                    source.string() + ".pdf", source.string()});
  std::filesystem::remove(source.string() + ".pdf");
  if (render.exit_code != 0) throw std::runtime_error("pdftoppm: " + render.err);
  std::filesystem::rename(source.string() + ".pgm", pgm);
}

// The same page as a scan's JPEG, its JFIF header saying 300 dpi.
inline void MakeTextPage(const std::filesystem::path& jpeg, bool small = true) {
  const std::filesystem::path dir = jpeg.parent_path();
  RenderTextPage(dir / "source.pgm", small);
  const auto encode = quillet::testing::RunProcess(
      {"/usr/bin/cjpeg", "-quality", "90", (dir / "source.pgm").string()});
  if (encode.exit_code != 0) throw std::runtime_error("cjpeg: " + encode.err);
  std::string bytes = encode.out;
  // JFIF APP0: units at 13, densities at 14 and 16.
  if (bytes.size() > 20 && bytes.compare(6, 4, "JFIF") == 0) {
    bytes[13] = 1;
    bytes[14] = 1, bytes[15] = 44, bytes[16] = 1, bytes[17] = 44;  // 300
  }
  std::ofstream(jpeg, std::ios::binary) << bytes;
  std::filesystem::remove(dir / "source.pgm");
}

}  // namespace quillet::documents::testing
