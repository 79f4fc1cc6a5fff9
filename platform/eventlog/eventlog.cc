/*
 * Writes event entries as single lines to a log file under the machine root and passes the same
 * text to syslog. An EventSource only holds a source name and hands it to the free Report, which
 * folds the line breaks, adds the time and type, and appends the result. The two outputs are
 * independent: when the file cannot be opened, syslog still receives the entry.
 */
#include "platform/eventlog/eventlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

#include "platform/machine_root.h"

namespace platform::eventlog {
namespace {

const char* TypeName(EntryType type) {
  switch (type) {
    case EntryType::kError:
      return "Error";
    case EntryType::kWarning:
      return "Warning";
    case EntryType::kInformation:
      return "Information";
  }
  // Reached only by a value outside the enumerators, which is logged as information;
  // SyslogPriority falls back the same way.
  return "Information";
}

int SyslogPriority(EntryType type) {
  switch (type) {
    case EntryType::kError:
      return LOG_ERR;
    case EntryType::kWarning:
      return LOG_WARNING;
    case EntryType::kInformation:
      return LOG_INFO;
  }
  return LOG_INFO;
}

std::string Iso8601Now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  // The remainder within the current second, 0 to 999, printed below with three digits.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64], zone[8];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);  // +hhmm
  std::string z(zone);
  // strftime gives the offset without a colon: "+0530" becomes "+05:30". Text of another length is
  // left alone.
  if (z.size() == 5) z = z.substr(0, 3) + ":" + z.substr(3);
  char out[96];
  std::snprintf(out, sizeof out, "%s.%03d%s", buf, static_cast<int>(ms), z.c_str());
  return out;
}

// Keeps an entry on one line, so no text can begin a second one. Each character is replaced
// singly, so "\r\n" becomes two blanks.
std::string Fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

std::filesystem::path ApplicationLogPath() {
  return MachineRoot() / "eventlog" / "Application.log";
}

void Report(EntryType type, std::string_view source, std::string_view text) noexcept {
  try {
    const std::string folded = Fold(text);
    const std::string src = Fold(source);
    const std::string line = Iso8601Now() + " " + TypeName(type) + " " + src + ": " + folded + "\n";
    const auto path = ApplicationLogPath();
    std::error_code ec;
    // The error code is ignored because a directory that could not be made shows up as a failed
    // open below.
    std::filesystem::create_directories(path.parent_path(), ec);
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // One write per entry: appends of a line each never mix, also between processes, and
      // no lock is taken that a user who may read the log could hold to stall the writer.
      while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
      }
      ::close(fd);
    }
    ::syslog(LOG_USER | SyslogPriority(type), "%s: %s", src.c_str(), folded.c_str());
  } catch (...) {
    // Reporting must never fail its caller.
  }
}

void EventSource::Report(EntryType type, std::string_view text) const noexcept {
  // The qualifier is needed: a plain Report would find this member, which takes two arguments.
  eventlog::Report(type, source_, text);
}

}  // namespace platform::eventlog
