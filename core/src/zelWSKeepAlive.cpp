#include "zel/core/zelWSKeepAlive.h"

#include <utility>

namespace zel {

namespace {
constexpr const char* kTimerNames[] = {"HeartBeat", "HeartBeatTimeout", "WatchDog"};
}  // namespace

void TzelWSKeepAlive::Start(TTimer aTimer, int aIntervalMs, TwsNotifyEvent aNotifyEvents, IzelClock& aClock) {
  std::lock_guard<std::mutex> g(FLock);
  std::unique_ptr<TzelTimer>& timer = FTimers[aTimer];
  if (!timer) {
    timer = std::make_unique<TzelTimer>();
    timer->Name = kTimerNames[aTimer];
    timer->NotifyEvents = aNotifyEvents;
    timer->Clock = &aClock;
    timer->OnTimer = [this, aTimer](TzelTimer&) {
      if (OnTimer) OnTimer(aTimer);
    };
    timer->OnException = [this](TzelTimer&, std::exception_ptr aError) {
      if (OnException) OnException(std::move(aError));
    };
  }
  timer->SetInterval(aIntervalMs);
  // A stopped timer stays stopped: SetEnabled(true) does not revive it.
  if (aIntervalMs > 0 && !timer->Enabled()) timer->SetEnabled(true);
}

std::unique_ptr<TzelTimer> TzelWSKeepAlive::Take(TTimer aTimer) {
  std::lock_guard<std::mutex> g(FLock);
  return std::move(FTimers[aTimer]);
}

void TzelWSKeepAlive::Stop(TTimer aTimer) {
  if (aTimer == ktWatchDog) {
    std::unique_ptr<TzelTimer> timer = Take(aTimer);
    FreeTimer(timer);
    return;
  }
  std::lock_guard<std::mutex> g(FLock);
  if (FTimers[aTimer]) FTimers[aTimer]->SetEnabled(false);
}

void TzelWSKeepAlive::FreeSessionTimers(bool aWait) {
  std::unique_ptr<TzelTimer> heartBeat = Take(ktHeartBeat);
  std::unique_ptr<TzelTimer> timeout = Take(ktHeartBeatTimeout);
  FreeTimer(heartBeat, aWait);
  FreeTimer(timeout, aWait);
}

void TzelWSKeepAlive::FreeAll() noexcept {
  WatchDogEnabled = false;
  try {
    // A neNoSync handler may still be running on a timer thread (an
    // OnDisconnect after a time-out, say): it ends before the owner does.
    std::unique_ptr<TzelTimer> watchDog = Take(ktWatchDog);
    FreeTimer(watchDog, true);
    FreeSessionTimers(true);
  } catch (...) {
    // Freeing never fails a destructor.
  }
}

}  // namespace zel
