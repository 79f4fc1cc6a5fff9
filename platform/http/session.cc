#include "platform/http/session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string_view>

#include "platform/http/request_decode.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// One read of the request; a head that does not fit grows the buffer up to the header limit.
constexpr std::size_t kReadBytes = 4096;
constexpr std::size_t kSendfileBytes = 2 * 1024 * 1024;
// A file going to a fast client gives the loop back to other connections after this much.
constexpr std::size_t kSendfileTurnBytes = 4 * 1024 * 1024;
// Input drained after an error reply before the connection is dropped regardless.
constexpr std::size_t kMaxLingerBytes = 4 * 1024 * 1024;
// Lingering input is read into this and thrown away.
thread_local char scratch[16 * 1024];

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

}  // namespace

void DropBody(Response& response) {
  response.ContentStream.reset();
  if (response.ContentPipe) response.ContentPipe->Abandon();
  response.ContentPipe.reset();
}

std::string ChunkHead(std::size_t size) {
  char text[24];
  const int n = std::snprintf(text, sizeof text, "%zx\r\n", size);
  return std::string(text, static_cast<std::size_t>(n));
}

// An exception that escapes the handler becomes a 500 carrying its text (the
// client is told; nothing is logged, as for a file another program is writing); one of no known
// type also goes to the event log, since nothing else would say what it was.
WireReply HandleRequest(const std::string& source, const Handler& handler, const Request& request,
                        Response& response) {
  if (request.Method != "GET" && request.Method != "POST" && request.Method != "HEAD" &&
      request.Method != "DELETE") {
    return EmptyReply();
  }
  try {
    if (handler) handler(request, response);
    return ReplyFor(response, response.ContentStream ? response.ContentStream->Size() : 0);
  } catch (const std::filesystem::filesystem_error& e) {
    // Its what() carries the paths; the code's text alone says what went wrong.
    DropBody(response);
    return ErrorReply(response, e.code().message());
  } catch (const std::exception& e) {
    DropBody(response);
    return ErrorReply(response, e.what());
  } catch (...) {
    DropBody(response);
    RunReported(source, ("the request " + request.Method + " " + request.RawTarget).c_str(),
                [] { throw; });
    return ErrorReply(response, "Unknown error");
  }
}

ServerContext::ServerContext(Handler handler, WithoutWaiting without_waiting,
                             const ServerLimits& limits, ClientNetworks networks,
                             RefusedClient refused, std::shared_ptr<boost::asio::ssl::context> tls,
                             std::string event_source)
    : handler(std::move(handler)),
      without_waiting(std::move(without_waiting)),
      networks(std::move(networks)),
      refused(std::move(refused)),
      tls(std::move(tls)),
      limits(limits),
      times{limits.idle_timeout, limits.read_timeout, limits.write_timeout, limits.linger_timeout},
      event_source(std::move(event_source)),
      table({limits.max_connections, limits.max_connections_per_address, limits.stale_after}),
      pool(limits.handler_threads, this->event_source) {}

Session::Session(ServerContext& server, asio::io_context& loop, int fd, int family,
                 std::string remote_ip, bool allowed)
    : server_(server),
      loop_(loop),
      fd_(fd),
      family_(family),
      remote_ip_(std::move(remote_ip)),
      allowed_(allowed),
      timer_(loop),
      clock_(server.times),
      buffer_(server.limits.max_header_bytes),
      kernel_copy_(server.limits.use_sendfile) {}

Session::~Session() {
  if (x_) DropBody(x_->response);
  server_.table.Release(*this);
  if (!socket_ && fd_ >= 0) ::close(fd_);
}

void Session::Start() {
  if (server_.closing) return Close();
  clock_.Connected(Clock::now());
  Read();
}

void Session::Evict() {
  asio::post(loop_, [self = shared_from_this()] {
    if (self->phase_ == Phase::kHandling) return;  // its handler's end finishes it
    if (self->phase_ == Phase::kResponding && !self->server_.closing) return;
    self->Close();
  });
}

void Session::Read() {
  while (true) {
    if (server_.closing) return Close();
    if (buffer_.size() >= buffer_.max_size()) {
      return Refuse(431, "Request Header Fields Too Large");
    }
    const auto space = buffer_.prepare(std::min(kReadBytes, buffer_.max_size() - buffer_.size()));
    const ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      const bool first = parser_ == nullptr;
      // Less than there was room for: the client had sent nothing more at this moment.
      read_all_ = static_cast<std::size_t>(n) < space.size();
      buffer_.commit(static_cast<std::size_t>(n));
      if (first) {
        parser_ = std::make_unique<Parser>();
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.max_header_bytes));
        parser_->body_limit(server_.limits.max_body_bytes);
        parser_->eager(true);
        // The first byte within the idle time, then the whole request within the read time.
        clock_.FirstByte(Clock::now());
      }
      if (Parse()) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing held while it waits but this object: an idle client costs a socket and little
      // memory.
      if (buffer_.size() == 0) buffer_.shrink_to_fit();
      return WaitThen(false, clock_.StageEnd(), [](Session& s) { s.Read(); });
    }
    return Close();  // the client went away (or reset) before its request was whole
  }
}

bool Session::Parse() {
  beast::error_code ec;
  while (buffer_.size() > 0 && !parser_->is_done()) {
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec) break;
    if (used == 0) break;
  }
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    Refuse(431, "Request Header Fields Too Large");
    return true;
  }
  // A body announced beyond the limit is only found once the head is whole: an outsider gets its
  // 403 for that too, below.
  if (ec == bhttp::error::body_limit && allowed_) {
    Refuse(413, "Payload Too Large");
    return true;
  }
  if (ec && ec != bhttp::error::body_limit && IsParseError(ec)) {
    Refuse(400, "Bad Request");
    return true;
  }
  if (ec && ec != bhttp::error::body_limit) {
    Close();
    return true;
  }
  // A client outside the networks is refused once its head is read (so that the reply follows a
  // request, as clients expect), whatever it asked; its body is drained, never kept.
  if (!allowed_ && (parser_->is_header_done() || ec == bhttp::error::body_limit)) {
    if (server_.refused) {
      RunReported(server_.event_source, "reporting a refused client",
                  [&] { server_.refused(remote_ip_); });
    }
    Refuse(403, "Forbidden", parser_->get().method() == bhttp::verb::head);
    return true;
  }
  if (parser_->is_done()) {
    Handle();
    return true;
  }
  if (parser_->is_header_done() && !continued_ &&
      beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
    continued_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    X().out = {asio::buffer(kContinue.data(), kContinue.size())};
    if (!SendPending(0)) {
      Close();
      return true;
    }
    if (!X().out.empty()) {
      SendContinue();
      return true;
    }
  }
  return false;
}

void Session::Handle() {
  phase_ = Phase::kHandling;
  clock_.NotWaiting();
  server_.table.RequestComplete(*this);
  auto& message = parser_->get();
  X().request.Method = std::string(message.method_string());
  X().request.RawTarget = std::string(message.target());
  X().request.Document = DecodeDocument(X().request.RawTarget);
  X().request.QueryParams = std::string(TargetQuery(X().request.RawTarget));
  X().request.Host = std::string(message[bhttp::field::host]);
  X().request.Body = std::move(message.body());
  X().request.RemoteIP = remote_ip_;
  http10_ = message.version() < 11;
  // Nothing of the client's is left unread, so closing sends an end, not a reset.
  read_all_ = read_all_ && buffer_.size() == 0;
  parser_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();

  bool at_once = false;
  if (server_.without_waiting) {
    try {
      at_once = server_.without_waiting(X().request);
    } catch (const std::exception&) {
      // Unsure: the pool, where waiting costs nothing.
    }
  }
  if (at_once) {
    X().request.OnEventLoop = true;
    RunHandler();
    if (!X().response.RunOnPool) return Respond();
    X().request.OnEventLoop = false;
    X().response = Response();
  }
  // A handler on the pool may take long, and what the client sends meanwhile would turn the
  // close into a reset: its reply is not held back for the close.
  read_all_ = false;
  server_.table.Handling(*this, true);
  server_.pool.Post([self = shared_from_this()] {
    self->RunHandler();
    asio::post(self->loop_, [self] {
      self->server_.table.Handling(*self, false);
      self->Respond();
    });
  });
}

void Session::RunHandler() {
  X().reply = HandleRequest(server_.event_source, server_.handler, X().request, X().response);
}

void Session::Respond() {
  if (server_.closing) return Close();
  phase_ = Phase::kResponding;
  head_only_ = X().request.Method == "HEAD";
  pipe_ = X().reply.chunked && X().response.ContentPipe && !head_only_;
  if (!pipe_ && X().response.ContentPipe) X().response.ContentPipe->Abandon();
  // An HTTP/1.0 client knows no chunks: the end of its connection ends the body.
  X().reply.until_close = X().reply.chunked && http10_;
  X().head = ResponseHead(X().reply, std::time(nullptr));
  X().out.clear();
  X().out.push_back(asio::buffer(X().head));
  const bool file = X().reply.stream && X().response.ContentStream && !head_only_;
  if (!head_only_ && !X().reply.stream) X().out.push_back(asio::buffer(X().reply.body));
  // Most replies fit the socket's send buffer and go out right here, without a turn of the loop.
  file_ = file;
  left_ = file ? X().reply.length : 0;
  offset_ = 0;
  // A file's last bytes too go with the end of the connection: the socket is corked, and the
  // close right after the file flushes it (see SendHead).
  if (file && read_all_) {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  }
  SendHead();
}

void Session::SendContinue() {
  WaitThen(true, clock_.PieceEnd(Clock::now()), [](Session& s) {
    if (!s.SendPending(0)) return s.Close();
    if (!s.X().out.empty()) return s.SendContinue();
    s.Read();
  });
}

void Session::SendHead() {
  // A reply that is all in memory is held back (MSG_MORE) for the close right after it, which
  // sends its last bytes and the end of the connection in one segment, as a corked socket does.
  // Not where the client sent more than was read: that close is a reset, which drops what is
  // held back; nor a streamed body's head, which the client is to see before the body comes.
  if (!SendPending(file_ || (read_all_ && !pipe_) ? MSG_MORE : 0)) return Close();
  if (!X().out.empty()) {
    return WaitThen(true, clock_.PieceEnd(Clock::now()), [](Session& s) { s.SendHead(); });
  }
  if (pipe_) return SendPipe();
  if (!file_) return Close();
  SendFile();
}

// The producer's bytes as they come, each take one chunk; nothing is held but the take being
// sent, and the producer waits (the pipe's capacity) while the client is slow. A failed body ends
// the connection without the last chunk.
void Session::SendPipe() {
  if (server_.closing) return Close();
  Exchange& x = X();
  // The waiting callback holds the connection: nothing else does while the producer works. The
  // pipe lets go of it when it runs or when the body is given up (Close).
  const BodyPipe::Take take =
      x.response.ContentPipe->TakeOrWait(x.piece, [self = shared_from_this()] {
        asio::post(self->loop_, [self] {
          if (self->phase_ == Phase::kResponding) self->SendPipe();
        });
      });
  static constexpr std::string_view kCrlf = "\r\n", kLast = "0\r\n\r\n";
  const bool chunks = !x.reply.until_close;
  x.out.clear();
  switch (take) {
    case BodyPipe::Take::kWait:
      clock_.NotWaiting();  // however long the producer takes; the client's waits have their own
      return;
    case BodyPipe::Take::kFailed:
      return Close();
    case BodyPipe::Take::kEnd:
      pipe_ = false;
      if (!chunks) return Close();
      x.out.push_back(asio::buffer(kLast.data(), kLast.size()));
      break;
    case BodyPipe::Take::kData:
      if (chunks) {
        x.chunk_head = ChunkHead(x.piece.size());
        x.out.push_back(asio::buffer(x.chunk_head));
      }
      x.out.push_back(asio::buffer(x.piece));
      if (chunks) x.out.push_back(asio::buffer(kCrlf.data(), kCrlf.size()));
      break;
  }
  SendPipeOut();
}

void Session::SendPipeOut() {
  if (!SendPending(0)) return Close();
  if (!X().out.empty()) {
    return WaitThen(true, clock_.PieceEnd(Clock::now()), [](Session& s) { s.SendPipeOut(); });
  }
  if (!pipe_) return Close();  // the last chunk is out
  SendPipe();
}

// The kernel copies the file to the socket (sendfile) where it can, otherwise it passes through a
// buffer of ours. Any failure just ends the sending: the head is out, so the client sees the
// connection end early.
void Session::SendFile() {
  const int file = X().response.ContentStream->fd();
  std::size_t turn = 0;
  while (left_ > 0) {
    if (server_.closing) return Close();
    if (turn >= kSendfileTurnBytes) {
      return asio::post(loop_, [self = shared_from_this()] { self->SendFile(); });
    }
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kSendfileBytes));
    ssize_t n;
    if (kernel_copy_) {
      n = ::sendfile(fd_, file, &offset_, piece);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernel_copy_ = false;
        continue;
      }
    } else {
      const ssize_t got = ::pread(file, scratch, std::min(piece, sizeof scratch), offset_);
      if (got <= 0) return Close();  // shorter than announced, or unreadable
      n = ::send(fd_, scratch, static_cast<std::size_t>(got), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) offset_ += n;
    }
    if (n > 0) {
      left_ -= static_cast<std::uint64_t>(n);
      turn += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return Close();  // the file is shorter than announced
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return WaitThen(true, clock_.PieceEnd(Clock::now()), [](Session& s) { s.SendFile(); });
    } else {
      return Close();
    }
  }
  Close();
}

bool Session::SendPending(int flags) {
  while (!X().out.empty()) {
    iovec vec[2];
    std::size_t count = 0;
    for (const auto& piece : X().out) {
      if (count == 2) break;
      vec[count].iov_base = const_cast<void*>(piece.data());
      vec[count].iov_len = piece.size();
      ++count;
    }
    msghdr message{};
    message.msg_iov = vec;
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // Drops the bytes sent from the front.
    auto left = static_cast<std::size_t>(n);
    auto it = X().out.begin();
    while (it != X().out.end() && left >= it->size()) {
      left -= it->size();
      ++it;
    }
    X().out.erase(X().out.begin(), it);
    if (!X().out.empty()) X().out.front() += left;
  }
  return true;
}

void Session::Refuse(int status, std::string_view reason, bool head_only) {
  phase_ = Phase::kRefusing;
  X().reply = StatusReply(status, reason);
  X().head = ResponseHead(X().reply, std::time(nullptr));
  X().out = {asio::buffer(X().head)};
  if (!head_only) X().out.push_back(asio::buffer(X().reply.body));
  parser_.reset();
  buffer_.clear();
  clock_.Refusing(Clock::now());
  SendRefusal();
}

void Session::SendRefusal() {
  if (!SendPending(0)) return Close();
  if (!X().out.empty())
    return WaitThen(true, clock_.StageEnd(), [](Session& s) { s.SendRefusal(); });
  ::shutdown(fd_, SHUT_WR);
  clock_.Lingering(Clock::now());
  Linger();
}

void Session::Linger() {
  while (drained_ < kMaxLingerBytes) {
    const ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      drained_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return WaitThen(false, clock_.StageEnd(), [](Session& s) { s.Linger(); });
    } else {
      break;
    }
  }
  Close();
}

void Session::Close() {
  if (phase_ == Phase::kDone) return;
  phase_ = Phase::kDone;
  if (x_) {
    DropBody(x_->response);
    if (x_->response.AfterReply) {
      RunReported(server_.event_source, "finishing a request", x_->response.AfterReply);
    }
  }
  // Uncounted before the client can see the end of the reply: a client that connects again at
  // once must find its address's count without this connection.
  server_.table.Release(*this);
  if (socket_) {
    timer_.cancel();
    beast::error_code ignored;
    socket_->close(ignored);
  } else {
    ::close(fd_);
  }
  fd_ = -1;
}

bool Session::Register() {
  if (socket_) return true;
  beast::error_code ec;
  socket_.emplace(loop_);
  socket_->assign(family_ == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd_, ec);
  if (ec) {
    socket_.reset();
    return false;
  }
  // Already non-blocking (accepted so); said so, Asio makes no system call to set it.
  socket_->non_blocking(true, ec);
  return true;
}

template <typename Next>
void Session::WaitThen(bool write, Clock::time_point deadline, Next next) {
  if (!Register()) return Close();
  if (clock_.Wait(deadline)) ArmTimer();
  socket_->async_wait(write ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
                      [self = shared_from_this(), next](beast::error_code ec) {
                        if (ec || self->clock_.TimedOut() || self->phase_ == Phase::kDone) {
                          return self->Close();
                        }
                        next(*self);
                      });
}

void Session::ArmTimer() {
  timer_.expires_at(clock_.ArmedFor());
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->phase_ == Phase::kDone) return;
    switch (self->clock_.Fired(Clock::now())) {
      case ConnectionClock::Alarm::kArmAgain:
        return self->ArmTimer();
      case ConnectionClock::Alarm::kIgnore:
        return;
      case ConnectionClock::Alarm::kTimedOut:
        break;
    }
    beast::error_code ignored;
    if (self->socket_) self->socket_->cancel(ignored);
  });
}

}  // namespace platform::http
