/*
 * Opens, replaces and checks lock files meant for one owner, and creates folders with exact modes.
 * A caller that learns from OpenPrivateLockFile that others could open the file can call
 * ReplaceLockFile and then open the path again to reach the new one. Modes are set again after
 * creation because the umask can take bits from the mode given to open or mkdir.
 */
#include "platform/sharedfile/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform::sharedfile {

namespace fs = std::filesystem;

int OpenPrivateLockFile(const fs::path& path, bool* was_private) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close, which may itself change errno.
    errno = EACCES;
    return -1;
  }
  // Taken from the mode before the fchmod below, which would hide that others had access.
  if (was_private != nullptr) *was_private = (st.st_mode & 077) == 0;
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  return fd;
}

void ReplaceLockFile(const fs::path& path) {
  const fs::path fresh = path.string() + ".new-" + std::to_string(::getpid());
  ::unlink(fresh.c_str());
  const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "lock file");
  ::fchmod(fd, 0600);
  ::close(fd);
  // Swaps the name in one step, so the path is not missing in between; a flock on the old file
  // stays with that file.
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(fresh.c_str());
    throw std::system_error(err, std::generic_category(), "lock file");
  }
}

bool IsPrivateTo(int fd, uid_t owner) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner &&
         (st.st_mode & 077) == 0;
}

namespace {

void Create(const fs::path& folder, mode_t mode, mode_t parent_mode, bool leaf,
            std::error_code& ec) {
  ec.clear();
  if (folder.empty()) return;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) {
    // lstat does not follow a link, so a link here is refused even if it leads to a folder.
    if (!S_ISDIR(st.st_mode)) {
      ec = std::make_error_code(std::errc::not_a_directory);
      return;
    }
    // Only the folder asked for is tightened; existing parents keep their modes.
    if (leaf && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode) {
      ::chmod(folder.c_str(), mode);
    }
    return;
  }
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    Create(folder.parent_path(), parent_mode, parent_mode, false, ec);
    if (ec) return;
  }
  if (::mkdir(folder.c_str(), mode) != 0) {
    if (errno != EEXIST) ec.assign(errno, std::generic_category());
    return;
  }
  ::chmod(folder.c_str(), mode);
}

}  // namespace

void CreateFolder(const fs::path& folder, mode_t mode, mode_t parent_mode, std::error_code& ec) {
  Create(folder, mode, parent_mode, true, ec);
}

}  // namespace platform::sharedfile
