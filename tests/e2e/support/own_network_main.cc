// Runs a test program in a network namespace of its own, with only loopback up, so that a test
// that needs a fixed port (the default web port) neither meets nor disturbs what the machine
// runs on it. Usage: own_network PROGRAM ARGS...
//
// As root the namespace is made directly; otherwise in a user namespace of its own, where the
// caller keeps its user and group ids. Where neither is allowed (a container without the rights)
// the test is not run: the program says why and exits 77, which ctest reports as skipped. Listing
// a GoogleTest program's tests needs no network, so that still runs.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kSkipped = 77;

bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Enters a new network namespace; on failure `why` says what refused it.
bool EnterOwnNetwork(std::string& why) {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  const int direct = errno;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    why = std::string("unshare: ") + std::strerror(direct) +
          "; with a user namespace: " + std::strerror(errno);
    return false;
  }
  // The same ids inside as outside, so files the test makes belong to the caller.
  if (!WriteProcFile("/proc/self/setgroups", "deny") ||
      !WriteProcFile("/proc/self/uid_map",
                     std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !WriteProcFile("/proc/self/gid_map",
                     std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    why = std::string("cannot map the user into the new user namespace: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// A new namespace's loopback is down.
bool LoopbackUp(std::string& why) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!ok) why = std::string("bringing loopback up: ") + std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: own_network PROGRAM ARGS...\n");
    return 2;
  }
  bool listing = false;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) listing = true;
  }
  std::string why;
  if (!listing && !(EnterOwnNetwork(why) && LoopbackUp(why))) {
    std::printf(
        "skipped: this test listens on a fixed port, so it runs in a network namespace of its "
        "own, and none can be made here (%s). Run the tests as root, or allow unprivileged user "
        "namespaces (sysctl kernel.unprivileged_userns_clone=1).\n",
        why.c_str());
    return kSkipped;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "own_network: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
