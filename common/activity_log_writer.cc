#include "common/activity_log_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    ThrowErrno();
  }
  fd_ = fd;
  path_ = path;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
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
  if (fd_ >= 0 && path.native() != path_.native()) ForgetLocked();
  if (fd_ < 0) Open(path);
  const LineLock lock(lock_fd_, wait);
  last_waited_ = lock.waited();
  // Under the lock: the line goes to the file now at the path (a file deleted or replaced since
  // the last line is left behind).
  struct stat at {};
  struct stat now {};
  if (::stat(path.c_str(), &at) != 0 || at.st_dev != dev_ || at.st_ino != ino_) {
    ::close(fd_);
    fd_ = -1;
    Open(path);
  }
  if (::fstat(fd_, &now) != 0) ThrowErrno();
  try {
    off_t end = now.st_size;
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
  return lock.outwaited();
}

}  // namespace quillet
