#include "service/scan_session.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>  // before Asio: Boost 1.74 with GCC 12 in C++20 needs it

#include "common/date_time.h"
#include "common/get_field.h"
#include "common/json.h"
#include "platform/locale/format_settings.h"
#include "service/log.h"

namespace quillet {

namespace {

std::string Line(std::string_view text, std::string_view ip) {
  std::string line(text);
  line += ip;
  return line;
}

// A feeder batch says so in its one start line.
std::string StartLine(const ScanRequest& request, std::string_view ip) {
  if (request.source != ScanSource::kFeeder) return Line("Scan started... ", ip);
  return Line("Batch started... ", ip) + (request.duplex ? " (duplex feeder)" : " (feeder)");
}

std::string PlaceText(std::size_t place) { return std::to_string(place); }

// The place of the waiting scan with this id text: how many scans are before it, the running one
// included; nothing when no waiting scan has it.
std::optional<std::size_t> PlaceOf(const SessionRecord& s, std::string_view id_text,
                                   const platform::locale::FormatSettings& fs,
                                   std::size_t* index = nullptr) {
  for (std::size_t i = 0; i < s.Waiting.size(); ++i) {
    if (ScanIdText(s.Waiting[i].scan_id, fs) != id_text) continue;
    if (index != nullptr) *index = i;
    return i + (s.ScanBusy ? 1 : 0);
  }
  return std::nullopt;
}

// A batch's pages leave the session: they stay on disk for the keep time, so that an owner who
// ended the batch or came late still finds the pages it was told of.
void HandOutPages(SessionRecord& s, SessionOutcome& out) {
  if (s.ImageTaken) return;
  s.ImageTaken = true;
  // An eSCL job's pages went to the job one by one: they are its to remove.
  if (s.Request.origin == ScanOrigin::kEscl) return;
  out.handed_out_pages.insert(out.handed_out_pages.end(), s.PageFilePaths.begin(),
                              s.PageFilePaths.end());
}

std::string PagesText(std::size_t n) { return std::to_string(n) + (n == 1 ? " page" : " pages"); }

// The batch is over: how, the log line, and whose it is now. A batch whose owner has asked for
// the end is free at once; otherwise it waits for its owner's GETIMAGE under the watchdog.
void EndBatchIn(SessionRecord& s, BatchEnd how, std::string text, SessionOutcome& out) {
  if (!s.IsBatch() || s.BatchOver()) return;
  // What the scanner does once told to stop (the rest of the stack left, or a reset) is the
  // owner's cancel, not the feeder's state.
  if (s.StopRequested && how != BatchEnd::kJam && how != BatchEnd::kCoverOpen) {
    how = BatchEnd::kCancelled;
    text.clear();
  }
  s.EndedBy = how;
  s.EndText = std::move(text);
  const std::size_t pages = s.PageUrlPaths.size();
  s.ScanFailed = pages == 0;
  if (how == BatchEnd::kCancelled) {
    out.log_lines.push_back("Batch ended... " + PagesText(pages) + ", stopped by the client");
  } else if (how == BatchEnd::kEmpty && pages > 0) {
    out.log_lines.push_back("Batch ended... " + PagesText(pages) + ", the feeder is empty");
  } else {
    out.log_lines.push_back("Batch failed... " + PagesText(pages) + ": " +
                            (s.EndText.empty() ? std::string("scanner error") : s.EndText));
  }
  if (s.Request.origin == ScanOrigin::kEscl) {
    // The job has every page already; the scanner is free for the next scan.
    if (s.ScanBusy) {
      ExternalScanEnd end;
      end.scan_id = s.ScanId;
      end.batch = true;
      end.end = how;
      end.reason = s.EndText;
      out.escl_end = end;
    }
    s.ScanBusy = false;
    HandOutPages(s, out);
  } else if (s.StopRequested || !s.ScanBusy) {
    s.ScanBusy = false;
    HandOutPages(s, out);
  } else {
    out.arm_timer2 = true;
  }
}

// The record's image, when no client can reach it any more once another scan takes the session.
void DiscardUntakenImage(SessionRecord& s, SessionOutcome& out) {
  if (s.IsBatch()) {
    HandOutPages(s, out);
    return;
  }
  if (s.ImageReady && !s.ImageTaken && !s.ImageFilePath.empty()) {
    out.discarded.push_back(s.ImageFilePath);
  }
}

// The session becomes scan `id`'s.
void TakeSession(SessionRecord& s, double id, const ScanRequest& request, SessionOutcome& out) {
  DiscardUntakenImage(s, out);
  s.ScanBusy = true;
  s.ScanId = id;
  s.ImageReady = false;
  s.ScanFailed = false;
  s.Request = request;
  s.ImageUrlPath.clear();
  s.ImageFilePath.clear();
  s.ImageTaken = false;
  s.PageUrlPaths.clear();
  s.PageFilePaths.clear();
  s.EndedBy = BatchEnd::kNone;
  s.EndText.clear();
  s.StopRequested = false;
  s.StartPending = true;
  // A watchdog left armed by an earlier scan would otherwise end this one's busy state.
  out.disarm_timer2 = true;
}

}  // namespace

std::string StartedReply(std::string_view id_text) {
  return R"({"res":"1","error":"Started...Work in progress...","id":")" + JsonEscape(id_text) +
         R"("})";
}

std::string CompleteReply(std::string_view image_url_path) {
  return R"({"res":"1","error":"Complete","src":")" + JsonEscape(image_url_path) + R"("})";
}

std::string QueuedReply(std::string_view id_text, std::size_t place) {
  return R"({"res":"0","error":"Queued...waiting for the scanner...","id":")" +
         JsonEscape(id_text) + R"(","place":")" + PlaceText(place) + R"("})";
}

std::string WaitingReply(std::size_t place) {
  return R"({"res":"0","error":"Wait...scanning is not complete...","place":")" + PlaceText(place) +
         R"("})";
}

std::string_view BatchEndWord(BatchEnd end) {
  switch (end) {
    case BatchEnd::kNone:
      return "";
    case BatchEnd::kEmpty:
      return "empty";
    case BatchEnd::kJam:
      return "jam";
    case BatchEnd::kCoverOpen:
      return "cover-open";
    case BatchEnd::kCancelled:
      return "cancelled";
    case BatchEnd::kError:
      return "error";
  }
  return "error";
}

std::string BatchReply(const SessionRecord& s) {
  const std::size_t pages = s.PageUrlPaths.size();
  std::string r;
  if (!s.BatchOver()) {
    r = R"({"res":"0","error":"Wait...scanning is not complete...")";
  } else if (pages > 0) {
    r = R"({"res":"1","error":"Complete","src":")" + JsonEscape(s.PageUrlPaths.front()) + '"';
  } else {
    r = R"({"res":"100","error":"Error...scanning is not complete...")";
  }
  r += R"(,"pages":")" + std::to_string(pages) + R"(","page":")" +
       std::to_string(s.BatchOver() ? 0 : pages + 1) + R"(","ended":")" +
       std::string(BatchEndWord(s.EndedBy)) + R"(","reason":")" + JsonEscape(s.EndText) +
       R"(","images":[)";
  for (std::size_t i = 0; i < pages; ++i) {
    if (i > 0) r += ',';
    r += '"' + JsonEscape(s.PageUrlPaths[i]) + '"';
  }
  r += "]}";
  return r;
}

double NextScanId(double last, double now, const platform::locale::FormatSettings& fs) {
  constexpr double kMillisecond = 1.0 / 86400000.0;
  double id = now;
  // Compared as text too: GETIMAGE tells scans apart by the id text alone.
  while (id <= last || ScanIdText(id, fs) == ScanIdText(last, fs))
    id = std::max(id, last) + kMillisecond;
  return id;
}

SessionOutcome BeginScan(SessionRecord& s, const ScanRequest& request, bool may_wait,
                         std::string_view ip, double now,
                         const platform::locale::FormatSettings& fs) {
  SessionOutcome out;
  const bool page = request.origin == ScanOrigin::kPage;
  // Those who wait are served first: a free moment between two of their scans is not a gap to
  // slip into.
  if (s.ScanBusy || !s.Waiting.empty()) {
    if (may_wait && s.Waiting.size() < kMaxWaitingScans) {
      const double last = s.Waiting.empty() ? s.ScanId : s.Waiting.back().scan_id;
      const double id = NextScanId(last, now, fs);
      s.Waiting.push_back({id, request, std::string(ip)});
      out.accepted_id = id;
      if (page) {
        out.reply = QueuedReply(ScanIdText(id, fs), s.Waiting.size() - 1 + (s.ScanBusy ? 1 : 0));
        out.log_lines.push_back(Line("Scan queued... ", ip));
      }
      return out;
    }
    if (page) {
      out.reply = std::string(kBusyReply);
      out.log_lines.push_back(Line("Scan does not start...server is busy... ", ip));
    }
    return out;
  }
  TakeSession(s, NextScanId(s.ScanId, now, fs), request, out);
  out.accepted_id = s.ScanId;
  out.arm_timer1 = true;
  // The second's delay is the query protocol's, which its clients rely on; an eSCL job starts at
  // once (Timer1 then finds it started and does nothing).
  if (!page) out.start_now = true;
  if (page) {
    out.reply = StartedReply(ScanIdText(s.ScanId, fs));
    out.log_lines.push_back(StartLine(request, ip));
  }
  return out;
}

SessionOutcome StartScanTransition(SessionRecord& s, std::string_view q, std::string_view ip,
                                   double now, const platform::locale::FormatSettings& fs) {
  return BeginScan(s, PageScanRequest(q, fs), AsksForQueuePlace(q), ip, now, fs);
}

SessionOutcome GetImageTransition(SessionRecord& s, std::string_view q, std::string_view ip,
                                  const platform::locale::FormatSettings& fs) {
  SessionOutcome out;
  const std::string asked = GetField(q, ';', 2);
  const std::string current = ScanIdText(s.ScanId, fs);
  // An eSCL job's scan is not the query protocol's to hand out.
  if (asked != current || s.Request.origin == ScanOrigin::kEscl) {
    std::size_t index = 0;
    if (const auto place = PlaceOf(s, asked, fs, &index);
        place && s.Waiting[index].request.origin == ScanOrigin::kPage) {
      // Asked again and again while it waits: no line each time.
      out.reply = WaitingReply(*place);
      return out;
    }
    std::string line = Line("Scan ID is not valid... ", ip);
    line += ' ';
    line += current;
    out.log_lines.push_back(std::move(line));
    return out;
  }
  if (s.IsBatch()) {
    out.reply = BatchReply(s);
    // Polled while the feeder goes on: the batch's own lines tell its story.
    if (!s.BatchOver()) return out;
    out.log_lines.push_back(s.PageUrlPaths.empty()
                                ? Line("Error...scanning is not complete... ", ip)
                                : Line("Image retrieved by client... ", ip));
    out.disarm_timer2 = true;
    HandOutPages(s, out);
    s.ScanBusy = false;
    return out;
  }
  if (s.ScanFailed) {
    s.ScanBusy = false;
    out.log_lines.push_back(Line("Error...scanning is not complete... ", ip));
    out.reply = std::string(kErrorReply);
  } else if (!s.ImageReady) {
    out.log_lines.push_back(Line("Wait...scanning is not complete... ", ip));
    out.reply = std::string(kWaitReply);
  } else {
    out.disarm_timer2 = true;
    if (!s.ImageTaken) out.handed_out = s.ImageFilePath;
    s.ImageTaken = true;
    out.reply = CompleteReply(s.ImageUrlPath);
    out.log_lines.push_back(Line("Image retrieved by client... ", ip));
    s.ScanBusy = false;
  }
  return out;
}

SessionOutcome StartTransTransition(SessionRecord& s, std::string_view q, std::string_view ip,
                                    const platform::locale::FormatSettings& fs) {
  SessionOutcome out;
  out.log_lines.push_back(Line("Begin an image transfer... ", ip));
  out.log_lines.push_back(Line("Image transfer is complete... ", ip));
  const std::string named = GetField(q, ';', 2);
  if (!named.empty() && named != ScanIdText(s.ScanId, fs)) {
    std::size_t index = 0;
    if (PlaceOf(s, named, fs, &index) && s.Waiting[index].request.origin == ScanOrigin::kPage) {
      out.dropped.push_back(s.Waiting[index]);
      s.Waiting.erase(s.Waiting.begin() + static_cast<std::ptrdiff_t>(index));
    }
    // An earlier scan, or one this service never gave: the current one is not the caller's.
    return out;
  }
  // It ends the browser's scan; an eSCL job's scan belongs to that job.
  if (s.Request.origin == ScanOrigin::kEscl) {
    if (!s.ScanBusy) out.end_acquisition = s.ScanId;
    return out;
  }
  if (s.IsBatch() && s.ScanBusy && !s.StartPending && !s.BatchOver()) {
    // The page under way is finished and kept; the batch ends after it and frees the scanner.
    s.StopRequested = true;
    return out;
  }
  if (s.IsBatch()) HandOutPages(s, out);
  s.ScanBusy = false;
  out.end_acquisition = s.ScanId;
  return out;
}

SessionOutcome WatchdogTransition(SessionRecord& s) {
  SessionOutcome out;
  out.log_lines.emplace_back(kWatchdogLogLine);
  s.ScanBusy = false;
  if (s.IsBatch()) HandOutPages(s, out);
  // The image nobody fetched counts as handed out: it goes after the keep time like any other.
  if (s.ImageReady && !s.ImageTaken) {
    out.handed_out = s.ImageFilePath;
    s.ImageTaken = true;
  }
  return out;
}

void PromoteWaiting(SessionRecord& s, SessionOutcome& out) {
  if (s.ScanBusy || s.Waiting.empty()) return;
  const WaitingScan next = s.Waiting.front();
  s.Waiting.erase(s.Waiting.begin());
  TakeSession(s, next.scan_id, next.request, out);
  // It has waited already: no second's delay on top.
  out.start_now = true;
  if (next.request.origin == ScanOrigin::kPage) {
    out.log_lines.push_back(StartLine(next.request, next.ip));
  }
}

ScanSession::ScanSession(MainLoop& loop, StartScanFn start_scan, LogFn write_log)
    : loop_(loop),
      start_scan_(std::move(start_scan)),
      write_log_(write_log ? std::move(write_log)
                           : LogFn([](std::string_view line) { WriteLog(line); })),
      timer1_(loop, std::chrono::milliseconds(1000), [this] { Timer1Timer(); }),
      timer2_(loop, std::chrono::milliseconds(15000), [this] { Timer2Timer(); }),
      scan_timer_(loop.context()) {}

void ScanSession::SetEndAcquisition(EndAcquisitionFn end_acquisition) {
  end_acquisition_ = std::move(end_acquisition);
}

void ScanSession::SetExternalScanEnded(ExternalEndFn ended) { external_ended_ = std::move(ended); }

void ScanSession::SetExternalPage(ExternalPageFn page) { external_page_ = std::move(page); }

void ScanSession::SetImageKeep(std::chrono::milliseconds keep) { image_keep_ = keep; }

void ScanSession::SetScanTimeout(std::chrono::milliseconds timeout) { scan_timeout_ = timeout; }

void ScanSession::ScanTimedOut(double scan_id) {
  const std::string seconds =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(scan_timeout_).count());
  SessionOutcome batch_end;
  {
    std::lock_guard lock(SessionLock);
    if (scan_id != record_.ScanId || record_.ImageReady || record_.ScanFailed) return;
    if (record_.BatchOver()) return;
    // Told before the acquisition ends, so that the batch reports why; its pages stay.
    EndBatchIn(record_, BatchEnd::kError,
               "the scanner delivered no page within " + seconds + " seconds", batch_end);
    ApplyLocked(batch_end);
  }
  Finish(batch_end);
  // Ends the acquisition, which marks the scan failed; without one to end, it is marked here.
  if (end_acquisition_) end_acquisition_(scan_id);
  SessionOutcome outcome;
  {
    std::lock_guard lock(SessionLock);
    if (scan_id == record_.ScanId && !record_.ImageReady && !record_.IsBatch()) {
      record_.ScanFailed = true;
    }
    if (scan_id == record_.ScanId) TakeExternalEndLocked(outcome);
    ApplyLocked(outcome);
  }
  Finish(outcome);
  loop_.RunGuarded([&seconds] {
    throw std::runtime_error("The scanner delivered no image within " + seconds +
                             " seconds (ScanTimeoutSeconds); the scan has been ended.");
  });
}

void ScanSession::ArmScanTimer(double scan_id) {
  scan_timer_.expires_after(scan_timeout_);
  scan_timer_.async_wait([this, scan_id](const boost::system::error_code& ec) {
    if (!ec) ScanTimedOut(scan_id);
  });
}

void ScanSession::ScheduleRemoval(const std::string& file) {
  if (file.empty()) return;
  const std::chrono::milliseconds keep = image_keep_;
  loop_.Post([&context = loop_.context(), file, keep] {
    auto timer = std::make_shared<boost::asio::steady_timer>(context, keep);
    timer->async_wait([timer, file](const boost::system::error_code& ec) {
      if (ec) return;
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    });
  });
}

void ScanSession::ApplyLocked(SessionOutcome& outcome) {
  PromoteWaiting(record_, outcome);
  if (outcome.disarm_timer2) timer2_.Disarm();
  if (outcome.arm_timer2) timer2_.Arm();
  if (outcome.arm_timer1) timer1_.Arm();
}

void ScanSession::Finish(const SessionOutcome& outcome) {
  // Never under SessionLock: a reader holding the log file may keep a line waiting, and that
  // must not hold up every other request and the main loop with it.
  for (const std::string& line : outcome.log_lines) write_log_(line);
  for (const std::string& file : outcome.discarded) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  if (outcome.handed_out) ScheduleRemoval(*outcome.handed_out);
  for (const std::string& file : outcome.handed_out_pages) ScheduleRemoval(file);
  // On the main loop, in order with Timer1 and the source's events: a later scan's start finds
  // the source free, and an image on its way when this arrived is still delivered first.
  if (outcome.end_acquisition && end_acquisition_) {
    loop_.Post([this, id = *outcome.end_acquisition] { end_acquisition_(id); });
  }
  if (outcome.start_now) loop_.Post([this] { Timer1Timer(); });
  if (external_ended_) {
    if (outcome.escl_end) external_ended_(*outcome.escl_end);
    for (const WaitingScan& w : outcome.dropped) {
      if (w.request.origin == ScanOrigin::kEscl) external_ended_({w.scan_id, false, ""});
    }
  }
}

std::optional<std::string> ScanSession::CommandStartScan(const std::string& q,
                                                         const std::string& ip) {
  SessionOutcome outcome;
  {
    std::lock_guard lock(SessionLock);
    outcome = StartScanTransition(record_, q, ip, EncodeDateTime(NowLocal()),
                                  platform::locale::Current());
    ApplyLocked(outcome);
  }
  Finish(outcome);
  return std::move(outcome.reply);
}

std::optional<std::string> ScanSession::CommandGetImage(const std::string& q,
                                                        const std::string& ip) {
  SessionOutcome outcome;
  {
    std::lock_guard lock(SessionLock);
    outcome = GetImageTransition(record_, q, ip, platform::locale::Current());
    ApplyLocked(outcome);
  }
  Finish(outcome);
  return std::move(outcome.reply);
}

std::optional<std::string> ScanSession::CommandStartTrans(const std::string& q,
                                                          const std::string& ip) {
  SessionOutcome outcome;
  {
    std::lock_guard lock(SessionLock);
    outcome = StartTransTransition(record_, q, ip, platform::locale::Current());
    ApplyLocked(outcome);
  }
  Finish(outcome);
  return std::move(outcome.reply);
}

void ScanSession::Timer1Timer() {
  timer1_.Disarm();
  double scan_id = 0;
  ScanRequest request;
  {
    std::lock_guard lock(SessionLock);
    // Timer1 and the start of a scan that waited may both come for one scan: it starts once.
    if (!record_.StartPending) return;
    record_.StartPending = false;
    if (!record_.ScanBusy) {
      // Ended (STARTTRANS, a service stop) before it began: nobody waits for it any more, and
      // starting it would hold the source for no one. Its id answers error, not wait for ever.
      if (!record_.ImageReady) record_.ScanFailed = true;
      return;
    }
    scan_id = record_.ScanId;
    request = record_.Request;
  }
  // From the start, whatever becomes of it: a source that never reports must not hold the
  // scanner for everyone.
  ArmScanTimer(scan_id);
  // Outside the lock: configuring the source must not hold up the requests.
  if (start_scan_) start_scan_(scan_id, request);
}

void ScanSession::Timer2Timer() {
  SessionOutcome outcome;
  {
    std::lock_guard lock(SessionLock);
    // A STARTSCAN or GETIMAGE may have disarmed the watchdog after it expired and before this
    // ran; firing then would end the busy state of a scan the watchdog no longer belongs to.
    if (!timer2_.armed()) return;
    timer2_.Disarm();
    outcome = WatchdogTransition(record_);
    ApplyLocked(outcome);
  }
  Finish(outcome);
}

void ScanSession::ClearBusy() {
  SessionOutcome outcome;
  {
    std::lock_guard lock(SessionLock);
    if (record_.IsBatch() && record_.ScanBusy) {
      EndBatchIn(record_, BatchEnd::kError, "the service stopped", outcome);
    }
    // A running eSCL scan ends without its image: its job must not wait for it.
    if (record_.Request.origin == ScanOrigin::kEscl && record_.ScanBusy && !record_.ImageReady) {
      record_.ScanFailed = true;
      TakeExternalEndLocked(outcome);
    }
    record_.ScanBusy = false;
    // Nobody is served after a stop: those who wait are told so (eSCL) or find their id gone.
    outcome.dropped = std::exchange(record_.Waiting, {});
    ApplyLocked(outcome);
  }
  Finish(outcome);
}

std::optional<double> ScanSession::BeginExternalScan(const ScanRequest& request) {
  SessionOutcome outcome;
  {
    std::lock_guard lock(SessionLock);
    outcome = BeginScan(record_, request, /*may_wait=*/true, "", EncodeDateTime(NowLocal()),
                        platform::locale::Current());
    ApplyLocked(outcome);
  }
  Finish(outcome);
  return outcome.accepted_id;
}

void ScanSession::CancelExternalScan(double scan_id) {
  SessionOutcome outcome;
  bool running = false;
  {
    std::lock_guard lock(SessionLock);
    auto waiting = std::find_if(record_.Waiting.begin(), record_.Waiting.end(),
                                [&](const WaitingScan& w) { return w.scan_id == scan_id; });
    if (waiting != record_.Waiting.end()) {
      if (waiting->request.origin == ScanOrigin::kEscl) record_.Waiting.erase(waiting);
      return;
    }
    if (scan_id != record_.ScanId || record_.Request.origin != ScanOrigin::kEscl ||
        !record_.ScanBusy) {
      return;
    }
    if (record_.IsBatch() && !record_.StartPending) {
      // The page under way is finished; the feeder stops after it and the batch then ends.
      record_.StopRequested = true;
      return;
    }
    record_.ScanBusy = false;
    if (!record_.ImageReady) record_.ScanFailed = true;
    running = true;
    ApplyLocked(outcome);
  }
  if (running && end_acquisition_) loop_.Post([this, scan_id] { end_acquisition_(scan_id); });
  Finish(outcome);
}

bool ScanSession::Busy() const {
  std::lock_guard lock(SessionLock);
  return record_.ScanBusy;
}

void ScanSession::TakeExternalEndLocked(SessionOutcome& out) {
  if (record_.Request.origin != ScanOrigin::kEscl || !record_.ScanBusy) return;
  if (record_.IsBatch()) return;  // its end comes with the batch's

  if (!record_.ImageReady && !record_.ScanFailed) return;
  record_.ScanBusy = false;
  ExternalScanEnd end;
  end.scan_id = record_.ScanId;
  end.has_image = record_.ImageReady;
  if (end.has_image) {
    end.image_file = record_.ImageFilePath;
    record_.ImageTaken = true;
  }
  out.escl_end = end;
}

std::string ScanSession::ScanIdText() const {
  double id;
  {
    std::lock_guard lock(SessionLock);
    id = record_.ScanId;
  }
  return quillet::ScanIdText(id, platform::locale::Current());
}

int ScanSession::ScanResolution() const {
  std::lock_guard lock(SessionLock);
  return record_.Request.resolution;
}

bool ScanSession::MarkImageReady(double scan_id, std::string image_url_path,
                                 std::string image_file_path) {
  // One step with the flag: a GETIMAGE or STARTSCAN in between would disarm a watchdog that is
  // then armed for a scan it does not belong to.
  SessionOutcome outcome;
  {
    std::lock_guard lock(SessionLock);
    if (scan_id != record_.ScanId) return false;
    const bool escl = record_.Request.origin == ScanOrigin::kEscl;
    // A cancelled eSCL scan's image reaches nobody; nor does a further image of a scan whose
    // first one has gone to its client.
    if ((escl && !record_.ScanBusy) || record_.ImageTaken) return false;
    if (record_.ImageReady && record_.ImageFilePath != image_file_path) {
      outcome.discarded.push_back(record_.ImageFilePath);
    }
    record_.ImageUrlPath = std::move(image_url_path);
    record_.ImageFilePath = std::move(image_file_path);
    record_.ImageReady = true;
    // The eSCL job takes the image over; no watchdog for it here.
    if (!escl) timer2_.Arm();
    TakeExternalEndLocked(outcome);
    ApplyLocked(outcome);
  }
  Finish(outcome);
  return true;
}

bool ScanSession::SetScanFailed(double scan_id, bool failed) {
  SessionOutcome outcome;
  {
    std::lock_guard lock(SessionLock);
    if (scan_id != record_.ScanId) return false;
    if (record_.IsBatch()) {
      if (failed) EndBatchIn(record_, BatchEnd::kError, "the scanner could not scan", outcome);
    } else {
      record_.ScanFailed = failed;
    }
    TakeExternalEndLocked(outcome);
    ApplyLocked(outcome);
  }
  Finish(outcome);
  return true;
}

bool ScanSession::MarkEndedWithoutImage(double scan_id) {
  SessionOutcome outcome;
  {
    std::lock_guard lock(SessionLock);
    if (scan_id != record_.ScanId) return false;
    if (record_.IsBatch()) {
      EndBatchIn(record_, BatchEnd::kError, "the scan was ended before the feeder was empty",
                 outcome);
    } else if (!record_.ImageReady) {
      record_.ScanFailed = true;
    }
    TakeExternalEndLocked(outcome);
    ApplyLocked(outcome);
  }
  Finish(outcome);
  return true;
}

bool ScanSession::AddBatchPage(double scan_id, std::string url_path, std::string file_path,
                               bool& stop) {
  stop = false;
  bool escl = false;
  {
    std::lock_guard lock(SessionLock);
    if (scan_id != record_.ScanId || !record_.IsBatch() || record_.BatchOver()) return false;
    escl = record_.Request.origin == ScanOrigin::kEscl;
    record_.PageUrlPaths.push_back(escl ? std::string() : std::move(url_path));
    record_.PageFilePaths.push_back(escl ? std::string() : file_path);
    stop = record_.StopRequested;
  }
  // Per page: a long stack is not a stuck scanner.
  ArmScanTimer(scan_id);
  if (escl) {
    if (external_page_) {
      external_page_(scan_id, file_path);
    } else {
      std::error_code ignored;
      std::filesystem::remove(file_path, ignored);
    }
  }
  return true;
}

bool ScanSession::EndBatch(double scan_id, BatchEnd how, std::string text) {
  SessionOutcome outcome;
  {
    std::lock_guard lock(SessionLock);
    if (scan_id != record_.ScanId || !record_.IsBatch()) return false;
    EndBatchIn(record_, how, std::move(text), outcome);
    ApplyLocked(outcome);
  }
  // The batch no longer needs its time limit.
  scan_timer_.cancel();
  Finish(outcome);
  return true;
}

SessionRecord ScanSession::Snapshot() const {
  std::lock_guard lock(SessionLock);
  return record_;
}

void ScanSession::SetRecordForTesting(const SessionRecord& record) {
  std::lock_guard lock(SessionLock);
  record_ = record;
}

}  // namespace quillet
