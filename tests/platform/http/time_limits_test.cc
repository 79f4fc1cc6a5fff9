#include "platform/http/time_limits.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using TimePoint = ConnectionClock::TimePoint;
using Alarm = ConnectionClock::Alarm;

TimePoint At(int ms) { return TimePoint{} + 1h + std::chrono::milliseconds(ms); }

TEST(ConnectionClockTest, EachStageHasItsOwnTime) {
  const TimeLimits limits{10ms, 20ms, 30ms, 40ms};
  ConnectionClock clock(limits);
  clock.Connected(At(0));
  EXPECT_EQ(clock.StageEnd(), At(10));
  clock.FirstByte(At(5));  // the whole request from its first byte, not from connecting
  EXPECT_EQ(clock.StageEnd(), At(25));
  clock.Refusing(At(7));
  EXPECT_EQ(clock.StageEnd(), At(37));
  clock.Lingering(At(9));
  EXPECT_EQ(clock.StageEnd(), At(49));
  // Each piece of a reply has the write time from when it waits.
  EXPECT_EQ(clock.PieceEnd(At(100)), At(130));
  EXPECT_EQ(clock.PieceEnd(At(200)), At(230));
}

// A run of waits and timer alarms, and what the clock must answer to each.
struct Step {
  enum Kind { kWait, kNotWaiting, kFired } kind;
  int at;                        // the wait's end, or when the timer went off
  bool arm = false;              // kWait: the timer is to be armed now
  Alarm alarm = Alarm::kIgnore;  // kFired
  int armed_for = -1;            // ArmedFor() afterwards, where it matters
};

struct ClockCase {
  std::string name;
  std::vector<Step> steps;
  bool timed_out;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class ConnectionClockRuns : public testing::TestWithParam<ClockCase> {};

TEST_P(ConnectionClockRuns, ArmAndGoOffAsTheWaitsSay) {
  const TimeLimits limits;
  ConnectionClock clock(limits);
  int n = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    switch (step.kind) {
      case Step::kWait:
        EXPECT_EQ(clock.Wait(At(step.at)), step.arm);
        break;
      case Step::kNotWaiting:
        clock.NotWaiting();
        break;
      case Step::kFired:
        EXPECT_EQ(clock.Fired(At(step.at)), step.alarm);
        break;
    }
    if (step.armed_for >= 0) EXPECT_EQ(clock.ArmedFor(), At(step.armed_for));
  }
  EXPECT_EQ(clock.TimedOut(), GetParam().timed_out);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ConnectionClockRuns,
    testing::Values(
        ClockCase{"WaitRunsOut",
                  {{Step::kWait, 10, true, {}, 10}, {Step::kFired, 10, false, Alarm::kTimedOut}},
                  true},
        // A file in many pieces: each later wait leaves the timer, which sets itself on to the
        // wait under way when it goes off, and times out only once that one has run out.
        ClockCase{"LaterWaitsLeaveTheTimer",
                  {{Step::kWait, 10, true, {}, 10},
                   {Step::kWait, 20, false, {}, 10},
                   {Step::kWait, 30, false, {}, 10},
                   {Step::kFired, 10, false, Alarm::kArmAgain, 30},
                   {Step::kWait, 40, false, {}, 30},
                   {Step::kFired, 30, false, Alarm::kArmAgain, 40}},
                  false},
        ClockCase{"EarlierWaitArmsAgain",
                  {{Step::kWait, 30, true, {}, 30},
                   {Step::kWait, 10, true, {}, 10},
                   {Step::kFired, 10, false, Alarm::kTimedOut}},
                  true},
        // The handler runs past the end of the read: nothing of the client's was due, and the
        // reply's first wait arms the timer afresh.
        ClockCase{"NoTimeRunsOutWhileTheHandlerRuns",
                  {{Step::kWait, 10, true, {}, 10},
                   {Step::kNotWaiting, 0},
                   {Step::kFired, 500, false, Alarm::kIgnore},
                   {Step::kWait, 600, true, {}, 600},
                   {Step::kFired, 600, false, Alarm::kTimedOut}},
                  true},
        ClockCase{"HandlerEndsBeforeTheTimerGoesOff",
                  {{Step::kWait, 100, true, {}, 100},
                   {Step::kNotWaiting, 0},
                   {Step::kWait, 150, false, {}, 100},
                   {Step::kFired, 100, false, Alarm::kArmAgain, 150}},
                  false}),
    [](const testing::TestParamInfo<ClockCase>& info) { return info.param.name; });

}  // namespace
}  // namespace platform::http
