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
#include "tests/control/form_test.h"
#include "tests/support/temp_root.h"

namespace quillet::control::testing {

using WindowTest = FormTest;

}  // namespace quillet::control::testing
