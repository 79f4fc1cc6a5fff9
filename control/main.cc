// QuilletControl: the administrator's window for the scan service.
#include <unistd.h>

#include <QApplication>
#include <filesystem>

#include "control/controls.h"
#include "control/elevation.h"
#include "control/main_form.h"
#include "platform/machine_root.h"

int main(int argc, char** argv) {
  // Before Qt looks at the display: the elevated copy gets its display and locale this way.
  quillet::control::TakePassedEnvironment(argc, argv);
  QApplication app(argc, argv);
  QApplication::setApplicationName("QuilletControl");
  QApplication::setApplicationVersion("1.0.0.0");

  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const quillet::control::ElevationOutcome elevation = quillet::control::EnsureAdministrator(
      quillet::control::MachineRootWritable(platform::MachineRoot()),
      quillet::control::StartedByPkexec() || ::geteuid() == 0,
      error ? std::string(argv[0]) : self.string());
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
