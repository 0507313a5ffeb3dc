// MQTT packet codec throughput: building PUBLISH packets (both versions, MQTT
// 5 with properties) and parsing a received stream of PUBLISH packets through
// the read-packet buffer, fed in 16 KiB reads as from the socket.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "zel/protocols/zelMQTTMessage.h"

namespace {

using namespace zel;

// Lowercase letters repeating from 'a'. For example, a size of 28 gives the alphabet followed by
// "ab".
std::string Payload(std::size_t aSize) {
  std::string p(aSize, 'a');
  for (std::size_t i = 0; i < aSize; ++i) p[i] = static_cast<char>('a' + i % 26);
  return p;
}

void BM_EncodePublish(benchmark::State& state, TwsMQTTVersion aVersion, bool aProperties) {
  const std::string payload = Payload(static_cast<std::size_t>(state.range(0)));
  TzelWSMQTTMessage m;
  m.MQTTVersion = aVersion;
  TzelWSMQTTPublish_Properties props;
  props.ContentType = "text/plain";
  props.UserProperties = {"source=bench"};
  std::uint16_t id = 0;
  for (auto _ : state) {
    if (aProperties) {
      // With properties enabled, they are set again before every packet inside the timed loop, so
      // their cost is counted.
      m.SetPUBLISHProperties(props);
      m.PUBLISHProperties.Enabled = true;
    }
    // Packet identifiers cycle through 1 to 65535 and skip 0, which MQTT does not allow for QoS 1
    // packets.
    id = id == 65535 ? 1 : id + 1;
    // The result refers to a buffer inside m; only its data pointer is used, to keep the encoding
    // from being optimised away.
    const TBytes& out = m.DoPublish(id, "bench/topic/a", false, false, mtqsAtLeastOnce, payload);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// About 1 MiB of PUBLISH packets as a broker sends them.
TBytes Stream(TwsMQTTVersion aVersion, std::size_t aSize, std::size_t* aCount) {
  TzelWSMQTTMessage m;
  m.MQTTVersion = aVersion;
  const std::string payload = Payload(aSize);
  TBytes out;
  // Packet count is about 1 MiB divided by payload size plus 20, and at least 1. For example, a 64
  // B payload gives 1048576 / 84 = 12483 packets, and a 16384 B payload gives 63.
  const std::size_t count = std::max<std::size_t>(1, (1 << 20) / (aSize + 20));
  for (std::size_t i = 0; i < count; ++i) {
    // i % 65535 + 1 keeps identifiers in 1..65535 when the count exceeds 65535.
    const TBytes& p = m.DoPublish(static_cast<std::uint16_t>(i % 65535 + 1), "bench/topic/a", false, false,
                                  mtqsAtLeastOnce, payload);
    out.insert(out.end(), p.begin(), p.end());
  }
  *aCount = count;
  return out;
}

void BM_DecodePublish(benchmark::State& state, TwsMQTTVersion aVersion) {
  std::size_t count = 0;
  const TBytes input = Stream(aVersion, static_cast<std::size_t>(state.range(0)), &count);
  TzelWSMQTTMessage m;
  m.MQTTVersion = aVersion;
  // The stream is fed in 16 KiB slices, so packets straddle slice boundaries; the last slice is
  // shorter.
  const std::size_t chunk = 16384;
  std::size_t packets = 0;
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < input.size(); pos += chunk) {
      const TzelMQTTBytesView view(input.data() + pos, std::min(chunk, input.size() - pos));
      // Each true from ReadTCP counts one packet. Further calls with an empty view take more
      // packets from bytes already buffered before the next slice is fed.
      for (bool more = m.ReadTCP(view); more; more = m.ReadTCP({})) ++packets;
    }
  }
  benchmark::DoNotOptimize(packets);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  // count packets are decoded per iteration, matching how many were encoded into the stream.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

}  // namespace

// Payload sizes of 64 B and 16 KiB for each version.
BENCHMARK_CAPTURE(BM_EncodePublish, v311, mqtt311, false)->Arg(64)->Arg(16384);
BENCHMARK_CAPTURE(BM_EncodePublish, v5_properties, mqtt5, true)->Arg(64)->Arg(16384);
BENCHMARK_CAPTURE(BM_DecodePublish, v311, mqtt311)->Arg(64)->Arg(16384);
BENCHMARK_CAPTURE(BM_DecodePublish, v5, mqtt5)->Arg(64)->Arg(16384);

BENCHMARK_MAIN();
