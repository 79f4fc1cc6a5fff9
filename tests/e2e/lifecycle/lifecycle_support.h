// What the life-cycle suites share: the settings of a start and the TWAIN set-up they need.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/support/e2e.h"

namespace quillet::e2e::lifecycle {

inline constexpr const char* kVirtualProduct = "Quillet Virtual Scanner";

// The activity log messages from the first start-up line on.
inline std::vector<std::string> Messages(const Machine& m) { return m.ActivityLogMessages(); }

// The web server line and the one after it (the running gate's), or "" for what is missing.
struct WebServerOutcome {
  std::string web_line;
  std::string gate_line;
};
inline WebServerOutcome FindWebServerOutcome(const std::vector<std::string>& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].rfind("Web server ", 0) == 0) {
      return {messages[i], i + 1 < messages.size() ? messages[i + 1] : std::string()};
    }
  }
  return {};
}

// A machine with TWAIN and one virtual scanner, when this installation has TWAIN; the scanner
// and a description set. Returns the gate line a start then ends with.
inline std::string PrepareScannerAndDescription(const Machine& m) {
  m.SetSetting("Description", "Front desk");
  if (!Machine::TwainAvailable()) {
    m.SetSetting("Scanner", kVirtualProduct);
    return "Select a scanner!!";
  }
  m.InstallTwain();
  m.AddVirtualScanner("a");
  m.SetSetting("Scanner", kVirtualProduct);
  return "Server started";
}

inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace quillet::e2e::lifecycle
