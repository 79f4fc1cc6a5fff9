// The threads that build PDFs and deliver them, apart from the web server's: a slow archive
// holds one of these for minutes, never a thread that answers requests. Bounded both ways: a few
// threads, and a short queue beyond which work is refused rather than piled up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillet::documents {

class BuildPool {
 public:
  BuildPool(unsigned threads, std::size_t max_queued);
  ~BuildPool();  // as Shutdown
  BuildPool(const BuildPool&) = delete;
  BuildPool& operator=(const BuildPool&) = delete;

  // False when `max_queued` tasks wait already, or the pool is shut down: the task is not run.
  bool Post(std::function<void()> task);
  // Ends the threads: running tasks finish, queued ones are dropped.
  void Shutdown();

 private:
  void Work();

  const std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quillet::documents
