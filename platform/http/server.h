// The HTTP server component: one request per connection, every reply closing its connection.
// One event loop per processor reads requests and writes replies, so a slow or idle client costs
// a socket and a little memory, not a thread. A request the handler answers without waiting
// (files, GETPAR) is handled on the loop that read it; any other goes to a bounded pool of
// threads. Built on Boost.Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/client_networks.h"
#include "platform/http/message.h"

namespace platform::http {

// Runs on a thread of the handler pool, so it may block, unless the request is one the server was
// told is answered without waiting (see AnswersWithoutWaiting). An exception that escapes it
// becomes a 500 reply.
using Handler = std::function<void(const Request&, Response&)>;

// Tells, from a complete request, whether the handler answers it without waiting on anything
// (another thread, a lock held for long, the network). Such a request is handled on the event
// loop that read it, sparing the hand-off to the pool. Every loop waits for clients on every
// listening socket, so a loop held up by a handler that does wait after all delays only the
// connections it already has.
using WithoutWaiting = std::function<bool(const Request&)>;

// Told the address (as RemoteIP) of every client refused for being outside the client networks,
// once per refused request. Runs on an event loop, so it must not wait; RefusalNotices thins
// out what is logged.
using RefusedClient = std::function<void(const std::string& remote_ip)>;

// The files of a TLS server: a PEM certificate chain (the server's certificate first) and its
// PEM private key.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

// What the server allows a client. Read when the server is activated.
struct ServerLimits {
  // Open connections at once (lowered to what the process's descriptor limit leaves room for). At
  // the bound the connection that has waited longest for its request is closed to make room;
  // when every open connection has sent its request, further clients wait in the listen backlog.
  std::size_t max_connections = 4096;
  // Open connections from one client address. Beyond it, a new connection of that address closes
  // the one of its connections that has sent nothing whole for longest, if that has been so for
  // `stale_after`; with none such it is admitted all the same, unless the address's requests
  // occupy this many handler threads, when it is closed at once.
  std::size_t max_connections_per_address = 64;
  std::chrono::milliseconds stale_after{1000};
  // Threads that run the handler at once; a complete request waits for a free one.
  std::size_t handler_threads = 128;
  // Event loops, each a thread; 0: one per processor the process may run on, at least 2 (so one
  // is there while the other is held up), at most 8.
  std::size_t loop_threads = 0;
  // Request line plus headers; a longer head gets 431 and the connection is closed.
  std::size_t max_header_bytes = 16 * 1024;
  // A request body is read, for the handler, up to this size; a longer one gets 413.
  std::uint64_t max_body_bytes = 1024 * 1024;
  // Time from connecting to the first byte of the request.
  std::chrono::milliseconds idle_timeout{10000};
  // Time for the whole request (head and body) once its first byte has arrived.
  std::chrono::milliseconds read_timeout{20000};
  // Longest wait for the client to take one piece of the reply.
  std::chrono::milliseconds write_timeout{30000};
  // After an error reply, how long the client's unread input is drained before the connection is
  // closed, so that it receives the reply instead of a reset.
  std::chrono::milliseconds linger_timeout{1000};
  // File bodies are copied by the kernel (sendfile); false sends them through a buffer of ours,
  // which is also what happens where the file system cannot do it.
  bool use_sendfile = true;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // deactivates
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The handler for GET, POST, HEAD and DELETE requests; other methods get the empty reply
  // without it.
  // Like the bindings and the limits, taken when the server is activated.
  void OnCommandGet(Handler handler);
  // Which requests the handler answers without waiting; unset: none (every request goes to the
  // pool). Taken when the server is activated.
  void AnswersWithoutWaiting(WithoutWaiting without_waiting);

  // The networks whose clients are answered; every other client gets 403 for every request,
  // before any handler sees it. Default: everyone. Taken when the server is activated.
  void SetClientNetworks(ClientNetworks networks) { networks_ = std::move(networks); }
  void OnClientRefused(RefusedClient refused) { refused_ = std::move(refused); }
  // Every binding speaks TLS with these files (nothing: plain HTTP, the default). The files are
  // read when the server is activated; one that does not read makes the activation throw.
  void SetTls(std::optional<TlsFiles> files) { tls_ = std::move(files); }

  void ClearBindings();
  // An IPv4 address in dotted-decimal text or an IPv6 address in its usual text form, and a port;
  // 0 lets the system choose one. "0.0.0.0" stands for every address of both families: it
  // listens on the IPv6 wildcard too, where the machine has IPv6.
  void AddBinding(const std::string& address, std::uint16_t port);
  // The port used when there are no bindings (on every address).
  void SetDefaultPort(std::uint16_t port) { default_port_ = port; }

  void SetLimits(const ServerLimits& limits) { limits_ = limits; }
  // The event-log source under which errors that escape a handler or a step of the server are
  // reported (the program's). Taken when the server is activated.
  void SetEventSource(std::string source) { event_source_ = std::move(source); }
  const ServerLimits& Limits() const { return limits_; }

  // true: listens on every binding and starts the event loops; throws std::runtime_error when it
  // cannot listen (the server then stays inactive). false: stops listening and closes the open
  // connections, returning once every running handler has returned. Not to be called from a
  // handler.
  void SetActive(bool active);
  bool Active() const;
  // The port of the first binding as bound (the chosen one for port 0); 0 while inactive.
  std::uint16_t BoundPort() const;

 private:
  struct Binding {
    std::string address;
    std::uint16_t port;
    bool same_port_as_previous = false;  // one of several addresses standing for every address
    bool optional = false;               // the IPv6 wildcard beside 0.0.0.0
  };
  struct Running;

  void Activate();
  void Deactivate();
  // The bindings as they are listened on: every address replaced by the machine's listen list,
  // or by both wildcards.
  std::vector<Binding> EffectiveBindings() const;

  Handler handler_;
  WithoutWaiting without_waiting_;
  ClientNetworks networks_;
  RefusedClient refused_;
  std::optional<TlsFiles> tls_;
  std::vector<Binding> bindings_;
  std::uint16_t default_port_ = 8001;
  ServerLimits limits_;
  std::string event_source_ = "HttpServer";

  // Guards the members below against Active and BoundPort on other threads.
  mutable std::mutex mutex_;
  bool active_ = false;
  std::uint16_t bound_port_ = 0;
  std::unique_ptr<Running> running_;
  // Serialises SetActive calls from different threads.
  std::mutex activation_mutex_;
};

}  // namespace platform::http
