// RAII owners of libsane and of one open SANE device, with the option and scan calls the bridge
// makes. Everything here runs on the bridge's worker thread (sane_bridge_worker.h).
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/twain/sane_bridge/sane_bridge_image.h"

namespace platform::twain::sane_bridge {

// A SANE call that failed, with its status.
class SaneError : public std::runtime_error {
 public:
  SaneError(const std::string& what, SANE_Status status);
  SANE_Status status() const { return status_; }

 private:
  SANE_Status status_;
};

// One reference to the initialised library: sane_init with the first, sane_exit when the last
// reference goes.
class SaneLibrary {
 public:
  static std::shared_ptr<SaneLibrary> Acquire();  // throws SaneError
  ~SaneLibrary();
  SaneLibrary(const SaneLibrary&) = delete;
  SaneLibrary& operator=(const SaneLibrary&) = delete;

 private:
  SaneLibrary() = default;
};

struct DeviceInfo {
  std::string name, vendor, model, type;
};

// The devices libsane finds now (sane_get_devices, local and network).
std::vector<DeviceInfo> ListDevices(SaneLibrary& library);

// An open device: sane_close (after sane_cancel of a scan in progress) when it goes, and its
// library reference with it.
class SaneDevice {
 public:
  SaneDevice(std::shared_ptr<SaneLibrary> library, const std::string& name);  // throws SaneError
  ~SaneDevice();
  SaneDevice(const SaneDevice&) = delete;
  SaneDevice& operator=(const SaneDevice&) = delete;

  // The option's index, or -1 when the device has none of that name.
  int FindOption(std::string_view name) const;
  // The descriptor; owned by the backend, valid until the options are reloaded or the device
  // closes. nullptr for an index out of range.
  const SANE_Option_Descriptor* Descriptor(int index) const;

  // Reads a single-word or string option; nullopt when it cannot be read.
  std::optional<SANE_Word> GetWord(int index) const;
  std::optional<std::string> GetString(int index) const;
  // Sets a number (converted to the option's INT or FIXED word) or a string; an inactive or
  // read-only option is left alone. Throws SaneError when the backend refuses.
  void SetNumber(int index, double value);
  void SetString(int index, const std::string& value);

  class PageScan;
  // Starts one page: sane_start and the frame's parameters. Handles GRAY and RGB frames at 8 bits
  // and GRAY at 1 bit. Throws SaneError. The scan must go before the device does.
  std::unique_ptr<PageScan> Start(double x_dpi, double y_dpi);
  // sane_cancel: ends a batch of pages whose last one was read to its end without a cancel. SANE
  // allows it at any time on an open handle, from any thread: a read that waits on the device
  // then returns SANE_STATUS_CANCELLED (unless the driver itself is stuck).
  void Cancel();
  // How many sane_read calls of this device have returned so far (any thread may ask): a transfer
  // whose count stands still is waiting on the device.
  std::uint64_t Reads() const { return reads_.load(std::memory_order_relaxed); }
  // One page: Start, the frame read to its end, sane_cancel. `cancel` is read between reads.
  // Throws SaneError.
  ScannedImage Scan(const std::atomic<bool>& cancel, double x_dpi, double y_dpi);

 private:
  std::shared_ptr<SaneLibrary> library_;  // released after the handle is closed
  SANE_Handle handle_ = nullptr;
  std::atomic<std::uint64_t> reads_{0};
};

// A page being read, from sane_start to its sane_cancel (when it goes, on every path). Its rows
// are read as the device delivers them, so that they can be written while the device goes on.
class SaneDevice::PageScan {
 public:
  // `reads` counts the sane_read calls that returned (the device's Reads).
  PageScan(SANE_Handle handle, double x_dpi, double y_dpi,
           std::atomic<std::uint64_t>* reads = nullptr);  // throws SaneError
  ~PageScan();
  PageScan(const PageScan&) = delete;
  PageScan& operator=(const PageScan&) = delete;

  // The page's format; `pixels` is empty, and `height` is the announced number of lines, or 0
  // when the device tells it only by the end of the data (a hand scanner).
  const ScannedImage& format() const { return format_; }

  // Fills `rows` with up to `max_rows` whole rows (format().bytes_per_line each) and returns how
  // many it read: fewer only at the end of the page, 0 after it. The frame is always read to its
  // end; rows past the announced lines are dropped and an unfinished last row is lost. `cancel` is
  // read between reads. Throws SaneError.
  int ReadRows(std::uint8_t* rows, int max_rows, const std::atomic<bool>& cancel);

  // A page read to its end goes without sane_cancel, so that the next sane_start feeds the next
  // sheet of a batch: backends take a cancel between the pages of a feeder for the end of the
  // batch. A page not read to its end is cancelled all the same.
  void KeepBatchGoing() { cancel_at_end_ = !eof_; }

 private:
  void Drain(const std::atomic<bool>& cancel);

  SANE_Handle handle_;
  std::atomic<std::uint64_t>* reads_;
  ScannedImage format_;
  int rows_read_ = 0;
  bool eof_ = false;
  bool cancel_at_end_ = true;
};

// The rest of the page read into memory: every row that comes, up to the announced lines.
// Throws SaneError, also for a page without a single row.
ScannedImage ReadPage(SaneDevice::PageScan& scan, const std::atomic<bool>& cancel);

}  // namespace platform::twain::sane_bridge
