// The settings card: loading the key at start, writing every change at once, the restart
// warning, the port box's firewall step, and the scanner choice through TWAIN.
#include "control/settings_editing.h"

#include <unistd.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <optional>

#include "platform/twain/component.h"
#include "platform/twain/testing/machine_setup.h"
#include "tests/control/service_panel_fixture.h"

namespace quillet::control::testing {
namespace {

// Each test drives the settings form through its boxes or handlers and then checks what came of
// it: the text in the boxes, the values in the registry key, the messages, the log lines or the
// recorded netsh runs. The form loads the key while it is built, so stored values, environment
// variables and a running service that should affect loading must be in place before Form() or
// ShownForm() is called. Looping tests either drop the form to load again or carry one form's
// state from step to step. The last test needs no form and works the scanner dialog itself.
const QString kWarning =
    "Setting changed - Stop and Start the service for this change to take effect.";

// Sets or clears an environment variable for a scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because the pointer from getenv may
  // no longer be valid after setenv. A null value means the variable is removed, not set to empty.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again. The optional keeps that case apart from
  // one that existed with an empty value.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive the
  // object. The tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

std::string HostName() {
  // The buffer starts zeroed and gethostname is told it is one byte shorter, so the last byte
  // stays zero even if a long name is cut without a terminator.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// Counts lines equal to the whole text, each comparison adding 0 or 1. A line that merely contains
// the text does not count.
int CountLines(QPlainTextEdit* view, const QString& text) {
  int n = 0;
  for (const std::string& line : ViewLines(view)) n += QString::fromStdString(line) == text;
  return n;
}

// Removes the parent key with all that is below it, so the next form finds no settings at all. The
// check beforehand allows the call when nothing has been stored yet.
void DeleteSettingsKey() {
  if (reg::Key::Exists("SOFTWARE\\Veltrand", reg::KEY_READ)) {
    reg::Key::DeleteTree("SOFTWARE\\Veltrand", reg::KEY_ALL_ACCESS);
  }
}

class SettingsEditingTest : public PanelTest {};

TEST_F(SettingsEditingTest, FirstStartWithoutKeyStoresPortAndDefaultDescription) {
  struct Case {
    const char* computer_name;  // nullptr: not defined, as on Linux
    std::string description;
  };
  const Case cases[] = {
      {"FRONTDESK", "FRONTDESK No scanner selected"},
      {nullptr, HostName() + " No scanner selected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.computer_name ? c.computer_name : "(no COMPUTERNAME)");
    DeleteSettingsKey();
    ASSERT_FALSE(reg::Key::Exists(kSettingsKeyPath, reg::KEY_READ));
    ScopedEnv env("COMPUTERNAME", c.computer_name);
    // Dropping the old form makes the next Form() build a new one, which loads again under this
    // round's environment.
    form_.reset();
    TMainForm& form = Form();
    EXPECT_TRUE(reg::Key::Exists(kSettingsKeyPath, reg::KEY_READ));
    EXPECT_EQ(Ui(form).EditScanner->text(), "No scanner selected");
    EXPECT_EQ(Ui(form).EditWebPort->text(), "8001");
    EXPECT_EQ(Ui(form).EditDescription->text().toStdString(), c.description);
    EXPECT_EQ(StoredSetting("WebPort"), "8001");
    EXPECT_EQ(StoredSetting("Description"), c.description);
    // The box and the key differ here on purpose: the box shows a readable placeholder, which also
    // goes into the default description, while the key holds its own marker for no choice.
    EXPECT_EQ(StoredSetting("Scanner"), "<none>");
    EXPECT_TRUE(messages_.empty());
  }
}

TEST_F(SettingsEditingTest, StoredValuesFillTheBoxesAndBlanksAreKept) {
  StoreSetting("Scanner", "Quillet Virtual Scanner");
  StoreSetting("Description", "   ");  // blanks count as a description
  // The spaces around the port must survive loading: they appear in the box and are still in the
  // key afterwards, so loading neither trims the value nor writes a cleaned one back.
  StoreSetting("WebPort", " 8080 ");
  TMainForm& form = Form();
  EXPECT_EQ(Ui(form).EditScanner->text(), "Quillet Virtual Scanner");
  EXPECT_EQ(Ui(form).EditDescription->text(), "   ");
  EXPECT_EQ(Ui(form).EditWebPort->text(), " 8080 ");
  EXPECT_EQ(StoredSetting("Description"), "   ");
  EXPECT_EQ(StoredSetting("WebPort"), " 8080 ");
}

TEST_F(SettingsEditingTest, AValueOfAnotherTypeStopsLoadingThere) {
  ScopedEnv env("COMPUTERNAME", "PC");
  struct Case {
    const char* dword_value;
    QString scanner, description, port;
  };
  // The expected texts follow the loading order of scanner, description, port. With a number in
  // Description, the scanner "Flatbed" is already loaded, the description falls back to "PC
  // Flatbed", and the port is never reached and stays empty. With a number in WebPort, the first
  // two are loaded as stored.
  const Case cases[] = {
      {"Scanner", "No scanner selected", "PC No scanner selected", ""},
      {"Description", "Flatbed", "PC Flatbed", ""},
      {"WebPort", "Flatbed", "Front desk", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dword_value);
    DeleteSettingsKey();
    StoreSetting("Scanner", "Flatbed");
    StoreSetting("Description", "Front desk");
    StoreSetting("WebPort", "9000");
    // Replaces one of the three strings just stored with a number, so each round has exactly one
    // value of the wrong type.
    SettingsKey().SetValue(c.dword_value, reg::MakeDword(7));
    form_.reset();
    TMainForm& form = Form();
    EXPECT_EQ(Ui(form).EditScanner->text(), c.scanner);
    EXPECT_EQ(Ui(form).EditDescription->text(), c.description);
    EXPECT_EQ(Ui(form).EditWebPort->text(), c.port);  // not defaulted either
    // A number put into WebPort must still be a number after loading, which shows that no default
    // string was written over it.
    EXPECT_EQ(SettingsKey().QueryValue("WebPort")->type,
              std::string(c.dword_value) == "WebPort" ? reg::REG_DWORD : reg::REG_SZ);
    EXPECT_TRUE(messages_.empty());
  }
}

TEST_F(SettingsEditingTest, EveryChangeIsWrittenAtOnce) {
  TMainForm& form = ShownForm();
  Ui(form).EditWebPort->setFocus();
  // With the old port selected, the first key replaces it and the second completes "80". Without
  // the selection the digits would be added to the loaded port.
  Ui(form).EditWebPort->selectAll();
  QTest::keyClicks(Ui(form).EditWebPort, "80");
  EXPECT_EQ(StoredSetting("WebPort"), "80");  // on the way to 8080
  QTest::keyClicks(Ui(form).EditWebPort, "80");
  EXPECT_EQ(StoredSetting("WebPort"), "8080");
  Ui(form).EditDescription->SetText("Front desk");
  EXPECT_EQ(StoredSetting("Description"), "Front desk");
  // Clearing the description stores an empty string at once; the default text is not put back by
  // the change itself.
  Ui(form).EditDescription->SetText("");
  EXPECT_EQ(StoredSetting("Description"), "");
}

TEST_F(SettingsEditingTest, RestartWarningIsShownOncePerRunOfChanges) {
  StoreSetting("Description", "Front desk");
  WriteFileText(ServicePath(), "");  // present, so that no "not found" line comes on top
  WriteFileText(LogPath(), "01.09.2025 12:00:00 Server started\r\n");
  InstallHeldService();
  // The service must be running before the form is built, so that the changes made by loading
  // already meet a running service and produce the first warning.
  StartHeldService(scm::SERVICE_RUNNING);
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));

  // Loading counts as a change; the log file is read after it, so its line ends up on top.
  TMainForm& form = Form();
  EXPECT_EQ(
      ViewLines(Ui(form).RichEdit1),
      (std::vector<std::string>{"01.09.2025 12:00:00 Server started", kWarning.toStdString()}));
  EXPECT_EQ(LogLineColor(Ui(form).RichEdit1, 1), QColor(0xF0, 0xC0, 0x00));
  EXPECT_TRUE(form.FRunningWarnShown);

  // Further changes while it keeps running add nothing.
  Ui(form).EditDescription->SetText("Back office");
  Ui(form).EditWebPort->SetText("8002");
  EXPECT_EQ(CountLines(Ui(form).RichEdit1, kWarning), 1);

  // Stopping and starting alone does not clear the flag.
  HoldState(scm::SERVICE_STOPPED);
  ASSERT_TRUE(WaitForState(scm::SERVICE_STOPPED));
  StartHeldService(scm::SERVICE_RUNNING);
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
  Ui(form).EditWebPort->SetText("8003");
  EXPECT_EQ(CountLines(Ui(form).RichEdit1, kWarning), 1);

  // A change while stopped clears it, and the next change while running warns again.
  HoldState(scm::SERVICE_STOPPED);
  ASSERT_TRUE(WaitForState(scm::SERVICE_STOPPED));
  Ui(form).EditWebPort->SetText("8004");
  // It is the change that resets the flag, not the stop: the earlier stop and start without a
  // change in between left it set. The reset itself adds no line, so the count stays at 1 until
  // the next change while running.
  EXPECT_FALSE(form.FRunningWarnShown);
  EXPECT_EQ(CountLines(Ui(form).RichEdit1, kWarning), 1);
  StartHeldService(scm::SERVICE_RUNNING);
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
  Ui(form).EditDescription->SetText("Lobby");
  EXPECT_EQ(CountLines(Ui(form).RichEdit1, kWarning), 2);
  EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 0), kWarning);
  // Exits write but never warn.
  HoldState(scm::SERVICE_STOPPED);
  ASSERT_TRUE(WaitForState(scm::SERVICE_STOPPED));
  form.EditDescriptionExit();
  // The flag is still set from the "Lobby" change. A change while stopped would have cleared it,
  // as "8004" did, so finding it set shows that the exit handler leaves the warning state alone.
  EXPECT_TRUE(form.FRunningWarnShown);
}

TEST_F(SettingsEditingTest,
       LeavingThePortBoxRecreatesTheRuleOnlyForAValidPortOfAnInstalledService) {
  TMainForm& form = Form();
  struct Step {
    bool installed;
    QString port;
    std::string stored;
    bool rule;  // whether the four netsh commands ran
  };
  // The steps share one form and one service, so their order matters: the step without a service
  // has to come first, as nothing uninstalls it later.
  const Step steps[] = {
      {false, "8001", "8001", false},
      {true, " 8001 ", " 8001 ", true},
      {true, " 8001 ", " 8001 ", true},  // the same port again: re-created again
      {true, "0", "0", false},
      {true, "abc", "abc", false},
      {true, "", "", false},
  };
  bool installed = false;
  for (const Step& s : steps) {
    SCOPED_TRACE("port '" + s.port.toStdString() + "'");
    // Installs the service only at the first step that needs it; the later steps find it already
    // there.
    if (s.installed && !installed) InstallHeldService();
    installed = s.installed;
    Ui(form).EditWebPort->SetText(s.port);
    // Counted after SetText, which already writes the port, so that only commands run by the exit
    // handler are compared.
    const std::size_t runs_before = NetshRuns().size();
    messages_.clear();
    form.EditWebPortExit();
    EXPECT_EQ(StoredSetting("WebPort"), s.stored);
    EXPECT_TRUE(messages_.empty());
    if (!s.rule) {
      EXPECT_EQ(NetshRuns().size(), runs_before);
      continue;
    }
    ASSERT_EQ(NetshRuns().size(), runs_before + 4);
    // The rule gets the trimmed port 8001 although the key keeps " 8001 " with its spaces. Adding
    // the rule is the last of the four commands.
    EXPECT_EQ(NetshRuns().back(),
              "[advfirewall][firewall][add][rule][name=QuilletServer Web][dir=in][action=allow]"
              "[protocol=TCP][localport=8001]");
    EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 0), "Firewall rule added for web port 8001.");
  }
}

TEST_F(SettingsEditingTest, LeavingABoxForAnotherControlRunsItsExit) {
  TMainForm& form = ShownForm();
  // Qt gives a box the real keyboard focus only in an active window. Without this, moving the
  // focus below would send no focus events and the exit would not run.
  QApplication::setActiveWindow(&form);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  InstallHeldService();
  Ui(form).EditWebPort->setFocus();
  Ui(form).EditWebPort->SetText("8005");
  // Taken after the text change, so the four new runs can come only from the focus leaving the
  // box. The handler is not called directly here, which puts the connection from box to handler
  // under test.
  const std::size_t before = NetshRuns().size();
  Ui(form).EditDescription->setFocus();  // leaves the port box
  EXPECT_EQ(NetshRuns().size(), before + 4);
}

TEST_F(SettingsEditingTest, AFailedWriteEndsTheHandlerWithTheRegistryText) {
  StoreSetting("Description", "Front desk");
  TMainForm& form = ShownForm();
  InstallHeldService();
  StartHeldService(scm::SERVICE_RUNNING);
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
  // Starts from a cleared flag, so that finding it still false at the end proves the handler did
  // not get as far as the warning.
  form.FRunningWarnShown = false;
  // The hive is replaced through a file of this name; a folder in its place makes writes fail.
  const fs::path blocker = reg::RegistryFolder() / ("HKLM.reg.tmp." + std::to_string(::getpid()));
  fs::create_directories(blocker);
  Ui(form).EditDescription->setFocus();
  // One key makes one change and so one failed write, which is why exactly one message is
  // expected.
  QTest::keyClicks(Ui(form).EditDescription, "!");
  fs::remove(blocker);
  EXPECT_EQ(messages_, std::vector<QString>{"Failed to set data for 'Description'"});
  EXPECT_EQ(StoredSetting("Description"), "Front desk");
  // The handler ended at the write: no warning although the service runs.
  EXPECT_FALSE(form.FRunningWarnShown);
  EXPECT_EQ(CountLines(Ui(form).RichEdit1, kWarning), 0);
}

TEST_F(SettingsEditingTest, WithoutTwainTheScannerChoiceSaysSo) {
  TMainForm& form = Form();
  form.PanelSelectScannerClick();
  EXPECT_EQ(messages_, std::vector<QString>{"TWAIN is not installed!"});
  EXPECT_EQ(Ui(form).EditScanner->text(), "No scanner selected");
}

TEST_F(SettingsEditingTest, ChoosingAScannerStoresItAndKeepsTheDescription) {
  platform::twain::testing::InstallManager(machine_.root());
  platform::twain::testing::AddVirtualSource(machine_.root(), "a", "product_name=Flatbed One\n");
  platform::twain::testing::AddVirtualSource(machine_.root(), "b");
  StoreSetting("Description", "Front desk");
  TMainForm& form = Form();

  std::vector<std::string> offered;
  int choice = -1;
  form.Twain().SelectDialog = [&](const std::vector<std::string>& names, int) {
    offered = names;
    return choice;
  };
  // Cancelled: nothing changes, nothing is written.
  form.PanelSelectScannerClick();
  // The first source is listed under the product name it was given; the second, added without one,
  // appears as "Quillet Virtual Scanner".
  EXPECT_EQ(offered, (std::vector<std::string>{"Flatbed One", "Quillet Virtual Scanner"}));
  EXPECT_EQ(Ui(form).EditScanner->text(), "No scanner selected");
  EXPECT_EQ(StoredSetting("Scanner"), "<none>");

  choice = 1;
  form.PanelSelectScannerClick();
  EXPECT_EQ(Ui(form).EditScanner->text(), "Quillet Virtual Scanner");
  EXPECT_EQ(StoredSetting("Scanner"), "Quillet Virtual Scanner");
  EXPECT_EQ(Ui(form).EditDescription->text(), "Front desk");
  EXPECT_EQ(StoredSetting("Description"), "Front desk");

  // A source installed since is offered at the next choice: the list is read afresh.
  platform::twain::testing::AddVirtualSource(machine_.root(), "c", "product_name=Sheetfeeder\n");
  choice = 2;
  form.PanelSelectScannerClick();
  EXPECT_EQ(offered.size(), 3u);
  EXPECT_EQ(StoredSetting("Scanner"), "Sheetfeeder");
  EXPECT_TRUE(messages_.empty());
}

TEST_F(SettingsEditingTest, AChoiceWithoutDescriptionMakesTheDefaultFromTheScanner) {
  ScopedEnv env("COMPUTERNAME", "PC");
  platform::twain::testing::InstallManager(machine_.root());
  platform::twain::testing::AddVirtualSource(machine_.root(), "a");
  TMainForm& form = Form();
  // Loading without a key has already filled in "PC No scanner selected". The box must be emptied
  // first, because a description that is present is kept when a scanner is chosen.
  Ui(form).EditDescription->SetText("");
  form.Twain().SelectDialog = [](const std::vector<std::string>&, int) { return 0; };
  form.PanelSelectScannerClick();
  EXPECT_EQ(Ui(form).EditDescription->text(), "PC Quillet Virtual Scanner");
  EXPECT_EQ(StoredSetting("Description"), "PC Quillet Virtual Scanner");
}

// The dialog the source manager shows: the names in order, the default chosen, OK and Cancel.
TEST_F(SettingsEditingTest, SelectionDialogOffersTheNamesWithTheDefaultChosen) {
  struct Case {
    bool accept;
    int row;  // the row chosen before closing; -1 leaves the default
    int result;
  };
  // Row 1 is the default. Accepting without a choice returns 1, accepting after choosing row 2
  // returns 2, and Cancel returns -1 even though row 2 was chosen.
  const Case cases[] = {{true, -1, 1}, {true, 2, 2}, {false, 2, -1}};
  for (const Case& c : cases) {
    QStringList shown;
    // The dialog call below does not return until the dialog closes, so the checks are queued
    // first and run inside the dialog's own event loop. The captured locals are still alive then.
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) {
        ADD_FAILURE() << "no modal dialog";
        return;
      }
      auto* list = dialog->findChild<QListWidget*>();
      if (list == nullptr) {
        ADD_FAILURE() << "no list";
        // Closes the dialog even on failure; otherwise the call that opened it would never return
        // and the test would hang.
        dialog->reject();
        return;
      }
      for (int i = 0; i < list->count(); ++i) shown << list->item(i)->text();
      EXPECT_EQ(list->currentRow(), 1);
      if (c.row >= 0) list->setCurrentRow(c.row);
      auto* buttons = dialog->findChild<QDialogButtonBox*>();
      buttons->button(c.accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
    });
    EXPECT_EQ(ShowSelectSourceDialog(nullptr, {"Alpha", "Beta", "Gamma"}, 1), c.result);
    EXPECT_EQ(shown, (QStringList{"Alpha", "Beta", "Gamma"}));
  }
}

}  // namespace
}  // namespace quillet::control::testing
