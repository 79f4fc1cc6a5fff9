/*
 * Turns a text list of addresses and prefixes into networks, tests clients against them and writes
 * them back as text. Entries and clients go through the same mapping to 16 bytes, so one bitwise
 * prefix comparison serves both families, while a flag on each network keeps the families apart.
 * Parsing yields the whole list or throws. The limiter for refusal messages at the end shares no
 * state with the list: it keeps one time per address under its own mutex.
 */
#include "platform/http/client_networks.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace platform::http {

namespace asio = boost::asio;

namespace {

bool IsSeparator(char c) {
  return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::array<unsigned char, 16> MappedBytes(const asio::ip::address& address) {
  if (address.is_v4()) {
    return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
  }
  return address.to_v6().to_bytes();
}

// Whether the first `prefix` bits of a and b agree.
bool SamePrefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b,
                unsigned prefix) {
  const unsigned whole = prefix / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  const unsigned rest = prefix % 8;
  // With a prefix of 128, `whole` is 16 and a[whole] would lie past the array, so whole-byte
  // prefixes must return here.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

ClientNetworks ClientNetworks::Parse(std::string_view text) {
  ClientNetworks list;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (IsSeparator(text[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string entry(text.substr(pos, end - pos));
    pos = end;

    auto refuse = [&entry](const std::string& why) {
      throw std::invalid_argument("\"" + entry + "\" " + why);
    };
    const std::size_t slash = entry.find('/');
    // Without a slash the count is npos, which takes the whole entry.
    const std::string address_text = entry.substr(0, slash);
    if (address_text.find('%') != std::string::npos) {
      refuse("names a link zone; give the address or network alone");
    }
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(address_text, ec);
    if (ec) refuse("is not an IPv4 or IPv6 address");
    const unsigned width = address.is_v4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string::npos) {
      const std::string_view digits = std::string_view(entry).substr(slash + 1);
      const bool all_digits =
          !digits.empty() && digits.size() <= 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!all_digits) refuse("has no prefix length after its \"/\"");
      // Three checked digits give 999 at most, so the conversion cannot fail or overflow.
      std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      if (prefix > width) {
        refuse("has a prefix length beyond " + std::to_string(width));
      }
    }
    Network network{MappedBytes(address), prefix + (address.is_v4() ? 96 : 0), address.is_v4()};
    // ::ffff:10.0.0.0/104 is an IPv4 network written the IPv6 way.
    if (!network.v4 && address.to_v6().is_v4_mapped() && prefix >= 96) network.v4 = true;
    // 192.168.1.7/16 is more likely a slip than a wish for the whole /16: say so.
    std::array<unsigned char, 16> masked{};
    for (unsigned bit = 0; bit < network.prefix; ++bit) {
      masked[bit / 8] |= network.bytes[bit / 8] & (0x80 >> (bit % 8));
    }
    if (masked != network.bytes) refuse("has address bits set beyond its prefix length");
    list.networks_.push_back(network);
  }
  return list;
}

bool ClientNetworks::Contains(const asio::ip::address& client) const {
  if (networks_.empty()) return true;
  const auto bytes = MappedBytes(client);
  const bool v4 = client.is_v4() || client.to_v6().is_v4_mapped();
  // IPv4 clients are matched by IPv4 networks alone: ::/0 means every IPv6 client, not everyone.
  return std::any_of(networks_.begin(), networks_.end(), [&](const Network& n) {
    return n.v4 == v4 && SamePrefix(bytes, n.bytes, n.prefix);
  });
}

std::string ClientNetworks::Text() const {
  std::string text;
  for (const Network& n : networks_) {
    if (!text.empty()) text += ", ";
    const asio::ip::address_v6 v6(n.bytes);
    if (n.v4) {
      text += asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
      if (n.prefix != 128) text += "/" + std::to_string(n.prefix - 96);
    } else {
      text += v6.to_string();
      if (n.prefix != 128) text += "/" + std::to_string(n.prefix);
    }
  }
  return text;
}

bool RefusalNotices::ShouldLog(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = last_.find(address);
  if (it != last_.end()) {
    // The stored time stays as it is, so an address that keeps trying is logged again once a
    // period has passed since its last notice.
    if (now - it->second < period_) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= max_addresses_) {
    // Entries whose period is over would be logged on their next refusal anyway, so dropping them
    // changes no answer. The scan of the whole map is made only for a new address when the map is
    // full.
    std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= period_; });
    if (last_.size() >= max_addresses_) return false;
  }
  last_.emplace(address, now);
  return true;
}

}  // namespace platform::http
