// Windows bitmap files: reading one row by row (or whole, as 24-bit RGB rows), and saving a
// device-independent bitmap (as native transfer delivers it) as a file.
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

// How the bytes of a row stand for its pixels: red-green-blue, blue-green-red, or
// blue-green-red and an unused byte.
enum class RowLayout { kRgb, kBgr, kBgrx };

// The rows of a bitmap, read one at a time from a file or from a bitmap in memory, so that no
// copy of the whole picture is made. Rows the bitmap holds as 24-bit or plain 32-bit colour come
// as they are stored (kBgr, kBgrx); palette, grey and 16-bit or bit-field pixels are turned into
// RGB (grey as three equal channels).
class BmpRows {
 public:
  // Opens a BMP file of any bit depth the format allows (not compressed). Throws
  // platform::SystemError when the file cannot be opened and std::runtime_error when it is not a
  // valid bitmap, is cut short or has no pixels.
  static BmpRows OpenFile(const std::filesystem::path& path);
  // Reads from `dib` (BITMAPINFOHEADER or larger, palette or masks, pixel rows), which must
  // outlive the reader; the bitmap is judged as it would be behind a BITMAPFILEHEADER. Throws
  // std::runtime_error as OpenFile does.
  static BmpRows FromDib(std::span<const std::uint8_t> dib);

  BmpRows(BmpRows&&) noexcept;
  BmpRows& operator=(BmpRows&&) noexcept;
  ~BmpRows();

  int width() const;
  int height() const;
  RowLayout layout() const;
  // The bytes per row that Row returns (3 or 4 per pixel, no padding).
  std::size_t row_bytes() const;
  // Row y of the picture (0 is the top row), valid until the next call. Fastest when asked for in
  // order from the top. Throws std::runtime_error when the file cannot be read.
  const std::uint8_t* Row(int y);

 private:
  struct State;
  explicit BmpRows(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Loads a BMP file of any bit depth the format allows into memory as RGB; throws as
// BmpRows::OpenFile does.
RgbImage ReadBmpAsRgb(const std::filesystem::path& path);

// Checks `dib` (BITMAPINFOHEADER or larger, palette or masks, pixel rows) as far as a file
// header needs and returns the offset of its pixels from the start of the file it would make.
// Throws std::runtime_error for a malformed DIB.
std::uint32_t DibFilePixelOffset(std::span<const std::uint8_t> dib);

// Writes `dib` behind a BITMAPFILEHEADER. Throws std::runtime_error for a malformed DIB,
// platform::SystemError when the file cannot be written.
void SaveDibAsBmp(std::span<const std::uint8_t> dib, const std::filesystem::path& path);

}  // namespace quillet
