// Whole scans through HTTP against the installed service: STARTSCAN, GETIMAGE until complete, the
// download of the JPEG, STARTTRANS; with the virtual scanner in its transfer modes, a scan that
// fails, and a SANE test device behind the SANE bridge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/activity_log.h"
#include "platform/unique_fd.h"
#include "tests/e2e/support/e2e.h"
#include "tests/support/jpeg_header.h"

namespace quillet::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kVirtualProduct[] = "Quillet Virtual Scanner";
constexpr char kEmptyReply[] = "<HTML><BODY><B>200 OK</B></BODY></HTML>";

using quillet::testing::JpegHeader;
using quillet::testing::ReadJpegHeader;

// Whether `lines` holds `wanted` in this order (other lines between them allowed).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  std::size_t next = 0;
  for (const std::string& line : lines) {
    if (next < wanted.size() && line == wanted[next]) ++next;
  }
  return next == wanted.size();
}

class ScanThroughHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Machine::TwainAvailable()) GTEST_SKIP() << "this installation has no TWAIN";
    port_ = m_.PrepareScanService();
  }

  void StartWith(const std::string& product) {
    m_.SetSetting("Scanner", product);
    if (!installed_) m_.InstallService();
    installed_ = true;
    m_.StartService();
    ASSERT_TRUE(m_.WaitForLogMessage("Server started")) << Dump();
  }

  std::string Command(const std::string& query) {
    const auto reply = HttpGet(port_, "/cmd?" + query);
    EXPECT_TRUE(reply.has_value()) << query;
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200) << query;
    return reply->body;
  }

  // GETIMAGE until the reply is no longer "wait"; returns that reply.
  std::string AwaitImage(const std::string& id) {
    const std::string wait = R"({"res":"0","error":"Wait...scanning is not complete..."})";
    std::string reply;
    WaitFor(
        [&] {
          reply = Command("GETIMAGE;" + id);
          return reply != wait;
        },
        60s);
    return reply;
  }

  std::string Dump() const { return m_.LogsText(); }

  // Gives the table case its own virtual scanner "a"; an earlier case's service is stopped first.
  void ReplaceVirtualScanner(const std::vector<std::string>& config, bool& first) {
    if (!first) m_.StopService();
    first = false;
    m_.Tool("quillet-twain", {"remove", "a"});
    m_.AddVirtualScanner("a", config);
  }

  std::vector<fs::path> Bitmaps() const {
    std::vector<fs::path> out;
    for (const char* sub : {"tmp", "temp"}) {
      const fs::path dir = m_.program_folder() / "docroot" / sub;
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".bmp") out.push_back(e.path());
      }
    }
    return out;
  }

  // One scan from STARTSCAN to STARTTRANS; returns the downloaded JPEG.
  std::string ScanAndDownload(const std::string& resolution, const std::string& area,
                              const std::string& mode, const std::string& folder) {
    const std::string started = Command("STARTSCAN;" + resolution + ";" + area + ";" + mode);
    EXPECT_TRUE(started.starts_with(R"({"res":"1","error":"Started...Work in progress...","id":")"))
        << started;
    const std::string id = JsonMember(started, "id");
    EXPECT_FALSE(id.empty());
    // Busy while it runs.
    EXPECT_EQ(Command("STARTSCAN;75;0|0|1|1;COLOR"),
              R"({"res":"0","error":"Scan does not start...server is busy..."})");

    const std::string complete = AwaitImage(id);
    const std::string src = JsonMember(complete, "src");
    EXPECT_EQ(complete, R"({"res":"1","error":"Complete","src":")" + src + R"("})") << Dump();
    // The folder, the id, and a part nobody can work out from the time of the scan.
    EXPECT_TRUE(src.starts_with(folder + "/" + id + "-")) << src;
    EXPECT_TRUE(std::regex_match(src.substr(folder.size() + id.size() + 2),
                                 std::regex("[0-9a-f]{32}\\.jpg")))
        << src;
    const fs::path file = m_.program_folder() / "docroot" / src;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const auto image = HttpGet(port_, "/" + src);
    EXPECT_TRUE(image.has_value());
    if (!image) return {};
    EXPECT_EQ(image->status, 200);
    EXPECT_EQ(Command("STARTTRANS"), kEmptyReply);
    EXPECT_TRUE(InOrder(
        m_.ActivityLogMessages(),
        {"Scan started... 127.0.0.1", "Image retrieved by client... 127.0.0.1",
         "Begin an image transfer... 127.0.0.1", "Image transfer is complete... 127.0.0.1"}))
        << Dump();
    EXPECT_TRUE(Bitmaps().empty());
    return image->body;
  }

  bool StartWithSaneTestDevice();

  Machine m_;
  std::uint16_t port_ = 0;
  bool installed_ = false;
};

TEST_F(ScanThroughHttp, VirtualScannerInEachTransferMode) {
  struct Case {
    const char* name;
    std::vector<std::string> config;
    const char* mode;
    const char* folder;
    bool finished_here;  // our JPEG (density = resolution), or the source's own
    bool native_line;
  };
  const Case cases[] = {
      {"file transfer as BMP", {}, "COLOR", "tmp", true, false},
      {"file transfer, grey", {}, "ff", "tmp", true, false},
      {"JFIF offered in an enumeration",
       {"jfif=yes", "file_formats=enumeration"},
       "COLOR",
       "tmp",
       false,
       false},
      {"native transfer", {"file_transfer=no"}, "COLOR", "temp", true, true},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplaceVirtualScanner(c.config, first);
    StartWith(kVirtualProduct);
    const std::string jpeg = ScanAndDownload("75", "0|0|2|1", c.mode, c.folder);
    ASSERT_GT(jpeg.size(), 20u);
    const JpegHeader h = ReadJpegHeader(jpeg);
    EXPECT_EQ(h.width, 150);
    EXPECT_EQ(h.height, 75);
    if (c.finished_here) {
      EXPECT_EQ(h.components, 3);
      EXPECT_EQ(h.density_unit, 1);
      EXPECT_EQ(h.x_density, 75);
      EXPECT_EQ(h.y_density, 75);
    }
    const auto messages = m_.ActivityLogMessages();
    const bool native_logged =
        std::find(messages.begin(), messages.end(), "Native mode - slow!!") != messages.end();
    EXPECT_EQ(native_logged, c.native_line);
  }
}

// Whether this machine has an IPv6 loopback to listen on.
bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The service listens on IPv6 beside IPv4: a whole scan over [::1], the client named by its
// IPv6 address in the log, and IPv4 still served.
TEST_F(ScanThroughHttp, ScanOverIpv6) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  const RunResult listen =
      m_.Reg({"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\HTTP\\Parameters", "/v",
              "ListenOnlyList", "/t", "REG_MULTI_SZ", "/d", "127.0.0.1\\0::1", "/f"});
  ASSERT_EQ(listen.exit_code, 0) << listen.out << listen.err;
  m_.AddVirtualScanner("a");
  StartWith(kVirtualProduct);
  const auto command = [&](const std::string& query) {
    const auto reply = HttpRequestAt("::1", port_, "GET", "/cmd?" + query);
    EXPECT_TRUE(reply.has_value()) << query;
    return reply ? reply->body : std::string();
  };
  EXPECT_EQ(JsonMember(command("GETPAR"), "res"), "1");
  const std::string started = command("STARTSCAN;75;0|0|2|1;COLOR");
  const std::string id = JsonMember(started, "id");
  ASSERT_FALSE(id.empty()) << started;
  std::string complete;
  WaitFor(
      [&] {
        complete = command("GETIMAGE;" + id);
        return JsonMember(complete, "res") != "0";
      },
      60s);
  const std::string src = JsonMember(complete, "src");
  ASSERT_FALSE(src.empty()) << complete << Dump();
  const auto image = HttpRequestAt("::1", port_, "GET", "/" + src);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(ReadJpegHeader(image->body).width, 150);
  command("STARTTRANS");
  EXPECT_TRUE(InOrder(m_.ActivityLogMessages(),
                      {"Getting scanner parameters ::1", "Scan started... ::1",
                       "Image retrieved by client... ::1", "Image transfer is complete... ::1"}))
      << Dump();
  EXPECT_EQ(JsonMember(Command("GETPAR"), "res"), "1");  // over IPv4
}

// A scan that cannot start (an area field that is not a number) is reported as failed: GETIMAGE
// answers error and ends the busy state, and the reason is in the event log.
TEST_F(ScanThroughHttp, FailedScanIsReportedAndEndsTheBusyState) {
  m_.AddVirtualScanner("a");
  StartWith(kVirtualProduct);
  const std::string started = Command("STARTSCAN;75;0|0|X|1;COLOR");
  const std::string id = JsonMember(started, "id");
  ASSERT_FALSE(id.empty()) << started;
  EXPECT_EQ(AwaitImage(id), R"({"res":"100","error":"Error...scanning is not complete..."})")
      << Dump();
  EXPECT_TRUE(WaitFor([&] {
    return m_.EventLogHas("Error", "'X' is not a valid floating point value");
  })) << Dump();
  EXPECT_TRUE(Command("STARTSCAN;75;0|0|1|1;COLOR").starts_with(R"({"res":"1")"));
}

// Three clients as they were seen to mix their scans: A's scan completes; B starts one that the
// scanner takes its time over; A, done with its download, sends STARTTRANS as the page does; C
// then starts a scan. B's acquisition ends with A's STARTTRANS and C's runs on the free source:
// whatever the timing, C receives its own page at its own size and density, and B never
// receives an image.
TEST_F(ScanThroughHttp, ThreeClientsNeverReceiveEachOthersScan) {
  m_.AddVirtualScanner("a", {"xferready_delay_ms=400", "log=a.log"});
  StartWith(kVirtualProduct);
  const fs::path source_log = m_.root() / "twain_32" / "a.log";
  auto enablings = [&] {
    std::ifstream in(source_log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == "ENABLEDS 0 0 SUCCESS";
    return n;
  };

  const std::string a = JsonMember(Command("STARTSCAN;75;0|0|2|1;COLOR"), "id");
  ASSERT_FALSE(a.empty());
  const std::string a_src = JsonMember(AwaitImage(a), "src");
  ASSERT_FALSE(a_src.empty()) << Dump();
  ASSERT_TRUE(HttpGet(port_, "/" + a_src).has_value());

  const std::string b = JsonMember(Command("STARTSCAN;300;0|0|1|1;COLOR"), "id");
  ASSERT_FALSE(b.empty());
  ASSERT_TRUE(WaitFor([&] { return enablings() == 2; })) << Dump();  // B's acquisition runs
  EXPECT_EQ(Command("STARTTRANS"), kEmptyReply);
  const std::string c_started = Command("STARTSCAN;100;0|0|1|2;FF");
  const std::string c = JsonMember(c_started, "id");
  ASSERT_FALSE(c.empty()) << c_started;
  EXPECT_NE(c, b);

  const std::string c_reply = AwaitImage(c);
  const std::string c_src = JsonMember(c_reply, "src");
  ASSERT_FALSE(c_src.empty()) << c_reply << Dump();
  EXPECT_NE(c_src.find(c), std::string::npos) << c_src;
  const auto image = HttpGet(port_, "/" + c_src);
  ASSERT_TRUE(image.has_value());
  const JpegHeader h = ReadJpegHeader(image->body);
  EXPECT_EQ(h.width, 100);
  EXPECT_EQ(h.height, 200);
  EXPECT_EQ(h.x_density, 100);
  EXPECT_EQ(h.y_density, 100);
  EXPECT_EQ(Command("GETIMAGE;" + b), kEmptyReply);
  EXPECT_EQ(enablings(), 3);
  // Nothing of B's was left behind.
  for (const char* sub : {"tmp", "temp"}) {
    for (const auto& e : fs::directory_iterator(m_.program_folder() / "docroot" / sub)) {
      EXPECT_EQ(e.path().filename().string().find(b), std::string::npos) << e.path();
    }
  }
  EXPECT_TRUE(Bitmaps().empty());
}

// Clients that ask for a place are served in the order they asked, each with its own scan, and a
// client that gives its scan back by its id the moment it has the image (what a late STARTTRANS
// used to do to the next person) ends nobody else's: nothing is lost and nothing mixed.
TEST_F(ScanThroughHttp, ClientsInLineAreServedInOrderAndTheirStarttransEndsOnlyTheirOwn) {
  m_.AddVirtualScanner("a", {"xferready_delay_ms=100", "log=a.log"});
  StartWith(kVirtualProduct);
  constexpr int kClients = 6;
  // The line forms behind a first scan, so that every client asks while the scanner is busy.
  const std::string first = JsonMember(Command("STARTSCAN;75;0|0|1|1;COLOR"), "id");
  ASSERT_FALSE(first.empty());
  std::vector<std::string> ids(kClients), replies(kClients);
  for (int i = 0; i < kClients; ++i) {
    const std::string queued =
        Command("STARTSCAN;" + std::to_string(80 + 10 * i) + ";0|0|1|1;COLOR;QUEUE");
    ids[i] = JsonMember(queued, "id");
    EXPECT_EQ(JsonMember(queued, "place"), std::to_string(i + 1)) << queued;
  }
  EXPECT_EQ(Command("STARTSCAN;75;0|0|1|1;COLOR"),
            R"({"res":"0","error":"Scan does not start...server is busy..."})");
  std::mutex mu;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      std::string reply;
      WaitFor(
          [&] {
            reply = Command("GETIMAGE;" + ids[i]);
            return JsonMember(reply, "res") != "0";
          },
          120s);
      const std::string src = JsonMember(reply, "src");
      const auto image = src.empty() ? std::nullopt : HttpGet(port_, "/" + src);
      // Given back at once, by its id.
      Command("STARTTRANS;" + ids[i]);
      std::lock_guard lock(mu);
      replies[i] = reply;
      ASSERT_TRUE(image && image->status == 200) << "client " << i << ": " << reply;
      const JpegHeader h = ReadJpegHeader(image->body);
      EXPECT_EQ(h.x_density, 80 + 10 * i) << "client " << i << " got " << src;
    });
  }
  // The first scan's client takes its image and says no more.
  EXPECT_FALSE(JsonMember(AwaitImage(first), "src").empty());
  for (auto& c : clients) c.join();
  // The scanner was set up for each in the order they asked.
  std::vector<std::string> resolutions, in_order = {"SET ICAP_XRESOLUTION 75.0 SUCCESS"};
  for (int i = 0; i < kClients; ++i) {
    in_order.push_back("SET ICAP_XRESOLUTION " + std::to_string(80 + 10 * i) + ".0 SUCCESS");
  }
  std::ifstream source_log(m_.root() / "twain_32" / "a.log");
  for (std::string line; std::getline(source_log, line);) {
    if (line.starts_with("SET ICAP_XRESOLUTION")) resolutions.push_back(line);
  }
  EXPECT_EQ(resolutions, in_order) << ::testing::PrintToString(replies) << Dump();
  // Nothing waits for a client any more: the scanner is free.
  EXPECT_FALSE(JsonMember(Command("STARTSCAN;75;0|0|1|1;COLOR"), "id").empty());
  EXPECT_TRUE(Bitmaps().empty());
}

// A service killed with an image on disk that nobody fetched: the next start clears it, and
// scanning works again.
TEST_F(ScanThroughHttp, KilledMidScanLeavesNothingTheNextStartKeeps) {
  m_.AddVirtualScanner("a");
  StartWith(kVirtualProduct);
  const std::string id = JsonMember(Command("STARTSCAN;75;0|0|1|1;COLOR"), "id");
  ASSERT_FALSE(id.empty());
  const std::string src = JsonMember(AwaitImage(id), "src");
  ASSERT_FALSE(src.empty()) << Dump();
  const fs::path image = m_.program_folder() / "docroot" / src;
  ASSERT_TRUE(fs::exists(image));
  const pid_t pid = m_.QueryPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(m_.WaitForState(1));
  // The killed run's lines would pass for the next start's: only a fresh log tells it is up.
  fs::remove(m_.ActivityLogPath());
  m_.StartService();
  ASSERT_TRUE(m_.WaitForLogMessage("Server started")) << Dump();
  EXPECT_FALSE(fs::exists(image));
  EXPECT_GT(ScanAndDownload("75", "0|0|1|1", "COLOR", "tmp").size(), 20u);
}

// What an earlier run left in the image folders (a service killed mid-scan, images never
// fetched) goes once the service has started, while it already answers: a scan made meanwhile
// keeps its image. A link out of docroot is not followed.
TEST_F(ScanThroughHttp, StartClearsLeftoversAndLinksOutOfDocrootAreNotFollowed) {
  m_.AddVirtualScanner("a");
  const fs::path docroot = m_.program_folder() / "docroot";
  std::vector<fs::path> leftovers = {
      docroot / "tmp" / "45901.5-00ff.jpg", docroot / "tmp" / "45901.5-00ff.bmp.part",
      docroot / "temp" / "45901.6.bmp", docroot / "temp" / "45901.6-11ee.jpg.part"};
  // Many of them, so that their removal is still going on when the first scan is done.
  for (int i = 0; i < 10000; ++i) {
    leftovers.push_back(docroot / "tmp" / ("45900." + std::to_string(i) + "-00.jpg"));
  }
  for (const fs::path& f : leftovers) {
    fs::create_directories(f.parent_path());
    std::ofstream(f) << "old scan";
  }
  std::ofstream(m_.root() / "secret.txt") << "SECRET";
  fs::create_symlink(m_.root() / "secret.txt", docroot / "secret.jpg");
  StartWith(kVirtualProduct);
  EXPECT_GT(ScanAndDownload("75", "0|0|1|1", "COLOR", "tmp").size(), 20u);
  EXPECT_TRUE(WaitFor([&] {
    return std::none_of(leftovers.begin(), leftovers.end(),
                        [](const fs::path& f) { return fs::exists(f); });
  }));
  const auto reply = HttpGet(port_, "/secret.jpg");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, kEmptyReply);
}

// A source that never reports anything: after ScanTimeoutSeconds the scan answers error, the
// event log says why, the source is disabled, and the next scan is accepted.
TEST_F(ScanThroughHttp, SilentSourceFailsAfterTheScanTimeout) {
  m_.AddVirtualScanner("a", {"transfer=silent", "log=a.log"});
  m_.SetSetting("ScanTimeoutSeconds", "1");
  StartWith(kVirtualProduct);
  const std::string id = JsonMember(Command("STARTSCAN;75;0|0|1|1;COLOR"), "id");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(AwaitImage(id), R"({"res":"100","error":"Error...scanning is not complete..."})")
      << Dump();
  EXPECT_TRUE(WaitFor([&] { return m_.EventLogHas("Error", "ScanTimeoutSeconds"); })) << Dump();
  std::ifstream in(m_.root() / "twain_32" / "a.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("DISABLEDS"), std::string::npos) << log;
  EXPECT_TRUE(Command("STARTSCAN;75;0|0|1|1;COLOR").starts_with(R"({"res":"1")"));
}

// A small file system over the image folder, for as long as the object lives.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& folder, const std::string& size) : folder_(folder) {
    fs::create_directories(folder);
    const RunResult r =
        Run({"/bin/mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder.string()});
    mounted_ = r.exit_code == 0;
    error_ = r.err;
  }
  ~SmallFileSystem() {
    if (mounted_) Run({"/bin/umount", "-l", folder_.string()});
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::string error_;
};

// The disk fills while the scan is written: the client gets the error reply, the event log says
// the disk is full, no partial file stays behind, and a scan that fits works straight after.
TEST_F(ScanThroughHttp, DiskFullDuringTheTransfer) {
  struct Case {
    const char* name;
    std::vector<std::string> config;
    const char* folder;
    const char* query;  // a scan too big for the folder
  };
  const Case cases[] = {
      // The service writes only the JPEG: a whole page at 300 dpi is several times 128 kB.
      {"native transfer, written by the service",
       {"file_transfer=no", "physical_width=8.5", "physical_height=11"},
       "temp",
       "STARTSCAN;300;0|0|8.5|11;COLOR"},
      // 300 x 300 pixels of 24 bits: 270 kB of bitmap.
      {"file transfer, written by the source", {}, "tmp", "STARTSCAN;150;0|0|2|2;COLOR"},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplaceVirtualScanner(c.config, first);
    const fs::path folder = m_.program_folder() / "docroot" / c.folder;
    SmallFileSystem small(folder, "128k");
    if (!small.mounted())
      GTEST_SKIP() << "cannot mount a small file system here: " << small.error();
    StartWith(kVirtualProduct);
    const std::string id = JsonMember(Command(c.query), "id");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(AwaitImage(id), R"({"res":"100","error":"Error...scanning is not complete..."})")
        << Dump();
    // The entry may follow the reply by a moment: the failure is reported, then logged.
    EXPECT_TRUE(WaitFor([&] {
      return m_.EventLogHas("Error", "There is not enough space on the disk.");
    })) << Dump();
    EXPECT_FALSE(m_.EventLogHas("", "The parameter is incorrect.")) << Dump();
    EXPECT_TRUE(fs::is_empty(folder)) << Dump();
    // 38 x 38 pixels fit.
    const std::string next = JsonMember(Command("STARTSCAN;75;0|0|0.5|0.5;COLOR"), "id");
    ASSERT_FALSE(next.empty());
    const std::string src = JsonMember(AwaitImage(next), "src");
    ASSERT_FALSE(src.empty()) << Dump();
    const auto image = HttpGet(port_, "/" + src);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(ReadJpegHeader(image->body).x_density, 75);
    m_.StopService();
    first = true;
  }
}

// A hive cut short is not read as "nothing set": the start-up stops with the registry's own
// text in the event log, and no web server is started on defaults, whatever the cut.
TEST_F(ScanThroughHttp, AHiveThatDoesNotParseStopsTheStartUp) {
  m_.AddVirtualScanner("a");
  m_.SetSetting("Scanner", kVirtualProduct);
  m_.InstallService();
  const fs::path hive = m_.root() / "registry" / "HKLM.reg";
  std::string whole;
  {
    std::ifstream in(hive, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t listen_list = whole.find("\"ListenOnlyList\"");
  ASSERT_NE(listen_list, std::string::npos);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"cut just before ListenOnlyList", whole.substr(0, listen_list)},
      {"cut in the middle of ListenOnlyList's line", whole.substr(0, listen_list + 20)},
      {"cut in half, a broken line appended",
       whole.substr(0, whole.size() / 2) + "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\r\n\"broken"},
  };
  std::size_t entries_before = 0;
  for (const auto& e : m_.EventLogEntries()) entries_before += e.type == "Error";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(hive, std::ios::binary | std::ios::trunc) << c.text;
    ASSERT_EQ(m_.Sc({"start", "QuilletServer"}).exit_code, 0);
    ASSERT_TRUE(m_.WaitForState(1));
    std::size_t errors = 0;
    bool found = false;
    for (const auto& e : m_.EventLogEntries()) {
      if (e.type != "Error") continue;
      if (++errors <= entries_before) continue;
      found |= e.text.starts_with("Service failed on execute: ") &&
               e.text.find("HKLM.reg") != std::string::npos &&
               e.text.find("line") != std::string::npos;
    }
    EXPECT_TRUE(found) << Dump();
    entries_before = errors;
    for (const auto& message : m_.ActivityLogMessages()) {
      EXPECT_EQ(message.rfind("Web server", 0), std::string::npos) << message;
    }
    EXPECT_FALSE(PortListening(port_));
  }
}

// Another local user who holds every lock it can take, on every file and folder under the
// machine root and the program folder that it may open (flock and open-file-description locks),
// stops and stalls nothing of root's: the service answers and logs, and is stopped, started and
// queried as before, and its settings read.
TEST_F(ScanThroughHttp, AnotherUsersLocksStopAndStallNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  m_.AddVirtualScanner("a");
  StartWith(kVirtualProduct);
  // Only the modes of the platform's own files and folders stand in the way.
  for (const fs::path& p : {m_.root(), m_.root().parent_path(), m_.program_folder(),
                            m_.program_folder().parent_path()}) {
    ::chmod(p.c_str(), 0755);
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
    int held = 0;
    for (const fs::path& top : {m_.root(), m_.program_folder()}) {
      std::error_code ec;
      std::vector<fs::path> paths = {top};
      for (auto it = fs::recursive_directory_iterator(
               top, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        paths.push_back(it->path());
      }
      for (const fs::path& p : paths) {
        int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) ::flock(fd, LOCK_SH | LOCK_NB);
        for (const short type : {F_WRLCK, F_RDLCK}) {
          struct flock whole {};
          whole.l_type = type;
          whole.l_whence = SEEK_SET;
          if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) break;
        }
        ++held;
      }
    }
    if (::write(ready[1], &held, sizeof held) != sizeof held) _exit(101);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  int held = 0;
  const bool holding = ::read(ready[0], &held, sizeof held) == sizeof held;
  ::close(ready[0]);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{holder};
  ASSERT_TRUE(holding);
  EXPECT_GT(held, 5);  // the log, the event log, the TWAIN setup, the folders

  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(Command("GETPAR").starts_with(R"({ "res":"1")")) << i;
  }
  // The page is served: a lock that a user who may only read it can take is no writer's.
  const auto page = HttpGet(port_, "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200) << page->body;
  EXPECT_TRUE(WaitFor([&] {
    const auto messages = m_.ActivityLogMessages();
    return std::count(messages.begin(), messages.end(), "Getting scanner parameters 127.0.0.1") >=
           20;
  })) << Dump();
  EXPECT_EQ(m_.Reg({"query", "HKLM\\SOFTWARE\\Veltrand\\QuilletServer", "/v", "Scanner"}).exit_code,
            0);
  m_.StopService();
  EXPECT_EQ(m_.QueryState(), 1);
  m_.StartService();
  EXPECT_EQ(m_.QueryState(), 4) << Dump();
  EXPECT_TRUE(m_.WaitForLogMessage("Server started")) << Dump();
  EXPECT_TRUE(Command("GETPAR").starts_with(R"({ "res":"1")"));
}

struct ProcessStats {
  int threads = 0;
  int descriptors = 0;
  long rss_kib = 0;
};

ProcessStats StatsOf(pid_t pid) {
  ProcessStats st;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) st.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) st.rss_kib = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++st.descriptors;
  }
  return st;
}

// What the process has open, one line each.
std::string Descriptors(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    out += "  " + it->path().filename().string() + " -> " +
           fs::read_symlink(it->path(), ignored).string() + "\n";
  }
  return out;
}

// Twenty clients at once, each scanning at a resolution of its own; five of them also send
// STARTTRANS at random moments. Every image anyone downloads is its own client's (its size and
// density are that client's resolution), every scan of a client that follows the protocol comes
// to an answer (its image, the error reply, or the empty reply once another scan has taken
// over), and the service's threads, descriptors and memory are back where they were.
// QUILLET_SOAK_SECONDS sets how long the clients keep going (12 s by default).
TEST_F(ScanThroughHttp, SoakOfTwentyClientsMixesAndLosesNothing) {
  int seconds = 12;
  if (const char* env = std::getenv("QUILLET_SOAK_SECONDS")) seconds = std::max(1, std::atoi(env));
  m_.AddVirtualScanner("a");
  StartWith(kVirtualProduct);
  const pid_t pid = m_.QueryPid();
  ASSERT_GT(pid, 0);
  ASSERT_GT(ScanAndDownload("75", "0|0|1|1", "COLOR", "tmp").size(), 20u);
  constexpr int kClients = 20;
  {
    // The web server's threads grow to what twenty clients at once ask for, and may stay: the
    // baseline is taken once they have. Twenty commands are held on the handler threads at
    // once: each logs a line ("Bad params"), which waits while the test holds the log as the
    // panel does when it reads it.
    const ProcessStats idle = StatsOf(pid);
    std::vector<std::thread> warm;
    {
      // The log's lock, shared, as the panel's reader takes it.
      const platform::UniqueFd held(quillet::log_io::OpenLockFile(m_.ActivityLogPath(), false));
      ASSERT_GE(held.get(), 0);
      ASSERT_EQ(::flock(held.get(), LOCK_SH), 0);
      for (int i = 0; i < kClients; ++i) {
        warm.emplace_back([this] { HttpGet(port_, "/cmd?WARMUP"); });
      }
      WaitFor([&] { return StatsOf(pid).threads >= idle.threads + kClients; }, 10s);
    }
    for (auto& t : warm) t.join();
  }
  const ProcessStats before = StatsOf(pid);

  const std::string wait = R"({"res":"0","error":"Wait...scanning is not complete..."})";
  const std::string error = R"({"res":"100","error":"Error...scanning is not complete..."})";
  std::atomic<int> mixed{0}, lost{0}, completed{0}, failed{0}, superseded{0};
  std::mutex report_mu;
  std::vector<std::string> report;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto command = [this](const std::string& query) {
    const auto reply = HttpGet(port_, "/cmd?" + query);
    return reply ? reply->body : std::string();
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const int resolution = 75 + 5 * i;
      const bool random_starttrans = i % 10 == 9;  // two of them
      std::mt19937 random(static_cast<unsigned>(i) * 7919u + 1u);
      auto pause = [&](int from_ms, int to_ms) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(from_ms, to_ms)(random)));
      };
      auto note = [&](const std::string& what) {
        std::lock_guard lock(report_mu);
        report.push_back("client " + std::to_string(i) + ": " + what);
      };
      // A client sending STARTTRANS at random does so every few seconds, whatever it is doing.
      auto next_starttrans = std::chrono::steady_clock::now();
      auto maybe_starttrans = [&] {
        if (!random_starttrans || std::chrono::steady_clock::now() < next_starttrans) return;
        command("STARTTRANS");
        next_starttrans =
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 6000)(random));
      };
      while (std::chrono::steady_clock::now() < end) {
        maybe_starttrans();
        const std::string started =
            command("STARTSCAN;" + std::to_string(resolution) + ";0|0|1|1;COLOR");
        const std::string id = JsonMember(started, "id");
        if (id.empty()) {
          pause(50, 250);
          continue;
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool answered = false;
        while (!answered && std::chrono::steady_clock::now() < give_up) {
          pause(50, 150);
          maybe_starttrans();
          const std::string reply = command("GETIMAGE;" + id);
          if (reply == wait) continue;
          answered = true;
          if (reply == error) {
            ++failed;
          } else if (reply == kEmptyReply) {
            ++superseded;
          } else {
            const std::string src = JsonMember(reply, "src");
            const auto image = src.empty() ? std::nullopt : HttpGet(port_, "/" + src);
            if (!image || image->status != 200 || image->body.size() < 20) {
              if (!random_starttrans) ++lost;
              note("complete without its image: " + reply);
              continue;
            }
            const JpegHeader h = ReadJpegHeader(image->body);
            if (h.width != resolution || h.height != resolution || h.x_density != resolution ||
                h.y_density != resolution) {
              ++mixed;
              note("asked " + std::to_string(resolution) + " dpi, got " + std::to_string(h.width) +
                   " px at " + std::to_string(h.x_density) + " dpi: " + src);
            }
            ++completed;
          }
        }
        if (!answered) {
          if (!random_starttrans) ++lost;
          note("no answer for scan " + id);
        }
      }
    });
  }
  for (auto& c : clients) c.join();

  EXPECT_EQ(mixed.load(), 0) << ::testing::PrintToString(report);
  EXPECT_EQ(lost.load(), 0) << ::testing::PrintToString(report);
  EXPECT_GT(completed.load(), 0);
  // Thousands of requests were answered: anything held per request or per scan would show here
  // by the hundred. The web server may keep a few more idle workers than after the warm-up.
  ProcessStats after;
  EXPECT_TRUE(WaitFor(
      [&] {
        after = StatsOf(pid);
        return after.descriptors <= before.descriptors + 12 && after.threads <= before.threads + 4;
      },
      20s))
      << "descriptors " << before.descriptors << " -> " << after.descriptors << ", threads "
      << before.threads << " -> " << after.threads << "\n"
      << Descriptors(pid);
  EXPECT_LT(after.rss_kib, before.rss_kib + 64 * 1024)
      << "memory " << before.rss_kib << " KiB -> " << after.rss_kib << " KiB";
  std::cout << "soak: " << completed << " images, " << failed << " errors, " << superseded
            << " superseded; descriptors " << before.descriptors << " -> " << after.descriptors
            << ", threads " << before.threads << " -> " << after.threads << ", memory "
            << before.rss_kib << " -> " << after.rss_kib << " KiB\n";
}

// Serves SANE's test device through the bridge; false (the test skipped) without a bridge.
bool ScanThroughHttp::StartWithSaneTestDevice() {
  const fs::path sane = SaneTestDeviceConfig(m_.root());
  m_.SetSystemEnvironment("SANE_CONFIG_DIR", sane.string());
  const RunResult added = m_.Tool("quillet-twain", {"add-sane"});
  if (added.exit_code != 0) {
    std::cout << "no SANE bridge: " << added.err << "\n";
    return false;
  }
  installed_ = true;  // the source is chosen with the service installed
  const std::string product = ChooseSaneBridgeSource(m_);
  EXPECT_FALSE(product.empty()) << Dump();
  StartWith(product);
  return true;
}

TEST_F(ScanThroughHttp, SaneTestDevice) {
  if (!StartWithSaneTestDevice()) GTEST_SKIP() << "no SANE bridge";
  const std::string jpeg = ScanAndDownload("75", "0|0|1|1", "COLOR", "tmp");
  ASSERT_GT(jpeg.size(), 20u);
  const JpegHeader h = ReadJpegHeader(jpeg);
  EXPECT_GT(h.width, 0);
  EXPECT_EQ(h.components, 3);
  EXPECT_EQ(h.density_unit, 1);
  EXPECT_EQ(h.x_density, 75);
}

// The test device's feeder holds ten sheets: a batch through the service yields all ten, in
// order and whole, each a file of its own, and ends as the feeder runs empty.
TEST_F(ScanThroughHttp, SaneTestDeviceFeederBatchGivesEveryPage) {
  if (!StartWithSaneTestDevice()) GTEST_SKIP() << "no SANE bridge";
  EXPECT_NE(Command("GETPAR").find(R"(,"sources":["glass","feeder")"), std::string::npos)
      << Command("GETPAR");
  const std::string started = Command("STARTSCAN;75;0|0|1|1;COLOR;FEEDER");
  const std::string id = JsonMember(started, "id");
  ASSERT_FALSE(id.empty()) << started;
  std::string reply;
  int last_pages = 0;
  WaitFor(
      [&] {
        reply = Command("GETIMAGE;" + id);
        const int pages = std::stoi(
            JsonMember(reply, "pages").empty() ? std::string("0") : JsonMember(reply, "pages"));
        EXPECT_GE(pages, last_pages) << "pages are never taken back";
        last_pages = pages;
        return !JsonMember(reply, "ended").empty();
      },
      60s);
  EXPECT_EQ(JsonMember(reply, "res"), "1") << reply;
  EXPECT_EQ(JsonMember(reply, "ended"), "empty") << reply;
  EXPECT_EQ(JsonMember(reply, "pages"), "10") << reply;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(reply, m, std::regex(R"("images":\[([^\]]*)\])"))) << reply;
  const std::string list = m[1];
  std::set<std::string> seen;
  JpegHeader first;
  const std::regex item("\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator();
       ++it) {
    const std::string src = (*it)[1];
    seen.insert(src);
    const auto image = HttpGet(port_, "/" + src);
    ASSERT_TRUE(image.has_value()) << src;
    ASSERT_EQ(image->status, 200) << src;
    const JpegHeader h = ReadJpegHeader(image->body);
    // The device rounds the inch to its own millimetres: the size of every page is the same.
    EXPECT_NEAR(h.width, 75, 3) << src;
    EXPECT_NEAR(h.height, 75, 3) << src;
    if (seen.size() == 1) first = h;
    EXPECT_EQ(h.width, first.width) << src;
    EXPECT_EQ(h.height, first.height) << src;
    EXPECT_EQ(h.x_density, 75) << src;
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_TRUE(InOrder(m_.ActivityLogMessages(), {"Batch started... 127.0.0.1 (feeder)",
                                                 "Batch ended... 10 pages, the feeder is empty"}))
      << Dump();
  // The batch has been read to its end: the glass scans at once.
  EXPECT_TRUE(Command("STARTSCAN;75;0|0|1|1;COLOR").starts_with(R"({"res":"1")"));
}

// A scanner that was not there when the service started (switched off, unplugged) is looked
// for again when clients ask: once it is there, GETPAR reports it and it scans, without a
// restart.
TEST_F(ScanThroughHttp, AScannerMissingAtStartIsFoundOnceItIsThere) {
  m_.Tool("quillet-twain", {"remove", "a"});
  m_.SetSetting("Scanner", kVirtualProduct);
  m_.InstallService();
  installed_ = true;
  m_.StartService();
  ASSERT_TRUE(m_.WaitForLogMessage("Select a scanner!!")) << Dump();
  const std::string closed = Command("GETPAR");
  EXPECT_EQ(closed.find(R"("res":"1")"), std::string::npos) << closed;

  m_.AddVirtualScanner("a", {"physical_width=8.5", "physical_height=11"});
  std::string params;
  WaitFor(
      [&] {
        params = Command("GETPAR");
        return params.find(R"("res":"1")") != std::string::npos;
      },
      60s);
  EXPECT_NE(params.find(std::string("(") + kVirtualProduct + ")"), std::string::npos) << params;
  EXPECT_NE(params.find(R"("width":"8.5")"), std::string::npos) << params;
  EXPECT_NE(params.find(R"("resolutions":["75")"), std::string::npos) << params;
  EXPECT_TRUE(InOrder(m_.ActivityLogMessages(),
                      {"Select a scanner!!",
                       std::string("Found source 0: [") + kVirtualProduct + "]", "Server started"}))
      << Dump();
  const std::string jpeg = ScanAndDownload("75", "0|0|1|1", "COLOR", "tmp");
  EXPECT_EQ(ReadJpegHeader(jpeg).width, 75);
}

}  // namespace
}  // namespace quillet::e2e
