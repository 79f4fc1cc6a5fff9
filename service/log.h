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

// ProgramFolder() / "QuilletServer.log".
std::filesystem::path LogFilePath();

// The fresh start of each service run. Deletes the file; a failure is ignored.
void DeleteLogFile() noexcept;

}  // namespace quillet
