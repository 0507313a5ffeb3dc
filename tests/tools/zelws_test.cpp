// zelws as a user runs it: against the Node ws and Python websockets echo
// peers (tools/peers.sh), over TLS with the test CA, and through SOCKS and
// HTTP CONNECT proxies (Perl SOCKS server, microsocks, tinyproxy) that the
// tests start themselves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "support/zelLoopback.h"
#include "support/zelPeers.h"
#include "zelwsRun.h"

namespace zel::test {
namespace {

constexpr int kTimeoutMs = 20000;

std::string WsURL(const char* aPortName, const std::string& aPath = "/") {
  return "ws://127.0.0.1:" + std::to_string(zelPeerPort(aPortName)) + aPath;
}

TRunResult Zelws(std::vector<std::string> aArgs, const std::string& aInput, bool aKeepStdinOpen = false) {
  aArgs.insert(aArgs.begin(), ZelwsPath());
  return RunProcess(aArgs, aInput, kTimeoutMs, aKeepStdinOpen);
}

int UnusedPort() { return zelFreeLoopbackPort(); }

void ExpectOneErrorLine(const TRunResult& aRun) {
  EXPECT_NE(aRun.Status, 0);
  EXPECT_FALSE(aRun.TimedOut);
  const auto lines = Lines(aRun.Err);
  EXPECT_EQ(lines.size(), 1u) << aRun.Err;
  if (!lines.empty()) {
    EXPECT_EQ(lines[0].rfind("zelws: ", 0), 0u) << aRun.Err;
  }
}

TEST(Zelws, EchoRoundTripAndCleanCloseOnEOF) {
  const std::string big(70000, 'x');  // a 64-bit length frame both ways
  const std::string input = "hello\n\nµ-UTF-8 ✓\n" + big + "\nlast line without newline";
  const std::string expected = "hello\n\nµ-UTF-8 ✓\n" + big + "\nlast line without newline\n";
  // EOF closes at once; the Node peer echoes what came before the close
  // frame (a server may drop it instead: the Python peer does, so it gets
  // -n and an open stdin).
  const TRunResult node = Zelws({WsURL("WS_ECHO_PORT")}, input);
  EXPECT_EQ(node.Status, 0) << node.Err;
  EXPECT_EQ(node.Err, "");
  EXPECT_TRUE(node.Out == expected) << "output of " << node.Out.size() << " bytes differs";
  const TRunResult py = Zelws({"-n", "5", WsURL("PY_WS_ECHO_PORT")}, input + "\n", true);
  EXPECT_EQ(py.Status, 0) << py.Err;
  EXPECT_EQ(py.Err, "");
  EXPECT_TRUE(py.Out == expected) << "output of " << py.Out.size() << " bytes differs";
}

// EOF sends close 1000 and waits for the server's answer: a one-session
// Python peer reports the code it received (1006 for a dropped connection).
TEST(Zelws, EOFSendsCloseNormal) {
  const std::string dir = std::string(ZEL_BINARY_DIR) + "/zelws-close";
  ::mkdir(dir.c_str(), 0755);
  const std::string portFile = dir + "/port", log = dir + "/log";
  ::unlink(portFile.c_str());
  const pid_t pid = StartBackground(
      {"/usr/bin/python3", std::string(ZEL_SOURCE_DIR) + "/tests/peers/ws_close_peer.py", portFile}, log);
  std::string port;
  WaitUntil([&] {
    std::ifstream in(portFile);
    std::getline(in, port);
    return !port.empty();
  });
  ASSERT_FALSE(port.empty()) << "ws_close_peer.py did not start";
  const TRunResult r = Zelws({"ws://127.0.0.1:" + port + "/"}, "a\nb\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(StopBackground(pid, 10000), 0);
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "close 1000");
}

TEST(Zelws, CountEndsTheSessionNormally) {
  // Standard input stays open: only -n ends the session.
  const TRunResult r = Zelws({"-n", "3", WsURL("WS_ECHO_PORT")}, "burst:10\n", true);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "0\n1\n2\n");
  EXPECT_EQ(r.Err, "");
  const TRunResult quiet = Zelws({"-q", "-n", "2", WsURL("WS_ECHO_PORT")}, "burst:2\n", true);
  EXPECT_EQ(quiet.Status, 0) << quiet.Err;
  EXPECT_EQ(quiet.Out, "");
}

// --binary sends standard input exactly as read: the whole input as one
// message, or one message per --chunk bytes; --raw writes what comes back
// exactly, without a newline; without it each binary message is a hex line.
TEST(Zelws, BinaryMessages) {
  std::mt19937 random(20261213);
  std::string data(1 << 20, '\0');
  for (char& c : data) c = static_cast<char>(random() & 0xff);
  // The Node peer echoes what comes before the close frame: the whole input
  // goes out as one message at EOF.
  const TRunResult whole = Zelws({"--binary", "--raw", WsURL("WS_ECHO_PORT")}, data);
  EXPECT_EQ(whole.Status, 0) << whole.Err;
  EXPECT_EQ(whole.Err, "");
  EXPECT_TRUE(whole.Out == data) << "1 MiB came back as " << whole.Out.size() << " different bytes";
  // The Python peer drops what arrives with the close frame: chunks go out
  // as they are read, and -n ends the session.
  const TRunResult chunked =
      Zelws({"--binary", "--chunk", "65536", "--raw", "-n", "16", WsURL("PY_WS_ECHO_PORT")}, data, true);
  EXPECT_EQ(chunked.Status, 0) << chunked.Err;
  EXPECT_TRUE(chunked.Out == data) << "1 MiB came back as " << chunked.Out.size() << " different bytes";
  const TRunResult hex =
      Zelws({"--binary", "--chunk", "3", "-n", "2", WsURL("WS_ECHO_PORT")}, "abc\n\n\n", true);
  EXPECT_EQ(hex.Status, 0) << hex.Err;
  EXPECT_EQ(hex.Out, "616263\n0a0a0a\n");
}

TEST(Zelws, FailuresExitNonZeroWithOneLine) {
  {
    SCOPED_TRACE("refused");
    const TRunResult r = Zelws({"ws://127.0.0.1:" + std::to_string(UnusedPort()) + "/"}, "x\n");
    ExpectOneErrorLine(r);
    EXPECT_EQ(r.Out, "");
  }
  {
    SCOPED_TRACE("server closes with 1011");
    const TRunResult r = Zelws({WsURL("WS_ECHO_PORT")}, "close:1011\n", true);
    ExpectOneErrorLine(r);
    EXPECT_NE(r.Err.find("1011"), std::string::npos) << r.Err;
  }
  {
    SCOPED_TRACE("server drops the connection");
    const TRunResult r = Zelws({WsURL("WS_ECHO_PORT")}, "drop\n", true);
    ExpectOneErrorLine(r);
  }
  {
    SCOPED_TRACE("server breaks the protocol");
    const TRunResult r = Zelws({WsURL("WS_ECHO_PORT")}, "badframe\n", true);
    ExpectOneErrorLine(r);
  }
  {
    SCOPED_TRACE("message over --max-size");
    const TRunResult r =
        Zelws({"--max-size", "10", WsURL("WS_ECHO_PORT")}, std::string(20, 'y') + "\n", true);
    ExpectOneErrorLine(r);
  }
  {
    SCOPED_TRACE("bad command line");
    const TRunResult r = Zelws({"--nonsense", "ws://127.0.0.1:1/"}, "");
    ExpectOneErrorLine(r);
    EXPECT_EQ(r.Status, 2);
  }
}

TEST(Zelws, HandshakeOptions) {
  // -v shows the request and the reply: the extra header went out, the
  // subprotocol was agreed.
  const TRunResult r = Zelws({"-v", "-H", "X-Zel-Test: 42", "--origin", "http://origin.test", "--subprotocol",
                              "chat.v1", WsURL("WS_ECHO_PROTO_PORT")},
                             "ping\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "ping\n");
  EXPECT_NE(r.Err.find("> X-Zel-Test: 42"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("> Origin: http://origin.test"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("< Sec-WebSocket-Protocol: chat.v1"), std::string::npos) << r.Err;
  // --compress with a peer that answers no extension: a plain session
  // (compressed sessions: zelwsCompress_test.cpp).
  const TRunResult comp = Zelws({"--compress", WsURL("WS_ECHO_PORT")}, "z\n");
  EXPECT_EQ(comp.Status, 0) << comp.Err;
  EXPECT_EQ(comp.Out, "z\n");
}

TEST(Zelws, TLSWithTheTestCA) {
  const std::string url = "wss://localhost:" + std::to_string(zelPeerPort("WS_ECHO_TLS_PORT")) + "/";
  const TRunResult ok = Zelws({"--cacert", zelPeerEnv("TLS_CA"), url}, "secure\n");
  EXPECT_EQ(ok.Status, 0) << ok.Err;
  EXPECT_EQ(ok.Out, "secure\n");
  // Without the CA the certificate does not verify.
  const TRunResult untrusted = Zelws({url}, "secure\n");
  ExpectOneErrorLine(untrusted);
  const TRunResult insecure = Zelws({"-k", url}, "secure\n");
  EXPECT_EQ(insecure.Status, 0) << insecure.Err;
  EXPECT_EQ(insecure.Out, "secure\n");
}

bool Accepts(int aPort) { return zelLoopbackAccepts(static_cast<std::uint16_t>(aPort)); }

// A proxy of this test's own on aPort (stopped by the destructor): the
// peers' proxies only tunnel to the ports of the transport tests.
struct TOwnProxy {
  pid_t Pid = -1;
  TOwnProxy(const std::vector<std::string>& aArgs, int aPort, const std::string& aLog) {
    Pid = StartBackground(aArgs, aLog);
    WaitUntil([&] { return Accepts(aPort); });
  }
  ~TOwnProxy() { StopBackground(Pid, 0); }
};

TEST(Zelws, ThroughSocksProxies) {
  const std::string dir = std::string(ZEL_BINARY_DIR) + "/zelws-proxies";
  ::mkdir(dir.c_str(), 0755);
  const std::string user = "zeluser", pass = "zelpass";
  const int anonymous = UnusedPort(), withAuth = UnusedPort();
  TOwnProxy perl({"/usr/bin/perl", std::string(ZEL_SOURCE_DIR) + "/tools/peers/socks_server.pl", "--port",
                  std::to_string(anonymous)},
                 anonymous, dir + "/perl-socks.log");
  TOwnProxy micro(
      {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(withAuth), "-u", user, "-P", pass},
      withAuth, dir + "/microsocks.log");
  ASSERT_TRUE(Accepts(anonymous) && Accepts(withAuth)) << "the SOCKS servers did not start; logs in " << dir;
  for (const std::string& proxy :
       {"socks4://127.0.0.1:" + std::to_string(anonymous), "socks4a://localhost:" + std::to_string(anonymous),
        "socks5://127.0.0.1:" + std::to_string(anonymous),
        "socks5://" + user + ":" + pass + "@127.0.0.1:" + std::to_string(withAuth)}) {
    SCOPED_TRACE(proxy);
    const TRunResult r = Zelws({"--proxy", proxy, WsURL("WS_ECHO_PORT")}, "via proxy\n");
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "via proxy\n");
  }
  // Wrong credentials: refused by the proxy, one line.
  const TRunResult r = Zelws(
      {"--proxy", "socks5://" + user + ":wrong@127.0.0.1:" + std::to_string(withAuth), WsURL("WS_ECHO_PORT")},
      "x\n");
  ExpectOneErrorLine(r);
}

TEST(Zelws, ThroughHTTPConnectProxy) {
  const std::string dir = std::string(ZEL_BINARY_DIR) + "/zelws-proxies";
  ::mkdir(dir.c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  const int port = UnusedPort();
  const std::string user = "zeluser", pass = "zelpass";
  {
    std::ofstream conf(dir + "/tinyproxy.conf");
    conf << "User nobody\nGroup nogroup\nPort " << port
         << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n"
         << "BasicAuth " << user << " " << pass << "\nDisableViaHeader Yes\nConnectPort "
         << zelPeerPort("WS_ECHO_PORT") << "\n";
  }
  ::chmod((dir + "/tinyproxy.conf").c_str(), 0644);
  TOwnProxy tiny({"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, port, dir + "/tinyproxy.log");
  ASSERT_TRUE(Accepts(port)) << "tinyproxy did not listen on " << port;
  const std::string proxy = "http://" + user + ":" + pass + "@127.0.0.1:" + std::to_string(port);
  const TRunResult r = Zelws({"--proxy", proxy, WsURL("WS_ECHO_PORT")}, "via connect\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "via connect\n");
  const TRunResult denied =
      Zelws({"--proxy", "http://127.0.0.1:" + std::to_string(port), WsURL("WS_ECHO_PORT")}, "x\n");
  ExpectOneErrorLine(denied);
  EXPECT_NE(denied.Err.find("407"), std::string::npos) << denied.Err;
}

}  // namespace
}  // namespace zel::test
