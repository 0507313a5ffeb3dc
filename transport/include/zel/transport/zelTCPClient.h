// The library's TCP client and its read thread.
//
// TzelIdTCPClient connects (directly or through a proxy), starts its I/O
// handler (plain or TLS) and owns a receive buffer, a write bracket and one
// read thread, TzelTCPReadThread, the only thread that reads the socket.
//
// The read thread runs rounds until it is terminated. One round:
//   1. first round: remember the thread id, set Executed;
//   2. OnThread (the WebSocket client flushes its send queues here);
//   3. while ReadSocket is false: sleep 1 ms, end of round;
//   4. receive buffer empty: under the client lock, wait up to 10 ms for data
//      and move it into the receive buffer;
//   5. receive buffer not empty: OnRead (the connection's read round);
//   6. terminated: end of round;
//   7. check for disconnect: a peer that closed is disconnected (status
//      hsDisconnected) and, once the buffer is empty, EzelConnClosedGracefully
//      is raised.
// An exception in a round: tcpmCommands sets ReadSocket false; otherwise the
// thread terminates; then OnReadException runs. An orderly close ends the
// thread's loop in tcpmDefault mode.
//
// Threads and locks:
// - settings and events are set before Connect, on the activating thread;
// - Connect and Disconnect are called by the activating thread (the caller
//   serialises them); Disconnect may also run on the read thread, and
//   DisconnectPeer-style drops from any thread;
// - the receive buffer belongs to the thread that reads (the read thread);
//   InputBufferClear from another thread is carried out by the reader at its
//   next buffer access;
// - writes may come from any thread; the write bracket is held by one thread
//   at a time (FWriteCS is taken by WriteBufferOpen and released by
//   WriteBufferClose/Cancel, so a bracket's bytes leave in one write);
// - the socket descriptor and I/O handler are used by any number of threads
//   at once (each use entered and left under FSocketLock, carried out
//   without it) and changed or closed only when no use is in progress, so a
//   close never races a read or write.
// Lock order: the client lock (EnterCS) -> FWriteCS -> FSocketLock. No event
// is raised while FWriteCS or FSocketLock is held; the client lock is held
// only around the read thread's wait for data.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zel/base/zelTypes.h"
#include "zel/transport/zelByteTransport.h"
#include "zel/transport/zelIOHandler.h"
#include "zel/transport/zelIntercept.h"
#include "zel/transport/zelProxy.h"
#include "zel/transport/zelRecvBuffer.h"
#include "zel/transport/zelSocketIO.h"
#include "zel/transport/zelThreads.h"

namespace zel {

class TzelIdTCPClient;

/// tcpmDefault: the WebSocket client's mode (a fresh read thread per
/// connect; errors end it). tcpmCommands: one read thread kept across
/// connects; errors only stop its reading.
enum TzelTCPMode { tcpmDefault, tcpmCommands };

/// Status values of OnStatus. hsDisconnected is 4.
enum TzelStatus { hsResolving, hsConnecting, hsConnected, hsDisconnecting, hsDisconnected, hsStatusText };

/// TCP keep-alive settings (milliseconds; the system counts whole seconds,
/// so values are rounded up to at least one second).
struct TzelTCPKeepAlive {
  bool Enabled = false;
  int Time = 7200000;   ///< idle time before the first probe
  int Interval = 1000;  ///< time between probes
};

/// The read thread of a TzelIdTCPClient.
class TzelTCPReadThread final : public TzelIdThread {
 public:
  TzelTCPReadThread(TzelIdTCPClient& aClient, TzelTCPMode aMode);
  ~TzelTCPReadThread() override;

  /// Takes effect only in tcpmCommands mode or once the thread has run its
  /// first round: a thread that has not started yet is never marked
  /// terminated.
  void Terminate() override;

  bool ReadSocket() const noexcept { return FReadSocket.load(std::memory_order_acquire); }
  void SetReadSocket(bool aValue) noexcept { FReadSocket.store(aValue, std::memory_order_release); }
  bool Executed() const noexcept { return FExecuted.load(std::memory_order_acquire); }
  TzelTCPMode TCPMode() const noexcept { return FTCPMode; }

  /// Wired to the client before Start; run on the thread.
  std::function<void()> OnReadThread;
  std::function<void()> OnReadMessage;
  std::function<void(const std::exception_ptr&)> OnReadException;

 protected:
  void Run() override;

 private:
  TzelIdTCPClient& FClient;
  const TzelTCPMode FTCPMode;
  std::atomic<bool> FReadSocket{false};
  std::atomic<bool> FExecuted{false};
};

class TzelIdTCPClient : public IzelByteTransport {
 public:
  TzelIdTCPClient();
  /// Stops the read thread and closes the socket without raising events.
  ~TzelIdTCPClient() override;
  TzelIdTCPClient(const TzelIdTCPClient&) = delete;
  TzelIdTCPClient& operator=(const TzelIdTCPClient&) = delete;

  // --- Settings: set before Connect; taken into account by the next one. ---
  std::string Host;                   ///< target host (name or address)
  std::uint16_t Port = 0;             ///< target port
  TzelIPVersion IPVersion = Id_IPv4;  ///< address family to resolve and connect with
  bool UseNagle = true;               ///< false sets TCP_NODELAY
  int ConnectTimeout = 0;             ///< ms for the TCP connect; 0 = the system's own
  /// ms a blocking read may take once begun (the proxy and TLS handshakes);
  /// <= 0: no limit of its own (the handshakes then use ConnectTimeout, or
  /// 30 s when that is 0 too, so a silent peer never hangs the connect).
  int ReadTimeout = -1;
  int WriteTimeout = 0;           ///< ms a write may wait for the socket to drain; 0 = no limit
  TzelTCPKeepAlive TCPKeepAlive;  ///< applied right after the TCP connect
  TzelProxy_Options Proxy;        ///< connect through this proxy when Enabled
  TzelTCPMode TCPMode = tcpmDefault;

  /// The I/O handler (owned). A plain handler is created at Connect when
  /// none is set. Replace it only while disconnected.
  void SetIOHandler(std::unique_ptr<IzelIOHandler> aHandler);
  IzelIOHandler* IOHandler() const;

  /// The intercept chain (not owned; must outlive the connection).
  void SetIntercept(TzelIdConnectionIntercept* aIntercept) noexcept {
    FIntercept.store(aIntercept, std::memory_order_release);
  }
  TzelIdConnectionIntercept* Intercept() const noexcept override {
    return FIntercept.load(std::memory_order_acquire);
  }

  // --- Events: set before Connect. ---
  std::function<void(TzelIdTCPClient&)>
      OnConnected;  ///< in Connect, on its thread, once the handler is ready
  std::function<void(TzelIdTCPClient&, TzelStatus, const std::string&)> OnStatus;  ///< on the closing thread
  std::function<void(TzelIdTCPClient&)> OnThread;  ///< read thread, every round
  std::function<void(TzelIdTCPClient&)> OnRead;    ///< read thread, when bytes are buffered
  std::function<void(TzelIdTCPClient&, const std::exception_ptr&)> OnReadException;  ///< read thread

  // --- Operations. ---

  /// Connects: TCP to the proxy or the target, proxy negotiation, I/O
  /// handler start (server name = Host), OnConnected, then the read thread
  /// reads. Throws EzelSocketError (or a subclass) on failure.
  void Connect();
  /// True while the socket is open and the peer has not closed it.
  bool Connected() const noexcept override;
  /// True once an I/O handler is set (by SetIOHandler or a first Connect).
  bool Prepared() const override { return IOHandler() != nullptr; }
  /// Stops the read thread's reading, closes the socket (status
  /// hsDisconnected, raised once per connection) and clears the receive
  /// buffer. aNotifyPeer lets the I/O handler end its layer (TLS
  /// close_notify) before the socket closes.
  void Disconnect(bool aNotifyPeer = true) override;

  /// The client lock, held by the read thread around each wait for data.
  void EnterCS() noexcept { FCS.Acquire(); }
  void LeaveCS() noexcept { FCS.Release(); }

  /// The read thread, created (not started) on first use.
  TzelTCPReadThread* TCPRead();
  /// The read thread if one exists.
  TzelTCPReadThread* TCPReadThread() const;

  // --- Receive side: the reading thread only, except InputBufferClear. ---

  /// The receive buffer, for parsing in place (Data/Size/Consume).
  TzelRecvBuffer& InputBuffer() noexcept override {
    ApplyPendingClear();
    return FInput;
  }
  bool InputBufferIsEmpty() noexcept { return InputBuffer().Empty(); }
  std::size_t InputBufferSize() noexcept { return InputBuffer().Size(); }
  /// Appends min(aCount, buffered) bytes to aOut and consumes them; never
  /// waits. Returns the count.
  std::size_t ReadBuffered(TBytes& aOut, std::size_t aCount, bool aAppend = true) {
    return InputBuffer().Read(aOut, aCount, aAppend);
  }
  /// Discards the receive buffer (from another thread: at the reader's next
  /// access).
  void InputBufferClear() noexcept override;

  /// Waits at most aTimeoutMs (0: only checks) for bytes, then moves what
  /// the I/O handler has into the receive buffer (until it would block).
  /// Returns whether bytes were added. Throws EzelSocketError on a reset.
  bool CheckForDataOnSource(int aTimeoutMs) override;
  /// Read thread: the reads of CheckForDataOnSource stop once the receive
  /// buffer holds aBytes unread bytes (0: no limit). A parser waiting for a
  /// frame of known size asks for exactly that frame, so the buffer empties
  /// when the frame is consumed and its bytes never have to move.
  void SetReadTarget(std::size_t aBytes) noexcept override { FReadTarget = aBytes; }
  /// True on this client's read thread.
  bool OnReadingThread() const noexcept override {
    const TzelTCPReadThread* thread = TCPReadThread();
    return thread && thread->IsCurrentThread();
  }
  /// When the peer has closed (or the socket is gone): closes the socket
  /// and raises hsDisconnected if it was still open; then with aRaise
  /// throws EzelConnClosedGracefully if aIgnoreBuffer or the buffer is
  /// empty.
  void CheckForDisconnect(bool aRaise = true, bool aIgnoreBuffer = false);

  // --- Write side: any thread. ---

  /// Opens the write bracket: writes are collected until WriteBufferClose
  /// (or Flush) and leave in one write. Holds the write lock until closed;
  /// brackets nest on one thread.
  void WriteBufferOpen() override;
  /// Sends what the bracket holds and keeps it open.
  void WriteBufferFlush() override;
  /// Sends what is left and closes the bracket.
  void WriteBufferClose() override;
  /// Discards unsent bytes; the bracket stays open.
  void WriteBufferClear();
  /// Discards unsent bytes and closes the bracket.
  void WriteBufferCancel() noexcept override;
  bool WriteBufferOpened() const noexcept;
  /// Discards an open bracket's unsent bytes unless another thread holds the
  /// bracket (that thread's write then fails on the closed socket). Used
  /// when a connection is dropped.
  void WriteBufferDiscard() noexcept override;

  /// Writes bytes (into the bracket when open).
  void Write(const void* aData, std::size_t aLen) override;
  void Write(const TBytes& aData) { Write(aData.data(), aData.size()); }
  /// Writes aLine followed by CR LF.
  void WriteLn(std::string_view aLine = {}) override;

  // --- Socket binding: any thread; "" / 0 when not connected. ---
  bool HasSocket() const;
  std::string PeerIP() const override;
  std::uint16_t PeerPort() const override;
  std::string LocalIP() const override;
  std::uint16_t LocalPort() const override;
  /// The descriptor while connected, -1 otherwise (for diagnostics; do not
  /// read or write it).
  int Socket() const;

  /// Bytes moved from the socket into the receive buffer / handed to the I/O
  /// handler, over the client's life.
  std::uint64_t BytesReceived() const noexcept { return FBytesIn.load(std::memory_order_relaxed); }
  std::uint64_t BytesSent() const noexcept { return FBytesOut.load(std::memory_order_relaxed); }

 private:
  void ApplyPendingClear() noexcept {
    if (FClearRequested.load(std::memory_order_relaxed) && FClearRequested.exchange(false)) FInput.Clear();
  }
  void DoStatus(TzelStatus aStatus, const std::string& aText);
  int HandshakeTimeout() const;
  void ApplySocketOptions(int aSocket) const;
  // Closes the socket if open; returns whether this call closed it.
  bool CloseSocket(bool aNotifyPeer) noexcept;
  void SendNow(const void* aData, std::size_t aLen);
  std::unique_ptr<TzelTCPReadThread> TakeReadThread();
  void WaitReadThreadEnd(TzelTCPReadThread* aThread);
  template <class F>
  auto WithSocket(F&& aFunc) const;

  // Read-thread dispatch.
  void DoThread();
  void DoRead();
  void DoReadException(const std::exception_ptr& aError);

  TzelCriticalSection FCS;  // the client lock (EnterCS / LeaveCS)

  mutable std::mutex FThreadLock;  // guards the FTCPRead pointer
  std::unique_ptr<TzelTCPReadThread> FTCPRead;

  // Guards FSocket, FIOHandler (the pointer), FSocketUsers and
  // FSocketClosing; FSocketIdle is signalled when the last use ends.
  class TSocketUse;
  mutable std::mutex FSocketLock;
  mutable std::condition_variable FSocketIdle;
  mutable int FSocketUsers = 0;
  bool FSocketClosing = false;  // a close has begun: no new use
  int FSocket = -1;
  std::unique_ptr<IzelIOHandler> FIOHandler;
  std::atomic<bool> FOpen{false};              // socket open (set before OnConnected)
  std::atomic<bool> FClosedGracefully{false};  // the I/O handler read end-of-stream

  TzelRecvBuffer FInput;        // owned by the reading thread
  std::size_t FReadTarget = 0;  // read thread: see SetReadTarget
  // Reading side: the last read found the socket empty, so the next one
  // waits for it first (see CheckForDataOnSource).
  std::atomic<bool> FSocketDrained{false};
  std::atomic<bool> FClearRequested{false};

  TzelCriticalSection FWriteCS;  // guards FWriteBuffer, FWriteDepth; held across an open bracket
  TBytes FWriteBuffer;
  int FWriteDepth = 0;
  std::atomic<bool> FWriteOpen{false};

  std::atomic<TzelIdConnectionIntercept*> FIntercept{nullptr};
  std::atomic<std::uint64_t> FBytesIn{0};
  std::atomic<std::uint64_t> FBytesOut{0};
};

}  // namespace zel
