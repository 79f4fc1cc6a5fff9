#include "platform/twain/sane_bridge/sane_bridge_source.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <vector>

#include "platform/twain/container.h"
#include "platform/twain/sane_bridge/sane_bridge_jpeg.h"
#include "platform/twain/sane_bridge/sane_bridge_names.h"
#include "platform/twain/sane_bridge/sane_bridge_status.h"

namespace platform::twain::sane_bridge {

namespace {

// TWAIN's states of an open source.
constexpr int kOpen = 4, kEnabled = 5, kTransferReady = 6, kTransferring = 7;

template <std::size_t N>
void CopyText(char (&field)[N], const std::string& text) {
  const std::string fitted = TruncateUtf8(text, std::min(N - 1, kMaxIdentityText));
  std::memset(field, 0, N);
  std::memcpy(field, fitted.data(), fitted.size());
}

TW_IDENTITY MakeIdentity(TW_UINT32 id, const DeviceInfo& device, const std::string& product_name) {
  TW_IDENTITY identity{};
  identity.Id = id;
  identity.Version.MajorNum = 1;
  identity.Version.MinorNum = 0;
  identity.Version.Language = TWLG_ENGLISH_USA;
  identity.Version.Country = TWCY_USA;
  CopyText(identity.Version.Info, device.name);  // the SANE device name, for the curious
  identity.ProtocolMajor = TWON_PROTOCOLMAJOR;
  identity.ProtocolMinor = TWON_PROTOCOLMINOR;
  identity.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
  CopyText(identity.Manufacturer, device.vendor.empty() ? "SANE" : device.vendor);
  CopyText(identity.ProductFamily, device.model.empty() ? "SANE device" : device.model);
  CopyText(identity.ProductName, product_name);
  return identity;
}

// Sets the agreed values on the device, in the order SANE backends expect (mode first: it may
// change the other options' constraints). Returns the resolutions actually in force.
// `source_set` tells whether an earlier scan of this opening set the source; it is set when
// this one does.
std::pair<double, double> ApplySettings(SaneDevice& device, const DeviceOptions& options,
                                        const Settings& s, bool& source_set) {
  // The source first: the feeder may have a bed of its own, and its modes and resolutions. The
  // glass leaves the device's source as it was at opening.
  const std::string source = s.feeder_enabled
                                 ? options.FeederSource(s.duplex_enabled)
                                 : (source_set ? options.source_current : std::string());
  if (!source.empty()) {
    device.SetString(device.FindOption(SANE_NAME_SCAN_SOURCE), source);
    source_set = true;
  }
  const std::string mode = SaneModeFor(options, s.pixel_type);
  if (!mode.empty()) device.SetString(device.FindOption(SANE_NAME_SCAN_MODE), mode);

  const int depth = device.FindOption(SANE_NAME_BIT_DEPTH);
  if (const SANE_Option_Descriptor* d = device.Descriptor(depth); d != nullptr) {
    const double wanted = s.pixel_type == TWPT_BW ? 1 : 8;
    if (std::optional<NumberOffer> offer = ReadNumberOffer(*d)) {
      device.SetNumber(depth, offer->Nearest(wanted));
    }
  }

  // Each value moved into the constraint the device has now.
  auto set_number = [&device](const char* name, double value) {
    const int index = device.FindOption(name);
    const SANE_Option_Descriptor* d = device.Descriptor(index);
    if (d == nullptr) return;
    if (std::optional<NumberOffer> offer = ReadNumberOffer(*d)) {
      device.SetNumber(index, offer->Nearest(value));
    }
  };
  auto read_number = [&device](const char* name) -> std::optional<double> {
    const int index = device.FindOption(name);
    const SANE_Option_Descriptor* d = device.Descriptor(index);
    if (d == nullptr) return std::nullopt;
    std::optional<SANE_Word> word = device.GetWord(index);
    if (!word) return std::nullopt;
    return WordToNumber(*word, d->type);
  };

  if (options.resolution && s.x_dpi > 0) set_number(SANE_NAME_SCAN_RESOLUTION, s.x_dpi);
  if (s.y_dpi > 0 && device.FindOption(SANE_NAME_SCAN_Y_RESOLUTION) >= 0) {
    set_number(SANE_NAME_SCAN_Y_RESOLUTION, s.y_dpi);
  }
  if (options.frame[0] && options.frame[1] && options.frame[2] && options.frame[3]) {
    // The top left corner again after the bottom right one: a backend that keeps tl <= br while
    // options change would otherwise clip a frame that moves right or down.
    for (std::size_t i : {0, 1, 2, 3, 0, 1}) set_number(kFrameOptions[i], s.frame_mm[i]);
  }
  const double x = read_number(SANE_NAME_SCAN_RESOLUTION).value_or(s.x_dpi);
  const double y = read_number(SANE_NAME_SCAN_Y_RESOLUTION).value_or(x);
  return {x, y};
}

}  // namespace

struct Bridge::Session {
  TW_IDENTITY self{}, app{};
  // A SANE call of this opening said the device is not there (any thread).
  std::atomic<bool> device_gone{false};
  TW_UINT32 published_id = 0;
  std::string device_name;
  TW_ENTRYPOINT entry{};

  // Touched only on the worker.
  std::shared_ptr<SaneLibrary> library;
  std::unique_ptr<SaneDevice> device;
  // The page started for the transfer: its rows are read by the transfer, as they come.
  std::unique_ptr<SaneDevice::PageScan> scan;

  // Read at opening, then only read.
  DeviceOptions options;
  // The application's thread only; a scan works on a copy.
  Settings defaults, settings;

  // The resolutions the first page of the enabling was started with, for the pages after it.
  std::pair<double, double> page_dpi{0, 0};
  bool source_set = false;  // a scan of this opening has set the device's source

  std::mutex mutex;  // guards what follows, shared with the worker
  int state = kOpen;
  TW_UINT16 pending = 0;
  // The enabling scans from the feeder: up to `xfer_count` pages (-1: until it is empty), of
  // which `delivered` have been transferred.
  bool feeder_batch = false;
  TW_INT16 xfer_count = 1;
  int delivered = 0;
  bool page = false;  // a page is started and waits for its transfer
  TwainOutcome page_outcome{TWRC_SUCCESS, TWCC_SUCCESS};
  std::atomic<bool> cancel{false};

  // Joined by the destructor once the device has been closed on it.
  std::unique_ptr<Worker> worker;

  ~Session() {
    if (!worker) return;
    cancel = true;
    worker->Call([this] {
      scan.reset();     // sane_cancel
      device.reset();   // sane_close
      library.reset();  // sane_exit when it was the last reference
    });
    worker.reset();
  }

  // On the worker: the page is started and announced; its rows wait for the transfer.
  void ScanPage(Settings s) {
    TwainOutcome outcome{TWRC_SUCCESS, TWCC_SUCCESS};
    std::unique_ptr<SaneDevice::PageScan> started;
    try {
      page_dpi = ApplySettings(*device, options, s, source_set);
      started = device->Start(page_dpi.first, page_dpi.second);
    } catch (const SaneError& e) {
      outcome = SaneStatusToTwain(e.status());
    } catch (const std::bad_alloc&) {
      outcome = {TWRC_FAILURE, TWCC_LOWMEMORY};
    } catch (const std::exception&) {
      outcome = {TWRC_FAILURE, TWCC_BUMMER};
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (cancel || state != kEnabled) return;  // `started` is cancelled as it goes
      state = kTransferReady;
      pending = !feeder_batch      ? 1
                : xfer_count == -1 ? TW_PENDINGXFERS_UNKNOWN
                                   : static_cast<TW_UINT16>(xfer_count);
      page = started != nullptr;
      page_outcome = outcome;
    }
    scan = std::move(started);
    // A failed page is announced too: its transfer then reports the failure.
    if (entry.DSM_Entry != nullptr) {
      entry.DSM_Entry(&self, &app, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr);
    }
  }

  // On the worker: the next sheet of a feeder batch, with the settings of the first.
  TwainOutcome FeedNextPage() {
    try {
      scan = device->Start(page_dpi.first, page_dpi.second);
      return {TWRC_SUCCESS, TWCC_SUCCESS};
    } catch (const SaneError& e) {
      return SaneStatusToTwain(e.status());
    } catch (const std::bad_alloc&) {
      return {TWRC_FAILURE, TWCC_LOWMEMORY};
    } catch (const std::exception&) {
      return {TWRC_FAILURE, TWCC_BUMMER};
    }
  }
};

Bridge::Bridge() = default;
Bridge::~Bridge() = default;

TW_UINT16 Bridge::Finish(TwainOutcome outcome) {
  // The status that means "not there" marks the device for a search at the next opening.
  if (outcome.condition_code == TWCC_CHECKDEVICEONLINE && session_) session_->device_gone = true;
  condition_ = outcome.condition_code;
  return outcome.return_code;
}

TW_UINT16 Bridge::Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                        TW_MEMREF data) {
  // Nothing may unwind into the manager.
  try {
    return Dispatch(origin, dg, dat, msg, data);
  } catch (const std::bad_alloc&) {
    return Finish({TWRC_FAILURE, TWCC_LOWMEMORY});
  } catch (const SaneError& e) {
    return Finish(SaneStatusToTwain(e.status()));
  } catch (...) {
    return Finish({TWRC_FAILURE, TWCC_BUMMER});
  }
}

TW_UINT16 Bridge::Dispatch(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                           TW_MEMREF data) {
  const TW_UINT32 group = dg & DG_MASK;
  if (group == DG_CONTROL && dat == DAT_QUILLET_SETUP) return Setup(msg, data);
  if (group == DG_CONTROL && dat == DAT_ENTRYPOINT && msg == MSG_SET && data != nullptr) {
    const auto* e = static_cast<const TW_ENTRYPOINT*>(data);
    entry_ = *e;
    return TWRC_SUCCESS;
  }
  if (group == DG_CONTROL && dat == DAT_IDENTITY) {
    auto* identity = static_cast<pTW_IDENTITY>(data);
    switch (msg) {
      case MSG_GETFIRST:
      case MSG_GETNEXT:
        return Enumerate(msg, identity);
      case MSG_OPENDS:
        return OpenSource(origin, identity);
      case MSG_CLOSEDS:
        return CloseSource();
      case MSG_GET:
        if (!session_ || identity == nullptr) return Finish({TWRC_FAILURE, TWCC_SEQERROR});
        *identity = session_->self;
        return TWRC_SUCCESS;
      default:
        return Finish({TWRC_FAILURE, TWCC_BADPROTOCOL});
    }
  }
  if (group == DG_CONTROL && dat == DAT_STATUS && msg == MSG_GET) {
    if (data == nullptr) return TWRC_FAILURE;
    auto* status = static_cast<pTW_STATUS>(data);
    status->ConditionCode = condition_;
    status->Data = 0;
    condition_ = TWCC_SUCCESS;
    return TWRC_SUCCESS;
  }

  // Everything below addresses the open source.
  if (!session_) return Finish({TWRC_FAILURE, TWCC_SEQERROR});
  // A file transfer carries no data: the file was set up before.
  if (data == nullptr && !(dat == DAT_IMAGEFILEXFER)) return Finish({TWRC_FAILURE, TWCC_BADVALUE});
  Session& s = *session_;
  int state;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    state = s.state;
  }

  if (group == DG_CONTROL && dat == DAT_CAPABILITY) {
    if ((msg == MSG_SET || msg == MSG_RESET) && state != kOpen) {
      return Finish({TWRC_FAILURE, TWCC_SEQERROR});
    }
    return Finish(
        Capability(s.options, s.defaults, s.settings, msg, *static_cast<pTW_CAPABILITY>(data)));
  }
  if (group == DG_CONTROL && dat == DAT_USERINTERFACE) {
    if (msg == MSG_ENABLEDS) return Enable(static_cast<TW_USERINTERFACE*>(data));
    if (msg == MSG_DISABLEDS) return Disable();
    return Finish({TWRC_FAILURE, TWCC_BADPROTOCOL});
  }
  if (group == DG_CONTROL && dat == DAT_PENDINGXFERS) {
    return PendingTransfers(msg, static_cast<TW_PENDINGXFERS*>(data));
  }
  if (group == DG_CONTROL && dat == DAT_SETUPFILEXFER) {
    return SetupFileTransfer(msg, static_cast<TW_SETUPFILEXFER*>(data));
  }
  if (group == DG_IMAGE && dat == DAT_IMAGELAYOUT) {
    if ((msg == MSG_SET || msg == MSG_RESET) && state != kOpen) {
      return Finish({TWRC_FAILURE, TWCC_SEQERROR});
    }
    return Finish(
        ImageLayout(s.options, s.defaults, s.settings, msg, *static_cast<TW_IMAGELAYOUT*>(data)));
  }
  if (group == DG_IMAGE && (dat == DAT_IMAGENATIVEXFER || dat == DAT_IMAGEFILEXFER) &&
      msg == MSG_GET) {
    return Transfer(dat, data);
  }
  return Finish({TWRC_FAILURE, TWCC_BADPROTOCOL});
}

TW_UINT16 Bridge::Setup(TW_UINT16 msg, TW_MEMREF data) {
  // Whatever came before is gone: a resident plug-in may be set up again.
  session_.reset();
  published_.clear();
  next_ = 0;
  condition_ = TWCC_SUCCESS;
  if (msg == MSG_RESET) return TWRC_SUCCESS;
  if (msg != MSG_SET || data == nullptr) return TWRC_FAILURE;
  const auto* setup = static_cast<const TW_QUILLET_SETUP*>(data);
  entry_ = setup->Entry;
  return TWRC_SUCCESS;
}

TW_UINT16 Bridge::Enumerate(TW_UINT16 msg, pTW_IDENTITY identity) {
  if (identity == nullptr) return TWRC_FAILURE;
  if (msg == MSG_GETFIRST) {
    published_.clear();
    next_ = 0;
    std::vector<DeviceInfo> devices;
    try {
      Worker worker;
      devices = worker.Call([] {
        std::shared_ptr<SaneLibrary> library = SaneLibrary::Acquire();
        return ListDevices(*library);
      });
    } catch (const SaneError&) {
      // No usable SANE: no sources.
    }
    std::vector<std::pair<std::string, std::string>> vendor_model;
    for (const DeviceInfo& d : devices) vendor_model.emplace_back(d.vendor, d.model);
    const std::vector<std::string> names = UniqueProductNames(vendor_model);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      Published p;
      p.device = devices[i];
      p.identity = MakeIdentity(0, devices[i], names[i]);
      published_.push_back(std::move(p));
    }
  }
  if (next_ >= published_.size()) return TWRC_ENDOFLIST;
  Published& p = published_[next_++];
  // The manager chose the Id; it tells later which device is being opened.
  p.id = identity->Id;
  p.identity.Id = identity->Id;
  *identity = p.identity;
  return TWRC_SUCCESS;
}

std::unique_ptr<Bridge::Session> Bridge::OpenDevice(Published& published, const TW_IDENTITY& app,
                                                    bool find_again) {
  auto session = std::make_unique<Session>();
  session->self = published.identity;
  session->app = app;
  session->device_name = published.device.name;
  session->entry = entry_;
  session->worker = std::make_unique<Worker>();
  Session* s = session.get();
  const std::string product_name(
      published.identity.ProductName,
      strnlen(published.identity.ProductName, sizeof published.identity.ProductName));
  s->worker->Call([s, find_again, &product_name] {
    // The first reference initialises SANE; the earlier opening's went with it.
    s->library = SaneLibrary::Acquire();
    if (find_again) {
      const std::vector<DeviceInfo> devices = ListDevices(*s->library);
      std::vector<std::pair<std::string, std::string>> vendor_model;
      for (const DeviceInfo& d : devices) vendor_model.emplace_back(d.vendor, d.model);
      const std::vector<std::string> names = UniqueProductNames(vendor_model);
      const DeviceInfo* same_name = nullptr;
      const DeviceInfo* same_product = nullptr;
      for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].name == s->device_name) same_name = &devices[i];
        if (names[i] == product_name && same_product == nullptr) same_product = &devices[i];
      }
      const DeviceInfo* found = same_name != nullptr ? same_name : same_product;
      if (found == nullptr) throw SaneError("no device " + product_name, SANE_STATUS_IO_ERROR);
      s->device_name = found->name;
    }
    s->device = std::make_unique<SaneDevice>(s->library, s->device_name);
    s->options = ReadDeviceOptions(*s->device);
  });  // a SaneError goes to the caller, and the session's destructor closes what was opened
  published.device.name = s->device_name;
  s->defaults = DefaultSettings(s->options);
  s->settings = s->defaults;
  return session;
}

TW_UINT16 Bridge::OpenSource(pTW_IDENTITY app, pTW_IDENTITY identity) {
  if (app == nullptr || identity == nullptr) return Finish({TWRC_FAILURE, TWCC_BADVALUE});
  if (session_) return Finish({TWRC_FAILURE, TWCC_MAXCONNECTIONS});
  Published* found = nullptr;
  for (Published& p : published_) {
    if (p.id == identity->Id) found = &p;
  }
  if (found == nullptr) return Finish({TWRC_FAILURE, TWCC_NODS});

  // A device that was gone is looked for again at once; one that fails to open is looked for
  // again after the failure, unless it said it is busy (then it is there).
  // A device not found in the list fails as SANE_STATUS_IO_ERROR, "check that it is online".
  try {
    session_ = OpenDevice(*found, *app, /*find_again=*/found->gone);
  } catch (const SaneError& e) {
    const TwainOutcome outcome = SaneStatusToTwain(e.status());
    if (found->gone || outcome.condition_code == TWCC_MAXCONNECTIONS) return Finish(outcome);
    try {
      session_ = OpenDevice(*found, *app, /*find_again=*/true);
    } catch (const SaneError& again) {
      const TwainOutcome outcome = SaneStatusToTwain(again.status());
      found->gone = outcome.condition_code == TWCC_CHECKDEVICEONLINE;
      return Finish(outcome);
    }
  }
  found->gone = false;
  session_->published_id = found->id;
  return Finish({TWRC_SUCCESS, TWCC_SUCCESS});
}

TW_UINT16 Bridge::CloseSource() {
  if (!session_) return Finish({TWRC_FAILURE, TWCC_SEQERROR});
  if (session_->device_gone) {
    for (Published& p : published_) {
      if (p.id == session_->published_id) p.gone = true;
    }
  }
  session_.reset();  // stops a scan, closes the device and joins the worker
  return Finish({TWRC_SUCCESS, TWCC_SUCCESS});
}

TW_UINT16 Bridge::Enable(TW_USERINTERFACE* ui) {
  Session& s = *session_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.state != kOpen) return Finish({TWRC_FAILURE, TWCC_SEQERROR});
    s.state = kEnabled;
    s.pending = 0;
    s.page = false;
    s.cancel = false;
    s.feeder_batch = s.settings.feeder_enabled;
    s.xfer_count = s.settings.xfer_count;
    s.delivered = 0;
  }
  Session* session = &s;
  s.worker->Post([session, settings = s.settings] { session->ScanPage(settings); });
  // The bridge has no user interface of its own: asked for one, it scans without.
  return Finish(
      {ui->ShowUI ? static_cast<TW_UINT16>(TWRC_CHECKSTATUS) : static_cast<TW_UINT16>(TWRC_SUCCESS),
       TWCC_SUCCESS});
}

void Bridge::StopScan() {
  Session& s = *session_;
  s.cancel = true;
  // The scan, if any, has ended and announced nothing, and a page waiting is cancelled.
  bool batch;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    batch = s.feeder_batch;
  }
  s.worker->Call([&s, batch] {
    s.scan.reset();
    // A batch between two pages has no page to cancel, and the device still feeds.
    if (batch) s.device->Cancel();
  });
  std::lock_guard<std::mutex> lock(s.mutex);
  s.page = false;
  s.pending = 0;
}

TW_UINT16 Bridge::Disable() {
  Session& s = *session_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.state < kEnabled) return Finish({TWRC_FAILURE, TWCC_SEQERROR});
  }
  StopScan();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.state = kOpen;
  return Finish({TWRC_SUCCESS, TWCC_SUCCESS});
}

TW_UINT16 Bridge::PendingTransfers(TW_UINT16 msg, TW_PENDINGXFERS* pending) {
  Session& s = *session_;
  if (msg == MSG_GET) {
    std::lock_guard<std::mutex> lock(s.mutex);
    pending->Count = s.pending;
    pending->EOJ = 0;
    return Finish({TWRC_SUCCESS, TWCC_SUCCESS});
  }
  if (msg != MSG_ENDXFER && msg != MSG_RESET) return Finish({TWRC_FAILURE, TWCC_BADPROTOCOL});
  bool ended, feed_next, batch;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ended = s.state == kTransferReady || s.state == kTransferring;
    batch = s.feeder_batch;
    // A batch goes on after a page that was delivered (kTransferring), until the count is
    // reached; a failed page or MSG_RESET ends it.
    feed_next = msg == MSG_ENDXFER && batch && s.state == kTransferring &&
                (s.xfer_count == -1 || s.delivered < s.xfer_count);
  }
  if (!ended) return Finish({TWRC_FAILURE, TWCC_SEQERROR});
  // The device calls run outside the lock: the worker takes it. A page not transferred is
  // cancelled; the next sheet is fed now, so that the count tells whether there is one.
  TwainOutcome next{TWRC_SUCCESS, TWCC_SUCCESS};
  if (feed_next) {
    next = s.worker->Call([&s] {
      s.scan.reset();
      return s.FeedNextPage();
    });
  } else {
    s.worker->Call([&s, batch] {
      s.scan.reset();
      if (batch) s.device->Cancel();
    });
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  const bool page_fed = feed_next && next.return_code == TWRC_SUCCESS;
  if (feed_next && next.ends_batch) s.settings.feeder_empty = true;
  if (!feed_next || next.ends_batch) {
    // One page per enabling on the glass; after the batch nothing is pending and the source
    // waits to be disabled.
    s.pending = 0;
    s.page = false;
    s.state = kEnabled;
  } else {
    // Fed, or failed to feed (a jam): either way a transfer is due, which tells which.
    s.state = kTransferReady;
    s.page = page_fed;
    s.page_outcome = next;
    s.pending = s.xfer_count == -1 ? TW_PENDINGXFERS_UNKNOWN
                                   : static_cast<TW_UINT16>(s.xfer_count - s.delivered);
  }
  pending->Count = s.pending;
  pending->EOJ = 0;
  return Finish({TWRC_SUCCESS, TWCC_SUCCESS});
}

TW_UINT16 Bridge::SetupFileTransfer(TW_UINT16 msg, TW_SETUPFILEXFER* setup) {
  Session& s = *session_;
  auto fill = [setup](const Settings& from) {
    std::memset(setup->FileName, 0, sizeof setup->FileName);
    std::strncpy(setup->FileName, from.file_name.c_str(), sizeof setup->FileName - 1);
    setup->Format = from.file_format;
    setup->VRefNum = 0;
  };
  switch (msg) {
    case MSG_GET:
      fill(s.settings);
      return Finish({TWRC_SUCCESS, TWCC_SUCCESS});
    case MSG_GETDEFAULT:
      fill(s.defaults);
      return Finish({TWRC_SUCCESS, TWCC_SUCCESS});
    case MSG_SET: {
      if (setup->Format != TWFF_BMP && setup->Format != TWFF_JFIF) {
        return Finish({TWRC_FAILURE, TWCC_BADVALUE});
      }
      const std::size_t length = strnlen(setup->FileName, sizeof setup->FileName);
      if (length == 0) return Finish({TWRC_FAILURE, TWCC_BADVALUE});
      s.settings.file_name.assign(setup->FileName, length);
      s.settings.file_format = setup->Format;
      return Finish({TWRC_SUCCESS, TWCC_SUCCESS});
    }
    case MSG_RESET:
      s.settings.file_name = s.defaults.file_name;
      s.settings.file_format = s.defaults.file_format;
      fill(s.settings);
      return Finish({TWRC_SUCCESS, TWCC_SUCCESS});
    default:
      return Finish({TWRC_FAILURE, TWCC_BADPROTOCOL});
  }
}

namespace {

// The rows of `scan` written to a .bmp file at `path` as they come. An error leaves no file.
TwainOutcome StreamToBmpFile(SaneDevice::PageScan& scan, const std::atomic<bool>& cancel,
                             const std::string& path) {
  if (scan.format().height <= 0) {
    // Without the height up front the rows cannot be placed: the page is read first.
    const ScannedImage page = ReadPage(scan, cancel);
    if (WriteBmpFile(page, path)) return {TWRC_XFERDONE, TWCC_SUCCESS};
    std::remove(path.c_str());
    return {TWRC_FAILURE, TWCC_FILEWRITEERROR};
  }
  bool written = false;
  try {
    BmpStreamWriter writer(scan.format(), path);
    const int per_write = writer.RowsPerWrite();
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(per_write) *
                                   scan.format().bytes_per_line);
    bool ok = true;
    for (;;) {
      const int got = scan.ReadRows(rows.data(), per_write, cancel);
      if (got > 0) ok = writer.WriteRows(rows.data(), got) && ok;
      if (got < per_write || !ok) break;
    }
    written = writer.Finish() && ok;
    if (!written && ok) throw SaneError("scan", SANE_STATUS_IO_ERROR);  // not a single row
  } catch (...) {
    std::remove(path.c_str());
    throw;
  }
  if (written) return {TWRC_XFERDONE, TWCC_SUCCESS};
  std::remove(path.c_str());
  return {TWRC_FAILURE, TWCC_FILEWRITEERROR};
}

// The JFIF density of a page: the resolution the application set, else the device's.
platform::jpeg::Density DensityOf(double x_set, double y_set, const ScannedImage& format) {
  const auto dpi = [](double set, double device) {
    const double value = set > 0 ? set : device;
    return static_cast<std::uint16_t>(std::clamp<long>(std::lround(value), 0, 65535));
  };
  return {dpi(x_set, format.x_dpi), dpi(y_set, format.y_dpi)};
}

// The rows of `scan` encoded into a JPEG file at `path` while the device goes on delivering them.
// An error leaves no file; the outcomes are those of the BMP file.
TwainOutcome StreamToJpegFile(SaneDevice::PageScan& scan, const std::atomic<bool>& cancel,
                              const std::string& path, double x_dpi, double y_dpi) {
  try {
    // Without the height up front the encoder cannot start: the page is read first.
    std::optional<ScannedImage> whole;
    if (scan.format().height <= 0) whole = ReadPage(scan, cancel);
    const ScannedImage& format = whole ? *whole : scan.format();
    const std::size_t line = static_cast<std::size_t>(format.bytes_per_line);
    JpegStreamWriter writer(format, path, DensityOf(x_dpi, y_dpi, format));
    const int per_block = writer.RowsPerBlock();
    int copied = 0;
    for (;;) {
      std::uint8_t* block = writer.Block();
      if (block == nullptr) break;  // the encoder has stopped; Finish tells why
      int got;
      if (whole) {
        got = std::min(per_block, whole->height - copied);
        std::memcpy(block, whole->pixels.data() + static_cast<std::size_t>(copied) * line,
                    static_cast<std::size_t>(got) * line);
        copied += got;
      } else {
        got = scan.ReadRows(block, per_block, cancel);
      }
      writer.Queue(got);
      if (got < per_block) break;
    }
    if (!writer.Finish()) throw SaneError("scan", SANE_STATUS_IO_ERROR);  // not a single row
  } catch (const platform::jpeg::WriteError&) {
    std::remove(path.c_str());
    return {TWRC_FAILURE, TWCC_FILEWRITEERROR};
  } catch (...) {
    std::remove(path.c_str());
    throw;
  }
  return {TWRC_XFERDONE, TWCC_SUCCESS};
}

}  // namespace

// The transfer on the worker while this thread watches the device's reads: when none has
// returned for `stall`, the driver is taken to hang in its read and the page is cancelled from
// here (sane_cancel may be called at any time), which a backend answers by ending that read. The
// page is then a failed transfer, so that the application's thread is free again. A driver that
// does not return even from a cancel keeps it waiting: nothing in this process can end its call.
TwainOutcome Bridge::WatchedTransfer(Session& s, const std::function<TwainOutcome()>& read_page,
                                     std::chrono::seconds stall) {
  using Clock = std::chrono::steady_clock;
  auto task = std::make_shared<std::packaged_task<TwainOutcome()>>(read_page);
  std::future<TwainOutcome> done = task->get_future();
  s.worker->Post([task] { (*task)(); });
  std::uint64_t reads = s.device->Reads();
  Clock::time_point moved = Clock::now();
  bool stalled = false;
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (stalled) continue;
    if (const std::uint64_t now = s.device->Reads(); now != reads) {
      reads = now;
      moved = Clock::now();
    } else if (Clock::now() - moved >= stall) {
      stalled = true;
      s.cancel = true;
      s.device->Cancel();
    }
  }
  const TwainOutcome outcome = done.get();
  if (!stalled) return outcome;
  return {TWRC_FAILURE, TWCC_OPERATIONERROR};
}

TW_UINT16 Bridge::Transfer(TW_UINT16 dat, TW_MEMREF data) {
  Session& s = *session_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.state != kTransferReady) return Finish({TWRC_FAILURE, TWCC_SEQERROR});
  if (!s.page) {
    // The scan failed or the device cancelled it; the application ends the transfer next.
    if (s.page_outcome.ends_batch) s.settings.feeder_empty = true;
    return Finish(s.page_outcome.return_code != TWRC_SUCCESS
                      ? s.page_outcome
                      : TwainOutcome{TWRC_FAILURE, TWCC_BUMMER});
  }
  // The rows are read from the device during the transfer, on the worker that owns the device,
  // and encoded straight into the application's block or the file; the page is let go once it
  // has been handed over. Whatever the outcome, the page is over: a failure is reported again
  // to a second attempt.
  const TW_ENTRYPOINT entry = entry_;
  const std::string file_name = s.settings.file_name;
  const TW_UINT16 file_format = s.settings.file_format;
  const double x_dpi = s.settings.x_dpi, y_dpi = s.settings.y_dpi;
  const bool batch = s.feeder_batch;
  const std::chrono::seconds stall(s.settings.read_stall_seconds);
  const auto read_page = [&] {
    TwainOutcome result{TWRC_XFERDONE, TWCC_SUCCESS};
    try {
      if (dat == DAT_IMAGENATIVEXFER) {
        const ScannedImage page = ReadPage(*s.scan, s.cancel);
        const std::size_t size = DibSize(page);
        void* block = entry.DSM_MemAllocate != nullptr
                          ? entry.DSM_MemAllocate(static_cast<TW_UINT32>(size))
                          : AllocateBlock(size);
        if (block == nullptr) {
          result = {TWRC_FAILURE, TWCC_LOWMEMORY};
        } else {
          EncodeDibInto(page, static_cast<std::uint8_t*>(block));
          *static_cast<TW_HANDLE*>(data) = block;
        }
      } else if (file_format == TWFF_JFIF) {
        result = StreamToJpegFile(*s.scan, s.cancel, file_name, x_dpi, y_dpi);
      } else {
        result = StreamToBmpFile(*s.scan, s.cancel, file_name);
      }
    } catch (const SaneError& e) {
      result = SaneStatusToTwain(e.status());
    } catch (const std::bad_alloc&) {
      result = {TWRC_FAILURE, TWCC_LOWMEMORY};
    } catch (const std::exception&) {
      result = {TWRC_FAILURE, TWCC_BUMMER};
    }
    // sane_cancel: the page is read or given up; within a batch a page read to its end is not
    // cancelled, so that the feeder goes on.
    if (batch && result.return_code == TWRC_XFERDONE) s.scan->KeepBatchGoing();
    s.scan.reset();
    return result;
  };
  const TwainOutcome outcome =
      stall.count() == 0 ? s.worker->Call(read_page) : WatchedTransfer(s, read_page, stall);
  s.page = false;
  if (outcome.return_code != TWRC_XFERDONE) {
    s.page_outcome = outcome;
    return Finish(outcome);
  }
  s.state = kTransferring;
  ++s.delivered;
  s.settings.feeder_empty = false;
  return Finish({TWRC_XFERDONE, TWCC_SUCCESS});
}

}  // namespace platform::twain::sane_bridge
