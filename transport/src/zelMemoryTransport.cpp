/*
 * Connects the transport to a peer that is driven by direct calls instead of a socket. PeerSend
 * and PeerClose feed the inbound string under FLock, and CheckForDataOnSource moves those bytes
 * into FInput and shows them to the intercept. Writes go either straight to FSent through Send, or
 * into FBracket while a write bracket is open. TakeSent drains what was sent. FLock guards the
 * inbound, sent and flag fields, while FWriteCS guards FBracket and FWriteDepth.
 */
#include "zel/transport/zelMemoryTransport.h"

#include <chrono>
#include <utility>

#include "zel/transport/zelIOHandler.h"
#include "zel/transport/zelIntercept.h"

namespace zel {

void TzelMemoryTransport::PeerSend(const void* aData, std::size_t aLen) {
  std::lock_guard<std::mutex> g(FLock);
  FInbound.append(static_cast<const char*>(aData), aLen);
  FArrived.notify_all();
}

void TzelMemoryTransport::PeerClose() {
  std::lock_guard<std::mutex> g(FLock);
  FPeerClosed = true;
  FArrived.notify_all();
}

std::string TzelMemoryTransport::TakeSent() {
  std::lock_guard<std::mutex> g(FLock);
  return std::exchange(FSent, std::string());
}

bool TzelMemoryTransport::Dropped() const {
  std::lock_guard<std::mutex> g(FLock);
  return FDropped;
}

void TzelMemoryTransport::InputBufferClear() noexcept {
  // The buffer belongs to the reader; it is cleared at its next fill.
  std::lock_guard<std::mutex> g(FLock);
  // Only the flag is set here; the reader clears FInput under FLock at the start of its next
  // CheckForDataOnSource.
  FClearRequested = true;
}

bool TzelMemoryTransport::CheckForDataOnSource(int aTimeoutMs) {
  std::string bytes;
  {
    std::unique_lock<std::mutex> g(FLock);
    if (FClearRequested) {
      FClearRequested = false;
      FInput.Clear();
    }
    if (FDropped) return false;
    // A timeout of zero or less does not wait; whatever has already arrived is taken.
    if (aTimeoutMs > 0)
      FArrived.wait_for(g, std::chrono::milliseconds(aTimeoutMs),
                        [&] { return !FInbound.empty() || FPeerClosed || FDropped; });
    bytes.swap(FInbound);
  }
  if (bytes.empty()) return false;
  FInput.Append(bytes.data(), bytes.size());
  // Only the newly appended bytes go to the intercept, located as the last bytes.size() bytes of
  // FInput.
  if (FIntercept) FIntercept->Receive(FInput.Data() + FInput.Size() - bytes.size(), bytes.size());
  return true;
}

// --- writes ---

void TzelMemoryTransport::Send(const void* aData, std::size_t aLen) {
  if (FIntercept) FIntercept->Send(static_cast<const std::uint8_t*>(aData), aLen);
  std::lock_guard<std::mutex> g(FLock);
  if (FDropped) throw EzelSocketError("Not Connected.");
  FSent.append(static_cast<const char*>(aData), aLen);
}

void TzelMemoryTransport::WriteBufferOpen() {
  // The hold taken here lasts until the matching WriteBufferClose or WriteBufferCancel releases
  // it, one release per open.
  FWriteCS.Acquire();
  ++FWriteDepth;
}

void TzelMemoryTransport::WriteBufferFlush() {
  std::lock_guard<TzelCriticalSection> g(FWriteCS);
  if (FBracket.empty()) return;
  const std::string bytes = std::exchange(FBracket, std::string());
  Send(bytes.data(), bytes.size());
}

void TzelMemoryTransport::WriteBufferClose() {
  std::lock_guard<TzelCriticalSection> g(FWriteCS);
  if (FWriteDepth == 0) return;
  // The destructor drops the depth and this open's hold even when the flush below throws.
  struct TRelease {
    TzelMemoryTransport& Self;
    ~TRelease() {
      --Self.FWriteDepth;
      Self.FWriteCS.Release();
    }
  } release{*this};
  // Only the outermost close flushes; with depth 2, the inner close leaves the bytes in FBracket.
  if (FWriteDepth == 1) WriteBufferFlush();
}

void TzelMemoryTransport::WriteBufferCancel() noexcept {
  std::lock_guard<TzelCriticalSection> g(FWriteCS);
  if (FWriteDepth == 0) return;
  if (FWriteDepth == 1) FBracket.clear();
  --FWriteDepth;
  FWriteCS.Release();
}

void TzelMemoryTransport::WriteBufferDiscard() noexcept {
  if (!FWriteCS.TryAcquire()) return;  // another writer holds the bracket
  std::lock_guard<TzelCriticalSection> g(FWriteCS, std::adopt_lock);
  FBracket.clear();
}

void TzelMemoryTransport::Write(const void* aData, std::size_t aLen) {
  if (aLen == 0) return;
  std::lock_guard<TzelCriticalSection> g(FWriteCS);
  if (FWriteDepth > 0) {
    FBracket.append(static_cast<const char*>(aData), aLen);
    return;
  }
  Send(aData, aLen);
}

void TzelMemoryTransport::WriteLn(std::string_view aLine) {
  std::string line(aLine);
  line += "\r\n";
  Write(line.data(), line.size());
}

// --- state ---

bool TzelMemoryTransport::Connected() const noexcept {
  std::lock_guard<std::mutex> g(FLock);
  // After PeerClose the transport still reports connected until the reader has taken every inbound
  // byte.
  return !FDropped && !(FPeerClosed && FInbound.empty());
}

void TzelMemoryTransport::Disconnect(bool) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FDropped) return;
    FDropped = true;
    // Disconnecting also asks the reader to empty FInput on its next fill.
    FClearRequested = true;
    FArrived.notify_all();
  }
  if (FIntercept) FIntercept->Disconnect();
  if (OnDisconnected) OnDisconnected();
}

}  // namespace zel
