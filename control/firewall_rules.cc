// The inbound firewall rule for the web port, kept through the system's netsh tool.
#include <QColor>
#include <QString>
#include <string>

#include "common/names.h"
#include "common/web_port.h"
#include "control/colours.h"
#include "control/main_form.h"
#include "platform/shell/shell.h"

namespace quillet::control {

namespace shell = platform::shell;

namespace {

using colours::kGrey;
constexpr platform::DWORD kCommandWaitMs = 10000;
// Without a folder: the shell finds the platform's netsh.
constexpr const char* kNetsh = "netsh.exe";

std::string DeleteRule(std::string_view name) {
  return "advfirewall firewall delete rule name=\"" + std::string(name) + "\"";
}

}  // namespace

void TMainForm::RunHiddenAndWait(const std::string& program, const std::string& parameters) {
  // Neither a failure to start nor the exit code is reported; a command that outlasts the wait
  // is left running.
  shell::RunHiddenAndWait(program, parameters, kCommandWaitMs);
}

void TMainForm::AddFirewallRule() {
  const std::string port = TrimBlanks(EditWebPort.text().toStdString());
  // Deleting first leaves exactly one rule of the name, whatever existed before.
  RunHiddenAndWait(kNetsh, DeleteRule(kFirewallRuleTcp));
  RunHiddenAndWait(kNetsh, DeleteRule(kFirewallRuleUdp));
  RunHiddenAndWait(kNetsh, DeleteRule(kFirewallRuleWeb));
  RunHiddenAndWait(kNetsh, "advfirewall firewall add rule name=\"" + std::string(kFirewallRuleWeb) +
                               "\" dir=in action=allow protocol=TCP localport=" + port);
  AddLogLine(QString::fromStdString("Firewall rule added for web port " + port + "."), kGrey);
}

void TMainForm::RemoveFirewallRule() {
  RunHiddenAndWait(kNetsh, DeleteRule(kFirewallRuleTcp));
  RunHiddenAndWait(kNetsh, DeleteRule(kFirewallRuleUdp));
  RunHiddenAndWait(kNetsh, DeleteRule(kFirewallRuleWeb));
  AddLogLine("Firewall rule removed.", kGrey);
}

}  // namespace quillet::control
