// Reads the activity log back, for the control panel's view.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/activity_log.h"

namespace quillet {

// Denies writers while a reader loads the log: the shared hold of the log's lock file, when this
// process may open it, for as long as the object lives. A reader without that right reads all
// the same (it may then see the start of a line being written, which its next read completes).
// Throws platform::SystemError(ERROR_SHARING_VIOLATION) when a line is still being written after
// kLogReaderWait.
class LogReadLock {
 public:
  explicit LogReadLock(const std::filesystem::path& log);
  ~LogReadLock();
  LogReadLock(const LogReadLock&) = delete;
  LogReadLock& operator=(const LogReadLock&) = delete;

 private:
  int fd_;
};

// Reads the log file's lines as UTF-8, holding the log's lock (denying writers) while it reads
// when this process may take it. Lines end at CR LF, CR or LF; a last line without a break
// counts as a line; an empty file has none. When the file is the one read last time and not
// shorter, only what was appended since is read, with the same result as reading it whole.
class LogReader {
 public:
  // Returns the file's line count now and puts its lines from index `from` on into `lines` (all
  // of them when the file has fewer than `from` lines). Throws platform::SystemError when the
  // file cannot be opened or read (ERROR_SHARING_VIOLATION: a line was being written for longer
  // than kLogReaderWait); the reader's state is then unchanged.
  std::size_t Read(const std::filesystem::path& path, std::size_t from,
                   std::vector<std::string>& lines);

 private:
  struct LineRef {
    std::size_t begin, end;  // bytes of the text, without the line break
  };

  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool valid_ = false;
  bool encoding_final_ = false;
  LogEncoding encoding_ = LogEncoding::kAnsi;
  std::uint64_t last_line_offset_ = 0;  // where the file's last line begins
  std::size_t lines_before_last_ = 0;   // lines that end before that offset
  std::string last_line_bytes_;         // the bytes from that offset to the end, at the last read
};

}  // namespace quillet
