// A document's PDF, written page by page into a file: each page's JPEG is embedded as it is
// (DCTDecode of the original bytes, never decoded or encoded again), at its physical size and
// quarter turn, with the recognised words invisible over it (text render mode 3) so readers can
// select, search and copy them. Only one page's words are held at a time; the images are copied
// from their files in pieces.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace quillet::documents {

struct PdfPage {
  std::filesystem::path jpeg;
  int rotation = 0;                 // 0, 90, 180 or 270, clockwise
  std::filesystem::path text_file;  // the page's stored words; empty: image only
};

struct PdfOptions {
  std::string title;  // the document's name; empty: none
  // PDF/A-2b: XMP metadata, an sRGB output intent with its ICC profile embedded, an embedded
  // font, a file identifier; nothing transparent is ever written.
  bool pdfa = false;
  std::time_t created = 0;
  std::filesystem::path icc_profile = "/usr/share/color/icc/sRGB.icc";
  // Tesseract's glyph-less font, so the invisible text's font is embedded.
  std::filesystem::path font_file = "/usr/share/tesseract-ocr/5/tessdata/pdf.ttf";
};

// Writes the PDF to `fd`. Throws std::runtime_error on a page that is no JPEG, a missing ICC
// profile with `pdfa`, and the StorageError of a failed write.
void WritePdf(int fd, const std::vector<PdfPage>& pages, const PdfOptions& options);

// Text as a PDF string: UTF-16BE with its byte-order mark, in hex.
std::string PdfTextString(const std::string& utf8);

}  // namespace quillet::documents
