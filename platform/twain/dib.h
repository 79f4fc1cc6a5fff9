// The Windows bitmap headers that native transfer (a DIB in memory) and BMP files carry.
// Little-endian, packed exactly as on disk.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::twain {

#pragma pack(push, 1)
struct BitmapFileHeader {
  std::uint16_t bfType = 0x4D42;  // "BM"
  std::uint32_t bfSize = 0;       // whole file
  std::uint16_t bfReserved1 = 0;
  std::uint16_t bfReserved2 = 0;
  std::uint32_t bfOffBits = 0;  // from the start of the file to the first pixel row
};

struct BitmapInfoHeader {
  std::uint32_t biSize = 40;
  std::int32_t biWidth = 0;
  std::int32_t biHeight = 0;  // positive: rows bottom-up
  std::uint16_t biPlanes = 1;
  std::uint16_t biBitCount = 0;     // 8 (with a palette) or 24 (BGR)
  std::uint32_t biCompression = 0;  // BI_RGB
  std::uint32_t biSizeImage = 0;    // bytes of the pixel rows
  std::int32_t biXPelsPerMeter = 0;
  std::int32_t biYPelsPerMeter = 0;
  std::uint32_t biClrUsed = 0;  // palette entries; 0 = 2^biBitCount for up to 8 bits
  std::uint32_t biClrImportant = 0;
};
#pragma pack(pop)

static_assert(sizeof(BitmapFileHeader) == 14);
static_assert(sizeof(BitmapInfoHeader) == 40);

// Bytes of one pixel row, padded to 4 bytes.
inline std::size_t DibStride(std::int32_t width, std::uint16_t bit_count) {
  return ((static_cast<std::size_t>(width) * bit_count + 31) / 32) * 4;
}

// Palette entries (4 bytes each) that follow the header.
inline std::uint32_t DibPaletteEntries(const BitmapInfoHeader& h) {
  if (h.biClrUsed != 0) return h.biClrUsed;
  return h.biBitCount <= 8 ? (1u << h.biBitCount) : 0u;
}

// Pixels per metre for a resolution in dots per inch.
inline std::int32_t DpiToPelsPerMeter(double dpi) {
  return static_cast<std::int32_t>(dpi / 0.0254 + 0.5);
}

}  // namespace platform::twain
