// Administrator rights: when the panel starts itself again through pkexec, what it passes on,
// and what it says when elevation is refused or impossible. A stand-in pkexec on PATH records
// its arguments and ends with the code the test asks for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "control/elevation.h"
#include "tests/support/temp_root.h"

namespace quillet::control {
namespace {

namespace fs = std::filesystem;

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    had_ = std::getenv(name) != nullptr;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

class WindowElevationTest : public ::testing::Test {
 protected:
  // A PATH holding only the stand-in pkexec (and the shell tools it uses).
  void InstallFakePkexec(int exit_code) {
    const fs::path bin = machine_.path() / "bin";
    fs::create_directories(bin);
    const fs::path script = bin / "pkexec";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                          << record_.string() << "\"\nexit " << exit_code << "\n";
    fs::permissions(script, fs::perms::owner_all);
    path_.emplace("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  }

  std::vector<std::string> Recorded() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  quillet::testing::TempRoot machine_;
  fs::path record_ = machine_.path() / "pkexec-arguments";
  std::optional<ScopedVariable> path_;
};

TEST_F(WindowElevationTest, AWritableMachineRootRunsAsItIs) {
  InstallFakePkexec(0);
  const ElevationOutcome outcome = EnsureAdministrator(true, false, "/opt/q/QuilletControl");
  EXPECT_TRUE(outcome.run_here);
  EXPECT_TRUE(outcome.message.isEmpty());
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(WindowElevationTest, TheElevatedCopyIsToldTheDisplayAndTheLocaleButNotTheMachineRoot) {
  InstallFakePkexec(0);
  ScopedVariable display("DISPLAY", ":7");
  ScopedVariable xauthority("XAUTHORITY", "/home/ann/.Xauthority");
  ScopedVariable wayland("WAYLAND_DISPLAY", "wayland-0");
  ScopedVariable runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  ScopedVariable lang("LANG", "de_DE.UTF-8");
  ScopedVariable numeric("LC_NUMERIC", "de_DE.UTF-8");
  ScopedVariable root("QUILLET_ROOT", nullptr);  // the machine's own root, which we cannot write
  ScopedVariable other("SECRET_TOKEN", "not passed");
  ScopedVariable qt("QT_PLUGIN_PATH", "/home/ann/plugins");

  const ElevationOutcome outcome = EnsureAdministrator(false, false, "/opt/q/QuilletControl");
  EXPECT_FALSE(outcome.run_here);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(outcome.message.isEmpty());

  const std::vector<std::string> arguments = Recorded();
  ASSERT_FALSE(arguments.empty());
  EXPECT_EQ(arguments.front(), "/opt/q/QuilletControl");  // the program itself, for the action
  for (const char* expected :
       {"DISPLAY=:7", "XAUTHORITY=/home/ann/.Xauthority", "LANG=de_DE.UTF-8",
        "LC_NUMERIC=de_DE.UTF-8", "WAYLAND_DISPLAY=/run/user/1000/wayland-0"}) {
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), expected), arguments.end()) << expected;
  }
  for (const std::string& argument : arguments) {
    for (const char* absent : {"SECRET_TOKEN", "QUILLET_ROOT", "XDG_RUNTIME_DIR", "QT_"}) {
      EXPECT_EQ(argument.find(absent), std::string::npos) << argument;
    }
  }
}

TEST_F(WindowElevationTest, AnotherMachineRootThatCannotBeWrittenIsNotElevatedInto) {
  InstallFakePkexec(0);
  // machine_ points QUILLET_ROOT at a folder of the test's: rights would only reach the
  // machine's own root, so the panel says so instead of showing another machine.
  const ElevationOutcome outcome = EnsureAdministrator(false, false, "/opt/q/QuilletControl");
  EXPECT_FALSE(outcome.run_here);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(outcome.message.contains("machine's own root")) << outcome.message.toStdString();
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(WindowElevationTest, RefusedOrImpossibleElevationSaysWhyAndEnds) {
  ScopedVariable root("QUILLET_ROOT", nullptr);
  struct Case {
    int pkexec_exit;  // -1: no pkexec at all
    const char* reason;
  };
  for (const Case& c : {Case{126, "refused"}, Case{127, "polkit could not ask"},
                        Case{-1, "could not be started"}}) {
    SCOPED_TRACE(c.reason);
    if (c.pkexec_exit >= 0) {
      InstallFakePkexec(c.pkexec_exit);
    } else {
      path_.reset();
      path_.emplace("PATH", (machine_.path() / "empty").c_str());
    }
    const ElevationOutcome outcome = EnsureAdministrator(false, false, "/opt/q/QuilletControl");
    EXPECT_FALSE(outcome.run_here);
    EXPECT_NE(outcome.exit_code, 0);
    EXPECT_TRUE(outcome.message.contains(c.reason)) << outcome.message.toStdString();
  }
}

TEST_F(WindowElevationTest, TheElevatedCopyThatStillCannotWriteDoesNotAskAgain) {
  InstallFakePkexec(0);
  const ElevationOutcome outcome = EnsureAdministrator(false, true, "/opt/q/QuilletControl");
  EXPECT_FALSE(outcome.run_here);
  EXPECT_FALSE(outcome.message.isEmpty());
  EXPECT_FALSE(fs::exists(record_));
}

std::string ValueIn(const ElevatedPlan& plan, const std::string& name) {
  for (const auto& [key, value] : plan.environment) {
    if (key == name) return value;
  }
  return "<unset>";
}

// What a caller may hand the copy, through pkexec's kept variables and through arguments: only
// the display and a locale name survive, and Qt sees a command line the copy built.
TEST_F(WindowElevationTest, TheElevatedCopyTakesNothingElseFromItsCaller) {
  const std::vector<std::string> arguments = {"/opt/q/QuilletControl",
                                              "QUILLET_ROOT=/home/eve/root",
                                              "-platformpluginpath",
                                              "/home/eve/plugins",
                                              "-platform",
                                              "evil",
                                              "-style=evil",
                                              "DISPLAY=:3",
                                              "LANG=de_DE.UTF-8",
                                              "LC_ALL=/home/eve/locale",
                                              "LC_NUMERIC=fr_FR.UTF-8",
                                              "LD_PRELOAD=/home/eve/x.so",
                                              "QT_PLUGIN_PATH=/home/eve",
                                              "XDG_CONFIG_HOME=/home/eve",
                                              "PATH=/home/eve/bin",
                                              "DISPLAY2=:1",
                                              "LANGUAGE=de:en/../../home",
                                              "COMPUTERNAME=FRONT-DESK",
                                              "COMPUTERNAME=bad\nname"};
  const std::vector<std::string> environment = {"QT_QPA_PLATFORM=evil",
                                                "LD_LIBRARY_PATH=/home/eve",
                                                "XDG_CONFIG_HOME=/home/eve",
                                                "XDG_RUNTIME_DIR=/home/eve",
                                                "QUILLET_ROOT=/home/eve",
                                                "PATH=/home/eve/bin",
                                                "DISPLAY=:1",
                                                "HOME=/home/eve",
                                                "LANGUAGE=de:en"};
  const ElevatedPlan plan = PlanElevatedCopy(arguments, environment, "4242", nullptr);
  ASSERT_TRUE(plan.refusal.empty()) << plan.refusal;
  EXPECT_EQ(plan.qt_arguments,
            (std::vector<std::string>{"/opt/q/QuilletControl", "-platform", "xcb"}));
  EXPECT_EQ(ValueIn(plan, "DISPLAY"), ":3");  // the panel's argument replaces pkexec's copy
  EXPECT_EQ(ValueIn(plan, "LANG"), "de_DE.UTF-8");
  EXPECT_EQ(ValueIn(plan, "LC_NUMERIC"), "fr_FR.UTF-8");
  EXPECT_EQ(ValueIn(plan, "LANGUAGE"), "de:en");
  EXPECT_EQ(ValueIn(plan, "COMPUTERNAME"), "FRONT-DESK");  // the second, with a line break, not
  EXPECT_EQ(ValueIn(plan, "LC_ALL"), "<unset>");
  EXPECT_EQ(ValueIn(plan, "PKEXEC_UID"), "4242");
  EXPECT_EQ(ValueIn(plan, "DBUS_SESSION_BUS_ADDRESS"), "disabled:");
  EXPECT_EQ(plan.caller, 4242u);
  EXPECT_EQ(ValueIn(plan, "PATH").find("eve"), std::string::npos);
  EXPECT_EQ(ValueIn(plan, "HOME").find("eve"), std::string::npos);
  for (const auto& [name, value] : plan.environment) {
    EXPECT_EQ(value.find("eve"), std::string::npos) << name;
    for (const char* prefix : {"QT_", "LD_", "XDG_", "QUILLET_"}) {
      EXPECT_NE(name.rfind(prefix, 0), 0u) << name;
    }
  }
}

TEST_F(WindowElevationTest, TheElevatedCopyRefusesAnUnknownCaller) {
  for (const char* uid : {static_cast<const char*>(nullptr), "", "abc", "-1", "99999999999"}) {
    SCOPED_TRACE(uid ? uid : "(none)");
    EXPECT_FALSE(PlanElevatedCopy({"QuilletControl"}, {}, uid, nullptr).refusal.empty());
  }
}

// The caller's X cookie is read once, as a regular file of the caller's own, into a file of the
// copy's; a link, someone else's file or a pipe is never opened through the name given.
TEST_F(WindowElevationTest, TheCallersCookieIsCopiedOnlyFromTheCallersOwnFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "files owned by a second user need root to make";
  constexpr uid_t kCaller = 4242, kOther = 4343;
  const fs::path folder = machine_.path() / "home";
  fs::create_directories(folder);
  const fs::path cookie = folder / "cookie", link = folder / "link", others = folder / "others",
                 pipe = folder / "pipe", secret = machine_.path() / "root-only";
  std::ofstream(cookie) << "cookie bytes";
  std::ofstream(others) << "someone else's";
  std::ofstream(secret) << "root's secret";
  ASSERT_EQ(::chown(cookie.c_str(), kCaller, kCaller), 0);
  ASSERT_EQ(::chown(others.c_str(), kOther, kOther), 0);
  fs::create_symlink(secret, link);
  ASSERT_EQ(::lchown(link.c_str(), kCaller, kCaller), 0);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(::chown(pipe.c_str(), kCaller, kCaller), 0);

  struct Case {
    fs::path given;
    bool kept;
  };
  for (const Case& c : {Case{cookie, true}, Case{link, false}, Case{others, false},
                        Case{pipe, false}, Case{folder / "missing", false}}) {
    SCOPED_TRACE(c.given.string());
    int fd = -1;
    const ElevatedPlan plan = PlanElevatedCopy(
        {"QuilletControl", "DISPLAY=:0", "XAUTHORITY=" + c.given.string()}, {}, "4242", &fd);
    if (!c.kept) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(ValueIn(plan, "XAUTHORITY"), "<unset>");
      EXPECT_TRUE(plan.caller_xauthority.empty());
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ValueIn(plan, "XAUTHORITY"), "/proc/self/fd/" + std::to_string(fd));
    EXPECT_EQ(plan.caller_xauthority, cookie.string());
    std::ifstream copy(ValueIn(plan, "XAUTHORITY"));
    const std::string bytes((std::istreambuf_iterator<char>(copy)), {});
    EXPECT_EQ(bytes, "cookie bytes");
    ::close(fd);
  }
}

// The real program, started as pkexec starts it, with what an attacker would add: it must not
// run on the platform, or write the machine root, that the caller named. With no display the
// copy cannot show its window, so it ends without touching any machine root.
TEST_F(WindowElevationTest, TheInstalledProgramIgnoresTheCallersQtOptionsAndMachineRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the copy pkexec starts runs as root";
  const fs::path callers_root = machine_.path() / "callers-root";
  const fs::path output = machine_.path() / "output";
  const std::string command =
      "env -i PKEXEC_UID=4242 PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen QUILLET_ROOT=" +
      callers_root.string() +
      " timeout -s KILL 60 '" QUILLET_CONTROL_PROGRAM "' QUILLET_ROOT=" + callers_root.string() +
      " -platform offscreen >'" + output.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
  // 137 would be the time limit: the window ran on the caller's offscreen platform.
  EXPECT_NE(WIFEXITED(status) ? WEXITSTATUS(status) : 0, 137);
  EXPECT_NE(status, 0);
  EXPECT_FALSE(fs::exists(callers_root));
  std::ifstream in(output);
  const std::string said((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(said.find("xcb"), std::string::npos) << said;
}

TEST_F(WindowElevationTest, TheMachineRootOrTheFolderItWillBeMadeIn) {
  EXPECT_TRUE(MachineRootWritable(machine_.root()));
  EXPECT_TRUE(MachineRootWritable(machine_.root() / "not" / "made" / "yet"));
  fs::create_directories(machine_.root() / "registry");
  EXPECT_TRUE(MachineRootWritable(machine_.root()));
  // Write permission itself is the system's answer (root may write everywhere), so the
  // refusing side is seen through the decision above, not through file modes.
  for (const char* name : {"DISPLAY", "LC_ALL", "LC_NUMERIC", "LANG", "WAYLAND_DISPLAY"}) {
    EXPECT_TRUE(IsPassedVariable(name)) << name;
  }
  for (const char* name : {"PATH", "LD_PRELOAD", "LC_", "LC_x", "HOME", "QUILLET_ROOT",
                           "XDG_RUNTIME_DIR", "QT_PLUGIN_PATH"}) {
    EXPECT_FALSE(IsPassedVariable(name)) << name;
  }
}

}  // namespace
}  // namespace quillet::control
