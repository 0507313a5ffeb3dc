// The WebSocket client component.
//
// A program fills in the settings (or sets URL), assigns the event handlers
// and sets Active. Activation runs on the calling thread: TCP connect, TLS
// and proxy negotiation, then the upgrade request; it returns with the TCP
// connection up and the handshake under way. The TCP client's read thread
// then validates the server's reply and decodes frames; the events reach the
// handlers on the thread NotifyEvents names (see zelWSComponent.h):
//
//   OnBeforeConnect, OnHandshake, OnConnect, then OnMessage / OnBinary /
//   OnFragmented in arrival order, and exactly one OnDisconnect per session
//   on every path (user deactivation, server close, peer reset, protocol
//   error, failed handshake). OnError / OnException report failures; a
//   report that carries a connection ends that session.
//
// Public operations never throw: failures go to OnError / OnException.
//
// Threads: settings and handlers are set on one thread while the client is
// inactive. SetActive, Connect, Disconnect, Start and Stop may be called
// from any thread but not concurrently with each other (Start and Stop
// serialise through the component lock). WriteData, Ping and
// WriteAndWaitData may be called from any thread except that the waiting
// forms (Ping with a time-out, WriteAndWaitData) must not run on the read
// thread. Waits on the main thread keep pumping it (zelWaitFor), so a
// neSynchronous delivery never deadlocks against them.
//
// Deleting the client from one of its own event handlers is not supported.
//
// Heartbeat, watchdog and send queues: see zelWSHeartBeat.h and
// zelWSQueues.h.
//
// Compression: enable Extensions.PerMessage_Deflate (or DeflateFrame) before
// activating; the offer, negotiation, compression and inflation are the
// connection's (zelWSConnection.h, zelWSCompression.h).
//
// Authentication (token, session, URL) and the load balancer run before the
// TCP connect: see the operations below.
//
// The client's part of a session's life is one state (TzelWSClientState),
// moved only by ClientTransition; the connection's own state
// (TzelWSSessionState, zelWSConnection.h) tells handshake, open and closing:
//
//   csIdle --SetActive(true)--> csPreparing  (OnBeforeConnect, load
//     ^                            |   |      balancer, authentication)
//     |            token source    |   +------------------+
//     |            started         v                      v
//     +------ failure ------ csAwaitingToken --token--> csConnecting
//     |       deactivation                               |  (TCP, proxy, TLS;
//     |                                                  |   upgrade request)
//     +------------------ failure -----------------------+
//     |                                                  | TCP up
//     |                                                  v
//     +--- notification done --- csDisconnecting <--- csConnected
//                                (OnDisconnect runs)   transport gone
//
// Collaborators, one job and one lock each:
//   FSessions  (zelWSSessionOwner.h)  the TCP clients and the connection;
//   FKeepAlive (zelWSKeepAlive.h)     the heartbeat, time-out and watchdog
//                                     timers and the watchdog's counts;
//   the pre-connect steps (zelWSClientAuth.cpp): load balancer, session,
//   URL and token authentication, FTokenLock for the bound token source;
//   the Start / Stop threads, FThreadsLock.
// Lock order: the component lock (EnterCS: one activation or deactivation
// at a time) first; then at most one of FTokenLock, FSessions' lock,
// FKeepAlive's lock and FThreadsLock, which are never nested: each is held
// only to read or swap the fields it guards, and no user handler, no wait
// for another thread and no call into another component runs under it. The
// connection's locks and the TCP client's locks come after all of these.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zel/core/zelWSComponent.h"
#include "zel/core/zelWSConnection.h"
#include "zel/core/zelWSKeepAlive.h"
#include "zel/core/zelWSOptions.h"
#include "zel/core/zelWSSessionOwner.h"
#include "zel/core/zelWSTimer.h"
#include "zel/transport/zelIntercept.h"
#include "zel/transport/zelProxy.h"
#include "zel/transport/zelTCPClient.h"
#include "zel/transport/zelTLS.h"

namespace zel {

/// The client's part of a session's life (see the diagram above).
enum TzelWSClientState : std::uint8_t {
  csIdle,
  csPreparing,
  csAwaitingToken,
  csConnecting,
  csConnected,
  csDisconnecting
};

class TzelWSClient : public TzelWSComponent_Client {
 public:
  TzelWSClient();
  /// Deactivates first, waits (pumping) for the threads it started, then
  /// frees the TCP client; a parked connection is freed last.
  ~TzelWSClient() override;

  // --- Connection settings (set while inactive). ---
  std::string Host;                   ///< server host
  int Port = 80;                      ///< server port
  bool TLS = false;                   ///< use TLS (TLSOptions)
  int ConnectTimeout = 0;             ///< ms for the TCP connect; 0: the system's own
  int ReadTimeout = -1;               ///< ms a blocking read may take once begun; -1: no limit
  int WriteTimeout = 0;               ///< ms a write may wait for the socket; 0: no limit
  TzelIPVersion IPVersion = Id_IPv4;  ///< address family of the TCP connect
  bool UseNagle = true;               ///< false sets TCP_NODELAY
  TzelTCPKeepAlive TCPKeepAlive;      ///< TCP keep-alive probes
  TzelProxy_Options Proxy;            ///< HTTP CONNECT / SOCKS proxy (Enabled false)
  /// TLS settings. The server's certificate and host name are verified by
  /// default (VerifyCertificate true).
  TzelTLS_Options TLSOptions;
  TzelTLSEvents TLSEvents;  ///< OnSSLGetHandler, OnSSLAfterCreateHandler, OnSSLVerifyPeer
  TzelWSOptionsClient Options;
  TzelWSAuthenticationClient_Options Authentication;
  TzelWSExtensions Extensions;  ///< compression offered in the handshake (client mode)
  TzelWSHeartBeat_Options HeartBeat;
  TzelWSWatchDogClient_Options WatchDog;
  TzelWSQueueOptions QueueOptions;
  TzelWSLoadBalancerClient_Options LoadBalancer;
  TzelWSLogFile LogFile;    ///< traffic log file
  TzelWSThrottle Throttle;  ///< bandwidth limit per direction
  /// Plain-TCP mode (tcp:// and tcps:// URLs): where a message ends. Copied
  /// into each session's connection when it starts.
  TBytes TCPEndOfFrame;
  TzelTCPEndOfFrameScan TCPEndOfFrameScanBuffer = eofScanNone;
  /// Each received binary payload is copied into the connection's
  /// MsgBinaryReceived before OnBinary (received texts always go to
  /// MsgReceived, which WriteAndWaitData reads). A program that never reads
  /// MsgBinaryReceived and receives large binary messages may switch this
  /// off to save one copy of every payload.
  bool KeepBinaryReceived = true;
  /// The clock of time-outs and keep-alive checks (a manual one in tests).
  IzelClock* Clock = &zelSystemClock();

  /// The protocol variant; reading it forces Drafts.Hixie76 off.
  TzelWSSpecifications& Specifications() noexcept {
    FSpecifications.Drafts.Hixie76 = false;
    return FSpecifications;
  }
  void SetSpecifications(const TzelWSSpecifications& aValue) { FSpecifications = aValue; }

  /// Parses a URL: ws/wss/tcp/tcps (any other scheme: plain WebSocket) into
  /// Host, Port (443 for wss/tcps, else 80, unless given), TLS (wss, tcps),
  /// Specifications.RFC6455 (off for tcp/tcps) and Options.Parameters
  /// (path, "?" and query).
  void SetURL(const std::string& aURL) override;

  // --- Client events. ---
  std::function<void(TzelWSClient&)> OnBeforeConnect;
  std::function<void(TzelWSClient&, TzelWSConnection*, bool&)> OnBeforeHeartBeat;
  std::function<void(TzelWSClient&, bool&)> OnBeforeWatchDog;
  std::function<void(TzelWSClient&, const std::string&)> OnLoadBalancerError;

  // --- State. ---
  TzelWSClientState ClientState() const noexcept { return FState.load(std::memory_order_acquire); }
  /// True while the TCP connection is up (also during the handshake).
  bool Active() const;
  /// Connects (true) on the calling thread, or disconnects (false). Never
  /// throws; an activation while connected does nothing.
  void SetActive(bool aValue);
  /// The current session's connection; null between sessions.
  std::shared_ptr<TzelWSConnectionClient> Connection() const;
  /// The comma-separated names of the registered subprotocol components
  /// (offered in the handshake).
  std::string Protocol() const { return ProtocolNames(); }

  // --- Operations (never throw). ---

  /// SetActive(true), then waits up to aTimeout ms (pumping on the main
  /// thread) for the handshake: true once done; false on time-out, when
  /// the attempt ended, or at once for aTimeout <= 0.
  bool Connect(int aTimeout);
  /// SetActive(false), then waits up to aTimeout ms until no connection
  /// remains; false at once for aTimeout <= 0.
  bool Disconnect(int aTimeout);
  /// Activates / deactivates on a thread of its own; the caller does not
  /// wait.
  void Start();
  void Stop();
  /// Sends a ping (an empty text becomes the local time "yyyymmddhhnnsszzz").
  void Ping(std::string aText = {});
  /// Ping, then waits up to aTimeout ms for the matching pong.
  bool Ping(int aTimeout, std::string aText = {});
  void WriteData(std::string_view aText, std::size_t aSize = 0, TwsStreaming aStreaming = stmNone);
  void WriteData(TzelBytesView aData, std::size_t aSize = 0, TwsStreaming aStreaming = stmNone);
  /// Sends aText and returns the next received text message, or empty text
  /// after aTimeout ms.
  std::string WriteAndWaitData(std::string_view aText, int aTimeout);

  /// Set once Start has been used.
  bool ThreadStart() const noexcept { return FThreadStart.load(); }

  // --- Authentication and load balancer (zelWSClientAuth.cpp). Both run
  // on the activating thread, before the TCP connect:
  //   load balancer (LoadBalancer.Enabled): GetLoadBalancerBinding may
  //     replace Host, Port and TLS;
  //   authentication (Authentication.Enabled), the first enabled of:
  //     Token with a token source (Token.OAuth, else Token.JWT): the source
  //       is started and the activation ends; the connect follows when the
  //       token arrives (OnAuthTokenReady). Without a source the upgrade
  //       request carries "Authorization: AuthName AuthToken".
  //     Session: RequestSession; on success Options.Parameters becomes
  //       "/zel/auth/session/" + the session id.
  //     URL: Options.Parameters becomes "/zel/auth/url/" + User + "/" +
  //       Password.
  // User and Password are percent-encoded as path segments (RFC 3986) in
  // both paths. Those paths never reach the traffic log: its lines show
  // "/zel/auth/url/********" and "/zel/auth/session/********". ---

  /// GETs "http[s]://Host:Port/zel/req/auth/session/User/Password" and
  /// parses the reply (ParseSessionResponse). True when a session id came
  /// back. A failed request throws (the activation then fails with
  /// OnException and a nil connection).
  virtual bool RequestSession();
  /// The URL RequestSession asks.
  virtual std::string SessionURL() const;
  /// Splits aReply into lines (CR LF or LF). With more than two lines, line
  /// 1 becomes Authentication.Session.FID, line 2 FExtensions, line 3
  /// FProtocols, and the result is whether FID is not empty; with two lines
  /// or fewer nothing is stored and the result is false.
  virtual bool ParseSessionResponse(const std::string& aReply);
  /// The token source's token event: an empty token goes to
  /// OnAuthTokenFailed("OAuth Error", "Token is empty"); otherwise the token
  /// is stored in Authentication.Token (AuthName := aTokenType, AuthToken :=
  /// aToken) and, while the activation waits for it, the TCP connect runs
  /// now on this thread.
  virtual void OnAuthTokenReady(const std::string& aTokenType, const std::string& aToken,
                                const std::string& aData);
  /// The token source's error event: OnException with a nil connection and
  /// the text aError + " " + aErrorDescription (trimmed); no connect.
  virtual void OnAuthTokenFailed(const std::string& aError, const std::string& aErrorDescription,
                                 const std::string& aData);
  /// Asks the load balancer ("http[s]://LoadBalancer.Host:Port/
  /// zel@lb@client@get@binding", https when TLS) for a binding {"host",
  /// "port", "ssl"}; any failure of that (request, JSON, a missing member,
  /// a port or ssl value that does not convert) goes to OnLoadBalancerError
  /// and leaves Host, Port and TLS as they were. Without a binding, up to 10
  /// random picks from LoadBalancer.Servers: the first entry of the form
  /// scheme:host:port (split at ":"; "wss" selects TLS, "/" removed from
  /// the host) is used; a port that is not a number throws (activation
  /// failure). True when Host, Port and TLS were replaced.
  virtual bool GetLoadBalancerBinding();

 protected:
  void FireConnect(TzelWSConnection* aConnection) override;
  void FireDisconnect(TzelWSConnection* aConnection, int aCode) override;
  /// What FireConnect / FireDisconnect do for the watchdog and heartbeat,
  /// for sessions whose events an attached API component takes.
  void DoAPIConnectBookkeeping() override;
  void DoAPIDisconnectBookkeeping() override;
  void ReportException(const TzelWSConnectionPtr& aConnection, const std::string& aText,
                       std::exception_ptr aException) noexcept override;

  // --- Heartbeat and watchdog (zelWSHeartBeat.cpp). ---
  virtual void StartHeartBeat();
  virtual void StopHeartBeat();
  virtual void StartHeartBeatTimeout();
  virtual void StopHeartBeatTimeout();
  virtual void StartWatchDog();
  virtual void StopWatchDog();
  virtual void OnHeartBeatTimer();
  virtual void OnHeartBeatTimeoutTimer();
  virtual void OnWatchDogTimer();
  virtual void OnTimerException(std::exception_ptr aException);
  /// Whether an attached subprotocol or API component sent its own
  /// keep-alive instead of the heartbeat ping.
  virtual bool ProtocolHeartBeat(const TzelWSConnection& aConnection);
  /// Stops the watchdog and frees every timer, waiting (pumping) for a
  /// handler still running on a timer thread. The destructor of the most
  /// derived class calls it first, so no timer thread is inside the client
  /// while its parts are torn down.
  void FreeTimers() noexcept;
  /// Ends everything that calls back into the client: timers, Start/Stop
  /// threads, the session, the token source binding and the read threads
  /// (waiting, pumping, for each). The destructor of the most derived class
  /// calls it first, so no thread makes a virtual call into the client
  /// while its destructors run. Calling it again does nothing more.
  void Shutdown() noexcept;

  /// The one-shot GET of the session and binding requests (zelWSHTTPGet.h)
  /// with the client's proxy, TLS options, IP version and connect time-out,
  /// 10 s of read time-out and the library's User-Agent. Returns the body.
  virtual std::string HTTPGet(const std::string& aURL);

  /// Stops the read thread; waits for its end (pumping) unless it is inside
  /// a read round, which may be waiting for the caller.
  virtual void StopReadThread();
  void StopReading();

 private:
  void Activate();
  void Deactivate();
  TzelWSConnectionPtr ConnectionOf(const TzelIdTCPClient& aTCP) const;
  void DisconnectNotification(const TzelIdTCPClient& aTCP);
  void OnTCPConnected(TzelIdTCPClient& aTCP);
  void OnTCPStatus(TzelIdTCPClient& aTCP, TzelStatus aStatus);
  void OnTCPThread(TzelIdTCPClient& aTCP);
  void OnTCPRead(TzelIdTCPClient& aTCP);
  void OnTCPReadException(TzelIdTCPClient& aTCP, const std::exception_ptr& aError);
  void OnClientMessageEvent(TzelWSConnection& aConnection, std::string_view aText);
  void OnClientBinaryEvent(TzelWSConnection& aConnection, TzelBytesView aData);
  void OnClientFragmentedEvent(TzelWSConnection& aConnection, TzelBytesView aData, TOpcode aOpCode,
                               bool aContinuation);
  void OnClientEnabledEvent(TzelWSConnection& aConnection);
  void OnClientHandshakeEvent(TzelWSConnection& aConnection, std::vector<std::string>& aHeaders);
  void OnClientBeforeDisconnectEvent(TzelWSConnection& aConnection);
  void StartClientThread(bool aActivate);
  // Authentication step; false when the activation waits for a token.
  bool Authenticate();
  // Connects the prepared TCP client (activation, or a token's arrival).
  void ConnectTCP(TzelIdTCPClient& aTCP);
  // Cancels a wait for a token and unbinds the token source; aStopOAuth:
  // also stops the OAuth source (deactivation).
  void StopTokenSource(bool aStopOAuth) noexcept;
  // aChain with the authentication path mask in front of the traffic log.
  TzelIdConnectionIntercept* WithAuthPathMask(TzelIdConnectionIntercept* aChain);
  int HandshakeTimeout() const;
  // Moves the state from one of aFrom (a bit per state, 1 << state) to aTo;
  // false when it was elsewhere. The only writer of FState.
  bool ClientTransition(unsigned aFrom, TzelWSClientState aTo) noexcept;

  TzelWSSpecifications FSpecifications;

  TzelWSSessionOwner FSessions;  // the TCP clients and the session's connection
  TzelWSKeepAlive FKeepAlive;    // heartbeat, time-out and watchdog timers

  TzelWSIntercepts FIntercepts;  // log file and throttle, kept across sessions
  // Hides authentication paths from the traffic log (in front of the log).
  std::unique_ptr<TzelIdConnectionIntercept> FAuthPathMask;

  std::mutex FTokenLock;                    // guards FTokenSource
  IzelTokenSource* FTokenSource = nullptr;  // the source bound to this client

  std::atomic<TzelWSClientState> FState{csIdle};
  // A read round is running (not a state of the session: a handler may
  // deactivate from inside one, see StopReadThread).
  std::atomic<bool> FReadingThread{false};
  std::atomic<bool> FThreadStart{false};

  void FreeHeartBeatTimers(bool aWait = false);
  std::atomic<std::int64_t> FHandshakeStart{0};  // Clock->Ticks() when the request was sent

  struct TClientThread {
    std::thread Thread;
    std::atomic<bool> Done{false};
  };
  std::mutex FThreadsLock;
  std::vector<std::unique_ptr<TClientThread>> FClientThreads;
};

/// The published client component.
class TzelWebSocketClient : public TzelWSClient {
 public:
  using TzelWSClient::TzelWSClient;
  ~TzelWebSocketClient() override { Shutdown(); }
};

}  // namespace zel
