// The activity log QuilletServer.log: where it lies and how its text is encoded. The service
// writes it (activity_log_writer.h, one line per event); the control panel reads it every two
// seconds (activity_log_reader.h). Both sides use the same encoding rules: a byte-order mark at
// the start of the file selects UTF-8, UTF-16LE or UTF-16BE; without one the text is in the code
// page of the locale.
//
// Sharing: the panel reads while denying writers, and the writer waits for it. The lock they
// share is not taken on the log itself, which everyone may read and so lock, but on a lock file
// beside it that only the writer's user may open: a user without rights who reads the log can
// never make the writer wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quillet {

// The log file in a program folder: `folder` / "QuilletServer.log".
std::filesystem::path LogFileIn(const std::filesystem::path& folder);
// The lock file of the log at `log`: the same name with ".lock" added.
std::filesystem::path LogLockFileOf(const std::filesystem::path& log);

enum class LogEncoding { kAnsi, kUtf8Bom, kUtf16LeBom, kUtf16BeBom };

// The encoding the first bytes of a file select.
LogEncoding DetectLogEncoding(std::string_view head);
// The size of the byte-order mark of an encoding (0 for the code page).
std::size_t LogBomSize(LogEncoding encoding);
// The size of one code unit: 2 for UTF-16, else 1.
std::size_t LogUnitSize(LogEncoding encoding);
// The code unit at byte i of `text` (whole units only).
unsigned LogUnitAt(std::string_view text, std::size_t i, LogEncoding encoding);

// How long a reader of the log waits for a line being written before it gives up.
inline constexpr std::chrono::milliseconds kLogReaderWait(250);

// Converts log text (without its mark, whole code units) in `encoding` to UTF-8.
std::string DecodeLogText(std::string_view bytes, LogEncoding encoding);
// Converts UTF-8 text to `encoding`; a character the target cannot hold, or a byte that is not
// UTF-8, becomes "?".
std::string EncodeLogText(std::string_view utf8, LogEncoding encoding);

// EncodeLogText with its conversion kept open from one line to the next.
class LogTextEncoder {
 public:
  LogTextEncoder();
  ~LogTextEncoder();
  LogTextEncoder(const LogTextEncoder&) = delete;
  LogTextEncoder& operator=(const LogTextEncoder&) = delete;
  // The bytes of `utf8` in `encoding`; valid until the next call.
  const std::string& Encode(const std::string& utf8, LogEncoding encoding);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

namespace log_io {
// Reads `length` bytes from `offset` (fewer at the end of the file). Throws platform::SystemError.
std::string ReadAt(int fd, std::uint64_t offset, std::uint64_t length);
// Opens the lock file of the log at `log`: for the writer created when missing and made
// readable and writable by its owner only; for a reader only when it exists and this process may
// open it. -1 when it cannot be opened (a reader without rights, say). Never follows a link.
int OpenLockFile(const std::filesystem::path& log, bool writer);
}  // namespace log_io

}  // namespace quillet

#include "common/activity_log_reader.h"  // IWYU pragma: export
#include "common/activity_log_writer.h"  // IWYU pragma: export
