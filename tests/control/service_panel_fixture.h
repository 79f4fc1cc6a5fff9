// What the tests of the panel's service, settings, log and firewall code share: a fresh machine
// with the panel's program folder in it, a window built there, a netsh stand-in that records its
// arguments, and a QuilletServer stand-in (service_held_state_program) that holds any state.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QApplication>
#include <QColor>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/names.h"
#include "common/program_folder.h"
#include "control/controls.h"
#include "control/main_form.h"
#include "platform/registry/registry.h"
#include "platform/scm/manager.h"
#include "platform/shell/shell.h"
#include "tests/control/form_test.h"
#include "tests/support/temp_root.h"

namespace quillet::control::testing {

namespace fs = std::filesystem;
namespace scm = platform::scm;
namespace reg = platform::registry;

inline std::string ReadFileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void WriteFileText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline void WriteScript(const fs::path& path, const std::string& body) {
  WriteFileText(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Polls `condition` until it holds; gives up after a minute so that a broken build fails rather
// than hangs (the limit is a safety net, not part of what is tested).
inline bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Every non-empty line of the view, top first.
inline std::vector<std::string> ViewLines(QPlainTextEdit* view) {
  std::vector<std::string> lines;
  for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) {
    if (!b.text().isEmpty()) lines.push_back(b.text().toStdString());
  }
  return lines;
}

class PanelTest : public FormTest {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    // netsh, as the shell finds it among the platform's tools: records one line per run, each
    // argument in brackets.
    tools_ = machine_.path() / "tools";
    fs::create_directories(tools_);
    WriteScript(tools_ / "netsh", "for a in \"$@\"; do printf '[%s]' \"$a\" >> '" +
                                      NetshLog().string() + "'; done\necho >> '" +
                                      NetshLog().string() + "'\n");
    platform::shell::SetToolFolderForTesting(tools_);
  }

  void TearDown() override {
    form_.reset();
    StopHeldService();
    FormTest::TearDown();
    platform::shell::SetToolFolderForTesting({});
  }

  fs::path NetshLog() const { return machine_.path() / "netsh.log"; }
  std::vector<std::string> NetshRuns() const { return ReadLines(NetshLog()); }
  fs::path ServicePath() const {
    return machine_.program_folder() / std::string(kServiceProgramName);
  }
  fs::path LogPath() const { return machine_.program_folder() / std::string(kLogFileName); }

  // --- The settings key ---
  static reg::Key SettingsKey() {
    return reg::Key::Create(kSettingsKeyPath, reg::KEY_ALL_ACCESS | reg::KEY_WOW64_64KEY);
  }
  static void StoreSetting(std::string_view name, std::string_view value) {
    SettingsKey().SetValue(name, reg::MakeString(value));
  }
  // The stored text, or "<none>" when the value does not exist.
  static std::string StoredSetting(std::string_view name) {
    if (!reg::Key::Exists(kSettingsKeyPath, reg::KEY_READ)) return "<no key>";
    const auto value = reg::Key::Open(kSettingsKeyPath, reg::KEY_READ).QueryValue(name);
    return value ? reg::StringData(value->data) : "<none>";
  }

  // --- The QuilletServer stand-in ---
  // Registers it (not started: stopped).
  void InstallHeldService() {
    scm::ScManagerHandle manager = scm::OpenSCManager(scm::SC_MANAGER_ALL_ACCESS);
    scm::CreateService(manager, std::string(kServiceName), std::string(kServiceName),
                       scm::SERVICE_ALL_ACCESS, scm::SERVICE_WIN32_OWN_PROCESS,
                       scm::SERVICE_DEMAND_START, scm::SERVICE_ERROR_NORMAL,
                       SERVICE_HELD_STATE_PROGRAM);
  }
  void UninstallHeldService() {
    scm::ScManagerHandle manager = scm::OpenSCManager(scm::SC_MANAGER_ALL_ACCESS);
    scm::DeleteService(scm::OpenService(manager, std::string(kServiceName), scm::SERVICE_DELETE));
  }
  // Has the stand-in report `state` (and keep it).
  void HoldState(platform::DWORD state) {
    const fs::path path = machine_.root() / "held_state";
    WriteFileText(path.string() + ".new", std::to_string(state) + "\n");
    fs::rename(path.string() + ".new", path);
  }
  void StartHeldService(platform::DWORD state) {
    HoldState(state);
    scm::ScManagerHandle manager = scm::OpenSCManager(scm::SC_MANAGER_CONNECT);
    scm::StartService(scm::OpenService(manager, std::string(kServiceName), scm::SERVICE_START));
  }
  static scm::ServiceStatusProcess QueryStatus() {
    scm::ScManagerHandle manager = scm::OpenSCManager(scm::SC_MANAGER_CONNECT);
    return scm::QueryServiceStatusEx(
        scm::OpenService(manager, std::string(kServiceName), scm::SERVICE_QUERY_STATUS));
  }
  bool WaitForState(platform::DWORD state) {
    return WaitUntil([&] {
      try {
        return QueryStatus().dwCurrentState == state;
      } catch (const platform::SystemError&) {
        return false;
      }
    });
  }
  // Ends the stand-in if it runs: asks it to report stopped, kills it if it does not.
  void StopHeldService() {
    try {
      if (QueryStatus().dwProcessId == 0) return;
      HoldState(scm::SERVICE_STOPPED);
      if (!WaitUntil([] { return QueryStatus().dwProcessId == 0; })) {
        ::kill(static_cast<pid_t>(QueryStatus().dwProcessId), SIGKILL);
      }
    } catch (const platform::SystemError&) {
    }
  }

  fs::path tools_;
};

}  // namespace quillet::control::testing
