/*
 * Tests the decisions a service manager makes from plain values: whether a control may be sent,
 * what status to show for a live or a gone process, which rights count as writing, and how names,
 * command lines, environments and records are read and written. The tests build their input in
 * memory and compare results, sharing only the InState helper and the kAll mask. Where one
 * function undoes another, as with formatting and parsing a record, the output of the first is fed
 * to the second.
 */
#include "platform/scm/status_logic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::scm {
namespace {

ServiceStatus InState(DWORD state, DWORD accepted) {
  ServiceStatus s;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepted;
  return s;
}

constexpr DWORD kAll =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;

TEST(CheckControlTest, FollowsTheStateAndTheControlsAccepted) {
  struct Case {
    // accepted is a mask of SERVICE_ACCEPT_ bits, while control is a single SERVICE_CONTROL_ code,
    // so the two can't be compared directly: pause (2) and continue (3) are both gated by the one
    // bit SERVICE_ACCEPT_PAUSE_CONTINUE (2).
    DWORD state, accepted, control, expected;
  } cases[] = {
      {SERVICE_RUNNING, kAll, SERVICE_CONTROL_STOP, ERROR_SUCCESS},
      {SERVICE_RUNNING, kAll, SERVICE_CONTROL_PAUSE, ERROR_SUCCESS},
      {SERVICE_PAUSED, kAll, SERVICE_CONTROL_CONTINUE, ERROR_SUCCESS},
      {SERVICE_PAUSED, kAll, SERVICE_CONTROL_STOP, ERROR_SUCCESS},
      {SERVICE_RUNNING, kAll, SERVICE_CONTROL_SHUTDOWN, ERROR_SUCCESS},
      {SERVICE_RUNNING, SERVICE_ACCEPT_STOP, SERVICE_CONTROL_PAUSE,
       ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {SERVICE_RUNNING, SERVICE_ACCEPT_PAUSE_CONTINUE, SERVICE_CONTROL_STOP,
       ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      // Nothing but interrogate while a start is pending.
      {SERVICE_START_PENDING, 0, SERVICE_CONTROL_STOP, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {SERVICE_STOP_PENDING, kAll, SERVICE_CONTROL_STOP, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {SERVICE_START_PENDING, 0, SERVICE_CONTROL_INTERROGATE, ERROR_SUCCESS},
      // Once a stop is under way the service takes nothing more.
      {SERVICE_STOP_PENDING, kAll, SERVICE_CONTROL_INTERROGATE, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {SERVICE_STOP_PENDING, kAll, SERVICE_CONTROL_PAUSE, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {SERVICE_STOP_PENDING, kAll, SERVICE_CONTROL_SHUTDOWN, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {SERVICE_STOP_PENDING, kAll, 200, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {SERVICE_STOPPED, kAll, SERVICE_CONTROL_INTERROGATE, ERROR_SERVICE_NOT_ACTIVE},
      {SERVICE_STOPPED, kAll, SERVICE_CONTROL_STOP, ERROR_SERVICE_NOT_ACTIVE},
      {SERVICE_RUNNING, kAll, 0, ERROR_INVALID_SERVICE_CONTROL},
      {SERVICE_RUNNING, kAll, 6, ERROR_INVALID_SERVICE_CONTROL},
      {SERVICE_RUNNING, 0, 200, ERROR_SUCCESS},  // user-defined codes pass
  };
  // The rows also fix which check wins. A pending stop refuses a stop even with kAll accepted, and
  // code 200 passes with an empty mask while running but is refused once the stop is pending.
  for (const auto& c : cases) {
    EXPECT_EQ(CheckControl(InState(c.state, c.accepted), c.control), c.expected)
        << "state " << c.state << " accepted " << c.accepted << " control " << c.control;
  }
}

TEST(EffectiveStatusTest, AGoneProcessReadsAsStoppedWithItsExit) {
  ServiceStatusProcess running;
  running.dwCurrentState = SERVICE_RUNNING;
  running.dwControlsAccepted = kAll;
  running.dwWaitHint = 5000;
  running.dwProcessId = 4242;
  // The whole structure is compared, so a live process must leave the status untouched, wait hint
  // and process id included.
  EXPECT_EQ(EffectiveStatus(running, true), running);

  // Nobody reported a stop here, so the exit code has to be supplied: ERROR_PROCESS_ABORTED. The
  // process id, accepted controls and wait hint drop to 0 because they described the process that
  // is gone.
  const ServiceStatusProcess aborted = EffectiveStatus(running, false);
  EXPECT_EQ(aborted.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(aborted.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(aborted.dwProcessId, 0u);
  EXPECT_EQ(aborted.dwControlsAccepted, 0u);
  EXPECT_EQ(aborted.dwWaitHint, 0u);

  // No state is set, as a fresh structure already reads as stopped. The service's own result,
  // specific code 7, must survive and not be replaced by ERROR_PROCESS_ABORTED.
  ServiceStatusProcess reported_stopped;
  reported_stopped.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
  reported_stopped.dwServiceSpecificExitCode = 7;
  const ServiceStatusProcess kept = EffectiveStatus(reported_stopped, false);
  EXPECT_EQ(kept.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(kept.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(kept.dwServiceSpecificExitCode, 7u);

  // Reported stopped while its process still ends: a new start would find it running.
  reported_stopped.dwProcessId = 4242;
  const ServiceStatusProcess ending = EffectiveStatus(reported_stopped, true);
  EXPECT_EQ(ending.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(ending.dwControlsAccepted, 0u);
  EXPECT_EQ(ending.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
}

TEST(AccessTest, OnlyReadingRightsAreOpenToEveryone) {
  EXPECT_FALSE(ManagerAccessWrites(SC_MANAGER_CONNECT));
  EXPECT_FALSE(ManagerAccessWrites(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  EXPECT_TRUE(ManagerAccessWrites(SC_MANAGER_CREATE_SERVICE));
  // One writing bit is enough: the full mask also holds the connect and enumerate rights, which
  // alone give false.
  EXPECT_TRUE(ManagerAccessWrites(SC_MANAGER_ALL_ACCESS));
  EXPECT_FALSE(ServiceAccessWrites(SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  for (DWORD right : {SERVICE_START, SERVICE_STOP, SERVICE_PAUSE_CONTINUE, SERVICE_INTERROGATE,
                      SERVICE_DELETE, SERVICE_CHANGE_CONFIG, SERVICE_ALL_ACCESS}) {
    EXPECT_TRUE(ServiceAccessWrites(right)) << right;
  }
  EXPECT_EQ(ControlAccess(SERVICE_CONTROL_STOP), SERVICE_STOP);
  // Shutdown has no access right of its own, so it asks for the same one as stop.
  EXPECT_EQ(ControlAccess(SERVICE_CONTROL_SHUTDOWN), SERVICE_STOP);
  EXPECT_EQ(ControlAccess(SERVICE_CONTROL_CONTINUE), SERVICE_PAUSE_CONTINUE);
  EXPECT_EQ(ControlAccess(SERVICE_CONTROL_INTERROGATE), SERVICE_INTERROGATE);

  // The first id passes if it is 0 or equals either of the others; 1002 matches neither 1000 nor
  // 1001 and is refused.
  EXPECT_TRUE(PeerAllowed(0, 1000, 1000));
  EXPECT_TRUE(PeerAllowed(1000, 1000, 0));
  EXPECT_TRUE(PeerAllowed(1001, 0, 1001));
  EXPECT_FALSE(PeerAllowed(1002, 1000, 1001));
}

TEST(NamesTest, ValidNamesAndKeys) {
  EXPECT_TRUE(ValidServiceName("QuilletServer"));
  EXPECT_TRUE(ValidServiceName("My Service 2"));
  // Separators and dot names would change the meaning of a path built from the name, and a newline
  // would end a record's Name= line early.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\nb"}) {
    EXPECT_FALSE(ValidServiceName(bad)) << bad;
  }
  // Windows limits service names to 256 characters, so 257 is the shortest length that is too
  // long.
  EXPECT_FALSE(ValidServiceName(std::string(257, 'a')));
  EXPECT_EQ(ServiceKey("QuilletServer"), "quilletserver");
}

TEST(CommandLineTest, SplitsLikeAServiceBinaryPath) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"/usr/lib/quillet/QuilletService", {"/usr/lib/quillet/QuilletService"}},
      {"\"/opt/my programs/QuilletService\"", {"/opt/my programs/QuilletService"}},
      {"\"/opt/a b/prog\" -x  \"y z\"", {"/opt/a b/prog", "-x", "y z"}},
      {"/bin/sh -c \"echo \\\"hi\\\"\"", {"/bin/sh", "-c", "echo \"hi\""}},
      {"  ", {}},
      {"\"\"", {""}},
  };
  // Blank input gives no arguments, but a pair of quotes gives one empty argument, so the two must
  // not be confused.
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
  EXPECT_EQ(QuoteProgramPath("/usr/lib/quillet/QuilletService"), "/usr/lib/quillet/QuilletService");
  EXPECT_EQ(QuoteProgramPath("/opt/my programs/QuilletService"),
            "\"/opt/my programs/QuilletService\"");
  // Without the added quotes this path would split into /opt/my and programs/x.
  EXPECT_EQ(SplitCommandLine(QuoteProgramPath("/opt/my programs/x")),
            std::vector<std::string>{"/opt/my programs/x"});
}

TEST(EnvironmentTest, RootAndPathThenTheSystemValues) {
  const std::vector<SystemEnvironmentValue> values = {
      {"LANG", "de_DE.UTF-8", false},
      {"Path", "/opt/bin", false},                 // replaces PATH, whatever its case
      {"QUILLET_ROOT", "/elsewhere", false},       // never
      {"SANE_CONFIG_DIR", "%LANG%/%NOPE%", true},  // expanded against what comes before
      {"LITERAL", "%LANG%", false},
      {"BAD=NAME", "x", false},
  };
  // Path takes over the value of PATH but keeps its place and spelling. %LANG% expands because
  // LANG was added earlier, the unknown %NOPE% stays as written, and LITERAL is not expanded as
  // its flag is false. BAD=NAME is dropped: written out as BAD=NAME=x it would define BAD.
  EXPECT_EQ(BuildServiceEnvironment("/var/lib/quillet", "/usr/bin", values),
            (std::vector<std::string>{"QUILLET_ROOT=/var/lib/quillet", "PATH=/opt/bin",
                                      "LANG=de_DE.UTF-8", "SANE_CONFIG_DIR=de_DE.UTF-8/%NOPE%",
                                      "LITERAL=%LANG%"}));
  EXPECT_EQ(BuildServiceEnvironment("/r", "/p", {}),
            (std::vector<std::string>{"QUILLET_ROOT=/r", "PATH=/p"}));
}

TEST(RecordTest, ConfigAndStatusRoundTrip) {
  ServiceConfig c;
  c.name = "QuilletServer";
  // The value itself holds an equals sign, so it only comes back whole if the line is split at the
  // first one.
  c.display_name = "Quillet = Server";
  c.service_type = SERVICE_WIN32_OWN_PROCESS;
  c.start_type = SERVICE_AUTO_START;
  c.error_control = SERVICE_ERROR_NORMAL;
  c.binary_path = "\"/opt/a b/QuilletService\"";
  c.delete_pending = true;
  EXPECT_EQ(ParseConfig(FormatConfig(c)), c);

  ServiceStatusProcess s;
  s.dwCurrentState = SERVICE_PAUSED;
  s.dwControlsAccepted = kAll;
  s.dwCheckPoint = 3;
  s.dwWaitHint = 5000;
  s.dwProcessId = 99;
  s.dwWin32ExitCode = 1067;
  EXPECT_EQ(ParseStatus(FormatStatus(s)), s);

  EXPECT_FALSE(ParseConfig("Name=x\n"));  // no binary path
  EXPECT_FALSE(ParseConfig("Name=x\nBinaryPath=/p\nType=abc\nStart=2\nErrorControl=1\n"));
  EXPECT_FALSE(ParseStatus(""));
  EXPECT_FALSE(ParseStatus("State=4x\n"));
}

TEST(TextTest, ExitStatusesAndSheets) {
  EXPECT_EQ(ProcessExitStatus(0), 0);
  EXPECT_EQ(ProcessExitStatus(5), 5);
  // An exit status keeps only eight bits: 1073 is 0x431, which leaves 0x31, or 49. For 0x500 the
  // low byte is 0, hence the 1 expected below.
  EXPECT_EQ(ProcessExitStatus(1073), 1073 & 0xFF);
  EXPECT_EQ(ProcessExitStatus(0x500), 1);  // never reads as success
  EXPECT_EQ(ControlsAcceptedText(kAll), "(STOPPABLE, PAUSABLE, ACCEPTS_SHUTDOWN)");
  EXPECT_EQ(ControlsAcceptedText(0), "(NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)");
  EXPECT_EQ(ServiceTypeText(SERVICE_WIN32_OWN_PROCESS), "WIN32_OWN_PROCESS");
  EXPECT_EQ(StateName(SERVICE_STOP_PENDING), "STOP_PENDING");
  // Service states run from 1 to 7, so 9 has no name and gives empty text.
  EXPECT_EQ(StateName(9), "");
}

}  // namespace
}  // namespace platform::scm
