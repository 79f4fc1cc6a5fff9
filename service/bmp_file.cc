#include "service/bmp_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/sharedfile/shared_file.h"
#include "platform/unique_fd.h"
#include "platform/win_error.h"

namespace quillet {
namespace {

// Pixel buffers of a page scan run to hundreds of megabytes. Backing them with transparent huge
// pages (where the system offers them on request) saves most of the page faults of first touch,
// which otherwise cost as much as decoding.
constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMapFrom = std::size_t{4} << 20;

struct BlockHeader {
  void* base;
  std::size_t mapped_length;  // 0: from malloc
  std::size_t size;
};

BlockHeader* HeaderOf(void* p) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(p) - kHeaderBytes);
}

void* PixelAlloc(std::size_t size) {
  if (size < kMapFrom) {
    void* base = std::malloc(size + kHeaderBytes);
    if (base == nullptr) return nullptr;
    void* p = static_cast<char*>(base) + kHeaderBytes;
    *HeaderOf(p) = {base, 0, size};
    return p;
  }
  const std::size_t length = size + kHeaderBytes + kHugePage;
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  const auto first = reinterpret_cast<std::uintptr_t>(base) + kHeaderBytes;
  void* p = reinterpret_cast<void*>((first + kHugePage - 1) & ~(kHugePage - 1));
  ::madvise(p, size, MADV_HUGEPAGE);  // a refusal only costs speed
  *HeaderOf(p) = {base, length, size};
  return p;
}

void PixelFree(void* p) {
  if (p == nullptr) return;
  const BlockHeader h = *HeaderOf(p);
  if (h.mapped_length != 0) {
    ::munmap(h.base, h.mapped_length);
  } else {
    std::free(h.base);
  }
}

[[maybe_unused]] void* PixelRealloc(void* p, std::size_t size) {
  void* q = PixelAlloc(size);
  if (q != nullptr && p != nullptr) {
    std::memcpy(q, p, std::min(size, HeaderOf(p)->size));
    PixelFree(p);
  }
  return q;
}

}  // namespace
}  // namespace quillet

#define STBI_MALLOC(size) quillet::PixelAlloc(size)
#define STBI_REALLOC(p, size) quillet::PixelRealloc(p, size)
#define STBI_FREE(p) quillet::PixelFree(p)
#define STBI_ONLY_BMP
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace quillet {

namespace {

constexpr char kInvalidBitmap[] = "Bitmap image is not valid";

// The layout of a BMP file: the file header, then the bitmap header a DIB begins with, either a
// BITMAPCOREHEADER (16-bit sizes) or a BITMAPINFOHEADER (or a longer one that extends it).
constexpr std::size_t kFileHeaderBytes = 14;
constexpr std::size_t kFileSizeAt = 2;  // bfSize
constexpr std::size_t kOffBitsAt = 10;  // bfOffBits
// In the bitmap header, from its start.
constexpr std::size_t kCoreHeaderBytes = 12;
constexpr std::size_t kCoreWidthAt = 4;
constexpr std::size_t kCoreHeightAt = 6;
constexpr std::size_t kCoreBitCountAt = 10;
constexpr std::size_t kInfoHeaderBytes = 40;
constexpr std::size_t kWidthAt = 4;
constexpr std::size_t kHeightAt = 8;
constexpr std::size_t kBitCountAt = 14;
constexpr std::size_t kCompressionAt = 16;
constexpr std::size_t kClrUsedAt = 32;
constexpr std::uint32_t kBiRgb = 0;        // BI_RGB
constexpr std::uint32_t kBiBitfields = 3;  // BI_BITFIELDS

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = v & 0xFF;
  p[1] = (v >> 8) & 0xFF;
  p[2] = (v >> 16) & 0xFF;
  p[3] = (v >> 24) & 0xFF;
}

[[noreturn]] void ThrowOpenError(const std::filesystem::path& path, int err) {
  const platform::DWORD code = platform::ErrnoToWinError(err);
  throw platform::SystemError(
      code, "Cannot open file \"" + path.string() + "\". " + platform::SystemErrorText(code));
}

// stb_image reads past the end of a short file as zeros; a bitmap cut short (a transfer that
// stopped half way) must fail instead of becoming a partly black picture. Also refuses a bitmap
// without pixels, which would otherwise encode to nothing.
void CheckHeader(const std::uint8_t* h, std::size_t got, std::uint64_t file_size) {
  if (got < kFileHeaderBytes + kCoreHeaderBytes || h[0] != 'B' || h[1] != 'M') {
    throw std::runtime_error(kInvalidBitmap);
  }
  const std::uint32_t offset = Le32(h + kOffBitsAt);
  const std::uint8_t* info = h + kFileHeaderBytes;
  const std::uint32_t info_size = Le32(info);
  std::int64_t width, height;
  std::uint32_t bpp, compression = kBiRgb;
  if (info_size == kCoreHeaderBytes) {
    width = Le16(info + kCoreWidthAt);
    height = Le16(info + kCoreHeightAt);
    bpp = Le16(info + kCoreBitCountAt);
  } else {
    if (got < kFileHeaderBytes + kCompressionAt + 4) throw std::runtime_error(kInvalidBitmap);
    width = static_cast<std::int32_t>(Le32(info + kWidthAt));
    height = static_cast<std::int32_t>(Le32(info + kHeightAt));
    bpp = Le16(info + kBitCountAt);
    compression = Le32(info + kCompressionAt);
  }
  if (width < 0) throw std::runtime_error(kInvalidBitmap);
  if (width == 0 || height == 0) throw std::runtime_error("Bitmap image is empty");
  if (height < 0) height = -height;
  if (compression == kBiRgb || compression == kBiBitfields) {
    const std::uint64_t stride = ((static_cast<std::uint64_t>(width) * bpp + 31) / 32) * 4;
    if (offset > file_size || stride * height > file_size - offset) {
      throw std::runtime_error(kInvalidBitmap);
    }
  }
}

using Fd = platform::UniqueFd;

// Feeds stb_image from the file through a buffer of our own: its FILE reader locks the stream for
// every 128 bytes, and a mapping of the file would count the whole file as resident on top of the
// pixels. The first block is handed over with the header marked top-down (see below).
class BufferedReader {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;

  explicit BufferedReader(int fd) : fd_(fd), buffer_(new std::uint8_t[kBlock]) {}

  // Reads the first block; false when the file cannot be read.
  bool Start() { return Fill(); }
  std::uint8_t* data() { return buffer_.get(); }
  std::size_t length() const { return length_; }

  static stbi_io_callbacks Callbacks() {
    return {&BufferedReader::ReadCallback, &BufferedReader::SkipCallback,
            &BufferedReader::EofCallback};
  }

 private:
  bool Fill() {
    position_ = length_ = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.get(), kBlock);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        end_ = true;
        return n == 0;
      }
      length_ = static_cast<std::size_t>(n);
      return true;
    }
  }
  static int ReadCallback(void* user, char* out, int size) {
    auto* r = static_cast<BufferedReader*>(user);
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(size)) {
      if (r->position_ == r->length_ && (r->end_ || !r->Fill() || r->length_ == 0)) break;
      const std::size_t n =
          std::min(static_cast<std::size_t>(size) - done, r->length_ - r->position_);
      std::memcpy(out + done, r->buffer_.get() + r->position_, n);
      r->position_ += n;
      done += n;
    }
    return static_cast<int>(done);
  }
  static void SkipCallback(void* user, int n) {
    auto* r = static_cast<BufferedReader*>(user);
    if (n <= 0) return;
    const std::size_t left = r->length_ - r->position_;
    if (static_cast<std::size_t>(n) <= left) {
      r->position_ += static_cast<std::size_t>(n);
      return;
    }
    ::lseek(r->fd_, static_cast<off_t>(static_cast<std::size_t>(n) - left), SEEK_CUR);
    r->position_ = r->length_ = 0;
  }
  static int EofCallback(void* user) {
    auto* r = static_cast<BufferedReader*>(user);
    return r->position_ == r->length_ && r->end_;
  }

  int fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t position_ = 0, length_ = 0;
  bool end_ = false;
};

}  // namespace

void RgbImage::Free::operator()(std::uint8_t* p) const noexcept { stbi_image_free(p); }

RgbImage RgbImage::Allocate(int width, int height) {
  RgbImage image;
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 3;
  auto* p = static_cast<std::uint8_t*>(STBI_MALLOC(bytes ? bytes : 1));
  if (p == nullptr) throw std::bad_alloc();
  image.width = width;
  image.height = height;
  image.pixels.reset(p);
  return image;
}

RgbImage ReadBmpAsRgb(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) ThrowOpenError(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::runtime_error(kInvalidBitmap);
  }
  BufferedReader reader(fd.get());
  if (!reader.Start()) throw std::runtime_error(kInvalidBitmap);
  CheckHeader(reader.data(), reader.length(), static_cast<std::uint64_t>(st.st_size));

  // stb_image turns a bottom-up bitmap over by swapping every row, which costs a third of the
  // decoding. Marked as top-down in our copy of the header (the file is not touched), its rows
  // come out in file order, and the image is read from the last row up instead.
  std::uint8_t* header = reader.data();
  bool bottom_up = false;
  std::uint8_t* info = header + kFileHeaderBytes;
  if (Le32(info) >= kInfoHeaderBytes) {
    const auto stored_height = static_cast<std::int32_t>(Le32(info + kHeightAt));
    if (stored_height > 0) {
      PutLe32(info + kHeightAt, static_cast<std::uint32_t>(-stored_height));
      bottom_up = true;
    }
  }

  const stbi_io_callbacks callbacks = BufferedReader::Callbacks();
  int width = 0, height = 0, channels = 0;
  std::uint8_t* pixels =
      stbi_load_from_callbacks(&callbacks, &reader, &width, &height, &channels, 3);
  if (pixels == nullptr) throw std::runtime_error(kInvalidBitmap);
  RgbImage image;
  image.pixels.reset(pixels);
  image.width = width;
  image.height = height;
  image.bottom_up = bottom_up;
  if (width <= 0 || height <= 0) throw std::runtime_error("Bitmap image is empty");
  return image;
}

void SaveDibAsBmp(std::span<const std::uint8_t> dib, const std::filesystem::path& path) {
  if (dib.size() < kCoreHeaderBytes) throw std::runtime_error(kInvalidBitmap);
  const std::uint32_t info_size = Le32(dib.data());
  if (info_size < kCoreHeaderBytes || info_size > dib.size()) {
    throw std::runtime_error(kInvalidBitmap);
  }
  // Palette entries: 3 bytes (RGBTRIPLE) after a core header, 4 (RGBQUAD) after the others.
  std::uint64_t colour_table = 0;
  if (info_size == kCoreHeaderBytes) {
    const std::uint16_t bpp = Le16(dib.data() + kCoreBitCountAt);
    if (bpp <= 8) colour_table = 3ull << bpp;
  } else {
    if (info_size < kInfoHeaderBytes) throw std::runtime_error(kInvalidBitmap);
    const std::uint16_t bpp = Le16(dib.data() + kBitCountAt);
    const std::uint32_t compression = Le32(dib.data() + kCompressionAt);
    const std::uint32_t used = Le32(dib.data() + kClrUsedAt);
    if (used != 0) {
      colour_table = 4ull * used;
    } else if (bpp <= 8) {
      colour_table = 4ull << bpp;
    }
    // BI_BITFIELDS behind a plain BITMAPINFOHEADER: the three masks come before the pixels.
    if (compression == kBiBitfields && info_size == kInfoHeaderBytes) colour_table += 3 * 4;
  }
  const std::uint64_t pixel_offset = info_size + colour_table;
  if (pixel_offset > dib.size() ||
      kFileHeaderBytes + dib.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::runtime_error(kInvalidBitmap);
  }

  std::uint8_t header[kFileHeaderBytes] = {'B', 'M'};
  PutLe32(header + kFileSizeAt, static_cast<std::uint32_t>(kFileHeaderBytes + dib.size()));
  PutLe32(header + kOffBitsAt, static_cast<std::uint32_t>(kFileHeaderBytes + pixel_offset));

  auto file = platform::sharedfile::SharedFile::OpenWriteExclusive(path, /*truncate=*/true,
                                                                   std::chrono::milliseconds(0));
  file.Write(std::string_view(reinterpret_cast<const char*>(header), sizeof header));
  file.Write(std::string_view(reinterpret_cast<const char*>(dib.data()), dib.size()));
}

}  // namespace quillet
