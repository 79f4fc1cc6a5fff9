#include "service/image_finishing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

// After <cstdio>: jpeglib.h uses FILE and size_t without including their headers.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "platform/sharedfile/shared_file.h"
#include "platform/win_error.h"

namespace quillet {

namespace {

constexpr int kQuality = 90;
constexpr std::size_t kIdentifierSearchBytes = 50;
constexpr std::uint8_t kJfifIdentifier[5] = {'J', 'F', 'I', 'F', 0};

// libjpeg's error exit must not return into the library, and a C++ exception must not unwind
// through its C frames: leave by longjmp to RunCompressor and throw from there.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void IgnoreMessage(j_common_ptr) {}

// Collects the encoded stream in a vector that grows by doubling.
struct VectorDestination {
  jpeg_destination_mgr pub;
  JpegBytes* out;
  std::size_t initial_size;
};

bool Grow(JpegBytes& out, std::size_t size) noexcept {
  try {
    out.resize(size);
    return true;
  } catch (...) {
    return false;
  }
}

void InitDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  if (!Grow(*dest->out, dest->initial_size)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  dest->pub.next_output_byte = dest->out->data();
  dest->pub.free_in_buffer = dest->out->size();
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  const std::size_t used = dest->out->size();
  if (!Grow(*dest->out, used * 2)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  dest->pub.next_output_byte = dest->out->data() + used;
  dest->pub.free_in_buffer = dest->out->size() - used;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  dest->out->resize(dest->out->size() - dest->pub.free_in_buffer);
}

// Hands the encoder one row at a time; may throw (a row read from a file), but only from our
// own frames between calls into libjpeg.
struct RowFeed {
  int width = 0;
  int height = 0;
  J_COLOR_SPACE space = JCS_RGB;
  int components = 3;
  const std::uint8_t* (*row)(void* source, int y) = nullptr;
  void* source = nullptr;
  // Dots per inch for the JFIF header, or none: libjpeg's unit 0 and 1 x 1.
  std::optional<std::uint16_t> dpi;
};

// Writes the encoded stream to a file through a small buffer, so that the stream is never held
// whole. A failed write leaves by the error exit with the errno kept.
struct FileDestination {
  jpeg_destination_mgr pub;
  int fd;
  int error;
  std::uint8_t buffer[256 * 1024];
};

bool WriteAll(FileDestination* dest, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(dest->fd, dest->buffer + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      dest->error = w < 0 ? errno : ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

void InitFileDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<FileDestination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = sizeof dest->buffer;
}

boolean EmptyFileBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<FileDestination*>(cinfo->dest);
  if (!WriteAll(dest, sizeof dest->buffer)) ERREXIT(cinfo, JERR_FILE_WRITE);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = sizeof dest->buffer;
  return TRUE;
}

void TermFileDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<FileDestination*>(cinfo->dest);
  if (!WriteAll(dest, sizeof dest->buffer - dest->pub.free_in_buffer)) {
    ERREXIT(cinfo, JERR_FILE_WRITE);
  }
}

// Everything that libjpeg may leave by longjmp happens in this frame, which owns nothing that
// needs destroying; the caller destroys the compressor on both paths.
bool RunCompressor(jpeg_compress_struct* cinfo, ErrorManager* err, jpeg_destination_mgr* dest,
                   const RowFeed* feed) {
  if (setjmp(err->jump)) return false;
  jpeg_create_compress(cinfo);
  cinfo->dest = dest;
  cinfo->image_width = static_cast<JDIMENSION>(feed->width);
  cinfo->image_height = static_cast<JDIMENSION>(feed->height);
  cinfo->input_components = feed->components;
  cinfo->in_color_space = feed->space;
  jpeg_set_defaults(cinfo);
  cinfo->dct_method = JDCT_FLOAT;
  jpeg_set_quality(cinfo, kQuality, TRUE);
  if (feed->dpi) {
    // The same bytes as the density patch of a stream made without it.
    cinfo->density_unit = 1;
    cinfo->X_density = *feed->dpi;
    cinfo->Y_density = *feed->dpi;
  }
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(feed->row(feed->source, static_cast<int>(cinfo->next_scanline)));
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

// Runs the compressor into `dest`; throws std::runtime_error with libjpeg's message.
void Compress(const RowFeed& feed, jpeg_destination_mgr* dest) {
  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  ErrorManager err;
  std::memset(&err, 0, sizeof err);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  err.pub.output_message = IgnoreMessage;
  bool ok = false;
  try {
    ok = RunCompressor(&cinfo, &err, dest, &feed);
  } catch (...) {
    jpeg_destroy_compress(&cinfo);
    throw;
  }
  jpeg_destroy_compress(&cinfo);
  if (!ok) throw std::runtime_error(err.message);
}

JpegBytes Encode(const RowFeed& feed) {
  JpegBytes out;
  VectorDestination dest;
  std::memset(&dest, 0, sizeof dest);
  dest.pub.init_destination = InitDestination;
  dest.pub.empty_output_buffer = EmptyOutputBuffer;
  dest.pub.term_destination = TermDestination;
  dest.out = &out;
  // A quarter of the pixel bytes covers any quality-90 scan but noise; pages that the stream does
  // not reach are never touched. The buffer doubles past that.
  dest.initial_size = static_cast<std::size_t>(std::max(feed.width, 0)) * 3 *
                          static_cast<std::size_t>(std::max(feed.height, 0)) / 4 +
                      65536;
  Compress(feed, &dest.pub);
  return out;
}

[[noreturn]] void ThrowCreateError(const std::filesystem::path& path, platform::DWORD code) {
  throw platform::SystemError(
      code, "Cannot create file \"" + path.string() + "\". " + platform::SystemErrorText(code));
}

// Creates or empties `path`, holding it for this writer alone, and runs `write` on it; a failed
// write removes the file.
template <typename WriteFn>
void WriteJpegFile(const std::filesystem::path& path, WriteFn write) {
  bool contended = false;
  // Not truncated on open: a file that another program holds must stay as it is.
  auto file = platform::sharedfile::SharedFile::OpenWriteExclusive(
      path, /*truncate=*/false, std::chrono::milliseconds(0), &contended);
  if (contended) ThrowCreateError(path, platform::ERROR_SHARING_VIOLATION);
  if (::ftruncate(file.fd(), 0) != 0 || ::lseek(file.fd(), 0, SEEK_SET) != 0) {
    ThrowCreateError(path, platform::ErrnoToWinError(errno));
  }
  try {
    write(file);
  } catch (...) {
    // A half-written picture must not be left to be mistaken for the scan.
    file.Close();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    throw;
  }
}

// Deletes a file when it goes out of scope; a failure is ignored.
class DeleteOnExit {
 public:
  explicit DeleteOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~DeleteOnExit() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  DeleteOnExit(const DeleteOnExit&) = delete;
  DeleteOnExit& operator=(const DeleteOnExit&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace

JpegBytes EncodeJpeg(const RgbImage& image) {
  RowFeed feed;
  feed.width = image.width;
  feed.height = image.height;
  feed.source = const_cast<RgbImage*>(&image);
  feed.row = [](void* source, int y) -> const std::uint8_t* {
    return static_cast<RgbImage*>(source)->row(y);
  };
  return Encode(feed);
}

static RowFeed FeedOf(BmpRows& rows) {
  RowFeed feed;
  feed.width = rows.width();
  feed.height = rows.height();
  switch (rows.layout()) {
    case RowLayout::kRgb:
      feed.space = JCS_RGB;
      break;
    case RowLayout::kBgr:
      feed.space = JCS_EXT_BGR;
      break;
    case RowLayout::kBgrx:
      feed.space = JCS_EXT_BGRX;
      feed.components = 4;
      break;
  }
  feed.source = &rows;
  feed.row = [](void* source, int y) { return static_cast<BmpRows*>(source)->Row(y); };
  return feed;
}

JpegBytes EncodeJpeg(BmpRows& rows) { return Encode(FeedOf(rows)); }

void JpegImage::Assign(RgbImage pixels) {
  pixels_ = std::move(pixels);
  stream_.reset();
}

void JpegImage::LoadFromStream(JpegBytes stream) {
  stream_ = std::move(stream);
  pixels_ = RgbImage();
}

JpegBytes& JpegImage::Stream() {
  if (!stream_) {
    stream_ = EncodeJpeg(pixels_);
    pixels_ = RgbImage();
  }
  return *stream_;
}

void JpegImage::SaveToFile(const std::filesystem::path& path) {
  const JpegBytes& bytes = Stream();
  WriteJpegFile(path, [&bytes](platform::sharedfile::SharedFile& file) {
    file.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  });
}

std::optional<std::size_t> FindJfifIdentifier(const JpegBytes& stream) {
  const std::size_t limit = std::min(stream.size(), kIdentifierSearchBytes);
  for (std::size_t k = 0; k + sizeof kJfifIdentifier <= limit; ++k) {
    if (std::memcmp(stream.data() + k, kJfifIdentifier, sizeof kJfifIdentifier) == 0) return k;
  }
  return std::nullopt;
}

void SetJpegDensity(JpegImage& image, std::uint16_t xDensity, std::uint16_t yDensity) {
  JpegBytes& stream = image.Stream();
  const std::optional<std::size_t> found = FindJfifIdentifier(stream);
  if (!found || *found + 12 > stream.size()) return;
  // Patched where it lies: the stream the image holds is the one that is saved.
  const std::size_t k = *found;
  stream[k + 7] = 1;  // dots per inch
  stream[k + 8] = static_cast<std::uint8_t>(xDensity >> 8);
  stream[k + 9] = static_cast<std::uint8_t>(xDensity & 0xFF);
  stream[k + 10] = static_cast<std::uint8_t>(yDensity >> 8);
  stream[k + 11] = static_cast<std::uint8_t>(yDensity & 0xFF);
}

namespace {

// Reads the resolution, encodes the rows, patches the density and saves: the steps after the
// bitmap was opened.
void Finish(BmpRows& rows, const std::filesystem::path& jpegPath,
            const std::function<int()>& read_scan_resolution) {
  const int resolution = read_scan_resolution();
  if (resolution < 0 || resolution > 65535) throw std::out_of_range("Range check error");
  RowFeed feed = FeedOf(rows);
  feed.dpi = static_cast<std::uint16_t>(resolution);
  auto dest = std::make_unique<FileDestination>();
  dest->pub.init_destination = InitFileDestination;
  dest->pub.empty_output_buffer = EmptyFileBuffer;
  dest->pub.term_destination = TermFileDestination;
  dest->error = 0;
  // The stream goes to the file as it is made: the JPEG is never held whole either.
  WriteJpegFile(jpegPath, [&](platform::sharedfile::SharedFile& file) {
    dest->fd = file.fd();
    try {
      Compress(feed, &dest->pub);
    } catch (const std::runtime_error&) {
      // A failed write is the file system's error, as writing a held stream reports it.
      if (dest->error == 0) throw;
      throw platform::SystemError(platform::ErrnoToWinError(dest->error));
    }
  });
}

}  // namespace

void ConvertBmpToJpeg(const std::filesystem::path& bmpPath, const std::filesystem::path& jpegPath,
                      const std::function<int()>& read_scan_resolution) {
  DeleteOnExit delete_bmp(bmpPath);  // runs after the reader below has closed the file
  BmpRows rows = BmpRows::OpenFile(bmpPath);
  Finish(rows, jpegPath, read_scan_resolution);
}

void ConvertDibToJpeg(std::span<const std::uint8_t> dib, const std::filesystem::path& jpegPath,
                      const std::function<int()>& read_scan_resolution) {
  BmpRows rows = BmpRows::FromDib(dib);
  Finish(rows, jpegPath, read_scan_resolution);
}

}  // namespace quillet
