// The scan session: the service's memory of the one scan in progress (or the last one), the three
// query commands that drive it from HTTP threads, and the two timers of the service module.
//
// The transitions themselves are pure functions over a SessionRecord (below); ScanSession applies
// them under SessionLock and arms or disarms the timers they name, and writes their log lines
// once the lock is released.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locale/format_settings.h"
#include "service/main_loop.h"

namespace quillet {

// The session's fields keep their established names, unlike the snake_case of our other structs.
struct SessionRecord {
  bool ScanBusy = false;      // a scan has been accepted and not yet ended
  bool ImageReady = false;    // the scan's JPEG is in place for GETIMAGE
  bool ScanFailed = false;    // the scan ended without an image
  double ScanId = 0;          // local date-time at which the scan was accepted
  int ScanResolution = 0;     // dpi asked for by STARTSCAN
  std::string ScanArea;       // STARTSCAN's area text, "left|top|right|bottom"
  std::string ScanMode;       // STARTSCAN's colour mode text
  std::string ImageUrlPath;   // relative to docroot, "/" separators, no leading "/"
  std::string ImageFilePath;  // full path on disk
  // The scan was asked for through the eSCL endpoint: its image goes to that endpoint's job, not
  // to GETIMAGE, and STARTTRANS does not end it.
  bool External = false;

  bool operator==(const SessionRecord&) const = default;
};

// What an accepted STARTSCAN asked for. The acquisition it begins carries these from the start to
// its last event, so its file name and density stay its own whatever later requests change.
struct ScanRequest {
  double scan_id = 0;
  int resolution = 0;
  std::string area;
  std::string mode;
  bool external = false;  // an eSCL job's scan: its files stay out of docroot

  bool operator==(const ScanRequest&) const = default;
};

// How an eSCL job's scan ended: with its image (the finished JPEG, now the job's to remove), or
// without one.
struct ExternalScanEnd {
  double scan_id = 0;
  bool has_image = false;
  std::string image_file;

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

inline constexpr std::string_view kWatchdogLogLine =
    "Client does not respond...image is dropped...";

// What a command does besides changing the record.
struct SessionOutcome {
  std::optional<std::string> reply;  // nothing: the empty reply
  std::vector<std::string> log_lines;
  bool arm_timer1 = false;
  bool disarm_timer2 = false;
  std::optional<std::string> handed_out;  // the image file given to a client (or dropped)

  bool operator==(const SessionOutcome&) const = default;
};

// The resolution field of STARTSCAN: a whole number as TryStrToInt reads it, else 100.
int ScanResolutionFromField(std::string_view field);

// The id a scan accepted at `now` gets: `now`, moved on by a millisecond while it is not later
// than the last id (two requests in one millisecond, or a clock set back), so that an id is never
// given twice and an older one never reads as current again.
double NextScanId(double last, double now, const platform::locale::FormatSettings& fs);

// The command transitions. `now` is the local date-time value of the moment of the request.
SessionOutcome StartScanTransition(SessionRecord& s, std::string_view q, std::string_view ip,
                                   double now, const platform::locale::FormatSettings& fs);
SessionOutcome GetImageTransition(SessionRecord& s, std::string_view q, std::string_view ip,
                                  const platform::locale::FormatSettings& fs);
SessionOutcome StartTransTransition(SessionRecord& s, std::string_view ip);

class ScanSession {
 public:
  using StartScanFn = std::function<void(const ScanRequest& request)>;
  // Ends the acquisition of the scan with this id, or of an older one, if it is still running.
  using EndAcquisitionFn = std::function<void(double scan_id)>;
  using LogFn = std::function<void(std::string_view line)>;
  using ExternalEndFn = std::function<void(const ExternalScanEnd& end)>;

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
  ScanSession(const ScanSession&) = delete;
  ScanSession& operator=(const ScanSession&) = delete;

  // The eSCL endpoint's scans, under the same one-scan-at-a-time rule as STARTSCAN: claims the
  // session and arms Timer1 as STARTSCAN does, and returns the scan's id; nothing while busy.
  // `area` is in the form of STARTSCAN's area field.
  std::optional<double> BeginExternalScan(int resolution, std::string area, std::string mode);
  // Ends the eSCL scan `scan_id` while it is still current and running: the session is free at
  // once, the acquisition is ended on the main loop. The end is not reported to the listener.
  void CancelExternalScan(double scan_id);
  bool Busy() const;

  // The commands, on HTTP connection threads. `q` is the upper-cased query text.
  std::optional<std::string> CommandStartScan(const std::string& q, const std::string& ip);
  std::optional<std::string> CommandGetImage(const std::string& q, const std::string& ip);
  std::optional<std::string> CommandStartTrans(const std::string& q, const std::string& ip);

  // The timer handlers, on the main loop (called directly by tests).
  // Timer1 fired; starts the accepted scan.
  void Timer1Timer();
  // Timer2 fired; drops the image nobody fetched and ends the busy state.
  void Timer2Timer();

  // Start-up and server stop: the session is no longer busy.
  void ClearBusy();

  // For acquisition and finishing, each one step under SessionLock. The events of an acquisition
  // name the scan they belong to, and change nothing unless it is still the current scan: the
  // flags, the paths and the watchdog are the current scan's alone. Each returns whether the scan
  // was current.
  std::string ScanIdText() const;  // the id text of the current ScanId
  int ScanResolution() const;
  // ImageUrlPath, ImageFilePath and ImageReady = true, then Timer2 is armed.
  bool MarkImageReady(double scan_id, std::string image_url_path, std::string image_file_path);
  bool SetScanFailed(double scan_id, bool failed);
  // The source ended its transfers without an image: the scan has failed unless an image of it
  // is already in place.
  bool MarkEndedWithoutImage(double scan_id);

  // Inspection and set-up for tests.
  SessionRecord Snapshot() const;
  void SetRecordForTesting(const SessionRecord& record);
  bool Timer1Armed() const { return timer1_.armed(); }
  bool Timer2Armed() const { return timer2_.armed(); }
  LoopTimer& Timer1() { return timer1_; }
  LoopTimer& Timer2() { return timer2_; }

 private:
  void Apply(const SessionOutcome& outcome);  // the timers; called with SessionLock held
  void WriteLines(const std::vector<std::string>& lines);  // called without SessionLock
  // Timer2's expiry on the loop: runs the handler only if the watchdog is still armed.
  void Timer2Fired();
  // Returns the image file that the watchdog drops, if any.
  std::optional<std::string> Timer2TimerLocked();  // called with SessionLock held
  // On the main loop: the scan `scan_id` has had its time.
  void ScanTimedOut(double scan_id);
  // The end of a running eSCL scan, once its record says it has an image or has failed; the
  // session is then free. Called with SessionLock held; the result goes to ReportExternalEnd.
  std::optional<ExternalScanEnd> TakeExternalEndLocked();
  void ReportExternalEnd(const std::optional<ExternalScanEnd>& end);  // without SessionLock
  // Removes the file once the keep time has passed, on the main loop.
  void ScheduleRemoval(const std::string& file);

  MainLoop& loop_;
  StartScanFn start_scan_;
  EndAcquisitionFn end_acquisition_;
  ExternalEndFn external_ended_;
  LogFn write_log_;
  // Guards record_; never held across a TWAIN call or image work.
  mutable std::mutex SessionLock;
  SessionRecord record_;
  LoopTimer timer1_;  // Timer1: the one-second delay before an accepted scan starts
  LoopTimer timer2_;  // Timer2: the 15-second watchdog for an image that nobody fetches
  std::chrono::milliseconds image_keep_{std::chrono::minutes(10)};
  std::chrono::milliseconds scan_timeout_{std::chrono::seconds(300)};
  boost::asio::steady_timer scan_timer_;  // on the main loop only
  std::mutex removal_mu_;
  std::string last_removal_;  // asking again for a handed-out image schedules nothing more
};

}  // namespace quillet
