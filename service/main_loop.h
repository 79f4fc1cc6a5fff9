// The service process's message loop: an Asio io_context run by the main thread for the life of
// the process. Timers fire on it and TWAIN events are posted to it, so every TWAIN call happens on
// this one thread.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>  // before Asio: Boost 1.74 with GCC 12 in C++20 needs it

namespace quillet {

class MainLoop {
 public:
  // `event_source` names the event log source under which escaping handler errors are recorded.
  explicit MainLoop(std::string event_source);
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs `fn` on the loop thread. An exception that escapes it goes to the event log as an error
  // entry and the loop goes on.
  void Post(std::function<void()> fn);
  // Runs the loop on the calling thread until Stop().
  void Run();
  // Ends Run() after the handler in progress; callable from any thread.
  void Stop();
  bool InLoopThread() const;

  boost::asio::io_context& context() { return io_; }
  // Calls fn guarded as Post does, on the calling thread.
  void RunGuarded(const std::function<void()>& fn) noexcept;

 private:
  std::string event_source_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::atomic<std::thread::id> loop_thread_{};
};

// A timer on the main loop that fires every `interval` while armed, as a component timer does.
// Arm and Disarm may be called from any thread and never wait for a running handler. Arming an
// armed timer keeps its deadline; disarming a disarmed one does nothing.
class LoopTimer {
 public:
  LoopTimer(MainLoop& loop, std::chrono::milliseconds interval, std::function<void()> on_timer);
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  void Arm();
  void Disarm();
  bool armed() const;
  std::chrono::milliseconds interval() const { return interval_; }

 private:
  void Schedule(std::uint64_t generation);

  MainLoop& loop_;
  const std::chrono::milliseconds interval_;
  std::function<void()> on_timer_;
  mutable std::mutex mu_;
  bool armed_ = false;
  std::uint64_t generation_ = 0;  // changes on every arm and disarm; stale expiries are ignored
  boost::asio::steady_timer timer_;
};

}  // namespace quillet
