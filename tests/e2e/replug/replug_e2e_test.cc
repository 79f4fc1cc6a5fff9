// The installed service with a SANE scanner that is unplugged and plugged back while it runs: the
// tests' own SANE backend "vanishing" (tests/platform/twain/sane_bridge/vanishing_backend.cc)
// behind the SANE bridge, loaded by libsane through a dll.conf in a SANE folder of the test's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/support/e2e.h"

namespace quillet::e2e {
namespace {
namespace fs = std::filesystem;

constexpr char kProduct[] = "Quillet Vanishing Scanner";

class ReplugThroughHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Machine::TwainAvailable()) GTEST_SKIP() << "this installation has no TWAIN";
    port_ = m_.PrepareScanService();
    sane_ = m_.root() / "sane";
    fs::create_directories(sane_);
    std::ofstream(sane_ / "dll.conf") << "vanishing\n";
    Plug(3);
    // For the service, and for the tool run from here.
    m_.SetSystemEnvironment("SANE_CONFIG_DIR", sane_.string());
    m_.SetSystemEnvironment("LD_LIBRARY_PATH", QUILLET_VANISHING_BACKEND_DIR);
    setenv("SANE_CONFIG_DIR", sane_.c_str(), 1);
    setenv("LD_LIBRARY_PATH", QUILLET_VANISHING_BACKEND_DIR, 1);
  }

  // Plugs the scanner in at a bus address, or (0) unplugs it; `more` adds lines of its
  // configuration.
  void Plug(int address, const std::string& more = "") {
    std::ofstream(sane_ / "vanishing.conf")
        << "present " << (address != 0 ? "yes" : "no") << "\naddress " << address << "\n"
        << more;
  }

  std::string Command(const std::string& query) {
    const auto reply = HttpGet(port_, "/cmd?" + query);
    EXPECT_TRUE(reply.has_value()) << query;
    return reply ? reply->body : std::string();
  }

  // A grey scan of an inch from STARTSCAN to its last GETIMAGE reply; STARTTRANS after it.
  std::string Scan() {
    const std::string id = JsonMember(Command("STARTSCAN;75;0|0|1|1;ff"), "id");
    EXPECT_FALSE(id.empty());
    const std::string wait = R"({"res":"0","error":"Wait...scanning is not complete..."})";
    std::string reply;
    WaitFor(
        [&] {
          reply = Command("GETIMAGE;" + id);
          return reply != wait;
        },
        60s);
    Command("STARTTRANS");
    return reply;
  }

  Machine m_;
  std::uint16_t port_ = 0;
  fs::path sane_;
};

TEST_F(ReplugThroughHttp, TheScannerScansAgainOnceBackWithoutARestart) {
  const RunResult added = m_.Tool("quillet-twain", {"add-sane"});
  if (added.exit_code != 0) GTEST_SKIP() << "no SANE bridge: " << added.err;
  // The tool shows the name the Scanner setting takes.
  const RunResult list = m_.Tool("quillet-twain", {"list"});
  EXPECT_NE(list.out.find(std::string("\n  scanner: ") + kProduct + "\n"), std::string::npos)
      << list.out << list.err;

  m_.SetSetting("Scanner", kProduct);
  m_.InstallService();
  m_.StartService();
  ASSERT_TRUE(m_.WaitForLogMessage("Server started")) << m_.LogsText();
  const std::string params = Command("GETPAR");
  EXPECT_NE(params.find(std::string("(") + kProduct + ")"), std::string::npos) << params;
  EXPECT_EQ(JsonMember(Scan(), "error"), "Complete") << m_.LogsText();

  Plug(0);
  EXPECT_NE(JsonMember(Scan(), "error"), "Complete") << m_.LogsText();

  // Back on another bus address, and with it under another SANE device name.
  Plug(8);
  EXPECT_EQ(JsonMember(Scan(), "error"), "Complete") << m_.LogsText();
  EXPECT_EQ(Command("GETPAR"), params);
  m_.StopService();
}

// A driver hung in its read halfway through the page: the scan ends as failed after
// ScanTimeoutSeconds, instead of holding the service's main loop for ever, and the next scan
// works. (The backend's read returns once the bridge cancels the page, as SANE allows.)
TEST_F(ReplugThroughHttp, ADriverHungInItsReadEndsTheScanAfterScanTimeoutSeconds) {
  const RunResult added = m_.Tool("quillet-twain", {"add-sane"});
  if (added.exit_code != 0) GTEST_SKIP() << "no SANE bridge: " << added.err;
  m_.SetSetting("Scanner", kProduct);
  m_.SetSetting("ScanTimeoutSeconds", "2");
  m_.InstallService();
  m_.StartService();
  ASSERT_TRUE(m_.WaitForLogMessage("Server started")) << m_.LogsText();
  Plug(3, "hang_at 1\n");
  const std::string failed = Scan();
  EXPECT_EQ(JsonMember(failed, "res"), "100") << failed << m_.LogsText();
  Plug(3);
  EXPECT_EQ(JsonMember(Scan(), "error"), "Complete") << m_.LogsText();
  m_.StopService();
}

}  // namespace
}  // namespace quillet::e2e
