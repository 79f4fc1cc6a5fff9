// One scan as a client asked for it, typed at the edge that read it (the STARTSCAN query or an
// eSCL job's ScanSettings). From there to the scanner nothing turns it back into text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/locale/format_settings.h"

namespace quillet {

// A rectangle on the glass, in inches from its top-left corner: left and top edge, right and
// bottom edge (not width and height).
struct FrameInches {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const FrameInches&) const = default;
};

// The frame as the edge read it. A STARTSCAN area that does not read as four numbers is carried
// as its error: the scan is still accepted, and fails only where StartScan comes to set the frame,
// after the source has been opened and configured.
struct FrameField {
  std::optional<FrameInches> inches;
  std::string error;  // the message StartScan fails with when `inches` is empty

  bool operator==(const FrameField&) const = default;
};

enum class ColourMode { kColour, kGrey };  // 24-bit RGB; 8-bit grey

// Which door the scan came in by: its image goes to GETIMAGE, or to the eSCL job.
enum class ScanOrigin { kPage, kEscl };

// Where the paper lies: on the glass (one image), or in the document feeder (one image per page,
// or per side with `duplex`, until the feeder is empty).
enum class ScanSource { kPlaten, kFeeder };

struct ScanRequest {
  int resolution = 0;  // dots per inch, in both directions
  FrameField frame;
  ColourMode mode = ColourMode::kColour;
  ScanOrigin origin = ScanOrigin::kPage;
  ScanSource source = ScanSource::kPlaten;
  bool duplex = false;  // the feeder scans both sides of each sheet: front, then back
  int pages = 1;        // how many images the scan is to deliver; -1: until the feeder is empty

  bool operator==(const ScanRequest&) const = default;
};

// The STARTSCAN edge: field 2 the resolution (a whole number, else 100), field 3 the area
// "left|top|right|bottom" in inches with the locale's separator, field 4 the mode ("ff" in any
// letter case is grey, anything else colour), and from field 5 on the options in any order:
// FEEDER asks for the document feeder, DUPLEX for both sides from it (and so the feeder too).
// `q` is the upper-cased query.
ScanRequest PageScanRequest(std::string_view q, const platform::locale::FormatSettings& fs);

// Whether a STARTSCAN asks for a place in the queue when the scanner is busy: a field after the
// fourth that reads QUEUE. Without it a busy scanner gets the busy reply, as it always has.
bool AsksForQueuePlace(std::string_view q);

// Whether one of the fields after the fourth reads `option`.
bool HasOption(std::string_view q, std::string_view option);

// The area text read as four numbers in the locale's format; the error names the field that is
// missing or not a number.
FrameField ParseFrame(std::string_view area, const platform::locale::FormatSettings& fs);

}  // namespace quillet
