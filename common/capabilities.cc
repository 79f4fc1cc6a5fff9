#include "common/capabilities.h"

#include <array>
#include <cmath>

#include "common/get_field.h"
#include "common/json.h"
#include "common/locale_numbers.h"
#include "platform/twain/twain.h"

namespace quillet {

namespace {

// Dots per inch, in the order they are offered to clients.
constexpr std::array<int, 10> kStandardResolutions = {75,  100,  150,  200,  300,
                                                      600, 1200, 2400, 4800, 9600};

}  // namespace

bool AppendCapabilityTexts(const platform::twain::CapabilityValue& value,
                           std::vector<std::string>& list,
                           const platform::locale::FormatSettings& fs) {
  switch (value.container) {
    case TWON_ARRAY:
    case TWON_ONEVALUE:
      list.insert(list.end(), value.items.begin(), value.items.end());
      return true;
    case TWON_ENUMERATION:
      // Under a decimal comma a TW_FIX32 item thus gives its whole number alone.
      for (const std::string& item : value.items) list.push_back(GetField(item, ',', 1));
      return true;
    case TWON_RANGE: {
      std::vector<std::string> found =
          StandardResolutionsInRange(value.min, value.max, value.step, fs);
      list.insert(list.end(), found.begin(), found.end());
      return true;
    }
    default:
      return false;
  }
}

std::vector<std::string> StandardResolutionsInRange(std::string_view min_text,
                                                    std::string_view max_text,
                                                    std::string_view step_text,
                                                    const platform::locale::FormatSettings& fs) {
  std::vector<std::string> found;
  double min = 0, max = 0, step = 0;
  if (!TextToFloat(min_text, min, fs) || !TextToFloat(max_text, max, fs) ||
      !TextToFloat(step_text, step, fs)) {
    return found;
  }
  // A step of 0 would make every quotient infinite, and infinity equals itself rounded: the whole
  // table would pass. Such a range names no usable set of resolutions.
  if (step == 0 || !std::isfinite(step) || !std::isfinite(min) || !std::isfinite(max)) {
    return found;
  }
  for (int r : kStandardResolutions) {
    if (min > r || r > max) continue;
    const double quotient = (r - min) / step;
    // Exact on purpose: a source's range either reaches a resolution or it does not.
    if (quotient == std::round(quotient)) found.push_back(std::to_string(r));
  }
  return found;
}

std::string ParamsJson(std::string_view description, std::string_view product_name, double width,
                       double height, const std::vector<std::string>& resolutions,
                       const platform::locale::FormatSettings& fs) {
  std::string json = "{ \"res\":\"1\",\"scanner\":\"";
  json += JsonEscape(description);
  json += " (";
  json += JsonEscape(product_name);
  json += ")\"";
  json += ",\"width\":\"";
  json += JsonEscape(FloatToText(width, fs));
  json += "\"";
  json += ",\"height\":\"";
  json += JsonEscape(FloatToText(height, fs));
  json += "\"";
  json += ",\"resolutions\":[";
  for (const std::string& resolution : resolutions) {
    json += '"';
    json += JsonEscape(resolution);
    json += "\",";
  }
  if (json.back() == ',') json.pop_back();
  json += "]}";
  return json;
}

std::string SourcesField(const ScannerSources& sources) {
  if (!sources.feeder) return "";
  return sources.duplex ? R"(,"sources":["glass","feeder","duplex"])"
                        : R"(,"sources":["glass","feeder"])";
}

}  // namespace quillet
