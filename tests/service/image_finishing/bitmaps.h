// Test bitmaps: device-independent bitmaps of every pixel format, built from a pixel function,
// with the RGB each pixel should read back as.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace quillet::testing {

// There is no equality operator, so tests compare channel by channel.
struct Rgb {
  std::uint8_t r, g, b;
};

// Tests fill this in by position, so the order of the fields is part of its use.
struct DibSpec {
  int width = 0;
  int height = 0;
  int bpp = 24;           // 1, 4, 8 (palette), 16 (5-5-5), 24, 32
  bool top_down = false;  // negative height
  // Ignored above 8 bits. Its size is written as the colour count, so it may be shorter than the
  // bit depth allows.
  std::vector<Rgb> palette;
};

// `value(x, y)` is a palette index for 1, 4 and 8 bits, else 0xRRGGBB.
inline std::vector<std::uint8_t> MakeDib(const DibSpec& spec,
                                         const std::function<std::uint32_t(int, int)>& value) {
  auto put16 = [](std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
    v[at] = x & 0xFF;
    v[at + 1] = x >> 8;
  };
  auto put32 = [](std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = (x >> (8 * i)) & 0xFF;
  };
  // Rows are padded to whole groups of four bytes: 63 pixels of 24 bits are 189 bytes, and (1512 +
  // 31) / 32 * 4 gives 192.
  const std::size_t stride = ((static_cast<std::size_t>(spec.width) * spec.bpp + 31) / 32) * 4;
  const std::size_t palette_bytes = spec.bpp <= 8 ? 4 * spec.palette.size() : 0;
  // The zero fill matters: 1- and 4-bit pixels are ORed into their bytes, and the compression
  // field, not set below, must be 0 for uncompressed pixels.
  std::vector<std::uint8_t> dib(40 + palette_bytes + stride * spec.height, 0);
  put32(dib, 0, 40);
  put32(dib, 4, static_cast<std::uint32_t>(spec.width));
  put32(dib, 8, static_cast<std::uint32_t>(spec.top_down ? -spec.height : spec.height));
  put16(dib, 12, 1);
  put16(dib, 14, static_cast<std::uint16_t>(spec.bpp));
  put32(dib, 20, static_cast<std::uint32_t>(stride * spec.height));
  put32(dib, 24, 11811);  // 300 dpi in pixels per metre
  put32(dib, 28, 11811);
  if (spec.bpp <= 8) put32(dib, 32, static_cast<std::uint32_t>(spec.palette.size()));
  for (std::size_t i = 0; i < spec.palette.size() && spec.bpp <= 8; ++i) {
    dib[40 + 4 * i] = spec.palette[i].b;
    dib[40 + 4 * i + 1] = spec.palette[i].g;
    dib[40 + 4 * i + 2] = spec.palette[i].r;
  }
  std::uint8_t* rows = dib.data() + 40 + palette_bytes;
  for (int y = 0; y < spec.height; ++y) {
    // Bottom-up bitmaps store the last row first, so y = 0 goes to the end of the buffer.
    std::uint8_t* row = rows + stride * (spec.top_down ? y : spec.height - 1 - y);
    for (int x = 0; x < spec.width; ++x) {
      const std::uint32_t v = value(x, y);
      switch (spec.bpp) {
        case 1:
          // The leftmost pixel takes the highest bit: x = 9 lands in byte 1 at bit 6.
          row[x / 8] |= static_cast<std::uint8_t>((v & 1) << (7 - x % 8));
          break;
        case 4:
          row[x / 2] |= static_cast<std::uint8_t>((v & 15) << (x % 2 ? 0 : 4));
          break;
        case 8:
          row[x] = static_cast<std::uint8_t>(v);
          break;
        case 16: {
          // Each channel keeps its top five bits, red highest: 0xFF8000 gives 31, 16 and 0, stored
          // as 0x7E00.
          const std::uint16_t p = static_cast<std::uint16_t>(
              ((v >> 19) & 31) << 10 | ((v >> 11) & 31) << 5 | ((v >> 3) & 31));
          row[2 * x] = p & 0xFF;
          row[2 * x + 1] = p >> 8;
          break;
        }
        case 24:
          row[3 * x] = v & 0xFF;
          row[3 * x + 1] = (v >> 8) & 0xFF;
          row[3 * x + 2] = (v >> 16) & 0xFF;
          break;
        case 32:
          row[4 * x] = v & 0xFF;
          row[4 * x + 1] = (v >> 8) & 0xFF;
          row[4 * x + 2] = (v >> 16) & 0xFF;
          row[4 * x + 3] = 0;  // an unused fourth byte, as scanners write it
          break;
      }
    }
  }
  return dib;
}

// What the pixel at (x, y) reads back as.
inline Rgb ExpectedPixel(const DibSpec& spec, std::uint32_t v) {
  // The index is not checked, so `v` must be below the palette's size.
  if (spec.bpp <= 8) return spec.palette[v];
  if (spec.bpp == 16) {
    // Repeating the top three bits at the bottom stretches five bits over the full range: 31
    // becomes 255 and 16 becomes 132.
    auto expand = [](std::uint32_t c5) { return static_cast<std::uint8_t>((c5 << 3) | (c5 >> 2)); };
    return {expand((v >> 19) & 31), expand((v >> 11) & 31), expand((v >> 3) & 31)};
  }
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Entry i is grey level i, so a pixel's index is also its brightness.
inline std::vector<Rgb> GreyPalette() {
  std::vector<Rgb> p;
  for (int i = 0; i < 256; ++i) {
    p.push_back(
        {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)});
  }
  return p;
}

}  // namespace quillet::testing
