#include "service/main_loop.h"

#include <boost/asio/post.hpp>
#include <exception>

#include "platform/eventlog/eventlog.h"

namespace quillet {

MainLoop::MainLoop(std::string event_source)
    : event_source_(std::move(event_source)), work_(boost::asio::make_work_guard(io_)) {}

void MainLoop::RunGuarded(const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    platform::eventlog::Report(platform::eventlog::EntryType::kError, event_source_, e.what());
  } catch (...) {
    platform::eventlog::Report(platform::eventlog::EntryType::kError, event_source_,
                               "Unknown exception");
  }
}

void MainLoop::Post(std::function<void()> fn) {
  boost::asio::post(io_, [this, fn = std::move(fn)] { RunGuarded(fn); });
}

void MainLoop::Run() {
  loop_thread_ = std::this_thread::get_id();
  for (;;) {
    try {
      io_.run();
      break;
    } catch (...) {
      // Handlers are guarded; anything else escaping Asio itself must not end the loop.
    }
  }
  loop_thread_ = std::thread::id{};
}

void MainLoop::Stop() {
  work_.reset();
  io_.stop();
}

bool MainLoop::InLoopThread() const { return loop_thread_.load() == std::this_thread::get_id(); }

LoopTimer::LoopTimer(MainLoop& loop, std::chrono::milliseconds interval,
                     std::function<void()> on_timer)
    : loop_(loop), interval_(interval), on_timer_(std::move(on_timer)), timer_(loop.context()) {}

LoopTimer::~LoopTimer() {
  std::lock_guard lock(mu_);
  armed_ = false;
  ++generation_;
}

void LoopTimer::Arm() {
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (armed_) return;
    armed_ = true;
    generation = ++generation_;
  }
  boost::asio::post(loop_.context(), [this, generation] { Schedule(generation); });
}

void LoopTimer::Disarm() {
  std::lock_guard lock(mu_);
  if (!armed_) return;
  armed_ = false;
  ++generation_;
  // The pending wait, if any, finds its generation stale when it expires.
}

bool LoopTimer::armed() const {
  std::lock_guard lock(mu_);
  return armed_;
}

// Runs on the loop thread only, so timer_ is touched by one thread.
void LoopTimer::Schedule(std::uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    if (!armed_ || generation_ != generation) return;
  }
  timer_.expires_after(interval_);
  timer_.async_wait([this, generation](const boost::system::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      if (!armed_ || generation_ != generation) return;
    }
    loop_.RunGuarded(on_timer_);
    Schedule(generation);  // still armed after the handler: fire again an interval later
  });
}

}  // namespace quillet
