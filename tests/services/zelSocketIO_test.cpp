// The Socket.IO component: its URLs and handshake parsing on fixtures, then
// whole sessions against the socket.io 4 server of tools/peers.sh
// (tools/peers/sio_server.js) over Engine.IO protocols 4 and 3, with and
// without the polling handshake.
#include "zel/services/zelSocketIO.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "support/zelEndableClient.h"
#include "support/zelPeers.h"
#include "support/zelScriptedServer.h"
#include "support/zelWaitUntil.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {
namespace {

// Wait limit for WaitUntil and EmitAndWait in the live tests.
constexpr int kWait = 15000;

// ---------------------------------------------------------------------------
// Settings, URLs and the handshake reply

TEST(SocketIOOptions, ParametersAndNamespaceAreNormalised) {
  struct TCase {
    std::string Given, Read;
  };
  // SetParameters removes leading "/", "?" or "&" and a trailing "/". Parameters returns the rest
  // with a leading "&", ready to append. Empty input and a lone separator read as empty.
  const std::vector<TCase> cases = {
      {"/?a=1/", "&a=1"}, {"?a=1", "&a=1"}, {"a=1&b=2", "&a=1&b=2"},
      {"&a=1", "&a=1"},   {"/a=1", "&a=1"}, {"", ""},
      {"/", ""},          {"?", ""},
  };
  for (const auto& c : cases) {
    TzelWSSocketIO_Options o;
    o.SetParameters(c.Given);
    EXPECT_EQ(o.Parameters(), c.Read) << c.Given;
  }
  TzelWSSocketIO_Options o;
  // A namespace starts empty; one without a leading slash is given one.
  EXPECT_EQ(o.Namespace(), "");
  o.SetNamespace("admin");
  EXPECT_EQ(o.Namespace(), "/admin");
  o.SetNamespace("/chat");
  EXPECT_EQ(o.Namespace(), "/chat");
}

TEST(SocketIOURLs, HandShakeURLOfEachAPI) {
  TzelWSAPI_SocketIO sio;
  // A fixed timestamp lets the URLs be compared exactly; every API after ioAPI0 appends "-0" to
  // it.
  const std::int64_t t = 1700000000;
  struct TCase {
    TwsSocketIOAPI API;
    bool Timestamp;
    std::string Path;
    bool TLS;
    std::string URL;
  };
  // ioAPI0 uses the /socket.io/1 form and adds t only when HandShakeTimestamp is set. In these
  // URLs ioAPI1 and ioAPI2 ask for EIO=2 and ioAPI3 for EIO=4. Path follows /socket.io, and TLS
  // selects https.
  const std::vector<TCase> cases = {
      {ioAPI0, true, "", false, "http://h:81/socket.io/1/?t=1700000000"},
      {ioAPI0, false, "", false, "http://h:81/socket.io/1"},
      {ioAPI1, true, "", false, "http://h:81/socket.io/?EIO=2&transport=polling&b64=true&t=1700000000-0"},
      {ioAPI2, true, "/p", true, "https://h:81/socket.io/p/?EIO=2&transport=polling&b64=true&t=1700000000-0"},
      {ioAPI3, true, "", false, "http://h:81/socket.io/?EIO=4&transport=polling&b64=true&t=1700000000-0"},
  };
  for (const auto& c : cases) {
    sio.SocketIO.API = c.API;
    sio.SocketIO.HandShakeTimestamp = c.Timestamp;
    sio.SocketIO.Path = c.Path;
    EXPECT_EQ(sio.HandShakeURL("h", 81, c.TLS, t), c.URL);
  }
  // A custom URL replaces the whole built URL.
  sio.SocketIO.HandShakeCustomURL = "http://other/x";
  EXPECT_EQ(sio.HandShakeURL("h", 81, false, t), "http://other/x");
  sio.SocketIO.HandShakeCustomURL.clear();
  sio.SocketIO.Path.clear();
  sio.SocketIO.API = ioAPI3;
  // An IPv6 literal host is put in brackets.
  EXPECT_EQ(sio.HandShakeURL("::1", 81, false, t),
            "http://[::1]:81/socket.io/?EIO=4&transport=polling&b64=true&t=1700000000-0");
}

TEST(SocketIOURLs, WebSocketURLOfEachAPI) {
  TzelWSAPI_SocketIO sio;
  sio.SocketIO.API = ioAPI0;
  // ioAPI0 puts the session id in the path.
  EXPECT_EQ(sio.WebSocketURL("h", 81, false, "abc"), "ws://h:81/socket.io/1/websocket/abc");

  sio.SocketIO.API = ioAPI3;
  // TLS selects wss, and the session id goes in the sid query value.
  EXPECT_EQ(sio.WebSocketURL("h", 81, true, "S1"), "wss://h:81/socket.io/?EIO=4&transport=websocket&sid=S1");
  sio.SocketIO.API = ioAPI2;
  sio.SocketIO.Path = "/p";
  sio.SocketIO.Base64 = true;
  sio.SocketIO.SetParameters("/?a=1/");
  // b64=true follows the sid, then the normalised parameters.
  EXPECT_EQ(sio.WebSocketURL("h", 81, false, "S1"),
            "ws://h:81/socket.io/p/?EIO=2&transport=websocket&sid=S1&b64=true&a=1");
  // Without the polling handshake there is no session id yet.
  sio.SocketIO.Polling = false;
  EXPECT_EQ(sio.WebSocketURL("h", 81, false, ""),
            "ws://h:81/socket.io/p/?EIO=2&transport=websocket&b64=true&a=1");

  // The server's session id stays one query value.
  sio.SocketIO = {};
  // Percent-encoding the id keeps "&", "=", space and CR LF from adding parameters or breaking the
  // request line.
  EXPECT_EQ(sio.WebSocketURL("h", 81, false, "a&b=c d\r\nX"),
            "ws://h:81/socket.io/?EIO=4&transport=websocket&sid=a%26b%3Dc%20d%0D%0AX");
  // EncodeParameters escapes what a URL cannot carry and keeps its shape.
  sio.SocketIO.EncodeParameters = true;
  sio.SocketIO.SetParameters("name=a b|\xC3\xA9");
  // Space, "|" and the UTF-8 bytes are percent-encoded, while "=" is kept, so the parameter stays
  // name=value.
  EXPECT_EQ(sio.WebSocketURL("h", 81, false, "S"),
            "ws://h:81/socket.io/?EIO=4&transport=websocket&sid=S&name=a%20b%7C%C3%A9");
}

TEST(SocketIOHandShake, ParsesTheFirstOpenPacketOfEachProtocol) {
  const std::string open =
      R"(0{"sid":"SID1","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})";
  struct TCase {
    TwsSocketIOAPI API;
    std::string Body;
    bool Ok;
  };
  // ioAPI3 reads the protocol 4 open packet, type 0 followed by JSON, up to the first record
  // separator; ioAPI1 and ioAPI2 read the length-prefixed protocol 3 payload. The handshake fails
  // when websocket is not offered as an upgrade, when the first packet is not an open packet, or
  // on an error object.
  const std::vector<TCase> cases = {
      {ioAPI3, open, true},
      // Several packets in one reply: the open packet is read alone.
      {ioAPI3,
       open + "\x1e"
              "40\x1e"
              R"(42["x",{"y":1}])",
       true},
      {ioAPI2, EncodeEIOPayloadV3(open) + "2:40", true},
      {ioAPI1, EncodeEIOPayloadV3(open), true},
      // No upgrade to a WebSocket offered.
      {ioAPI3, R"(0{"sid":"SID1","upgrades":[],"pingInterval":25000,"pingTimeout":20000})", false},
      {ioAPI3, "40\x1e" + open, false},
      {ioAPI3, R"({"code":5,"message":"Unsupported protocol version websocket"})", false},
  };
  for (const auto& c : cases) {
    // A new component for each case, so nothing read by an earlier case carries over.
    TzelWSAPI_SocketIO sio;
    sio.SocketIO.API = c.API;
    ASSERT_EQ(sio.ParseHandShake(c.Body), c.Ok) << c.Body;
    if (!c.Ok) continue;
    EXPECT_EQ(sio.SessionId(), "SID1");
    EXPECT_EQ(sio.PingInterval(), 25000);
    EXPECT_EQ(sio.PingTimeout(), 20000);
  }
  TzelWSAPI_SocketIO legacy;
  legacy.SocketIO.API = ioAPI0;
  // The legacy reply is colon-separated: id, two numbers, then the transports. The numbers are
  // kept as given (60, not scaled).
  ASSERT_TRUE(legacy.ParseHandShake("abc:60:60:websocket,flashsocket"));
  EXPECT_EQ(legacy.SessionId(), "abc");
  EXPECT_EQ(legacy.PingInterval(), 60);
  EXPECT_EQ(legacy.PingTimeout(), 60);
  // Without websocket among the transports the legacy handshake fails.
  EXPECT_FALSE(legacy.ParseHandShake("abc:60:60:xhr-polling"));
}

// ---------------------------------------------------------------------------
// Sessions against the real server

// A thread-safe record of what the handlers saw.
class TSeen {
 public:
  void Add(std::string aText) {
    std::lock_guard<std::mutex> g(FLock);
    FItems.push_back(std::move(aText));
  }
  bool Has(const std::string& aText) const {
    std::lock_guard<std::mutex> g(FLock);
    for (const auto& s : FItems)
      if (s == aText) return true;
    return false;
  }
  // The first item starting with aPrefix, without it; empty when none.
  std::string After(const std::string& aPrefix) const {
    std::lock_guard<std::mutex> g(FLock);
    for (const auto& s : FItems)
      if (s.rfind(aPrefix, 0) == 0) return s.substr(aPrefix.size());
    return {};
  }
  std::string Dump() const {
    std::lock_guard<std::mutex> g(FLock);
    std::string out;
    for (const auto& s : FItems) out += s + "\n";
    return out;
  }

 private:
  // Mutable, so the const readers can lock it.
  mutable std::mutex FLock;
  std::vector<std::string> FItems;
};

// A client and a Socket.IO component whose handlers record each event in Seen as prefixed text:
// "raw:", "error:", "exception:", "connect:", "event:" and so on.
class SocketIOSession {
 public:
  SocketIOSession(int aPortOffset, TwsSocketIOAPI aAPI, bool aPolling) {
    Client.SetNotifyEvents(neNoSync);
    Client.Host = "127.0.0.1";
    // aPortOffset picks the peer server. In these tests 0 is the main server, 1 the TLS one, 2 the
    // one that pings every 300 ms, and 3 the one whose reply offers no websocket upgrade.
    Client.Port = zelPeerPort("SIO_PORT") + aPortOffset;
    Client.OnException = [this](TzelWSConnection*, const std::exception& e) {
      Seen.Add(std::string("exception:") + e.what());
    };
    Client.OnError = [this](TzelWSConnection*, const std::string& aText) { Seen.Add("error:" + aText); };
    Client.OnDisconnect = [this](TzelWSConnection*, int) { Seen.Add("disconnect"); };
    Client.OnMessage = [this](TzelWSConnection*, std::string_view aText) {
      Seen.Add("raw:" + std::string(aText));
    };
    SIO.SocketIO.API = aAPI;
    SIO.SocketIO.Polling = aPolling;
    SIO.OnAfterConnect = [this](TzelWS_API_SocketIO&, TzelWSConnection*) { Seen.Add("after-connect"); };
    SIO.OnSocketIOConnect = [this](TzelWS_API_SocketIO&, const std::string& aNs, const std::string&) {
      Seen.Add("connect:" + aNs);
    };
    SIO.OnSocketIOError = [this](TzelWS_API_SocketIO&, const std::string& aNs, const std::string& aMessage) {
      Seen.Add("sio-error:" + aNs + ":" + aMessage);
    };
    SIO.OnSocketIODisconnect = [this](TzelWS_API_SocketIO&, const std::string& aNs) {
      Seen.Add("sio-disconnect:" + aNs);
    };
    SIO.OnSocketIOEvent = [this](TzelWS_API_SocketIO& aSIO, const std::string& aNs, const std::string& aEvent,
                                 const std::string& aArgs, std::int64_t aId) {
      Seen.Add("event:" + aNs + ":" + aEvent + ":" + aArgs);
      // Answers "question" events that carry an ack id (zero or more) with ["yes",42]; a negative
      // id means no ack was asked for.
      if (aEvent == "question" && aId >= 0) aSIO.Ack(aId, R"(["yes",42])");
    };
  }
  ~SocketIOSession() {
    // Client events are ended first, then the component is detached from the client.
    Client.EndEvents();
    SIO.SetClient(nullptr);
  }

  // Activates and waits until the namespace was accepted.
  bool Join(const std::string& aNamespace = "/") {
    // The component is attached just before activation, so the handshake runs through it. Returns
    // true once connect is seen for that namespace, or false after kWait.
    SIO.SetClient(&Client);
    Client.SetActive(true);
    return test::WaitUntil([&] { return Seen.Has("connect:" + aNamespace); }, kWait);
  }

  TzelEndableClient Client;
  TzelWSAPI_SocketIO SIO;
  TSeen Seen;
};

// (API, polling handshake)
class SocketIOLive : public ::testing::TestWithParam<std::tuple<TwsSocketIOAPI, bool>> {
 protected:
  TwsSocketIOAPI API() const { return std::get<0>(GetParam()); }
  bool Polling() const { return std::get<1>(GetParam()); }
};

TEST_P(SocketIOLive, EventsAndAcknowledgements) {
  SocketIOSession s(0, API(), Polling());
  ASSERT_TRUE(s.Join()) << s.Seen.Dump();
  EXPECT_TRUE(s.Seen.Has("after-connect"));
  if (Polling()) {
    // A session id exists only after the polling handshake.
    EXPECT_FALSE(s.SIO.SessionId().empty());
  }

  // Every JSON type, in the form the server writes it back.
  const std::string args =
      "[\"s \\\"q\\\" \xC3\xA9\",1,-2.5,true,false,null,{\"a\":[1,\"x\"],\"b\":{}},[],\"\"]";
  const std::string event = "echo \"\xC3\xA9\"";
  ASSERT_TRUE(s.SIO.Emit(event, args));
  ASSERT_TRUE(test::WaitUntil([&] { return s.Seen.Has("event:/:" + event + ":" + args); }, kWait))
      << s.Seen.Dump();

  // An ack waited for, and one delivered to a callback.
  std::string reply;
  // The server's ack for "sum" returns its arguments unchanged.
  ASSERT_TRUE(s.SIO.EmitAndWait("sum", R"([1,{"k":"v"}])", kWait, reply)) << s.Seen.Dump();
  EXPECT_EQ(reply, R"([1,{"k":"v"}])");
  std::atomic<bool> acked{false};
  std::string callbackArgs;
  std::mutex lock;
  // Emit with a callback returns an ack id of zero or more. The callback may run on another
  // thread, hence the lock and the atomic flag.
  ASSERT_GE(s.SIO.Emit("again", "[]",
                       [&](const std::string& aArgs) {
                         std::lock_guard<std::mutex> g(lock);
                         callbackArgs = aArgs;
                         acked = true;
                       }),
            0);
  ASSERT_TRUE(test::WaitUntil([&] { return acked.load(); }, kWait));
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(callbackArgs, "[]");
  }

  // The server asks for an ack: the handler answers with Ack, the server
  // sends the answer back as "answer".
  ASSERT_TRUE(s.SIO.Emit("ask", R"(["q"])"));
  ASSERT_TRUE(test::WaitUntil([&] { return s.Seen.Has(R"(event:/:answer:["yes",42])"); }, kWait))
      << s.Seen.Dump();

  // A broadcast reaches its sender too; raw messages still reach OnMessage.
  ASSERT_TRUE(s.SIO.Emit("broadcast", R"(["all"])"));
  ASSERT_TRUE(test::WaitUntil([&] { return s.Seen.Has(R"(event:/:broadcast:["all"])"); }, kWait));
  // The raw text of the broadcast packet: type 42 followed by the JSON array.
  EXPECT_TRUE(s.Seen.Has(R"(raw:42["broadcast","all"])"));
}

TEST_P(SocketIOLive, NamespaceJoinedWithTokenAndRefused) {
  {
    SocketIOSession s(0, API(), Polling());
    // ioAPI3 sends the token as a separate Auth object, while the older protocols carry it as a
    // query on the namespace.
    if (API() == ioAPI3) {
      s.SIO.SocketIO.SetNamespace("admin");
      s.SIO.SocketIO.Auth = R"({"token":"secret"})";
    } else {
      s.SIO.SocketIO.SetNamespace("/admin?token=secret");
    }
    // The connect event names the namespace without its query.
    ASSERT_TRUE(s.Join("/admin")) << s.Seen.Dump();
    std::string reply;
    ASSERT_TRUE(s.SIO.EmitAndWait("who", R"(["admin"])", kWait, reply));
    EXPECT_EQ(reply, R"(["admin"])");
    // The ack's raw message reaches OnMessage too (after EmitAndWait may
    // have returned: the ack completes the wait before the event is raised).
    EXPECT_TRUE(test::WaitUntil([&] { return !s.Seen.After("raw:43/admin,").empty(); }, kWait))
        << s.Seen.Dump();
  }
  struct TCase {
    std::string Namespace, Auth, Error;
  };
  // Each refusal arrives as an error event that names the namespace and gives the server's
  // message.
  const std::vector<TCase> refusals = {
      {"/admin", R"({"token":"wrong"})", "sio-error:/admin:Not authorized"},
      {"/nope", "", "sio-error:/nope:Invalid namespace"},
  };
  for (const auto& c : refusals) {
    SocketIOSession s(0, API(), Polling());
    if (API() == ioAPI3) {
      s.SIO.SocketIO.SetNamespace(c.Namespace);
      s.SIO.SocketIO.Auth = c.Auth;
    } else {
      s.SIO.SocketIO.SetNamespace(c.Namespace + (c.Auth.empty() ? "" : "?token=wrong"));
    }
    // Attaches and activates directly rather than through Join, since no connect event will come.
    s.SIO.SetClient(&s.Client);
    s.Client.SetActive(true);
    EXPECT_TRUE(test::WaitUntil([&] { return s.Seen.Has(c.Error); }, kWait)) << s.Seen.Dump();
  }
}

TEST_P(SocketIOLive, ServerSideDisconnect) {
  SocketIOSession s(0, API(), Polling());
  ASSERT_TRUE(s.Join()) << s.Seen.Dump();
  // disconnect-me makes the server end the socket, which raises both the namespace disconnect and
  // the transport disconnect.
  ASSERT_TRUE(s.SIO.Emit("disconnect-me"));
  EXPECT_TRUE(
      test::WaitUntil([&] { return s.Seen.Has("sio-disconnect:/") && s.Seen.Has("disconnect"); }, kWait))
      << s.Seen.Dump();
}

INSTANTIATE_TEST_SUITE_P(Protocols, SocketIOLive,
                         ::testing::Values(std::make_tuple(ioAPI3, true), std::make_tuple(ioAPI3, false),
                                           std::make_tuple(ioAPI2, true), std::make_tuple(ioAPI2, false)),
                         [](const auto& aInfo) {
                           // Each case is named after its protocol, with ioAPI3 as EIO4 and the
                           // rest as EIO3, followed by whether the polling handshake is used.
                           return std::string(std::get<0>(aInfo.param) == ioAPI3 ? "EIO4" : "EIO3") +
                                  (std::get<1>(aInfo.param) ? "Polling" : "WebSocketOnly");
                         });

TEST(SocketIOLiveHandShake, RequestHeadersReachTheServer) {
  for (TwsSocketIOAPI api : {ioAPI3, ioAPI2}) {
    SocketIOSession s(0, api, true);
    s.SIO.SocketIO.UserAgent = "zel-sio-test";
    // Adds a header to the polling handshake request. The server's "headers" ack returns the
    // request headers with lower-case names.
    s.SIO.OnHTTPRequest = [](TzelWS_API_SocketIO&, TzelSocketIOHTTPRequest& aRequest) {
      aRequest.Headers.push_back("X-Zel-Test: hello");
    };
    ASSERT_TRUE(s.Join()) << s.Seen.Dump();
    std::string reply;
    ASSERT_TRUE(s.SIO.EmitAndWait("headers", "", kWait, reply));
    EXPECT_NE(reply.find(R"("x-zel-test":"hello")"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("user-agent":"zel-sio-test")"), std::string::npos) << reply;
  }
}

TEST(SocketIOLiveHandShake, ReplyWithoutWebSocketFails) {
  // The server on offset 3 offers no websocket upgrade. The handshake raises an exception, and the
  // client ends inactive with no connection.
  SocketIOSession s(3, ioAPI3, true);
  s.SIO.SetClient(&s.Client);
  s.Client.SetActive(true);
  ASSERT_TRUE(test::WaitUntil([&] { return !s.Seen.After("exception:").empty(); }, kWait));
  EXPECT_EQ(s.Seen.After("exception:"), "Unable to Get Session Id from socket.io server");
  EXPECT_FALSE(s.Client.Active());
  EXPECT_EQ(s.Client.Connection(), nullptr);
}

TEST(SocketIOLiveHandShake, OverTLSWithTheTestCA) {
  SocketIOSession s(1, ioAPI3, true);
  s.Client.TLS = true;
  s.Client.TLSOptions.RootCertFile = zelPeerEnv("TLS_CA");
  ASSERT_TRUE(s.Join()) << s.Seen.Dump();
  std::string reply;
  ASSERT_TRUE(s.SIO.EmitAndWait("tls", R"(["over tls"])", kWait, reply));
  EXPECT_EQ(reply, R"(["over tls"])");
}

TEST(SocketIOLiveHandShake, HandShakeGoesThroughTheClientsProxy) {
  // An HTTP CONNECT proxy of our own that relays to the server and records
  // each tunnel's request line: the polling handshake and the WebSocket
  // both take it.
  std::mutex lock;
  std::vector<std::string> requests;
  // Handles each tunnel: reads the CONNECT head, records its first line, connects upstream to the
  // requested port, answers 200, then relays bytes both ways until one side ends.
  TzelScriptedServer proxy([&](int aSocket, int, TzelScriptedServer& aServer) {
    const std::string head = TzelScriptedServer::ReadUntil(aSocket, "\r\n\r\n");
    {
      std::lock_guard<std::mutex> g(lock);
      requests.push_back(head.substr(0, head.find("\r\n")));
    }
    const std::size_t colon = head.find(':', head.find(' '));
    const int upstream = zelLoopbackConnect(static_cast<std::uint16_t>(std::stoi(head.substr(colon + 1))));
    TzelScriptedServer::SendAll(aSocket, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd fds[2] = {{aSocket, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[16384];
    while (!aServer.Stopping() && ::poll(fds, 2, -1) > 0) {
      // The client side is read first whenever it has data or was hung up; otherwise the upstream
      // side is read. There is one recv per poll round.
      const int from = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ? 0 : 1;
      const ssize_t n = ::recv(fds[from].fd, buffer, sizeof buffer, 0);
      // End of stream or an error on either side ends the tunnel.
      if (n <= 0) break;
      TzelScriptedServer::SendAll(fds[1 - from].fd, buffer, static_cast<std::size_t>(n));
    }
    ::close(upstream);
  });
  SocketIOSession s(0, ioAPI3, true);
  s.Client.Proxy.Enabled = true;
  s.Client.Proxy.ProxyType = pxyHTTP;
  s.Client.Proxy.Host = "127.0.0.1";
  s.Client.Proxy.Port = proxy.Port();
  ASSERT_TRUE(s.Join()) << s.Seen.Dump();
  // (The two sides write different HTTP versions after the target.)
  const std::string target = "CONNECT 127.0.0.1:" + std::to_string(zelPeerPort("SIO_PORT")) + " HTTP/1.";
  std::lock_guard<std::mutex> g(lock);
  // Two tunnels: one for the polling handshake and one for the WebSocket.
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& r : requests) EXPECT_EQ(r.substr(0, target.size()), target) << r;
}

TEST(SocketIOLiveHeartbeat, ServerPingsAreAnswered) {
  // The server on port + 2 pings every 300 ms and drops a client that does
  // not answer.
  SocketIOSession s(2, ioAPI3, true);
  ASSERT_TRUE(s.Join()) << s.Seen.Dump();
  // At least three server pings answered with no disconnect.
  ASSERT_TRUE(test::WaitUntil([&] { return s.SIO.PingsAnswered() >= 3; }, kWait)) << s.Seen.Dump();
  EXPECT_FALSE(s.Seen.Has("disconnect"));
  std::string reply;
  EXPECT_TRUE(s.SIO.EmitAndWait("still", R"(["up"])", kWait, reply));
}

TEST(SocketIOLiveHeartbeat, OlderProtocolClientPingsAreAnswered) {
  // Protocol 3: the client pings on its heartbeat. (The server's interval
  // here, 300 ms, is below what the handshake sets up: one second.)
  SocketIOSession s(2, ioAPI2, true);
  s.Client.HeartBeat.Enabled = true;
  s.Client.HeartBeat.Interval = 1;
  ASSERT_TRUE(s.Join()) << s.Seen.Dump();
  // At least two pongs to the client's own pings.
  ASSERT_TRUE(test::WaitUntil([&] { return s.SIO.PongsReceived() >= 2; }, kWait)) << s.Seen.Dump();
  EXPECT_FALSE(s.Seen.Has("disconnect"));
}

TEST(SocketIOLiveHeartbeat, SilentServerIsDetected) {
  // The server pings every 25 s; on the client's manual clock 45 s pass at
  // once, without a ping. The heartbeat checks every second of that clock.
  TzelManualClock clock;
  SocketIOSession s(0, ioAPI3, true);
  // The client's heartbeat reads time from this manual clock rather than from real time.
  s.Client.Clock = &clock;
  ASSERT_TRUE(s.Join()) << s.Seen.Dump();
  EXPECT_TRUE(s.Client.HeartBeat.Enabled);
  EXPECT_EQ(s.SIO.PingInterval(), 25000);
  EXPECT_EQ(s.SIO.PingTimeout(), 20000);
  // 25000 + 20000 + 1000 = 46000 ms, one second past interval plus timeout, so the next heartbeat
  // check finds no ping.
  clock.Advance(std::chrono::milliseconds(25000 + 20000 + 1000));
  ASSERT_TRUE(test::WaitUntil([&] { return s.Seen.Has("disconnect"); }, kWait)) << s.Seen.Dump();
  EXPECT_EQ(s.Seen.After("exception:"), "Socket.IO ping timeout exceeded.");
}

TEST(SocketIOReferenceClient, DoesTheSameStepsAgainstTheSameServer) {
  // npm socket.io-client: echo of every JSON type, acks both ways,
  // broadcast, server disconnect, /admin with and without its token.
  const std::string command = "NODE_PATH='" + zelPeersDir() +
                              "/node/node_modules' node '" ZEL_SOURCE_DIR
                              "/tests/peers/sio_client_check.js' --port " +
                              std::to_string(zelPeerPort("SIO_PORT")) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // The checker prints ALL OK once every step passed; this catches a run that exits zero early.
  EXPECT_NE(output.find("ALL OK"), std::string::npos) << output;
}

}  // namespace
}  // namespace zel
