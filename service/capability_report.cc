#include "service/capability_report.h"

#include <array>
#include <cmath>

#include "common/get_field.h"
#include "common/json.h"
#include "common/locale_numbers.h"
#include "platform/twain/twain.h"

namespace quillet {

namespace {

namespace tw = platform::twain;

// Dots per inch, in the order they are offered to clients.
constexpr std::array<int, 10> kStandardResolutions = {75,  100,  150,  200,  300,
                                                      600, 1200, 2400, 4800, 9600};

// Reads a TW_FIX32 one-value into `value`; anything else leaves it as it was.
void ReadFix32(tw::TwainSource& source, std::uint16_t cap, double& value) {
  tw::CapabilityValue read;
  if (!source.GetCapability(cap, read)) return;
  if (read.container != TWON_ONEVALUE || read.item_type != TWTY_FIX32) return;
  value = read.fix32_value;
}

// Closes the source on every path out of the probe.
class SourceCloser {
 public:
  explicit SourceCloser(tw::TwainSource& source) : source_(source) {}
  ~SourceCloser() { source_.Close(); }
  SourceCloser(const SourceCloser&) = delete;
  SourceCloser& operator=(const SourceCloser&) = delete;

 private:
  tw::TwainSource& source_;
};

}  // namespace

CapabilityReport::CapabilityReport(platform::twain::TwainComponent& twain, ServerState& state)
    : twain_(twain), state_(state) {}

void CapabilityReport::ProbeScanner() {
  if (state_.ScannerIndex < 0) return;
  tw::TwainSource* source = twain_.Source(state_.ScannerIndex);
  if (source == nullptr) return;
  product_name_ = source->ProductName();
  if (!source->Open()) return;
  SourceCloser closer(*source);
  // The size is read in the unit the freshly opened source has in force; only then inches, so
  // that the resolutions come in dots per inch.
  ReadFix32(*source, ICAP_PHYSICALHEIGHT, state_.PhysicalHeight);
  ReadFix32(*source, ICAP_PHYSICALWIDTH, state_.PhysicalWidth);
  source->SetOneValueUInt16(ICAP_UNITS, TWUN_INCHES);
  ListCapabilityValues(ICAP_XRESOLUTION, state_.Resolutions);
}

bool CapabilityReport::ListCapabilityValues(std::uint16_t cap, std::vector<std::string>& list) {
  if (state_.ScannerIndex < 0) return false;
  tw::TwainSource* source = twain_.Source(state_.ScannerIndex);
  if (source == nullptr) return false;
  tw::CapabilityValue value;
  if (!source->GetCapability(cap, value)) return false;
  return AppendCapabilityTexts(value, list);
}

std::string CapabilityReport::BuildParamsJson() const {
  return ParamsJson(state_.ServerDescription, product_name_, state_.PhysicalWidth,
                    state_.PhysicalHeight, state_.Resolutions);
}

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

}  // namespace quillet
