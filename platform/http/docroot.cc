/*
 * Opens regular files beneath a folder and hands them on as shared files. The first request
 * resolves the folder and keeps a descriptor to it; later ones open relative to that descriptor
 * with openat2, which refuses links. When that call meets a link or is not available, the path is
 * resolved in full and compared with the folder's real path instead. Either way the caller's
 * `unserved` test and the check for a regular file decide last.
 */
#include "platform/http/docroot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/win_error.h"

namespace platform::http {

namespace fs = std::filesystem;

namespace {

// Asks about the open descriptor, not the name, so the answer holds for the very file that will be
// sent.
bool IsRegular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Docroot::Docroot(fs::path folder) : folder_(std::move(folder)) {}

Docroot::~Docroot() {
  if (const int fd = fd_.load(); fd >= 0) ::close(fd);
}

int Docroot::Folder() {
  if (const int fd = fd_.load(std::memory_order_acquire); fd >= 0) return fd;
  std::lock_guard lock(mutex_);
  // Another thread may have opened the folder while this one waited; opening again would leak its
  // descriptor and change real_ under readers.
  if (const int fd = fd_.load(); fd >= 0) return fd;
  std::error_code ec;
  fs::path real = fs::canonical(folder_, ec);
  // Nothing is stored on failure, so the next request tries again.
  if (ec) return -1;
  const int fd = ::open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  real_ = std::move(real);
  // Stored after real_ and with release order: whoever loads the descriptor also sees real_, which
  // OpenFollowingLinks reads without the lock.
  fd_.store(fd, std::memory_order_release);
  return fd;
}

std::optional<Docroot::Served> Docroot::Open(const fs::path& relative,
                                             const std::function<bool(const fs::path&)>& unserved) {
  const int folder = Folder();
  if (folder < 0 || relative.empty() || relative.is_absolute()) return std::nullopt;
  open_how how{};
  // Non-blocking, so that a FIFO put there cannot hold the loop; it is no regular file anyway.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
  if (fd < 0) {
    // A link on the way (ELOOP), or a kernel without openat2.
    if (errno == ELOOP || errno == EXDEV || errno == ENOSYS || errno == EPERM) {
      return OpenFollowingLinks(relative, unserved);
    }
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return std::nullopt;
    throw SystemError(ErrnoToWinError(errno));
  }
  UniqueFd file(static_cast<int>(fd));
  if ((unserved && unserved(relative)) || !IsRegular(file.get())) return std::nullopt;
  return Served{std::move(file), relative};
}

std::optional<Docroot::Served> Docroot::OpenFollowingLinks(
    const fs::path& relative, const std::function<bool(const fs::path&)>& unserved) {
  // Resolved in full, and taken only where every link leads back inside the folder.
  std::error_code ec;
  const fs::path real = fs::canonical(real_ / relative, ec);
  if (ec) return std::nullopt;
  // Compared component by component: with the folder /srv/www, /srv/www2/a fails at the last
  // component, though it would pass as a string prefix.
  auto r = real_.begin();
  auto f = real.begin();
  for (; r != real_.end(); ++r, ++f) {
    if (f == real.end() || *f != *r) return std::nullopt;
  }
  if (f == real.end()) return std::nullopt;
  // The test gets the absolute resolved path here but the relative one in Open, so it must cope
  // with both.
  if (unserved && unserved(real)) return std::nullopt;
  // The resolved path itself holds no link; one put there since is not followed.
  UniqueFd file(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
    throw SystemError(ErrnoToWinError(errno));
  }
  if (!IsRegular(file.get())) return std::nullopt;
  return Served{std::move(file), real};
}

std::unique_ptr<sharedfile::SharedFile> Docroot::Share(Served& served) {
  return std::make_unique<sharedfile::SharedFile>(
      sharedfile::SharedFile::AdoptReadDenyWrite(served.fd.Release()));
}

}  // namespace platform::http
