// TzelWS_API_Pusher (published as TzelWSAPI_Pusher): a Pusher Channels
// client (protocol 7) riding on one WebSocket client.
//
// Attached to a client (SetClient), the component gives it the application's
// URL (ws[s]://ENDPOINT/app/KEY?client=NAME&version=VERSION&protocol=7&
// flash=false), reads every message the server sends and raises:
//   OnPusherConnect    pusher:connection_established (socket id, activity
//                      time-out in seconds);
//   OnPusherError      pusher:error (code, 0 when none; message);
//   OnPusherSubscribe  pusher_internal:subscription_succeeded (channel,
//                      data);
//   OnPusherEvent      every other event (name, data, channel): channel
//                      events, client events of other members, presence
//                      member_added / member_removed;
//   OnMessage          a message without an "event" member (its text).
// A pusher:ping of the server is answered with pusher:pong at once.
//
// Data: a string value is handed over decoded (the text the server meant),
// any other value as its JSON text. Every message the component sends is
// written with the JSON writer.
//
// Private and presence channels are signed: with AuthEndpoint set, by
// asking that URL (an HTTP POST of socket_id and channel_name, form-encoded,
// over the REST base with its TLS checks: AuthHTTP()), so that the
// application secret stays on the server; otherwise with Secret
// (HMAC-SHA256 of "SOCKET_ID:CHANNEL[:CHANNEL_DATA]"). A presence channel's
// channel_data is the endpoint's when it returns one, else the caller's.
//
// Keep-alive: when the server announces an activity time-out above 0, the
// component sends {"event":"pusher:ping","data":"{}"} every that many
// seconds for the rest of the session, on the client's Clock; the client's
// own heartbeat then sends nothing. Before that, each heartbeat tick of the
// client (HeartBeat.Enabled) sends that ping instead of a WebSocket ping.
//
// Threads: set the options and handlers while the client is inactive. The
// events run where the component's NotifyEvents says (copied from the
// client). Subscribe, UnSubscribe, Publish and Ping may be called from any
// thread; a subscription through AuthEndpoint makes its HTTP request on the
// calling thread (not from a read-thread handler with neNoSync on a slow
// endpoint, which would stall the session) and raises
// OnPusherSubscribeError there when it fails.
// Locks: FLock guards the socket id only and is never held while anything
// else runs; the keep-alive unit has its own (zelWSKeepAlive.h). They are
// never nested.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "zel/api/zelHTTPAPI.h"
#include "zel/api/zelWSAPI.h"
#include "zel/core/zelWSKeepAlive.h"
#include "zel/services/zelPusherProtocol.h"

namespace zel {

/// The component's settings (property Pusher).
struct TzelWSPusher_Options {
  std::string Key;  ///< application key
  /// Application secret that signs private and presence subscriptions when
  /// AuthEndpoint is empty. A secret in a client program can be read out of
  /// it: prefer AuthEndpoint.
  std::string Secret;
  std::string Cluster;                 ///< selects the endpoint ws-CLUSTER.pusher.com (letters, digits, '-')
  bool TLS = false;                    ///< "wss"
  std::string Name = "zelWebSockets";  ///< client name sent in the URL
  std::string Version = "4.4.8";       ///< client version sent in the URL
  /// "host" or "host:port" ("[::1]:port") of a server of its own, used
  /// instead of the cluster endpoint when not empty.
  std::string Host;
  /// URL of the application's authorisation endpoint; when set, private and
  /// presence subscriptions are signed by it instead of with Secret.
  std::string AuthEndpoint;
  /// Header lines sent to AuthEndpoint ("Name: value"), e.g. the session's
  /// credentials.
  TzelHTTPHeaderList AuthHeaders;
};

/// The REST client that asks the authorisation endpoint.
class TzelPusherAuthHTTP : public TzelHTTPAPI_client {
 public:
  /// Extra trusted CA certificates (PEM) for an https endpoint.
  std::string RootCertFile;

 protected:
  void DoConfigureHTTP(TzelIdHTTP& aHTTP) override;
};

class TzelWS_API_Pusher : public TzelWSAPI_client {
 public:
  using TOnPusherConnect =
      std::function<void(TzelWS_API_Pusher& Sender, const std::string& SocketId, int ActivityTimeout)>;
  using TOnPusherError = std::function<void(TzelWS_API_Pusher& Sender, int Code, const std::string& Message)>;
  using TOnPusherSubscribe =
      std::function<void(TzelWS_API_Pusher& Sender, const std::string& Channel, const std::string& Data)>;
  using TOnPusherEvent = std::function<void(TzelWS_API_Pusher& Sender, const std::string& Event,
                                            const std::string& Data, const std::string& Channel)>;
  using TOnPusherSubscribeError =
      std::function<void(TzelWS_API_Pusher& Sender, const std::string& Channel, const std::string& Message)>;

  TzelWS_API_Pusher();
  /// Detaches first, then ends the keep-alive (waiting for a ping under way).
  ~TzelWS_API_Pusher() override;

  TzelWSPusher_Options Pusher;

  TOnPusherConnect OnPusherConnect;
  TOnPusherError OnPusherError;
  TOnPusherSubscribe OnPusherSubscribe;
  TOnPusherEvent OnPusherEvent;
  /// A private or presence subscription the authorisation endpoint did not
  /// sign (the request failed, or the reply had no auth value): nothing was
  /// sent. Runs on the thread that called Subscribe. Unassigned, the text
  /// goes to OnError.
  TOnPusherSubscribeError OnPusherSubscribeError;

  /// The socket id of the session (empty before the connection is
  /// established and after it ends).
  std::string Socket_id() const;

  /// Subscribes to aChannel (without its prefix) of kind aKind; a presence
  /// channel sends aPresenceData ({"user_id":...,"user_info":...}) as its
  /// channel data.
  void Subscribe(const std::string& aChannel, TzelWSPusherChannels aKind = pscPublicChannel,
                 const std::string& aPresenceData = {});
  void UnSubscribe(const std::string& aChannel, TzelWSPusherChannels aKind = pscPublicChannel);
  /// Triggers the client event "client-" + aEvent with aData (a string) on
  /// aChannel (without its prefix) of kind aKind.
  void Publish(const std::string& aEvent, const std::string& aChannel, const std::string& aData,
               TzelWSPusherChannels aKind = pscPrivateChannel);
  /// Sends pusher:ping with aData.
  void Ping(const std::string& aData);

  /// The REST client of AuthEndpoint (time-outs, log, CA file).
  TzelPusherAuthHTTP& AuthHTTP() noexcept { return FAuthHTTP; }

  /// The URL of the options; throws EzelException for a cluster name that
  /// is not one.
  std::string GetURL() const override;
  /// Sends the pusher:ping of the heartbeat (nothing once the session's own
  /// keep-alive runs); true: the client sends no WebSocket ping.
  bool DoKeepAlive() override;

  void NotifyDisconnect(const TzelWSConnectionPtr& aConnection) override;

 protected:
  void FireMessage(TzelWSConnection* aConnection, std::string_view aText) override;

  virtual void DoPusherConnect(const std::string& aSocketId, int aActivityTimeout);
  virtual void DoPusherError(int aCode, const std::string& aMessage);
  virtual void DoPusherSubscribe(const std::string& aChannel, const std::string& aData);
  virtual void DoPusherEvent(const std::string& aEvent, const std::string& aData,
                             const std::string& aChannel);
  virtual void DoPusherSubscribeError(const std::string& aChannel, const std::string& aMessage);

  /// Sends one text message through the client.
  void WriteText(std::string_view aText);

 private:
  void ConnectionEstablished(TzelWSConnection* aConnection, const std::string& aData);
  void EndSession();
  // aAuth and aChannelData from the endpoint; false (after reporting) when
  // it did not sign.
  bool AskAuthEndpoint(const std::string& aChannelName, const std::string& aSocketId, std::string& aAuth,
                       std::string& aChannelData);

  TzelPusherAuthHTTP FAuthHTTP;
  TzelWSKeepAlive FKeepAlive;
  // The session's own keep-alive runs (the heartbeat's ticks send nothing).
  std::atomic<bool> FOwnKeepAlive{false};
  // The reused document of received messages; used by the delivering
  // thread only (one delivery at a time).
  TzelJSON FJSON;
  mutable std::mutex FLock;  // guards FSocketId
  std::string FSocketId;
};

using TzelWSAPI_Pusher = TzelWS_API_Pusher;

}  // namespace zel
