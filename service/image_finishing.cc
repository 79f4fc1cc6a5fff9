#include "service/image_finishing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/jpeg/jpeg_encoder.h"
#include "platform/sharedfile/shared_file.h"
#include "platform/win_error.h"

namespace quillet {

namespace {

constexpr std::size_t kIdentifierSearchBytes = 50;
constexpr std::uint8_t kJfifIdentifier[5] = {'J', 'F', 'I', 'F', 0};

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
  platform::jpeg::RowSource source;
  source.width = image.width;
  source.height = image.height;
  source.context = const_cast<RgbImage*>(&image);
  source.row = [](void* context, int y) -> const std::uint8_t* {
    return static_cast<RgbImage*>(context)->row(y);
  };
  return platform::jpeg::EncodeToMemory(source);
}

static platform::jpeg::RowSource SourceOf(BmpRows& rows) {
  platform::jpeg::RowSource source;
  source.width = rows.width();
  source.height = rows.height();
  switch (rows.layout()) {
    case RowLayout::kRgb:
      source.layout = platform::jpeg::PixelLayout::kRgb;
      break;
    case RowLayout::kBgr:
      source.layout = platform::jpeg::PixelLayout::kBgr;
      break;
    case RowLayout::kBgrx:
      source.layout = platform::jpeg::PixelLayout::kBgrx;
      break;
  }
  source.context = &rows;
  source.row = [](void* context, int y) { return static_cast<BmpRows*>(context)->Row(y); };
  return source;
}

JpegBytes EncodeJpeg(BmpRows& rows) { return platform::jpeg::EncodeToMemory(SourceOf(rows)); }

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
  platform::jpeg::RowSource source = SourceOf(rows);
  const auto dpi = static_cast<std::uint16_t>(resolution);
  source.density = platform::jpeg::Density{dpi, dpi};
  // The stream goes to the file as it is made: the JPEG is never held whole either.
  WriteJpegFile(jpegPath, [&](platform::sharedfile::SharedFile& file) {
    try {
      platform::jpeg::EncodeToFile(source, file.fd());
    } catch (const platform::jpeg::WriteError& e) {
      // A failed write is the file system's error, as writing a held stream reports it.
      throw platform::SystemError(platform::ErrnoToWinError(e.error()));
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
