// Windows bitmap files, and device-independent bitmaps as native transfer delivers them, read
// row by row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace quillet {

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

// Checks `dib` (BITMAPINFOHEADER or larger, palette or masks, pixel rows) as far as a file
// header needs and returns the offset of its pixels from the start of the file it would make.
// Throws std::runtime_error for a malformed DIB.
std::uint32_t DibFilePixelOffset(std::span<const std::uint8_t> dib);

}  // namespace quillet
