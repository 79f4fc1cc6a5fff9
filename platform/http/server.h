// The HTTP server component: one listening thread, one thread per connection (at most
// max_connections at once), one request per connection, every reply closing its connection.
// Built on Boost.Beast.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/message.h"

namespace platform::http {

// Runs on the connection's thread. An exception that escapes it becomes a 500 reply.
using Handler = std::function<void(const Request&, Response&)>;

// What the server allows a client. Read when the server is activated.
struct ServerLimits {
  // Connection threads at once; further connections wait in the listen backlog.
  std::size_t max_connections = 128;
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

  void ClearBindings();
  // An IPv4 address in dotted-decimal text and a port; 0 lets the system choose one.
  void AddBinding(const std::string& ipv4, std::uint16_t port);
  // The port used when there are no bindings (on 0.0.0.0).
  void SetDefaultPort(std::uint16_t port) { default_port_ = port; }

  void SetLimits(const ServerLimits& limits) { limits_ = limits; }
  const ServerLimits& Limits() const { return limits_; }

  // true: listens on every binding and starts the listening thread; throws std::runtime_error when
  // it cannot listen (the server then stays inactive). false: stops listening and closes the open
  // connections, returning when their threads have ended. Not to be called from a handler.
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
  struct Listener;
  struct Worker;

  void Activate();
  void Deactivate();
  void ListenLoop();
  void Dispatch(int fd);
  void WorkerLoop(Worker& worker);
  void RunConnection(Worker& worker, int fd);

  Handler handler_;
  std::vector<Binding> bindings_;
  std::uint16_t default_port_ = 8001;
  ServerLimits limits_;

  // Guards the members below, shared by the caller, the listening thread and the workers.
  mutable std::mutex mutex_;
  std::condition_variable changed_;     // a connection ended, or stopping
  std::condition_variable work_ready_;  // a connection is queued, or stopping
  bool active_ = false;
  bool stopping_ = false;
  std::uint16_t bound_port_ = 0;
  std::unique_ptr<Listener> listener_;
  std::thread listen_thread_;
  // Connection threads are kept for the next connection once theirs ends (creating and ending a
  // thread per connection costs more than the request); each serves one connection at a time.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t idle_workers_ = 0;
  std::list<int> queued_;      // accepted sockets not yet taken by a worker
  std::size_t in_flight_ = 0;  // queued or being served
  // Serialises SetActive calls from different threads.
  std::mutex activation_mutex_;
};

}  // namespace platform::http
