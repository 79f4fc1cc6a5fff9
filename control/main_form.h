// The administrator's window, MainForm of class TMainForm: every control of the panel as a
// member under its described name, and every handler as a method. The window's create event,
// its look and the overlay are in main_form.cc; service control in service_control.cc, settings
// in settings_editing.cc, the log view in log_view.cc, the firewall rule in firewall_rules.cc.
#pragma once

#include <QColor>
#include <QString>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/activity_log.h"
#include "control/controls.h"
#include "platform/scm/manager.h"

namespace platform::twain {
class TwainComponent;
}

namespace quillet::control {

class TRegistry;  // the settings key accessor (settings_editing.h)

// Puts one line, in `color`, above everything the log view holds: the newest line comes first.
void InsertLogLineAtTop(QTextDocument* document, const QString& text, const QColor& color);

class TMainForm : public QWidget {
 public:
  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;

  // --- The control tree, in its described order ---
  TLabel* LabelTitle;
  TLabel* LabelVersion;
  TPanel* PanelLogo;
  QLabel* ImageLogo;
  TShape* ShapeLogoBorder;
  TLabel* LabelStatusPillText;
  TPanel* PanelInfoBtn;
  TLabel* LabelInfoBtnText;
  TLabel* LabelServerLink;
  TPanel* PanelSettings;
  TLabel* LabelSettingsHeader;
  TLabel* LabelScanner;
  TEdit* EditScanner;
  TPanel* PanelSelectScanner;
  TLabel* LabelSelectScannerText;
  TLabel* LabelDescription;
  TEdit* EditDescription;
  TLabel* LabelWebPort;
  TEdit* EditWebPort;
  TPanel* PanelService;
  TLabel* LabelServiceHeader;
  TPanel* PanelInstall;
  TLabel* LabelInstallText;
  TPanel* PanelUninstall;
  TLabel* LabelUninstallText;
  TPanel* PanelStart;
  TLabel* LabelStartText;
  TPanel* PanelStop;
  TLabel* LabelStopText;
  TPanel* PanelLogCard;
  TLabel* LabelLogHeader;
  QTextEdit* RichEdit1;  // the live log view
  TPanel* PanelInfoOverlay;
  TPanel* PanelInfoCard;
  TLabel* LabelInfoHeader;
  TPanel* PanelInfoClose;
  TLabel* LabelInfoCloseText;
  TLabel* LabelInfoText;
  TLabel* LabelCreditPrefix;
  TLabel* LabelCreditName;
  TLabel* LabelCreditSep1;
  TLabel* LabelCreditEmail;
  TLabel* LabelCreditSep2;
  TLabel* LabelCreditWeb;
  // Timer1: refreshes the log view and the service state every 2000 ms.
  QTimer* Timer1;
  // The TWAIN component, for the scanner choice; loads nothing until it is first used.
  std::unique_ptr<platform::twain::TwainComponent> Twain;

  // --- The window (main_form.cc) ---
  void FormCreate(QObject* sender);
  void RoundControl(QWidget* control, int r);
  std::string GetLocalIPv4();
  void AddLogLine(const QString& text, const QColor& color);
  void PanelInfoBtnClick(QObject* sender);
  void PanelInfoCloseClick(QObject* sender);
  void PanelInfoOverlayClick(QObject* sender);
  void LabelServerLinkClick(QObject* sender);
  void LabelCreditEmailClick(QObject* sender);
  void LabelCreditWebClick(QObject* sender);

  // --- Service control and status (service_control.cc) ---
  bool IsServiceInstalled();
  bool IsServiceRunning();
  void RefreshServiceStatus();
  void SetButtonStates(bool install, bool uninstall, bool start, bool stop);
  void StyleButton(TPanel* panel, TLabel* label, bool enabled, const QColor& face_enabled,
                   const QColor& face_disabled, const QColor& text_enabled);
  bool ValidateSettings();
  void RunServiceProgram(const std::string& path, const std::string& switch_text);
  void PanelInstallClick(QObject* sender);
  void PanelUninstallClick(QObject* sender);
  void PanelStartClick(QObject* sender);
  void PanelStopClick(QObject* sender);
  void Timer1Timer(QObject* sender);

  // --- Settings editing and scanner selection (settings_editing.cc) ---
  std::unique_ptr<TRegistry> OpenSettingsKey();
  void LoadSettings();
  void FillDefaultDescription();
  void SaveSetting(const std::string& name, const std::string& value);
  void NoteSettingChanged();
  void EditDescriptionChange(QObject* sender);
  void EditWebPortChange(QObject* sender);
  void EditDescriptionExit(QObject* sender);
  void EditWebPortExit(QObject* sender);
  void PanelSelectScannerClick(QObject* sender);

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
  std::string FLocalIP;                // first non-loopback IPv4 address, or empty
  bool FRunningWarnShown = false;      // the restart warning was shown while the service runs

 private:
  // Whether the service program is there; if not, the red "not found" line goes to the log view.
  bool ServiceProgramPresent();
  // Install and uninstall: run the service program with `switch_text`, then the firewall step.
  void RunServiceSwitch(const std::string& switch_text, void (TMainForm::*firewall)());
  // Start and stop: open the manager and the service with `access`, run `action` on it.
  void ControlTheService(platform::DWORD access, const QString& failure,
                         const std::function<void(const platform::scm::ServiceHandle&)>& action);

  // The steps of FormCreate that set the window's look and the overlay's texts.
  void RoundCorners();
  void SetUsageText();
  void SetCreditLine();

  void BuildControls();  // the control tree with its geometry, colours, fonts and texts
  void WireEvents();

  LogReader log_reader_;  // reads only what the service appended since the last tick
};

}  // namespace quillet::control
