// A machine whose IP listen list names 127.0.0.1 keeps an "every address" server on loopback.
#include "platform/http/listen_list.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/http/server.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace platform::http {
namespace {

// The local addresses (hex, as /proc/net/tcp writes them) of sockets listening on `port`.
std::vector<std::string> ListeningAddresses(std::uint16_t port,
                                            const char* table = "/proc/net/tcp") {
  std::ifstream in(table);
  std::string line;
  std::vector<std::string> found;
  // The first line holds the column titles.
  std::getline(in, line);
  char local[64], remote[64];
  unsigned state = 0;
  while (std::getline(in, line)) {
    // The skipped slot number does not count towards the 3 fields. The width 63 leaves room for
    // the terminating zero in the 64-byte buffers.
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %x", local, remote, &state) != 3) continue;
    const std::string l(local);
    const auto colon = l.find(':');
    // State 0A is a listening socket. The port is written in hex too: 8080 appears as 1F90.
    if (state == 0x0A && std::stoul(l.substr(colon + 1), nullptr, 16) == port) {
      found.push_back(l.substr(0, colon));
    }
  }
  return found;
}

TEST(ListenListTest, EveryAddressMeansTheListedOnes) {
  quillet::testing::TempRoot root;
  EXPECT_TRUE(MachineListenList().empty());
  namespace reg = platform::registry;
  // The listen list is a registry value; it has to be written before the server starts for the
  // binding below to be narrowed.
  reg::Key::Create(kHttpParametersKey, reg::KEY_ALL_ACCESS)
      .SetValue(kListenOnlyListValue, reg::MakeMultiString({"127.0.0.1"}));
  EXPECT_EQ(MachineListenList(), std::vector<std::string>{"127.0.0.1"});

  HttpServer server;
  server.OnCommandGet([](const Request&, Response&) {});
  server.ClearBindings();
  // Port 0 lets the system choose a free one, which BoundPort tells once the server is active.
  server.AddBinding("0.0.0.0", 0);
  server.SetActive(true);
  const auto port = server.BoundPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(ListeningAddresses(port), std::vector<std::string>{"0100007F"});
  server.SetActive(false);
}

// One GET over IPv6 loopback; the reply's body.
std::string GetOverIpv6(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port);
  std::string raw;
  // If connecting fails, raw stays empty and the result is an empty string, which the caller's
  // comparison then reports.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET /x HTTP/1.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    // Reads until recv gives 0, when the server has closed its side, or an error; the reply's
    // length is not looked at.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, n);
  }
  ::close(fd);
  const auto body = raw.find("\r\n\r\n");
  // The 4 skips the blank line "\r\n\r\n" that ends the headers.
  return body == std::string::npos ? std::string() : raw.substr(body + 4);
}

// The list may name IPv6 addresses: the server listens on them too, on the same port, and an
// IPv6 client's RemoteIP is its address in the usual text form.
TEST(ListenListTest, ListedIpv6AddressesAreListenedOnWithTheSamePort) {
  quillet::testing::TempRoot root;
  namespace reg = platform::registry;
  reg::Key::Create(kHttpParametersKey, reg::KEY_ALL_ACCESS)
      .SetValue(kListenOnlyListValue, reg::MakeMultiString({"127.0.0.1", "::1"}));
  HttpServer server;
  server.OnCommandGet([](const Request& request, Response& response) {
    response.ContentType = "text/plain";
    // Sends the client's address back as the body, so the test can read what the server took it to
    // be.
    response.ContentText = request.RemoteIP;
  });
  server.ClearBindings();
  server.AddBinding("0.0.0.0", 0);
  try {
    server.SetActive(true);
  } catch (const std::runtime_error& e) {
    // A machine without IPv6 loopback cannot bind ::1, so a failed start skips the test.
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  const auto port = server.BoundPort();
  EXPECT_EQ(ListeningAddresses(port), std::vector<std::string>{"0100007F"});
  // Printed as four 32-bit numbers: ::1 ends in the bytes 00 00 00 01, shown as 01000000 after 24
  // zeros. Looking up the same port in both tables shows that the two sockets share it.
  EXPECT_EQ(ListeningAddresses(port, "/proc/net/tcp6"),
            std::vector<std::string>{"00000000000000000000000001000000"});
  EXPECT_EQ(GetOverIpv6(port), "::1");
  server.SetActive(false);
}

}  // namespace
}  // namespace platform::http
