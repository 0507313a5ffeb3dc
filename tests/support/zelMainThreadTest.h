// A fixture that lends the test's own thread to the library as its main
// thread: what the library posts there runs while the test waits in WaitFor,
// and whatever is still queued runs before the test ends.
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
  /// Pumps until aDone holds; false after aTimeout ms (an upper bound:
  /// generous, so that a loaded machine never fails a passing test). To
  /// show that an event does not come, wait for a later one that must
  /// follow it, or end the sender's events (zelEndableClient.h).
  bool WaitFor(const std::function<bool()>& aDone, int aTimeout = kMainWait) {
    return FMain.WaitFor(aDone, aTimeout);
  }

  TzelMainThreadQueue FMain;
};

}  // namespace zel
