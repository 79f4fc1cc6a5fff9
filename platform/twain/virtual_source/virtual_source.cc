// The virtual scanner source plug-in ("Quillet Virtual Scanner"): a flatbed that needs no
// hardware. One loaded copy serves one installation (source_plugin.h) and publishes one source.
// Its behaviour is shaped by the installation's configuration (config.h), so that every
// source-dependent path of the programs can be exercised against a real source.
//
// Calls from the application arrive one at a time; the only other thread is the notifier that
// MSG_ENABLEDS starts to announce the transfer, which touches nothing but the state and the log.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/locale/format_settings.h"
#include "platform/twain/capability_text.h"
#include "platform/twain/container.h"
#include "platform/twain/source_plugin.h"
#include "platform/twain/virtual_source/config.h"
#include "platform/twain/virtual_source/image_writer.h"
#include "platform/twain/virtual_source/test_page.h"

namespace platform::twain::virtual_source {
namespace {

constexpr double kCmPerInch = 2.54;

// TWAIN states of the source.
enum State { kClosed = 3, kOpen = 4, kEnabled = 5, kReady = 6, kTransferring = 7 };

// These names become part of the log lines, so tests that read the log depend on their spelling.
const char* ResultName(TW_UINT16 rc) {
  switch (rc) {
    case TWRC_SUCCESS:
      return "SUCCESS";
    case TWRC_FAILURE:
      return "FAILURE";
    case TWRC_CHECKSTATUS:
      return "CHECKSTATUS";
    case TWRC_CANCEL:
      return "CANCEL";
    case TWRC_XFERDONE:
      return "XFERDONE";
    default:
      return "OTHER";
  }
}

// The log writes numbers with "." whatever the locale.
const platform::locale::FormatSettings& DotDecimals() {
  static const platform::locale::FormatSettings kDot;
  return kDot;
}

std::string Dotted(TW_FIX32 f) { return Fix32Text(f, DotDecimals()); }

// The values the source opens with (and MSG_RESET restores) that are not in the configuration.
constexpr TW_UINT16 kOpeningXferMech = TWSX_NATIVE;
constexpr TW_UINT16 kOpeningPixelType = TWPT_RGB;

// Setting the pixel type sets the bit depth that goes with it.
constexpr TW_UINT16 BitDepthOf(TW_UINT16 pixel_type) { return pixel_type == TWPT_GRAY ? 8 : 24; }

// The type of `value` has to agree with item_type, hence the casts at the call sites. The new
// container goes out through hContainer, and this class keeps no reference to it.
template <typename T>
void PutOneValue(TW_CAPABILITY& out, TW_UINT16 item_type, T value) {
  out.ConType = TWON_ONEVALUE;
  out.hContainer = MakeOneValue(item_type, value);
}

// A TW_UINT16 capability of a few values: their enumeration, or the current value alone.
void PutEnumeration16(TW_CAPABILITY& out, bool current_only, const std::vector<TW_UINT16>& items,
                      TW_UINT16 current, TW_UINT16 deflt) {
  if (current_only) {
    PutOneValue(out, TWTY_UINT16, current);
    return;
  }
  std::vector<TW_UINT32> packed;
  // An enumeration carries positions, not values: {8, 24} with current 8 and default 24 gives cur
  // 0 and def 1. A value missing from the list leaves its position at 0.
  TW_UINT32 cur = 0, def = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    packed.push_back(PackItem(items[i]));
    if (items[i] == current) cur = static_cast<TW_UINT32>(i);
    if (items[i] == deflt) def = static_cast<TW_UINT32>(i);
  }
  out.ConType = TWON_ENUMERATION;
  out.hContainer = MakeEnumeration(TWTY_UINT16, packed, cur, def);
}

// One source as a state machine. MSG_OPENDS takes it from kClosed to kOpen and MSG_ENABLEDS to
// kEnabled; the notifier thread then moves it to kReady, and a transfer that succeeds or is
// cancelled to kTransferring. MSG_ENDXFER leads back to kReady while images are pending, otherwise
// to kEnabled, from where MSG_DISABLEDS returns to kOpen. Handlers check state_ first and answer
// TWCC_SEQERROR when a call comes out of turn.
class VirtualSource {
 public:
  // The notifier thread uses this object, and destroying a std::thread that is still joinable
  // would terminate the process.
  ~VirtualSource() { JoinNotifier(); }
  TW_UINT16 Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

 private:
  // Set-up and identity.
  TW_UINT16 Setup(TW_UINT16 msg, TW_MEMREF data);
  void FillIdentity(TW_IDENTITY& id) const;
  TW_UINT16 Identity(pTW_IDENTITY origin, TW_UINT16 msg, TW_MEMREF data);

  // Capabilities.
  struct CapabilityEntry;
  static const std::vector<CapabilityEntry>& Capabilities();
  static const CapabilityEntry* FindCapability(TW_UINT16 cap);
  TW_UINT16 Capability(TW_UINT16 msg, pTW_CAPABILITY cap);
  TW_UINT16 GetCapability(TW_UINT16 cap, bool current_only, TW_CAPABILITY& out);
  TW_UINT16 SetCapability(const TW_CAPABILITY& cap, std::string& value_text);
  // Every capability, the frame and the file to its value at opening.
  void ResetCapabilities();
  void GetResolution(TW_UINT16 cap, bool current_only, TW_CAPABILITY& out) const;
  bool ResolutionAllowed(double dpi) const;
  // Returns a reference so that set and reset can share it. Anything but ICAP_XRESOLUTION selects
  // the vertical value, so pass only the two resolution capabilities.
  double& Resolution(TW_UINT16 cap) { return cap == ICAP_XRESOLUTION ? x_dpi_ : y_dpi_; }
  void GetFileFormat(bool current_only, TW_CAPABILITY& out) const;
  void SetPixelType(TW_UINT16 pixel_type);

  TW_UINT16 Layout(TW_UINT16 msg, pTW_IMAGELAYOUT layout);
  TW_UINT16 SetupFileXfer(TW_UINT16 msg, pTW_SETUPFILEXFER setup);
  TW_UINT16 UserInterface(TW_UINT16 msg, pTW_USERINTERFACE ui);
  TW_UINT16 PendingXfers(TW_UINT16 msg, pTW_PENDINGXFERS pending);
  // A feeder asked to scan until empty does not tell how many sheets are left.
  TW_UINT16 PendingCount() const {
    // Only the reported count is hidden; pending_ keeps the true number, and once it reaches 0 the
    // application is told 0.
    if (feeder_batch_ && xfer_count_ == -1 && pending_ > 0) return TW_PENDINGXFERS_UNKNOWN;
    return static_cast<TW_UINT16>(pending_);
  }
  TW_UINT16 Transfer(bool file, TW_MEMREF data);

  void StartNotifier();
  void JoinNotifier();
  void Notify(TW_UINT16 msg);

  // Lets a handler refuse in one statement. The condition stays until DAT_STATUS fetches it or a
  // later failure replaces it; most successful calls do not clear it.
  TW_UINT16 Fail(TW_UINT16 condition) {
    condition_ = condition;
    return TWRC_FAILURE;
  }
  void Log(const std::string& line);

  // Units: values cross the interface in the units in force, and are kept in inches.
  double ToInches(double v) const { return units_ == TWUN_CENTIMETERS ? v / kCmPerInch : v; }
  double FromInches(double v) const { return units_ == TWUN_CENTIMETERS ? v * kCmPerInch : v; }
  // Resolutions are dots per unit.
  double ToDpi(double v) const { return units_ == TWUN_CENTIMETERS ? v * kCmPerInch : v; }
  // Dots per unit convert the opposite way from lengths: 8.5 inches are 21.59 cm, but 300 dots per
  // inch are about 118.11 per centimetre.
  double FromDpi(double v) const { return units_ == TWUN_CENTIMETERS ? v / kCmPerInch : v; }

  Config config_;
  std::shared_ptr<const Picture> picture_;  // the configured picture, read at the first scan
  // While false, Entry refuses everything except DAT_QUILLET_SETUP.
  bool configured_ = false;
  // The way back to the application for Notify. Setup fills it in, and DAT_ENTRYPOINT can replace
  // it.
  TW_ENTRYPOINT manager_{};
  // The Id received with MSG_GETFIRST, which MSG_GET repeats while the source is not open.
  TW_UINT32 published_id_ = 0;
  // Copies taken at MSG_OPENDS; Notify sends them as origin and destination.
  TW_IDENTITY self_{}, app_{};
  std::string machine_root_;

  // Atomic because the notifier moves it from kEnabled to kReady while application calls may be
  // reading it.
  std::atomic<int> state_{kClosed};
  // Reason for the latest failure, handed out and cleared by DAT_STATUS.
  TW_UINT16 condition_ = TWCC_SUCCESS;
  std::thread notifier_;
  // Wakes a notifier that is waiting out xferready_delay_ms when the source is disabled.
  std::mutex notifier_mu_;
  std::condition_variable notifier_cv_;
  // Guarded by notifier_mu_. JoinNotifier sets it, and StartNotifier clears it once the previous
  // thread is gone.
  bool notifier_stop_ = false;
  // Log runs on both the application's thread and the notifier.
  std::mutex log_mu_;

  // What the application has set; each is given its value at opening by ResetCapabilities.
  TW_UINT16 xfer_mech_ = kOpeningXferMech, pixel_type_ = kOpeningPixelType;
  TW_UINT16 bit_depth_ = BitDepthOf(kOpeningPixelType);
  TW_UINT16 units_ = TWUN_INCHES;
  // Dots per inch, whatever units_ says.
  double x_dpi_ = 0, y_dpi_ = 0;
  bool indicators_ = true;
  // -1 asks for as many images as there are.
  TW_INT16 xfer_count_ = 1;
  double left_ = 0, top_ = 0, right_ = 0, bottom_ = 0;  // inches
  TW_SETUPFILEXFER file_{};
  bool feeder_enabled_ = false, duplex_enabled_ = false;
  // pending_ counts the images still owed, including the one in progress. image_number_ counts
  // transfer attempts since enabling, so it is 1 during the first.
  int pending_ = 0, image_number_ = 0;
  // The enabling in progress scans from the feeder; `paper_left_` images are still in it, and
  // `feeder_empty_` says it was empty from the start.
  bool feeder_batch_ = false, feeder_empty_ = false;
  // Counts images, not sheets: a duplex sheet adds two.
  int paper_left_ = 0;
};

// One capability the source supports. The table of them (Capabilities) answers MSG_GET, MSG_SET
// and MSG_RESET, and is itself the CAP_SUPPORTEDCAPS list.
struct VirtualSource::CapabilityEntry {
  TW_UINT16 cap;
  // Fills `out` with the current value, or unless `current_only` with every value it may take.
  void (*get)(const VirtualSource& source, TW_UINT16 cap, bool current_only, TW_CAPABILITY& out);
  // Takes a MSG_SET value; false when the capability does not take it. Null: read-only.
  bool (*set)(VirtualSource& source, TW_UINT16 cap, double value);
  // Restores the value at opening. Null: MSG_RESET leaves the value as it is.
  void (*reset)(VirtualSource& source, TW_UINT16 cap);
};

// Opens and closes the file for each line, so a line is on disk as soon as the call returns and a
// test can read the log while the source is loaded. A log that cannot be opened is skipped without
// an error.
void VirtualSource::Log(const std::string& line) {
  if (config_.log_path.empty()) return;
  std::lock_guard lock(log_mu_);
  if (std::FILE* f = std::fopen(config_.log_path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

TW_UINT16 VirtualSource::Setup(TW_UINT16 msg, TW_MEMREF data) {
  if (msg == MSG_RESET) {
    // The notifier reads config_ and manager_, so it has to end before anything here changes.
    JoinNotifier();
    state_ = kClosed;
    configured_ = false;
    return TWRC_SUCCESS;
  }
  if (msg != MSG_SET || data == nullptr) return TWRC_FAILURE;
  const auto* setup = static_cast<const TW_QUILLET_SETUP*>(data);
  JoinNotifier();
  state_ = kClosed;
  config_ = Config{};
  std::string text;
  std::string dir;
  // With no path the text stays empty. A file that cannot be opened leaves it empty as well, so
  // both cases hand ParseConfig an empty text.
  if (setup->ConfigPath[0] != '\0') {
    std::ifstream in(setup->ConfigPath, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    dir = setup->ConfigPath;
    // Cuts the file name off: "/x/twain_32/a.conf" gives "/x/twain_32", the folder relative names
    // in the configuration start from.
    dir = dir.substr(0, dir.find_last_of('/'));
  }
  try {
    config_ = ParseConfig(text, dir);
  } catch (const std::exception& e) {
    // No condition code is recorded here; the message on stderr is what names the malformed key.
    std::fprintf(stderr, "%s: %s\n", setup->PluginPath, e.what());
    return TWRC_FAILURE;
  }
  manager_ = setup->Entry;
  machine_root_ = setup->MachineRoot;
  // Set last, so that a first configuration that fails to parse leaves Entry closed to other
  // calls.
  configured_ = true;
  return TWRC_SUCCESS;
}

// Leaves id.Id alone, since that number is assigned from outside; callers decide which Id to
// report. Texts too long for their fields are cut and still terminated by snprintf.
void VirtualSource::FillIdentity(TW_IDENTITY& id) const {
  id.Version.MajorNum = 1;
  id.Version.MinorNum = 0;
  id.Version.Language = TWLG_ENGLISH_USA;
  id.Version.Country = TWCY_USA;
  std::snprintf(id.Version.Info, sizeof(id.Version.Info), "1.0");
  id.ProtocolMajor = TWON_PROTOCOLMAJOR;
  id.ProtocolMinor = TWON_PROTOCOLMINOR;
  id.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
  std::snprintf(id.Manufacturer, sizeof(id.Manufacturer), "%s", config_.manufacturer.c_str());
  std::snprintf(id.ProductFamily, sizeof(id.ProductFamily), "%s", config_.product_family.c_str());
  std::snprintf(id.ProductName, sizeof(id.ProductName), "%s", config_.product_name.c_str());
}

TW_UINT16 VirtualSource::Identity(pTW_IDENTITY origin, TW_UINT16 msg, TW_MEMREF data) {
  auto* id = static_cast<pTW_IDENTITY>(data);
  if (id == nullptr) return Fail(TWCC_BADVALUE);
  switch (msg) {
    case MSG_GETFIRST:
      published_id_ = id->Id;
      FillIdentity(*id);
      return TWRC_SUCCESS;
    case MSG_GETNEXT:
      // One source is published, so there is nothing after the first.
      return TWRC_ENDOFLIST;
    case MSG_GET: {
      // Read before the structure is filled: an open source answers with the Id it was opened
      // under, a closed one with the Id from the enumeration.
      const TW_UINT32 keep = state_ >= kOpen ? self_.Id : published_id_;
      FillIdentity(*id);
      id->Id = keep;
      return TWRC_SUCCESS;
    }
    case MSG_OPENDS:
      // One connection at a time; a second opening fails until MSG_CLOSEDS.
      if (state_ != kClosed) return Fail(TWCC_MAXCONNECTIONS);
      if (config_.refuse_open) {
        Log("OPENDS FAILURE");
        return Fail(TWCC_OPERATIONERROR);
      }
      self_ = *id;
      if (origin != nullptr) app_ = *origin;
      // Each opening starts from the configured values, so settings from an earlier session do not
      // carry over.
      ResetCapabilities();
      state_ = kOpen;
      Log("OPENDS");
      return TWRC_SUCCESS;
    case MSG_CLOSEDS:
      // Joined before the state changes, so no announcement can go out once the source counts as
      // closed.
      JoinNotifier();
      state_ = kClosed;
      Log("CLOSEDS");
      return TWRC_SUCCESS;
    default:
      return Fail(TWCC_BADPROTOCOL);
  }
}

void VirtualSource::ResetCapabilities() {
  // Entries with a reset restore themselves; the fields below have none and are set directly. The
  // bit depth needs no line of its own, since the ICAP_PIXELTYPE entry restores it through
  // SetPixelType.
  for (const CapabilityEntry& entry : Capabilities()) {
    if (entry.reset != nullptr) entry.reset(*this, entry.cap);
  }
  // The values MSG_RESET leaves as they are.
  indicators_ = true;
  xfer_count_ = static_cast<TW_INT16>(config_.xfer_count);
  left_ = top_ = 0;
  right_ = config_.physical_width;
  bottom_ = config_.physical_height;
  file_ = TW_SETUPFILEXFER{};
  // A usable target even if the application asks for a file transfer without DAT_SETUPFILEXFER
  // first.
  std::snprintf(file_.FileName, sizeof(file_.FileName), "%s/twain.bmp", machine_root_.c_str());
  file_.Format = TWFF_BMP;
  pending_ = 0;
  image_number_ = 0;
  feeder_batch_ = feeder_empty_ = false;
  paper_left_ = 0;
}

bool VirtualSource::ResolutionAllowed(double dpi) const {
  // Set values arrive as TW_FIX32 (in dots per centimetre possibly): compare within its step.
  const double tolerance = units_ == TWUN_INCHES ? 1e-9 : kCmPerInch / 65536 + 1e-9;
  switch (config_.resolutions) {
    case Container::kRange: {
      if (dpi < config_.resolution_min - tolerance || dpi > config_.resolution_max + tolerance) {
        return false;
      }
      // A step of 0 leaves no grid to test against, so any value within the range passes.
      if (config_.resolution_step <= 0) return true;
      // Distance to the nearest step, back in dpi. With minimum 75 and step 25, 125 gives 2 steps
      // and passes; 110 gives 1.4, which is 10 dpi off, and fails.
      const double steps = (dpi - config_.resolution_min) / config_.resolution_step;
      return std::abs(steps - std::round(steps)) * config_.resolution_step <= tolerance;
    }
    case Container::kEnumeration:
    case Container::kArray:
      for (double r : config_.resolution_list) {
        if (std::abs(r - dpi) <= tolerance) return true;
      }
      return false;
    case Container::kOneValue:
      return std::abs(dpi - config_.resolution_default) <= tolerance;
  }
  return false;
}

void VirtualSource::GetResolution(TW_UINT16 cap, bool current_only, TW_CAPABILITY& out) const {
  // The stored dpi is converted to the units in force before anything is reported, and so are the
  // range and the list items below.
  const double current = FromDpi(cap == ICAP_XRESOLUTION ? x_dpi_ : y_dpi_);
  const double deflt = FromDpi(config_.resolution_default);
  if (current_only || config_.resolutions == Container::kOneValue) {
    PutOneValue(out, TWTY_FIX32, ToFix32(current));
    return;
  }
  if (config_.resolutions == Container::kRange) {
    out.ConType = TWON_RANGE;
    out.hContainer = MakeRange(TWTY_FIX32, PackItem(ToFix32(FromDpi(config_.resolution_min))),
                               PackItem(ToFix32(FromDpi(config_.resolution_max))),
                               PackItem(ToFix32(FromDpi(config_.resolution_step))),
                               PackItem(ToFix32(deflt)), PackItem(ToFix32(current)));
    return;
  }
  std::vector<TW_UINT32> items;
  TW_UINT32 cur = 0, def = 0;
  for (std::size_t i = 0; i < config_.resolution_list.size(); ++i) {
    const double r = config_.resolution_list[i];
    items.push_back(PackItem(ToFix32(FromDpi(r))));
    // Matched with a margin, because the current value may have gone through TW_FIX32 and back. If
    // nothing matches, position 0 is reported.
    if (std::abs(FromDpi(r) - current) < 1e-6) cur = static_cast<TW_UINT32>(i);
    if (std::abs(FromDpi(r) - deflt) < 1e-6) def = static_cast<TW_UINT32>(i);
  }
  // An array has no place for the current or default position, so cur and def go unused here.
  if (config_.resolutions == Container::kArray) {
    out.ConType = TWON_ARRAY;
    out.hContainer = MakeArray(TWTY_FIX32, items);
  } else {
    out.ConType = TWON_ENUMERATION;
    out.hContainer = MakeEnumeration(TWTY_FIX32, items, cur, def);
  }
}

void VirtualSource::GetFileFormat(bool current_only, TW_CAPABILITY& out) const {
  if (config_.file_formats == Container::kOneValue) {
    // The single value follows the configuration, not the format chosen with DAT_SETUPFILEXFER.
    PutOneValue(out, TWTY_UINT16, static_cast<TW_UINT16>(config_.jfif ? TWFF_JFIF : TWFF_BMP));
  } else if (config_.jfif) {
    PutEnumeration16(out, current_only, {TWFF_BMP, TWFF_JFIF}, file_.Format, TWFF_BMP);
  } else {
    // The current value can be fixed here because SetupFileXfer refuses TWFF_JFIF when jfif is
    // off.
    PutEnumeration16(out, current_only, {TWFF_BMP}, TWFF_BMP, TWFF_BMP);
  }
}

// Keeps the pair consistent: TWPT_GRAY brings 8 bits, TWPT_RGB 24.
void VirtualSource::SetPixelType(TW_UINT16 pixel_type) {
  pixel_type_ = pixel_type;
  bit_depth_ = BitDepthOf(pixel_type);
}

// The table is built on the first call and shared from then on. Its functions capture nothing, so
// they convert to plain function pointers and reach the source through their argument. A new
// capability needs just a row here: get, set, reset, QUERYSUPPORT and CAP_SUPPORTEDCAPS all work
// from this table.
const std::vector<VirtualSource::CapabilityEntry>& VirtualSource::Capabilities() {
  using S = VirtualSource;
  constexpr auto get_resolution = [](const S& s, TW_UINT16 cap, bool current_only,
                                     TW_CAPABILITY& out) {
    s.GetResolution(cap, current_only, out);
  };
  constexpr auto set_resolution = [](S& s, TW_UINT16 cap, double value) {
    // Converted first because ResolutionAllowed and the stored value are in dpi. An accepted value
    // is stored as it came, not snapped to the nearest listed one.
    const double dpi = s.ToDpi(value);
    if (!s.ResolutionAllowed(dpi)) return false;
    s.Resolution(cap) = dpi;
    return true;
  };
  constexpr auto reset_resolution = [](S& s, TW_UINT16 cap) {
    // The configured default is in dpi already, so the units in force play no part.
    s.Resolution(cap) = s.config_.resolution_default;
  };
  // In the order of the CAP_SUPPORTEDCAPS array.
  static const std::vector<CapabilityEntry> kTable = {
      {CAP_XFERCOUNT,
       [](const S& s, TW_UINT16, bool, TW_CAPABILITY& out) {
         PutOneValue(out, TWTY_INT16, s.xfer_count_);
       },
       [](S& s, TW_UINT16, double value) {
         // -1 is the one value below 1 that is taken; 0 and other negatives are refused.
         if (value != -1 && value < 1) return false;
         s.xfer_count_ = static_cast<TW_INT16>(value);
         return true;
       },
       nullptr},
      {ICAP_COMPRESSION,
       [](const S&, TW_UINT16, bool, TW_CAPABILITY& out) {
         PutOneValue(out, TWTY_UINT16, static_cast<TW_UINT16>(TWCP_NONE));
       },
       [](S&, TW_UINT16, double value) { return value == TWCP_NONE; }, nullptr},
      {ICAP_PIXELTYPE,
       [](const S& s, TW_UINT16, bool current_only, TW_CAPABILITY& out) {
         PutEnumeration16(out, current_only, {TWPT_GRAY, TWPT_RGB}, s.pixel_type_,
                          kOpeningPixelType);
       },
       [](S& s, TW_UINT16, double value) {
         if (value != TWPT_GRAY && value != TWPT_RGB) return false;
         s.SetPixelType(static_cast<TW_UINT16>(value));
         return true;
       },
       [](S& s, TW_UINT16) { s.SetPixelType(kOpeningPixelType); }},
      {ICAP_UNITS,
       [](const S& s, TW_UINT16, bool current_only, TW_CAPABILITY& out) {
         PutEnumeration16(out, current_only, {TWUN_INCHES, TWUN_CENTIMETERS}, s.units_,
                          s.config_.units_at_open);
       },
       [](S& s, TW_UINT16, double value) {
         if (value != TWUN_INCHES && value != TWUN_CENTIMETERS) return false;
         // Nothing stored needs converting: frame and resolutions are kept in inches and dpi, and
         // only the values reported from now on change.
         s.units_ = static_cast<TW_UINT16>(value);
         return true;
       },
       [](S& s, TW_UINT16) { s.units_ = s.config_.units_at_open; }},
      {ICAP_XFERMECH,
       [](const S& s, TW_UINT16, bool current_only, TW_CAPABILITY& out) {
         if (s.config_.file_transfer) {
           PutEnumeration16(out, current_only, {TWSX_NATIVE, TWSX_FILE}, s.xfer_mech_,
                            kOpeningXferMech);
         } else {
           PutEnumeration16(out, current_only, {TWSX_NATIVE}, s.xfer_mech_, kOpeningXferMech);
         }
       },
       [](S& s, TW_UINT16, double value) {
         // Refuses TWSX_FILE under the same condition that leaves it out of the enumeration above,
         // so the two answers agree.
         if (value != TWSX_NATIVE && !(value == TWSX_FILE && s.config_.file_transfer)) {
           return false;
         }
         s.xfer_mech_ = static_cast<TW_UINT16>(value);
         return true;
       },
       [](S& s, TW_UINT16) { s.xfer_mech_ = kOpeningXferMech; }},
      {CAP_SUPPORTEDCAPS,
       [](const S&, TW_UINT16, bool, TW_CAPABILITY& out) {
         std::vector<TW_UINT32> caps;
         // Calling Capabilities() inside its own table is fine because this runs on a later
         // MSG_GET, when the static table is complete. Calling it while the table is being built
         // would re-enter the initialisation.
         for (const CapabilityEntry& entry : Capabilities()) caps.push_back(PackItem(entry.cap));
         out.ConType = TWON_ARRAY;
         out.hContainer = MakeArray(TWTY_UINT16, caps);
       },
       nullptr, nullptr},
      {CAP_INDICATORS,
       [](const S& s, TW_UINT16, bool, TW_CAPABILITY& out) {
         PutOneValue(out, TWTY_BOOL, static_cast<TW_BOOL>(s.indicators_ ? 1 : 0));
       },
       [](S& s, TW_UINT16, double value) {
         s.indicators_ = value != 0;
         return true;
       },
       nullptr},
      {CAP_UICONTROLLABLE,
       [](const S&, TW_UINT16, bool, TW_CAPABILITY& out) {
         PutOneValue(out, TWTY_BOOL, static_cast<TW_BOOL>(1));
       },
       nullptr, nullptr},
      {CAP_DEVICEONLINE,
       [](const S&, TW_UINT16, bool, TW_CAPABILITY& out) {
         PutOneValue(out, TWTY_BOOL, static_cast<TW_BOOL>(1));
       },
       nullptr, nullptr},
      {ICAP_IMAGEFILEFORMAT,
       [](const S& s, TW_UINT16, bool current_only, TW_CAPABILITY& out) {
         s.GetFileFormat(current_only, out);
       },
       nullptr, nullptr},
      {ICAP_PHYSICALWIDTH,
       [](const S& s, TW_UINT16, bool, TW_CAPABILITY& out) {
         PutOneValue(out, TWTY_FIX32, ToFix32(s.FromInches(s.config_.physical_width)));
       },
       nullptr, nullptr},
      {ICAP_PHYSICALHEIGHT,
       [](const S& s, TW_UINT16, bool, TW_CAPABILITY& out) {
         PutOneValue(out, TWTY_FIX32, ToFix32(s.FromInches(s.config_.physical_height)));
       },
       nullptr, nullptr},
      {ICAP_XRESOLUTION, get_resolution, set_resolution, reset_resolution},
      {ICAP_YRESOLUTION, get_resolution, set_resolution, reset_resolution},
      {CAP_FEEDERENABLED,
       [](const S& s, TW_UINT16, bool, TW_CAPABILITY& out) {
         PutOneValue(out, TWTY_BOOL, static_cast<TW_BOOL>(s.feeder_enabled_ ? 1 : 0));
       },
       [](S& s, TW_UINT16, double value) {
         // Switching off is accepted even without a feeder; switching on needs one.
         if (value != 0 && s.config_.feeder == Feeder::kNone) return false;
         s.feeder_enabled_ = value != 0;
         return true;
       },
       [](S& s, TW_UINT16) { s.feeder_enabled_ = false; }},
      {CAP_FEEDERLOADED,
       [](const S& s, TW_UINT16, bool, TW_CAPABILITY& out) {
         // Once a feeder batch has been started its remaining images decide; before that the
         // configured stack does. With 10 sheets the answer is true before scanning and false
         // after the last image.
         const bool loaded = s.config_.feeder != Feeder::kNone &&
                             (s.feeder_batch_ ? s.paper_left_ > 0 : s.config_.sheets > 0);
         PutOneValue(out, TWTY_BOOL, static_cast<TW_BOOL>(loaded ? 1 : 0));
       },
       nullptr, nullptr},
      {CAP_AUTOFEED,
       [](const S& s, TW_UINT16, bool, TW_CAPABILITY& out) {
         PutOneValue(out, TWTY_BOOL,
                     static_cast<TW_BOOL>(s.config_.feeder != Feeder::kNone ? 1 : 0));
       },
       // The next sheet is always fed at once: only that is taken.
       [](S& s, TW_UINT16, double value) {
         return value != 0 && s.config_.feeder != Feeder::kNone;
       },
       nullptr},
      {CAP_PAPERDETECTABLE,
       [](const S& s, TW_UINT16, bool, TW_CAPABILITY& out) {
         PutOneValue(out, TWTY_BOOL,
                     static_cast<TW_BOOL>(s.config_.feeder != Feeder::kNone ? 1 : 0));
       },
       nullptr, nullptr},
      {CAP_DUPLEX,
       [](const S& s, TW_UINT16, bool, TW_CAPABILITY& out) {
         PutOneValue(out, TWTY_UINT16,
                     static_cast<TW_UINT16>(s.config_.feeder == Feeder::kDuplex ? TWDX_1PASSDUPLEX
                                                                                : TWDX_NONE));
       },
       nullptr, nullptr},
      {CAP_DUPLEXENABLED,
       [](const S& s, TW_UINT16, bool, TW_CAPABILITY& out) {
         PutOneValue(out, TWTY_BOOL, static_cast<TW_BOOL>(s.duplex_enabled_ ? 1 : 0));
       },
       [](S& s, TW_UINT16, double value) {
         // As for the feeder: off is accepted whatever the hardware, on needs a duplex feeder.
         if (value != 0 && s.config_.feeder != Feeder::kDuplex) return false;
         s.duplex_enabled_ = value != 0;
         return true;
       },
       [](S& s, TW_UINT16) { s.duplex_enabled_ = false; }},
      {ICAP_BITDEPTH,
       [](const S& s, TW_UINT16, bool current_only, TW_CAPABILITY& out) {
         PutEnumeration16(out, current_only, {8, 24}, s.bit_depth_, BitDepthOf(kOpeningPixelType));
       },
       [](S& s, TW_UINT16, double value) {
         if (value != 8 && value != 24) return false;
         s.bit_depth_ = static_cast<TW_UINT16>(value);
         return true;
       },
       nullptr},
  };
  return kTable;
}

// Null means unsupported, which callers turn into TWCC_CAPUNSUPPORTED or, for MSG_RESET, into
// leaving everything as it is.
const VirtualSource::CapabilityEntry* VirtualSource::FindCapability(TW_UINT16 cap) {
  for (const CapabilityEntry& entry : Capabilities()) {
    if (entry.cap == cap) return &entry;
  }
  return nullptr;
}

TW_UINT16 VirtualSource::GetCapability(TW_UINT16 cap, bool current_only, TW_CAPABILITY& out) {
  const CapabilityEntry* entry = FindCapability(cap);
  if (entry == nullptr) return Fail(TWCC_CAPUNSUPPORTED);
  // The getter allocates a container that then belongs to whoever holds `out`. On the failure
  // above `out` is not touched.
  entry->get(*this, cap, current_only, out);
  return TWRC_SUCCESS;
}

TW_UINT16 VirtualSource::SetCapability(const TW_CAPABILITY& cap, std::string& value_text) {
  // Only a single value can be set; with any other container value_text stays empty in the log
  // line.
  if (cap.ConType != TWON_ONEVALUE || cap.hContainer == nullptr) return Fail(TWCC_BADVALUE);
  const auto* one = static_cast<const TW_ONEVALUE*>(cap.hContainer);
  // Filled before the checks that follow, so that a refused MSG_SET is logged with its value too.
  value_text = ItemText(one->ItemType, &one->Item, DotDecimals());
  if (state_ != kOpen) return Fail(TWCC_SEQERROR);
  if (config_.refuse_set.count(cap.Cap) != 0) return Fail(TWCC_BADVALUE);
  // The value as a number, whatever integer or fixed-point type it came in.
  double number;
  // A double holds 32-bit integers and TW_FIX32 exactly, so the setters can compare with == after
  // this.
  switch (one->ItemType) {
    case TWTY_UINT16:
    case TWTY_BOOL:
      number = UnpackItem<TW_UINT16>(one->Item);
      break;
    case TWTY_INT16:
      number = UnpackItem<TW_INT16>(one->Item);
      break;
    case TWTY_UINT32:
      number = UnpackItem<TW_UINT32>(one->Item);
      break;
    case TWTY_INT32:
      number = UnpackItem<TW_INT32>(one->Item);
      break;
    case TWTY_FIX32:
      number = FromFix32(UnpackItem<TW_FIX32>(one->Item));
      break;
    default:
      return Fail(TWCC_BADVALUE);
  }
  const CapabilityEntry* entry = FindCapability(cap.Cap);
  // Three refusals are kept apart: an unknown capability, a read-only one (no setter), and a value
  // that the setter does not take.
  if (entry == nullptr) return Fail(TWCC_CAPUNSUPPORTED);
  if (entry->set == nullptr) return Fail(TWCC_CAPBADOPERATION);
  return entry->set(*this, cap.Cap, number) ? TWRC_SUCCESS : Fail(TWCC_BADVALUE);
}

TW_UINT16 VirtualSource::Capability(TW_UINT16 msg, pTW_CAPABILITY cap) {
  if (cap == nullptr) return Fail(TWCC_BADVALUE);
  if (state_ < kOpen) return Fail(TWCC_SEQERROR);
  const std::string name = CapabilityName(cap->Cap);
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT: {
      TW_UINT16 rc;
      if (config_.refuse_get.count(cap->Cap) != 0) {
        rc = Fail(TWCC_CAPUNSUPPORTED);
      } else {
        // Cleared first, so a get that fails hands back null rather than the handle the caller
        // passed in.
        cap->hContainer = nullptr;
        rc = GetCapability(cap->Cap, msg != MSG_GET, *cap);
      }
      Log("GET " + name + " " + ResultName(rc));
      return rc;
    }
    case MSG_SET: {
      std::string value;
      const TW_UINT16 rc = SetCapability(*cap, value);
      Log("SET " + name + " " + value + " " + ResultName(rc));
      return rc;
    }
    case MSG_RESET: {
      if (state_ != kOpen) return Fail(TWCC_SEQERROR);
      const CapabilityEntry* entry = FindCapability(cap->Cap);
      // A capability without a reset keeps its value, and an unknown one changes nothing; the
      // GetCapability below then reports the value or the failure.
      if (entry != nullptr && entry->reset != nullptr) entry->reset(*this, cap->Cap);
      Log("RESET " + name);
      cap->hContainer = nullptr;
      return GetCapability(cap->Cap, true, *cap);
    }
    case MSG_QUERYSUPPORT: {
      // Support is found out by a trial get into a local structure. Its container is freed here,
      // since it does not reach the application.
      TW_CAPABILITY probe{cap->Cap, TWON_DONTCARE16, nullptr};
      TW_INT32 flags = 0;
      if (GetCapability(cap->Cap, false, probe) == TWRC_SUCCESS) {
        std::free(probe.hContainer);
        flags = TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT | TWQC_SET | TWQC_RESET;
      }
      cap->ConType = TWON_ONEVALUE;
      cap->hContainer = MakeOneValue(TWTY_INT32, flags);
      // The trial get of an unknown capability records a condition. The query itself succeeds with
      // flags 0, so that condition must not linger for the next DAT_STATUS.
      condition_ = TWCC_SUCCESS;
      return TWRC_SUCCESS;
    }
    default:
      return Fail(TWCC_CAPBADOPERATION);
  }
}

// The frame is stored in inches and converted at the boundary, so changing ICAP_UNITS between
// calls moves nothing. Reading works from opening on; MSG_RESET and MSG_SET need the source open
// and not enabled.
TW_UINT16 VirtualSource::Layout(TW_UINT16 msg, pTW_IMAGELAYOUT layout) {
  if (layout == nullptr) return Fail(TWCC_BADVALUE);
  if (state_ < kOpen) return Fail(TWCC_SEQERROR);
  auto fill = [&](double l, double t, double r, double b) {
    layout->Frame.Left = ToFix32(FromInches(l));
    layout->Frame.Top = ToFix32(FromInches(t));
    layout->Frame.Right = ToFix32(FromInches(r));
    layout->Frame.Bottom = ToFix32(FromInches(b));
    layout->DocumentNumber = layout->PageNumber = layout->FrameNumber = 1;
  };
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
      fill(left_, top_, right_, bottom_);
      return TWRC_SUCCESS;
    case MSG_GETDEFAULT:
      fill(0, 0, config_.physical_width, config_.physical_height);
      return TWRC_SUCCESS;
    case MSG_RESET:
      if (state_ != kOpen) return Fail(TWCC_SEQERROR);
      left_ = top_ = 0;
      right_ = config_.physical_width;
      bottom_ = config_.physical_height;
      fill(left_, top_, right_, bottom_);
      return TWRC_SUCCESS;
    case MSG_SET: {
      const TW_FRAME& f = layout->Frame;
      TW_UINT16 rc = TWRC_SUCCESS;
      double l = ToInches(FromFix32(f.Left)), t = ToInches(FromFix32(f.Top));
      double r = ToInches(FromFix32(f.Right)), b = ToInches(FromFix32(f.Bottom));
      // Checked inside the chain rather than by an early return, so that a refused frame is logged
      // as well.
      if (state_ != kOpen) {
        rc = Fail(TWCC_SEQERROR);
      } else if (config_.refuse_layout || l < 0 || t < 0 || r <= l || b <= t ||
                 l >= config_.physical_width || t >= config_.physical_height) {
        rc = Fail(TWCC_BADVALUE);
      } else {
        // On an 8.5 inch page a frame from 1 to 9 becomes 1 to 8.5 with TWRC_CHECKSTATUS. The
        // caller's structure is not changed, so MSG_GET is the way to learn the frame in force.
        if (r > config_.physical_width || b > config_.physical_height) {
          // Beyond the glass: keep what lies on it and say so.
          r = std::min(r, config_.physical_width);
          b = std::min(b, config_.physical_height);
          rc = TWRC_CHECKSTATUS;
        }
        left_ = l, top_ = t, right_ = r, bottom_ = b;
      }
      // Logs the frame as the application sent it, in its own units and before any clipping.
      Log("IMAGELAYOUT " + Dotted(f.Left) + " " + Dotted(f.Top) + " " + Dotted(f.Right) + " " +
          Dotted(f.Bottom) + " " + ResultName(rc));
      return rc;
    }
    default:
      return Fail(TWCC_BADPROTOCOL);
  }
}

TW_UINT16 VirtualSource::SetupFileXfer(TW_UINT16 msg, pTW_SETUPFILEXFER setup) {
  if (setup == nullptr) return Fail(TWCC_BADVALUE);
  if (state_ < kOpen) return Fail(TWCC_SEQERROR);
  switch (msg) {
    case MSG_GET:
    case MSG_GETDEFAULT:
      *setup = file_;
      return TWRC_SUCCESS;
    case MSG_SET: {
      // strnlen, because the field may come without a terminator. Such a name is as long as the
      // field itself and is refused below.
      std::string name(setup->FileName, strnlen(setup->FileName, sizeof(setup->FileName)));
      Log("SETUPFILEXFER " + std::to_string(setup->Format) + " " + name);
      // The target may change between images, up to kReady, but not in kTransferring, before
      // MSG_ENDXFER has closed the last one.
      if (state_ > kReady) return Fail(TWCC_SEQERROR);
      if (name.empty() || name.size() >= sizeof(setup->FileName)) return Fail(TWCC_BADVALUE);
      if (setup->Format != TWFF_BMP && !(setup->Format == TWFF_JFIF && config_.jfif)) {
        return Fail(TWCC_BADVALUE);
      }
      file_ = *setup;
      return TWRC_SUCCESS;
    }
    default:
      return Fail(TWCC_BADPROTOCOL);
  }
}

void VirtualSource::Notify(TW_UINT16 msg) {
  if (manager_.DSM_Entry == nullptr) return;
  // The manager gets pointers to copies, so whatever it writes there cannot alter the stored
  // identities.
  TW_IDENTITY self = self_, app = app_;
  manager_.DSM_Entry(&self, &app, DG_CONTROL, DAT_NULL, msg, nullptr);
}

void VirtualSource::StartNotifier() {
  // Has to come first: assigning to a std::thread that is still joinable terminates the process.
  // It also leaves notifier_stop_ set, which is why the flag is cleared after it.
  JoinNotifier();
  const TransferBehaviour behaviour = config_.transfer;
  // No thread and no message: state_ stays kEnabled, and a transfer attempted then gets
  // TWCC_SEQERROR.
  if (behaviour == TransferBehaviour::kSilent) return;
  notifier_stop_ = false;
  const auto delay = std::chrono::milliseconds(config_.xferready_delay_ms);
  notifier_ = std::thread([this, behaviour, delay] {
    if (delay.count() > 0) {
      std::unique_lock lock(notifier_mu_);
      // wait_for returns the predicate's value: true means the source is being disabled or closed
      // and nothing is announced, false means the delay has run out.
      if (notifier_cv_.wait_for(lock, delay, [this] { return notifier_stop_; })) return;
    }
    // A close request leaves the source in kEnabled, so the application can disable it but not
    // transfer.
    if (behaviour == TransferBehaviour::kCloseRequest) {
      Log("CLOSEDSREQ");
      Notify(MSG_CLOSEDSREQ);
      return;
    }
    int expected = kEnabled;
    // Moves on only if the source is still enabled. kReady is set before the message goes out
    // because the application may ask for the transfer as soon as it hears of it.
    if (state_.compare_exchange_strong(expected, kReady)) {
      Log("XFERREADY");
      Notify(MSG_XFERREADY);
    }
  });
}

// Ends the notifier and waits for it; harmless when none is running. A thread that is already past
// its delay finishes its message first, so this can block until the manager returns. It must not
// be called on the notifier thread, which cannot join itself.
void VirtualSource::JoinNotifier() {
  {
    // The flag changes under the mutex, so the notifier cannot miss it between testing the
    // predicate and going to sleep.
    std::lock_guard lock(notifier_mu_);
    notifier_stop_ = true;
  }
  notifier_cv_.notify_all();
  if (notifier_.joinable()) notifier_.join();
}

TW_UINT16 VirtualSource::UserInterface(TW_UINT16 msg, pTW_USERINTERFACE ui) {
  if (ui == nullptr) return Fail(TWCC_BADVALUE);
  switch (msg) {
    case MSG_ENABLEDS:
    case MSG_ENABLEDSUIONLY: {
      TW_UINT16 rc = TWRC_SUCCESS;
      if (state_ != kOpen) {
        rc = Fail(TWCC_SEQERROR);
      } else if (config_.refuse_enable || msg == MSG_ENABLEDSUIONLY) {
        rc = Fail(TWCC_OPERATIONERROR);
      }
      Log("ENABLEDS " + std::to_string(ui->ShowUI ? 1 : 0) + " " +
          std::to_string(ui->ModalUI ? 1 : 0) + " " + ResultName(rc));
      // The log line above is written for a refused enabling too; past this point the call
      // succeeds.
      if (rc != TWRC_SUCCESS) return rc;
      // Fixed for the whole enabling, so later code asks feeder_batch_ and not the capability.
      feeder_batch_ = feeder_enabled_;
      if (feeder_batch_) {
        // 10 sheets in duplex make 20 images. With CAP_XFERCOUNT 5 the batch then owes 5; with -1
        // it owes all 20.
        paper_left_ = config_.sheets * (duplex_enabled_ ? 2 : 1);
        feeder_empty_ = paper_left_ == 0;
        // An empty feeder still announces one transfer, which reports it.
        pending_ = feeder_empty_       ? 1
                   : xfer_count_ == -1 ? paper_left_
                                       : std::min<int>(xfer_count_, paper_left_);
      } else {
        // A flatbed cannot run empty, so -1 falls back to the configured count.
        pending_ = xfer_count_ == -1 ? config_.xfer_count : xfer_count_;
      }
      image_number_ = 0;
      // Set before the notifier starts, because its compare-and-exchange expects kEnabled; the
      // other way round the announcement could be lost.
      state_ = kEnabled;
      StartNotifier();
      return TWRC_SUCCESS;
    }
    case MSG_DISABLEDS:
      // Joined before the check, so the notifier cannot turn kEnabled into kReady between the test
      // and the change to kOpen.
      JoinNotifier();
      if (state_ != kEnabled && state_ != kReady) return Fail(TWCC_SEQERROR);
      state_ = kOpen;
      pending_ = 0;
      Log("DISABLEDS");
      return TWRC_SUCCESS;
    default:
      return Fail(TWCC_BADPROTOCOL);
  }
}

// Delivers one image, or the trouble configured for it. The causes are tried in a fixed order:
// feeder fault, cancel, configured failure, unreadable picture, then the real output. Success and
// cancel move to kTransferring while a failure stays in kReady; MSG_ENDXFER is accepted from both.
TW_UINT16 VirtualSource::Transfer(bool file, TW_MEMREF data) {
  if (state_ != kReady) return Fail(TWCC_SEQERROR);
  // The call must match ICAP_XFERMECH: a file transfer while native is set is out of sequence, and
  // so is the reverse.
  if (file != (xfer_mech_ == TWSX_FILE)) return Fail(TWCC_SEQERROR);
  if (!file && data == nullptr) return Fail(TWCC_BADVALUE);
  // Counts attempts, failed ones included, so fail_image, fault_at and slow_at refer to the order
  // in which transfers are asked for.
  ++image_number_;
  PageGeometry g;
  g.page_width = config_.physical_width;
  g.page_height = config_.physical_height;
  g.left = left_;
  g.top = top_;
  g.x_dpi = x_dpi_;
  g.y_dpi = y_dpi_;
  // 8.5 by 11.69 inches at 300 dpi give 2550 x 3507 pixels. A very thin frame still gets one
  // pixel, as an empty image could not be written.
  g.width = std::max(1, static_cast<int>(std::lround((right_ - left_) * x_dpi_)));
  g.height = std::max(1, static_cast<int>(std::lround((bottom_ - top_) * y_dpi_)));
  g.page_mark = feeder_batch_ ? image_number_ : 0;
  const bool colour = pixel_type_ != TWPT_GRAY;
  const std::string size = std::to_string(g.width) + "x" + std::to_string(g.height);
  const std::string what =
      std::string("XFER ") + (file ? "FILE " : "NATIVE ") + std::to_string(image_number_) + " ";
  // Sleeps on the caller's thread, so the application's call itself takes that long.
  if (config_.slow_at == image_number_ && config_.slow_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(config_.slow_ms));
  }
  TW_UINT16 rc;
  const bool feeder_fault =
      feeder_batch_ &&
      (feeder_empty_ || (config_.fault_at != 0 && config_.fault_at == image_number_));
  if (feeder_fault) {
    // An empty feeder takes precedence over a configured fault.
    rc = Fail(feeder_empty_ ? TWCC_NOMEDIA : config_.fault_condition);
    // The feeder stops: the MSG_ENDXFER that follows reports nothing pending.
    pending_ = 1;
  } else if (config_.transfer == TransferBehaviour::kCancel) {
    // A cancelled image still has to be closed with MSG_ENDXFER, just like a delivered one.
    state_ = kTransferring;
    rc = TWRC_CANCEL;
  } else if (config_.transfer == TransferBehaviour::kFail &&
             (config_.fail_image == 0 || config_.fail_image == image_number_)) {
    rc = Fail(config_.fail_condition);
  } else if (!config_.picture_path.empty() && !picture_ &&
             !(picture_ = LoadPicture(config_.picture_path))) {
    // A picture that cannot be read fails the scan rather than passing off the test page.
    rc = Fail(TWCC_FILENOTFOUND);
  } else {
    const TestPage page(g, picture_);
    bool ok;
    if (file) {
      // The name comes from file_; for a file transfer `data` is ignored and may be null.
      ok = file_.Format == TWFF_JFIF ? WriteJpegFile(file_.FileName, page, colour)
                                     : WriteBmpFile(file_.FileName, page, colour);
    } else {
      // The malloc block passes to the application through `data`; the source keeps no pointer to
      // it. On failure the application receives null.
      void* dib = MakeDib(page, colour);
      ok = dib != nullptr;
      *static_cast<TW_HANDLE*>(data) = dib;
    }
    if (ok) {
      state_ = kTransferring;
      rc = TWRC_XFERDONE;
      // Paper is used up only by a delivered image, so a failed or cancelled one leaves the count
      // as it was.
      if (feeder_batch_ && paper_left_ > 0) --paper_left_;
    } else {
      rc = Fail(file ? TWCC_FILEWRITEERROR : TWCC_LOWMEMORY);
    }
  }
  // Reached by each outcome above, so the log has one XFER line for any transfer that passed the
  // three checks at the top.
  Log(what + ResultName(rc) + " " + size);
  return rc;
}

TW_UINT16 VirtualSource::PendingXfers(TW_UINT16 msg, pTW_PENDINGXFERS pending) {
  if (pending == nullptr) return Fail(TWCC_BADVALUE);
  switch (msg) {
    case MSG_GET:
      pending->Count = PendingCount();
      return TWRC_SUCCESS;
    case MSG_ENDXFER:
      if (state_ != kReady && state_ != kTransferring) return Fail(TWCC_SEQERROR);
      // With 3 images owed, the first MSG_ENDXFER leaves 2 and goes straight back to kReady: the
      // next image needs no new MSG_XFERREADY. After the last one the source is merely enabled and
      // waits for MSG_DISABLEDS.
      if (pending_ > 0) --pending_;
      state_ = pending_ > 0 ? kReady : kEnabled;
      pending->Count = PendingCount();
      Log("ENDXFER " + std::to_string(pending->Count));
      return TWRC_SUCCESS;
    case MSG_RESET:
      if (state_ != kReady && state_ != kTransferring) return Fail(TWCC_SEQERROR);
      // Drops all images still owed; the source stays enabled until it is disabled.
      pending_ = 0;
      state_ = kEnabled;
      pending->Count = 0;
      Log("RESET");
      return TWRC_SUCCESS;
    default:
      return Fail(TWCC_BADPROTOCOL);
  }
}

// The single way in: routes by data group and type, and each handler then judges the message.
// Setup comes before the configured_ test because it is the call that makes the source usable. The
// mask strips flag bits that may travel along with the data group.
TW_UINT16 VirtualSource::Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                               TW_MEMREF data) {
  if ((dg & DG_MASK) == DG_CONTROL && dat == DAT_QUILLET_SETUP) return Setup(msg, data);
  if (!configured_) return TWRC_FAILURE;
  if ((dg & DG_MASK) == DG_CONTROL) {
    switch (dat) {
      case DAT_ENTRYPOINT:
        if (msg != MSG_SET || data == nullptr) return Fail(TWCC_BADPROTOCOL);
        manager_ = *static_cast<pTW_ENTRYPOINT>(data);
        return TWRC_SUCCESS;
      case DAT_IDENTITY:
        return Identity(origin, msg, data);
      case DAT_STATUS: {
        // Returns directly instead of through Fail, so a malformed status request does not
        // overwrite the condition it was asking about.
        if (msg != MSG_GET || data == nullptr) return TWRC_FAILURE;
        auto* status = static_cast<pTW_STATUS>(data);
        status->ConditionCode = condition_;
        status->Data = 0;
        // Reading clears it: a second DAT_STATUS without a new failure reports TWCC_SUCCESS.
        condition_ = TWCC_SUCCESS;
        return TWRC_SUCCESS;
      }
      case DAT_CAPABILITY:
        return Capability(msg, static_cast<pTW_CAPABILITY>(data));
      case DAT_SETUPFILEXFER:
        return SetupFileXfer(msg, static_cast<pTW_SETUPFILEXFER>(data));
      case DAT_USERINTERFACE:
        return UserInterface(msg, static_cast<pTW_USERINTERFACE>(data));
      case DAT_PENDINGXFERS:
        return PendingXfers(msg, static_cast<pTW_PENDINGXFERS>(data));
      case DAT_EVENT:
        // Announcements go out through Notify, so no window event ever belongs to this source and
        // the application handles them all itself.
        if (data != nullptr) static_cast<pTW_EVENT>(data)->TWMessage = MSG_NULL;
        return TWRC_NOTDSEVENT;
      default:
        return Fail(TWCC_BADPROTOCOL);
    }
  }
  if ((dg & DG_MASK) == DG_IMAGE) {
    switch (dat) {
      case DAT_IMAGELAYOUT:
        return Layout(msg, static_cast<pTW_IMAGELAYOUT>(data));
      case DAT_IMAGEFILEXFER:
        return msg == MSG_GET ? Transfer(true, data) : Fail(TWCC_BADPROTOCOL);
      case DAT_IMAGENATIVEXFER:
        return msg == MSG_GET ? Transfer(false, data) : Fail(TWCC_BADPROTOCOL);
      default:
        return Fail(TWCC_BADPROTOCOL);
    }
  }
  return Fail(TWCC_BADPROTOCOL);
}

VirtualSource& TheSource() {
  static VirtualSource source;  // one per loaded copy, destroyed when the copy is unloaded
  return source;
}

}  // namespace
}  // namespace platform::twain::virtual_source

extern "C" __attribute__((visibility("default"))) TW_UINT16 DS_Entry(pTW_IDENTITY origin,
                                                                     TW_UINT32 DG, TW_UINT16 DAT,
                                                                     TW_UINT16 MSG,
                                                                     TW_MEMREF data) {
  // Exceptions such as a failed allocation or thread start end here as a plain failure, without a
  // condition code of their own.
  try {
    return platform::twain::virtual_source::TheSource().Entry(origin, DG, DAT, MSG, data);
  } catch (...) {
    return TWRC_FAILURE;  // nothing may unwind into the manager
  }
}
