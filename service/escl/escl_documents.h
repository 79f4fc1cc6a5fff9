// The eSCL endpoint's documents: the XML it sends (capabilities, status) and the scan settings it
// reads, as pure functions of their inputs, so that every rule is tested without sockets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locale/format_settings.h"

namespace quillet::escl {

inline constexpr std::string_view kPwgNamespace = "http://www.pwg.org/schemas/2010/12/sm";
inline constexpr std::string_view kScanNamespace = "http://schemas.hp.com/imaging/escl/2011/05/03";
inline constexpr std::string_view kJpegFormat = "image/jpeg";
inline constexpr std::string_view kPdfFormat = "application/pdf";

// What the scanner offers, as the capabilities tell a client.
struct ScannerInfo {
  std::string make_and_model;  // the scanner's product name
  std::string serial_number;
  std::string uuid;
  std::string admin_uri;  // the scan page
  // The platen, in 1/300 inch.
  int max_width = 0;
  int max_height = 0;
  std::vector<int> resolutions;  // dpi, each offered for X and Y alike
  // A document feeder beside the platen, of the same sizes and settings; and whether it scans
  // both sides of a sheet.
  bool adf = false;
  bool adf_duplex = false;
};

// The discrete resolutions among the capability report's texts: whole numbers (with or without a
// zero fraction after the locale's separator), in list order, each once.
std::vector<int> DiscreteResolutions(const std::vector<std::string>& texts,
                                     const platform::locale::FormatSettings& fs);

// Inches to 1/300 inch, rounded to the nearest; negative sizes give 0.
int ThreeHundredths(double inches);

// The smallest region a client may ask for, in 1/300 inch (never more than the platen).
inline constexpr int kMinRegion = 16;

std::string BuildScannerCapabilities(const ScannerInfo& info);

enum class JobState { kProcessing, kCompleted, kCanceled, kAborted };
std::string_view JobStateName(JobState state);

struct JobInfo {
  std::string uuid;
  long age_seconds = 0;
  int images_completed = 0;
  int images_to_transfer = 0;
  JobState state = JobState::kProcessing;
  std::string reason;  // pwg:JobStateReason
};

// `processing`: a scan (of any client) is running. `adf_state` (ScannerAdfLoaded,
// ScannerAdfEmpty, ScannerAdfJam, ScannerAdfHatchOpen), for a scanner with a feeder: written
// after the scanner's state; nothing for one without.
std::string BuildScannerStatus(bool processing, const std::vector<JobInfo>& jobs,
                               std::string_view adf_state = {});

// What a ScanSettings document asks for, checked against what is offered.
struct ScanSettings {
  // 1/300 inch.
  int x_offset = 0;
  int y_offset = 0;
  int width = 0;
  int height = 0;
  bool grey = false;
  int resolution = 0;
  bool pdf = false;
  bool feeder = false;  // InputSource Feeder: every sheet in the feeder
  bool duplex = false;  // both sides of each sheet (the feeder only)

  bool operator==(const ScanSettings&) const = default;
};

struct SettingsResult {
  std::optional<ScanSettings> settings;
  std::string error;  // why there are none
};

// Elements are matched by local name, whatever prefix the client gives them. Absent: the whole
// platen, colour, JPEG, and 300 dpi when offered (else the first resolution). A region reaching
// past the platen is cut at its edge; one starting outside it, or empty, is refused, as are
// an input source not offered, an unoffered colour mode, format or resolution, and X and Y
// resolutions that differ. The feeder (InputSource Feeder) and Duplex true are taken where
// offered.
SettingsResult ParseScanSettings(std::string_view body, const ScannerInfo& offered);

// A request path under /eSCL, taken apart.
struct Route {
  enum Kind {
    kNone,
    kCapabilities,
    kStatus,
    kScanJobs,
    kJob,           // /eSCL/ScanJobs/<uuid>
    kNextDocument,  // /eSCL/ScanJobs/<uuid>/NextDocument
    kIcon,          // /eSCL/icon-<size>.png, one of kIconSizes
  } kind = kNone;
  std::string uuid;
  int icon_size = 0;

  bool operator==(const Route&) const = default;
};
Route RouteFor(std::string_view document);

// The sizes the service's icon is served in (square, pixels), and the one the announcement names.
inline constexpr int kIconSizes[] = {128, 256, 512};
inline constexpr int kAnnouncedIconSize = 128;
std::string IconPath(int size);      // "/eSCL/icon-<size>.png"
std::string IconFileName(int size);  // "quillet-<size>.png", in the icon folder

}  // namespace quillet::escl
