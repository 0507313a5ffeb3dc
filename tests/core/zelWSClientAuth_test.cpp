// Authentication and the load balancer of the client, and its one-shot GET,
// against tests/peers/http_peer.py (session and binding replies, WebSocket
// upgrades on the authentication paths) and Node's ws echo server
// (tools/peers.sh), all on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/zelHTTPTestPeers.h"
#include "support/zelMainThreadTest.h"
#include "support/zelPeers.h"
#include "zel/core/zelMainThread.h"
#include "zel/core/zelWSHTTPGet.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {
namespace {

using test::TzelHTTPTestPeer;
using test::zelFreeLoopbackPort;

// The limit passed to every Connect call in this file.
constexpr int kWait = 10000;

// --- reply reader (pure) ---

struct TReplyCase {
  // Shown by SCOPED_TRACE together with the split offset.
  const char* Name;
  std::string Bytes;
  // Whether a Feed call reports completion before FeedEnd. This is false only when the body runs
  // until the connection closes.
  bool CompleteBeforeClose;
  int Status;
  std::string Body;
};

// The "length" case shows that bytes beyond Content-Length are ignored. The "chunked" case shows
// that a chunk extension and a trailer line are skipped. The "interim first" case shows that the
// 100 reply is passed over in favour of the 201.
TEST(HTTPReplyReader, FramingsFedWholeAndAtEverySplit) {
  const TReplyCase cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloIGNORED", true, 200, "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX: y\r\n\r\n",
       true, 200, "abcde"},
      {"to close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nline1\r\nline2", false, 200, "line1\r\nline2"},
      {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       true, 201, "ok"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", true, 204, ""},
      {"error status", "HTTP/1.1 404 Not Found\r\ncontent-length: 4\r\n\r\nnope", true, 404, "nope"},
  };
  // Each reply is fed in two pieces at every offset from 0 to its full length, so every header and
  // body boundary gets split at least once.
  for (const TReplyCase& c : cases) {
    for (std::size_t split = 0; split <= c.Bytes.size(); ++split) {
      SCOPED_TRACE(std::string(c.Name) + " split at " + std::to_string(split));
      TzelHTTPReplyReader reader;
      bool done = reader.Feed(std::string_view(c.Bytes).substr(0, split));
      // Feed runs before the || so the second piece is always fed. Completion may be reported by
      // either piece.
      done = reader.Feed(std::string_view(c.Bytes).substr(split)) || done;
      EXPECT_EQ(done, c.CompleteBeforeClose);
      // FeedEnd is called in every case. For "to close", only this call ends the body.
      reader.FeedEnd();
      ASSERT_TRUE(reader.Done());
      EXPECT_EQ(reader.StatusCode(), c.Status);
      EXPECT_EQ(reader.Body(), c.Body);
    }
  }
}

TEST(HTTPReplyReader, MalformedOversizedAndCutShortRepliesFail) {
  const std::pair<const char*, std::string> cases[] = {
      {"status line", "HTTP/2 200 OK\r\n\r\n"},
      {"status code", "HTTP/1.1 2x0 OK\r\n\r\n"},
      {"header line", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"length text", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
      {"chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"chunk end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\naXY"},
      {"too large", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
      {"too large to close", "HTTP/1.1 200 OK\r\n\r\n" + std::string(100, 'x')},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"no head", "HTTP/1.1 200 OK\r\n"},
  };
  // Feed and FeedEnd share one EXPECT_THROW, so the error may come from either call, as the "cut
  // short" and "no head" cases need it from FeedEnd.
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // A body limit of 64 makes Content-Length 100, and a 100-byte body that runs to the close,
    // both too large.
    TzelHTTPReplyReader reader(64);
    EXPECT_THROW(
        {
          reader.Feed(bytes);
          reader.FeedEnd();
        },
        EzelHTTPGetError);
  }
}

TEST(HTTPGetRequest, RefusesControlCharactersAndBracketsIPv6Hosts) {
  // An IPv6 host is bracketed in the Host header and keeps its port, and Connection: close is
  // always sent.
  EXPECT_EQ(
      zelHTTPGetRequest("/a?b", "::1", 8080, false, "UA"),
      "GET /a?b HTTP/1.1\r\nHost: [::1]:8080\r\nUser-Agent: UA\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  // With TLS on port 443 the Host header carries no port. 16 is the length of "GET /
  // HTTP/1.1\r\n", so the header comes right after the request line.
  EXPECT_EQ(zelHTTPGetRequest("/", "h", 443, true, "").find("Host: h\r\n"), 16u);
  // A space, CRLF or bare LF in the target would let the request line be split, and each of them
  // throws.
  for (const char* target : {"/a b", "/a\r\nX: y", "/a\n"})
    EXPECT_THROW(zelHTTPGetRequest(target, "h", 80, false, "UA"), EzelHTTPGetError) << target;
  EXPECT_THROW(zelHTTPGetRequest("/", "h\r\nX: y", 80, false, "UA"), EzelHTTPGetError);
}

// The text after each authentication prefix is replaced by eight asterisks, up to a space, '?' or
// line end. This works per line, for the /zel/req/ form as well, and even when nothing follows the
// prefix.
TEST(AuthPathMask, MasksTheRestOfEveryAuthenticationPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET /zel/auth/url/u/p HTTP/1.1\r\nHost: h\r\n", "GET /zel/auth/url/******** HTTP/1.1\r\nHost: h\r\n"},
      {"GET /zel/auth/session/abc?x=1 HTTP/1.1", "GET /zel/auth/session/********?x=1 HTTP/1.1"},
      {"/zel/req/auth/session/u/p\n/zel/auth/url/a/b",
       "/zel/req/auth/session/********\n/zel/auth/url/********"},
      {"GET /zel/auth/url/", "GET /zel/auth/url/********"},
      {"GET /zel/other/u/p HTTP/1.1", "GET /zel/other/u/p HTTP/1.1"},
  };
  for (const auto& [in, out] : cases) {
    // zelHasAuthPath is true exactly when masking changes the text, which the last case, with no
    // auth path, shows as false.
    EXPECT_EQ(zelHasAuthPath(in), in != out) << in;
    EXPECT_EQ(zelMaskAuthPaths(in), out);
  }
}

// --- the one-shot GET on the wire ---

std::string TLSDir() { return std::filesystem::path(zelPeerEnv("TLS_CA")).parent_path().string(); }

// Starts one plain and one TLS test peer, with TLS taking its certificate and key from the
// directory of the test CA file.
TEST(HTTPGet, PlainTLSStatusTimeOutAndUnreachable) {
  TzelHTTPTestPeer plain({});
  TzelHTTPTestPeer tls({"--cert", TLSDir() + "/server.pem", "--key", TLSDir() + "/server.key"});
  TzelHTTPGetOptions options;
  const std::string base = "http://127.0.0.1:" + std::to_string(plain.Port());

  // The request on the wire: target, Host, the library's User-Agent.
  const std::string echo = zelHTTPGet(base + "/echo?x=1", options);
  // The echo reply begins with the request's method and target, so the target reached the wire
  // unchanged, query included.
  EXPECT_EQ(echo.rfind("GET /echo?x=1\r\n", 0), 0u) << echo;
  EXPECT_NE(echo.find("User-Agent: Mozilla/5.0 (zelWebSockets 4.4.8)\r\n"), std::string::npos) << echo;
  EXPECT_NE(echo.find("Host: 127.0.0.1:" + std::to_string(plain.Port()) + "\r\n"), std::string::npos);

  // TLS: verified against the test CA, refused without it.
  const std::string tlsURL = "https://localhost:" + std::to_string(tls.Port()) + "/status/200?body=secure";
  // Without RootCertFile the peer's certificate is not verified against the test CA, and the call
  // fails with a socket error.
  EXPECT_THROW(zelHTTPGet(tlsURL, options), EzelSocketError);
  options.TLSOptions.RootCertFile = zelPeerEnv("TLS_CA");
  EXPECT_EQ(zelHTTPGet(tlsURL, options), "secure");

  // A non-2xx status throws EzelHTTPGetError, whose text is the status line and which also carries
  // the code and the body.
  try {
    zelHTTPGet(base + "/status/404?body=nope", options);
    ADD_FAILURE() << "no exception";
  } catch (const EzelHTTPGetError& e) {
    EXPECT_STREQ(e.what(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(e.StatusCode(), 404);
    EXPECT_EQ(e.Body(), "nope");
  }

  // The peer delays its reply by 60000, so only the ReadTimeout of 300 can end the call within the
  // 10-second bound checked below.
  options.ReadTimeout = 300;
  const auto start = std::chrono::steady_clock::now();
  try {
    zelHTTPGet(base + "/delay?ms=60000", options);  // a minute: only the time-out ends it soon
    ADD_FAILURE() << "no exception";
  } catch (const EzelSocketTimeout& e) {
    EXPECT_STREQ(e.what(), "Read timed out.");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // A free port has no listener, so the connection fails with a socket error. An unsupported
  // scheme fails earlier, with EzelHTTPGetError.
  EXPECT_THROW(zelHTTPGet("http://127.0.0.1:" + std::to_string(zelFreeLoopbackPort()) + "/", options),
               EzelSocketError);
  EXPECT_THROW(zelHTTPGet("ftp://127.0.0.1/", options), EzelHTTPGetError);
}

// --- client fixtures ---

// Records the client's events (neNoSync: on the reporting thread).
struct TClientRecorder {
  // With neNoSync the handlers run on whichever thread reports the event, so Add takes Lock. The
  // "(nil)" prefixes mark events whose handler received no connection.
  explicit TClientRecorder(TzelWebSocketClient& aClient) {
    aClient.SetNotifyEvents(neNoSync);
    aClient.OnConnect = [this](TzelWSConnection*) { Add("connect"); };
    aClient.OnDisconnect = [this](TzelWSConnection*, int) { Add("disconnect"); };
    aClient.OnException = [this](TzelWSConnection* c, const std::exception& e) {
      Add(std::string(c ? "exception:" : "exception(nil):") + e.what());
    };
    aClient.OnError = [this](TzelWSConnection* c, const std::string& aText) {
      Add(std::string(c ? "error:" : "error(nil):") + aText);
    };
    aClient.OnLoadBalancerError = [this](TzelWSClient&, const std::string& aText) { Add("lb:" + aText); };
  }
  void Add(std::string aText) {
    std::lock_guard<std::mutex> g(Lock);
    Events.push_back(std::move(aText));
  }
  // Returns a copy taken under the lock, so callers can iterate without holding it.
  std::vector<std::string> Items() {
    std::lock_guard<std::mutex> g(Lock);
    return Events;
  }
  // Matches at position 0 only, so Count("connect") does not count "disconnect".
  int Count(const std::string& aPrefix) {
    int n = 0;
    for (const auto& e : Items()) n += e.rfind(aPrefix, 0) == 0;
    return n;
  }
  std::mutex Lock;
  std::vector<std::string> Events;
};

// Each test gets its own temporary directory for the traffic log.
class ClientAuthTest : public TzelMainThreadTest {
 protected:
  void SetUp() override {
    TzelMainThreadTest::SetUp();
    // The directory name combines the process id and the test name, so concurrent runs do not
    // share a log.
    FDir = std::filesystem::temp_directory_path() /
           ("zel-auth-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(FDir);
  }
  void TearDown() override {
    TzelMainThreadTest::TearDown();
    std::error_code ec;
    // Removes the directory only when the test passed. After a failure the log is left in place,
    // and a removal error is ignored through ec.
    if (!HasFailure()) std::filesystem::remove_all(FDir, ec);
  }
  std::string ReadLog() {
    // Read in binary so the CRLFs in the logged requests survive unchanged.
    std::ifstream in(FDir / "traffic.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void EnableLog(TzelWebSocketClient& aClient) {
    aClient.LogFile.Enabled = true;
    aClient.LogFile.FileName = (FDir / "traffic.log").string();
  }

  std::filesystem::path FDir;
};

// --- session authentication ---

TEST(ClientSession, ParseSessionResponseNeedsMoreThanTwoLines) {
  // Reply is the session reply, Result the expected return value, and FID the expected ID
  // afterwards. The ID starts as "old" in every case.
  struct TCase {
    const char* Reply;
    bool Result;
    const char* FID;
  } cases[] = {
      {"abc\r\next", false, "old"},        {"abc\r\next\r\n", false, "old"},
      {"abc\r\next\r\nchat", true, "abc"}, {"abc\next\nchat\nmore\n", true, "abc"},
      {"\r\next\r\nchat", false, ""},      {"", false, "old"},
  };
  // A reply needs a third line to be accepted. "abc\r\next\r\n" has only two and leaves "old" in
  // place. "\r\next\r\nchat" has three lines but an empty ID, so it returns false and clears the
  // ID. LF-only line ends are accepted too.
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.Reply)));
    TzelWebSocketClient client;
    client.Authentication.Session.FID = "old";
    EXPECT_EQ(client.ParseSessionResponse(c.Reply), c.Result);
    EXPECT_EQ(client.Authentication.Session.FID, c.FID);
  }
  TzelWebSocketClient client;
  // The second line becomes the extensions and the third the protocols.
  ASSERT_TRUE(client.ParseSessionResponse("abc\r\npermessage-deflate\r\nchat, superchat\r\n"));
  EXPECT_EQ(client.Authentication.Session.FExtensions, "permessage-deflate");
  EXPECT_EQ(client.Authentication.Session.FProtocols, "chat, superchat");
}

TEST_F(ClientAuthTest, SessionReplyOfThreeLinesConnectsOnTheSessionPathAndHidesItFromTheLog) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https / wss" : "http / ws");
    // The peer expects the percent-encoded credentials, so "p w/x" must arrive as "p%20w%2Fx".
    std::vector<std::string> args = {"--session-reply", "abc\r\nx-ext\r\nchat", "--credentials",
                                     "user/p%20w%2Fx"};
    if (tls) args.insert(args.end(), {"--cert", TLSDir() + "/server.pem", "--key", TLSDir() + "/server.key"});
    TzelHTTPTestPeer peer(args);
    TzelWebSocketClient client;
    TClientRecorder rec(client);
    EnableLog(client);
    // TLS connects by the name "localhost", as the TLS test URL above does.
    client.Host = tls ? "localhost" : "127.0.0.1";
    client.Port = peer.Port();
    client.TLS = tls;
    client.TLSOptions.RootCertFile = zelPeerEnv("TLS_CA");
    client.Authentication.Enabled = true;
    client.Authentication.Session.Enabled = true;
    client.Authentication.User = "user";
    client.Authentication.Password = "p w/x";
    ASSERT_TRUE(client.Connect(kWait)) << ::testing::PrintToString(rec.Items());
    // On a three-line reply the client's path becomes the session path followed by the ID from the
    // first line.
    EXPECT_EQ(client.Options.Parameters(), "/zel/auth/session/abc");
    EXPECT_EQ(client.Authentication.Session.FID, "abc");
    EXPECT_EQ(client.Authentication.Session.FProtocols, "chat");
    client.SetActive(false);
    // The session request and the upgrade produced no error events, only the connect and the
    // disconnect.
    EXPECT_EQ(rec.Items(), (std::vector<std::string>{"connect", "disconnect"}));
  }
  const std::string log = ReadLog();
  // Both loops write to the same log, which shows only the masked session path. The ID "abc"
  // appears nowhere in it.
  EXPECT_NE(log.find("GET /zel/auth/session/******** HTTP/1.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("abc"), std::string::npos) << log;
}

TEST_F(ClientAuthTest, SessionRequestGoesThroughTheClientsProxy) {
  // Empty extension and protocol lines still make three lines, so the ID "px1" is taken.
  TzelHTTPTestPeer peer({"--session-reply", "px1\r\n\r\n\r\n", "--credentials", "user/pw"});
  TzelWebSocketClient client;
  TClientRecorder rec(client);
  client.Host = "127.0.0.1";
  client.Port = peer.Port();
  client.Authentication.Enabled = true;
  client.Authentication.Session.Enabled = true;
  client.Authentication.User = "user";
  client.Authentication.Password = "pw";
  client.Proxy.Enabled = true;
  client.Proxy.Host = "127.0.0.1";
  client.Proxy.Port = zelPeerPort("MICROSOCKS_PORT");
  client.Proxy.ProxyType = pxySocks5;
  client.Proxy.Username = zelPeerEnv("PROXY_USER");
  // A wrong proxy password: the SOCKS 5 proxy refuses the session request,
  // which fails the activation.
  client.Proxy.Password = "wrong";
  // SetActive returns having failed. The session request's error is reported once through
  // OnException with no connection.
  client.SetActive(true);
  EXPECT_FALSE(client.Active());
  ASSERT_EQ(rec.Count("exception(nil):"), 1) << ::testing::PrintToString(rec.Items());
  client.Proxy.Password = zelPeerEnv("PROXY_PASS");
  // With the right proxy password the same client reaches the session route through the SOCKS 5
  // proxy.
  ASSERT_TRUE(client.Connect(kWait)) << ::testing::PrintToString(rec.Items());
  EXPECT_EQ(client.Options.Parameters(), "/zel/auth/session/px1");
  client.SetActive(false);
}

TEST_F(ClientAuthTest, SessionReplyOfTwoLinesLeavesThePathAlone) {
  // A two-line reply is not a session: the client keeps its "/ws" path and connects there with an
  // empty ID.
  TzelHTTPTestPeer peer({"--session-reply", "abc\r\nx-ext"});
  TzelWebSocketClient client;
  TClientRecorder rec(client);
  client.Host = "127.0.0.1";
  client.Port = peer.Port();
  client.Options.SetParameters("/ws");
  client.Authentication.Enabled = true;
  client.Authentication.Session.Enabled = true;
  ASSERT_TRUE(client.Connect(kWait)) << ::testing::PrintToString(rec.Items());
  EXPECT_EQ(client.Options.Parameters(), "/ws");
  EXPECT_EQ(client.Authentication.Session.FID, "");
  client.SetActive(false);
}

TEST_F(ClientAuthTest, FailedSessionRequestEndsTheActivationWithoutCredentialsInTheText) {
  // The peer accepts only the password "right", so "wrong-secret" gets a 403 reply.
  TzelHTTPTestPeer peer({"--session-reply", "abc\r\nx\r\ny", "--credentials", "user/right"});
  TzelWebSocketClient client;
  TClientRecorder rec(client);
  client.Host = "127.0.0.1";
  client.Port = peer.Port();
  client.Authentication.Enabled = true;
  client.Authentication.Session.Enabled = true;
  client.Authentication.User = "user";
  client.Authentication.Password = "wrong-secret";
  client.SetActive(true);
  EXPECT_FALSE(client.Active());
  // The activation ends with exactly one event, whose text is the peer's status line, with no
  // credentials in it.
  EXPECT_EQ(rec.Items(), std::vector<std::string>{"exception(nil):HTTP/1.1 403 Forbidden"});

  // An unreachable server: a clear error, no hang.
  client.Port = zelFreeLoopbackPort();
  client.SetActive(true);
  EXPECT_FALSE(client.Active());
  // The second failure adds one more exception, for two in all.
  ASSERT_EQ(rec.Count("exception(nil):"), 2);
  // No recorded event, from either failure, contains the password.
  for (const auto& e : rec.Items()) EXPECT_EQ(e.find("wrong-secret"), std::string::npos) << e;
}

// --- URL authentication ---

TEST_F(ClientAuthTest, URLKindPutsTheCredentialsInThePathButNotInTheLog) {
  // The peer expects "u?x" encoded as "u%3Fx", and the two UTF-8 bytes of "é" encoded as "%C3%A9".
  TzelHTTPTestPeer peer({"--credentials", "u%3Fx/s3cr%C3%A9t"});
  TzelWebSocketClient client;
  TClientRecorder rec(client);
  EnableLog(client);
  client.Host = "127.0.0.1";
  client.Port = peer.Port();
  client.Authentication.Enabled = true;  // URL.Enabled is on by default
  client.Authentication.User = "u?x";
  client.Authentication.Password = "s3cr\xC3\xA9t";
  ASSERT_TRUE(client.Connect(kWait)) << ::testing::PrintToString(rec.Items());
  // The credentials go into the path, each percent-encoded.
  EXPECT_EQ(client.Options.Parameters(), "/zel/auth/url/u%3Fx/s3cr%C3%A9t");
  client.SetActive(false);
  const std::string log = ReadLog();
  EXPECT_NE(log.find("GET /zel/auth/url/******** HTTP/1.1"), std::string::npos) << log;
  // Neither the password nor the encoded user name appears anywhere in the log, only the masked
  // path.
  EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
  EXPECT_EQ(log.find("u%3Fx"), std::string::npos) << log;
}

// --- token authentication ---

// A token source answering from a thread of its own.
class TTokenSource : public IzelTokenSource {
 public:
  // Joins a thread still running from an earlier Run before the source is destroyed.
  ~TTokenSource() override {
    if (FThread.joinable()) FThread.join();
  }
  // Bound under FLock because Deliver and Fail call the handlers from their own threads.
  void BindTokenEvents(TTokenEvent aOnToken, TTokenErrorEvent aOnTokenError) override {
    std::lock_guard<std::mutex> g(FLock);
    FOnToken = std::move(aOnToken);
    FOnError = std::move(aOnTokenError);
  }
  // The counters are atomic, so the test can read them whatever thread the client calls Start and
  // Stop on.
  void Start() override { ++Starts; }
  void Stop() override { ++Stops; }
  // Raises the token event (or the error event) on another thread.
  void Deliver(std::string aType, std::string aToken) {
    Run([this, aType, aToken] {
      std::lock_guard<std::mutex> g(FLock);
      if (FOnToken) FOnToken(aType, aToken, "data");
    });
  }
  void Fail(std::string aError, std::string aDescription) {
    Run([this, aError, aDescription] {
      std::lock_guard<std::mutex> g(FLock);
      if (FOnError) FOnError(aError, aDescription, "data");
    });
  }
  std::atomic<int> Starts{0}, Stops{0};

 private:
  // Joins any earlier thread, starts the call on a new one and joins it, so at most one delivery
  // thread exists at a time and each call finishes before Run returns.
  void Run(std::function<void()> aCall) {
    if (FThread.joinable()) FThread.join();
    FThread = std::thread(std::move(aCall));
    FThread.join();
  }
  std::mutex FLock;
  TTokenEvent FOnToken;
  TTokenErrorEvent FOnError;
  std::thread FThread;
};

// The peer requires the authorization value "Bearer tok-1" on the upgrade.
TEST_F(ClientAuthTest, TokenSourceDeliversTheTokenThenTheClientConnects) {
  TzelHTTPTestPeer peer({"--ws-authorization", "Bearer tok-1"});
  TTokenSource source;
  TzelWebSocketClient client;
  TClientRecorder rec(client);
  client.Host = "127.0.0.1";
  client.Port = peer.Port();
  client.Options.SetParameters("/ws");
  client.Authentication.Enabled = true;
  client.Authentication.Token.Enabled = true;
  // The session setting is also on, but with the token in use the path stays "/ws", so no session
  // request was made.
  client.Authentication.Session.Enabled = true;  // Token comes first
  client.Authentication.Token.JWT = &source;
  // SetActive starts the source and returns without connecting. The connection is made only when
  // the token arrives.
  client.SetActive(true);
  // The activation waits for the token: no connect yet.
  EXPECT_EQ(source.Starts, 1);
  EXPECT_FALSE(client.Active());
  source.Deliver("Bearer", "tok-1");
  // The connect follows Deliver on the source's thread, so the test waits for it here.
  ASSERT_TRUE(WaitFor([&] { return rec.Count("connect") == 1; })) << ::testing::PrintToString(rec.Items());
  EXPECT_EQ(client.Authentication.Token.AuthToken, "tok-1");
  EXPECT_EQ(client.Options.Parameters(), "/ws");
  // A second token does not connect again.
  source.Deliver("Bearer", "tok-2");
  client.SetActive(false);
  // The second token produced neither a second connect nor any error event.
  EXPECT_EQ(rec.Items(), (std::vector<std::string>{"connect", "disconnect"}));
}

// Three activations each call Start, giving 3 at the end. The first is failed by an empty token
// and the second by a token error. The third is deactivated while it still waits.
TEST_F(ClientAuthTest, EmptyTokenFailedTokenAndStopWhileWaitingNeverConnect) {
  TTokenSource source;
  TzelWebSocketClient client;
  TClientRecorder rec(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(zelPeerPort("WS_ECHO_PORT")) + "/echo");
  client.Authentication.Enabled = true;
  client.Authentication.Token.Enabled = true;
  client.Authentication.Token.OAuth = &source;

  client.SetActive(true);
  source.Deliver("Bearer", "");
  client.SetActive(true);
  // The error text and the description are trimmed and joined with one space: " invalid_grant" and
  // "client secret refused " become "invalid_grant client secret refused".
  source.Fail(" invalid_grant", "client secret refused ");
  // Deactivated while waiting: the late token is kept but no connect
  // follows (and the OAuth source was told to stop).
  client.SetActive(true);
  client.SetActive(false);
  EXPECT_GE(source.Stops, 1);
  // The token comes on a thread that has ended when Deliver returns: a
  // connect would have run there, and its reports are posted by now.
  source.Deliver("Bearer", "late");
  // Runs anything posted to the main queue before the events are checked, so a late report would
  // be counted.
  FMain.ProcessMessages();

  // Exactly the two failures are recorded, and the late token left no connect.
  EXPECT_EQ(rec.Items(), (std::vector<std::string>{"exception(nil):OAuth Error Token is empty",
                                                   "exception(nil):invalid_grant client secret refused"}));
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(source.Starts, 3);
}

TEST_F(ClientAuthTest, TokenWithoutSourceSkipsSessionAndURL) {
  TzelHTTPTestPeer peer({"--ws-authorization", "Bearer fixed"});
  TzelWebSocketClient client;
  TClientRecorder rec(client);
  client.Host = "127.0.0.1";
  client.Port = peer.Port();
  client.Options.SetParameters("/ws");
  client.Authentication.Enabled = true;
  client.Authentication.Token.Enabled = true;
  // A token set directly, with no source to start, is used at once.
  client.Authentication.Token.AuthToken = "fixed";
  client.Authentication.Session.Enabled = true;
  client.Authentication.URL.Enabled = true;
  // No session request (this peer has no session route) and no URL path.
  ASSERT_TRUE(client.Connect(kWait)) << ::testing::PrintToString(rec.Items());
  // The session and URL settings are on, yet the path stays "/ws", so neither was used alongside
  // the token.
  EXPECT_EQ(client.Options.Parameters(), "/ws");
  client.SetActive(false);
}

// --- load balancer ---

int NodePort() { return zelPeerPort("WS_ECHO_PORT"); }

TEST_F(ClientAuthTest, BindingReplyChoosesTheServer) {
  // The binding reply supplies the host, port and ssl flag that replace the client's own settings.
  TzelHTTPTestPeer lb(
      {"--binding-reply", "{\"method\":\"zel@lb@server@binding\",\"host\":\"127.0.0.1\",\"port\":" +
                              std::to_string(NodePort()) + ",\"ssl\":false}"});
  TzelWebSocketClient client;
  TClientRecorder rec(client);
  // A host and port that cannot be reached, so a connect succeeds only if the binding replaced
  // them.
  client.Host = "nowhere.invalid";
  client.Port = 1;
  client.TLS = true;
  client.Options.SetParameters("/echo");
  client.LoadBalancer.Enabled = true;
  client.LoadBalancer.Host = "127.0.0.1";
  client.LoadBalancer.Port = lb.Port();
  // TLS is on: the binding request goes out over https, which this plain
  // peer cannot answer...
  client.SetActive(true);
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(rec.Count("lb:"), 1);
  // ...and over http it binds.
  client.TLS = false;
  ASSERT_TRUE(client.Connect(kWait)) << ::testing::PrintToString(rec.Items());
  // The host, port and TLS flag now come from the binding. The lb: count stays at 1, so the second
  // attempt reported no error.
  EXPECT_EQ(client.Host, "127.0.0.1");
  EXPECT_EQ(client.Port, NodePort());
  EXPECT_FALSE(client.TLS);
  client.SetActive(false);
  EXPECT_EQ(rec.Count("lb:"), 1);
  EXPECT_EQ(rec.Count("connect"), 1);
}

TEST_F(ClientAuthTest, BadBindingsReachOnLoadBalancerErrorAndChangeNothing) {
  struct TCase {
    const char* Name;
    // When Args is empty no peer is started, and the port stays the free port taken just below.
    std::vector<std::string> Args;  // empty: no peer (unreachable)
    const char* Error;
  };
  const TCase cases[] = {
      {"missing member",
       {"--binding-reply", R"({"host":"h","port":9000})"},
       "Load Balancer Error: the binding lacks its host, port or ssl member."},
      {"port not numeric",
       {"--binding-reply", R"({"host":"h","port":"90x0","ssl":true})"},
       "Load Balancer Error: the binding's port is not a port number."},
      {"ssl not boolean",
       {"--binding-reply", R"({"host":"h","port":9000,"ssl":"maybe"})"},
       "Load Balancer Error: the binding's ssl is not true or false."},
      {"not JSON",
       {"--binding-reply", "<html>busy</html>"},
       "Load Balancer Error: the binding lacks its host, port or ssl member."},
      {"error status", {"--host", "127.0.0.1"}, "HTTP/1.1 404 Not Found"},
      {"unreachable", {}, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TzelHTTPTestPeer> peer;
    int port = zelFreeLoopbackPort();
    if (!c.Args.empty()) {
      peer = std::make_unique<TzelHTTPTestPeer>(c.Args);
      port = peer->Port();
    }
    TzelWebSocketClient client;
    TClientRecorder rec(client);
    client.Host = "own";
    client.Port = 8080;
    client.LoadBalancer.Enabled = true;
    client.LoadBalancer.Host = "127.0.0.1";
    client.LoadBalancer.Port = port;
    // Every bad binding returns false and leaves the host, port and TLS setting as they were, with
    // exactly one lb: event.
    EXPECT_FALSE(client.GetLoadBalancerBinding());
    EXPECT_EQ(client.Host, "own");
    EXPECT_EQ(client.Port, 8080);
    EXPECT_FALSE(client.TLS);
    ASSERT_EQ(rec.Count("lb:"), 1) << ::testing::PrintToString(rec.Items());
    if (c.Error) {
      EXPECT_EQ(rec.Items()[0], std::string("lb:") + c.Error);
    } else {
      // With no peer, the error text names the address and port that were tried.
      EXPECT_NE(rec.Items()[0].find("127.0.0.1:" + std::to_string(port)), std::string::npos)
          << rec.Items()[0];
    }
  }
}

TEST_F(ClientAuthTest, UnreachableLoadBalancerFallsBackToTheServerList) {
  TzelWebSocketClient client;
  TClientRecorder rec(client);
  client.Host = "own";
  client.Port = 8080;
  client.LoadBalancer.Enabled = true;
  client.LoadBalancer.Host = "127.0.0.1";
  // A free port, so every binding attempt first fails to reach the load balancer and reports one
  // lb: event.
  client.LoadBalancer.Port = zelFreeLoopbackPort();

  // Entries without a scheme are rejected on every attempt: nothing changes.
  client.LoadBalancer.Servers = {"a:443", "127.0.0.1"};
  EXPECT_FALSE(client.GetLoadBalancerBinding());
  EXPECT_EQ(client.Host, "own");
  EXPECT_EQ(rec.Count("lb:"), 1);

  // The scheme is matched without regard to case. "WSS" turns TLS on, with port 443 taken from the
  // entry.
  client.LoadBalancer.Servers = {"WSS://a:443"};
  EXPECT_TRUE(client.GetLoadBalancerBinding());
  EXPECT_EQ(client.Host, "a");
  EXPECT_EQ(client.Port, 443);
  EXPECT_TRUE(client.TLS);
  // This call reported its own unreachable-load-balancer event, bringing the count to 2.
  EXPECT_EQ(rec.Count("lb:"), 2);

  // End to end: the listed server is the echo server.
  client.LoadBalancer.Servers = {"ws://127.0.0.1:" + std::to_string(NodePort())};
  client.Options.SetParameters("/echo");
  ASSERT_TRUE(client.Connect(kWait)) << ::testing::PrintToString(rec.Items());
  EXPECT_EQ(client.Host, "127.0.0.1");
  EXPECT_FALSE(client.TLS);
  client.SetActive(false);

  // Empty list: the client keeps its own server.
  client.LoadBalancer.Servers.clear();
  ASSERT_TRUE(client.Connect(kWait));
  EXPECT_EQ(client.Port, NodePort());
  client.SetActive(false);
  // Each of the four binding attempts reported the unreachable load balancer once, and two of them
  // connected.
  EXPECT_EQ(rec.Count("lb:"), 4);
  EXPECT_EQ(rec.Count("connect"), 2);
}

TEST_F(ClientAuthTest, NonNumericPortInTheServerListFailsTheActivation) {
  TzelWebSocketClient client;
  TClientRecorder rec(client);
  client.Host = "127.0.0.1";
  client.Port = NodePort();
  client.LoadBalancer.Enabled = true;
  client.LoadBalancer.Host = "127.0.0.1";
  client.LoadBalancer.Port = zelFreeLoopbackPort();
  // The entry has a scheme but its port is not numeric, which is an error of its own rather than a
  // skipped entry.
  client.LoadBalancer.Servers = {"ws://h:44x3"};
  client.SetActive(true);
  EXPECT_FALSE(client.Active());
  const auto items = rec.Items();
  // Exactly two events: the unreachable load balancer, then the exception naming the bad entry
  // that ends the activation.
  ASSERT_EQ(items.size(), 2u) << ::testing::PrintToString(items);
  EXPECT_EQ(items[0].rfind("lb:", 0), 0u);
  EXPECT_EQ(
      items[1],
      "exception(nil):Load Balancer Error: the port of server entry \"ws://h:44x3\" is not a port number.");
  // The failed activation left the host unchanged.
  EXPECT_EQ(client.Host, "127.0.0.1");
}

}  // namespace
}  // namespace zel
