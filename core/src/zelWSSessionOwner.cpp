/*
 * Keeps one TCP client and one WebSocket connection under a single mutex. A replaced or retired
 * client goes to FRetired instead of being destroyed, because its read thread may still be running
 * and calling back. FreeRetired later destroys the retired clients whose thread has ended and puts
 * the rest back. A connection is matched to a transport by comparing pointers.
 */
#include "zel/core/zelWSSessionOwner.h"

#include <utility>

#include "zel/core/zelMainThread.h"

namespace zel {

// The raw pointer is taken before the move so the caller can use the new client. The previous
// client is parked in FRetired, not freed.
TzelIdTCPClient* TzelWSSessionOwner::Install(std::unique_ptr<TzelIdTCPClient> aTCP) {
  TzelIdTCPClient* tcp = aTCP.get();
  std::lock_guard<std::mutex> g(FLock);
  if (FTCP) FRetired.push_back(std::move(FTCP));
  FTCP = std::move(aTCP);
  return tcp;
}

TzelIdTCPClient* TzelWSSessionOwner::TCP() const {
  std::lock_guard<std::mutex> g(FLock);
  return FTCP.get();
}

bool TzelWSSessionOwner::Connected() const {
  std::lock_guard<std::mutex> g(FLock);
  return FTCP && FTCP->Connected();
}

TzelTCPReadThread* TzelWSSessionOwner::ReadThread() const {
  std::lock_guard<std::mutex> g(FLock);
  return FTCP ? FTCP->TCPReadThread() : nullptr;
}

void TzelWSSessionOwner::Retire(bool aWait) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FTCP) FRetired.push_back(std::move(FTCP));
  }
  FreeRetired(aWait);
}

void TzelWSSessionOwner::FreeRetired(bool aWait) {
  std::vector<std::unique_ptr<TzelIdTCPClient>> candidates;
  {
    std::lock_guard<std::mutex> g(FLock);
    candidates.swap(FRetired);
  }
  std::vector<std::unique_ptr<TzelIdTCPClient>> keep;
  // The waits happen outside the lock: pumped handlers may ask for the
  // client's state.
  for (auto& tcp : candidates) {
    TzelTCPReadThread* thread = tcp->TCPReadThread();
    bool finished = !thread || !thread->Started() || thread->Finished();
    // A thread cannot wait for itself to finish, so the current read thread is skipped and its
    // client is kept for a later call.
    if (!finished && aWait && !thread->IsCurrentThread()) {
      finished = zelWaitFor(
          [&] {
            thread->Terminate();
            return thread->Finished();
          },
          -1);
    }
    if (finished)
      tcp.reset();  // joins the ended thread
    else
      keep.push_back(std::move(tcp));
  }
  // Clients still running go back to FRetired, next to any that Install or Retire added while the
  // lock was released.
  if (keep.empty()) return;
  std::lock_guard<std::mutex> g(FLock);
  for (auto& tcp : keep) FRetired.push_back(std::move(tcp));
}

std::shared_ptr<TzelWSConnectionClient> TzelWSSessionOwner::Connection() const {
  std::lock_guard<std::mutex> g(FLock);
  return FConnection;
}

void TzelWSSessionOwner::SetConnection(std::shared_ptr<TzelWSConnectionClient> aConnection) {
  std::lock_guard<std::mutex> g(FLock);
  FConnection = std::move(aConnection);
}

TzelWSConnectionPtr TzelWSSessionOwner::ConnectionOf(const IzelByteTransport& aTransport) const {
  std::lock_guard<std::mutex> g(FLock);
  if (FConnection && FConnection->TCPConnection() == &aTransport) return FConnection;
  return nullptr;
}

std::shared_ptr<TzelWSConnectionClient> TzelWSSessionOwner::TakeConnectionOf(
    const IzelByteTransport& aTransport) {
  std::lock_guard<std::mutex> g(FLock);
  // The exchange leaves FConnection null, so only the first caller for a given transport gets the
  // connection. A connection bound to another transport stays in place.
  if (!FConnection || FConnection->TCPConnection() != &aTransport) return nullptr;
  return std::exchange(FConnection, nullptr);
}

}  // namespace zel
