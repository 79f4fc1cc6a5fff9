/*
 * Lists, opens and configures scanners through libsane and reads their pages row by row. A failing
 * status from opening, setting, starting or reading becomes a SaneError, while the option getters
 * answer nullopt instead. An open device holds a shared reference to the library, so sane_exit
 * cannot run before its handle is closed. Start hands out a page object that borrows the device's
 * handle and read counter and must therefore be destroyed before the device. Scan and ReadPage are
 * built on ReadRows, which also notes the end of the frame that decides whether a page may go
 * without a cancel.
 */
#include "platform/twain/sane_bridge/sane_bridge_sane.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace platform::twain::sane_bridge {

namespace {

std::string Describe(const std::string& what, SANE_Status status) {
  return what + ": " + sane_strstatus(status);
}

void ThrowIfFailed(SANE_Status status, const std::string& what) {
  if (status != SANE_STATUS_GOOD) throw SaneError(what, status);
}

}  // namespace

SaneError::SaneError(const std::string& what, SANE_Status status)
    : std::runtime_error(Describe(what, status)), status_(status) {}

// The static weak_ptr finds a live library without keeping it alive, so a later call initialises
// SANE again once the last owner has gone. If sane_init fails, nothing is stored and the next call
// tries afresh.
std::shared_ptr<SaneLibrary> SaneLibrary::Acquire() {
  static std::mutex mutex;
  static std::weak_ptr<SaneLibrary> current;
  std::lock_guard<std::mutex> lock(mutex);
  if (std::shared_ptr<SaneLibrary> library = current.lock()) return library;
  SANE_Int version = 0;
  ThrowIfFailed(sane_init(&version, nullptr), "sane_init");
  std::shared_ptr<SaneLibrary> library(new SaneLibrary());
  current = library;
  return library;
}

SaneLibrary::~SaneLibrary() { sane_exit(); }

// The unused parameter makes the caller hold an initialised library. Strings are copied because
// libsane owns the list; a missing vendor, model or type becomes "", and an entry without a name
// is skipped since it could not be opened.
std::vector<DeviceInfo> ListDevices(SaneLibrary&) {
  const SANE_Device** list = nullptr;
  ThrowIfFailed(sane_get_devices(&list, SANE_FALSE), "sane_get_devices");
  std::vector<DeviceInfo> devices;
  for (; list != nullptr && *list != nullptr; ++list) {
    const SANE_Device& d = **list;
    auto text = [](SANE_String_Const s) { return std::string(s != nullptr ? s : ""); };
    if (d.name == nullptr) continue;
    devices.push_back({text(d.name), text(d.vendor), text(d.model), text(d.type)});
  }
  return devices;
}

SaneDevice::SaneDevice(std::shared_ptr<SaneLibrary> library, const std::string& name)
    : library_(std::move(library)) {
  // When this throws, the destructor does not run, so no cancel or close reaches a handle that was
  // never opened; library_ is still released.
  ThrowIfFailed(sane_open(name.c_str(), &handle_), "sane_open " + name);
}

SaneDevice::~SaneDevice() {
  sane_cancel(handle_);
  sane_close(handle_);
}

int SaneDevice::FindOption(std::string_view name) const {
  // Option 0 is the option count, and its descriptor has no name.
  SANE_Int count = 0;
  if (sane_control_option(handle_, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) {
    return -1;
  }
  // The count includes option 0, so a count of 5 means indices 1 to 4 are searched.
  for (int i = 1; i < count; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, i);
    if (d != nullptr && d->name != nullptr && name == d->name) return i;
  }
  return -1;
}

const SANE_Option_Descriptor* SaneDevice::Descriptor(int index) const {
  // Accepts the -1 of FindOption, so its result can go straight to the getters and setters: a
  // missing option then reads as nullopt and is skipped when set.
  if (index < 0) return nullptr;
  return sane_get_option_descriptor(handle_, index);
}

std::optional<SANE_Word> SaneDevice::GetWord(int index) const {
  const SANE_Option_Descriptor* d = Descriptor(index);
  // The backend writes d->size bytes into the buffer it is given, so an array option must be
  // refused here or it would overrun the single word below.
  if (d == nullptr || d->size != sizeof(SANE_Word) || !SANE_OPTION_IS_ACTIVE(d->cap) ||
      (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED && d->type != SANE_TYPE_BOOL)) {
    return std::nullopt;
  }
  SANE_Word value = 0;
  if (sane_control_option(handle_, index, SANE_ACTION_GET_VALUE, &value, nullptr) !=
      SANE_STATUS_GOOD) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> SaneDevice::GetString(int index) const {
  const SANE_Option_Descriptor* d = Descriptor(index);
  if (d == nullptr || d->type != SANE_TYPE_STRING || d->size <= 0 ||
      !SANE_OPTION_IS_ACTIVE(d->cap)) {
    return std::nullopt;
  }
  // The extra zero byte keeps the text terminated even if the backend fills all d->size bytes.
  std::vector<char> buffer(static_cast<std::size_t>(d->size) + 1, '\0');
  if (sane_control_option(handle_, index, SANE_ACTION_GET_VALUE, buffer.data(), nullptr) !=
      SANE_STATUS_GOOD) {
    return std::nullopt;
  }
  return std::string(buffer.data());
}

void SaneDevice::SetNumber(int index, double value) {
  const SANE_Option_Descriptor* d = Descriptor(index);
  if (d == nullptr || !SANE_OPTION_IS_ACTIVE(d->cap) || !SANE_OPTION_IS_SETTABLE(d->cap)) return;
  SANE_Word word;
  if (d->type == SANE_TYPE_FIXED) {
    // Rounded, not truncated: 25.4 * 65536 = 1664614.4 is stored as 1664614.
    word = static_cast<SANE_Word>(std::lround(value * (1 << SANE_FIXED_SCALE_SHIFT)));
  } else if (d->type == SANE_TYPE_INT) {
    word = static_cast<SANE_Word>(std::lround(value));
  } else {
    return;
  }
  // The info argument is null, so the caller is not told when the backend adjusts the value or
  // reloads its options; it has to read the option back.
  if (d->size == sizeof(SANE_Word)) {
    ThrowIfFailed(sane_control_option(handle_, index, SANE_ACTION_SET_VALUE, &word, nullptr),
                  std::string("setting ") + (d->name ? d->name : "option"));
  } else if (d->size > 0) {
    // An array option (per-channel resolution, say) gets the value in every element.
    std::vector<SANE_Word> words(static_cast<std::size_t>(d->size) / sizeof(SANE_Word), word);
    ThrowIfFailed(sane_control_option(handle_, index, SANE_ACTION_SET_VALUE, words.data(), nullptr),
                  std::string("setting ") + (d->name ? d->name : "option"));
  }
}

void SaneDevice::SetString(int index, const std::string& value) {
  const SANE_Option_Descriptor* d = Descriptor(index);
  if (d == nullptr || d->type != SANE_TYPE_STRING || !SANE_OPTION_IS_ACTIVE(d->cap) ||
      !SANE_OPTION_IS_SETTABLE(d->cap)) {
    return;
  }
  // At least the option's declared size, since the backend may access that much, and never too
  // short for the value and its terminator: "Gray" for a 32-byte option gets 32 bytes, the rest
  // zero.
  std::vector<char> buffer(
      std::max<std::size_t>(static_cast<std::size_t>(d->size), value.size() + 1), '\0');
  std::memcpy(buffer.data(), value.data(), value.size());
  ThrowIfFailed(sane_control_option(handle_, index, SANE_ACTION_SET_VALUE, buffer.data(), nullptr),
                std::string("setting ") + (d->name ? d->name : "option"));
}

std::unique_ptr<SaneDevice::PageScan> SaneDevice::Start(double x_dpi, double y_dpi) {
  return std::make_unique<PageScan>(handle_, x_dpi, y_dpi, &reads_);
}

SaneDevice::PageScan::PageScan(SANE_Handle handle, double x_dpi, double y_dpi,
                               std::atomic<std::uint64_t>* reads)
    : handle_(handle), reads_(reads) {
  // Ends the scan should the constructor throw after starting it.
  struct CancelOnThrow {
    SANE_Handle handle;
    bool armed = true;
    ~CancelOnThrow() {
      if (armed) sane_cancel(handle);
    }
  } end_scan{handle_};

  // The guard is already armed, so a failed start is cancelled too. ~PageScan cannot do it, as it
  // does not run for a constructor that throws.
  ThrowIfFailed(sane_start(handle_), "sane_start");
  SANE_Parameters p{};
  ThrowIfFailed(sane_get_parameters(handle_, &p), "sane_get_parameters");
  if (p.format == SANE_FRAME_GRAY && (p.depth == 8 || p.depth == 1)) {
    format_.channels = 1;
  } else if (p.format == SANE_FRAME_RGB && p.depth == 8) {
    format_.channels = 3;
  } else {
    // Three-pass colour, 16-bit samples and the compressed frames are not passed on.
    throw SaneError("frame format", SANE_STATUS_UNSUPPORTED);
  }
  // ReadRows and ReadPage divide by bytes_per_line, so zero must not get past this point.
  if (p.pixels_per_line <= 0 || p.bytes_per_line <= 0) {
    throw SaneError("frame size", SANE_STATUS_INVAL);
  }
  format_.bits_per_sample = p.depth;
  format_.width = p.pixels_per_line;
  format_.bytes_per_line = p.bytes_per_line;
  format_.height = p.lines > 0 ? p.lines : 0;
  format_.x_dpi = x_dpi;
  format_.y_dpi = y_dpi;
  // From here on ~PageScan is responsible for the cancel.
  end_scan.armed = false;
}

SaneDevice::PageScan::~PageScan() {
  if (cancel_at_end_) sane_cancel(handle_);
}

void SaneDevice::Cancel() { sane_cancel(handle_); }

int SaneDevice::PageScan::ReadRows(std::uint8_t* rows, int max_rows,
                                   const std::atomic<bool>& cancel) {
  const std::size_t line = static_cast<std::size_t>(format_.bytes_per_line);
  // Near the end the request shrinks: with 100 lines announced and 96 read, a request for 16 rows
  // becomes 4.
  if (format_.height > 0) max_rows = std::min(max_rows, format_.height - rows_read_);
  if (max_rows <= 0) {
    Drain(cancel);
    return 0;
  }
  const std::size_t want = line * static_cast<std::size_t>(max_rows);
  std::size_t have = 0;
  while (have < want && !eof_) {
    if (cancel.load()) throw SaneError("scan", SANE_STATUS_CANCELLED);
    SANE_Int got = 0;
    // Capped so that the length fits the signed 32-bit SANE_Int.
    const std::size_t ask = std::min<std::size_t>(want - have, 1u << 30);
    const SANE_Status status = sane_read(handle_, rows + have, static_cast<SANE_Int>(ask), &got);
    // Counted before the status is examined, so a read that ends or fails also shows as progress.
    if (reads_ != nullptr) reads_->fetch_add(1, std::memory_order_relaxed);
    if (status == SANE_STATUS_EOF) {
      eof_ = true;
      break;
    }
    ThrowIfFailed(status, "sane_read");
    have += static_cast<std::size_t>(got);
  }
  // Only the end of the frame can leave a partial row: 1000 bytes at 300 per line give 3 rows, and
  // the last 100 bytes are not counted.
  const int whole = static_cast<int>(have / line);
  rows_read_ += whole;
  // Draining along with the last announced row sets eof_ before the caller can reach
  // KeepBatchGoing; otherwise the complete page would be cancelled and the batch with it.
  if (format_.height > 0 && rows_read_ >= format_.height) Drain(cancel);
  return whole;
}

void SaneDevice::PageScan::Drain(const std::atomic<bool>& cancel) {
  // Read to the end of the frame even past the announced lines: a backend may still be
  // producing them (the test backend's reader), and cancelling it then is not safe.
  std::uint8_t sink[4096];
  while (!eof_) {
    // The flag is not seen while sane_read blocks; SaneDevice::Cancel is what ends such a read.
    if (cancel.load()) throw SaneError("scan", SANE_STATUS_CANCELLED);
    SANE_Int got = 0;
    const SANE_Status status = sane_read(handle_, sink, sizeof sink, &got);
    if (reads_ != nullptr) reads_->fetch_add(1, std::memory_order_relaxed);
    if (status == SANE_STATUS_EOF) {
      eof_ = true;
      break;
    }
    ThrowIfFailed(status, "sane_read");
  }
}

ScannedImage SaneDevice::Scan(const std::atomic<bool>& cancel, double x_dpi, double y_dpi) {
  const std::unique_ptr<PageScan> scan = Start(x_dpi, y_dpi);
  return ReadPage(*scan, cancel);
}

ScannedImage ReadPage(SaneDevice::PageScan& scan, const std::atomic<bool>& cancel) {
  ScannedImage image = scan.format();
  const std::size_t line = static_cast<std::size_t>(image.bytes_per_line);
  // About 64 KiB per read, but at least one row: 2550-byte lines give 25 rows, 100000-byte lines
  // give 1.
  const int rows_per_read = static_cast<int>(std::max<std::size_t>(1, (64u << 10) / line));
  if (image.height > 0) image.pixels.reserve(static_cast<std::size_t>(image.height) * line);
  int height = 0;
  for (;;) {
    image.pixels.resize((static_cast<std::size_t>(height) + rows_per_read) * line);
    const int got = scan.ReadRows(image.pixels.data() + height * line, rows_per_read, cancel);
    height += got;
    // A short count marks the end of the page. With 100 announced lines and 25 rows per read, four
    // full reads are followed by a fifth that returns 0.
    if (got < rows_per_read) break;
  }
  // A hand scanner tells its height only by the end of the data; a short page keeps its whole
  // rows.
  if (height == 0) throw SaneError("scan", SANE_STATUS_IO_ERROR);
  // The rows that arrived replace the announced height, and the resize cuts off the unused tail of
  // the last block.
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(height) * line);
  return image;
}

}  // namespace platform::twain::sane_bridge
