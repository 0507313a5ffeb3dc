// The clock the session logic reads: the system's in a program, a manual one
// in a test, so time-outs and keep-alive decisions are checked without
// waiting real seconds.
//
// Thread safety: both clocks may be read from any thread; TzelManualClock is
// moved by its owner (Advance) and read atomically.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zel {

class IzelClock {
 public:
  using TWallTime = std::chrono::system_clock::time_point;

  virtual ~IzelClock() = default;
  /// Wall-clock time (ping and pong dates).
  virtual TWallTime Now() const noexcept = 0;
  /// Monotonic milliseconds (time-outs), as GetTicks.
  virtual std::int64_t Ticks() const noexcept = 0;
};

/// The system's clock (system_clock and GetTicks).
IzelClock& zelSystemClock() noexcept;

/// A clock that moves only when told to; starts at an arbitrary fixed time.
class TzelManualClock final : public IzelClock {
 public:
  TWallTime Now() const noexcept override {
    return TWallTime(std::chrono::milliseconds(kStart + FMs.load(std::memory_order_acquire)));
  }
  std::int64_t Ticks() const noexcept override { return kStart + FMs.load(std::memory_order_acquire); }
  void Advance(std::chrono::milliseconds aBy) noexcept {
    FMs.fetch_add(aBy.count(), std::memory_order_acq_rel);
  }

 private:
  static constexpr std::int64_t kStart = 1'700'000'000'000;  // 2023-11-14, in ms since the epoch
  std::atomic<std::int64_t> FMs{0};
};

}  // namespace zel
