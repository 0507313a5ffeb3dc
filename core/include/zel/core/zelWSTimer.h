// The looping timer thread of the WebSocket components (heartbeat, heartbeat
// time-out, watchdog) and FreeTimer.
//
// A TzelTimer runs countdowns on a thread of its own until it is stopped.
// One countdown takes the current Interval and sleeps it away in 100 ms
// steps (so a stop is noticed within about 100 ms), then delivers OnTimer
// by NotifyEvents:
//   neNoSync        on the timer thread;
//   neAsynchronous  posted to the main thread; the timer does not wait;
//   neSynchronous   run on the main thread while the timer thread waits.
// The next countdown starts when the delivery returned, so OnTimer comes one
// Interval after the start and then every Interval plus the handler's time.
// An exception of the delivery (also one handed back by the synchronous
// wait) goes to OnException; the next countdown follows.
//
// SetEnabled(false) ends the thread for good: a stopped timer never starts
// again, the owner creates a new one instead.
//
// Threads: set OnTimer, OnException, Name and NotifyEvents before enabling;
// Interval, SetEnabled and Cancel may be called from any thread. Calls
// already posted to the main thread are dropped once the timer is cancelled
// (FreeTimer does it first), so a posted handler never runs after its owner
// freed the timer.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "zel/base/zelClock.h"
#include "zel/core/zelWSTypes.h"
#include "zel/transport/zelThreads.h"

namespace zel {

class TzelTimer final : public TzelIdThread {
 public:
  TzelTimer();
  ~TzelTimer() override;

  /// Milliseconds between two deliveries; read at the start of each
  /// countdown. Default 60000.
  int Interval() const noexcept { return FInterval.load(std::memory_order_relaxed); }
  void SetInterval(int aValue) noexcept { FInterval.store(aValue, std::memory_order_relaxed); }

  /// Where OnTimer runs (see above); default neNoSync.
  TwsNotifyEvent NotifyEvents = neNoSync;
  /// The clock the countdowns follow (set before enabling). With the
  /// system's clock a countdown sleeps its interval away in 100 ms steps, as
  /// above. With another clock (a test's TzelManualClock) the firings fall
  /// due at fixed points of that clock, the first one Interval after
  /// SetEnabled(true) and each next one Interval after the previous one;
  /// the thread checks the clock every millisecond until one is due.
  IzelClock* Clock = &zelSystemClock();
  /// The timer's work. Runs by NotifyEvents.
  std::function<void(TzelTimer&)> OnTimer;
  /// An exception escaping OnTimer; runs on the thread that ran OnTimer.
  std::function<void(TzelTimer&, std::exception_ptr)> OnException;

  /// True from SetEnabled(true) until the timer is stopped.
  bool Enabled() const noexcept { return Started() && !Terminated(); }
  /// True starts a created timer (once); false stops it for good.
  void SetEnabled(bool aValue);

  /// Drops the deliveries already posted to the main thread and every later
  /// one.
  void Cancel() noexcept { FLive->store(false, std::memory_order_release); }

 protected:
  void Run() override;

 private:
  void Deliver();
  bool CountDown();                   // false when stopped during the countdown
  std::atomic<std::int64_t> FDue{0};  // Clock->Ticks() of the next firing (a clock other than the system's)

  std::atomic<int> FInterval{60000};
  // Shared with the calls posted to the main thread, which may outlive the
  // timer object.
  std::shared_ptr<std::atomic<bool>> FLive;
};

/// Stops and frees aTimer; nothing when there is none. From another thread,
/// while the timer runs no handler, it waits for the thread's end (on the
/// main thread it keeps running posted calls meanwhile); from the timer's own
/// thread or while a handler runs, the timer frees itself when its thread
/// ends, unless aWaitForHandler asks to wait (pumping) for the handler and
/// the thread to end (an owner being destroyed). aTimer is empty after the
/// call; calls the timer had posted to the main thread are dropped.
void FreeTimer(std::unique_ptr<TzelTimer>& aTimer, bool aWaitForHandler = false);

}  // namespace zel
