#include "control/elevation.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

extern char** environ;

namespace quillet::control {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPassed[] = {"DISPLAY",         "XAUTHORITY", "WAYLAND_DISPLAY",
                                        "XDG_RUNTIME_DIR", "LANG",       "LANGUAGE",
                                        "QUILLET_ROOT"};

bool Writable(const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; }

}  // namespace

bool IsPassedVariable(const std::string& name) {
  for (std::string_view passed : kPassed) {
    if (name == passed) return true;
  }
  return name.size() > 3 && name.compare(0, 3, "LC_") == 0 &&
         name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", 3) == std::string::npos;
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

void TakePassedEnvironment(int& argc, char** argv) {
  if (!StartedByPkexec()) return;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::size_t equals = argument.find('=');
    if (equals != std::string::npos && IsPassedVariable(argument.substr(0, equals))) {
      ::setenv(argument.substr(0, equals).c_str(), argument.c_str() + equals + 1, 1);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argv[kept] = nullptr;
  argc = kept;
}

std::vector<std::string> ElevationCommand(const std::string& program) {
  std::vector<std::string> command = {"pkexec", program};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::size_t equals = variable.find('=');
    if (equals != std::string::npos && IsPassedVariable(variable.substr(0, equals))) {
      command.push_back(variable);
    }
  }
  // The X server's cookie is found through HOME when XAUTHORITY is not set; the elevated copy
  // has root's HOME, so it is told where the user's cookie lies.
  const char* home = std::getenv("HOME");
  if (std::getenv("XAUTHORITY") == nullptr && std::getenv("DISPLAY") != nullptr &&
      home != nullptr) {
    const fs::path cookie = fs::path(home) / ".Xauthority";
    std::error_code error;
    if (fs::exists(cookie, error)) command.push_back("XAUTHORITY=" + cookie.string());
  }
  return command;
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

  const std::vector<std::string> command = ElevationCommand(program);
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
