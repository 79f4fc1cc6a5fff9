// The scanner capability report: what GETPAR tells a client about the scanner.
//
// The selected source is asked for its physical size and its resolutions once, by ProbeScanner at
// start-up (service thread, before the web server exists). Every GETPAR is then answered by
// BuildParamsJson from the values the probe left in ServerState, on any request thread and
// without a TWAIN call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/capabilities.h"
#include "platform/locale/format_settings.h"
#include "platform/twain/component.h"
#include "service/server_state.h"

namespace quillet {

// The probe of the selected scanner and the GETPAR reply built from it.
class CapabilityReport {
 public:
  // Both are borrowed and must outlive the report.
  CapabilityReport(platform::twain::TwainComponent& twain, ServerState& state);

  // Start-up's one look at the scanner.
  // Fills PhysicalHeight, PhysicalWidth and Resolutions from the source at ScannerIndex; does
  // nothing when no scanner is selected. A source that cannot be opened or refuses a read leaves
  // the values as they were.
  void ProbeScanner();

  // Start-up's look at the paper paths, in an opening of its own after ProbeScanner's: whether
  // the source has a document feeder (CAP_AUTOFEED reads true) and whether it scans both sides
  // (CAP_DUPLEX other than TWDX_NONE). A source that cannot be opened or refuses the reads has
  // the glass alone.
  void ProbeSources();

  // Appends the values that `cap` of the selected source offers; true when one of the four
  // containers was read.
  bool ListCapabilityValues(std::uint16_t cap, std::vector<std::string>& list);

  // The GETPAR reply, from what the probe found.
  std::string BuildParamsJson() const;

  // The selected source's product name as start-up found it ("" without a scanner).
  const std::string& ProductName() const { return product_name_; }

 private:
  platform::twain::TwainComponent& twain_;
  ServerState& state_;
  // Taken by the probe from the identity read at enumeration, so that requests never reach into
  // the component (which belongs to another thread).
  std::string product_name_;
};

}  // namespace quillet
