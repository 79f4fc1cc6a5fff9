// Driverless scanning against the installed service: the eSCL endpoint through HTTP with the
// virtual scanner, one scan at a time across eSCL and the browser's commands.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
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

  // POST ScanJobs expecting 201; the job's path.
  std::string Post(const std::string& settings) {
    const HttpReply r = Send("POST", "/eSCL/ScanJobs", settings);
    EXPECT_EQ(r.status, 201) << r.headers << Dump();
    EXPECT_EQ(r.body, "");
    const std::string location = HeaderValue(r, "Location");
    EXPECT_TRUE(std::regex_match(location, std::regex("/eSCL/ScanJobs/[0-9a-f-]{36}"))) << location;
    return location;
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
  };
  for (const Case& c :
       {Case{"RGB24", 75, "image/jpeg", 150, 75}, Case{"Grayscale8", 150, "image/jpeg", 300, 150},
        Case{"RGB24", 150, "application/pdf", 300, 150}}) {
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
    std::ofstream(config_ / "airscan.conf")
        << "[devices]\n\"Quillet Test\" = http://127.0.0.1:" << port_
        << "/eSCL, eSCL\n\n[options]\ndiscovery = disable\n";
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

  // A scan of `width` x `height` pixels of `channels` bytes. sane-airscan can hang in its
  // sane_close when the device is closed while its question for a next page is still on its
  // way: its trace then shows the job done, the NextDocument answered 404 and the DELETE 200,
  // and the job waiting in DEVICE_STM_CANCEL_DELAYED for a cancel that never comes. The image
  // is whole on the output by then. Such a run, and only such a run, is tried again.
  RunResult Scan(const std::vector<std::string>& args, int width, int height, int channels) {
    RunResult r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      r = Scanimage(args, 20s);
      const Pnm pnm = ReadPnm(r.out);
      const bool whole = pnm.width == width && pnm.height == height &&
                         r.out.size() >= static_cast<std::size_t>(width) * height * channels;
      if (!(whole && r.err.find("[killed after the time-out]") != std::string::npos)) break;
    }
    return r;
  }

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
