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
  // The last line waited its full time for a reader that still held the file: until a line
  // finds the file free again, lines are written without waiting for that reader once more.
  bool reader_outwaited = false;
};

LogState& State() {
  static LogState state;
  return state;
}

}  // namespace

std::filesystem::path LogFilePath() { return LogFileIn(ProgramFolder()); }

void WriteLog(std::string_view message) noexcept {
  try {
    // A line's wait counts from its call, its turn behind other lines included: lines that pile
    // up behind a held file do not each wait in turn.
    const auto deadline = std::chrono::steady_clock::now() + kWriterWait;
    LogState& st = State();
    std::lock_guard lock(st.mu);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (wait.count() < 0 || st.reader_outwaited) wait = std::chrono::milliseconds(0);
    st.reader_outwaited = st.writer.Append(LogFilePath(), message, wait);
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
