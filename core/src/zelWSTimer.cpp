#include "zel/core/zelWSTimer.h"

#include <utility>

#include "zel/core/zelMainThread.h"

namespace zel {

namespace {

// The step of a countdown: how soon a stop request is noticed.
constexpr int kStepMs = 100;

}  // namespace

TzelTimer::TzelTimer() : FLive(std::make_shared<std::atomic<bool>>(true)) {}

TzelTimer::~TzelTimer() {
  Cancel();
  // Run uses the members: the thread ends before they go.
  StopAndWait();
}

void TzelTimer::SetEnabled(bool aValue) {
  if (aValue) {
    if (Terminated() || Started()) return;
    FDue.store(Clock->Ticks() + Interval(), std::memory_order_release);
    Start();
    return;
  }
  Terminate();
}

bool TzelTimer::CountDown() {
  if (Clock == &zelSystemClock()) {
    // A stop wakes the sleep at once; the interval is read afresh for every
    // countdown, so a changed Interval applies to the next.
    for (int left = Interval(); left > 0; left -= kStepMs)
      if (!SleepFor(kStepMs)) return false;
    return true;
  }
  // A driven clock: the firing is due at a fixed point of it.
  while (Clock->Ticks() < FDue.load(std::memory_order_acquire))
    if (!SleepFor(1)) return false;
  FDue.fetch_add(Interval(), std::memory_order_acq_rel);
  return true;
}

void TzelTimer::Run() {
  // One countdown, then the delivery.
  if (!CountDown() || Terminated()) return;
  Deliver();
}

void TzelTimer::Deliver() {
  TExecuting executing(*this);
  try {
    switch (NotifyEvents) {
      case neNoSync:
        if (OnTimer) OnTimer(*this);
        break;
      case neSynchronous:
        // The handler's exception comes back here through RunAndWait. The
        // main thread may free this timer meanwhile: the executing flag makes
        // it free itself when this thread ends instead of waiting for it.
        GetMainThread().RunAndWait([this] {
          if (FLive->load(std::memory_order_acquire) && OnTimer) OnTimer(*this);
        });
        break;
      case neAsynchronous: {
        // The posted call owns copies of what it needs: the timer may be
        // freed before it runs, and then it does nothing.
        auto call = [live = FLive, onTimer = OnTimer, onException = OnException, self = this] {
          if (!live->load(std::memory_order_acquire) || !onTimer) return;
          try {
            onTimer(*self);
          } catch (...) {
            if (onException && live->load(std::memory_order_acquire))
              onException(*self, std::current_exception());
          }
        };
        GetMainThread().Post(std::move(call));
        break;
      }
    }
  } catch (...) {
    if (OnException) {
      try {
        OnException(*this, std::current_exception());
      } catch (...) {
        // The exception handler's own failure must not stop the timer.
      }
    }
  }
}

void FreeTimer(std::unique_ptr<TzelTimer>& aTimer, bool aWaitForHandler) {
  if (!aTimer) return;
  aTimer->Cancel();
  TzelTimer* timer = aTimer.get();
  if (aWaitForHandler && timer->Started() && !timer->IsCurrentThread()) {
    timer->Terminate();
    zelWaitFor([timer] { return timer->Finished(); }, -1);
    aTimer.reset();
    return;
  }
  if (!timer->Started() || timer->IsCurrentThread() || timer->Executing()) {
    zelFreeThread(aTimer);
    return;
  }
  timer->Terminate();
  // The thread wakes from its 100 ms step at once. A neSynchronous delivery
  // that began just before the stop waits for the main thread: keep pumping
  // it (zelWaitFor) rather than block on the join.
  zelWaitFor([timer] { return timer->Finished() || timer->Executing(); }, -1);
  zelFreeThread(aTimer);
}

}  // namespace zel
