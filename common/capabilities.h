// What a scanner offers, as text for clients: the capability values a source answered with,
// the standard resolutions a range reaches and the GETPAR reply. Pure: no source is needed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/locale/format_settings.h"
#include "platform/twain/component.h"

namespace quillet {

// Appends the texts of a capability as read; false for a container that is none of the four.
bool AppendCapabilityTexts(
    const platform::twain::CapabilityValue& value, std::vector<std::string>& list,
    const platform::locale::FormatSettings& fs = platform::locale::Current());

// The standard resolutions (75 ... 9600 dpi) that a range from `min` to `max` by `step` reaches,
// as decimal integers in table order. Texts that are not numbers, or a step that is 0 or not
// finite, give none.
std::vector<std::string> StandardResolutionsInRange(
    std::string_view min, std::string_view max, std::string_view step,
    const platform::locale::FormatSettings& fs = platform::locale::Current());

// The GETPAR reply text for the given values; every text is JSON-escaped.
std::string ParamsJson(std::string_view description, std::string_view product_name, double width,
                       double height, const std::vector<std::string>& resolutions,
                       const platform::locale::FormatSettings& fs = platform::locale::Current());

// Where a scanner takes paper besides the glass.
struct ScannerSources {
  bool feeder = false;  // a document feeder
  bool duplex = false;  // that feeder scans both sides
  bool operator==(const ScannerSources&) const = default;
};

// The GETPAR field for a scanner with a feeder: `,"sources":["glass","feeder"]`, with "duplex"
// after "feeder" where it scans both sides. Empty for the glass alone, so that the reply for
// such a scanner stays as it always was.
std::string SourcesField(const ScannerSources& sources);

}  // namespace quillet
