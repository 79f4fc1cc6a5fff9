/*
 * Splits a STARTSCAN query at its semicolons into a typed ScanRequest, and its third field at the
 * bars into the frame. An unreadable resolution falls back and an unreadable area travels on as an
 * error. Options are compared exactly, so the query must arrive upper-cased.
 */
#include "service/scan_request.h"

#include <stdexcept>

#include "common/get_field.h"
#include "common/locale_numbers.h"
#include "platform/ascii.h"

namespace quillet {

namespace {

constexpr int kFallbackResolution = 100;
constexpr int kFirstOptionField = 5;

}  // namespace

FrameField ParseFrame(std::string_view area, const platform::locale::FormatSettings& fs) {
  FrameField field;
  try {
    FrameInches f;
    f.left = StrToFloat(GetField(area, '|', 1), fs);
    f.top = StrToFloat(GetField(area, '|', 2), fs);
    f.right = StrToFloat(GetField(area, '|', 3), fs);
    f.bottom = StrToFloat(GetField(area, '|', 4), fs);
    // Set only once all four numbers are read, so a failure part-way leaves `inches` empty, not
    // half filled.
    field.inches = f;
  } catch (const std::invalid_argument& e) {
    field.error = e.what();
  }
  return field;
}

ScanRequest PageScanRequest(std::string_view q, const platform::locale::FormatSettings& fs) {
  ScanRequest r;
  int resolution = 0;
  r.resolution = TryStrToInt(GetField(q, ';', 2), resolution) ? resolution : kFallbackResolution;
  r.frame = ParseFrame(GetField(q, ';', 3), fs);
  r.mode =
      platform::AsciiLower(GetField(q, ';', 4)) == "ff" ? ColourMode::kGrey : ColourMode::kColour;
  r.origin = ScanOrigin::kPage;
  r.duplex = HasOption(q, "DUPLEX");
  if (r.duplex || HasOption(q, "FEEDER")) {
    r.source = ScanSource::kFeeder;
    r.pages = -1;
  }
  return r;
}

bool AsksForQueuePlace(std::string_view q) { return HasOption(q, "QUEUE"); }

bool HasOption(std::string_view q, std::string_view option) {
  // Counted on from the fifth field until the text runs out.
  std::string_view rest = q;
  // Empty fields count too: in "S;;;;QUEUE" QUEUE is field 5 and matches.
  for (int n = 1; !rest.empty(); ++n) {
    const std::size_t sep = rest.find(';');
    const std::string_view field = rest.substr(0, sep);
    if (n >= kFirstOptionField && field == option) return true;
    // On the last field `sep + 1` would wrap to 0, remove nothing and loop for ever.
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return false;
}

}  // namespace quillet
