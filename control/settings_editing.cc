// Placeholder until settings editing lands.
#include "control/main_form.h"

namespace quillet::control {

void TMainForm::LoadSettings() {}
void TMainForm::FillDefaultDescription() {}
void TMainForm::SaveSetting(const std::string&, const std::string&) {}
void TMainForm::NoteSettingChanged() {}
void TMainForm::EditDescriptionChange(QObject*) {}
void TMainForm::EditWebPortChange(QObject*) {}
void TMainForm::EditDescriptionExit(QObject*) {}
void TMainForm::EditWebPortExit(QObject*) {}
void TMainForm::PanelSelectScannerClick(QObject*) {}

}  // namespace quillet::control
