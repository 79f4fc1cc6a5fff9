// Placeholder until service control lands.
#include "control/main_form.h"

namespace quillet::control {

bool TMainForm::IsServiceInstalled() { return false; }
bool TMainForm::IsServiceRunning() { return false; }
void TMainForm::RefreshServiceStatus() {}
void TMainForm::SetButtonStates(bool, bool, bool, bool) {}
void TMainForm::StyleButton(TPanel*, TLabel*, bool, const QColor&, const QColor&, const QColor&) {}
bool TMainForm::ValidateSettings() { return true; }
void TMainForm::RunServiceProgram(const std::string&, const std::string&) {}
void TMainForm::PanelInstallClick(QObject*) {}
void TMainForm::PanelUninstallClick(QObject*) {}
void TMainForm::PanelStartClick(QObject*) {}
void TMainForm::PanelStopClick(QObject*) {}
void TMainForm::Timer1Timer(QObject*) {}

}  // namespace quillet::control
