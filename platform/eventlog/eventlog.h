// The Application event log. Each entry is one line in $QUILLET_ROOT/eventlog/Application.log:
// local time in ISO 8601, a blank, the type, a blank, the source, ": ", the text with its line
// breaks folded to blanks. Entries also go to syslog. Reporting never fails its caller.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::eventlog {

enum class EntryType { kError, kWarning, kInformation };

// The counterpart of RegisterEventSourceW + ReportEventW + DeregisterEventSource.
class EventSource {
 public:
  explicit EventSource(std::string source) : source_(std::move(source)) {}
  void Report(EntryType type, std::string_view text) const noexcept;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
};

void Report(EntryType type, std::string_view source, std::string_view text) noexcept;

std::filesystem::path ApplicationLogPath();

}  // namespace platform::eventlog
