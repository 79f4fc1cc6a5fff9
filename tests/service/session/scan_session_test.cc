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

// What STARTSCAN;300;0|0|8.5|11;COLOR asks for.
ScanRequest Letter300() {
  return PageScanRequest("STARTSCAN;300;0|0|8.5|11;COLOR", platform::locale::FormatSettings{});
}

SessionRecord Busy(bool ready, bool failed) {
  SessionRecord r;
  r.ScanBusy = true;
  r.ImageReady = ready;
  r.ScanFailed = failed;
  r.ScanId = kId;
  r.Request = Letter300();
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
SessionRecord Pending(SessionRecord r) {
  r.StartPending = true;
  return r;
}
// The image has gone to its client (or was dropped by the watchdog).
SessionState Taken(SessionState s) {
  s.record.ImageTaken = true;
  return s;
}

const SessionState kStarting{Pending(Busy(false, false)), true, false};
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
  kTimer2Disarmed,  // expired, but disarmed before its handler ran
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

// A scan accepted from `from`: a new id, no image yet, StartScan pending.
SessionState Accepted(const SessionState& from) {
  SessionState s = With(from, true, false, false, true, false);
  s.record.ImageUrlPath.clear();
  s.record.ImageFilePath.clear();
  s.record.ImageTaken = false;
  s.record.StartPending = true;
  return s;
}
const std::string kWrongId = std::string("Scan ID is not valid... ") + kIp + " " + kIdText;

std::vector<Transition> Table() {
  const std::string ip = kIp;
  const std::vector<std::string> none;
  return {
      // STARTSCAN: accepted only when idle; a watchdog left from an earlier scan is disarmed.
      {"StartScanIdle",
       kIdleReady,
       Event::kStartScan,
       Accepted(kIdleReady),
       kStartedMarker,
       {"Scan started... " + ip}},
      {"StartScanIdleDisarmsOldWatchdog",
       kIdleReadyWatchdog,
       Event::kStartScan,
       Accepted(kIdleReady),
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
       Taken(With(kReady, false, true, false, false, false)),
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
       Taken(kIdleReady),
       Event::kGetImageMatching,
       Taken(kIdleReady),
       kComplete,
       {"Image retrieved by client... " + ip}},
      {"GetImageIdleReadyDisarmsWatchdog",
       kIdleReadyWatchdog,
       Event::kGetImageMatching,
       Taken(kIdleReady),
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
       Taken(kIdleReady),
       std::nullopt,
       {"Client does not respond...image is dropped..."}},
      {"Timer2FailedWithImage",
       kFailedWithImage,
       Event::kTimer2,
       Taken(With(kFailedWithImage, false, true, true, false, false)),
       std::nullopt,
       {"Client does not respond...image is dropped..."}},
      {"Timer2IdleAfterStartTrans",
       kIdleReadyWatchdog,
       Event::kTimer2,
       Taken(kIdleReady),
       std::nullopt,
       {"Client does not respond...image is dropped..."}},
      // A GETIMAGE or STARTSCAN disarmed the watchdog after it expired: the late handler ends
      // nobody's scan.
      {"Timer2DisarmedMeanwhileReady", kReady, Event::kTimer2Disarmed,
       With(kReady, true, true, false, false, false), std::nullopt, none},
      {"Timer2DisarmedMeanwhileAcquiring", kAcquiring, Event::kTimer2Disarmed, kAcquiring,
       std::nullopt, none},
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
  ScanSession* session_ptr = nullptr;
  std::vector<ScanRequest> start_calls;
  SessionUnderTest s([&](double scan_id, const ScanRequest& r) {
    start_calls.push_back(r);
    // What StartScan does with the source's answer.
    session_ptr->SetScanFailed(scan_id, !enable_result);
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
      EXPECT_EQ(start_calls, std::vector<ScanRequest>{Letter300()});
      break;
    case Event::kTimer2:
      s.session.Timer2Timer();
      break;
    case Event::kTimer2Disarmed:
      s.session.Timer2().Disarm();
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

// The STARTSCAN edge: what each field becomes. An area that does not read keeps its reason
// for StartScan, which fails with it once the source is set up.
TEST(StartScanFields, ResolutionFrameAndModeAreReadAtTheEdge) {
  using F = FrameInches;
  const ColourMode kC = ColourMode::kColour, kG = ColourMode::kGrey;
  struct Case {
    const char* q;
    int resolution;
    std::optional<FrameInches> frame;
    const char* error;  // when there is no frame
    ColourMode mode;
  };
  const Case cases[] = {
      {"STARTSCAN;300;0|0|8.5|11;COLOR", 300, F{0, 0, 8.5, 11}, "", kC},
      {"STARTSCAN;300;0|0|8.5|11;FF", 300, F{0, 0, 8.5, 11}, "", kG},
      {"STARTSCAN;300;0|0|8.5|11;ff", 300, F{0, 0, 8.5, 11}, "", kG},
      {"STARTSCAN;300;0|0|8.5|11;fF", 300, F{0, 0, 8.5, 11}, "", kG},
      {"STARTSCAN;300;0|0|8.5|11; FF", 300, F{0, 0, 8.5, 11}, "", kC},
      {"STARTSCAN;300;0|0|8.5|11;FFF", 300, F{0, 0, 8.5, 11}, "", kC},
      {"STARTSCAN;ABC;0|0|8.5|11;COLOR", 100, F{0, 0, 8.5, 11}, "", kC},
      {"STARTSCAN", 100, std::nullopt, "'' is not a valid floating point value", kC},
      {"STARTSCAN;;;", 100, std::nullopt, "'' is not a valid floating point value", kC},
      {"STARTSCAN; 600;A|B", 600, std::nullopt, "'A' is not a valid floating point value", kC},
      {"STARTSCAN;600 ;X", 100, std::nullopt, "'X' is not a valid floating point value", kC},
      {"STARTSCAN;300;0|0|8.5", 300, std::nullopt, "'' is not a valid floating point value", kC},
      {"STARTSCAN;300;0|0|8,5|11", 300, std::nullopt, "'8,5' is not a valid floating point value",
       kC},
      {"STARTSCAN;$12C", 300, std::nullopt, "'' is not a valid floating point value", kC},
      {"STARTSCAN;0X12C", 300, std::nullopt, "'' is not a valid floating point value", kC},
      {"STARTSCAN;-1", -1, std::nullopt, "'' is not a valid floating point value", kC},
      {"STARTSCAN;70000", 70000, std::nullopt, "'' is not a valid floating point value", kC},
      {"STARTSCAN;4294967296", 100, std::nullopt, "'' is not a valid floating point value", kC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    SessionUnderTest s;
    ASSERT_TRUE(s.session.CommandStartScan(c.q, kIp));
    const ScanRequest r = s.session.Snapshot().Request;
    EXPECT_EQ(r.resolution, c.resolution);
    EXPECT_EQ(r.frame.inches, c.frame);
    if (!c.frame) {
      EXPECT_EQ(r.frame.error, c.error);
    }
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(r.origin, ScanOrigin::kPage);
  }
  // The locale's separator, as the page learns it from the scan id.
  platform::locale::FormatSettings comma;
  comma.decimal_separator = ",";
  EXPECT_EQ(PageScanRequest("STARTSCAN;300;0,5|1|8,5|11;COLOR", comma).frame.inches,
            (F{0.5, 1, 8.5, 11}));
  EXPECT_FALSE(PageScanRequest("STARTSCAN;300;0|0|8.5|11;COLOR", comma).frame.inches);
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
  std::vector<ScanRequest> calls;
  SessionUnderTest s([&](double, const ScanRequest& r) {
    std::lock_guard lock(mu);
    calls.push_back(r);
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
  EXPECT_EQ(calls, std::vector<ScanRequest>{PageScanRequest("STARTSCAN;600;1|1|2|2;FF", {})});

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
  SessionUnderTest s([&](double, const ScanRequest&) { ++calls; });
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
  std::vector<std::pair<double, ScanRequest>> calls;
  SessionUnderTest s([&](double id, const ScanRequest& r) { calls.emplace_back(id, r); });
  ASSERT_TRUE(s.session.CommandStartScan("STARTSCAN;600;1|1|2|2;FF", kIp));
  s.session.Timer1Timer();
  s.session.Timer1Timer();  // a second firing for the same scan starts nothing more
  const SessionRecord r = s.session.Snapshot();
  EXPECT_EQ(calls, (std::vector<std::pair<double, ScanRequest>>{
                       {r.ScanId, PageScanRequest("STARTSCAN;600;1|1|2|2;FF", {})}}));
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

// Every image leaves the disk at its time, whichever way its scan ended: after the keep time once
// a client was given its address (handed out, or dropped by the watchdog, since the client may
// still come for it), at once when nobody can reach it any more (given back unfetched and then
// superseded by the next scan, from the queue or not). Never at the moment of hand-out, when the
// client has yet to download it.
TEST(ImageKeep, EveryImageIsRemovedAtItsTime) {
  platform::locale::SetCurrentForTesting(platform::locale::FormatSettings{});
  enum class Path {
    kHandedOut,
    kWatchdog,
    kGivenBackAlone,
    kGivenBackThenScan,
    kGivenBackThenWaiting
  };
  struct Case {
    const char* name;
    Path path;
    bool after_keep;  // removed only once the keep time has passed, else at once
  };
  const Case cases[] = {
      {"handed out", Path::kHandedOut, true},
      {"dropped by the watchdog", Path::kWatchdog, true},
      {"given back, and nobody scans after", Path::kGivenBackAlone, true},
      {"given back, then another client's scan", Path::kGivenBackThenScan, false},
      {"given back, then a waiting scan's turn", Path::kGivenBackThenWaiting, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionUnderTest s;
    s.session.SetImageKeep(std::chrono::milliseconds(c.after_keep ? 1 : 3600000));
    const std::filesystem::path file = s.root.program_folder() / "45901.5-ab.jpg";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "jpeg";
    SessionRecord r = Busy(true, false);
    r.ImageFilePath = file.string();
    if (c.path == Path::kGivenBackThenWaiting) {
      r.Waiting.push_back({kId + 1, Letter300(), "10.0.0.8"});
    }
    s.session.SetRecordForTesting(r);
    s.session.Timer2().Arm();  // as the image handler arms it
    s.loop.context().poll();
    EXPECT_TRUE(std::filesystem::exists(file)) << "not handed out yet";
    switch (c.path) {
      case Path::kHandedOut:
        ASSERT_EQ(s.session.CommandGetImage(std::string("GETIMAGE;") + kIdText, kIp), kComplete);
        break;
      case Path::kWatchdog:
        s.session.Timer2Timer();
        break;
      case Path::kGivenBackAlone:
        // Its watchdog still runs, and drops it when it fires.
        s.session.CommandStartTrans("STARTTRANS", kIp);
        s.session.Timer2Timer();
        break;
      case Path::kGivenBackThenScan:
        s.session.CommandStartTrans("STARTTRANS", kIp);
        EXPECT_TRUE(std::filesystem::exists(file)) << "its id still answers complete";
        ASSERT_TRUE(s.session.CommandStartScan("STARTSCAN;300;0|0|8.5|11;COLOR", "10.0.0.8"));
        break;
      case Path::kGivenBackThenWaiting:
        s.session.CommandStartTrans("STARTTRANS", kIp);
        EXPECT_EQ(s.session.Snapshot().ScanId, kId + 1);
        break;
    }
    if (!c.after_keep) {
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    EXPECT_TRUE(std::filesystem::exists(file));
    for (int i = 0; i < 600 && std::filesystem::exists(file); ++i) {
      s.loop.context().run_one_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

// A scan owns one image. A further one replaces it while nobody has taken it (the older is
// removed at once); once the first has gone to its client, a further one belongs to nobody and
// is refused, for its maker to remove.
TEST(ImageKeep, AFurtherImageOfOneScanIsOwnedOnlyWhileTheFirstIsNotTaken) {
  platform::locale::SetCurrentForTesting(platform::locale::FormatSettings{});
  SessionUnderTest s;
  const std::filesystem::path first = s.root.program_folder() / "45901.5-01.jpg";
  const std::filesystem::path second = s.root.program_folder() / "45901.5-02.jpg";
  std::filesystem::create_directories(first.parent_path());
  std::ofstream(first) << "jpeg";
  std::ofstream(second) << "jpeg";
  s.session.SetRecordForTesting(Busy(false, false));
  ASSERT_TRUE(s.session.MarkImageReady(kId, "tmp/45901.5-01.jpg", first.string()));
  ASSERT_TRUE(s.session.MarkImageReady(kId, "tmp/45901.5-02.jpg", second.string()));
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_EQ(s.session.CommandGetImage(std::string("GETIMAGE;") + kIdText, kIp),
            CompleteReply("tmp/45901.5-02.jpg"));
  EXPECT_FALSE(s.session.MarkImageReady(kId, "tmp/45901.5-03.jpg", "/p/45901.5-03.jpg"));
  EXPECT_EQ(s.session.Snapshot().ImageFilePath, second.string());
  EXPECT_TRUE(std::filesystem::exists(second));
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

std::string IdOf(const std::optional<std::string>& reply) {
  if (!reply) return {};
  const std::size_t at = reply->find(R"("id":")");
  if (at == std::string::npos) return {};
  return reply->substr(at + 6, reply->find('"', at + 6) - at - 6);
}

// Those who ask for a place are served in the order they asked, each the moment the one before
// is done, without Timer1's delay; the place each is told counts the scans before it. A client
// that does not ask gets the busy reply as ever, and STARTTRANS with an id ends only that scan.
TEST(Queue, WaitingScansAreServedInOrderAndEndedOnlyByTheirOwnId) {
  platform::locale::SetCurrentForTesting(platform::locale::FormatSettings{});
  std::vector<std::pair<double, ScanRequest>> starts;
  SessionUnderTest s([&](double id, const ScanRequest& r) { starts.emplace_back(id, r); });
  std::vector<double> ended;
  s.session.SetEndAcquisition([&](double id) { ended.push_back(id); });
  const std::string a = IdOf(s.session.CommandStartScan("STARTSCAN;300;0|0|8.5|11;COLOR", "a"));
  ASSERT_FALSE(a.empty());
  const auto b_reply = s.session.CommandStartScan("STARTSCAN;150;0|0|1|1;FF;QUEUE", "b");
  const auto c_reply = s.session.CommandStartScan("STARTSCAN;75;0|0|2|2;COLOR;QUEUE", "c");
  const std::string b = IdOf(b_reply), c = IdOf(c_reply);
  EXPECT_EQ(b_reply, QueuedReply(b, 1));
  EXPECT_EQ(c_reply, QueuedReply(c, 2));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(s.session.CommandStartScan("STARTSCAN;300;0|0|8.5|11;COLOR", "d"), kBusy);
  EXPECT_EQ(s.session.CommandGetImage("GETIMAGE;" + c, "c"), WaitingReply(2));
  EXPECT_EQ(s.log.Take(),
            (std::vector<std::string>{"Scan started... a", "Scan queued... b", "Scan queued... c",
                                      "Scan does not start...server is busy... d"}));

  // A's scan runs and is fetched: B's begins at once, C moves up.
  s.session.Timer1Timer();
  const double a_id = s.session.Snapshot().ScanId;
  ASSERT_TRUE(s.session.MarkImageReady(a_id, "tmp/a.jpg", "/p/a.jpg"));
  ASSERT_EQ(s.session.CommandGetImage("GETIMAGE;" + a, "a"), CompleteReply("tmp/a.jpg"));
  EXPECT_EQ(s.session.ScanIdText(), b);
  EXPECT_EQ(s.session.CommandGetImage("GETIMAGE;" + c, "c"), WaitingReply(1));
  s.loop.context().poll();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].second, PageScanRequest("STARTSCAN;150;0|0|1|1;FF", {}));
  EXPECT_FALSE(s.session.Timer1Armed()) << "no second's delay for a scan that waited";

  // A's late STARTTRANS, naming its own scan, leaves B's alone.
  s.session.CommandStartTrans("STARTTRANS;" + a, "a");
  s.loop.context().poll();
  EXPECT_TRUE(s.session.Busy());
  EXPECT_EQ(s.session.ScanIdText(), b);
  EXPECT_TRUE(ended.empty());
  // C gives up its place; B's own STARTTRANS ends B, and nobody is left to start.
  s.session.CommandStartTrans("STARTTRANS;" + c, "c");
  EXPECT_TRUE(s.session.Snapshot().Waiting.empty());
  EXPECT_TRUE(s.session.Busy());
  s.session.CommandStartTrans("STARTTRANS;" + b, "b");
  EXPECT_FALSE(s.session.Busy());
  s.loop.context().poll();
  EXPECT_EQ(starts.size(), 2u);
  EXPECT_EQ(ended, std::vector<double>{starts[1].first});
}

// The page and eSCL share one order: a job posted while a page scan runs comes before a page
// that asks after it. Without an id, STARTTRANS still ends whatever page scan is current.
TEST(Queue, OneOrderForThePageAndEscl) {
  platform::locale::SetCurrentForTesting(platform::locale::FormatSettings{});
  std::vector<ScanRequest> starts;
  SessionUnderTest s([&](double, const ScanRequest& r) { starts.push_back(r); });
  ScanRequest escl;
  escl.frame.inches = FrameInches{0, 0, 1, 1};
  escl.resolution = 75;
  escl.origin = ScanOrigin::kEscl;
  ASSERT_TRUE(s.session.CommandStartScan("STARTSCAN;300;0|0|8.5|11;COLOR;QUEUE", kIp));
  ASSERT_TRUE(s.session.BeginExternalScan(escl));
  const std::string page =
      IdOf(s.session.CommandStartScan("STARTSCAN;300;0|0|1|1;COLOR;QUEUE", kIp));
  EXPECT_EQ(s.session.CommandGetImage("GETIMAGE;" + page, kIp), WaitingReply(2));
  s.session.CommandStartTrans("STARTTRANS", kIp);
  s.loop.context().poll();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].origin, ScanOrigin::kEscl);
  EXPECT_EQ(s.session.CommandGetImage("GETIMAGE;" + page, kIp), WaitingReply(1));
  // STARTTRANS does not end the job's scan.
  s.session.CommandStartTrans("STARTTRANS", kIp);
  EXPECT_EQ(s.session.Snapshot().Request.origin, ScanOrigin::kEscl);
}

// The queue is bounded: beyond it, a client that asked gets the busy reply too, and eSCL none.
TEST(Queue, IsBounded) {
  SessionUnderTest s;
  ASSERT_TRUE(s.session.CommandStartScan("STARTSCAN;300", kIp));
  for (std::size_t i = 0; i < kMaxWaitingScans; ++i) {
    ASSERT_FALSE(IdOf(s.session.CommandStartScan("STARTSCAN;300;;;QUEUE", kIp)).empty());
  }
  EXPECT_EQ(s.session.CommandStartScan("STARTSCAN;300;;;QUEUE", kIp), kBusy);
  ScanRequest escl;
  escl.origin = ScanOrigin::kEscl;
  EXPECT_FALSE(s.session.BeginExternalScan(escl));
  // A stop drops those who wait.
  s.session.ClearBusy();
  EXPECT_TRUE(s.session.Snapshot().Waiting.empty());
  EXPECT_FALSE(s.session.Busy());
}

TEST(Queue, OnlyAFieldAfterTheFourthAsksForAPlace) {
  EXPECT_TRUE(AsksForQueuePlace("STARTSCAN;300;0|0|1|1;COLOR;QUEUE"));
  EXPECT_TRUE(AsksForQueuePlace("STARTSCAN;300;0|0|1|1;COLOR;X;QUEUE"));
  EXPECT_TRUE(AsksForQueuePlace("STARTSCAN;;;;QUEUE"));
  EXPECT_FALSE(AsksForQueuePlace("STARTSCAN;300;0|0|1|1;QUEUE"));
  EXPECT_FALSE(AsksForQueuePlace("STARTSCAN;QUEUE"));
  EXPECT_FALSE(AsksForQueuePlace("STARTSCAN;300;0|0|1|1;COLOR;QUEUED"));
  EXPECT_FALSE(AsksForQueuePlace("STARTSCAN;300;0|0|1|1;COLOR"));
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

ScanRequest EsclRequest(int resolution, FrameInches frame, ColourMode mode) {
  ScanRequest r;
  r.resolution = resolution;
  r.frame.inches = frame;
  r.mode = mode;
  r.origin = ScanOrigin::kEscl;
  return r;
}
const ScanRequest kEsclGrey = EsclRequest(150, {0, 0, 1, 2}, ColourMode::kGrey);
const ScanRequest kEsclColour = EsclRequest(300, {0, 0, 1, 1}, ColourMode::kColour);

struct ExternalFixture {
  ExternalFixture() {
    platform::locale::SetCurrentForTesting(platform::locale::FormatSettings{});
    s.session.SetEndAcquisition([this](double id) { ended.push_back(id); });
    s.session.SetExternalScanEnded([this](const ExternalScanEnd& e) { reports.push_back(e); });
  }
  SessionUnderTest s{[this](double id, const ScanRequest& r) { started.emplace_back(id, r); }};
  std::vector<std::pair<double, ScanRequest>> started;
  std::vector<double> ended;
  std::vector<ExternalScanEnd> reports;
};

// An eSCL scan holds the session as a browser scan does: STARTSCAN meanwhile gets the busy reply
// and line, its image goes to the eSCL job (not to GETIMAGE, no watchdog), and the session is
// free once the image is in.
TEST(ExternalScan, SharesTheOneScanRuleAndHandsItsImageToTheJob) {
  ExternalFixture f;
  const std::optional<double> id = f.s.session.BeginExternalScan(kEsclGrey);
  ASSERT_TRUE(id);
  EXPECT_TRUE(f.s.session.Busy());
  EXPECT_TRUE(f.s.session.Timer1Armed());
  // Another job waits its turn, and may be given up while it waits.
  const std::optional<double> second = f.s.session.BeginExternalScan(kEsclGrey);
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *id);
  f.s.session.CancelExternalScan(*second);
  EXPECT_TRUE(f.s.session.Snapshot().Waiting.empty());
  EXPECT_EQ(f.s.session.CommandStartScan("STARTSCAN;300;0|0|8.5|11;COLOR", kIp),
            std::string(kBusyReply));
  EXPECT_EQ(f.s.log.Take(), std::vector<std::string>{
                                std::string("Scan does not start...server is busy... ") + kIp});

  f.s.session.Timer1Timer();
  ASSERT_EQ(f.started.size(), 1u);
  EXPECT_EQ(f.started[0], (std::pair<double, ScanRequest>{*id, kEsclGrey}));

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
  EXPECT_EQ(f.s.session.Snapshot().Request.origin, ScanOrigin::kPage);
}

// A failure is reported once, however many of the acquisition's events say so, and a service
// stop during a scan reports it failed rather than leaving its job waiting.
TEST(ExternalScan, FailureIsReportedOnceAndAStopEndsTheScan) {
  {
    ExternalFixture f;
    const auto id = f.s.session.BeginExternalScan(kEsclColour);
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
    const auto id = f.s.session.BeginExternalScan(kEsclColour);
    ASSERT_TRUE(id);
    f.s.session.ClearBusy();
    EXPECT_EQ(f.reports, (std::vector<ExternalScanEnd>{{*id, false, ""}}));
  }
}

// A cancelled scan frees the session at once, its acquisition is ended on the main loop, and an
// image that still arrives reaches nobody (and is not reported).
TEST(ExternalScan, CancelFreesTheSessionAndDropsALateImage) {
  ExternalFixture f;
  const auto id = f.s.session.BeginExternalScan(kEsclColour);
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
  const auto id = f.s.session.BeginExternalScan(kEsclColour);
  ASSERT_TRUE(id);
  f.s.session.CancelExternalScan(*id);
  f.s.session.Timer1Timer();
  EXPECT_TRUE(f.started.empty());
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

TEST(PageScanRequest, FeederOptionsAfterTheFourthFieldInAnyOrder) {
  struct Case {
    const char* q;
    ScanSource source;
    bool duplex;
    int pages;
  };
  const Case cases[] = {
      {"STARTSCAN;300;0|0|1|1;COLOR", ScanSource::kPlaten, false, 1},
      {"STARTSCAN;300;0|0|1|1;COLOR;FEEDER", ScanSource::kFeeder, false, -1},
      {"STARTSCAN;300;0|0|1|1;COLOR;DUPLEX", ScanSource::kFeeder, true, -1},
      {"STARTSCAN;300;0|0|1|1;COLOR;QUEUE;FEEDER", ScanSource::kFeeder, false, -1},
      {"STARTSCAN;300;0|0|1|1;COLOR;FEEDER;DUPLEX;QUEUE", ScanSource::kFeeder, true, -1},
      // The mode field is not an option, nor is a word that only begins like one.
      {"STARTSCAN;300;0|0|1|1;FEEDER", ScanSource::kPlaten, false, 1},
      {"STARTSCAN;300;0|0|1|1;COLOR;FEEDERS", ScanSource::kPlaten, false, 1},
  };
  for (const Case& c : cases) {
    const ScanRequest r = PageScanRequest(c.q, platform::locale::FormatSettings{});
    EXPECT_EQ(r.source, c.source) << c.q;
    EXPECT_EQ(r.duplex, c.duplex) << c.q;
    EXPECT_EQ(r.pages, c.pages) << c.q;
    EXPECT_EQ(r.resolution, 300) << c.q;
  }
  EXPECT_TRUE(AsksForQueuePlace("STARTSCAN;300;0|0|1|1;COLOR;FEEDER;QUEUE"));
}

// A feeder batch that has started, as Timer1 leaves it.
struct BatchUnderTest : SessionUnderTest {
  BatchUnderTest() {
    started = session.CommandStartScan("STARTSCAN;300;0|0|1|1;COLOR;FEEDER", kIp).value();
    id = session.ScanIdText();
    session.Timer1Timer();
    scan_id = session.Snapshot().ScanId;
  }
  bool Page(int n) {
    bool stop = false;
    EXPECT_TRUE(session.AddBatchPage(scan_id, "tmp/p" + std::to_string(n) + ".jpg",
                                     "/d/tmp/p" + std::to_string(n) + ".jpg", stop));
    return stop;
  }
  std::string GetImage() { return session.CommandGetImage("GETIMAGE;" + id, kIp).value_or(""); }
  std::string started, id;
  double scan_id = 0;
};

TEST(Batch, PagesAreListedAsTheyComeAndTheEndIsToldOnce) {
  BatchUnderTest b;
  EXPECT_EQ(b.started, StartedReply(b.id)) << "a batch starts with today's started reply";
  EXPECT_EQ(b.GetImage(),
            R"({"res":"0","error":"Wait...scanning is not complete...","pages":"0","page":"1",)"
            R"("ended":"","reason":"","images":[]})");
  EXPECT_FALSE(b.Page(1));
  EXPECT_FALSE(b.Page(2));
  EXPECT_EQ(b.GetImage(),
            R"({"res":"0","error":"Wait...scanning is not complete...","pages":"2","page":"3",)"
            R"("ended":"","reason":"","images":["tmp/p1.jpg","tmp/p2.jpg"]})");
  EXPECT_TRUE(b.session.Busy());
  EXPECT_FALSE(b.session.Timer2Armed());

  ASSERT_TRUE(b.session.EndBatch(b.scan_id, BatchEnd::kEmpty, ""));
  EXPECT_TRUE(b.session.Busy()) << "the batch is its owner's until it hears the end";
  EXPECT_TRUE(b.session.Timer2Armed());
  const std::string end =
      R"({"res":"1","error":"Complete","src":"tmp/p1.jpg","pages":"2","page":"0",)"
      R"("ended":"empty","reason":"","images":["tmp/p1.jpg","tmp/p2.jpg"]})";
  EXPECT_EQ(b.GetImage(), end);
  EXPECT_FALSE(b.session.Busy());
  EXPECT_FALSE(b.session.Timer2Armed());
  EXPECT_EQ(b.GetImage(), end) << "asked again, the same answer";
  // A page of the batch after its end reaches nobody.
  bool stop = false;
  EXPECT_FALSE(b.session.AddBatchPage(b.scan_id, "tmp/late.jpg", "/d/late.jpg", stop));
  const std::vector<std::string> want = {
      std::string("Batch started... ") + kIp + " (feeder)",
      "Batch ended... 2 pages, the feeder is empty",
      std::string("Image retrieved by client... ") + kIp,
      std::string("Image retrieved by client... ") + kIp,
  };
  EXPECT_EQ(b.log.Take(), want);
}

TEST(Batch, AJamKeepsThePagesBeforeItAndAnEmptyFeederIsAnError) {
  {
    BatchUnderTest b;
    b.Page(1);
    b.Page(2);
    b.Page(3);
    b.session.EndBatch(b.scan_id, BatchEnd::kJam, "Paper jam in the document feeder");
    EXPECT_EQ(b.GetImage(),
              R"({"res":"1","error":"Complete","src":"tmp/p1.jpg","pages":"3","page":"0",)"
              R"("ended":"jam","reason":"Paper jam in the document feeder",)"
              R"("images":["tmp/p1.jpg","tmp/p2.jpg","tmp/p3.jpg"]})");
    EXPECT_FALSE(b.session.Busy());
    EXPECT_EQ(b.log.Take()[1], "Batch failed... 3 pages: Paper jam in the document feeder");
  }
  {
    BatchUnderTest b;
    b.session.EndBatch(b.scan_id, BatchEnd::kEmpty, "No paper in the document feeder");
    EXPECT_EQ(b.GetImage(),
              R"({"res":"100","error":"Error...scanning is not complete...","pages":"0",)"
              R"("page":"0","ended":"empty","reason":"No paper in the document feeder",)"
              R"("images":[]})");
    EXPECT_FALSE(b.session.Busy());
  }
}

TEST(Batch, StartTransEndsItAfterTheCurrentPageAndFreesTheScanner) {
  BatchUnderTest b;
  b.Page(1);
  EXPECT_FALSE(b.session.CommandStartTrans("STARTTRANS;" + b.id, kIp));
  EXPECT_TRUE(b.session.Busy()) << "the page under way still belongs to the batch";
  // The source is not torn down under the page being scanned.
  b.loop.context().poll();
  EXPECT_TRUE(b.Page(2)) << "the page handler tells the source to stop";
  b.session.EndBatch(b.scan_id, BatchEnd::kEmpty, "");
  EXPECT_FALSE(b.session.Busy());
  EXPECT_FALSE(b.session.Timer2Armed());
  EXPECT_EQ(b.GetImage(),
            R"({"res":"1","error":"Complete","src":"tmp/p1.jpg","pages":"2","page":"0",)"
            R"("ended":"cancelled","reason":"","images":["tmp/p1.jpg","tmp/p2.jpg"]})");
  // The next scan may start at once.
  EXPECT_EQ(IdOf(b.session.CommandStartScan("STARTSCAN;300", kIp).value_or("")).empty(), false);
}

TEST(Batch, TheWatchdogFreesTheScannerOfAnOwnerWhoNeverAsks) {
  BatchUnderTest b;
  b.Page(1);
  b.session.EndBatch(b.scan_id, BatchEnd::kEmpty, "");
  b.session.Timer2Timer();
  EXPECT_FALSE(b.session.Busy());
  EXPECT_TRUE(b.session.Snapshot().ImageTaken) << "its pages go after the keep time";
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

// The second's delay before a scan is the query protocol's: an eSCL job's scan starts on the
// main loop at once, and a page's STARTSCAN still waits for Timer1.
TEST(ExternalScan, StartsWithoutTheQueryProtocolsDelay) {
  ExternalFixture f;
  ASSERT_TRUE(f.s.session.BeginExternalScan(kEsclGrey));
  f.s.loop.context().poll();
  ASSERT_EQ(f.started.size(), 1u);
  EXPECT_FALSE(f.s.session.Timer1Armed());
  f.s.session.Timer1Timer();
  EXPECT_EQ(f.started.size(), 1u) << "started once";

  ExternalFixture page;
  ASSERT_TRUE(page.s.session.CommandStartScan("STARTSCAN;300;0|0|8.5|11;COLOR", kIp));
  page.s.loop.context().poll();
  EXPECT_TRUE(page.started.empty());
  EXPECT_TRUE(page.s.session.Timer1Armed());
}

}  // namespace
}  // namespace quillet
