#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/escl/escl_endpoint.h"

namespace quillet::escl {
namespace {

namespace fs = std::filesystem;
using platform::http::Request;
using platform::http::Response;

constexpr char kSettings[] =
    R"(<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:ScanRegions><pwg:ScanRegion><pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>600</pwg:Width><pwg:Height>300</pwg:Height></pwg:ScanRegion></pwg:ScanRegions><scan:ColorMode>Grayscale8</scan:ColorMode><scan:XResolution>150</scan:XResolution><scan:YResolution>150</scan:YResolution>FORMAT</scan:ScanSettings>)";

std::string SettingsFor(const std::string& format) {
  std::string s = kSettings;
  const std::string element =
      format.empty() ? "" : "<pwg:DocumentFormat>" + format + "</pwg:DocumentFormat>";
  s.replace(s.find("FORMAT"), 6, element);
  return s;
}

std::string JpegBytes() {
  std::string j = "\xFF\xD8";
  j += std::string("\xFF\xC0\x00\x0B\x08\x00\x4B\x00\x96\x01\x01\x11\x00", 13);
  j += "\xFF\xD9";
  return j;
}

std::string Header(const Response& r, const std::string& name) {
  for (const auto& [n, v] : r.CustomHeaders) {
    if (n == name) return v;
  }
  return {};
}

// The endpoint with a session stand-in: one scan at a time, its requests and cancellations
// recorded, its end reported by the test.
class EndpointTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quillet-escl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    folder_ = tmpl;
    EndpointHooks hooks;
    hooks.server_running = [this] { return running_; };
    hooks.scanner_info = [] {
      ScannerInfo info;
      info.make_and_model = "Virtual";
      info.uuid = "u";
      info.max_width = 2550;
      info.max_height = 3300;
      info.resolutions = {75, 150, 300};
      return info;
    };
    hooks.begin_scan = [this](const ScanRequest& request) -> std::optional<double> {
      std::lock_guard lock(mu_);
      if (busy_) return std::nullopt;
      busy_ = true;
      begun_.push_back(request);
      return ++last_id_;
    };
    hooks.cancel_scan = [this](double id) {
      std::lock_guard lock(mu_);
      cancelled_.push_back(id);
      busy_ = false;
    };
    hooks.busy = [this] {
      std::lock_guard lock(mu_);
      return busy_;
    };
    hooks.write_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    endpoint_.emplace(folder_, std::move(hooks));
  }
  void TearDown() override {
    endpoint_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  Response Send(const std::string& method, const std::string& document,
                const std::string& body = "", const std::string& ip = "10.1.2.3") {
    Request request;
    request.Method = method;
    request.Document = document;
    request.Body = body;
    request.RemoteIP = ip;
    request.Host = "scan.local:8001";
    Response response;
    endpoint_->Handle(request, response);
    return response;
  }

  // POSTs settings; the job's path (its Location names the host the request named).
  std::string Post(const std::string& format = "", const std::string& ip = "10.1.2.3") {
    const Response r = Send("POST", "/eSCL/ScanJobs", SettingsFor(format), ip);
    EXPECT_EQ(r.ResponseNo, 201);
    EXPECT_FALSE(r.ContentText && !r.ContentText->empty());
    const std::string location = Header(r, "Location");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(
        location, m, std::regex("http://scan\\.local:8001(/eSCL/ScanJobs/[0-9a-f-]{36})")))
        << location;
    return m.size() == 2 ? m[1].str() : location;
  }

  // Waits until `n` NextDocument requests are waiting in the endpoint.
  void UntilWaiting(std::size_t n) {
    while (endpoint_->WaitingForTesting() != n) std::this_thread::yield();
  }

  // The scan ends with an image file written where the acquisition would leave it.
  fs::path Deliver(double id) {
    const fs::path file = folder_ / ("scan" + std::to_string(static_cast<int>(id)) + ".jpg");
    std::ofstream(file, std::ios::binary) << JpegBytes();
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    endpoint_->ScanEnded({id, true, file.string()});
    return file;
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  fs::path folder_;
  std::optional<EsclEndpoint> endpoint_;
  bool running_ = true;
  std::mutex mu_;
  bool busy_ = false;
  double last_id_ = 0;
  std::vector<ScanRequest> begun_;
  std::vector<double> cancelled_;
  std::vector<std::string> log_;
};

TEST_F(EndpointTest, AJobFromPostToItsLastDocument) {
  const std::string job = Post();
  ScanRequest grey_150;
  grey_150.resolution = 150;
  grey_150.frame.inches = FrameInches{0, 0, 2, 1};
  grey_150.mode = ColourMode::kGrey;
  grey_150.origin = ScanOrigin::kEscl;
  EXPECT_EQ(begun_, std::vector<ScanRequest>{grey_150});
  EXPECT_NE(Send("GET", "/eSCL/ScannerStatus").ContentText->find("<pwg:State>Processing<"),
            std::string::npos);
  const fs::path file = Deliver(1);
  const Response doc = Send("GET", job + "/NextDocument");
  EXPECT_EQ(doc.ResponseNo, 0);
  EXPECT_EQ(doc.ContentType, "image/jpeg");
  ASSERT_TRUE(doc.ContentStream);
  EXPECT_EQ(doc.ContentStream->ReadAll(), JpegBytes());
  EXPECT_FALSE(fs::exists(file)) << "removed once fetched";
  EXPECT_EQ(Send("GET", job + "/NextDocument").ResponseNo, 404);
  const std::string status = *Send("GET", "/eSCL/ScannerStatus").ContentText;
  EXPECT_NE(status.find("<pwg:State>Idle<"), std::string::npos) << status;
  EXPECT_NE(status.find("<pwg:JobState>Completed<"), std::string::npos) << status;
  EXPECT_NE(status.find("<pwg:ImagesToTransfer>0<"), std::string::npos) << status;
  EXPECT_EQ(Send("DELETE", job).ResponseNo, 200);
  EXPECT_EQ(Log(), (std::vector<std::string>{"eSCL scan started... 10.1.2.3",
                                             "eSCL scan complete... 10.1.2.3"}));
}

TEST_F(EndpointTest, APdfJobGetsItsJpegOnOnePage) {
  const std::string job = Post("application/pdf");
  const fs::path jpeg = Deliver(1);
  EXPECT_FALSE(fs::exists(jpeg));
  const Response doc = Send("GET", job + "/NextDocument");
  EXPECT_EQ(doc.ContentType, "application/pdf");
  ASSERT_TRUE(doc.ContentStream);
  const std::string pdf = doc.ContentStream->ReadAll();
  EXPECT_TRUE(pdf.starts_with("%PDF-"));
  EXPECT_NE(pdf.find(JpegBytes()), std::string::npos);
  EXPECT_NE(pdf.find("/MediaBox [0 0 72 36]"), std::string::npos) << "150x75 px at 150 dpi";
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(EndpointTest, BusyIs503AndBadSettingsAre400WithNothingStarted) {
  {
    std::lock_guard lock(mu_);
    busy_ = true;  // a browser scan
  }
  Response r = Send("POST", "/eSCL/ScanJobs", SettingsFor(""));
  EXPECT_EQ(r.ResponseNo, 503);
  EXPECT_FALSE(Header(r, "Retry-After").empty());
  EXPECT_EQ(Send("GET", "/eSCL/ScannerStatus").ContentText->find("<scan:JobInfo>"),
            std::string::npos);
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  for (const std::string& body :
       {std::string("garbage"), SettingsFor("image/png"), std::string("")}) {
    EXPECT_EQ(Send("POST", "/eSCL/ScanJobs", body).ResponseNo, 400) << body;
  }
  EXPECT_TRUE(begun_.empty());
  running_ = false;
  r = Send("GET", "/eSCL/ScannerCapabilities");
  EXPECT_EQ(r.ResponseNo, 503);
  EXPECT_FALSE(Header(r, "Retry-After").empty());
}

TEST_F(EndpointTest, AFailedScanEndsItsJobAbortedAndNextDocumentIs404) {
  const std::string job = Post();
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  endpoint_->ScanEnded({1, false, ""});
  EXPECT_EQ(Send("GET", job + "/NextDocument").ResponseNo, 404);
  const std::string status = *Send("GET", "/eSCL/ScannerStatus").ContentText;
  EXPECT_NE(status.find("<pwg:JobState>Aborted<"), std::string::npos) << status;
  EXPECT_NE(status.find("<pwg:JobStateReason>AbortedBySystem<"), std::string::npos) << status;
  const auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[1].starts_with("eSCL scan error")) << log[1];
  EXPECT_TRUE(log[1].ends_with("... 10.1.2.3")) << log[1];
}

// NextDocument waits for the scan, or answers 503 with Retry-After when it is not done in time.
TEST_F(EndpointTest, NextDocumentWaitsForTheScanOrSaysRetry) {
  const std::string job = Post();
  endpoint_->SetDocumentWait(std::chrono::milliseconds(1));
  Response r = Send("GET", job + "/NextDocument");
  EXPECT_EQ(r.ResponseNo, 503);
  EXPECT_FALSE(Header(r, "Retry-After").empty());
  endpoint_->SetDocumentWait(std::chrono::minutes(5));
  Response waited;
  std::thread client([&] { waited = Send("GET", job + "/NextDocument"); });
  Deliver(1);
  client.join();
  ASSERT_TRUE(waited.ContentStream);
  EXPECT_EQ(waited.ContentStream->ReadAll(), JpegBytes());
}

// Takes from a produced body until it holds at least `size` bytes or has ended; the last take.
platform::http::BodyPipe::Take TakeUntil(platform::http::BodyPipe& pipe, std::string& got,
                                         std::size_t size) {
  using Take = platform::http::BodyPipe::Take;
  std::string piece;
  for (;;) {
    std::atomic<bool> woken{false};
    const Take take = pipe.TakeOrWait(piece, [&] { woken = true; });
    if (take == Take::kEnd || take == Take::kFailed) return take;
    if (take == Take::kWait) {
      while (!woken) std::this_thread::yield();
      continue;
    }
    got += piece;
    if (got.size() >= size) return take;
  }
}

// A colour JPEG job's page goes out while the scanner writes it, once it has begun: its first
// bytes reach the client before the rest is written, and its end once the scan has ended (the
// document then fetched); a scan that fails mid-page cuts the body off as failed; a client that
// goes away may come back for the whole page.
TEST_F(EndpointTest, AColourPageGoesOutAsItIsWritten) {
  using Take = platform::http::BodyPipe::Take;
  enum class End { kWhole, kScanFails, kClientGoes };
  endpoint_->SetDocumentWait(std::chrono::milliseconds(1));
  for (const End end : {End::kWhole, End::kScanFails, End::kClientGoes}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::string settings = SettingsFor("image/jpeg");
    settings.replace(settings.find("Grayscale8"), 10, "RGB24");
    const Response posted = Send("POST", "/eSCL/ScanJobs", settings);
    ASSERT_EQ(posted.ResponseNo, 201);
    const std::string location = Header(posted, "Location");
    const std::string job = location.substr(location.find("/eSCL"));
    const double id = last_id_;
    // The acquisition names the file before the source has made it.
    const fs::path partial = folder_ / "page.jpg.partial";
    endpoint_->PageWriting(id, partial);
    // Until its first bytes are written the page is not under way: a scan failing then is a
    // failed scan to the client, not a reply cut off.
    EXPECT_EQ(Send("GET", job + "/NextDocument").ResponseNo, 503);
    const std::string first = JpegBytes().substr(0, 6);
    const std::string rest = std::string(300000, 'x') + JpegBytes().substr(6);
    std::ofstream out(partial, std::ios::binary);
    out << first << std::flush;
    const Response doc = Send("GET", job + "/NextDocument");
    ASSERT_TRUE(doc.ContentPipe);
    EXPECT_FALSE(doc.ContentStream);
    EXPECT_EQ(doc.ContentType, "image/jpeg");
    EXPECT_EQ(Send("GET", job + "/NextDocument").ResponseNo, 503) << "one sender per job";
    std::string got;
    ASSERT_EQ(TakeUntil(*doc.ContentPipe, got, first.size()), Take::kData);
    EXPECT_EQ(got, first);
    if (end == End::kClientGoes) doc.ContentPipe->Abandon();
    out << rest << std::flush;
    out.close();
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    const fs::path file = folder_ / "page.jpg";
    if (end == End::kScanFails) {
      fs::remove(partial);
      endpoint_->ScanEnded({id, false, ""});
      EXPECT_EQ(TakeUntil(*doc.ContentPipe, got, SIZE_MAX), Take::kFailed);
      EXPECT_EQ(Send("GET", job + "/NextDocument").ResponseNo, 404);
      continue;
    }
    fs::rename(partial, file);
    endpoint_->ScanEnded({id, true, file.string()});
    if (end == End::kClientGoes) {
      // Asked again once the first sender has let go: the finished page, whole.
      Response again;
      while (!(again = Send("GET", job + "/NextDocument")).ContentStream) {
        ASSERT_EQ(again.ResponseNo, 503);
        std::this_thread::yield();
      }
      EXPECT_TRUE(again.ContentStream->ReadAll() == first + rest);
    } else {
      EXPECT_EQ(TakeUntil(*doc.ContentPipe, got, SIZE_MAX), Take::kEnd);
      EXPECT_TRUE(got == first + rest) << got.size();
    }
    EXPECT_FALSE(fs::exists(file)) << "removed once fetched";
    EXPECT_EQ(Send("GET", job + "/NextDocument").ResponseNo, 404);
    const std::string status = *Send("GET", "/eSCL/ScannerStatus").ContentText;
    EXPECT_NE(status.find("<pwg:JobState>Completed<"), std::string::npos) << status;
  }
}

TEST_F(EndpointTest, DeleteCancelsARunningJobAndDropsItsImage) {
  const std::string job = Post();
  EXPECT_EQ(Send("DELETE", job).ResponseNo, 200);
  EXPECT_EQ(cancelled_, std::vector<double>{1});
  const fs::path late = folder_ / "late.jpg";
  std::ofstream(late) << "x";
  endpoint_->ScanEnded({1, true, late.string()});
  EXPECT_FALSE(fs::exists(late));
  EXPECT_EQ(Send("GET", job + "/NextDocument").ResponseNo, 404);
  EXPECT_NE(Send("GET", "/eSCL/ScannerStatus").ContentText->find("<pwg:JobState>Canceled<"),
            std::string::npos);
  // A finished job's file goes with its DELETE too.
  const std::string second = Post();
  const fs::path file = Deliver(2);
  EXPECT_EQ(Send("DELETE", second).ResponseNo, 200);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(cancelled_.size(), 1u);
}

TEST_F(EndpointTest, ForgottenJobsTakeTheirFilesWith) {
  const std::string job = Post();
  const fs::path file = Deliver(1);
  endpoint_->SetForgetAfter(std::chrono::milliseconds(0));
  EXPECT_EQ(endpoint_->JobCountForTesting(), 0u);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Send("GET", job + "/NextDocument").ResponseNo, 404);
  // A job whose scan is still running is kept however old.
  Post();
  EXPECT_EQ(endpoint_->JobCountForTesting(), 1u);
}

TEST_F(EndpointTest, UnknownPathsJobsAndMethods) {
  struct Case {
    const char* method;
    const char* document;
    int status;
  };
  for (const Case& c :
       {Case{"GET", "/eSCL", 404}, Case{"GET", "/eSCL/Nothing", 404},
        Case{"GET", "/eSCL/ScanJobs/00000000-0000-4000-8000-000000000000/NextDocument", 404},
        Case{"DELETE", "/eSCL/ScanJobs/00000000-0000-4000-8000-000000000000", 404},
        Case{"GET", "/eSCL/ScanJobs/abc/ScanImageInfo", 404},
        Case{"POST", "/eSCL/ScannerCapabilities", 405}, Case{"GET", "/eSCL/ScanJobs", 405},
        Case{"HEAD", "/eSCL/ScanJobs/abc/NextDocument", 405}}) {
    EXPECT_EQ(Send(c.method, c.document).ResponseNo, c.status) << c.method << " " << c.document;
  }
  const Response caps = Send("GET", "/eSCL/ScannerCapabilities");
  EXPECT_EQ(caps.ContentType.substr(0, 8), "text/xml");
  EXPECT_NE(caps.ContentText->find("<scan:AdminURI>http://scan.local:8001/</scan:AdminURI>"),
            std::string::npos);
}

// Another address gets 404 for the job's document and its deletion, as for an unknown job, each
// attempt is a log line, and its ScannerStatus shows the scanner busy but no job it could name.
TEST_F(EndpointTest, AJobIsItsClientsAlone) {
  const std::string job = Post();
  const std::string other = "10.9.9.9";
  EXPECT_EQ(Send("GET", job + "/NextDocument", "", other).ResponseNo, 404);
  EXPECT_EQ(Send("DELETE", job, "", other).ResponseNo, 404);
  EXPECT_TRUE(cancelled_.empty()) << "the owner's scan goes on";
  const std::string theirs = *Send("GET", "/eSCL/ScannerStatus", "", other).ContentText;
  EXPECT_NE(theirs.find("<pwg:State>Processing<"), std::string::npos) << theirs;
  EXPECT_EQ(theirs.find("<scan:JobInfo>"), std::string::npos) << theirs;
  EXPECT_EQ(theirs.find(job.substr(job.rfind('/') + 1)), std::string::npos) << theirs;
  Deliver(1);
  EXPECT_EQ(Send("GET", job + "/NextDocument", "", other).ResponseNo, 404);
  const std::string mine = *Send("GET", "/eSCL/ScannerStatus").ContentText;
  EXPECT_NE(mine.find("<pwg:JobUri>" + job + "<"), std::string::npos) << mine;
  const Response doc = Send("GET", job + "/NextDocument");
  ASSERT_TRUE(doc.ContentStream);
  EXPECT_EQ(doc.ContentStream->ReadAll(), JpegBytes());
  std::vector<std::string> refusals;
  for (const std::string& line : Log()) {
    if (line.find("another client") != std::string::npos) refusals.push_back(line);
  }
  EXPECT_EQ(refusals, (std::vector<std::string>{
                          "eSCL job of another client refused (its document)... 10.9.9.9",
                          "eSCL job of another client refused (its deletion)... 10.9.9.9",
                          "eSCL job of another client refused (its document)... 10.9.9.9"}));
}

// Beyond the bound per address and in all, NextDocument is 503 with Retry-After at once instead
// of one more waiting request; the waiting ones still get their answer.
TEST_F(EndpointTest, WaitingRequestsAreBoundedPerAddressAndInAll) {
  endpoint_->SetWaitLimits(2, 3);
  const std::string a = Post("", "10.0.0.1");
  {
    std::lock_guard lock(mu_);
    busy_ = false;  // the stand-in lets a second scan run, so that two jobs wait at once
  }
  const std::string b = Post("", "10.0.0.2");
  std::vector<Response> waited(3);
  std::vector<std::thread> clients;
  clients.emplace_back([&] { waited[0] = Send("GET", a + "/NextDocument", "", "10.0.0.1"); });
  clients.emplace_back([&] { waited[1] = Send("GET", a + "/NextDocument", "", "10.0.0.1"); });
  UntilWaiting(2);
  const Response third = Send("GET", a + "/NextDocument", "", "10.0.0.1");
  EXPECT_EQ(third.ResponseNo, 503) << "a third from one address";
  EXPECT_FALSE(Header(third, "Retry-After").empty());
  clients.emplace_back([&] { waited[2] = Send("GET", b + "/NextDocument", "", "10.0.0.2"); });
  UntilWaiting(3);
  const Response over = Send("GET", b + "/NextDocument", "", "10.0.0.2");
  EXPECT_EQ(over.ResponseNo, 503) << "a fourth in all";
  EXPECT_FALSE(Header(over, "Retry-After").empty());
  Deliver(1);
  Deliver(2);
  for (std::thread& t : clients) t.join();
  // One of a's two waiters takes the page, the other learns there is no further one.
  const int fetched = (waited[0].ContentStream ? 1 : 0) + (waited[1].ContentStream ? 1 : 0);
  EXPECT_EQ(fetched, 1);
  EXPECT_TRUE(waited[0].ContentStream || waited[0].ResponseNo == 404);
  EXPECT_TRUE(waited[1].ContentStream || waited[1].ResponseNo == 404);
  EXPECT_TRUE(waited[2].ContentStream);
  EXPECT_EQ(endpoint_->WaitingForTesting(), 0u);
  // The slots are free again.
  endpoint_->SetDocumentWait(std::chrono::milliseconds(1));
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  const std::string c = Post("", "10.0.0.1");
  EXPECT_EQ(Send("GET", c + "/NextDocument", "", "10.0.0.1").ResponseNo, 503);
}

// ScannerStatus lists a client's newest jobs, newest first, up to its bound; the endpoint
// remembers a bounded number of ended jobs, and forgetting one removes its file.
TEST_F(EndpointTest, StatusAndMemoryOfJobsAreBounded) {
  std::vector<std::string> jobs;
  std::vector<fs::path> files;
  for (int i = 1; i <= static_cast<int>(kMaxJobs) + 5; ++i) {
    jobs.push_back(Post());
    files.push_back(Deliver(i));
  }
  const std::string status = *Send("GET", "/eSCL/ScannerStatus").ContentText;
  std::size_t listed = 0;
  for (std::size_t at = status.find("<scan:JobInfo>"); at != std::string::npos;
       at = status.find("<scan:JobInfo>", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, kStatusJobs);
  EXPECT_LT(status.find(jobs.back() + "<"), status.find(jobs[jobs.size() - 2] + "<"));
  EXPECT_EQ(endpoint_->JobCountForTesting(), kMaxJobs);
  EXPECT_FALSE(fs::exists(files.front())) << "a forgotten job's document goes with it";
  EXPECT_TRUE(fs::exists(files.back()));
  EXPECT_EQ(Send("GET", jobs.front() + "/NextDocument").ResponseNo, 404);
}

TEST_F(EndpointTest, ServesTheIconFromItsFolder) {
  EXPECT_EQ(Send("GET", "/eSCL/icon-128.png").ResponseNo, 404) << "no folder set";
  const fs::path icons = folder_ / "icons";
  fs::create_directories(icons);
  std::ofstream(icons / "quillet-128.png", std::ios::binary) << "\x89PNG";
  endpoint_->SetIconFolder(icons);
  const Response icon = Send("GET", "/eSCL/icon-128.png");
  EXPECT_EQ(icon.ContentType, "image/png");
  ASSERT_TRUE(icon.ContentStream);
  EXPECT_EQ(icon.ContentStream->ReadAll(), "\x89PNG");
  EXPECT_EQ(Send("GET", "/eSCL/icon-256.png").ResponseNo, 404) << "a size whose file is missing";
  EXPECT_EQ(Send("POST", "/eSCL/icon-128.png").ResponseNo, 405);
}

// The service's UUID is the version-5 UUID of its name in the URL namespace (Python's
// uuid.uuid5(uuid.NAMESPACE_URL, ...) gives the same); a job's is random, version 4.
TEST(ServiceUuid, IsTheNameBasedUuidAndJobsGetRandomOnes) {
  EXPECT_EQ(ServiceUuid("3d1219c7c4c5404aaa1f6d2a48adfda4"),
            "3b8bf042-64cd-550d-9418-1adc6a2f2fd8");
  EXPECT_NE(ServiceUuid("3d1219c7c4c5404aaa1f6d2a48adfda5"),
            ServiceUuid("3d1219c7c4c5404aaa1f6d2a48adfda4"));
  const std::string job = RandomUuid();
  EXPECT_TRUE(std::regex_match(
      job, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << job;
  EXPECT_NE(RandomUuid(), job);
}

// The job's region reaches the scanner as a frame in inches, offsets kept, without going
// through text (which the service's locale would have formatted).
TEST(RequestFromSettings, IsTheRegionInInchesWithItsModeAndResolution) {
  const ScanRequest r = RequestFromSettings(ScanSettings{30, 60, 600, 300, true, 150, false});
  ASSERT_TRUE(r.frame.inches);
  EXPECT_DOUBLE_EQ(r.frame.inches->left, 0.1);
  EXPECT_DOUBLE_EQ(r.frame.inches->top, 0.2);
  EXPECT_DOUBLE_EQ(r.frame.inches->right, 2.1);
  EXPECT_DOUBLE_EQ(r.frame.inches->bottom, 1.2);
  EXPECT_EQ(r.mode, ColourMode::kGrey);
  EXPECT_EQ(r.resolution, 150);
  EXPECT_EQ(r.origin, ScanOrigin::kEscl);
  EXPECT_EQ(RequestFromSettings(ScanSettings{0, 0, 300, 300, false, 300, false}).mode,
            ColourMode::kColour);
}

}  // namespace
}  // namespace quillet::escl
