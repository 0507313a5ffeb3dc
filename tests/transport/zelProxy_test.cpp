// Proxy negotiation against the real proxies on loopback (tools/peers.sh)
// carrying a verified TLS session to the TLS echo server, and against
// scripted fake proxies that misbehave.
#include <gtest/gtest.h>

#include <chrono>

#include "support/zelPeers.h"
#include "support/zelScriptedServer.h"
#include "zel/transport/zelProxy.h"
#include "zel/transport/zelTLS.h"
#include "zelTransportTestUtil.h"

namespace zel {
namespace {

using namespace std::chrono;
using TServer = TzelScriptedServer;

// Holds one socket to a proxy and closes it when the tunnel goes out of scope, including when
// negotiation throws. Connects counts every call of the connect lambda that Negotiate hands to
// zelNegotiateProxy, so reconnects the negotiator makes on its own also show up in it.
struct TTunnel {
  int Socket = -1;
  int Connects = 0;
  ~TTunnel() { zelCloseSocket(Socket); }
};

// Connects to the proxy and negotiates a tunnel to aHost:aPort.
void Negotiate(TTunnel& aTunnel, const TzelProxy_Options& aProxy, const std::string& aHost,
               std::uint16_t aPort, int aTimeoutMs = 10000) {
  // Passed to zelNegotiateProxy as well as used below, so the negotiator can open a fresh
  // connection to the proxy, for example after a 407 that closes the connection. The connect
  // time-out is a fixed 10 s, separate from aTimeoutMs, which bounds the handshake.
  auto connect = [&] {
    ++aTunnel.Connects;
    return zelConnectTCP(aProxy.Host, aProxy.Port, Id_IPv4, 10000);
  };
  // Stored in the tunnel before negotiating so that a throw still leaves the socket to the
  // destructor. The first test later starts TLS on t.Socket after a two-connect negotiation, so it
  // relies on the reconnected socket reaching aTunnel.Socket.
  aTunnel.Socket = connect();
  zelNegotiateProxy(aTunnel.Socket, aProxy, aHost, aPort, aTimeoutMs, connect);
}

TzelProxy_Options Proxy(TzelProxyType aType, const char* aPortName, std::string aUser = "",
                        std::string aPass = "") {
  TzelProxy_Options p;
  p.Enabled = true;
  p.Host = "127.0.0.1";
  p.Port = zelPeerPort(aPortName);
  p.ProxyType = aType;
  p.Username = std::move(aUser);
  p.Password = std::move(aPass);
  return p;
}

TEST(TzelProxy, EachProxyKindCarriesAVerifiedTLSSession) {
  const std::string user = zelPeerEnv("PROXY_USER"), pass = zelPeerEnv("PROXY_PASS");
  struct {
    const char* Rule;
    TzelProxy_Options Options;
    const char* Target;
    int Connects;  // connections to the proxy
  } cases[] = {
      {"HTTP CONNECT, tinyproxy with Basic auth (407, reconnect, retry)",
       Proxy(pxyHTTP, "TINYPROXY_AUTH_PORT", user, pass), "localhost", 2},
      {"HTTP CONNECT, tinyproxy without auth", Proxy(pxyHTTP, "TINYPROXY_OPEN_PORT"), "localhost", 1},
      {"SOCKS4, dante (name resolved here)", Proxy(pxySocks4, "DANTE_OPEN_PORT"), "localhost", 1},
      {"SOCKS5, dante, domain name", Proxy(pxySocks5, "DANTE_OPEN_PORT"), "localhost", 1},
      {"SOCKS5, dante, IPv4 literal", Proxy(pxySocks5, "DANTE_OPEN_PORT"), "127.0.0.1", 1},
      {"SOCKS5, dante with system user",
       Proxy(pxySocks5, "DANTE_AUTH_PORT", zelPeerEnv("SOCKS_SYS_USER"), zelPeerEnv("SOCKS_SYS_PASS")),
       "localhost", 1},
      {"SOCKS5, microsocks with user/pass", Proxy(pxySocks5, "MICROSOCKS_PORT", user, pass), "localhost", 1},
      {"SOCKS4A, Perl server", Proxy(pxySocks4A, "PERL_SOCKS_PORT"), "localhost", 1},
      {"SOCKS5, Perl server with user/pass", Proxy(pxySocks5, "PERL_SOCKS_AUTH_PORT", user, pass),
       "localhost", 1},
  };
  // Every row tunnels to the same TLS echo server; the proxies, not the test, make the connection
  // to this port.
  const std::uint16_t target = zelPeerPort("TLS_ECHO_PORT");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    try {
      // Declared inside the loop so each row's socket is closed before the next row starts.
      TTunnel t;
      Negotiate(t, c.Options, c.Target, target);
      // Only the tinyproxy row with Basic auth expects 2: a first request without credentials,
      // then a reconnect for the retry.
      EXPECT_EQ(c.Connects, t.Connects);
      // The certificate is checked against the target, not the proxy.
      TzelTLS_Options tls;
      tls.RootCertFile = zelPeerEnv("TLS_CA");
      auto h = zelCreateTLSHandler(tls);
      h->Start(t.Socket, c.Target, 5000);
      EXPECT_EQ("through the proxy", zelEchoThrough(*h, t.Socket, "through the proxy"));
      h->Shutdown();
    } catch (const EzelSocketError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(TzelProxy, RefusalsSayWhatTheProxySaid) {
  const std::uint16_t target = zelPeerPort("TLS_ECHO_PORT");
  struct {
    const char* Rule;
    TzelProxy_Options Options;
    std::string Error;
  } cases[] = {
      {"407 without credentials: the status line", Proxy(pxyHTTP, "TINYPROXY_AUTH_PORT"),
       "HTTP/1.0 407 Proxy Authentication Required"},
      {"wrong credentials (tinyproxy answers 401)", Proxy(pxyHTTP, "TINYPROXY_AUTH_PORT", "zeluser", "wrong"),
       "HTTP/1.0 401 Unauthorized"},
      {"SOCKS5 auth required, none given", Proxy(pxySocks5, "DANTE_AUTH_PORT"),
       "accepted none of the offered authentication methods (it may need a user name and password)"},
      {"SOCKS5 wrong password", Proxy(pxySocks5, "MICROSOCKS_PORT", "zeluser", "wrong"),
       "authentication failed (user name or password rejected)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    TTunnel t;
    // zelSocketErrorOf gives back the text of the socket error that the lambda throws, so each row
    // only checks that the proxy's own words appear somewhere in it.
    std::string err = zelSocketErrorOf([&] { Negotiate(t, c.Options, "localhost", target); });
    EXPECT_NE(err.find(c.Error), std::string::npos) << err;
  }
  // A SOCKS proxy that cannot reach the target says so in RFC 1928's words.
  TTunnel t;
  EXPECT_EQ("SOCKS5 proxy 127.0.0.1:" + zelPeerEnv("DANTE_OPEN_PORT") +
                ": SOCKS5 proxy refused the connection: " + "connection refused",
            zelSocketErrorOf([&] { Negotiate(t, Proxy(pxySocks5, "DANTE_OPEN_PORT"), "127.0.0.1", 1); }));
}

// The fake proxy's misbehaviour, one per row: every kind ends with a clear
// error, a silent proxy with the time-out's own.
TEST(TzelProxy, BadProxiesFailClearlyWithinTheTimeOut) {
  // Takes the connection and answers nothing, so only the 300 ms handshake time-out can end these
  // rows.
  auto silent = [](int s, int, TServer&) { TServer::Silence(s); };
  // Reads the first three bytes of the request and returns. The rows expect the client to see this
  // as the proxy closing during the handshake.
  auto closeAtOnce = [](int s, int, TServer&) { TServer::ReadN(s, 3); };
  // Answers any request with an SSH banner. The HTTP row expects its first line quoted back, and
  // the SOCKS rows expect its first byte reported as a bad version. The final one-byte read holds
  // the connection open until the client gives up.
  auto garbage = [](int s, int, TServer&) {
    TServer::ReadN(s, 3);
    TServer::SendAll(s, "SSH-2.0-OpenSSH_9.2\r\n\r\n");
    TServer::ReadN(s, 1);
  };
  // Accepts the greeting and the start of the request, then sends a reply that stops partway and
  // returns, so the client runs out of bytes in the middle of a reply.
  auto truncatedSocks5 = [](int s, int, TServer&) {
    TServer::ReadN(s, 3);
    TServer::SendAll(s, std::string("\x05\x00", 2));
    TServer::ReadN(s, 4);
    TServer::SendAll(s, std::string("\x05\x00\x00\x01\x7f", 5));  // address cut short
  };
  // Reads the whole CONNECT request and sends a status line without its line end, so the client
  // never sees a complete header before the close.
  auto truncatedHTTP = [](int s, int, TServer&) {
    TServer::ReadUntil(s, "\r\n\r\n");
    TServer::SendAll(s, "HTTP/1.1 200 Connection est");
  };
  struct {
    const char* Rule;
    TServer::TScript Script;
    TzelProxyType Type;
    std::string Error;
    bool Timeout;
  } cases[] = {
      {"HTTP: silence", silent, pxyHTTP, "did not answer within 300 ms", true},
      {"SOCKS4: silence", silent, pxySocks4, "did not answer within 300 ms", true},
      {"SOCKS5: silence", silent, pxySocks5, "did not answer within 300 ms", true},
      {"HTTP: early close", closeAtOnce, pxyHTTP, "the connection during the handshake", false},
      {"SOCKS4A: early close", closeAtOnce, pxySocks4A, "the connection during the handshake", false},
      {"SOCKS5: early close", closeAtOnce, pxySocks5, "the connection during the handshake", false},
      {"HTTP: garbage", garbage, pxyHTTP, "Invalid HTTP proxy reply: \"SSH-2.0-OpenSSH_9.2\"", false},
      {"SOCKS4: garbage", garbage, pxySocks4, "Invalid SOCKS4 reply: version 0x53", false},
      {"SOCKS5: garbage", garbage, pxySocks5, "Invalid SOCKS5 reply: version 0x53", false},
      {"SOCKS5: truncated reply", truncatedSocks5, pxySocks5, "the connection during the handshake", false},
      {"HTTP: truncated status line", truncatedHTTP, pxyHTTP, "the connection during the handshake", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    TServer fake(c.Script);
    TzelProxy_Options p;
    p.Host = "127.0.0.1";
    p.Port = fake.Port();
    p.ProxyType = c.Type;
    TTunnel t;
    auto t0 = steady_clock::now();
    try {
      // Only the silent proxies wait for the time-out: the others must fail
      // on what they say, however slowly they say it.
      Negotiate(t, p, "localhost", 443, c.Timeout ? 300 : 10000);
      // Reached only if Negotiate returned; every row describes a proxy that must make it throw.
      ADD_FAILURE() << "negotiation succeeded";
    } catch (const EzelSocketTimeout& e) {
      EXPECT_TRUE(c.Timeout) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
    } catch (const EzelProxyError& e) {
      EXPECT_FALSE(c.Timeout) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
    }
    // The limit is the largest handshake time-out any row uses, so a row that hangs past it fails
    // here.
    EXPECT_LT(steady_clock::now() - t0, seconds(10));
    // Closed here, before fake is destroyed at the end of the iteration.
    zelCloseSocket(t.Socket);
    // Also stops ~TTunnel from closing the same descriptor number a second time.
    t.Socket = -1;  // lets the fake's Silence see the close
  }
}

TEST(TzelProxy, HTTPRetryOnTheSameConnectionAndTunnelBytesArePreserved) {
  // A 407 that keeps the connection open: the retry with credentials goes on
  // the same connection; the body of the 407 is skipped; the target's first
  // bytes arrive in the same packet as the 200 and must not be lost.
  std::string second;
  // aIndex counts the fake's connections, so any reconnect by the client is simply left
  // unanswered.
  TServer fake([&](int s, int aIndex, TServer&) {
    if (aIndex > 0) return;  // no reconnect expected
    TServer::ReadUntil(s, "\r\n\r\n");
    // Content-Length 4 makes "nope" the body. The client has to skip exactly those 4 bytes, or it
    // would read them as the start of the next reply.
    TServer::SendAll(s, "HTTP/1.1 407 Auth\r\nProxy-Connection: keep-alive\r\nContent-Length: 4\r\n\r\nnope");
    // The retried request is captured so the last line of the test can compare it byte for byte.
    second = TServer::ReadUntil(s, "\r\n\r\n");
    // The 200 and the target's first bytes are sent in one call, so they may reach the client
    // together.
    TServer::SendAll(s, "HTTP/1.1 200 OK\r\n\r\nHELLO FROM TARGET");
    // Keeps the connection open until the client closes it.
    TServer::ReadN(s, 1);
  });
  TzelProxy_Options p;
  p.Host = "127.0.0.1";
  p.Port = fake.Port();
  p.Username = "user";
  p.Password = "pass";
  TTunnel t;
  Negotiate(t, p, "target.test", 443);
  // One connect proves that the retry went over the kept-alive connection.
  EXPECT_EQ(1, t.Connects);
  char buf[64];
  // Read straight from the socket, so the negotiation must have stopped reading at the end of the
  // 200 header, or these bytes would be lost.
  std::size_t n = zelRecvSome(t.Socket, buf, sizeof(buf), 10000);
  EXPECT_EQ("HELLO FROM TARGET", std::string(buf, n));
  // Closing first lets the script's final one-byte read return.
  zelCloseSocket(t.Socket);
  t.Socket = -1;
  // The retry is an HTTP/1.0 CONNECT to host:port with only the Basic authorization header, which
  // must match this text exactly.
  EXPECT_EQ("CONNECT target.test:443 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n", second);
}

TEST(TzelProxy, HTTPAsksOnceOnly) {
  // Credentials that the proxy keeps refusing: one retry, then its 407.
  TServer fake([](int s, int, TServer&) {
    TServer::ReadUntil(s, "\r\n\r\n");
    // Connection: close forces the client to reconnect for its retry.
    TServer::SendAll(s, "HTTP/1.0 407 Still Not\r\nConnection: close\r\n\r\n");
  });
  TzelProxy_Options p;
  p.Host = "127.0.0.1";
  p.Port = fake.Port();
  // A password without a user name still counts as credentials worth one retry.
  p.Password = "only a password";
  TTunnel t;
  // The error is just the status line of the second 407, the one sent to the retry.
  EXPECT_EQ("HTTP/1.0 407 Still Not", zelSocketErrorOf([&] { Negotiate(t, p, "target.test", 443); }));
  // Two connects: one without credentials and one retry with them, then no third attempt.
  EXPECT_EQ(2, t.Connects);
}

}  // namespace
}  // namespace zel
