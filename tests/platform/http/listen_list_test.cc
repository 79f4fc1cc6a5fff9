// A machine whose IP listen list names 127.0.0.1 keeps an "every address" server on loopback.
#include <utility>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/http/listen_list.h"
#include "platform/http/server.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace platform::http {
namespace {

// The local addresses (hex, as /proc/net/tcp writes them) of sockets listening on `port`.
std::vector<std::string> ListeningAddresses(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::vector<std::string> found;
  std::getline(in, line);
  char local[64], remote[64];
  unsigned state = 0;
  while (std::getline(in, line)) {
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %x", local, remote, &state) != 3) continue;
    const std::string l(local);
    const auto colon = l.find(':');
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
  reg::Key::Create(kHttpParametersKey, reg::KEY_ALL_ACCESS)
      .SetValue(kListenOnlyListValue, reg::MakeMultiString({"127.0.0.1"}));
  EXPECT_EQ(MachineListenList(), std::vector<std::string>{"127.0.0.1"});

  HttpServer server;
  server.OnCommandGet([](const Request&, Response&) {});
  server.ClearBindings();
  server.AddBinding("0.0.0.0", 0);
  server.SetActive(true);
  const auto port = server.BoundPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(ListeningAddresses(port), std::vector<std::string>{"0100007F"});
  server.SetActive(false);
}

}  // namespace
}  // namespace platform::http
