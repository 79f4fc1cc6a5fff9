// QuilletControl: the administrator's window for the scan service.
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "control/controls.h"
#include "control/elevation.h"
#include "control/main_form.h"
#include "platform/machine_root.h"

int main(int argc, char** argv) {
  // Before Qt sees any of it: the copy pkexec started runs as root for its caller, so it replaces
  // its environment and hands Qt a command line of its own (Qt would take a platform, plugin
  // path or style from the caller's).
  const quillet::control::ElevatedPlan plan =
      quillet::control::PrepareThisProcess(std::vector<std::string>(argv, argv + argc));
  if (!plan.refusal.empty()) {
    std::fprintf(stderr, "%s\n", plan.refusal.c_str());
    return 1;
  }
  std::vector<std::string> qt_arguments = plan.qt_arguments;
  std::vector<char*> qt_argv;
  for (std::string& argument : qt_arguments) qt_argv.push_back(argument.data());
  qt_argv.push_back(nullptr);
  int qt_argc = static_cast<int>(qt_arguments.size());
  QApplication app(qt_argc, qt_argv.data());
  QApplication::setApplicationName("QuilletControl");
  QApplication::setApplicationVersion("1.0.0.0");

  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const quillet::control::ElevationOutcome elevation = quillet::control::EnsureAdministrator(
      quillet::control::MachineRootWritable(platform::MachineRoot()),
      quillet::control::StartedByPkexec() || ::geteuid() == 0,
      error ? qt_arguments.front() : self.string());
  if (!elevation.run_here) {
    if (!elevation.message.isEmpty()) quillet::control::ShowMessage(elevation.message);
    return elevation.exit_code;
  }

  quillet::control::TMainForm form;
  // Before the window is first shown; an error that escapes it (a setting that cannot be
  // written) is shown in the error box and the window opens all the same.
  quillet::control::RunHandler([&form](QObject* sender) { form.FormCreate(sender); }, &form);
  form.show();
  return app.exec();
}
