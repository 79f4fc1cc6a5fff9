// The service under the service control manager, driven with the program's switches and `sc`:
// registration, pause and continue, a start by hand, a start-up that raises, uninstalling a
// running service and a killed service process.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/e2e/lifecycle/lifecycle_support.h"

namespace quillet::e2e::lifecycle {
namespace {

// Runs the installed service program and `sc` as separate processes and checks exit codes, exact
// output, the logs and the web port. Each test builds its own Machine, and a test that sets
// WebPort does so before the service starts. Where a control only begins a change, the test polls
// with WaitForState or WaitFor before it looks at the result. Expected failures are Windows error
// codes cut to their low byte, because a POSIX exit status keeps eight bits: 1062 is 1024 + 38, so
// it arrives as 38.
int ExitStatus(int windows_code) { return windows_code & 0xFF; }

// The steps share one registration, so their order matters: the repeated installs need the first
// one in place, and the second uninstall needs the first to have removed it.
TEST(InstallTest, InstallsOnceAndUninstalls) {
  Machine m;
  RunResult r = m.Service({"/install"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Service installed successfully\n");
  EXPECT_EQ(r.err, "");

  r = m.Sc({"query", "QuilletServer"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("SERVICE_NAME: QuilletServer\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TYPE               : 10  WIN32_OWN_PROCESS"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("STATE              : 1  STOPPED"), std::string::npos) << r.out;

  // A second install, silent or not, shows the error box and changes nothing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-install"}, std::vector<std::string>{"/INSTALL", "/SILENT"}}) {
    // The two argument lists also vary the switch prefix and the letter case; both must end with
    // 49, the low byte of 1073.
    r = m.Service(args);
    EXPECT_EQ(r.exit_code, ExitStatus(1073));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Service \"QuilletServer\" failed to install with error: \"The specified service "
              "already exists.\"\n");
  }

  r = m.Service({"/Uninstall"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Service uninstalled successfully\n");
  r = m.Service({"/uninstall"});
  EXPECT_EQ(r.exit_code, ExitStatus(1060));
  EXPECT_EQ(r.err,
            "Service \"QuilletServer\" failed to uninstall with error: \"The specified service "
            "does not exist as an installed service.\"\n");
  // `sc` reports its failure on standard output, while the service program writes its own to
  // standard error.
  r = m.Sc({"query", "QuilletServer"});
  EXPECT_EQ(r.exit_code, ExitStatus(1060));
  EXPECT_EQ(r.out,
            "[SC] OpenService FAILED 1060:\n\nThe specified service does not exist as an "
            "installed service.\n\n");
}

TEST(InstallTest, SilentInstallShowsNoBoxAndInstallWinsOverUninstall) {
  Machine m;
  // Uninstall comes first on the command line, yet install must win. With nothing registered, an
  // uninstall would have failed with 1060, so exit code 0 and a stopped service show which switch
  // was obeyed.
  RunResult r = m.Service({"-UnInstall", "/silent", "-iNsTaLl"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(m.QueryState(), 1);
}

TEST(ServiceControlTest, PauseAndContinueKeepTheWebServerServing) {
  Machine m;
  const std::uint16_t port = FreeLoopbackPort();
  PrepareScannerAndDescription(m);
  m.SetSetting("WebPort", std::to_string(port));
  m.InstallService();
  m.StartService();

  // Once running it takes stop, pause and continue, and shutdown.
  RunResult r = m.Sc({"query", "QuilletServer"});
  EXPECT_NE(r.out.find("(STOPPABLE, PAUSABLE, ACCEPTS_SHUTDOWN)"), std::string::npos) << r.out;

  r = m.Sc({"pause", "QuilletServer"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  ASSERT_TRUE(m.WaitForState(7));
  // Files are served while the service thread is paused.
  const auto page = HttpGet(port, "/");
  // Fatal on failure, because the next line dereferences the page.
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  r = m.Sc({"interrogate", "QuilletServer"});
  EXPECT_NE(r.out.find("STATE              : 7  PAUSED"), std::string::npos) << r.out;
  EXPECT_EQ(m.QueryState(), 7);  // interrogating keeps it paused

  r = m.Sc({"continue", "QuilletServer"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  ASSERT_TRUE(m.WaitForState(4));
  EXPECT_TRUE(PortListening(port));

  // The service loop runs again: it takes a stop while paused once more.
  m.Sc({"pause", "QuilletServer"});
  // The stop below must reach a service that is already paused; without this wait it could be
  // taken while still running.
  ASSERT_TRUE(m.WaitForState(7));
  r = m.Sc({"stop", "QuilletServer"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Stop pending has to be awaited before stopped. It is a passing state, so a wait for 1 placed
  // first would leave nothing here to see.
  EXPECT_TRUE(m.WaitForState(3, "QuilletServer", 10s));  // ServiceStop waits 3000 ms
  EXPECT_TRUE(m.WaitForState(1));
  EXPECT_FALSE(PortListening(port));
}

TEST(ServiceControlTest, ControlsOfAStoppedServiceFail) {
  Machine m;
  m.InstallService();
  RunResult r = m.Sc({"stop", "QuilletServer"});
  EXPECT_EQ(r.exit_code, ExitStatus(1062));
  EXPECT_EQ(r.out, "[SC] ControlService FAILED 1062:\n\nThe service has not been started.\n\n");

  m.SetSetting("WebPort", std::to_string(FreeLoopbackPort()));
  m.StartService();
  // The service is running by now, so a second start fails with 1056, which arrives as 32.
  r = m.Sc({"start", "QuilletServer"});
  EXPECT_EQ(r.exit_code, ExitStatus(1056));
  EXPECT_EQ(r.out,
            "[SC] StartService FAILED 1056:\n\nAn instance of the service is already running.\n\n");
  m.StopService();
}

TEST(ServiceControlTest, StartedByHandWritesTheEventLogAndEnds) {
  Machine m;
  m.InstallService();
  const RunResult r = m.Service({});
  EXPECT_EQ(r.exit_code, ExitStatus(1063));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const auto entries = m.EventLogEntries();
  // Fatal on failure, because the checks below index the first entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, "Error");
  // The source here is the program's name, not the service name QuilletServer under which the
  // failed start-up in the next test is logged.
  EXPECT_EQ(entries[0].source, "QuilletService");
  EXPECT_EQ(entries[0].text, "The service process could not connect to the service controller.");
  EXPECT_FALSE(std::filesystem::exists(m.ActivityLogPath()));
}

TEST(ServiceControlTest, AWebPortOfAnotherTypeEndsTheStartUp) {
  Machine m;
  m.SetSetting("Description", "Front desk");
  // Stores the port as a number, where the other tests store it as text; the type alone is what
  // makes the start-up fail.
  m.SetSettingDword("WebPort", 8001);
  m.InstallService();
  // The start itself is accepted with 0. The failure comes later and shows only in the event log,
  // so the test waits for the stop before reading it.
  ASSERT_EQ(m.Sc({"start", "QuilletServer"}).exit_code, 0);
  ASSERT_TRUE(m.WaitForState(1));

  bool found = false;
  for (const auto& e : m.EventLogEntries()) {
    if (e.source == "QuilletServer" && e.type == "Error" &&
        e.text == "Service failed on execute: Invalid data type for 'WebPort'") {
      found = true;
    }
  }
  EXPECT_TRUE(found) << testing::PrintToString(m.EventLogLines());
  for (const auto& message : m.ActivityLogMessages()) {
    EXPECT_EQ(message.rfind("Web server", 0), std::string::npos) << message;
  }
  const RunResult r = m.Sc({"query", "QuilletServer"});
  // The failed start-up still leaves a Win32 exit code of 0, so a query alone does not reveal it.
  EXPECT_NE(r.out.find("WIN32_EXIT_CODE    : 0  (0x0)"), std::string::npos) << r.out;
}

TEST(ServiceControlTest, UninstallOfARunningServiceTakesEffectAtStop) {
  Machine m;
  m.SetSetting("WebPort", std::to_string(FreeLoopbackPort()));
  m.InstallService();
  m.StartService();

  RunResult r = m.Service({"/uninstall", "/silent"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(m.QueryState(), 4);  // not stopped by the uninstall
  r = m.Service({"/install"});
  EXPECT_EQ(r.exit_code, ExitStatus(1072));
  EXPECT_EQ(r.err,
            "Service \"QuilletServer\" failed to install with error: \"The specified service "
            "has been marked for deletion.\"\n");

  r = m.Sc({"stop", "QuilletServer"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Polls for the query to fail instead of waiting for state 1: the registration goes away with
  // the stop, so a stopped state may never be seen.
  EXPECT_TRUE(WaitFor([&] { return m.Sc({"query", "QuilletServer"}).exit_code != 0; }));
  r = m.Sc({"query", "QuilletServer"});
  EXPECT_EQ(r.exit_code, ExitStatus(1060)) << r.out;

  // Gone for good: it can be registered anew.
  EXPECT_EQ(m.Service({"/install", "/silent"}).exit_code, 0);
}

TEST(ServiceControlTest, AKilledServiceProcessReadsAsStopped) {
  Machine m;
  m.SetSetting("WebPort", std::to_string(FreeLoopbackPort()));
  m.InstallService();
  m.StartService();
  const pid_t pid = m.QueryPid();
  // Guards the kill below: a pid of 0 would signal the test's own process group, and -1 every
  // process it may signal.
  ASSERT_GT(pid, 0);
  // SIGKILL cannot be caught, so the service gets no chance to report its own end.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  ASSERT_TRUE(m.WaitForState(1));
  RunResult r = m.Sc({"queryex", "QuilletServer"});
  EXPECT_NE(r.out.find("WIN32_EXIT_CODE    : 1067  (0x42b)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PID                : 0\n"), std::string::npos) << r.out;
  r = m.Sc({"stop", "QuilletServer"});
  EXPECT_EQ(r.exit_code, ExitStatus(1062));

  // And it starts again.
  m.StartService();
  EXPECT_EQ(m.QueryState(), 4);
  m.StopService();
}

TEST(ServiceControlTest, BootStartsTheAutomaticServices) {
  Machine m;
  m.SetSetting("WebPort", std::to_string(FreeLoopbackPort()));
  m.InstallService();  // registered for automatic start
  const RunResult r = m.Sc({"boot"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(m.WaitForState(4));
  // No description is set, so the start-up ends with this line; waiting for it lets the start-up
  // finish before the second boot and the stop.
  EXPECT_TRUE(m.WaitForLogMessage("Please enter the Server description!!"));
  // Already running: nothing to do, no failure.
  EXPECT_EQ(m.Sc({"boot"}).exit_code, 0);
  m.StopService();
}

TEST(ForegroundTest, RunsTheStartUpAndStopsOnSigterm) {
  Machine m;
  const std::uint16_t port = FreeLoopbackPort();
  m.SetSetting("WebPort", std::to_string(port));
  // Starts the program directly, with no service installed, so the environment has to point it at
  // this machine's root.
  BackgroundProcess service({m.ServiceProgram().string(), "/foreground"},
                            {"QUILLET_ROOT=" + m.root().string()});
  ASSERT_TRUE(m.WaitForLogMessage("Please enter the Server description!!"));
  EXPECT_TRUE(PortListening(port));
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
  const auto messages = m.ActivityLogMessages();
  // Keeps the index below in range: with fewer than two messages, size() - 2 would wrap around.
  ASSERT_GE(messages.size(), 2u);
  // The gate's complaint again, from ServiceStop.
  EXPECT_EQ(messages[messages.size() - 2], messages.back());
  EXPECT_FALSE(PortListening(port));
}

TEST(InstallTest, AProgramPathWithABlankIsRegisteredQuoted) {
  Machine m;
  const std::filesystem::path folder = m.root() / "my programs";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(m.ServiceProgram(), folder / "QuilletService");
  m.SetSetting("WebPort", std::to_string(FreeLoopbackPort()));
  // Installs by running the copy, so that the path with the blank is the one registered. Split at
  // that blank, the command would end at "my" and the start below would not find the program.
  const RunResult r = e2e::Run({(folder / "QuilletService").string(), "/install"},
                               {"QUILLET_ROOT=" + m.root().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(m.Sc({"start", "QuilletServer"}).exit_code, 0);
  // The log lands beside the program that was registered.
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(folder / "QuilletServer.log"); }));
  m.StopService();
}

TEST(ServiceControlTest, ShutdownStopsWithoutTheStopHandler) {
  Machine m;
  const std::uint16_t port = FreeLoopbackPort();
  const std::string gate = PrepareScannerAndDescription(m);
  m.SetSetting("WebPort", std::to_string(port));
  m.InstallService();
  m.StartService();
  const auto before = m.ActivityLogMessages();
  // Makes sure the start-up has written its last line, so that the comparison after the shutdown
  // is made against a complete log.
  ASSERT_EQ(before.back(), gate);

  // What the system unit runs when the computer goes down.
  const RunResult r = m.Sc({"shutdown"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Read once, without polling: the service must already be stopped when the shutdown command
  // returns.
  EXPECT_EQ(m.QueryState(), 1);
  // ServiceStop did not run: no "Server stopped", no second gate line.
  EXPECT_EQ(m.ActivityLogMessages(), before);
  EXPECT_FALSE(PortListening(port));
}

}  // namespace
}  // namespace quillet::e2e::lifecycle
