#include "platform/scm/dispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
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
// How long a control connection may take to send its request, and how many may be waiting at
// once.
constexpr int kRequestTimeoutMs = 5000;
constexpr std::size_t kMaxPendingRequests = 64;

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

// A peer may send controls when it is root, the service's own user or the database's owner.
bool PeerMayControl(int conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
         PeerAllowed(cred.uid, ::geteuid(), db::DatabaseOwner());
}

// Sends the reply of one request; a peer that cannot take 40 bytes at once on a fresh
// connection is not waited for.
void SendReply(int conn, DWORD result, const ServiceStatusProcess& status) {
  const auto reply = channel::EncodeReply(result, status);
  ssize_t ignored = ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

// Checks a control code against the status and hands it to the handler. Runs on the dispatcher
// thread only, so controls reach the handler one at a time, each checked against the status the
// one before it left.
void ServeControl(Dispatcher& d, int conn, DWORD control) {
  DWORD result;
  HandlerFunction handler;
  {
    std::lock_guard lock(d.mu);
    result = CheckControl(d.status, control);
    if (result == ERROR_SUCCESS) handler = d.handler;
  }
  if (result == ERROR_SUCCESS && handler) handler(control);
  ServiceStatusProcess status;
  {
    std::lock_guard lock(d.mu);
    status = d.status;
  }
  SendReply(conn, result, status);
}

// A control connection that has not yet sent its whole request.
struct PendingRequest {
  platform::UniqueFd fd;
  std::array<std::uint8_t, channel::kRequestSize> bytes{};
  std::size_t got = 0;
  std::chrono::steady_clock::time_point deadline;
};

// Takes every connection waiting on the listening socket. A peer that may not control is
// answered at once, before anything is read from it.
void AcceptAll(int listen_fd, std::deque<PendingRequest>& pending) {
  for (;;) {
    const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: none left; anything else: try again at the next wake-up
    }
    platform::UniqueFd fd(conn);
    if (!PeerMayControl(conn)) {
      SendReply(conn, ERROR_ACCESS_DENIED, ServiceStatusProcess{});
      continue;
    }
    // The oldest connection that still has not sent its request makes room for the new one.
    if (pending.size() >= kMaxPendingRequests) pending.pop_front();
    PendingRequest request;
    request.fd = std::move(fd);
    request.deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    pending.push_back(std::move(request));
  }
}

// Reads what has arrived of a request; true when the connection is done with (answered, closed
// by the peer or failed).
bool ReadRequest(Dispatcher& d, PendingRequest& request) {
  for (;;) {
    const ssize_t r = ::recv(request.fd.get(), request.bytes.data() + request.got,
                             request.bytes.size() - request.got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    if (r == 0) return true;
    request.got += static_cast<std::size_t>(r);
    if (request.got == request.bytes.size()) {
      ServeControl(d, request.fd.get(), channel::DecodeRequest(request.bytes));
      return true;
    }
  }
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
// until it returns. Connections are served side by side from one poll loop, each with its own
// time limit, so an idle or slow peer never holds up another's control.
void RunServiceMain(Dispatcher& d, const ServiceTableEntry& entry, int listen_fd) {
  Fd done(::eventfd(0, EFD_CLOEXEC));
  if (done.get() < 0) return;
  const int flags = ::fcntl(listen_fd, F_GETFL);
  if (flags >= 0) ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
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
  std::deque<PendingRequest> pending;
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(pending, [now](const PendingRequest& r) { return r.deadline <= now; });
    int timeout_ms = -1;
    // Every request has the same time limit from its acceptance, so the oldest expires first.
    if (!pending.empty()) {
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(pending.front().deadline - now).count());
    }
    fds.assign({{listen_fd, POLLIN, 0}, {done.get(), POLLIN, 0}});
    for (const auto& r : pending) fds.push_back({r.fd.get(), POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) break;
    // Requests first: a connection accepted now may push the oldest one out.
    std::deque<PendingRequest> still_open;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (fds[2 + i].revents == 0 || !ReadRequest(d, pending[i])) {
        still_open.push_back(std::move(pending[i]));
      }
    }
    pending = std::move(still_open);
    if (fds[0].revents & POLLIN) AcceptAll(listen_fd, pending);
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
