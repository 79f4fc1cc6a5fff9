#include "service/acquisition.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/date_time.h"
#include "common/get_field.h"
#include "common/locale_numbers.h"
#include "common/random_bytes.h"
#include "platform/ascii.h"
#include "platform/twain/source_plugin.h"
#include "platform/twain/twain.h"
#include "platform/win_error.h"
#include "service/http_routing.h"
#include "service/image_finishing.h"
#include "service/log.h"

namespace quillet {

namespace {

// Whether the file system holding `folder` has next to no room left (under 1 MiB for this user).
bool NearlyFull(const std::filesystem::path& folder) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return false;
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < 1024ull * 1024;
}

}  // namespace

BatchEnd BatchEndOf(std::uint16_t condition_code) {
  switch (condition_code) {
    case TWCC_NOMEDIA:
      return BatchEnd::kEmpty;
    case TWCC_PAPERJAM:
    case TWCC_PAPERDOUBLEFEED:
      return BatchEnd::kJam;
    case TWCC_INTERLOCK:
      return BatchEnd::kCoverOpen;
    default:
      return BatchEnd::kError;
  }
}

ModeSettings ModeRule(ColourMode mode) {
  if (mode == ColourMode::kGrey) return {8, TWPT_GRAY};
  return {24, TWPT_RGB};
}

bool IsWiaSource(std::string_view product_family, std::string_view product_name) {
  if (platform::AsciiUpper(product_family).find("WIA") != std::string::npos) return true;
  return platform::AsciiUpper(product_name).find("WIA") != std::string::npos;
}

FrameInches FrameRule(bool wia, const FrameInches& frame) {
  if (!wia) return frame;
  return {frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top};
}

std::string ImageFileName(std::string_view id_text) {
  std::uint8_t bits[16];
  FillRandom(bits, sizeof bits);
  return std::string(id_text) + "-" + HexText(bits, sizeof bits);
}

bool OffersJfif(const platform::twain::CapabilityValue& formats) {
  if (formats.container != TWON_ENUMERATION) return false;
  // Enumerations list their items as decimal text.
  const std::string jfif = std::to_string(TWFF_JFIF);
  for (const std::string& item : formats.items) {
    if (item == jfif) return true;
  }
  return false;
}

Acquisition::Acquisition(platform::twain::TwainComponent& twain, ServerState& state,
                         ScanSession& session, ImageFolders folders, LogFn write_log)
    : twain_(twain),
      state_(state),
      session_(session),
      folders_(std::move(folders)),
      write_log_(write_log ? std::move(write_log)
                           : LogFn([](std::string_view line) { WriteLog(line); })) {
  using platform::twain::NativeBitmap;
  using platform::twain::TwainComponent;
  twain_.OnSourceSetupFileXfer = [this](TwainComponent& sender, int index) {
    TwainSourceSetupFileXfer(sender, index);
  };
  twain_.OnSourceFileTransfer =
      [this](TwainComponent& sender, int index, const std::string& file_name, std::uint16_t format,
             bool& cancel) { TwainSourceFileTransfer(sender, index, file_name, format, cancel); };
  twain_.OnTwainAcquire = [this](TwainComponent& sender, int index, const NativeBitmap& bitmap,
                                 bool& cancel) {
    TwainTwainAcquire(sender, index, bitmap, cancel);
  };
  twain_.OnAcquireError = [this](TwainComponent& sender, int index, std::uint16_t rc,
                                 std::uint16_t cc) { TwainAcquireError(sender, index, rc, cc); };
  twain_.OnSourceCancelled = [this](TwainComponent& sender, int index) {
    TwainSourceCancelled(sender, index);
  };
  twain_.OnSourceTransfersDone = [this](TwainComponent& sender, int index) {
    TwainSourceTransfersDone(sender, index);
  };
}

Acquisition::~Acquisition() {
  twain_.OnSourceSetupFileXfer = nullptr;
  twain_.OnSourceFileTransfer = nullptr;
  twain_.OnTwainAcquire = nullptr;
  twain_.OnAcquireError = nullptr;
  twain_.OnSourceCancelled = nullptr;
  twain_.OnSourceTransfersDone = nullptr;
}

void Acquisition::StartScan(double scan_id, const ScanRequest& request) {
  if (job_ && job_->running) End(*job_);
  job_.reset();
  try {
    job_ = Job{scan_id, request, ImageFileName(ScanIdText(scan_id, platform::locale::Current()))};
    job_->batch = request.source == ScanSource::kFeeder;
    ConfigureAndEnable(request);
  } catch (...) {
    // Without this the client would be told to wait for an image that never comes.
    session_.SetScanFailed(scan_id, true);
    throw;
  }
}

void Acquisition::EndAcquisition(double scan_id) {
  if (!job_ || !job_->running || job_->scan_id > scan_id) return;
  End(*job_);
}

void Acquisition::End(Job& job) {
  job.running = false;
  platform::twain::TwainSource* source = twain_.Source(state_.ScannerIndex);
  // Closing disables it first; the next StartScan opens it afresh anyway.
  if (source != nullptr && source->IsOpen()) source->Close();
  RemovePartialFiles(job);
  session_.MarkEndedWithoutImage(job.scan_id);
}

std::filesystem::path Acquisition::PartialFile(const Job& job, TransferKind kind,
                                               std::string_view ext) const {
  return folders_.For(job.request.origin, kind) /
         (job.name + std::string(ext) + std::string(kUnservedSuffix));
}

void Acquisition::RemovePartialFiles(const Job& job) {
  std::error_code ec;
  for (TransferKind kind : {TransferKind::kFile, TransferKind::kNative}) {
    for (const char* ext : {".bmp", ".jpg"})
      std::filesystem::remove(PartialFile(job, kind, ext), ec);
  }
}

void Acquisition::ConfigureAndEnable(const ScanRequest& request) {
  platform::twain::TwainSource* source = twain_.Source(state_.ScannerIndex);
  // Every scan starts on a freshly opened source.
  if (source != nullptr) {
    if (source->IsOpen()) source->Close();
    source->Open();
  }
  // A missing source fails every setting, as a source that cannot be opened does.
  auto set_uint16 = [source](std::uint16_t cap, std::uint16_t value) {
    return source != nullptr && source->SetOneValueUInt16(cap, value);
  };

  bool native = false;
  if (!set_uint16(ICAP_XFERMECH, TWSX_FILE)) {
    set_uint16(ICAP_XFERMECH, TWSX_NATIVE);
    native = true;
  }
  if (native) write_log_("Native mode - slow!!");

  // What the source refuses below keeps its own setting, and the scan goes on.
  const ModeSettings m = ModeRule(request.mode);
  set_uint16(ICAP_BITDEPTH, m.bit_depth);
  set_uint16(ICAP_PIXELTYPE, m.pixel_type);
  set_uint16(ICAP_UNITS, TWUN_INCHES);
  if (source != nullptr) {
    const double resolution = request.resolution;
    source->SetOneValueFix32(ICAP_XRESOLUTION, resolution);
    source->SetOneValueFix32(ICAP_YRESOLUTION, resolution);
    source->SetOneValueBool(CAP_INDICATORS, false);
    if (read_stall_.count() > 0) {
      source->SetOneValueUInt16(
          CAP_QUILLET_READSTALL,
          static_cast<std::uint16_t>(
              std::min<long long>(read_stall_.count(), std::numeric_limits<std::uint16_t>::max())));
    }
  }

  const bool wia = source != nullptr && IsWiaSource(source->ProductFamily(), source->ProductName());
  // An area the edge could not read fails here, after the source has been set up, as it always
  // has: the reason goes to the event log through the main loop's guard.
  if (!request.frame.inches) throw std::invalid_argument(request.frame.error);
  const FrameInches frame = FrameRule(wia, *request.frame.inches);
  if (source != nullptr) source->SetImageLayout(frame.left, frame.top, frame.right, frame.bottom);
  if (job_->batch && !ConfigureFeeder(source, request)) return;

  const bool enabled = source != nullptr && source->Enable(/*show_ui=*/false, /*modal_ui=*/false);
  job_->running = enabled;
  session_.SetScanFailed(job_->scan_id, !enabled);
}

bool Acquisition::ConfigureFeeder(platform::twain::TwainSource* source,
                                  const ScanRequest& request) {
  std::string refused;
  if (source == nullptr || !source->SetOneValueBool(CAP_FEEDERENABLED, true)) {
    refused = "the scanner has no document feeder";
  } else if (!source->SetOneValueBool(CAP_DUPLEXENABLED, request.duplex) && request.duplex) {
    refused = "the scanner's document feeder does not scan both sides";
  } else {
    // -1: every sheet in the feeder, until it runs empty.
    source->SetOneValueInt16(CAP_XFERCOUNT, -1);
    return true;
  }
  job_->running = false;
  session_.EndBatch(job_->scan_id, BatchEnd::kError, refused);
  return false;
}

void Acquisition::TwainSourceSetupFileXfer(platform::twain::TwainComponent&, int) {
  transfer_ext_ = ".bmp";
  transfer_format_ = TWFF_BMP;
  platform::twain::TwainSource* source = twain_.Source(state_.ScannerIndex);
  platform::twain::CapabilityValue formats;
  if (source != nullptr && source->GetCapability(ICAP_IMAGEFILEFORMAT, formats) &&
      OffersJfif(formats)) {
    transfer_ext_ = ".jpg";
    transfer_format_ = TWFF_JFIF;
  }
  if (!job_) return;
  // A batch's transfers go on page after page; its end comes with the end of the transfers.
  if (!job_->batch) job_->running = false;
  const std::filesystem::path file = PartialFile(*job_, TransferKind::kFile, transfer_ext_);
  if (source != nullptr) source->SetupFileTransfer(file.string(), transfer_format_);
  // A source's JPEG is written in order, as the finishing of a bitmap file is.
  if (page_file_starting_ && !job_->batch && job_->request.origin == ScanOrigin::kEscl) {
    page_file_starting_(job_->scan_id, PartialFile(*job_, TransferKind::kFile, ".jpg"));
  }
}

std::filesystem::path Acquisition::Finish(const Job& job, TransferKind kind,
                                          const std::filesystem::path& bmp) {
  const std::filesystem::path jpeg = PartialFile(job, kind, ".jpg");
  const int resolution = job.request.resolution;
  ConvertBmpToJpeg(bmp, jpeg, [resolution] { return resolution; });
  return jpeg;
}

std::filesystem::path Acquisition::FinishDib(const Job& job, TransferKind kind,
                                             std::span<const std::uint8_t> dib) {
  const std::filesystem::path jpeg = PartialFile(job, kind, ".jpg");
  const int resolution = job.request.resolution;
  ConvertDibToJpeg(dib, jpeg, [resolution] { return resolution; });
  return jpeg;
}

bool Acquisition::Deliver(Job& job, TransferKind kind, const std::filesystem::path& partial) {
  if (job.batch) return DeliverPage(job, kind, partial);
  // A further image of the scan must not land on the first, which its client may be fetching.
  const std::string name =
      (job.delivered++ == 0 ? job.name
                            : ImageFileName(ScanIdText(job.scan_id, platform::locale::Current()))) +
      ".jpg";
  const std::filesystem::path file = folders_.For(job.request.origin, kind) / name;
  try {
    std::filesystem::permissions(
        partial, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::rename(partial, file);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(partial, ec);
    session_.SetScanFailed(job.scan_id, true);
    throw;
  }
  const std::string url_path = std::string(ImageFolders::SubfolderName(kind)) + "/" + name;
  if (session_.MarkImageReady(job.scan_id, url_path, file.string())) return false;
  // Nobody may receive it: its scan has ended, or has given its image out already.
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return false;
}

bool Acquisition::DeliverPage(Job& job, TransferKind kind, const std::filesystem::path& partial) {
  const std::string name = job.name + ".jpg";
  // The next page's files get a name of their own: this one may be being fetched already.
  job.name = ImageFileName(ScanIdText(job.scan_id, platform::locale::Current()));
  ++job.delivered;
  const std::filesystem::path file = folders_.For(job.request.origin, kind) / name;
  std::error_code ec;
  std::filesystem::permissions(
      partial, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  if (!ec) std::filesystem::rename(partial, file, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    job.end = BatchEnd::kError;
    job.end_text = "a page could not be stored";
    return true;
  }
  const std::string url_path = std::string(ImageFolders::SubfolderName(kind)) + "/" + name;
  bool stop = false;
  if (session_.AddBatchPage(job.scan_id, url_path, file.string(), stop)) return stop;
  // Its batch has ended for the session: nobody receives this page, and the feeder stops.
  std::filesystem::remove(file, ec);
  return true;
}

void Acquisition::TwainSourceFileTransfer(platform::twain::TwainComponent&, int, const std::string&,
                                          std::uint16_t, bool& cancel) {
  if (!job_) return;
  if (!job_->batch) job_->running = false;
  std::filesystem::path file = PartialFile(*job_, TransferKind::kFile, transfer_ext_);
  // The format asked for decides, not the one the event reports.
  if (transfer_format_ == TWFF_BMP) {
    try {
      file = Finish(*job_, TransferKind::kFile, file);
    } catch (...) {
      FinishingFailed(cancel);
      throw;
    }
  }
  if (Deliver(*job_, TransferKind::kFile, file)) cancel = true;
}

void Acquisition::FinishingFailed(bool& cancel) {
  if (!job_->batch) {
    session_.SetScanFailed(job_->scan_id, true);
    return;
  }
  // The pages before it stay; the feeder stops here rather than scan on past a lost page.
  job_->end = BatchEnd::kError;
  job_->end_text = "a page could not be converted";
  cancel = true;
}

void Acquisition::TwainTwainAcquire(platform::twain::TwainComponent&, int,
                                    const platform::twain::NativeBitmap& bitmap, bool& cancel) {
  if (!job_) return;
  if (!job_->batch) job_->running = false;
  std::filesystem::path jpeg;
  try {
    // No bitmap file in between: the rows are encoded where the source delivered them.
    jpeg = FinishDib(*job_, TransferKind::kNative, bitmap.dib);
  } catch (...) {
    FinishingFailed(cancel);
    throw;
  }
  if (Deliver(*job_, TransferKind::kNative, jpeg)) cancel = true;
}

void Acquisition::TwainAcquireError(platform::twain::TwainComponent&, int, std::uint16_t,
                                    std::uint16_t condition_code) {
  if (job_ && job_->batch && job_->running) {
    // The batch's end, told once its transfers are over; the pages before it stay.
    RemovePartialFiles(*job_);
    job_->end = BatchEndOf(condition_code);
    job_->end_text = platform::twain::ScannerConditionText(condition_code);
    if (job_->end_text.empty()) job_->end_text = "scanner error";
    return;
  }
  write_log_("Scanner error !!");
  if (!job_) return;
  job_->running = false;
  // Looked at before the partial file goes: that file may be what filled the disk.
  const std::filesystem::path folder = folders_.For(job_->request.origin, TransferKind::kFile);
  const bool disk_full = condition_code == TWCC_FILEWRITEERROR && NearlyFull(folder);
  // What a failed transfer left is no image.
  RemovePartialFiles(*job_);
  session_.SetScanFailed(job_->scan_id, true);
  if (condition_code == TWCC_FILEWRITEERROR) {
    // For the event log, through the main loop's guard: the administrator has to act on it.
    const std::string text =
        "The scanner could not write the image file in " + folder.string() + ".";
    if (!disk_full) throw std::runtime_error(text);
    throw platform::SystemError(platform::ERROR_DISK_FULL,
                                text + " " + platform::SystemErrorText(platform::ERROR_DISK_FULL));
  }
}

void Acquisition::TwainSourceCancelled(platform::twain::TwainComponent&, int) {
  if (!job_) return;
  job_->running = false;
  RemovePartialFiles(*job_);
  if (job_->batch) {
    // A close request comes without the end of transfers: the batch ends here.
    session_.EndBatch(job_->scan_id, BatchEnd::kError, "the scanner cancelled the scan");
    return;
  }
  session_.MarkEndedWithoutImage(job_->scan_id);
}

void Acquisition::TwainSourceTransfersDone(platform::twain::TwainComponent&, int) {
  if (!job_ || !job_->batch || !job_->running) return;
  job_->running = false;
  RemovePartialFiles(*job_);
  // No condition on the way: the feeder ran empty (or was told to stop, which the session knows).
  const BatchEnd end = job_->end == BatchEnd::kNone ? BatchEnd::kEmpty : job_->end;
  session_.EndBatch(job_->scan_id, end, job_->end_text);
}

}  // namespace quillet
