// Driverless scanning against the installed service: the eSCL endpoint through HTTP with the
// virtual scanner, one scan at a time across eSCL and the browser's commands.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <pugixml.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/e2e.h"
#include "tests/support/jpeg_header.h"

namespace quillet::e2e {
namespace {

namespace fs = std::filesystem;
using quillet::testing::ReadJpegHeader;

constexpr char kVirtualProduct[] = "Quillet Virtual Scanner";

std::string Settings(const std::string& inner) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:Version>2.0</pwg:Version>)" +
         inner + "</scan:ScanSettings>";
}

// A region in 1/300 inch, a colour mode, a resolution and a format.
std::string Job(int x, int y, int w, int h, const std::string& mode, int dpi,
                const std::string& format = "image/jpeg") {
  return Settings(
      "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>"
      "escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits><pwg:XOffset>" +
      std::to_string(x) + "</pwg:XOffset><pwg:YOffset>" + std::to_string(y) +
      "</pwg:YOffset><pwg:Width>" + std::to_string(w) + "</pwg:Width><pwg:Height>" +
      std::to_string(h) +
      "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>"
      "<pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>" +
      mode + "</scan:ColorMode><scan:DocumentFormatExt>" + format +
      "</scan:DocumentFormatExt><scan:XResolution>" + std::to_string(dpi) +
      "</scan:XResolution><scan:YResolution>" + std::to_string(dpi) + "</scan:YResolution>");
}

bool Contains(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& l : lines) {
    if (l == wanted) return true;
  }
  return false;
}

class EsclThroughHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Machine::TwainAvailable()) GTEST_SKIP() << "this installation has no TWAIN";
    port_ = m_.PrepareScanService();
  }

  void Start(const std::vector<std::string>& config = {}) {
    m_.AddVirtualScanner("a", config);
    m_.SetSetting("Scanner", kVirtualProduct);
    m_.InstallService();
    m_.StartService();
    ASSERT_TRUE(m_.WaitForLogMessage("Server started")) << Dump();
  }

  HttpReply Send(const std::string& method, const std::string& target,
                 const std::string& body = {}) {
    const auto reply = HttpRequest(port_, method, target, body, 90s);
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(HttpReply{});
  }

  // POST ScanJobs expecting 201; the job's path. Its Location is absolute, on the host the
  // request named.
  std::string Post(const std::string& settings) {
    const HttpReply r = Send("POST", "/eSCL/ScanJobs", settings);
    EXPECT_EQ(r.status, 201) << r.headers << Dump();
    EXPECT_EQ(r.body, "");
    const std::string location = HeaderValue(r, "Location");
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    EXPECT_TRUE(std::regex_match(location,
                                 std::regex(origin + "/eSCL/ScanJobs/[0-9a-f]{8}(-[0-9a-f]{4}){3}-"
                                                     "[0-9a-f]{12}")))
        << location;
    return location.starts_with(origin) ? location.substr(origin.size()) : location;
  }

  HttpReply SendFrom(const std::string& ip, const std::string& method, const std::string& target,
                     const std::string& body = {}) {
    const auto reply = HttpRequestFrom(ip, port_, method, target, body, 90s);
    EXPECT_TRUE(reply.has_value()) << ip << " " << method << " " << target;
    return reply.value_or(HttpReply{});
  }

  // NextDocument until it is no longer 503 (the scan still running).
  HttpReply NextDocument(const std::string& job) {
    HttpReply r;
    WaitFor(
        [&] {
          r = Send("GET", job + "/NextDocument");
          return r.status != 503;
        },
        90s);
    return r;
  }

  std::string Command(const std::string& query) { return Send("GET", "/cmd?" + query).body; }

  std::string Status() { return Send("GET", "/eSCL/ScannerStatus").body; }

  std::vector<fs::path> EsclFiles() const {
    std::vector<fs::path> out;
    const fs::path dir = m_.program_folder() / "escl";
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }

  std::string Dump() const { return m_.LogsText(); }

  Machine m_;
  std::uint16_t port_ = 0;
};

// The capabilities say what GETPAR says: the page size in 1/300 inch and the same resolutions,
// discrete; the UUID is the same after a restart.
TEST_F(EsclThroughHttp, CapabilitiesMatchTheCapabilityReport) {
  Start({"physical_width=8.5", "physical_height=11", "resolutions=enumeration",
         "resolution_list=100,200,300"});
  const HttpReply caps = Send("GET", "/eSCL/ScannerCapabilities");
  ASSERT_EQ(caps.status, 200) << Dump();
  EXPECT_EQ(HeaderValue(caps, "Content-Type"), "text/xml; charset=utf-8");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(caps.body.c_str())) << caps.body;
  const pugi::xml_node root = doc.child("scan:ScannerCapabilities");
  ASSERT_TRUE(root) << caps.body;
  EXPECT_STREQ(root.child_value("pwg:MakeAndModel"), kVirtualProduct);
  EXPECT_STREQ(root.child_value("scan:AdminURI"),
               ("http://127.0.0.1:" + std::to_string(port_) + "/").c_str());
  const std::string uuid = root.child_value("scan:UUID");
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")))
      << uuid;
  const pugi::xml_node platen = root.child("scan:Platen").child("scan:PlatenInputCaps");
  EXPECT_STREQ(platen.child_value("scan:MaxWidth"), "2550");
  EXPECT_STREQ(platen.child_value("scan:MaxHeight"), "3300");
  std::vector<std::string> resolutions;
  for (const auto& n : doc.select_nodes("//scan:DiscreteResolution/scan:XResolution")) {
    resolutions.push_back(n.node().child_value());
  }
  EXPECT_EQ(resolutions, (std::vector<std::string>{"100", "200", "300"}));
  EXPECT_EQ(Command("GETPAR"),
            R"j({ "res":"1","scanner":"Front desk (Quillet Virtual Scanner)","width":"8.5",)j"
            R"j("height":"11","resolutions":["100.0","200.0","300.0"]})j");

  m_.StopService();
  m_.StartService();
  ASSERT_TRUE(m_.WaitForLogMessage("Server started")) << Dump();
  const HttpReply again = Send("GET", "/eSCL/ScannerCapabilities");
  EXPECT_NE(again.body.find("<scan:UUID>" + uuid + "</scan:UUID>"), std::string::npos);
}

// A job from POST to the 404 after its page, in colour and grey, as JPEG and PDF: the pixel
// size is the area at the resolution, the files are gone once fetched, the log has the job's lines.
TEST_F(EsclThroughHttp, JobsFromPostToTheirLastPage) {
  Start();
  struct Case {
    const char* mode;
    int dpi;
    const char* format;
    int width, height;  // pixels
    int components;     // a grey job's JPEG has one
  };
  for (const Case& c : {Case{"RGB24", 75, "image/jpeg", 150, 75, 3},
                        Case{"Grayscale8", 150, "image/jpeg", 300, 150, 1},
                        Case{"RGB24", 150, "application/pdf", 300, 150, 3},
                        Case{"Grayscale8", 75, "application/pdf", 150, 75, 1}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.dpi) + " " + c.format);
    const std::string job = Post(Job(0, 0, 600, 300, c.mode, c.dpi, c.format));
    const HttpReply page = NextDocument(job);
    ASSERT_EQ(page.status, 200) << Dump();
    EXPECT_EQ(HeaderValue(page, "Content-Type"), c.format);
    std::string jpeg = page.body;
    if (std::string(c.format) == "application/pdf") {
      ASSERT_TRUE(page.body.starts_with("%PDF-"));
      EXPECT_NE(page.body.find("/MediaBox [0 0 144 72]"), std::string::npos) << "2 x 1 inches";
      const std::size_t start = page.body.find("stream\n\xFF\xD8");
      ASSERT_NE(start, std::string::npos);
      jpeg = page.body.substr(start + 7);
    }
    const auto h = ReadJpegHeader(jpeg);
    EXPECT_EQ(h.width, c.width);
    EXPECT_EQ(h.height, c.height);
    EXPECT_EQ(h.components, c.components);
    EXPECT_EQ(h.x_density, c.dpi) << "the browser's JPEG, finished the same way";
    EXPECT_EQ(Send("GET", job + "/NextDocument").status, 404);
    EXPECT_TRUE(EsclFiles().empty());
    const std::string status = Status();
    EXPECT_NE(status.find("<pwg:State>Idle</pwg:State>"), std::string::npos) << status;
    EXPECT_NE(status.find(job), std::string::npos) << status;
    EXPECT_EQ(Send("DELETE", job).status, 200);
  }
  const auto messages = m_.ActivityLogMessages();
  EXPECT_TRUE(Contains(messages, "eSCL scan started... 127.0.0.1")) << Dump();
  EXPECT_TRUE(Contains(messages, "eSCL scan complete... 127.0.0.1")) << Dump();
  // Nothing of the jobs ever stood in docroot.
  for (const char* sub : {"tmp", "temp"}) {
    EXPECT_TRUE(fs::is_empty(m_.program_folder() / "docroot" / sub)) << sub;
  }
}

// One scan at a time across both: a browser scan makes POST 503, an eSCL job makes STARTSCAN
// busy (its reply and line), DELETE ends the running job and frees the scanner.
// One scan at a time across both doors, in the order they asked: a job posted while the
// browser's scan runs waits its turn (its document not ready yet), and takes the scanner when
// that scan ends; a browser that does not ask for a place meanwhile gets the busy reply.
TEST_F(EsclThroughHttp, OneScanAtATimeAcrossEsclAndTheBrowser) {
  Start({"transfer=silent"});
  const std::string started = Command("STARTSCAN;75;0|0|1|1;COLOR");
  ASSERT_FALSE(JsonMember(started, "id").empty()) << started;
  const std::string job = Post(Job(0, 0, 300, 300, "RGB24", 75));
  EXPECT_NE(Status().find("<pwg:State>Processing</pwg:State>"), std::string::npos);
  // The job's turn comes when the browser's scan ends.
  Command("STARTTRANS");

  EXPECT_EQ(Command("STARTSCAN;75;0|0|1|1;COLOR"),
            R"({"res":"0","error":"Scan does not start...server is busy..."})");
  EXPECT_TRUE(m_.WaitForLogMessage("Scan does not start...server is busy... 127.0.0.1"));
  // STARTTRANS ends the browser's scan, not the job.
  Command("STARTTRANS");
  EXPECT_NE(Status().find("<pwg:State>Processing</pwg:State>"), std::string::npos);

  EXPECT_EQ(Send("DELETE", job).status, 200);
  EXPECT_TRUE(m_.WaitForLogMessage("eSCL scan cancelled... 127.0.0.1"));
  EXPECT_EQ(Send("GET", job + "/NextDocument").status, 404);
  EXPECT_NE(Status().find("<pwg:JobState>Canceled</pwg:JobState>"), std::string::npos);
  const std::string next = Command("STARTSCAN;75;0|0|1|1;COLOR");
  EXPECT_FALSE(JsonMember(next, "id").empty()) << next;
}

// Bad settings are 400 with nothing started; unknown jobs and paths are 404; no 409 anywhere.
TEST_F(EsclThroughHttp, RefusalsAndUnknownPaths) {
  Start();
  for (const std::string& body :
       {std::string("not xml"), Job(0, 0, 300, 300, "BlackAndWhite1", 75),
        Job(0, 0, 300, 300, "RGB24", 123), Job(0, 0, 300, 300, "RGB24", 75, "image/png")}) {
    EXPECT_EQ(Send("POST", "/eSCL/ScanJobs", body).status, 400) << body;
  }
  EXPECT_EQ(Status().find("<scan:JobInfo>"), std::string::npos);
  EXPECT_FALSE(Contains(m_.ActivityLogMessages(), "eSCL scan started... 127.0.0.1"));
  const std::string unknown = "/eSCL/ScanJobs/00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(Send("GET", unknown + "/NextDocument").status, 404);
  EXPECT_EQ(Send("DELETE", unknown).status, 404);
  EXPECT_EQ(Send("GET", "/eSCL/Anything").status, 404);
  EXPECT_EQ(Send("GET", "/eSCL").status, 404);
  // The page and the commands are as they were.
  EXPECT_EQ(Send("GET", "/").status, 200);
  EXPECT_TRUE(Command("GETPAR").starts_with(R"({ "res":"1")"));
}

// A scan that fails ends its job Aborted with a reason, NextDocument answers 404 (not a wait),
// the log has the failure with the client's address, and the scanner is free again.
TEST_F(EsclThroughHttp, AFailingScanEndsTheJobAborted) {
  Start({"transfer=fail"});
  const std::string job = Post(Job(0, 0, 300, 300, "RGB24", 75));
  EXPECT_EQ(NextDocument(job).status, 404) << Dump();
  const std::string status = Status();
  EXPECT_NE(status.find("<pwg:JobState>Aborted</pwg:JobState>"), std::string::npos) << status;
  EXPECT_NE(status.find("<pwg:JobStateReason>"), std::string::npos) << status;
  bool logged = false;
  for (const std::string& m : m_.ActivityLogMessages()) {
    logged |= m.starts_with("eSCL scan error") && m.ends_with("... 127.0.0.1");
  }
  EXPECT_TRUE(logged) << Dump();
  EXPECT_EQ(Send("POST", "/eSCL/ScanJobs", Job(0, 0, 300, 300, "RGB24", 75)).status, 201);
}

// ScanSettings in the shapes the operating systems' own clients send, and the minimal ones: each
// scans, with what it leaves out taken from the scanner's offer (the whole platen, colour, JPEG,
// 300 dpi where offered).
TEST_F(EsclThroughHttp, SettingsInTheShapesOfTheOsClients) {
  Start({"physical_width=2", "physical_height=1", "resolutions=enumeration",
         "resolution_list=75,150,300"});
  constexpr char kRegion[] =
      "<pwg:ScanRegions pwg:MustHonor=\"true\"><pwg:ScanRegion><pwg:ContentRegionUnits>"
      "escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits><pwg:XOffset>0</pwg:XOffset>"
      "<pwg:YOffset>0</pwg:YOffset><pwg:Width>300</pwg:Width><pwg:Height>150</pwg:Height>"
      "</pwg:ScanRegion></pwg:ScanRegions>";
  struct Case {
    const char* client;
    std::string settings;
    const char* type;
    int width, height, components;
  };
  const std::vector<Case> cases{
      // Windows 11's scan driver: the extended format element only, its own version and intent.
      {"Windows 11",
       R"(<?xml version="1.0" encoding="utf-8"?><scan:ScanSettings xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm" xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03"><pwg:Version>2.63</pwg:Version><scan:Intent>TextAndGraphic</scan:Intent>)" +
           std::string(kRegion) +
           "<pwg:InputSource>Platen</pwg:InputSource><scan:DocumentFormatExt>image/jpeg"
           "</scan:DocumentFormatExt><scan:XResolution>150</scan:XResolution><scan:YResolution>"
           "150</scan:YResolution><scan:ColorMode>Grayscale8</scan:ColorMode>"
           "</scan:ScanSettings>",
       "image/jpeg", 150, 75, 1},
      // macOS's Image Capture: both format elements, an intent, default namespaces.
      {"macOS",
       R"(<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:Version>2.6</pwg:Version><scan:Intent>Photo</scan:Intent>)" +
           std::string(kRegion) +
           "<scan:InputSource>Platen</scan:InputSource><scan:ColorMode>RGB24</scan:ColorMode>"
           "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat><scan:DocumentFormatExt>"
           "image/jpeg</scan:DocumentFormatExt><scan:XResolution>75</scan:XResolution>"
           "<scan:YResolution>75</scan:YResolution></scan:ScanSettings>",
       "image/jpeg", 75, 38, 3},
      // Android's Mopria Scan: a PDF.
      {"Mopria",
       Settings(std::string(kRegion) +
                "<pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode>"
                "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat><scan:XResolution>75"
                "</scan:XResolution><scan:YResolution>75</scan:YResolution>"),
       "application/pdf", 75, 38, 3},
      {"a resolution only", Settings("<scan:XResolution>75</scan:XResolution>"), "image/jpeg", 150,
       75, 3},
      {"nothing but the version", Settings(""), "image/jpeg", 600, 300, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    const std::string job = Post(c.settings);
    const HttpReply page = NextDocument(job);
    ASSERT_EQ(page.status, 200) << Dump();
    EXPECT_EQ(HeaderValue(page, "Content-Type"), c.type);
    std::string jpeg = page.body;
    if (std::string(c.type) == "application/pdf") {
      const std::size_t start = page.body.find("stream\n\xFF\xD8");
      ASSERT_NE(start, std::string::npos);
      jpeg = page.body.substr(start + 7);
    }
    const auto h = ReadJpegHeader(jpeg);
    EXPECT_EQ(h.width, c.width);
    EXPECT_EQ(h.height, c.height);
    EXPECT_EQ(h.components, c.components);
  }
}

// Another client, at another address, can neither fetch nor delete nor see a job: 404 as for an
// unknown job and a log line each time, while the job's own client gets its page.
TEST_F(EsclThroughHttp, AnotherClientCannotFetchDeleteOrSeeAJob) {
  Start();
  const std::string job = Post(Job(0, 0, 300, 300, "RGB24", 75));
  const std::string other = "127.0.0.2";
  EXPECT_EQ(SendFrom(other, "GET", job + "/NextDocument").status, 404);
  EXPECT_EQ(SendFrom(other, "DELETE", job).status, 404);
  const std::string theirs = SendFrom(other, "GET", "/eSCL/ScannerStatus").body;
  EXPECT_EQ(theirs.find("<scan:JobInfo>"), std::string::npos) << theirs;
  const HttpReply page = NextDocument(job);
  EXPECT_EQ(page.status, 200) << Dump();
  EXPECT_EQ(ReadJpegHeader(page.body).width, 75);
  EXPECT_NE(Status().find("<pwg:JobUri>" + job + "</pwg:JobUri>"), std::string::npos);
  const auto messages = m_.ActivityLogMessages();
  for (const char* what : {"its document", "its deletion"}) {
    EXPECT_TRUE(Contains(
        messages, std::string("eSCL job of another client refused (") + what + ")... 127.0.0.2"))
        << Dump();
  }
}

// 150 eSCL clients over three addresses ask for a running job's document, again at once after
// each 503, while the page and GETPAR are asked for from a fourth: every one of those is
// answered, and the job's own client gets its answer once the job ends. Prints GETPAR's times.
TEST_F(EsclThroughHttp, WaitingClientsLeaveThePageAndTheCommandsFree) {
  Start({"transfer=silent"});
  // GETPAR's times from the fourth address: quiet first, as the reference, then in the storm.
  auto getpar_times = [&] {
    std::vector<double> ms;
    for (int i = 0; i < 300; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto r = HttpRequestFrom("127.0.0.4", port_, "GET", "/cmd?GETPAR");
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      EXPECT_TRUE(r && r->status == 200 && r->body.starts_with(R"({ "res":"1")")) << Dump();
      if (i % 10 == 0) {
        const auto page = HttpRequestFrom("127.0.0.4", port_, "GET", "/");
        EXPECT_TRUE(page && page->status == 200);
      }
    }
    std::sort(ms.begin(), ms.end());
    return ms;
  };
  auto p99 = [](const std::vector<double>& ms) { return ms[(ms.size() * 99 + 99) / 100 - 1]; };
  const std::vector<double> quiet = getpar_times();
  const std::string job = Post(Job(0, 0, 300, 300, "RGB24", 75));
  std::atomic<int> unavailable{0}, refused{0}, other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 150; ++i) {
    const std::string ip = "127.0.0." + std::to_string(1 + i % 3);
    clients.emplace_back([&, ip] {
      for (;;) {
        const auto r = HttpRequestFrom(ip, port_, "GET", job + "/NextDocument", {}, 60s);
        if (r && r->status == 503 && !HeaderValue(*r, "Retry-After").empty()) {
          ++unavailable;
          continue;
        }
        (r && r->status == 404 ? refused : other)++;
        return;
      }
    });
  }
  EXPECT_TRUE(WaitFor([&] { return unavailable > 500 && refused == 100; }, 60s))
      << unavailable << " " << refused;
  const std::vector<double> storm = getpar_times();
  // The job ends: its client's waiting requests are answered, and every client learns it is gone.
  EXPECT_EQ(Send("DELETE", job).status, 200);
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(refused, 150);
  EXPECT_EQ(other, 0);
  std::printf(
      "GETPAR while 150 eSCL clients wait: p50 %.2f ms, p99 %.2f ms (%d 503s); quiet before: "
      "p50 %.2f ms, p99 %.2f ms\n",
      storm[storm.size() / 2], p99(storm), unavailable.load(), quiet[quiet.size() / 2], p99(quiet));
  RecordProperty("getpar_p99_ms", std::to_string(p99(storm)));
}

}  // namespace
}  // namespace quillet::e2e

namespace quillet::e2e {
namespace {

// The PNM header of scanimage's output: the type ("P5" grey, "P6" colour) and the size.
struct Pnm {
  std::string type;
  int width = 0, height = 0;
};
Pnm ReadPnm(const std::string& bytes) {
  Pnm p;
  std::istringstream in(bytes);
  in >> p.type;
  std::string token;
  auto next = [&] {
    while (in >> token) {
      if (token[0] != '#') return std::atoi(token.c_str());
      std::getline(in, token);
    }
    return 0;
  };
  p.width = next();
  p.height = next();
  return p;
}

// Debian's sane-airscan backend, driven by scanimage, as the real eSCL client: it lists the
// device, shows what the service offers, and scans areas in colour and grey.
class AirscanClient : public EsclThroughHttp {
 protected:
  void SetUp() override {
    EsclThroughHttp::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists("/usr/bin/scanimage") || !AirscanInstalled()) {
      GTEST_SKIP() << "scanimage or the sane-airscan backend is not installed";
    }
    config_ = m_.root() / "sane.d";
    fs::create_directories(config_);
    std::ofstream(config_ / "dll.conf") << "airscan\n";
    WriteAirscanConf("");
    airscan_version_ = e2e::Run({"/usr/bin/dpkg-query", "-W", "-f=${Version}", "sane-airscan"}).out;
  }

  // The backend's configuration: our device only, and its trace into `trace_dir` when given.
  void WriteAirscanConf(const std::string& trace_dir) {
    std::ofstream conf(config_ / "airscan.conf");
    conf << "[devices]\n\"Quillet Test\" = http://127.0.0.1:" << port_
         << "/eSCL, eSCL\n\n[options]\ndiscovery = disable\n";
    if (!trace_dir.empty()) conf << "\n[debug]\ntrace = " << trace_dir << "\n";
  }

  static bool AirscanInstalled() {
    for (const char* dir :
         {"/usr/lib/x86_64-linux-gnu/sane", "/usr/lib/aarch64-linux-gnu/sane", "/usr/lib/sane"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().filename().string().starts_with("libsane-airscan.so")) return true;
      }
    }
    return false;
  }

  RunResult Scanimage(const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = 120s) {
    std::vector<std::string> argv{"/usr/bin/scanimage"};
    argv.insert(argv.end(), args.begin(), args.end());
    // A home of the test's own: the backend keeps nothing of ours elsewhere.
    return e2e::Run(argv, {"SANE_CONFIG_DIR=" + config_.string(), "HOME=" + m_.root().string()},
                    timeout);
  }

  // A scan of `width` x `height` pixels of `channels` bytes, written by scanimage into a file
  // (its output is the image: `out`), with the backend's trace beside it.
  RunResult Scan(const std::vector<std::string>& args, int width, int height, int channels) {
    const fs::path dir = m_.root() / ("scan" + std::to_string(++scans_));
    fs::create_directories(dir);
    WriteAirscanConf(dir.string());
    std::vector<std::string> argv = args;
    argv.insert(argv.end(), {"-o", (dir / "out.pnm").string()});
    RunResult r = Scanimage(argv, 20s);
    WriteAirscanConf("");
    std::ifstream image(dir / "out.pnm", std::ios::binary);
    r.out.assign(std::istreambuf_iterator<char>(image), std::istreambuf_iterator<char>());
    const Pnm pnm = ReadPnm(r.out);
    const bool whole = pnm.width == width && pnm.height == height &&
                       r.out.size() >= static_cast<std::size_t>(width) * height * channels;
    if (whole && r.err.find("[killed after the time-out]") != std::string::npos &&
        AirscanCloseRace(dir)) {
      std::printf(
          "sane-airscan %s hung in sane_close after its job had ended (its close race); "
          "the image was whole\n",
          airscan_version_.c_str());
      r.exit_code = 0;
    }
    return r;
  }

  // Work-around for a race in sane-airscan 0.99.27 (Debian 12's): closing the device while its
  // question for a second page is on its way requests a cancel; on a platen with a page in
  // hand that cancel is put off (DEVICE_STM_CANCEL_DELAYED), and when the client's loop handles
  // it only after the 404 and the DELETE that end the job, it moves the finished device from
  // DEVICE_STM_DONE back to the delayed state, where sane_close waits for ever. No answer of a
  // server avoids it: after any answer to a platen's second NextDocument the client deletes the
  // job and finishes; over loopback the answers come quickly enough for the client to lose its
  // race now and then. Only a run whose trace shows exactly that step, on that version, counts
  // as the whole scan it wrote.
  bool AirscanCloseRace(const fs::path& trace_dir) const {
    if (!airscan_version_.starts_with("0.99.27")) return false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(trace_dir, ec)) {
      if (e.path().extension() != ".log") continue;
      std::ifstream in(e.path());
      const std::string trace((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      if (trace.find("DEVICE_STM_DONE->DEVICE_STM_CANCEL_DELAYED") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // The service's scanner is SANE's test device through the SANE bridge; false without a bridge.
  bool StartWithSaneTestDevice() {
    m_.SetSystemEnvironment("SANE_CONFIG_DIR", SaneTestDeviceConfig(m_.root()).string());
    const RunResult added = m_.Tool("quillet-twain", {"add-sane"});
    if (added.exit_code != 0) return false;
    if (ChooseSaneBridgeSource(m_).empty()) return false;
    m_.StartService();
    return m_.WaitForLogMessage("Server started");
  }

  int scans_ = 0;
  std::string airscan_version_;
  fs::path config_;
};

constexpr char kDevice[] = "airscan:e0:Quillet Test";

TEST_F(AirscanClient, ListsShowsOptionsAndScansInColourAndGrey) {
  Start({"physical_width=8.5", "physical_height=11", "resolutions=enumeration",
         "resolution_list=75,150,300"});
  const RunResult list = Scanimage({"-L"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find(std::string("`") + kDevice + "'"), std::string::npos) << list.out;

  const RunResult options = Scanimage({"-d", kDevice, "-A"});
  ASSERT_EQ(options.exit_code, 0) << options.err << Dump();
  // The resolutions, the two modes and the platen's size (215.9 x 279.4 mm).
  EXPECT_NE(options.out.find("75|150|300dpi"), std::string::npos) << options.out;
  EXPECT_NE(options.out.find("Color|Gray"), std::string::npos) << options.out;
  EXPECT_NE(options.out.find("215.9mm"), std::string::npos) << options.out;
  EXPECT_NE(options.out.find("279.4mm"), std::string::npos) << options.out;

  struct Case {
    const char* mode;
    int dpi;
    const char* type;
  };
  for (const Case& c : {Case{"Color", 75, "P6"}, Case{"Gray", 75, "P5"}, Case{"Color", 150, "P6"},
                        Case{"Gray", 150, "P5"}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.dpi));
    // 2 x 1 inches from 1 inch left and half an inch down.
    const bool colour = std::string(c.type) == "P6";
    const RunResult scan =
        Scan({"-d", kDevice, "--mode", c.mode, "--resolution", std::to_string(c.dpi), "-l", "25.4",
              "-t", "12.7", "-x", "50.8", "-y", "25.4", "--format=pnm"},
             2 * c.dpi, c.dpi, colour ? 3 : 1);
    ASSERT_EQ(scan.exit_code, 0) << scan.err << Dump();
    const Pnm pnm = ReadPnm(scan.out);
    EXPECT_EQ(pnm.type, c.type);
    EXPECT_EQ(pnm.width, 2 * c.dpi);
    EXPECT_EQ(pnm.height, c.dpi);
  }
  const auto messages = m_.ActivityLogMessages();
  EXPECT_TRUE(Contains(messages, "eSCL scan started... 127.0.0.1")) << Dump();
  EXPECT_TRUE(EsclFiles().empty());
}

// SANE's own eSCL backend (`escl`, in libsane) as a second client: it reads the capabilities of
// the device it is pointed at and scans in colour and grey.
TEST_F(EsclThroughHttp, SanesEsclBackendScans) {
  const bool installed = fs::exists("/usr/lib/x86_64-linux-gnu/sane/libsane-escl.so.1") ||
                         fs::exists("/usr/lib/aarch64-linux-gnu/sane/libsane-escl.so.1");
  if (!fs::exists("/usr/bin/scanimage") || !installed) {
    GTEST_SKIP() << "scanimage or SANE's escl backend is not installed";
  }
  Start({"physical_width=8.5", "physical_height=11", "resolutions=enumeration",
         "resolution_list=75,150,300"});
  const fs::path config = m_.root() / "sane-escl.d";
  fs::create_directories(config);
  std::ofstream(config / "dll.conf") << "escl\n";
  std::ofstream(config / "escl.conf") << "device http://127.0.0.1:" << port_ << " Quillet\n";
  const std::string device = "escl:http://127.0.0.1:" + std::to_string(port_);
  // The backend decodes every JPEG into RGB frames, grey ones too.
  for (const auto& [mode, type] : {std::pair{"Color", "P6"}, std::pair{"Gray", "P6"}}) {
    SCOPED_TRACE(mode);
    const fs::path out = m_.root() / (std::string(mode) + ".pnm");
    const RunResult scan =
        e2e::Run({"/usr/bin/scanimage", "-d", device, "--mode", mode, "--resolution", "75", "-x",
                  "50.8", "-y", "25.4", "--format=pnm", "-o", out.string()},
                 {"SANE_CONFIG_DIR=" + config.string(), "HOME=" + m_.root().string()}, 120s);
    ASSERT_EQ(scan.exit_code, 0) << scan.err << Dump();
    std::ifstream in(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Pnm pnm = ReadPnm(bytes);
    EXPECT_EQ(pnm.type, type);
    EXPECT_EQ(pnm.width, 150);
    EXPECT_EQ(pnm.height, 75);
  }
  EXPECT_TRUE(Contains(m_.ActivityLogMessages(), "eSCL scan complete... 127.0.0.1")) << Dump();
}

// A job that sane-airscan posts while the browser's scan holds the scanner waits its turn in the
// one line (its NextDocument answered 503 meanwhile, as for a scan still running), and is
// scanned once the browser has taken its image.
TEST_F(AirscanClient, AJobPostedWhileTheBrowserScansWaitsItsTurn) {
  Start({"physical_width=8.5", "physical_height=11", "resolutions=enumeration",
         "resolution_list=75,150,300"});
  const std::string page = JsonMember(Command("STARTSCAN;75;0|0|1|1;COLOR"), "id");
  ASSERT_FALSE(page.empty());
  std::string page_reply;
  std::thread browser([&] {
    if (!m_.WaitForLogMessage("eSCL scan started... 127.0.0.1", 60s)) return;
    WaitFor(
        [&] {
          page_reply = Command("GETIMAGE;" + page);
          return JsonMember(page_reply, "res") != "0";
        },
        60s);
  });
  const RunResult scan = Scan({"-d", kDevice, "--mode", "Color", "--resolution", "75", "-x", "25.4",
                               "-y", "25.4", "--format=pnm"},
                              75, 75, 3);
  browser.join();
  ASSERT_EQ(scan.exit_code, 0) << scan.err << Dump();
  const Pnm pnm = ReadPnm(scan.out);
  EXPECT_EQ(pnm.width, 75);
  EXPECT_EQ(pnm.height, 75);
  EXPECT_FALSE(JsonMember(page_reply, "src").empty()) << page_reply;
  // The browser's image first, then the job's scan.
  const auto messages = m_.ActivityLogMessages();
  const auto handed_out =
      std::find(messages.begin(), messages.end(), "Image retrieved by client... 127.0.0.1");
  const auto job_done =
      std::find(messages.begin(), messages.end(), "eSCL scan complete... 127.0.0.1");
  EXPECT_TRUE(handed_out < job_done && job_done != messages.end()) << Dump();
}

// Interrupting scanimage mid-scan cancels its job: the scanner is free for the browser again.
TEST_F(AirscanClient, InterruptingAScanEndsTheJob) {
  Start({"transfer=silent"});
  BackgroundProcess scan(
      {"/usr/bin/scanimage", "-d", kDevice, "--format=pnm", "-o", (m_.root() / "out.pnm").string()},
      {"SANE_CONFIG_DIR=" + config_.string(), "HOME=" + m_.root().string()});
  ASSERT_TRUE(m_.WaitForLogMessage("eSCL scan started... 127.0.0.1", 60s)) << Dump();
  scan.Signal(SIGINT);
  EXPECT_TRUE(scan.Wait(60s).has_value());
  EXPECT_TRUE(m_.WaitForLogMessage("eSCL scan cancelled... 127.0.0.1", 30s)) << Dump();
  EXPECT_NE(Status().find("<pwg:JobState>Canceled</pwg:JobState>"), std::string::npos);
  const std::string next = Command("STARTSCAN;75;0|0|1|1;COLOR");
  EXPECT_FALSE(JsonMember(next, "id").empty()) << next;
}

}  // namespace
}  // namespace quillet::e2e

namespace quillet::e2e {
namespace {

// The number the virtual scanner's feeder draws on a page (black squares a fifth of an inch
// wide, along the top edge), counted in the row 0.2 inch down of a colour PNM at `dpi`.
int PnmPageMark(const std::string& bytes, int dpi) {
  const Pnm pnm = ReadPnm(bytes);
  // The header is four tokens, the last followed by one whitespace byte.
  std::size_t at = 0;
  for (int tokens = 0; tokens < 4 && at < bytes.size();) {
    while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
    while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
    ++tokens;
  }
  const std::size_t row = at + 1 + static_cast<std::size_t>(dpi / 5) * pnm.width * 3;
  if (pnm.type != "P6" || row + pnm.width * 3 > bytes.size()) return -1;
  int marks = 0, run = 0;
  for (int x = 0; x < pnm.width; ++x) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + row + 3 * x);
    const bool black = p[0] < 48 && p[1] < 48 && p[2] < 48;
    run = black ? run + 1 : 0;
    if (run == dpi / 10) ++marks;
  }
  return marks;
}

// sane-airscan's batch from the feeder: every page of the stack arrives, in order and whole,
// simplex and duplex, and a jam keeps the pages before it and says so.
TEST_F(AirscanClient, FeederBatchesGiveEveryPageInOrder) {
  struct Case {
    const char* name;
    const char* feeder;
    int sheets;
    int fault_at;  // a jam at this image; 0 for none
    const char* source;
    int pages;
  };
  const Case cases[] = {
      {"simplex", "simplex", 3, 0, "ADF", 3},
      {"duplex", "duplex", 2, 0, "ADF Duplex", 4},
      {"jam at 4", "simplex", 10, 4, "ADF", 3},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      m_.StopService();
      m_.Tool("quillet-twain", {"remove", "a"});
    }
    std::vector<std::string> config = {"physical_width=8.5",
                                       "physical_height=11",
                                       "resolutions=enumeration",
                                       "resolution_list=75,150,300",
                                       std::string("feeder=") + c.feeder,
                                       "sheets=" + std::to_string(c.sheets)};
    if (c.fault_at > 0) {
      config.push_back("fault=jam");
      config.push_back("fault_at=" + std::to_string(c.fault_at));
    }
    if (first) {
      Start(config);
    } else {
      m_.AddVirtualScanner("a", config);
      m_.StartService();
      ASSERT_TRUE(m_.WaitForLogMessage("Server started")) << Dump();
    }
    first = false;
    const fs::path dir = m_.root() / (std::string("batch-") + c.feeder + std::to_string(c.sheets));
    fs::create_directories(dir);
    const RunResult scan = Scanimage({"-d", kDevice, "--source", c.source, "--mode", "Color",
                                      "--resolution", "75", "-x", "215.9", "-y", "25.4",
                                      "--format=pnm", "--batch=" + (dir / "p%d.pnm").string()});
    if (c.fault_at > 0) {
      EXPECT_NE(scan.exit_code, 0) << scan.err;
      EXPECT_NE(scan.err.find("jam"), std::string::npos) << scan.err;
    } else {
      EXPECT_EQ(scan.exit_code, 0) << scan.err << Dump();
    }
    for (int i = 1; i <= c.pages + 1; ++i) {
      const fs::path file = dir / ("p" + std::to_string(i) + ".pnm");
      if (i == c.pages + 1) {
        EXPECT_FALSE(fs::exists(file)) << "no page beyond the stack";
        break;
      }
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      const Pnm pnm = ReadPnm(bytes);
      EXPECT_NEAR(pnm.width, 638, 1) << file;  // 215.9 mm as the client rounds it
      EXPECT_EQ(pnm.height, 75) << file;
      EXPECT_EQ(PnmPageMark(bytes, 75), i) << file;
    }
    EXPECT_TRUE(EsclFiles().empty());
    // The scanner is free again.
    EXPECT_TRUE(Command("STARTSCAN;75;0|0|1|1;COLOR").starts_with(R"({"res":"1")"));
    Command("STARTTRANS");
  }
}

// Real programs at both ends: the service scans SANE's test device through the SANE bridge from
// its feeder (empty after ten sheets), and sane-airscan takes the whole stack from the service's
// feeder over eSCL: ten pages, in the order the client numbers them, each the size asked for,
// and none beyond. Then the same stack from the query commands, whose list of pages only ever
// grows at its end. (The test device feeds one side only and cannot jam at a given sheet: the
// duplex and jam batches above use the virtual scanner's stack.)
TEST_F(AirscanClient, TheSaneTestDevicesFeederThroughTheBridgeGivesTenPages) {
  if (!StartWithSaneTestDevice()) GTEST_SKIP() << "no SANE bridge or test device";
  const fs::path dir = m_.root() / "sane-batch";
  fs::create_directories(dir);
  const RunResult scan =
      Scanimage({"-d", kDevice, "--source", "ADF", "--mode", "Color", "--resolution", "75", "-x",
                 "50.8", "-y", "25.4", "--format=pnm", "--batch=" + (dir / "p%d.pnm").string()});
  EXPECT_EQ(scan.exit_code, 0) << scan.err << Dump();
  for (int i = 1; i <= 11; ++i) {
    const fs::path file = dir / ("p" + std::to_string(i) + ".pnm");
    if (i == 11) {
      EXPECT_FALSE(fs::exists(file)) << "no page beyond the stack";
      break;
    }
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Pnm pnm = ReadPnm(bytes);
    EXPECT_EQ(pnm.type, "P6") << file;
    EXPECT_NEAR(pnm.width, 150, 2) << file;  // 2 x 1 inches at 75 dpi, as the device rounds
    EXPECT_NEAR(pnm.height, 75, 2) << file;
    EXPECT_GE(bytes.size(), static_cast<std::size_t>(pnm.width) * pnm.height * 3) << file;
  }
  EXPECT_TRUE(EsclFiles().empty());
  EXPECT_NE(Status().find("<scan:AdfState>ScannerAdfEmpty</scan:AdfState>"), std::string::npos);

  const std::string id = JsonMember(Command("STARTSCAN;75;0|0|2|1;COLOR;FEEDER"), "id");
  ASSERT_FALSE(id.empty()) << Dump();
  std::string reply, before;
  ASSERT_TRUE(WaitFor(
      [&] {
        reply = Command("GETIMAGE;" + id);
        std::smatch m;
        if (std::regex_search(reply, m, std::regex(R"("images":\[([^\]]*)\])"))) {
          const std::string list = m[1];
          EXPECT_TRUE(list.starts_with(before)) << before << " then " << list;
          before = list;
        }
        return !JsonMember(reply, "ended").empty();
      },
      90s))
      << reply << Dump();
  EXPECT_EQ(JsonMember(reply, "ended"), "empty") << reply;
  EXPECT_EQ(JsonMember(reply, "pages"), "10") << reply;
  const std::regex item("\"(tmp/[^\"]*)\"");
  int pages = 0;
  for (auto it = std::sregex_iterator(before.begin(), before.end(), item);
       it != std::sregex_iterator(); ++it) {
    const HttpReply image = Send("GET", "/" + (*it)[1].str());
    ASSERT_EQ(image.status, 200);
    const quillet::testing::JpegHeader h = ReadJpegHeader(image.body);
    EXPECT_NEAR(h.width, 150, 2);
    EXPECT_NEAR(h.height, 75, 2);
    ++pages;
  }
  EXPECT_EQ(pages, 10);
}

}  // namespace
}  // namespace quillet::e2e

namespace quillet::e2e {
namespace {

// A feeder job in PDF is one PDF of every page of the stack (poppler counts them); its
// ScannerStatus tells the images completed and, after the batch, that the feeder is empty.
TEST_F(EsclThroughHttp, AFeederPdfJobIsOneDocumentOfEveryPage) {
  Start({"feeder=duplex", "sheets=2"});
  const std::string caps = Send("GET", "/eSCL/ScannerCapabilities").body;
  EXPECT_NE(caps.find("<scan:AdfSimplexInputCaps>"), std::string::npos) << caps;
  EXPECT_NE(caps.find("<scan:AdfDuplexInputCaps>"), std::string::npos) << caps;
  EXPECT_NE(caps.find("<scan:AdfOption>Duplex</scan:AdfOption>"), std::string::npos) << caps;

  std::string settings = Job(0, 0, 600, 300, "RGB24", 75, "application/pdf");
  settings.replace(settings.find("Platen"), 6, "Feeder");
  settings.replace(settings.find("<scan:ColorMode>"), 0, "<scan:Duplex>true</scan:Duplex>");
  const std::string job = Post(settings);
  const HttpReply pdf = NextDocument(job);
  ASSERT_EQ(pdf.status, 200) << Dump();
  EXPECT_EQ(HeaderValue(pdf, "Content-Type"), "application/pdf");
  EXPECT_EQ(Send("GET", job + "/NextDocument").status, 404) << "the feeder is done";
  const fs::path file = m_.root() / "batch.pdf";
  std::ofstream(file, std::ios::binary) << pdf.body;
  if (fs::exists("/usr/bin/pdfinfo")) {
    const RunResult info = e2e::Run({"/usr/bin/pdfinfo", file.string()});
    EXPECT_NE(info.out.find("Pages:           4"), std::string::npos) << info.out << info.err;
  } else {
    EXPECT_NE(pdf.body.find("/Count 4"), std::string::npos);
  }
  const std::string status = Status();
  EXPECT_NE(status.find("<scan:AdfState>ScannerAdfEmpty</scan:AdfState>"), std::string::npos)
      << status;
  EXPECT_NE(status.find("<pwg:ImagesCompleted>4</pwg:ImagesCompleted>"), std::string::npos)
      << status;
  EXPECT_NE(status.find("<pwg:JobState>Completed</pwg:JobState>"), std::string::npos) << status;
  EXPECT_TRUE(EsclFiles().empty());
}

// A batch started from the scan page leaves the feeder as eSCL clients see it too.
TEST_F(EsclThroughHttp, AdfStateFollowsABatchFromThePage) {
  Start({"feeder=simplex", "sheets=6", "fault=jam", "fault_at=3"});
  EXPECT_NE(Status().find("<scan:AdfState>ScannerAdfLoaded</scan:AdfState>"), std::string::npos);
  const std::string id = JsonMember(Command("STARTSCAN;75;0|0|1|1;COLOR;FEEDER"), "id");
  ASSERT_FALSE(id.empty()) << Dump();
  std::string reply;
  ASSERT_TRUE(WaitFor(
      [&] {
        reply = Command("GETIMAGE;" + id);
        return reply.find(R"("ended":"jam")") != std::string::npos;
      },
      90s))
      << reply << Dump();
  const std::string status = Status();
  EXPECT_NE(status.find("<scan:AdfState>ScannerAdfJam</scan:AdfState>"), std::string::npos)
      << status;
}

}  // namespace
}  // namespace quillet::e2e
