// How long a connection may take over each stage, and the rule by which its one timer holds it to
// that. Apart from the sockets and the timer itself, so that the rules are tested alone.
#pragma once

#include <chrono>

namespace platform::http {

struct TimeLimits {
  // From connecting to the first byte of the request.
  std::chrono::milliseconds idle{10000};
  // For the whole request once its first byte has arrived.
  std::chrono::milliseconds read{20000};
  // For the client to take one piece of a reply (the server's own refusals: all of it).
  std::chrono::milliseconds write{30000};
  // For draining the client's input after a refusal.
  std::chrono::milliseconds linger{1000};
};

// The deadlines of one connection. Each wait on the socket has a deadline; one timer stands for
// all of them. Arming a timer costs a system call and a heap update, so a wait that ends later
// than the timer is armed for leaves it as it is: when it goes off early, it is armed again for
// the deadline of the wait then under way. A long file going out in many pieces thus arms it
// about once per write time, not once per piece.
class ConnectionClock {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // `limits` outlives the clock (the server's, shared by all its connections).
  explicit ConnectionClock(const TimeLimits& limits) : limits_(&limits) {}

  // The stages whose deadline holds across all their waits.
  void Connected(TimePoint now) { stage_end_ = now + limits_->idle; }
  void FirstByte(TimePoint now) { stage_end_ = now + limits_->read; }
  void Refusing(TimePoint now) { stage_end_ = now + limits_->write; }
  void Lingering(TimePoint now) { stage_end_ = now + limits_->linger; }
  TimePoint StageEnd() const { return stage_end_; }
  // The end of a wait for the client to take one piece of a reply that begins `now`.
  TimePoint PieceEnd(TimePoint now) const { return now + limits_->write; }

  // A wait begins that ends at `end`. true: the timer is to be armed for ArmedFor() now; false:
  // it is armed for an earlier time already and will be set on from there.
  bool Wait(TimePoint end);
  // The connection waits for nothing of the client's (its handler runs): however long that
  // takes, no time runs out, and the next wait has its own deadline.
  void NotWaiting();
  // When the timer should go off.
  TimePoint ArmedFor() const { return armed_; }

  enum class Alarm {
    kTimedOut,  // the wait under way has run out, and so has the connection
    kArmAgain,  // early: the timer is to be armed again for ArmedFor()
    kIgnore,    // nothing was being waited for; the timer stays unarmed
  };
  // The timer went off at `now`.
  Alarm Fired(TimePoint now);
  bool TimedOut() const { return timed_out_; }

 private:
  const TimeLimits* limits_;
  TimePoint stage_end_{};
  TimePoint wait_end_ = TimePoint::max();  // of the wait under way; max: none
  TimePoint armed_{};                      // {}: not armed
  bool timed_out_ = false;
};

}  // namespace platform::http
