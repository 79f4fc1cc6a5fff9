#include "platform/twain/sane_bridge/sane_bridge_image.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace platform::twain::sane_bridge {

namespace {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;

void PutU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

int BitsPerPixel(const ScannedImage& image) { return image.channels * image.bits_per_sample; }

std::size_t PaletteEntries(const ScannedImage& image) {
  return image.channels == 1 ? (std::size_t{1} << image.bits_per_sample) : 0;
}

void Check(const ScannedImage& image) {
  const bool gray =
      image.channels == 1 && (image.bits_per_sample == 8 || image.bits_per_sample == 1);
  const bool rgb = image.channels == 3 && image.bits_per_sample == 8;
  if (!gray && !rgb) throw std::invalid_argument("unsupported pixel format");
  if (image.width <= 0 || image.height <= 0) throw std::invalid_argument("empty image");
  const std::size_t row_bytes =
      (static_cast<std::size_t>(image.width) * BitsPerPixel(image) + 7) / 8;
  if (static_cast<std::size_t>(image.bytes_per_line) < row_bytes ||
      image.pixels.size() < static_cast<std::size_t>(image.bytes_per_line) * image.height) {
    throw std::invalid_argument("image rows shorter than their pixels");
  }
}

std::uint32_t PixelsPerMetre(double dpi) {
  return dpi > 0 ? static_cast<std::uint32_t>(std::lround(dpi / 0.0254)) : 0;
}

}  // namespace

std::vector<std::uint8_t> EncodeDib(const ScannedImage& image) {
  Check(image);
  const int bpp = BitsPerPixel(image);
  const std::size_t src_row = (static_cast<std::size_t>(image.width) * bpp + 7) / 8;
  const std::size_t dst_row = (src_row + 3) & ~std::size_t{3};
  const std::size_t palette = PaletteEntries(image);
  const std::size_t pixel_offset = kInfoHeaderSize + 4 * palette;
  std::vector<std::uint8_t> dib(pixel_offset + dst_row * image.height, 0);

  PutU32(dib, 0, kInfoHeaderSize);
  PutU32(dib, 4, static_cast<std::uint32_t>(image.width));
  PutU32(dib, 8, static_cast<std::uint32_t>(image.height));  // positive: rows bottom-up
  PutU16(dib, 12, 1);
  PutU16(dib, 14, static_cast<std::uint16_t>(bpp));
  PutU32(dib, 16, 0);  // BI_RGB
  PutU32(dib, 20, static_cast<std::uint32_t>(dst_row * image.height));
  PutU32(dib, 24, PixelsPerMetre(image.x_dpi));
  PutU32(dib, 28, PixelsPerMetre(image.y_dpi));
  PutU32(dib, 32, static_cast<std::uint32_t>(palette));
  PutU32(dib, 36, 0);

  for (std::size_t i = 0; i < palette; ++i) {
    std::uint8_t level;
    if (image.bits_per_sample == 1) {
      level = i == 0 ? 0xFF : 0x00;  // SANE lineart: a set bit is black
    } else {
      level = static_cast<std::uint8_t>(i);
    }
    std::uint8_t* entry = &dib[kInfoHeaderSize + 4 * i];
    entry[0] = entry[1] = entry[2] = level;
  }

  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* src = &image.pixels[static_cast<std::size_t>(y) * image.bytes_per_line];
    std::uint8_t* dst = &dib[pixel_offset + (image.height - 1 - y) * dst_row];
    if (image.channels == 3) {
      for (int x = 0; x < image.width; ++x) {
        dst[3 * x] = src[3 * x + 2];
        dst[3 * x + 1] = src[3 * x + 1];
        dst[3 * x + 2] = src[3 * x];
      }
    } else {
      std::memcpy(dst, src, src_row);
      if (bpp == 1 && image.width % 8 != 0) {
        // Bits past the last pixel are the backend's padding; keep the file's clean.
        dst[src_row - 1] &= static_cast<std::uint8_t>(0xFF << (8 - image.width % 8));
      }
    }
  }
  return dib;
}

std::vector<std::uint8_t> EncodeBmpFile(const ScannedImage& image) {
  std::vector<std::uint8_t> dib = EncodeDib(image);
  std::vector<std::uint8_t> file(kFileHeaderSize + dib.size());
  file[0] = 'B';
  file[1] = 'M';
  PutU32(file, 2, static_cast<std::uint32_t>(file.size()));
  PutU32(file, 6, 0);
  PutU32(file, 10,
         static_cast<std::uint32_t>(kFileHeaderSize + kInfoHeaderSize + 4 * PaletteEntries(image)));
  std::memcpy(&file[kFileHeaderSize], dib.data(), dib.size());
  return file;
}

}  // namespace platform::twain::sane_bridge
