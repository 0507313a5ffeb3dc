// Boost.Beast's synchronous client for bench_ws: one websocket::stream over
// a plain tcp::socket, read loop on the calling thread.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_ws_beast_loops.h"
#include "bench_ws_peers.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace zelbench {
namespace {

using TStream = websocket::stream<tcp::socket>;

// Options, including permessage-deflate, are set before the handshake because the extension is
// negotiated in the upgrade request; any failing step throws.
void Open(TStream& aWs, std::uint16_t aPort, bool aDeflate = false) {
  aWs.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), aPort));
  aWs.next_layer().set_option(tcp::no_delay(true));
  // Messages up to 64 MiB (64 << 20 = 67108864 bytes) are accepted; a larger one fails the read.
  aWs.read_message_max(64u << 20);
  if (aDeflate) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    aWs.set_option(pmd);
  }
  aWs.handshake("127.0.0.1:" + std::to_string(aPort), "/");
}

}  // namespace

TReceiveRun BeastReceive(std::uint16_t aPort, std::size_t aSize, std::uint64_t aCount) {
  net::io_context ioc;
  TStream ws(ioc);
  Open(ws, aPort);
  return BeastReceiveOn(ws, "Beast", aSize, aCount);
}

void BeastEcho(std::uint16_t aPort, std::size_t aSize, int aWarmup, int aCount, std::vector<double>& aRttNs) {
  net::io_context ioc;
  TStream ws(ioc);
  Open(ws, aPort);
  BeastEchoOn(ws, "Beast", aSize, aWarmup, aCount, aRttNs);
}

// Like BeastReceiveOn with the zstream request, but each message must also be text, and a failing
// close throws because close takes no error_code.
TReceiveRun BeastDeflateReceive(std::uint16_t aPort, std::size_t aSize, std::uint64_t aCount) {
  net::io_context ioc;
  TStream ws(ioc);
  Open(ws, aPort, true);
  beast::flat_buffer buffer;
  TReceiveRun run;
  const std::string request = "zstream " + std::to_string(aSize) + " " + std::to_string(aCount);
  const double t0 = WallSeconds(), c0 = ProcessCpuSeconds();
  ws.text(true);
  ws.write(net::buffer(request));
  while (run.Messages < aCount) {
    ws.read(buffer);
    if (buffer.size() != aSize || !ws.got_text()) throw std::runtime_error("Beast: wrong message");
    run.Bytes += buffer.size();
    ++run.Messages;
    buffer.consume(buffer.size());
  }
  run.Seconds = WallSeconds() - t0;
  run.CpuSeconds = ProcessCpuSeconds() - c0;
  ws.close(websocket::close_code::normal);
  return run;
}

double BeastDeflateEcho(std::uint16_t aPort, const std::string& aPayload, int aCount) {
  net::io_context ioc;
  TStream ws(ioc);
  Open(ws, aPort, true);
  ws.text(true);
  beast::flat_buffer buffer;
  double t0 = 0;
  // The first 100 round trips are a warm-up and t0 is taken at i == 100, so with aCount 500 only
  // the last 500 of 600 trips are timed.
  for (int i = 0; i < 100 + aCount; ++i) {
    if (i == 100) t0 = WallSeconds();
    ws.write(net::buffer(aPayload));
    ws.read(buffer);
    if (buffer.size() != aPayload.size()) throw std::runtime_error("Beast: wrong echo size");
    buffer.consume(buffer.size());
  }
  const double seconds = WallSeconds() - t0;
  ws.close(websocket::close_code::normal);
  return seconds;
}

double BeastIdleBytes(std::uint16_t aPort, int aCount) {
  net::io_context ioc;
  // The baseline is taken before any stream exists, so the returned growth covers all aCount
  // connections and their buffers.
  const double before = ResidentBytes();
  std::vector<std::unique_ptr<TStream>> streams;
  streams.reserve(static_cast<std::size_t>(aCount));
  for (int i = 0; i < aCount; ++i) {
    streams.push_back(std::make_unique<TStream>(ioc));
    Open(*streams.back(), aPort);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double grown = ResidentBytes() - before;
  for (auto& s : streams) {
    beast::error_code ec;
    // Errors are ignored through ec; the streams themselves are freed when the vector leaves
    // scope.
    s->close(websocket::close_code::normal, ec);
  }
  return grown;
}

TScaleRun BeastScale(std::uint16_t aPort, int aWanted, int aStreams, std::uint64_t aCount) {
  TScaleRun run;
  run.Wanted = aWanted;
  // Each failure is appended ("; " between), as far as the text holds.
  auto fail = [&run](const std::string& aText) {
    // The append starts at the current end, and snprintf truncates at the 200-byte array, so once
    // it is full later failures add nothing.
    const std::size_t used = std::strlen(run.Error);
    std::snprintf(run.Error + used, sizeof(run.Error) - used, "%s%s", used > 0 ? "; " : "", aText.c_str());
  };
  net::io_context ioc;
  const double before = ResidentBytes();
  std::vector<std::unique_ptr<TStream>> streams;
  streams.reserve(static_cast<std::size_t>(aWanted));
  const double t0 = WallSeconds();
  try {
    for (int i = 0; i < aWanted; ++i) {
      // Checked before each new connection, not during one.
      if (WallSeconds() - t0 > kScaleConnectSeconds) {
        fail("connect phase stopped after " + std::to_string(static_cast<int>(kScaleConnectSeconds)) + " s");
        break;
      }
      auto ws = std::make_unique<TStream>(ioc);
      Open(*ws, aPort);
      streams.push_back(std::move(ws));
    }
  } catch (const std::exception& e) {
    // streams.size() + 1 names the one that threw, e.g. "connection 501" after 500 opened; the
    // opened ones stay and are measured.
    fail("connection " + std::to_string(streams.size() + 1) + ": " + e.what());
  }
  run.Opened = static_cast<int>(streams.size());
  run.ConnectSeconds = WallSeconds() - t0;
  MeasureIdle(run, before);

  // The receivers: one chain of async_read each, all on this thread.
  struct TReader {
    TStream* Ws = nullptr;
    beast::flat_buffer Buffer;
    std::uint64_t Left = 0;
  };
  // aStreams 100 with 40 opened gives 40 readers; the vector is never resized afterwards, so
  // handler references to its elements stay valid.
  std::vector<TReader> readers(static_cast<std::size_t>(std::min(aStreams, run.Opened)));
  run.Streams = static_cast<int>(readers.size());
  // Held in std::function so the handler can call it again: each completed read starts the next,
  // which keeps one read pending per stream.
  std::function<void(TReader&)> read = [&](TReader& r) {
    r.Ws->async_read(r.Buffer, [&, rp = &r](beast::error_code aError, std::size_t aBytes) {
      // The server sends 1024-byte messages; an error or any other size records a failure and ends
      // that chain with Left above zero.
      if (aError || aBytes != 1024) {
        fail(aError ? "stream: " + aError.message() : std::string("stream: wrong message size"));
        return;
      }
      rp->Buffer.consume(rp->Buffer.size());
      if (--rp->Left > 0) read(*rp);
    });
  };
  const std::string request = "stream 1024 " + std::to_string(aCount);
  const double s0 = WallSeconds();
  try {
    // All requests are written synchronously before any read is queued, after the clock has
    // started.
    for (std::size_t i = 0; i < readers.size(); ++i) {
      readers[i].Ws = streams[i].get();
      readers[i].Left = aCount;
      readers[i].Ws->text(true);
      readers[i].Ws->write(net::buffer(request));
    }
  } catch (const std::exception& e) {
    fail(std::string("stream request: ") + e.what());
    return run;
  }
  for (auto& r : readers) read(r);
  // run returns once no read is pending, that is, when every chain has finished or stopped on a
  // failure.
  ioc.run();
  const double seconds = WallSeconds() - s0;
  bool complete = true;
  // A rate is reported only if every reader got all aCount messages; e.g. 50 readers of 10000 in 2
  // s give 250000 messages per second.
  for (auto& r : readers) complete = complete && r.Left == 0;
  if (complete && seconds > 0)
    run.MsgsPerSec = static_cast<double>(aCount) * static_cast<double>(readers.size()) / seconds;
  return run;
}

}  // namespace zelbench
