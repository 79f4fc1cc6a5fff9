// One accepted connection on a TLS port: the handshake, then the same one request and reply as
// a plain connection (same limits, same handler, same reply bytes inside TLS), then the TLS
// close. Every step is an asynchronous operation on the connection's event loop, so a slow client
// holds no thread; only a handler that may wait goes to the handler pool.
#pragma once

// Boost 1.74 with GCC 12 needs <utility> ahead of Asio and Beast.
#include <utility>
// (kept apart so that include sorting leaves it first)

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/session.h"

namespace platform::http {

// The server side of TLS from a certificate chain and its key, both PEM files; TLS 1.2 and
// later. Throws std::runtime_error naming the file that does not read.
std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const TlsFiles& files);

class TlsSession : public ConnectionTable::Member, public std::enable_shared_from_this<TlsSession> {
 public:
  // Owns `fd`, an accepted non-blocking socket of `family`; `allowed` as for Session.
  TlsSession(ServerContext& server, boost::asio::io_context& loop, int fd, int family,
             std::string remote_ip, bool allowed);
  ~TlsSession() override;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // On the loop.
  void Start();
  void Evict() override;
  std::shared_ptr<ConnectionTable::Member> Keep() override { return weak_from_this().lock(); }

 private:
  enum class Phase { kReading, kHandling, kResponding, kDone };
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  using Clock = std::chrono::steady_clock;

  void Handshake();
  void ReadHead();
  void ReadBody();
  // A read error: the server's own refusal where the request was bad, else the end.
  void ReadFailed(const boost::beast::error_code& ec);
  void Handle();
  void Respond();
  void SendFilePiece();
  void SendPipePiece();
  // `head_only`: the answer to a HEAD request, without the body.
  void Refuse(int status, std::string_view reason, bool head_only = false);
  void Linger();
  // A client outside the networks, its head read: 403 whatever it asked, and the refusal reported.
  void RefuseOutsider();
  // Sends `out_` and then `next`.
  // `refusal`: the server's own reply, whose whole must go out within the write time.
  template <typename Next>
  void Write(Next next, bool refusal = false);
  void Shutdown();
  void Close();
  // The response's AfterReply, once.
  void AfterReply();
  // The next wait on the client ends at `deadline` at the latest; run before every operation
  // that waits on it. The connection is closed when it runs out.
  void Expires(Clock::time_point deadline);
  // For a completion: true when the connection has ended (or its time ran out, and it is closed
  // now); Ended also closes it on `ec`.
  bool Over();
  bool Ended(const boost::beast::error_code& ec);
  void ArmTimer();

  ServerContext& server_;
  boost::asio::io_context& loop_;
  Stream stream_;
  boost::asio::steady_timer timer_;
  // The same time limits as a plain connection's: the first byte of the handshake within the
  // idle time, the handshake and the whole request within the read time from there.
  ConnectionClock clock_;
  const std::string remote_ip_;
  const bool allowed_;
  Phase phase_ = Phase::kReading;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Request request_;
  Response response_;
  WireReply reply_;
  std::string head_;
  std::vector<boost::asio::const_buffer> out_;
  std::vector<char> piece_;  // a piece of a file body
  std::string pipe_piece_;   // a piece of a produced body
  std::string chunk_head_;
  bool http10_ = false;
  std::uint64_t left_ = 0;
  std::uint64_t offset_ = 0;
  std::size_t drained_ = 0;
};

}  // namespace platform::http
