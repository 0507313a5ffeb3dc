// The client's keep-alive unit: when the heartbeat, the heartbeat time-out
// and the watchdog fire, and the watchdog's bookkeeping. What a firing does
// is the client's (zelWSHeartBeat.h describes it); this unit owns the three
// timers (zelWSTimer.h) and nothing else.
//
// A timer is made on its first Start and keeps firing every interval until
// it is stopped. A stopped heartbeat or time-out timer stays silent until
// the client frees the session's timers (at the next activation); stopping
// the watchdog frees it, so the next Start makes a new one.
//
// Threads: every member may be called from any thread. FLock guards the three
// timer pointers only; it is never held while a timer is freed (freeing may
// wait, pumping the main thread, whose calls start and stop timers) nor while
// anything else runs.
#pragma once

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "zel/core/zelWSTimer.h"
#include "zel/core/zelWSTypes.h"

namespace zel {

class TzelWSKeepAlive {
 public:
  enum TTimer { ktHeartBeat, ktHeartBeatTimeout, ktWatchDog };

  TzelWSKeepAlive() = default;
  /// Frees every timer, waiting for a handler still running.
  ~TzelWSKeepAlive() { FreeAll(); }
  TzelWSKeepAlive(const TzelWSKeepAlive&) = delete;
  TzelWSKeepAlive& operator=(const TzelWSKeepAlive&) = delete;

  /// What a firing runs, and where an exception of it goes; set once, before
  /// the first Start.
  std::function<void(TTimer)> OnTimer;
  std::function<void(std::exception_ptr)> OnException;

  /// Makes the timer on first use (delivering by aNotifyEvents, counting
  /// down on aClock), sets its interval and, when aIntervalMs > 0, lets it
  /// run.
  void Start(TTimer aTimer, int aIntervalMs, TwsNotifyEvent aNotifyEvents, IzelClock& aClock);
  /// Heartbeat timers: stopped for good. The watchdog: freed.
  void Stop(TTimer aTimer);
  /// Frees the heartbeat and time-out timers (aWait: also waits for a
  /// handler still running on a timer thread).
  void FreeSessionTimers(bool aWait = false);
  /// Ends the watchdog and frees every timer, waiting for their handlers.
  void FreeAll() noexcept;

  // --- Watchdog bookkeeping. ---

  /// The next disconnect the user did not ask for reconnects (set at each
  /// activation from WatchDog.Enabled, cleared by a deactivation).
  std::atomic<bool> WatchDogEnabled{false};
  /// Firings since the last successful connect.
  std::atomic<int> WatchDogAttempts{0};
  /// The activation under way is the watchdog's.
  std::atomic<bool> WatchDogActivation{false};

  /// True while aLimit (0: none) allows another attempt.
  bool WatchDogAttemptsLeft(int aLimit) const noexcept {
    return aLimit == 0 || WatchDogAttempts.load() < aLimit;
  }
  /// Counts a firing; true when that reaches aLimit (the watchdog stops).
  bool CountWatchDogAttempt(int aLimit) noexcept { return aLimit > 0 && ++WatchDogAttempts >= aLimit; }

 private:
  std::unique_ptr<TzelTimer> Take(TTimer aTimer);

  std::mutex FLock;  // guards FTimers (the pointers)
  std::array<std::unique_ptr<TzelTimer>, 3> FTimers;
};

}  // namespace zel
