#include "service/bmp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/win_error.h"

namespace quillet {
namespace {

constexpr char kInvalidBitmap[] = "Bitmap image is not valid";
constexpr char kEmptyBitmap[] = "Bitmap image is empty";

// BITMAPFILEHEADER: "BM", the file size, two reserved words, the offset of the pixels.
constexpr std::size_t kFileHeaderBytes = 14;
constexpr std::size_t kFileSizeAt = 2;
constexpr std::size_t kPixelOffsetAt = 10;

// The sizes of the info headers: BITMAPCOREHEADER, BITMAPINFOHEADER, the same with four masks
// (BITMAPV3INFOHEADER), BITMAPV4HEADER and BITMAPV5HEADER.
constexpr std::uint32_t kCoreHeaderBytes = 12;
constexpr std::uint32_t kInfoHeaderBytes = 40;
constexpr std::uint32_t kV3HeaderBytes = 56;
constexpr std::uint32_t kV4HeaderBytes = 108;
constexpr std::uint32_t kV5HeaderBytes = 124;

// Fields of the info header, from its start. A core header has 16-bit width and height.
constexpr std::size_t kCoreWidthAt = 4;
constexpr std::size_t kCoreHeightAt = 6;
constexpr std::size_t kCorePlanesAt = 8;
constexpr std::size_t kCoreBitCountAt = 10;
constexpr std::size_t kWidthAt = 4;
constexpr std::size_t kHeightAt = 8;
constexpr std::size_t kPlanesAt = 12;
constexpr std::size_t kBitCountAt = 14;
constexpr std::size_t kCompressionAt = 16;
constexpr std::size_t kColoursUsedAt = 32;
// The red, green, blue and alpha masks that a V4 or V5 header holds itself.
constexpr std::size_t kRedMaskAt = 40;
constexpr std::size_t kGreenMaskAt = 44;
constexpr std::size_t kBlueMaskAt = 48;
constexpr std::size_t kAlphaMaskAt = 52;
// Behind a BITMAPINFOHEADER of bit fields: the red, green and blue masks.
constexpr std::size_t kMaskBytes = 12;

// Compressions: none, run-length (8 and 4 bits), bit fields.
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiBitFields = 3;
// Enough for the largest info header, its masks and a full palette.
constexpr std::size_t kHeadBytes = 2048;
// Rows are read from a file in blocks of about this size.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::int64_t kMaxDimension = std::int64_t{1} << 24;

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

[[noreturn]] void Invalid() { throw std::runtime_error(kInvalidBitmap); }

[[noreturn]] void ThrowOpenError(const std::filesystem::path& path, int err) {
  const platform::DWORD code = platform::ErrnoToWinError(err);
  throw platform::SystemError(
      code, "Cannot open file \"" + path.string() + "\". " + platform::SystemErrorText(code));
}

int HighBit(std::uint32_t z) {
  if (z == 0) return -1;
  int n = 0;
  while (z >>= 1) ++n;
  return n;
}

int BitCount(std::uint32_t z) { return __builtin_popcount(z); }

// One channel of a bit-field pixel: the field's top bits (at most 8) widened to 0..255 by
// repeating them.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;  // right shift that puts the field's top bit at bit 7 (negative: left)
  int bits = 0;

  void Set(std::uint32_t m) {
    mask = m;
    shift = HighBit(m) - 7;
    bits = BitCount(m);
  }
  std::uint8_t Of(std::uint32_t v) const {
    static constexpr unsigned kMul[9] = {0, 0xff, 0x55, 0x49, 0x11, 0x21, 0x41, 0x81, 0x01};
    static constexpr unsigned kShift[9] = {0, 0, 0, 1, 0, 2, 4, 6, 0};
    v &= mask;
    v = shift < 0 ? v << -shift : v >> shift;
    v >>= 8 - bits;
    return static_cast<std::uint8_t>((v * kMul[bits]) >> kShift[bits]);
  }
};

enum class Kind { kBgr24, kBgrx32, kPalette, kBitFields };

// What the headers say about the pixels.
struct Format {
  int width = 0;
  int height = 0;
  bool bottom_up = true;
  int bpp = 0;
  Kind kind = Kind::kBgr24;
  std::uint64_t pixel_offset = 0;  // from the start of the file
  std::size_t stride = 0;
  std::uint8_t palette[256][3] = {};  // RGB
  Channel red, green, blue;
};

// Judges the first bytes of a bitmap file (`head`, up to kHeadBytes of it) as a reader of the
// format must: the header sizes, compressions and bit depths it allows, the place of the pixels,
// and that the file holds every row.
void ParseFormat(const std::uint8_t* h, std::size_t got, std::uint64_t file_size, Format& f) {
  // The file header and the info header's size and 16-bit fields must be there.
  if (got < kFileHeaderBytes + kCoreHeaderBytes || h[0] != 'B' || h[1] != 'M') Invalid();
  const std::uint32_t offset = Le32(h + kPixelOffsetAt);
  const std::uint32_t hsz = Le32(h + kFileHeaderBytes);
  const std::uint8_t* info = h + kFileHeaderBytes;
  if (offset > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) Invalid();
  if (hsz != kCoreHeaderBytes && hsz != kInfoHeaderBytes && hsz != kV3HeaderBytes &&
      hsz != kV4HeaderBytes && hsz != kV5HeaderBytes) {
    Invalid();
  }
  if (got < kFileHeaderBytes + hsz) Invalid();
  std::int64_t width, height;
  std::uint32_t compression = 0;
  std::size_t header_end = kFileHeaderBytes + hsz;  // where the pixels must start without palette
  std::uint32_t mr = 0, mg = 0, mb = 0, ma = 0;
  if (hsz == kCoreHeaderBytes) {
    width = Le16(info + kCoreWidthAt);
    height = Le16(info + kCoreHeightAt);
    if (Le16(info + kCorePlanesAt) != 1) Invalid();
    f.bpp = Le16(info + kCoreBitCountAt);
  } else {
    width = static_cast<std::int32_t>(Le32(info + kWidthAt));
    height = static_cast<std::int32_t>(Le32(info + kHeightAt));
    if (Le16(info + kPlanesAt) != 1) Invalid();
    f.bpp = Le16(info + kBitCountAt);
    compression = Le32(info + kCompressionAt);
    if (compression == kBiRle8 || compression == kBiRle4 || compression > kBiBitFields) Invalid();
    if (compression == kBiBitFields && f.bpp != 16 && f.bpp != 32) Invalid();
    if (hsz == kInfoHeaderBytes || hsz == kV3HeaderBytes) {
      if (f.bpp == 16 || f.bpp == 32) {
        if (compression == kBiBitFields) {
          if (got < header_end + kMaskBytes) Invalid();
          mr = Le32(h + header_end);
          mg = Le32(h + header_end + 4);
          mb = Le32(h + header_end + 8);
          header_end += kMaskBytes;
          if (mr == mg && mg == mb) Invalid();
        }
      }
    } else {
      mr = Le32(info + kRedMaskAt);
      mg = Le32(info + kGreenMaskAt);
      mb = Le32(info + kBlueMaskAt);
      ma = Le32(info + kAlphaMaskAt);
    }
    // Without bit fields the masks are the format's own, whatever the header holds.
    if (compression == kBiRgb) {
      if (f.bpp == 16) {
        mr = 31u << 10;
        mg = 31u << 5;
        mb = 31u;
      } else if (f.bpp == 32) {
        mr = 0xffu << 16;
        mg = 0xffu << 8;
        mb = 0xffu;
        ma = 0xffu << 24;
      } else {
        mr = mg = mb = ma = 0;
      }
    }
  }
  if (width < 0) Invalid();
  if (width == 0 || height == 0) throw std::runtime_error(kEmptyBitmap);
  f.bottom_up = height > 0;
  if (height < 0) height = -height;
  if (width > kMaxDimension || height > kMaxDimension) Invalid();
  f.width = static_cast<int>(width);
  f.height = static_cast<int>(height);
  f.stride = ((static_cast<std::size_t>(width) * f.bpp + 31) / 32) * 4;
  f.pixel_offset = offset;

  if (f.bpp < 16) {
    if (f.bpp != 1 && f.bpp != 4 && f.bpp != 8) Invalid();
    // The palette fills the room between the headers and the pixels, at most 256 colours.
    const bool core = hsz == kCoreHeaderBytes;
    const std::size_t entry = core ? 3 : 4;
    const std::int64_t room =
        static_cast<std::int64_t>(offset) - static_cast<std::int64_t>(header_end);
    // A core header's palette is counted 12 bytes short of its room, as the decoder that judged
    // these files before did, so that the same files are taken and refused.
    const std::int64_t entries = core ? (room - 12) / 3 : room / 4;
    if (entries <= 0 || entries > 256) Invalid();
    const std::size_t read = std::min<std::size_t>(256, static_cast<std::size_t>(room) / entry);
    if (got < header_end + read * entry) Invalid();
    for (std::size_t i = 0; i < read; ++i) {
      const std::uint8_t* p = h + header_end + i * entry;
      f.palette[i][0] = p[2];
      f.palette[i][1] = p[1];
      f.palette[i][2] = p[0];
    }
    f.kind = Kind::kPalette;
  } else {
    if (offset != header_end) Invalid();
    if (f.bpp == 24) {
      f.kind = Kind::kBgr24;
    } else if (f.bpp == 32 && mb == 0xff && mg == 0xff00 && mr == 0xff0000 && ma == 0xff000000) {
      f.kind = Kind::kBgrx32;
    } else {
      if (f.bpp != 16 && f.bpp != 32) Invalid();
      if (mr == 0 || mg == 0 || mb == 0) Invalid();
      if (BitCount(mr) > 8 || BitCount(mg) > 8 || BitCount(mb) > 8 || BitCount(ma) > 8) Invalid();
      f.red.Set(mr);
      f.green.Set(mg);
      f.blue.Set(mb);
      f.kind = Kind::kBitFields;
    }
  }
  // A bitmap cut short (a transfer that stopped half way) must fail, not become a partly black
  // picture.
  if (f.pixel_offset > file_size ||
      static_cast<std::uint64_t>(f.stride) * f.height > file_size - f.pixel_offset) {
    Invalid();
  }
}

// Turns one stored row into RGB.
void ToRgb(const Format& f, const std::uint8_t* in, std::uint8_t* out) {
  const int w = f.width;
  switch (f.kind) {
    case Kind::kPalette:
      for (int x = 0; x < w; ++x) {
        unsigned v;
        if (f.bpp == 8) {
          v = in[x];
        } else if (f.bpp == 4) {
          v = (x & 1) ? in[x >> 1] & 15 : in[x >> 1] >> 4;
        } else {
          v = (in[x >> 3] >> (7 - (x & 7))) & 1;
        }
        std::memcpy(out + 3 * x, f.palette[v], 3);
      }
      break;
    case Kind::kBitFields:
      for (int x = 0; x < w; ++x) {
        const std::uint32_t v = f.bpp == 16 ? Le16(in + 2 * x) : Le32(in + 4 * x);
        out[3 * x] = f.red.Of(v);
        out[3 * x + 1] = f.green.Of(v);
        out[3 * x + 2] = f.blue.Of(v);
      }
      break;
    case Kind::kBgr24:
      for (int x = 0; x < w; ++x) {
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
      }
      break;
    case Kind::kBgrx32:
      for (int x = 0; x < w; ++x) {
        out[3 * x] = in[4 * x + 2];
        out[3 * x + 1] = in[4 * x + 1];
        out[3 * x + 2] = in[4 * x];
      }
      break;
  }
}

}  // namespace

struct BmpRows::State {
  Format format;
  // Rows in memory (a DIB), or else read from `fd` in blocks of whole rows.
  const std::uint8_t* memory = nullptr;
  platform::UniqueFd fd;
  std::vector<std::uint8_t> block;
  std::size_t block_rows = 0;
  std::int64_t block_first = -1;  // stored row index of the block's first row
  std::int64_t block_count = 0;
  std::vector<std::uint8_t> converted;

  // Stored row `i` (0 is the first row in the file).
  const std::uint8_t* Stored(std::int64_t i) {
    const Format& f = format;
    if (memory != nullptr) return memory + f.stride * static_cast<std::size_t>(i);
    if (i < block_first || i >= block_first + block_count) {
      // Read the block that the next rows asked for lie in: rows go up in the file for a
      // top-down bitmap and down for a bottom-up one.
      const auto n = static_cast<std::int64_t>(block_rows);
      const std::int64_t first = f.bottom_up ? std::max<std::int64_t>(0, i - n + 1) : i;
      const std::int64_t count = std::min<std::int64_t>(n, f.height - first);
      const std::size_t bytes = f.stride * static_cast<std::size_t>(count);
      const auto at =
          static_cast<off_t>(f.pixel_offset + f.stride * static_cast<std::size_t>(first));
      std::size_t done = 0;
      while (done < bytes) {
        const ssize_t r =
            ::pread(fd.get(), block.data() + done, bytes - done, at + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          block_count = 0;
          Invalid();
        }
        done += static_cast<std::size_t>(r);
      }
      block_first = first;
      block_count = count;
    }
    return block.data() + f.stride * static_cast<std::size_t>(i - block_first);
  }
};

BmpRows::BmpRows(std::unique_ptr<State> state) : s_(std::move(state)) {
  const Format& f = s_->format;
  if (s_->memory == nullptr) {
    s_->block_rows = std::max<std::size_t>(1, kBlockBytes / f.stride);
    s_->block.resize(s_->block_rows * f.stride);
  }
  if (f.kind == Kind::kPalette || f.kind == Kind::kBitFields) {
    s_->converted.resize(static_cast<std::size_t>(f.width) * 3);
  }
}
BmpRows::BmpRows(BmpRows&&) noexcept = default;
BmpRows& BmpRows::operator=(BmpRows&&) noexcept = default;
BmpRows::~BmpRows() = default;

int BmpRows::width() const { return s_->format.width; }
int BmpRows::height() const { return s_->format.height; }

RowLayout BmpRows::layout() const {
  switch (s_->format.kind) {
    case Kind::kBgr24:
      return RowLayout::kBgr;
    case Kind::kBgrx32:
      return RowLayout::kBgrx;
    default:
      return RowLayout::kRgb;
  }
}

std::size_t BmpRows::row_bytes() const {
  return static_cast<std::size_t>(s_->format.width) * (layout() == RowLayout::kBgrx ? 4 : 3);
}

const std::uint8_t* BmpRows::Row(int y) {
  const Format& f = s_->format;
  const std::uint8_t* stored = s_->Stored(f.bottom_up ? f.height - 1 - y : y);
  if (s_->converted.empty()) return stored;
  ToRgb(f, stored, s_->converted.data());
  return s_->converted.data();
}

BmpRows BmpRows::OpenFile(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->fd = platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = state->fd.get();
  if (fd < 0) ThrowOpenError(path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) Invalid();
  std::uint8_t head[kHeadBytes];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t r = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) Invalid();
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ParseFormat(head, got, static_cast<std::uint64_t>(st.st_size), state->format);
  return BmpRows(std::move(state));
}

BmpRows BmpRows::FromDib(std::span<const std::uint8_t> dib) {
  const std::uint32_t offset = DibFilePixelOffset(dib);
  // The file header the bitmap would be saved behind, then the DIB's first bytes.
  std::uint8_t head[kHeadBytes] = {'B', 'M'};
  PutLe32(head + kFileSizeAt, static_cast<std::uint32_t>(kFileHeaderBytes + dib.size()));
  PutLe32(head + kPixelOffsetAt, offset);
  const std::size_t take = std::min(dib.size(), kHeadBytes - kFileHeaderBytes);
  std::memcpy(head + kFileHeaderBytes, dib.data(), take);
  auto state = std::make_unique<State>();
  ParseFormat(head, kFileHeaderBytes + take, kFileHeaderBytes + dib.size(), state->format);
  state->memory = dib.data() + (state->format.pixel_offset - kFileHeaderBytes);
  return BmpRows(std::move(state));
}

std::uint32_t DibFilePixelOffset(std::span<const std::uint8_t> dib) {
  if (dib.size() < kCoreHeaderBytes) Invalid();
  const std::uint32_t info_size = Le32(dib.data());
  if (info_size < kCoreHeaderBytes || info_size > dib.size()) Invalid();
  std::uint64_t colour_table = 0;
  if (info_size == kCoreHeaderBytes) {
    const std::uint16_t bpp = Le16(dib.data() + kCoreBitCountAt);
    if (bpp <= 8) colour_table = 3ull << bpp;
  } else {
    if (info_size < kInfoHeaderBytes) Invalid();
    const std::uint16_t bpp = Le16(dib.data() + kBitCountAt);
    const std::uint32_t compression = Le32(dib.data() + kCompressionAt);
    const std::uint32_t used = Le32(dib.data() + kColoursUsedAt);
    if (used != 0) {
      colour_table = 4ull * used;
    } else if (bpp <= 8) {
      colour_table = 4ull << bpp;
    }
    // BI_BITFIELDS behind a plain BITMAPINFOHEADER: the three masks come before the pixels.
    if (compression == kBiBitFields && info_size == kInfoHeaderBytes) colour_table += kMaskBytes;
  }
  const std::uint64_t pixel_offset = info_size + colour_table;
  if (pixel_offset > dib.size() ||
      kFileHeaderBytes + dib.size() > std::numeric_limits<std::uint32_t>::max()) {
    Invalid();
  }
  return static_cast<std::uint32_t>(kFileHeaderBytes + pixel_offset);
}

}  // namespace quillet
