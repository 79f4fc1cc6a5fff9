// Service control under pressure, through the installed programs: controls after a stop, a
// storm of parallel controls, a start under a umask of 000 and control connections that never
// send their request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/lifecycle/lifecycle_support.h"

namespace quillet::e2e::lifecycle {
namespace {

namespace fs = std::filesystem;

int ExitStatus(int windows_code) { return windows_code & 0xFF; }

constexpr int kStopped = 1, kStopPending = 3, kRunning = 4, kPaused = 7;

fs::path ServiceFolder(const Machine& m) { return m.root() / "services" / "quilletserver"; }
fs::path ControlSocket(const Machine& m) { return ServiceFolder(m) / "control.sock"; }

int Count(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<int>(std::count(messages.begin(), messages.end(), message));
}

// A connection to the service's control socket that sends `bytes` of a request and then waits.
class ControlConnection {
 public:
  ControlConnection(const fs::path& socket_path, std::size_t bytes) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path.string();
    connected_ = fd_ >= 0 && path.size() < sizeof addr.sun_path;
    if (!connected_) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    const unsigned char stop[4] = {1, 0, 0, 0};
    if (connected_ && bytes > 0) connected_ = ::send(fd_, stop, bytes, MSG_NOSIGNAL) > 0;
  }
  ~ControlConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class ControlFaultTest : public testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    gate_ = PrepareScannerAndDescription(m_);
    m_.SetSetting("WebPort", std::to_string(port_));
    m_.InstallService();
  }

  Machine m_;
  std::uint16_t port_ = 0;
  std::string gate_;
};

TEST_F(ControlFaultTest, AStopTakenRefusesEveryFurtherControlAndEnds) {
  m_.StartService();
  RunResult r = m_.Sc({"stop", "QuilletServer"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The stop's own answer already reads stop pending.
  EXPECT_NE(r.out.find("STATE              : 3  STOP_PENDING"), std::string::npos) << r.out;

  // ServiceStop takes three seconds: every control sent meanwhile is refused. Should the service
  // have ended first on a slow machine, the control fails as one for a stopped service.
  for (const char* verb : {"pause", "continue", "stop", "interrogate"}) {
    r = m_.Sc({verb, "QuilletServer"});
    if (m_.QueryState() == kStopped && r.exit_code == ExitStatus(1062)) continue;
    EXPECT_EQ(r.exit_code, ExitStatus(1061)) << verb << ": " << r.out;
    EXPECT_EQ(r.out,
              "[SC] ControlService FAILED 1061:\n\nThe service cannot accept control messages at "
              "this time.\n\n")
        << verb;
  }
  // It goes from stop pending to stopped, never through paused or running.
  std::set<int> seen;
  EXPECT_TRUE(WaitFor([&] {
    const int state = m_.QueryState();
    seen.insert(state);
    return state == kStopped;
  }));
  EXPECT_EQ(seen, (std::set<int>{kStopPending, kStopped}));
  EXPECT_FALSE(PortListening(port_));
  // The stop handler ran once.
  if (gate_ == "Server started") {
    EXPECT_EQ(Count(m_.ActivityLogMessages(), "Server stopped"), 1)
        << testing::PrintToString(m_.ActivityLogMessages());
  }

  // And it starts again.
  m_.StartService();
  EXPECT_EQ(m_.QueryState(), kRunning);
  EXPECT_TRUE(WaitFor([&] { return PortListening(port_); }));
  m_.StopService();
}

TEST_F(ControlFaultTest, AStormOfParallelControlsEndsConsistent) {
  m_.StartService();
  // Four loops of random controls, until the service has been started anew twice (so the storm
  // spans whole stops), and never more than a fixed number each.
  constexpr int kLoops = 4;
  constexpr int kMaxControlsPerLoop = 400;
  constexpr int kRestarts = 2;
  const std::vector<std::string> verbs = {"start", "stop", "pause", "continue"};
  // What a control may answer in a storm: taken, already running, cannot accept now, not started.
  const std::set<int> expected_codes = {0, ExitStatus(1056), ExitStatus(1061), ExitStatus(1062)};
  std::mutex mu;
  std::vector<std::string> unexpected;
  std::atomic<int> restarts{0};
  std::vector<std::thread> loops;
  for (int loop = 0; loop < kLoops; ++loop) {
    loops.emplace_back([&, loop] {
      std::mt19937 random(static_cast<unsigned>(1234 + loop));
      for (int i = 0; i < kMaxControlsPerLoop && restarts < kRestarts; ++i) {
        const std::string& verb = verbs[random() % verbs.size()];
        const RunResult r = m_.Sc({verb, "QuilletServer"});
        if (verb == "start" && r.exit_code == 0) ++restarts;
        if (expected_codes.count(r.exit_code) == 0) {
          std::lock_guard lock(mu);
          unexpected.push_back(verb + " -> " + std::to_string(r.exit_code) + ": " + r.out);
        }
        // Pacing only, so that four loops do not keep the machine busy with `sc` alone.
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  for (auto& t : loops) t.join();
  EXPECT_TRUE(unexpected.empty()) << testing::PrintToString(unexpected);

  // It settles in running, paused or stopped, with the web server to match.
  int state = 0;
  ASSERT_TRUE(WaitFor([&] {
    state = m_.QueryState();
    return state == kRunning || state == kPaused || state == kStopped;
  })) << "left in state "
      << state;
  if (state == kStopped) {
    EXPECT_FALSE(PortListening(port_));
  } else {
    // A start that was the storm's last word may still be starting its web server.
    EXPECT_TRUE(WaitFor([&] { return PortListening(port_); })) << "state " << state;
    EXPECT_EQ(m_.QueryState(), state);
    // And it still takes a stop, and ends.
    const RunResult r = m_.Sc({"stop", "QuilletServer"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(m_.WaitForState(kStopped));
    EXPECT_FALSE(PortListening(port_));
  }
}

TEST(ControlSocketTest, AUmaskOfZeroLeavesTheSocketOwnerOnly) {
  Prefix();  // installed before the umask changes
  Machine m;
  const mode_t saved = ::umask(0);
  m.SetSetting("WebPort", std::to_string(FreeLoopbackPort()));
  m.InstallService();
  m.StartService();
  ::umask(saved);

  struct stat st {};
  ASSERT_EQ(::stat(ControlSocket(m).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nobody else may replace the socket, the service's status or its settings either.
  for (const fs::path& p : {m.root() / "services", ServiceFolder(m), ServiceFolder(m) / "config",
                            ServiceFolder(m) / "status", ServiceFolder(m) / "lock",
                            m.root() / "registry", m.root() / "registry" / "HKLM.reg"}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 022, 0u) << p << " has mode " << std::oct << (st.st_mode & 0777);
  }
  EXPECT_EQ(m.Sc({"pause", "QuilletServer"}).exit_code, 0);
  EXPECT_TRUE(m.WaitForState(kPaused));
  m.StopService();
}

TEST_F(ControlFaultTest, IdleControlConnectionsDelayNoOne) {
  m_.StartService();
  std::vector<std::unique_ptr<ControlConnection>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<ControlConnection>(ControlSocket(m_), 0));
  }
  // One that sent half a stop and stalls.
  idle.push_back(std::make_unique<ControlConnection>(ControlSocket(m_), 2));
  for (const auto& c : idle) ASSERT_TRUE(c->connected());
  RunResult r = m_.Sc({"interrogate", "QuilletServer"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("STATE              : 4  RUNNING"), std::string::npos) << r.out;

  // More idle connections than the service keeps waiting: the oldest make room.
  for (int i = 0; i < 70; ++i) {
    idle.push_back(std::make_unique<ControlConnection>(ControlSocket(m_), 0));
  }
  r = m_.Sc({"stop", "QuilletServer"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(m_.WaitForState(kStopped));
  // The half-sent stop was never taken as one: the handler ran once.
  if (gate_ == "Server started") {
    EXPECT_EQ(Count(m_.ActivityLogMessages(), "Server stopped"), 1);
  }
}

}  // namespace
}  // namespace quillet::e2e::lifecycle
