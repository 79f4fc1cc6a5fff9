// The JPEG encoder every scan is delivered with: libjpeg's defaults, quality 90 with baseline
// tables, the floating-point DCT (YCbCr 2x2/1x1/1x1, standard Huffman tables, JFIF 1.01). Rows
// are handed over one at a time, in order from the top, so that no copy of the picture is made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace platform::jpeg {

// An allocator whose resize leaves new bytes uninitialised: the encoder's buffer grows ahead of
// what it writes, and zeroing it would only touch pages that stay unused.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// An encoded JPEG stream.
using JpegBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// How the bytes of a row stand for its pixels: red-green-blue, blue-green-red, or
// blue-green-red and an unused byte.
enum class PixelLayout { kRgb, kBgr, kBgrx };

// JFIF density in dots per inch.
struct Density {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
};

// The picture to encode. `row` returns row y (0 is the top), valid until the next call; it is
// asked for each row once, in order. It may throw: the exception leaves the encoder as it is.
struct RowSource {
  int width = 0;
  int height = 0;
  PixelLayout layout = PixelLayout::kRgb;
  const std::uint8_t* (*row)(void* context, int y) = nullptr;
  void* context = nullptr;
  // Without it the header says libjpeg's unit 0 and 1 x 1; with it the bytes are those of that
  // header patched to dots per inch and the density.
  std::optional<Density> density;
};

// A write of the encoded stream failed; `error()` is the errno.
class WriteError : public std::runtime_error {
 public:
  explicit WriteError(int error);
  int error() const { return error_; }

 private:
  int error_;
};

// The stream in memory. Throws std::runtime_error with libjpeg's message when encoding fails.
JpegBytes EncodeToMemory(const RowSource& source);

// The stream written to `fd` from where it stands, as it is made, through a small buffer.
// Throws WriteError when a write fails, std::runtime_error with libjpeg's message otherwise.
void EncodeToFile(const RowSource& source, int fd);

}  // namespace platform::jpeg
