/*
 * Runs a program's installed tools and service inside throw-away machines, so that end-to-end
 * tests can drive them from outside. A Machine owns a temporary root with its own copy of the
 * program folder; its methods spawn the installed tools through Run with that root in the
 * environment, then learn what happened from exit codes, `sc` output and the log files. Waiting is
 * done by polling through WaitFor, because the service runs as a separate process. Settings go in
 * before the service is installed and started, and the destructor stops what still runs before it
 * removes the root. Below that sit plain socket helpers for free ports, listeners and HTTP
 * requests, and small parsers for replies and /proc.
 */
#include "tests/e2e/support/e2e.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; MergedEnvironment reads the current variables
// through it.
extern char** environ;

namespace quillet::e2e {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsKey = "HKLM\\SOFTWARE\\Veltrand\\QuilletServer";
// The registry key where Windows keeps the system-wide environment variables, as opposed to those
// of one user.
constexpr std::string_view kEnvironmentKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// A file that is missing or cannot be opened reads as an empty string, so the log readers see no
// lines before the service has written one.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at line feeds and drops one carriage return before each. Empty lines inside the text are
// kept, but a final newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // When the last line has no newline, end is text.size(), so start moves past the end and the
    // loop stops.
    start = end + 1;
  }
  return lines;
}

// Installs the build tree into <build>/e2e-prefix, serialised across processes.
fs::path InstallBuildTree() {
  const fs::path build = QUILLET_E2E_BUILD_DIR;
  const fs::path prefix = build / "e2e-prefix";
  const fs::path lock_path = build / "e2e-prefix.lock";
  // Close-on-exec matters here: a flock belongs to the open file description, so a child that
  // inherited it could hold the lock after this process closes its copy.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Blocks until another test process has finished its install. If the lock file could not be
  // opened, the install goes ahead without the lock.
  if (lock >= 0) ::flock(lock, LOCK_EX);
  const RunResult r =
      Run({QUILLET_E2E_CMAKE, "--install", build.string(), "--prefix", prefix.string()}, {}, 300s);
  if (lock >= 0) ::close(lock);
  if (r.exit_code != 0) {
    // The failure is recorded but the prefix is still returned, so later steps fail on missing
    // tools rather than here.
    ADD_FAILURE() << "installing the build tree failed:\n" << r.out << r.err;
  }
  return prefix;
}

// Hard links (copies where linking fails) of a folder tree.
void LinkTree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else if (entry.is_symlink()) {
      fs::copy_symlink(entry.path(), target);
    } else {
      // The error code overload keeps a failed link, such as one across two file systems, from
      // throwing, so that the copy below can take over.
      std::error_code ec;
      fs::create_hard_link(entry.path(), target, ec);
      if (ec) fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
    }
  }
}

// Strips spaces, carriage returns and line feeds from the end but only spaces from the front; tabs
// stay.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// The value after "NAME : " in sc's output, or "".
std::string ScField(const std::string& out, std::string_view name) {
  for (const auto& line : SplitLines(out)) {
    const std::string t = Trim(line);
    if (t.rfind(name, 0) == 0) {
      const auto colon = t.find(':');
      if (colon != std::string::npos) return Trim(t.substr(colon + 1));
    }
  }
  return {};
}

}  // namespace

namespace {

// Starts from this process's variables and lets the given entries replace those of the same name.
// Entries are cut at the first equals sign, so "A=b=c" sets A to "b=c"; one without an equals sign
// is dropped.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& entry : env) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::vector<std::string> merged;
  for (const auto& [k, v] : vars) merged.push_back(k + "=" + v);
  return merged;
}

}  // namespace

const fs::path& Prefix() {
  // The static is set once per process, so at most one install runs in it, on the first call for a
  // tool or the program folder. A non-empty environment variable names a ready prefix and skips
  // the install.
  static const fs::path prefix = [] {
    const char* env = std::getenv("QUILLET_E2E_PREFIX");
    if (env != nullptr && *env != '\0') return fs::path(env);
    return InstallBuildTree();
  }();
  return prefix;
}

fs::path Tool(std::string_view name) { return Prefix() / "sbin" / std::string(name); }

fs::path InstalledProgramFolder() { return Prefix() / "lib" / "quillet"; }

namespace {

// The argv/envp form of a list of strings, which must outlive it.
std::vector<char*> NullTerminated(const std::vector<std::string>& strings) {
  // The pointers are const_cast because the spawn call takes char* arrays; the closing null
  // pointer marks their end.
  std::vector<char*> pointers;
  for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// Runs a program to its end and collects both outputs, or kills it at the time-out. The first
// argument must be present and must be a path, since posix_spawn does not search PATH.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds timeout) {
  RunResult result;
  // Kept in a named variable because env_ptrs points into these strings until the spawn is done.
  const std::vector<std::string> env_strings = MergedEnvironment(env);
  std::vector<char*> argv_ptrs = NullTerminated(argv);
  std::vector<char*> env_ptrs = NullTerminated(env_strings);

  int out_pipe[2], err_pipe[2];
  // With close-on-exec the child keeps only the copies made as descriptors 1 and 2, because dup2
  // does not carry the flag over. A stray write end in a child would delay the end of the output.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.err = "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, argv_ptrs[0], &actions, nullptr, argv_ptrs.data(), env_ptrs.data());
  // The parent has to close its own write ends as well, otherwise the reads below would never see
  // the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
    result.err = std::string("cannot run ") + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_pipes = 2;
  // Both pipes are read in turn as data comes, so the child cannot block on a full error pipe
  // while this side waits for its output. The loop ends when both are closed, which also waits for
  // grandchildren that inherited them, up to the deadline.
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    const int n = ::poll(fds, 2, static_cast<int>(left));
    // A signal interrupted the wait and the events are not valid; going round again also works out
    // the time left anew.
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is handled by reading too: data still in the pipe comes out first, and only then
      // does read return 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        // poll ignores entries with a negative descriptor, so the closed pipe no longer wakes the
        // loop.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  // Only after a time-out are pipes still open here.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  // Reaps the child, after a kill as well, so no zombie is left; a wait broken off by a signal is
  // repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  // Follows the shell's convention: a child ended by SIGKILL, signal 9, reports 128 + 9 = 137.
  if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  if (killed) result.err += "\n[killed after the time-out]";
  return result;
}

// Starts the program and returns at once, with its input and both outputs tied to /dev/null. As in
// Run, the first argument must be a path.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env) {
  const std::vector<std::string> env_strings = MergedEnvironment(env);
  std::vector<char*> argv_ptrs = NullTerminated(argv);
  std::vector<char*> env_ptrs = NullTerminated(env_strings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc =
      posix_spawn(&pid_, argv_ptrs[0], &actions, nullptr, argv_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // Marks that there is no process, which the destructor, Signal and Wait check before they use
    // the id.
    pid_ = -1;
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(rc);
  }
}

BackgroundProcess::~BackgroundProcess() {
  // This guard is vital: kill with -1 would signal every process the user may signal, and with 0
  // the whole process group of the test.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void BackgroundProcess::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Returns the exit code, or 128 plus the signal number, once the process has ended. Nothing comes
// back on a time-out, and the process then keeps running and can be waited for again.
std::optional<int> BackgroundProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  std::optional<int> result;
  WaitFor(
      [&] {
        // WNOHANG makes this a quick look, so that WaitFor keeps control of the time.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
          result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        }
        return false;
      },
      timeout);
  // Once reaped, the id may be given to another process, so it is dropped here and later calls to
  // Signal or the destructor do nothing.
  if (result) pid_ = -1;
  return result;
}

// Tests the condition at least once, even with a zero time-out, and once more after the deadline,
// so a change during the last sleep still counts. The time the condition itself takes comes on
// top.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(50ms);
  }
}

// Sets the root variable for the whole test process, so machines whose lives overlap must be
// destroyed in reverse order for the old value to come back properly.
Machine::Machine() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillet-e2e-XXXXXX";
  // mkdtemp replaces the X characters in place, so afterwards the pattern holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
  }
  root_ = pattern;
  program_folder_ = root_ / "program";
  // The activity log lies in the program folder, so each machine needs a folder of its own to keep
  // its log apart.
  LinkTree(InstalledProgramFolder(), program_folder_);
  if (const char* old = std::getenv("QUILLET_ROOT")) saved_root_env_ = old;
  ::setenv("QUILLET_ROOT", root_.c_str(), 1);
  // Started before the first tool runs, so the folder is cleaned up even if the test process dies
  // early.
  StartWatchdog();
  // The service binds every address; this machine's listen list keeps it on loopback.
  const RunResult r = Reg({"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\HTTP\\Parameters",
                           "/v", "ListenOnlyList", "/t", "REG_MULTI_SZ", "/d", "127.0.0.1", "/f"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// A shell that waits for the end of its standard input (this process's end, or the destructor),
// then kills every service process of this machine still alive and removes the machine. A process
// id is trusted only while that process runs with this machine's root.
void Machine::StartWatchdog() {
  int fds[2];
  // Close-on-exec keeps the write end out of programs spawned later. If one of them held it, the
  // shell would not see the end of its input when this process goes.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // Nothing is written to the pipe, so the read returns only at its end. The environment in /proc
  // separates entries with null bytes, which tr turns into lines so that grep can match one whole
  // entry literally.
  static const char kScript[] =
      "read _\n"
      "for f in \"$ROOT\"/services/*/status; do\n"
      "  pid=$(sed -n 's/^ProcessId=//p' \"$f\" 2>/dev/null)\n"
      "  [ -n \"$pid\" ] && [ \"$pid\" != 0 ] || continue\n"
      "  tr '\\0' '\\n' < /proc/$pid/environ 2>/dev/null | grep -qxF \"QUILLET_ROOT=$ROOT\" &&\n"
      "    kill -9 \"$pid\"\n"
      "done\n"
      "[ -n \"$KEEP\" ] || rm -rf \"$ROOT\"\n";
  const std::string root_env = "ROOT=" + root_.string();
  const std::string path_env = "PATH=/usr/bin:/bin";
  char* const argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                        const_cast<char*>(kScript), nullptr};
  // Only the presence of the variable counts, so an empty value keeps the folder as well.
  const std::string keep_env =
      std::string("KEEP=") + (std::getenv("QUILLET_E2E_KEEP") != nullptr ? "1" : "");
  char* const envp[] = {const_cast<char*>(root_env.c_str()), const_cast<char*>(path_env.c_str()),
                        const_cast<char*>(keep_env.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp) == 0) {
    watchdog_pid_ = pid;
    // The open write end is what keeps the shell waiting; closing it starts the clean-up.
    watchdog_fd_ = fds[1];
  } else {
    ::close(fds[1]);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
}

Machine::~Machine() {
  // Every service of this machine that still runs is stopped, and killed if it does not stop.
  std::error_code ec;
  // If no service was ever installed the folder may be missing; with the error code the loop then
  // simply has nothing to visit.
  for (const auto& entry : fs::directory_iterator(root_ / "services", ec)) {
    const std::string key = entry.path().filename().string();
    if (key.empty() || key[0] == '.') continue;
    const int state = QueryState(key);
    // State 1 is stopped, and 0 means that the query failed, so neither has anything to stop.
    if (state != 0 && state != 1) StopService(key);
  }
  // Closing the pipe lets the watchdog kill what is left, and waiting for it makes sure that it is
  // finished before the variable is restored and the root removed.
  if (watchdog_fd_ >= 0) {
    ::close(watchdog_fd_);
    while (::waitpid(watchdog_pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (saved_root_env_) {
    ::setenv("QUILLET_ROOT", saved_root_env_->c_str(), 1);
  } else {
    ::unsetenv("QUILLET_ROOT");
  }
  // The watchdog normally has removed the folder by now; this covers the case where it could not
  // be started.
  if (std::getenv("QUILLET_E2E_KEEP") == nullptr) fs::remove_all(root_, ec);
}

fs::path Machine::ServiceProgram() const { return program_folder_ / "QuilletService"; }
fs::path Machine::ActivityLogPath() const { return program_folder_ / "QuilletServer.log"; }
fs::path Machine::EventLogPath() const { return root_ / "eventlog" / "Application.log"; }

RunResult Machine::Tool(std::string_view name, const std::vector<std::string>& args) const {
  // The qualifier is needed because inside this class the plain name finds the member function,
  // not the one that builds the path.
  std::vector<std::string> argv = {e2e::Tool(name).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, {"QUILLET_ROOT=" + root_.string()});
}

RunResult Machine::Reg(const std::vector<std::string>& args) const { return Tool("reg", args); }
RunResult Machine::Sc(const std::vector<std::string>& args) const { return Tool("sc", args); }

// Runs the machine's own copy of the service program directly, not the one in the prefix.
RunResult Machine::Service(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {ServiceProgram().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, {"QUILLET_ROOT=" + root_.string()});
}

void Machine::SetSetting(std::string_view name, std::string_view value) const {
  const RunResult r = Reg({"add", std::string(kSettingsKey), "/v", std::string(name), "/t",
                           "REG_SZ", "/d", std::string(value), "/f"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

void Machine::SetSettingDword(std::string_view name, std::uint32_t value) const {
  const RunResult r = Reg({"add", std::string(kSettingsKey), "/v", std::string(name), "/t",
                           "REG_DWORD", "/d", std::to_string(value), "/f"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Writes only to the machine's registry; the environment of the test process stays as it is.
void Machine::SetSystemEnvironment(std::string_view name, std::string_view value) const {
  const RunResult r = Reg({"add", std::string(kEnvironmentKey), "/v", std::string(name), "/t",
                           "REG_SZ", "/d", std::string(value), "/f"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Tells whether the prefix holds this tool, so tests can check before they call InstallTwain or
// AddVirtualScanner. Being the first to ask for a tool, it may trigger the install of the build
// tree.
bool Machine::TwainAvailable() { return fs::exists(e2e::Tool("quillet-twain")); }

void Machine::InstallTwain() const {
  const RunResult r = Tool("quillet-twain", {"install"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

void Machine::AddVirtualScanner(std::string_view name,
                                const std::vector<std::string>& config) const {
  std::vector<std::string> args = {"add-virtual", std::string(name)};
  args.insert(args.end(), config.begin(), config.end());
  const RunResult r = Tool("quillet-twain", args);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

void Machine::InstallService() const {
  const RunResult r = Service({"/install", "/silent"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Returns when the start has settled, either running or stopped again, so a caller that needs a
// running service should check the state or the log.
void Machine::StartService(std::string_view name) const {
  // A log written before this start (the last run's) must not count: only a file written
  // since then does. File times come from a coarse clock, hence the margin.
  const auto started = fs::file_time_type::clock::now() - 20ms;
  const RunResult r = Sc({"start", std::string(name)});
  // A fatal assertion only leaves this method; the calling test goes on unless it checks for the
  // failure.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The gate's line follows the web server's line; a start-up that failed stops the service.
  const bool settled = WaitFor([&] {
    std::error_code ec;
    const auto written = fs::last_write_time(ActivityLogPath(), ec);
    // With no log, or only the last run's, a stopped service is the one thing that can end the
    // wait.
    if (ec || written < started) return QueryState(name) == 1;
    const auto messages = ActivityLogMessages();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // Another line has to follow the web server's. With "Web server x" as the only message, i +
      // 1 is 1 and not below 1, so the wait goes on; a second message settles it.
      if (messages[i].rfind("Web server ", 0) == 0 && i + 1 < messages.size()) return true;
    }
    return QueryState(name) == 1;
  });
  EXPECT_TRUE(settled) << "the start-up did not reach its running gate";
}

// Asks politely, gives the service 20 seconds, then kills its process and waits up to 10 more for
// the state to follow. It reports nothing if the service is still not stopped.
void Machine::StopService(std::string_view name) const {
  Sc({"stop", std::string(name)});
  if (WaitForState(1, name, 20s)) return;
  const pid_t pid = QueryPid(name);
  if (pid > 0) ::kill(pid, SIGKILL);
  WaitForState(1, name, 10s);
}

// Returns the number from the STATE line, such as 1 for stopped or 4 for running. A failed query
// or a missing field gives 0, which is no service state.
int Machine::QueryState(std::string_view name) const {
  const RunResult r = Sc({"queryex", std::string(name)});
  if (r.exit_code != 0) return 0;
  return std::atoi(ScField(r.out, "STATE").c_str());
}

// Gives 0 when the query fails or the field is missing; callers must check for that before they
// send a signal.
pid_t Machine::QueryPid(std::string_view name) const {
  const RunResult r = Sc({"queryex", std::string(name)});
  if (r.exit_code != 0) return 0;
  return static_cast<pid_t>(std::atoi(ScField(r.out, "PID").c_str()));
}

bool Machine::WaitForState(int state, std::string_view name,
                           std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return QueryState(name) == state; }, timeout);
}

std::vector<std::string> Machine::ActivityLogLines() const {
  return SplitLines(ReadFile(ActivityLogPath()));
}

// Removes the time stamp from each line. The first word goes, and the second too if it contains a
// colon and more text follows: both "day 09:15:02 Ready now" and "09:15:02 Ready now" give "Ready
// now".
std::vector<std::string> Machine::ActivityLogMessages() const {
  std::vector<std::string> messages;
  for (const auto& line : ActivityLogLines()) {
    std::size_t pos = line.find(' ');
    if (pos == std::string::npos) {
      // A line without a space still adds an empty message, which keeps the messages at the same
      // indexes as the lines.
      messages.push_back({});
      continue;
    }
    const std::size_t next = line.find(' ', pos + 1);
    if (next != std::string::npos &&
        line.substr(pos + 1, next - pos - 1).find(':') != std::string::npos) {
      pos = next;
    }
    messages.push_back(line.substr(pos + 1));
  }
  return messages;
}

// The message must match in full. The whole log is read again on each try, so a line that was
// there before the call counts as well.
bool Machine::WaitForLogMessage(std::string_view message, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&] {
        for (const auto& m : ActivityLogMessages()) {
          if (m == message) return true;
        }
        return false;
      },
      timeout);
}

std::vector<std::string> Machine::EventLogLines() const {
  return SplitLines(ReadFile(EventLogPath()));
}

// Writes the settings and installs the scanner bridge, but leaves installing and starting the
// service to the caller. The returned port is the one the service is told to use.
std::uint16_t Machine::PrepareScanService() const {
  const std::uint16_t port = FreeLoopbackPort();
  SetSetting("Description", "Front desk");
  SetSetting("WebPort", std::to_string(port));
  InstallTwain();
  return port;
}

std::string Machine::LogsText() const {
  std::string text = "activity log:\n";
  for (const auto& l : ActivityLogLines()) text += "  " + l + "\n";
  text += "event log:\n";
  for (const auto& l : EventLogLines()) text += "  " + l + "\n";
  return text;
}

// An empty type matches entries of any type; the text may stand anywhere in the entry.
bool Machine::EventLogHas(std::string_view type, std::string_view text) const {
  for (const auto& e : EventLogEntries()) {
    if ((type.empty() || e.type == type) && e.text.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<Machine::EventEntry> Machine::EventLogEntries() const {
  std::vector<EventEntry> entries;
  for (const auto& line : EventLogLines()) {
    // "<ISO time> <type> <source>: <text>"
    const auto a = line.find(' ');
    if (a == std::string::npos) continue;
    const auto b = line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    // The source ends at the first colon followed by a space, so it may hold spaces and the text
    // may hold more colons: "T error Src: disk: full" gives "error", "Src" and "disk: full". Lines
    // of another shape are skipped.
    const auto c = line.find(": ", b + 1);
    if (c == std::string::npos) continue;
    entries.push_back(
        {line.substr(a + 1, b - a - 1), line.substr(b + 1, c - b - 1), line.substr(c + 2)});
  }
  return entries;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
// socket is closed before the return, so the port is free but not reserved; 0 means failure.
std::uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Makes a real connection and closes it at once, so a server on that port sees a client that sends
// nothing.
bool PortListening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Occupies a loopback port for as long as the object lives. Port 0 asks the kernel for a free one,
// and port_ holds the number really bound. Connections are completed by the kernel but not
// accepted here.
LoopbackListener::LoopbackListener(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<HttpReply> HttpGet(std::uint16_t port, std::string_view target,
                                 std::chrono::milliseconds timeout) {
  return HttpRequest(port, "GET", target, {}, timeout);
}

// Finds a header by name without regard to case and returns the first match, without its leading
// spaces, or an empty string.
std::string HeaderValue(const HttpReply& reply, std::string_view name) {
  std::size_t start = 0;
  while (start < reply.headers.size()) {
    std::size_t end = reply.headers.find("\r\n", start);
    if (end == std::string::npos) end = reply.headers.size();
    const std::string line = reply.headers.substr(start, end - start);
    const std::size_t colon = line.find(':');
    // Comparing the colon's position with the name's length demands the full name: "Content" does
    // not match "Content-Length: 5". The status line "HTTP/1.1 200 OK" has no colon and so drops
    // out.
    if (colon == name.size() && strncasecmp(line.c_str(), std::string(name).c_str(), colon) == 0) {
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    start = end + 2;
  }
  return {};
}

std::optional<HttpReply> HttpRequest(std::uint16_t port, std::string_view method,
                                     std::string_view target, std::string_view body,
                                     std::chrono::milliseconds timeout) {
  return HttpRequestAt("127.0.0.1", port, method, target, body, timeout);
}

std::optional<HttpReply> HttpRequestFrom(const std::string& source, std::uint16_t port,
                                         std::string_view method, std::string_view target,
                                         std::string_view body, std::chrono::milliseconds timeout) {
  return HttpRequestBetween(source, "127.0.0.1", port, method, target, body, timeout);
}

std::optional<HttpReply> HttpRequestAt(const std::string& address, std::uint16_t port,
                                       std::string_view method, std::string_view target,
                                       std::string_view body, std::chrono::milliseconds timeout) {
  return HttpRequestBetween("", address, port, method, target, body, timeout);
}

// Sends one request and reads until the server closes or the time is up. It returns nothing for a
// bad address, a failed connection or an incomplete head; an empty source leaves the choice to the
// kernel.
std::optional<HttpReply> HttpRequestBetween(const std::string& source, const std::string& address,
                                            std::uint16_t port, std::string_view method,
                                            std::string_view target, std::string_view body,
                                            std::chrono::milliseconds timeout) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string host = address;
  if (auto& a = reinterpret_cast<sockaddr_in&>(storage);
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1) {
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    length = sizeof a;
  } else if (auto& a6 = reinterpret_cast<sockaddr_in6&>(storage);
             ::inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    length = sizeof a6;
    // The Host header needs brackets around an IPv6 address, so that its colons are not taken for
    // the one before the port.
    host = "[" + address + "]";
  } else {
    return std::nullopt;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!source.empty()) {
    // The port stays 0, so the kernel picks one. Only IPv4 sources are understood, and binding one
    // to an IPv6 socket fails.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return std::nullopt;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // "Connection: close" makes the server end the stream after its reply, which is how the loop
  // below knows that the reply is complete.
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // Running out of time is not an error in itself: what has arrived is still parsed, so a body
    // that is not chunked may come back shortened.
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/", 0) != 0 || head_end == std::string::npos) return std::nullopt;
  HttpReply reply;
  // In "HTTP/1.1 200 OK" the first space is at index 8, so atoi starts at index 9 and stops after
  // 200.
  reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  // The status line stays in front, and the last header has no line end, which HeaderValue allows
  // for.
  reply.headers = raw.substr(0, head_end);
  reply.body = raw.substr(head_end + 4);
  if (HeaderValue(reply, "Transfer-Encoding") == "chunked") {
    // The body as it was sent in chunks; one cut off before its last chunk is no reply.
    std::string_view rest = reply.body;
    // Built apart from reply.body, because rest is a view into that string and must stay valid
    // until the loop ends.
    std::string body;
    for (;;) {
      const std::size_t eol = rest.find("\r\n");
      if (eol == std::string_view::npos) return std::nullopt;
      // Chunk sizes are hexadecimal. For "4\r\nWiki\r\n0\r\n\r\n" the size is 4, the rest must
      // hold 4 + 2 characters, "Wiki" is added and 6 are skipped; the size 0 then ends the body.
      const std::size_t size = std::strtoul(std::string(rest.substr(0, eol)).c_str(), nullptr, 16);
      rest.remove_prefix(eol + 2);
      if (size == 0) break;
      if (rest.size() < size + 2) return std::nullopt;
      body.append(rest.substr(0, size));
      rest.remove_prefix(size + 2);
    }
    reply.body = std::move(body);
  }
  return reply;
}

// A plain text search, not a parser: it finds string members written without spaces round the
// colon and does not decode escapes. In {"id":"a7"} the key starts at 1 and is 6 long, so the
// value runs from 7 to the quote at 9.
std::string JsonMember(std::string_view json, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":\"";
  const auto at = json.find(key);
  if (at == std::string_view::npos) return {};
  const auto start = at + key.size();
  return std::string(json.substr(start, json.find('"', start) - start));
}

// The key should include the colon, as in "VmRSS:", because the number is read right after it:
// "VmRSS:   5120 kB" gives 5120. The result is -1 if the process is gone or has no such line.
long ProcStatusKib(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

// Writes a SANE configuration that loads only the "test" backend, with one simulated device, and
// returns its folder.
std::filesystem::path SaneTestDeviceConfig(const std::filesystem::path& root) {
  const std::filesystem::path dir = root / "sane";
  std::filesystem::create_directories(dir);
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // folder is handed out.
  std::ofstream(dir / "dll.conf") << "test\n";
  std::ofstream(dir / "test.conf") << "number_of_devices 1\n";
  return dir;
}

// Learns the name of the first source by running the service once and reading its log, then stores
// it as the scanner setting. The service is left installed but stopped; an empty result means that
// no source was logged and the setting remains "none".
std::string ChooseSaneBridgeSource(const Machine& m) {
  m.SetSetting("Scanner", "none");
  m.InstallService();
  m.StartService();
  std::string product;
  constexpr std::string_view kFound = "Found source 0: [";
  for (const std::string& message : m.ActivityLogMessages()) {
    if (message.starts_with(kFound) && message.ends_with(']')) {
      // Cuts out what stands between the brackets. The prefix has 17 characters, so "Found source
      // 0: [Flatbed]" with 25 gives 25 - 17 - 1 = 7 characters from index 17, "Flatbed".
      product = message.substr(kFound.size(), message.size() - kFound.size() - 1);
    }
  }
  // The log has been read by now, and the new setting is written with the service stopped, so it
  // is in place before the next start.
  m.StopService();
  if (!product.empty()) m.SetSetting("Scanner", product);
  return product;
}

}  // namespace quillet::e2e
