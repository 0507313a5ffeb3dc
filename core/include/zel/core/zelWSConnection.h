// One WebSocket session over one TCP connection: the handshake, the frame
// reader driven from the TCP receive buffer, the frame writer, ping and pong,
// and the close handshake.
//
// The owner (the client component) creates a TzelWSConnectionClient per TCP
// connection, copies its settings into it, hooks its events and calls
// DoInitialize, which sends the upgrade request. From then on the TCP
// client's read thread calls ProcessIncoming whenever bytes are buffered: the
// first rounds read and check the server's reply; once it is accepted the
// connection is Enabled and every round decodes frames straight from the
// receive buffer (the reader copies a payload only when a message spans
// several frames or several reads).
//
// Compression. The extensions enabled in Extensions are offered in the
// upgrade request; the one the server's answer activates (zelWSCompression.h)
// compresses every data message this side writes (control frames never) and
// inflates every received message that has RSV1 on its first frame, in each
// delivery mode, before the events see it (zelWSCompressedMessages.h).
// Options.MaxMessageSize then applies to the inflated size too.
//
// Closing. A close frame from the server is answered with a close frame
// (code 1000) before the TCP connection is dropped, always (RFC 6455 5.5.1).
// When this side fails the connection (protocol error) or the user closes
// it, Options.CleanDisconnect decides whether a close frame is sent first.
// Either way the TCP connection is dropped at once; the client does not wait
// for the server's answer (BeginClose waits for it).
//
// The session's life is one state (TzelWSSessionState), moved forward only
// by Transition (handshake, close handshake) and Finish (every ending):
//
//   wsIdle --DoInitialize--> wsHandshaking --reply accepted--> wsOpen
//     |  (plain TCP: DoInitialize goes straight to wsOpen)        |
//     |                                         BeginClose        |
//     |                              wsClosing <------------------+
//     |                                  |                        |
//     |   Finish: the server's close, a protocol error, Close,    |
//     |   Disconnect, DropConnection, a report of the owner       |
//     +----------------------------------+------------------------+
//                                        v
//                                    wsClosed  (Disconnected: no frame is
//                                        |      written or read any more)
//                                        |  DropPeer, or the owner's
//                                        v  disconnect notification
//                                    wsDropped (the transport is gone)
//
// Finish runs the same steps in the same order for every ending:
//   1. the first ending moves the state to wsClosed; a later one can at most
//      drop the transport (DropWhenLate);
//   2. OnBeforeDisconnect, when the session was open and the ending asks;
//   3. the close frame, when the session was wsOpen (wsClosing sent one
//      already: never a second) and the ending asks for one;
//   4. the report: a protocol error is thrown to the owner (with
//      RaiseDisconnectExceptions), which reports it and then drops;
//   5. otherwise the drop, when the ending asks for one.
//
// Threads:
// - settings and events: the owner, before DoInitialize;
// - ProcessIncoming and the events it raises: the read thread only;
// - WriteData, Ping, Close, DropConnection: any thread; every frame (or every
//   message cut into frames) leaves in one write under the write lock
//   (Lock()), so frames of different writers never interleave;
// - state accessors: any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/base/zelClock.h"
#include "zel/core/zelWSCompressedMessages.h"
#include "zel/core/zelWSCompression.h"
#include "zel/core/zelWSErrors.h"
#include "zel/core/zelWSFrameWriter.h"
#include "zel/core/zelWSHandshake.h"
#include "zel/core/zelWSMessageReader.h"
#include "zel/core/zelWSOptions.h"
#include "zel/core/zelWSQueues.h"
#include "zel/core/zelWSTypes.h"
#include "zel/transport/zelTCPConnection.h"

namespace zel {

class TzelTCPFrameScanner;

/// The life of one session (see the diagram above).
enum TzelWSSessionState : std::uint8_t { wsIdle, wsHandshaking, wsOpen, wsClosing, wsClosed, wsDropped };

/// How a session ends: what Finish does after the move to wsClosed.
struct TzelWSEnding {
  bool BeforeDisconnect = false;  ///< raise OnBeforeDisconnect (open sessions)
  bool CloseFrame = false;        ///< send a close frame with Code (open sessions)
  std::uint16_t Code = 1000;
  bool ClearInput = false;                  ///< discard unread input before the close frame
  bool Drop = false;                        ///< drop the transport at the end
  bool DropWhenLate = false;                ///< drop it even when another ending came first
  TzelWSError Error = TzelWSError::wsNone;  ///< thrown instead of the drop (RaiseDisconnectExceptions)
};

/// A read-only view of received bytes, valid during the event call only.
using TzelBytesView = std::span<const std::uint8_t>;

/// A ping sent and not answered yet.
struct TzelPing {
  std::string Text;
  std::chrono::system_clock::time_point Date;
};

class TzelWSConnection : public TzelTCPConnection_Base,
                         public std::enable_shared_from_this<TzelWSConnection>,
                         private IzelWSMessageSink {
 public:
  using TClock = std::chrono::system_clock;

  TzelWSConnection();
  ~TzelWSConnection() override;

  // --- Settings (owner, before DoInitialize). ---
  TwsTransport Transport = trpRFC6455;
  bool Masked = true;  ///< outgoing frames are masked (the client role)
  std::string Host;    ///< written into the Host and default Origin lines
  int Port = 80;
  TzelWSOptionsClient Options;
  TzelWSAuthenticationClient_Options Authentication;
  TzelWSQueueOptions QueueOptions;
  TzelWSExtensions Extensions;  ///< settings copied by the owner (Assign)
  /// Dates pings and pongs (the owner's clock; a manual one in tests).
  IzelClock* Clock = &zelSystemClock();

  // --- Events (owner, before DoInitialize; raised on the read thread, the
  // handshake event on the thread of DoInitialize). ---
  std::function<void(TzelWSConnection&, std::vector<std::string>&)> OnHandshake;
  std::function<void(TzelWSConnection&)> OnEnabled;
  std::function<void(TzelWSConnection&, std::string_view)> OnMessage;
  std::function<void(TzelWSConnection&, TzelBytesView)> OnBinary;
  /// Data, the message's opcode, Continuation (more frames follow).
  std::function<void(TzelWSConnection&, TzelBytesView, TOpcode, bool)> OnFragmented;
  /// Raised at most once, just before this side sends its close frame or
  /// drops the connection because of a frame it read.
  std::function<void(TzelWSConnection&)> OnBeforeDisconnect;

  // --- State (any thread). ---
  TzelWSSessionState State() const noexcept {
    return static_cast<TzelWSSessionState>(FState.load(std::memory_order_acquire) & kStateMask);
  }
  /// The handshake was accepted (always true in plain-TCP mode once
  /// initialised); stays true after the session ended.
  bool Enabled() const noexcept { return (FState.load(std::memory_order_acquire) & kWasOpen) != 0; }
  /// Before the handshake: the requested subprotocols; after it: the
  /// subprotocol the server chose (empty when none).
  std::string Protocol() const;
  void SetProtocol(std::string aValue);
  /// Whether Protocol is not empty, without taking the fields' lock (the
  /// event path asks this for every message).
  bool HasProtocol() const noexcept { return FHasProtocol.load(std::memory_order_acquire); }
  /// The code of the server's close frame (0 when none was received).
  std::uint16_t CloseCode() const noexcept { return FCloseCode.load(std::memory_order_acquire); }
  /// Whether a well-formed close frame came from the server (its code, 0
  /// for an empty frame, is CloseCode). The close frame is always answered,
  /// so the closing handshake is then complete, whichever side began it.
  bool CloseReceived() const noexcept { return FCloseReceived.load(std::memory_order_acquire); }
  std::string CloseReason() const;
  /// The payload of the latest pong that matched a ping.
  std::string Pong() const;
  TClock::time_point FirstPing() const;
  TClock::time_point LastPing() const;
  TClock::time_point LastPong() const;
  /// Outstanding pings.
  std::size_t PendingPings() const;
  /// Forgets the first unanswered ping (the heartbeat found it answered).
  void ResetFirstPing();
  /// When the oldest ping still waiting for its pong was sent; a zero time
  /// point when none waits.
  TClock::time_point OldestPendingPing() const;
  /// The last error text reported on this connection.
  std::string MsgError() const;
  void SetMsgError(std::string aText);
  /// Connect / disconnect events are raised for this connection (both true
  /// after construction).
  std::atomic<bool> NotifyConnection{true};
  std::atomic<bool> NotifyDisconnection{true};
  /// The request lines sent (request line first) and the reply lines read.
  std::vector<std::string> HeadersResponse() const;
  std::vector<std::string> HeadersRequest() const;

  // --- Writing (any thread). Nothing is sent, and nothing reported, while
  // the connection is not Enabled or after it was closed. ---

  /// Sends text as one text message. aSize > 0 cuts it into frames of aSize
  /// bytes when it is longer than aSize characters; aStreaming places the
  /// call in a message sent in pieces (see TzelWSFrameWriter).
  void WriteData(std::string_view aText, std::size_t aSize = 0, TwsStreaming aStreaming = stmNone);
  /// The same for binary data.
  void WriteData(TzelBytesView aData, std::size_t aSize = 0, TwsStreaming aStreaming = stmNone);
  /// Sends a ping carrying aText and records it (plain TCP: writes the text).
  void Ping(std::string_view aText);
  /// Ping, then waits up to aTimeOut ms for the matching pong (a wait on the
  /// main thread keeps pumping). Never call it on the read thread.
  bool Ping(std::string_view aText, int aTimeOut);
  /// Sends aText and waits up to aTimeOut ms for the next received text
  /// message; returns it, or empty text on time-out. Never call it on the
  /// read thread.
  std::string WriteAndWaitData(std::string_view aText, int aTimeOut);
  /// The latest received text message.
  std::string MsgReceivedText() const { return MsgReceived(); }

  // --- Closing (any thread). ---

  /// Marks the connection disconnected and sends a close frame with aCode
  /// (plain TCP: drops the connection). Does not wait and does not drop the
  /// TCP connection; the owner does.
  void Close(std::uint16_t aCode = 1000);
  /// Starts the closing handshake (RFC 6455 7.1.2): sends a close frame
  /// with aCode and keeps reading until the server's close frame arrives;
  /// the session then ends as for a server close, without a second close
  /// frame. Data and pings are no longer sent. The caller waits for the
  /// disconnect and drops the connection itself if it does not come.
  void BeginClose(std::uint16_t aCode = 1000);
  /// True once this side sent its close frame.
  bool CloseSent() const noexcept { return (FState.load(std::memory_order_acquire) & kCloseSent) != 0; }
  /// Sends a close frame when CleanDisconnect is on, then drops the TCP
  /// connection.
  void Disconnect(std::uint16_t aCode = 1000);
  /// Drops the TCP connection without a close frame; nothing is raised. A
  /// second call only marks the connection disconnected.
  void DropConnection();
  /// Drops the TCP connection once, whatever state the flags are in.
  void DropPeer();
  /// Writes a close frame (code only, no reason) after raising
  /// OnBeforeDisconnect. Marks the connection disconnected first.
  void SendCloseFrame(std::uint16_t aCode);
  /// Ends the session as aEnding says (see the steps above). Returns whether
  /// this call ended it (false: it had ended already).
  bool Finish(const TzelWSEnding& aEnding);
  /// Marks the session over without a frame or a drop (the owner ends the
  /// transport itself).
  void SetDisconnected(bool aValue) override;

  // --- Owner hooks. ---

  /// Sends what the send queues hold, level by level (read thread; nothing
  /// before the handshake is done). See zelWSQueues.h.
  void FlushSendQueues();

  /// The transport is gone (the owner's disconnect notification ran): the
  /// connection no longer touches the TCP client.
  void MarkTransportGone() noexcept;
  /// The owner records each received text as MsgReceived (and wakes a
  /// WriteAndWaitData waiter), and each binary payload as MsgBinaryReceived,
  /// before raising its event.
  void RecordReceived(std::string_view aText);
  void RecordBinaryReceived(TzelBytesView aData) { RecordBinaryInPlace(aData.data(), aData.size()); }

  /// One read round (read thread): reads the handshake reply while not
  /// Enabled, then decodes every frame that arrives without a gap longer
  /// than ReadTimeOut. Throws EzelWSException for a protocol error when
  /// RaiseDisconnectExceptions is on (the connection is then marked
  /// disconnected but not dropped yet; the owner reports and drops it).
  void ProcessIncoming();

 protected:
  /// Reads and checks the reply (read thread). Returns true once Enabled.
  virtual bool ReadHandshake() = 0;
  /// Builds the frame reader from Options (before the read thread reads).
  void PrepareReader();
  /// Marks the handshake done, applies negotiated settings to the reader and
  /// raises OnEnabled.
  void SetEnabled();
  /// The server's answer activated an extension (Extensions.DecodeExtensions
  /// ran): lets the reader accept RSV1 where the extension defines it.
  void ApplyNegotiatedExtensions();
  void ClearSendQueues() override;
  /// Moves the state from one of aFrom (a bit per state, 1 << state) to
  /// aTo, adding aFlags (kCloseSent only when leaving wsOpen); returns the
  /// previous state word, or -1 when the state was not in aFrom. The only
  /// writer of the state.
  int Transition(unsigned aFrom, TzelWSSessionState aTo, std::uint8_t aFlags = 0) noexcept;

  mutable std::mutex FFields;  // guards the text fields below
  std::string FProtocol;
  std::atomic<bool> FHasProtocol{false};  // !FProtocol.empty(), written with it
  std::vector<std::string> FHeadersResponse;
  std::vector<std::string> FHeadersRequest;

 private:
  bool OnWSRecord(const TzelWSRecord& aRecord) override;
  // Queues the write when QueueOptions gives its kind a level; true when
  // the write is taken care of (queued, or dropped after the session ended).
  bool QueueWrite(TOpcode aOpCode, std::string_view aText, TzelBytesView aData, std::size_t aSize,
                  TwsStreaming aStreaming);
  /// Decodes the buffered bytes. With aHold a single-frame message that is
  /// not all in yet stays in the receive buffer, to be delivered from there
  /// once whole (the message reader's Holding()).
  void ReadFrames(bool aHold = true);
  void HandleTerminal();
  bool Dropped() const noexcept { return State() == wsDropped; }
  void HandlePong(std::string_view aText);
  void DeliverText(std::string_view aPayload);
  void WriteMessage(TOpcode aOpCode, const std::uint8_t* aData, std::size_t aSize, std::size_t aFragment,
                    TwsStreaming aStreaming, std::size_t aLogSize);
  void WriteControl(TOpcode aOpCode, const std::uint8_t* aData, std::size_t aSize);
  void WriteRaw(const std::uint8_t* aData, std::size_t aSize);
  void WriteCloseFrame(std::uint16_t aCode);
  std::uint64_t EffectiveMaxMessageSize() const;

  // The state word: the state in the low bits, and two facts of its
  // history that the state alone cannot tell.
  static constexpr std::uint8_t kStateMask = 0x0F;
  static constexpr std::uint8_t kWasOpen = 0x10;    // the handshake was accepted
  static constexpr std::uint8_t kCloseSent = 0x20;  // one close frame per session (RFC 6455 5.5.1)
  std::atomic<std::uint8_t> FState{wsIdle};
  std::atomic<std::uint16_t> FCloseCode{0};
  std::atomic<bool> FCloseReceived{false};
  std::string FCloseReason;  // guarded by FFields
  std::string FMsgError;     // guarded by FFields

  // Reader state (read thread only).
  std::unique_ptr<TzelWSMessageInflater> FInflater;  // between FReader and this; null when nothing is offered
  std::unique_ptr<TzelWSMessageReader> FReader;
  bool FTerminal = false;
  TzelWSRecordKind FTerminalKind = rkClose;
  TzelWSError FTerminalError = TzelWSError::wsNone;
  std::uint16_t FTerminalCode = 0;
  std::exception_ptr FHandlerError;               // a handler exception to rethrow after Feed
  std::string FTextScratch;                       // U+FFFD replacement of ill-formed text
  std::unique_ptr<TzelTCPFrameScanner> FScanner;  // plain TCP only

  // Writer state (under the write lock).
  TzelWSFrameWriter FWriter;
  TBytes FWriteBuffer;
  TBytes FCompressBuffer;  // a compressed message before it is cut into frames

  // Ping bookkeeping.
  mutable std::mutex FPingLock;
  std::deque<TzelPing> FPings;
  std::string FPong;
  TClock::time_point FFirstPing{};
  TClock::time_point FLastPing{};
  TClock::time_point FLastPong{};

  TzelWSSendQueues FSendQueues;

  // (The transport of a dropped session may be gone: it is not asked.)
  bool IsReadingThread() const noexcept {
    return !Dropped() && HasTCPConnection() && TCPConnection()->OnReadingThread();
  }
  std::atomic<bool> FReading{false};  // a read round runs (checked in debug builds)

  // WriteAndWaitData: counts the recorded texts.
  std::atomic<std::uint64_t> FReceivedCount{0};
};

/// The client side: builds and sends the upgrade request, reads and checks
/// the server's reply.
class TzelWSConnectionClient : public TzelWSConnection {
 public:
  TzelWSConnectionClient();
  ~TzelWSConnectionClient() override;

  /// Binds the TCP client (not owned) and starts the session by Transport:
  /// trpTCP is Enabled at once (OnEnabled fires); every other transport
  /// sends the upgrade request (OnHandshake may edit its lines first).
  /// Throws EzelWSException (a line with CR or LF) or a socket error.
  void DoInitialize(IzelByteTransport* aTCPClient);

  /// The Sec-WebSocket-Key of this session's handshake.
  std::string Key() const;

 protected:
  bool ReadHandshake() override;

 private:
  std::string FKey;  // written before the read thread reads; then read-only
  TzelWSHandShakeClient FHandshake;
};

using TzelWSConnectionPtr = std::shared_ptr<TzelWSConnection>;

}  // namespace zel
