#include "service/image_finishing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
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

namespace {

// Reads the resolution, encodes the rows with it as their density and saves: the steps after the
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
