// The eSCL endpoint under /eSCL: capabilities, status and scan jobs for the driverless scan
// clients of the operating systems. A job's scan goes through the scan session like a browser's
// STARTSCAN (one scan at a time across both); its image is handed to the job, kept in the eSCL
// folder outside docroot, and removed once fetched, deleted or forgotten.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"
#include "service/escl/escl_documents.h"
#include "service/scan_request.h"
#include "service/scan_session.h"

namespace quillet::escl {

// The service's UUID for a machine id: a name-based UUID (SHA-1, version 5) of the id and the
// service name, the same on every start and never stored.
std::string ServiceUuid(std::string_view machine_id);
// The machine id of this system (/etc/machine-id, else D-Bus's); "" when there is none.
std::string MachineId();
// A random (version 4) UUID. Throws boost::uuids::entropy_error when the system has no
// randomness.
std::string RandomUuid();

// The scan an eSCL job asks for: its region (1/300 inch) as a frame in inches, its colour mode
// and resolution, from the glass, into the job.
ScanRequest RequestFromSettings(const ScanSettings& settings);

struct EndpointHooks {
  std::function<bool()> server_running;
  // What the capabilities describe; admin_uri is completed per request from its Host.
  std::function<ScannerInfo()> scanner_info;
  // The session's eSCL scan calls. begin_scan gives the scan's id, running or waiting its turn.
  std::function<std::optional<double>(const ScanRequest& request)> begin_scan;
  std::function<void(double scan_id)> cancel_scan;
  std::function<bool()> busy;
  std::function<void(std::string_view line)> write_log;  // defaults to WriteLog
  // Writes a PDF job's document from its JPEG into `out` (a searchable one, when the
  // administrator turned that on) and returns true; false leaves it to the endpoint's own
  // image-only PDF. May throw: the job then fails as with any document that cannot be made.
  std::function<bool(const std::filesystem::path& jpeg, const std::filesystem::path& out)>
      write_pdf;
};

// Jobs remembered at most, and how many of a client's newest ScannerStatus lists.
inline constexpr std::size_t kMaxJobs = 64;
inline constexpr std::size_t kStatusJobs = 8;

// A job is its client's: its document, its deletion and its line in ScannerStatus are for the
// address that created it, and the unguessable job id. Any other client is answered as for a
// job that does not exist.
class EsclEndpoint {
 public:
  // `folder` holds the jobs' documents (it is created when missing).
  EsclEndpoint(std::filesystem::path folder, EndpointHooks hooks);
  ~EsclEndpoint();  // removes the files of the jobs that are left
  EsclEndpoint(const EsclEndpoint&) = delete;
  EsclEndpoint& operator=(const EsclEndpoint&) = delete;

  // How long a job is remembered (5 minutes unless set); how long NextDocument waits for a scan
  // before answering 503 with Retry-After (10 s unless set).
  void SetForgetAfter(std::chrono::milliseconds d) { forget_after_ = d; }
  void SetDocumentWait(std::chrono::milliseconds d) { document_wait_ = d; }
  // How many NextDocument requests may wait for a scan at once, from one client address and in
  // all. A waiting request holds a thread of the web server's handler pool, so the bound keeps
  // most of that pool for the page and the commands; beyond it the client is told to come back
  // (503 with Retry-After) at once.
  void SetWaitLimits(std::size_t per_address, std::size_t total) {
    max_waiting_per_address_ = per_address;
    max_waiting_ = total;
  }

  // Where the icon's PNGs are (IconFileName); unset, or a file missing: 404.
  void SetIconFolder(std::filesystem::path folder) { icon_folder_ = std::move(folder); }

  // Every request under /eSCL, on a connection thread.
  void Handle(const platform::http::Request& request, platform::http::Response& response);

  // The session's report that a job's scan has ended (any thread).
  void ScanEnded(const ExternalScanEnd& end);
  // Whether the scan is a job's that asked for a PDF (false for unknown scans).
  bool IsPdfScan(double scan_id);
  // A page of a job's feeder batch is finished (main loop); the file is now the endpoint's.
  void PageReady(double scan_id, const std::string& file);
  // The JPEG of a job's scan of the glass is about to be written at `jpeg`, in order from its
  // start (main loop): a colour JPEG job's NextDocument sends it as it grows.
  void PageWriting(double scan_id, const std::filesystem::path& jpeg);
  // A feeder batch has ended, an eSCL job's or one started from the scan page (any thread):
  // ScannerStatus's AdfState tells what it left.
  void FeederBatchEnded(BatchEnd how);

  // The service stops: waiting requests are answered now, and no new job starts.
  void Shutdown();

  std::size_t JobCountForTesting();
  std::size_t WaitingForTesting();

 private:
  struct Job {
    std::string uuid;
    double scan_id = 0;
    std::string ip;
    std::chrono::steady_clock::time_point created;
    ScanSettings settings;
    JobState state = JobState::kProcessing;
    std::string reason;
    std::filesystem::path document;  // the finished file, until fetched
    std::filesystem::path writing;   // the file the page is being written to (PageWriting)
    bool streaming = false;          // a NextDocument sends the page as it is written
    bool scanned = false;            // the image is in
    bool fetched = false;
    // A feeder batch: its documents wait in order, each handed out once; a PDF job's pages
    // wait as JPEGs until the batch is over and then become one PDF.
    bool batch = false;
    bool batch_over = false;
    std::deque<std::filesystem::path> pages;
    std::vector<std::filesystem::path> pdf_pages;
    int images_completed = 0;
    BatchEnd end = BatchEnd::kNone;
  };
  // A job whose scan has not ended: its end must still find it.
  static bool Running(const Job& job) {
    return job.state == JobState::kProcessing && (job.batch ? !job.batch_over : !job.scanned);
  }
  void BatchEnded(const ExternalScanEnd& end);
  // A batch that is over and fetched to its last page is completed (or aborted without pages).
  void SettleBatchLocked(Job& job);

  void Capabilities(const platform::http::Request& request, platform::http::Response& response);
  void StatusDocument(const platform::http::Request& request, platform::http::Response& response);
  void Icon(int size, platform::http::Response& response);
  void PostScanJob(const platform::http::Request& request, platform::http::Response& response);
  void NextDocument(const std::string& uuid, const platform::http::Request& request,
                    platform::http::Response& response);
  // Whether the job's document is the scan's JPEG as written, so that it can go out as it grows.
  static bool Streamable(const Job& job) {
    return !job.batch && !job.settings.pdf && !job.settings.grey;
  }
  // A producer thread's work: the page's file read as it grows into `pipe`, until the scan has
  // ended (then the document is fetched) or failed, or the client has gone (then it may ask
  // again).
  void StreamPage(const std::string& uuid, const std::filesystem::path& jpeg,
                  const std::shared_ptr<platform::http::BodyPipe>& pipe);
  void DeleteJob(const std::string& uuid, const platform::http::Request& request,
                 platform::http::Response& response);

  Job* FindLocked(std::string_view uuid);
  // The job if it is this client's; a job of another client is reported in `foreign` and not
  // returned, so that it reads as unknown.
  Job* FindForClientLocked(std::string_view uuid, const std::string& ip, bool& foreign);
  void LogForeignAttempt(const platform::http::Request& request);
  void ForgetOldLocked();
  // Beyond kMaxJobs remembered, the oldest whose scan has ended are forgotten.
  void BoundJobsLocked();
  // The document a finished scan's JPEG becomes (the JPEG itself, or a PDF around it).
  std::filesystem::path MakeDocument(const Job& job, const std::filesystem::path& jpeg);
  // A PDF batch's pages as one PDF, the JPEGs removed.
  std::filesystem::path MakeBatchPdf(const Job& job,
                                     const std::vector<std::filesystem::path>& jpegs);
  // Every file a job still holds.
  static void RemoveJobFiles(const Job& job);
  void Log(const std::string& line);

  std::filesystem::path folder_;
  std::filesystem::path icon_folder_;
  EndpointHooks hooks_;
  std::chrono::milliseconds forget_after_{std::chrono::minutes(5)};
  std::chrono::milliseconds document_wait_{std::chrono::seconds(10)};
  std::size_t max_waiting_per_address_ = 4;
  std::size_t max_waiting_ = 16;
  std::mutex mu_;  // guards the members below; taken before SessionLock, never after
  std::condition_variable changed_;
  std::vector<Job> jobs_;                       // oldest first
  std::map<std::string, std::size_t> waiting_;  // NextDocument requests waiting, by address
  std::size_t waiting_total_ = 0;
  bool shut_down_ = false;
  std::size_t producers_ = 0;  // StreamPage threads running; the destructor waits for them
  // The feeder's state as the last batch, of any client, left it: ScannerAdfEmpty after one that
  // ran empty, ScannerAdfJam after a jam, ScannerAdfHatchOpen after an open cover.
  std::string adf_state_ = "ScannerAdfLoaded";
};

}  // namespace quillet::escl
