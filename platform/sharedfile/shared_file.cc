/*
 * Wraps a file descriptor whose lock, held from opening to closing, stands in for Windows share
 * modes: readers take a shared lock on the whole file, a writer an exclusive one. The open
 * functions hand the descriptor to a SharedFile before their checks, so a throw closes it on the
 * way out. Locks are advisory, so they bind only programs that take them too. Failed system calls
 * surface as SystemError with a Windows error code.
 */
#include "platform/sharedfile/shared_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace platform::sharedfile {

bool LockWithin(int fd, int op, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    // Checked after the try, so a wait of zero still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // flock has no timed wait: try again after a pause that grows, so a short hold is met soon
    // and a long one costs few tries.
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16 and 32 ms, then stay at 32.
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

// Takes an open file description lock, which belongs to the open file and not to the process: two
// opens in one process exclude each other, and closing another descriptor of the same file does
// not drop it, as it would with a plain fcntl lock. F_RDLCK needs `fd` open for reading, F_WRLCK
// for writing.
bool RecordLockWithin(int fd, short type, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // Zeroed because l_pid must be 0 for the F_OFD commands.
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;  // start 0, length 0: the whole file, however long it grows
    if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The timed wait F_OFD_SETLKW lacks: try again after a pause that grows, as LockWithin does.
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

// The source is left at -1, so only one object closes the descriptor.
SharedFile::SharedFile(SharedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SharedFile::~SharedFile() { Close(); }

void SharedFile::Close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);  // releases the lock
    fd_ = -1;
  }
}

SharedFile SharedFile::OpenReadDenyWrite(const std::filesystem::path& path) {
  return OpenReadDenyWrite(path, std::chrono::milliseconds(0));
}

SharedFile SharedFile::OpenRead(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not stall the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw SystemError(ErrnoToWinError(errno));
  SharedFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw SystemError(ErrnoToWinError(errno));
  // The open of a FIFO succeeds with O_NONBLOCK, so anything but a regular file is turned away
  // here.
  if (!S_ISREG(st.st_mode)) throw SystemError(ERROR_ACCESS_DENIED);
  return file;
}

SharedFile SharedFile::OpenReadDenyWrite(const std::filesystem::path& path,
                                         std::chrono::milliseconds wait) {
  SharedFile file = OpenRead(path);
  if (!RecordLockWithin(file.fd(), F_RDLCK, wait)) throw SystemError(ERROR_SHARING_VIOLATION);
  return file;
}

// Owns `fd` from the first line: if the lock is refused, the descriptor is closed as the exception
// leaves, and the caller must not close it again.
SharedFile SharedFile::AdoptReadDenyWrite(int fd) {
  SharedFile file(fd);
  if (!RecordLockWithin(fd, F_RDLCK, std::chrono::milliseconds(0))) {
    throw SystemError(ERROR_SHARING_VIOLATION);
  }
  return file;
}

SharedFile SharedFile::OpenWriteExclusive(const std::filesystem::path& path, bool truncate,
                                          std::chrono::milliseconds wait, bool* contended) {
  // Opened without O_TRUNC: emptying a file that a reader still holds must wait for the lock.
  const int fd = ::open(path.c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | (truncate ? 0 : O_APPEND), 0644);
  if (fd < 0) throw SystemError(ErrnoToWinError(errno));
  SharedFile file(fd);
  const bool locked = RecordLockWithin(fd, F_WRLCK, wait);
  if (contended) *contended = !locked;
  // A file to be emptied needs the lock, but an append goes on without it and reports that through
  // `contended`; O_APPEND still puts each write at the current end.
  if (!locked && truncate) throw SystemError(ERROR_SHARING_VIOLATION);
  if (truncate && ::ftruncate(fd, 0) != 0) throw SystemError(ErrnoToWinError(errno));
  return file;
}

std::uint64_t SharedFile::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw SystemError(ErrnoToWinError(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// May return fewer bytes than asked for; 0 for a nonzero `n` means the end of the file.
std::size_t SharedFile::Read(void* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw SystemError(ErrnoToWinError(errno));
  }
}

// Starts from the beginning wherever earlier reads stopped, and leaves the position at the end.
std::string SharedFile::ReadAll() {
  std::string out;
  if (::lseek(fd_, 0, SEEK_SET) < 0) throw SystemError(ErrnoToWinError(errno));
  char buf[65536];
  for (;;) {
    const std::size_t n = Read(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// write may take only part of the bytes, so the loop goes on from `done`. If it throws, the
// earlier part is already in the file.
void SharedFile::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError(ErrnoToWinError(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

void SharedFile::Sync() {
  if (::fsync(fd_) != 0) throw SystemError(ErrnoToWinError(errno));
}

}  // namespace platform::sharedfile
