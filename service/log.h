// The activity log QuilletServer.log beside the service program.
#pragma once

#include <filesystem>
#include <string_view>

namespace quillet {

// The one routine that writes the activity log.
// Appends one line: the local general date-time text, a blank, the message, CR LF; in the code
// page of the locale, or in the encoding of a byte-order mark the file already begins with.
// Callable from any thread; never throws.
void WriteLog(std::string_view message) noexcept;

// WriteLog for a thread that must never wait on a lock (an event loop): a line that cannot be
// written at once, because a reader or another line holds the log, is queued and written by the
// log's own thread. Lines keep their order across all writers, queued or not.
void WriteLogWithoutWaiting(std::string_view message) noexcept;

// ProgramFolder() / "QuilletServer.log".
std::filesystem::path LogFilePath();

// The fresh start of each service run. Deletes the file; a failure is ignored.
void DeleteLogFile() noexcept;

}  // namespace quillet
