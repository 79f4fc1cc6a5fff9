// The settings card: the three boxes follow the settings key, written value by value as they
// change, and the scanner is chosen through the TWAIN source manager.
#include "control/settings_editing.h"

#include <unistd.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/names.h"
#include "common/settings.h"
#include "common/web_port.h"
#include "control/colours.h"
#include "control/main_form.h"
#include "platform/twain/component.h"

namespace quillet::control {

namespace reg = platform::registry;

namespace {

const QColor& kWarningColor = colours::kYellow;

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

// The computer's name: COMPUTERNAME where it is defined (as on Windows), else the host name.
std::string ComputerName() {
  // A COMPUTERNAME that is defined but empty is returned as it is; the host name is asked for only
  // when the variable is absent.
  if (const char* name = std::getenv("COMPUTERNAME")) return name;
  char host[256] = {};
  // One byte of the zeroed buffer is held back, so a name cut to fit still ends in a NUL.
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace

// --- TRegistry ---

bool TRegistry::OpenKey(std::string_view key, bool can_create) {
  // Closing comes first so that a failed open leaves no key behind: ValueExists then answers
  // false, ReadString gives "" and WriteString throws, instead of working on the key opened
  // before.
  CloseKey();
  try {
    key_.emplace(can_create ? reg::Key::Create(key, Access) : reg::Key::Open(key, Access));
  } catch (const platform::SystemError&) {
    return false;
  }
  return true;
}

bool TRegistry::ValueExists(std::string_view name) const {
  return key_ && key_->QueryValue(name).has_value();
}

std::string TRegistry::ReadString(std::string_view name) const {
  if (!key_) return {};
  const std::optional<reg::Value> value = key_->QueryValue(name);
  // Tested before the type, so a value without data reads as "" whatever its type and never
  // throws.
  if (!value || value->data.empty()) return {};
  if (value->type != reg::REG_SZ && value->type != reg::REG_EXPAND_SZ) {
    throw ERegistryException("Invalid data type for '" + std::string(name) + "'");
  }
  return reg::StringData(value->data);
}

void TRegistry::WriteString(std::string_view name, std::string_view value) {
  try {
    // Thrown inside the try so that a missing key and a failed write reach the caller as the same
    // ERegistryException.
    if (!key_) throw platform::SystemError(platform::ERROR_INVALID_HANDLE);
    key_->SetValue(name, reg::MakeString(value));
  } catch (const platform::SystemError&) {
    throw ERegistryException("Failed to set data for '" + std::string(name) + "'");
  }
}

// --- The selection dialog ---

int ShowSelectSourceDialog(QWidget* parent, const std::vector<std::string>& product_names,
                           int default_index) {
  QDialog dialog(parent);
  dialog.setWindowTitle("Select Source");
  dialog.setStyleSheet(DarkStyleSheet());  // dark, like the window that opens it
  dialog.setModal(true);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel("Sources:", &dialog));
  auto* list = new QListWidget(&dialog);
  list->setObjectName("SourceList");
  for (const std::string& name : product_names) list->addItem(Q(name));
  // An index outside the list falls back to the first row: with three names, -1 and 3 both choose
  // row 0. An empty list gets no current row.
  if (default_index >= 0 && default_index < list->count()) {
    list->setCurrentRow(default_index);
  } else if (list->count() > 0) {
    list->setCurrentRow(0);
  }
  layout->addWidget(list);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  buttons->button(QDialogButtonBox::Ok)->setText("Select");
  // With no sources there is nothing to accept, so the dialog can only be cancelled and the result
  // is -1.
  buttons->button(QDialogButtonBox::Ok)->setEnabled(list->count() > 0);
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
  dialog.resize(360, 260);
  // The dialog lives on the stack and owns its child widgets, so the row has to be read before
  // this function returns.
  if (dialog.exec() != QDialog::Accepted) return -1;
  return list->currentRow();
}

// --- TMainForm ---

std::unique_ptr<TRegistry> TMainForm::OpenSettingsKey() {
  return std::make_unique<TRegistry>(kSettingsAccess);
}

void TMainForm::LoadSettings() {
  std::unique_ptr<TRegistry> registry = OpenSettingsKey();
  try {
    // Opened with creation allowed, so a first run finds an empty key instead of failing.
    if (registry->OpenKey(kSettingsKeyPath, true)) {
      // A value of another type stops loading there: the values after it are not read.
      if (registry->ValueExists(kValueScanner)) {
        EditScanner.SetText(Q(registry->ReadString(kValueScanner)));
      }
      if (registry->ValueExists(kValueDescription)) {
        EditDescription.SetText(Q(registry->ReadString(kValueDescription)));
      }
      if (registry->ValueExists(kValueWebPort)) {
        EditWebPort.SetText(Q(registry->ReadString(kValueWebPort)));
      }
      // Reached only when the key opened and the reads above did not throw. A description of a
      // numeric type, for example, jumps to the catch, and the port box keeps its initial text.
      if (EditWebPort.text().isEmpty()) EditWebPort.SetText(Q(std::string(kDefaultWebPort)));
      registry->CloseKey();
    }
  } catch (...) {
    // Loading is best effort: what could not be read keeps its initial text.
  }
  // An exception skips the CloseKey above; destroying the accessor releases the key on that path
  // too.
  registry.reset();
  FillDefaultDescription();
}

void TMainForm::FillDefaultDescription() {
  // Only an empty box is filled, so a description that was loaded or typed is never replaced.
  // Without a scanner, the name PC1 gives "PC1 ", which is trimmed to "PC1".
  if (!EditDescription.text().isEmpty()) return;
  EditDescription.SetText(Q(TrimBlanks(ComputerName() + " " + S(EditScanner.text()))));
}

void TMainForm::SaveSetting(const std::string& name, const std::string& value) {
  // A failed write is not handled here: it ends the handler that made the change.
  std::unique_ptr<TRegistry> registry = OpenSettingsKey();
  if (registry->OpenKey(kSettingsKeyPath, true)) {
    // When this throws, CloseKey is skipped and the unique_ptr releases the key during unwinding.
    registry->WriteString(name, value);
    registry->CloseKey();
  }
}

void TMainForm::NoteSettingChanged() {
  if (IsServiceRunning()) {
    // The flag keeps a run of edits from filling the log: typing a port of four digits while the
    // service runs adds one line, not four. A change made while the service is not running clears
    // it, so the notice can appear again.
    if (!FRunningWarnShown) {
      AddLogLine("Setting changed - Stop and Start the service for this change to take effect.",
                 kWarningColor);
      FRunningWarnShown = true;
    }
  } else {
    FRunningWarnShown = false;
  }
}

void TMainForm::EditDescriptionChange() {
  RunHandler([this] {
    SaveSetting(std::string(kValueDescription), S(EditDescription.text()));
    NoteSettingChanged();
  });
}

void TMainForm::EditWebPortChange() {
  RunHandler([this] {
    // Stored without a check, since a port being typed may be empty or incomplete for a moment.
    // ValidateSettings tests the box before an install or a start.
    SaveSetting(std::string(kValueWebPort), S(EditWebPort.text()));
    NoteSettingChanged();
  });
}

void TMainForm::EditDescriptionExit() {
  // Leaving the box writes the text once more but gives no restart notice, as leaving it changes
  // no setting.
  RunHandler([this] { SaveSetting(std::string(kValueDescription), S(EditDescription.text())); });
}

void TMainForm::EditWebPortExit() {
  RunHandler([this] {
    const std::string port = S(EditWebPort.text());
    SaveSetting(std::string(kValueWebPort), port);
    // The firewall is updated here and not on each change: typing 8080 passes through 8, 80 and
    // 808, all valid ports that would each cause an update.
    if (IsServiceInstalled() && IsValidWebPort(port)) AddFirewallRule();
  });
}

void TMainForm::PanelSelectScannerClick() {
  RunHandler([this] {
    if (!twain_->LoadLibrary()) {
      ShowMessage("TWAIN is not installed!");
      return;
    }
    // Reopened so that the list of sources is read afresh.
    if (twain_->SourceManagerLoaded()) twain_->UnloadSourceManager();
    twain_->LoadSourceManager();
    // Set on the first click and kept for later ones. The callback captures this form, so it must
    // not be called after the form is destroyed.
    if (!twain_->SelectDialog) {
      twain_->SelectDialog = [this](const std::vector<std::string>& names, int default_index) {
        return ShowSelectSourceDialog(this, names, default_index);
      };
    }
    const int index = twain_->SelectSource();
    // A cancelled dialog yields -1; returning here leaves the boxes and the stored settings
    // untouched.
    if (index < 0) return;
    platform::twain::TwainSource* source = twain_->Source(index);
    if (source == nullptr) return;
    EditScanner.SetText(Q(source->ProductName()));
    // Has to follow the scanner's SetText, because the default description is built from that box.
    // It may have just filled the description, which is why both values are saved below.
    FillDefaultDescription();
    SaveSetting(std::string(kValueScanner), S(EditScanner.text()));
    SaveSetting(std::string(kValueDescription), S(EditDescription.text()));
    NoteSettingChanged();
  });
}

}  // namespace quillet::control
