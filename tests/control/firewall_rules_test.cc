// The firewall rule of the web port: the netsh commands in their order, with the rule name as one
// argument and the port trimmed, and the log lines whatever netsh achieved.
#include "tests/control/service_panel_fixture.h"

namespace quillet::control::testing {
namespace {

using Lines = std::vector<std::string>;

// One line for each netsh run, with every argument in its own brackets: a rule name split at its
// blank would show up as two pairs.
const Lines kDeletes = {
    "[advfirewall][firewall][delete][rule][name=QuilletServer TCP]",
    "[advfirewall][firewall][delete][rule][name=QuilletServer UDP]",
    "[advfirewall][firewall][delete][rule][name=QuilletServer Web]",
};

Lines AddCommands(const std::string& port) {
  // The deletes must come first. They work by rule name, so run afterwards they would take the new
  // web rule away again.
  Lines lines = kDeletes;
  lines.push_back(
      "[advfirewall][firewall][add][rule][name=QuilletServer Web][dir=in][action=allow]"
      "[protocol=TCP][localport=" +
      port + "]");
  return lines;
}

class FirewallRulesTest : public PanelTest {};

TEST_F(FirewallRulesTest, AddDeletesTheThreeRulesThenAddsTheWebRuleForTheTrimmedPort) {
  TMainForm& form = Form();
  struct Case {
    QString box;
    std::string port;
  };
  const Case cases[] = {{"8080", "8080"}, {"  8001 ", "8001"}, {"\t9000", "9000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    // Clears the commands of the previous case, so that the comparison below sees only this one's.
    fs::remove(NetshLog());
    Ui(form).EditWebPort->SetText(c.box);
    form.AddFirewallRule();
    EXPECT_EQ(NetshRuns(), AddCommands(c.port));
    EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 0).toStdString(),
              "Firewall rule added for web port " + c.port + ".");
    EXPECT_EQ(LogLineColor(Ui(form).RichEdit1, 0), QColor(0xA0, 0xA0, 0xA0));
  }
}

TEST_F(FirewallRulesTest, RemoveDeletesTheThreeRules) {
  TMainForm& form = Form();
  form.RemoveFirewallRule();
  EXPECT_EQ(NetshRuns(), kDeletes);
  EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 0), "Firewall rule removed.");
  EXPECT_EQ(LogLineColor(Ui(form).RichEdit1, 0), QColor(0xA0, 0xA0, 0xA0));
}

TEST_F(FirewallRulesTest, AFailingOrMissingNetshGoesUnnoticed) {
  TMainForm& form = Form();
  // A netsh that fails every command.
  WriteScript(tools_ / "netsh", "echo \"$*\" >> '" + NetshLog().string() + "'\nexit 1\n");
  Ui(form).EditWebPort->SetText("8001");
  form.AddFirewallRule();
  // Three deletes and one add: a failing exit status does not stop the commands after it.
  EXPECT_EQ(NetshRuns().size(), 4u);
  EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 0), "Firewall rule added for web port 8001.");

  // No netsh at all.
  fs::remove(tools_ / "netsh");
  platform::shell::SetToolFolderForTesting(machine_.path() / "empty");
  form.RemoveFirewallRule();
  EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 0), "Firewall rule removed.");
  EXPECT_TRUE(messages_.empty());
}

TEST_F(FirewallRulesTest, RunHiddenAndWaitWaitsForTheCommand) {
  TMainForm& form = Form();
  const fs::path done = machine_.path() / "done";
  // The pause makes waiting visible: if the call returned early, the file would not be there when
  // it is read below. printf repeats its format for each argument, so a bar marks where each one
  // ends.
  WriteScript(tools_ / "slow", "sleep 0.3\nprintf '%s|' \"$@\" > '" + done.string() + "'\n");
  // Quotes hold "b c" together and a backslash before a quote makes it literal, so three arguments
  // arrive: a, b c and d"e. The script is found although its file name has no .exe.
  form.RunHiddenAndWait("slow.exe", "a \"b c\" d\\\"e");
  EXPECT_EQ(ReadFileText(done), "a|b c|d\"e|");
}

}  // namespace
}  // namespace quillet::control::testing
