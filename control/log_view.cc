// Placeholder until the log view lands.
#include "control/main_form.h"

namespace quillet::control {

std::string TMainForm::LogFilePath() { return {}; }
void TMainForm::RefreshLog() {}

}  // namespace quillet::control
