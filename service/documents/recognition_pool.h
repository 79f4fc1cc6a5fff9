// Text recognition in the background, on threads of its own at a lower priority than the rest of
// the service, so a scan never waits for it. A page's words end up in a file beside the page
// (TextFile); what is queued, running or failed is known here until the service stops.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillet::documents {

enum class TextState { kNone, kQueued, kRunning, kDone, kFailed };

// Where the words of `page` in the languages `languages` are kept.
std::filesystem::path TextFile(const std::filesystem::path& page, const std::string& languages);

class RecognitionPool {
 public:
  // `threads` 0: one per core, at most four. `recognize` writes the text file of a page (tests put in a fake).
  using Recognizer =
      std::function<void(const std::filesystem::path& page, const std::string& languages)>;
  explicit RecognitionPool(unsigned threads = 0, Recognizer recognize = nullptr);
  ~RecognitionPool();  // as Shutdown
  RecognitionPool(const RecognitionPool&) = delete;
  RecognitionPool& operator=(const RecognitionPool&) = delete;

  // Queues the page unless its text is there, queued or running; a failed page is tried again.
  void Request(const std::filesystem::path& page, const std::string& languages);
  TextState State(const std::filesystem::path& page, const std::string& languages) const;
  // Runs other long work on the same threads (an eSCL job's searchable PDF), in turn with the
  // pages. Work taken is always run, by Shutdown when no thread got to it: someone waits for its
  // end. False once the pool is shut down: the task is not run.
  bool Post(std::function<void()> task);

  // Ends the threads: the running pages and work finish first, queued pages are dropped, queued
  // work is run here, on the caller's thread.
  void Shutdown();

 private:
  using Key = std::pair<std::string, std::string>;  // page path, languages
  void Work();

  Recognizer recognize_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  struct Task {
    Key key;                      // a page's recognition, or
    std::function<void()> other;  // other work
  };
  std::deque<Task> queue_;
  std::map<Key, TextState> states_;  // queued, running and failed pages
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Recognises the page and writes its text file atomically.
void RecognizeToFile(const std::filesystem::path& page, const std::string& languages);

}  // namespace quillet::documents
