// The service card against a real service of a temporary machine: the status line, the link and
// the buttons each state allows; the checks before install and start; the four actions and
// their messages.
#include <QSignalSpy>
#include <QTest>
#include <future>

#include "tests/control/service_panel_fixture.h"

namespace quillet::control::testing {
namespace {

// Grey serves two purposes in the expectations below: it is the text of a disabled button, and the
// colour of the status line when the service is not installed or its state is shown only as a
// code.
const QColor kGrey(0xA0, 0xA0, 0xA0);
const QColor kWhite(0xFF, 0xFF, 0xFF);
const QColor kGreen(0x50, 0xDC, 0x78);

// A copy of one button's look at the moment of reading. It does not follow the window, so it has
// to be taken again after a refresh.
struct ButtonLook {
  bool enabled;
  QColor face;
  QColor text;
};

// The four buttons as the window shows them: Install, Uninstall, Start, Stop.
std::vector<ButtonLook> Buttons(TMainForm& form) {
  // A button is a panel with a label on it: the enabled flag and the face come from the panel, the
  // text colour from the label.
  auto look = [](TButtonPanel* panel, TLabel* label) {
    return ButtonLook{panel->isEnabled(), panel->Color(), label->FontColor()};
  };
  // This order is the index shared with the arrays in ExpectButtons and with the four flags each
  // caller passes. Changing it here alone would compare one button with another's colours.
  return {look(Ui(form).PanelInstall, Ui(form).LabelInstallText),
          look(Ui(form).PanelUninstall, Ui(form).LabelUninstallText),
          look(Ui(form).PanelStart, Ui(form).LabelStartText),
          look(Ui(form).PanelStop, Ui(form).LabelStopText)};
}

// Checks the buttons against the enabled flags, with the faces and texts of each button's style.
void ExpectButtons(TMainForm& form, std::vector<bool> enabled, const std::string& where) {
  // Only Stop has a red face, bright when enabled and dark when disabled; the other three share
  // one pair of greys. Start differs by its green text instead. When disabled, all four have grey
  // text.
  const QColor face_on[] = {QColor(0x3A, 0x3A, 0x3A), QColor(0x3A, 0x3A, 0x3A),
                            QColor(0x3A, 0x3A, 0x3A), QColor(0xC8, 0x32, 0x32)};
  const QColor face_off[] = {QColor(0x2A, 0x2A, 0x2A), QColor(0x2A, 0x2A, 0x2A),
                             QColor(0x2A, 0x2A, 0x2A), QColor(0x40, 0x25, 0x25)};
  const QColor text_on[] = {kWhite, kWhite, kGreen, kWhite};
  const char* names[] = {"Install", "Uninstall", "Start", "Stop"};
  const std::vector<ButtonLook> looks = Buttons(form);
  // `enabled` is indexed without a check, so callers must pass four flags.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(where + ": " + names[i]);
    EXPECT_EQ(looks[i].enabled, enabled[i]);
    EXPECT_EQ(looks[i].face, enabled[i] ? face_on[i] : face_off[i]);
    EXPECT_EQ(looks[i].text, enabled[i] ? text_on[i] : kGrey);
  }
}

class ServiceControlTest : public PanelTest {
 protected:
  // A window with settings that pass the checks, and a service program file in its folder.
  TMainForm& ReadyForm() {
    // The settings are stored before Form() is called, so that the window finds them when it
    // loads. Tests rely on these values later, for instance when the firewall line names port
    // 8001.
    StoreSetting("Description", "Front desk");
    StoreSetting("WebPort", "8001");
    TMainForm& form = Form();
    // With no address the running link names localhost, so its expected text does not depend on
    // the machine the test runs on.
    form.FLocalIP.clear();
    return form;
  }
  QString Status(TMainForm& form) { return Ui(form).LabelStatusPillText->text(); }
};

TEST_F(ServiceControlTest, StatusLineAndButtonsFollowEveryStateOfTheService) {
  TMainForm& form = ReadyForm();
  struct Row {
    const char* what;
    std::function<void()> make;  // brings the service into the state
    const char* text;
    QColor colour;
    bool link;
    std::vector<bool> buttons;
  };
  const Row rows[] = {
      {"not installed", [] {}, "\u25CB  not installed", kGrey, false, {true, false, false, false}},
      {"stopped",
       [&] {
         // Registering does not start anything, so the service is stopped here without ever having
         // had a process.
         InstallHeldService();
         ASSERT_TRUE(WaitForState(scm::SERVICE_STOPPED));
       },
       "\u25CF  stopped",
       QColor(0xE0, 0x60, 0x60),
       false,
       {false, true, true, false}},
      {"starting",
       [&] {
         StartHeldService(scm::SERVICE_START_PENDING);
         ASSERT_TRUE(WaitForState(scm::SERVICE_START_PENDING));
       },
       "\u25CF  starting...",
       QColor(0xF0, 0xC0, 0x00),
       false,
       {false, false, false, false}},
      {"running",
       [&] {
         HoldState(scm::SERVICE_RUNNING);
         ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
       },
       "\u25CF  running",
       QColor(0x60, 0xE0, 0x60),
       true,
       {false, false, false, true}},
      {"paused",
       [&] {
         // A state without wording of its own is shown by its number, here 7, and likewise 5 and 6
         // in the next two rows. Uninstall, Start and Stop are then all enabled, and the link
         // stays hidden although the process is alive.
         HoldState(scm::SERVICE_PAUSED);
         ASSERT_TRUE(WaitForState(scm::SERVICE_PAUSED));
       },
       "?  code 7",
       kGrey,
       false,
       {false, true, true, true}},
      {"continue pending",
       [&] {
         HoldState(scm::SERVICE_CONTINUE_PENDING);
         ASSERT_TRUE(WaitForState(scm::SERVICE_CONTINUE_PENDING));
       },
       "?  code 5",
       kGrey,
       false,
       {false, true, true, true}},
      {"pause pending",
       [&] {
         HoldState(scm::SERVICE_PAUSE_PENDING);
         ASSERT_TRUE(WaitForState(scm::SERVICE_PAUSE_PENDING));
       },
       "?  code 6",
       kGrey,
       false,
       {false, true, true, true}},
      {"stopping",
       [&] {
         HoldState(scm::SERVICE_STOP_PENDING);
         ASSERT_TRUE(WaitForState(scm::SERVICE_STOP_PENDING));
       },
       "\u25CF  stopping...",
       QColor(0xF0, 0xC0, 0x00),
       false,
       {false, false, false, false}},
      {"stopped again",
       [&] {
         HoldState(scm::SERVICE_STOPPED);
         ASSERT_TRUE(WaitForState(scm::SERVICE_STOPPED));
       },
       "\u25CF  stopped",
       QColor(0xE0, 0x60, 0x60),
       false,
       {false, true, true, false}},
      {"uninstalled",
       [&] { UninstallHeldService(); },
       "\u25CB  not installed",
       kGrey,
       false,
       {true, false, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.make();
    // An ASSERT inside `make` returns only from the lambda. Without this check the loop would go
    // on and compare the window with a state that was never reached.
    if (HasFatalFailure()) return;
    form.RefreshServiceStatus();
    EXPECT_EQ(Status(form), QString::fromUtf8(row.text));
    EXPECT_EQ(Ui(form).LabelStatusPillText->FontColor(), row.colour);
    // isVisibleTo asks whether the link would show if the window did, so the check holds whether
    // or not the window itself is on screen.
    EXPECT_EQ(Ui(form).LabelServerLink->isVisibleTo(&form), row.link);
    ExpectButtons(form, row.buttons, row.what);
  }
}

TEST_F(ServiceControlTest, RunningLinkIsBuiltFromTheAddressAndThePortBoxAsTyped) {
  TMainForm& form = ReadyForm();
  InstallHeldService();
  StartHeldService(scm::SERVICE_RUNNING);
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));

  struct Case {
    std::string local_ip;
    QString port;
    QString link;
  };
  const Case cases[] = {
      {"", "8001", "http://localhost:8001/"},
      {"192.168.1.20", "8001", "http://192.168.1.20:8001/"},
      // Neither trimmed nor checked: the box as it stands, not what the service listens on.
      {"192.168.1.20", " 9000", "http://192.168.1.20: 9000/"},
      {"", "abc", "http://localhost:abc/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.toStdString());
    form.FLocalIP = c.local_ip;
    Ui(form).EditWebPort->SetText(c.port);
    form.RefreshServiceStatus();
    EXPECT_TRUE(Ui(form).LabelServerLink->isVisibleTo(&form));
    EXPECT_EQ(Ui(form).LabelServerLink->text(), c.link);
  }

  // The address and the port box are still filled in, so it is the stopped state alone that hides
  // the link.
  HoldState(scm::SERVICE_STOPPED);
  ASSERT_TRUE(WaitForState(scm::SERVICE_STOPPED));
  form.RefreshServiceStatus();
  EXPECT_FALSE(Ui(form).LabelServerLink->isVisibleTo(&form));
}

// A host-name lookup that takes long (a DNS server that never answers) holds nothing up: the
// window is created and shown at once, its running link names localhost, and the address comes
// in when the lookup returns. A window closed before that is left alone by the late answer.
TEST_F(ServiceControlTest, TheWindowDoesNotWaitForTheAddressLookup) {
  // The lookup blocks until this promise is fulfilled, which lets the test decide when the answer
  // arrives. The future is shared because it can be copied into the lambda and waited on by the
  // lookup of more than one window.
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  // The replacement must be in place before the first window is created below.
  TMainForm::SetLocalAddressLookupForTesting([answered] {
    answered.wait();
    return std::string("192.0.2.7");
  });
  StoreSetting("Description", "Front desk");
  StoreSetting("WebPort", "8001");
  InstallHeldService();
  StartHeldService(scm::SERVICE_RUNNING);
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));

  // This window is created and destroyed while the answer is still withheld. If either step waited
  // for the lookup, the test would hang here, since the promise is fulfilled only further down.
  auto closed_early = std::make_unique<TMainForm>();
  closed_early->FormCreate();
  closed_early.reset();

  TMainForm& form = ShownForm();
  const Controls ui = Ui(form);
  EXPECT_TRUE(form.FLocalIP.empty());
  EXPECT_TRUE(ui.LabelServerLink->isVisibleTo(&form));
  EXPECT_EQ(ui.LabelServerLink->text(), "http://localhost:8001/");

  // The spy is attached before the answer is released; attached afterwards, it could miss the
  // signal and wait in vain.
  QSignalSpy found(&form, &TMainForm::localIPFound);
  answer.set_value();
  ASSERT_TRUE(found.wait(60000));
  EXPECT_EQ(form.FLocalIP, "192.0.2.7");
  // No refresh was called since the answer was released, so the arrival of the address itself has
  // updated the link. The refresh that follows must keep the same text.
  EXPECT_EQ(ui.LabelServerLink->text(), "http://192.0.2.7:8001/");
  form.RefreshServiceStatus();
  EXPECT_EQ(ui.LabelServerLink->text(), "http://192.0.2.7:8001/");
}

// Each invalid case must give exactly one message and put the focus on the box at fault. The
// checks stop at the first failure: with an empty description and port "abc", only the description
// is complained about.
TEST_F(ServiceControlTest, ValidateSettingsChecksDescriptionThenPort) {
  TMainForm& form = ReadyForm();
  const QString description_message = "Please enter a server description - it is required.";
  const QString port_message =
      "Please enter a valid web port (1-65535) - it is required, the web server cannot work "
      "without it.";
  struct Case {
    QString description;
    QString port;
    bool valid;
  };
  // The port limits are tried from both sides: 1 and 65535 pass, 0 and 65536 fail. Spaces around
  // the number and a plus sign are accepted, while a space inside it or a hexadecimal form is not.
  const Case cases[] = {
      {"Front desk", "1", true},
      {"Front desk", "65535", true},
      {"Front desk", " 8001 ", true},
      {"x", "+80", true},
      {"Front desk", "0", false},
      {"Front desk", "65536", false},
      {"Front desk", "-5", false},
      {"Front desk", "abc", false},
      {"Front desk", "", false},
      {"Front desk", "80 80", false},
      {"Front desk", "0x50", false},
      {"   ", "8001", false},
      {"", "8001", false},
      {"", "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("description '" + c.description.toStdString() + "', port '" +
                 c.port.toStdString() + "'");
    Ui(form).EditDescription->SetText(c.description);
    Ui(form).EditWebPort->SetText(c.port);
    // Focus and messages are reset for each case, so that what is checked below comes from this
    // call and not from the case before.
    form.setFocus();
    messages_.clear();
    EXPECT_EQ(form.ValidateSettings(), c.valid);
    if (c.valid) {
      EXPECT_TRUE(messages_.empty());
      continue;
    }
    // A description of spaces alone counts as missing, so "   " with port "8001" expects the
    // description message.
    const bool description_wrong = c.description.trimmed().isEmpty();
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], description_wrong ? description_message : port_message);
    EXPECT_EQ(form.focusWidget(), description_wrong
                                      ? static_cast<QWidget*>(Ui(form).EditDescription)
                                      : static_cast<QWidget*>(Ui(form).EditWebPort));
  }
}

TEST_F(ServiceControlTest, StartAndStopDriveTheServiceAndRefresh) {
  TMainForm& form = ReadyForm();
  InstallHeldService();
  // The refresh enables Start for the stopped service; the click handler does nothing while its
  // button is disabled.
  form.RefreshServiceStatus();
  ASSERT_EQ(Status(form), QString::fromUtf8("\u25CF  stopped"));

  HoldState(scm::SERVICE_RUNNING);
  form.PanelStartClick();
  EXPECT_TRUE(messages_.empty());
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
  // The service may still have been starting when the click handler looked at it, so the status is
  // read again once running is certain.
  form.RefreshServiceStatus();
  EXPECT_EQ(Status(form), QString::fromUtf8("\u25CF  running"));

  // Stop never checks the settings.
  Ui(form).EditDescription->SetText("");
  form.PanelStopClick();
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(ReadLines(machine_.root() / "controls.log"), std::vector<std::string>{"1"});
  ASSERT_TRUE(WaitForState(scm::SERVICE_STOPPED));
  form.RefreshServiceStatus();
  EXPECT_EQ(Status(form), QString::fromUtf8("\u25CF  stopped"));
}

TEST_F(ServiceControlTest, StartWithoutDescriptionTellsWhyAndLeavesTheServiceAlone) {
  TMainForm& form = ReadyForm();
  InstallHeldService();
  form.RefreshServiceStatus();
  // Start is enabled by the refresh above, so the blank description is the only thing left to hold
  // the click back.
  Ui(form).EditDescription->SetText("  ");
  form.PanelStartClick();
  EXPECT_EQ(messages_, std::vector<QString>{"Please enter a server description - it is required."});
  EXPECT_EQ(form.focusWidget(), Ui(form).EditDescription);
  EXPECT_EQ(QueryStatus().dwCurrentState, scm::SERVICE_STOPPED);
  // A process id of 0 shows that no process is running, which goes further than the stopped state
  // alone.
  EXPECT_EQ(QueryStatus().dwProcessId, 0u);
}

TEST_F(ServiceControlTest, RefusalsShowTheSystemTextWithoutItsFullStop) {
  TMainForm& form = ReadyForm();
  // Not installed: the buttons are enabled by hand, as a stale window would have them.
  form.SetButtonStates(true, true, true, true);
  form.PanelStartClick();
  form.SetButtonStates(true, true, true, true);
  form.PanelStopClick();
  // The message is the step that failed, a colon, and the system's text. Opening fails before
  // starting or stopping is tried, so both clicks give the same words.
  EXPECT_EQ(messages_, (std::vector<QString>{
                           "Could not open the service: The specified service does not exist as an "
                           "installed service",
                           "Could not open the service: The specified service does not exist as an "
                           "installed service"}));
  // No refresh follows a service that cannot be opened.
  EXPECT_TRUE(Ui(form).PanelStart->isEnabled());

  // Now that the service exists, opening succeeds and the stop itself is refused, which changes
  // the first part of the message.
  InstallHeldService();
  messages_.clear();
  form.SetButtonStates(true, true, true, true);
  form.PanelStopClick();
  EXPECT_EQ(messages_,
            std::vector<QString>{"Could not stop the service: The service has not been started"});
  // A refused stop still refreshes.
  EXPECT_EQ(Status(form), QString::fromUtf8("\u25CF  stopped"));

  StartHeldService(scm::SERVICE_RUNNING);
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
  messages_.clear();
  form.SetButtonStates(true, true, true, true);
  form.PanelStartClick();
  EXPECT_EQ(messages_, std::vector<QString>{
                           "Could not start the service: An instance of the service is already "
                           "running"});
  EXPECT_EQ(Status(form), QString::fromUtf8("\u25CF  running"));
}

TEST_F(ServiceControlTest, DisabledButtonsDoNothingOnPanelOrLabel) {
  StoreSetting("Description", "");
  TMainForm& form = ShownForm();
  Ui(form).EditDescription->SetText("");  // a handler that ran would complain about it
  form.RefreshServiceStatus();            // not installed: only Install is enabled
  ASSERT_FALSE(Ui(form).PanelStart->isEnabled());
  for (QWidget* target : std::vector<QWidget*>{Ui(form).PanelUninstall, Ui(form).LabelUninstallText,
                                               Ui(form).PanelStart, Ui(form).LabelStartText,
                                               Ui(form).PanelStop, Ui(form).LabelStopText}) {
    QTest::mouseClick(target, Qt::LeftButton);
  }
  // The handlers are also called directly, past Qt's own filtering of clicks on disabled widgets,
  // to show that they check the enabled state themselves.
  form.PanelStartClick();
  form.PanelStopClick();
  form.PanelUninstallClick();
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(NetshRuns().empty());

  // The one enabled button runs its handler once per click, on the label as on the panel.
  QTest::mouseClick(Ui(form).LabelInstallText, Qt::LeftButton);
  QTest::mouseClick(Ui(form).PanelInstall, Qt::LeftButton);
  // The description is empty, so each click that reaches the handler ends in one message. A label
  // click that also counted as a panel click would make three.
  EXPECT_EQ(messages_.size(), 2u);
}

TEST_F(ServiceControlTest, InstallWithTheProgramMissingOnlyWritesTheRedLine) {
  TMainForm& form = ReadyForm();
  // A marker text that a refresh would overwrite. Finding it unchanged at the end proves that none
  // took place.
  Ui(form).LabelStatusPillText->SetCaption("before");
  form.SetButtonStates(true, true, true, true);
  form.PanelInstallClick();
  form.PanelUninstallClick();
  const QString line = QString::fromStdString("QuilletService not found in " +
                                              machine_.program_folder().string() + "/");
  // Both handlers stop at the missing file and write the same line, so the two top lines of the
  // view are equal.
  EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 0), line);
  EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 1), line);
  EXPECT_EQ(LogLineColor(Ui(form).RichEdit1, 0), QColor(0xFF, 0x40, 0x40));
  EXPECT_TRUE(NetshRuns().empty());
  EXPECT_EQ(Status(form), "before");  // no refresh
  EXPECT_TRUE(messages_.empty());
}

TEST_F(ServiceControlTest, InstallRunsTheProgramThenTheFirewallThenRefreshes) {
  // A service program that registers nothing and says what it was given, in the same record as
  // netsh, so that the order shows.
  WriteScript(ServicePath(),
              "printf '[QuilletService][%s]\\n' \"$*\" >> '" + NetshLog().string() + "'\n");
  TMainForm& form = ReadyForm();
  Ui(form).EditWebPort->SetText("8080");
  Ui(form).LabelStatusPillText->SetCaption("before");
  form.SetButtonStates(true, true, true, true);
  form.PanelInstallClick();
  // Five lines are one from the service program and four from netsh. The program's line comes
  // first, so it ran before the firewall was touched.
  ASSERT_EQ(NetshRuns().size(), 5u);
  EXPECT_EQ(NetshRuns()[0], "[QuilletService][/install]");
  EXPECT_EQ(NetshRuns()[4].substr(0, 21), "[advfirewall][firewal");
  EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 0), "Firewall rule added for web port 8080.");
  EXPECT_EQ(Status(form), QString::fromUtf8("\u25CB  not installed"));

  // The refresh after the install found no service and disabled Uninstall, so the buttons are
  // enabled by hand again.
  form.SetButtonStates(true, true, true, true);
  form.PanelUninstallClick();
  // The uninstall adds four lines to the five before: the program at index 5, then three netsh
  // runs.
  ASSERT_EQ(NetshRuns().size(), 9u);
  EXPECT_EQ(NetshRuns()[5], "[QuilletService][/uninstall]");
  EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 0), "Firewall rule removed.");
  EXPECT_TRUE(messages_.empty());
}

TEST_F(ServiceControlTest, AProgramTheShellCannotRunIsReportedAndTheInstallGoesOn) {
  WriteFileText(ServicePath(), "not a program");  // present, but not executable
  // With no execute permission the file passes the check for its presence, and the failure comes
  // only when it is run.
  fs::permissions(ServicePath(), fs::perms::owner_read | fs::perms::owner_write);
  TMainForm& form = ReadyForm();
  Ui(form).LabelStatusPillText->SetCaption("before");
  form.SetButtonStates(true, true, true, true);
  form.PanelInstallClick();
  EXPECT_EQ(messages_, std::vector<QString>{
                           QString::fromStdString("Could not start: " + ServicePath().string())});
  // The program left no line of its own, so these four are the netsh runs of a normal install: the
  // failed program did not cut the install short.
  EXPECT_EQ(NetshRuns().size(), 4u);
  EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 0), "Firewall rule added for web port 8001.");
  EXPECT_EQ(Status(form), QString::fromUtf8("\u25CB  not installed"));
}

TEST_F(ServiceControlTest, RunServiceProgramWaitsForTheProgramToEnd) {
  const fs::path done = machine_.path() / "done";
  // The script writes its file only after a pause. If the call returned early, the file would not
  // exist yet and would read as empty text.
  WriteScript(ServicePath(), "sleep 0.3\necho \"$1\" > '" + done.string() + "'\n");
  TMainForm& form = ReadyForm();
  form.RunServiceProgram(ServicePath().string(), "/install");
  EXPECT_EQ(ReadFileText(done), "/install\n");
  EXPECT_TRUE(messages_.empty());
}

TEST_F(ServiceControlTest, TimerTickReadsTheLogThenTheState) {
  TMainForm& form = ReadyForm();
  InstallHeldService();
  // The line ends in a carriage return and a line feed, as in a Windows text file; the view must
  // show it without either.
  WriteFileText(LogPath(), "01.09.2025 12:00:00 Server started\r\n");
  form.Timer1Timer();
  EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 0), "01.09.2025 12:00:00 Server started");
  // The same tick also refreshed the status, with no separate call: the service is registered but
  // was never started, so it reads as stopped.
  EXPECT_EQ(Status(form), QString::fromUtf8("\u25CF  stopped"));
}

}  // namespace
}  // namespace quillet::control::testing
