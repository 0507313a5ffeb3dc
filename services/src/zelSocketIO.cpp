/*
 * Drives a Socket.IO session over the component's WebSocket client. DoBeforeConnect runs before
 * each connect: it checks Auth, can run an HTTP polling handshake that yields the session id and
 * ping timings, and then sets the WebSocket URL. Once connected, DoRawMessage reads each Engine.IO
 * frame: open packets, pings, pongs and the upgrade probe, with Socket.IO packets passed on to
 * HandleSocketIOPacket. The first open, pong or probe answer of a connection joins the namespace
 * through CompleteConnect. FLock guards the connection, session id, timings and the FAcks table
 * shared by Emit, EmitAndWait and the incoming ack packets. DoKeepAlive checks for a lost session
 * and then pings.
 */
#include "zel/services/zelSocketIO.h"

#include <algorithm>
#include <chrono>

#include "zel/api/zelIdHTTP.h"
#include "zel/base/zelEncoding.h"
#include "zel/base/zelJSON.h"
#include "zel/base/zelStrings.h"
#include "zel/core/zelMainThread.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {

namespace {

const char* const kHandShakeFailed = "Unable to Get Session Id from socket.io server";
// Reported through the client by CheckLost when the server's pings or pongs stop coming in time.
const char* const kPingTimeout = "Socket.IO ping timeout exceeded.";

// ioAPI0 takes its own path throughout: a "/1" handshake URL, the session id as a path segment,
// "2::" pings and no Socket.IO packet handling.
bool IsLegacyAPI(TwsSocketIOAPI aAPI) { return aAPI == ioAPI0; }

// Engine.IO protocol of an API: 4 for ioAPI3, else 3 (the query of ioAPI1
// and ioAPI2 says EIO=2, which servers of protocol 3 accept as theirs).
int EngineVersion(TwsSocketIOAPI aAPI) { return aAPI == ioAPI3 ? 4 : 3; }

// "host" as it stands in a URL: an IPv6 literal in brackets.
std::string URLHost(const std::string& aHost) {
  // Only unbracketed text with a colon is wrapped: "::1" becomes "[::1]", while "[::1]" and
  // "example.org" stay as they are.
  if (aHost.find(':') != std::string::npos && (aHost.empty() || aHost.front() != '['))
    return "[" + aHost + "]";
  return aHost;
}

// Percent-encodes the bytes a URL cannot carry as they are (controls,
// blanks, non-ASCII and the characters RFC 3986 excludes) and keeps its
// structure ("/", "?", "&", "=", "%").
std::string EncodeURLText(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (const char ch : aText) {
    const auto c = static_cast<unsigned char>(ch);
    // Space (0x20), DEL and every byte from 0x80 up fail this test and are encoded; '%' passes, so
    // text that is already percent-encoded is not encoded twice.
    const bool plain = c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
                       c != '`' && c != '{' && c != '|' && c != '}' && c != '#';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      AppendHex(out, c);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Options

std::string TzelWSSocketIO_Options::Parameters() const {
  // Normalized to "&name=value…" for appending after the built query: "/?a=1/" becomes "&a=1",
  // "&x=2" stays as it is, and "/" alone gives an empty result.
  std::string_view text = FParameters;
  if (text.empty()) return {};
  if (text.front() == '/') text.remove_prefix(1);
  if (!text.empty() && text.front() == '?') text.remove_prefix(1);
  std::string out;
  if (text.empty() || text.front() != '&') out = "&";
  out += text;
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out == "&" ? std::string() : out;
}

// "chat" gives "/chat"; an empty namespace stays empty, which callers take as the default
// namespace.
std::string TzelWSSocketIO_Options::Namespace() const {
  if (FNamespace.empty() || FNamespace.front() == '/') return FNamespace;
  return "/" + FNamespace;
}

// ---------------------------------------------------------------------------
// Component

TzelWS_API_SocketIO::TzelWS_API_SocketIO() { RawMessages = true; }

// BeginDestroy comes first so that callbacks arriving while the client is detached see
// Destroying() and return early.
TzelWS_API_SocketIO::~TzelWS_API_SocketIO() {
  BeginDestroy();
  SetClient(nullptr);
}

// Null when no client is set or it is of another kind; callers then skip every client setting.
TzelWSClient* TzelWS_API_SocketIO::WSClient() const { return dynamic_cast<TzelWSClient*>(Client()); }

// The client's clock when there is one, so that ping times and the handshake time all come from
// the same source.
std::int64_t TzelWS_API_SocketIO::Ticks() const {
  const TzelWSClient* client = WSClient();
  return (client ? client->Clock : &zelSystemClock())->Ticks();
}

// A copy of the pointer taken under the lock, so the caller can use it after the lock is released.
TzelWSConnectionPtr TzelWS_API_SocketIO::CurrentConnection() const {
  std::lock_guard<std::mutex> g(FLock);
  return FConnection;
}

std::string TzelWS_API_SocketIO::SessionId() const {
  std::lock_guard<std::mutex> g(FLock);
  return FSessionId;
}

std::int64_t TzelWS_API_SocketIO::PingInterval() const {
  std::lock_guard<std::mutex> g(FLock);
  return FPingInterval;
}

std::int64_t TzelWS_API_SocketIO::PingTimeout() const {
  std::lock_guard<std::mutex> g(FLock);
  return FPingTimeout;
}

// The namespace that packets are compared with and sent to: "/chat?token=x" becomes "/chat", and
// an empty namespace becomes "/".
std::string TzelWS_API_SocketIO::JoinedNamespace() const {
  std::string ns = SocketIO.Namespace();
  if (const std::size_t query = ns.find('?'); query != std::string::npos) ns.resize(query);
  return ns.empty() ? std::string("/") : ns;
}

// 12345 gives "12345" for ioAPI0 and "12345-0" for the other APIs.
std::string TzelWS_API_SocketIO::Timestamp(std::int64_t aUnixSeconds) const {
  std::string text = std::to_string(aUnixSeconds);
  if (!IsLegacyAPI(SocketIO.API)) text += "-0";
  return text;
}

std::string TzelWS_API_SocketIO::HandShakeURL(const std::string& aHost, int aPort, bool aTLS,
                                              std::int64_t aUnixSeconds) const {
  // A custom URL replaces the whole built URL, including its API-specific path and query.
  if (!SocketIO.HandShakeCustomURL.empty()) return SocketIO.HandShakeCustomURL;
  std::string url = aTLS ? "https://" : "http://";
  url += URLHost(aHost) + ":" + std::to_string(aPort) + "/socket.io" + SocketIO.Path;
  switch (SocketIO.API) {
    case ioAPI0:
      url += "/1";
      if (SocketIO.HandShakeTimestamp) url += "/?t=" + Timestamp(aUnixSeconds);
      break;
    case ioAPI1:
    case ioAPI2:
      url += "/?EIO=2&transport=polling&b64=true&t=" + Timestamp(aUnixSeconds);
      break;
    case ioAPI3:
      url += "/?EIO=4&transport=polling&b64=true&t=" + Timestamp(aUnixSeconds);
      break;
  }
  return url;
}

std::string TzelWS_API_SocketIO::WebSocketURL(const std::string& aHost, int aPort, bool aTLS,
                                              const std::string& aSid) const {
  // The session id comes from the server: encoded, so that it stays one
  // query value (or one path segment) whatever it holds.
  std::string path = "/socket.io";
  if (IsLegacyAPI(SocketIO.API)) {
    path += "/1/websocket/" + EncodeURL(aSid);
  } else {
    path += SocketIO.Path;
    path += SocketIO.API == ioAPI3 ? "/?EIO=4" : "/?EIO=2";
    path += "&transport=websocket";
    // Without polling there is no earlier session, so no sid is sent and the server's open packet
    // on the WebSocket provides it.
    if (SocketIO.Polling) path += "&sid=" + EncodeURL(aSid);
    if (SocketIO.Base64) path += "&b64=true";
  }
  path += SocketIO.Parameters();
  // Runs after the session id has been encoded; EncodeURLText keeps '%', so that id reaches the
  // server unchanged.
  if (SocketIO.EncodeParameters) path = EncodeURLText(path);
  return std::string(aTLS ? "wss" : "ws") + "://" + URLHost(aHost) + ":" + std::to_string(aPort) + path;
}

// In the legacy branch the current timings go in first, and whatever ParseSIOLegacyHandshake
// leaves in the fields is stored back.
bool TzelWS_API_SocketIO::ParseHandShake(std::string_view aBody) {
  if (IsLegacyAPI(SocketIO.API)) {
    TzelSIOLegacyHandshake legacy;
    {
      std::lock_guard<std::mutex> g(FLock);
      legacy.HeartbeatTimeout = static_cast<int>(FPingInterval);
      legacy.CloseTimeout = static_cast<int>(FPingTimeout);
    }
    if (!ParseSIOLegacyHandshake(aBody, legacy)) return false;
    std::lock_guard<std::mutex> g(FLock);
    FSessionId = legacy.Sid;
    FPingInterval = legacy.HeartbeatTimeout;
    FPingTimeout = legacy.CloseTimeout;
    return true;
  }
  // A polling handshake is only useful when the server offers the websocket upgrade; the raw body
  // is checked first as a quick reject, and then the open packet's JSON.
  if (SocketIO.Polling && !ContainsNoCase(aBody, "websocket")) return false;
  // The reply is a polling payload: its first packet must be the open
  // packet, whatever follows it.
  std::string_view json;
  if (!FirstOpenPacket(aBody, EngineVersion(SocketIO.API), json)) return false;
  if (SocketIO.Polling && !ContainsNoCase(json, "websocket")) return false;
  return ApplyHandShakeJSON(json);
}

// Negative timings from the parser keep the stored ones. Milliseconds become whole seconds for the
// heartbeat: an interval of 25000 and a timeout of 20000 give 25 and 20.
bool TzelWS_API_SocketIO::ApplyHandShakeJSON(std::string_view aJSON) {
  TzelEIOHandshake handshake;
  if (!ParseEIOHandshake(aJSON, handshake)) return false;
  std::int64_t interval = 0, timeout = 0;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (handshake.HasSid) FSessionId = handshake.Sid;
    if (handshake.PingInterval >= 0) FPingInterval = handshake.PingInterval;
    if (handshake.PingTimeout >= 0) FPingTimeout = handshake.PingTimeout;
    interval = FPingInterval;
    timeout = FPingTimeout;
  }
  TzelWSClient* client = WSClient();
  if (!client) return true;
  // (Protocol 4: DoBeforeConnect set the heartbeat up.)
  if (SocketIO.API != ioAPI3 && interval > 1000 && !client->HeartBeat.Enabled) {
    client->HeartBeat.Interval = static_cast<int>(interval / 1000);
    if (timeout > 1000) client->HeartBeat.Timeout = static_cast<int>(timeout / 1000);
    // Applied by the connect that follows this handshake.
    client->HeartBeat.Enabled = true;
  }
  return true;
}

std::string TzelWS_API_SocketIO::HTTPGet(const std::string& aURL, const std::vector<std::string>& aHeaders) {
  TzelIdHTTP http;
  if (TzelWSClient* client = WSClient()) {
    // TLS options, proxy and connect time-out come from the WebSocket client, so both connections
    // reach the server the same way.
    http.TLSOptions() = client->TLSOptions;
    // The handshake takes the WebSocket's way to the server: a program
    // behind a proxy does not reach the server directly.
    if (client->Proxy.Enabled) http.Proxy() = client->Proxy;
    http.ConnectTimeout = client->ConnectTimeout;
  }
  // A fixed read time-out, whatever the client's own settings are.
  http.ReadTimeout = 10000;
  http.Request().UserAgent = SocketIO.UserAgent;
  http.Request().CustomHeaders = aHeaders;
  return http.Get(aURL);
}

bool TzelWS_API_SocketIO::HandShake() {
  TzelWSClient* client = WSClient();
  if (!client) return false;
  // Seconds since the epoch on the client's clock, which become the t= value of the handshake URL.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(client->Clock->Now().time_since_epoch()).count();
  const std::string url = HandShakeURL(client->Host, client->Port, client->TLS, now);
  TzelSocketIOHTTPRequest request;
  // Lets the handler add headers to the handshake GET; HTTP errors thrown by Get propagate to the
  // caller.
  if (OnHTTPRequest) OnHTTPRequest(*this, request);
  return ParseHandShake(HTTPGet(url, request.Headers));
}

void TzelWS_API_SocketIO::DoBeforeConnect() {
  TzelWSAPI_client::DoBeforeConnect();
  TzelWSClient* client = WSClient();
  if (!client) return;
  // Auth must be strict JSON and an object: "{}" passes, while "[1]" and text that is not JSON
  // throw before anything is sent.
  if (!SocketIO.Auth.empty() && (!IsStrictJSON(SocketIO.Auth) || Trim(SocketIO.Auth).front() != '{'))
    throw EzelException("Socket.IO Auth is not a JSON object");
  {
    std::lock_guard<std::mutex> g(FLock);
    // Cleared so that an id from an earlier session never reaches this connection's URL.
    FSessionId.clear();
  }
  if (SocketIO.API == ioAPI3) {
    // The server pings: the heartbeat sends nothing, it checks every second
    // that the server's pings keep coming (DoKeepAlive).
    client->HeartBeat.Enabled = true;
    client->HeartBeat.Interval = 1;
  }
  if (SocketIO.Polling) {
    bool ok = false;
    try {
      ok = HandShake();
    } catch (const std::exception& e) {
      // Reported by the activation, which then does not connect.
      throw EzelException(e.what());
    }
    // Throwing here stops the connect; the URL below is only set after a successful handshake.
    if (!ok) throw EzelException(kHandShakeFailed);
  }
  client->SetURL(WebSocketURL(client->Host, client->Port, client->TLS, SessionId()));
}

// ---------------------------------------------------------------------------
// Session

bool TzelWS_API_SocketIO::Send(const std::string& aText) {
  // Sends aText unchanged, so callers include the Engine.IO packet type; false when there is no
  // live connection.
  TzelWSConnectionPtr connection = CurrentConnection();
  if (!connection || connection->Disconnected()) return false;
  connection->WriteData(aText);
  return true;
}

bool TzelWS_API_SocketIO::SendPacket(const TzelSIOPacket& aPacket) {
  // "4" marks an Engine.IO message frame, which carries the encoded Socket.IO packet.
  return Send("4" + EncodeSIOPacket(aPacket));
}

// Per-connection state is reset: FFirstMessage lets CompleteConnect run once, and the ping time
// starts now so CheckLost does not fire at once.
void TzelWS_API_SocketIO::NotifyConnect(const TzelWSConnectionPtr& aConnection) {
  TzelWSAPI_client::NotifyConnect(aConnection);
  if (Destroying() || !aConnection) return;
  {
    std::lock_guard<std::mutex> g(FLock);
    FConnection = aConnection;
    FFirstMessage = true;
    FLastServerPing = Ticks();
    FPendingPingSince = 0;
  }
  FPingsAnswered.store(0, std::memory_order_release);
  FPongsReceived.store(0, std::memory_order_release);
  // After a polling handshake the upgrade is probed; a session opened on
  // the WebSocket alone starts with the server's open packet instead.
  if (!IsLegacyAPI(SocketIO.API) && SocketIO.Polling) Send("2probe");
}

// Entries with a Handler are dropped. EmitAndWait entries stay, and that waiter sees FConnection
// reset, stops waiting and removes its own entry.
void TzelWS_API_SocketIO::NotifyDisconnect(const TzelWSConnectionPtr& aConnection) {
  TzelWSAPI_client::NotifyDisconnect(aConnection);
  bool wakeMain = false;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FConnection == aConnection) FConnection.reset();
    // Waits for acks end now; callbacks of this session are dropped.
    for (auto it = FAcks.begin(); it != FAcks.end();) {
      if (it->second.Handler) {
        it = FAcks.erase(it);
      } else {
        wakeMain = wakeMain || it->second.OnMain;
        ++it;
      }
    }
  }
  zelWakeWaiters(FAckChanged, wakeMain);
}

// Only the first call after NotifyConnect goes on; later pongs and probes return here.
void TzelWS_API_SocketIO::CompleteConnect(const TzelWSConnectionPtr& aConnection) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (!FFirstMessage) return;
    FFirstMessage = false;
  }
  const std::string ns = SocketIO.Namespace();
  if (SocketIO.API == ioAPI3 && !SocketIO.Auth.empty()) {
    TzelSIOPacket join;
    join.Type = sioConnect;
    join.Namespace = ns;
    join.Data = SocketIO.Auth;
    SendPacket(join);
  } else if (!ns.empty() || SocketIO.API == ioAPI3) {
    // Protocol 3 servers join the default namespace by themselves.
    Send("40" + ns);
  }
  if (OnAfterConnect) {
    TzelWSConnectionPtr keep = aConnection;
    // The connection is copied into the task so that it stays valid until the handler runs; the
    // handler is checked again at that time.
    RunNotified([this, keep] {
      if (OnAfterConnect) OnAfterConnect(*this, keep.get());
    });
  }
}

void TzelWS_API_SocketIO::DoRawMessage(std::string_view aText) {
  if (Destroying() || aText.empty()) return;
  TzelWSConnectionPtr connection = CurrentConnection();
  // Engine.IO open packet: the JSON begins at the first '{', and a frame without one is ignored.
  if (aText[0] == '0') {
    const std::size_t brace = aText.find('{');
    if (brace == std::string_view::npos) return;
    // The client's settings belong to the activating thread: here only the
    // session's id and timings are taken.
    TzelEIOHandshake handshake;
    if (!ParseEIOHandshake(aText.substr(brace), handshake)) return;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (handshake.HasSid) FSessionId = handshake.Sid;
      if (handshake.PingInterval >= 0) FPingInterval = handshake.PingInterval;
      if (handshake.PingTimeout >= 0) FPingTimeout = handshake.PingTimeout;
      FLastServerPing = Ticks();
    }
    // Polling sessions complete on the probe answer instead, and ioAPI0 never completes here.
    if (!SocketIO.Polling && !IsLegacyAPI(SocketIO.API)) CompleteConnect(connection);
    return;
  }
  if (aText == "2") {
    {
      std::lock_guard<std::mutex> g(FLock);
      FLastServerPing = Ticks();
    }
    // The answer counts only when it was actually sent.
    if (Send("3")) FPingsAnswered.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  // Any pong clears the pending ping that CheckLost measures.
  if (aText == "3probe" || aText == "3") {
    {
      std::lock_guard<std::mutex> g(FLock);
      FPendingPingSince = 0;
    }
    if (aText == "3") FPongsReceived.fetch_add(1, std::memory_order_acq_rel);
    // The upgrade is completed once, after the probe.
    if (aText == "3probe") Send("5");
    CompleteConnect(connection);
    return;
  }
  // ioAPI0 frames are not read as Socket.IO packets.
  if (aText[0] == '4' && !IsLegacyAPI(SocketIO.API)) HandleSocketIOPacket(aText.substr(1));
}

void TzelWS_API_SocketIO::HandleSocketIOPacket(std::string_view aText) {
  TzelSIOPacket packet;
  if (!DecodeSIOPacket(aText, packet)) return;
  const std::string ns = JoinedNamespace();
  // Packets for any other namespace are dropped; an empty received namespace only matches because
  // JoinedNamespace gives "/" for the default.
  if (packet.Namespace != ns) return;
  switch (packet.Type) {
    case sioConnect:
      if (OnSocketIOConnect)
        RunNotified([this, ns, data = std::move(packet.Data)] {
          if (OnSocketIOConnect) OnSocketIOConnect(*this, ns, data);
        });
      break;
    case sioDisconnect:
      if (OnSocketIODisconnect)
        RunNotified([this, ns] {
          if (OnSocketIODisconnect) OnSocketIODisconnect(*this, ns);
        });
      break;
    case sioConnectError: {
      // {"message":"..."} (protocol 5) or a plain string (protocol 4).
      std::string message = packet.Data;
      // "\"denied\"" gives denied, {"message":"denied"} gives denied, and any other text is passed
      // on as it came.
      std::string_view text = Trim(packet.Data);
      if (!text.empty() && text.front() == '"') {
        DecodeJSONString(text.substr(1, text.size() - 2), message);
      } else if (!text.empty() && text.front() == '{') {
        TzelJSON doc;
        doc.Read(text);
        if (IzelObjectJSON node = doc.GetNode("message"); node && node->GetJSONType() == zelJSONString)
          DecodeJSONString(node->GetValueText(), message);
      }
      if (OnSocketIOError)
        RunNotified([this, ns, message = std::move(message)] {
          if (OnSocketIOError) OnSocketIOError(*this, ns, message);
        });
      break;
    }
    case sioEvent: {
      TzelSIOEventData data;
      // Event data that does not split into an event and arguments is dropped; the packet id goes
      // to the handler so that it can reply through Ack.
      if (!SplitSIOEventData(packet.Data, true, data)) return;
      if (OnSocketIOEvent)
        RunNotified([this, ns, data = std::move(data), id = packet.Id] {
          if (OnSocketIOEvent) OnSocketIOEvent(*this, ns, data.Event, data.Arguments, id);
        });
      break;
    }
    case sioAck: {
      TzelSIOEventData data;
      // Acks without an id, or with arguments that do not split, are ignored, as are ids not in
      // FAcks.
      if (packet.Id < 0 || !SplitSIOEventData(packet.Data, false, data)) return;
      TAckHandler handler;
      bool wakeMain = false;
      {
        std::lock_guard<std::mutex> g(FLock);
        auto it = FAcks.find(packet.Id);
        if (it == FAcks.end()) return;
        // A handler entry is removed and called outside the lock; a waiter entry is marked Done,
        // and EmitAndWait removes it.
        if (it->second.Handler) {
          handler = std::move(it->second.Handler);
          FAcks.erase(it);
        } else {
          it->second.Done = true;
          it->second.Arguments = data.Arguments;
          wakeMain = it->second.OnMain;
        }
      }
      zelWakeWaiters(FAckChanged, wakeMain);
      if (handler)
        RunNotified([handler = std::move(handler), args = std::move(data.Arguments)] { handler(args); });
      break;
    }
    default:
      // Binary events and acks (attachments in binary messages) are not read.
      break;
  }
}

// ---------------------------------------------------------------------------
// Operations

std::int64_t TzelWS_API_SocketIO::NextAckId() {
  std::lock_guard<std::mutex> g(FLock);
  // Ids increase by one per call, so acks of concurrent emits never share an entry.
  return FNextAckId++;
}

// Sends without an ack id; false when there is no live connection.
bool TzelWS_API_SocketIO::Emit(std::string_view aEvent, std::string_view aArguments) {
  TzelSIOPacket packet;
  packet.Type = sioEvent;
  packet.Namespace = JoinedNamespace();
  packet.Data = BuildSIOEventData(aEvent, aArguments);
  return SendPacket(packet);
}

std::int64_t TzelWS_API_SocketIO::Emit(std::string_view aEvent, std::string_view aArguments,
                                       TAckHandler aHandler) {
  TzelSIOPacket packet;
  packet.Type = sioEvent;
  packet.Namespace = JoinedNamespace();
  packet.Data = BuildSIOEventData(aEvent, aArguments);
  // Returns -1 without a connection; the handler is stored before sending so that an early ack
  // still finds it.
  if (!CurrentConnection()) return -1;
  packet.Id = NextAckId();
  {
    std::lock_guard<std::mutex> g(FLock);
    FAcks[packet.Id].Handler = std::move(aHandler);
  }
  if (SendPacket(packet)) return packet.Id;
  std::lock_guard<std::mutex> g(FLock);
  // A failed send leaves no entry behind, so the handler is never called.
  FAcks.erase(packet.Id);
  return -1;
}

bool TzelWS_API_SocketIO::EmitAndWait(std::string_view aEvent, std::string_view aArguments, int aTimeout,
                                      std::string& aReply) {
  TzelSIOPacket packet;
  packet.Type = sioEvent;
  packet.Namespace = JoinedNamespace();
  packet.Data = BuildSIOEventData(aEvent, aArguments);
  packet.Id = NextAckId();
  const bool onMainThread = GetMainThread().IsMainThread();
  {
    std::lock_guard<std::mutex> g(FLock);
    // The entry exists before the send, so an ack arriving at once is recorded as Done rather than
    // ignored.
    FAcks[packet.Id].OnMain = onMainThread;
  }
  bool done = false;
  const bool sent = SendPacket(packet);
  // With FLock held.
  auto answered = [&] {
    auto it = FAcks.find(packet.Id);
    return !FConnection || (it != FAcks.end() && it->second.Done);
  };
  std::unique_lock<std::mutex> g(FLock);
  // (A negative time-out waits without limit on the main thread only.)
  if (sent) zelWaitOn(g, FAckChanged, answered, onMainThread ? aTimeout : std::max(aTimeout, 0));
  // The entry is always removed; false means no ack came in time, the send failed or the
  // connection ended.
  if (auto it = FAcks.find(packet.Id); it != FAcks.end()) {
    done = it->second.Done;
    if (done) aReply = std::move(it->second.Arguments);
    FAcks.erase(it);
  }
  return done;
}

bool TzelWS_API_SocketIO::Ack(std::int64_t aAckId, std::string_view aArguments) {
  if (aAckId < 0) return false;
  TzelSIOPacket packet;
  packet.Type = sioAck;
  packet.Namespace = JoinedNamespace();
  packet.Id = aAckId;
  // The arguments are checked and written again as an array.
  TzelSIOEventData data;
  // Blank arguments become "[]"; text that is not a JSON array throws instead of being sent.
  const std::string args = Trim(aArguments).empty() ? std::string("[]") : std::string(aArguments);
  if (!SplitSIOEventData(args, false, data)) throw EzelException("Socket.IO arguments are not a JSON array");
  packet.Data = data.Arguments;
  return SendPacket(packet);
}

void TzelWS_API_SocketIO::Ping() {
  const char* text = nullptr;
  switch (SocketIO.API) {
    case ioAPI0:
      text = "2::";
      break;
    case ioAPI1:
    case ioAPI2:
      text = "2";
      break;
    case ioAPI3:
      break;  // the server pings
  }
  if (!text) return;
  {
    std::lock_guard<std::mutex> g(FLock);
    // Set only when no ping is pending, so a missing pong is measured from the first unanswered
    // ping.
    if (FPendingPingSince == 0) FPendingPingSince = Ticks();
  }
  Send(text);
}

bool TzelWS_API_SocketIO::DoKeepAlive() {
  // Returns true in every case.
  if (!CheckLost()) Ping();
  return true;
}

bool TzelWS_API_SocketIO::CheckLost() {
  TzelWSConnectionPtr lost;
  {
    std::lock_guard<std::mutex> g(FLock);
    // Not checked before the first message, without a connection or for ioAPI0.
    if (!FConnection || FFirstMessage || IsLegacyAPI(SocketIO.API)) return false;
    if (!EngineIOSessionLost(EngineVersion(SocketIO.API), Ticks(), FLastServerPing, FPendingPingSince,
                             FPingInterval, FPingTimeout))
      return false;
    // The connection is taken out under the lock so that only one caller reports the loss, and the
    // report is made outside the lock.
    lost = std::exchange(FConnection, nullptr);
  }
  if (TzelWSComponent_Client* client = Client()) client->ReportException(lost, kPingTimeout, nullptr);
  return true;
}

}  // namespace zel
