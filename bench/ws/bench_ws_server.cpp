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
// It exits when its standard input reaches end of file (the bench ended).
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// One unmasked binary frame header (RFC 6455 5.2) for aSize payload bytes.
void AppendHeader(std::vector<std::uint8_t>& aOut, std::uint64_t aSize) {
  aOut.push_back(0x82);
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

void Session(tcp::socket aSocket) {
  try {
    aSocket.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(aSocket));
    ws.read_message_max(64u << 20);
    ws.accept();
    beast::flat_buffer buffer;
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

int main() {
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
