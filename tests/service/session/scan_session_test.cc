#include "service/scan_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/date_time.h"
#include "platform/locale/format_settings.h"
#include "service/main_loop.h"
#include "tests/support/temp_root.h"

namespace quillet {
namespace {

constexpr char kIp[] = "10.0.0.7";
constexpr double kId = 45901.5;  // 1 September 2025, 12:00
constexpr char kIdText[] = "45901.5";

class Log {
 public:
  void Write(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The session with its timers on a loop that does not run unless a test runs it, so a
// transition can be observed without a timer firing.
struct SessionUnderTest {
  explicit SessionUnderTest(ScanSession::StartScanFn start_scan = nullptr)
      : loop("QuilletServer"),
        session(loop, std::move(start_scan), [this](std::string_view l) { log.Write(l); }) {}
  testing::TempRoot root;
  Log log;
  MainLoop loop;
  ScanSession session;
};

struct SessionState {
  SessionRecord record;
  bool timer1 = false;
  bool timer2 = false;
};

SessionRecord Busy(bool ready, bool failed) {
  SessionRecord r;
  r.ScanBusy = true;
  r.ImageReady = ready;
  r.ScanFailed = failed;
  r.ScanId = kId;
  r.ScanResolution = 300;
  r.ScanArea = "0|0|8.5|11";
  r.ScanMode = "COLOR";
  r.ImageUrlPath = ready ? std::string("tmp/") + kIdText + ".jpg" : "";
  r.ImageFilePath = ready ? "/p/docroot/tmp/45901.5.jpg" : "";
  return r;
}
SessionRecord Idle(bool ready, bool failed) {
  SessionRecord r = Busy(ready, failed);
  r.ScanBusy = false;
  return r;
}

const SessionState kFresh{SessionRecord{}, false, false};
const SessionState kIdle{Idle(false, false), false, false};
const SessionState kIdleReady{Idle(true, false), false, false};
const SessionState kIdleReadyWatchdog{Idle(true, false), false, true};  // ended by STARTTRANS
const SessionState kIdleFailed{Idle(false, true), false, false};
const SessionState kStarting{Busy(false, false), true, false};
const SessionState kAcquiring{Busy(false, false), false, false};
const SessionState kReady{Busy(true, false), false, true};
const SessionState kFailed{Busy(false, true), false, false};
const SessionState kFailedWithImage{Busy(true, true), false, true};

enum class Event {
  kStartScan,
  kGetImageMatching,
  kGetImageOther,
  kGetImageNoId,
  kStartTrans,
  kTimer1SourceEnabled,
  kTimer1SourceRefused,
  kTimer2,
  kImageReady,
  kAcquisitionError,
  kEndedWithoutImage,
  kClearBusy,
};

std::string Started(const SessionRecord& r) {
  return R"({"res":"1","error":"Started...Work in progress...","id":")" +
         ScanIdText(r.ScanId, platform::locale::FormatSettings{}) + R"("})";
}
const std::string kBusy = R"({"res":"0","error":"Scan does not start...server is busy..."})";
const std::string kError = R"({"res":"100","error":"Error...scanning is not complete..."})";
const std::string kWait = R"({"res":"0","error":"Wait...scanning is not complete..."})";
const std::string kComplete = R"({"res":"1","error":"Complete","src":"tmp/45901.5.jpg"})";

struct Transition {
  const char* name;
  SessionState from;
  Event event;
  SessionState to;
  std::optional<std::string> reply;  // "<started>" stands for the started reply of the new id
  std::vector<std::string> log;
};

SessionState With(SessionState s, bool busy, bool ready, bool failed, bool timer1, bool timer2) {
  s.record.ScanBusy = busy;
  s.record.ImageReady = ready;
  s.record.ScanFailed = failed;
  s.timer1 = timer1;
  s.timer2 = timer2;
  return s;
}

const std::string kStartedMarker = "<started>";
const std::string kWrongId = std::string("Scan ID is not valid... ") + kIp + " " + kIdText;

std::vector<Transition> Table() {
  const std::string ip = kIp;
  const std::vector<std::string> none;
  return {
      // STARTSCAN: accepted only when idle; a watchdog left from an earlier scan is disarmed.
      {"StartScanIdle",
       kIdleReady,
       Event::kStartScan,
       With(kIdleReady, true, false, false, true, false),
       kStartedMarker,
       {"Scan started... " + ip}},
      {"StartScanIdleDisarmsOldWatchdog",
       kIdleReadyWatchdog,
       Event::kStartScan,
       With(kIdleReady, true, false, false, true, false),
       kStartedMarker,
       {"Scan started... " + ip}},
      {"StartScanStarting",
       kStarting,
       Event::kStartScan,
       kStarting,
       kBusy,
       {"Scan does not start...server is busy... " + ip}},
      {"StartScanAcquiring",
       kAcquiring,
       Event::kStartScan,
       kAcquiring,
       kBusy,
       {"Scan does not start...server is busy... " + ip}},
      {"StartScanReady",
       kReady,
       Event::kStartScan,
       kReady,
       kBusy,
       {"Scan does not start...server is busy... " + ip}},
      {"StartScanFailed",
       kFailed,
       Event::kStartScan,
       kFailed,
       kBusy,
       {"Scan does not start...server is busy... " + ip}},
      // Timer1 starts the scan; the source's answer decides Acquiring or Failed.
      {"Timer1Enabled", kStarting, Event::kTimer1SourceEnabled, kAcquiring, std::nullopt, none},
      {"Timer1Refused", kStarting, Event::kTimer1SourceRefused, kFailed, std::nullopt, none},
      // Events of the acquisition.
      {"ImageReadyAcquiring", kAcquiring, Event::kImageReady,
       With(kAcquiring, true, true, false, false, true), std::nullopt, none},
      {"ImageReadyFailed", kFailed, Event::kImageReady,
       With(kFailed, true, true, true, false, true), std::nullopt, none},
      {"ImageReadyIdle", kIdle, Event::kImageReady, With(kIdle, false, true, false, false, true),
       std::nullopt, none},
      {"ErrorAcquiring", kAcquiring, Event::kAcquisitionError, kFailed, std::nullopt, none},
      {"ErrorReadyKeepsWatchdog", kReady, Event::kAcquisitionError, kFailedWithImage, std::nullopt,
       none},
      {"EndedWithoutImageAcquiring", kAcquiring, Event::kEndedWithoutImage, kFailed, std::nullopt,
       none},
      {"EndedWithoutImageReady", kReady, Event::kEndedWithoutImage, kReady, std::nullopt, none},
      // GETIMAGE with the current id: failure wins, then not ready, then complete.
      {"GetImageFresh",
       kFresh,
       Event::kGetImageMatching,
       kFresh,
       kWait,
       {"Wait...scanning is not complete... " + ip}},
      {"GetImageStarting",
       kStarting,
       Event::kGetImageMatching,
       kStarting,
       kWait,
       {"Wait...scanning is not complete... " + ip}},
      {"GetImageAcquiring",
       kAcquiring,
       Event::kGetImageMatching,
       kAcquiring,
       kWait,
       {"Wait...scanning is not complete... " + ip}},
      {"GetImageReady",
       kReady,
       Event::kGetImageMatching,
       With(kReady, false, true, false, false, false),
       kComplete,
       {"Image retrieved by client... " + ip}},
      {"GetImageFailed",
       kFailed,
       Event::kGetImageMatching,
       With(kFailed, false, false, true, false, false),
       kError,
       {"Error...scanning is not complete... " + ip}},
      {"GetImageFailedWithImage",
       kFailedWithImage,
       Event::kGetImageMatching,
       With(kFailedWithImage, false, true, true, false, true),
       kError,
       {"Error...scanning is not complete... " + ip}},
      {"GetImageIdleFailed",
       kIdleFailed,
       Event::kGetImageMatching,
       kIdleFailed,
       kError,
       {"Error...scanning is not complete... " + ip}},
      {"GetImageIdleNotReady",
       kIdle,
       Event::kGetImageMatching,
       kIdle,
       kWait,
       {"Wait...scanning is not complete... " + ip}},
      {"GetImageAfterWatchdog",
       kIdleReady,
       Event::kGetImageMatching,
       kIdleReady,
       kComplete,
       {"Image retrieved by client... " + ip}},
      {"GetImageIdleReadyDisarmsWatchdog",
       kIdleReadyWatchdog,
       Event::kGetImageMatching,
       kIdleReady,
       kComplete,
       {"Image retrieved by client... " + ip}},
      // GETIMAGE with another id or none: logged, no reply, nothing changes.
      {"GetImageOtherId", kReady, Event::kGetImageOther, kReady, std::nullopt, {kWrongId}},
      {"GetImageNoId", kFailed, Event::kGetImageNoId, kFailed, std::nullopt, {kWrongId}},
      // STARTTRANS ends the busy state and nothing else.
      {"StartTransReady",
       kReady,
       Event::kStartTrans,
       With(kReady, false, true, false, false, true),
       std::nullopt,
       {"Begin an image transfer... " + ip, "Image transfer is complete... " + ip}},
      {"StartTransStarting",
       kStarting,
       Event::kStartTrans,
       With(kStarting, false, false, false, true, false),
       std::nullopt,
       {"Begin an image transfer... " + ip, "Image transfer is complete... " + ip}},
      {"StartTransIdle",
       kIdle,
       Event::kStartTrans,
       kIdle,
       std::nullopt,
       {"Begin an image transfer... " + ip, "Image transfer is complete... " + ip}},
      // The watchdog drops the scan but not the image.
      {"Timer2Ready",
       kReady,
       Event::kTimer2,
       kIdleReady,
       std::nullopt,
       {"Client does not respond...image is dropped..."}},
      {"Timer2FailedWithImage",
       kFailedWithImage,
       Event::kTimer2,
       With(kFailedWithImage, false, true, true, false, false),
       std::nullopt,
       {"Client does not respond...image is dropped..."}},
      // Start-up and stop.
      {"ClearBusyReady", kReady, Event::kClearBusy, With(kReady, false, true, false, false, true),
       std::nullopt, none},
  };
}

void PrintTo(const Transition& t, std::ostream* os) { *os << t.name; }

class TransitionTest : public ::testing::TestWithParam<Transition> {};

TEST_P(TransitionTest, FollowsTheTable) {
  platform::locale::SetCurrentForTesting(platform::locale::FormatSettings{});
  const Transition& t = GetParam();
  bool enable_result = true;
  std::vector<std::string> start_calls;
  ScanSession* session_ptr = nullptr;
  SessionUnderTest s([&](const ScanRequest& r) {
    start_calls.push_back(r.area + ";" + r.mode + ";" + std::to_string(r.resolution));
    // What StartScan does with the source's answer.
    session_ptr->SetScanFailed(r.scan_id, !enable_result);
  });
  session_ptr = &s.session;
  s.session.SetRecordForTesting(t.from.record);
  if (t.from.timer1) s.session.Timer1().Arm();
  if (t.from.timer2) s.session.Timer2().Arm();

  std::optional<std::string> reply;
  switch (t.event) {
    case Event::kStartScan:
      reply = s.session.CommandStartScan("STARTSCAN;300;0|0|8.5|11;COLOR", kIp);
      break;
    case Event::kGetImageMatching:
      reply = s.session.CommandGetImage(
          "GETIMAGE;" + ScanIdText(t.from.record.ScanId, platform::locale::FormatSettings{}), kIp);
      break;
    case Event::kGetImageOther:
      reply = s.session.CommandGetImage("GETIMAGE;45901.4", kIp);
      break;
    case Event::kGetImageNoId:
      reply = s.session.CommandGetImage("GETIMAGE", kIp);
      break;
    case Event::kStartTrans:
      reply = s.session.CommandStartTrans("STARTTRANS", kIp);
      break;
    case Event::kTimer1SourceEnabled:
    case Event::kTimer1SourceRefused:
      enable_result = t.event == Event::kTimer1SourceEnabled;
      s.session.Timer1Timer();
      EXPECT_EQ(start_calls, std::vector<std::string>{"0|0|8.5|11;COLOR;300"});
      break;
    case Event::kTimer2:
      s.session.Timer2Timer();
      break;
    case Event::kImageReady:
      EXPECT_TRUE(s.session.MarkImageReady(t.from.record.ScanId, t.from.record.ImageUrlPath,
                                           t.from.record.ImageFilePath));
      break;
    case Event::kAcquisitionError:
      EXPECT_TRUE(s.session.SetScanFailed(t.from.record.ScanId, true));
      break;
    case Event::kEndedWithoutImage:
      EXPECT_TRUE(s.session.MarkEndedWithoutImage(t.from.record.ScanId));
      break;
    case Event::kClearBusy:
      s.session.ClearBusy();
      break;
  }

  SessionRecord after = s.session.Snapshot();
  SessionRecord expected = t.to.record;
  std::optional<std::string> expected_reply = t.reply;
  if (t.event == Event::kStartScan && t.reply == kStartedMarker) {
    // A new id: the moment of acceptance, and the reply carries its text.
    EXPECT_NE(after.ScanId, t.from.record.ScanId);
    expected.ScanId = after.ScanId;
    expected_reply = Started(after);
  }
  EXPECT_EQ(after, expected);
  EXPECT_EQ(reply, expected_reply);
  EXPECT_EQ(s.log.Take(), t.log);
  EXPECT_EQ(s.session.Timer1Armed(), t.to.timer1);
  EXPECT_EQ(s.session.Timer2Armed(), t.to.timer2);
  if (t.event != Event::kTimer1SourceEnabled && t.event != Event::kTimer1SourceRefused) {
    EXPECT_TRUE(start_calls.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Session, TransitionTest, ::testing::ValuesIn(Table()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartScanFields, ResolutionModeAndAreaAreTakenAsSent) {
  struct Case {
    const char* q;
    int resolution;
    const char* area;
    const char* mode;
  };
  const Case cases[] = {
      {"STARTSCAN;300;0|0|8.5|11;COLOR", 300, "0|0|8.5|11", "COLOR"},
      {"STARTSCAN;300;0|0|8.5|11;FF", 300, "0|0|8.5|11", "FF"},
      {"STARTSCAN;ABC;0|0|8.5|11;COLOR", 100, "0|0|8.5|11", "COLOR"},
      {"STARTSCAN", 100, "", ""},
      {"STARTSCAN;;;", 100, "", ""},
      {"STARTSCAN; 600;A|B", 600, "A|B", ""},
      {"STARTSCAN;600 ;X", 100, "X", ""},
      {"STARTSCAN;$12C", 300, "", ""},
      {"STARTSCAN;0X12C", 300, "", ""},
      {"STARTSCAN;-1", -1, "", ""},
      {"STARTSCAN;70000", 70000, "", ""},
      {"STARTSCAN;4294967296", 100, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    SessionUnderTest s;
    ASSERT_TRUE(s.session.CommandStartScan(c.q, kIp));
    const SessionRecord r = s.session.Snapshot();
    EXPECT_EQ(r.ScanResolution, c.resolution);
    EXPECT_EQ(r.ScanArea, c.area);
    EXPECT_EQ(r.ScanMode, c.mode);
  }
}

TEST(StartScanRace, ExactlyOneOfManySimultaneousRequestsStarts) {
  for (int threads : {2, 50}) {
    SCOPED_TRACE(threads);
    SessionUnderTest s;
    std::latch go(threads);
    std::vector<std::optional<std::string>> replies(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, i] {
        go.arrive_and_wait();
        replies[i] = s.session.CommandStartScan("STARTSCAN;300;0|0|8.5|11;COLOR", kIp);
      });
    }
    for (auto& t : pool) t.join();
    int started = 0, busy = 0;
    for (const auto& r : replies) {
      ASSERT_TRUE(r.has_value());
      if (r->starts_with(R"({"res":"1")")) ++started;
      if (*r == kBusy) ++busy;
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(busy, threads - 1);
  }
}

// Arming an armed Timer1 keeps its deadline: the second request rides on the first one's
// timer, and the one StartScan sees the second request's values.
TEST(Timer1, StartTransBetweenTwoStartScansGivesOneStartScanWithTheSecondValues) {
  platform::locale::SetCurrentForTesting(platform::locale::FormatSettings{});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  SessionUnderTest s([&](const ScanRequest& r) {
    std::lock_guard lock(mu);
    calls.push_back(r.area + ";" + r.mode + ";" + std::to_string(r.resolution));
    cv.notify_all();
  });

  // All three before the loop runs, so they are within the second whatever the machine's load.
  const auto first = s.session.CommandStartScan("STARTSCAN;300;0|0|8.5|11;COLOR", kIp);
  s.session.CommandStartTrans("STARTTRANS", kIp);
  // No need to wait for a later millisecond: an id is always newer than the last one.
  const auto second = s.session.CommandStartScan("STARTSCAN;600;1|1|2|2;FF", kIp);
  ASSERT_TRUE(first && second);
  ASSERT_NE(*first, *second);
  ASSERT_TRUE(second->starts_with(R"({"res":"1")"));

  std::thread loop([&] { s.loop.Run(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !calls.empty(); }));
  }
  // Timer1Timer disarmed its timer before calling StartScan, so no second call can follow.
  EXPECT_FALSE(s.session.Timer1Armed());
  s.loop.Stop();
  loop.join();
  EXPECT_EQ(calls, std::vector<std::string>{"1|1|2|2;FF;600"});

  // The first id is no longer the session's.
  const std::string first_id = first->substr(first->find(R"("id":")") + 6);
  s.log.Take();
  EXPECT_FALSE(
      s.session.CommandGetImage("GETIMAGE;" + first_id.substr(0, first_id.size() - 2), kIp));
  const auto lines = s.log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(std::string("Scan ID is not valid... ") + kIp + " "));
}

// An acquisition's events name their scan; those of a scan that is no longer current change
// nothing of the current one: no flag, no path, no watchdog.
TEST(AcquisitionEvents, OfAnEndedScanLeaveTheCurrentOneAlone) {
  platform::locale::SetCurrentForTesting(platform::locale::FormatSettings{});
  constexpr double kOlder = kId - 1.0 / 86400.0;
  for (const SessionState& from : {kStarting, kAcquiring, kReady, kIdle, kIdleFailed}) {
    for (int event = 0; event < 3; ++event) {
      SCOPED_TRACE(::testing::Message()
                   << "state " << from.record.ScanBusy << from.record.ImageReady
                   << from.record.ScanFailed << " event " << event);
      SessionUnderTest s;
      s.session.SetRecordForTesting(from.record);
      if (from.timer1) s.session.Timer1().Arm();
      if (from.timer2) s.session.Timer2().Arm();
      bool current = true;
      if (event == 0) current = s.session.MarkImageReady(kOlder, "tmp/old.jpg", "/p/old.jpg");
      if (event == 1) current = s.session.SetScanFailed(kOlder, true);
      if (event == 2) current = s.session.MarkEndedWithoutImage(kOlder);
      EXPECT_FALSE(current);
      EXPECT_EQ(s.session.Snapshot(), from.record);
      EXPECT_EQ(s.session.Timer1Armed(), from.timer1);
      EXPECT_EQ(s.session.Timer2Armed(), from.timer2);
      EXPECT_TRUE(s.log.Take().empty());
    }
  }
}

TEST(AcquisitionEvents, ImageReadyPublishesItsOwnPaths) {
  SessionUnderTest s;
  s.session.SetRecordForTesting(Busy(false, false));
  ASSERT_TRUE(s.session.MarkImageReady(kId, "tmp/45901.5.jpg", "/p/docroot/tmp/45901.5.jpg"));
  EXPECT_EQ(s.session.Snapshot(), Busy(true, false));
  EXPECT_TRUE(s.session.Timer2Armed());
}

TEST(ScanIds, StrictlyIncreasing) {
  const platform::locale::FormatSettings fs;
  constexpr double kMs = 1.0 / 86400000.0;
  EXPECT_EQ(NextScanId(kId, kId + 0.25, fs), kId + 0.25);  // later: the moment itself
  EXPECT_EQ(NextScanId(0, kId, fs), kId);
  for (double now : {kId, kId - kMs / 2, kId - 1}) {  // same moment, same text, clock set back
    SCOPED_TRACE(now);
    const double next = NextScanId(kId, now, fs);
    EXPECT_GT(next, kId);
    EXPECT_LE(next, kId + 2 * kMs);
    EXPECT_NE(ScanIdText(next, fs), ScanIdText(kId, fs));
  }
  // Many requests in one millisecond: every one accepted gets an id of its own, later than the
  // last, and the id of an earlier scan is not valid for the later one.
  SessionRecord r;
  std::vector<std::string> texts;
  double last = 0;
  for (int i = 0; i < 100; ++i) {
    r.ScanBusy = false;
    const SessionOutcome out = StartScanTransition(r, "STARTSCAN;300", kIp, kId, fs);
    ASSERT_TRUE(out.reply && out.reply->starts_with(R"({"res":"1")"));
    EXPECT_GT(r.ScanId, last);
    last = r.ScanId;
    texts.push_back(ScanIdText(r.ScanId, fs));
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
}

// A scan ended by STARTTRANS before Timer1 fired is not started: the source stays free for the
// next request, and its id answers error instead of wait for ever.
TEST(Timer1, ScanEndedBeforeItBeganIsNotStarted) {
  platform::locale::SetCurrentForTesting(platform::locale::FormatSettings{});
  int calls = 0;
  SessionUnderTest s([&](const ScanRequest&) { ++calls; });
  const auto started = s.session.CommandStartScan("STARTSCAN;300;0|0|8.5|11;COLOR", kIp);
  ASSERT_TRUE(started);
  s.session.CommandStartTrans("STARTTRANS", kIp);
  s.session.Timer1Timer();
  EXPECT_EQ(calls, 0);
  const std::string id = s.session.ScanIdText();
  s.log.Take();
  EXPECT_EQ(s.session.CommandGetImage("GETIMAGE;" + id, kIp), kError);
}

// Timer1 hands StartScan the whole request of the current scan, its id included.
TEST(Timer1, StartScanGetsTheCurrentScansRequest) {
  std::vector<ScanRequest> calls;
  SessionUnderTest s([&](const ScanRequest& r) { calls.push_back(r); });
  ASSERT_TRUE(s.session.CommandStartScan("STARTSCAN;600;1|1|2|2;FF", kIp));
  s.session.Timer1Timer();
  const SessionRecord r = s.session.Snapshot();
  EXPECT_EQ(calls, (std::vector<ScanRequest>{{r.ScanId, 600, "1|1|2|2", "FF"}}));
}

// STARTTRANS has the acquisition of the scan it ended brought to an end, on the main loop.
TEST(StartTrans, EndsTheAcquisitionOfTheScanItEnded) {
  SessionUnderTest s;
  std::vector<double> ended;
  s.session.SetEndAcquisition([&](double id) { ended.push_back(id); });
  ASSERT_TRUE(s.session.CommandStartScan("STARTSCAN;300;0|0|8.5|11;COLOR", kIp));
  const double first = s.session.Snapshot().ScanId;
  s.session.CommandStartTrans("STARTTRANS", kIp);
  EXPECT_TRUE(ended.empty()) << "not on the request's thread";
  ASSERT_TRUE(s.session.CommandStartScan("STARTSCAN;300;0|0|8.5|11;COLOR", kIp));
  s.session.Timer1().Disarm();
  s.loop.context().poll();
  EXPECT_EQ(ended, std::vector<double>{first});
}

// A log line that cannot be written at once (a reader holds the file) holds up only the request
// that writes it: the session lock is not held meanwhile, so other commands are answered.
TEST(SessionLog, LinesAreWrittenOutsideTheSessionLock) {
  std::mutex mu;
  std::condition_variable cv;
  bool first_line_waiting = false, other_done = false;
  bool other_done_while_waiting = false;
  MainLoop loop("QuilletServer");
  ScanSession session(loop, nullptr, [&](std::string_view line) {
    if (line.find("10.0.0.1") == std::string_view::npos) return;
    std::unique_lock lock(mu);
    first_line_waiting = true;
    cv.notify_all();
    // Bounded only so that a lock held across this call fails the test instead of hanging it.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return other_done; });
    other_done_while_waiting = other_done;
  });
  std::thread first([&] { session.CommandStartScan("STARTSCAN;300", "10.0.0.1"); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_line_waiting; });
  }
  EXPECT_EQ(session.CommandStartScan("STARTSCAN;300", "10.0.0.2"), kBusy);
  EXPECT_FALSE(session.CommandGetImage("GETIMAGE;1", "10.0.0.2"));
  session.CommandStartTrans("STARTTRANS", "10.0.0.2");
  {
    std::lock_guard lock(mu);
    other_done = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_TRUE(other_done_while_waiting);
}

// An image goes from the disk once the keep time has passed after it was handed out, or after
// the watchdog dropped it; not before it was handed out, and not at the moment of hand-out, when
// the client has yet to download it.
TEST(ImageKeep, HandedOutAndDroppedImagesAreRemovedAfterTheKeepTime) {
  platform::locale::SetCurrentForTesting(platform::locale::FormatSettings{});
  for (bool by_watchdog : {false, true}) {
    SCOPED_TRACE(by_watchdog);
    SessionUnderTest s;
    s.session.SetImageKeep(std::chrono::milliseconds(1));
    const std::filesystem::path file = s.root.program_folder() / "45901.5-ab.jpg";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "jpeg";
    SessionRecord r = Busy(true, false);
    r.ImageFilePath = file.string();
    s.session.SetRecordForTesting(r);
    s.loop.context().poll();
    EXPECT_TRUE(std::filesystem::exists(file)) << "not handed out yet";
    if (by_watchdog) {
      s.session.Timer2Timer();
    } else {
      ASSERT_EQ(s.session.CommandGetImage(std::string("GETIMAGE;") + kIdText, kIp), kComplete);
    }
    EXPECT_TRUE(std::filesystem::exists(file));
    for (int i = 0; i < 600 && std::filesystem::exists(file); ++i) {
      s.loop.context().run_one_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

// A scan that neither delivers nor fails within the scan time-out is ended as failed, its
// acquisition ended and the reason in the event log; one that delivered in time is left alone.
TEST(ScanTimeout, ASilentScanFailsAfterTheLimit) {
  platform::locale::SetCurrentForTesting(platform::locale::FormatSettings{});
  for (bool delivered : {false, true}) {
    SCOPED_TRACE(delivered);
    SessionUnderTest s;
    std::vector<double> ended;
    s.session.SetEndAcquisition([&](double id) { ended.push_back(id); });
    s.session.SetScanTimeout(std::chrono::milliseconds(1));
    ASSERT_TRUE(s.session.CommandStartScan("STARTSCAN;300;0|0|8.5|11;COLOR", kIp));
    const SessionRecord started = s.session.Snapshot();
    s.session.Timer1Timer();
    if (delivered) {
      ASSERT_TRUE(s.session.MarkImageReady(started.ScanId, "tmp/x.jpg", "/p/x.jpg"));
    }
    if (delivered) {
      s.loop.context().run_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(ended.empty());
      EXPECT_FALSE(s.session.Snapshot().ScanFailed);
      continue;
    }
    for (int i = 0; i < 600 && ended.empty(); ++i) {
      s.loop.context().run_one_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(ended, std::vector<double>{started.ScanId});
    s.log.Take();
    EXPECT_EQ(s.session.CommandGetImage("GETIMAGE;" + s.session.ScanIdText(), kIp), kError);
    std::ifstream in(s.root.root() / "eventlog" / "Application.log");
    const std::string events((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(events.find("ScanTimeoutSeconds"), std::string::npos) << events;
  }
}

TEST(ScanIdText, UsesTheLocaleDecimalSeparatorInReplyAndComparison) {
  platform::locale::FormatSettings comma;
  comma.decimal_separator = ",";
  platform::locale::SetCurrentForTesting(comma);
  SessionUnderTest s;
  s.session.SetRecordForTesting(Busy(true, false));
  EXPECT_EQ(s.session.ScanIdText(), "45901,5");
  EXPECT_FALSE(s.session.CommandGetImage("GETIMAGE;45901.5", kIp));
  EXPECT_TRUE(s.session.CommandGetImage("GETIMAGE;45901,5", kIp));
  platform::locale::SetCurrentForTesting(platform::locale::FormatSettings{});
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

struct ExternalFixture {
  ExternalFixture() {
    platform::locale::SetCurrentForTesting(platform::locale::FormatSettings{});
    s.session.SetEndAcquisition([this](double id) { ended.push_back(id); });
    s.session.SetExternalScanEnded([this](const ExternalScanEnd& e) { reports.push_back(e); });
  }
  SessionUnderTest s{[this](const ScanRequest& r) { started.push_back(r); }};
  std::vector<ScanRequest> started;
  std::vector<double> ended;
  std::vector<ExternalScanEnd> reports;
};

// An eSCL scan holds the session as a browser scan does: STARTSCAN meanwhile gets the busy reply
// and line, its image goes to the eSCL job (not to GETIMAGE, no watchdog), and the session is
// free once the image is in.
TEST(ExternalScan, SharesTheOneScanRuleAndHandsItsImageToTheJob) {
  ExternalFixture f;
  const std::optional<double> id = f.s.session.BeginExternalScan(150, "0|0|1|2", "ff");
  ASSERT_TRUE(id);
  EXPECT_TRUE(f.s.session.Busy());
  EXPECT_TRUE(f.s.session.Timer1Armed());
  EXPECT_FALSE(f.s.session.BeginExternalScan(150, "0|0|1|2", "ff"));
  EXPECT_EQ(f.s.session.CommandStartScan("STARTSCAN;300;0|0|8.5|11;COLOR", kIp),
            std::string(kBusyReply));
  EXPECT_EQ(f.s.log.Take(), std::vector<std::string>{
                                std::string("Scan does not start...server is busy... ") + kIp});

  f.s.session.Timer1Timer();
  ASSERT_EQ(f.started.size(), 1u);
  EXPECT_EQ(f.started[0], (ScanRequest{*id, 150, "0|0|1|2", "ff", true}));

  // STARTTRANS keeps its lines but does not end another client's scan.
  f.s.session.CommandStartTrans("STARTTRANS", kIp);
  f.s.loop.context().poll();
  EXPECT_TRUE(f.s.session.Busy());
  EXPECT_TRUE(f.ended.empty());
  f.s.log.Take();

  EXPECT_TRUE(f.s.session.MarkImageReady(*id, "tmp/x.jpg", "/p/escl/tmp/x.jpg"));
  EXPECT_EQ(f.reports, (std::vector<ExternalScanEnd>{{*id, true, "/p/escl/tmp/x.jpg"}}));
  EXPECT_FALSE(f.s.session.Busy());
  EXPECT_FALSE(f.s.session.Timer2Armed());
  // The job's image is not the query protocol's.
  const auto reply = f.s.session.CommandGetImage("GETIMAGE;" + f.s.session.ScanIdText(), kIp);
  EXPECT_FALSE(reply);
  const auto lines = f.s.log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Scan ID is not valid... ")) << lines[0];

  // The scanner is free for the browser again.
  const auto next = f.s.session.CommandStartScan("STARTSCAN;300;0|0|8.5|11;COLOR", kIp);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->starts_with(R"({"res":"1")")) << *next;
  EXPECT_FALSE(f.s.session.Snapshot().External);
}

// A failure is reported once, however many of the acquisition's events say so, and a service
// stop during a scan reports it failed rather than leaving its job waiting.
TEST(ExternalScan, FailureIsReportedOnceAndAStopEndsTheScan) {
  {
    ExternalFixture f;
    const auto id = f.s.session.BeginExternalScan(300, "0|0|1|1", "COLOR");
    ASSERT_TRUE(id);
    f.s.session.Timer1Timer();
    f.s.session.SetScanFailed(*id, false);  // enabled
    EXPECT_TRUE(f.reports.empty());
    f.s.session.SetScanFailed(*id, true);
    f.s.session.MarkEndedWithoutImage(*id);
    EXPECT_EQ(f.reports, (std::vector<ExternalScanEnd>{{*id, false, ""}}));
    EXPECT_FALSE(f.s.session.Busy());
  }
  {
    ExternalFixture f;
    const auto id = f.s.session.BeginExternalScan(300, "0|0|1|1", "COLOR");
    ASSERT_TRUE(id);
    f.s.session.ClearBusy();
    EXPECT_EQ(f.reports, (std::vector<ExternalScanEnd>{{*id, false, ""}}));
  }
}

// A cancelled scan frees the session at once, its acquisition is ended on the main loop, and an
// image that still arrives reaches nobody (and is not reported).
TEST(ExternalScan, CancelFreesTheSessionAndDropsALateImage) {
  ExternalFixture f;
  const auto id = f.s.session.BeginExternalScan(300, "0|0|1|1", "COLOR");
  ASSERT_TRUE(id);
  f.s.session.Timer1Timer();
  f.s.session.CancelExternalScan(*id + 1);  // not this scan
  EXPECT_TRUE(f.s.session.Busy());
  f.s.session.CancelExternalScan(*id);
  EXPECT_FALSE(f.s.session.Busy());
  EXPECT_TRUE(f.ended.empty()) << "not on the request's thread";
  f.s.loop.context().poll();
  EXPECT_EQ(f.ended, std::vector<double>{*id});
  EXPECT_FALSE(f.s.session.MarkImageReady(*id, "tmp/x.jpg", "/p/x.jpg"));
  f.s.session.MarkEndedWithoutImage(*id);
  EXPECT_TRUE(f.reports.empty());
}

// Cancelled before Timer1 fired: the scan is never started.
TEST(ExternalScan, CancelledBeforeItBeganIsNotStarted) {
  ExternalFixture f;
  const auto id = f.s.session.BeginExternalScan(300, "0|0|1|1", "COLOR");
  ASSERT_TRUE(id);
  f.s.session.CancelExternalScan(*id);
  f.s.session.Timer1Timer();
  EXPECT_TRUE(f.started.empty());
}

}  // namespace
}  // namespace quillet
