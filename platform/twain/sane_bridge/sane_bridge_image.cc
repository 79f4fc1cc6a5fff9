/*
 * Turns a scanned page, stored top row first with colour as RGB, into a Windows DIB or BMP file,
 * which wants rows bottom-up, padded to 4 bytes and in BGR order. LayoutOf validates the image and
 * works out sizes and offsets; the header and row helpers then serve both the encoders that hold a
 * whole page and BmpStreamWriter, which writes rows as they arrive. The stream writer is used in
 * order: construct it, pass rows from the top down, then call Finish once. Bad formats throw,
 * while file errors come back as false.
 */
#include "platform/twain/sane_bridge/sane_bridge_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/twain/dib.h"

namespace platform::twain::sane_bridge {

namespace {

constexpr std::size_t kFileHeaderSize = sizeof(BitmapFileHeader);
constexpr std::size_t kInfoHeaderSize = sizeof(BitmapInfoHeader);

int BitsPerPixel(const ScannedImage& image) { return image.channels * image.bits_per_sample; }

// Two entries for 1-bit images, 256 for 8-bit gray and none for RGB, whose pixels hold their
// colour directly.
std::size_t PaletteEntries(const ScannedImage& image) {
  return image.channels == 1 ? (std::size_t{1} << image.bits_per_sample) : 0;
}

// A resolution that is not positive is written as 0, which leaves it unspecified in the header.
std::int32_t PixelsPerMetre(double dpi) { return dpi > 0 ? DpiToPelsPerMeter(dpi) : 0; }

// The layout of the DIB of an image.
struct Layout {
  int bpp;
  std::size_t src_row;  // bytes of a row's pixels
  std::size_t dst_row;  // the same padded to 4 bytes
  std::size_t palette;  // entries
  // Counted from the start of the info header; in a file, the file header comes on top of this.
  std::size_t pixel_offset;
  std::size_t size;
};

// Throws on a format that cannot be stored, so the helpers taking a Layout need no checks. A 1-bit
// row of 10 pixels takes (10 + 7) / 8 = 2 bytes, padded to 4. Pass false for with_pixels when the
// rows are not in the image yet.
Layout LayoutOf(const ScannedImage& image, bool with_pixels = true) {
  CheckImageFormat(image, with_pixels);
  Layout l;
  l.bpp = BitsPerPixel(image);
  l.src_row = (static_cast<std::size_t>(image.width) * l.bpp + 7) / 8;
  l.dst_row = DibStride(image.width, static_cast<std::uint16_t>(l.bpp));
  l.palette = PaletteEntries(image);
  l.pixel_offset = kInfoHeaderSize + 4 * l.palette;
  l.size = l.pixel_offset + l.dst_row * image.height;
  return l;
}

// The info header and the palette: `out` holds l.pixel_offset bytes.
void WriteHeaders(const ScannedImage& image, const Layout& l, std::uint8_t* out) {
  // Also clears the fourth byte of each palette entry, which is reserved and is not written below.
  std::memset(out, 0, l.pixel_offset);
  BitmapInfoHeader h;
  h.biWidth = image.width;
  h.biHeight = image.height;  // positive: rows bottom-up
  h.biBitCount = static_cast<std::uint16_t>(l.bpp);
  h.biSizeImage = static_cast<std::uint32_t>(l.dst_row * image.height);
  h.biXPelsPerMeter = PixelsPerMetre(image.x_dpi);
  h.biYPelsPerMeter = PixelsPerMetre(image.y_dpi);
  h.biClrUsed = static_cast<std::uint32_t>(l.palette);
  std::memcpy(out, &h, sizeof h);

  for (std::size_t i = 0; i < l.palette; ++i) {
    std::uint8_t level;
    if (image.bits_per_sample == 1) {
      level = i == 0 ? 0xFF : 0x00;  // SANE lineart: a set bit is black
    } else {
      level = static_cast<std::uint8_t>(i);
    }
    std::uint8_t* entry = out + kInfoHeaderSize + 4 * i;
    entry[0] = entry[1] = entry[2] = level;
  }
}

// A row of the page as SANE delivers it (`src`) as the DIB stores it: `dst` holds l.dst_row bytes.
void ConvertRow(const ScannedImage& image, const Layout& l, const std::uint8_t* src,
                std::uint8_t* dst) {
  // The destination may be a reused block, so the padding is cleared to keep bytes of earlier rows
  // out of the file.
  std::memset(dst + l.src_row, 0, l.dst_row - l.src_row);
  if (image.channels == 3) {
    for (int x = 0; x < image.width; ++x) {
      dst[3 * x] = src[3 * x + 2];
      dst[3 * x + 1] = src[3 * x + 1];
      dst[3 * x + 2] = src[3 * x];
    }
  } else {
    std::memcpy(dst, src, l.src_row);
    // For a width of 10, two pixels lie in the last byte: 0xFF << 6 cut to a byte is 0xC0, which
    // keeps the top two bits.
    if (l.bpp == 1 && image.width % 8 != 0) {
      // Bits past the last pixel are the backend's padding; keep the file's clean.
      dst[l.src_row - 1] &= static_cast<std::uint8_t>(0xFF << (8 - image.width % 8));
    }
  }
}

// Row `y` of the page (0 is the top) as the DIB stores it: `dst` holds l.dst_row bytes.
void WriteRow(const ScannedImage& image, const Layout& l, int y, std::uint8_t* dst) {
  ConvertRow(image, l, &image.pixels[static_cast<std::size_t>(y) * image.bytes_per_line], dst);
}

void WriteFileHeader(const Layout& l, std::uint8_t* out) {
  BitmapFileHeader h;
  h.bfSize = static_cast<std::uint32_t>(kFileHeaderSize + l.size);
  h.bfOffBits = static_cast<std::uint32_t>(kFileHeaderSize + l.pixel_offset);
  std::memcpy(out, &h, sizeof h);
}

}  // namespace

void CheckImageFormat(const ScannedImage& image, bool with_pixels) {
  const bool gray =
      image.channels == 1 && (image.bits_per_sample == 8 || image.bits_per_sample == 1);
  const bool rgb = image.channels == 3 && image.bits_per_sample == 8;
  if (!gray && !rgb) throw std::invalid_argument("unsupported pixel format");
  // Tested before the sizes below, where a negative width or height would turn into a huge
  // unsigned number.
  if (image.width <= 0 || image.height <= 0) throw std::invalid_argument("empty image");
  const std::size_t row_bytes =
      (static_cast<std::size_t>(image.width) * BitsPerPixel(image) + 7) / 8;
  // A line may be longer than its pixels, as backends can pad it, but not shorter. The pixel
  // buffer has to hold the last line at full length too.
  if (static_cast<std::size_t>(image.bytes_per_line) < row_bytes ||
      (with_pixels &&
       image.pixels.size() < static_cast<std::size_t>(image.bytes_per_line) * image.height)) {
    throw std::invalid_argument("image rows shorter than their pixels");
  }
}

std::size_t DibSize(const ScannedImage& image) { return LayoutOf(image).size; }

// The buffer must hold DibSize(image) bytes. Row 0 of a page 3 rows high goes to slot 2, the last
// in memory.
void EncodeDibInto(const ScannedImage& image, std::uint8_t* out) {
  const Layout l = LayoutOf(image);
  WriteHeaders(image, l, out);
  for (int y = 0; y < image.height; ++y) {
    WriteRow(image, l, y, out + l.pixel_offset + (image.height - 1 - y) * l.dst_row);
  }
}

std::vector<std::uint8_t> EncodeDib(const ScannedImage& image) {
  std::vector<std::uint8_t> dib(DibSize(image));
  EncodeDibInto(image, dib.data());
  return dib;
}

std::vector<std::uint8_t> EncodeBmpFile(const ScannedImage& image) {
  const Layout l = LayoutOf(image);
  std::vector<std::uint8_t> file(kFileHeaderSize + l.size);
  WriteFileHeader(l, file.data());
  EncodeDibInto(image, file.data() + kFileHeaderSize);
  return file;
}

// The layout is worked out first, so an image that is refused throws before an existing file is
// truncated.
bool WriteBmpFile(const ScannedImage& image, const std::string& path) {
  const Layout l = LayoutOf(image);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint8_t> block(kFileHeaderSize + l.pixel_offset);
  WriteFileHeader(l, block.data());
  WriteHeaders(image, l, block.data() + kFileHeaderSize);
  out.write(reinterpret_cast<const char*>(block.data()),
            static_cast<std::streamsize>(block.size()));
  // The rows bottom-up, about 256 KiB per write.
  const std::size_t rows_per_block = std::max<std::size_t>(1, (std::size_t{256} << 10) / l.dst_row);
  block.resize(rows_per_block * l.dst_row);
  // Stops at the first failed write; a file that could not be opened skips the loop altogether.
  // The inner loop moves y.
  for (int y = image.height - 1; y >= 0 && out;) {
    std::size_t n = 0;
    for (; n < rows_per_block && y >= 0; ++n, --y)
      WriteRow(image, l, y, block.data() + n * l.dst_row);
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(n * l.dst_row));
  }
  // Closing flushes what is still buffered, so the result is taken afterwards to include a failure
  // there.
  out.close();
  return static_cast<bool>(out);
}

// Once ok turns false it stays false: later reads and writes do nothing, and Finish reports the
// failure.
struct BmpStreamWriter::Parts {
  // Its height is the space set aside for the page, which may be more than the rows that arrive;
  // its pixels are empty.
  ScannedImage format;
  Layout layout;
  int fd = -1;
  int rows_written = 0;
  bool ok = true;
  std::vector<std::uint8_t> block;  // rows converted for one write

  // Closes the file when Finish was not called or gave up early; the file itself stays on disk.
  ~Parts() {
    if (fd >= 0) ::close(fd);
  }

  // Loops because pwrite may take fewer bytes than asked, and retries when a signal interrupts it.
  // A result of 0 counts as failure, which prevents an endless loop.
  bool WriteAt(const std::uint8_t* data, std::size_t n, std::size_t offset) {
    while (ok && n > 0) {
      const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
      offset += static_cast<std::size_t>(w);
    }
    return ok;
  }

  bool ReadAt(std::uint8_t* data, std::size_t n, std::size_t offset) {
    while (ok && n > 0) {
      const ssize_t r = ::pread(fd, data, n, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      // Here 0 means the end of the file, so rows that should be there are missing.
      if (r <= 0) {
        ok = false;
        break;
      }
      data += r;
      n -= static_cast<std::size_t>(r);
      offset += static_cast<std::size_t>(r);
    }
    return ok;
  }

  // The file offset of row `y` (0 is the top) of a page `height` rows high.
  std::size_t RowOffset(int y, int height) const {
    // With a stride of 4 and 3 rows, row 2 sits at the start of the pixels and row 0 starts 8
    // bytes after it.
    return kFileHeaderSize + layout.pixel_offset +
           static_cast<std::size_t>(height - 1 - y) * layout.dst_row;
  }

  bool WriteHeaders(const ScannedImage& image) {
    // Computed from the image passed in, not taken from the member, because Finish calls this with
    // a smaller height.
    const Layout l = LayoutOf(image, /*with_pixels=*/false);
    std::vector<std::uint8_t> headers(kFileHeaderSize + l.pixel_offset);
    WriteFileHeader(l, headers.data());
    sane_bridge::WriteHeaders(image, l, headers.data() + kFileHeaderSize);
    return WriteAt(headers.data(), headers.size(), 0);
  }
};

BmpStreamWriter::BmpStreamWriter(const ScannedImage& format, const std::string& path)
    : parts_(std::make_unique<Parts>()) {
  if (format.height <= 0) throw std::invalid_argument("empty image");
  parts_->format = format;
  parts_->format.pixels.clear();
  parts_->layout = LayoutOf(parts_->format, /*with_pixels=*/false);
  // Opened for reading as well, since Finish may have to read rows back to move them. A failure to
  // open does not throw; it shows in ok.
  parts_->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  parts_->ok = parts_->fd >= 0 && parts_->WriteHeaders(parts_->format);
}

// Defined here, where Parts is complete, as the unique_ptr needs that to delete it.
BmpStreamWriter::~BmpStreamWriter() = default;

// A suggested batch size; WriteRows takes other counts too. An RGB row of 2550 pixels has a stride
// of 7652 bytes, which gives 34 rows.
int BmpStreamWriter::RowsPerWrite() const {
  return static_cast<int>(
      std::max<std::size_t>(1, (std::size_t{256} << 10) / parts_->layout.dst_row));
}

bool BmpStreamWriter::WriteRows(const std::uint8_t* rows, int count) {
  Parts& p = *parts_;
  // Rows beyond the announced height are dropped without an error, as they have no place in the
  // file.
  count = std::min(count, p.format.height - p.rows_written);
  if (!p.ok || count <= 0) return p.ok;
  // Rows y .. y+count-1 lie in the file as one run, the last of them first.
  const Layout& l = p.layout;
  p.block.resize(static_cast<std::size_t>(count) * l.dst_row);
  for (int i = 0; i < count; ++i) {
    ConvertRow(p.format, l, rows + static_cast<std::size_t>(i) * p.format.bytes_per_line,
               p.block.data() + static_cast<std::size_t>(count - 1 - i) * l.dst_row);
  }
  // The last row of the batch has the lowest offset, so the block starts there. With 100 rows
  // announced and 10 written, a batch of 5 covers rows 10 to 14 and begins at slot 85.
  const int last = p.rows_written + count - 1;
  p.rows_written += count;
  return p.WriteAt(p.block.data(), p.block.size(), p.RowOffset(last, p.format.height));
}

bool BmpStreamWriter::Finish() {
  Parts& p = *parts_;
  if (!p.ok) return false;
  // A page without rows has no valid BMP, so it counts as a failure.
  if (p.rows_written == 0) return p.ok = false;
  const int height = p.rows_written;
  if (height < p.format.height) {
    // A short page: its rows sit at the end of the space set aside for the whole page. Moved
    // down to where a page of this height keeps them (towards the start, so a block never
    // overwrites rows still to be moved), then the headers say the height it has.
    const std::size_t from = p.RowOffset(height - 1, p.format.height);
    const std::size_t to = p.RowOffset(height - 1, height);
    const std::size_t total = static_cast<std::size_t>(height) * p.layout.dst_row;
    p.block.resize(std::max<std::size_t>(p.layout.dst_row, std::size_t{256} << 10));
    // With 100 rows announced and 60 received, the data moves down by 40 strides. Going forwards,
    // each block is read before its place can be overwritten.
    for (std::size_t done = 0; done < total && p.ok;) {
      const std::size_t n = std::min(p.block.size(), total - done);
      if (p.ReadAt(p.block.data(), n, from + done)) p.WriteAt(p.block.data(), n, to + done);
      done += n;
    }
    ScannedImage format = p.format;
    format.height = height;
    // Cuts off the tail, which still holds old copies of moved rows.
    if (p.ok && ::ftruncate(p.fd, static_cast<off_t>(to + total)) != 0) p.ok = false;
    if (p.ok) p.WriteHeaders(format);
  }
  const int fd = p.fd;
  // Cleared before closing, so the destructor does not close the same descriptor again. The result
  // of close counts, as some write errors first appear there.
  p.fd = -1;
  if (::close(fd) != 0) p.ok = false;
  return p.ok;
}

}  // namespace platform::twain::sane_bridge
