// The service announces its eSCL endpoint as _uscan._tcp (and _uscans._tcp with TLS) through
// Avahi while it runs, and runs as before (saying so once in the event log) where no Avahi daemon
// can be reached.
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

// An interface of the namespace's own besides its loopback, which has no IPv6 multicast: one end
// of a pair of virtual Ethernet links, with an IPv4 address and the IPv6 link-local address the
// kernel gives it.
constexpr char kDummyInterface[] =
    "ip link add q0 type veth peer name q1 && ip addr add 10.77.0.1/24 dev q0 && "
    "ip link set q1 up && ip link set q0 up && ";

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

    StartAvahi();
    ASSERT_TRUE(WaitForDaemon()) << Browse().err;
    if (lost_) GTEST_SKIP() << "another Avahi daemon took the machine's pid file meanwhile";
    m_.SetSystemEnvironment("DBUS_SYSTEM_BUS_ADDRESS", bus_);
  }

  // The daemon in a network namespace of its own; `ipv6` adds that family on its loopback.
  void StartAvahi(bool ipv6 = false) {
    const fs::path avahi_conf = m_.root() / "avahi-daemon.conf";
    std::ofstream(avahi_conf) << "[server]\nuse-ipv4=yes\nuse-ipv6=" << (ipv6 ? "yes" : "no")
                              << "\nallow-interfaces=lo,q0\n"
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
                                 "ip link set lo up && ip link set lo multicast on && " +
                                     std::string(ipv6 ? kDummyInterface : "") +
                                     "exec "
                                     "/usr/sbin/avahi-daemon --no-drop-root --no-chroot "
                                     "--no-rlimits -f " +
                                     avahi_conf.string()},
        std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus_});
  }

  // Until the daemon answers. A daemon that ends at once found another's pid file (where its
  // private folder could not be mounted): `lost_` tells the test to skip.
  bool WaitForDaemon() {
    return WaitFor(
        [&] {
          lost_ = avahi_->Wait(0ms).has_value();
          return lost_ || Browse().exit_code == 0;
        },
        30s);
  }

  void StopAvahi() {
    if (!avahi_) return;
    avahi_->Signal(SIGTERM);
    avahi_->Wait(20s);
    avahi_.reset();
  }

  void TearDown() override {
    StopAvahi();
    if (bus_process_) {
      bus_process_->Signal(SIGTERM);
      bus_process_->Wait(20s);
    }
  }

  RunResult Browse(const std::string& type = "_uscan._tcp") {
    return e2e::Run({"/usr/bin/avahi-browse", "-t", "-r", "-p", "-k", type},
                    {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_}, 30s);
  }

  // The resolved lines of our service ("=;..."), one per interface and family.
  // `type` on `port` (0: the web port).
  std::vector<std::string> ResolvedLines(const std::string& type = "_uscan._tcp",
                                         std::uint16_t port = 0) {
    if (port == 0) port = port_;
    const RunResult r = Browse(type);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < r.out.size()) {
      std::size_t end = r.out.find('\n', start);
      if (end == std::string::npos) end = r.out.size();
      const std::string line = r.out.substr(start, end - start);
      if (line.starts_with("=;") &&
          line.find(";" + std::to_string(port) + ";") != std::string::npos) {
        lines.push_back(line);
      }
      start = end + 1;
    }
    return lines;
  }

  // The resolved line of our service, "" while there is none.
  std::string Resolved(const std::string& type = "_uscan._tcp", std::uint16_t port = 0) {
    const std::vector<std::string> lines = ResolvedLines(type, port);
    return lines.empty() ? std::string() : lines.front();
  }

  std::string bus_;
  bool lost_ = false;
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
  // The icon the record names: a 128 px PNG with transparency, served by the service.
  const std::size_t rep = line.find("\"representation=http://");
  ASSERT_NE(rep, std::string::npos) << line;
  const std::size_t path = line.find("/eSCL/", rep);
  const std::string icon_path = line.substr(path, line.find('"', path) - path);
  EXPECT_EQ(icon_path, "/eSCL/icon-128.png");
  for (const std::string size : {"128", "256", "512"}) {
    const auto icon = HttpGet(port_, "/eSCL/icon-" + size + ".png");
    ASSERT_TRUE(icon.has_value());
    ASSERT_EQ(icon->status, 200) << size;
    EXPECT_EQ(HeaderValue(*icon, "Content-Type"), "image/png");
    const std::string& png = icon->body;
    ASSERT_GT(png.size(), 26u);
    ASSERT_EQ(png.substr(1, 3), "PNG");
    auto be32 = [&](std::size_t at) {
      return (static_cast<unsigned char>(png[at]) << 24) |
             (static_cast<unsigned char>(png[at + 1]) << 16) |
             (static_cast<unsigned char>(png[at + 2]) << 8) |
             static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), static_cast<unsigned>(std::stoi(size)));
    EXPECT_EQ(be32(20), static_cast<unsigned>(std::stoi(size)));
    EXPECT_EQ(png[25], 6) << "RGBA";
  }

  m_.StopService();
  EXPECT_TRUE(WaitFor([&] { return Resolved().empty(); }, 30s)) << Browse().out;
}

// The daemon restarts: the record goes with it and comes back by itself, with one event-log line
// when it went and one when it is back.
TEST_F(WithPrivateAvahi, ComesBackAfterTheDaemonRestarts) {
  m_.InstallService();
  m_.StartService();
  ASSERT_TRUE(m_.WaitForLogMessage("Server started"));
  ASSERT_TRUE(WaitFor([&] { return !Resolved().empty(); }, 30s)) << Browse().out;
  StopAvahi();
  ASSERT_TRUE(WaitFor([&] { return AnnouncementEntries().size() == 1; }, 30s)) << m_.LogsText();
  EXPECT_EQ(AnnouncementEntries()[0].type, "Warning");
  EXPECT_NE(AnnouncementEntries()[0].text.find("is gone"), std::string::npos);
  StartAvahi();
  EXPECT_TRUE(WaitFor([&] { return !Resolved().empty(); }, 30s)) << Browse().out << m_.LogsText();
  ASSERT_TRUE(WaitFor([&] { return AnnouncementEntries().size() == 2; }, 30s)) << m_.LogsText();
  EXPECT_EQ(AnnouncementEntries()[1].type, "Information");
  EXPECT_NE(AnnouncementEntries()[1].text.find("published again"), std::string::npos);
  // A second restart is told again.
  StopAvahi();
  StartAvahi();
  EXPECT_TRUE(WaitFor([&] { return AnnouncementEntries().size() == 4; }, 30s)) << m_.LogsText();
  EXPECT_TRUE(WaitFor([&] { return !Resolved().empty(); }, 30s)) << Browse().out;
}

// With IPv6 on the network the record is published on both families.
TEST_F(WithPrivateAvahi, PublishedOnBothAddressFamilies) {
  const RunResult veth = e2e::Run({"/usr/bin/unshare", "-n", "/usr/sbin/ip", "link", "add", "q0",
                                   "type", "veth", "peer", "name", "q1"});
  if (veth.exit_code != 0) GTEST_SKIP() << "no virtual Ethernet links here: " << veth.err;
  StopAvahi();
  StartAvahi(/*ipv6=*/true);
  ASSERT_TRUE(WaitForDaemon()) << Browse().err;
  if (lost_) GTEST_SKIP() << "another Avahi daemon took the machine's pid file meanwhile";
  m_.InstallService();
  m_.StartService();
  ASSERT_TRUE(m_.WaitForLogMessage("Server started"));
  bool v4 = false, v6 = false;
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const std::string& line : ResolvedLines()) {
          v4 |= line.find(";IPv4;") != std::string::npos;
          v6 |= line.find(";IPv6;") != std::string::npos;
        }
        return v4 && v6;
      },
      30s))
      << Browse().out;
}

// A Description that passes DNS-SD's limits with non-ASCII text is still announced: the name cut
// to 63 bytes between characters, the TXT strings to 255; one event-log line says so.
TEST_F(WithPrivateAvahi, ALongNonAsciiDescriptionIsCutOnACharacterBoundary) {
  std::string description;
  for (int i = 0; i < 150; ++i) description += "\xC3\xA9";  // é, 300 bytes
  m_.SetSetting("Description", description);
  m_.InstallService();
  m_.StartService();
  ASSERT_TRUE(m_.WaitForLogMessage("Server started"));
  std::string line;
  ASSERT_TRUE(WaitFor([&] { return !(line = Resolved()).empty(); }, 30s)) << Browse().out;
  // 31 characters of two bytes: the 32nd would pass 63.
  std::string cut;
  for (int i = 0; i < 31; ++i) cut += "\xC3\xA9";
  // avahi-browse writes each byte outside ASCII as a decimal escape.
  auto escaped = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += c < 0x80 ? std::string(1, c) : "\\" + std::to_string(c);
    return out;
  };
  EXPECT_TRUE(line.starts_with("=;lo;IPv4;" + escaped(cut) + ";_uscan._tcp;")) << line;
  const auto entries = AnnouncementEntries();
  ASSERT_EQ(entries.size(), 1u) << m_.LogsText();
  EXPECT_NE(entries[0].text.find("as \"" + cut + "\" instead of"), std::string::npos)
      << entries[0].text;
  std::string note = "\"note=";
  for (int i = 0; i < 125; ++i) note += "\xC3\xA9";  // 5 + 250 bytes
  EXPECT_NE(line.find(escaped(note) + "\""), std::string::npos) << line;
}

// With TLS the same instance is announced as _uscans._tcp on the TLS port too, its admin URL the
// https one; the plain announcement stays as it was.
TEST_F(WithPrivateAvahi, AnnouncesUscansBesideUscanWithTls) {
  ASSERT_EQ(m_.Tool("quillet-tls-cert", {}).exit_code, 0);
  const std::uint16_t tls_port = FreeLoopbackPort();
  m_.SetSetting("TlsPort", std::to_string(tls_port));
  m_.InstallService();
  m_.StartService();
  ASSERT_TRUE(m_.WaitForLogMessage("Server started"));
  std::string secure;
  ASSERT_TRUE(WaitFor([&] { return !(secure = Resolved("_uscans._tcp", tls_port)).empty(); }, 30s))
      << Browse("_uscans._tcp").out;
  EXPECT_NE(secure.find("\"adminurl=https://"), std::string::npos) << secure;
  EXPECT_NE(secure.find("\"rs=eSCL\""), std::string::npos) << secure;
  std::string plain;
  ASSERT_TRUE(WaitFor([&] { return !(plain = Resolved()).empty(); }, 30s)) << Browse().out;
  EXPECT_NE(plain.find("\"adminurl=http://"), std::string::npos) << plain;

  m_.StopService();
  EXPECT_TRUE(WaitFor([&] { return Resolved("_uscans._tcp", tls_port).empty(); }, 30s));
}

}  // namespace
}  // namespace quillet::e2e
