// The comparison clients of bench_ws (one translation unit each, built as
// C++17 because websocketpp 0.8 does not compile as C++20).
//
// Every client talks to the bench's Beast server on 127.0.0.1:aPort (see
// bench_ws_server.cpp) with TCP_NODELAY and without compression. A failure
// throws std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelbench {

/// One receive run: wall and process CPU seconds from the request to the
/// last message, and what arrived.
struct TReceiveRun {
  double Seconds = 0;
  double CpuSeconds = 0;
  std::uint64_t Messages = 0;
  std::uint64_t Bytes = 0;
};

/// Wall and process CPU seconds (getrusage: user + system).
double WallSeconds();
double ProcessCpuSeconds();

/// Connects, sends "stream aSize aCount" and receives the aCount binary
/// messages.
TReceiveRun BeastReceive(std::uint16_t aPort, std::size_t aSize, std::uint64_t aCount);
/// aWarmup + aCount echo round trips of aSize bytes, one at a time; the
/// times of the last aCount go to aRttNs (nanoseconds).
void BeastEcho(std::uint16_t aPort, std::size_t aSize, int aWarmup, int aCount, std::vector<double>& aRttNs);
/// Opens aCount idle connections and returns the growth of VmRSS in bytes
/// while they are open.
double BeastIdleBytes(std::uint16_t aPort, int aCount);

/// With permessage-deflate (client_enable, Beast's default parameters),
/// against the server started with --deflate: "zstream aSize aCount" and
/// the aCount compressed text messages.
TReceiveRun BeastDeflateReceive(std::uint16_t aPort, std::size_t aSize, std::uint64_t aCount);
/// aCount echo round trips of the text aPayload, one at a time, after 100
/// unmeasured ones; returns the wall seconds of the aCount.
double BeastDeflateEcho(std::uint16_t aPort, const std::string& aPayload, int aCount);

#ifdef ZEL_HAVE_WEBSOCKETPP
TReceiveRun WsppReceive(std::uint16_t aPort, std::size_t aSize, std::uint64_t aCount);
void WsppEcho(std::uint16_t aPort, std::size_t aSize, int aWarmup, int aCount, std::vector<double>& aRttNs);
#endif

/// VmRSS of this process in bytes (from /proc/self/status).
double ResidentBytes();

}  // namespace zelbench
