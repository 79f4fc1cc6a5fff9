#include "service/acquisition.h"

#include <system_error>
#include <utility>

#include "common/get_field.h"
#include "common/locale_numbers.h"
#include "platform/ascii.h"
#include "platform/twain/twain.h"
#include "service/bmp_file.h"
#include "service/image_finishing.h"
#include "service/log.h"

namespace quillet {

namespace {

std::filesystem::path WithJpegExtension(const std::filesystem::path& path) {
  std::filesystem::path jpeg = path;
  jpeg.replace_extension(".jpg");
  return jpeg;
}

}  // namespace

ModeSettings ModeRule(std::string_view mode) {
  if (platform::AsciiLower(mode) == "ff") return {8, TWPT_GRAY};
  return {24, TWPT_RGB};
}

bool IsWiaSource(std::string_view product_family, std::string_view product_name) {
  if (platform::AsciiUpper(product_family).find("WIA") != std::string::npos) return true;
  return platform::AsciiUpper(product_name).find("WIA") != std::string::npos;
}

Frame ParseArea(std::string_view area, const platform::locale::FormatSettings& fs) {
  Frame f;
  f.left = StrToFloat(GetField(area, '|', 1), fs);
  f.top = StrToFloat(GetField(area, '|', 2), fs);
  f.right = StrToFloat(GetField(area, '|', 3), fs);
  f.bottom = StrToFloat(GetField(area, '|', 4), fs);
  return f;
}

Frame FrameRule(bool wia, const Frame& area) {
  if (!wia) return area;
  return {area.left, area.top, area.right - area.left, area.bottom - area.top};
}

bool OffersJfif(const platform::twain::CapabilityValue& formats) {
  if (formats.container != TWON_ENUMERATION) return false;
  for (const std::string& item : formats.items) {
    if (item == "4") return true;
  }
  return false;
}

Acquisition::Acquisition(platform::twain::TwainComponent& twain, ServerState& state,
                         ScanSession& session, std::filesystem::path program_folder,
                         LogFn write_log)
    : twain_(twain),
      state_(state),
      session_(session),
      program_folder_(std::move(program_folder)),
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
}

Acquisition::~Acquisition() {
  twain_.OnSourceSetupFileXfer = nullptr;
  twain_.OnSourceFileTransfer = nullptr;
  twain_.OnTwainAcquire = nullptr;
  twain_.OnAcquireError = nullptr;
  twain_.OnSourceCancelled = nullptr;
}

std::filesystem::path Acquisition::DocrootFolder(std::string_view sub) const {
  return program_folder_ / "docroot" / sub;
}

void Acquisition::StartScan(const std::string& area, const std::string& mode, double resolution) {
  try {
    ConfigureAndEnable(area, mode, resolution);
  } catch (...) {
    // Without this the client would be told to wait for an image that never comes.
    session_.SetScanFailed(true);
    throw;
  }
}

void Acquisition::ConfigureAndEnable(const std::string& area, const std::string& mode,
                                     double resolution) {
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
  const ModeSettings m = ModeRule(mode);
  set_uint16(ICAP_BITDEPTH, m.bit_depth);
  set_uint16(ICAP_PIXELTYPE, m.pixel_type);
  set_uint16(ICAP_UNITS, TWUN_INCHES);
  if (source != nullptr) {
    source->SetOneValueFix32(ICAP_XRESOLUTION, resolution);
    source->SetOneValueFix32(ICAP_YRESOLUTION, resolution);
    source->SetOneValueBool(CAP_INDICATORS, false);
  }

  const bool wia = source != nullptr && IsWiaSource(source->ProductFamily(), source->ProductName());
  const Frame frame = FrameRule(wia, ParseArea(area, platform::locale::Current()));
  if (source != nullptr) source->SetImageLayout(frame.left, frame.top, frame.right, frame.bottom);

  const bool enabled = source != nullptr && source->Enable(/*show_ui=*/false, /*modal_ui=*/false);
  session_.SetScanFailed(!enabled);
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
  const std::string id = session_.ScanIdText();
  session_.SetImageUrlPath("tmp/" + id + ".jpg");
  const std::filesystem::path file = DocrootFolder("tmp") / (id + transfer_ext_);
  session_.SetImageFilePath(file.string());
  if (source != nullptr) source->SetupFileTransfer(file.string(), transfer_format_);
}

void Acquisition::Finish(const std::filesystem::path& bmp) {
  const std::filesystem::path jpeg = WithJpegExtension(bmp);
  ConvertBmpToJpeg(bmp, jpeg, [this] { return session_.ScanResolution(); });
  session_.SetImageFilePath(jpeg.string());
}

void Acquisition::TwainSourceFileTransfer(platform::twain::TwainComponent&, int, const std::string&,
                                          std::uint16_t, bool&) {
  // The format asked for decides, not the one the event reports.
  if (transfer_format_ == TWFF_BMP) {
    try {
      Finish(session_.ImageFilePath());
    } catch (...) {
      session_.SetScanFailed(true);
      throw;
    }
  }
  session_.MarkImageReady();
}

void Acquisition::TwainTwainAcquire(platform::twain::TwainComponent&, int,
                                    const platform::twain::NativeBitmap& bitmap, bool&) {
  const std::string id = session_.ScanIdText();
  session_.SetImageUrlPath("temp/" + id + ".jpg");
  const std::filesystem::path bmp = DocrootFolder("temp") / (id + ".bmp");
  session_.SetImageFilePath(bmp.string());
  try {
    try {
      SaveDibAsBmp(bitmap.dib, bmp);
    } catch (...) {
      std::error_code ec;
      std::filesystem::remove(bmp, ec);
      throw;
    }
    Finish(bmp);
  } catch (...) {
    session_.SetScanFailed(true);
    throw;
  }
  session_.MarkImageReady();
}

void Acquisition::TwainAcquireError(platform::twain::TwainComponent&, int, std::uint16_t,
                                    std::uint16_t) {
  write_log_("Scanner error !!");
  session_.SetScanFailed(true);
}

void Acquisition::TwainSourceCancelled(platform::twain::TwainComponent&, int) {
  session_.MarkEndedWithoutImage();
}

}  // namespace quillet
