/*
 * Runs posted tasks on a fixed set of threads that share one queue and one mutex. Post appends a
 * task and wakes a worker; Work takes the oldest and runs it with the mutex released. Shutdown
 * raises the stop flag, empties the queue and joins the threads.
 */
#include "service/documents/build_pool.h"

namespace quillet::documents {

BuildPool::BuildPool(unsigned threads, std::size_t max_queued) : max_queued_(max_queued) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

BuildPool::~BuildPool() { Shutdown(); }

bool BuildPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || threads_.empty() || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void BuildPool::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  // Joined without the mutex, which Work needs to see the flag and return.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void BuildPool::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task records its own failures.
    }
    lock.lock();
  }
}

}  // namespace quillet::documents
