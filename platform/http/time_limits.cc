/*
 * Works out when one timer must be armed and whether its going off means a timeout.
 */
#include "platform/http/time_limits.h"

namespace platform::http {

bool ConnectionClock::Wait(TimePoint end) {
  wait_end_ = end;
  if (armed_ != TimePoint{} && armed_ <= end) return false;
  armed_ = end;
  return true;
}

void ConnectionClock::NotWaiting() { wait_end_ = TimePoint::max(); }

ConnectionClock::Alarm ConnectionClock::Fired(TimePoint now) {
  if (wait_end_ == TimePoint::max()) {
    // Left at its past time, this would make the next Wait return false with no timer running.
    armed_ = TimePoint{};
    return Alarm::kIgnore;
  }
  if (now < wait_end_) {
    armed_ = wait_end_;
    return Alarm::kArmAgain;
  }
  timed_out_ = true;
  return Alarm::kTimedOut;
}

}  // namespace platform::http
