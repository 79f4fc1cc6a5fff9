// The service announces its eSCL endpoint as _uscan._tcp through Avahi while it runs, and runs
// as before (saying so once in the event log) where no Avahi daemon can be reached.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/support/e2e.h"

namespace quillet::e2e {
namespace {

namespace fs = std::filesystem;

class Announcing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Machine::TwainAvailable()) GTEST_SKIP() << "this installation has no TWAIN";
    port_ = m_.PrepareScanService();
    m_.SetSetting("Scanner", "Quillet Virtual Scanner");
    m_.AddVirtualScanner("a");
  }

  std::vector<Machine::EventEntry> AnnouncementEntries() const {
    std::vector<Machine::EventEntry> out;
    for (const auto& e : m_.EventLogEntries()) {
      if (e.text.find("_uscan._tcp") != std::string::npos) out.push_back(e);
    }
    return out;
  }

  Machine m_;
  std::uint16_t port_ = 0;
};

TEST_F(Announcing, WithoutAvahiTheServiceRunsAndSaysSoOnce) {
  // A bus nobody listens on: no daemon to announce through.
  m_.SetSystemEnvironment("DBUS_SYSTEM_BUS_ADDRESS",
                          "unix:path=" + (m_.root() / "no-bus").string());
  m_.InstallService();
  m_.StartService();
  ASSERT_TRUE(m_.WaitForLogMessage("Server started"));
  const auto caps = HttpGet(port_, "/eSCL/ScannerCapabilities");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->status, 200);
  const auto entries = AnnouncementEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, "Warning");
}

// A private D-Bus system bus and an Avahi daemon in a network namespace of their own (only its
// loopback, made multicast): nothing reaches the machine's network.
class WithPrivateAvahi : public Announcing {
 protected:
  void SetUp() override {
    Announcing::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon",
                             "/usr/bin/avahi-browse", "/usr/bin/unshare", "/usr/sbin/ip"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
    const RunResult probe =
        e2e::Run({"/usr/bin/unshare", "-n", "-m", "/usr/sbin/ip", "link", "set", "lo", "up"});
    if (probe.exit_code != 0) GTEST_SKIP() << "no network namespace here: " << probe.err;

    bus_ = "unix:path=" + (m_.root() / "system_bus").string();
    const fs::path bus_conf = m_.root() / "bus.conf";
    std::ofstream(bus_conf)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>"
        << bus_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
           "</policy></busconfig>\n";
    bus_process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--config-file=" + bus_conf.string(), "--nofork", "--nopidfile"});
    ASSERT_TRUE(WaitFor([&] { return fs::exists(m_.root() / "system_bus"); }));

    const fs::path avahi_conf = m_.root() / "avahi-daemon.conf";
    std::ofstream(avahi_conf) << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n"
                                 "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                 "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    // The daemon keeps its pid file and socket in /run/avahi-daemon, one per machine: a mount
    // namespace gives it a folder of its own there, so the machine's daemon (or another test's)
    // may run beside it.
    std::error_code ignored;
    fs::create_directories("/run/avahi-daemon", ignored);
    avahi_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/unshare", "-n", "-m", "/bin/sh", "-c",
                                 "mount -t tmpfs quillet-avahi /run/avahi-daemon && "
                                 "ip link set lo up && ip link set lo multicast on && exec "
                                 "/usr/sbin/avahi-daemon --no-drop-root --no-chroot "
                                 "--no-rlimits -f " +
                                     avahi_conf.string()},
        std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus_});
    ASSERT_TRUE(WaitFor([&] { return Browse().exit_code == 0; }, 30s)) << Browse().err;
    m_.SetSystemEnvironment("DBUS_SYSTEM_BUS_ADDRESS", bus_);
  }

  void TearDown() override {
    if (avahi_) {
      avahi_->Signal(SIGTERM);
      avahi_->Wait(20s);
    }
    if (bus_process_) {
      bus_process_->Signal(SIGTERM);
      bus_process_->Wait(20s);
    }
  }

  RunResult Browse() {
    return e2e::Run({"/usr/bin/avahi-browse", "-t", "-r", "-p", "-k", "_uscan._tcp"},
                    {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_}, 30s);
  }

  // The resolved line of our service ("=;..."), "" while there is none.
  std::string Resolved() {
    const RunResult r = Browse();
    std::size_t start = 0;
    while (start < r.out.size()) {
      std::size_t end = r.out.find('\n', start);
      if (end == std::string::npos) end = r.out.size();
      const std::string line = r.out.substr(start, end - start);
      if (line.starts_with("=;") &&
          line.find(";" + std::to_string(port_) + ";") != std::string::npos) {
        return line;
      }
      start = end + 1;
    }
    return {};
  }

  std::string bus_;
  std::unique_ptr<BackgroundProcess> bus_process_;
  std::unique_ptr<BackgroundProcess> avahi_;
};

TEST_F(WithPrivateAvahi, AnnouncesUscanWhileRunningAndWithdrawsAtStop) {
  m_.InstallService();
  m_.StartService();
  ASSERT_TRUE(m_.WaitForLogMessage("Server started"));
  std::string line;
  ASSERT_TRUE(WaitFor([&] { return !(line = Resolved()).empty(); }, 30s)) << Browse().out;
  const auto caps = HttpGet(port_, "/eSCL/ScannerCapabilities");
  ASSERT_TRUE(caps.has_value());
  const std::size_t u = caps->body.find("<scan:UUID>");
  ASSERT_NE(u, std::string::npos);
  const std::string uuid = caps->body.substr(u + 11, 36);
  for (const std::string& txt :
       {std::string("\"txtvers=1\""), std::string("\"vers=2.0\""), std::string("\"rs=eSCL\""),
        std::string("\"ty=Front desk (Quillet Virtual Scanner)\""), "\"uuid=" + uuid + "\"",
        std::string("\"pdl=image/jpeg,application/pdf\""), std::string("\"cs=color,grayscale\""),
        std::string("\"is=platen\""), std::string("\"duplex=F\""),
        std::string("\"note=Front desk\"")}) {
    EXPECT_NE(line.find(txt), std::string::npos) << txt << " in " << line;
  }
  EXPECT_NE(line.find("\"adminurl=http://"), std::string::npos) << line;
  EXPECT_TRUE(AnnouncementEntries().empty());

  m_.StopService();
  EXPECT_TRUE(WaitFor([&] { return Resolved().empty(); }, 30s)) << Browse().out;
}

}  // namespace
}  // namespace quillet::e2e
