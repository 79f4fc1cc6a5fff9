// Placeholder until the firewall rules land.
#include "control/main_form.h"

namespace quillet::control {

void TMainForm::RunHiddenAndWait(const std::string&, const std::string&) {}
void TMainForm::AddFirewallRule() {}
void TMainForm::RemoveFirewallRule() {}

}  // namespace quillet::control
