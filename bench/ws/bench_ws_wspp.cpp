// websocketpp's client for bench_ws (asio_no_tls_client config): one
// endpoint per run, events on the thread that runs its io_service.
#include <stdexcept>
#include <string>
#include <vector>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "bench_ws_peers.h"

namespace zelbench {
namespace {

using TClient = websocketpp::client<websocketpp::config::asio_client>;

// Runs one connection to the bench server; aOnOpen and aOnMessage drive it.
void RunClient(
    std::uint16_t aPort, const std::function<void(TClient&, websocketpp::connection_hdl)>& aOnOpen,
    const std::function<void(TClient&, websocketpp::connection_hdl, TClient::message_ptr)>& aOnMessage) {
  TClient client;
  client.clear_access_channels(websocketpp::log::alevel::all);
  client.clear_error_channels(websocketpp::log::elevel::all);
  client.init_asio();
  std::string failure;
  // The handler runs inside run(), so the failure is only recorded here and thrown after run()
  // returns.
  client.set_fail_handler([&](websocketpp::connection_hdl) { failure = "websocketpp: connection failed"; });
  client.set_open_handler([&](websocketpp::connection_hdl h) {
    // TCP_NODELAY turns off Nagle's algorithm, so small frames go out at once instead of waiting
    // to be coalesced.
    client.get_con_from_hdl(h)->get_socket().set_option(boost::asio::ip::tcp::no_delay(true));
    aOnOpen(client, h);
  });
  client.set_message_handler(
      [&](websocketpp::connection_hdl h, TClient::message_ptr m) { aOnMessage(client, h, m); });
  websocketpp::lib::error_code ec;
  TClient::connection_ptr con = client.get_connection("ws://127.0.0.1:" + std::to_string(aPort) + "/", ec);
  if (ec) throw std::runtime_error("websocketpp: " + ec.message());
  // 64u << 20 is 67108864 bytes, the largest message the connection accepts.
  con->set_max_message_size(64u << 20);
  client.connect(con);
  // run() returns only once the connection is closed and no work is left, and every handler runs
  // on this thread, so the lambdas may capture locals by reference.
  client.run();
  if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace

TReceiveRun WsppReceive(std::uint16_t aPort, std::size_t aSize, std::uint64_t aCount) {
  TReceiveRun run;
  double t0 = 0, c0 = 0;
  bool bad = false;
  RunClient(
      aPort,
      [&](TClient& c, websocketpp::connection_hdl h) {
        // The clocks start at open, before the request is sent, so the span includes the server's
        // first reply latency.
        t0 = WallSeconds();
        c0 = ProcessCpuSeconds();
        // For example, aSize 1024 and aCount 1000 send the text request "stream 1024 1000".
        c.send(h, "stream " + std::to_string(aSize) + " " + std::to_string(aCount),
               websocketpp::frame::opcode::text);
      },
      [&](TClient& c, websocketpp::connection_hdl h, TClient::message_ptr m) {
        if (m->get_payload().size() != aSize) bad = true;
        run.Bytes += m->get_payload().size();
        // The clocks stop at the aCount-th message, and the close lets run() return.
        if (++run.Messages == aCount) {
          run.Seconds = WallSeconds() - t0;
          run.CpuSeconds = ProcessCpuSeconds() - c0;
          c.close(h, websocketpp::close::status::normal, "");
        }
      });
  // This also catches a connection that ended early, since Messages then stays below aCount.
  if (bad || run.Messages != aCount) throw std::runtime_error("websocketpp: wrong messages");
  return run;
}

// Only one message is in flight at a time: each echo triggers the next send.
void WsppEcho(std::uint16_t aPort, std::size_t aSize, int aWarmup, int aCount, std::vector<double>& aRttNs) {
  const std::string payload(aSize, 'p');
  int done = 0;
  double sent = 0;
  bool bad = false;
  RunClient(
      aPort,
      [&](TClient& c, websocketpp::connection_hdl h) {
        sent = WallSeconds();
        c.send(h, payload, websocketpp::frame::opcode::binary);
      },
      [&](TClient& c, websocketpp::connection_hdl h, TClient::message_ptr m) {
        const double now = WallSeconds();
        if (m->get_payload().size() != aSize) bad = true;
        // The first aWarmup round trips are not recorded. With aWarmup 10 and aCount 100, echoes
        // 11 to 110 are kept and the close follows echo 110.
        if (done++ >= aWarmup) aRttNs.push_back((now - sent) * 1e9);
        if (done == aWarmup + aCount) {
          c.close(h, websocketpp::close::status::normal, "");
          return;
        }
        // sent is re-read right before the next send, so the time spent in the handler is not
        // counted.
        sent = WallSeconds();
        c.send(h, payload, websocketpp::frame::opcode::binary);
      });
  if (bad || done != aWarmup + aCount) throw std::runtime_error("websocketpp: wrong echoes");
}

}  // namespace zelbench
