// The manager and the service framework together, in a temporary machine root, with a small
// service program of their own.
#include "platform/scm/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/scm/channel.h"
#include "platform/scm/database.h"
#include "platform/scm/status_logic.h"

namespace platform::scm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 20 ms for up to 30 s. The last check after the deadline counts a condition that
// became true during the final sleep.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Turns a thrown SystemError into its code so that a test can compare it, with ERROR_SUCCESS for a
// call that returns. Exceptions of other types pass through and fail the test.
DWORD ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const SystemError& e) {
    return e.code();
  }
  return ERROR_SUCCESS;
}

// A file that does not exist yet reads as an empty string, which lets the tests poll a log before
// its first line is written.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a machine root of its own through QUILLET_ROOT, which the services it starts are
// meant to share, and ends those services before the folder is removed.
class ManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/quillet-scm-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("QUILLET_ROOT", root_.c_str(), 1);
    // Opened after QUILLET_ROOT is set, so that the manager works in the temporary root and not in
    // the machine's own.
    manager_ = OpenSCManager(SC_MANAGER_ALL_ACCESS);
  }
  void TearDown() override {
    // Every service this test started is stopped, or killed.
    for (const auto& c : db::AllServices()) {
      if (!db::ProcessAlive(c.name)) continue;
      try {
        // The service may end between the check above and this call, or refuse the control. Either
        // error is dropped, since the wait and the kill below settle the matter.
        ControlService(OpenService(manager_, c.name, SERVICE_STOP), SERVICE_CONTROL_STOP);
      } catch (const SystemError&) {
      }
      if (!WaitFor([&] { return !db::ProcessAlive(c.name); })) {
        const pid_t pid = static_cast<pid_t>(db::ReadStatus(c.name).dwProcessId);
        // The guard matters: kill with pid 0 would signal the test's own process group.
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    }
    ::unsetenv("QUILLET_ROOT");
    // With an error code the removal reports failure without throwing, so a leftover file does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The handle has every right, so an access error in a test comes from a handle opened with
  // fewer.
  ServiceHandle Create(const std::string& name, const std::string& bin_path) {
    return CreateService(manager_, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                         SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, bin_path);
  }
  // The name also appears as a literal in the db calls, the socket and lock paths and the expected
  // log entry, so they must change together.
  ServiceHandle CreateTestService() { return Create("ScmTest", SCM_TEST_SERVICE); }

  // Writes the machine-wide environment in the registry, not this process's own. Call it before
  // StartService, because a running process does not pick up later changes.
  void SetSystemEnvironment(const std::string& name, const std::string& value) {
    auto key =
        registry::Key::Create("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
                              registry::KEY_ALL_ACCESS);
    key.SetValue(name, registry::MakeString(value));
  }

  // Sees just the states that last until a poll: one that comes and goes within 20 ms can be
  // missed, so wait for a state the service stays in.
  bool WaitForState(const ServiceHandle& s, DWORD state) {
    return WaitFor([&] { return QueryServiceStatus(s).dwCurrentState == state; });
  }
  std::string Events() { return ReadFile(root_ / "events.log"); }

  fs::path root_;
  ScManagerHandle manager_;
};

TEST_F(ManagerTest, RegistrationErrorsCarryTheirCodes) {
  ServiceHandle s = Create("Alpha", "/bin/true");
  // Differs from the existing name in case alone, and must still collide with it.
  EXPECT_EQ(ErrorOf([&] { Create("alpha", "/bin/true"); }), ERROR_SERVICE_EXISTS);
  EXPECT_EQ(ErrorOf([&] { Create("a/b", "/bin/true"); }), ERROR_INVALID_NAME);
  EXPECT_EQ(ErrorOf([&] { OpenService(manager_, "Beta", SERVICE_QUERY_STATUS); }),
            ERROR_SERVICE_DOES_NOT_EXIST);
  // Names ignore case; the registration keeps the one it was created with.
  ServiceHandle again = OpenService(manager_, "ALPHA", SERVICE_ALL_ACCESS);
  EXPECT_EQ(QueryServiceConfig(again).name, "Alpha");
  EXPECT_EQ(QueryServiceStatus(again).dwCurrentState, SERVICE_STOPPED);

  // Rights belong to the handle, not to the caller: the same process may delete through one handle
  // and is refused through this one.
  ServiceHandle query_only = OpenService(manager_, "Alpha", SERVICE_QUERY_STATUS);
  EXPECT_EQ(ErrorOf([&] { DeleteService(query_only); }), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ErrorOf([&] { StartService(query_only); }), ERROR_ACCESS_DENIED);

  // The service is stopped, so its registration goes at once, although other handles to it are
  // still open.
  DeleteService(again);
  EXPECT_EQ(ErrorOf([&] { OpenService(manager_, "Alpha", SERVICE_QUERY_STATUS); }),
            ERROR_SERVICE_DOES_NOT_EXIST);
  again.Close();
  EXPECT_EQ(ErrorOf([&] { QueryServiceStatus(again); }), ERROR_INVALID_HANDLE);
  // The right to connect does not include the right to list services.
  EXPECT_EQ(ErrorOf([&] { EnumServices(OpenSCManager(SC_MANAGER_CONNECT)); }), ERROR_ACCESS_DENIED);
}

TEST_F(ManagerTest, AStartThatNeverConnectsFailsAndReadsStopped) {
  ServiceHandle missing = Create("Missing", (root_ / "no such program").string());
  // The missing program is reported by the start itself, and the same code is kept as the
  // service's exit code.
  EXPECT_EQ(ErrorOf([&] { StartService(missing); }), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryServiceStatus(missing).dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(QueryServiceStatus(missing).dwWin32ExitCode, ERROR_FILE_NOT_FOUND);

  // Not a service program: it ends without connecting.
  ServiceHandle plain = Create("Plain", "/bin/true");
  // Here the program exists and runs, so the start fails for want of a connection and not for want
  // of a file.
  EXPECT_EQ(ErrorOf([&] { StartService(plain); }), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_TRUE(WaitForState(plain, SERVICE_STOPPED));
}

TEST_F(ManagerTest, AServiceStartsDetachedWithTheServiceEnvironment) {
  SetSystemEnvironment("LANG", "C.UTF-8");
  ::setenv("HOME", "/root", 1);  // ours, not the service's
  ServiceHandle s = CreateTestService();
  StartService(s);
  ASSERT_TRUE(WaitFor([&] { return Events().find("execute") != std::string::npos; }));
  // The whole line is compared: LANG must come from the registry, and the HOME set above must not
  // leak into the service.
  EXPECT_EQ(Events(), "execute cwd=/ LANG=C.UTF-8 HOME=<unset> channel=<unset>\n");

  const ServiceStatusProcess status = QueryServiceStatusEx(s);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(status.dwControlsAccepted,
            SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_EQ(status.dwWaitHint, 5000u);
  EXPECT_NE(status.dwProcessId, 0u);
  // A session of its own, and no child of ours.
  EXPECT_NE(::getsid(static_cast<pid_t>(status.dwProcessId)), ::getsid(0));
  // For a process that is not a child waitpid gives -1; a child still running would give 0.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(status.dwProcessId), nullptr, WNOHANG), -1);
  EXPECT_EQ(ErrorOf([&] { StartService(s); }), ERROR_SERVICE_ALREADY_RUNNING);
}

TEST_F(ManagerTest, PauseContinueAndStop) {
  ServiceHandle s = CreateTestService();
  StartService(s);
  ASSERT_TRUE(WaitForState(s, SERVICE_RUNNING));
  // A control call may return before the service has reached its new state, hence the wait after
  // each one.
  ControlService(s, SERVICE_CONTROL_PAUSE);
  ASSERT_TRUE(WaitForState(s, SERVICE_PAUSED));
  // Interrogating returns the status and must leave the service paused.
  EXPECT_EQ(ControlService(s, SERVICE_CONTROL_INTERROGATE).dwCurrentState, SERVICE_PAUSED);
  ControlService(s, SERVICE_CONTROL_CONTINUE);
  ASSERT_TRUE(WaitForState(s, SERVICE_RUNNING));
  ControlService(s, SERVICE_CONTROL_STOP);
  ASSERT_TRUE(WaitForState(s, SERVICE_STOPPED));
  // The state can read stopped while the process is still finishing, so the log is compared after
  // the process has gone.
  EXPECT_TRUE(WaitFor([&] { return !db::ProcessAlive("ScmTest"); }));
  // Skips the first line, written by the execute handler, and compares what the stop added, in
  // order.
  EXPECT_EQ(Events().substr(Events().find('\n') + 1), "stop\nloop ended\nend\n");
  EXPECT_EQ(QueryServiceStatus(s).dwWin32ExitCode, 0u);
  EXPECT_EQ(ErrorOf([&] { ControlService(s, SERVICE_CONTROL_STOP); }), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ManagerTest, ShutdownEndsTheServiceWithoutItsStopHandler) {
  ServiceHandle s = CreateTestService();
  StartService(s);
  ASSERT_TRUE(WaitForState(s, SERVICE_RUNNING));
  ControlService(s, SERVICE_CONTROL_SHUTDOWN);
  ASSERT_TRUE(WaitForState(s, SERVICE_STOPPED));
  EXPECT_TRUE(WaitFor([&] { return Events().find("end\n") != std::string::npos; }));
  // The log has "shutdown" where a stop writes "stop"; the loop still ends in the ordinary way.
  EXPECT_EQ(Events().substr(Events().find('\n') + 1), "shutdown\nloop ended\nend\n");
}

TEST_F(ManagerTest, AnExecuteHandlerThatRaisesEndsTheServiceWithAnEventLogEntry) {
  // Set before the start, because the service takes its mode from the environment it is given.
  SetSystemEnvironment("SCM_TEST_MODE", "throw");
  ServiceHandle s = CreateTestService();
  // The start itself has to succeed, or its exception would end the test here; the failure is
  // expected later, from the execute handler.
  StartService(s);
  ASSERT_TRUE(WaitFor([&] { return !db::ProcessAlive("ScmTest"); }));
  EXPECT_EQ(QueryServiceStatus(s).dwCurrentState, SERVICE_STOPPED);
  const std::string log = ReadFile(eventlog::ApplicationLogPath());
  EXPECT_NE(log.find(" Error ScmTest: Service failed on execute: the test asked for it"),
            std::string::npos)
      << log;
}

TEST_F(ManagerTest, ADeletedRunningServiceGoesWhenItStops) {
  ServiceHandle s = CreateTestService();
  StartService(s);
  ASSERT_TRUE(WaitForState(s, SERVICE_RUNNING));
  DeleteService(s);
  // Deleting a running service just marks it. It runs on, the open handle still works, and until
  // it stops both a second delete and a new registration under the name are refused.
  EXPECT_EQ(QueryServiceStatus(s).dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(ErrorOf([&] { DeleteService(s); }), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(ErrorOf([&] { CreateTestService(); }), ERROR_SERVICE_MARKED_FOR_DELETE);
  ControlService(s, SERVICE_CONTROL_STOP);
  // Removal follows the stop with some delay, so the name is polled until it is unknown.
  EXPECT_TRUE(WaitFor([&] {
    return ErrorOf([&] { OpenService(manager_, "ScmTest", SERVICE_QUERY_STATUS); }) ==
           ERROR_SERVICE_DOES_NOT_EXIST;
  }));
  EXPECT_FALSE(fs::exists(db::ServiceFolder("ScmTest")));
}

TEST_F(ManagerTest, AKilledProcessReadsAsStoppedWhateverItsRecordSays) {
  ServiceHandle s = CreateTestService();
  StartService(s);
  ASSERT_TRUE(WaitForState(s, SERVICE_RUNNING));
  const pid_t pid = static_cast<pid_t>(QueryServiceStatusEx(s).dwProcessId);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // A process ended by SIGKILL cannot record its own stop, so the stopped state has to be worked
  // out by whoever reads it.
  ASSERT_TRUE(WaitForState(s, SERVICE_STOPPED));
  EXPECT_EQ(QueryServiceStatus(s).dwWin32ExitCode, ERROR_PROCESS_ABORTED);

  // A record naming a live process (ours: as a recycled pid would) with nobody holding the lock.
  ServiceStatusProcess stale;
  stale.dwCurrentState = SERVICE_RUNNING;
  // This pid is certainly alive, so a check that merely asked whether the process exists would
  // report the service as running.
  stale.dwProcessId = static_cast<DWORD>(::getpid());
  db::WriteStatus("ScmTest", stale);
  EXPECT_EQ(QueryServiceStatusEx(s).dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(QueryServiceStatusEx(s).dwProcessId, 0u);
  EXPECT_EQ(ErrorOf([&] { ControlService(s, SERVICE_CONTROL_STOP); }), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ManagerTest, TheControlChannelRefusesOtherUsers) {
  ServiceHandle s = CreateTestService();
  StartService(s);
  ASSERT_TRUE(WaitForState(s, SERVICE_RUNNING));
  // Checked after the start, so even a skipped run leaves a service behind, which TearDown stops.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Let another user reach the socket, so that only the peer check stands in the way.
  for (const fs::path& p : {root_, db::DatabaseFolder(), db::ServiceFolder("ScmTest")}) {
    ::chmod(p.c_str(), 0755);
  }
  ::chmod(db::SocketPath("ScmTest").c_str(), 0777);

  const pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first, since after setuid the process no longer has the right to do so.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
    try {
      channel::SendControl(db::SocketPath("ScmTest"), SERVICE_CONTROL_STOP);
      // The child leaves through _exit so that it does not run the rest of the test or TearDown,
      // which would stop the parent's service. Status 0 means that the control went through, 5 the
      // expected refusal, 101 another error and 100 that root was not given up.
      _exit(0);
    } catch (const SystemError& e) {
      _exit(e.code() == ERROR_ACCESS_DENIED ? 5 : 101);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);

  // The refusal comes before anything is read: a peer that sends nothing is answered too.
  const pid_t silent = ::fork();
  if (silent == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
    const channel::SocketAddress address(db::SocketPath("ScmTest"));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, address.addr(), address.size()) != 0) _exit(102);
    std::array<std::uint8_t, channel::kReplySize> reply{};
    std::size_t got = 0;
    // A stream socket may deliver the reply in pieces, so reading goes on until kReplySize bytes
    // are there. An early close or an error ends the child with 103.
    while (got < reply.size()) {
      const ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
      if (n <= 0) _exit(103);
      got += static_cast<std::size_t>(n);
    }
    ServiceStatusProcess ignored;
    _exit(channel::DecodeReply(reply, ignored) == ERROR_ACCESS_DENIED ? 5 : 104);
  }
  ::waitpid(silent, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  // Neither attempt may have disturbed the service.
  EXPECT_EQ(QueryServiceStatus(s).dwCurrentState, SERVICE_RUNNING);
}

TEST_F(ManagerTest, OthersMayQueryButChangeNothing) {
  ServiceHandle s = CreateTestService();
  StartService(s);
  ASSERT_TRUE(WaitForState(s, SERVICE_RUNNING));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const fs::path& p : {root_, db::DatabaseFolder(), db::ServiceFolder("ScmTest")}) {
    ::chmod(p.c_str(), 0755);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
    // Each check is one bit of the exit status: 0 when all hold.
    int failed = 0;
    // For example, status 6 is 2 + 4: the state did not read as running, and opening with the stop
    // right was not refused as expected.
    if (ErrorOf([] { OpenSCManager(SC_MANAGER_ALL_ACCESS); }) != ERROR_ACCESS_DENIED) failed |= 1;
    try {
      ScManagerHandle m = OpenSCManager(SC_MANAGER_CONNECT);
      ServiceHandle q = OpenService(m, "ScmTest", SERVICE_QUERY_STATUS);
      if (QueryServiceStatus(q).dwCurrentState != SERVICE_RUNNING) failed |= 2;
      if (ErrorOf([&] { OpenService(m, "ScmTest", SERVICE_STOP); }) != ERROR_ACCESS_DENIED) {
        failed |= 4;
      }
    } catch (const SystemError&) {
      failed |= 8;
    }
    _exit(failed);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Another user may neither hold the service's lock nor pass for the service with it: the lock is
// 0600 in folders others may only pass, and a lock file an earlier version left open to all,
// which another user opened and holds, neither reads as a running service nor keeps root's
// start from starting it.
TEST_F(ManagerTest, AnotherUsersHoldOfTheLockIsNeverTheService) {
  ServiceHandle s = CreateTestService();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(root_.c_str(), 0755);  // so that only the database's own modes stand in the way
  // Gives the permission bits without the file type, or 0 when the path cannot be examined.
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  // With 0711 others can pass through the folder to a name they know, but cannot list it.
  EXPECT_EQ(mode(db::DatabaseFolder()), 0711u);
  EXPECT_EQ(mode(db::ServiceFolder("ScmTest")), 0711u);

  // The lock as an earlier version left it, opened and held by another user.
  const fs::path lock = db::LockPath("ScmTest");
  // Creates the lock file before the service has ever run, so the start below meets one that is
  // already there.
  std::ofstream(lock).put('\n');
  ::chmod(lock.c_str(), 0644);
  // The pipe tells the parent when the lock is held. The parent closes its own write end, so a
  // child that exits early makes the read return 0 instead of blocking for good.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
    const int fd = ::open(lock.c_str(), O_RDONLY);
    struct flock whole {};
    // A descriptor opened for reading can take just a read lock. Start and length stay zero, which
    // covers the whole file.
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &whole) != 0) _exit(101);
    if (::write(ready[1], "h", 1) != 1) _exit(102);
    // Keeps the lock until the parent kills this process, so the checks up to that point run
    // against a held lock.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1) << "the other user could not take the old lock";
  ::close(ready[0]);

  // A held lock alone must not read as a running service.
  EXPECT_EQ(QueryServiceStatus(s).dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(ErrorOf([&] { StartService(s); }), ERROR_SUCCESS);
  EXPECT_TRUE(WaitForState(s, SERVICE_RUNNING));
  // The start must leave a lock file that is closed to others, whatever mode it found.
  EXPECT_EQ(mode(lock), 0600u);
  // The holder is still alive here, so the real service must be recognised beside it.
  EXPECT_EQ(ErrorOf([&] { StartService(s); }), ERROR_SERVICE_ALREADY_RUNNING);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  // The lock of this version is not another user's to open; such a user still sees the state.
  const pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
    int failed = 0;
    // EACCES in particular: a missing file would give ENOENT and prove nothing about the mode.
    if (::open(lock.c_str(), O_RDONLY) >= 0 || errno != EACCES) failed |= 1;
    try {
      ScManagerHandle m = OpenSCManager(SC_MANAGER_CONNECT);
      // The state must be readable without opening the lock, which the check above has just shown
      // to be refused to this user.
      if (QueryServiceStatus(OpenService(m, "ScmTest", SERVICE_QUERY_STATUS)).dwCurrentState !=
          SERVICE_RUNNING) {
        failed |= 2;
      }
    } catch (const SystemError&) {
      failed |= 4;
    }
    _exit(failed);
  }
  int status = 0;
  ::waitpid(other, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace platform::scm
