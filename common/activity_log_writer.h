// Appends lines to the activity log, one whole line at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/activity_log.h"

namespace quillet {

// Each line: take the log's lock (waiting for a reader that holds it), make sure the file ends
// in a line break, write the line, give the lock up. The file stays open between lines; a file
// that was deleted or replaced at the path since the last line is left behind for the one there
// now (one moved away, within a second). What other programs added is never read back, so a line
// costs the same whatever they appended. One line at a time: the caller serialises (the service's
// log lock).
class LogWriter {
 public:
  LogWriter() = default;
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Appends the local general date-time text, a blank, `message` and CR LF, in the file's
  // encoding. Waits up to `wait` for a reader that holds the log's lock, then writes all the
  // same, and then returns true (the reader still held it). Throws platform::SystemError when
  // the file cannot be opened or written.
  bool Append(const std::filesystem::path& path, std::string_view message,
              std::chrono::milliseconds wait);
  // Closes the file (after it was deleted).
  void Forget();
  // Whether the last line found the lock held by a reader, whether or not it got it in time.
  bool LastLineWaited() const { return last_waited_; }

  // The lock Append and Forget take, for a caller that guards more of its own with it; it then
  // calls these while holding it.
  std::mutex& Mutex() { return mu_; }
  bool AppendLocked(const std::filesystem::path& path, std::string_view message,
                    std::chrono::milliseconds wait);
  // Appends the line only if the log's lock is free at once (or cannot be had at all); returns
  // false, having written nothing, when a reader holds it. Never waits.
  bool TryAppendLocked(const std::filesystem::path& path, std::string_view message);
  void ForgetLocked();

 private:
  void Open(const std::filesystem::path& path);
  // Both appends; `wait` < 0: write nothing when the lock is held. Returns whether the line went
  // in, and sets `outwaited`.
  bool Write(const std::filesystem::path& path, std::string_view message,
             std::chrono::milliseconds wait, bool& outwaited);
  off_t EndWithLineBreak(off_t size);
  const std::string& DateText();

  std::mutex mu_;  // guards everything below
  int fd_ = -1;
  int lock_fd_ = -1;  // the log's lock file; -1 when it cannot be had (the line goes unlocked)
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = -1;  // where the last line of this writer ended; -1: unknown
  std::chrono::steady_clock::time_point path_checked_;  // the path last looked up
  bool last_waited_ = false;
  LogEncoding encoding_ = LogEncoding::kAnsi;
  LogTextEncoder encoder_;
  // The date-time text of the last line's second, reused within that second.
  long long text_second_ = -1;
  std::string text_;
  std::string text_date_format_, text_time_format_;
  std::string line_;
};

}  // namespace quillet
