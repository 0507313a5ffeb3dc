// The looping thread base.
#include "zel/transport/zelThreads.h"

namespace zel {

TzelIdThread::~TzelIdThread() { StopAndWait(); }

void TzelIdThread::Start() {
  if (FStarted.exchange(true, std::memory_order_acq_rel)) return;
  // Under FMutex, which Execute takes first: the thread may free itself in
  // its first round, and must not do so before FThread is assigned.
  std::lock_guard<std::mutex> lock(FMutex);
  FThread = std::thread([this] { Execute(); });
}

void TzelIdThread::Terminate() { ForceTerminate(); }

void TzelIdThread::ForceTerminate() noexcept {
  // Signalled under the lock: a thread that frees itself may go as soon as
  // it sees the flag, so nothing here may touch it after the lock is released.
  std::lock_guard<std::mutex> lock(FMutex);
  FTerminated.store(true, std::memory_order_release);
  FCond.notify_all();
}

bool TzelIdThread::SleepFor(int aMs) {
  std::unique_lock<std::mutex> lock(FMutex);
  FCond.wait_for(lock, std::chrono::milliseconds(aMs), [this] { return Terminated(); });
  return !Terminated();
}

bool TzelIdThread::WaitFor(int aTimeoutMs) {
  if (!Started()) return true;
  std::unique_lock<std::mutex> lock(FMutex);
  auto done = [this] { return Finished(); };
  if (aTimeoutMs < 0) {
    FCond.wait(lock, done);
    return true;
  }
  return FCond.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), done);
}

void TzelIdThread::StopAndWait() noexcept {
  ForceTerminate();
  if (!FThread.joinable()) return;
  if (FThread.get_id() == std::this_thread::get_id()) return;  // cannot join oneself
  FThread.join();
}

bool TzelIdThread::SetFreeOnTerminate() noexcept {
  std::lock_guard<std::mutex> lock(FMutex);
  if (Finished()) return false;
  FFreeOnTerminate = true;
  // Nobody will join the thread now: it deletes its own object at the end.
  if (FThread.joinable()) FThread.detach();
  return true;
}

void TzelIdThread::Execute() noexcept {
  { std::lock_guard<std::mutex> lock(FMutex); }  // Start has assigned FThread
  FThreadId.store(std::this_thread::get_id(), std::memory_order_release);
  while (!Terminated()) {
    try {
      Run();
    } catch (...) {
      // The subclass has reported the exception; it ends the loop.
      break;
    }
  }
  bool freeSelf;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FTerminated.store(true, std::memory_order_release);
    FFinished.store(true, std::memory_order_release);
    freeSelf = FFreeOnTerminate;
    FCond.notify_all();
  }
  if (freeSelf) delete this;
}

}  // namespace zel
