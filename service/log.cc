#include "service/log.h"

#include <chrono>
#include <mutex>

#include "common/activity_log.h"
#include "common/program_folder.h"

namespace quillet {
namespace {

// How long a line waits for a reader (the control panel loads the file while denying writers)
// before it is written all the same.
constexpr std::chrono::milliseconds kWriterWait(2000);

// The log lock and the writer it guards.
struct LogState {
  std::mutex mu;
  LogWriter writer;
};

LogState& State() {
  static LogState state;
  return state;
}

}  // namespace

std::filesystem::path LogFilePath() { return LogFileIn(ProgramFolder()); }

void WriteLog(std::string_view message) noexcept {
  try {
    LogState& st = State();
    std::lock_guard lock(st.mu);
    st.writer.Append(LogFilePath(), message, kWriterWait);
  } catch (...) {
    // The log never fails its caller; a line that cannot be written is dropped.
  }
}

void DeleteLogFile() noexcept {
  LogState& st = State();
  std::lock_guard lock(st.mu);
  std::error_code ec;
  std::filesystem::remove(LogFilePath(), ec);
  st.writer.Forget();
}

}  // namespace quillet
