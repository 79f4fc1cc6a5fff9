// Picking the computer's own address for the server link.
#pragma once

#include <netdb.h>

#include <string>

namespace quillet::control {

// The first address of an IPv4 lookup result whose dotted-decimal text does not begin with
// "127."; empty when there is none.
std::string FirstNonLoopbackIPv4(const addrinfo* list);

}  // namespace quillet::control
