// The scan session: the service's memory of the one scan in progress (or the last one) and of the
// scans waiting for the scanner, the three query commands that drive it from HTTP threads, the
// eSCL endpoint's way in, and the two timers of the service module.
//
// The transitions themselves are pure functions over a SessionRecord (below; their states are
// drawn in scan_session.md); ScanSession applies them under SessionLock and arms or disarms the
// timers they name, and writes their log lines and removes the files they name once the lock is
// released.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locale/format_settings.h"
#include "service/main_loop.h"
#include "service/scan_request.h"

namespace quillet {

// A scan that asked for a place while the scanner was busy. It has its id from the moment it was
// accepted into the queue, so that its client can ask after it and give it back by that id.
struct WaitingScan {
  double scan_id = 0;
  ScanRequest request;
  std::string ip;  // the client's address, for the line that says it started

  bool operator==(const WaitingScan&) const = default;
};

// How many scans may wait for the scanner at once; a scan beyond that gets the busy reply.
inline constexpr std::size_t kMaxWaitingScans = 32;

// How a feeder batch ended.
enum class BatchEnd {
  kNone,       // it has not
  kEmpty,      // the feeder ran out of paper: the normal end, or no paper from the start
  kJam,        // a jam or a double feed
  kCoverOpen,  // the feeder's cover was opened
  kCancelled,  // its owner ended it after the current page
  kError,      // the scanner failed otherwise, or delivered no page in time
};
// The word GETIMAGE tells a client: "empty", "jam", "cover-open", "cancelled", "error"; "" for
// kNone.
std::string_view BatchEndWord(BatchEnd end);

// The session's fields keep their established names, unlike the snake_case of our other structs.
struct SessionRecord {
  bool ScanBusy = false;      // a scan has been accepted and not yet ended
  bool ImageReady = false;    // the scan's JPEG is in place for GETIMAGE
  bool ScanFailed = false;    // the scan ended without an image
  double ScanId = 0;          // local date-time at which the scan was accepted
  ScanRequest Request;        // what the current scan asked for; its resolution is ScanResolution
  std::string ImageUrlPath;   // relative to docroot, "/" separators, no leading "/"
  std::string ImageFilePath;  // full path on disk
  // The image has left the session's hands: handed out or dropped by the watchdog (its removal
  // is then scheduled), or given to its eSCL job. An image not taken is the session's to remove
  // when nobody can reach it any more.
  bool ImageTaken = false;
  // Accepted, and StartScan has not yet run for it (Timer1, or at once for a scan that waited).
  bool StartPending = false;
  std::vector<WaitingScan> Waiting;  // in the order they asked, at most kMaxWaitingScans
  // A feeder batch (Request.source is the feeder) hands out a list of pages instead of the one
  // image: ImageReady stays false, and the pages delivered so far are listed here in order.
  std::vector<std::string> PageUrlPaths;
  std::vector<std::string> PageFilePaths;
  BatchEnd EndedBy = BatchEnd::kNone;  // kNone while the feeder goes on
  std::string EndText;                 // what the scanner said, for a batch that did not run empty
  bool StopRequested = false;          // its owner asked to end it after the current page

  bool IsBatch() const { return Request.source == ScanSource::kFeeder; }
  bool BatchOver() const { return EndedBy != BatchEnd::kNone; }
  bool operator==(const SessionRecord&) const = default;
};

// How an eSCL job's scan ended: with its image (the finished JPEG, now the job's to remove), or
// without one.
struct ExternalScanEnd {
  double scan_id = 0;
  bool has_image = false;
  std::string image_file;
  // A feeder batch's end: its pages have gone to the job one by one (SetExternalPage); this
  // says how the batch ended.
  bool batch = false;
  BatchEnd end = BatchEnd::kNone;
  std::string reason;

  bool operator==(const ExternalScanEnd&) const = default;
};

// The reply bodies of the commands.
std::string StartedReply(std::string_view id_text);
inline constexpr std::string_view kBusyReply =
    R"({"res":"0","error":"Scan does not start...server is busy..."})";
inline constexpr std::string_view kErrorReply =
    R"({"res":"100","error":"Error...scanning is not complete..."})";
inline constexpr std::string_view kWaitReply =
    R"({"res":"0","error":"Wait...scanning is not complete..."})";
std::string CompleteReply(std::string_view image_url_path);
// For a client that asked for a place: its scan waits, with `place` scans before it (the one
// running included). GETIMAGE with its id answers the wait reply with the place added.
std::string QueuedReply(std::string_view id_text, std::size_t place);
std::string WaitingReply(std::size_t place);
// GETIMAGE of a feeder batch: the pages so far ("pages"), the page being scanned ("page", 0 once
// the batch is over), how it ended ("ended", empty while it goes on, and "reason") and the
// addresses of the pages ("images"). While it goes on "res" is "0" with the wait text; at its end
// "1" with the complete text and the first page as "src", or, without a page, the error reply's
// "res" and text.
std::string BatchReply(const SessionRecord& s);

inline constexpr std::string_view kWatchdogLogLine =
    "Client does not respond...image is dropped...";

// What a transition does besides changing the record.
struct SessionOutcome {
  std::optional<std::string> reply;  // nothing: the empty reply
  std::vector<std::string> log_lines;
  bool arm_timer1 = false;
  bool disarm_timer2 = false;
  bool arm_timer2 = false;  // a feeder batch has ended and waits for its owner
  // A scan that waited became current: it starts on the main loop now, not after Timer1's delay.
  bool start_now = false;
  std::optional<double> accepted_id;  // BeginScan: the id of the scan it started or queued
  // STARTTRANS: the acquisition of this scan (or an older one) is to be ended.
  std::optional<double> end_acquisition;
  std::optional<std::string> handed_out;      // removed after the keep time
  std::vector<std::string> handed_out_pages;  // a batch's pages: removed after the keep time
  std::vector<std::string> discarded;         // images nobody can reach any more: removed at once
  std::vector<WaitingScan> dropped;           // waiting scans taken out of the queue unstarted
  std::optional<ExternalScanEnd> escl_end;    // the current eSCL scan has ended

  bool operator==(const SessionOutcome&) const = default;
};

// The id a scan accepted at `now` gets: `now`, moved on by a millisecond while it is not later
// than the last id (two requests in one millisecond, or a clock set back), so that an id is never
// given twice and an older one never reads as current again.
double NextScanId(double last, double now, const platform::locale::FormatSettings& fs);

// The transitions (see scan_session.md for the states they move between). `now` is the local
// date-time value of the moment of the request.
//
// The one way into a scan, for the page and eSCL alike: a free scanner takes the request at once
// (Timer1 armed); a busy one queues it when `may_wait` and the queue has room, else refuses it.
// Replies and lines are the page's; the eSCL endpoint answers and logs for its own clients.
SessionOutcome BeginScan(SessionRecord& s, const ScanRequest& request, bool may_wait,
                         std::string_view ip, double now,
                         const platform::locale::FormatSettings& fs);
// STARTSCAN: the query read at its edge, then BeginScan.
SessionOutcome StartScanTransition(SessionRecord& s, std::string_view q, std::string_view ip,
                                   double now, const platform::locale::FormatSettings& fs);
SessionOutcome GetImageTransition(SessionRecord& s, std::string_view q, std::string_view ip,
                                  const platform::locale::FormatSettings& fs);
// STARTTRANS without an id ends the current scan; with one (STARTTRANS;<id>) only that scan,
// current or waiting.
SessionOutcome StartTransTransition(SessionRecord& s, std::string_view q, std::string_view ip,
                                    const platform::locale::FormatSettings& fs);
// Timer2 fired: the busy state ends, and an image nobody fetched counts as handed out.
SessionOutcome WatchdogTransition(SessionRecord& s);
// Once the session is free, the first waiting scan becomes current and starts at once.
void PromoteWaiting(SessionRecord& s, SessionOutcome& out);

class ScanSession {
 public:
  using StartScanFn = std::function<void(double scan_id, const ScanRequest& request)>;
  // Ends the acquisition of the scan with this id, or of an older one, if it is still running.
  using EndAcquisitionFn = std::function<void(double scan_id)>;
  using LogFn = std::function<void(std::string_view line)>;
  using ExternalEndFn = std::function<void(const ExternalScanEnd& end)>;
  // A page of an eSCL feeder batch is finished; the file is now the job's.
  using ExternalPageFn = std::function<void(double scan_id, const std::string& file)>;

  // `start_scan` runs on the main loop when Timer1 fires. `write_log` defaults to WriteLog.
  ScanSession(MainLoop& loop, StartScanFn start_scan, LogFn write_log = nullptr);
  // Set before the first command: run on the main loop after each STARTTRANS, with the id of the
  // scan it ended.
  void SetEndAcquisition(EndAcquisitionFn end_acquisition);
  // How long an image stays on disk once it has been handed out (or dropped by the watchdog);
  // 10 minutes unless set before the first command.
  void SetImageKeep(std::chrono::milliseconds keep);
  // How long a started scan may go without an image or an error before it is ended as failed
  // (the acquisition ended, an event log entry written); 300 s unless set.
  void SetScanTimeout(std::chrono::milliseconds timeout);
  // Set before the first command: told, on the thread of the event and without SessionLock, when
  // an eSCL scan has ended; the session is no longer busy by then.
  void SetExternalScanEnded(ExternalEndFn ended);
  // Set before the first command: told, on the main loop and without SessionLock, of each page
  // of an eSCL feeder batch as it is finished.
  void SetExternalPage(ExternalPageFn page);
  ScanSession(const ScanSession&) = delete;
  ScanSession& operator=(const ScanSession&) = delete;

  // The eSCL endpoint's scans, through the same BeginScan as STARTSCAN and in the same order:
  // returns the scan's id, started or waiting; nothing when the queue is full too.
  std::optional<double> BeginExternalScan(const ScanRequest& request);
  // Ends the eSCL scan `scan_id` while it is still running or waiting: the session is free at
  // once, the acquisition is ended on the main loop. The end is not reported to the listener.
  void CancelExternalScan(double scan_id);
  bool Busy() const;

  // The commands, on HTTP connection threads. `q` is the upper-cased query text.
  std::optional<std::string> CommandStartScan(const std::string& q, const std::string& ip);
  std::optional<std::string> CommandGetImage(const std::string& q, const std::string& ip);
  std::optional<std::string> CommandStartTrans(const std::string& q, const std::string& ip);

  // The timer handlers, on the main loop.
  // Timer1 fired; starts the accepted scan.
  void Timer1Timer();
  // Timer2 fired; drops the image nobody fetched and ends the busy state. Does nothing when the
  // watchdog was disarmed after it expired and before this ran: it belongs to no scan then.
  void Timer2Timer();

  // Start-up and server stop: the session is no longer busy.
  void ClearBusy();

  // For acquisition and finishing, each one step under SessionLock. The events of an acquisition
  // name the scan they belong to, and change nothing unless it is still the current scan: the
  // flags, the paths and the watchdog are the current scan's alone. Each returns whether the scan
  // was current.
  std::string ScanIdText() const;  // the id text of the current ScanId
  int ScanResolution() const;
  // ImageUrlPath, ImageFilePath and ImageReady = true, then Timer2 is armed. An image the scan
  // already had and nobody took is removed. False, and the image is the caller's to remove,
  // when the scan is not current or its image has already been taken: nobody owns this one.
  bool MarkImageReady(double scan_id, std::string image_url_path, std::string image_file_path);
  bool SetScanFailed(double scan_id, bool failed);
  // The source ended its transfers without an image: the scan has failed unless an image of it
  // is already in place.
  bool MarkEndedWithoutImage(double scan_id);
  // A feeder batch's next page is in place. False, and the file is the caller's to remove, when
  // the scan is not current. `stop` tells whether its owner asked to end the batch after this
  // page. The scan's time limit starts again: it counts per page.
  bool AddBatchPage(double scan_id, std::string url_path, std::string file_path, bool& stop);
  // The feeder batch has ended, as `how` says (`text` the scanner's words). Without a stop
  // asked for, the batch stays its owner's until GETIMAGE tells it the end (Timer2 armed);
  // after STARTTRANS it is free at once. The pages stay on disk for the keep time.
  bool EndBatch(double scan_id, BatchEnd how, std::string text);

  // Inspection and set-up for tests.
  SessionRecord Snapshot() const;
  void SetRecordForTesting(const SessionRecord& record);
  bool Timer1Armed() const { return timer1_.armed(); }
  bool Timer2Armed() const { return timer2_.armed(); }
  LoopTimer& Timer1() { return timer1_; }
  LoopTimer& Timer2() { return timer2_; }

 private:
  // With SessionLock held: hands the session to a waiting scan if it is free, then arms and
  // disarms the timers the outcome names.
  void ApplyLocked(SessionOutcome& outcome);
  // Without SessionLock: the lines, the files, the start of a scan that waited, and the eSCL
  // jobs of waiting scans that were dropped.
  void Finish(const SessionOutcome& outcome);
  // On the main loop: the scan `scan_id` has had its time.
  void ScanTimedOut(double scan_id);
  // The end of a running eSCL scan, once its record says it has an image or has failed; the
  // session is then free and the image the job's. Called with SessionLock held.
  void TakeExternalEndLocked(SessionOutcome& out);
  // Starts the scan's time limit (again) on the main loop.
  void ArmScanTimer(double scan_id);
  // Removes the file once the keep time has passed, on the main loop.
  void ScheduleRemoval(const std::string& file);

  MainLoop& loop_;
  StartScanFn start_scan_;
  EndAcquisitionFn end_acquisition_;
  ExternalEndFn external_ended_;
  ExternalPageFn external_page_;
  LogFn write_log_;
  // Guards record_; never held across a TWAIN call or image work.
  mutable std::mutex SessionLock;
  SessionRecord record_;
  LoopTimer timer1_;  // Timer1: the one-second delay before an accepted scan starts
  LoopTimer timer2_;  // Timer2: the 15-second watchdog for an image that nobody fetches
  std::chrono::milliseconds image_keep_{std::chrono::minutes(10)};
  std::chrono::milliseconds scan_timeout_{std::chrono::seconds(300)};
  boost::asio::steady_timer scan_timer_;  // on the main loop only
};

}  // namespace quillet
