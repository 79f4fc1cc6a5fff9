// The SANE bridge's scanned image and its encodings as BMP file and as DIB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::twain::sane_bridge {

// One scanned page as SANE delivered it: rows top-down, `bytes_per_line` apart (a backend may
// pad a row beyond its pixels). Gray is one byte per pixel, RGB three in R, G, B order; 1-bit
// rows are packed most significant bit first with 1 meaning black, as SANE defines lineart.
struct ScannedImage {
  int width = 0;
  int height = 0;
  int channels = 1;         // 1 (gray, lineart) or 3 (RGB)
  int bits_per_sample = 8;  // 8, or 1 with one channel
  int bytes_per_line = 0;
  double x_dpi = 0, y_dpi = 0;
  std::vector<std::uint8_t> pixels;  // height * bytes_per_line bytes
};

// Throws std::invalid_argument unless the image is gray (8 or 1 bit) or 8-bit RGB, not empty,
// with rows at least as long as their pixels and, when `with_pixels`, all its rows there.
void CheckImageFormat(const ScannedImage& image, bool with_pixels);

// A BITMAPINFOHEADER, its palette and the rows bottom-up, BGR, each padded to 4 bytes. Gray gets
// an identity palette and lineart a white/black one, so the sample values pass unchanged.
// Throws std::invalid_argument for a pixel format it cannot write or rows shorter than their
// pixels.
std::vector<std::uint8_t> EncodeDib(const ScannedImage& image);
// The size of that DIB, and the DIB written into `out`, which holds at least that many bytes
// (a block handed to the application, so that no second copy of the page is made).
std::size_t DibSize(const ScannedImage& image);
void EncodeDibInto(const ScannedImage& image, std::uint8_t* out);

// EncodeDib behind a BITMAPFILEHEADER: the contents of a .bmp file.
std::vector<std::uint8_t> EncodeBmpFile(const ScannedImage& image);
// Writes those contents to `path` (created or emptied) a few rows at a time, with no copy of the
// whole page. False when the file cannot be written; throws as EncodeDib does.
bool WriteBmpFile(const ScannedImage& image, const std::string& path);

// Writes a page to a .bmp file as its rows come from the device, top row first: each run of rows
// goes straight to its place in the file (a BMP keeps its rows bottom-up), so that no copy of the
// page is held. The file is the one WriteBmpFile writes of the same rows.
class BmpStreamWriter {
 public:
  // Creates or empties `path` and writes the headers for the page `format` describes (its
  // `height` rows announced, more than 0; its pixels are not looked at). Throws
  // std::invalid_argument as EncodeDib does. A file that cannot be written shows in the results
  // of WriteRows and Finish.
  BmpStreamWriter(const ScannedImage& format, const std::string& path);
  ~BmpStreamWriter();
  BmpStreamWriter(const BmpStreamWriter&) = delete;
  BmpStreamWriter& operator=(const BmpStreamWriter&) = delete;

  // How many rows to hand WriteRows at a time for writes of about 256 KiB.
  int RowsPerWrite() const;
  // The next `count` rows from the top, format.bytes_per_line apart; rows beyond the announced
  // height are dropped. False once a write failed.
  bool WriteRows(const std::uint8_t* rows, int count);
  // Closes the file. A page that came shorter than announced is stored with the height it has.
  // False when any write failed or no row came; the caller removes the file then.
  bool Finish();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace platform::twain::sane_bridge
