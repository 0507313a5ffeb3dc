/*
 * Runs queued calls one at a time, in order, on a worker thread that Run starts with the first
 * call. Loop takes each call under FLock but runs it unlocked, and FBusy lets Pending count the
 * running call. Stop marks the object stopped and takes the queue and thread under the lock, then
 * wakes and joins outside it so Loop can relock and see FStopped.
 */
#include "zelRequestThread.h"

#include <utility>

namespace zel::demo {

TzelRequestThread::~TzelRequestThread() { Stop(); }

void TzelRequestThread::Run(std::function<void()> aCall) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FStopped) return;
  FQueue.push_back(std::move(aCall));
  if (!FThread.joinable()) FThread = std::thread([this] { Loop(); });
  FWake.notify_one();
}

void TzelRequestThread::Stop() {
  std::thread thread;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStopped = true;
    dropped.swap(FQueue);
    thread = std::move(FThread);
  }
  FWake.notify_one();
  if (thread.joinable()) thread.join();
  // The dropped calls are destroyed here, outside the lock.
}

std::size_t TzelRequestThread::Pending() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FQueue.size() + (FBusy ? 1 : 0);
}

void TzelRequestThread::Loop() {
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    FWake.wait(lock, [this] { return FStopped || !FQueue.empty(); });
    if (FStopped) return;
    std::function<void()> call = std::move(FQueue.front());
    FQueue.pop_front();
    FBusy = true;
    lock.unlock();
    call();
    call = nullptr;  // its captures go before the next call, outside the lock
    lock.lock();
    FBusy = false;
  }
}

}  // namespace zel::demo
