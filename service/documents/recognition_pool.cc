/*
 * Worker threads share one queue that mixes page recognitions with other posted work, told apart
 * by whether an entry carries a function. Request and Post add entries under the mutex and wake a
 * worker, which runs each one with the mutex released. The state map holds unfinished and failed
 * pages; a finished page is known by its text file alone, so State looks in the map first and then
 * on disk.
 */
#include "service/documents/recognition_pool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "service/documents/document_store.h"
#include "service/documents/text_recognition.h"

namespace quillet::documents {

std::filesystem::path TextFile(const std::filesystem::path& page, const std::string& languages) {
  // The page's extension is replaced: "p1.jpg" with "eng+deu" gives "p1.eng+deu.txt" in the same
  // folder, so each language list has its own file.
  return page.parent_path() / (page.stem().string() + "." + languages + ".txt");
}

void RecognizeToFile(const std::filesystem::path& page, const std::string& languages) {
  const PageText text = RecognizePage(page, languages);
  WriteFileAtomically(TextFile(page, languages), FormatPageText(text));
}

RecognitionPool::RecognitionPool(unsigned threads, Recognizer recognize)
    : recognize_(recognize ? std::move(recognize) : Recognizer(RecognizeToFile)) {
  // One per core, up to four: each keeps its own models in memory (tens of MiB a language).
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  // The threads use the mutex, queue and states at once, which works because threads_ is declared
  // last and so is constructed after them.
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

RecognitionPool::~RecognitionPool() { Shutdown(); }

void RecognitionPool::Shutdown() {
  std::deque<Task> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Emptying the queue in the same locked step that sets stopping_ means each entry goes either
    // to a worker or to this call, not both. A second call finds nothing left to do.
    left.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  for (Task& task : left) {
    if (!task.other) continue;
    try {
      task.other();
    } catch (...) {
      // Its owner reports its own failures.
    }
  }
}

void RecognitionPool::Request(const std::filesystem::path& page, const std::string& languages) {
  std::error_code ec;
  if (std::filesystem::exists(TextFile(page, languages), ec)) return;
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  const Key key{page.string(), languages};
  auto it = states_.find(key);
  // Only a failed entry gets past this, and it is set back to queued below.
  if (it != states_.end() && it->second != TextState::kFailed) return;
  states_[key] = TextState::kQueued;
  queue_.push_back({key, nullptr});
  wake_.notify_one();
}

bool RecognitionPool::Post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_ || threads_.empty()) return false;
  queue_.push_back({{}, std::move(task)});
  wake_.notify_one();
  return true;
}

TextState RecognitionPool::State(const std::filesystem::path& page,
                                 const std::string& languages) const {
  {
    std::lock_guard lock(mutex_);
    auto it = states_.find({page.string(), languages});
    if (it != states_.end()) return it->second;
  }
  std::error_code ec;
  return std::filesystem::exists(TextFile(page, languages), ec) ? TextState::kDone
                                                                : TextState::kNone;
}

void RecognitionPool::Work() {
  // Below the scan and the web server: a scan's finishing and the next scan go first.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    if (task.other) {
      lock.unlock();
      try {
        task.other();
      } catch (...) {
        // Its owner reports its own failures.
      }
      lock.lock();
      continue;
    }
    const Key key = task.key;
    states_[key] = TextState::kRunning;
    lock.unlock();
    bool ok = true;
    try {
      std::error_code ec;
      // A page removed while it waited needs no text.
      if (std::filesystem::exists(key.first, ec)) recognize_(key.first, key.second);
    } catch (...) {
      ok = false;
    }
    lock.lock();
    if (ok) {
      // Erasing instead of storing kDone lets a page be requested again if its text file is later
      // deleted.
      states_.erase(key);
    } else {
      states_[key] = TextState::kFailed;
    }
  }
}

}  // namespace quillet::documents
