// The SANE bridge's own thread. SANE backends need not be thread-safe, so every SANE call of the
// bridge (init, device list, open, options, scan, close, exit) runs here, one after another.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace platform::twain::sane_bridge {

class Worker {
 public:
  Worker();
  // Runs what is queued, then joins.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues `task`; it runs later on the worker.
  void Post(std::function<void()> task);

  // Runs `f` on the worker and waits for it; its result is returned and its exception rethrown
  // here. Called on the worker itself, it runs `f` at once (a nested call would wait forever).
  template <typename F>
  std::invoke_result_t<F> Call(F f) {
    using R = std::invoke_result_t<F>;
    if (std::this_thread::get_id() == thread_.get_id()) return f();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> result = task->get_future();
    Post([task] { (*task)(); });
    return result.get();
  }

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::twain::sane_bridge
