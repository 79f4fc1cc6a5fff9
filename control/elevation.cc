#include "control/elevation.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/machine_root.h"
#include "platform/shell/shell.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace quillet::control {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPassed[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                        "LANG",    "LANGUAGE",   "COMPUTERNAME"};

// What root's programs find on PATH; the caller's PATH is never used.
constexpr const char* kSafePath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// An X cookie file holds a few entries; anything larger is not one.
constexpr off_t kCookieLimit = 64 * 1024;

bool Writable(const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; }

bool AllOf(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.size() <= 255 &&
         text.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view kLocaleCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.@-";

// An absolute path without "." or ".." parts, so it names what it seems to name.
bool PlainAbsolutePath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > 4096) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  for (const fs::path& part : fs::path(path).relative_path()) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

std::optional<uid_t> ParseUid(const char* text) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 10) return std::nullopt;
  unsigned long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(*c - '0');
  }
  if (value >= 0x7FFFFFFFul) return std::nullopt;
  return static_cast<uid_t>(value);
}

// A copy of the caller's X cookie in a memory file of this process, so that the X library
// (which opens XAUTHORITY by name, as root) never follows a path the caller may change. -1 when
// the file is not a regular file of the caller's, is a link, or cannot be read.
int CopyCallerCookie(const std::string& path, uid_t caller) {
  platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return -1;
  struct stat info {};
  if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != caller ||
      info.st_size > kCookieLimit) {
    return -1;
  }
  platform::UniqueFd copy(::memfd_create("quillet-xauthority", MFD_CLOEXEC));
  if (copy.get() < 0) return -1;
  char buffer[4096];
  off_t total = 0;
  while (true) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    total += got;
    if (total > kCookieLimit) return -1;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(copy.get(), buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return -1;
      done += put;
    }
  }
  return copy.Release();
}

// A Wayland socket of the caller's, not reached through a link.
bool CallerSocket(const std::string& path, uid_t caller) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == caller;
}

std::string ValueOf(const std::vector<std::pair<std::string, std::string>>& variables,
                    std::string_view name) {
  for (const auto& [key, value] : variables) {
    if (key == name) return value;
  }
  return {};
}

// A runtime folder of root's own for Qt, which otherwise makes one in /tmp, a folder that every
// user writes and where a link may already wait under the name Qt picks. Empty when there is
// none to be had.
std::string RootRuntimeFolder() {
  for (const char* folder : {"/run/user/0", "/run/quillet-control"}) {
    // The first is the login manager's, when root has a session; the second ours (/run is
    // root's alone).
    if (std::string_view(folder) != "/run/user/0") ::mkdir(folder, 0700);
    struct stat info {};
    if (::lstat(folder, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
        (info.st_mode & 077) == 0) {
      return folder;
    }
  }
  return {};
}

}  // namespace

bool IsPassedVariable(const std::string& name) {
  for (std::string_view passed : kPassed) {
    if (name == passed) return true;
  }
  return name.size() > 3 && name.compare(0, 3, "LC_") == 0 &&
         name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", 3) == std::string::npos;
}

bool IsAcceptableValue(const std::string& name, const std::string& value) {
  if (!IsPassedVariable(name)) return false;
  if (name == "DISPLAY") {
    // ":0", "host:10.0", "unix:1": never a path, so the X library connects to a display,
    // not to a file the caller named.
    return AllOf(value, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.:_-") &&
           value.find(':') != std::string::npos;
  }
  if (name == "XAUTHORITY" || name == "WAYLAND_DISPLAY") return PlainAbsolutePath(value);
  if (name == "COMPUTERNAME") {
    // Only text for the default description: anything printable.
    if (value.empty() || value.size() > 255) return false;
    for (const unsigned char c : value) {
      if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
  }
  // A locale name with a slash is a folder the C library would load locale files from.
  if (name == "LANGUAGE") return AllOf(value, std::string(kLocaleCharacters) + ":");
  return AllOf(value, kLocaleCharacters);
}

bool MachineRootWritable(const fs::path& root) {
  std::error_code error;
  fs::path existing = root;
  while (!fs::exists(existing, error)) {
    if (!existing.has_parent_path() || existing.parent_path() == existing) return false;
    existing = existing.parent_path();
  }
  if (!Writable(existing)) return false;
  if (existing != root) return true;  // created on first use, by us
  for (const fs::directory_entry& entry : fs::directory_iterator(root, error)) {
    if (entry.is_directory(error) && !Writable(entry.path())) return false;
  }
  return !error;
}

bool StartedByPkexec() {
  const char* uid = std::getenv("PKEXEC_UID");
  return uid != nullptr && *uid != '\0' && ::geteuid() == 0;
}

std::vector<std::string> ElevationCommand(const std::string& program,
                                          const std::vector<std::string>& environment) {
  std::vector<std::pair<std::string, std::string>> variables;
  for (const std::string& entry : environment) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    variables.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  std::vector<std::string> command = {"pkexec", program};
  for (const auto& [name, value] : variables) {
    if (name == "WAYLAND_DISPLAY" || !IsPassedVariable(name)) continue;
    command.push_back(name + "=" + value);
  }
  // The copy gets no XDG_RUNTIME_DIR (it would be a folder of the caller's that root writes in),
  // so the Wayland socket travels as the full path that the client library also accepts.
  std::string wayland = ValueOf(variables, "WAYLAND_DISPLAY");
  const std::string runtime = ValueOf(variables, "XDG_RUNTIME_DIR");
  if (!wayland.empty() && wayland.front() != '/' && !runtime.empty()) {
    wayland = (fs::path(runtime) / wayland).string();
  }
  if (!wayland.empty()) command.push_back("WAYLAND_DISPLAY=" + wayland);
  // The X server's cookie is found through HOME when XAUTHORITY is not set; the elevated copy
  // has root's HOME, so it is told where the user's cookie lies.
  const std::string home = ValueOf(variables, "HOME");
  if (ValueOf(variables, "XAUTHORITY").empty() && !ValueOf(variables, "DISPLAY").empty() &&
      !home.empty()) {
    const fs::path cookie = fs::path(home) / ".Xauthority";
    std::error_code error;
    if (fs::exists(cookie, error)) command.push_back("XAUTHORITY=" + cookie.string());
  }
  return command;
}

ElevatedPlan PlanElevatedCopy(const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment, const char* pkexec_uid,
                              int* cookie_fd) {
  ElevatedPlan plan;
  if (cookie_fd != nullptr) *cookie_fd = -1;
  const std::optional<uid_t> caller = ParseUid(pkexec_uid);
  if (!caller) {
    plan.refusal = "QuilletControl was started with administrator rights by an unknown user.";
    return plan;
  }

  // What pkexec kept first (with allow_gui: DISPLAY, XAUTHORITY and the locale), then the
  // NAME=value arguments the panel passed; a later one replaces an earlier one. Each is checked
  // here, whoever chose it.
  std::vector<std::pair<std::string, std::string>> chosen;
  auto take = [&chosen](const std::string& entry) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) return;
    const std::string name = entry.substr(0, equals), value = entry.substr(equals + 1);
    if (!IsAcceptableValue(name, value)) return;
    for (auto& [key, old] : chosen) {
      if (key == name) {
        old = value;
        return;
      }
    }
    chosen.emplace_back(name, value);
  };
  for (const std::string& entry : environment) take(entry);
  for (std::size_t i = 1; i < arguments.size(); ++i) take(arguments[i]);

  const struct passwd* root = ::getpwuid(0);
  plan.environment = {{"PATH", kSafePath},
                      {"HOME", root != nullptr && root->pw_dir != nullptr ? root->pw_dir : "/root"},
                      {"USER", "root"},
                      {"LOGNAME", "root"},
                      {"SHELL", "/bin/sh"},
                      {"PKEXEC_UID", std::to_string(*caller)},
                      // No session bus: root's Qt would otherwise find one through the caller's
                      // display (a bus address the caller can set there) or start one itself.
                      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  plan.caller = *caller;
  for (const auto& [name, value] : chosen) {
    if (name == "XAUTHORITY") {
      const int copy = CopyCallerCookie(value, *caller);
      if (copy < 0) continue;
      plan.caller_xauthority = value;
      if (cookie_fd != nullptr) {
        *cookie_fd = copy;
      } else {
        ::close(copy);
      }
      plan.environment.emplace_back(name, "/proc/self/fd/" + std::to_string(copy));
    } else if (name == "WAYLAND_DISPLAY") {
      if (CallerSocket(value, *caller)) plan.environment.emplace_back(name, value);
    } else {
      plan.environment.emplace_back(name, value);
    }
  }
  // Qt takes its platform, plugin path, style and the like from the command line: the copy's
  // command line holds only what is chosen here.
  plan.qt_arguments = {arguments.empty() ? std::string("QuilletControl") : arguments.front()};
  if (!ValueOf(plan.environment, "DISPLAY").empty()) {
    plan.qt_arguments.insert(plan.qt_arguments.end(), {"-platform", "xcb"});
  } else if (!ValueOf(plan.environment, "WAYLAND_DISPLAY").empty()) {
    plan.qt_arguments.insert(plan.qt_arguments.end(), {"-platform", "wayland"});
  }
  return plan;
}

ElevatedPlan PrepareThisProcess(const std::vector<std::string>& arguments) {
  if (!StartedByPkexec()) {
    ElevatedPlan unchanged;
    unchanged.qt_arguments = arguments;
    return unchanged;
  }
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  int cookie_fd = -1;
  ElevatedPlan plan =
      PlanElevatedCopy(arguments, environment, std::getenv("PKEXEC_UID"), &cookie_fd);
  ::clearenv();  // the refused copy, too, keeps nothing of its caller's
  for (const auto& [name, value] : plan.environment) ::setenv(name.c_str(), value.c_str(), 1);
  if (!plan.refusal.empty()) return plan;
  // The cookie copy stays open for the life of the process; the X library opens it by name.
  (void)cookie_fd;
  // The caller's working folder and file size limit are not root's: a limit would cut the
  // settings hive short, a folder of the caller's would receive what children write beside them.
  if (::chdir("/") != 0) plan.refusal = "QuilletControl could not change to the root folder.";
  if (const std::string runtime = RootRuntimeFolder(); !runtime.empty()) {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  struct rlimit unlimited {
    RLIM_INFINITY, RLIM_INFINITY
  };
  ::setrlimit(RLIMIT_FSIZE, &unlimited);

  // A link opens in the caller's browser, as the caller, never as root.
  std::vector<std::string> caller_environment;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "LANG", "LANGUAGE"}) {
    const std::string value = ValueOf(plan.environment, name);
    if (!value.empty()) caller_environment.push_back(std::string(name) + "=" + value);
  }
  for (const auto& [name, value] : plan.environment) {
    if (name.compare(0, 3, "LC_") == 0) caller_environment.push_back(name + "=" + value);
  }
  if (!plan.caller_xauthority.empty()) {
    caller_environment.push_back("XAUTHORITY=" + plan.caller_xauthority);
  }
  platform::shell::OpenLinksAs(plan.caller, caller_environment);
  return plan;
}

ElevationOutcome EnsureAdministrator(bool root_writable, bool already_elevated,
                                     const std::string& program) {
  ElevationOutcome outcome;
  if (root_writable) {
    outcome.run_here = true;
    return outcome;
  }
  outcome.exit_code = 1;
  if (already_elevated) {
    outcome.message =
        "QuilletControl cannot write the machine's state even with administrator rights.";
    return outcome;
  }
  if (!platform::IsDefaultMachineRoot()) {
    // The elevated copy works on the machine's own root only; elevating would silently show
    // another machine than the one asked for.
    outcome.message = QString::fromStdString(
        "QuilletControl cannot write the machine root " + platform::MachineRoot().string() +
        ", and administrator rights apply only to the machine's own root (" +
        platform::kDefaultMachineRoot + ").");
    return outcome;
  }

  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  const std::vector<std::string> command = ElevationCommand(program, environment);
  std::vector<char*> argv;
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawn_error = ::posix_spawnp(&pid, "pkexec", nullptr, nullptr, argv.data(), environ);
  if (spawn_error != 0) {
    outcome.message =
        "QuilletControl needs administrator rights, and pkexec (polkit), which asks for them, "
        "could not be started: " +
        QString::fromLocal8Bit(std::strerror(spawn_error)) + ".";
    return outcome;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      outcome.message = "QuilletControl lost track of its elevated copy.";
      return outcome;
    }
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // pkexec ends with 126 when the user dismissed the prompt or was not authorised, and with 127
  // when it could not ask at all (no polkit agent or daemon); any other code is the copy's own.
  if (code == 126) {
    outcome.message = "QuilletControl needs administrator rights, and they were refused.";
  } else if (code == 127) {
    outcome.message =
        "QuilletControl needs administrator rights, and polkit could not ask for them (is a "
        "polkit authentication agent running?).";
  }
  outcome.exit_code = code;
  return outcome;
}

}  // namespace quillet::control
