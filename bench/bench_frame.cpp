// Frame codec throughput: decoding (frame reader + message assembly, as the
// read thread runs it on the receive buffer), encoding (masked client frames
// into a reused buffer) and UTF-8 validation.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "zel/core/zelUTF8.h"
#include "zel/core/zelWSFrameWriter.h"
#include "zel/core/zelWSMessageReader.h"

namespace {

using namespace zel;

class TzelCountingSink : public IzelWSMessageSink {
 public:
  std::size_t Bytes = 0;
  std::size_t Messages = 0;
  bool OnWSRecord(const TzelWSRecord& r) override {
    Bytes += r.Size;
    ++Messages;
    return true;
  }
};

// A receive buffer of about 1 MiB holding unmasked server frames of the given
// size, as a TCP read would deliver them.
TBytes ServerFrames(std::size_t aSize, TOpcode aOpCode, std::size_t* aCount) {
  TzelWSFrameWriter server(nullptr, false);
  std::string payload(aSize, 'a');
  for (std::size_t i = 0; i < aSize; ++i) payload[i] = static_cast<char>('a' + i % 26);
  TBytes out;
  const std::size_t count = std::max<std::size_t>(1, (1 << 20) / (aSize + 14));
  for (std::size_t i = 0; i < count; ++i)
    server.AppendFrame(out, aOpCode, true, reinterpret_cast<const std::uint8_t*>(payload.data()), aSize);
  *aCount = count;
  return out;
}

// Decoding with the buffer fed in 16 KiB reads, as from the socket.
void BM_Decode(benchmark::State& state, TOpcode aOpCode, bool aValidate) {
  std::size_t count = 0;
  const TBytes input = ServerFrames(static_cast<std::size_t>(state.range(0)), aOpCode, &count);
  TzelCountingSink sink;
  TzelWSMessageReaderOptions o;
  o.ValidateUTF8 = aValidate;
  TzelWSMessageReader reader(sink, o);
  const std::size_t chunk = 16384;
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < input.size(); pos += chunk)
      reader.Feed(input.data() + pos, std::min(chunk, input.size() - pos));
  }
  benchmark::DoNotOptimize(sink.Bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_Encode(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string payload(size, 'x');
  TzelWSFrameWriter writer;  // production random source
  TBytes out;
  for (auto _ : state) {
    out.clear();  // the capacity is reused, as under the connection's write lock
    writer.AppendFrame(out, opBinary, true, reinterpret_cast<const std::uint8_t*>(payload.data()), size);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_UTF8(benchmark::State& state, bool aAscii) {
  std::string text;
  const std::string piece = aAscii ? "The quick brown fox jumps over the lazy dog. "
                                   : "Съешь же ещё этих мягких французских булок, да выпей чаю. ";
  while (text.size() < (1u << 20)) text += piece;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  for (auto _ : state) benchmark::DoNotOptimize(TzelUTF8Validator::IsValidUTF8(p, text.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

#define ZEL_SIZES Arg(64)->Arg(1024)->Arg(65536)->Arg(1 << 20)
BENCHMARK_CAPTURE(BM_Decode, binary, opBinary, false)->ZEL_SIZES;
BENCHMARK_CAPTURE(BM_Decode, text_validated, opText, true)->ZEL_SIZES;
BENCHMARK(BM_Encode)->ZEL_SIZES;
BENCHMARK_CAPTURE(BM_UTF8, ascii, true);
BENCHMARK_CAPTURE(BM_UTF8, cyrillic, false);

}  // namespace

BENCHMARK_MAIN();
