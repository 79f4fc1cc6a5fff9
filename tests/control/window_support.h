// What the window tests share: a fresh machine with the panel's program folder in it, and a
// window built in it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <memory>

#include "common/program_folder.h"
#include "control/controls.h"
#include "control/main_form.h"
#include "tests/control/log_view_lines.h"
#include "tests/support/temp_root.h"

namespace quillet::control::testing {

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quillet::SetProgramFolderForTesting(machine_.program_folder());
    SetMessageBoxHandlerForTesting([this](const QString& text) { messages_.push_back(text); });
  }
  void TearDown() override {
    form_.reset();
    SetMessageBoxHandlerForTesting(nullptr);
  }

  // The window as the program builds it: constructed, created, not shown.
  TMainForm& Form() {
    if (!form_) {
      form_ = std::make_unique<TMainForm>();
      form_->Timer1->stop();  // ticks would only add noise to what a test looks at
      form_->FormCreate(form_.get());
    }
    return *form_;
  }

  // The window as designed: constructed, before its create event changes anything.
  TMainForm& DesignedForm() {
    if (!form_) {
      form_ = std::make_unique<TMainForm>();
      form_->Timer1->stop();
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
  std::vector<QString> messages_;
};

}  // namespace quillet::control::testing
