// The LAN address: the host name's first address that is not loopback, and where the name gives
// only loopback (Debian's 127.0.1.1) or nothing, the first IPv4 address of an interface that is
// up and not loopback.
#include "common/lan_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <string>
#include <vector>

namespace quillet {
namespace {

// Builds the linked lists the system calls return, from plain data.
class Lists {
 public:
  // Keeps the order of `addresses`, which the tests depend on; an empty vector gives nullptr. The
  // nodes belong to this object, so the list must not outlive it or be passed to freeaddrinfo.
  addrinfo* Host(const std::vector<const char*>& addresses) {
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const char* address : addresses) {
      // Created zeroed, so ai_next of the last entry is null and ends the list.
      addrinfo& entry = host_entries_.emplace_back();
      entry.ai_family = AF_INET;
      entry.ai_addr = Ipv4(address);
      entry.ai_addrlen = sizeof(sockaddr_in);
      *tail = &entry;
      // `tail` points at the link still to be filled: first `head`, then the ai_next of the newest
      // entry. The first entry therefore needs no special case.
      tail = &entry.ai_next;
    }
    return head;
  }

  struct Interface {
    const char* name;
    const char* address;  // nullptr: an IPv6 entry of the interface
    unsigned flags;
  };
  // Linked in the same way as Host. The names are not copied, so the strings behind them must live
  // as long as the list.
  ifaddrs* Interfaces(const std::vector<Interface>& interfaces) {
    ifaddrs* head = nullptr;
    ifaddrs** tail = &head;
    for (const Interface& i : interfaces) {
      ifaddrs& entry = interface_entries_.emplace_back();
      entry.ifa_name = const_cast<char*>(i.name);
      entry.ifa_flags = i.flags;
      entry.ifa_addr = i.address != nullptr ? Ipv4(i.address) : Ipv6();
      *tail = &entry;
      tail = &entry.ifa_next;
    }
    return head;
  }

 private:
  // The address stays in ipv4_ and the entry gets only a generic pointer to it; sin_family is what
  // tells a reader which structure lies behind. Text that is not an IPv4 address fails the test
  // here.
  sockaddr* Ipv4(const char* text) {
    sockaddr_in& address = ipv4_.emplace_back();
    address.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &address.sin_addr), 1) << text;
    return reinterpret_cast<sockaddr*>(&address);
  }
  sockaddr* Ipv6() {
    sockaddr_in6& address = ipv6_.emplace_back();
    address.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &address.sin6_addr);
    return reinterpret_cast<sockaddr*>(&address);
  }

  // Deques, because adding at the end leaves the earlier elements where they are. The lists hold
  // pointers into these containers, and a vector would break them when it moved its elements to
  // grow.
  std::deque<addrinfo> host_entries_;
  std::deque<ifaddrs> interface_entries_;
  std::deque<sockaddr_in> ipv4_;
  std::deque<sockaddr_in6> ipv6_;
};

TEST(LanAddressTest, TheHostNamesFirstAddressThatIsNotLoopback) {
  struct Case {
    std::vector<const char*> addresses;
    std::string expected;
  };
  const Case cases[] = {
      {{"127.0.0.1", "192.168.1.20"}, "192.168.1.20"},
      {{"127.0.0.1", "127.0.1.1"}, ""},
      {{}, ""},
      {{"10.0.0.5", "192.168.1.20"}, "10.0.0.5"},
      {{"127.255.255.254", "172.16.0.9", "10.1.1.1"}, "172.16.0.9"},
      {{"12.7.0.1"}, "12.7.0.1"},
  };
  for (const Case& c : cases) {
    Lists lists;
    EXPECT_EQ(FirstNonLoopbackIPv4(lists.Host(c.addresses)), c.expected);
  }
}

TEST(LanAddressTest, TheInterfacesAreAskedOnlyWhenTheNameSaysNothingAboutTheNetwork) {
  constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
  constexpr unsigned kLoopback = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;
  const std::vector<Lists::Interface> office = {
      {"lo", "127.0.0.1", kLoopback},
      {"eth0", nullptr, kUp},  // its IPv6 address comes first
      {"eth0", "192.168.1.20", kUp},
      {"wlan0", "10.0.0.7", kUp},
  };
  struct Case {
    const char* what;
    std::vector<const char*> host;  // empty: the name does not resolve
    std::vector<Lists::Interface> interfaces;
    std::string expected;
  };
  const Case cases[] = {
      {"Debian's own entry for the host name", {"127.0.1.1"}, office, "192.168.1.20"},
      {"the name does not resolve", {}, office, "192.168.1.20"},
      {"the name resolves to a LAN address: its order holds",
       {"127.0.0.1", "10.0.0.7"},
       office,
       "10.0.0.7"},
      {"an interface that is down is passed over",
       {"127.0.1.1"},
       {{"eth0", "192.168.1.20", 0}, {"wlan0", "10.0.0.7", kUp}},
       "10.0.0.7"},
      {"only loopback anywhere", {"127.0.1.1"}, {{"lo", "127.0.0.1", kLoopback}}, ""},
      {"a loopback address on an interface not marked loopback",
       {},
       {{"dummy0", "127.0.0.2", kUp}},
       ""},
      {"no interfaces at all", {"127.0.1.1"}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lists lists;
    addrinfo* host = c.host.empty() ? nullptr : lists.Host(c.host);
    EXPECT_EQ(ChooseLanIPv4(host, lists.Interfaces(c.interfaces)), c.expected);
  }
}

TEST(LanAddressTest, ThisComputersAddressIsNeverLoopback) {
  // rfind limited to position 0 can match only at the start, which makes this a prefix test. An
  // empty result gives npos and passes, so a machine without a network does not fail here.
  EXPECT_NE(LanIPv4Address().rfind("127.", 0), 0u);
}

}  // namespace
}  // namespace quillet
