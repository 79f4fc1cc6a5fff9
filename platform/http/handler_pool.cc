/*
 * Runs posted tasks on threads that are started on demand. Post queues a task and adds a thread
 * when the idle ones cannot cover the queue; each thread loops in Run, taking the front task and
 * running it without the lock. Queue, idle count and stop flag are guarded by one mutex.
 */
#include "platform/http/handler_pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "platform/eventlog/eventlog.h"

namespace platform::http {

void RunReported(const std::string& source, const char* what_doing,
                 const std::function<void()>& fn) noexcept {
  std::string why;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "an exception of unknown type";
  }
  eventlog::Report(eventlog::EntryType::kError, source,
                   std::string("HTTP server: ") + what_doing + " failed: " + why);
}

// A bound of 0 is raised to 1, or no thread would ever start and tasks would stay queued.
HandlerPool::HandlerPool(std::size_t max_threads, std::string source)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), source_(std::move(source)) {}

HandlerPool::~HandlerPool() { Stop(); }

void HandlerPool::Post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  tasks_.push_back(std::move(task));
  if (idle_ < tasks_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { Run(); });
      // Counted as idle before it runs, because Run subtracts one when it takes a task; otherwise
      // the unsigned count would wrap.
      ++idle_;
    } catch (const std::system_error& e) {
      // No thread to spare: the task waits for a busy one, or, with none at all, runs here
      // rather than never.
      if (threads_.empty()) {
        std::function<void()> now = std::move(tasks_.back());
        tasks_.pop_back();
        lock.unlock();
        RunReported(source_, "a request handler", now);
        return;
      }
    }
  }
  lock.unlock();
  ready_.notify_one();
}

void HandlerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  // Joined without the lock, which the threads need to empty the queue and leave.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void HandlerPool::Run() {
  // sendfile has no MSG_NOSIGNAL: a client gone mid-file must give EPIPE, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    // An empty queue here means stopping; tasks still queued at that point are run first.
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    --idle_;
    lock.unlock();
    RunReported(source_, "a request handler", task);
    // Destroys what the task captured before the lock is taken again, so a slow destructor, or one
    // that calls Post, does not run under it.
    task = nullptr;
    lock.lock();
    ++idle_;
  }
}

}  // namespace platform::http
