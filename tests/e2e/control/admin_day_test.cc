// The administrator's day at the control panel, on the installed service: pick the virtual
// scanner, set description and port, install, start, see it run with its link and live log, stop
// and uninstall. The firewall rule for the port exists exactly while the service is installed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/program_folder.h"
#include "control/controls.h"
#include "control/main_form.h"
#include "platform/shell/shell.h"
#include "platform/twain/component.h"
#include "tests/e2e/support/e2e.h"

namespace quillet::e2e {
namespace {

using control::TMainForm;

struct FirewallRule {
  std::string name;
  std::string local_port;
};

// The machine's rules as netsh lists them.
std::vector<FirewallRule> Rules(const Machine& m) {
  const RunResult r = m.Tool("netsh", {"advfirewall", "firewall", "show", "rule", "name=all"});
  std::vector<FirewallRule> rules;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    std::size_t end = r.out.find('\n', pos);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(pos, end - pos);
    pos = end + 1;
    auto value = [&line] {
      std::size_t at = line.find(':') + 1;
      while (at < line.size() && line[at] == ' ') ++at;
      return line.substr(at);
    };
    if (line.rfind("Rule Name:", 0) == 0) rules.push_back({value(), ""});
    if (line.rfind("LocalPort:", 0) == 0 && !rules.empty()) rules.back().local_port = value();
  }
  return rules;
}

std::vector<std::string> ViewLines(QPlainTextEdit* view) {
  std::vector<std::string> lines;
  for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) {
    if (!b.text().isEmpty()) lines.push_back(b.text().toStdString());
  }
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A control of the window, by the name its layout gives it.
template <typename T>
T* Find(QWidget& form, const char* name) {
  T* control = form.findChild<T*>(name);
  if (control == nullptr) ADD_FAILURE() << "no control named " << name;
  return control;
}

TEST(AdminDayTest, PicksScannerInstallsStartsStopsUninstalls) {
  if (!Machine::TwainAvailable()) GTEST_SKIP() << "this installation has no TWAIN tool";
  Machine m;
  m.InstallTwain();
  m.AddVirtualScanner("a");
  quillet::SetProgramFolderForTesting(m.program_folder());
  platform::shell::SetToolFolderForTesting(Prefix() / "sbin");
  std::vector<QString> messages;
  control::SetMessageBoxHandlerForTesting([&](const QString& text) { messages.push_back(text); });

  TMainForm form;
  Find<QTimer>(form, "Timer1")->stop();  // the test ticks by hand
  form.FormCreate();
  form.show();
  auto tick = [&] { form.Timer1Timer(); };
  auto status = [&] {
    return Find<control::TLabel>(form, "LabelStatusPillText")->text().toStdString();
  };
  EXPECT_EQ(status(), "\u25CB  not installed");
  EXPECT_TRUE(Rules(m).empty());

  // The scanner, from the source manager's list.
  form.Twain().SelectDialog = [](const std::vector<std::string>& names, int) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == "Quillet Virtual Scanner") return static_cast<int>(i);
    }
    return -1;
  };
  form.PanelSelectScannerClick();
  EXPECT_EQ(Find<control::TEdit>(form, "EditScanner")->text(), "Quillet Virtual Scanner");

  // Description and port, as typed, then leaving the port box: not installed, so no rule yet.
  const std::string port = std::to_string(FreeLoopbackPort());
  Find<control::TEdit>(form, "EditDescription")->SetText("Front desk");
  Find<control::TEdit>(form, "EditWebPort")->SetText(QString::fromStdString(port));
  form.EditWebPortExit();
  EXPECT_TRUE(Rules(m).empty());
  const RunResult stored = m.Reg({"query", "HKLM\\SOFTWARE\\Veltrand\\QuilletServer"});
  EXPECT_NE(stored.out.find("Quillet Virtual Scanner"), std::string::npos) << stored.out;
  EXPECT_NE(stored.out.find("Front desk"), std::string::npos) << stored.out;
  EXPECT_NE(stored.out.find(port), std::string::npos) << stored.out;

  // Install: the service is registered and the rule opens the port.
  form.PanelInstallClick();
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(status(), "\u25CF  stopped");
  EXPECT_EQ(m.QueryState(), 1);
  std::vector<FirewallRule> rules = Rules(m);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "QuilletServer Web");
  EXPECT_EQ(rules[0].local_port, port);
  EXPECT_EQ(ViewLines(Find<QPlainTextEdit>(form, "RichEdit1")).front(),
            "Firewall rule added for web port " + port + ".");

  // Start: running, with the link, the scan page served and the live log in the view.
  form.PanelStartClick();
  EXPECT_TRUE(messages.empty());
  ASSERT_TRUE(m.WaitForLogMessage("Server started"));
  ASSERT_TRUE(WaitFor([&] {
    tick();
    return status() == "\u25CF  running" &&
           Contains(ViewLines(Find<QPlainTextEdit>(form, "RichEdit1")), "Server started");
  }));
  const std::string host = form.FLocalIP.empty() ? "localhost" : form.FLocalIP;
  EXPECT_TRUE(Find<control::TLinkLabel>(form, "LabelServerLink")->isVisible());
  EXPECT_EQ(Find<control::TLinkLabel>(form, "LabelServerLink")->text().toStdString(),
            "http://" + host + ":" + port + "/");
  const auto page = HttpGet(static_cast<std::uint16_t>(std::stoi(port)), "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(Contains(ViewLines(Find<QPlainTextEdit>(form, "RichEdit1")),
                       "Web server started on port " + port));
  EXPECT_EQ(Rules(m).size(), 1u);

  // Stop: the rule stays while the service is installed.
  form.PanelStopClick();
  EXPECT_TRUE(messages.empty());
  ASSERT_TRUE(WaitFor([&] {
    tick();
    return status() == "\u25CF  stopped";
  }));
  EXPECT_FALSE(Find<control::TLinkLabel>(form, "LabelServerLink")->isVisible());
  EXPECT_TRUE(Contains(ViewLines(Find<QPlainTextEdit>(form, "RichEdit1")), "Server stopped"));
  EXPECT_EQ(Rules(m).size(), 1u);

  // Uninstall: the registration and the rule are gone.
  form.PanelUninstallClick();
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(status(), "\u25CB  not installed");
  EXPECT_EQ(m.QueryState(), 0);
  EXPECT_TRUE(Rules(m).empty());
  EXPECT_EQ(ViewLines(Find<QPlainTextEdit>(form, "RichEdit1")).front(), "Firewall rule removed.");

  control::SetMessageBoxHandlerForTesting(nullptr);
  platform::shell::SetToolFolderForTesting({});
}

}  // namespace
}  // namespace quillet::e2e

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
