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
#include "common/locale_numbers.h"
#include "platform/locale/format_settings.h"
#include "service/log.h"

namespace quillet {

namespace {

constexpr int kFallbackResolution = 100;

std::string Line(std::string_view text, std::string_view ip) {
  std::string line(text);
  line += ip;
  return line;
}

}  // namespace

std::string StartedReply(std::string_view id_text) {
  return R"({"res":"1","error":"Started...Work in progress...","id":")" + JsonEscape(id_text) +
         R"("})";
}

std::string CompleteReply(std::string_view image_url_path) {
  return R"({"res":"1","error":"Complete","src":")" + JsonEscape(image_url_path) + R"("})";
}

int ScanResolutionFromField(std::string_view field) {
  int value = 0;
  return TryStrToInt(field, value) ? value : kFallbackResolution;
}

double NextScanId(double last, double now, const platform::locale::FormatSettings& fs) {
  constexpr double kMillisecond = 1.0 / 86400000.0;
  double id = now;
  // Compared as text too: GETIMAGE tells scans apart by the id text alone.
  while (id <= last || ScanIdText(id, fs) == ScanIdText(last, fs))
    id = std::max(id, last) + kMillisecond;
  return id;
}

SessionOutcome StartScanTransition(SessionRecord& s, std::string_view q, std::string_view ip,
                                   double now, const platform::locale::FormatSettings& fs) {
  SessionOutcome out;
  if (s.ScanBusy) {
    out.reply = std::string(kBusyReply);
    out.log_lines.push_back(Line("Scan does not start...server is busy... ", ip));
    return out;
  }
  s.ScanBusy = true;
  s.ScanId = NextScanId(s.ScanId, now, fs);
  s.ImageReady = false;
  s.ScanFailed = false;
  s.External = false;
  out.reply = StartedReply(ScanIdText(s.ScanId, fs));
  out.log_lines.push_back(Line("Scan started... ", ip));
  s.ScanResolution = ScanResolutionFromField(GetField(q, ';', 2));
  s.ScanArea = GetField(q, ';', 3);
  s.ScanMode = GetField(q, ';', 4);
  out.arm_timer1 = true;
  // A watchdog left armed by an earlier scan would otherwise end this one's busy state.
  out.disarm_timer2 = true;
  return out;
}

SessionOutcome GetImageTransition(SessionRecord& s, std::string_view q, std::string_view ip,
                                  const platform::locale::FormatSettings& fs) {
  SessionOutcome out;
  const std::string asked = GetField(q, ';', 2);
  const std::string current = ScanIdText(s.ScanId, fs);
  // An eSCL job's scan is not the query protocol's to hand out.
  if (asked != current || s.External) {
    std::string line = Line("Scan ID is not valid... ", ip);
    line += ' ';
    line += current;
    out.log_lines.push_back(std::move(line));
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
    out.handed_out = s.ImageFilePath;
    out.reply = CompleteReply(s.ImageUrlPath);
    out.log_lines.push_back(Line("Image retrieved by client... ", ip));
    s.ScanBusy = false;
  }
  return out;
}

SessionOutcome StartTransTransition(SessionRecord& s, std::string_view ip) {
  SessionOutcome out;
  out.log_lines.push_back(Line("Begin an image transfer... ", ip));
  out.log_lines.push_back(Line("Image transfer is complete... ", ip));
  // It ends the browser's scan; an eSCL job's scan belongs to that job.
  if (!s.External) s.ScanBusy = false;
  return out;
}

ScanSession::ScanSession(MainLoop& loop, StartScanFn start_scan, LogFn write_log)
    : loop_(loop),
      start_scan_(std::move(start_scan)),
      write_log_(write_log ? std::move(write_log)
                           : LogFn([](std::string_view line) { WriteLog(line); })),
      timer1_(loop, std::chrono::milliseconds(1000), [this] { Timer1Timer(); }),
      timer2_(loop, std::chrono::milliseconds(15000), [this] { Timer2Fired(); }),
      scan_timer_(loop.context()) {}

void ScanSession::SetEndAcquisition(EndAcquisitionFn end_acquisition) {
  end_acquisition_ = std::move(end_acquisition);
}

void ScanSession::SetExternalScanEnded(ExternalEndFn ended) { external_ended_ = std::move(ended); }

void ScanSession::SetImageKeep(std::chrono::milliseconds keep) { image_keep_ = keep; }

void ScanSession::SetScanTimeout(std::chrono::milliseconds timeout) { scan_timeout_ = timeout; }

void ScanSession::ScanTimedOut(double scan_id) {
  {
    std::lock_guard lock(SessionLock);
    if (scan_id != record_.ScanId || record_.ImageReady || record_.ScanFailed) return;
  }
  // Ends the acquisition, which marks the scan failed; without one to end, it is marked here.
  if (end_acquisition_) end_acquisition_(scan_id);
  std::optional<ExternalScanEnd> external_end;
  {
    std::lock_guard lock(SessionLock);
    if (scan_id == record_.ScanId && !record_.ImageReady) record_.ScanFailed = true;
    if (scan_id == record_.ScanId) external_end = TakeExternalEndLocked();
  }
  ReportExternalEnd(external_end);
  loop_.RunGuarded([this] {
    throw std::runtime_error(
        "The scanner delivered no image within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(scan_timeout_).count()) +
        " seconds (ScanTimeoutSeconds); the scan has been ended.");
  });
}

void ScanSession::ScheduleRemoval(const std::string& file) {
  if (file.empty()) return;
  {
    std::lock_guard lock(removal_mu_);
    if (file == last_removal_) return;
    last_removal_ = file;
  }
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

void ScanSession::Apply(const SessionOutcome& outcome) {
  if (outcome.disarm_timer2) timer2_.Disarm();
  if (outcome.arm_timer1) timer1_.Arm();
}

void ScanSession::WriteLines(const std::vector<std::string>& lines) {
  // Never under SessionLock: a reader holding the log file may keep a line waiting, and that
  // must not hold up every other request and the main loop with it.
  for (const std::string& line : lines) write_log_(line);
}

std::optional<std::string> ScanSession::CommandStartScan(const std::string& q,
                                                         const std::string& ip) {
  SessionOutcome outcome;
  {
    std::lock_guard lock(SessionLock);
    outcome = StartScanTransition(record_, q, ip, EncodeDateTime(NowLocal()),
                                  platform::locale::Current());
    Apply(outcome);
  }
  WriteLines(outcome.log_lines);
  return std::move(outcome.reply);
}

std::optional<std::string> ScanSession::CommandGetImage(const std::string& q,
                                                        const std::string& ip) {
  SessionOutcome outcome;
  {
    std::lock_guard lock(SessionLock);
    outcome = GetImageTransition(record_, q, ip, platform::locale::Current());
    Apply(outcome);
  }
  WriteLines(outcome.log_lines);
  if (outcome.handed_out) ScheduleRemoval(*outcome.handed_out);
  return std::move(outcome.reply);
}

std::optional<std::string> ScanSession::CommandStartTrans(const std::string& q,
                                                          const std::string& ip) {
  double ended;
  bool external_running;
  SessionOutcome outcome;
  {
    std::lock_guard lock(SessionLock);
    ended = record_.ScanId;
    external_running = record_.External && record_.ScanBusy;
    outcome = StartTransTransition(record_, ip);
    Apply(outcome);
  }
  WriteLines(outcome.log_lines);
  // On the main loop, in order with Timer1 and the source's events: a later STARTSCAN's start
  // finds the source free, and an image on its way when this arrived is still delivered first.
  if (end_acquisition_ && !external_running) loop_.Post([this, ended] { end_acquisition_(ended); });
  return std::move(outcome.reply);
}

void ScanSession::Timer1Timer() {
  timer1_.Disarm();
  ScanRequest request;
  {
    std::lock_guard lock(SessionLock);
    if (!record_.ScanBusy) {
      // Ended (STARTTRANS, a service stop) before it began: nobody waits for it any more, and
      // starting it would hold the source for no one. Its id answers error, not wait for ever.
      if (!record_.ImageReady) record_.ScanFailed = true;
      return;
    }
    request.scan_id = record_.ScanId;
    request.resolution = record_.ScanResolution;
    request.area = record_.ScanArea;
    request.mode = record_.ScanMode;
    request.external = record_.External;
  }
  // From the start, whatever becomes of it: a source that never reports must not hold the
  // scanner for everyone.
  scan_timer_.expires_after(scan_timeout_);
  scan_timer_.async_wait([this, id = request.scan_id](const boost::system::error_code& ec) {
    if (!ec) ScanTimedOut(id);
  });
  // Outside the lock: configuring the source must not hold up the requests.
  if (start_scan_) start_scan_(request);
}

void ScanSession::Timer2Timer() {
  std::optional<std::string> dropped;
  {
    std::lock_guard lock(SessionLock);
    dropped = Timer2TimerLocked();
  }
  write_log_(kWatchdogLogLine);
  if (dropped) ScheduleRemoval(*dropped);
}

void ScanSession::Timer2Fired() {
  std::optional<std::string> dropped;
  {
    std::lock_guard lock(SessionLock);
    // A STARTSCAN or GETIMAGE may have disarmed the watchdog after it expired and before this
    // ran; firing then would end the busy state of a scan the watchdog no longer belongs to.
    if (!timer2_.armed()) return;
    dropped = Timer2TimerLocked();
  }
  write_log_(kWatchdogLogLine);
  if (dropped) ScheduleRemoval(*dropped);
}

std::optional<std::string> ScanSession::Timer2TimerLocked() {
  timer2_.Disarm();
  record_.ScanBusy = false;
  // The image nobody fetched counts as handed out: it goes after the keep time like any other.
  if (!record_.ImageReady) return std::nullopt;
  return record_.ImageFilePath;
}

void ScanSession::ClearBusy() {
  std::optional<ExternalScanEnd> external_end;
  {
    std::lock_guard lock(SessionLock);
    // A running eSCL scan ends without its image: its job must not wait for it.
    if (record_.External && record_.ScanBusy && !record_.ImageReady) {
      record_.ScanFailed = true;
      external_end = TakeExternalEndLocked();
    }
    record_.ScanBusy = false;
  }
  ReportExternalEnd(external_end);
}

std::optional<double> ScanSession::BeginExternalScan(int resolution, std::string area,
                                                     std::string mode) {
  std::lock_guard lock(SessionLock);
  if (record_.ScanBusy) return std::nullopt;
  record_.ScanBusy = true;
  record_.ScanId =
      NextScanId(record_.ScanId, EncodeDateTime(NowLocal()), platform::locale::Current());
  record_.ImageReady = false;
  record_.ScanFailed = false;
  record_.External = true;
  record_.ScanResolution = resolution;
  record_.ScanArea = std::move(area);
  record_.ScanMode = std::move(mode);
  record_.ImageUrlPath.clear();
  record_.ImageFilePath.clear();
  timer2_.Disarm();
  timer1_.Arm();
  return record_.ScanId;
}

void ScanSession::CancelExternalScan(double scan_id) {
  {
    std::lock_guard lock(SessionLock);
    if (scan_id != record_.ScanId || !record_.External || !record_.ScanBusy) return;
    record_.ScanBusy = false;
    if (!record_.ImageReady) record_.ScanFailed = true;
  }
  if (end_acquisition_) loop_.Post([this, scan_id] { end_acquisition_(scan_id); });
}

bool ScanSession::Busy() const {
  std::lock_guard lock(SessionLock);
  return record_.ScanBusy;
}

std::optional<ExternalScanEnd> ScanSession::TakeExternalEndLocked() {
  if (!record_.External || !record_.ScanBusy) return std::nullopt;
  if (!record_.ImageReady && !record_.ScanFailed) return std::nullopt;
  record_.ScanBusy = false;
  ExternalScanEnd end;
  end.scan_id = record_.ScanId;
  end.has_image = record_.ImageReady;
  if (end.has_image) end.image_file = record_.ImageFilePath;
  return end;
}

void ScanSession::ReportExternalEnd(const std::optional<ExternalScanEnd>& end) {
  if (end && external_ended_) external_ended_(*end);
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
  return record_.ScanResolution;
}

bool ScanSession::MarkImageReady(double scan_id, std::string image_url_path,
                                 std::string image_file_path) {
  // One step with the flag: a GETIMAGE or STARTSCAN in between would disarm a watchdog that is
  // then armed for a scan it does not belong to.
  std::optional<ExternalScanEnd> external_end;
  {
    std::lock_guard lock(SessionLock);
    if (scan_id != record_.ScanId) return false;
    // A cancelled eSCL scan's image reaches nobody.
    if (record_.External && !record_.ScanBusy) return false;
    record_.ImageUrlPath = std::move(image_url_path);
    record_.ImageFilePath = std::move(image_file_path);
    record_.ImageReady = true;
    // The eSCL job takes the image over; no watchdog for it here.
    if (!record_.External) timer2_.Arm();
    external_end = TakeExternalEndLocked();
  }
  ReportExternalEnd(external_end);
  return true;
}

bool ScanSession::SetScanFailed(double scan_id, bool failed) {
  std::optional<ExternalScanEnd> external_end;
  {
    std::lock_guard lock(SessionLock);
    if (scan_id != record_.ScanId) return false;
    record_.ScanFailed = failed;
    external_end = TakeExternalEndLocked();
  }
  ReportExternalEnd(external_end);
  return true;
}

bool ScanSession::MarkEndedWithoutImage(double scan_id) {
  std::optional<ExternalScanEnd> external_end;
  {
    std::lock_guard lock(SessionLock);
    if (scan_id != record_.ScanId) return false;
    if (!record_.ImageReady) record_.ScanFailed = true;
    external_end = TakeExternalEndLocked();
  }
  ReportExternalEnd(external_end);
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
