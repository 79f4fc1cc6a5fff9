// The test entry of the panel's tests: one QApplication for the whole run, on the offscreen
// platform unless the caller chose another.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  QApplication::setApplicationName("QuilletControl");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
