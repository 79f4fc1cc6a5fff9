// Administrator rights: when the panel starts itself again through pkexec, what it passes on,
// and what it says when elevation is refused or impossible. A stand-in pkexec on PATH records
// its arguments and ends with the code the test asks for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

TEST_F(WindowElevationTest, TheElevatedCopyGetsTheDisplayTheLocaleAndTheMachineRoot) {
  InstallFakePkexec(0);
  ScopedVariable display("DISPLAY", ":7");
  ScopedVariable xauthority("XAUTHORITY", "/home/ann/.Xauthority");
  ScopedVariable wayland("WAYLAND_DISPLAY", "wayland-0");
  ScopedVariable runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  ScopedVariable lang("LANG", "de_DE.UTF-8");
  ScopedVariable numeric("LC_NUMERIC", "de_DE.UTF-8");
  ScopedVariable root("QUILLET_ROOT", "/srv/quillet root");
  ScopedVariable other("SECRET_TOKEN", "not passed");

  const ElevationOutcome outcome = EnsureAdministrator(false, false, "/opt/q/QuilletControl");
  EXPECT_FALSE(outcome.run_here);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(outcome.message.isEmpty());

  const std::vector<std::string> arguments = Recorded();
  ASSERT_FALSE(arguments.empty());
  EXPECT_EQ(arguments.front(), "/opt/q/QuilletControl");  // the program itself, for the action
  for (const char* expected :
       {"DISPLAY=:7", "XAUTHORITY=/home/ann/.Xauthority", "WAYLAND_DISPLAY=wayland-0",
        "XDG_RUNTIME_DIR=/run/user/1000", "LANG=de_DE.UTF-8", "LC_NUMERIC=de_DE.UTF-8",
        "QUILLET_ROOT=/srv/quillet root"}) {
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), expected), arguments.end()) << expected;
  }
  for (const std::string& argument : arguments) {
    EXPECT_EQ(argument.find("SECRET_TOKEN"), std::string::npos);
  }
}

TEST_F(WindowElevationTest, RefusedOrImpossibleElevationSaysWhyAndEnds) {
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

TEST_F(WindowElevationTest, OnlyTheCopyPkexecStartedTakesVariablesFromItsArguments) {
  std::string a0 = "QuilletControl", a1 = "DISPLAY=:9", a2 = "QUILLET_ROOT=/elsewhere",
              a3 = "PATH=/evil";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  ScopedVariable display("DISPLAY", ":1");
  {
    ScopedVariable pkexec_uid("PKEXEC_UID", nullptr);
    int argc = 4;
    TakePassedEnvironment(argc, argv);
    EXPECT_EQ(argc, 4);
    EXPECT_STREQ(std::getenv("DISPLAY"), ":1");
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the pkexec side runs as root";
  ScopedVariable pkexec_uid("PKEXEC_UID", "1000");
  ScopedVariable root("QUILLET_ROOT", "/before");
  const std::string path_before = std::getenv("PATH");
  int argc = 4;
  TakePassedEnvironment(argc, argv);
  EXPECT_STREQ(std::getenv("DISPLAY"), ":9");
  EXPECT_STREQ(std::getenv("QUILLET_ROOT"), "/elsewhere");
  EXPECT_EQ(std::getenv("PATH"), path_before);  // not one of the passed variables
  ASSERT_EQ(argc, 2);
  EXPECT_STREQ(argv[1], "PATH=/evil");
  EXPECT_EQ(argv[2], nullptr);
}

TEST_F(WindowElevationTest, TheMachineRootOrTheFolderItWillBeMadeIn) {
  EXPECT_TRUE(MachineRootWritable(machine_.root()));
  EXPECT_TRUE(MachineRootWritable(machine_.root() / "not" / "made" / "yet"));
  fs::create_directories(machine_.root() / "registry");
  EXPECT_TRUE(MachineRootWritable(machine_.root()));
  // Write permission itself is the system's answer (root may write everywhere), so the
  // refusing side is seen through the decision above, not through file modes.
  for (const char* name : {"DISPLAY", "LC_ALL", "LC_NUMERIC", "QUILLET_ROOT", "LANG"}) {
    EXPECT_TRUE(IsPassedVariable(name)) << name;
  }
  for (const char* name : {"PATH", "LD_PRELOAD", "LC_", "LC_x", "HOME", "QUILLET_ROOTX"}) {
    EXPECT_FALSE(IsPassedVariable(name)) << name;
  }
}

}  // namespace
}  // namespace quillet::control
