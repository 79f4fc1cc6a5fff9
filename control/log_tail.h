// Reading the service's activity log for the log view: the file's line count and only its newest
// lines. A busy service's log holds a million lines and more, of which the view shows a few
// thousand; only those are read into memory and decoded, the rest is counted in small blocks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/activity_log.h"

namespace quillet::control {

// Lines end at CR LF, CR or LF; a last line without a break counts as a line; an empty file has
// none; a byte-order mark selects the encoding as the service's writer does. When the file is the
// one read last time and has only grown, the next read starts at its last line.
class LogTail {
 public:
  // Returns the file's line count now and puts into `lines`, as UTF-8, its lines from index
  // `from` on (from 0 when the file has fewer than `from` lines), but at most the last `keep` of
  // them. The file is open, denying writers, only during the call. Throws platform::SystemError
  // when it cannot be opened or read; what the reader remembers is then unchanged.
  std::size_t Read(const std::filesystem::path& path, std::size_t from, std::size_t keep,
                   std::vector<std::string>& lines);

 private:
  // Where the next read of the same file may start.
  struct Resume {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    LogEncoding encoding = LogEncoding::kAnsi;
    std::uint64_t last_line_offset = 0;  // where the file's last line begins
    std::size_t lines_before_last = 0;   // lines that end before it
    std::string last_line_bytes;         // that line as it was, with its break
  };
  Resume resume_;
};

}  // namespace quillet::control
