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

void CapabilityReport::ProbeSources() {
  state_.Sources = {};
  if (state_.ScannerIndex < 0) return;
  tw::TwainSource* source = twain_.Source(state_.ScannerIndex);
  if (source == nullptr || !source->Open()) return;
  SourceCloser closer(*source);
  tw::CapabilityValue read;
  if (!source->GetCapability(CAP_AUTOFEED, read) || read.items.empty() || read.items[0] != "1") {
    return;
  }
  state_.Sources.feeder = true;
  read = {};
  state_.Sources.duplex = source->GetCapability(CAP_DUPLEX, read) && !read.items.empty() &&
                          read.items[0] != std::to_string(TWDX_NONE);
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
  std::string json = ParamsJson(state_.ServerDescription, product_name_, state_.PhysicalWidth,
                                state_.PhysicalHeight, state_.Resolutions);
  // Inside the closing brace: a client that knows no sources reads the reply as before.
  json.insert(json.size() - 1, SourcesField(state_.Sources));
  return json;
}

}  // namespace quillet
