/*
 * Starts programs and opens links for callers that expect the Windows shell API. ShellExecuteEx
 * sorts a request into link or program: a link goes to xdg-open through OpenLink, while a program
 * is located, checked, and started by Spawn with an argument vector. Each child's pid is then
 * owned by a ProcessHandle, which either goes back to the caller or is closed at once, leaving a
 * still running child to a detached reaper thread. Failures travel as a false or -1 result plus a
 * per-thread error code. Two mutexes guard the process-wide settings, the tool folder override and
 * the user for links.
 */
#include "platform/shell/shell.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/unique_fd.h"

extern char** environ;

namespace platform::shell {
namespace {

namespace fs = std::filesystem;

// Per thread, so a failure in one thread can't overwrite the code another thread is about to read.
thread_local DWORD last_error = ERROR_SUCCESS;

// Returns false so that a caller can record the reason and leave in one statement.
bool Fail(DWORD code) {
  last_error = code;
  return false;
}

std::mutex tool_folder_mutex;
fs::path tool_folder_override;

// Gives an empty path when the link can't be read; FindExactly skips an empty folder and
// ToolFolder then reports none.
fs::path ExecutableFolder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// Only `text` is folded to lower case, so `prefix` must already be lower case. The folding covers
// ASCII letters alone and does not depend on the locale.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool IsLink(std::string_view file) {
  for (std::string_view scheme : {"http:", "https:", "file:", "mailto:"}) {
    if (StartsWithNoCase(file, scheme)) return true;
  }
  return false;
}

// The regular-file test matters because directories usually carry the execute bit too and would
// pass access alone.
bool IsExecutableFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Walks the entries in order and the first executable match wins. With PATH "/a::/b" it tries /a,
// then the current folder, then /b. An unset PATH falls back to three standard folders.
std::optional<fs::path> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    // An empty entry means the current folder, as for execvp.
    const fs::path candidate = (folder.empty() ? fs::path(".") : fs::path(folder)) / name;
    if (IsExecutableFile(candidate)) return candidate;
    // The last entry has no colon after it, so the loop ends only once that entry has been tried.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> FindExactly(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is never searched for. Only its existence is tested here, so that
  // ShellExecuteEx can report a file that isn't executable as ERROR_ACCESS_DENIED rather than as
  // not found.
  if (name.find('/') != std::string::npos) {
    std::error_code ec;
    if (fs::exists(name, ec)) return fs::path(name);
    return std::nullopt;
  }
  for (const fs::path& folder : {ExecutableFolder(), ToolFolder()}) {
    if (folder.empty()) continue;
    if (IsExecutableFile(folder / name)) return folder / name;
  }
  return FindOnPath(name);
}

// Children whose handle was closed while they ran: one detached thread per child waits for it,
// so that it is reaped the moment it ends whatever the caller does meanwhile.
void ReapLater(pid_t pid) {
  // ProcessHandle::Close is noexcept and calls this, so an exception from starting the thread
  // would end the program if it got out.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until this program ends, which is harmless.
  }
}

// Owns a posix_spawn_file_actions_t / posix_spawnattr_t for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Folds start failures into the few codes callers test for; a missing script interpreter also
// arrives as ENOENT and so reads as file not found.
DWORD SpawnErrorToWinError(int err) {
  switch (err) {
    case ENOENT:
    case ENOEXEC:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case ENOMEM:
    case EAGAIN:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ErrnoToWinError(err);
  }
}

// Starts `program` with `args` (argv[1..]). `hidden`: in a session of its own with no terminal
// and its standard streams on /dev/null. Returns the pid, or -1 with the last error set.
pid_t Spawn(const fs::path& program, const std::vector<std::string>& args,
            const std::string& directory, bool hidden) {
  SpawnSetup setup;
  if (hidden) {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The caller's other descriptors (sockets, log files) are none of the child's business.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // File actions run in the child in the order they were added, so the folder changes there and
  // the caller's own working folder stays as it was.
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str());

  // A clean signal state: the caller's thread may block signals or ignore SIGPIPE.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  // The disposition of SIGKILL and SIGSTOP can't be changed, so they are taken out of the set to
  // be reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A new session has no controlling terminal, so the terminal's hangup and Ctrl+C don't reach a
  // hidden child.
  if (hidden) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only after argv_text has its final size: growing it later could move
  // the strings and leave argv dangling.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc is translated and not errno.
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) {
    last_error = SpawnErrorToWinError(rc);
    return -1;
  }
  return pid;
}

// Guards both values below, so that a link is never opened with one caller's uid and another's
// variables.
std::mutex link_user_mutex;
std::optional<uid_t> link_uid;
std::vector<std::string> link_environment;

// Starts the opener as the user `uid`: its groups, its home, the environment given, and no
// descriptor of ours. -1 on failure, with last_error set.
pid_t SpawnAsUser(const fs::path& opener, const std::string& link, uid_t uid,
                  const std::vector<std::string>& extra) {
  // The strings in `entry` point into this buffer, so it has to outlive their use; home and name
  // are copied out below.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    last_error = ERROR_NO_ASSOCIATION;
    return -1;
  }
  const std::string home = found->pw_dir ? found->pw_dir : "/";
  const std::string name = found->pw_name ? found->pw_name : "";
  const gid_t gid = found->pw_gid;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  // When the array is too small, getgrouplist stores the needed number in `count`, and the second
  // call uses it. If that fails as well, the child gets no supplementary groups.
  if (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<std::size_t>(count));

  // Built from nothing rather than copied from this process, so none of the caller's own variables
  // reach the opener.
  std::vector<std::string> environment = {"HOME=" + home, "USER=" + name, "LOGNAME=" + name,
                                          "PATH=/usr/local/bin:/usr/bin:/bin"};
  const fs::path runtime = "/run/user/" + std::to_string(uid);
  struct stat runtime_info {};
  // lstat does not follow a symbolic link, so the variable is set only for a real directory that
  // belongs to the user.
  if (::lstat(runtime.c_str(), &runtime_info) == 0 && S_ISDIR(runtime_info.st_mode) &&
      runtime_info.st_uid == uid) {
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = opener.string(), argument = link;
  char* argv[] = {program.data(), argument.data(), nullptr};

  // Everything that allocates memory is prepared before this point, because the child may not
  // allocate: another thread could have held the heap's lock at the fork.
  const pid_t pid = ::fork();
  if (pid < 0) {
    last_error = SpawnErrorToWinError(errno);
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the parent may have other threads.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
    }
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    // Groups go first and the user id last, since giving up root first would take away the right
    // to change the groups. Any failure ends the child before the opener runs.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0 || ::getuid() != uid || ::geteuid() != uid) {
      ::_exit(127);
    }
    // Done after the switch of user, so the home folder is entered with that user's rights; / is
    // the fallback.
    if (::chdir(home.c_str()) != 0 && ::chdir("/") != 0) ::_exit(127);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // A pid only says that the fork worked. A child that fails later exits with 127, which OpenLink
  // does not see.
  return pid;
}

bool OpenLink(const std::string& link) {
  const std::optional<fs::path> opener = FindOnPath("xdg-open");
  if (!opener) return Fail(ERROR_NO_ASSOCIATION);
  std::optional<uid_t> uid;
  std::vector<std::string> environment;
  {
    // Held only while copying, so a slow start doesn't block OpenLinksAs.
    std::lock_guard<std::mutex> lock(link_user_mutex);
    uid = link_uid;
    environment = link_environment;
  }
  const pid_t pid = uid ? SpawnAsUser(*opener, link, *uid, environment)
                        : Spawn(*opener, {link}, "", /*hidden=*/true);
  if (pid < 0) return false;
  // The opener may keep running as long as the browser does; it is not waited for.
  ProcessHandle opened(pid);
  // Closing hands a running opener to the reaper thread, so it doesn't remain as a zombie.
  opened.Close();
  return true;
}

// Waits for `pid` with a time limit through a pidfd; false when the kernel offers none.
bool PollPidfd(pid_t pid, DWORD milliseconds, bool& ended) {
#ifdef SYS_pidfd_open
  // A pidfd becomes readable when its process ends. Polling it does not reap the child, so the
  // caller still has to call waitpid.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) return false;
  pollfd entry{pidfd.get(), POLLIN, 0};
  // A fixed deadline on the steady clock: a poll broken off by a signal resumes with the time
  // left, not with the full limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int rc = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (rc > 0) {
      ended = true;
      return true;
    }
    if (rc == 0) {
      ended = false;
      return true;
    }
    if (errno != EINTR) return false;
  }
#else
  return false;
#endif
}

}  // namespace

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), exit_code_(other.exit_code_) {
  // The source gives up the pid, so only one handle ever waits for it; a second wait could hit a
  // reused pid.
  other.pid_ = -1;
  other.reaped_ = false;
  other.exit_code_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    // The child held so far is released first, or nobody would reap it.
    Close();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
    other.pid_ = -1;
    other.reaped_ = false;
    other.exit_code_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() { Close(); }

void ProcessHandle::Close() noexcept {
  // A reaped pid may already belong to another process, so it must not be waited for again.
  if (pid_ > 0 && !reaped_) {
    int status = 0;
    pid_t rc;
    do {
      rc = ::waitpid(pid_, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    // Zero means the child still runs. If it had ended, the call above has already collected it
    // and no thread is needed.
    if (rc == 0) ReapLater(pid_);
  }
  pid_ = -1;
  reaped_ = false;
  exit_code_ = -1;
}

DWORD GetLastError() { return last_error; }

DWORD WaitForSingleObject(ProcessHandle& process, DWORD milliseconds) {
  if (!process.valid()) {
    last_error = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  // The status can be collected only once, so later waits answer from the handle and exit_code
  // stays as it was.
  if (process.reaped_) return WAIT_OBJECT_0;

  int status = 0;
  pid_t rc = 0;
  // INFINITE is tested before the value is used as a time, since it is also the largest DWORD.
  if (milliseconds == INFINITE) {
    do {
      rc = ::waitpid(process.pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
  } else {
    do {
      rc = ::waitpid(process.pid_, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && milliseconds > 0) {
      bool ended = false;
      if (PollPidfd(process.pid_, milliseconds, ended)) {
        if (!ended) return WAIT_TIMEOUT;
      } else {
        // No pidfd: look again every few milliseconds until the time is up.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (rc == 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          rc = ::waitpid(process.pid_, &status, WNOHANG);
        }
        if (rc == 0) return WAIT_TIMEOUT;
      }
      // The pidfd reported the end but nothing has been collected, so this wait returns at once
      // with the status. After the polling loop rc is already nonzero and this is skipped.
      if (rc == 0) {
        do {
          rc = ::waitpid(process.pid_, &status, 0);
        } while (rc < 0 && errno == EINTR);
      }
    }
  }
  // Reached with a limit of 0, which makes the call a single look without waiting.
  if (rc == 0) return WAIT_TIMEOUT;
  if (rc < 0) {
    last_error = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  process.reaped_ = true;
  if (WIFEXITED(status)) {
    process.exit_code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // The shells' convention for death by a signal: SIGKILL, number 9, gives 137.
    process.exit_code_ = 128 + WTERMSIG(status);
  }
  return WAIT_OBJECT_0;
}

// Replaces both values together; calling it without variables also drops those set earlier.
void OpenLinksAs(std::optional<uid_t> uid, std::vector<std::string> environment) {
  std::lock_guard<std::mutex> lock(link_user_mutex);
  link_uid = uid;
  link_environment = std::move(environment);
}

bool ShellExecuteEx(ShellExecuteInfo& info) {
  // Releases a process left from an earlier use of `info`, so that after a failure hProcess can't
  // be taken for the new one.
  info.hProcess.Close();
  // StartsWithNoCase tests only a prefix, so the length check is what rejects a verb such as
  // "opener".
  const bool open_verb =
      info.lpVerb.empty() || (info.lpVerb.size() == 4 && StartsWithNoCase(info.lpVerb, "open"));
  if (!open_verb) return Fail(ERROR_NO_ASSOCIATION);
  if (info.lpFile.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  if (IsLink(info.lpFile)) {
    if (!OpenLink(info.lpFile)) return false;
    last_error = ERROR_SUCCESS;
    return true;
  }

  const std::optional<fs::path> program = FindProgram(info.lpFile);
  if (!program) return Fail(ERROR_FILE_NOT_FOUND);
  std::error_code ec;
  // Needed for names with a slash, which FindProgram accepts as soon as they exist. A directory
  // would pass the X_OK test, hence the separate check.
  if (fs::is_directory(*program, ec) || ::access(program->c_str(), X_OK) != 0) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (!info.lpDirectory.empty() && !fs::is_directory(info.lpDirectory, ec)) {
    return Fail(ERROR_DIRECTORY);
  }
  const pid_t pid =
      Spawn(*program, SplitCommandLine(info.lpParameters), info.lpDirectory, info.nShow == SW_HIDE);
  if (pid < 0) return false;
  ProcessHandle started(pid);
  // Without the mask, `started` closes at the end of this function and the program runs on, reaped
  // when it ends.
  if (info.fMask & SEE_MASK_NOCLOSEPROCESS) info.hProcess = std::move(started);
  last_error = ERROR_SUCCESS;
  return true;
}

std::intptr_t ShellExecute(std::string_view verb, std::string_view file,
                           std::string_view parameters, std::string_view directory, int show) {
  ShellExecuteInfo info;
  info.lpVerb = std::string(verb);
  info.lpFile = std::string(file);
  info.lpParameters = std::string(parameters);
  info.lpDirectory = std::string(directory);
  info.nShow = show;
  // Callers only compare the result with 32, so any larger number means success.
  if (ShellExecuteEx(info)) return 42;
  constexpr std::intptr_t kSeErrNoAssoc = 31;
  // Only codes up to 32 may be returned as they are. ERROR_DIRECTORY, for one, is 267 and would
  // read as success, so it becomes ERROR_FILE_NOT_FOUND.
  switch (GetLastError()) {
    case ERROR_NO_ASSOCIATION:
      return kSeErrNoAssoc;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_NOT_ENOUGH_MEMORY:
      return GetLastError();
    default:
      return ERROR_FILE_NOT_FOUND;
  }
}

// One pass over the text with a quoted flag for each argument. A pair of quotes with nothing
// between them yields an empty argument, and an unclosed quote runs to the end of the string.
std::vector<std::string> SplitCommandLine(std::string_view parameters) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = parameters.size();
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    while (i < n && is_blank(parameters[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !is_blank(parameters[i]))) {
      const char c = parameters[i];
      if (c == '\\') {
        std::size_t slashes = 0;
        while (i < n && parameters[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && parameters[i] == '"') {
          // For a\\"b c" the two backslashes give one and the quote then opens a group, so the
          // argument is a\b c. For a\"b the single backslash gives none and the quote is literal:
          // a"b.
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even count leaves the quote to the next round, where it delimits.
        } else {
          arg.append(slashes, '\\');
        }
      } else if (c == '"') {
        // Inside quotes, a doubled quote adds one and the group stays open: "a""b" becomes a"b.
        if (quoted && i + 1 < n && parameters[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += c;
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::optional<fs::path> FindProgram(std::string_view file) {
  const std::string name(file);
  if (std::optional<fs::path> found = FindExactly(name)) return found;
  constexpr std::string_view kExe = ".exe";
  // The exact name was tried first, so a file really called tool.exe wins over tool. The length
  // test keeps a bare ".exe" from turning into an empty name.
  if (name.size() > kExe.size() &&
      StartsWithNoCase(std::string_view(name).substr(name.size() - kExe.size()), kExe)) {
    return FindExactly(name.substr(0, name.size() - kExe.size()));
  }
  return std::nullopt;
}

fs::path ToolFolder() {
  {
    std::lock_guard lock(tool_folder_mutex);
    if (!tool_folder_override.empty()) return tool_folder_override;
  }
  // Installed, a program lives in the program folder P/lib/quillet and the tools in P/bin.
  const fs::path folder = ExecutableFolder();
  // A program running from any other folder, such as a build tree, has no tool folder, and
  // FindExactly moves on to PATH.
  if (folder.filename() != "quillet") return {};
  return (folder / QUILLET_TOOLS_FROM_PROGRAM).lexically_normal();
}

// An empty path removes the override, and ToolFolder works from the program's own location again.
void SetToolFolderForTesting(const fs::path& folder) {
  std::lock_guard lock(tool_folder_mutex);
  tool_folder_override = folder;
}

bool RunHiddenAndWait(std::string_view file, std::string_view parameters, DWORD milliseconds) {
  ShellExecuteInfo info;
  // Without this mask no handle comes back and there would be nothing to wait on.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = "open";
  info.lpFile = std::string(file);
  info.lpParameters = std::string(parameters);
  info.nShow = SW_HIDE;
  if (!ShellExecuteEx(info)) return false;
  // Not valid for a link, which is started without a handle; the function then returns true
  // without waiting.
  if (info.hProcess.valid()) {
    WaitForSingleObject(info.hProcess, milliseconds);
    CloseHandle(info.hProcess);
  }
  return true;
}

}  // namespace platform::shell
