// The shell's open action: argument splitting, program lookup, hidden starts, waits, links.
#include "platform/shell/shell.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::shell;

// ---- splitting ----------------------------------------------------------------------------

struct SplitCase {
  const char* parameters;
  std::vector<std::string> expected;
};

TEST(SplitCommandLineTest, FollowsTheWindowsRules) {
  const SplitCase cases[] = {
      {R"(advfirewall firewall add rule name="QuilletServer Web" dir=in action=allow protocol=TCP localport=8080)",
       {"advfirewall", "firewall", "add", "rule", "name=QuilletServer Web", "dir=in",
        "action=allow", "protocol=TCP", "localport=8080"}},
      {"", {}},
      {"   \t  ", {}},
      {"  a   b\t\tc  ", {"a", "b", "c"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"("")", {""}},
      {R"(a "" b)", {"a", "", "b"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("unterminated quote)", {"unterminated quote"}},
      // Backslashes are literal unless a quote follows them.
      {R"(C:\Program Files\x a\\b)", {R"(C:\Program)", R"(Files\x)", R"(a\\b)"}},
      // 2n backslashes before a quote: n backslashes, and the quote delimits.
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"("x\\\\" y)", {R"(x\\)", "y"}},
      // 2n+1 backslashes: n backslashes and a literal quote.
      {R"(a\"b)", {R"(a"b)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("a \" b")", {R"(a " b)"}},
      // Two quotes inside a quoted part: a literal quote, still quoted.
      {R"("a""b c")", {R"(a"b c)"}},
      // Nothing a shell would treat specially.
      {R"($(id) `id` ; | > * ~)", {"$(id)", "`id`", ";", "|", ">", "*", "~"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.parameters), c.expected) << c.parameters;
  }
}

// ---- fixtures -----------------------------------------------------------------------------

fs::path ExeFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

void WriteScript(const fs::path& path, const std::string& body, bool executable = true) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body;
  }
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Children of this process that have ended and were not reaped.
std::vector<pid_t> ZombieChildren() {
  std::vector<pid_t> zombies;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == 'Z') zombies.push_back(std::stoi(name));
  }
  return zombies;
}

// Reaping happens on another thread once a child ends: look until it is done. The limit only
// keeps a broken reaper from hanging the run.
bool NoZombieRemains() {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ZombieChildren().empty()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool ProcessGone(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists("/proc/" + std::to_string(pid))) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

char ProcessState(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos ? '?' : stat[close + 2];
}

// A scratch folder, a tools folder and a PATH of two folders, all restored afterwards.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "quillet-shell-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    tools_ = dir_ / "tools";
    path1_ = dir_ / "path1";
    path2_ = dir_ / "path2";
    fs::create_directories(tools_);
    fs::create_directories(path1_);
    fs::create_directories(path2_);
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    SetPath(path1_.string() + ":" + path2_.string() + ":" + old_path_);
    SetToolFolderForTesting(tools_);
  }
  void TearDown() override {
    SetToolFolderForTesting({});
    ::setenv("PATH", old_path_.c_str(), 1);
    for (const fs::path& p : beside_) fs::remove(p);
    fs::remove_all(dir_);
  }
  static void SetPath(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

  // A program placed beside the test program itself, removed afterwards.
  fs::path Beside(const std::string& name) {
    const fs::path p = ExeFolder() / name;
    WriteScript(p, "exit 0\n");
    beside_.push_back(p);
    return p;
  }

  // A program that writes its argument count, arguments, working folder, standard streams and
  // whether it leads a session of its own to `record`, then "end".
  fs::path Recorder(const fs::path& where, const fs::path& record) {
    // The streams are read first, before the record is opened.
    WriteScript(where,
                "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                "exec 3>'" +
                    record.string() + "'\n" + R"(echo "$#" >&3
for a in "$@"; do printf '[%s]\n' "$a" >&3; done
pwd >&3
echo "$streams" >&3
sid=$(cut -d' ' -f6 /proc/$$/stat)
tty=$(cut -d' ' -f7 /proc/$$/stat)
echo "session_leader=$([ "$sid" = $$ ] && echo yes || echo no) tty=$tty" >&3
echo $$ >&3
echo end >&3
)");
    return where;
  }

  fs::path dir_, tools_, path1_, path2_;
  std::string old_path_;
  std::vector<fs::path> beside_;
};

// ---- lookup -------------------------------------------------------------------------------

TEST_F(ShellTest, FindProgramLooksBesideThenToolsThenPath) {
  const std::string tag = "quillet-shell-test-" + std::to_string(::getpid());
  const fs::path beside = Beside(tag + "-a");
  WriteScript(tools_ / (tag + "-a"), "exit 0\n");
  WriteScript(tools_ / (tag + "-b"), "exit 0\n");
  WriteScript(path1_ / (tag + "-b"), "exit 0\n");
  WriteScript(path1_ / (tag + "-c"), "exit 0\n", /*executable=*/false);
  WriteScript(path2_ / (tag + "-c"), "exit 0\n");
  WriteScript(path2_ / (tag + "-d"), "exit 0\n");
  WriteScript(tools_ / (tag + "-e.exe"), "exit 0\n");
  WriteScript(path1_ / (tag + "-e"), "exit 0\n");
  WriteScript(dir_ / "sub" / "prog", "exit 0\n");
  fs::create_directories(path1_ / (tag + "-f"));  // a folder is no program
  WriteScript(path2_ / (tag + "-f"), "exit 0\n");

  struct Case {
    std::string file;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {tag + "-a", beside},                 // beside wins over the tools folder
      {tag + "-b", tools_ / (tag + "-b")},  // the tools folder wins over PATH
      {tag + "-c", path2_ / (tag + "-c")},  // PATH in order, skipping what cannot run
      {tag + "-d", path2_ / (tag + "-d")},
      {tag + "-d.exe", path2_ / (tag + "-d")},      // ".exe" dropped when not found
      {tag + "-d.EXE", path2_ / (tag + "-d")},      // whatever its case
      {tag + "-e.exe", tools_ / (tag + "-e.exe")},  // the whole name first, everywhere
      {tag + "-f", path2_ / (tag + "-f")},
      {(dir_ / "sub" / "prog").string(), dir_ / "sub" / "prog"},  // a folder: as it is
      {(dir_ / "sub" / "prog.exe").string(), dir_ / "sub" / "prog"},
      {(dir_ / "sub" / "none").string(), std::nullopt},
      {"sub/prog", std::nullopt},  // relative to the working folder, not looked up
      {tag + "-missing", std::nullopt},
      {tag + "-missing.exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindProgram(c.file), c.expected) << c.file;
  }
}

TEST_F(ShellTest, ToolFolderFollowsTheTestingOverride) {
  EXPECT_EQ(ToolFolder(), tools_);
  SetToolFolderForTesting({});
  // The test program is no installed program, so there is no tools folder beside it.
  EXPECT_EQ(ToolFolder(), fs::path());
}

// ---- starting programs --------------------------------------------------------------------

TEST_F(ShellTest, HiddenProgramGetsItsArgumentsAndFolderWithoutAShell) {
  const fs::path record = dir_ / "record.txt";
  const fs::path work = dir_ / "work folder";
  fs::create_directories(work);
  Recorder(tools_ / "netsh", record);

  ShellExecuteInfo info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = "open";
  info.lpFile = "netsh.exe";  // found as "netsh" in the tools folder
  info.lpParameters =
      R"(advfirewall firewall add rule name="QuilletServer Web" dir=in localport=8080 $(touch pwned) ;x)";
  info.lpDirectory = work.string();
  info.nShow = SW_HIDE;
  ASSERT_TRUE(ShellExecuteEx(info)) << GetLastError();
  ASSERT_TRUE(info.hProcess.valid());
  EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(info.hProcess.exit_code(), 0);
  CloseHandle(info.hProcess);

  const std::vector<std::string> expected = {"10",         "[advfirewall]",
                                             "[firewall]", "[add]",
                                             "[rule]",     "[name=QuilletServer Web]",
                                             "[dir=in]",   "[localport=8080]",
                                             "[$(touch]",  "[pwned)]",
                                             "[;x]",       work.string(),
                                             "/dev/null",  "/dev/null",
                                             "/dev/null",  "session_leader=yes tty=0"};
  const std::vector<std::string> lines = Lines(ReadFile(record));
  ASSERT_EQ(lines.size(), expected.size() + 2) << ReadFile(record);  // then its pid and "end"
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
  EXPECT_EQ(lines.back(), "end");
  EXPECT_FALSE(fs::exists(work / "pwned"));
  EXPECT_TRUE(ZombieChildren().empty());
}

TEST_F(ShellTest, ExitCodeIsKeptAndWaitingAgainAnswersAtOnce) {
  WriteScript(path1_ / "fails", "exit 3\n");
  ShellExecuteInfo info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = "";
  info.lpFile = "fails";
  info.nShow = SW_HIDE;
  ASSERT_TRUE(ShellExecuteEx(info));
  EXPECT_EQ(info.hProcess.exit_code(), -1);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(info.hProcess.exit_code(), 3);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_OBJECT_0);

  ProcessHandle none;
  EXPECT_EQ(WaitForSingleObject(none, 0), WAIT_FAILED);
}

TEST_F(ShellTest, WaitTimesOutAndAClosedHandleLeavesNoZombie) {
  ShellExecuteInfo info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = "sleep";
  info.lpParameters = "600";
  info.nShow = SW_HIDE;
  ASSERT_TRUE(ShellExecuteEx(info)) << GetLastError();
  const pid_t pid = info.hProcess.pid();
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 50), WAIT_TIMEOUT);

  CloseHandle(info.hProcess);  // neither waits nor kills
  EXPECT_FALSE(info.hProcess.valid());
  EXPECT_NE(ProcessState(pid), 'Z');
  EXPECT_NE(ProcessState(pid), '?');
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_TRUE(NoZombieRemains());
}

TEST_F(ShellTest, HandlesOfEndedOrUnwantedProcessesLeaveNoZombie) {
  // Ended before the handle is closed: closing reaps it.
  {
    ShellExecuteInfo info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = "true";
    info.nShow = SW_HIDE;
    ASSERT_TRUE(ShellExecuteEx(info));
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, info.hProcess.pid(), &ended, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(ZombieChildren().size(), 1u);
    const pid_t pid = info.hProcess.pid();
    ShellExecuteInfo moved_to = std::move(info);  // the handle moves with its owner
    EXPECT_FALSE(info.hProcess.valid());
    EXPECT_EQ(moved_to.hProcess.pid(), pid);
  }
  EXPECT_TRUE(ZombieChildren().empty());

  // No handle asked for: nothing to close, and nothing left behind either.
  for (int i = 0; i < 5; ++i) {
    ShellExecuteInfo info;
    info.lpFile = "true";
    info.nShow = SW_HIDE;
    ASSERT_TRUE(ShellExecuteEx(info));
    EXPECT_FALSE(info.hProcess.valid());
  }
  EXPECT_TRUE(NoZombieRemains());
}

TEST_F(ShellTest, ShownProgramKeepsTheCallersStreams) {
  const fs::path record = dir_ / "shown.txt";
  Recorder(path1_ / "shown", record);
  ShellExecuteInfo info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = "shown";
  info.nShow = SW_SHOWNORMAL;
  ASSERT_TRUE(ShellExecuteEx(info));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
  const std::vector<std::string> lines = Lines(ReadFile(record));
  ASSERT_GE(lines.size(), 5u);
  // After the argument count and the working folder: standard input, output and error.
  for (int fd = 0; fd < 3; ++fd) {
    char mine[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(link.c_str(), mine, sizeof mine - 1) <= 0) continue;  // closed here
    EXPECT_EQ(lines[2 + fd], mine) << fd;
  }
}

struct FailureCase {
  const char* name;
  std::string verb;
  std::string file;
  std::string directory;
  DWORD error;
};

TEST_F(ShellTest, FailuresSayWhy) {
  WriteScript(dir_ / "not-executable", "exit 0\n", /*executable=*/false);
  WriteScript(path1_ / "fine", "exit 0\n");
  const FailureCase cases[] = {
      {"missing program", "open", "quillet-no-such-program", "", ERROR_FILE_NOT_FOUND},
      {"missing .exe", "open", "quillet-no-such-program.exe", "", ERROR_FILE_NOT_FOUND},
      {"missing path", "open", (dir_ / "none").string(), "", ERROR_FILE_NOT_FOUND},
      {"empty file", "open", "", "", ERROR_FILE_NOT_FOUND},
      {"not executable", "open", (dir_ / "not-executable").string(), "", ERROR_ACCESS_DENIED},
      {"a folder", "open", dir_.string(), "", ERROR_ACCESS_DENIED},
      {"unknown verb", "print", "fine", "", ERROR_NO_ASSOCIATION},
      {"verb with a prefix", "opener", "fine", "", ERROR_NO_ASSOCIATION},
      {"missing folder", "open", "fine", (dir_ / "none").string(), ERROR_DIRECTORY},
  };
  for (const FailureCase& c : cases) {
    ShellExecuteInfo info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = c.verb;
    info.lpFile = c.file;
    info.lpDirectory = c.directory;
    info.nShow = SW_HIDE;
    EXPECT_FALSE(ShellExecuteEx(info)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    EXPECT_FALSE(info.hProcess.valid()) << c.name;
  }
  EXPECT_EQ(ShellExecute("open", "quillet-no-such-program", "", "", SW_HIDE),
            static_cast<std::intptr_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_GT(ShellExecute("OPEN", "fine", "", "", SW_HIDE), 32);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(NoZombieRemains());
}

// ---- links --------------------------------------------------------------------------------

TEST_F(ShellTest, LinkOpensThroughTheDesktopOpenerWithoutWaiting) {
  const fs::path record = dir_ / "opened.txt";
  const fs::path release = dir_ / "release";
  // Records its argument and stays until the test lets it go: ShellExecuteEx must not wait.
  WriteScript(path1_ / "xdg-open", "printf '%s\\n' \"$#\" \"$1\" $$ > '" + record.string() +
                                       ".tmp'\n"
                                       "mv '" +
                                       record.string() + ".tmp' '" + record.string() +
                                       "'\n"
                                       "while [ ! -e '" +
                                       release.string() + "' ]; do sleep 0.01; done\n");
  for (const char* link : {"http://192.168.1.20:8080/", "HTTPS://example.test/a?b=c&d",
                           "mailto:admin@example.test", "file:///tmp/x y"}) {
    fs::remove(release);
    ShellExecuteInfo info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = link;
    info.nShow = SW_SHOWNORMAL;
    ASSERT_TRUE(ShellExecuteEx(info)) << link << " " << GetLastError();
    EXPECT_FALSE(info.hProcess.valid()) << "links hand back no process";
    while (!fs::exists(record)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::vector<std::string> lines = Lines(ReadFile(record));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[1], link);
    const pid_t opener = std::stoi(lines[2]);
    EXPECT_NE(ProcessState(opener), 'Z');  // still running: it was not waited for
    std::ofstream(release.string()).put('x');
    EXPECT_TRUE(ProcessGone(opener));
    fs::remove(record);
  }
  EXPECT_TRUE(NoZombieRemains());
}

TEST_F(ShellTest, LinkWithoutAnOpenerHasNoAssociation) {
  SetPath(path1_.string());  // no xdg-open anywhere
  ShellExecuteInfo info;
  info.lpFile = "http://localhost:8080/";
  EXPECT_FALSE(ShellExecuteEx(info));
  EXPECT_EQ(GetLastError(), ERROR_NO_ASSOCIATION);
  EXPECT_EQ(SystemErrorText(ERROR_NO_ASSOCIATION),
            "No application is associated with the specified file for this operation.");
}

// A program that runs as root for a user (the elevated panel) opens links as that user: the
// browser must not run as root, nor see root's environment or descriptors.
TEST_F(ShellTest, LinkOpensAsTheUserNamedForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' on this machine";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // The user must reach the opener and its record.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(path1_, fs::perms::all);
  const fs::path record = path1_ / "opened.txt";
  WriteScript(path1_ / "xdg-open",
              "{ id -u; id -g; echo \"$1\"; echo \"$HOME\"; echo \"$DISPLAY\"; "
              "echo \"${SECRET:-none}\"; ls /proc/$$/fd | wc -l; } > '" +
                  record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() +
                  "'\n");
  ::setenv("SECRET", "root's", 1);
  OpenLinksAs(uid, {"DISPLAY=:5"});
  ShellExecuteInfo info;
  info.lpFile = "http://localhost:8080/";
  const bool opened = ShellExecuteEx(info);
  OpenLinksAs(std::nullopt);
  ::unsetenv("SECRET");
  ASSERT_TRUE(opened) << GetLastError();
  while (!fs::exists(record)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::vector<std::string> lines = Lines(ReadFile(record));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], std::to_string(uid));
  EXPECT_EQ(lines[1], std::to_string(gid));
  EXPECT_EQ(lines[2], "http://localhost:8080/");
  EXPECT_EQ(lines[3], nobody->pw_dir);
  EXPECT_EQ(lines[4], ":5");
  EXPECT_EQ(lines[5], "none");
  EXPECT_LE(std::stoi(lines[6]), 5);  // the three streams, and what ls itself opens
  EXPECT_TRUE(NoZombieRemains());
}

}  // namespace
