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
// Compression: enable Extensions.PerMessage_Deflate (or DeflateFrame) before
// activating; the offer, negotiation, compression and inflation are the
// connection's (zelWSConnection.h, zelWSCompression.h).
//
// Later steps of this component (kept as settings for now): heartbeat and
// watchdog timers, send queues, URL and session authentication, the load
// balancer.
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
#include "zel/core/zelWSOptions.h"
#include "zel/transport/zelIntercept.h"
#include "zel/transport/zelProxy.h"
#include "zel/transport/zelTCPClient.h"
#include "zel/transport/zelTLS.h"

namespace zel {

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

 protected:
  void FireConnect(TzelWSConnection* aConnection) override;
  void FireDisconnect(TzelWSConnection* aConnection, int aCode) override;
  /// What FireConnect / FireDisconnect do for the watchdog and heartbeat,
  /// for sessions whose events an attached API component takes.
  void DoAPIConnectBookkeeping() override;
  void DoAPIDisconnectBookkeeping() override;
  void ReportException(const TzelWSConnectionPtr& aConnection, const std::string& aText,
                       std::exception_ptr aException) noexcept override;

  /// Stops the read thread; waits for its end (pumping) unless it is inside
  /// a read round, which may be waiting for the caller.
  virtual void StopReadThread();
  void StopReading();

 private:
  void Activate();
  void Deactivate();
  void RetireTCPClient();
  void FreeRetired(bool aWait);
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
  int HandshakeTimeout() const;

  TzelWSSpecifications FSpecifications;

  mutable std::mutex FTCPLock;  // guards FTCPClient (the pointer) and FRetired
  std::unique_ptr<TzelIdTCPClient> FTCPClient;
  std::vector<std::unique_ptr<TzelIdTCPClient>> FRetired;  // clients whose read thread may still run

  mutable std::mutex FConnLock;  // guards FWSConnection
  std::shared_ptr<TzelWSConnectionClient> FWSConnection;

  TzelWSIntercepts FIntercepts;  // log file and throttle, kept across sessions

  std::atomic<bool> FReadingThread{false};
  std::atomic<bool> FConnecting{false};
  std::atomic<bool> FDisconnecting{false};
  std::atomic<bool> FThreadStart{false};
  std::atomic<bool> FWatchDogEnabled{false};
  std::atomic<int> FWatchDogAttempts{0};
  std::atomic<std::int64_t> FHandshakeStart{0};  // GetTicks() when the request was sent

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
};

}  // namespace zel
