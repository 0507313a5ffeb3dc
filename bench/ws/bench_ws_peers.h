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

/// Over TLS, against the server started with --tls=aCertFile: TLS 1.3, the
/// server's certificate verified against aCertFile and its IP address
/// 127.0.0.1 (beast::ssl_stream under websocket::stream). The same runs as
/// BeastReceive and BeastEcho.
TReceiveRun BeastTlsReceive(std::uint16_t aPort, const std::string& aCertFile, std::size_t aSize,
                            std::uint64_t aCount);
void BeastTlsEcho(std::uint16_t aPort, const std::string& aCertFile, std::size_t aSize, int aWarmup,
                  int aCount, std::vector<double>& aRttNs);
/// The protocol and cipher suite one connection negotiates ("TLSv1.3
/// TLS_AES_128_GCM_SHA256").
std::string BeastTlsCipher(std::uint16_t aPort, const std::string& aCertFile);

/// Many concurrent connections, measured in a process of their own: what
/// opening aWanted idle ones cost and what aStreams of them then receive at
/// once. Plain old data, so a child can hand it to its parent through a
/// pipe.
/// How long a scale run may spend opening connections before it reports
/// how many it reached.
constexpr double kScaleConnectSeconds = 60;
struct TScaleRun {
  int Wanted = 0;
  int Opened = 0;             ///< connections up (< Wanted after a failure)
  double ConnectSeconds = 0;  ///< until all Opened were up
  double GrownBytes = 0;      ///< VmRSS growth with the Opened ones open
  int Threads = 0;            ///< threads of the process with them open
  double IdleCpu = 0;         ///< CPU seconds per second of this process while they idle
  int Streams = 0;            ///< connections that then received at once
  double MsgsPerSec = 0;      ///< total over the Streams, 0 when they failed
  char Error[200] = {};       ///< the first failure; empty when none
};
/// Opens aWanted idle connections one after the other (synchronous connect
/// and handshake, no thread), stopping after kScaleConnectSeconds, then
/// aStreams of them each ask for "stream 1024 aCount" and receive on one
/// io_context run by this thread.
TScaleRun BeastScale(std::uint16_t aPort, int aWanted, int aStreams, std::uint64_t aCount);

/// Threads of this process (from /proc/self/status).
int ThreadCount();

/// Once aRun's connections are up: lets them settle, then records the
/// memory grown since aResidentBefore, the thread count and the CPU they
/// take over one idle second.
void MeasureIdle(TScaleRun& aRun, double aResidentBefore);

#ifdef ZEL_HAVE_WEBSOCKETPP
TReceiveRun WsppReceive(std::uint16_t aPort, std::size_t aSize, std::uint64_t aCount);
void WsppEcho(std::uint16_t aPort, std::size_t aSize, int aWarmup, int aCount, std::vector<double>& aRttNs);
#endif

/// VmRSS of this process in bytes (from /proc/self/status).
double ResidentBytes();

}  // namespace zelbench
