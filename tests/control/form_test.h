// What the panel's tests share: a fixture with a fresh machine, the window built on demand and
// the message boxes collected instead of shown, and reading the log view back.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QPlainTextEdit>
#include <QString>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QtTest/QTest>
#include <memory>
#include <vector>

#include "common/program_folder.h"
#include "control/controls.h"
#include "control/main_form.h"
#include "tests/support/temp_root.h"

namespace quillet::control::testing {

// The window's controls, as the tests reach them: found by the names the layout gives them.
#define QUILLET_FORM_CONTROLS(X)                                                                   \
  X(TLabel, LabelTitle)                                                                            \
  X(TLabel, LabelVersion)                                                                          \
  X(TPanel, PanelLogo) X(QLabel, ImageLogo) X(TShape, ShapeLogoBorder) X(                          \
      TLabel, LabelStatusPillText) X(TButtonPanel, PanelInfoBtn) X(TLabel, LabelInfoBtnText)       \
      X(TLinkLabel, LabelServerLink) X(TPanel, PanelSettings) X(TLabel, LabelSettingsHeader) X(    \
          TLabel, LabelScanner) X(TEdit, EditScanner) X(TButtonPanel, PanelSelectScanner)          \
          X(TLabel, LabelSelectScannerText) X(TLabel, LabelDescription) X(TEdit, EditDescription)  \
              X(TLabel, LabelWebPort) X(TEdit, EditWebPort) X(TPanel, PanelService) X(             \
                  TLabel, LabelServiceHeader) X(TButtonPanel, PanelInstall)                        \
                  X(TLabel, LabelInstallText) X(TButtonPanel, PanelUninstall) X(                   \
                      TLabel, LabelUninstallText) X(TButtonPanel, PanelStart)                      \
                      X(TLabel, LabelStartText) X(TButtonPanel, PanelStop) X(                      \
                          TLabel, LabelStopText) X(TPanel, PanelLogCard) X(TLabel, LabelLogHeader) \
                          X(QPlainTextEdit, RichEdit1) X(TButtonPanel, PanelInfoOverlay)           \
                              X(TPanel, PanelInfoCard) X(TLabel, LabelInfoHeader)                  \
                                  X(TButtonPanel, PanelInfoClose) X(TLabel, LabelInfoCloseText)    \
                                      X(TLabel, LabelInfoText) X(TLabel, LabelCreditPrefix)        \
                                          X(TLabel, LabelCreditName) X(TLabel, LabelCreditSep1)    \
                                              X(TLinkLabel, LabelCreditEmail)                      \
                                                  X(TLabel, LabelCreditSep2)                       \
                                                      X(TLinkLabel, LabelCreditWeb)                \
                                                          X(QTimer, Timer1)

struct Controls {
#define QUILLET_DECLARE(Type, Name) Type* Name;
  QUILLET_FORM_CONTROLS(QUILLET_DECLARE)
#undef QUILLET_DECLARE
};

inline Controls Ui(QWidget& form) {
  Controls controls{};
#define QUILLET_FIND(Type, Name)                \
  controls.Name = form.findChild<Type*>(#Name); \
  EXPECT_NE(controls.Name, nullptr) << "no control named " << #Name;
  QUILLET_FORM_CONTROLS(QUILLET_FIND)
#undef QUILLET_FIND
  return controls;
}

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quillet::SetProgramFolderForTesting(machine_.program_folder());
    SetMessageBoxHandlerForTesting([this](const QString& text) { messages_.push_back(text); });
    // No LAN address, found at once: what the tests check does not depend on this machine's
    // network. A test that needs the real lookup or a slow one sets its own.
    TMainForm::SetLocalAddressLookupForTesting([] { return std::string(); });
  }
  void TearDown() override {
    form_.reset();
    SetMessageBoxHandlerForTesting(nullptr);
    TMainForm::SetLocalAddressLookupForTesting(nullptr);
  }

  // The window as the program builds it: constructed and created. The timer does not tick (its
  // ticks would only add noise); a test calls Timer1Timer where it means a tick.
  TMainForm& Form() {
    TMainForm& form = DesignedForm();
    if (!created_) {
      created_ = true;
      form.FormCreate();
    }
    return form;
  }

  // The window as designed: constructed, before its create event changes anything.
  TMainForm& DesignedForm() {
    if (!form_) {
      // A test may reset form_ to start the window again.
      form_ = std::make_unique<TMainForm>();
      Ui(*form_).Timer1->stop();
      created_ = false;
    }
    return *form_;
  }

  TMainForm& ShownForm() {
    TMainForm& form = Form();
    form.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
    return form;
  }

  quillet::testing::TempRoot machine_;
  std::unique_ptr<TMainForm> form_;
  bool created_ = false;  // FormCreate has run for form_
  std::vector<QString> messages_;
};

inline QString LogLineText(QPlainTextEdit* view, int index) {
  return view->document()->findBlockByNumber(index).text();
}

inline QColor LogLineColor(QPlainTextEdit* view, int index) {
  const QTextBlock block = view->document()->findBlockByNumber(index);
  for (auto it = block.begin(); !it.atEnd(); ++it) {
    if (it.fragment().isValid()) return it.fragment().charFormat().foreground().color();
  }
  return {};
}

}  // namespace quillet::control::testing
