#include "platform/scm/dispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/scm/channel.h"
#include "platform/scm/database.h"
#include "platform/scm/launch.h"
#include "platform/scm/status_logic.h"
#include "platform/unique_fd.h"

namespace platform::scm {

namespace {

constexpr std::uintptr_t kHandleValue = 1;  // one service per process
constexpr int kRequestTimeoutMs = 5000;

// The one service this process runs.
struct Dispatcher {
  std::mutex mu;
  bool active = false;
  bool managed = false;
  std::string key;
  std::string name;
  HandlerFunction handler;
  ServiceStatusProcess status;
};

Dispatcher& TheDispatcher() {
  static Dispatcher d;
  return d;
}

struct Channel {
  std::string key;
  int lock_fd, listen_fd, ready_fd;
};

bool SameFile(int fd, const std::filesystem::path& path) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// The channel the manager handed this process, or nothing when it was started otherwise.
std::optional<Channel> TakeChannel() {
  const char* service = std::getenv(kChannelServiceVar);
  const char* fds = std::getenv(kChannelFdsVar);
  if (service == nullptr || fds == nullptr || *service == '\0') return std::nullopt;
  Channel c{service, -1, -1, -1};
  if (std::sscanf(fds, "%d,%d,%d", &c.lock_fd, &c.listen_fd, &c.ready_fd) != 3) {
    return std::nullopt;
  }
  for (int fd : {c.lock_fd, c.listen_fd, c.ready_fd}) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return std::nullopt;
  }
  // The lock must be this service's lock in this machine's database, held by us.
  if (!ValidServiceName(c.key) || !SameFile(c.lock_fd, db::LockPath(c.key))) return std::nullopt;
  ::unsetenv(kChannelServiceVar);
  ::unsetenv(kChannelFdsVar);
  for (int fd : {c.lock_fd, c.listen_fd, c.ready_fd}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return c;
}

void Report(Dispatcher& d) {
  // Called with d.mu held.
  if (!d.managed) return;
  try {
    db::WriteStatus(d.key, d.status);
  } catch (const SystemError&) {
    // A status that cannot be recorded is the same as one not reported; the next report tries
    // again.
  }
}

// One control request from the channel: check the peer, the code, then hand it to the handler.
void ServeRequest(Dispatcher& d, int conn) {
  DWORD result = ERROR_SUCCESS;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      !PeerAllowed(cred.uid, ::geteuid(), db::DatabaseOwner())) {
    result = ERROR_ACCESS_DENIED;
  }
  std::array<std::uint8_t, channel::kRequestSize> request{};
  std::size_t got = 0;
  while (got < request.size()) {
    pollfd p{conn, POLLIN, 0};
    const int n = ::poll(&p, 1, kRequestTimeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const ssize_t r = ::recv(conn, request.data() + got, request.size() - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    got += static_cast<std::size_t>(r);
  }
  const DWORD control = channel::DecodeRequest(request);
  HandlerFunction handler;
  {
    std::lock_guard lock(d.mu);
    if (result == ERROR_SUCCESS) result = CheckControl(d.status, control);
    if (result == ERROR_SUCCESS) handler = d.handler;
  }
  if (result == ERROR_SUCCESS && handler) handler(control);
  ServiceStatusProcess status;
  {
    std::lock_guard lock(d.mu);
    status = d.status;
  }
  const auto reply = channel::EncodeReply(result, status);
  ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
}

using Fd = platform::UniqueFd;

// Makes this process the one that runs the service the channel is for, start pending.
void ClaimDispatcher(Dispatcher& d, const std::string& key) {
  auto config = db::ReadConfig(key);
  std::lock_guard lock(d.mu);
  if (d.active) throw SystemError(ERROR_SERVICE_ALREADY_RUNNING);
  d.active = true;
  d.managed = true;
  d.key = key;
  d.name = config ? config->name : key;
  d.status = ServiceStatusProcess{};
  d.status.dwServiceType = config ? config->service_type : SERVICE_WIN32_OWN_PROCESS;
  d.status.dwCurrentState = SERVICE_START_PENDING;
  d.status.dwProcessId = static_cast<DWORD>(::getpid());
  Report(d);
}

// Tells the starter we are connected, and closes our end of its pipe.
void TellStarterConnected(int ready_fd) {
  const char connected = kReadyConnected;
  ssize_t ignored = ::write(ready_fd, &connected, 1);
  (void)ignored;
  ::close(ready_fd);
}

// Runs the service's main on a thread of its own and serves control requests from the channel
// until it returns.
void RunServiceMain(Dispatcher& d, const ServiceTableEntry& entry, int listen_fd) {
  Fd done(::eventfd(0, EFD_CLOEXEC));
  if (done.get() < 0) return;
  const std::vector<std::string> args = {d.name};
  std::thread service_main([&entry, args, &done] {
    try {
      entry.service_main(args);
    } catch (...) {
    }
    const std::uint64_t one = 1;
    ssize_t w = ::write(done.get(), &one, sizeof one);
    (void)w;
  });
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {done.get(), POLLIN, 0}};
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN)) break;
    if (p[0].revents & POLLIN) {
      const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        ServeRequest(d, conn);
        ::close(conn);
      }
    }
  }
  service_main.join();
}

// Records the service as stopped unless it reported so itself (`found`: the process had a main
// for it), closes the channel and removes a service that was deleted while it ran.
void FinishService(Dispatcher& d, bool found) {
  bool delete_pending = false;
  {
    std::lock_guard lock(d.mu);
    if (d.status.dwCurrentState != SERVICE_STOPPED) {
      d.status = ServiceStatusProcess{};
      d.status.dwWin32ExitCode = found ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
      Report(d);
    }
    d.handler = nullptr;
    auto now = db::ReadConfig(d.key);
    delete_pending = now && now->delete_pending;
  }
  ::unlink(db::SocketPath(d.key).c_str());
  // A service deleted while it ran goes now that it has stopped.
  if (delete_pending) {
    try {
      db::RemoveServiceRecord(d.key);
    } catch (const SystemError&) {
    }
  }
}

}  // namespace

void StartServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table) {
  Dispatcher& d = TheDispatcher();
  auto channel = TakeChannel();
  if (!channel) throw SystemError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // The lock descriptor stays open (and the lock held) until the process ends.
  Fd listen(channel->listen_fd);

  const ServiceTableEntry* entry = nullptr;
  for (const auto& e : table) {
    if (ServiceKey(e.name) == channel->key) entry = &e;
  }
  ClaimDispatcher(d, channel->key);
  TellStarterConnected(channel->ready_fd);
  if (entry != nullptr) RunServiceMain(d, *entry, listen.get());
  FinishService(d, entry != nullptr);
}

void RunServiceWithoutManager(const ServiceTableEntry& entry) {
  Dispatcher& d = TheDispatcher();
  {
    std::lock_guard lock(d.mu);
    if (d.active) throw SystemError(ERROR_SERVICE_ALREADY_RUNNING);
    d.active = true;
    d.managed = false;
    d.key = ServiceKey(entry.name);
    d.name = entry.name;
    d.status.dwCurrentState = SERVICE_START_PENDING;
  }
  std::thread service_main([&entry] { entry.service_main({entry.name}); });
  service_main.join();
}

ServiceStatusHandle RegisterServiceCtrlHandler(std::string_view service_name,
                                               HandlerFunction handler) {
  Dispatcher& d = TheDispatcher();
  std::lock_guard lock(d.mu);
  if (!d.active || ServiceKey(service_name) != d.key) {
    throw SystemError(ERROR_SERVICE_DOES_NOT_EXIST);
  }
  d.handler = std::move(handler);
  return ServiceStatusHandle{kHandleValue};
}

void SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  if (handle.value != kHandleValue) throw SystemError(ERROR_INVALID_HANDLE);
  Dispatcher& d = TheDispatcher();
  std::lock_guard lock(d.mu);
  const DWORD pid = status.dwCurrentState == SERVICE_STOPPED ? 0 : static_cast<DWORD>(::getpid());
  static_cast<ServiceStatus&>(d.status) = status;
  d.status.dwProcessId = pid;
  Report(d);
}

}  // namespace platform::scm
