// The HTTP server component: one request per connection, every reply closing its connection.
// Requests are read and replies written in an event loop, so a slow or idle client costs a socket
// and a little memory, not a thread; only a complete request is handed to a pool of threads that
// runs the handler, unless the handler answers it without waiting, when the loop thread that read
// it answers it. Built on Boost.Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/message.h"

namespace platform::http {

// Runs on a thread of the handler pool, so it may block, unless the request is one the server was
// told is answered without waiting (see AnswersWithoutWaiting). An exception that escapes it
// becomes a 500 reply.
using Handler = std::function<void(const Request&, Response&)>;

// Tells, from a complete request, whether the handler answers it without waiting on anything
// (another thread, a lock held for long, the network). Such a request may be handled on the
// event-loop thread that read it, sparing the hand-off to the pool; one loop thread always stays
// free of handlers, so a request that does wait after all delays no other connection.
using WithoutWaiting = std::function<bool(const Request&)>;

// What the server allows a client. Read when the server is activated.
struct ServerLimits {
  // Open connections at once (lowered to what the process's descriptor limit leaves room for). At
  // the bound the oldest connection that has not yet sent a whole request is closed to make room;
  // when every open connection has sent its request, further clients wait in the listen backlog.
  std::size_t max_connections = 4096;
  // Open connections from one client address. When an address reaches it, its oldest connection
  // that has not yet sent a whole request is closed to make room; when there is none, the new
  // connection is closed at once.
  std::size_t max_connections_per_address = 64;
  // Threads that run the handler at once; a complete request waits for a free one.
  std::size_t handler_threads = 128;
  // Threads of the event loop; 0: one per processor the process may run on (at most 4), and one
  // more that never runs a handler.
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

  void ClearBindings();
  // An IPv4 address in dotted-decimal text and a port; 0 lets the system choose one.
  void AddBinding(const std::string& ipv4, std::uint16_t port);
  // The port used when there are no bindings (on 0.0.0.0).
  void SetDefaultPort(std::uint16_t port) { default_port_ = port; }

  void SetLimits(const ServerLimits& limits) { limits_ = limits; }
  const ServerLimits& Limits() const { return limits_; }

  // true: listens on every binding and starts the event loop; throws std::runtime_error when it
  // cannot listen (the server then stays inactive). false: stops listening and closes the open
  // connections, returning once every running handler has returned. Not to be called from a
  // handler.
  void SetActive(bool active);
  bool Active() const;
  // The port of the first binding as bound (the chosen one for port 0); 0 while inactive.
  std::uint16_t BoundPort() const;

 private:
  struct Binding {
    std::string ipv4;
    std::uint16_t port;
    bool same_port_as_previous = false;  // one of several addresses standing for 0.0.0.0
  };
  struct Loop;

  void Activate();
  void Deactivate();

  Handler handler_;
  WithoutWaiting without_waiting_;
  std::vector<Binding> bindings_;
  std::uint16_t default_port_ = 8001;
  ServerLimits limits_;

  // Guards the members below against Active and BoundPort on other threads.
  mutable std::mutex mutex_;
  bool active_ = false;
  std::uint16_t bound_port_ = 0;
  std::unique_ptr<Loop> loop_;
  // Serialises SetActive calls from different threads.
  std::mutex activation_mutex_;
};

}  // namespace platform::http
