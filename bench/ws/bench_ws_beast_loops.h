// The loops Beast's plain and TLS clients share in bench_ws: a stream
// request read to its end, and a sequential echo, on any open
// websocket::stream. aWho names the client in errors.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ws_peers.h"

namespace zelbench {

// Writes the text request, then reads until aCount messages have arrived, each exactly aSize bytes
// or it throws; the clock starts before the request, so the server's first reply delay counts.
template <class TStream>
TReceiveRun BeastReceiveOn(TStream& aWs, const char* aWho, std::size_t aSize, std::uint64_t aCount) {
  boost::beast::flat_buffer buffer;
  TReceiveRun run;
  const std::string request = "stream " + std::to_string(aSize) + " " + std::to_string(aCount);
  const double t0 = WallSeconds(), c0 = ProcessCpuSeconds();
  aWs.text(true);
  aWs.write(boost::asio::buffer(request));
  while (run.Messages < aCount) {
    aWs.read(buffer);
    if (buffer.size() != aSize) throw std::runtime_error(std::string(aWho) + ": wrong message size");
    run.Bytes += buffer.size();
    ++run.Messages;
    buffer.consume(buffer.size());
  }
  run.Seconds = WallSeconds() - t0;
  run.CpuSeconds = ProcessCpuSeconds() - c0;
  // The run is already measured, so a failing close is ignored through ec.
  boost::beast::error_code ec;
  aWs.close(boost::beast::websocket::close_code::normal, ec);
  return run;
}

// Each trip is timed alone around one write and its read; with aWarmup 100 and aCount 1000 there
// are 1100 trips and 1000 samples appended to aRttNs.
template <class TStream>
void BeastEchoOn(TStream& aWs, const char* aWho, std::size_t aSize, int aWarmup, int aCount,
                 std::vector<double>& aRttNs) {
  aWs.binary(true);
  // The binary payload of aSize 'p' bytes is built once and reused for every trip.
  const std::vector<char> payload(aSize, 'p');
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < aWarmup + aCount; ++i) {
    const double t0 = WallSeconds();
    aWs.write(boost::asio::buffer(payload));
    aWs.read(buffer);
    const double t1 = WallSeconds();
    // Checked after t1, so the size test stays out of the timing.
    if (buffer.size() != aSize) throw std::runtime_error(std::string(aWho) + ": wrong echo size");
    buffer.consume(buffer.size());
    if (i >= aWarmup) aRttNs.push_back((t1 - t0) * 1e9);
  }
  boost::beast::error_code ec;
  aWs.close(boost::beast::websocket::close_code::normal, ec);
}

}  // namespace zelbench
