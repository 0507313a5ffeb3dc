// How a zelws session ends, against a scripted server that does exactly one
// thing at the end: the exit status is 0 exactly when a closing handshake
// completed with a normal code, and every other ending is one line on
// standard error. The racy endings (the server closes or resets just as
// standard input ends) run many times.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/zelFrameBytes.h"
#include "support/zelScriptedServer.h"
#include "zel/core/zelWSHandshake.h"
#include "zelwsRun.h"

namespace zel::test {
namespace {

constexpr int kTimeoutMs = 20000;

TRunResult Zelws(std::vector<std::string> aArgs, const std::string& aInput, bool aKeepStdinOpen = false) {
  aArgs.insert(aArgs.begin(), ZelwsPath());
  return RunProcess(aArgs, aInput, kTimeoutMs, aKeepStdinOpen);
}

std::string URL(const TzelScriptedServer& aServer, bool aIPv6 = false) {
  return std::string(aIPv6 ? "ws://[::1]:" : "ws://127.0.0.1:") + std::to_string(aServer.Port()) + "/";
}

// How a script reads and writes: the socket itself, or a TLS session on it.
struct TSocketIO {
  int Fd;
  std::string ReadN(std::size_t aCount) { return TzelScriptedServer::ReadN(Fd, aCount); }
  std::string ReadUntil(const std::string& aTerminator) {
    return TzelScriptedServer::ReadUntil(Fd, aTerminator);
  }
  void Send(const std::string& aData) { TzelScriptedServer::SendAll(Fd, aData); }
};

struct TTLSIO {
  SSL* Session;
  std::string ReadN(std::size_t aCount) {
    std::string got(aCount, '\0');
    std::size_t n = 0;
    while (n < aCount) {
      std::size_t r = 0;
      if (SSL_read_ex(Session, got.data() + n, aCount - n, &r) != 1) break;
      n += r;
    }
    got.resize(n);
    return got;
  }
  std::string ReadUntil(const std::string& aTerminator) {
    std::string got;
    while (got.find(aTerminator) == std::string::npos) {
      const std::string c = ReadN(1);
      if (c.empty()) break;
      got += c;
    }
    return got;
  }
  void Send(const std::string& aData) {
    std::size_t written = 0;
    SSL_write_ex(Session, aData.data(), aData.size(), &written);
  }
};

// Answers the upgrade request; returns the request.
template <class TIO>
std::string HandshakeOn(TIO& aIO, const std::string& aAcceptSeparator = ": ") {
  const std::string request = aIO.ReadUntil("\r\n\r\n");
  const std::string name = "Sec-WebSocket-Key: ";
  const std::size_t at = request.find(name);
  if (at == std::string::npos) return request;
  const std::size_t start = at + name.size();
  const std::string key = request.substr(start, request.find("\r\n", start) - start);
  aIO.Send(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept" +
      aAcceptSeparator + GetAcceptKey(key) + "\r\n\r\n");
  return request;
}

std::string Handshake(int aFd, const std::string& aAcceptSeparator = ": ") {
  TSocketIO io{aFd};
  return HandshakeOn(io, aAcceptSeparator);
}

struct TFrame {
  int OpCode = -1;  // -1: the connection ended first
  std::string Payload;
};

// Reads one (masked) client frame.
template <class TIO>
TFrame ReadFrameOn(TIO& aIO) {
  TFrame f;
  const std::string head = aIO.ReadN(2);
  if (head.size() < 2) return f;
  std::uint64_t len = static_cast<std::uint8_t>(head[1]) & 0x7F;
  if (len >= 126) {
    const std::string ext = aIO.ReadN(len == 126 ? 2 : 8);
    len = 0;
    for (char c : ext) len = (len << 8) | static_cast<std::uint8_t>(c);
  }
  const std::string key = aIO.ReadN(4);
  f.Payload = aIO.ReadN(len);
  if (key.size() < 4 || f.Payload.size() < len) return f;
  for (std::size_t i = 0; i < f.Payload.size(); ++i) f.Payload[i] ^= key[i % 4];
  f.OpCode = static_cast<std::uint8_t>(head[0]) & 0x0F;
  return f;
}

TFrame ReadFrame(int aFd) {
  TSocketIO io{aFd};
  return ReadFrameOn(io);
}

void SendFrame(int aFd, std::uint8_t aB0, const std::string& aPayload) {
  const auto bytes = zelFrameBytes(aB0, aPayload);
  TzelScriptedServer::SendAll(aFd, bytes.data(), bytes.size());
}

std::string CloseBody(int aCode, const std::string& aReason = "") {
  return std::string{static_cast<char>(aCode >> 8), static_cast<char>(aCode & 0xFF)} + aReason;
}

int CloseCodeOf(const TFrame& aFrame) {
  if (aFrame.OpCode != 8) return -1;
  if (aFrame.Payload.size() < 2) return 1005;
  return (static_cast<std::uint8_t>(aFrame.Payload[0]) << 8) | static_cast<std::uint8_t>(aFrame.Payload[1]);
}

void ExpectOneLine(const TRunResult& aRun, const std::string& aPart) {
  EXPECT_EQ(aRun.Status, 1) << aRun.Err;
  EXPECT_EQ(Lines(aRun.Err).size(), 1u) << aRun.Err;
  EXPECT_NE(aRun.Err.find(aPart), std::string::npos) << aRun.Err;
}

// The server ends the session its own way once it has read the first
// message; the client's answer (a close frame, or nothing) is recorded.
TEST(ZelwsEndings, ServerEndings) {
  struct {
    const char* Name;
    std::string Close;  // the close frame's payload; "none": no close frame
    bool Reset;
    int Status;
    const char* ErrPart;  // in the one error line
    int ClientCode;       // the code of zelws's close frame, -1 for none
  } rows[] = {
      {"close 1000", CloseBody(1000), false, 0, "", 1000},
      {"close 1001 with a reason", CloseBody(1001, "going away"), false, 0, "", 1000},
      {"an empty close frame", "", false, 0, "", 1000},
      {"close 1011", CloseBody(1011, "oops"), false, 1, "closed by the server with code 1011: oops", 1000},
      {"close 1005, which must never be sent", CloseBody(1005), false, 1, "", 1002},
      {"a reason that is not UTF-8", CloseBody(1000, "\xff\xfe"), false, 1, "", 1007},
      {"a TCP close without a close frame", "none", false, 1, "abnormal closure (1006)", -1},
      {"a reset", "none", true, 1, "abnormal closure (1006)", -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    std::mutex lock;
    int clientCode = -2;
    TzelScriptedServer server([&](int aFd, int, TzelScriptedServer&) {
      Handshake(aFd);
      ReadFrame(aFd);
      if (r.Close == "none") {
        if (r.Reset) TzelScriptedServer::Reset(aFd);
        std::lock_guard<std::mutex> g(lock);
        clientCode = -1;
        return;
      }
      SendFrame(aFd, 0x88, r.Close);
      const int code = CloseCodeOf(ReadFrame(aFd));
      std::lock_guard<std::mutex> g(lock);
      clientCode = code;
    });
    const TRunResult run = Zelws({URL(server)}, "x\n", true);
    EXPECT_FALSE(run.TimedOut);
    if (r.Status == 0) {
      EXPECT_EQ(run.Status, 0) << run.Err;
      EXPECT_EQ(run.Err, "");
    } else {
      ExpectOneLine(run, r.ErrPart);
    }
    std::lock_guard<std::mutex> g(lock);
    if (r.ClientCode >= 0) {
      EXPECT_EQ(clientCode, r.ClientCode);
    }
  }
}

// A handshake reply written without the space after the colon is valid
// HTTP; -H replaces the library's line of the same name; Origin goes out
// only when asked for. Over ::1, as the URL's IPv6 literal says.
TEST(ZelwsEndings, HandshakeHeadersOverIPv6) {
  std::mutex lock;
  std::vector<std::string> requests;
  TzelScriptedServer server(
      [&](int aFd, int, TzelScriptedServer&) {
        const std::string request = Handshake(aFd, ":");
        {
          std::lock_guard<std::mutex> g(lock);
          requests.push_back(request);
        }
        const TFrame f = ReadFrame(aFd);
        if (f.OpCode == 1) SendFrame(aFd, 0x81, f.Payload);
        if (ReadFrame(aFd).OpCode == 8) SendFrame(aFd, 0x88, CloseBody(1000));
      },
      {.IPv6 = true});
  const TRunResult plain = Zelws({"-H", "Host: zel.test", URL(server, true)}, "hi\n");
  EXPECT_EQ(plain.Status, 0) << plain.Err;
  EXPECT_EQ(plain.Out, "hi\n");
  const TRunResult origin = Zelws({"-6", "--origin", "http://o.test", URL(server, true)}, "x\n");
  EXPECT_EQ(origin.Status, 0) << origin.Err;
  const TRunResult v4 = Zelws({"-4", URL(server, true)}, "x\n");
  ExpectOneLine(v4, "Could not resolve ::1 (IPv4)");
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(requests.size(), 2u);
  auto count = [](const std::string& aText, const std::string& aPart) {
    int n = 0;
    for (std::size_t at = aText.find(aPart); at != std::string::npos; at = aText.find(aPart, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(requests[0], "\r\nHost: "), 1) << requests[0];
  EXPECT_EQ(count(requests[0], "\r\nHost: zel.test\r\n"), 1) << requests[0];
  EXPECT_EQ(count(requests[0], "\r\nOrigin:"), 0) << requests[0];
  EXPECT_EQ(count(requests[1], "\r\nOrigin: http://o.test\r\n"), 1) << requests[1];
}

int StressRuns() {
  const char* text = std::getenv("ZELWS_STRESS_RUNS");
  return text && *text ? std::atoi(text) : 30;
}

// Standard input ends (this side's close frame goes out) while the server's
// own close 1001 is on its way: either way the handshake completes, and the
// exit status is 0 every time.
TEST(ZelwsEndings, CloseFromBothSidesAtOnceIsNormal) {
  TzelScriptedServer server([](int aFd, int, TzelScriptedServer&) {
    Handshake(aFd);
    ReadFrame(aFd);
    SendFrame(aFd, 0x88, CloseBody(1001));
    // Whether or not the client's own close came first, it is read here.
    ReadFrame(aFd);
  });
  for (int i = 0, runs = StressRuns(); i < runs; ++i) {
    const TRunResult run = Zelws({URL(server)}, "x\n");
    ASSERT_EQ(run.Status, 0) << "run " << i << ": " << run.Err;
    ASSERT_EQ(run.Err, "") << "run " << i;
  }
}

// The server resets the connection just as standard input ends: the close
// frame cannot be written. No abort: exit 1 and one line, every time.
TEST(ZelwsEndings, ResetAsInputEndsIsOneLine) {
  TzelScriptedServer server([](int aFd, int, TzelScriptedServer&) {
    Handshake(aFd);
    ReadFrame(aFd);
    TzelScriptedServer::Reset(aFd);
  });
  for (int i = 0, runs = StressRuns(); i < runs; ++i) {
    const TRunResult run = Zelws({URL(server)}, "x\n");
    ASSERT_EQ(run.Status, 1) << "run " << i << ": " << run.Err;
    ASSERT_EQ(Lines(run.Err).size(), 1u) << "run " << i << ": " << run.Err;
  }
}

// A TLS server context with a throw-away self-signed certificate (zelws
// runs with -k) and no session tickets, so that after the handshake the
// server writes nothing but the records a script asks for.
class TTLSServerContext {
 public:
  TTLSServerContext() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    FCtx = SSL_CTX_new(TLS_server_method());
    const bool made =
        key && cert && FCtx && X509_set_version(cert, 2) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400) &&
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0) == 1 &&
        X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1 && X509_set_pubkey(cert, key) == 1 &&
        X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(FCtx, cert) == 1 &&
        SSL_CTX_use_PrivateKey(FCtx, key) == 1 && SSL_CTX_set_num_tickets(FCtx, 0) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!made) {
      SSL_CTX_free(FCtx);
      throw std::runtime_error("could not set up the test TLS server context");
    }
  }
  ~TTLSServerContext() { SSL_CTX_free(FCtx); }
  TTLSServerContext(const TTLSServerContext&) = delete;
  TTLSServerContext& operator=(const TTLSServerContext&) = delete;
  SSL_CTX* Get() const { return FCtx; }

 private:
  SSL_CTX* FCtx = nullptr;
};

// Over TLS the server completes both handshakes, reads the first message,
// then writes only the start of the record that carries its text frame and
// closes the TCP connection (no close_notify, no close frame). That is the
// same abnormal closure as a plain TCP close without a close frame: exit 1
// and the very same line, every time. The runs take turns at TLS 1.3 and
// 1.2 and cut the record at different places: inside its header, right
// after it, halfway through and one byte short of its end.
TEST(ZelwsEndings, TLSCutInsideARecordIsAbnormal) {
  TzelScriptedServer plainServer([](int aFd, int, TzelScriptedServer&) {
    Handshake(aFd);
    ReadFrame(aFd);
  });
  const TRunResult plain = Zelws({URL(plainServer)}, "x\n", true);
  ExpectOneLine(plain, "abnormal closure (1006)");
  const std::string expected = plain.Err;

  const TTLSServerContext context;
  std::atomic<int> cuts{0};
  TzelScriptedServer server([&](int aFd, int aIndex, TzelScriptedServer&) {
    SSL* ssl = SSL_new(context.Get());
    if (!ssl) return;
    SSL_set_fd(ssl, aFd);
    if (aIndex % 2 == 1) SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
    TTLSIO io{ssl};
    if (SSL_accept(ssl) == 1 && (HandshakeOn(io), ReadFrameOn(io).OpCode == 1)) {
      // The next record is written into memory; only its start goes out.
      BIO* held = BIO_new(BIO_s_mem());
      SSL_set0_wbio(ssl, held);
      const auto frame = zelFrameBytes(0x81, "the message the cut interrupts");
      std::size_t written = 0;
      char* record = nullptr;
      if (SSL_write_ex(ssl, frame.data(), frame.size(), &written) == 1) {
        const long size = BIO_get_mem_data(held, &record);
        const long at[] = {1, 5, size / 2, size - 1};
        ++cuts;
        TzelScriptedServer::SendAll(aFd, record, static_cast<std::size_t>(at[(aIndex / 2) % 4]));
      }
    }
    SSL_free(ssl);
  });
  const std::string url = "wss://127.0.0.1:" + std::to_string(server.Port()) + "/";
  for (int i = 0, runs = StressRuns(); i < runs; ++i) {
    const TRunResult run = Zelws({"-k", url}, "x\n", true);
    ASSERT_EQ(cuts.load(), i + 1) << "run " << i << ": the server did not cut a record: " << run.Err;
    ASSERT_FALSE(run.TimedOut) << "run " << i;
    ASSERT_EQ(run.Status, 1) << "run " << i << ": " << run.Err;
    ASSERT_EQ(run.Err, expected) << "run " << i;
  }
}

}  // namespace
}  // namespace zel::test
