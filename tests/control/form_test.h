// What the panel's tests share: a fixture with a fresh machine, the window built on demand and
// the message boxes collected instead of shown, and reading the log view back.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QString>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest/QTest>
#include <memory>
#include <vector>

#include "common/program_folder.h"
#include "control/controls.h"
#include "control/main_form.h"
#include "tests/support/temp_root.h"

namespace quillet::control::testing {

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quillet::SetProgramFolderForTesting(machine_.program_folder());
    SetMessageBoxHandlerForTesting([this](const QString& text) { messages_.push_back(text); });
  }
  void TearDown() override {
    form_.reset();
    SetMessageBoxHandlerForTesting(nullptr);
  }

  // The window as the program builds it: constructed and created. The timer does not tick (its
  // ticks would only add noise); a test calls Timer1Timer where it means a tick.
  TMainForm& Form() {
    TMainForm& form = DesignedForm();
    if (!created_) {
      created_ = true;
      form.FormCreate(&form);
    }
    return form;
  }

  // The window as designed: constructed, before its create event changes anything.
  TMainForm& DesignedForm() {
    if (!form_) {
      // A test may reset form_ to start the window again.
      form_ = std::make_unique<TMainForm>();
      form_->Timer1->stop();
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

inline QString LogLineText(QTextEdit* view, int index) {
  return view->document()->findBlockByNumber(index).text();
}

inline QColor LogLineColor(QTextEdit* view, int index) {
  const QTextBlock block = view->document()->findBlockByNumber(index);
  for (auto it = block.begin(); !it.atEnd(); ++it) {
    if (it.fragment().isValid()) return it.fragment().charFormat().foreground().color();
  }
  return {};
}

}  // namespace quillet::control::testing
