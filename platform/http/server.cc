/*
 * Runs the server from activation to shutdown. Activate copies the settings into a new Running and
 * opens the listening sockets; Running then gives every loop thread a listener on a duplicate of
 * each socket. Listeners, sessions and the handler pool work from the one ServerContext it holds.
 * Stopping follows their dependence: connections are closed and awaited while loops and pool still
 * run, and only then do the threads end.
 */
#include "platform/http/server.h"

// Boost 1.74 with GCC 12 needs <utility> ahead of Asio and Beast.
#include <utility>
// (kept apart so that include sorting leaves it first)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/http/listen_list.h"
#include "platform/http/listener.h"
#include "platform/http/session.h"
#include "platform/http/tls_session.h"

namespace platform::http {

namespace asio = boost::asio;

namespace {

// Descriptors left for the handlers' files and the log when the connection bound is lowered to
// the process's descriptor limit.
constexpr std::size_t kReservedDescriptors = 64;

// The bounds as the process allows them.
ServerLimits EffectiveLimits(ServerLimits limits) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const auto soft = static_cast<std::size_t>(files.rlim_cur);
    // With a soft limit of 1024 the bound is at most 1024 - 64 = 960; with 100, too small to spare
    // the reserve, it is half, 50.
    const std::size_t room =
        soft > 2 * kReservedDescriptors ? soft - kReservedDescriptors : soft / 2;
    limits.max_connections = std::min(limits.max_connections, room);
  }
  limits.max_connections = std::max<std::size_t>(limits.max_connections, 1);
  limits.max_connections_per_address = std::max<std::size_t>(limits.max_connections_per_address, 1);
  if (limits.loop_threads == 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Counts the processors the calling thread may run on, not those of the machine. A failed call
    // counts as 1, which the clamp raises to 2; 16 processors give 8 loops.
    const int count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    limits.loop_threads = static_cast<std::size_t>(std::clamp(count, 2, 8));
  }
  return limits;
}

// A listening socket, non-blocking, or the reason there is none.
struct Listening {
  int fd = -1;
  int family = AF_INET;
  std::uint16_t port = 0;
};

// On success the caller owns the descriptor; on failure the result has fd -1 and `error` holds the
// reason.
Listening Listen(const std::string& text, std::uint16_t port, std::string& error) {
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(text, ec);
  if (ec) {
    error = "Invalid IP address: " + text;
    return {};
  }
  sockaddr_storage storage{};
  socklen_t length = 0;
  Listening l;
  if (address.is_v4()) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&in.sin_addr, bytes.data(), bytes.size());
    length = sizeof in;
    l.family = AF_INET;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(&in6.sin6_addr, bytes.data(), bytes.size());
    in6.sin6_scope_id = address.to_v6().scope_id();
    length = sizeof in6;
    l.family = AF_INET6;
  }
  l.fd = ::socket(l.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  bool ok = l.fd >= 0 && ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  // An IPv6 socket takes IPv6 alone: IPv4 has a socket of its own, so both can be listed apart.
  if (ok && l.family == AF_INET6) {
    ok = ::setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
  }
  ok = ok && ::bind(l.fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
       ::listen(l.fd, SOMAXCONN) == 0;
  if (ok) {
    socklen_t size = sizeof storage;
    // For port 0 the kernel has chosen the port, so it is read back from the bound socket.
    ok = ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&storage), &size) == 0;
    l.port = ntohs(l.family == AF_INET ? reinterpret_cast<sockaddr_in&>(storage).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
  }
  if (!ok) {
    error =
        "Could not bind socket " + text + ":" + std::to_string(port) + ": " + std::strerror(errno);
    if (l.fd >= 0) ::close(l.fd);
    return {};
  }
  return l;
}

// sendfile takes no MSG_NOSIGNAL flag, so sending a file to a client that has gone would raise
// SIGPIPE, whose default action ends the process. With the signal blocked on the loop's thread the
// call just fails with EPIPE.
void BlockSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace

// One event loop: a thread, its io_context and its listener on each listening socket.
struct Loop {
  asio::io_context ioc{1};
  // Keeps run() from returning while no listener or session has anything pending; Stop releases
  // it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<std::shared_ptr<Listener>> listeners;
  std::thread thread;
  const std::string* event_source = nullptr;

  void Run() {
    BlockSigpipe();
    // An error that escapes a step is the event log's; the loop goes on with the next one.
    bool ended = false;
    while (!ended) {
      // `ended` turns true only when run() returns normally, once the guard is released and no
      // work is left. An exception leaves it false and run() is entered again, which needs no
      // restart() because the context was not stopped.
      RunReported(*event_source, "a turn of the event loop", [&] {
        ioc.run();
        ended = true;
      });
    }
  }
};

// What exists only while the server is active. Once Start has launched the threads, Stop must run
// before destruction, because destroying a joinable std::thread ends the process.
struct HttpServer::Running {
  Running(const Handler& handler, const WithoutWaiting& without_waiting, const ServerLimits& limits,
          const ClientNetworks& networks, const RefusedClient& refused,
          std::shared_ptr<asio::ssl::context> tls, const std::string& event_source)
      : context(handler, without_waiting, limits, networks, refused, std::move(tls), event_source) {
  }
  ~Running() {
    for (int fd : listening) ::close(fd);
  }

  // Declared ahead of `loops`, hence destroyed after them: listeners and queued sessions hold
  // references to it.
  ServerContext context;
  std::vector<int> listening;
  std::vector<int> families;
  std::vector<std::unique_ptr<Loop>> loops;

  void Start() {
    for (std::size_t i = 0; i < context.limits.loop_threads; ++i) {
      auto loop = std::make_unique<Loop>();
      loop->event_source = &context.event_source;
      for (std::size_t k = 0; k < listening.size(); ++k) {
        // A duplicate shares the original's open socket, non-blocking mode included, yet is closed
        // separately. Two sockets and four loops need 8 duplicates beside the 2 originals, which
        // the destructor closes. No thread runs yet, so a failure here can simply unwind.
        const int fd = ::fcntl(listening[k], F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("Could not listen: out of descriptors");
        loop->listeners.push_back(std::make_shared<Listener>(context, loop->ioc, fd, families[k]));
      }
      loops.push_back(std::move(loop));
    }
    context.table.OnRoomMade([this] {
      for (auto& loop : loops) {
        for (auto& listener : loop->listeners) listener->Resume();
      }
    });
    for (auto& loop : loops) {
      for (auto& listener : loop->listeners) {
        asio::post(loop->ioc, [listener] { listener->Start(); });
      }
      Loop* l = loop.get();
      loop->thread = std::thread([l] { l->Run(); });
    }
  }

  void Stop() {
    // Set before the rest: a session that begins after the eviction pass below sees it in
    // Session::Start and closes itself.
    context.closing = true;
    for (auto& loop : loops) {
      asio::post(loop->ioc, [l = loop.get()] {
        for (auto& listener : l->listeners) listener->Stop();
      });
    }
    // Each closes on its loop, except one in its handler, which closes once that returns.
    for (auto& member : context.table.Everyone()) member->Evict();
    // Sessions leave the table by closing on their loops, and one in a pool handler only after the
    // handler's end is posted back, so loops and pool must still be working here. Called from a
    // handler, this would wait for that handler itself.
    context.table.WaitUntilEmpty();
    context.pool.Stop();
    for (auto& loop : loops) loop->work.reset();
    for (auto& loop : loops) {
      if (loop->thread.joinable()) loop->thread.join();
    }
    // Sessions still queued on a loop (none counted) go with it.
    loops.clear();
  }
};

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() { Deactivate(); }

void HttpServer::OnCommandGet(Handler handler) { handler_ = std::move(handler); }

void HttpServer::AnswersWithoutWaiting(WithoutWaiting without_waiting) {
  without_waiting_ = std::move(without_waiting);
}

void HttpServer::ClearBindings() { bindings_.clear(); }

void HttpServer::AddBinding(const std::string& address, std::uint16_t port) {
  bindings_.push_back({address, port});
}

bool HttpServer::Active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::uint16_t HttpServer::BoundPort() const {
  std::lock_guard lock(mutex_);
  return bound_port_;
}

void HttpServer::SetActive(bool active) {
  // Held through the whole start or stop, while mutex_ is taken only briefly, so Active and
  // BoundPort do not block during a long shutdown.
  std::lock_guard activation(activation_mutex_);
  if (active) {
    Activate();
  } else {
    Deactivate();
  }
}

std::vector<HttpServer::Binding> HttpServer::EffectiveBindings() const {
  std::vector<Binding> bindings = bindings_;
  if (bindings.empty()) bindings.push_back({"0.0.0.0", default_port_});
  // On a machine with an IP listen list, "every address" means the listed addresses.
  const bool every = std::any_of(bindings.begin(), bindings.end(),
                                 [](const Binding& b) { return b.address == "0.0.0.0"; });
  const auto listen_list = every ? MachineListenList() : std::vector<std::string>();
  std::vector<Binding> effective;
  for (const Binding& b : bindings) {
    if (b.address != "0.0.0.0") {
      effective.push_back(b);
    } else if (!listen_list.empty()) {
      for (std::size_t i = 0; i < listen_list.size(); ++i) {
        // Only entries after the first ask to share a port, so with port 0 the first lets the
        // system choose.
        effective.push_back({listen_list[i], b.port, i > 0});
      }
    } else {
      effective.push_back(b);
      // Where the machine has no IPv6, IPv4 alone.
      effective.push_back({"::", b.port, true, true});
    }
  }
  return effective;
}

void HttpServer::Activate() {
  {
    std::lock_guard lock(mutex_);
    if (active_) return;
  }
  // The settings are copied here, so later setter calls wait for the next activation. The TLS
  // context is made before any socket opens.
  auto running =
      std::make_unique<Running>(handler_, without_waiting_, EffectiveLimits(limits_), networks_,
                                refused_, tls_ ? MakeTlsContext(*tls_) : nullptr, event_source_);
  std::uint16_t first_port = 0;
  for (Binding b : EffectiveBindings()) {
    // Bindings that stand for one "every address" binding share the port the first one got.
    if (b.port == 0 && b.same_port_as_previous && !running->listening.empty()) {
      b.port = first_port;
    }
    std::string error;
    const Listening l = Listen(b.address, b.port, error);
    if (l.fd < 0) {
      // A binding that is not optional ends the activation: the exception destroys `running`,
      // which closes the sockets opened so far, and active_ stays false.
      if (b.optional) continue;
      throw std::runtime_error(error);
    }
    if (running->listening.empty()) first_port = l.port;
    running->listening.push_back(l.fd);
    running->families.push_back(l.family);
  }
  running->Start();
  std::lock_guard lock(mutex_);
  running_ = std::move(running);
  bound_port_ = first_port;
  active_ = true;
}

void HttpServer::Deactivate() {
  std::unique_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    if (!active_) return;
    // Taken out under the lock but stopped outside it; active_ stays true until the connections
    // are closed and the threads joined.
    running = std::move(running_);
  }
  running->Stop();
  running.reset();
  std::lock_guard lock(mutex_);
  bound_port_ = 0;
  active_ = false;
}

}  // namespace platform::http
