/*
 * Connects a WebSocket client component to a Pusher channel service. GetURL builds the address
 * from Host, Cluster or a built-in default, and FireMessage sorts each incoming JSON record by its
 * event name into connection, error, subscription, ping and user events. The
 * connection_established message stores the socket id under FLock. When the server gives an
 * activity timeout, it also starts a heartbeat timer whose ticks send pings, and while that timer
 * runs DoKeepAlive sends nothing itself. Private and presence subscriptions sign the socket id, so
 * Subscribe is meant to follow the connection message; their auth is computed locally from Key and
 * Secret or fetched from AuthEndpoint.
 */
#include "zel/services/zelPusher.h"

#include "zel/base/zelEncoding.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {

namespace {

// Accepts only a non-empty run of ASCII letters, digits and hyphens, because the name is pasted
// into a host name: "eu-2" passes, while "eu.2" or "" fails.
bool ValidCluster(std::string_view aCluster) {
  if (aCluster.empty()) return false;
  for (char c : aCluster) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A host with an optional port: nothing that would end the authority part
// of the URL or smuggle credentials into it.
bool ValidHost(std::string_view aHost) {
  for (char c : aHost) {
    const auto u = static_cast<unsigned char>(c);
    // Space, control characters and DEL are refused along with the URL delimiters; a colon stays
    // allowed, so "myhost:8080" passes.
    if (u <= 0x20 || u == 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void TzelPusherAuthHTTP::DoConfigureHTTP(TzelIdHTTP& aHTTP) {
  // An empty RootCertFile leaves the HTTP component's own TLS setting as it is.
  if (!RootCertFile.empty()) aHTTP.TLSOptions().RootCertFile = RootCertFile;
}

TzelWS_API_Pusher::TzelWS_API_Pusher() {
  // Both callbacks capture this. A heartbeat tick sends a protocol-level ping with an empty JSON
  // object as data, and a timer exception is handed to the client's exception report, or dropped
  // when no client is attached.
  FKeepAlive.OnTimer = [this](TzelWSKeepAlive::TTimer) { Ping("{}"); };
  FKeepAlive.OnException = [this](std::exception_ptr aError) {
    if (TzelWSComponent_Client* client = Client())
      client->ReportException(nullptr, ExceptionText(aError), aError);
  };
}

TzelWS_API_Pusher::~TzelWS_API_Pusher() {
  // The client is detached first so no further notifications arrive; then the timers whose
  // callbacks capture this are freed.
  SetClient(nullptr);
  FKeepAlive.FreeAll();
}

std::string TzelWS_API_Pusher::Socket_id() const {
  // Copied under FLock because ConnectionEstablished and EndSession may write it from another
  // thread.
  std::lock_guard<std::mutex> g(FLock);
  return FSocketId;
}

std::string TzelWS_API_Pusher::GetURL() const {
  std::string host;
  // Host wins over Cluster, and Cluster over the default; for example, Cluster "eu" gives a host
  // beginning "ws-eu." under the service domain.
  if (!Pusher.Host.empty()) {
    if (!ValidHost(Pusher.Host)) throw EzelException("Pusher: invalid host \"" + Pusher.Host + "\".");
    host = Pusher.Host;
  } else if (!Pusher.Cluster.empty()) {
    if (!ValidCluster(Pusher.Cluster)) throw EzelException("Pusher: invalid cluster name.");
    host = "ws-" + Pusher.Cluster + ".pusher.com";
  } else {
    host = "ws-mt1.pusher.com";
  }
  // Key, Name and Version are URL-encoded because they go into the path and query.
  return std::string(Pusher.TLS ? "wss" : "ws") + "://" + host + "/app/" + EncodeURL(Pusher.Key) +
         "?client=" + EncodeURL(Pusher.Name) + "&version=" + EncodeURL(Pusher.Version) +
         "&protocol=" + kzelPusherProtocol + "&flash=false";
}

void TzelWS_API_Pusher::WriteText(std::string_view aText) {
  // The text is dropped without notice when no client, or a client of another type, is attached.
  if (auto* client = dynamic_cast<TzelWSClient*>(Client())) client->WriteData(aText);
}

void TzelWS_API_Pusher::Ping(const std::string& aData) { WriteText(PusherPingText(aData)); }

bool TzelWS_API_Pusher::DoKeepAlive() {
  // While the heartbeat timer started by the connection message is running, that timer does the
  // pinging. The generic keep-alive pings only when no such timer exists, and reports true either
  // way.
  if (!FOwnKeepAlive.load(std::memory_order_acquire)) Ping("{}");
  return true;
}

void TzelWS_API_Pusher::Subscribe(const std::string& aChannel, TzelWSPusherChannels aKind,
                                  const std::string& aPresenceData) {
  const std::string name = PusherChannelName(aChannel, aKind);
  // Public channels need no auth, so the subscribe command carries only the name.
  if (aKind == pscPublicChannel) {
    WriteText(PusherSubscribeText(name));
    return;
  }
  // The id is empty before connection_established arrives or after EndSession has cleared it.
  const std::string socketId = Socket_id();
  // Signed and sent as well-formed UTF-8, so the server decodes the very
  // text that was signed.
  std::string channelData =
      aKind == pscPresenceChannel ? BytesToUTF8Text(TextToUTF8Bytes(aPresenceData)) : std::string();
  std::string auth;
  if (!Pusher.AuthEndpoint.empty()) {
    std::string signedData;
    // A failed request or an unusable reply has already been reported by AskAuthEndpoint, so
    // nothing is sent.
    if (!AskAuthEndpoint(name, socketId, auth, signedData)) return;
    // A presence channel takes the channel data the endpoint returned, if any, so the data sent is
    // the data that endpoint signed; otherwise the local data goes out.
    if (aKind == pscPresenceChannel && !signedData.empty()) channelData = std::move(signedData);
  } else {
    // Without an endpoint the signature is made here from Secret, giving "key:" followed by the
    // hex digest.
    auth = PusherAuth(Pusher.Key, Pusher.Secret, socketId, name, aKind, channelData);
  }
  WriteText(PusherSubscribeText(name, auth, channelData));
}

bool TzelWS_API_Pusher::AskAuthEndpoint(const std::string& aChannelName, const std::string& aSocketId,
                                        std::string& aAuth, std::string& aChannelData) {
  std::string reply;
  try {
    // The body is form-encoded socket_id and channel_name. Only EzelException is caught, so other
    // exception types reach the caller of Subscribe.
    reply = FAuthHTTP.Post(Pusher.AuthEndpoint, PusherAuthRequestBody(aSocketId, aChannelName),
                           Pusher.AuthHeaders);
  } catch (const EzelException& e) {
    DoPusherSubscribeError(aChannelName, std::string("Pusher auth request failed: ") + e.what());
    return false;
  }
  TzelJSON doc;
  // Fails when the reply has no string auth member or its value is empty.
  if (!ReadPusherAuthReply(doc, reply, aAuth, aChannelData)) {
    DoPusherSubscribeError(aChannelName, "Pusher auth reply has no auth value.");
    return false;
  }
  return true;
}

void TzelWS_API_Pusher::UnSubscribe(const std::string& aChannel, TzelWSPusherChannels aKind) {
  WriteText(PusherUnsubscribeText(PusherChannelName(aChannel, aKind)));
}

void TzelWS_API_Pusher::Publish(const std::string& aEvent, const std::string& aChannel,
                                const std::string& aData, TzelWSPusherChannels aKind) {
  // The channel name gets its kind prefix here; the event name gets its "client-" prefix inside
  // PusherClientEventText.
  WriteText(PusherClientEventText(aEvent, PusherChannelName(aChannel, aKind), aData));
}

// --- received messages ---

void TzelWS_API_Pusher::FireMessage(TzelWSConnection* aConnection, std::string_view aText) {
  // FJSON is reread for every message, so its content holds only until the next read.
  const TzelPusherMessage message = ReadPusherMessage(FJSON, aText);
  if (!message.HasEvent) {
    // A record without an event member goes unchanged to the generic message handling.
    TzelWSAPI_client::FireMessage(aConnection, aText);
    return;
  }
  const std::string& event = message.Event;
  if (event == "pusher:connection_established") {
    ConnectionEstablished(aConnection, message.Data);
  } else if (event == "pusher:error") {
    // The error payload is parsed only when a handler is set.
    if (!OnPusherError) return;
    const TzelPusherError error = ReadPusherError(FJSON, message.Data);
    DoPusherError(error.Code, error.Message);
  } else if (event == "pusher_internal:subscription_succeeded") {
    DoPusherSubscribe(message.Channel, message.Data);
  } else if (event == "pusher:ping") {
    // The server's ping is answered by echoing its data back in a pong.
    WriteText(PusherPongText(message.Data));
  } else if (event == "pusher:pong") {
    // Nothing to do: the ping did its work by being answered.
  } else {
    // Any event not handled above, including unknown pusher: events, goes to OnPusherEvent with
    // its channel.
    DoPusherEvent(event, message.Data, message.Channel);
  }
}

void TzelWS_API_Pusher::ConnectionEstablished(TzelWSConnection* aConnection, const std::string& aData) {
  TzelPusherConnection info;
  // The result is not checked: a reply without socket_id still reaches DoPusherConnect, carrying
  // an empty id.
  ReadPusherConnection(FJSON, aData, info);
  // A session that ended before its message was delivered keeps neither
  // its socket id nor a timer.
  const bool live = aConnection && !aConnection->Disconnected();
  // Only a live connection's id is stored, so a late message cannot overwrite a later session's
  // state.
  if (live) {
    std::lock_guard<std::mutex> g(FLock);
    FSocketId = info.SocketId;
  }
  // The timeout arrives in seconds, already clamped by ReadCount; for example, 120 starts a 120000
  // heartbeat interval.
  if (info.ActivityTimeout > 0 && live) {
    auto* client = dynamic_cast<TzelWSClient*>(Client());
    // The attached client's clock drives the timer when the client is of that type, and the system
    // clock does otherwise.
    IzelClock& clock = client ? *client->Clock : zelSystemClock();
    // A fresh timer: the interval of an earlier one would apply only after
    // its current countdown.
    FKeepAlive.FreeSessionTimers();
    // Set before Start, so DoKeepAlive stops its own pings before the first heartbeat can tick.
    FOwnKeepAlive.store(true, std::memory_order_release);
    FKeepAlive.Start(TzelWSKeepAlive::ktHeartBeat, info.ActivityTimeout * 1000, neNoSync, clock);
  }
  // Fires with the parsed id and timeout even when the session had already ended.
  DoPusherConnect(info.SocketId, info.ActivityTimeout);
}

void TzelWS_API_Pusher::NotifyDisconnect(const TzelWSConnectionPtr& aConnection) {
  // On the reporting thread, before the event is delivered: a later session
  // must not find this one's keep-alive or socket id.
  EndSession();
  TzelWSAPI_client::NotifyDisconnect(aConnection);
}

void TzelWS_API_Pusher::EndSession() {
  // Cleared first, so DoKeepAlive goes back to sending pings itself.
  FOwnKeepAlive.store(false, std::memory_order_release);
  // Waits for a ping under way (unless this is its own thread, whose write
  // failed): the client may be on its way out, and the ping writes through it.
  FKeepAlive.FreeSessionTimers(true);
  // The id is cleared last, under the same lock its readers take.
  std::lock_guard<std::mutex> g(FLock);
  FSocketId.clear();
}

// --- events ---

void TzelWS_API_Pusher::DoPusherConnect(const std::string& aSocketId, int aActivityTimeout) {
  if (OnPusherConnect) OnPusherConnect(*this, aSocketId, aActivityTimeout);
}

void TzelWS_API_Pusher::DoPusherError(int aCode, const std::string& aMessage) {
  if (OnPusherError) OnPusherError(*this, aCode, aMessage);
}

void TzelWS_API_Pusher::DoPusherSubscribe(const std::string& aChannel, const std::string& aData) {
  if (OnPusherSubscribe) OnPusherSubscribe(*this, aChannel, aData);
}

void TzelWS_API_Pusher::DoPusherEvent(const std::string& aEvent, const std::string& aData,
                                      const std::string& aChannel) {
  if (OnPusherEvent) OnPusherEvent(*this, aEvent, aData, aChannel);
}

void TzelWS_API_Pusher::DoPusherSubscribeError(const std::string& aChannel, const std::string& aMessage) {
  if (OnPusherSubscribeError) {
    OnPusherSubscribeError(*this, aChannel, aMessage);
  } else {
    // Without a subscribe-error handler the message falls back to the component's general error
    // report.
    ReportError(nullptr, aMessage);
  }
}

}  // namespace zel
