// An in-memory byte stream: a connection object runs on it exactly as on
// the TCP client, without a socket or a read thread.
//
// The connection's side is IzelByteTransport. The far side belongs to the
// program (a test playing the server): PeerSend queues bytes for the
// connection to read, PeerClose ends the stream in an orderly way, TakeSent
// returns what the connection wrote. Nothing here waits on its own: the
// owner drives the connection's read rounds (ProcessIncoming) on its own
// thread, so a session runs deterministically; CheckForDataOnSource waits
// (at most its time-out) only when another thread feeds the stream.
//
// Thread safety: every member may be called from any thread. The receive
// buffer itself belongs to the thread that reads, as with the TCP client.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "zel/base/zelTypes.h"
#include "zel/transport/zelByteTransport.h"
#include "zel/transport/zelThreads.h"

namespace zel {

class TzelMemoryTransport final : public IzelByteTransport {
 public:
  TzelMemoryTransport() = default;
  TzelMemoryTransport(const TzelMemoryTransport&) = delete;
  TzelMemoryTransport& operator=(const TzelMemoryTransport&) = delete;

  // --- The far side. ---

  /// Queues bytes for the connection to read.
  void PeerSend(const void* aData, std::size_t aLen);
  void PeerSend(std::string_view aBytes) { PeerSend(aBytes.data(), aBytes.size()); }
  void PeerSend(const TBytes& aBytes) { PeerSend(aBytes.data(), aBytes.size()); }
  /// The peer closes its side: once the queued bytes are read, the stream
  /// is no longer Connected.
  void PeerClose();
  /// What the connection wrote since the last call, in order.
  std::string TakeSent();
  /// True once Disconnect ran.
  bool Dropped() const;
  /// Raised once, by the first Disconnect, on its thread (the TCP client's
  /// hsDisconnected status).
  std::function<void()> OnDisconnected;
  void SetIntercept(TzelIdConnectionIntercept* aIntercept) noexcept { FIntercept = aIntercept; }

  // --- IzelByteTransport. ---
  TzelRecvBuffer& InputBuffer() noexcept override { return FInput; }
  void InputBufferClear() noexcept override;
  bool CheckForDataOnSource(int aTimeoutMs) override;
  void SetReadTarget(std::size_t) noexcept override {}

  void WriteBufferOpen() override;
  void WriteBufferFlush() override;
  void WriteBufferClose() override;
  void WriteBufferCancel() noexcept override;
  void WriteBufferDiscard() noexcept override;
  void Write(const void* aData, std::size_t aLen) override;
  void WriteLn(std::string_view aLine = {}) override;

  bool Connected() const noexcept override;
  bool Prepared() const override { return true; }
  void Disconnect(bool aNotifyPeer = true) override;
  TzelIdConnectionIntercept* Intercept() const noexcept override { return FIntercept; }

  std::string PeerIP() const override { return "127.0.0.1"; }
  std::uint16_t PeerPort() const override { return 80; }
  std::string LocalIP() const override { return "127.0.0.1"; }
  std::uint16_t LocalPort() const override { return 1; }

 private:
  void Send(const void* aData, std::size_t aLen);  // under FWriteCS

  TzelRecvBuffer FInput;  // the reading thread's

  mutable std::mutex FLock;  // guards the fields below
  std::condition_variable FArrived;
  std::string FInbound;  // sent by the peer, not yet read
  std::string FSent;     // written by the connection, not yet taken
  bool FPeerClosed = false;
  bool FDropped = false;
  bool FClearRequested = false;

  TzelCriticalSection FWriteCS;  // held across an open bracket
  std::string FBracket;          // guarded by FWriteCS
  int FWriteDepth = 0;           // guarded by FWriteCS
  TzelIdConnectionIntercept* FIntercept = nullptr;
};

}  // namespace zel
