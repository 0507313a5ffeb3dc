// The byte stream a connection object runs on.
//
// A connection (TzelTCPConnection_Base and the WebSocket session above it)
// reads from a receive buffer, writes in brackets and drops the stream; it
// never touches a socket itself. TzelIdTCPClient is the real stream (TCP,
// TLS, proxies, one read thread); TzelMemoryTransport (zelMemoryTransport.h)
// is an in-memory one, so a whole session can run without a socket, on the
// test's own thread.
//
// The calls are made per read round or per write, never per byte.
//
// Threads: the receive side belongs to the reading thread (InputBufferClear
// may come from any thread); the write side may be used from any thread
// (a bracket is held by one thread at a time); state and addresses from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zel/base/zelTypes.h"
#include "zel/transport/zelRecvBuffer.h"

namespace zel {

class TzelIdConnectionIntercept;

class IzelByteTransport {
 public:
  virtual ~IzelByteTransport() = default;

  // --- Receive side. ---

  /// The receive buffer, for parsing in place.
  virtual TzelRecvBuffer& InputBuffer() noexcept = 0;
  /// Discards the receive buffer (from another thread: at the reader's next
  /// access).
  virtual void InputBufferClear() noexcept = 0;
  /// Waits at most aTimeoutMs (0: only checks) for bytes and moves them into
  /// the receive buffer; returns whether bytes were added.
  virtual bool CheckForDataOnSource(int aTimeoutMs) = 0;
  /// Reads stop once the receive buffer holds aBytes unread bytes (0: no
  /// limit).
  virtual void SetReadTarget(std::size_t aBytes) noexcept = 0;
  /// True on the stream's own read thread (a stream without one: false).
  virtual bool OnReadingThread() const noexcept { return false; }

  // --- Write side (see TzelIdTCPClient for the bracket rules). ---

  virtual void WriteBufferOpen() = 0;
  virtual void WriteBufferFlush() = 0;
  virtual void WriteBufferClose() = 0;
  virtual void WriteBufferCancel() noexcept = 0;
  /// Discards an open bracket's unsent bytes unless another thread holds it.
  virtual void WriteBufferDiscard() noexcept = 0;
  virtual void Write(const void* aData, std::size_t aLen) = 0;
  /// Writes aLine followed by CR LF.
  virtual void WriteLn(std::string_view aLine = {}) = 0;

  // --- State. ---

  /// True while the stream is open and the peer has not closed it.
  virtual bool Connected() const noexcept = 0;
  /// True once the stream was set up (a drop before that has nothing to end).
  virtual bool Prepared() const = 0;
  /// Ends the stream (status hsDisconnected to its owner, once).
  virtual void Disconnect(bool aNotifyPeer = true) = 0;
  /// The intercept chain (traffic log, throttle), or null.
  virtual TzelIdConnectionIntercept* Intercept() const noexcept = 0;

  // --- Addresses: "" / 0 when unknown. ---
  virtual std::string PeerIP() const = 0;
  virtual std::uint16_t PeerPort() const = 0;
  virtual std::string LocalIP() const = 0;
  virtual std::uint16_t LocalPort() const = 0;
};

}  // namespace zel
