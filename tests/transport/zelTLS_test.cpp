// The TLS handlers against real TLS servers on loopback (tools/peers.sh) and
// against scripted servers that misbehave.
#include "zel/transport/zelTLS.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/zelPeers.h"
#include "support/zelScriptedServer.h"
#include "zelTransportTestUtil.h"

namespace zel {
namespace {

using namespace std::chrono;

// Owns one client connection: the socket and the handler that runs TLS over it. The destructor
// shuts the handler down while its socket is still open and only then closes the socket, so every
// test that leaves its scope, normally or by an exception, ends the TLS session and releases the
// descriptor.
struct TSession {
  int Socket = -1;
  std::unique_ptr<IzelIOHandler> Handler;
  TSession() = default;
  // The source's Socket is set to -1 and its Handler is left null by the move, so the moved-from
  // session's destructor neither shuts the handler down nor closes the socket a second time.
  TSession(TSession&& o) noexcept : Socket(o.Socket), Handler(std::move(o.Handler)) { o.Socket = -1; }
  ~TSession() {
    if (Handler) Handler->Shutdown();
    zelCloseSocket(Socket);
  }
  // The reference dynamic_cast throws std::bad_cast if the handler is not the OpenSSL one; tests
  // call it only on sessions built from OpenSSL options, to read the negotiated version.
  TzelOpenSSLIOHandler& TLS() { return dynamic_cast<TzelOpenSSLIOHandler&>(*Handler); }
};

// Connects to 127.0.0.1 (or ::1) and runs the TLS handshake with aServerName.
TSession Connect(const TzelTLS_Options& aOptions, std::uint16_t aPort, const std::string& aServerName,
                 const TzelTLSEvents& aEvents = {}, bool aIPv6 = false, int aTimeoutMs = 10000) {
  // If Start throws, s is destroyed during unwinding, so the handler is shut down and the socket
  // closed before the exception reaches the test.
  TSession s;
  s.Handler = zelCreateTLSHandler(aOptions, aEvents);
  // The TCP connect always gets 10000 ms; only the handshake uses aTimeoutMs, so a timeout test
  // can shorten the handshake without touching the connect.
  s.Socket = zelConnectTCP(aIPv6 ? "::1" : "127.0.0.1", aPort, aIPv6 ? Id_IPv6 : Id_IPv4, 10000);
  // The handshake runs here, so a failing handshake makes Connect itself throw and no session is
  // returned.
  s.Handler->Start(s.Socket, aServerName, aTimeoutMs);
  return s;
}

// Default options with the test CA as root store; VerifyCertificate keeps its default of true,
// which the next test checks.
TzelTLS_Options WithCA() {
  TzelTLS_Options o;
  o.RootCertFile = zelPeerEnv("TLS_CA");
  return o;
}

// Besides the defaults, the test checks that a copy is independent: changing o after the copy
// leaves copy.ALPNProtocols at {"h2"} and keeps the nested provider options it had.
TEST(TzelTLS, OptionsAreSafeByDefaultAndCopyAsValues) {
  TzelTLS_Options o;
  EXPECT_TRUE(o.VerifyCertificate);
  EXPECT_EQ(tlsUndefined, o.Version);
  EXPECT_EQ(iohOpenSSL, o.IOHandler);
  EXPECT_EQ(oslAPI_1_0, o.OpenSSL_Options.APIVersion);
  o.ALPNProtocols = {"h2"};
  o.SChannel_Options.CertHash = "ab";
  o.OpenSSL_Options.APIVersion = oslAPI_1_1;
  TzelTLS_Options copy = o;
  o.ALPNProtocols.push_back("x");
  EXPECT_EQ(std::vector<std::string>{"h2"}, copy.ALPNProtocols);
  EXPECT_EQ("ab", copy.SChannel_Options.CertHash);
  EXPECT_EQ(oslAPI_1_1, copy.OpenSSL_Options.APIVersion);
}

// A DNS name, an IPv4 literal and an IPv6 literal with and without brackets must all verify
// against the same server certificate; the two IPv6 names connect over ::1. With Version left
// undefined, TLS 1.3 is expected.
TEST(TzelTLS, VerifiesTheServerAgainstTheTestCAByNameAndAddress) {
  const std::uint16_t port = zelPeerPort("TLS_ECHO_PORT");
  struct {
    const char* Name;
    bool IPv6;
  } cases[] = {{"localhost", false}, {"127.0.0.1", false}, {"::1", true}, {"[::1]", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSession s = Connect(WithCA(), port, c.Name, {}, c.IPv6);
    EXPECT_EQ("hello over TLS", zelEchoThrough(*s.Handler, s.Socket, "hello over TLS"));
    EXPECT_EQ("TLSv1.3", s.TLS().NegotiatedVersion());
  }
}

// Each case first expects the exact verification error, then repeats the same connection with
// VerifyCertificate off and expects an echo, which shows that the refusal came from verification
// alone. The last case uses options without RootCertFile, so only the system store is consulted.
TEST(TzelTLS, RejectsWrongNamesAndUntrustedCertificatesUnlessVerificationIsOff) {
  const std::uint16_t good = zelPeerPort("TLS_ECHO_PORT");
  const std::uint16_t untrusted = zelPeerPort("TLS_UNTRUSTED_PORT");
  struct {
    const char* Rule;
    TzelTLS_Options Options;
    std::uint16_t Port;
    const char* ServerName;
    std::string Error;
  } cases[] = {
      {"host name not in the certificate", WithCA(), good, "wrong.example",
       "TLS handshake with wrong.example failed: certificate verify failed: hostname mismatch"},
      {"address not in the certificate", WithCA(), good, "127.0.0.2",
       "TLS handshake with 127.0.0.2 failed: certificate verify failed: IP address mismatch"},
      {"self-signed certificate outside the trust store", WithCA(), untrusted, "localhost",
       "TLS handshake with localhost failed: certificate verify failed: self-signed certificate"},
      {"the system store alone does not know the test CA", TzelTLS_Options{}, good, "localhost",
       "TLS handshake with localhost failed: certificate verify failed: unable to get local issuer "
       "certificate"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    EXPECT_EQ(c.Error, zelSocketErrorOf([&] { Connect(c.Options, c.Port, c.ServerName); }));
    // The case is changed in place, which is why the loop takes a non-const reference.
    c.Options.VerifyCertificate = false;
    TSession s = Connect(c.Options, c.Port, c.ServerName);
    EXPECT_EQ("unverified", zelEchoThrough(*s.Handler, s.Socket, "unverified"));
  }
}

// The chain has one intermediate: depths -1, 1 and 5 all accept it, while depth 0 rejects it as
// too long.
TEST(TzelTLS, VerifyDepthLimitsTheChain) {
  // leaf <- intermediate <- test CA: one intermediate certificate.
  const std::uint16_t port = zelPeerPort("TLS_CHAIN_PORT");
  for (int depth : {-1, 1, 5}) {
    SCOPED_TRACE(depth);
    TzelTLS_Options o = WithCA();
    o.VerifyDepth = depth;
    TSession s = Connect(o, port, "localhost");
    EXPECT_EQ("chain", zelEchoThrough(*s.Handler, s.Socket, "chain"));
  }
  TzelTLS_Options o = WithCA();
  o.VerifyDepth = 0;
  EXPECT_EQ("TLS handshake with localhost failed: certificate verify failed: certificate chain too long",
            zelSocketErrorOf([&] { Connect(o, port, "localhost"); }));
}

// The callback records depth, verdict, error code and subject for each call; EXPECT_EQ(aOk,
// aAccept) checks that aAccept arrives preset to the library's verdict, and setting it to true
// overrides the self-signed failure so the untrusted server is accepted.
TEST(TzelTLS, OnSSLVerifyPeerSeesTheChainAndDecides) {
  const std::uint16_t untrusted = zelPeerPort("TLS_UNTRUSTED_PORT");
  std::vector<std::tuple<int, bool, int, std::string>> calls;
  TzelTLSEvents ev;
  ev.OnSSLVerifyPeer = [&](const TzelSSLCertificate& aCert, bool aOk, int aDepth, int aError, bool& aAccept) {
    calls.emplace_back(aDepth, aOk, aError, aCert.Subject());
    EXPECT_EQ(aOk, aAccept);
    aAccept = true;
  };
  TSession s = Connect(WithCA(), untrusted, "localhost", ev);
  EXPECT_EQ("accepted", zelEchoThrough(*s.Handler, s.Socket, "accepted"));
  ASSERT_FALSE(calls.empty());
  // The first call is for the leaf at depth 0, already marked failed with the self-signed error.
  EXPECT_EQ(0, std::get<0>(calls[0]));
  EXPECT_FALSE(std::get<1>(calls[0]));
  EXPECT_EQ(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, std::get<2>(calls[0]));
  EXPECT_EQ("CN = localhost", std::get<3>(calls[0]));

  // A handler may also refuse a chain that verified.
  ev.OnSSLVerifyPeer = [](const TzelSSLCertificate&, bool, int aDepth, int, bool& aAccept) {
    // Only the leaf is refused; other depths keep the verdict they arrive with, so the failure is
    // reported as an application refusal even though the chain verified.
    if (aDepth == 0) aAccept = false;
  };
  EXPECT_EQ(
      "TLS handshake with localhost failed: certificate verify failed: application verification failure",
      zelSocketErrorOf([&] { Connect(WithCA(), zelPeerPort("TLS_ECHO_PORT"), "localhost", ev); }));
}

// Negotiated set to nullptr marks a pinning the server cannot meet; for those only the prefix of
// the error is checked. tlsUndefined against the echo port negotiates TLS 1.3, and TLS 1.0 is
// reported as "TLSv1".
TEST(TzelTLS, VersionPinning) {
  struct {
    TzelTLSVersion Version;
    const char* PortName;
    const char* Negotiated;  // nullptr: the handshake must fail
  } cases[] = {
      {tls1_2, "TLS_ECHO_PORT", "TLSv1.2"},       {tls1_3, "TLS_ECHO_PORT", "TLSv1.3"},
      {tlsUndefined, "TLS_ECHO_PORT", "TLSv1.3"}, {tls1_2, "TLS13_ONLY_PORT", nullptr},
      {tls1_3, "TLS10_ONLY_PORT", nullptr},       {tls1_2, "TLS10_ONLY_PORT", nullptr},
      {tls1_0, "TLS10_ONLY_PORT", "TLSv1"},
  };
  for (const auto& c : cases) {
    // The trace prints the version enum as its numeric value.
    SCOPED_TRACE(std::string(c.PortName) + " pinned to " + std::to_string(c.Version));
    TzelTLS_Options o = WithCA();
    o.Version = c.Version;
    if (c.Negotiated == nullptr) {
      std::string err = zelSocketErrorOf([&] { Connect(o, zelPeerPort(c.PortName), "localhost"); });
      // find returns 0 only when the error starts with the expected prefix.
      EXPECT_EQ(0u, err.find("TLS handshake with localhost failed: ")) << err;
      continue;
    }
    TSession s = Connect(o, zelPeerPort(c.PortName), "localhost");
    EXPECT_EQ(c.Negotiated, s.TLS().NegotiatedVersion());
    EXPECT_EQ("pinned", zelEchoThrough(*s.Handler, s.Socket, "pinned"));
  }
}

// Each case pairs the client's offer with the protocol the server is expected to pick; an empty
// Chosen means none was negotiated, as with an empty offer or one holding only h2.
TEST(TzelTLS, NegotiatesALPN) {
  const std::uint16_t port = zelPeerPort("TLS_ECHO_PORT");
  struct {
    std::vector<std::string> Offer;
    std::string Chosen;
  } cases[] = {{{"zel-echo"}, "zel-echo"}, {{"h2", "", "http/1.1"}, "http/1.1"}, {{"h2"}, ""}, {{}, ""}};
  for (const auto& c : cases) {
    TzelTLS_Options o = WithCA();
    o.ALPNProtocols = c.Offer;
    TSession s = Connect(o, port, "localhost");
    EXPECT_EQ(c.Chosen, s.Handler->NegotiatedProtocol());
  }
  TzelTLS_Options o;
  // An ALPN name is at most 255 bytes long, so a 256-byte name makes the handler's constructor
  // throw before any connection exists.
  o.ALPNProtocols = {std::string(256, 'a')};
  EXPECT_THROW(TzelOpenSSLIOHandler h(o), EzelSocketError);
}

// TLS 1.3 finishes the client's handshake before the server checks the
// client's certificate, so a refusal shows either in the handshake or as
// the first read failing.
bool EchoWorks(const TzelTLS_Options& aOptions, std::uint16_t aPort, std::string* aError = nullptr) {
  // Any EzelSocketError, from the handshake or from the echo, turns into false with its message
  // stored when aError is given; other exceptions still propagate.
  try {
    TSession s = Connect(aOptions, aPort, "localhost");
    return zelEchoThrough(*s.Handler, s.Socket, "client cert") == "client cert";
  } catch (const EzelSocketError& e) {
    if (aError) *aError = e.what();
    return false;
  }
}

// The client-auth server refuses a client without a certificate; a plain key and an encrypted key
// with its password both succeed. The load errors are raised when the handler is constructed, not
// when it connects, and only their prefixes are checked.
TEST(TzelTLS, ClientCertificateKeyAndPassword) {
  const std::uint16_t port = zelPeerPort("TLS_CLIENTAUTH_PORT");
  TzelTLS_Options o = WithCA();
  EXPECT_FALSE(EchoWorks(o, port));

  o.CertFile = zelPeerEnv("TLS_CLIENT_CERT");
  o.KeyFile = zelPeerEnv("TLS_CLIENT_KEY");
  EXPECT_TRUE(EchoWorks(o, port));

  o.KeyFile = zelPeerEnv("TLS_CLIENT_ENC_KEY");
  o.Password = zelPeerEnv("CLIENT_KEY_PASS");
  EXPECT_TRUE(EchoWorks(o, port));

  o.Password = "wrong";
  std::string err = zelSocketErrorOf([&] { TzelOpenSSLIOHandler h(o); });
  EXPECT_EQ(0u, err.find("Could not load the private key " + o.KeyFile + ": ")) << err;
  // The password is still wrong here, yet the certificate error is expected, so a missing
  // certificate file is reported before the key is tried.
  o.CertFile = "/nonexistent/cert.pem";
  err = zelSocketErrorOf([&] { TzelOpenSSLIOHandler h(o); });
  EXPECT_EQ(0u, err.find("Could not load the client certificate /nonexistent/cert.pem: ")) << err;
  o = WithCA();
  o.RootCertFile = "/nonexistent/ca.pem";
  err = zelSocketErrorOf([&] { TzelOpenSSLIOHandler h(o); });
  EXPECT_EQ(0u, err.find("Could not load the root certificates /nonexistent/ca.pem: ")) << err;
}

// OnSSLAfterCreateHandler runs once for a handler the factory builds itself. A handler supplied
// through OnSSLGetHandler is returned as it is and the after hook is not called again, so the
// count stays 1. Options naming iohSChannel make the factory build the SChannel handler.
TEST(TzelTLS, HandlerHooksOfTheFactory) {
  int after = 0;
  TzelTLSEvents ev;
  ev.OnSSLAfterCreateHandler = [&](TzelSSLType aType, IzelIOHandler& aHandler) {
    EXPECT_EQ(sslClient, aType);
    EXPECT_NE(nullptr, dynamic_cast<TzelOpenSSLIOHandler*>(&aHandler));
    ++after;
  };
  auto h = zelCreateTLSHandler(TzelTLS_Options{}, ev);
  EXPECT_EQ(1, after);
  ev.OnSSLGetHandler = [](TzelSSLType, std::unique_ptr<IzelIOHandler>& aHandler) {
    aHandler = std::make_unique<TzelPlainIOHandler>();
  };
  h = zelCreateTLSHandler(TzelTLS_Options{}, ev);
  EXPECT_NE(nullptr, dynamic_cast<TzelPlainIOHandler*>(h.get()));
  EXPECT_EQ(1, after);  // a handler from OnSSLGetHandler is used as it is
  TzelTLS_Options sc;
  sc.IOHandler = iohSChannel;
  EXPECT_NE(nullptr, dynamic_cast<TzelSChannelIOHandler*>(zelCreateTLSHandler(sc).get()));
}

// The SChannel provider trusts the operating system's store only; OpenSSL
// reads that store's location from SSL_CERT_FILE, which points it at the
// test CA here.
class TzelSChannelTest : public ::testing::Test {
 protected:
  // SetUp overwrites any SSL_CERT_FILE already set, and TearDown removes it so later tests see the
  // normal store again.
  void SetUp() override { ::setenv("SSL_CERT_FILE", zelPeerEnv("TLS_CA").c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

// The SChannel handler ignores RootCertFile: a nonexistent path still connects, because trust
// comes from SSL_CERT_FILE set in SetUp.
TEST_F(TzelSChannelTest, SystemTrustPKCS12AndCertHash) {
  TzelTLS_Options o;
  o.IOHandler = iohSChannel;
  o.RootCertFile = "/nonexistent/ignored-by-this-provider.pem";
  EXPECT_TRUE(EchoWorks(o, zelPeerPort("TLS_ECHO_PORT")));

  try {
    Connect(o, zelPeerPort("TLS_UNTRUSTED_PORT"), "localhost");
    ADD_FAILURE() << "untrusted server accepted";
  } catch (const EzelSChannelError& e) {
    EXPECT_EQ(
        std::string("SChannel initialization error: TLS handshake with localhost failed: certificate verify "
                    "failed: self-signed certificate"),
        e.what());
    // Besides the prefixed message, the SChannel error carries the verification code in
    // CertStatus.
    EXPECT_EQ(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, e.CertStatus);
  }

  const std::uint16_t auth = zelPeerPort("TLS_CLIENTAUTH_PORT");
  struct {
    const char* Rule;
    std::string Hash;
    std::string Error;
  } hashes[] = {
      {"39 characters", std::string(39, 'A'),
       "SChannel initialization error: Invalid Certificate Hash Length, must be 40."},
      {"40 characters, no stores here", std::string(40, 'A'),
       "SChannel initialization error: Cannot Open Certificate Store."},
      {"no hash, no file", "", "SChannel initialization error: CertFindChainInStore returns nil"},
  };
  // A 39-character hash fails the length check of 40; a 40-character hash passes it but finds no
  // certificate store; no hash and no file finds no chain. Each error surfaces in EchoWorks.
  for (const auto& c : hashes) {
    SCOPED_TRACE(c.Rule);
    o.SChannel_Options.CertHash = c.Hash;
    std::string err;
    EXPECT_FALSE(EchoWorks(o, auth, &err));
    EXPECT_EQ(c.Error, err);
  }

  o.SChannel_Options.CertHash.clear();
  o.CertFile = zelPeerEnv("TLS_CLIENT_P12");
  o.Password = zelPeerEnv("CLIENT_P12_PASS");
  // A PKCS#12 file with its password is the other way to give this provider a client certificate;
  // a wrong password fails when the handler is constructed.
  EXPECT_TRUE(EchoWorks(o, auth));
  o.Password = "wrong";
  std::string err = zelSocketErrorOf([&] { TzelSChannelIOHandler h(o); });
  EXPECT_EQ(0u, err.find("SChannel initialization error: Cannot import the certificate.")) << err;

  o.CertFile.clear();
  // Each name is sent with a one-byte length, so 12 names of 9 bytes make 120 bytes, above the
  // provider's 118-byte limit.
  o.ALPNProtocols.assign(12, "abcdefghi");  // 12 * 10 = 120 bytes
  err = zelSocketErrorOf([&] { TzelSChannelIOHandler h(o); });
  EXPECT_EQ("SChannel initialization error: ALPN protocol list is longer than 118 bytes", err);
}

// Three misbehaving servers: one never answers, one reads the ClientHello and hangs up, one
// answers in plain HTTP. Each must end the handshake with its own error instead of a hang.
TEST(TzelTLS, HandshakeFailuresEndWithinTheTimeOut) {
  TzelScriptedServer silent([](int s, int, TzelScriptedServer&) { TzelScriptedServer::Silence(s); });
  TzelScriptedServer closing([](int s, int, TzelScriptedServer&) {
    // Take the whole ClientHello record, then hang up without a word.
    std::string head = TzelScriptedServer::ReadN(s, 5);
    // A TLS record header is five bytes, its last two the body length in big-endian order: bytes
    // 0x01 and 0x2C give (1 << 8) | 44 = 300 body bytes to read.
    if (head.size() == 5)
      TzelScriptedServer::ReadN(
          s, (static_cast<std::uint8_t>(head[3]) << 8) | static_cast<std::uint8_t>(head[4]));
  });
  TzelScriptedServer garbage([](int s, int, TzelScriptedServer&) {
    TzelScriptedServer::ReadN(s, 5);
    TzelScriptedServer::SendAll(s, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    // After its reply the script waits for one more byte, or the client's close, before returning.
    TzelScriptedServer::ReadN(s, 1);
  });
  TzelTLS_Options o;
  o.VerifyCertificate = false;

  auto t0 = steady_clock::now();
  try {
    Connect(o, silent.Port(), "localhost", {}, false, 300);
    ADD_FAILURE() << "handshake with a silent server succeeded";
  } catch (const EzelSocketTimeout& e) {
    EXPECT_EQ("TLS handshake with localhost timed out after 300 ms", std::string(e.what()));
  }
  // The bound is far above 300 ms; it only proves the wait ended by the timeout rather than
  // hanging.
  EXPECT_LT(steady_clock::now() - t0, seconds(10));

  EXPECT_EQ("TLS handshake with localhost failed: the server closed the connection",
            zelSocketErrorOf([&] { Connect(o, closing.Port(), "localhost"); }));
  EXPECT_EQ("TLS handshake with localhost failed: wrong version number",
            zelSocketErrorOf([&] { Connect(o, garbage.Port(), "localhost"); }));
  // A verified handshake needs a name to check the certificate against.
  EXPECT_EQ("TLS handshake with server failed: no server name to verify the certificate against",
            zelSocketErrorOf([&] { Connect(WithCA(), zelPeerPort("TLS_ECHO_PORT"), ""); }));
}

// The script keeps the body of the first record, the ClientHello, and never answers, so each
// Connect is expected to throw. The lock guards hello, written on the server's thread and read
// here.
TEST(TzelTLS, SendsTheServerNameButNoAddressAsSNI) {
  // The ClientHello is in the clear: look for the name in it.
  std::string hello;
  std::mutex lock;
  TzelScriptedServer capture([&](int s, int, TzelScriptedServer&) {
    std::string head = TzelScriptedServer::ReadN(s, 5);
    std::string body;
    if (head.size() == 5)
      body = TzelScriptedServer::ReadN(
          s, (static_cast<std::uint8_t>(head[3]) << 8) | static_cast<std::uint8_t>(head[4]));
    std::lock_guard<std::mutex> g(lock);
    hello = body;
  });
  TzelTLS_Options o;
  o.VerifyCertificate = false;
  // The name is expected in the hello for the DNS name only, not for the IPv4 literal; the
  // non-empty check makes sure a hello was captured, so a missing name cannot come from an empty
  // capture.
  for (const std::string name : {"sni.example.test", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(Connect(o, capture.Port(), name), EzelSocketError);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(name != "127.0.0.1", hello.find(name) != std::string::npos);
    EXPECT_FALSE(hello.empty());
  }
}

TEST(TzelTLS, WritingToAClosedConnectionIsAnErrorNotASignal) {
  TSession s = Connect(WithCA(), zelPeerPort("TLS_ECHO_PORT"), "localhost");
  // Only the write side of the socket under the handler is closed, so the next TLS write meets a
  // broken pipe.
  ASSERT_EQ(0, ::shutdown(s.Socket, SHUT_WR));
  // Without MSG_NOSIGNAL this would raise SIGPIPE and end the test program.
  EXPECT_EQ("TLS write failed: Broken pipe", zelSocketErrorOf([&] { s.Handler->Write("x", 1, 10000); }));
}

// With 10-byte reads, a record longer than the buffer leaves bytes inside the handler, so
// Pending() must be seen above zero at least once, and each read made while it is must return data
// without waiting.
TEST(TzelTLS, PendingBytesAreReadWithoutTouchingTheSocket) {
  // The read thread skips its wait on the socket while Pending() > 0: each
  // such Read must deliver at once.
  TSession s = Connect(WithCA(), zelPeerPort("TLS_ECHO_PORT"), "localhost");
  const std::string text(1000, 'p');
  s.Handler->Write(text.data(), text.size(), 10000);
  std::string got;
  char buf[10];
  bool sawPending = false;
  auto end = steady_clock::now() + seconds(10);
  while (got.size() < text.size() && steady_clock::now() < end) {
    const std::size_t pending = s.Handler->Pending();
    sawPending = sawPending || pending > 0;
    std::ptrdiff_t n = s.Handler->Read(buf, sizeof(buf));
    if (pending > 0) {
      ASSERT_GT(n, 0) << "Pending() was " << pending;
    }
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    // Only a would-block result waits on the socket, for at most 100 ms.
    if (n == IzelIOHandler::kWouldBlock) zelWaitFd(s.Socket, false, 100);
  }
  EXPECT_EQ(text, got);
  EXPECT_TRUE(sawPending);
}

// One thread reads while another writes, as the read thread and a writer
// do; the handler's lock keeps OpenSSL's session consistent (run under
// ThreadSanitizer too).
TEST(TzelTLS, ConcurrentReadAndWrite) {
  TSession s = Connect(WithCA(), zelPeerPort("TLS_ECHO_PORT"), "localhost");
  // 4 << 20 is 4,194,304 bytes; messages are appended until that size is reached, so the last one
  // may run past it.
  constexpr std::size_t kTotal = 4 << 20;
  std::string sent;
  sent.reserve(kTotal);
  for (std::size_t i = 0; sent.size() < kTotal; ++i) sent += "message " + std::to_string(i) + ";";
  std::string got;
  // The reader stops at the full length, when Read returns 0, or after 30 s; it waits on the
  // socket only when the handler holds nothing pending.
  std::thread reader([&] {
    char buf[16384];
    auto end = steady_clock::now() + seconds(30);
    while (got.size() < sent.size() && steady_clock::now() < end) {
      std::ptrdiff_t n = s.Handler->Read(buf, sizeof(buf));
      if (n > 0)
        got.append(buf, static_cast<std::size_t>(n));
      else if (n == 0)
        break;
      else if (s.Handler->Pending() == 0)
        zelWaitFd(s.Socket, false, 10);
    }
  });
  // The main thread writes in 1000-byte slices while the reader drains the echo, so reads and
  // writes of the same session overlap.
  for (std::size_t off = 0; off < sent.size(); off += 1000)
    s.Handler->Write(sent.data() + off, std::min<std::size_t>(1000, sent.size() - off), 10000);
  reader.join();
  // Comparing with == rather than EXPECT_EQ keeps a failure message to the two byte counts instead
  // of printing both multi-megabyte strings.
  EXPECT_TRUE(got == sent) << "echoed " << got.size() << " of " << sent.size() << " bytes";
}

}  // namespace
}  // namespace zel
