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
// It exits when its standard input reaches end of file (the bench ended).
#include <sys/resource.h>
#include <unistd.h>

#include <zlib.h>
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_ws_json.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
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

// Writes aCount frames of aSize bytes from a chunk of whole frames (about
// 1 MiB) reused for every write.
void Stream(tcp::socket& aSocket, std::uint64_t aSize, std::uint64_t aCount) {
  std::vector<std::uint8_t> frame;
  AppendHeader(frame, aSize);
  frame.resize(frame.size() + aSize, 'x');
  const std::uint64_t perChunk = std::max<std::uint64_t>(1, (1u << 20) / frame.size());
  std::vector<std::uint8_t> chunk;
  chunk.reserve(perChunk * frame.size());
  for (std::uint64_t i = 0; i < perChunk; ++i) chunk.insert(chunk.end(), frame.begin(), frame.end());
  while (aCount > 0) {
    const std::uint64_t n = std::min(aCount, perChunk);
    net::write(aSocket, net::buffer(chunk.data(), n * frame.size()));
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
    for (;;) {
      ws.read(buffer);
      if (ws.got_text()) {
        std::istringstream in(beast::buffers_to_string(buffer.data()));
        std::string verb;
        std::uint64_t size = 0, count = 0;
        if (in >> verb >> size >> count && verb == "stream") Stream(ws.next_layer(), size, count);
      } else {
        ws.binary(true);
        ws.write(buffer.data());
      }
      buffer.consume(buffer.size());
    }
  } catch (const std::exception&) {
    // The client closed or dropped the connection: the session ends.
  }
}

}  // namespace

int main(int argc, char** argv) {
  gDeflate = argc > 1 && std::strcmp(argv[1], "--deflate") == 0;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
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

  for (;;) {
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(Session, std::move(socket)).detach();
  }
}
