// TzelIdHTTP against loopback peers: TLS options on the wire, the request
// log, the bearer-token hook; and the header masking of the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/zelHTTPTestPeers.h"
#include "support/zelWaitUntil.h"
#include "zel/api/zelHTTPLog.h"
#include "zel/api/zelIdHTTP.h"

namespace zel {
namespace {

using test::TzelHTTPTestPeers;

// Each row pairs raw text with the exact text expected back, so masking may change only the values
// of credential header lines and must leave every other byte as it was, line endings included.
TEST(HTTPLogMask, MasksCredentialHeaderValues) {
  struct Case {
    const char* Name;
    const char* In;
    const char* Out;
  };
  // Names match in any case but only as the whole name at the start of a line, so X-API-Key,
  // Authorizations and a name inside another value stay. A value with no blank after the colon
  // still comes back as ": ********". In the request line, everything after the auth/session
  // segment is masked.
  const Case cases[] = {
      {"request head", "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer abc\r\nAccept: */*\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: ********\r\nAccept: */*\r\n\r\n"},
      {"every name, any case",
       "api-key: K\r\nAPI-Sign: S==\r\nAPIKey: K2\r\nauthent: A\r\nPROXY-AUTHORIZATION: Basic x\r\n",
       "api-key: ********\r\nAPI-Sign: ********\r\nAPIKey: ********\r\nauthent: ********\r\n"
       "PROXY-AUTHORIZATION: ********\r\n"},
      {"value without blank, LF only, no final break", "API-Key:K\nX: 1\nAPIKey:tail",
       "API-Key: ********\nX: 1\nAPIKey: ********"},
      {"bare CR stays inside the masked value", "API-Sign: a\rb\r\n", "API-Sign: ********\r\n"},
      {"other names and look-alikes untouched",
       "X-API-Key: v\r\nAuthorizations: v\r\nbody: Authorization: x\r\n",
       "X-API-Key: v\r\nAuthorizations: v\r\nbody: Authorization: x\r\n"},
      {"authentication path in the request line", "GET /zel/req/auth/session/u/p HTTP/1.1\r\nHost: h\r\n",
       "GET /zel/req/auth/session/******** HTTP/1.1\r\nHost: h\r\n"},
      {"empty", "", ""},
  };
  // The row's Name goes into the failure message, which identifies a failing row without
  // SCOPED_TRACE.
  for (const auto& c : cases) EXPECT_EQ(zelMaskHTTPHeaderValues(c.In), c.Out) << c.Name;
}

// Uses the same process-wide peers as the client tests. A fatal failure in SetUp makes gtest skip
// the test body, so FPeers is never dereferenced while null.
class IdHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      FPeers = &TzelHTTPTestPeers::Get();
    } catch (const std::exception& e) {
      FAIL() << "loopback HTTP peers not available: " << e.what();
    }
  }
  // The peer's port as text, for building URLs by concatenation.
  std::string Port(const test::TzelHTTPTestPeer& aPeer) const { return std::to_string(aPeer.Port()); }
  TzelHTTPTestPeers* FPeers = nullptr;
};

// What a TLS request does under each set of options.
TEST_F(IdHTTP, VerifiesThePeerByDefault) {
  struct Case {
    const char* Name;
    const char* Host;
    bool TrustCA;
    bool Verify;
    // A substring expected in the EzelSocketError message; nullptr means the request must succeed.
    const char* ErrorPart;  // nullptr: succeeds
  };
  const Case cases[] = {
      {"trusted CA, matching name", "localhost", true, true, nullptr},
      {"CA not trusted", "localhost", false, true, "certificate"},
      {"name not in the certificate", "127.0.0.1", true, true, "127.0.0.1"},
      {"verification off accepts anything", "127.0.0.1", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TzelIdHTTP http;
    // Checked on a fresh object in every row, before the row changes it.
    EXPECT_TRUE(http.TLSOptions().VerifyCertificate);  // the default
    if (c.TrustCA) http.TLSOptions().RootCertFile = FPeers->CAFile;
    http.TLSOptions().VerifyCertificate = c.Verify;
    const std::string url = std::string("https://") + c.Host + ":" + Port(*FPeers->TLS) + "/echo";
    if (c.ErrorPart == nullptr) {
      std::string echo = http.Get(url);
      EXPECT_EQ(echo.substr(0, echo.find("\r\n")), "GET /echo");
    } else {
      try {
        http.Get(url);
        ADD_FAILURE() << "accepted";
      } catch (const EzelSocketError& e) {
        EXPECT_NE(std::string(e.what()).find(c.ErrorPart), std::string::npos) << e.what();
      }
    }
  }

  // A RootCertFile path that does not exist makes the request throw EzelSocketError while
  // verification stays at its default.
  TzelIdHTTP missing;
  missing.TLSOptions().RootCertFile = FPeers->Dir.string() + "/no-such-ca.pem";
  EXPECT_THROW(missing.Get(FPeers->TLSURL("/echo")), EzelSocketError);
}

// The MutualTLS peer requires a client certificate signed by the test CA. Its /peer path answers
// with the common name of the certificate it received.
TEST_F(IdHTTP, ClientCertificateWithKeyPassword) {
  const std::string url = "https://localhost:" + Port(*FPeers->MutualTLS) + "/peer";
  TzelIdHTTP http;
  http.TLSOptions().RootCertFile = FPeers->CAFile;
  http.TLSOptions().CertFile = FPeers->ClientCert;
  http.TLSOptions().KeyFile = FPeers->ClientKey;
  // The client key was written encrypted with kClientKeyPassword, so this value must match it for
  // the key to load.
  http.TLSOptions().Password = TzelHTTPTestPeers::kClientKeyPassword;
  EXPECT_EQ(http.Get(url), "zel REST test client");

  TzelIdHTTP wrongPassword;
  wrongPassword.TLSOptions().RootCertFile = FPeers->CAFile;
  wrongPassword.TLSOptions().CertFile = FPeers->ClientCert;
  wrongPassword.TLSOptions().KeyFile = FPeers->ClientKey;
  wrongPassword.TLSOptions().Password = "wrong";
  // A key that cannot be decrypted surfaces as EzelSocketError, the same type as a refused
  // handshake.
  EXPECT_THROW(wrongPassword.Get(url), EzelSocketError);

  // The server demands a certificate: without one the request fails.
  TzelIdHTTP without;
  without.TLSOptions().RootCertFile = FPeers->CAFile;
  // A 10 s ReadTimeout (the value is in milliseconds) bounds how long this failing call can wait.
  without.ReadTimeout = 10000;
  EXPECT_THROW(without.Get(url), EzelSocketError);
}

// Version pins the handshake: tls1_3 reaches the 1.3-only peer, and tls1_2 is refused there with a
// socket error.
TEST_F(IdHTTP, VersionPinAndALPN) {
  const std::string only13 = "https://localhost:" + Port(*FPeers->TLS13) + "/echo";
  TzelIdHTTP v13;
  v13.TLSOptions().RootCertFile = FPeers->CAFile;
  v13.TLSOptions().Version = tls1_3;
  EXPECT_NO_THROW(v13.Get(only13));
  TzelIdHTTP v12;
  v12.TLSOptions().RootCertFile = FPeers->CAFile;
  v12.TLSOptions().Version = tls1_2;
  EXPECT_THROW(v12.Get(only13), EzelSocketError);

  // ALPN goes out only when the list names a protocol this client speaks.
  struct Case {
    std::vector<std::string> List;
    const char* Chosen;
  };
  // /alpn answers with the protocol the server chose, or "None". An empty list and a list naming
  // only an unknown protocol both end with nothing chosen.
  const Case cases[] = {{{"http/1.1"}, "http/1.1"}, {{}, "None"}, {{"x-other"}, "None"}};
  for (const auto& c : cases) {
    TzelIdHTTP http;
    http.TLSOptions().RootCertFile = FPeers->CAFile;
    http.TLSOptions().ALPNProtocols = c.List;
    EXPECT_EQ(http.Get(FPeers->TLSURL("/alpn")), c.Chosen);
  }
}

// The whole file as bytes. A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& aName) {
  std::ifstream f(aName, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Two components write to one log. The test checks the masking, the file mode, that SetLog(false)
// stops writing, the entry shapes, and that a log that cannot be opened fails the request.
TEST_F(IdHTTP, RequestLogMasksSecretsAndIsPrivate) {
  const std::string logName = FPeers->Dir.string() + "/request.log";
  // Removed first so the 0600 check sees the mode the component creates the file with, not the
  // mode of a file left by an earlier run.
  std::remove(logName.c_str());
  {
    TzelIdHTTP http;
    http.SetLog(true);
    http.LogOptions().FileName = logName;
    http.Request().CustomHeaders = {"Authorization: Bearer tok-SECRET-1", "API-Key: key-SECRET-2",
                                    "API-Sign: sig-SECRET-3", "X-Visible: shown"};
    http.Post(FPeers->PlainURL("/status/200?body=fine"), "nonce=42");
    // Setting Log off closes the file at once; nothing more is written.
    http.SetLog(false);
    // A snapshot taken right after logging is switched off; the unlogged Get must not add a single
    // byte to it.
    const std::string before = ReadFile(logName);
    http.Get(FPeers->PlainURL("/status/200?body=unlogged"));
    EXPECT_EQ(ReadFile(logName), before);
  }
  {
    // A second component appends to the same file.
    TzelIdHTTP http;
    // FileName is set after SetLog(true), and the test expects that name to be used when the
    // request writes.
    http.SetLog(true);
    http.LogOptions().FileName = logName;
    http.TLSOptions().RootCertFile = FPeers->CAFile;
    http.Get(FPeers->TLSURL("/status/200?body=second"));
  }

  // Only the owner may read or write the log; the permission bits are compared after masking with
  // 0777.
  struct stat st {};
  ASSERT_EQ(::stat(logName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A single read holds the output of both components and is searched below.
  const std::string log = ReadFile(logName);
  for (const char* secret : {"tok-SECRET-1", "key-SECRET-2", "sig-SECRET-3"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in clear:\n" << log;
  EXPECT_NE(log.find("Authorization: ********\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("API-Key: ********\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("API-Sign: ********\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("X-Visible: shown\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("unlogged"), std::string::npos) << log;

  // Line shapes: "Sent <time>: <bytes>", "Recv <time>: <bytes>", "Stat <text>".
  const std::regex sent(
      "Sent [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+: POST /status/200\\?body=fine HTTP/1\\.1\r\n");
  const std::regex body("Sent [^\r\n]+: nonce=42\r\n");
  const std::regex recv("Recv [0-9]{4}-[^\r\n]+: HTTP/1\\.1 200 OK\r\n\r\n");
  const std::regex recvBody("Recv [^\r\n]+: fine\r\n");
  // The Stat entry has to name the peer's address, 127.0.0.1.
  const std::regex stat("Stat [^\r\n]*127\\.0\\.0\\.1[^\r\n]*\r\n");
  EXPECT_TRUE(std::regex_search(log, sent)) << log;
  EXPECT_TRUE(std::regex_search(log, body)) << log;
  EXPECT_TRUE(std::regex_search(log, recv)) << log;
  EXPECT_TRUE(std::regex_search(log, recvBody)) << log;
  EXPECT_TRUE(std::regex_search(log, stat)) << log;
  // The https call logs the plain text, not TLS records.
  EXPECT_TRUE(std::regex_search(log, std::regex("Recv [^\r\n]+: second\r\n"))) << log;

  // A log that cannot be opened fails the request before it is sent.
  TzelIdHTTP broken;
  broken.SetLog(true);
  broken.LogOptions().FileName = FPeers->Dir.string() + "/no/such/dir/log";
  EXPECT_THROW(broken.Get(FPeers->PlainURL("/echo")), EzelException);
}

// A token source driven by the test: answers in Start, from a thread once
// Start has returned, or never.
class TTestTokenSource : public IzelHTTPTokenSource {
 public:
  // tmNow answers inside Start, and tmThread answers from a thread only after Start has returned.
  // tmNever stays silent. The two error modes report an error in the same two ways.
  enum TMode { tmNow, tmThread, tmNever, tmErrorNow, tmErrorThread };
  explicit TTestTokenSource(TMode aMode, std::string aToken = "tok")
      : FMode(aMode), FToken(std::move(aToken)) {}
  // Joining here keeps the answering thread from calling the bound events after the source is
  // destroyed.
  ~TTestTokenSource() override {
    if (FThread.joinable()) FThread.join();
  }
  // The component under test hands its callbacks over here, and Start calls whichever pair was
  // bound last.
  void BindTokenEvents(TTokenEvent aOnToken, TTokenErrorEvent aOnTokenError) override {
    FOnToken = std::move(aOnToken);
    FOnTokenError = std::move(aOnTokenError);
  }
  void Start() override {
    ++Starts;
    // A later Start waits for the previous thread first, because assigning to a joinable
    // std::thread calls std::terminate.
    if (FThread.joinable()) FThread.join();
    // Reset so a new thread waits for this Start to return, not an earlier one.
    FReturned = false;
    switch (FMode) {
      case tmNow:
        // With Renewing, the suffix is the Start count: the first Start issues "tok1" and the
        // second "tok2".
        FOnToken("Bearer", Renewing ? FToken + std::to_string(Starts.load()) : FToken, "");
        break;
      case tmErrorNow:
        FOnTokenError("invalid_client", "bad secret", "");
        break;
      case tmThread:
      case tmErrorThread:
        FThread = std::thread([this] {
          // Blocks until FReturned is set at the end of Start, so the answer always arrives after
          // Start has returned.
          test::WaitUntil([this] { return FReturned.load(); });
          if (FMode == tmThread)
            FOnToken("Bearer", FToken, "");
          else
            FOnTokenError("invalid_client", "bad secret", "");
        });
        break;
      case tmNever:
        break;
    }
    FReturned = true;
  }
  // With ExpirySeconds at 0, half the validity is 0 s, so every request finds the JWT due for
  // renewal.
  std::int64_t TokenExpirySeconds() const override { return ExpirySeconds; }

  std::atomic<int> Starts{0};
  std::int64_t ExpirySeconds = 3600;
  bool Renewing = false;  // each token differs: "tok1", "tok2"...

 private:
  TMode FMode;
  std::string FToken;
  TTokenEvent FOnToken;
  TTokenErrorEvent FOnTokenError;
  std::thread FThread;
  std::atomic<bool> FReturned{false};  // Start has returned
};

std::string AuthorizationOf(const std::string& aEcho) {
  std::size_t pos = aEcho.find("\r\nAuthorization: ");
  if (pos == std::string::npos) return "<none>";
  pos += 2;
  return aEcho.substr(pos, aEcho.find("\r\n", pos) - pos);
}

TEST_F(IdHTTP, BearerTokenFromASource) {
  // Issued inside Start or later from another thread: the request carries it.
  for (auto mode : {TTestTokenSource::tmNow, TTestTokenSource::tmThread}) {
    SCOPED_TRACE(mode);
    TTestTokenSource source(mode);
    TzelIdHTTP http;
    http.Authentication().Token.OAuth = &source;
    // The first request starts the source and waits for its answer in both modes.
    EXPECT_EQ(AuthorizationOf(http.Get(FPeers->PlainURL("/echo"))), "Authorization: Bearer tok");
    // An OAuth token is kept; the line is not added twice.
    std::string again = http.Get(FPeers->PlainURL("/echo"));
    EXPECT_EQ(source.Starts.load(), 1);
    // find and rfind agree only when the text occurs at most once.
    EXPECT_EQ(again.find("Authorization:"), again.rfind("Authorization:"));
  }

  // A JWT is renewed once half its validity has passed (here at once).
  // The renewed token replaces the old one on the wire.
  TTestTokenSource jwt(TTestTokenSource::tmNow);
  jwt.ExpirySeconds = 0;
  jwt.Renewing = true;
  TzelIdHTTP http;
  http.Authentication().Token.JWT = &jwt;
  http.Request().CustomHeaders = {"X-Mine: 1"};
  EXPECT_EQ(AuthorizationOf(http.Get(FPeers->PlainURL("/echo"))), "Authorization: Bearer tok1");
  std::string renewed = http.Get(FPeers->PlainURL("/echo"));
  // Two Gets with a JWT that is always due start the source twice; the second request carries
  // "tok2" in place of "tok1".
  EXPECT_EQ(jwt.Starts.load(), 2);
  EXPECT_EQ(AuthorizationOf(renewed), "Authorization: Bearer tok2");
  EXPECT_EQ(renewed.find("Authorization:"), renewed.rfind("Authorization:")) << renewed;
  // The caller's own header lines are sent next to the renewed Authorization line.
  EXPECT_NE(renewed.find("X-Mine: 1"), std::string::npos);

  // No token in time, or an empty one: the request goes without.
  std::vector<std::unique_ptr<TTestTokenSource>> silent;
  silent.push_back(std::make_unique<TTestTokenSource>(TTestTokenSource::tmNever));
  silent.push_back(std::make_unique<TTestTokenSource>(TTestTokenSource::tmNow, ""));
  for (auto& source : silent) {
    TzelIdHTTP late;
    late.Authentication().Token.JWT = source.get();
    late.Authentication().Token.ReadTimeout = 200;
    const auto start = std::chrono::steady_clock::now();
    // Both the source that never answers and the one that answers with an empty token make the Get
    // wait the full 200 ms Token.ReadTimeout before it is sent without an Authorization line.
    EXPECT_EQ(AuthorizationOf(late.Get(FPeers->PlainURL("/echo"))), "<none>");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  }

  // A token error, reported inside Start or from the source's thread, fails
  // the request with "Error %s. %s".
  for (auto mode : {TTestTokenSource::tmErrorNow, TTestTokenSource::tmErrorThread}) {
    SCOPED_TRACE(mode);
    TTestTokenSource source(mode);
    TzelIdHTTP failing;
    failing.Authentication().Token.OAuth = &source;
    try {
      failing.Get(FPeers->PlainURL("/echo"));
      ADD_FAILURE() << "no error";
    } catch (const EzelHTTPAuthError& e) {
      // The error code and description fill the format: "invalid_client" and "bad secret".
      EXPECT_STREQ(e.what(), "Error invalid_client. bad secret");
    }
  }
}

// Starts tinyproxy with Basic credentials and microsocks with a user name and password on free
// loopback ports. Their output goes to files in the peers' folder.
TEST_F(IdHTTP, ThroughHTTPAndSocksProxies) {
  const std::string user = "zeluser", pass = "zelpass";
  const std::string dir = FPeers->Dir.string();
  std::unique_ptr<test::TzelTestProcess> tinyproxy, microsocks;
  // The port is free when chosen, then written into the config before tinyproxy binds it.
  const int httpProxyPort = test::zelFreeLoopbackPort();
  std::ofstream(dir + "/tinyproxy.conf") << "Port " << httpProxyPort << "\nListen 127.0.0.1\nTimeout 30\n"
                                         << "LogFile \"" << dir << "/tinyproxy.log\"\nLogLevel Error\n"
                                         << "MaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\n"
                                         << "BasicAuth " << user << " " << pass << "\n";
  try {
    tinyproxy = std::make_unique<test::TzelTestProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, false,
        dir + "/tinyproxy.out");
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  // Waits up to 10 s for each proxy to accept; on failure the message names the proxy's output
  // file.
  ASSERT_TRUE(test::zelWaitForLoopbackPort(httpProxyPort, 10))
      << "tinyproxy did not start, see " << dir << "/tinyproxy.out";
  const int socksPort = test::zelFreeLoopbackPort();
  try {
    microsocks = std::make_unique<test::TzelTestProcess>(
        std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort),
                                 "-u", user, "-P", pass},
        false, dir + "/microsocks.out");
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  ASSERT_TRUE(test::zelWaitForLoopbackPort(socksPort, 10))
      << "microsocks did not start, see " << dir << "/microsocks.out";

  struct Case {
    const char* Name;
    TzelProxyType Type;
    int Port;
    std::string User, Pass;
    bool Works;
  };
  // Every row runs against both the plain and the TLS URL. A refused proxy login fails as
  // EzelSocketError over HTTP and over SOCKS 5 alike.
  const Case cases[] = {
      {"HTTP CONNECT with Basic credentials", pxyHTTP, httpProxyPort, user, pass, true},
      {"HTTP CONNECT without credentials", pxyHTTP, httpProxyPort, "", "", false},
      {"SOCKS 5 with user name and password", pxySocks5, socksPort, user, pass, true},
      {"SOCKS 5 with a wrong password", pxySocks5, socksPort, user, "wrong", false},
  };
  // Every proxied request is logged to this one file, which is checked once after all rows.
  const std::string logName = dir + "/proxy.log";
  for (const auto& c : cases) {
    for (const std::string& url : {FPeers->PlainURL("/echo"), FPeers->TLSURL("/echo")}) {
      SCOPED_TRACE(std::string(c.Name) + " to " + url);
      TzelIdHTTP http;
      http.TLSOptions().RootCertFile = FPeers->CAFile;
      http.ReadTimeout = 10000;
      http.SetLog(true);
      http.LogOptions().FileName = logName;
      http.Proxy().Enabled = true;
      http.Proxy().ProxyType = c.Type;
      http.Proxy().Host = "127.0.0.1";
      http.Proxy().Port = static_cast<std::uint16_t>(c.Port);
      http.Proxy().Username = c.User;
      http.Proxy().Password = c.Pass;
      if (c.Works) {
        std::string echo = http.Get(url);
        EXPECT_EQ(echo.substr(0, echo.find("\r\n")), "GET /echo");
      } else {
        EXPECT_THROW(http.Get(url), EzelSocketError);
      }
    }
  }
  // The proxy credentials never reach the log: neither in clear nor as the
  // Basic token of the CONNECT request.
  const std::string log = ReadFile(logName);
  // The CONNECT request sent to the proxy is logged, with its Proxy-Authorization value masked.
  EXPECT_NE(log.find("CONNECT 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("Proxy-Authorization: ********"), std::string::npos) << log;
  EXPECT_EQ(log.find("emVsdXNlcjp6ZWxwYXNz"), std::string::npos) << log;
  EXPECT_EQ(log.find(pass), std::string::npos) << log;
}

// Redirects are not followed by default. ResponseCode still reports 302 after the throw, and once
// HandleRedirects is set the same URL ends at /echo with 200.
TEST_F(IdHTTP, RedirectsFollowedOnlyWhenAsked) {
  TzelIdHTTP http;
  EXPECT_THROW(http.Get(FPeers->PlainURL("/redirect?to=/echo")), EzelHTTPProtocolException);
  EXPECT_EQ(http.ResponseCode(), 302);
  http.HandleRedirects = true;
  std::string echo = http.Get(FPeers->PlainURL("/redirect?to=/echo"));
  EXPECT_EQ(echo.substr(0, echo.find("\r\n")), "GET /echo");
  EXPECT_EQ(http.ResponseCode(), 200);
}

}  // namespace
}  // namespace zel
