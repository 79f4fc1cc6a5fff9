// One accepted connection: its request is read, handled and answered, and the connection closed.
// Every step runs on the connection's event loop, which is one thread; only a handler that may
// wait goes to the handler pool, and its reply comes back to the loop to be written.
#pragma once

// Boost 1.74 with GCC 12 needs <utility> ahead of Asio and Beast.
#include <utility>
// (kept apart so that include sorting leaves it first)

#include <sys/types.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/connection_table.h"
#include "platform/http/handler_pool.h"
#include "platform/http/message.h"
#include "platform/http/server.h"
#include "platform/http/time_limits.h"
#include "platform/http/wire_form.h"

namespace boost::asio::ssl {
class context;
}

namespace platform::http {

// The reply to one request: the handler's for GET, POST, HEAD and DELETE, the empty reply for any
// other method; an exception that escapes the handler becomes a 500.
WireReply HandleRequest(const std::string& source, const Handler& handler, const Request& request,
                        Response& response);
// Lets go of a response's body: its file is closed, its producer told the body is not wanted.
void DropBody(Response& response);
// The size line that opens a chunk of `size` bytes.
std::string ChunkHead(std::size_t size);

// What every connection of one activated server shares.
struct ServerContext {
  ServerContext(Handler handler, WithoutWaiting without_waiting, const ServerLimits& limits,
                ClientNetworks networks = {}, RefusedClient refused = {},
                std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                std::string event_source = "HttpServer");

  const Handler handler;
  const WithoutWaiting without_waiting;
  const ClientNetworks networks;
  const RefusedClient refused;
  // Set: every connection speaks TLS.
  const std::shared_ptr<boost::asio::ssl::context> tls;
  const ServerLimits limits;
  const TimeLimits times;
  // The event-log source of the errors the server reports.
  const std::string event_source;
  ConnectionTable table;
  HandlerPool pool;
  std::atomic<bool> closing{false};
  // Held across accepting a client and counting it in, so that connections are counted (and
  // give way, longest waiting first) in the order they were accepted, whichever loop took them.
  std::mutex accept_mutex;
};

class Session : public ConnectionTable::Member, public std::enable_shared_from_this<Session> {
 public:
  // Owns `fd`, an accepted non-blocking socket of `family` (AF_INET or AF_INET6). `allowed`: the
  // client is inside the server's client networks; otherwise its request gets 403.
  Session(ServerContext& server, boost::asio::io_context& loop, int fd, int family,
          std::string remote_ip, bool allowed = true);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // On the loop.
  void Start();
  // From any thread: the connection closes on its loop unless its request is already being
  // handled or answered (a stop waits for those to end).
  void Evict() override;
  std::shared_ptr<ConnectionTable::Member> Keep() override { return weak_from_this().lock(); }

 private:
  enum class Phase { kReading, kHandling, kResponding, kRefusing, kDone };
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  using Clock = std::chrono::steady_clock;

  // accept, read, handle, write
  void Read();
  // Parses what is buffered; true when the request is whole or the connection was ended.
  bool Parse();
  void Handle();
  void RunHandler();
  void Respond();
  void SendHead();
  void SendContinue();
  void SendFile();
  void SendPipe();
  void SendPipeOut();
  // A reply of the server's own (400, 413, 431), then the client's input is drained for a moment
  // so that it reads the reply instead of a reset.
  // `head_only`: the answer to a HEAD request, without the body.
  void Refuse(int status, std::string_view reason, bool head_only = false);
  void SendRefusal();
  void Linger();
  void Close();

  // Sends what the socket takes now; false when the connection failed.
  bool SendPending(int flags);
  // Waits until the socket is readable or writable, at most until `deadline`, then runs `next`
  // on the loop; the connection is closed when the wait fails or the time runs out.
  template <typename Next>
  void WaitThen(bool write, Clock::time_point deadline, Next next);
  // The socket goes to the event loop at the first step that has to wait: a request read and
  // answered at once never costs that. false: it could not be registered.
  bool Register();

  ServerContext& server_;
  boost::asio::io_context& loop_;
  int fd_;
  const int family_;
  const std::string remote_ip_;
  const bool allowed_;
  std::optional<boost::asio::ip::tcp::socket> socket_;  // once registered with the loop
  boost::asio::steady_timer timer_;
  void ArmTimer();
  ConnectionClock clock_;
  Phase phase_ = Phase::kReading;
  boost::beast::flat_buffer buffer_;
  bool kernel_copy_;  // sendfile; cleared where the file system cannot do it
  std::unique_ptr<Parser> parser_;
  bool continued_ = false;
  // The last read took all the client had sent; then, the request took all that was read, and
  // its reply follows at once on the loop.
  bool read_all_ = false;
  // What a request and its reply need, made once the first byte is there: an idle connection
  // costs only the members above.
  struct Exchange {
    Request request;
    Response response;
    WireReply reply;
    std::string head;
    std::string piece;                           // the piece of a produced body being sent
    std::string chunk_head;                      // its chunk's size line
    std::vector<boost::asio::const_buffer> out;  // reply bytes not yet sent
  };
  Exchange& X() {
    if (!x_) x_ = std::make_unique<Exchange>();
    return *x_;
  }
  std::unique_ptr<Exchange> x_;
  bool head_only_ = false;
  bool http10_ = false;
  bool file_ = false;       // the body is the response's file
  bool pipe_ = false;       // the body is the response's pipe, its last chunk not yet queued
  std::uint64_t left_ = 0;  // file bytes not yet sent
  off_t offset_ = 0;
  std::size_t drained_ = 0;
};

}  // namespace platform::http
