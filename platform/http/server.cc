#include "platform/http/server.h"

// Boost 1.74 with GCC 12 needs <utility> ahead of Asio and Beast.
#include <utility>
// (kept apart so that include sorting leaves it first)

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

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
// A file going to a fast client gives the loop back to other connections after this much.
constexpr std::size_t kSendfileTurnBytes = 4 * 1024 * 1024;
// The first read of a request; the buffer grows only for a longer head.
constexpr std::size_t kFirstReadBytes = 2048;
// Body bytes (thrown away) and lingering input are read through this.
constexpr std::size_t kScratchBytes = 8192;
// Input drained after an error reply before the connection is dropped regardless.
constexpr std::size_t kMaxLingerBytes = 4 * 1024 * 1024;
// Longest wait of a request answered without waiting for a loop thread to answer it.
constexpr std::chrono::milliseconds kTurnWait(5);
// Clients accepted (and served, when they can be at once) in one turn of the loop.
constexpr std::size_t kAcceptTurn = 1;
// Descriptors left for the handler's files and the log when the connection bound is lowered to
// the process's descriptor limit.
constexpr std::size_t kReservedDescriptors = 64;

void SetCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// sendfile has no MSG_NOSIGNAL: a client gone mid-file must give EPIPE, not end the process.
void BlockSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

bool IsHttpParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

// Drops the first `n` bytes of a buffer sequence.
void Consume(std::vector<asio::const_buffer>& pieces, std::size_t n) {
  auto it = pieces.begin();
  while (it != pieces.end() && n >= it->size()) {
    n -= it->size();
    ++it;
  }
  pieces.erase(pieces.begin(), it);
  if (!pieces.empty()) pieces.front() += n;
}

// The threads that run the handler. They are started as requests need them, up to the bound, and
// kept until the server stops (starting a thread costs more than a request).
class HandlerPool {
 public:
  explicit HandlerPool(std::size_t max_threads)
      : max_threads_(std::max<std::size_t>(max_threads, 1)) {}
  ~HandlerPool() { Stop(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ < tasks_.size() && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { Run(); });
        ++idle_;
      } catch (const std::system_error&) {
        // No thread to spare: the task waits for a busy one, or, with none at all, runs here
        // rather than never.
        if (threads_.empty()) {
          std::function<void()> now = std::move(tasks_.back());
          tasks_.pop_back();
          lock.unlock();
          RunTask(now);
          return;
        }
      }
    }
    lock.unlock();
    ready_.notify_one();
  }

  // Runs what is queued, then ends the threads.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  static void RunTask(std::function<void()>& task) {
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
  }

  void Run() {
    BlockSigpipe();
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      --idle_;
      lock.unlock();
      RunTask(task);
      lock.lock();
      ++idle_;
    }
  }

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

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

class Connection;

// What the event loop shares: the listening sockets, the handler pool and the table of open
// connections, which sets the bounds per client address and in all.
class Core {
 public:
  Core(const Handler& handler, const WithoutWaiting& without_waiting, const ServerLimits& limits)
      : handler(handler),
        without_waiting(without_waiting),
        limits(limits),
        pool(limits.handler_threads) {}

  // Listening and serving until Stop.
  void Start(std::size_t threads);
  // Stops listening, closes every connection and returns once all have ended.
  void Stop();

  // The connection has sent its whole request: it is no longer one to close to make room.
  void RequestComplete(Connection* c);
  // The connection has ended; also from its destructor, when it was never served.
  void Forget(Connection* c);

  // A turn for a handler on a loop thread, so that one loop thread is always free of handlers.
  // false: every turn is taken, and `c` waits for one (NextOrEndLoopTurn).
  bool TakeLoopTurn(std::shared_ptr<Connection> c);
  // At the end of a handler on a loop thread: a connection waiting for a turn, which takes this
  // one over, or null when the turn is given back.
  std::shared_ptr<Connection> NextOrEndLoopTurn();

  asio::io_context ioc;
  std::vector<tcp::acceptor> acceptors;
  const Handler handler;
  const WithoutWaiting without_waiting;
  const ServerLimits limits;
  std::atomic<bool> closing{false};
  HandlerPool pool;

 private:
  struct Address {
    std::size_t open = 0;
    std::list<Connection*> waiting;  // not yet sent a whole request, oldest first
  };

  // Accepts the clients waiting, then waits for more.
  void Accept(std::size_t k);
  // Accepts and serves the clients in the listen backlog until it is empty, the bound is
  // reached, accepting fails or the server stops, a few at a turn.
  void AcceptWaiting(std::size_t k);
  void OnReadable(std::size_t k, beast::error_code ec);
  void RetryLater(std::size_t k);
  static asio::ip::address PeerAddress(const sockaddr_storage& peer, bool& known);
  // Counts the connection in (it owns `fd` from here); null when it is closed at once for want
  // of room.
  std::shared_ptr<Connection> Admit(int fd, asio::ip::address address, bool known);
  // false: at the bound with nothing to close, so the backlog holds further clients for now.
  bool RoomToAccept(std::size_t k);
  void ResumeAccepting();
  // The oldest live connection of `from` that has not sent a whole request, taken off the
  // waiting lists; null when there is none. Under mutex_.
  std::shared_ptr<Connection> TakeOldestWaiting(std::list<Connection*>& from);
  void Unwait(Connection* c);

  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc);
  // Accepting runs on whichever loop thread the listening socket's turn lands, and the connection
  // it yields is served on, so accepting is guarded by a lock rather than kept on one strand (a
  // strand would be held for the whole of that connection's first turn).
  std::mutex accept_mutex_;
  std::vector<std::unique_ptr<asio::steady_timer>> retry_;  // per acceptor, after a failed accept
  std::vector<bool> armed_;   // per acceptor: a wait for clients is pending
  std::vector<bool> paused_;  // per acceptor: at the bound
  std::vector<std::thread> threads_;
  // Loop turns: how many are taken, and the connections waiting for one, oldest first. One that
  // waits longer than kTurnWait goes to the pool, so a handler that waits after all holds up
  // the others only that long.
  std::mutex turns_mutex_;
  std::size_t loop_handlers_ = 0;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<Connection>>>
      turn_waiting_;
  asio::steady_timer turn_timer_{ioc};
  bool turn_timer_armed_ = false;
  void ArmTurnTimer();  // under turns_mutex_
  void OnTurnTimer(beast::error_code ec);

  std::mutex mutex_;
  std::condition_variable all_closed_;
  std::size_t open_ = 0;
  bool any_paused_ = false;
  std::list<Connection*> all_;
  std::list<Connection*> waiting_;  // every address's, oldest first
  std::map<asio::ip::address, Address> addresses_;
};

// One accepted connection: one request is read, answered and the connection closed. Reading and
// writing are asynchronous steps on the connection's strand, each setting the stream's expiry
// before it waits, so no wait is unbounded; the handler runs on the pool. Closing from outside
// (to make room, or when the server stops) goes through Abort on the strand, which leaves a
// connection in its handler alone: the handler's thread finishes it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { kReading, kRefusing, kHandling, kResponding, kDone };
  enum class Why { kMakeRoom, kStop };
  friend class Core;  // runs the handler of a connection that waited for a loop turn

  // Owns `fd`, an accepted socket, non-blocking.
  Connection(Core& core, int fd, const asio::ip::address& address, bool known)
      : address(address),
        core_(core),
        raw_fd_(fd),
        stream_(tcp::socket(asio::make_strand(core.ioc))),
        limits_(core.limits),
        // Room for a head at the limit plus what arrives with it in the same read.
        buffer_(limits_.max_header_bytes + 2 * kPieceBytes),
        wait_timer_(stream_.get_executor()),
        remote_ip_(known ? address.to_string() : std::string()) {}
  ~Connection() {
    core_.Forget(this);
    if (raw_fd_ >= 0) ::close(raw_fd_);
  }

  asio::any_io_executor Executor() { return stream_.get_executor(); }

  // On the strand.
  void Start() {
    if (core_.closing) return Finish();
    // A request that is already there when the connection is accepted is read at once, without
    // a turn of the loop.
    const auto space = buffer_.prepare(kFirstReadBytes);
    ssize_t n;
    do {
      n = ::recv(raw_fd_, space.data(), space.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return OnFirstBytes({}, static_cast<std::size_t>(n));
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Finish();
    if (!Adopt()) return Finish();
    // A client that connects and stays silent is dropped after the idle time.
    stream_.expires_after(limits_.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->OnFirstBytes(ec, n);
                            });
  }

  // On the strand.
  void Abort(Why why) {
    const Phase phase = phase_;
    if (phase == Phase::kHandling || phase == Phase::kDone) return;
    if (why == Why::kMakeRoom && phase == Phase::kResponding) return;
    // The pending step ends with an error and finishes the connection; it is uncounted now,
    // before the client sees it closed.
    core_.Forget(this);
    if (raw_fd_ >= 0) {
      ::shutdown(raw_fd_, SHUT_RDWR);
      return;
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  // Kept by Core under its mutex.
  const asio::ip::address address;
  bool registered = false;
  bool waiting = false;
  std::list<Connection*>::iterator all_it, waiting_it, address_waiting_it;

 private:
  // The first byte within the idle time, then head and body within the read time.
  void OnFirstBytes(beast::error_code ec, std::size_t n) {
    if (ec || core_.closing) return Finish();
    buffer_.commit(n);
    parser_.header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
    parser_.body_limit(limits_.max_body_bytes);
    stream_.expires_after(limits_.read_timeout);
    // A head that came whole is parsed here: the asynchronous read would only queue its
    // completion for another turn of the loop.
    const auto bytes = buffer_.data();
    if (std::string_view(static_cast<const char*>(bytes.data()), bytes.size()).find("\r\n\r\n") !=
        std::string_view::npos) {
      beast::error_code parse_ec;
      buffer_.consume(parser_.put(buffer_.data(), parse_ec));
      if (parse_ec != bhttp::error::need_more) return OnHead(parse_ec);
    }
    if (!Adopt()) return Finish();
    bhttp::async_read_header(
        stream_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      return Refuse(431, "Request Header Fields Too Large");
    }
    if (ec == bhttp::error::body_limit) return Refuse(413, "Payload Too Large");
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return Finish();
    if (ec && IsHttpParseError(ec) && !core_.closing) return Refuse(400, "Bad Request");
    if (ec || core_.closing) return Finish();
    if (!parser_.is_done() && beast::iequals(parser_.get()[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return WriteThen(asio::buffer(kContinue.data(), kContinue.size()),
                       [](Connection& c) { c.ReadBody(); });
    }
    ReadBody();
  }

  // The body is read in full (within the body limit) for the handler, so that closing after the
  // reply also resets nothing unread.
  void ReadBody() {
    if (parser_.is_done()) return Handle();
    if (!Adopt()) return Finish();
    if (!scratch_) scratch_ = std::make_unique<char[]>(kScratchBytes);
    parser_.get().body().data = scratch_.get();
    parser_.get().body().size = kScratchBytes;
    bhttp::async_read(
        stream_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    body_.append(scratch_.get(), kScratchBytes - parser_.get().body().size);
    if (ec == bhttp::error::need_buffer) return ReadBody();
    if (ec == bhttp::error::body_limit) return Refuse(413, "Payload Too Large");
    if (ec && IsHttpParseError(ec) && ec != bhttp::error::partial_message && !core_.closing) {
      return Refuse(400, "Bad Request");
    }
    if (ec || core_.closing) return Finish();
    ReadBody();
  }

  // A whole request: it goes to the handler pool, or is answered right here when the handler
  // does so without waiting and a loop thread stays free for the other connections.
  void Handle() {
    phase_ = Phase::kHandling;
    core_.RequestComplete(this);
    request_ = ReceivedRequest();
    if (!AnswerableWithoutWaiting()) {
      core_.pool.Post([self = shared_from_this()] { self->RunHandler(); });
      return;
    }
    // With every turn taken, the request waits for the next loop thread to end its handler,
    // which then answers it.
    if (!core_.TakeLoopTurn(shared_from_this())) return;
    RunHandlerOnLoop();
    while (std::shared_ptr<Connection> next = core_.NextOrEndLoopTurn()) {
      asio::dispatch(next->Executor(), [next] { next->RunHandlerOnLoop(); });
    }
  }

  // What escapes here would end the loop thread's turn without giving it back.
  void RunHandlerOnLoop() {
    try {
      RunHandler();
    } catch (...) {
      Finish();
    }
  }

  bool AnswerableWithoutWaiting() const {
    if (!core_.without_waiting) return false;
    try {
      return core_.without_waiting(request_);
    } catch (...) {
      return false;
    }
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
    request.RemoteIP = remote_ip_;
    return request;
  }

  // On a pool thread, or on the strand for a request answered without waiting; nothing else on
  // the strand touches the socket meanwhile.
  void RunHandler() {
    reply_ = HandleRequest(core_.handler, request_, response_);
    if (core_.closing) return Finish();
    head_ = ResponseHead(reply_, std::time(nullptr));
    head_only_ = request_.Method == "HEAD";
    out_.push_back(asio::buffer(head_));
    if (!head_only_ && !reply_.stream) out_.push_back(asio::buffer(reply_.body));
    // Most replies fit the socket's send buffer: sent from here they need no turn of the loop,
    // and the send never waits.
    if (!SendNow()) return Finish();
    if (out_.empty() && (head_only_ || !reply_.stream)) return Finish();
    phase_ = Phase::kResponding;
    asio::post(Executor(), [self = shared_from_this()] { self->Respond(); });
  }

  // Sends what the socket takes without waiting; false when the connection failed.
  bool SendNow() {
    const int fd = raw_fd_ >= 0 ? raw_fd_ : stream_.socket().native_handle();
    while (!out_.empty()) {
      iovec vec[2];
      std::size_t count = 0;
      for (const auto& piece : out_) {
        if (count == 2) break;
        vec[count].iov_base = const_cast<void*>(piece.data());
        vec[count].iov_len = piece.size();
        ++count;
      }
      msghdr message{};
      message.msg_iov = vec;
      message.msg_iovlen = count;
      const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        Consume(out_, static_cast<std::size_t>(n));
      } else if (errno == EINTR) {
        continue;
      } else {
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
    }
    return true;
  }

  // The rest of the reply, on the strand: what the socket did not take at once, then the file of
  // a stream reply. The file is closed before the connection is.
  void Respond() {
    if (core_.closing) return Finish();
    if (out_.empty()) return SendBody();
    WriteThen(out_, [](Connection& c) {
      c.out_.clear();
      c.SendBody();
    });
  }

  void SendBody() {
    if (head_only_ || !reply_.stream || !response_.ContentStream) return Finish();
    if (!Adopt()) return Finish();
    left_ = reply_.length;
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
    offset_ = ::lseek(response_.ContentStream->fd(), 0, SEEK_CUR);
    kernel_copy_ = limits_.use_sendfile && !ec && offset_ >= 0;
    SendFile();
  }

  // The kernel copies the file to the socket (sendfile) where it can, otherwise it passes through
  // a buffer of ours. Any failure just ends the sending; the head is out, so the client sees the
  // connection end early.
  void SendFile() {
    if (core_.closing) return Finish();
    const int socket_fd = stream_.socket().native_handle();
    std::size_t turn = 0;
    while (kernel_copy_ && left_ > 0) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kSendfileBytes));
      const ssize_t n = ::sendfile(socket_fd, response_.ContentStream->fd(), &offset_, piece);
      if (n > 0) {
        left_ -= static_cast<std::uint64_t>(n);
        turn += static_cast<std::size_t>(n);
        if (turn >= kSendfileTurnBytes && left_ > 0) {
          return asio::post(Executor(), [self = shared_from_this()] { self->SendFile(); });
        }
      } else if (n == 0) {
        return Finish();  // the file is shorter than announced
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return WaitWritable();
      } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        kernel_copy_ = false;
        if (::lseek(response_.ContentStream->fd(), offset_, SEEK_SET) < 0) return Finish();
      } else {
        return Finish();
      }
    }
    SendPiece();
  }

  // Waits until the socket takes more bytes, at most the write time-out.
  void WaitWritable() {
    const std::uint64_t round = ++wait_round_;
    wait_timer_.expires_after(limits_.write_timeout);
    wait_timer_.async_wait([self = shared_from_this(), round](beast::error_code ec) {
      if (ec || round != self->wait_round_) return;
      self->timed_out_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
    stream_.socket().async_wait(tcp::socket::wait_write,
                                [self = shared_from_this()](beast::error_code ec) {
                                  ++self->wait_round_;  // the timer's handler is stale now
                                  self->wait_timer_.cancel();
                                  if (ec || self->timed_out_) return self->Finish();
                                  self->SendFile();
                                });
  }

  void SendPiece() {
    if (left_ == 0) return Finish();
    if (piece_.empty()) piece_.resize(kPieceBytes);
    std::size_t n = 0;
    try {
      n = response_.ContentStream->Read(
          piece_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left_, piece_.size())));
    } catch (const std::exception&) {
      return Finish();
    }
    if (n == 0) return Finish();
    WriteThen(asio::buffer(piece_.data(), n), [n](Connection& c) {
      c.left_ -= n;
      c.SendPiece();
    });
  }

  // Writes `buffers` within the write time-out, then goes on with `next` unless the write failed
  // or the server is stopping.
  template <typename Buffers, typename Next>
  void WriteThen(const Buffers& buffers, Next next) {
    if (!Adopt()) return Finish();
    stream_.expires_after(limits_.write_timeout);
    asio::async_write(stream_, buffers,
                      [self = shared_from_this(), next](beast::error_code ec, std::size_t) {
                        if (ec || self->core_.closing) return self->Finish();
                        next(*self);
                      });
  }

  // Sends a reply of the server's own, then drains what the client still sends so that it reads
  // the reply rather than a connection reset.
  void Refuse(int status, std::string_view reason) {
    phase_ = Phase::kRefusing;
    reply_ = StatusReply(status, reason);
    head_ = ResponseHead(reply_, std::time(nullptr));
    out_ = {asio::buffer(head_), asio::buffer(reply_.body)};
    if (!Adopt()) return Finish();
    stream_.expires_after(limits_.write_timeout);
    asio::async_write(stream_, out_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->Finish();
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        self->stream_.expires_after(self->limits_.linger_timeout);
                        self->Linger();
                      });
  }

  void Linger() {
    if (drained_ >= kMaxLingerBytes) return Finish();
    if (!scratch_) scratch_ = std::make_unique<char[]>(kScratchBytes);
    stream_.async_read_some(asio::buffer(scratch_.get(), kScratchBytes),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->Finish();
                              self->drained_ += n;
                              self->Linger();
                            });
  }

  void Finish() {
    if (phase_.exchange(Phase::kDone) == Phase::kDone) return;
    response_.ContentStream.reset();
    // Uncounted before the client can see the end of the reply: a client that connects again at
    // once must find its address's count without this connection.
    core_.Forget(this);
    if (raw_fd_ >= 0) {
      // Never handed to the event loop: nothing is pending on it.
      ::close(std::exchange(raw_fd_, -1));
      return;
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // The socket goes to the event loop (registered with it) at the first step that has to wait;
  // a request read and answered at once never costs that. false: it could not be registered.
  // On the strand, or on the handler's thread before anything else may touch it.
  bool Adopt() {
    if (raw_fd_ < 0) return true;
    beast::error_code ec;
    stream_.socket().assign(tcp::v4(), raw_fd_, ec);
    if (ec) return false;
    raw_fd_ = -1;
    return true;
  }

  Core& core_;
  int raw_fd_;  // the socket until Adopt, then -1
  beast::tcp_stream stream_;
  const ServerLimits& limits_;
  beast::flat_buffer buffer_;
  bhttp::request_parser<bhttp::buffer_body> parser_;
  std::string body_;
  asio::steady_timer wait_timer_;
  const std::string remote_ip_;
  std::atomic<Phase> phase_{Phase::kReading};
  std::unique_ptr<char[]> scratch_;
  Request request_;
  Response response_;
  WireReply reply_;
  std::string head_;
  bool head_only_ = false;
  std::vector<asio::const_buffer> out_;  // reply bytes not yet sent
  std::uint64_t left_ = 0;               // file bytes not yet sent
  off_t offset_ = 0;
  bool kernel_copy_ = false;
  std::vector<char> piece_;
  std::uint64_t wait_round_ = 0;
  bool timed_out_ = false;
  std::size_t drained_ = 0;
};

void Core::Start(std::size_t threads) {
  {
    std::lock_guard lock(accept_mutex_);
    retry_.clear();
    for (std::size_t k = 0; k < acceptors.size(); ++k) {
      retry_.push_back(std::make_unique<asio::steady_timer>(ioc));
    }
    armed_.assign(acceptors.size(), false);
    paused_.assign(acceptors.size(), false);
  }
  for (std::size_t k = 0; k < acceptors.size(); ++k) {
    asio::post(ioc, [this, k] { Accept(k); });
  }
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      BlockSigpipe();
      while (true) {
        try {
          ioc.run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

void Core::Stop() {
  closing = true;
  {
    std::lock_guard lock(accept_mutex_);
    beast::error_code ignored;
    for (auto& acceptor : acceptors) acceptor.close(ignored);
    for (auto& timer : retry_) timer->cancel();
  }
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    for (Connection* c : all_) {
      if (auto live = c->weak_from_this().lock()) open.push_back(std::move(live));
    }
  }
  for (auto& c : open) {
    asio::post(c->Executor(), [c] { c->Abort(Connection::Why::kStop); });
  }
  open.clear();
  {
    std::unique_lock lock(mutex_);
    all_closed_.wait(lock, [this] { return open_ == 0; });
  }
  {
    std::lock_guard lock(turns_mutex_);
    turn_timer_.cancel();
  }
  pool.Stop();
  work_.reset();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

bool Core::TakeLoopTurn(std::shared_ptr<Connection> c) {
  // One loop thread never runs a handler, so a handler that waits after all stalls no other
  // connection.
  const std::size_t turns = limits.loop_threads > 1 ? limits.loop_threads - 1 : 0;
  {
    std::lock_guard lock(turns_mutex_);
    if (loop_handlers_ < turns) {
      ++loop_handlers_;
      return true;
    }
    if (turns > 0) {
      turn_waiting_.emplace_back(std::chrono::steady_clock::now(), std::move(c));
      if (!turn_timer_armed_) ArmTurnTimer();
      return false;
    }
  }
  pool.Post([c] { c->RunHandler(); });
  return false;
}

std::shared_ptr<Connection> Core::NextOrEndLoopTurn() {
  std::lock_guard lock(turns_mutex_);
  if (turn_waiting_.empty()) {
    --loop_handlers_;
    return nullptr;
  }
  std::shared_ptr<Connection> next = std::move(turn_waiting_.front().second);
  turn_waiting_.pop_front();
  return next;
}

void Core::ArmTurnTimer() {
  turn_timer_armed_ = true;
  turn_timer_.expires_at(turn_waiting_.front().first + kTurnWait);
  turn_timer_.async_wait([this](beast::error_code ec) { OnTurnTimer(ec); });
}

void Core::OnTurnTimer(beast::error_code ec) {
  std::vector<std::shared_ptr<Connection>> late;
  {
    std::lock_guard lock(turns_mutex_);
    turn_timer_armed_ = false;
    if (ec == asio::error::operation_aborted && closing) return;
    const auto now = std::chrono::steady_clock::now();
    while (!turn_waiting_.empty() && turn_waiting_.front().first + kTurnWait <= now) {
      late.push_back(std::move(turn_waiting_.front().second));
      turn_waiting_.pop_front();
    }
    if (!turn_waiting_.empty()) ArmTurnTimer();
  }
  for (auto& c : late) pool.Post([c] { c->RunHandler(); });
}

bool Core::RoomToAccept(std::size_t k) {
  std::lock_guard lock(mutex_);
  if (open_ < limits.max_connections || !waiting_.empty()) return true;
  paused_[k] = true;
  any_paused_ = true;
  return false;
}

void Core::ResumeAccepting() {
  std::vector<std::size_t> resumed;
  {
    std::lock_guard lock(accept_mutex_);
    for (std::size_t k = 0; k < acceptors.size(); ++k) {
      if (!paused_[k]) continue;
      paused_[k] = false;
      resumed.push_back(k);
    }
  }
  for (std::size_t k : resumed) Accept(k);
}

void Core::Accept(std::size_t k) {
  {
    // Waiting first: a client that arrives while this thread works through the backlog wakes
    // another loop thread to take it.
    std::lock_guard lock(accept_mutex_);
    if (closing || paused_[k]) return;
    if (!armed_[k]) {
      armed_[k] = true;
      acceptors[k].async_wait(tcp::acceptor::wait_read,
                              [this, k](beast::error_code ec) { OnReadable(k, ec); });
    }
  }
  AcceptWaiting(k);
}

void Core::OnReadable(std::size_t k, beast::error_code ec) {
  {
    std::lock_guard lock(accept_mutex_);
    armed_[k] = false;
  }
  if (ec == asio::error::operation_aborted || closing) return;
  if (ec) return RetryLater(k);
  Accept(k);
}

void Core::RetryLater(std::size_t k) {
  std::lock_guard lock(accept_mutex_);
  if (closing) return;
  retry_[k]->expires_after(std::chrono::milliseconds(50));
  retry_[k]->async_wait([this, k](beast::error_code ec) {
    if (!ec) Accept(k);
  });
}

void Core::AcceptWaiting(std::size_t k) {
  for (std::size_t turn = 0;; ++turn) {
    if (turn == kAcceptTurn) {
      // The rest of a long backlog waits behind what the other connections have to do.
      asio::post(ioc, [this, k] { AcceptWaiting(k); });
      return;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = -1;
    int error = 0;
    std::shared_ptr<Connection> connection;
    {
      // Held across the accept, so that the listening socket cannot be closed under it, and
      // across the counting in, so that connections are counted (and so made room for, oldest
      // first) in the order they were accepted.
      std::lock_guard lock(accept_mutex_);
      if (closing || paused_[k] || !RoomToAccept(k)) return;
      fd = ::accept4(acceptors[k].native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
      error = errno;
      if (fd >= 0) {
        try {
          bool known = false;
          const asio::ip::address address = PeerAddress(peer, known);
          connection = Admit(fd, address, known);
        } catch (...) {
          // Dropped (it could not be given memory); the next one may fare better.
        }
      }
    }
    if (fd < 0) {
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      // Out of descriptors or a similar passing condition: make room, give it a moment, go on.
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        std::shared_ptr<Connection> victim;
        {
          std::lock_guard lock(mutex_);
          victim = TakeOldestWaiting(waiting_);
        }
        if (victim) {
          asio::post(victim->Executor(), [victim] { victim->Abort(Connection::Why::kMakeRoom); });
        }
      }
      RetryLater(k);
      return;
    }
    // On a loop thread, and the new strand is free: the connection's first turn runs right here.
    if (connection) asio::dispatch(connection->Executor(), [connection] { connection->Start(); });
  }
}

asio::ip::address Core::PeerAddress(const sockaddr_storage& peer, bool& known) {
  known = true;
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    return asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
  }
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(in6.sin6_addr.s6_addr), std::end(in6.sin6_addr.s6_addr), bytes.begin());
    return asio::ip::address_v6(bytes);
  }
  known = false;
  return {};
}

std::shared_ptr<Connection> Core::Admit(int fd, asio::ip::address address, bool known) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(*this, fd, address, known);
  } catch (...) {
    ::close(fd);
    throw;
  }
  std::shared_ptr<Connection> victim, global_victim;
  {
    std::lock_guard lock(mutex_);
    if (closing) return nullptr;
    Address& entry = addresses_[address];
    if (entry.open >= limits.max_connections_per_address) {
      victim = TakeOldestWaiting(entry.waiting);
      // Every connection of this address has sent its request: no room for another.
      if (!victim) return nullptr;
    }
    if (!victim && open_ >= limits.max_connections) global_victim = TakeOldestWaiting(waiting_);
    Connection* c = connection.get();
    c->registered = true;
    c->waiting = true;
    c->all_it = all_.insert(all_.end(), c);
    c->waiting_it = waiting_.insert(waiting_.end(), c);
    c->address_waiting_it = entry.waiting.insert(entry.waiting.end(), c);
    ++entry.open;
    ++open_;
  }
  for (const auto& v : {victim, global_victim}) {
    if (v) asio::post(v->Executor(), [v] { v->Abort(Connection::Why::kMakeRoom); });
  }
  return connection;
}

std::shared_ptr<Connection> Core::TakeOldestWaiting(std::list<Connection*>& from) {
  while (!from.empty()) {
    Connection* c = from.front();
    Unwait(c);
    // One whose last owner is going is ending anyway.
    if (auto live = c->weak_from_this().lock()) return live;
  }
  return nullptr;
}

void Core::Unwait(Connection* c) {
  if (!c->waiting) return;
  c->waiting = false;
  waiting_.erase(c->waiting_it);
  addresses_[c->address].waiting.erase(c->address_waiting_it);
}

void Core::RequestComplete(Connection* c) {
  std::lock_guard lock(mutex_);
  if (c->registered) Unwait(c);
}

void Core::Forget(Connection* c) {
  bool resume = false;
  bool none = false;
  {
    std::lock_guard lock(mutex_);
    if (!c->registered) return;
    c->registered = false;
    Unwait(c);
    all_.erase(c->all_it);
    const auto entry = addresses_.find(c->address);
    if (entry != addresses_.end() && --entry->second.open == 0) addresses_.erase(entry);
    --open_;
    none = open_ == 0;
    if (any_paused_ && open_ < limits.max_connections && !closing) {
      any_paused_ = false;
      resume = true;
    }
  }
  if (none) all_closed_.notify_all();
  if (resume) asio::post(ioc, [this] { ResumeAccepting(); });
}

// The bounds as the process allows them.
ServerLimits EffectiveLimits(ServerLimits limits) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const auto soft = static_cast<std::size_t>(files.rlim_cur);
    const std::size_t room =
        soft > 2 * kReservedDescriptors ? soft - kReservedDescriptors : soft / 2;
    limits.max_connections = std::min(limits.max_connections, room);
  }
  limits.max_connections = std::max<std::size_t>(limits.max_connections, 1);
  limits.max_connections_per_address = std::max<std::size_t>(limits.max_connections_per_address, 1);
  if (limits.loop_threads == 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    limits.loop_threads = static_cast<std::size_t>(std::clamp(count, 1, 4)) + 1;
  }
  return limits;
}

}  // namespace

struct HttpServer::Loop : Core {
  using Core::Core;
};

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() { Deactivate(); }

void HttpServer::OnCommandGet(Handler handler) { handler_ = std::move(handler); }

void HttpServer::AnswersWithoutWaiting(WithoutWaiting without_waiting) {
  without_waiting_ = std::move(without_waiting);
}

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
  auto loop = std::make_unique<Loop>(handler_, without_waiting_, EffectiveLimits(limits_));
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
    if (b.port == 0 && b.same_port_as_previous && !loop->acceptors.empty()) {
      beast::error_code port_ec;
      b.port = loop->acceptors.back().local_endpoint(port_ec).port();
    }
    beast::error_code ec;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(b.ipv4, ec);
    if (ec) throw std::runtime_error("Invalid IPv4 address: " + b.ipv4);
    tcp::acceptor acceptor(loop->ioc);
    const tcp::endpoint endpoint(address, b.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
      SetCloseOnExec(acceptor.native_handle());
      acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Accepting threads take turns at the backlog, so a late one must find it empty, not wait.
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) {
      throw std::runtime_error("Could not bind socket " + b.ipv4 + ":" + std::to_string(b.port) +
                               ": " + ec.message());
    }
    loop->acceptors.push_back(std::move(acceptor));
  }
  beast::error_code ec;
  const std::uint16_t port = loop->acceptors.front().local_endpoint(ec).port();
  loop->Start(loop->limits.loop_threads);
  std::lock_guard lock(mutex_);
  loop_ = std::move(loop);
  bound_port_ = port;
  active_ = true;
}

void HttpServer::Deactivate() {
  std::unique_ptr<Loop> loop;
  {
    std::lock_guard lock(mutex_);
    if (!active_) return;
    loop = std::move(loop_);
  }
  loop->Stop();
  loop.reset();
  std::lock_guard lock(mutex_);
  bound_port_ = 0;
  active_ = false;
}

}  // namespace platform::http
