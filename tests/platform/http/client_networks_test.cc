/*
 * Checks how a text list of addresses and prefixes decides which clients are let in, and how
 * repeated refusals are kept out of the log. Two tables drive the list tests: one pairs a list
 * with peers inside and outside it, the other pairs a broken list with the entry its error has to
 * name. Each row runs as a test of its own, named after the row. The notices test passes in its
 * own times, so a minute goes by without waiting.
 */
#include "platform/http/client_networks.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// make_address throws on text that is no address, so a typing slip in a table fails the test
// instead of passing as "outside".
boost::asio::ip::address Address(const std::string& text) {
  return boost::asio::ip::make_address(text);
}

// The name becomes part of the gtest name, so it has to be unique in its table and hold only
// letters, digits or underscores.
struct MatchCase {
  const char* name;
  const char* list;
  std::vector<const char*> inside;
  std::vector<const char*> outside;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

const MatchCase kMatchCases[] = {
    {"EmptyIsEveryone", "", {"10.1.2.3", "::1", "::ffff:10.1.2.3"}, {}},
    {"BlanksAndSeparatorsAloneAreEveryone", " ,; \t", {"192.0.2.1"}, {}},
    {"OneIpv4Address", "192.168.1.20", {"192.168.1.20"}, {"192.168.1.21", "::1", "192.168.1.2"}},
    {"Ipv4Prefix",
     "192.168.1.0/24",
     {"192.168.1.0", "192.168.1.255"},
     {"192.168.0.255", "192.168.2.0", "10.0.0.1"}},
    {"PrefixNotOnAByte", "10.0.0.0/9", {"10.127.255.255"}, {"10.128.0.0"}},
    {"MappedPeerMatchesItsIpv4Entry",
     "192.168.1.0/24",
     {"::ffff:192.168.1.9"},
     {"::ffff:192.168.2.9", "::192.168.1.9"}},
    {"Ipv6AddressAndPrefix",
     "fd00:1::/32 ::1",
     {"fd00:1:ffff::1", "::1"},
     {"fd00:2::1", "::2", "127.0.0.1"}},
    {"Ipv6PrefixTakesNoIpv4Peer",
     "::/0",
     {"fe80::1", "2001:db8::1"},
     {"10.0.0.1", "::ffff:10.0.0.1"}},
    {"MappedEntryIsAnIpv4Entry",
     "::ffff:10.0.0.0/104",
     {"10.2.3.4", "::ffff:10.2.3.4"},
     {"11.0.0.1"}},
    {"Ipv4WildcardTakesEveryIpv4PeerOnly",
     "0.0.0.0/0",
     {"1.2.3.4", "::ffff:1.2.3.4"},
     {"2001:db8::1"}},
    {"SeveralEntriesAnyOneMatches",
     "10.0.0.0/8, 192.168.5.5;fd00::/8\n127.0.0.1",
     {"10.9.9.9", "192.168.5.5", "fdff::1", "127.0.0.1"},
     {"192.168.5.6", "fe80::1", "127.0.0.2"}},
};

class Matching : public testing::TestWithParam<MatchCase> {};

TEST_P(Matching, ClientsInsideAndOutside) {
  const MatchCase& c = GetParam();
  const ClientNetworks list = ClientNetworks::Parse(c.list);
  for (const char* a : c.inside) EXPECT_TRUE(list.Contains(Address(a))) << a;
  for (const char* a : c.outside) EXPECT_FALSE(list.Contains(Address(a))) << a;
}

INSTANTIATE_TEST_SUITE_P(All, Matching, testing::ValuesIn(kMatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
  const char* name;
  const char* list;
  const char* entry;  // the entry the refusal names
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

const MalformedCase kMalformedCases[] = {
    {"HostName", "10.0.0.0/8, printer.local", "printer.local"},
    {"ShortIpv4", "192.168.1", "192.168.1"},
    {"Ipv4OutOfRange", "192.168.1.256", "192.168.1.256"},
    {"Ipv4PrefixTooLong", "10.0.0.0/33", "10.0.0.0/33"},
    {"Ipv6PrefixTooLong", "fd00::/129", "fd00::/129"},
    {"NoPrefixAfterSlash", "10.0.0.0/", "10.0.0.0/"},
    {"SignedPrefix", "10.0.0.0/+8", "10.0.0.0/+8"},
    {"OverlongPrefix", "10.0.0.0/0008", "10.0.0.0/0008"},
    {"TwoSlashes", "10.0.0.0/8/8", "10.0.0.0/8/8"},
    {"HostBitsBeyondPrefix", "192.168.1.7/16", "192.168.1.7/16"},
    {"Ipv6HostBitsBeyondPrefix", "fd00::1/64", "fd00::1/64"},
    {"Zone", "fe80::1%eth0", "fe80::1%eth0"},
    {"Range", "10.0.0.1-10.0.0.9", "10.0.0.1-10.0.0.9"},
    {"Asterisk", "*", "*"},
};

class Malformed : public testing::TestWithParam<MalformedCase> {};

// A list that does not read is refused whole and names its entry, never taken for the entries
// that did read (or for no list, which would answer everyone).
TEST_P(Malformed, IsRefusedNamingTheEntry) {
  const MalformedCase& c = GetParam();
  try {
    ClientNetworks::Parse(c.list);
    FAIL() << "accepted " << c.list;
  } catch (const std::invalid_argument& e) {
    // The quotes are part of the search, so the message has to name the entry whole, not a piece
    // of it or the list around it.
    EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.entry + "\""), std::string::npos)
        << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(All, Malformed, testing::ValuesIn(kMalformedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientNetworksText, EntriesInTheirUsualForm) {
  // Separators become ", ", IPv6 is lowercased and shortened, and a single address is written
  // without a prefix length.
  EXPECT_EQ(ClientNetworks::Parse("10.0.0.0/8 192.168.1.4 FD00:0::/16 ::1").Text(),
            "10.0.0.0/8, 192.168.1.4, fd00::/16, ::1");
}

TEST(RefusalNotices, OncePerAddressPerPeriod) {
  // One-minute period, room for two addresses.
  RefusalNotices notices(1min, 2);
  const auto t0 = RefusalNotices::Clock::time_point{} + 1h;
  EXPECT_TRUE(notices.ShouldLog("10.0.0.1", t0));
  EXPECT_FALSE(notices.ShouldLog("10.0.0.1", t0 + 59s));
  EXPECT_TRUE(notices.ShouldLog("10.0.0.2", t0 + 1s));
  // Exactly one period later counts as over. This notice starts a new minute, so 61s is refused
  // again.
  EXPECT_TRUE(notices.ShouldLog("10.0.0.1", t0 + 60s));
  EXPECT_FALSE(notices.ShouldLog("10.0.0.1", t0 + 61s));
  // Full: a new address waits until an earlier one has had its minute.
  EXPECT_FALSE(notices.ShouldLog("10.0.0.3", t0 + 30s));
  EXPECT_TRUE(notices.ShouldLog("10.0.0.3", t0 + 61s));
  EXPECT_FALSE(notices.ShouldLog("10.0.0.3", t0 + 62s));
}

}  // namespace
}  // namespace platform::http
