// What end-to-end tests share: the programs installed into a prefix, a fresh machine (a
// temporary QUILLET_ROOT with a program folder of its own), the `reg` and `sc` tools run as a
// user runs them, the activity log and the event log, and loopback network helpers.
//
// Use: add the suite to tests/e2e/CMakeLists.txt after support/, link quillet_e2e_support and
// register the binary with quillet_add_e2e_test(<target> [OWN_NETWORK] [RESOURCE_LOCK ...]). Tests
// that need a fixed port (the default port 8001) use OWN_NETWORK: each runs in a network namespace
// of its own, so what the machine runs on that port does not matter.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::e2e {

using namespace std::chrono_literals;

// The prefix the programs are installed in: $QUILLET_E2E_PREFIX (set by the install fixture),
// else the build tree is installed into <build>/e2e-prefix once per process.
const std::filesystem::path& Prefix();
// Prefix()/sbin/<name>: reg, sc, netsh, quillet-twain.
std::filesystem::path Tool(std::string_view name);
// The installed program folder, Prefix()/lib/quillet.
std::filesystem::path InstalledProgramFolder();

struct RunResult {
  int exit_code = -1;  // the exit status; 128 + signal when killed by one
  std::string out;
  std::string err;
};

// Runs argv (no shell) with the current environment plus `env` (NAME=VALUE entries replacing
// those of the same name), waits for it and collects its output. A program still running after
// `timeout` is killed.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              std::chrono::milliseconds timeout = 60s);

// A program running beside the test (for instance `QuilletService /foreground`), its output
// discarded. The destructor kills it if it still runs.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the end; the exit status (128 + signal), or nothing after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 30s);

 private:
  pid_t pid_ = -1;
};

// Polls `condition` every 50 ms until it holds or `timeout` passes; returns its last value.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s);

// A fresh machine: a temporary QUILLET_ROOT (also set in this process's environment while the
// object lives) and a program folder of its own (root/program, linked from the installed one),
// so that tests in parallel never share an activity log or a docroot. The destructor stops every
// service of the machine that still runs (stop, then kill) and removes the folder; should the
// test process die first, a watchdog process kills them.
class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& program_folder() const { return program_folder_; }
  std::filesystem::path ServiceProgram() const;   // program_folder()/QuilletService
  std::filesystem::path ActivityLogPath() const;  // program_folder()/QuilletServer.log
  std::filesystem::path EventLogPath() const;     // root()/eventlog/Application.log

  // A tool of the prefix, run against this machine.
  RunResult Reg(const std::vector<std::string>& args) const;
  RunResult Sc(const std::vector<std::string>& args) const;
  RunResult Tool(std::string_view name, const std::vector<std::string>& args) const;
  // The service program with the given switches, run against this machine.
  RunResult Service(const std::vector<std::string>& args) const;

  // The settings key HKLM\SOFTWARE\Veltrand\QuilletServer, through `reg`. Failing calls fail
  // the current test.
  void SetSetting(std::string_view name, std::string_view value) const;  // REG_SZ
  void SetSettingDword(std::string_view name, std::uint32_t value) const;
  void SetSystemEnvironment(std::string_view name, std::string_view value) const;

  // TWAIN on this machine through the installed `quillet-twain` tool: the manager, and a virtual
  // scanner installation NAME with KEY=VALUE configuration lines (see the tool). False (and no
  // test failure) when this installation has no such tool.
  static bool TwainAvailable();
  void InstallTwain() const;
  // A machine ready for a scan test: TWAIN installed, the description "Front desk" and the web
  // port a free loopback port, which is returned.
  std::uint16_t PrepareScanService() const;
  void AddVirtualScanner(std::string_view name, const std::vector<std::string>& config = {}) const;

  // `QuilletService /install /silent`; fails the test unless it succeeds.
  void InstallService() const;
  // `sc start`, then waits until the start-up has run to its running gate (the log's last
  // start-up line) or the service stopped. Fails the test when `sc start` fails.
  void StartService(std::string_view name = "QuilletServer") const;
  // `sc stop` and a wait for STOPPED; kills the process if it has not stopped in time.
  void StopService(std::string_view name = "QuilletServer") const;

  // From `sc queryex`: the current state (1..7), 0 when the query fails; the process id.
  int QueryState(std::string_view name = "QuilletServer") const;
  pid_t QueryPid(std::string_view name = "QuilletServer") const;
  bool WaitForState(int state, std::string_view name = "QuilletServer",
                    std::chrono::milliseconds timeout = 30s) const;

  // The activity log's lines without CR LF; Messages() without the date-time text in front
  // (read as: the first blank-separated word, and the second when it holds a ':').
  std::vector<std::string> ActivityLogLines() const;
  std::vector<std::string> ActivityLogMessages() const;
  // Waits until the log holds a message equal to `message`.
  bool WaitForLogMessage(std::string_view message, std::chrono::milliseconds timeout = 30s) const;

  struct EventEntry {
    std::string type;  // "Error", "Warning", "Information"
    std::string source;
    std::string text;
  };
  std::vector<std::string> EventLogLines() const;
  // Both logs as text, for a failure message.
  std::string LogsText() const;
  std::vector<EventEntry> EventLogEntries() const;
  // Whether an entry of `type` (any type when empty) holds `text`.
  bool EventLogHas(std::string_view type, std::string_view text) const;

 private:
  void StartWatchdog();

  std::filesystem::path root_;
  std::filesystem::path program_folder_;
  std::optional<std::string> saved_root_env_;
  // The write end of the watchdog's pipe: when this process ends in any way, the watchdog kills
  // the machine's service processes that are left.
  int watchdog_fd_ = -1;
  pid_t watchdog_pid_ = -1;
};

// A loopback port nobody listens on at the moment of the call (chosen by the system from the
// ephemeral range).
std::uint16_t FreeLoopbackPort();

// A size line of /proc/<pid>/status (key with its colon, e.g. "VmHWM:") in KiB; -1 when absent.
long ProcStatusKib(pid_t pid, std::string_view key);

// A SANE configuration folder `root`/sane that offers SANE's test device only.
std::filesystem::path SaneTestDeviceConfig(const std::filesystem::path& root);
// The SANE bridge names its source after the device: installs the service with no scanner
// chosen, starts it once to read that name from the activity log, stops it and chooses the
// source. The name, or empty when the bridge offered no source.
std::string ChooseSaneBridgeSource(const Machine& m);
// Whether something accepts connections on 127.0.0.1:port.
bool PortListening(std::uint16_t port);

// A listening socket on 127.0.0.1 (port 0: chosen by the system), for a port in use.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::uint16_t port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One HTTP/1.1 GET to 127.0.0.1:port; nothing when the connection fails.
struct HttpReply {
  int status = 0;
  std::string headers;
  std::string body;
};
std::optional<HttpReply> HttpGet(std::uint16_t port, std::string_view target,
                                 std::chrono::milliseconds timeout = 30s);
// Any method, with a body (sent with its Content-Length when not empty).
std::optional<HttpReply> HttpRequest(std::uint16_t port, std::string_view method,
                                     std::string_view target, std::string_view body = {},
                                     std::chrono::milliseconds timeout = 30s);
// The same from a source address of loopback's (127.0.0.2 and up stand for other clients).
std::optional<HttpReply> HttpRequestFrom(const std::string& source, std::uint16_t port,
                                         std::string_view method, std::string_view target,
                                         std::string_view body = {},
                                         std::chrono::milliseconds timeout = 30s);
// The same to `address` (IPv4 or IPv6 text) instead of 127.0.0.1.
std::optional<HttpReply> HttpRequestAt(const std::string& address, std::uint16_t port,
                                       std::string_view method, std::string_view target,
                                       std::string_view body = {},
                                       std::chrono::milliseconds timeout = 30s);
// From `source` (an IPv4 address of loopback's; "" for any) to `address`.
std::optional<HttpReply> HttpRequestBetween(const std::string& source, const std::string& address,
                                            std::uint16_t port, std::string_view method,
                                            std::string_view target, std::string_view body = {},
                                            std::chrono::milliseconds timeout = 30s);
// The value of a header of a reply ("" when it has none); the name in any letter case.
std::string HeaderValue(const HttpReply& reply, std::string_view name);

// The text of a string member of a one-line JSON reply ("" when it has none).
std::string JsonMember(std::string_view json, std::string_view name);

}  // namespace quillet::e2e
