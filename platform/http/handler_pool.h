// The threads that run handlers that may wait (on the scan session, the main loop, a device).
// They are started as requests need them, up to the bound, and kept until the pool stops:
// starting a thread costs more than a request.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::http {

// Runs `fn`; an exception that escapes it is reported to the event log under `source` with
// `what_doing`, and the caller goes on.
void RunReported(const std::string& source, const char* what_doing,
                 const std::function<void()>& fn) noexcept;

class HandlerPool {
 public:
  // `source`: the event-log source of errors that escape a task.
  HandlerPool(std::size_t max_threads, std::string source);
  ~HandlerPool();  // Stop
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Post(std::function<void()> task);
  // Runs what is queued, then ends the threads.
  void Stop();

 private:
  void Run();

  const std::size_t max_threads_;
  const std::string source_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace platform::http
