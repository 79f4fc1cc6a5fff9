// The machine's IP listen list, as `netsh http add iplisten` keeps it on Windows: the REG_MULTI_SZ
// value ListenOnlyList of HKLM\SYSTEM\CurrentControlSet\Services\HTTP\Parameters. When it names
// addresses, a server bound to every address (0.0.0.0) listens on those addresses only. Test
// machines set it to 127.0.0.1 so that nothing they start is reachable from outside.
#pragma once

#include <string>
#include <vector>

namespace platform::http {

inline constexpr const char* kHttpParametersKey =
    "SYSTEM\\CurrentControlSet\\Services\\HTTP\\Parameters";
inline constexpr const char* kListenOnlyListValue = "ListenOnlyList";

// The addresses of the list (IPv4 or IPv6), in order; empty when the machine has none (or it cannot
// be read), which means every address.
std::vector<std::string> MachineListenList();

}  // namespace platform::http
