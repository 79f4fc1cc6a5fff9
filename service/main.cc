// QuilletService: the program entry. With /install or /uninstall it registers or removes the
// service and ends; with /foreground it runs the service's start-up and stop in this process
// until SIGTERM or SIGINT (for containers and debugging); otherwise it runs as a service under
// the service control manager.
//
// The message boxes of this platform: the information box is a line on standard output, the
// error box a line on standard error; the exit code is 0 on success and the Windows error code
// on failure.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>  // before Asio: Boost 1.74 with GCC 12 in C++20 needs it

#include "common/names.h"
#include "platform/ascii.h"
#include "platform/eventlog/eventlog.h"
#include "platform/scm/dispatcher.h"
#include "platform/scm/service_module.h"
#include "platform/scm/status_logic.h"
#include "platform/win_error.h"
#include "service/main_loop.h"
#include "service/quillet_server.h"

namespace {

struct Switches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  bool foreground = false;
};

bool IsSwitch(std::string_view arg, std::string_view word) {
  if (arg.size() != word.size() + 1 || (arg[0] != '/' && arg[0] != '-')) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (platform::AsciiToUpper(arg[i + 1]) != word[i]) return false;
  }
  return true;
}

Switches ParseSwitches(int argc, char** argv) {
  Switches s;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (IsSwitch(arg, "INSTALL")) s.install = true;
    if (IsSwitch(arg, "UNINSTALL")) s.uninstall = true;
    if (IsSwitch(arg, "SILENT")) s.silent = true;
    if (IsSwitch(arg, "FOREGROUND")) s.foreground = true;
  }
  return s;
}

void InformationBox(const std::string& text) { std::cout << text << std::endl; }
void ErrorBox(const std::string& text) { std::cerr << text << std::endl; }

// The full path of this program, quoted when it holds a blank.
std::string BinaryPath() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return platform::scm::QuoteProgramPath(self.string());
}

int Failed(const char* verb, const std::string& display_name, platform::DWORD code,
           const std::string& text) {
  ErrorBox("Service \"" + display_name + "\" failed to " + verb + " with error: \"" + text + "\"");
  return platform::scm::ProcessExitStatus(code);
}

int Install(quillet::TQuilletServer& server, const Switches& s) {
  auto& module = server.module();
  try {
    platform::scm::InstallService(module.Identity(), BinaryPath());
  } catch (const platform::SystemError& e) {
    return Failed("install", module.DisplayName, e.code(), e.what());
  }
  if (!s.silent) InformationBox("Service installed successfully");
  return 0;
}

int Uninstall(quillet::TQuilletServer& server, const Switches& s) {
  auto& module = server.module();
  try {
    platform::scm::UninstallService(module.Identity());
  } catch (const platform::SystemError& e) {
    return Failed("uninstall", module.DisplayName, e.code(), e.what());
  }
  if (!s.silent) InformationBox("Service uninstalled successfully");
  return 0;
}

// Under the manager: the dispatcher on a thread of its own, the message loop on this one until
// the dispatcher returns.
int RunAsService(quillet::MainLoop& loop, quillet::TQuilletServer& server) {
  platform::DWORD result = 0;
  std::string error_text;
  std::thread dispatcher([&] {
    try {
      platform::scm::StartServiceCtrlDispatcher({server.module().TableEntry()});
    } catch (const platform::SystemError& e) {
      result = e.code();
      error_text = e.what();
    } catch (const std::exception& e) {
      // Anything else must still reach the event log rather than end the process unseen.
      result = platform::ERROR_EXCEPTION_IN_SERVICE;
      error_text = e.what();
    }
    loop.Stop();
  });
  loop.Run();
  dispatcher.join();
  if (result != 0) {
    platform::eventlog::Report(platform::eventlog::EntryType::kError, quillet::kServiceProgramName,
                               error_text);
  }
  return platform::scm::ProcessExitStatus(result);
}

int RunInForeground(quillet::MainLoop& loop, quillet::TQuilletServer& server) {
  boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&server](const boost::system::error_code& ec, int) {
    if (!ec) server.module().Controller(platform::scm::SERVICE_CONTROL_STOP);
  });
  std::thread service([&] {
    platform::scm::RunServiceWithoutManager(server.module().TableEntry());
    loop.Stop();
  });
  loop.Run();
  service.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Switches switches = ParseSwitches(argc, argv);
  quillet::MainLoop loop{std::string(quillet::kServiceProgramName)};
  int result = 0;
  {
    // Created on the main thread with all its components, destroyed here after the loop.
    quillet::TQuilletServer server(loop);
    if (switches.install) {
      result = Install(server, switches);
    } else if (switches.uninstall) {
      result = Uninstall(server, switches);
    } else if (switches.foreground) {
      result = RunInForeground(loop, server);
    } else {
      result = RunAsService(loop, server);
    }
  }
  return result;
}
