#include "service/log.h"

#include <chrono>
#include <cstdint>
#include <mutex>

#include "common/activity_log.h"
#include "common/program_folder.h"

namespace quillet {
namespace {

// How long a line waits for a reader (the control panel loads the file while denying writers)
// before it is written all the same.
constexpr std::chrono::milliseconds kWriterWait(2000);

// The writer, whose lock is the log lock: it guards the rest of this too.
struct LogState {
  LogWriter writer;
  // The last line found the file held by a reader: until a line finds it free at once, lines are
  // written without waiting for a reader again, so a reader that keeps taking the file makes
  // requests wait once, not at every line.
  bool reader_seen = false;
  // The log path of the program folder, made again only when the folder may have changed
  // (the folder is fixed once the program runs; tests set their own).
  std::uint64_t folder_version = 0;
  std::filesystem::path path;
};

LogState& State() {
  static LogState state;
  return state;
}

// The log path, under the log lock.
const std::filesystem::path& CachedLogFilePath(LogState& st) {
  const std::uint64_t version = ProgramFolderVersion();
  if (st.path.empty() || version != st.folder_version) {
    st.folder_version = version;
    st.path = LogFileIn(ProgramFolder());
  }
  return st.path;
}

}  // namespace

std::filesystem::path LogFilePath() { return LogFileIn(ProgramFolder()); }

void WriteLog(std::string_view message) noexcept {
  try {
    // A line's wait counts from its call, its turn behind other lines included: lines that pile
    // up behind a held file do not each wait in turn.
    LogState& st = State();
    std::unique_lock lock(st.writer.Mutex(), std::try_to_lock);
    auto wait = kWriterWait;
    if (!lock.owns_lock()) {
      const auto deadline = std::chrono::steady_clock::now() + kWriterWait;
      lock.lock();
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
    }
    if (wait.count() < 0 || st.reader_seen) wait = std::chrono::milliseconds(0);
    st.writer.AppendLocked(CachedLogFilePath(st), message, wait);
    st.reader_seen = st.writer.LastLineWaited();
  } catch (...) {
    // The log never fails its caller; a line that cannot be written is dropped.
  }
}

void DeleteLogFile() noexcept {
  LogState& st = State();
  std::lock_guard lock(st.writer.Mutex());
  std::error_code ec;
  std::filesystem::remove(LogFilePath(), ec);
  st.writer.ForgetLocked();
}

}  // namespace quillet
