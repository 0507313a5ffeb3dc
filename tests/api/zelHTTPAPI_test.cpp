// TzelHTTPAPI_client against loopback HTTP and HTTPS peers: round trips,
// header lines on the wire, the amended protocol error with and without
// OnHTTPAPIException, connection failures and time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "api/zelHTTPTestPeers.h"
#include "zel/api/zelHTTPAPI.h"

namespace zel {
namespace {

using test::TzelHTTPTestPeers;

class HTTPAPIClient : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      FPeers = &TzelHTTPTestPeers::Get();
    } catch (const std::exception& e) {
      FAIL() << "loopback HTTP peers not available: " << e.what();
    }
  }
  TzelHTTPTestPeers* FPeers = nullptr;
};

// A REST client that trusts the test CA, as a derived client would trust a
// private CA.
class TTestCAClient : public TzelHTTPAPI_client {
 public:
  explicit TTestCAClient(std::string aCAFile) : FCAFile(std::move(aCAFile)) {}
  TzelTLSVersion SeenVersion = tlsUndefined;

 protected:
  void DoConfigureHTTP(TzelIdHTTP& aHTTP) override {
    SeenVersion = aHTTP.TLSOptions().Version;
    aHTTP.TLSOptions().RootCertFile = FCAFile;
  }

 private:
  std::string FCAFile;
};

// The header lines of an /echo reply, without the request line.
std::vector<std::string> EchoedHeaders(const std::string& aEcho) {
  std::vector<std::string> lines;
  std::size_t pos = aEcho.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t next = aEcho.find("\r\n", pos + 2);
    if (next == std::string::npos || next == pos + 2) break;
    lines.push_back(aEcho.substr(pos + 2, next - pos - 2));
    pos = next;
  }
  return lines;
}

std::string EchoedBody(const std::string& aEcho) {
  std::size_t pos = aEcho.find("\r\n\r\n");
  return pos == std::string::npos ? std::string("<no body>") : aEcho.substr(pos + 4);
}

bool HasLine(const std::vector<std::string>& aLines, const std::string& aLine) {
  return std::find(aLines.begin(), aLines.end(), aLine) != aLines.end();
}

// aMessage with every elapsed time the transport quotes ("after 3 ms") made
// "after N ms": the same failure reads the same however long it took.
std::string WithoutElapsedTimes(const std::string& aMessage) {
  static const std::regex elapsed("after [0-9]+ ms");
  return std::regex_replace(aMessage, elapsed, "after N ms");
}

TEST_F(HTTPAPIClient, GetPostDeleteRoundTrips) {
  TzelHTTPAPI_client client;
  std::string get = client.Get(FPeers->PlainURL("/echo?pair=XBTUSD"));
  EXPECT_EQ(get.substr(0, get.find("\r\n")), "GET /echo?pair=XBTUSD");
  EXPECT_EQ(EchoedBody(get), "");

  std::string post = client.Post(FPeers->PlainURL("/echo"), "nonce=1&pair=XBTUSD");
  EXPECT_EQ(post.substr(0, post.find("\r\n")), "POST /echo");
  EXPECT_EQ(EchoedBody(post), "nonce=1&pair=XBTUSD");
  auto headers = EchoedHeaders(post);
  EXPECT_TRUE(HasLine(headers, "Content-Type: application/x-www-form-urlencoded")) << post;
  EXPECT_TRUE(HasLine(headers, "Content-Length: 19")) << post;

  std::string del = client.Delete(FPeers->PlainURL("/echo?id=7"));
  EXPECT_EQ(del.substr(0, del.find("\r\n")), "DELETE /echo?id=7");

  // An empty body is sent as an empty body; a caller's type replaces the
  // default one.
  std::string empty = client.Post(FPeers->PlainURL("/echo"), "", {"Content-Type: application/json"});
  headers = EchoedHeaders(empty);
  EXPECT_TRUE(HasLine(headers, "Content-Length: 0")) << empty;
  EXPECT_TRUE(HasLine(headers, "Content-Type: application/json")) << empty;
  EXPECT_FALSE(HasLine(headers, "Content-Type: application/x-www-form-urlencoded")) << empty;
  EXPECT_EQ(EchoedBody(empty), "");

  // The same over IPv6 loopback.
  std::string v6 = client.Get("http://[::1]:" + std::to_string(FPeers->PlainV6->Port()) + "/echo");
  EXPECT_EQ(v6.substr(0, v6.find("\r\n")), "GET /echo");
}

TEST_F(HTTPAPIClient, UserAgentAndHeaderLinesInOrder) {
  TzelHTTPAPI_client client;
  std::string bare = client.Get(FPeers->PlainURL("/echo"));
  auto headers = EchoedHeaders(bare);
  EXPECT_TRUE(HasLine(headers, "User-Agent: Mozilla/5.0 (zelWebSockets 4.4.8)")) << bare;
  for (const auto& line : headers) EXPECT_NE(line.rfind("X-", 0), 0u) << "unexpected " << line;

  const std::vector<std::string> mine = {"X-Zulu: 1", "API-Key: k", "X-Alpha: 2", "API-Sign: s=="};
  std::string echo = client.Get(FPeers->PlainURL("/echo"), mine);
  headers = EchoedHeaders(echo);
  std::vector<std::string> seen;
  for (const auto& line : headers)
    if (std::find(mine.begin(), mine.end(), line) != mine.end()) seen.push_back(line);
  EXPECT_EQ(seen, mine) << echo;
  EXPECT_TRUE(HasLine(headers, "User-Agent: Mozilla/5.0 (zelWebSockets 4.4.8)")) << echo;
}

TEST_F(HTTPAPIClient, ErrorStatusAmendsMessageWithBody) {
  struct Case {
    int Status;
    const char* Query;
    const char* Message;
  };
  const Case cases[] = {
      {400, "body=%7B%22error%22%3A%5B%22EGeneral%3AInvalid%20arguments%22%5D%7D",
       "HTTP/1.1 400 Bad Request. {\"error\":[\"EGeneral:Invalid arguments\"]}"},
      {500, "body=oops", "HTTP/1.1 500 Internal Server Error. oops"},
      {404, "", "HTTP/1.1 404 Not Found. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Status);
    const std::string url = FPeers->PlainURL("/status/" + std::to_string(c.Status) + "?" + c.Query);

    // Without the event the amended error reaches the caller.
    TzelHTTPAPI_client client;
    try {
      client.Get(url);
      ADD_FAILURE() << "no exception";
    } catch (const EzelHTTPProtocolException& e) {
      EXPECT_STREQ(e.what(), c.Message);
      EXPECT_EQ(e.ErrorCode(), c.Status);
    }

    // With the event: called once with the same error, the call returns "".
    int calls = 0;
    std::string message;
    int code = 0;
    TzelHTTPAPI_client* sender = nullptr;
    client.OnHTTPAPIException = [&](TzelHTTPAPI_client& aSender, const EzelException& E) {
      ++calls;
      sender = &aSender;
      message = E.what();
      if (auto* p = dynamic_cast<const EzelHTTPProtocolException*>(&E)) code = p->ErrorCode();
    };
    EXPECT_EQ(client.Post(url, "x=1"), "");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(sender, &client);
    EXPECT_EQ(message, c.Message);
    EXPECT_EQ(code, c.Status);
  }
}

TEST_F(HTTPAPIClient, RedirectIsNotFollowedSilently) {
  TzelHTTPAPI_client client;
  try {
    client.Get(FPeers->PlainURL("/redirect?to=/echo"));
    ADD_FAILURE() << "a redirect returned as success";
  } catch (const EzelHTTPProtocolException& e) {
    EXPECT_STREQ(e.what(), "HTTP/1.1 302 Found. ");
    EXPECT_EQ(e.ErrorCode(), 302);
  }
}

TEST_F(HTTPAPIClient, ConnectionFailureKeepsTheTransportMessage) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test::zelFreeLoopbackPort()) + "/echo";
  TzelHTTPAPI_client client;
  std::string thrown;
  const auto start = std::chrono::steady_clock::now();
  try {
    client.Get(url);
    ADD_FAILURE() << "no exception";
  } catch (const EzelSocketError& e) {
    thrown = e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(thrown.find("Failed to connect to 127.0.0.1"), std::string::npos) << thrown;

  int calls = 0;
  std::string reported;
  client.OnHTTPAPIException = [&](TzelHTTPAPI_client&, const EzelException& E) {
    ++calls;
    reported = E.what();
    EXPECT_NE(dynamic_cast<const EzelSocketError*>(&E), nullptr);
  };
  EXPECT_EQ(client.Delete(url), "");
  EXPECT_EQ(calls, 1);
  // Unchanged: no ". " and body for transport errors.
  EXPECT_EQ(WithoutElapsedTimes(reported), WithoutElapsedTimes(thrown));
  EXPECT_NE(reported.find("Failed to connect to 127.0.0.1"), std::string::npos) << reported;
}

TEST_F(HTTPAPIClient, SlowServerHitsReadTimeout) {
  TzelHTTPAPI_client client;
  client.ReadTimeout = 300;
  const auto start = std::chrono::steady_clock::now();
  try {
    // The server would answer after a minute: a call that ends within the
    // bound below was ended by the time-out.
    client.Get(FPeers->PlainURL("/delay?ms=60000"));
    ADD_FAILURE() << "no time-out";
  } catch (const EzelSocketTimeout& e) {
    EXPECT_STREQ(e.what(), "Read timed out.");
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));

  // A reply inside the time-out is fine.
  client.ReadTimeout = 10000;
  EXPECT_EQ(client.Get(FPeers->PlainURL("/delay?ms=50")), "late");
}

TEST_F(HTTPAPIClient, BadRequestsFailThroughTheDocumentedPath) {
  TzelHTTPAPI_client client;
  std::vector<std::string> errors;
  client.OnHTTPAPIException = [&](TzelHTTPAPI_client&, const EzelException& E) {
    errors.push_back(E.what());
  };
  // A header line carrying a line break would inject a header.
  EXPECT_EQ(client.Get(FPeers->PlainURL("/echo"), {"X-Evil: a\r\nInjected: yes"}), "");
  // Only http and https.
  EXPECT_EQ(client.Get("file:///etc/passwd"), "");
  EXPECT_EQ(client.Get("not a url"), "");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("line breaks are not allowed"), std::string::npos) << errors[0];
  EXPECT_FALSE(errors[1].empty());
  EXPECT_FALSE(errors[2].empty());
}

TEST_F(HTTPAPIClient, LogAppendsEachCallToTheSameFile) {
  const std::string logName = FPeers->Dir.string() + "/api-client.log";
  std::remove(logName.c_str());
  TzelHTTPAPI_client client;
  client.SetLog(true);
  client.SetLogFileName(logName);
  // (Not /echo: its body would carry the key back.)
  client.Get(FPeers->PlainURL("/status/200?call=1"), {"API-Key: my-SECRET-key"});
  client.Post(FPeers->PlainURL("/echo?call=2"), "a=b");
  client.SetLog(false);
  client.Get(FPeers->PlainURL("/echo?call=3"));

  std::ifstream f(logName, std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find(": GET /status/200?call=1 HTTP/1.1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("API-Key: ********\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": POST /echo?call=2 HTTP/1.1\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("call=3"), std::string::npos) << log;
  EXPECT_EQ(log.find("my-SECRET-key"), std::string::npos) << log;
}

TEST_F(HTTPAPIClient, HttpsInAnyCasePinsTLS12) {
  // With the test CA trusted, "HTTPS://" and "https://" both reach the
  // server over TLS 1.2.
  for (const char* scheme : {"https", "HTTPS", "HtTpS"}) {
    SCOPED_TRACE(scheme);
    TTestCAClient client(FPeers->CAFile);
    const std::string url =
        std::string(scheme) + "://localhost:" + std::to_string(FPeers->TLS->Port()) + "/echo";
    std::string echo = client.Get(url);
    EXPECT_EQ(echo.substr(0, echo.find("\r\n")), "GET /echo");
    EXPECT_EQ(client.SeenVersion, tls1_2);
  }
  // http keeps the default record: plain TCP.
  TTestCAClient plain(FPeers->CAFile);
  plain.Get(FPeers->PlainURL("/echo"));
  EXPECT_EQ(plain.SeenVersion, tlsUndefined);

  // A server that speaks TLS 1.3 only refuses the pinned 1.2.
  TTestCAClient client(FPeers->CAFile);
  EXPECT_THROW(client.Get("https://localhost:" + std::to_string(FPeers->TLS13->Port()) + "/echo"),
               EzelSocketError);

  // Without the test CA the server is not trusted.
  TzelHTTPAPI_client untrusting;
  try {
    untrusting.Get(FPeers->TLSURL("/echo"));
    ADD_FAILURE() << "an untrusted server was accepted";
  } catch (const EzelSocketError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace zel
