#include "zel/core/zelMainThread.h"

#if defined(__linux__)
#include <sys/types.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <utility>

#include "zel/base/zelTypes.h"

namespace zel {

namespace {

using TzelClock = std::chrono::steady_clock;

std::atomic<IzelMainThread*> GMainThread{nullptr};

#if !defined(__linux__)
// Static initialisation runs on the process's main thread (unless the
// library is loaded later by another thread).
const std::thread::id GInitThread = std::this_thread::get_id();
#endif

}  // namespace

bool IsProcessMainThread() noexcept {
#if defined(__linux__)
  return ::gettid() == ::getpid();
#else
  return std::this_thread::get_id() == GInitThread;
#endif
}

namespace {

// What a caller of RunAndWait waits on. The exception of the call is moved
// out by the waiter, so it is destroyed on the thread that caught it.
struct TzelWaitState {
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  bool Abandoned = false;
  std::exception_ptr Error;
};

// Owned by the posted call: when the call is destroyed without having run
// (its queue is torn down), the waiter is released instead of waiting for
// ever.
struct TzelWaitGuard {
  std::shared_ptr<TzelWaitState> State;
  explicit TzelWaitGuard(std::shared_ptr<TzelWaitState> aState) : State(std::move(aState)) {}
  TzelWaitGuard(TzelWaitGuard&&) = default;
  ~TzelWaitGuard() {
    if (!State) return;
    std::lock_guard<std::mutex> g(State->Lock);
    if (!State->Finished) {
      State->Abandoned = true;
      State->Done.notify_all();
    }
  }
};

}  // namespace

void IzelMainThread::RunAndWait(std::function<void()> aCall) {
  if (IsMainThread()) {
    aCall();
    return;
  }
  auto state = std::make_shared<TzelWaitState>();
  // Only the posted call holds the guard.
  Post([guard = std::make_shared<TzelWaitGuard>(state), call = std::move(aCall)]() {
    std::exception_ptr error;
    try {
      call();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> g(guard->State->Lock);
    guard->State->Error = std::move(error);
    guard->State->Finished = true;
    guard->State->Done.notify_all();
  });
  std::unique_lock<std::mutex> g(state->Lock);
  state->Done.wait(g, [&] { return state->Finished || state->Abandoned; });
  if (!state->Finished) throw std::future_error(std::future_errc::broken_promise);
  std::exception_ptr error = std::move(state->Error);
  g.unlock();
  if (error) std::rethrow_exception(error);
}

TzelMainThreadQueue::TzelMainThreadQueue() : FOwner(std::this_thread::get_id()) {}

TzelMainThreadQueue::TzelMainThreadQueue(TProcessMainThread) : FProcessMain(true) {}

TzelMainThreadQueue::~TzelMainThreadQueue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> guard(FLock);
    dropped.swap(FCalls);
  }
  // Destroyed outside the lock: a broken promise wakes its waiter.
}

void TzelMainThreadQueue::BindToCurrentThread() {
  std::lock_guard<std::mutex> guard(FLock);
  FOwner = std::this_thread::get_id();
  FProcessMain = false;
}

bool TzelMainThreadQueue::OwnedByCallerLocked() const {
  return FProcessMain ? IsProcessMainThread() : FOwner == std::this_thread::get_id();
}

bool TzelMainThreadQueue::IsMainThread() const {
  std::lock_guard<std::mutex> guard(FLock);
  return OwnedByCallerLocked();
}

void TzelMainThreadQueue::Post(std::function<void()> aCall) {
  // Signalled under the lock: once Post releases it, this thread no longer
  // touches the queue, so the owner may destroy the queue as soon as it can
  // take the lock (a timer thread that ends by itself posts its last call).
  std::lock_guard<std::mutex> guard(FLock);
  FCalls.push_back(std::move(aCall));
  FPosted.notify_one();
}

std::size_t TzelMainThreadQueue::Pending() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FCalls.size();
}

std::exception_ptr TzelMainThreadQueue::TakeException() {
  std::lock_guard<std::mutex> guard(FLock);
  if (FExceptions.empty()) return nullptr;
  std::exception_ptr e = FExceptions.front();
  FExceptions.pop_front();
  return e;
}

bool TzelMainThreadQueue::ProcessMessages(int aWaitMs) {
  std::deque<std::function<void()>> batch;
  {
    std::unique_lock<std::mutex> guard(FLock);
    if (!OwnedByCallerLocked()) return false;
    if (FCalls.empty() && aWaitMs > 0) {
      FPosted.wait_for(guard, std::chrono::milliseconds(aWaitMs), [this] { return !FCalls.empty(); });
    }
    // Only the calls present now: a call that posts again (a drain that
    // re-posts itself) cannot keep one ProcessMessages running for ever.
    batch.swap(FCalls);
  }
  bool ran = false;
  for (auto& call : batch) {
    ran = true;
    try {
      call();
    } catch (...) {
      if (OnException) {
        try {
          OnException(std::current_exception());
        } catch (...) {
          // The application's exception handler failed; nothing can take it.
        }
      } else {
        std::lock_guard<std::mutex> guard(FLock);
        FExceptions.push_back(std::current_exception());
      }
    }
    call = nullptr;  // release captured state before the next call runs
  }
  return ran;
}

bool TzelMainThreadQueue::WaitFor(const std::function<bool()>& aDone, int aTimeoutMs) {
  if (!IsMainThread())
    throw EzelException(
        "TzelMainThreadQueue::WaitFor called on a thread that is not the queue's main thread: only the "
        "main thread pumps its queue");
  const auto deadline = TzelClock::now() + std::chrono::milliseconds(aTimeoutMs < 0 ? 0 : aTimeoutMs);
  for (;;) {
    if (aDone()) return true;
    int wait = 5;
    if (aTimeoutMs >= 0) {
      const auto now = TzelClock::now();
      if (now >= deadline) return aDone();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      if (left < wait) wait = static_cast<int>(left);
    }
    ProcessMessages(wait);
  }
}

void SetMainThread(IzelMainThread* aMainThread) {
  // Installing the built-in queue is how a program names another thread as
  // the one that pumps it.
  if (aMainThread == &GetDefaultMainThreadQueue()) GetDefaultMainThreadQueue().BindToCurrentThread();
  GMainThread.store(aMainThread, std::memory_order_release);
}

TzelMainThreadQueue& GetDefaultMainThreadQueue() {
  // Built on first use by whichever thread asks first (a worker, a timer,
  // an activation from Start); it belongs to the process's main thread all
  // the same.
  static TzelMainThreadQueue queue(TzelMainThreadQueue::TProcessMainThread{});
  return queue;
}

IzelMainThread& GetMainThread() {
  IzelMainThread* main = GMainThread.load(std::memory_order_acquire);
  return main != nullptr ? *main : GetDefaultMainThreadQueue();
}

bool zelWaitFor(const std::function<bool()>& aDone, int aTimeoutMs, int aPollMs) {
  if (aPollMs < 1) aPollMs = 1;
  IzelMainThread& main = GetMainThread();
  const bool pump = main.IsMainThread();
  const auto deadline = TzelClock::now() + std::chrono::milliseconds(aTimeoutMs < 0 ? 0 : aTimeoutMs);
  for (;;) {
    if (aDone()) return true;
    int wait = aPollMs;
    if (aTimeoutMs >= 0) {
      const auto now = TzelClock::now();
      if (now >= deadline) return aDone();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      if (left < wait) wait = static_cast<int>(left);
    }
    if (pump) {
      // Runs what the other threads need from the main thread; returns early
      // when a call arrives, so the condition is tested again promptly.
      main.ProcessMessages(wait);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
  }
}

bool zelWaitOn(std::unique_lock<std::mutex>& aLock, std::condition_variable& aChanged,
               const std::function<bool()>& aDone, int aTimeoutMs) {
  IzelMainThread& main = GetMainThread();
  if (!main.IsMainThread()) {
    if (aTimeoutMs < 0) {
      aChanged.wait(aLock, aDone);
      return true;
    }
    return aChanged.wait_for(aLock, std::chrono::milliseconds(aTimeoutMs), aDone);
  }
  // A wake-up is a posted call: ProcessMessages returns when it arrives, so
  // the slice only bounds a wait whose waker posted nothing.
  constexpr long long kSliceMs = 100;
  const auto deadline = TzelClock::now() + std::chrono::milliseconds(aTimeoutMs < 0 ? 0 : aTimeoutMs);
  for (;;) {
    if (aDone()) return true;
    long long wait = kSliceMs;
    if (aTimeoutMs >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TzelClock::now()).count();
      if (left <= 0) return aDone();
      wait = std::min<long long>(wait, left);
    }
    aLock.unlock();
    main.ProcessMessages(static_cast<int>(wait));
    aLock.lock();
  }
}

void zelWakeWaiters(std::condition_variable& aChanged, bool aMainWaits) {
  aChanged.notify_all();
  if (aMainWaits) GetMainThread().Post([] {});
}

void zelSleepPumping(int aMs) {
  zelWaitFor([] { return false; }, aMs < 0 ? 0 : aMs);
}

}  // namespace zel
