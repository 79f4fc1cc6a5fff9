// Not a test: draws the window in its main states into PNG files for a look by eye.
// Usage: window_shots [folder]   (default /tmp/panel-shots)
// The running state is a real one: the service stand-in of the panel's tests, registered and
// started in a temporary machine, with a service log for the live view.
#include <signal.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/names.h"
#include "common/program_folder.h"
#include "control/controls.h"
#include "control/main_form.h"
#include "control/settings_editing.h"
#include "platform/registry/registry.h"
#include "platform/scm/manager.h"
#include "tests/support/temp_root.h"

using quillet::control::TMainForm;
namespace fs = std::filesystem;
namespace scm = platform::scm;
namespace reg = platform::registry;

namespace {

void Save(QWidget& widget, const QString& folder, const QString& name) {
  QApplication::processEvents();
  widget.grab().save(folder + "/" + name + ".png");
}

scm::ServiceStatusProcess Status() {
  scm::ScManagerHandle manager = scm::OpenSCManager(scm::SC_MANAGER_CONNECT);
  return scm::QueryServiceStatusEx(
      scm::OpenService(manager, std::string(quillet::kServiceName), scm::SERVICE_QUERY_STATUS));
}

bool WaitFor(platform::DWORD state) {
  for (int i = 0; i < 3000; ++i) {
    try {
      if (Status().dwCurrentState == state) return true;
    } catch (const platform::SystemError&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  QApplication::setApplicationName("QuilletControl");
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : "/tmp/panel-shots";
  QDir().mkpath(folder);
  quillet::testing::TempRoot machine;
  quillet::SetProgramFolderForTesting(machine.program_folder());

  {
    TMainForm form;
    form.findChild<QTimer*>("Timer1")->stop();
    form.FormCreate();
    form.show();
    Save(form, folder, "not-installed");
    // Enlarged corners, to judge the rounding.
    const QPixmap whole = form.grab();
    whole.copy(420, 16, 52, 52).scaled(416, 416).save(folder + "/zoom-info-button.png");
    whole.copy(716, 76, 48, 48).scaled(384, 384).save(folder + "/zoom-card-corner.png");
    whole.copy(12, 12, 64, 64).scaled(384, 384).save(folder + "/zoom-logo.png");
    // A button's corner (radius 4) beside an edit box's (radius 3), at the same scale.
    whole.copy(40, 350, 16, 16).scaled(256, 256).save(folder + "/zoom-button-corner.png");
    whole.copy(40, 152, 16, 16).scaled(256, 256).save(folder + "/zoom-edit-corner.png");
  }

  // A running service with settings and a busy log.
  std::ofstream(machine.program_folder() / std::string(quillet::kServiceProgramName)) << "#\n";
  {
    reg::Key key =
        reg::Key::Create(quillet::kSettingsKeyPath, reg::KEY_ALL_ACCESS | reg::KEY_WOW64_64KEY);
    key.SetValue(quillet::kValueScanner, reg::MakeString("Quillet Virtual Scanner"));
    key.SetValue(quillet::kValueDescription, reg::MakeString("Front desk scanner"));
    key.SetValue(quillet::kValueWebPort, reg::MakeString("8001"));
  }
  {
    std::ofstream log(quillet::LogFileIn(machine.program_folder()), std::ios::binary);
    log << "19.12.2025 10:00:00 Service started on port 8001\r\n";
    for (int i = 1; i < 60; ++i) {
      log << "19.12.2025 10:" << (i < 10 ? "0" : "") << i << ":00 "
          << (i % 9 == 0   ? "Error: scanner is busy"
              : i % 4 == 0 ? "STARTSCAN from 192.168.1.31"
                           : "GETIMAGE from 192.168.1.31")
          << "\r\n";
    }
  }
  {
    scm::ScManagerHandle manager = scm::OpenSCManager(scm::SC_MANAGER_ALL_ACCESS);
    scm::StartService(scm::CreateService(
        manager, std::string(quillet::kServiceName), std::string(quillet::kServiceName),
        scm::SERVICE_ALL_ACCESS, scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DEMAND_START,
        scm::SERVICE_ERROR_NORMAL, SERVICE_HELD_STATE_PROGRAM));
  }
  WaitFor(scm::SERVICE_RUNNING);
  {
    TMainForm form;
    form.findChild<QTimer*>("Timer1")->stop();
    form.FormCreate();
    form.show();
    Save(form, folder, "running-log");
    form.PanelInfoBtnClick();
    Save(form, folder, "overlay");
    form.PanelInfoCloseClick();

    // The window's own message box and the source dialog, each pictured while it is open.
    auto picture_modal = [&folder](const QString& name) {
      QTimer::singleShot(100, [folder, name] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
          Save(*modal, folder, name);
          modal->close();
        }
      });
    };
    picture_modal("message-box");
    quillet::control::ShowMessage(
        "Please enter a valid web port (1-65535) - it is required, the web server cannot work "
        "without it.");
    picture_modal("source-dialog");
    quillet::control::ShowSelectSourceDialog(
        &form, {"Quillet Virtual Scanner", "sane: test:0", "sane: pixma:04A91912"}, 0);
  }
  // Ends the stand-in: it reports stopped and leaves.
  {
    std::ofstream(machine.root() / "held_state") << scm::SERVICE_STOPPED << "\n";
    if (!WaitFor(scm::SERVICE_STOPPED)) ::kill(static_cast<pid_t>(Status().dwProcessId), SIGKILL);
  }
  return 0;
}
