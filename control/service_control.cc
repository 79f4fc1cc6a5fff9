// The service card and the status line: the state of the service as the service control manager
// reports it, the buttons each state allows, and the four actions.
#include <QColor>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/names.h"
#include "common/web_port.h"
#include "control/colours.h"
#include "control/main_form.h"
#include "platform/scm/manager.h"
#include "platform/shell/shell.h"
#include "platform/win_error.h"

namespace quillet::control {

namespace scm = platform::scm;
namespace shell = platform::shell;

namespace {

using colours::kButtonFace;
using colours::kButtonFaceDisabled;
using colours::kGreen;
using colours::kGrey;
using colours::kRed;
using colours::kRunningColor;
using colours::kStopFace;
using colours::kStopFaceDisabled;
using colours::kStoppedColor;
using colours::kWhite;
using colours::kYellow;
const QColor& kPendingColor = kYellow;

constexpr platform::DWORD kServiceProgramWaitMs = 15000;
// The settling time after an action, before the one refresh that shows its outcome. It blocks the
// window, as every wait of the service card does.
constexpr std::chrono::milliseconds kSettleTime(500);

const std::string kServiceNameText(kServiceName);

// The system's text for an error code as a message shows it: without the trailing blanks, line
// breaks and full stops.
QString ErrorText(platform::DWORD code) {
  std::string text = platform::SystemErrorText(code);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n' || text.back() == '.')) {
    text.pop_back();
  }
  return QString::fromStdString(text);
}

bool FileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

bool TMainForm::IsServiceInstalled() {
  try {
    scm::ScManagerHandle manager = scm::OpenSCManager(scm::SC_MANAGER_CONNECT);
    scm::ServiceHandle service =
        scm::OpenService(manager, kServiceNameText, scm::SERVICE_QUERY_STATUS);
    return true;
  } catch (const platform::SystemError&) {
    return false;
  }
}

bool TMainForm::IsServiceRunning() {
  try {
    scm::ScManagerHandle manager = scm::OpenSCManager(scm::SC_MANAGER_CONNECT);
    scm::ServiceHandle service =
        scm::OpenService(manager, kServiceNameText, scm::SERVICE_QUERY_STATUS);
    return scm::QueryServiceStatus(service).dwCurrentState == scm::SERVICE_RUNNING;
  } catch (const platform::SystemError&) {
    return false;
  }
}

void TMainForm::RefreshServiceStatus() {
  LabelServerLink.hide();
  auto show_status = [this](const QString& text, const QColor& color) {
    LabelStatusPillText.SetCaption(text);
    LabelStatusPillText.SetFontColor(color);
  };

  scm::ScManagerHandle manager;
  try {
    manager = scm::OpenSCManager(scm::SC_MANAGER_CONNECT);
  } catch (const platform::SystemError&) {
    show_status("?  unknown", kGrey);
    SetButtonStates(false, false, false, false);
    return;
  }
  scm::ServiceHandle service;
  try {
    service = scm::OpenService(manager, kServiceNameText, scm::SERVICE_QUERY_STATUS);
  } catch (const platform::SystemError&) {
    show_status(QString::fromUtf8("\u25CB  not installed"), kGrey);
    SetButtonStates(true, false, false, false);
    return;
  }
  scm::ServiceStatus status;
  try {
    status = scm::QueryServiceStatus(service);
  } catch (const platform::SystemError&) {
    return;  // the last state shown stays until a later tick reads one
  }

  switch (status.dwCurrentState) {
    case scm::SERVICE_STOPPED:
      show_status(QString::fromUtf8("\u25CF  stopped"), kStoppedColor);
      SetButtonStates(false, true, true, false);
      break;
    case scm::SERVICE_START_PENDING:
      show_status(QString::fromUtf8("\u25CF  starting..."), kPendingColor);
      SetButtonStates(false, false, false, false);
      break;
    case scm::SERVICE_STOP_PENDING:
      show_status(QString::fromUtf8("\u25CF  stopping..."), kPendingColor);
      SetButtonStates(false, false, false, false);
      break;
    case scm::SERVICE_RUNNING: {
      show_status(QString::fromUtf8("\u25CF  running"), kRunningColor);
      // The port box as it stands, even when the running service listens on another port.
      LabelServerLink.SetCaption(ServerLinkText());
      LabelServerLink.show();
      SetButtonStates(false, false, false, true);
      break;
    }
    default:
      show_status("?  code " + QString::number(status.dwCurrentState), kGrey);
      SetButtonStates(false, true, true, true);
      break;
  }
  // The service handle is closed before the manager's (destruction in reverse order).
}

QString TMainForm::ServerLinkText() const {
  // The port box as it stands, even when the running service listens on another port.
  const QString port = EditWebPort.text();
  return FLocalIP.empty() ? "http://localhost:" + port + "/"
                          : "http://" + QString::fromStdString(FLocalIP) + ":" + port + "/";
}

void TMainForm::SetButtonStates(bool install, bool uninstall, bool start, bool stop) {
  StyleButton(&PanelInstall, &LabelInstallText, install, kButtonFace, kButtonFaceDisabled, kWhite);
  StyleButton(&PanelUninstall, &LabelUninstallText, uninstall, kButtonFace, kButtonFaceDisabled,
              kWhite);
  StyleButton(&PanelStart, &LabelStartText, start, kButtonFace, kButtonFaceDisabled, kGreen);
  StyleButton(&PanelStop, &LabelStopText, stop, kStopFace, kStopFaceDisabled, kWhite);
}

void TMainForm::StyleButton(TButtonPanel* panel, TLabel* label, bool enabled,
                            const QColor& face_enabled, const QColor& face_disabled,
                            const QColor& text_enabled) {
  panel->setEnabled(enabled);
  panel->SetColor(enabled ? face_enabled : face_disabled);
  label->SetFontColor(enabled ? text_enabled : kGrey);
}

bool TMainForm::ValidateSettings() {
  if (TrimBlanks(EditDescription.text().toStdString()).empty()) {
    ShowMessage("Please enter a server description - it is required.");
    EditDescription.setFocus();
    return false;
  }
  if (!IsValidWebPort(EditWebPort.text().toStdString())) {
    ShowMessage(
        "Please enter a valid web port (1-65535) - it is required, the web server cannot work "
        "without it.");
    EditWebPort.setFocus();
    return false;
  }
  return true;
}

void TMainForm::RunServiceProgram(const std::string& path, const std::string& switch_text) {
  // A program still running after the wait is left to finish on its own.
  if (!shell::RunHiddenAndWait(path, switch_text, kServiceProgramWaitMs)) {
    ShowMessage("Could not start: " + QString::fromStdString(path));
  }
}

void TMainForm::PanelInstallClick() {
  RunHandler([this] {
    if (!PanelInstall.isEnabled()) return;
    if (!ValidateSettings()) return;
    RunServiceSwitch("/install", &TMainForm::AddFirewallRule);
  });
}

void TMainForm::PanelUninstallClick() {
  RunHandler([this] {
    if (!PanelUninstall.isEnabled()) return;
    RunServiceSwitch("/uninstall", &TMainForm::RemoveFirewallRule);
  });
}

bool TMainForm::ServiceProgramPresent() {
  if (FileExists(FServicePath)) return true;
  AddLogLine(QString::fromStdString(std::string(kServiceProgramName) + " not found in " +
                                    ProgramFolderText()),
             kRed);
  return false;
}

void TMainForm::RunServiceSwitch(const std::string& switch_text, void (TMainForm::*firewall)()) {
  if (!ServiceProgramPresent()) return;
  RunServiceProgram(FServicePath, switch_text);
  // The firewall follows whether or not the program could be run.
  (this->*firewall)();
  std::this_thread::sleep_for(kSettleTime);
  RefreshServiceStatus();
}

void TMainForm::PanelStartClick() {
  RunHandler([this] {
    if (!PanelStart.isEnabled()) return;
    if (!ValidateSettings()) return;
    ControlTheService(scm::SERVICE_START, "Could not start the service: ",
                      [](const scm::ServiceHandle& service) { scm::StartService(service); });
  });
}

void TMainForm::PanelStopClick() {
  RunHandler([this] {
    if (!PanelStop.isEnabled()) return;
    ControlTheService(scm::SERVICE_STOP,
                      "Could not stop the service: ", [](const scm::ServiceHandle& service) {
                        scm::ControlService(service, scm::SERVICE_CONTROL_STOP);
                      });
  });
}

void TMainForm::ControlTheService(platform::DWORD access, const QString& failure,
                                  const std::function<void(const scm::ServiceHandle&)>& action) {
  scm::ScManagerHandle manager;
  try {
    manager = scm::OpenSCManager(scm::SC_MANAGER_CONNECT);
  } catch (const platform::SystemError& e) {
    ShowMessage("Could not connect to the Service Control Manager: " + ErrorText(e.code()));
    return;
  }
  scm::ServiceHandle service;
  try {
    service = scm::OpenService(manager, kServiceNameText, access);
  } catch (const platform::SystemError& e) {
    ShowMessage("Could not open the service: " + ErrorText(e.code()));
    return;  // no refresh follows
  }
  try {
    action(service);
  } catch (const platform::SystemError& e) {
    ShowMessage(failure + ErrorText(e.code()));
  }
  // The service handle is closed before the manager's, then the refresh shows the outcome.
  scm::CloseServiceHandle(service);
  scm::CloseServiceHandle(manager);
  std::this_thread::sleep_for(kSettleTime);
  RefreshServiceStatus();
}

void TMainForm::Timer1Timer() {
  RunHandler([this] {
    RefreshLog();
    RefreshServiceStatus();
  });
}

}  // namespace quillet::control
