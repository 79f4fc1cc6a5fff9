#include "service/log.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/activity_log.h"
#include "common/program_folder.h"

namespace quillet {
namespace {

using Clock = std::chrono::steady_clock;

// How long a line waits for a reader (the control panel loads the file while denying writers)
// before it is written all the same.
constexpr std::chrono::milliseconds kWriterWait(2000);

struct QueuedLine {
  std::string text;
  Clock::time_point deadline;  // its wait counts from its call
};

// One writer at a time owns the file (`busy`); `mu` is only held to look at the queue and the
// owner, never across file work, so a thread that must not wait can always ask.
struct LogState {
  ~LogState() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    work.notify_all();
    if (drainer.joinable()) drainer.join();
  }

  std::mutex mu;
  std::condition_variable turn;  // `busy` was cleared
  std::condition_variable work;  // for the drain thread: lines queued, or the file free again
  bool busy = false;
  // Lines that could not be written when they came; they go before any later line.
  std::deque<QueuedLine> pending;
  std::thread drainer;
  bool stop = false;

  // Below: only for the owner of the file.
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

void Drain(LogState* st);

LogState& State() {
  static LogState state;
  return state;
}

// The log path, for the owner of the file.
const std::filesystem::path& CachedLogFilePath(LogState& st) {
  const std::uint64_t version = ProgramFolderVersion();
  if (st.path.empty() || version != st.folder_version) {
    st.folder_version = version;
    st.path = LogFileIn(ProgramFolder());
  }
  return st.path;
}

// Under `mu`: hands the queue to the drain thread, starting it the first time.
void WakeDrainer(LogState& st) {
  if (st.pending.empty()) return;
  if (!st.drainer.joinable()) st.drainer = std::thread(Drain, &st);
  st.work.notify_one();
}

// Takes the file for this thread, waiting for the writer that has it.
void Acquire(LogState& st, std::unique_lock<std::mutex>& lock) {
  st.turn.wait(lock, [&] { return !st.busy; });
  st.busy = true;
}

void Release(LogState& st) {
  {
    std::lock_guard lock(st.mu);
    st.busy = false;
    WakeDrainer(st);
  }
  st.turn.notify_all();
}

// As the owner of the file: one line, waiting for a reader until `deadline` at most.
void WriteOwned(LogState& st, std::string_view message, Clock::time_point deadline) noexcept {
  try {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (wait.count() < 0 || st.reader_seen) wait = std::chrono::milliseconds(0);
    st.writer.AppendLocked(CachedLogFilePath(st), message, wait);
    st.reader_seen = st.writer.LastLineWaited();
  } catch (...) {
    // The log never fails its caller; a line that cannot be written is dropped.
  }
}

// Writes the queued lines, on a thread where waiting for a reader is harmless.
void Drain(LogState* st) {
  std::unique_lock lock(st->mu);
  for (;;) {
    st->work.wait(lock, [&] {
      return (st->stop && st->pending.empty()) || (!st->pending.empty() && !st->busy);
    });
    if (st->pending.empty()) return;
    st->busy = true;
    std::deque<QueuedLine> batch;
    batch.swap(st->pending);
    lock.unlock();
    for (const QueuedLine& line : batch) WriteOwned(*st, line.text, line.deadline);
    lock.lock();
    st->busy = false;
    st->turn.notify_all();
  }
}

}  // namespace

std::filesystem::path LogFilePath() { return LogFileIn(ProgramFolder()); }

void WriteLog(std::string_view message) noexcept {
  LogState& st = State();
  // A line's wait counts from its call, its turn behind other lines included: lines that pile
  // up behind a held file do not each wait in turn.
  const Clock::time_point deadline = Clock::now() + kWriterWait;
  std::deque<QueuedLine> earlier;
  {
    std::unique_lock lock(st.mu);
    Acquire(st, lock);
    earlier.swap(st.pending);
  }
  for (const QueuedLine& line : earlier) WriteOwned(st, line.text, line.deadline);
  WriteOwned(st, message, deadline);
  Release(st);
}

namespace {

// As the owner of the file, on a thread that must not wait: false when a reader holds the file
// and the line was not written.
bool WriteOwnedWithoutWaiting(LogState& st, const std::string& text) noexcept {
  try {
    const std::filesystem::path& path = CachedLogFilePath(st);
    if (st.reader_seen) {
      // As for any line after one that found a reader: tried once, written all the same.
      st.writer.AppendLocked(path, text, std::chrono::milliseconds(0));
      st.reader_seen = st.writer.LastLineWaited();
      return true;
    }
    return st.writer.TryAppendLocked(path, text);
  } catch (...) {
    // Dropped, as WriteLog drops a line it cannot write.
    return true;
  }
}

// Rounds of lines queued by others that a writer which must not wait writes after its own
// before it leaves the rest to the drain thread.
constexpr int kDrainRounds = 4;

}  // namespace

void WriteLogWithoutWaiting(std::string_view message) noexcept {
  LogState& st = State();
  try {
    QueuedLine line{std::string(message), Clock::now() + kWriterWait};
    {
      std::lock_guard lock(st.mu);
      if (st.busy || !st.pending.empty()) {
        st.pending.push_back(std::move(line));
        // The owner of the file takes it when it is done, whoever it is; only lines the file
        // refused are the drain thread's.
        if (!st.busy) WakeDrainer(st);
        return;
      }
      st.busy = true;
    }
    // Lines other threads queued meanwhile come after this one: written here too, so that
    // two event loops logging at once do not each wake the drain thread.
    std::deque<QueuedLine> batch;
    bool written = WriteOwnedWithoutWaiting(st, line.text);
    if (written) {
      for (int round = 0; round < kDrainRounds; ++round) {
        {
          std::lock_guard lock(st.mu);
          if (st.pending.empty()) break;
          batch.swap(st.pending);
        }
        while (!batch.empty() && WriteOwnedWithoutWaiting(st, batch.front().text)) {
          batch.pop_front();
        }
        if (!batch.empty()) break;  // a reader has the file
      }
    }
    {
      std::lock_guard lock(st.mu);
      st.busy = false;
      // What was not written goes back before whatever was queued since.
      while (!batch.empty()) {
        st.pending.push_front(std::move(batch.back()));
        batch.pop_back();
      }
      if (!written) st.pending.push_front(std::move(line));
      WakeDrainer(st);
    }
    st.turn.notify_all();
  } catch (...) {
    // Out of memory for the line: dropped.
  }
}

void DeleteLogFile() noexcept {
  LogState& st = State();
  {
    std::unique_lock lock(st.mu);
    Acquire(st, lock);
  }
  std::error_code ec;
  std::filesystem::remove(LogFilePath(), ec);
  st.writer.ForgetLocked();
  Release(st);
}

}  // namespace quillet
