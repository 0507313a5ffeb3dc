// The frame reader and message assembly on arbitrary bytes.
//
// Properties: no crash or sanitizer report; at most one terminal record
// (close or error), and nothing after it; the records are the same whether
// the input is fed whole or in the chunks the fuzzer chooses; memory stays
// bounded by the maximum message size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zel/core/zelWSMessageReader.h"

namespace {

using namespace zel;

class TzelCheckedSink : public IzelWSMessageSink {
 public:
  std::vector<std::string> Records;
  bool Terminal = false;
  bool OnWSRecord(const TzelWSRecord& r) override {
    if (Terminal) std::abort();  // something delivered after close or error
    if (r.Kind == rkClose || r.Kind == rkError) Terminal = true;
    if (r.Kind == rkError && r.CloseCode == 0) std::abort();
    if (r.Kind == rkPing || r.Kind == rkPong) {
      if (r.Size > 125) std::abort();
    }
    std::string s(1, static_cast<char>('0' + r.Kind));
    s += static_cast<char>('0' + r.OpCode);
    s += r.Continuation ? 'c' : '-';
    s += r.Compressed ? 'z' : '-';
    s += std::to_string(r.CloseCode) + "/" + std::to_string(r.PeerCloseCode) + "/" +
         std::to_string(static_cast<int>(r.Error)) + ":";
    s.append(reinterpret_cast<const char*>(r.Data), r.Size);
    Records.push_back(std::move(s));
    return true;
  }
};

std::vector<std::string> Run(const TzelWSMessageReaderOptions& aOptions, const std::uint8_t* aData,
                             std::size_t aSize, std::uint8_t aChunkSeed) {
  TzelCheckedSink sink;
  TzelWSMessageReader reader(sink, aOptions);
  std::size_t pos = 0;
  std::uint32_t seed = aChunkSeed;
  while (pos < aSize && !reader.Stopped()) {
    std::size_t n = aSize - pos;
    if (aChunkSeed != 0) {
      seed = seed * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (seed >> 16) % 17);
    }
    const std::size_t used = reader.Feed(aData + pos, n);
    if (used > n) std::abort();
    if (used < n && !reader.Stopped()) std::abort();  // bytes left without a reason
    pos += used;
    if (used < n) break;
  }
  if (reader.Stopped() && reader.Feed(aData, aSize) != 0) std::abort();
  if (sink.Terminal != reader.Stopped()) std::abort();
  return sink.Records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize < 2) return 0;
  const std::uint8_t config = aData[0];
  const std::uint8_t chunkSeed = aData[1];
  aData += 2;
  aSize -= 2;

  TzelWSMessageReaderOptions o;
  o.FragmentedMessages = static_cast<TwsFragmentedMessages>((config & 3) % 3);
  o.ValidateUTF8 = (config & 4) != 0;
  o.AllowedRsv = (config & 8) ? 0x40 : 0;
  o.DemandMasked = (config & 16) != 0;
  o.MaxMessageSize = 1 << 16;  // bounds what any input can make the reader hold

  const auto whole = Run(o, aData, aSize, 0);
  const auto chunked = Run(o, aData, aSize, chunkSeed | 1);
  if (whole != chunked) std::abort();
  return 0;
}
