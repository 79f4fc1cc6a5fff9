// The SANE bridge's scanned image and its encodings as BMP file and as DIB.
#pragma once

#include <cstdint>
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

// A BITMAPINFOHEADER, its palette and the rows bottom-up, BGR, each padded to 4 bytes. Gray gets
// an identity palette and lineart a white/black one, so the sample values pass unchanged.
std::vector<std::uint8_t> EncodeDib(const ScannedImage& image);

// EncodeDib behind a BITMAPFILEHEADER: the contents of a .bmp file.
std::vector<std::uint8_t> EncodeBmpFile(const ScannedImage& image);

}  // namespace platform::twain::sane_bridge
