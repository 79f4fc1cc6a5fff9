// Accepts clients from one listening socket on one event loop and starts a session for each.
// Every loop has a listener on every listening socket (its own descriptor of the same socket), so
// whichever loop is free takes the next client.
#pragma once

// Boost 1.74 with GCC 12 needs <utility> ahead of Asio and Beast.
#include <utility>
// (kept apart so that include sorting leaves it first)

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "platform/http/session.h"

namespace platform::http {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // `fd`: a listening socket of `family`, non-blocking; the listener owns it.
  Listener(ServerContext& server, boost::asio::io_context& loop, int fd, int family);

  // On the loop.
  void Start();
  // Accepting again after the bound in all held it back; from any thread.
  void Resume();
  // Stops accepting; on the loop.
  void Stop();

 private:
  void Wait();
  void AcceptSome();
  void RetryLater();

  ServerContext& server_;
  boost::asio::io_context& loop_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const int family_;
  boost::asio::steady_timer retry_;
  bool held_back_ = false;
  bool waiting_ = false;
  bool stopped_ = false;
};

}  // namespace platform::http
