// The control channel between the manager's callers and a running service: a Unix stream socket
// in the service's folder. A caller sends one control code; the service's dispatcher answers with
// a result code and its status after the handler has taken the code. The service checks each
// peer's credentials before it reads anything from it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/scm/scm_types.h"

namespace platform::scm::channel {

inline constexpr std::size_t kRequestSize = 4;
inline constexpr std::size_t kReplySize = 4 * 10;

std::array<std::uint8_t, kRequestSize> EncodeRequest(DWORD control);
DWORD DecodeRequest(const std::array<std::uint8_t, kRequestSize>& bytes);
std::array<std::uint8_t, kReplySize> EncodeReply(DWORD result, const ServiceStatusProcess& status);
DWORD DecodeReply(const std::array<std::uint8_t, kReplySize>& bytes, ServiceStatusProcess& status);

// A socket address for a path of any length: paths longer than sun_path are reached through
// /proc/self/fd of their open folder, which lives as long as this object.
class SocketAddress {
 public:
  explicit SocketAddress(const std::filesystem::path& path);
  ~SocketAddress();
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return len_; }

 private:
  sockaddr_un addr_{};
  socklen_t len_ = 0;
  int dir_fd_ = -1;
};

// The control socket's mode: only its owner (the service's user) and root may connect.
inline constexpr mode_t kSocketMode = 0600;

// Creates the listening socket of a service (replacing a stale socket file) with kSocketMode,
// whatever the umask. Throws SystemError.
int Listen(const std::filesystem::path& path);

// Sends `control` to the service whose socket is `path` and waits for the answer. Throws
// SystemError: ERROR_SERVICE_NOT_ACTIVE when nothing listens, ERROR_ACCESS_DENIED when the socket
// may not be reached or the service refuses the peer, ERROR_SERVICE_REQUEST_TIMEOUT when
// the service does not answer in time, and the service's own result code otherwise.
ServiceStatusProcess SendControl(const std::filesystem::path& path, DWORD control);

}  // namespace platform::scm::channel
