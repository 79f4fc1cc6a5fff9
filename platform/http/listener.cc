#include "platform/http/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/http/tls_session.h"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Clients accepted in one turn of the loop; the rest of a backlog waits behind the other
// connections' work, or goes to another loop.
constexpr int kAcceptTurn = 16;

// RemoteIP: dotted decimal for IPv4 (and for IPv4 reached over an IPv6 socket), the usual
// compressed form for IPv6.
std::string AddressText(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      ::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      if (in6.sin6_scope_id != 0) {
        // A link-local client is named with its link, as `ip` and `ping` write it.
        return std::string(text) + "%" + std::to_string(in6.sin6_scope_id);
      }
    }
  }
  return text;
}

bool Allowed(const ClientNetworks& networks, const sockaddr_storage& peer) {
  if (networks.Everyone()) return true;
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return networks.Contains(asio::ip::address_v4(bytes));
  }
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return networks.Contains(asio::ip::address_v6(bytes));
  }
  return false;  // no address to judge by
}

}  // namespace

Listener::Listener(ServerContext& server, asio::io_context& loop, int fd, int family)
    : server_(server),
      loop_(loop),
      acceptor_(loop, family == AF_INET6 ? tcp::v6() : tcp::v4(), fd),
      family_(family),
      retry_(loop) {}

void Listener::Start() { Wait(); }

void Listener::Resume() {
  asio::post(loop_, [self = shared_from_this()] {
    if (!self->held_back_ || self->stopped_) return;
    self->held_back_ = false;
    self->AcceptSome();
  });
}

void Listener::Stop() {
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

void Listener::Wait() {
  if (stopped_ || waiting_) return;
  waiting_ = true;
  acceptor_.async_wait(tcp::acceptor::wait_read,
                       [self = shared_from_this()](boost::system::error_code ec) {
                         self->waiting_ = false;
                         if (self->stopped_ || ec == asio::error::operation_aborted) return;
                         if (ec) return self->RetryLater();
                         self->AcceptSome();
                       });
}

void Listener::AcceptSome() {
  for (int turn = 0; turn < kAcceptTurn; ++turn) {
    if (stopped_ || server_.closing) return;
    // Another loop accepting now takes this client too: it accepts until the backlog is empty,
    // and this loop's wait (re-armed, so a client still waiting shows again) sees the next one.
    std::unique_lock order(server_.accept_mutex, std::try_to_lock);
    if (!order.owns_lock()) return Wait();
    if (!server_.table.RoomToAccept()) {
      held_back_ = true;  // the backlog holds further clients until a connection ends
      return;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      order.unlock();
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return Wait();
      // Out of descriptors or memory for a moment: give it that moment.
      return RetryLater();
    }
    RunReported(server_.event_source, "accepting a client", [&] {
      std::string address = AddressText(peer);
      const bool allowed = Allowed(server_.networks, peer);
      // A refused one is closed as it goes.
      auto admit = [&](auto session) {
        const auto verdict = server_.table.Admit(*session, address, ConnectionTable::Clock::now());
        order.unlock();
        if (verdict == ConnectionTable::Verdict::kAdmitted) session->Start();
      };
      if (server_.tls) {
        std::shared_ptr<TlsSession> session;
        try {
          session = std::make_shared<TlsSession>(server_, loop_, fd, family_, address, allowed);
        } catch (...) {
          ::close(fd);
          throw;
        }
        return admit(session);
      }
      std::shared_ptr<Session> session;
      try {
        session = std::make_shared<Session>(server_, loop_, fd, family_, address, allowed);
      } catch (...) {
        ::close(fd);
        throw;
      }
      admit(session);
    });
  }
  // More may be waiting: another turn, after what the other connections have to do.
  asio::post(loop_, [self = shared_from_this()] { self->AcceptSome(); });
}

void Listener::RetryLater() {
  retry_.expires_after(std::chrono::milliseconds(50));
  retry_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec && !self->stopped_) self->AcceptSome();
  });
}

}  // namespace platform::http
