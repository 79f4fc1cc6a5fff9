// Windows bitmap files: reading one as 24-bit RGB rows, and saving a device-independent bitmap
// (as native transfer delivers it) as a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace quillet {

// Pixels as 3 bytes per pixel (red, green, blue), rows without padding; in memory from the top
// row down, or from the bottom row up when `bottom_up`. row(y) is row y of the picture.
struct RgbImage {
  struct Free {
    void operator()(std::uint8_t* p) const noexcept;
  };
  int width = 0;
  int height = 0;
  bool bottom_up = false;
  std::unique_ptr<std::uint8_t, Free> pixels;

  // An image of the given size with uninitialised pixels; throws std::bad_alloc.
  static RgbImage Allocate(int width, int height);
  std::size_t row_bytes() const { return static_cast<std::size_t>(width) * 3; }
  std::uint8_t* row(int y) const {
    return pixels.get() + row_bytes() * static_cast<std::size_t>(bottom_up ? height - 1 - y : y);
  }
};

// Loads a BMP file of any bit depth the format allows; palette and grey pixels become RGB (grey as
// three equal channels). Throws platform::SystemError when the file cannot be opened and
// std::runtime_error when it is not a valid bitmap, is cut short or has no pixels.
RgbImage ReadBmpAsRgb(const std::filesystem::path& path);

// Writes `dib` (BITMAPINFOHEADER or larger, palette or masks, pixel rows) behind a
// BITMAPFILEHEADER. Throws std::runtime_error for a malformed DIB, platform::SystemError when the
// file cannot be written.
void SaveDibAsBmp(std::span<const std::uint8_t> dib, const std::filesystem::path& path);

}  // namespace quillet
