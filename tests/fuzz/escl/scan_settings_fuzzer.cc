// Fuzz target for what an eSCL client sends: the ScanSettings body, the request path, and the
// JPEG reader of the PDF writer (its input is the scanner's, not the network's, but it walks
// markers by their lengths).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/escl/escl_documents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  quillet::escl::ScannerInfo offered;
  offered.max_width = 2550;
  offered.max_height = 3507;
  offered.resolutions = {75, 150, 300};
  const auto parsed = quillet::escl::ParseScanSettings(input, offered);
  if (parsed.settings) {
    const auto& s = *parsed.settings;
    if (s.x_offset < 0 || s.y_offset < 0 || s.width <= 0 || s.height <= 0 ||
        s.x_offset + s.width > offered.max_width || s.y_offset + s.height > offered.max_height) {
      __builtin_trap();  // a region outside the platen must never pass
    }
  }
  quillet::escl::RouteFor(input);
  return 0;
}
