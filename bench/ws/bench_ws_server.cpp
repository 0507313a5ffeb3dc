// The loopback server of bench_ws: a small Boost.Beast WebSocket server in a
// process of its own, so that its CPU time never counts as a client's.
//
// It listens on 127.0.0.1 (port chosen by the system), prints the port as
// one line on standard output and serves each connection on a thread:
//   text "stream SIZE COUNT"  COUNT binary messages of SIZE bytes, one frame
//                             each, written as pre-built frames straight to
//                             the socket so the server is never the
//                             bottleneck of a receive run;
//   a binary message          echoed back unchanged (latency runs);
//   anything else             ignored (idle connections just stay open).
// With --deflate it negotiates permessage-deflate (RFC 7692) and
//   text "zstream SIZE COUNT" COUNT text messages of SIZE bytes of order-book
//                             JSON (bench_ws_json.h), each compressed on its
//                             own beforehand (zlib, raw deflate, the 4-byte
//                             sync-flush tail removed), written as pre-built
//                             frames with RSV1 set;
//   any other text message    echoed back unchanged as a pre-built frame,
//                             compressed once per distinct text the same
//                             way (the client's compressor and the server's
//                             inflater still do their work every time);
//   a binary message          echoed back by Beast.
// With --tls=CERT it serves the plain commands over TLS 1.3 only, cipher
// suite TLS_AES_128_GCM_SHA256 only (so every client negotiates the same),
// with a P-256 key and a self-signed certificate made at start-up (subject
// CN=localhost, SAN DNS:localhost and IP:127.0.0.1), written as PEM to CERT
// before the port is printed: the clients trust that file and verify.
// With --async it serves the plain commands on one io_context run by a
// thread per core (no thread per connection), for runs of thousands of
// concurrent connections.
// It exits when its standard input reaches end of file (the bench ended).
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>
#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_ws_json.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// One unmasked binary frame header (RFC 6455 5.2) for aSize payload bytes.
void AppendHeader(std::vector<std::uint8_t>& aOut, std::uint64_t aSize, std::uint8_t aFirst = 0x82) {
  aOut.push_back(aFirst);
  if (aSize < 126) {
    aOut.push_back(static_cast<std::uint8_t>(aSize));
  } else if (aSize <= 0xFFFF) {
    aOut.push_back(126);
    aOut.push_back(static_cast<std::uint8_t>(aSize >> 8));
    aOut.push_back(static_cast<std::uint8_t>(aSize));
  } else {
    aOut.push_back(127);
    for (int i = 7; i >= 0; --i) aOut.push_back(static_cast<std::uint8_t>(aSize >> (8 * i)));
  }
}

// A chunk of whole binary frames of one payload size (about 1 MiB, at
// least one frame), written again and again by a stream.
struct TChunk {
  std::vector<std::uint8_t> Bytes;
  std::uint64_t FrameSize = 0;
  std::uint64_t Frames = 0;
};

TChunk MakeChunk(std::uint64_t aSize) {
  std::vector<std::uint8_t> frame;
  AppendHeader(frame, aSize);
  frame.resize(frame.size() + aSize, 'x');
  TChunk chunk;
  chunk.FrameSize = frame.size();
  chunk.Frames = std::max<std::uint64_t>(1, (1u << 20) / frame.size());
  chunk.Bytes.reserve(chunk.Frames * frame.size());
  for (std::uint64_t i = 0; i < chunk.Frames; ++i)
    chunk.Bytes.insert(chunk.Bytes.end(), frame.begin(), frame.end());
  return chunk;
}

// Writes aCount frames of aSize bytes from a chunk reused for every write.
template <class SyncWriteStream>
void Stream(SyncWriteStream& aStream, std::uint64_t aSize, std::uint64_t aCount) {
  const TChunk chunk = MakeChunk(aSize);
  while (aCount > 0) {
    const std::uint64_t n = std::min(aCount, chunk.Frames);
    net::write(aStream, net::buffer(chunk.Bytes.data(), n * chunk.FrameSize));
    aCount -= n;
  }
}

bool gDeflate = false;

// One text frame holding aText compressed on its own (raw deflate, the
// 4-byte sync-flush tail removed, RFC 7692 7.2.1), RSV1 set. A message that
// refers to nothing before it is valid with or without context takeover.
std::vector<std::uint8_t> CompressedFrame(z_stream& aZ, const std::string& aText) {
  std::vector<std::uint8_t> packed(deflateBound(&aZ, aText.size()) + 16);
  deflateReset(&aZ);
  aZ.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aText.data()));
  aZ.avail_in = static_cast<uInt>(aText.size());
  aZ.next_out = packed.data();
  aZ.avail_out = static_cast<uInt>(packed.size());
  deflate(&aZ, Z_SYNC_FLUSH);
  packed.resize(packed.size() - aZ.avail_out - 4);
  std::vector<std::uint8_t> frame;
  AppendHeader(frame, packed.size(), 0xC1);  // FIN, RSV1 (compressed), text
  frame.insert(frame.end(), packed.begin(), packed.end());
  return frame;
}

struct TDeflater {
  z_stream Z{};
  TDeflater() { deflateInit2(&Z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
  ~TDeflater() { deflateEnd(&Z); }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;
};

// Writes aCount compressed text messages of aSize bytes of JSON, cycling
// through 16 different ones, from a chunk of whole frames reused for every
// write.
void StreamCompressed(tcp::socket& aSocket, TDeflater& aDeflater, std::uint64_t aSize, std::uint64_t aCount) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t total = 0;
  for (std::uint32_t seed = 0; seed < 16; ++seed) {
    frames.push_back(CompressedFrame(aDeflater.Z, zelbench::BookJson(aSize, seed)));
    total += frames.back().size();
  }
  const std::uint64_t rounds = std::max<std::uint64_t>(1, (1u << 20) / total);
  std::vector<std::uint8_t> chunk;
  for (std::uint64_t r = 0; r < rounds; ++r)
    for (auto& f : frames) chunk.insert(chunk.end(), f.begin(), f.end());
  const std::uint64_t perChunk = rounds * frames.size();
  while (aCount > 0) {
    if (aCount >= perChunk) {
      net::write(aSocket, net::buffer(chunk));
      aCount -= perChunk;
    } else {
      // The tail: the first aCount frames of the chunk.
      std::size_t bytes = 0;
      for (std::uint64_t i = 0; i < aCount; ++i) bytes += frames[i % frames.size()].size();
      net::write(aSocket, net::buffer(chunk.data(), bytes));
      aCount = 0;
    }
  }
}

// The plain commands: "stream SIZE COUNT" and binary echoes.
template <class WsStream>
void Serve(WsStream& aWs) {
  beast::flat_buffer buffer;
  for (;;) {
    aWs.read(buffer);
    if (aWs.got_text()) {
      std::istringstream in(beast::buffers_to_string(buffer.data()));
      std::string verb;
      std::uint64_t size = 0, count = 0;
      if (in >> verb >> size >> count && verb == "stream") Stream(aWs.next_layer(), size, count);
    } else {
      aWs.binary(true);
      aWs.write(buffer.data());
    }
    buffer.consume(buffer.size());
  }
}

void Session(tcp::socket aSocket) {
  try {
    aSocket.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(aSocket));
    ws.read_message_max(64u << 20);
    if (gDeflate) {
      websocket::permessage_deflate pmd;
      pmd.server_enable = true;
      pmd.client_enable = true;
      ws.set_option(pmd);
    }
    ws.accept();
    beast::flat_buffer buffer;
    if (gDeflate) {
      // Echoes are written as pre-built frames too, compressed once per
      // distinct message, so the server's deflate does not set the pace.
      TDeflater deflater;
      std::string lastText;
      std::vector<std::uint8_t> lastFrame;
      for (;;) {
        ws.read(buffer);
        const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        std::uint64_t size = 0, count = 0;
        if (ws.got_text() && text.rfind("zstream ", 0) == 0) {
          std::istringstream in{std::string(text.substr(8))};
          if (in >> size >> count) StreamCompressed(ws.next_layer(), deflater, size, count);
        } else if (ws.got_text()) {
          if (text != lastText) {
            lastText.assign(text);
            lastFrame = CompressedFrame(deflater.Z, lastText);
          }
          net::write(ws.next_layer(), net::buffer(lastFrame));
        } else {
          ws.binary(true);
          ws.write(buffer.data());
        }
        buffer.consume(buffer.size());
      }
    }
    Serve(ws);
  } catch (const std::exception&) {
    // The client closed or dropped the connection: the session ends.
  }
}

// --- TLS ---

// A P-256 key and a self-signed certificate for localhost / 127.0.0.1,
// valid for a day; the certificate goes to aCertPath as PEM. Throws when
// OpenSSL fails.
void UseSelfSignedCertificate(ssl::context& aContext, const std::string& aCertPath) {
  auto fail = [](const char* aWhat) { throw std::runtime_error(std::string("TLS set-up failed: ") + aWhat); };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) fail("key");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3{};
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] :
       {std::pair<int, const char*>{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) fail("extension");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("sign");
  std::FILE* f = std::fopen(aCertPath.c_str(), "w");
  if (!f) fail("cannot write the certificate file");
  const bool written = PEM_write_X509(f, cert.get()) == 1;
  if (std::fclose(f) != 0 || !written) fail("cannot write the certificate file");
  SSL_CTX* ctx = aContext.native_handle();
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256") != 1)
    fail("context");
}

void TlsSession(tcp::socket aSocket, ssl::context& aContext) {
  try {
    aSocket.set_option(tcp::no_delay(true));
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(aSocket), aContext);
    ws.read_message_max(64u << 20);
    ws.next_layer().handshake(ssl::stream_base::server);
    ws.accept();
    Serve(ws);
  } catch (const std::exception&) {
    // The client closed or dropped the connection: the session ends.
  }
}

// --- many connections: one io_context, no thread per connection ---

// One chunk per payload size, shared by every stream.
std::shared_ptr<const TChunk> SharedChunk(std::uint64_t aSize) {
  static std::mutex lock;
  static std::map<std::uint64_t, std::shared_ptr<const TChunk>> chunks;
  std::lock_guard<std::mutex> guard(lock);
  auto& chunk = chunks[aSize];
  if (!chunk) chunk = std::make_shared<const TChunk>(MakeChunk(aSize));
  return chunk;
}

// The commands of Serve as a chain of asynchronous operations: at most one
// is pending at a time, so the session needs no strand.
class TAsyncSession : public std::enable_shared_from_this<TAsyncSession> {
 public:
  explicit TAsyncSession(tcp::socket aSocket) : FWs(std::move(aSocket)) {}

  void Start() {
    FWs.read_message_max(64u << 20);
    FWs.async_accept([self = shared_from_this()](beast::error_code aError) {
      if (!aError) self->Read();
    });
  }

 private:
  void Read() {
    FWs.async_read(FBuffer, [self = shared_from_this()](beast::error_code aError, std::size_t) {
      if (!aError) self->OnMessage();
    });
  }

  void OnMessage() {
    if (!FWs.got_text()) {
      FWs.binary(true);
      FWs.async_write(FBuffer.data(), [self = shared_from_this()](beast::error_code aError, std::size_t) {
        self->FBuffer.consume(self->FBuffer.size());
        if (!aError) self->Read();
      });
      return;
    }
    std::istringstream in(beast::buffers_to_string(FBuffer.data()));
    FBuffer.consume(FBuffer.size());
    std::string verb;
    std::uint64_t size = 0, count = 0;
    if (in >> verb >> size >> count && verb == "stream" && count > 0) {
      FChunk = SharedChunk(size);
      FLeft = count;
      WriteMore();
    } else {
      Read();
    }
  }

  void WriteMore() {
    if (FLeft == 0) {
      FChunk.reset();
      Read();
      return;
    }
    const std::uint64_t n = std::min(FLeft, FChunk->Frames);
    net::async_write(FWs.next_layer(), net::buffer(FChunk->Bytes.data(), n * FChunk->FrameSize),
                     [self = shared_from_this(), n](beast::error_code aError, std::size_t) {
                       if (aError) return;
                       self->FLeft -= n;
                       self->WriteMore();
                     });
  }

  websocket::stream<tcp::socket> FWs;
  beast::flat_buffer FBuffer;
  std::shared_ptr<const TChunk> FChunk;
  std::uint64_t FLeft = 0;
};

void AcceptAsync(tcp::acceptor& aAcceptor) {
  aAcceptor.async_accept([&aAcceptor](beast::error_code aError, tcp::socket aSocket) {
    if (!aError) {
      beast::error_code ignored;
      aSocket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<TAsyncSession>(std::move(aSocket))->Start();
    } else if (aError == net::error::no_descriptors) {
      // Out of file descriptors: give closing connections a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    AcceptAsync(aAcceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string certPath;
  bool async = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--deflate") {
      gDeflate = true;
    } else if (a == "--async") {
      async = true;
    } else if (a.rfind("--tls=", 0) == 0) {
      certPath = a.substr(6);
    } else {
      std::fprintf(stderr, "usage: bench_ws_server [--deflate | --tls=CERT | --async]\n");
      return 2;
    }
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  ssl::context tls(ssl::context::tlsv13_server);
  if (!certPath.empty()) {
    try {
      UseSelfSignedCertificate(tls, certPath);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_ws_server: %s\n", e.what());
      return 1;
    }
  }
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(4096);
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  // The bench holds our standard input open; its end (the bench exited or
  // crashed) ends the server.
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    _exit(0);
  }).detach();

  if (async) {
    AcceptAsync(acceptor);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < threads; ++i) std::thread([&ioc] { ioc.run(); }).detach();
    ioc.run();
    return 0;
  }
  for (;;) {
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    if (certPath.empty())
      std::thread(Session, std::move(socket)).detach();
    else
      std::thread(TlsSession, std::move(socket), std::ref(tls)).detach();
  }
}
