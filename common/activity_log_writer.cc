#include "common/activity_log_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/date_time.h"
#include "platform/locale/format_settings.h"
#include "platform/sharedfile/shared_file.h"
#include "platform/win_error.h"

namespace quillet {
namespace {

[[noreturn]] void ThrowErrno() { throw platform::SystemError(platform::ErrnoToWinError(errno)); }

void WriteAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno();
    }
    done += static_cast<std::size_t>(n);
  }
}

// What a line asks of the file: its identity at the path, its size and link count. Asked for
// nothing else: a query of its times would make the file system give the next write a
// fine-grained time stamp, which costs that write an inode update of its own.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  nlink_t links = 0;
};

bool Query(int dirfd, const char* path, int flags, Identity& out) {
  struct statx sx;  // filled by the call
  if (::statx(dirfd, path, flags, STATX_INO | STATX_SIZE | STATX_NLINK, &sx) != 0) return false;
  out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.ino = static_cast<ino_t>(sx.stx_ino);
  out.size = static_cast<off_t>(sx.stx_size);
  out.links = static_cast<nlink_t>(sx.stx_nlink);
  return true;
}

// Holds the log's lock for one line.
class LineLock {
 public:
  LineLock(int fd, std::chrono::milliseconds wait) : fd_(fd) {
    if (fd_ < 0) return;
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return;
    }
    waited_ = true;
    held_ = wait.count() > 0 && platform::sharedfile::LockWithin(fd_, LOCK_EX, wait);
  }
  ~LineLock() {
    if (held_) ::flock(fd_, LOCK_UN);
  }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  bool waited() const { return waited_; }
  bool outwaited() const { return waited_ && !held_; }

 private:
  int fd_;
  bool held_ = false;
  bool waited_ = false;
};

}  // namespace

LogWriter::~LogWriter() { ForgetLocked(); }

void LogWriter::Forget() {
  std::lock_guard lock(mu_);
  ForgetLocked();
}

void LogWriter::ForgetLocked() {
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  fd_ = lock_fd_ = -1;
  size_ = -1;
}

void LogWriter::Open(const std::filesystem::path& path) {
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) ThrowErrno();
  Identity id;
  if (!Query(fd, "", AT_EMPTY_PATH, id)) {
    const int err = errno;
    ::close(fd);
    errno = err;
    ThrowErrno();
  }
  fd_ = fd;
  path_ = path;
  path_checked_ = std::chrono::steady_clock::now();
  dev_ = id.dev;
  ino_ = id.ino;
  size_ = -1;
  if (lock_fd_ < 0) lock_fd_ = log_io::OpenLockFile(path, /*writer=*/true);
}

// The local general date-time text of now. Within one second it only changes with the format
// settings, except at midnight, where the millisecond decides whether the time is shown.
const std::string& LogWriter::DateText() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const long long ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const long long second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const platform::locale::FormatSettings& fs = platform::locale::Current();
  if (second != text_second_ || fs.short_date_format != text_date_format_ ||
      fs.long_time_format != text_time_format_) {
    const LocalDateTime dt = ToLocalDateTime(now);
    text_ = DateTimeText(dt, fs);
    text_second_ = dt.hour == 0 && dt.minute == 0 && dt.second == 0 ? -1 : second;
    text_date_format_ = fs.short_date_format;
    text_time_format_ = fs.long_time_format;
  }
  return text_;
}

// A file that another program changed since this writer's last line: its mark decides the
// encoding, and a last line without its break gets one, so that the next line is a line of its
// own. Only the first and the last few bytes are read. Returns where the file now ends.
off_t LogWriter::EndWithLineBreak(off_t size) {
  encoding_ = DetectLogEncoding(log_io::ReadAt(fd_, 0, 3));
  const auto bom = static_cast<off_t>(LogBomSize(encoding_));
  if (size <= bom) return size;
  const auto unit = static_cast<off_t>(LogUnitSize(encoding_));
  off_t end = size;
  if ((size - bom) % unit != 0) {
    // Half a code unit at the end: the text ends before it.
    end -= (size - bom) % unit;
    if (::ftruncate(fd_, end) != 0) ThrowErrno();
    if (end == bom) return end;
  }
  const std::string last =
      log_io::ReadAt(fd_, static_cast<std::uint64_t>(end - unit), static_cast<std::uint64_t>(unit));
  const unsigned code = LogUnitAt(last, 0, encoding_);
  if (code == '\n') return end;
  // After a lone CR only its LF is missing.
  const std::string& brk = encoder_.Encode(code == '\r' ? "\n" : "\r\n", encoding_);
  WriteAll(fd_, brk);
  return end + static_cast<off_t>(brk.size());
}

bool LogWriter::Append(const std::filesystem::path& path, std::string_view message,
                       std::chrono::milliseconds wait) {
  std::lock_guard guard(mu_);
  return AppendLocked(path, message, wait);
}

bool LogWriter::AppendLocked(const std::filesystem::path& path, std::string_view message,
                             std::chrono::milliseconds wait) {
  bool outwaited = false;
  Write(path, message, std::max(wait, std::chrono::milliseconds(0)), outwaited);
  return outwaited;
}

bool LogWriter::TryAppendLocked(const std::filesystem::path& path, std::string_view message) {
  bool outwaited = false;
  return Write(path, message, std::chrono::milliseconds(-1), outwaited);
}

bool LogWriter::Write(const std::filesystem::path& path, std::string_view message,
                      std::chrono::milliseconds wait, bool& outwaited) {
  if (fd_ >= 0 && path.native() != path_.native()) ForgetLocked();
  if (fd_ < 0) Open(path);
  const LineLock lock(lock_fd_, std::max(wait, std::chrono::milliseconds(0)));
  outwaited = lock.outwaited();
  if (wait.count() < 0 && lock.waited()) return false;
  last_waited_ = lock.waited();
  // Under the lock: the line goes to the file now at the path. A file deleted, or replaced by
  // another, has no link left; one moved away still has its link, so the path is looked up
  // again too, once a second: lines never get lost, and a log that was moved away gets those of
  // that second at most.
  Identity now;
  if (!Query(fd_, "", AT_EMPTY_PATH, now)) ThrowErrno();
  const auto tick = std::chrono::steady_clock::now();
  bool reopen = now.links == 0;
  if (!reopen && tick - path_checked_ >= std::chrono::seconds(1)) {
    Identity at;
    reopen =
        !Query(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, at) || at.dev != dev_ || at.ino != ino_;
    path_checked_ = tick;
  }
  if (reopen) {
    ::close(fd_);
    fd_ = -1;
    Open(path);
    if (!Query(fd_, "", AT_EMPTY_PATH, now)) ThrowErrno();
  }
  try {
    off_t end = now.size;
    if (end != size_) end = EndWithLineBreak(end);
    line_.assign(DateText());
    line_ += ' ';
    line_.append(message);
    line_ += "\r\n";
    const std::string& bytes = encoder_.Encode(line_, encoding_);
    WriteAll(fd_, bytes);
    // What another program appends meanwhile shows as a size this writer did not leave.
    size_ = end + static_cast<off_t>(bytes.size());
  } catch (...) {
    size_ = -1;
    throw;
  }
  return true;
}

}  // namespace quillet
