// A fixture that lends the test's own thread to the library as its main
// thread: what the library posts there runs while the test waits in WaitFor
// or Settle, and whatever is still queued runs before the test ends.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "zel/core/zelMainThread.h"

namespace zel {

class TzelMainThreadTest : public ::testing::Test {
 protected:
  static constexpr int kMainWait = 10000;  // ms; generous for the sanitizer builds

  void SetUp() override { SetMainThread(&FMain); }
  void TearDown() override {
    FMain.ProcessMessages();
    SetMainThread(nullptr);
  }
  /// Pumps until aDone holds; false after aTimeout ms.
  bool WaitFor(const std::function<bool()>& aDone, int aTimeout = kMainWait) {
    return FMain.WaitFor(aDone, aTimeout);
  }
  /// Pumps for aMs so that an event that must not come would show.
  void Settle(int aMs = 150) {
    FMain.WaitFor([] { return false; }, aMs);
  }

  TzelMainThreadQueue FMain;
};

}  // namespace zel
