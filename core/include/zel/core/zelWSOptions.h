// Option groups of the WebSocket client and of its connections.
//
// Each group is a plain value: assigning one group to another copies every
// field. The client copies its groups into each new connection, so changing
// a group affects the next session, not the running one.
//
// Thread safety: set the groups while the client is inactive; the running
// session works on its own copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zel/core/zelTokenSource.h"
#include "zel/core/zelWSHandshake.h"
#include "zel/core/zelWSTypes.h"

namespace zel {

/// Client options (property Options of the client).
class TzelWSOptionsClient {
 public:
  /// Send a close frame (code 1000) when the user deactivates the client,
  /// and one carrying the error's code when this side fails the connection.
  /// A close frame from the server is always answered, whatever this says.
  bool CleanDisconnect = false;
  /// How fragmented data messages are delivered (OnMessage / OnBinary /
  /// OnFragmented).
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  /// Origin request header; the host name when empty.
  std::string Origin;
  /// Also report the orderly-close exception of a peer that closed the TCP
  /// connection (OnException "Connection Closed Gracefully."), and report
  /// protocol errors of the reader (OnException with the error's text).
  bool RaiseDisconnectExceptions = true;
  /// Check received text messages and close reasons for well-formed UTF-8
  /// (close code 1007). When off, ill-formed bytes reach OnMessage as U+FFFD.
  bool ValidateUTF8 = false;
  /// Largest received message in bytes; a larger one fails the connection
  /// with close code 1009 before its payload is buffered. 0: no limit.
  std::uint64_t MaxMessageSize = 64ull * 1024 * 1024;

  /// Request path and query of the handshake, always starting with "/"
  /// (a stored value without one reads back with it; empty reads "/").
  std::string Parameters() const { return NormalizeParameters(FParameters); }
  void SetParameters(std::string aValue) { FParameters = NormalizeParameters(aValue); }

 private:
  std::string FParameters = "/";
};

/// Authentication settings (property Authentication). Basic and token
/// credentials go into the upgrade request. When Enabled, the first of
/// Token, Session and URL that is enabled also acts before the connect (see
/// zelWebSocketClient.h): Token with a token source waits for its token;
/// Session asks the server for a session and connects on its path; URL
/// connects on a path holding User and Password.
struct TzelWSAuthenticationClient_Options {
  bool Enabled = false;
  std::string User;
  std::string Password;
  struct {
    bool Enabled = true;
  } URL;
  struct {
    bool Enabled = false;
    std::string FID;          ///< last session reply: session id
    std::string FExtensions;  ///< last session reply: extensions
    std::string FProtocols;   ///< last session reply: subprotocols
  } Session;
  struct {
    bool Enabled = false;
  } Basic;
  struct {
    bool Enabled = false;
    std::string AuthName = "Bearer";
    std::string AuthToken;
    /// Token sources (not owned; they must outlive the client's use of
    /// them). OAuth is used when both are set.
    IzelTokenSource* OAuth = nullptr;
    IzelTokenSource* JWT = nullptr;
  } Token;
};

/// Protocol variant (property Specifications). With RFC6455 off the client
/// speaks plain TCP: no handshake, no frames. The Hixie-76 draft is never
/// used by the client; RFC8441 (WebSocket over HTTP/2) falls back to the
/// HTTP/1.1 upgrade.
struct TzelWSSpecifications {
  bool RFC6455 = true;
  bool RFC8441 = false;
  struct {
    bool Hixie76 = false;
  } Drafts;
};

/// Heartbeat settings (property HeartBeat; seconds). When Enabled, a ping
/// (or the attached component's own keep-alive) goes out every Interval
/// seconds; with Timeout >= 1 a session whose pings stay unanswered for
/// Timeout seconds ends with OnException "HeartBeat Timeout exceeded."
/// (see zelWSHeartBeat.h).
struct TzelWSHeartBeat_Options {
  bool Enabled = false;
  int Interval = 300;
  int Timeout = 0;  ///< 0: no time-out check
};

/// Watchdog settings (property WatchDog; seconds). When Enabled, the client
/// tries to connect again every Interval seconds after an unexpected
/// disconnect or a failed activation, at most Attempts times (0: no limit)
/// until a connect succeeds. Active := false stops it.
struct TzelWSWatchDogClient_Options {
  bool Enabled = false;
  int Interval = 10;
  int Attempts = 0;
};

/// Level of a send queue: qmNone sends on the writer's thread at once; the
/// other levels queue the write for the read thread, which sends level 0
/// first, then level 1, then level 2.
enum TwsQueueMsgLevels { qmNone, qmLevel0, qmLevel1, qmLevel2 };

/// One kind of write and the queue it goes to.
struct TzelWSQueue {
  TwsQueueMsgLevels Level = qmNone;
};

/// Send queue settings (property QueueOptions): text writes, binary writes
/// and pings, each with its level. All qmNone (the default): every write
/// goes out at once on the writer's thread.
struct TzelWSQueueClient_Options {
  TzelWSQueue Text, Binary, Ping;

  /// At least one kind is queued.
  bool Any() const noexcept { return Text.Level != qmNone || Binary.Level != qmNone || Ping.Level != qmNone; }
};
using TzelWSQueueOptions = TzelWSQueueClient_Options;

/// Load balancer settings (property LoadBalancer). When Enabled, each
/// activation first asks the load balancer at Host:Port which server to use,
/// then, when it cannot be asked, picks one of Servers.
struct TzelWSLoadBalancerClient_Options {
  bool Enabled = false;
  std::string Host;  ///< load balancer host
  int Port = 0;      ///< load balancer port
  /// Fall-back servers, one per entry, each "scheme://host:port" ("wss"
  /// selects TLS).
  std::vector<std::string> Servers;
};

}  // namespace zel
