#include "service/escl/escl_endpoint.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "common/names.h"
#include "common/random_bytes.h"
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

std::string UuidText(const std::uint8_t (&b)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[b[i] >> 4];
    text += kHex[b[i] & 15];
  }
  return text;
}

std::uint64_t Fnv1a(std::string_view text, std::uint64_t basis) {
  std::uint64_t h = basis;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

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

void RemoveFile(const std::filesystem::path& file) {
  if (file.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

}  // namespace

std::string ServiceUuid(std::string_view machine_id) {
  const std::string name = std::string(machine_id) + "/" + std::string(kServiceName) + "/eSCL";
  const std::uint64_t a = Fnv1a(name, 0xcbf29ce484222325ull);
  const std::uint64_t b = Fnv1a(name, a ^ 0x9e3779b97f4a7c15ull);
  std::uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(a >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x80);  // version 8
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC variant
  return UuidText(bytes);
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
  std::uint8_t bytes[16];
  FillRandom(bytes, sizeof bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return UuidText(bytes);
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
  r.source = ScanSource::kPlaten;
  return r;
}

EsclEndpoint::EsclEndpoint(std::filesystem::path folder, EndpointHooks hooks)
    : folder_(std::move(folder)), hooks_(std::move(hooks)) {
  if (!hooks_.write_log) hooks_.write_log = [](std::string_view line) { WriteLog(line); };
}

EsclEndpoint::~EsclEndpoint() {
  std::lock_guard lock(mu_);
  for (const Job& job : jobs_) RemoveFile(job.document);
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
  info.admin_uri = host.empty() ? "/" : "http://" + host + "/";
  response.ContentType = kXmlType;
  response.ContentText = BuildScannerCapabilities(info);
}

void EsclEndpoint::StatusDocument(const Request& request, Response& response) {
  std::vector<JobInfo> infos;
  bool processing;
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
      info.images_completed = it->scanned ? 1 : 0;
      info.images_to_transfer = it->scanned && !it->fetched && !it->document.empty() ? 1 : 0;
      info.state = it->state;
      info.reason = it->reason;
      infos.push_back(std::move(info));
    }
  }
  response.ContentType = kXmlType;
  response.ContentText = BuildScannerStatus(processing, infos);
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
    std::string bytes = platform::sharedfile::SharedFile::OpenReadDenyWrite(jpeg).ReadAll();
    const std::optional<JpegGeometry> geometry = ReadJpegGeometry(bytes);
    bool one_channel = false;
    if (job.settings.grey && geometry && geometry->components == 3) {
      try {
        bytes = OneChannelJpeg(bytes);
        one_channel = true;
      } catch (const std::invalid_argument&) {
        // A source's own JPEG in another colour space: delivered as it came.
      }
    }
    partial = target.string() + std::string(kUnservedSuffix);
    // A PDF job's searchable document, when the administrator turned that on, comes from the
    // hook, which reads the JPEG from its file: the grey one goes back there first.
    bool written = false;
    if (job.settings.pdf && hooks_.write_pdf) {
      if (one_channel) {
        std::ofstream out(jpeg, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) throw std::runtime_error("the document could not be written");
      }
      written = hooks_.write_pdf(jpeg, partial);
    }
    if (!written) {
      const std::string document =
          job.settings.pdf ? PdfFromJpeg(bytes, job.settings.resolution) : std::move(bytes);
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(document.data(), static_cast<std::streamsize>(document.size()));
      if (!out.flush()) throw std::runtime_error("the document could not be written");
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

void EsclEndpoint::ScanEnded(const ExternalScanEnd& end) {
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
    return shut_down_ || j == nullptr || j->state != JobState::kProcessing || j->scanned;
  };
  if (!settled()) {
    std::size_t& mine = waiting_[request.RemoteIP];
    if (mine >= max_waiting_per_address_ || waiting_total_ >= max_waiting_) {
      if (mine == 0) waiting_.erase(request.RemoteIP);
      return Unavailable(response);
    }
    ++mine;
    ++waiting_total_;
    changed_.wait_for(lock, document_wait_, settled);
    --waiting_total_;
    // Looked up again: the map may have changed while the lock was let go.
    if (--waiting_[request.RemoteIP] == 0) waiting_.erase(request.RemoteIP);
  }
  job = FindLocked(uuid);
  if (job == nullptr) return Reply(response, 404);
  if (job->state == JobState::kProcessing && !job->scanned) return Unavailable(response);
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
    RemoveFile(job->document);
    job->document.clear();
    if (job->state == JobState::kProcessing && !job->scanned) {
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
    if (job.state == JobState::kProcessing && !job.scanned) return false;
    RemoveFile(job.document);
    --excess;
    return true;
  });
}

void EsclEndpoint::ForgetOldLocked() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(jobs_, [&](const Job& job) {
    // A running scan's job stays: its end must still find it.
    if (job.state == JobState::kProcessing && !job.scanned) return false;
    if (now - job.created < forget_after_) return false;
    RemoveFile(job.document);
    return true;
  });
}

}  // namespace quillet::escl
