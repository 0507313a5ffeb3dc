// The Socket.IO client: an API component that rides on one WebSocket client.
//
// Before the WebSocket opens it makes the Engine.IO handshake over HTTP
// long-polling (a GET that returns the session id and the heartbeat timings),
// then sets the client's URL to the WebSocket endpoint of that session. Once
// the WebSocket is up it sends the probe ("2probe"), completes the upgrade
// ("5") when the server answers "3probe", joins the namespace and raises
// OnAfterConnect. Without the polling handshake (Polling false) the server's
// open packet starts the session instead of the probe. Server pings ("2")
// are answered "3".
//
//   API      handshake GET                         WebSocket query
//   ioAPI0   /socket.io<Path>/1/?t=<s>             /socket.io/1/websocket/<sid>
//   ioAPI1-2 /socket.io<Path>/?EIO=2&transport=... ?EIO=2&transport=websocket&sid=
//   ioAPI3   /socket.io<Path>/?EIO=4&transport=... ?EIO=4&transport=websocket&sid=
//
// Every received text still reaches the client's own OnMessage unchanged
// (RawMessages is on). On top of that the component reads Socket.IO packets
// of the joined namespace: events ("42") raise OnSocketIOEvent, acks ("43")
// complete Emit's waits and callbacks, CONNECT ("40") raises
// OnSocketIOConnect, CONNECT_ERROR ("44") OnSocketIOError and DISCONNECT
// ("41") OnSocketIODisconnect. Binary packets ("45", "46") are not decoded.
//
// Liveness: with protocol 4 (ioAPI3) the server pings; a session that sees
// no ping for pingInterval + pingTimeout is lost. With the older protocols
// the client pings; a ping still unanswered pingTimeout later is lost. Both
// are checked on the client's heartbeat (DoKeepAlive), which the handshake
// sets up: every second for protocol 4 (no ping is sent), every
// pingInterval for the older ones. A lost session is reported through the
// client's OnException ("Socket.IO ping timeout exceeded.") and dropped, as
// the heartbeat's own time-out does. Time is the client's Clock, so a test
// moves a manual clock.
//
// Threads: settings and handlers are set while the client is inactive. The
// packets are read on the client's read thread; the typed events run where
// the component's NotifyEvents says (copied from the client when attached).
// Emit and Ping may be called from any thread; EmitAndWait must not run on
// the read thread (nor inside a handler of this component with
// neSynchronous). FLock guards the session fields and the pending acks; it
// is never held while a handler runs or a packet is written, and no other
// lock is taken under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zel/api/zelWSAPI.h"
#include "zel/services/zelEngineIO.h"

namespace zel {

class TzelWSClient;

/// The protocol generation a server speaks.
enum TwsSocketIOAPI { ioAPI0, ioAPI1, ioAPI2, ioAPI3 };

/// Options of the Socket.IO component (property SocketIO).
class TzelWSSocketIO_Options {
 public:
  TwsSocketIOAPI API = ioAPI3;
  /// Make the polling handshake first.
  bool Polling = true;
  /// Add "/?t=" and a timestamp to the ioAPI0 handshake URL.
  bool HandShakeTimestamp = true;
  /// When not empty, the complete handshake URL.
  std::string HandShakeCustomURL;
  /// Extra query text for the WebSocket URL, normalised on every read: a
  /// leading "/" removed, then a leading "?", then "&" prepended unless
  /// present, and a trailing "/" removed.
  std::string Parameters() const;
  void SetParameters(std::string aValue) { FParameters = std::move(aValue); }
  /// URL-encode the WebSocket path.
  bool EncodeParameters = false;
  /// Ask for base64 binary payloads ("&b64=true" on the WebSocket URL).
  bool Base64 = false;
  /// Text inserted after "/socket.io".
  std::string Path;
  /// User agent of the handshake request.
  std::string UserAgent = "Mozilla/5.0 (zelWebSockets 4.4.8)";
  /// Namespace to join; a leading "/" is added when missing. With the
  /// older protocols it may carry a query ("/admin?token=x").
  std::string Namespace() const;
  void SetNamespace(std::string aValue) { FNamespace = std::move(aValue); }
  /// Protocol 4 only: the JSON object sent with the namespace join (the
  /// server's auth payload), for example {"token":"x"}; empty: none.
  std::string Auth;

 private:
  std::string FParameters;
  std::string FNamespace;
};

/// The handshake request, offered to OnHTTPRequest before it is sent.
struct TzelSocketIOHTTPRequest {
  /// Header lines ("Name: value") to send with the handshake.
  std::vector<std::string> Headers;
};

class TzelWS_API_SocketIO : public TzelWSAPI_client {
 public:
  /// The answer to an acknowledged emit: the ack's arguments as a JSON
  /// array text.
  using TAckHandler = std::function<void(const std::string& aArguments)>;

  TzelWS_API_SocketIO();
  /// Detaches from the client first.
  ~TzelWS_API_SocketIO() override;

  TzelWSSocketIO_Options SocketIO;
  // --- Events. ---
  /// The handshake request is about to be sent (activating thread).
  std::function<void(TzelWS_API_SocketIO&, TzelSocketIOHTTPRequest&)> OnHTTPRequest;
  /// The upgrade completed and the namespace join was sent.
  std::function<void(TzelWS_API_SocketIO&, TzelWSConnection*)> OnAfterConnect;
  /// The server accepted the namespace: its CONNECT data ("" or a JSON
  /// object such as {"sid":"..."}).
  std::function<void(TzelWS_API_SocketIO&, const std::string& aNamespace, const std::string& aData)>
      OnSocketIOConnect;
  /// An event of the joined namespace: its name, its arguments as a JSON
  /// array text, and the ack id the server waits for (-1: none; answer
  /// with Ack).
  std::function<void(TzelWS_API_SocketIO&, const std::string& aNamespace, const std::string& aEvent,
                     const std::string& aArguments, std::int64_t aAckId)>
      OnSocketIOEvent;
  /// The server refused the namespace (CONNECT_ERROR): its message, or the
  /// data as received when it has none.
  std::function<void(TzelWS_API_SocketIO&, const std::string& aNamespace, const std::string& aMessage)>
      OnSocketIOError;
  /// The server left the namespace (DISCONNECT).
  std::function<void(TzelWS_API_SocketIO&, const std::string& aNamespace)> OnSocketIODisconnect;

  // --- Operations. ---
  /// Sends the Engine.IO ping of the configured API and records its time.
  void Ping();
  /// Sends an event on the joined namespace; aArguments is a JSON array
  /// text ("" for none). False when there is no session. Throws
  /// EzelException when aArguments is not a JSON array.
  bool Emit(std::string_view aEvent, std::string_view aArguments = {});
  /// The same with an ack id; aHandler receives the ack's arguments (where
  /// NotifyEvents says). Returns the id, or -1 when there is no session.
  std::int64_t Emit(std::string_view aEvent, std::string_view aArguments, TAckHandler aHandler);
  /// Emits with an ack id and waits up to aTimeout ms for the ack; true
  /// with its arguments in aReply. Not on the read thread.
  bool EmitAndWait(std::string_view aEvent, std::string_view aArguments, int aTimeout, std::string& aReply);
  /// Answers a server event that asked for an ack.
  bool Ack(std::int64_t aAckId, std::string_view aArguments = {});

  // --- State. ---
  std::string SessionId() const;
  std::int64_t PingInterval() const;
  std::int64_t PingTimeout() const;
  /// Server pings answered in this session.
  std::uint64_t PingsAnswered() const noexcept { return FPingsAnswered.load(std::memory_order_acquire); }
  /// Answers ("3") to this client's pings in this session (protocol 3).
  std::uint64_t PongsReceived() const noexcept { return FPongsReceived.load(std::memory_order_acquire); }
  /// The namespace the typed layer uses: Namespace without its query, "/"
  /// when none.
  std::string JoinedNamespace() const;

  // --- Pure helpers (tested on their own). ---
  /// The handshake URL for the client's endpoint at Unix time aUnixSeconds.
  std::string HandShakeURL(const std::string& aHost, int aPort, bool aTLS, std::int64_t aUnixSeconds) const;
  /// The WebSocket URL for the client's endpoint and session aSid.
  std::string WebSocketURL(const std::string& aHost, int aPort, bool aTLS, const std::string& aSid) const;
  /// Reads a handshake reply body as the configured API does; false when
  /// refused. Stores the session id and timings.
  bool ParseHandShake(std::string_view aBody);

  // --- API hooks. ---
  void DoBeforeConnect() override;
  bool DoKeepAlive() override;
  void DoRawMessage(std::string_view aText) override;
  void NotifyConnect(const TzelWSConnectionPtr& aConnection) override;
  void NotifyDisconnect(const TzelWSConnectionPtr& aConnection) override;

 protected:
  /// Makes the polling handshake; true on success. May throw (the text of
  /// the exception is then reported).
  virtual bool HandShake();
  /// Performs the handshake GET and returns the body.
  virtual std::string HTTPGet(const std::string& aURL, const std::vector<std::string>& aHeaders);

 private:
  struct TPendingAck {
    bool Done = false;
    bool OnMain = false;  // an EmitAndWait on the main thread: its ack posts a wake-up
    std::string Arguments;
    TAckHandler Handler;  // empty for EmitAndWait
  };

  TzelWSClient* WSClient() const;
  TzelWSConnectionPtr CurrentConnection() const;
  bool Send(const std::string& aText);
  bool SendPacket(const TzelSIOPacket& aPacket);
  std::string Timestamp(std::int64_t aUnixSeconds) const;
  // Applies an open packet's JSON (heartbeat set-up); false when not JSON.
  bool ApplyHandShakeJSON(std::string_view aJSON);
  // Upgrade done: namespace join and OnAfterConnect (once per session).
  void CompleteConnect(const TzelWSConnectionPtr& aConnection);
  void HandleSocketIOPacket(std::string_view aText);
  // The client's clock, in milliseconds.
  std::int64_t Ticks() const;
  // Whether the session is lost (see the liveness rules above); reports and
  // drops it then.
  bool CheckLost();
  std::int64_t NextAckId();

  // Guarded by FLock.
  mutable std::mutex FLock;
  std::string FSessionId;
  std::int64_t FPingInterval = 0;
  std::int64_t FPingTimeout = 0;
  TzelWSConnectionPtr FConnection;
  bool FFirstMessage = false;
  std::int64_t FLastServerPing = 0;    // Clock ticks of the last server ping (or open)
  std::int64_t FPendingPingSince = 0;  // Clock ticks of our unanswered ping; 0: none
  std::int64_t FNextAckId = 0;
  std::map<std::int64_t, TPendingAck> FAcks;
  std::condition_variable FAckChanged;  // an ack arrived or the session ended (with FLock)

  std::atomic<std::uint64_t> FPingsAnswered{0};
  std::atomic<std::uint64_t> FPongsReceived{0};
};

/// The published Socket.IO component.
class TzelWSAPI_SocketIO : public TzelWS_API_SocketIO {
 public:
  using TzelWS_API_SocketIO::TzelWS_API_SocketIO;
};

}  // namespace zel
