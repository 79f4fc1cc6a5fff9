#include "platform/scm/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"

namespace platform::scm::channel {

namespace {

constexpr int kReplyTimeoutMs = 30000;

void Put(std::uint8_t* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
DWORD Get(const std::uint8_t* p) {
  DWORD v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<DWORD>(p[i]) << (8 * i);
  return v;
}

using Fd = platform::UniqueFd;

}  // namespace

std::array<std::uint8_t, kRequestSize> EncodeRequest(DWORD control) {
  std::array<std::uint8_t, kRequestSize> b{};
  Put(b.data(), control);
  return b;
}

DWORD DecodeRequest(const std::array<std::uint8_t, kRequestSize>& bytes) {
  return Get(bytes.data());
}

std::array<std::uint8_t, kReplySize> EncodeReply(DWORD result, const ServiceStatusProcess& s) {
  std::array<std::uint8_t, kReplySize> b{};
  const DWORD fields[10] = {result,
                            s.dwServiceType,
                            s.dwCurrentState,
                            s.dwControlsAccepted,
                            s.dwWin32ExitCode,
                            s.dwServiceSpecificExitCode,
                            s.dwCheckPoint,
                            s.dwWaitHint,
                            s.dwProcessId,
                            s.dwServiceFlags};
  for (int i = 0; i < 10; ++i) Put(b.data() + 4 * i, fields[i]);
  return b;
}

DWORD DecodeReply(const std::array<std::uint8_t, kReplySize>& b, ServiceStatusProcess& s) {
  const std::uint8_t* p = b.data();
  s.dwServiceType = Get(p + 4);
  s.dwCurrentState = Get(p + 8);
  s.dwControlsAccepted = Get(p + 12);
  s.dwWin32ExitCode = Get(p + 16);
  s.dwServiceSpecificExitCode = Get(p + 20);
  s.dwCheckPoint = Get(p + 24);
  s.dwWaitHint = Get(p + 28);
  s.dwProcessId = Get(p + 32);
  s.dwServiceFlags = Get(p + 36);
  return Get(p);
}

SocketAddress::SocketAddress(const std::filesystem::path& path) {
  addr_.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof(addr_.sun_path)) {
    dir_fd_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) throw SystemError(ErrnoToWinError(errno));
    text = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + path.filename().string();
    if (text.size() >= sizeof(addr_.sun_path)) throw SystemError(ERROR_INVALID_NAME);
  }
  std::memcpy(addr_.sun_path, text.c_str(), text.size() + 1);
  len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
}

SocketAddress::~SocketAddress() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

int Listen(const std::filesystem::path& path) {
  // Bound under a name of its own and given its mode before it listens or takes the real name,
  // so that the caller's umask never decides, even for a moment, who may connect.
  const std::filesystem::path fresh =
      path.string() + ".new-" + std::to_string(static_cast<long>(::getpid()));
  SocketAddress address(fresh);
  ::unlink(fresh.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw SystemError(ErrnoToWinError(errno));
  if (::bind(fd.get(), address.addr(), address.size()) != 0) {
    throw SystemError(ErrnoToWinError(errno));
  }
  if (::fchmodat(AT_FDCWD, fresh.c_str(), kSocketMode, 0) != 0 || ::listen(fd.get(), 64) != 0 ||
      ::rename(fresh.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(fresh.c_str());
    throw SystemError(ErrnoToWinError(err));
  }
  return fd.Release();
}

ServiceStatusProcess SendControl(const std::filesystem::path& path, DWORD control) {
  SocketAddress address(path);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw SystemError(ErrnoToWinError(errno));
  int rc;
  do {
    rc = ::connect(fd.get(), address.addr(), address.size());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The socket is there but not ours to reach: the service runs for someone else.
    if (errno == EACCES || errno == EPERM) throw SystemError(ERROR_ACCESS_DENIED);
    throw SystemError(ERROR_SERVICE_NOT_ACTIVE);
  }

  // A peer that may not control is answered before its request is read, and the service may
  // close the channel before the request is even sent: whatever the send gives, the answer is
  // read all the same, and a channel closed without one means the service is not there.
  const auto request = EncodeRequest(control);
  (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::array<std::uint8_t, kReplySize> reply{};
  std::size_t got = 0;
  while (got < reply.size()) {
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, kReplyTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) throw SystemError(ERROR_SERVICE_REQUEST_TIMEOUT);
    const ssize_t n = ::recv(fd.get(), reply.data() + got, reply.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // The service closed the channel without answering: it is on its way out.
    if (n <= 0) throw SystemError(ERROR_SERVICE_NOT_ACTIVE);
    got += static_cast<std::size_t>(n);
  }
  ServiceStatusProcess status;
  const DWORD result = DecodeReply(reply, status);
  if (result != ERROR_SUCCESS) throw SystemError(result);
  return status;
}

}  // namespace platform::scm::channel
