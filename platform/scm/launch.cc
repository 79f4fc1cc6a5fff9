/*
 * Turns the calling process's request into a detached service process that already holds its lock,
 * listening socket and ready pipe. The argument and environment arrays are built first, then two
 * forks separate the service from the caller, and the grandchild arranges descriptors 0 to 5 and
 * executes the program. Failures up to the second fork reach the caller as exceptions; later ones
 * travel over the ready pipe, which the caller must read.
 */
#include "platform/scm/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win_error.h"

namespace platform::scm {

namespace {

// Only async-signal-safe calls from here on: the caller may have other threads.
[[noreturn]] void ExecChild(char* const* argv, char* const* envp, int lock_fd, int listen_fd,
                            int ready_fd, const char* output) {
  // A blocked mask and ignored signals survive execve, so the service would otherwise inherit them
  // from its starter.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  // Captures ready_fd by reference, so a report goes to wherever the pipe currently is as the
  // descriptors move. Errno 2 is sent as 'E', 2, 0, 0, 0.
  auto fail = [&ready_fd](int err) {
    char msg[1 + sizeof(int)];
    msg[0] = kReadyExecFailed;
    for (unsigned i = 0; i < sizeof(int); ++i) msg[1 + i] = static_cast<char>(err >> (8 * i));
    ssize_t ignored = write(ready_fd, msg, sizeof msg);
    (void)ignored;
    _exit(127);
  };
  // Move the three channel descriptors out of the way of 0..5 first, then into place.
  int fds[3] = {lock_fd, listen_fd, ready_fd};
  // Without this, a listen_fd that happened to be 3 would be closed when the lock is put there.
  for (int& fd : fds) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (moved < 0) fail(errno);
    fd = moved;
  }
  ready_fd = fds[2];
  const int null_fd = open("/dev/null", O_RDONLY);
  const int out_fd = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (null_fd < 0) fail(errno);
  dup2(null_fd, 0);
  if (out_fd >= 0) {
    dup2(out_fd, 1);
    dup2(out_fd, 2);
  } else {
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  // dup2 leaves close-on-exec off on the new descriptors, so 3, 4 and 5 survive the exec.
  if (dup2(fds[0], kChannelLockFd) < 0 || dup2(fds[1], kChannelListenFd) < 0 ||
      dup2(fds[2], kChannelReadyFd) < 0) {
    fail(errno);
  }
  ready_fd = kChannelReadyFd;
  syscall(SYS_close_range, kChannelReadyFd + 1, ~0U, 0);
  if (chdir("/") != 0) fail(errno);
  umask(022);
  {
    // The caller never sees the grandchild's id from fork, so it is sent here, low byte first:
    // 4660 becomes 'P', 0x34, 0x12, 0, 0.
    const int pid = getpid();
    char msg[1 + sizeof(int)];
    msg[0] = kReadyProcessId;
    for (unsigned i = 0; i < sizeof(int); ++i) msg[1 + i] = static_cast<char>(pid >> (8 * i));
    ssize_t ignored = write(ready_fd, msg, sizeof msg);
    (void)ignored;
  }
  execve(argv[0], argv, envp);
  fail(errno);
  _exit(127);
}

}  // namespace

void LaunchDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    std::string_view service_key, int lock_fd, int listen_fd, int ready_fd,
                    const std::filesystem::path& output) {
  if (argv.empty()) throw SystemError(ERROR_FILE_NOT_FOUND);
  // Everything the child needs is built before the fork.
  std::vector<std::string> env_strings = env;
  env_strings.push_back(std::string(kChannelServiceVar) + "=" + std::string(service_key));
  env_strings.push_back(std::string(kChannelFdsVar) + "=" + std::to_string(kChannelLockFd) + "," +
                        std::to_string(kChannelListenFd) + "," + std::to_string(kChannelReadyFd));
  // These pointers refer into argv and env_strings, which must stay unchanged until the fork.
  std::vector<char*> argv_ptrs, env_ptrs;
  for (const auto& a : argv) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
  argv_ptrs.push_back(nullptr);
  for (const auto& e : env_strings) env_ptrs.push_back(const_cast<char*>(e.c_str()));
  env_ptrs.push_back(nullptr);
  const std::string output_path = output.string();

  const pid_t child = fork();
  if (child < 0) throw SystemError(ErrnoToWinError(errno));
  if (child == 0) {
    setsid();
    const pid_t grandchild = fork();
    if (grandchild < 0) _exit(1);
    if (grandchild > 0) _exit(0);
    ExecChild(argv_ptrs.data(), env_ptrs.data(), lock_fd, listen_fd, ready_fd, output_path.c_str());
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Covers only the middle process, which exits 1 when the second fork fails.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw SystemError(ERROR_SERVICE_NO_THREAD);
  }
}

}  // namespace platform::scm
