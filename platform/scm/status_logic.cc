/*
 * Works out service states, control decisions, access rights, names, command lines and
 * environments from the arguments alone, keeping nothing between calls. A status record travels as
 * text: FormatStatus writes it, ParseStatus reads it back, and EffectiveStatus corrects it for
 * whether the process still lives. CheckControl judges a control against a status, while
 * ControlAccess names the right that sending it takes. ParseLines and ToDword serve both record
 * parsers, so the field names in each Format function must match those its Parse function looks
 * up.
 */
#include "platform/scm/status_logic.h"

#include <charconv>
#include <map>

#include "platform/ascii.h"

namespace platform::scm {

// An empty result marks a value outside the seven known states, so a caller can tell it from a
// real name.
std::string_view StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "";
  }
}

// The recorded state and the life of the process are weighed together: a live process with a
// stopped record reads as stop pending, and a dead one reads as stopped whatever it last reported.
ServiceStatusProcess EffectiveStatus(const ServiceStatusProcess& recorded, bool process_alive) {
  if (process_alive) {
    if (recorded.dwCurrentState != SERVICE_STOPPED) return recorded;
    // The service has said it stopped and its process is still ending: until it is gone the
    // service can be neither started nor controlled, so it is not stopped yet.
    ServiceStatusProcess ending = recorded;
    ending.dwCurrentState = SERVICE_STOP_PENDING;
    // With stop pending and no controls accepted, CheckControl answers that the service cannot
    // take a control now, not that it is inactive.
    ending.dwControlsAccepted = 0;
    return ending;
  }
  // Built afresh rather than copied, so the process id, checkpoint and accepted controls of the
  // ended process do not show up in a stopped status.
  ServiceStatusProcess s;
  s.dwServiceType = recorded.dwServiceType;
  s.dwCurrentState = SERVICE_STOPPED;
  if (recorded.dwCurrentState == SERVICE_STOPPED) {
    s.dwWin32ExitCode = recorded.dwWin32ExitCode;
    s.dwServiceSpecificExitCode = recorded.dwServiceSpecificExitCode;
  } else {
    s.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
  }
  return s;
}

// The order of the checks decides which error wins. A code that does not exist is refused first,
// so 6 gives ERROR_INVALID_SERVICE_CONTROL even for a stopped service, while 200 is user-defined
// and goes on to the state checks.
DWORD CheckControl(const ServiceStatus& current, DWORD control) {
  const bool user_defined = control >= 128 && control <= 255;
  if (!user_defined && (control < SERVICE_CONTROL_STOP || control > SERVICE_CONTROL_SHUTDOWN)) {
    return ERROR_INVALID_SERVICE_CONTROL;
  }
  if (current.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  // A service on its way out takes nothing more, not even an interrogate.
  if (current.dwCurrentState == SERVICE_STOP_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  // Must stand before the start pending check, since interrogate is the one control a starting
  // service takes, and it needs no accept bit.
  if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
  if (current.dwCurrentState == SERVICE_START_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  DWORD needed = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      needed = SERVICE_ACCEPT_STOP;
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      needed = SERVICE_ACCEPT_PAUSE_CONTINUE;
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      needed = SERVICE_ACCEPT_SHUTDOWN;
      break;
    default:
      return ERROR_SUCCESS;  // user-defined codes go to the handler as they are
  }
  return (current.dwControlsAccepted & needed) ? ERROR_SUCCESS : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
}

// Shutdown shares the stop right. The default also catches codes that do not exist; refusing those
// is left to CheckControl.
DWORD ControlAccess(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    default:
      return SERVICE_USER_DEFINED_CONTROL;
  }
}

// Tests for bits outside the reading set, so a right not listed here counts as writing. A generic
// right such as GENERIC_READ is not in the set either and therefore counts as writing unless it
// was mapped to specific rights before.
bool ManagerAccessWrites(DWORD access) {
  constexpr DWORD kReading = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                             SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
  return (access & ~kReading) != 0;
}

// Works as ManagerAccessWrites does. SERVICE_INTERROGATE and SERVICE_START are outside the reading
// set, so a handle that asks for them counts as writing.
bool ServiceAccessWrites(DWORD access) {
  constexpr DWORD kReading =
      SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;
  return (access & ~kReading) != 0;
}

bool PeerAllowed(uid_t peer, uid_t service_uid, uid_t database_owner) {
  return peer == 0 || peer == service_uid || peer == database_owner;
}

bool ValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  // Taken as unsigned char because a plain char may be signed: bytes from 0x80 up, as in UTF-8
  // names, would then be negative and fail the test for control characters. The length limit above
  // counts bytes too.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

// Also folds environment names in Expand and BuildServiceEnvironment, so a change here alters both
// kinds of lookup.
std::string ServiceKey(std::string_view name) { return platform::AsciiLower(name); }

// One pass with two flags: `quoted` makes blanks part of the argument, and `in_arg` records that
// an argument has begun even if it is still empty. So "/opt/a b/svc" -n "" gives three arguments:
// /opt/a b/svc, -n and an empty one. A backslash not followed by a double quote is kept as it is,
// and a quote left open runs to the end of the line.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      current += '"';
      in_arg = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      in_arg = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_arg) args.push_back(std::move(current));
      // Puts the string back to a known empty state after the move, and drops nothing when no
      // argument had begun.
      current.clear();
      in_arg = false;
    } else {
      current += c;
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(std::move(current));
  return args;
}

// The quotes let SplitCommandLine give a path such as /opt/a b/svc back as one argument.
std::string QuoteProgramPath(std::string_view path) {
  if (path.find(' ') == std::string_view::npos) return std::string(path);
  return "\"" + std::string(path) + "\"";
}

namespace {

// Copies `text`, replacing each %NAME% found in `env`, whose keys must be in lower case. Inserted
// values are not scanned again, so a value that contains a percent sign cannot start a further
// expansion.
std::string Expand(std::string_view text, const std::map<std::string, std::string>& env) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string name = ServiceKey(text.substr(open + 1, close - open - 1));
    auto it = env.find(name);
    if (it != env.end()) {
      out += it->second;
    } else {
      // An unknown name stays in the text with its percent signs, and so does an empty one (%%).
      out.append(text.substr(open, close - open + 1));
    }
    i = close + 1;
  }
  // Takes the text after the last pair, including a percent sign that has no partner.
  out.append(text.substr(i));
  return out;
}

}  // namespace

// `entries` keeps the order and first spelling of the names for the result, while `by_key` serves
// Expand; both start with the same two values and must be updated together.
std::vector<std::string> BuildServiceEnvironment(
    std::string_view machine_root, std::string_view path,
    const std::vector<SystemEnvironmentValue>& values) {
  // Ordered entries with lookups by lower-case name, as Windows environment names ignore case.
  std::vector<std::pair<std::string, std::string>> entries = {
      {"QUILLET_ROOT", std::string(machine_root)}, {"PATH", std::string(path)}};
  std::map<std::string, std::string> by_key = {{"quillet_root", std::string(machine_root)},
                                               {"path", std::string(path)}};
  for (const auto& v : values) {
    // An equals sign in a name would move the split between name and value in the NAME=VALUE
    // entry.
    if (v.name.empty() || v.name.find('=') != std::string::npos) continue;
    const std::string key = ServiceKey(v.name);
    if (key == "quillet_root") continue;
    // Expanded before `by_key` is updated, so a value may build on its own earlier one: with PATH
    // at /usr/bin, the value %Path%:/opt/bin gives /usr/bin:/opt/bin.
    const std::string value = v.expandable ? Expand(v.value, by_key) : v.value;
    by_key[key] = value;
    bool replaced = false;
    for (auto& e : entries) {
      if (ServiceKey(e.first) == key) {
        e.second = value;
        replaced = true;
      }
    }
    if (!replaced) entries.emplace_back(v.name, value);
  }
  std::vector<std::string> env;
  env.reserve(entries.size());
  for (auto& [name, value] : entries) env.push_back(name + "=" + value);
  return env;
}

namespace {

// Splits each line at its first equals sign, so a value may contain more of them. A line without
// one is skipped, a repeated name keeps its last value, and the last line needs no line break.
std::map<std::string, std::string> ParseLines(std::string_view text) {
  std::map<std::string, std::string> fields;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    fields[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return fields;
}

// Succeeds only if the whole field is one decimal number in range: an empty field, a sign or text
// after the digits fails. A missing field leaves `out` as it was.
bool ToDword(const std::map<std::string, std::string>& f, const char* name, DWORD& out) {
  auto it = f.find(name);
  if (it == f.end()) return false;
  const std::string& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string FormatConfig(const ServiceConfig& c) {
  // A line break inside a value would start a new line that ParseLines takes for a field of its
  // own. A display name of A, line break, Type=1 is written as "A Type=1" and stays one value.
  auto clean = [](std::string s) {
    for (char& ch : s) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    return s;
  };
  return "Name=" + clean(c.name) + "\nDisplayName=" + clean(c.display_name) +
         "\nType=" + std::to_string(c.service_type) + "\nStart=" + std::to_string(c.start_type) +
         "\nErrorControl=" + std::to_string(c.error_control) +
         "\nBinaryPath=" + clean(c.binary_path) +
         "\nDeletePending=" + (c.delete_pending ? "1" : "0") + "\n";
}

// Name, BinaryPath, Type, Start and ErrorControl are required. A missing DisplayName falls back to
// the name, and a missing DeletePending reads as false.
std::optional<ServiceConfig> ParseConfig(std::string_view text) {
  const auto f = ParseLines(text);
  ServiceConfig c;
  auto name = f.find("Name");
  auto path = f.find("BinaryPath");
  if (name == f.end() || path == f.end() || !ValidServiceName(name->second)) return std::nullopt;
  c.name = name->second;
  c.binary_path = path->second;
  auto display = f.find("DisplayName");
  c.display_name = display != f.end() ? display->second : c.name;
  if (!ToDword(f, "Type", c.service_type) || !ToDword(f, "Start", c.start_type) ||
      !ToDword(f, "ErrorControl", c.error_control)) {
    return std::nullopt;
  }
  auto del = f.find("DeletePending");
  c.delete_pending = del != f.end() && del->second == "1";
  return c;
}

std::string FormatStatus(const ServiceStatusProcess& s) {
  return "Type=" + std::to_string(s.dwServiceType) + "\nState=" + std::to_string(s.dwCurrentState) +
         "\nControlsAccepted=" + std::to_string(s.dwControlsAccepted) +
         "\nWin32ExitCode=" + std::to_string(s.dwWin32ExitCode) +
         "\nServiceSpecificExitCode=" + std::to_string(s.dwServiceSpecificExitCode) +
         "\nCheckPoint=" + std::to_string(s.dwCheckPoint) +
         "\nWaitHint=" + std::to_string(s.dwWaitHint) +
         "\nProcessId=" + std::to_string(s.dwProcessId) +
         "\nServiceFlags=" + std::to_string(s.dwServiceFlags) + "\n";
}

std::optional<ServiceStatusProcess> ParseStatus(std::string_view text) {
  const auto f = ParseLines(text);
  ServiceStatusProcess s;
  // Only the state is required; the results below are ignored on purpose, so an absent field keeps
  // the value the struct starts with.
  if (!ToDword(f, "State", s.dwCurrentState)) return std::nullopt;
  ToDword(f, "Type", s.dwServiceType);
  ToDword(f, "ControlsAccepted", s.dwControlsAccepted);
  ToDword(f, "Win32ExitCode", s.dwWin32ExitCode);
  ToDword(f, "ServiceSpecificExitCode", s.dwServiceSpecificExitCode);
  ToDword(f, "CheckPoint", s.dwCheckPoint);
  ToDword(f, "WaitHint", s.dwWaitHint);
  ToDword(f, "ProcessId", s.dwProcessId);
  ToDword(f, "ServiceFlags", s.dwServiceFlags);
  return s;
}

// For example, 5 stays 5, 1067 (0x42B) becomes 0x2B, which is 43, and 256 has low bits of zero and
// becomes 1.
int ProcessExitStatus(DWORD code) {
  if (code == 0) return 0;
  return (code & 0xFF) != 0 ? static_cast<int>(code & 0xFF) : 1;
}

std::string ControlsAcceptedText(DWORD a) {
  std::string t = "(";
  t += (a & SERVICE_ACCEPT_STOP) ? "STOPPABLE" : "NOT_STOPPABLE";
  t += (a & SERVICE_ACCEPT_PAUSE_CONTINUE) ? ", PAUSABLE" : ", NOT_PAUSABLE";
  t += (a & SERVICE_ACCEPT_SHUTDOWN) ? ", ACCEPTS_SHUTDOWN)" : ", IGNORES_SHUTDOWN)";
  return t;
}

std::string ServiceTypeText(DWORD type) {
  std::string t;
  // The interactive flag is masked out first so that it cannot hide the base type: 0x110 still
  // matches own process and gets the suffix below.
  switch (type & ~SERVICE_INTERACTIVE_PROCESS) {
    case SERVICE_WIN32_OWN_PROCESS:
      t = "WIN32_OWN_PROCESS";
      break;
    case SERVICE_WIN32_SHARE_PROCESS:
      t = "WIN32_SHARE_PROCESS";
      break;
    case SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS:
      t = "WIN32";
      break;
    default:
      t = "UNKNOWN";
      break;
  }
  if (type & SERVICE_INTERACTIVE_PROCESS) t += "  (interactive)";
  return t;
}

}  // namespace platform::scm
