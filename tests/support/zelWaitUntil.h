// Waiting for an event of another thread with a deadline, for the tests that
// have no main thread to pump (see zelMainThreadTest.h for those that do).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zel::test {

/// Tests aCondition every millisecond until it holds; false once aTimeoutMs
/// passed without it. The deadline is an upper bound: generous, so that a
/// loaded machine never fails a test that passes.
inline bool WaitUntil(const std::function<bool()>& aCondition, int aTimeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() >= end) return aCondition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zel::test
