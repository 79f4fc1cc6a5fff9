// The client networks a server answers: addresses and prefixes, IPv4 and IPv6. A client outside
// them gets a plain 403 for every request. An empty list answers everyone.
#pragma once

// Boost 1.74 with GCC 12 needs <utility> ahead of Asio.
#include <utility>
// (kept apart so that include sorting leaves it first)

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::http {

class ClientNetworks {
 public:
  // Everyone.
  ClientNetworks() = default;

  // Entries separated by commas, semicolons or white space: an address ("192.168.1.20",
  // "fd00::7") or an address and a prefix length ("192.168.1.0/24", "fd00::/64"). An address
  // with bits set beyond its prefix, a prefix length out of range, an address with a zone ("%eth0")
  // or anything that is no address throws std::invalid_argument naming the entry: a list that
  // does not read must never be taken for a shorter one, least of all for none.
  static ClientNetworks Parse(std::string_view text);

  bool Everyone() const { return networks_.empty(); }
  // An IPv4 client reached over IPv6 (::ffff:a.b.c.d) is the IPv4 client it stands for. IPv4
  // clients match IPv4 entries only (also those written ::ffff:a.b.c.d/n), IPv6 clients IPv6 ones.
  bool Contains(const boost::asio::ip::address& client) const;
  // The entries in their usual text form, for messages.
  std::string Text() const;

 private:
  // IPv4 networks are kept as IPv4-mapped IPv6 ones (prefix + 96), so one comparison serves both.
  struct Network {
    std::array<unsigned char, 16> bytes;
    unsigned prefix;
    bool v4;
  };
  std::vector<Network> networks_;
};

// Says whether a refusal of `address` is to be logged: once per address per `period`. Keeps at
// most `max_addresses` addresses; beyond that (a flood from ever new addresses) further ones are
// not logged until the earliest have had their period, so the record stays bounded.
class RefusalNotices {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalNotices(Clock::duration period = std::chrono::minutes(1),
                          std::size_t max_addresses = 4096)
      : period_(period), max_addresses_(max_addresses) {}

  bool ShouldLog(const std::string& address, Clock::time_point now);

 private:
  const Clock::duration period_;
  const std::size_t max_addresses_;
  std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> last_;  // when each address was last logged
};

}  // namespace platform::http
