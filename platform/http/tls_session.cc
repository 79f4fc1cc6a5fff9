#include "platform/http/tls_session.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "platform/http/request_decode.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;

namespace {

// A file body goes out in records of this size: TLS encrypts it in our memory.
constexpr std::size_t kFilePiece = 64 * 1024;
// Input drained after a refusal before the connection is dropped regardless.
constexpr std::size_t kMaxLingerBytes = 4 * 1024 * 1024;

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

}  // namespace

std::shared_ptr<ssl::context> MakeTlsContext(const TlsFiles& files) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                       ssl::context::single_dh_use);
  beast::error_code ec;
  context->use_certificate_chain_file(files.certificate, ec);
  if (ec) {
    throw std::runtime_error("the TLS certificate " + files.certificate +
                             " does not read: " + ec.message());
  }
  context->use_private_key_file(files.key, ssl::context::pem, ec);
  if (ec) throw std::runtime_error("the TLS key " + files.key + " does not read: " + ec.message());
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    throw std::runtime_error("the TLS key " + files.key + " is not the key of the certificate " +
                             files.certificate);
  }
  return context;
}

TlsSession::TlsSession(ServerContext& server, asio::io_context& loop, int fd, int family,
                       std::string remote_ip, bool allowed)
    : server_(server),
      loop_(loop),
      stream_(asio::ip::tcp::socket(
                  loop, family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd),
              *server.tls),
      timer_(loop),
      clock_(server.times),
      remote_ip_(std::move(remote_ip)),
      allowed_(allowed),
      buffer_(server.limits.max_header_bytes) {}

TlsSession::~TlsSession() {
  DropBody(response_);
  server_.table.Release(*this);
}

void TlsSession::Start() {
  if (server_.closing) return Close();
  clock_.Connected(Clock::now());
  // The first byte of the handshake ends the idle time, as the first byte of a request does on
  // a plain connection.
  Expires(clock_.StageEnd());
  stream_.next_layer().async_wait(asio::ip::tcp::socket::wait_read,
                                  [self = shared_from_this()](beast::error_code ec) {
                                    if (self->Ended(ec)) return;
                                    self->clock_.FirstByte(Clock::now());
                                    self->Handshake();
                                  });
}

void TlsSession::Handshake() {
  Expires(clock_.StageEnd());
  stream_.async_handshake(ssl::stream_base::server,
                          [self = shared_from_this()](beast::error_code ec) {
                            if (self->Ended(ec)) return;
                            self->ReadHead();
                          });
}

void TlsSession::Evict() {
  asio::post(loop_, [self = shared_from_this()] {
    if (self->phase_ == Phase::kHandling) return;  // its handler's end finishes it
    if (self->phase_ == Phase::kResponding && !self->server_.closing) return;
    self->Close();
  });
}

void TlsSession::ReadHead() {
  if (server_.closing) return Close();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_.limits.max_header_bytes));
  parser_->body_limit(server_.limits.max_body_bytes);
  Expires(clock_.StageEnd());
  bhttp::async_read_header(
      stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (self->Over()) return;
        if (ec) return self->ReadFailed(ec);
        if (!self->allowed_) return self->RefuseOutsider();
        if (self->parser_->is_done()) return self->Handle();
        if (beast::iequals(self->parser_->get()[bhttp::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          self->out_ = {asio::buffer(kContinue.data(), kContinue.size())};
          return self->Write([](TlsSession& s) { s.ReadBody(); });
        }
        self->ReadBody();
      });
}

void TlsSession::ReadBody() {
  Expires(clock_.StageEnd());
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (self->Over()) return;
                      if (ec) return self->ReadFailed(ec);
                      self->Handle();
                    });
}

void TlsSession::RefuseOutsider() {
  if (server_.refused) {
    RunReported(server_.event_source, "reporting a refused client",
                [&] { server_.refused(remote_ip_); });
  }
  Refuse(403, "Forbidden", parser_->get().method() == bhttp::verb::head);
}

void TlsSession::ReadFailed(const beast::error_code& ec) {
  // A body announced beyond the limit shows once the head is whole: an outsider's is a 403 too.
  if (!allowed_ && ec == bhttp::error::body_limit) return RefuseOutsider();
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return Refuse(431, "Request Header Fields Too Large");
  }
  if (ec == bhttp::error::body_limit) return Refuse(413, "Payload Too Large");
  if (IsParseError(ec)) return Refuse(400, "Bad Request");
  Close();  // the client went away, reset, or ran out of time
}

void TlsSession::Handle() {
  phase_ = Phase::kHandling;
  clock_.NotWaiting();
  server_.table.RequestComplete(*this);
  auto& message = parser_->get();
  request_.Method = std::string(message.method_string());
  request_.RawTarget = std::string(message.target());
  request_.Document = DecodeDocument(request_.RawTarget);
  request_.QueryParams = std::string(TargetQuery(request_.RawTarget));
  request_.Host = std::string(message[bhttp::field::host]);
  request_.Body = std::move(message.body());
  request_.RemoteIP = remote_ip_;
  request_.Secure = true;
  http10_ = message.version() < 11;
  parser_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();

  bool at_once = false;
  if (server_.without_waiting) {
    try {
      at_once = server_.without_waiting(request_);
    } catch (const std::exception&) {
      // Unsure: the pool, where waiting costs nothing.
    }
  }
  if (at_once) {
    request_.OnEventLoop = true;
    reply_ = HandleRequest(server_.event_source, server_.handler, request_, response_);
    if (!response_.RunOnPool) return Respond();
    request_.OnEventLoop = false;
    response_ = Response();
  }
  server_.table.Handling(*this, true);
  server_.pool.Post([self = shared_from_this()] {
    self->reply_ = HandleRequest(self->server_.event_source, self->server_.handler, self->request_,
                                 self->response_);
    asio::post(self->loop_, [self] {
      self->server_.table.Handling(*self, false);
      self->Respond();
    });
  });
}

void TlsSession::Respond() {
  if (server_.closing) return Close();
  phase_ = Phase::kResponding;
  const bool head_only = request_.Method == "HEAD";
  const bool pipe = reply_.chunked && response_.ContentPipe && !head_only;
  if (!pipe && response_.ContentPipe) response_.ContentPipe->Abandon();
  reply_.until_close = reply_.chunked && http10_;
  head_ = ResponseHead(reply_, std::time(nullptr));
  out_ = {asio::buffer(head_)};
  if (pipe) {
    return Write([](TlsSession& s) { s.SendPipePiece(); });
  }
  if (!head_only && !reply_.stream) out_.push_back(asio::buffer(reply_.body));
  const bool file = reply_.stream && response_.ContentStream && !head_only;
  left_ = file ? reply_.length : 0;
  offset_ = 0;
  Write([](TlsSession& s) {
    if (s.left_ > 0) return s.SendFilePiece();
    s.Shutdown();
  });
}

// A piece at a time from the open file: memory stays one piece whatever the file's size.
void TlsSession::SendFilePiece() {
  if (server_.closing) return Close();
  piece_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left_, kFilePiece)));
  const ssize_t got = ::pread(response_.ContentStream->fd(), piece_.data(), piece_.size(),
                              static_cast<off_t>(offset_));
  if (got <= 0) return Close();  // shorter than announced, or unreadable
  offset_ += static_cast<std::uint64_t>(got);
  left_ -= static_cast<std::uint64_t>(got);
  out_ = {asio::buffer(piece_.data(), static_cast<std::size_t>(got))};
  Write([](TlsSession& s) {
    if (s.left_ > 0) return s.SendFilePiece();
    s.Shutdown();
  });
}

// As on a plain connection (Session::SendPipe), inside TLS.
void TlsSession::SendPipePiece() {
  if (server_.closing) return Close();
  // The waiting callback holds the connection until it runs or the body is given up.
  const BodyPipe::Take take =
      response_.ContentPipe->TakeOrWait(pipe_piece_, [self = shared_from_this()] {
        asio::post(self->loop_, [self] {
          if (self->phase_ == Phase::kResponding) self->SendPipePiece();
        });
      });
  static constexpr std::string_view kCrlf = "\r\n", kLast = "0\r\n\r\n";
  const bool chunks = !reply_.until_close;
  out_.clear();
  switch (take) {
    case BodyPipe::Take::kWait:
      clock_.NotWaiting();  // however long the producer takes; the client's waits have their own
      return;
    case BodyPipe::Take::kFailed:
      return Close();  // no TLS close either: the client sees the reply cut off
    case BodyPipe::Take::kEnd:
      if (!chunks) return Shutdown();
      out_.push_back(asio::buffer(kLast.data(), kLast.size()));
      return Write([](TlsSession& s) { s.Shutdown(); });
    case BodyPipe::Take::kData:
      break;
  }
  if (chunks) {
    chunk_head_ = ChunkHead(pipe_piece_.size());
    out_.push_back(asio::buffer(chunk_head_));
  }
  out_.push_back(asio::buffer(pipe_piece_));
  if (chunks) out_.push_back(asio::buffer(kCrlf.data(), kCrlf.size()));
  Write([](TlsSession& s) { s.SendPipePiece(); });
}

void TlsSession::Refuse(int status, std::string_view reason, bool head_only) {
  phase_ = Phase::kResponding;
  reply_ = StatusReply(status, reason);
  head_ = ResponseHead(reply_, std::time(nullptr));
  out_ = {asio::buffer(head_)};
  if (!head_only) out_.push_back(asio::buffer(reply_.body));
  parser_.reset();
  buffer_.clear();
  // The whole refusal within the write time, as on a plain connection, then the linger time.
  clock_.Refusing(Clock::now());
  Write(
      [](TlsSession& s) {
        s.clock_.Lingering(Clock::now());
        s.Linger();
      },
      true);
}

// What the client still sends after a refusal (the rest of its body) is read and thrown away for
// a moment, so that it reads the reply instead of a reset.
void TlsSession::Linger() {
  piece_.resize(kFilePiece);
  Expires(clock_.StageEnd());
  stream_.async_read_some(asio::buffer(piece_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (self->Over()) return;
                            self->drained_ += n;
                            if (ec || self->drained_ >= kMaxLingerBytes) return self->Close();
                            self->Linger();
                          });
}

template <typename Next>
void TlsSession::Write(Next next, bool refusal) {
  // A reply's piece has the write time of its own; a refusal all of it for the whole.
  Expires(refusal ? clock_.StageEnd() : clock_.PieceEnd(Clock::now()));
  asio::async_write(stream_, out_,
                    [self = shared_from_this(), next](beast::error_code ec, std::size_t) {
                      if (self->Ended(ec)) return;
                      next(*self);
                    });
}

// The TLS close, so that the client knows the reply is whole; a client that does not answer it
// is not waited for beyond the linger time.
void TlsSession::Shutdown() {
  DropBody(response_);
  AfterReply();
  clock_.Lingering(Clock::now());
  Expires(clock_.StageEnd());
  stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->Close(); });
}

void TlsSession::Close() {
  if (phase_ == Phase::kDone) return;
  phase_ = Phase::kDone;
  DropBody(response_);
  AfterReply();
  server_.table.Release(*this);
  timer_.cancel();
  beast::error_code ignored;
  stream_.next_layer().close(ignored);
}

void TlsSession::AfterReply() {
  if (!response_.AfterReply) return;
  const auto after = std::exchange(response_.AfterReply, nullptr);
  RunReported(server_.event_source, "finishing a request", after);
}

bool TlsSession::Over() {
  if (phase_ == Phase::kDone) return true;
  if (!clock_.TimedOut()) return false;
  Close();
  return true;
}

bool TlsSession::Ended(const beast::error_code& ec) {
  if (Over()) return true;
  if (!ec) return false;
  Close();
  return true;
}

void TlsSession::Expires(Clock::time_point deadline) {
  if (clock_.Wait(deadline)) ArmTimer();
}

void TlsSession::ArmTimer() {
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
    // The operation under way ends with an error, and its completion closes the connection.
    beast::error_code ignored;
    self->stream_.next_layer().cancel(ignored);
  });
}

}  // namespace platform::http
