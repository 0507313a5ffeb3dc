// Boost.Beast's synchronous client over TLS for bench_ws: websocket::stream
// over beast::ssl_stream (OpenSSL through boost::asio::ssl), TLS 1.3 only,
// the server's certificate verified against the file the server wrote and
// its IP address checked, read loop on the calling thread.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ws_beast_loops.h"
#include "bench_ws_peers.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace zelbench {
namespace {

using TTlsStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

// Trusts aCertFile alone and asks for the server's certificate.
ssl::context ClientContext(const std::string& aCertFile) {
  ssl::context ctx(ssl::context::tlsv13_client);
  ctx.load_verify_file(aCertFile);
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

void Open(TTlsStream& aWs, std::uint16_t aPort) {
  beast::get_lowest_layer(aWs).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), aPort));
  beast::get_lowest_layer(aWs).set_option(tcp::no_delay(true));
  // The certificate must name the address we dialled (RFC 6125 IP check).
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(aWs.next_layer().native_handle()), "127.0.0.1") != 1)
    throw std::runtime_error("Beast TLS: cannot set the address to verify");
  aWs.next_layer().handshake(ssl::stream_base::client);
  aWs.read_message_max(64u << 20);
  aWs.handshake("127.0.0.1:" + std::to_string(aPort), "/");
}

}  // namespace

TReceiveRun BeastTlsReceive(std::uint16_t aPort, const std::string& aCertFile, std::size_t aSize,
                            std::uint64_t aCount) {
  net::io_context ioc;
  ssl::context ctx = ClientContext(aCertFile);
  TTlsStream ws(ioc, ctx);
  Open(ws, aPort);
  return BeastReceiveOn(ws, "Beast TLS", aSize, aCount);
}

void BeastTlsEcho(std::uint16_t aPort, const std::string& aCertFile, std::size_t aSize, int aWarmup,
                  int aCount, std::vector<double>& aRttNs) {
  net::io_context ioc;
  ssl::context ctx = ClientContext(aCertFile);
  TTlsStream ws(ioc, ctx);
  Open(ws, aPort);
  BeastEchoOn(ws, "Beast TLS", aSize, aWarmup, aCount, aRttNs);
}

std::string BeastTlsCipher(std::uint16_t aPort, const std::string& aCertFile) {
  net::io_context ioc;
  ssl::context ctx = ClientContext(aCertFile);
  TTlsStream ws(ioc, ctx);
  Open(ws, aPort);
  SSL* session = ws.next_layer().native_handle();
  const std::string text = std::string(SSL_get_version(session)) + " " + SSL_get_cipher_name(session);
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
  return text;
}

}  // namespace zelbench
