// The address under which other computers on the network reach this one, for the links the
// panel shows and the messages that tell a user where the scan page is.
#pragma once

#include <ifaddrs.h>
#include <netdb.h>

#include <string>

namespace quillet {

// The first address of an IPv4 lookup result whose dotted-decimal text does not begin with
// "127."; empty when there is none.
std::string FirstNonLoopbackIPv4(const addrinfo* list);

// The first IPv4 address, in the list's order, of an interface that is up and not a loopback
// interface; empty when there is none.
std::string FirstUpInterfaceIPv4(const ifaddrs* list);

// The choice LanIPv4Address makes from the host name's lookup result (nullptr when it failed)
// and the interfaces.
std::string ChooseLanIPv4(const addrinfo* host_addresses, const ifaddrs* interfaces);

// This computer's LAN address in dotted-decimal text: the first address the host name resolves
// to that is not loopback. A host name that resolves only to loopback (Debian maps it to
// 127.0.1.1) or not at all says nothing about the network, so then the first address of an
// interface that is up is taken. Empty when the computer has no such address. The host-name
// lookup may wait for a DNS server: call it off the window's thread.
std::string LanIPv4Address();

}  // namespace quillet
