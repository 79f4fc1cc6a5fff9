#include "platform/http/server.h"

// Boost 1.74 with GCC 12 needs <utility> ahead of Asio and Beast.
#include <utility>
// (kept apart so that include sorting leaves it first)

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/http/listen_list.h"
#include "platform/http/request_decode.h"
#include "platform/http/wire_form.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kSendfileBytes = 1024 * 1024;
// Input drained after an error reply before the connection is dropped regardless.
constexpr std::size_t kMaxLingerBytes = 4 * 1024 * 1024;

struct OpResult {
  beast::error_code ec;
  std::size_t bytes = 0;
};

// Starts one asynchronous operation on the connection's own io_context and runs that context until
// the operation completes. Handlers posted from other threads (the close on deactivation) run here
// too, in order, so a close always reaches a pending or following operation.
template <class Start>
OpResult Await(asio::io_context& ioc, Start&& start) {
  OpResult result;
  bool done = false;
  start([&](beast::error_code ec, std::size_t n) {
    result.ec = ec;
    result.bytes = n;
    done = true;
  });
  ioc.restart();
  while (!done) {
    if (ioc.run_one() == 0) {
      result.ec = asio::error::operation_aborted;
      break;
    }
  }
  return result;
}

void SetCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool IsHttpParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

// Waits until the socket takes more bytes; false on the write time-out or a closed socket.
bool WaitWritable(asio::io_context& ioc, beast::tcp_stream& stream,
                  std::chrono::milliseconds timeout) {
  asio::steady_timer timer(ioc);
  timer.expires_after(timeout);
  bool timed_out = false;
  bool timer_done = false;
  timer.async_wait([&](beast::error_code ec) {
    timer_done = true;
    if (ec) return;
    timed_out = true;
    beast::error_code ignored;
    stream.socket().cancel(ignored);
  });
  const OpResult r = Await(ioc, [&](auto handler) {
    stream.socket().async_wait(tcp::socket::wait_write,
                               [handler](beast::error_code ec) mutable { handler(ec, 0); });
  });
  timer.cancel();
  // The timer's handler refers to this frame: it must have run before the frame goes.
  while (!timer_done && ioc.run_one() > 0) {
  }
  return !r.ec && !timed_out;
}

// Sends `length` bytes of the file in pieces: the kernel copies them from the file to the socket
// (sendfile) where it can, otherwise they pass through a buffer of ours. Any failure just ends the
// sending; the head is out, so the client sees the connection end early.
void SendStream(asio::io_context& ioc, const std::atomic<bool>& closing, beast::tcp_stream& stream,
                platform::sharedfile::SharedFile& file, std::uint64_t length,
                const ServerLimits& limits) {
  std::uint64_t left = length;
  const int socket_fd = stream.socket().native_handle();
  beast::error_code ec;
  stream.socket().non_blocking(true, ec);
  off_t offset = ::lseek(file.fd(), 0, SEEK_CUR);
  bool kernel_copy = limits.use_sendfile && !ec && offset >= 0;
  while (kernel_copy && left > 0 && !closing) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendfileBytes));
    const ssize_t n = ::sendfile(socket_fd, file.fd(), &offset, piece);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
    } else if (n == 0) {
      return;  // the file is shorter than announced
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitWritable(ioc, stream, limits.write_timeout)) return;
    } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      kernel_copy = false;
      if (::lseek(file.fd(), offset, SEEK_SET) < 0) return;
    } else {
      return;
    }
  }
  std::vector<char> piece(kPieceBytes);
  try {
    while (left > 0 && !closing) {
      const std::size_t n = file.Read(
          piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size())));
      if (n == 0) return;
      stream.expires_after(limits.write_timeout);
      const beast::error_code wec =
          Await(ioc, [&](auto handler) {
            asio::async_write(stream, asio::buffer(piece.data(), n), handler);
          }).ec;
      if (wec) return;
      left -= n;
    }
  } catch (const std::exception&) {
  }
}

// The reply to one request: the handler's for GET, POST, HEAD and DELETE, the empty reply for any
// other method. An exception that escapes the handler becomes a 500 carrying its text.
WireReply HandleRequest(const Handler& handler, const Request& request, Response& response) {
  if (request.Method != "GET" && request.Method != "POST" && request.Method != "HEAD" &&
      request.Method != "DELETE") {
    return EmptyReply();
  }
  try {
    if (handler) handler(request, response);
    return ReplyFor(response, response.ContentStream ? response.ContentStream->Size() : 0);
  } catch (const std::filesystem::filesystem_error& e) {
    // Its what() carries the paths; the code's text alone says what went wrong.
    response.ContentStream.reset();
    return ErrorReply(response, e.code().message());
  } catch (const std::exception& e) {
    response.ContentStream.reset();
    return ErrorReply(response, e.what());
  } catch (...) {
    response.ContentStream.reset();
    return ErrorReply(response, "Unknown error");
  }
}

// How reading a request ended.
enum class ReadResult {
  kComplete,      // head and body are in
  kDrop,          // the client went or fell silent, or the server is closing: no reply
  kHeadTooLarge,  // 431
  kBodyTooLarge,  // 413
  kMalformed,     // 400
};

// One accepted connection, served on its worker's thread: one request is read, answered and the
// connection closed. Each step sets the stream's expiry before it waits, so no wait is unbounded;
// the close posted on deactivation ends the pending wait and `closing` stops the next step.
class Connection {
 public:
  Connection(asio::io_context& ioc, tcp::socket socket, const std::atomic<bool>& closing,
             const ServerLimits& limits, const Handler& handler)
      : ioc_(ioc),
        stream_(std::move(socket)),
        closing_(closing),
        limits_(limits),
        handler_(handler),
        // Room for a head at the limit plus what arrives with it in the same read.
        buffer_(limits.max_header_bytes + 2 * kPieceBytes) {}

  beast::tcp_stream& Stream() { return stream_; }

  void Serve() {
    switch (Read()) {
      case ReadResult::kComplete:
        break;
      case ReadResult::kDrop:
        return Close();
      case ReadResult::kHeadTooLarge:
        return Refuse(431, "Request Header Fields Too Large");
      case ReadResult::kBodyTooLarge:
        return Refuse(413, "Payload Too Large");
      case ReadResult::kMalformed:
        return Refuse(400, "Bad Request");
    }
    const Request request = ReceivedRequest();
    Response response;
    const WireReply reply = HandleRequest(handler_, request, response);
    if (closing_) return Close();
    Respond(request.Method == "HEAD", reply, response);
  }

 private:
  // The first byte within the idle time, then head and body within the read time.
  ReadResult Read() {
    // A client that connects and stays silent is dropped after the idle time.
    stream_.expires_after(limits_.idle_timeout);
    const OpResult first = ReadSome(buffer_.prepare(kPieceBytes));
    if (first.ec || closing_) return ReadResult::kDrop;
    buffer_.commit(first.bytes);

    parser_.header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
    parser_.body_limit(limits_.max_body_bytes);
    stream_.expires_after(limits_.read_timeout);
    const ReadResult head = ReadHead();
    if (head != ReadResult::kComplete) return head;
    return ReadBody();
  }

  ReadResult ReadHead() {
    const beast::error_code ec = Await(ioc_, [&](auto handler) {
                                   bhttp::async_read_header(stream_, buffer_, parser_, handler);
                                 }).ec;
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      return ReadResult::kHeadTooLarge;
    }
    if (ec == bhttp::error::body_limit) return ReadResult::kBodyTooLarge;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
      return ReadResult::kDrop;
    }
    if (ec && IsHttpParseError(ec) && !closing_) return ReadResult::kMalformed;
    if (ec || closing_) return ReadResult::kDrop;
    return ReadResult::kComplete;
  }

  // The body is read in full (within the body limit) for the handler, so that closing after the
  // reply also resets nothing unread.
  ReadResult ReadBody() {
    if (!parser_.is_done() && beast::iequals(parser_.get()[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!Write({asio::buffer(kContinue.data(), kContinue.size())})) return ReadResult::kDrop;
    }
    char scratch[8192];
    while (!parser_.is_done()) {
      parser_.get().body().data = scratch;
      parser_.get().body().size = sizeof scratch;
      const beast::error_code ec = Await(ioc_, [&](auto handler) {
                                     bhttp::async_read(stream_, buffer_, parser_, handler);
                                   }).ec;
      body_.append(scratch, sizeof scratch - parser_.get().body().size);
      if (ec == bhttp::error::need_buffer) continue;
      if (ec == bhttp::error::body_limit) return ReadResult::kBodyTooLarge;
      if (ec && IsHttpParseError(ec) && ec != bhttp::error::partial_message && !closing_) {
        return ReadResult::kMalformed;
      }
      if (ec || closing_) return ReadResult::kDrop;
    }
    return ReadResult::kComplete;
  }

  Request ReceivedRequest() const {
    const auto& message = parser_.get();
    Request request;
    request.Method = std::string(message.method_string());
    request.RawTarget = std::string(message.target());
    request.Document = DecodeDocument(request.RawTarget);
    request.QueryParams = std::string(TargetQuery(request.RawTarget));
    request.Host = std::string(message[bhttp::field::host]);
    request.Body = body_;
    beast::error_code ec;
    asio::ip::address address = stream_.socket().remote_endpoint(ec).address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    request.RemoteIP = ec ? std::string() : address.to_string();
    return request;
  }

  // Sends the reply (for HEAD only its head), then closes; the file of a stream reply is closed
  // before the connection is.
  void Respond(bool head_only, const WireReply& reply, Response& response) {
    const std::string head = ResponseHead(reply, std::time(nullptr));
    if (head_only) {
      Write({asio::buffer(head)});
    } else if (!reply.stream) {
      Write({asio::buffer(head), asio::buffer(reply.body)});
    } else if (Write({asio::buffer(head)})) {
      SendStream(ioc_, closing_, stream_, *response.ContentStream, reply.length, limits_);
    }
    response.ContentStream.reset();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    Close();
  }

  // Sends a reply of the server's own, then drains what the client still sends so that it reads
  // the reply rather than a connection reset.
  void Refuse(int status, std::string_view reason) {
    const WireReply reply = StatusReply(status, reason);
    const std::string head = ResponseHead(reply, std::time(nullptr));
    if (Write({asio::buffer(head), asio::buffer(reply.body)})) Linger();
    Close();
  }

  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(limits_.linger_timeout);
    std::size_t drained = 0;
    char scratch[8192];
    while (drained < kMaxLingerBytes) {
      const OpResult r = ReadSome(asio::buffer(scratch));
      if (r.ec) break;
      drained += r.bytes;
    }
  }

  // Reads whatever has arrived, within the expiry the calling step has set.
  OpResult ReadSome(asio::mutable_buffer into) {
    return Await(ioc_, [&](auto handler) { stream_.async_read_some(into, handler); });
  }

  // true when every piece went out within the write time-out.
  bool Write(const std::vector<asio::const_buffer>& pieces) {
    stream_.expires_after(limits_.write_timeout);
    return !Await(ioc_, [&](auto handler) { asio::async_write(stream_, pieces, handler); }).ec;
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  asio::io_context& ioc_;
  beast::tcp_stream stream_;
  const std::atomic<bool>& closing_;
  const ServerLimits& limits_;
  const Handler& handler_;
  beast::flat_buffer buffer_;
  bhttp::request_parser<bhttp::buffer_body> parser_;
  std::string body_;
};

}  // namespace

struct HttpServer::Listener {
  asio::io_context ioc{1};
  // Keeps run_one from finding the context out of work between two accepts; only stop() ends it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<tcp::acceptor> acceptors;
  Handler handler;
  ServerLimits limits;
};

struct HttpServer::Worker {
  asio::io_context ioc{1};
  // The stream being served; touched only on the worker's thread (the close on deactivation is
  // posted to `ioc`).
  beast::tcp_stream* current = nullptr;
  std::atomic<bool> closing{false};
  std::thread thread;
};

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() { Deactivate(); }

void HttpServer::OnCommandGet(Handler handler) { handler_ = std::move(handler); }

void HttpServer::ClearBindings() { bindings_.clear(); }

void HttpServer::AddBinding(const std::string& ipv4, std::uint16_t port) {
  bindings_.push_back({ipv4, port});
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
  std::lock_guard activation(activation_mutex_);
  if (active) {
    Activate();
  } else {
    Deactivate();
  }
}

void HttpServer::Activate() {
  {
    std::lock_guard lock(mutex_);
    if (active_) return;
  }
  auto listener = std::make_unique<Listener>();
  listener->handler = handler_;
  listener->limits = limits_;
  if (listener->limits.max_connections == 0) listener->limits.max_connections = 1;
  std::vector<Binding> bindings = bindings_;
  if (bindings.empty()) bindings.push_back({"0.0.0.0", default_port_});
  // On a machine with an IP listen list, "every address" means the listed addresses.
  if (const auto listen_list = MachineListenList(); !listen_list.empty()) {
    std::vector<Binding> restricted;
    for (const Binding& b : bindings) {
      if (b.ipv4 != "0.0.0.0") {
        restricted.push_back(b);
        continue;
      }
      for (std::size_t i = 0; i < listen_list.size(); ++i) {
        restricted.push_back({listen_list[i], b.port, i > 0});
      }
    }
    bindings = std::move(restricted);
  }
  for (Binding& b : bindings) {
    // Bindings that stand for one "every address" binding share the port the first one got.
    if (b.port == 0 && b.same_port_as_previous && !listener->acceptors.empty()) {
      beast::error_code port_ec;
      b.port = listener->acceptors.back().local_endpoint(port_ec).port();
    }
    beast::error_code ec;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(b.ipv4, ec);
    if (ec) throw std::runtime_error("Invalid IPv4 address: " + b.ipv4);
    tcp::acceptor acceptor(listener->ioc);
    const tcp::endpoint endpoint(address, b.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
      SetCloseOnExec(acceptor.native_handle());
      acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      throw std::runtime_error("Could not bind socket " + b.ipv4 + ":" + std::to_string(b.port) +
                               ": " + ec.message());
    }
    listener->acceptors.push_back(std::move(acceptor));
  }
  beast::error_code ec;
  const std::uint16_t port = listener->acceptors.front().local_endpoint(ec).port();
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
  bound_port_ = port;
  stopping_ = false;
  active_ = true;
  listen_thread_ = std::thread(&HttpServer::ListenLoop, this);
}

void HttpServer::Deactivate() {
  {
    std::lock_guard lock(mutex_);
    if (!active_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  // Never restarted, so the stop holds even if the listening thread is not inside run_one yet.
  listener_->ioc.stop();
  if (listen_thread_.joinable()) listen_thread_.join();
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : queued_) ::close(fd);
    in_flight_ -= queued_.size();
    queued_.clear();
    for (auto& worker : workers_) {
      Worker* w = worker.get();
      w->closing = true;
      asio::post(w->ioc, [w] {
        if (!w->current) return;
        beast::error_code ignored;
        w->current->socket().shutdown(tcp::socket::shutdown_both, ignored);
        w->current->socket().close(ignored);
      });
    }
    workers.swap(workers_);
  }
  work_ready_.notify_all();
  for (auto& worker : workers) worker->thread.join();
  std::lock_guard lock(mutex_);
  listener_.reset();
  idle_workers_ = 0;
  in_flight_ = 0;
  bound_port_ = 0;
  active_ = false;
  stopping_ = false;
}

void HttpServer::ListenLoop() {
  Listener& listener = *listener_;
  struct Pending {
    explicit Pending(asio::io_context& ioc) : socket(ioc) {}
    tcp::socket socket;
    bool done = false;
    beast::error_code ec;
  };
  std::vector<Pending> pending;
  pending.reserve(listener.acceptors.size());
  for (std::size_t k = 0; k < listener.acceptors.size(); ++k) pending.emplace_back(listener.ioc);
  auto arm = [&](std::size_t k) {
    pending[k].done = false;
    listener.acceptors[k].async_accept(pending[k].socket, [&pending, k](beast::error_code ec) {
      pending[k].ec = ec;
      pending[k].done = true;
    });
  };
  for (std::size_t k = 0; k < pending.size(); ++k) arm(k);

  while (listener.ioc.run_one() > 0) {
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (!pending[k].done) continue;
      if (pending[k].ec) {
        // Out of descriptors or a similar passing condition: give it a moment, then go on.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; });
      } else {
        beast::error_code ec;
        const int fd = pending[k].socket.release(ec);
        if (!ec) Dispatch(fd);
      }
      {
        // At the bound, further clients wait in the listen backlog.
        std::unique_lock lock(mutex_);
        changed_.wait(lock,
                      [&] { return stopping_ || in_flight_ < listener.limits.max_connections; });
        if (stopping_) return;
      }
      arm(k);
    }
  }
}

void HttpServer::Dispatch(int fd) {
  SetCloseOnExec(fd);
  std::unique_lock lock(mutex_);
  queued_.push_back(fd);
  ++in_flight_;
  if (idle_workers_ < queued_.size()) {
    auto worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    try {
      w->thread = std::thread([this, w] { WorkerLoop(*w); });
      workers_.push_back(std::move(worker));
      ++idle_workers_;
    } catch (const std::system_error&) {
      // No thread to spare: the connection waits for a busy worker.
      if (workers_.empty()) {
        queued_.pop_back();
        --in_flight_;
        ::close(fd);
        return;
      }
    }
  }
  lock.unlock();
  work_ready_.notify_one();
}

void HttpServer::WorkerLoop(Worker& worker) {
  // sendfile has no MSG_NOSIGNAL: a client gone mid-file must give EPIPE here, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::unique_lock lock(mutex_);
  while (true) {
    work_ready_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (stopping_) return;
    const int fd = queued_.front();
    queued_.pop_front();
    --idle_workers_;
    lock.unlock();
    RunConnection(worker, fd);
    // Leftovers of this connection (cancelled timer waits) are run now, not in the next one.
    worker.ioc.restart();
    worker.ioc.poll();
    lock.lock();
    ++idle_workers_;
    // Only a listener held at the bound waits for this.
    const bool wake = in_flight_-- >= listener_->limits.max_connections;
    if (wake) {
      lock.unlock();
      changed_.notify_all();
      lock.lock();
    }
  }
}

void HttpServer::RunConnection(Worker& worker, int fd) {
  tcp::socket socket(worker.ioc);
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  Connection connection(worker.ioc, std::move(socket), worker.closing, listener_->limits,
                        listener_->handler);
  // The close posted on deactivation finds this stream, and no stream once it is gone.
  worker.current = &connection.Stream();
  struct Forget {
    Worker& w;
    ~Forget() { w.current = nullptr; }
  } forget{worker};
  connection.Serve();
}

}  // namespace platform::http
