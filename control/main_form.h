// The administrator's window, MainForm of class TMainForm. It owns every control of the panel,
// each named (objectName) as the window's layout names it, and its handlers are slots connected
// to the controls' signals. The window's create event, its look and the overlay are in
// main_form.cc; service control in service_control.cc, settings in settings_editing.cc, the log
// view in log_view.cc, the firewall rule in firewall_rules.cc.
#pragma once

#include <QColor>
#include <QPlainTextEdit>
#include <QString>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "control/controls.h"
#include "control/log_tail.h"
#include "platform/scm/manager.h"

namespace platform::twain {
class TwainComponent;
}

namespace quillet::control {

class TRegistry;  // the settings key accessor (settings_editing.h)

// Puts one line, in `color`, above everything the log view holds: the newest line comes first.
// The panel's own lines are marked as such, so that the view's bound never drops them.
void InsertLogLineAtTop(QTextDocument* document, const QString& text, const QColor& color,
                        bool panel_line);
// Whether a line of the log view is one of the panel's own.
bool IsPanelLine(const QTextBlock& block);

class TMainForm : public QWidget {
  Q_OBJECT

 public:
  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;

  // For tests: the host's address is found by `lookup` instead (nullptr restores the real one).
  static void SetLocalAddressLookupForTesting(std::function<std::string()> lookup);

  // The TWAIN component, for the scanner choice; loads nothing until it is first used.
  platform::twain::TwainComponent& Twain() { return *twain_; }

  // --- The window (main_form.cc) ---
  // The create event: runs once, before the window is first shown.
  void FormCreate(QObject* sender = nullptr);
  void RoundControl(QWidget* control, int r);
  // The computer's LAN address; it may wait for a DNS server, so FormCreate asks for it off the
  // window's thread.
  std::string GetLocalIPv4();
  void AddLogLine(const QString& text, const QColor& color);

  // --- Service control and status (service_control.cc) ---
  bool IsServiceInstalled();
  bool IsServiceRunning();
  void RefreshServiceStatus();
  void SetButtonStates(bool install, bool uninstall, bool start, bool stop);
  void StyleButton(TButtonPanel* panel, TLabel* label, bool enabled, const QColor& face_enabled,
                   const QColor& face_disabled, const QColor& text_enabled);
  bool ValidateSettings();
  void RunServiceProgram(const std::string& path, const std::string& switch_text);

  // --- Settings editing and scanner selection (settings_editing.cc) ---
  std::unique_ptr<TRegistry> OpenSettingsKey();
  void LoadSettings();
  void FillDefaultDescription();
  void SaveSetting(const std::string& name, const std::string& value);
  void NoteSettingChanged();

  // --- Live log view (log_view.cc) ---
  std::string LogFilePath();
  void RefreshLog();

  // --- Firewall rules (firewall_rules.cc) ---
  void RunHiddenAndWait(const std::string& program, const std::string& parameters);
  void AddFirewallRule();
  void RemoveFirewallRule();

  // The panel's folder with its trailing "/" (the folder of the running program).
  std::string ProgramFolderText() const;

  // The four fields, in their described order.
  std::int32_t FLastLogLineCount = 0;  // lines of the service log already shown
  std::string FServicePath;            // the panel's folder followed by the service program
  std::string FLocalIP;                // the computer's LAN address, or empty until found
  bool FRunningWarnShown = false;      // the restart warning was shown while the service runs

 public slots:
  void PanelInfoBtnClick();
  void PanelInfoCloseClick();
  void PanelInfoOverlayClick();
  void LabelServerLinkClick();
  void LabelCreditEmailClick();
  void LabelCreditWebClick();
  void PanelInstallClick();
  void PanelUninstallClick();
  void PanelStartClick();
  void PanelStopClick();
  void Timer1Timer();
  void EditDescriptionChange();
  void EditWebPortChange();
  void EditDescriptionExit();
  void EditWebPortExit();
  void PanelSelectScannerClick();

 signals:
  // The address lookup that FormCreate started has returned; FLocalIP holds its result.
  void localIPFound();

 private:
  struct AddressLookup;

  // Whether the service program is there; if not, the red "not found" line goes to the log view.
  bool ServiceProgramPresent();
  // Install and uninstall: run the service program with `switch_text`, then the firewall step.
  void RunServiceSwitch(const std::string& switch_text, void (TMainForm::*firewall)());
  // Start and stop: open the manager and the service with `access`, run `action` on it.
  void ControlTheService(platform::DWORD access, const QString& failure,
                         const std::function<void(const platform::scm::ServiceHandle&)>& action);
  // The server link for the port box as it stands and the address as known now.
  QString ServerLinkText() const;
  void StartLocalAddressLookup();

  // The steps of FormCreate that set the window's look and the overlay's texts.
  void RoundCorners();
  void SetUsageText();
  void SetCreditLine();

  void BuildControls();  // the control tree from the layout table
  void WireEvents();

  // --- The control tree, in its described order: every parent before its children ---
  TLabel LabelTitle;
  TLabel LabelVersion;
  TPanel PanelLogo;
  QLabel ImageLogo;
  TShape ShapeLogoBorder;
  TLabel LabelStatusPillText;
  TButtonPanel PanelInfoBtn;
  TLabel LabelInfoBtnText;
  TLinkLabel LabelServerLink;
  TPanel PanelSettings;
  TLabel LabelSettingsHeader;
  TLabel LabelScanner;
  TEdit EditScanner;
  TButtonPanel PanelSelectScanner;
  TLabel LabelSelectScannerText;
  TLabel LabelDescription;
  TEdit EditDescription;
  TLabel LabelWebPort;
  TEdit EditWebPort;
  TPanel PanelService;
  TLabel LabelServiceHeader;
  TButtonPanel PanelInstall;
  TLabel LabelInstallText;
  TButtonPanel PanelUninstall;
  TLabel LabelUninstallText;
  TButtonPanel PanelStart;
  TLabel LabelStartText;
  TButtonPanel PanelStop;
  TLabel LabelStopText;
  TPanel PanelLogCard;
  TLabel LabelLogHeader;
  QPlainTextEdit RichEdit1;  // the live log view
  TButtonPanel PanelInfoOverlay;
  TPanel PanelInfoCard;
  TLabel LabelInfoHeader;
  TButtonPanel PanelInfoClose;
  TLabel LabelInfoCloseText;
  TLabel LabelInfoText;
  TLabel LabelCreditPrefix;
  TLabel LabelCreditName;
  TLabel LabelCreditSep1;
  TLinkLabel LabelCreditEmail;
  TLabel LabelCreditSep2;
  TLinkLabel LabelCreditWeb;
  // Refreshes the log view and the service state every 2000 ms.
  QTimer Timer1;
  std::unique_ptr<platform::twain::TwainComponent> twain_;

  LogTail log_tail_;  // reads only the newest lines, and only what the service appended since
  std::shared_ptr<AddressLookup> lookup_;
};

}  // namespace quillet::control
