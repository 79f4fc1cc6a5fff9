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
  // The log path of the program folder it was made for: the folder is fixed once the program
  // runs (tests set their own), so the path is only made again when the folder differs.
  std::filesystem::path folder;
  std::filesystem::path path;
};

LogState& State() {
  static LogState state;
  return state;
}

// The log path, under the log lock.
const std::filesystem::path& CachedLogFilePath(LogState& st) {
  std::filesystem::path folder = ProgramFolder();
  if (st.path.empty() || folder.native() != st.folder.native()) {
    st.path = LogFileIn(folder);
    st.folder = std::move(folder);
  }
  return st.path;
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
    st.reader_outwaited = st.writer.Append(CachedLogFilePath(st), message, wait);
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
