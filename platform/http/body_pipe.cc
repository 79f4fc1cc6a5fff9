#include "platform/http/body_pipe.h"

#include <utility>

namespace platform::http {

BodyPipe::BodyPipe(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool BodyPipe::Write(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  while (!bytes.empty()) {
    room_.wait(lock, [this] { return abandoned_ || waiting_.size() < capacity_; });
    if (abandoned_ || finished_ || failed_) return false;
    // At most what fits, so that one large write still waits for the client piece by piece.
    const std::size_t n = std::min(bytes.size(), capacity_ - waiting_.size());
    waiting_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    Wake(lock);
    lock.lock();
  }
  return !abandoned_;
}

void BodyPipe::Finish() {
  std::unique_lock lock(mutex_);
  if (failed_ || abandoned_) return;
  finished_ = true;
  Wake(lock);
}

void BodyPipe::Fail() {
  std::unique_lock lock(mutex_);
  if (finished_ || abandoned_) return;
  failed_ = true;
  Wake(lock);
}

bool BodyPipe::Abandoned() {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

// Runs the connection's `ready`, if it waits, outside the lock: it may take the pipe again.
void BodyPipe::Wake(std::unique_lock<std::mutex>& lock) {
  std::function<void()> ready = std::exchange(ready_, nullptr);
  lock.unlock();
  if (ready) ready();
}

BodyPipe::Take BodyPipe::TakeOrWait(std::string& out, std::function<void()> ready) {
  std::lock_guard lock(mutex_);
  out.clear();
  // What was made before a failure still goes out: the client sees where it broke off.
  if (!waiting_.empty()) {
    out.swap(waiting_);
    room_.notify_all();
    return Take::kData;
  }
  if (failed_) return Take::kFailed;
  if (finished_) return Take::kEnd;
  ready_ = std::move(ready);
  return Take::kWait;
}

void BodyPipe::Abandon() {
  std::function<void()> dropped;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    waiting_.clear();
    dropped = std::exchange(ready_, nullptr);
  }
  room_.notify_all();
}

}  // namespace platform::http
