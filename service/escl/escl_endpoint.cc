#include "service/escl/escl_endpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "common/names.h"
#include "platform/jpeg/jpeg_header.h"
#include "platform/locale/format_settings.h"
#include "platform/sharedfile/shared_file.h"
#include "service/escl/grey_jpeg.h"
#include "service/escl/pdf_writer.h"
#include "service/http_routing.h"
#include "service/log.h"

namespace quillet::escl {

namespace {

using platform::http::Request;
using platform::http::Response;

constexpr const char* kXmlType = "text/xml; charset=utf-8";
constexpr const char* kRetrySeconds = "2";

void Reply(Response& response, int status) { response.ResponseNo = status; }

void Unavailable(Response& response) {
  response.ResponseNo = 503;
  response.CustomHeaders.emplace_back("Retry-After", kRetrySeconds);
}

// The Host header as a client may name the scan page with it; "" for anything odd.
std::string PlainHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return {};
  for (char c : host) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                    c == ':' || c == '[' || c == ']' || c == '%' || c == '_';
    if (!ok) return {};
  }
  return std::string(host);
}

// How often a page's file that has not grown is looked at again; the scan's end wakes its waiters.
constexpr auto kLookAgain = std::chrono::milliseconds(5);

// The page's first bytes are written: from here on the reply is the page (a scan that fails
// before them is answered as a failed scan, not a reply cut off).
bool PageBegun(const std::filesystem::path& file) {
  if (file.empty()) return false;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  return !ec && size > 0;
}

void RemoveFile(const std::filesystem::path& file) {
  if (file.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

void WriteWhole(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("the document could not be written");
}

// A scanned page's JPEG as the job asked for it: a grey job's three-component JPEG made one
// component without a second encoding. `converted` says whether it was.
std::string PageForJob(const std::filesystem::path& jpeg, bool grey, bool* converted = nullptr) {
  std::string bytes = platform::sharedfile::SharedFile::OpenReadDenyWrite(jpeg).ReadAll();
  if (converted) *converted = false;
  const std::optional<platform::jpeg::JpegHeader> geometry = platform::jpeg::ReadJpegHeader(bytes);
  if (grey && geometry && geometry->components == 3) {
    try {
      bytes = OneChannelJpeg(bytes);
      if (converted) *converted = true;
    } catch (const std::invalid_argument&) {
      // A source's own JPEG in another colour space: delivered as it came.
    }
  }
  return bytes;
}

}  // namespace

std::string ServiceUuid(std::string_view machine_id) {
  // Name-based (SHA-1, version 5) in the URL namespace: the same machine gives the same UUID on
  // every start, so clients keep recognising the scanner.
  const boost::uuids::name_generator_sha1 generate(boost::uuids::ns::url());
  return boost::uuids::to_string(
      generate(std::string(machine_id) + "/" + std::string(kServiceName) + "/eSCL"));
}

std::string MachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (in && std::getline(in, id) && !id.empty()) return id;
  }
  return {};
}

std::string RandomUuid() {
  // A generator per call: it is not safe to share between threads, and it is cheap to make.
  boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

ScanRequest RequestFromSettings(const ScanSettings& s) {
  constexpr double kPerInch = 300.0;
  ScanRequest r;
  r.resolution = s.resolution;
  r.frame.inches =
      FrameInches{s.x_offset / kPerInch, s.y_offset / kPerInch, (s.x_offset + s.width) / kPerInch,
                  (s.y_offset + s.height) / kPerInch};
  r.mode = s.grey ? ColourMode::kGrey : ColourMode::kColour;
  r.origin = ScanOrigin::kEscl;
  r.source = s.feeder ? ScanSource::kFeeder : ScanSource::kPlaten;
  r.duplex = s.duplex;
  r.pages = s.feeder ? -1 : 1;
  return r;
}

EsclEndpoint::EsclEndpoint(std::filesystem::path folder, EndpointHooks hooks)
    : folder_(std::move(folder)), hooks_(std::move(hooks)) {
  if (!hooks_.write_log) hooks_.write_log = [](std::string_view line) { WriteLog(line); };
}

EsclEndpoint::~EsclEndpoint() {
  std::unique_lock lock(mu_);
  shut_down_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return producers_ == 0; });
  for (const Job& job : jobs_) RemoveJobFiles(job);
}

void EsclEndpoint::RemoveJobFiles(const Job& job) {
  RemoveFile(job.document);
  for (const auto& page : job.pages) RemoveFile(page);
  for (const auto& page : job.pdf_pages) RemoveFile(page);
}

void EsclEndpoint::Log(const std::string& line) { hooks_.write_log(line); }

void EsclEndpoint::Shutdown() {
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
  }
  changed_.notify_all();
}

std::size_t EsclEndpoint::JobCountForTesting() {
  std::lock_guard lock(mu_);
  ForgetOldLocked();
  return jobs_.size();
}

std::size_t EsclEndpoint::WaitingForTesting() {
  std::lock_guard lock(mu_);
  return waiting_total_;
}

void EsclEndpoint::Handle(const Request& request, Response& response) {
  const Route route = RouteFor(request.Document);
  if (route.kind == Route::kNone) return Reply(response, 404);
  if (!hooks_.server_running || !hooks_.server_running()) return Unavailable(response);
  const std::string& method = request.Method;
  const bool get = method == "GET" || method == "HEAD";
  switch (route.kind) {
    case Route::kCapabilities:
      if (!get) return Reply(response, 405);
      return Capabilities(request, response);
    case Route::kStatus:
      if (!get) return Reply(response, 405);
      return StatusDocument(request, response);
    case Route::kScanJobs:
      if (method != "POST") return Reply(response, 405);
      return PostScanJob(request, response);
    case Route::kNextDocument:
      // Not HEAD: handing out the document uses it up.
      if (method != "GET") return Reply(response, 405);
      return NextDocument(route.uuid, request, response);
    case Route::kJob:
      if (method != "DELETE") return Reply(response, 405);
      return DeleteJob(route.uuid, request, response);
    case Route::kIcon:
      if (!get) return Reply(response, 405);
      return Icon(route.icon_size, response);
    case Route::kNone:
      break;
  }
  Reply(response, 404);
}

void EsclEndpoint::Icon(int size, Response& response) {
  if (icon_folder_.empty()) return Reply(response, 404);
  try {
    response.ContentStream = std::make_unique<platform::sharedfile::SharedFile>(
        platform::sharedfile::SharedFile::OpenReadDenyWrite(icon_folder_ / IconFileName(size)));
    response.ContentType = "image/png";
  } catch (const std::exception&) {
    Reply(response, 404);
  }
}

void EsclEndpoint::Capabilities(const Request& request, Response& response) {
  ScannerInfo info = hooks_.scanner_info ? hooks_.scanner_info() : ScannerInfo{};
  const std::string host = PlainHost(request.Host);
  info.admin_uri = host.empty() ? "/" : (request.Secure ? "https://" : "http://") + host + "/";
  response.ContentType = kXmlType;
  response.ContentText = BuildScannerCapabilities(info);
}

void EsclEndpoint::StatusDocument(const Request& request, Response& response) {
  std::vector<JobInfo> infos;
  bool processing;
  std::string adf_state;
  {
    std::lock_guard lock(mu_);
    ForgetOldLocked();
    processing = hooks_.busy && hooks_.busy();
    const auto now = std::chrono::steady_clock::now();
    // Newest first, the asking client's only: another client's job id would let it be fetched.
    // The scanner's state still says when someone else's scan is running.
    for (auto it = jobs_.rbegin(); it != jobs_.rend() && infos.size() < kStatusJobs; ++it) {
      if (it->ip != request.RemoteIP) continue;
      JobInfo info;
      info.uuid = it->uuid;
      info.age_seconds = static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(now - it->created).count());
      if (it->batch) {
        info.images_completed = it->images_completed;
        info.images_to_transfer = static_cast<int>(it->pages.size() + it->pdf_pages.size());
      } else {
        info.images_completed = it->scanned ? 1 : 0;
        info.images_to_transfer = it->scanned && !it->fetched && !it->document.empty() ? 1 : 0;
      }
      info.state = it->state;
      info.reason = it->reason;
      infos.push_back(std::move(info));
    }
  }
  const ScannerInfo info = hooks_.scanner_info ? hooks_.scanner_info() : ScannerInfo{};
  if (info.adf) {
    std::lock_guard lock(mu_);
    adf_state = adf_state_;
  }
  response.ContentType = kXmlType;
  response.ContentText = BuildScannerStatus(processing, infos, adf_state);
}

void EsclEndpoint::PostScanJob(const Request& request, Response& response) {
  const ScannerInfo info = hooks_.scanner_info ? hooks_.scanner_info() : ScannerInfo{};
  const SettingsResult parsed = ParseScanSettings(request.Body, info);
  if (!parsed.settings) {
    Log("eSCL scan settings refused (" + parsed.error + ")... " + request.RemoteIP);
    response.ResponseNo = 400;
    return;
  }
  const ScanSettings& s = *parsed.settings;
  Job job;
  job.uuid = RandomUuid();
  job.ip = request.RemoteIP;
  job.settings = s;
  job.batch = s.feeder;
  {
    std::lock_guard lock(mu_);
    ForgetOldLocked();
    if (shut_down_) return Unavailable(response);
    // Under the job lock, so that the scan's end cannot be reported before its job exists.
    const std::optional<double> id =
        hooks_.begin_scan ? hooks_.begin_scan(RequestFromSettings(s)) : std::nullopt;
    if (!id) {
      Log("eSCL scan does not start...server is busy... " + request.RemoteIP);
      return Unavailable(response);
    }
    job.scan_id = *id;
    job.created = std::chrono::steady_clock::now();
    jobs_.push_back(job);
    BoundJobsLocked();
  }
  Log("eSCL scan started... " + request.RemoteIP);
  response.ResponseNo = 201;
  // Absolute, on the host the client named us by, as scanners answer; relative when its Host
  // header gives nothing usable (clients resolve that against the request).
  const std::string path = "/eSCL/ScanJobs/" + job.uuid;
  const std::string host = PlainHost(request.Host);
  response.CustomHeaders.emplace_back("Location", host.empty() ? path : "http://" + host + path);
}

std::filesystem::path EsclEndpoint::MakeDocument(const Job& job,
                                                 const std::filesystem::path& jpeg) {
  if (!job.settings.pdf && !job.settings.grey) return jpeg;
  std::filesystem::path target = jpeg;
  if (job.settings.pdf) target.replace_extension(".pdf");
  std::filesystem::path partial;
  try {
    bool one_channel = false;
    std::string bytes = PageForJob(jpeg, job.settings.grey, &one_channel);
    partial = target.string() + std::string(kUnservedSuffix);
    // A PDF job's searchable document, when the administrator turned that on, comes from the
    // hook, which reads the JPEG from its file: the grey one goes back there first.
    bool written = false;
    if (job.settings.pdf && hooks_.write_pdf) {
      if (one_channel) WriteWhole(jpeg, bytes);
      written = hooks_.write_pdf(jpeg, partial);
    }
    if (!written) {
      WriteWhole(partial,
                 job.settings.pdf ? PdfFromJpeg(bytes, job.settings.resolution) : std::move(bytes));
    }
    std::filesystem::permissions(
        partial, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::rename(partial, target);
  } catch (...) {
    // Neither the scan nor a half-made document outlives the failure.
    RemoveFile(partial);
    RemoveFile(jpeg);
    throw;
  }
  if (target != jpeg) RemoveFile(jpeg);
  return target;
}

bool EsclEndpoint::IsPdfScan(double scan_id) {
  std::lock_guard lock(mu_);
  for (const Job& j : jobs_) {
    if (j.scan_id == scan_id) return j.settings.pdf;
  }
  return false;
}

std::filesystem::path EsclEndpoint::MakeBatchPdf(const Job& job,
                                                 const std::vector<std::filesystem::path>& jpegs) {
  const std::filesystem::path target =
      std::filesystem::path(jpegs.front()).replace_extension(".pdf");
  const std::string partial = target.string() + std::string(kUnservedSuffix);
  try {
    std::vector<std::string> pages;
    for (const auto& jpeg : jpegs) pages.push_back(PageForJob(jpeg, job.settings.grey));
    WriteWhole(partial, PdfFromJpegs(std::vector<std::string_view>(pages.begin(), pages.end()),
                                     job.settings.resolution));
    std::filesystem::permissions(
        partial, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::rename(partial, target);
  } catch (...) {
    RemoveFile(partial);
    for (const auto& jpeg : jpegs) RemoveFile(jpeg);
    throw;
  }
  for (const auto& jpeg : jpegs) RemoveFile(jpeg);
  return target;
}

void EsclEndpoint::PageReady(double scan_id, const std::string& file) {
  std::optional<Job> job;
  {
    std::lock_guard lock(mu_);
    for (const Job& j : jobs_) {
      if (j.scan_id == scan_id && j.batch && j.state == JobState::kProcessing) job = j;
    }
  }
  if (!job) {
    // Deleted meanwhile: its pages reach nobody.
    RemoveFile(file);
    return;
  }
  std::filesystem::path document = file;
  if (!job->settings.pdf) {
    try {
      document = MakeDocument(*job, file);
    } catch (const std::exception& e) {
      Log("eSCL page error: " + std::string(e.what()) + "... " + job->ip);
      return;
    }
  }
  bool kept = false;
  {
    std::lock_guard lock(mu_);
    if (Job* j = FindLocked(job->uuid); j != nullptr && j->state == JobState::kProcessing) {
      if (j->settings.pdf) {
        j->pdf_pages.push_back(document);
      } else {
        j->pages.push_back(document);
      }
      ++j->images_completed;
      j->reason = "JobScanning";
      kept = true;
    }
  }
  if (!kept) RemoveFile(document);
  changed_.notify_all();
}

namespace {

std::string AdfStateAfter(BatchEnd end) {
  switch (end) {
    case BatchEnd::kEmpty:
      return "ScannerAdfEmpty";
    case BatchEnd::kJam:
      return "ScannerAdfJam";
    case BatchEnd::kCoverOpen:
      return "ScannerAdfHatchOpen";
    default:
      return "ScannerAdfLoaded";
  }
}

}  // namespace

void EsclEndpoint::PageWriting(double scan_id, const std::filesystem::path& jpeg) {
  {
    std::lock_guard lock(mu_);
    for (Job& j : jobs_) {
      if (j.scan_id == scan_id && Running(j) && Streamable(j)) j.writing = jpeg;
    }
  }
  changed_.notify_all();
}

void EsclEndpoint::StreamPage(const std::string& uuid, const std::filesystem::path& jpeg,
                              const std::shared_ptr<platform::http::BodyPipe>& pipe) {
  constexpr std::size_t kPiece = 256 * 1024;
  enum class Outcome { kWhole, kFailed, kGone } outcome = Outcome::kFailed;
  std::vector<char> piece(kPiece);
  int fd = -1;
  std::unique_lock lock(mu_);
  for (;;) {
    // Looked at before the file is read to its end: once the scan has ended the file is whole.
    const Job* j = FindLocked(uuid);
    if (shut_down_ || j == nullptr || (j->state != JobState::kProcessing && !j->scanned)) break;
    const bool over = j->scanned;
    const std::filesystem::path name = over ? j->document : jpeg;
    lock.unlock();
    if (fd < 0) fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    bool gone = false;
    ssize_t n = 0;
    while (fd >= 0 && (n = ::read(fd, piece.data(), piece.size())) > 0) {
      if (!pipe->Write(std::string_view(piece.data(), static_cast<std::size_t>(n)))) {
        gone = true;
        break;
      }
    }
    lock.lock();
    if (gone) {
      outcome = Outcome::kGone;
      break;
    }
    if (fd >= 0 && n < 0 && errno != EINTR) break;
    if (over) {
      if (fd >= 0) outcome = Outcome::kWhole;
      break;
    }
    // Not there yet (the finishing of a bitmap file makes it later), or not grown since.
    changed_.wait_for(lock, kLookAgain);
  }
  if (fd >= 0) ::close(fd);
  if (Job* j = FindLocked(uuid); j != nullptr) {
    j->streaming = false;
    if (outcome == Outcome::kWhole && j->state == JobState::kProcessing) {
      RemoveFile(j->document);
      j->document.clear();
      j->fetched = true;
      j->state = JobState::kCompleted;
      j->reason = "JobCompletedSuccessfully";
    }
  }
  --producers_;
  // Told with the lock held: once it is let go the destructor may run, and nothing of the
  // endpoint may be touched after that.
  changed_.notify_all();
  lock.unlock();
  // The client learns the outcome last: its next request finds the job as left here.
  if (outcome == Outcome::kWhole) {
    pipe->Finish();
  } else {
    pipe->Fail();
  }
}

void EsclEndpoint::FeederBatchEnded(BatchEnd how) {
  std::lock_guard lock(mu_);
  adf_state_ = AdfStateAfter(how);
}

void EsclEndpoint::SettleBatchLocked(Job& job) {
  if (!job.batch_over || !job.pages.empty() || job.state != JobState::kProcessing) return;
  const bool whole =
      job.images_completed > 0 && (job.end == BatchEnd::kEmpty || job.end == BatchEnd::kCancelled);
  job.fetched = true;
  job.state = whole ? JobState::kCompleted : JobState::kAborted;
  job.reason = whole ? "JobCompletedSuccessfully" : "AbortedBySystem";
}

void EsclEndpoint::BatchEnded(const ExternalScanEnd& end) {
  std::optional<Job> job;
  std::vector<std::filesystem::path> jpegs;
  {
    // AdfState comes from the session's report of every batch's end (FeederBatchEnded), in
    // order: this may run later, off the main loop, after another batch has ended.
    std::lock_guard lock(mu_);
    for (Job& j : jobs_) {
      if (j.scan_id == end.scan_id && j.batch && j.state == JobState::kProcessing) {
        jpegs = std::exchange(j.pdf_pages, {});
        job = j;
      }
    }
  }
  if (!job) return;
  std::filesystem::path pdf;
  std::string failure;
  if (!jpegs.empty()) {
    try {
      pdf = MakeBatchPdf(*job, jpegs);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  bool kept = false;
  {
    std::lock_guard lock(mu_);
    if (Job* j = FindLocked(job->uuid); j != nullptr && j->state == JobState::kProcessing) {
      j->batch_over = true;
      j->end = end.end;
      if (!pdf.empty()) j->pages.push_back(pdf);
      if (!failure.empty()) j->images_completed = 0;
      kept = true;
      SettleBatchLocked(*j);
    }
  }
  changed_.notify_all();
  if (!kept) RemoveFile(pdf);
  if (!failure.empty()) {
    Log("eSCL scan error: " + failure + "... " + job->ip);
  } else if (end.end == BatchEnd::kEmpty || end.end == BatchEnd::kCancelled) {
    Log("eSCL scan complete... " + job->ip);
  } else {
    Log("eSCL scan error: " + (end.reason.empty() ? std::string("scanner error") : end.reason) +
        "... " + job->ip);
  }
}

void EsclEndpoint::ScanEnded(const ExternalScanEnd& end) {
  if (end.batch) return BatchEnded(end);
  std::optional<Job> job;
  {
    std::lock_guard lock(mu_);
    for (const Job& j : jobs_) {
      if (j.scan_id == end.scan_id && j.state == JobState::kProcessing && !j.scanned) job = j;
    }
  }
  if (!job) {
    // Deleted meanwhile: its image reaches nobody.
    if (end.has_image) RemoveFile(end.image_file);
    return;
  }
  std::filesystem::path document;
  std::string failure;
  if (end.has_image) {
    try {
      document = MakeDocument(*job, end.image_file);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  } else {
    failure = "the scanner delivered no image";
  }
  bool kept = false;
  {
    std::lock_guard lock(mu_);
    if (Job* j = FindLocked(job->uuid); j != nullptr && j->state == JobState::kProcessing) {
      if (failure.empty()) {
        j->scanned = true;
        j->document = document;
        j->reason = "JobScanning";
        kept = true;
      } else {
        j->state = JobState::kAborted;
        j->reason = "AbortedBySystem";
      }
    }
  }
  changed_.notify_all();
  if (!kept) RemoveFile(document);
  if (failure.empty()) {
    if (kept) Log("eSCL scan complete... " + job->ip);
  } else {
    Log("eSCL scan error: " + failure + "... " + job->ip);
  }
}

void EsclEndpoint::NextDocument(const std::string& uuid, const Request& request,
                                Response& response) {
  std::unique_lock lock(mu_);
  ForgetOldLocked();
  bool foreign = false;
  Job* job = FindForClientLocked(uuid, request.RemoteIP, foreign);
  if (job == nullptr) {
    lock.unlock();
    if (foreign) LogForeignAttempt(request);
    return Reply(response, 404);
  }
  auto settled = [&] {
    const Job* j = FindLocked(uuid);
    if (j != nullptr && j->batch) return shut_down_ || !j->pages.empty() || j->batch_over;
    return shut_down_ || j == nullptr || j->state != JobState::kProcessing || j->scanned ||
           (Streamable(*j) && !j->streaming && PageBegun(j->writing));
  };
  if (!settled()) {
    std::size_t& mine = waiting_[request.RemoteIP];
    if (mine >= max_waiting_per_address_ || waiting_total_ >= max_waiting_) {
      if (mine == 0) waiting_.erase(request.RemoteIP);
      return Unavailable(response);
    }
    ++mine;
    ++waiting_total_;
    // A page's file growing tells nobody: looked at again every few milliseconds meanwhile.
    const auto until = std::chrono::steady_clock::now() + document_wait_;
    while (!settled() && std::chrono::steady_clock::now() < until) {
      changed_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + kLookAgain));
    }
    --waiting_total_;
    // Looked up again: the map may have changed while the lock was let go.
    if (--waiting_[request.RemoteIP] == 0) waiting_.erase(request.RemoteIP);
  }
  job = FindLocked(uuid);
  if (job == nullptr) return Reply(response, 404);
  if (job->batch) {
    // Each page as it is ready; once the feeder is done and every page fetched, 404.
    if (job->pages.empty()) {
      if (!job->batch_over && job->state == JobState::kProcessing) return Unavailable(response);
      SettleBatchLocked(*job);
      return Reply(response, 404);
    }
    auto page = std::make_unique<platform::sharedfile::SharedFile>(
        platform::sharedfile::SharedFile::OpenReadDenyWrite(job->pages.front()));
    RemoveFile(job->pages.front());
    job->pages.pop_front();
    response.ContentType = job->settings.pdf ? std::string(kPdfFormat) : std::string(kJpegFormat);
    response.ContentStream = std::move(page);
    return;
  }
  if (job->state == JobState::kProcessing && !job->scanned) {
    // The page goes out as it is written, on a thread of its own (the request's thread is free
    // at once); one at a time per job, and no more of them than requests may wait.
    if (Streamable(*job) && PageBegun(job->writing) && !job->streaming && !shut_down_ &&
        producers_ < max_waiting_) {
      job->streaming = true;
      ++producers_;
      auto pipe = std::make_shared<platform::http::BodyPipe>();
      response.ContentType = std::string(kJpegFormat);
      response.ContentPipe = pipe;
      try {
        std::thread([this, uuid, jpeg = job->writing, pipe] {
          StreamPage(uuid, jpeg, pipe);
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: the client comes back for the finished page.
        --producers_;
        job->streaming = false;
        response.ContentPipe.reset();
        response.ContentType.clear();
        return Unavailable(response);
      }
      return;
    }
    return Unavailable(response);
  }
  if (job->streaming) return Unavailable(response);
  if (!job->scanned || job->fetched || job->document.empty()) return Reply(response, 404);
  // Opened, then removed: the open file is still sent in full.
  auto file = std::make_unique<platform::sharedfile::SharedFile>(
      platform::sharedfile::SharedFile::OpenReadDenyWrite(job->document));
  RemoveFile(job->document);
  job->document.clear();
  job->fetched = true;
  job->state = JobState::kCompleted;
  job->reason = "JobCompletedSuccessfully";
  response.ContentType = job->settings.pdf ? std::string(kPdfFormat) : std::string(kJpegFormat);
  response.ContentStream = std::move(file);
}

void EsclEndpoint::DeleteJob(const std::string& uuid, const Request& request, Response& response) {
  double cancel = 0;
  bool cancelled = false;
  {
    std::unique_lock lock(mu_);
    ForgetOldLocked();
    bool foreign = false;
    Job* job = FindForClientLocked(uuid, request.RemoteIP, foreign);
    if (job == nullptr) {
      lock.unlock();
      if (foreign) LogForeignAttempt(request);
      return Reply(response, 404);
    }
    RemoveJobFiles(*job);
    job->document.clear();
    job->pages.clear();
    job->pdf_pages.clear();
    if (job->state == JobState::kProcessing && (job->batch ? !job->batch_over : !job->scanned)) {
      cancel = job->scan_id;
      cancelled = true;
      // Under the job lock: a scan's end arriving now finds the job no longer processing.
      if (hooks_.cancel_scan) hooks_.cancel_scan(cancel);
    }
    if (job->state == JobState::kProcessing) {
      job->state = JobState::kCanceled;
      job->reason = "JobCanceledByUser";
    }
  }
  changed_.notify_all();
  if (cancelled) Log("eSCL scan cancelled... " + request.RemoteIP);
  response.ResponseNo = 200;
}

EsclEndpoint::Job* EsclEndpoint::FindLocked(std::string_view uuid) {
  for (Job& job : jobs_) {
    if (job.uuid == uuid) return &job;
  }
  return nullptr;
}

EsclEndpoint::Job* EsclEndpoint::FindForClientLocked(std::string_view uuid, const std::string& ip,
                                                     bool& foreign) {
  Job* job = FindLocked(uuid);
  foreign = job != nullptr && job->ip != ip;
  return foreign ? nullptr : job;
}

void EsclEndpoint::LogForeignAttempt(const Request& request) {
  // Without the job's id: the log is read by others than the job's client.
  const char* what = request.Method == "DELETE" ? "its deletion" : "its document";
  Log(std::string("eSCL job of another client refused (") + what + ")... " + request.RemoteIP);
}

void EsclEndpoint::BoundJobsLocked() {
  std::size_t excess = jobs_.size() > kMaxJobs ? jobs_.size() - kMaxJobs : 0;
  std::erase_if(jobs_, [&](const Job& job) {
    if (excess == 0) return false;
    if (Running(job)) return false;
    RemoveJobFiles(job);
    --excess;
    return true;
  });
}

void EsclEndpoint::ForgetOldLocked() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(jobs_, [&](const Job& job) {
    // A running scan's job stays: its end must still find it.
    if (Running(job)) return false;
    if (now - job.created < forget_after_) return false;
    RemoveJobFiles(job);
    return true;
  });
}

}  // namespace quillet::escl
