/*
 * Picks one IPv4 address from two system lists: the host name's lookup result first, the network
 * interfaces only when that yields nothing. The choosing functions work on lists handed to them
 * and own nothing; LanIPv4Address fetches both lists, asks for the choice and frees them.
 */
#include "common/lan_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace quillet {

namespace {

std::string DottedText(const sockaddr* address) {
  // An interface without an address has a null pointer here; it gives empty text, which the
  // callers skip.
  if (address == nullptr || address->sa_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {};
  const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
  if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

bool IsLoopbackText(const std::string& text) { return text.compare(0, 4, "127.") == 0; }

}  // namespace

std::string FirstNonLoopbackIPv4(const addrinfo* list) {
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    const std::string text = DottedText(entry->ai_addr);
    if (!text.empty() && !IsLoopbackText(text)) return text;
  }
  return {};
}

std::string FirstUpInterfaceIPv4(const ifaddrs* list) {
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const std::string text = DottedText(entry->ifa_addr);
    if (!text.empty() && !IsLoopbackText(text)) return text;
  }
  return {};
}

std::string ChooseLanIPv4(const addrinfo* host_addresses, const ifaddrs* interfaces) {
  std::string found = FirstNonLoopbackIPv4(host_addresses);
  if (found.empty()) found = FirstUpInterfaceIPv4(interfaces);
  return found;
}

std::string LanIPv4Address() {
  addrinfo* host_addresses = nullptr;
  char name[256] = {};
  // The last byte is held back and stays zero, so a name cut short still ends.
  if (::gethostname(name, sizeof name - 1) == 0) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type keeps the lookup from listing an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    if (::getaddrinfo(name, nullptr, &hints, &host_addresses) != 0) host_addresses = nullptr;
  }
  ifaddrs* interfaces = nullptr;
  // After a failure the pointer is reset, so it reads as an empty list and is not freed.
  if (::getifaddrs(&interfaces) != 0) interfaces = nullptr;
  const std::string found = ChooseLanIPv4(host_addresses, interfaces);
  if (host_addresses != nullptr) ::freeaddrinfo(host_addresses);
  if (interfaces != nullptr) ::freeifaddrs(interfaces);
  return found;
}

}  // namespace quillet
