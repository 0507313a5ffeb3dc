// The demo tests run inside a QApplication (offscreen unless a platform is
// chosen) whose event loop is the library's main thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "zelQtMainThread.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  zel::demo::TzelQtMainThread mainThread;
  zel::SetMainThread(&mainThread);
  const int code = RUN_ALL_TESTS();
  zel::SetMainThread(nullptr);
  return code;
}
