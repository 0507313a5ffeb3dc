// permessage-deflate costs, without sockets.
//
// 1. Context takeover, two ways, on a sequence of 64 realistic JSON messages
//    of 64 B, 1 KiB and 64 KiB:
//      persistent  one deflate and one inflate stream kept for the
//                  connection's life (what the library does);
//      primed      a fresh zlib stream per message, primed with the last
//                  32 KiB of plaintext as a preset dictionary, finished with
//                  Z_FINISH and the last 6 bytes cut.
//    Both are valid RFC 7692 context takeover; the summary gives
//    persistent / primed for compressing and for inflating. One iteration is
//    a fresh connection's first 64 messages, stream set-up included.
//    Throughput counts plaintext bytes.
// 2. Inflating one large (8 MiB) compressed JSON message with the library's
//    inflater (growing output, size limit on) against bare zlib inflating the
//    same bytes into a buffer allocated up front at the known size.
#include "zel/core/zelWSCompression.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_throughput.h"

namespace {

using zel::TBytes;

// Deterministic xorshift generator: the state starts from the same constant for every new
// instance, so each fresh TzelBenchRandom yields the same sequence and every run builds
// byte-identical messages.
struct TzelBenchRandom {
  std::uint64_t FState = 0x9E3779B97F4A7C15ull;
  std::uint64_t Next() {
    // Three shift-xor steps of a 64-bit xorshift; a nonzero state never becomes zero, so Next()
    // never gets stuck.
    FState ^= FState << 13;
    FState ^= FState >> 7;
    FState ^= FState << 17;
    return FState;
  }
  // Integer part is Next() % aIntMax with no padding, followed by exactly aDecimals random digits,
  // so Decimal(10, 8) gives something like "7.03918264" and the length varies only in the integer
  // part.
  std::string Decimal(std::uint64_t aIntMax, int aDecimals) {
    std::string s = std::to_string(Next() % aIntMax) + ".";
    for (int i = 0; i < aDecimals; ++i) s += static_cast<char>('0' + Next() % 10);
    return s;
  }
};

// Feed-like JSON of about aSize bytes: a ticker for small sizes, a book
// update with price levels for larger ones.
std::string JsonMessage(TzelBenchRandom& rnd, std::size_t aSize) {
  // The book header is built before the size test, so one random number is drawn for every
  // message, including the tickers that replace it; this keeps the sequence the same regardless of
  // which branch is taken.
  std::string s = R"({"channel":"book","type":"update","symbol":"BTC/USD","seq":)" +
                  std::to_string(rnd.Next() % 1000000) + R"(,"levels":[)";
  // Sizes up to 96 bytes, including the 64-byte case, get a single ticker object whose size is set
  // by its fields, not by aSize.
  if (aSize <= 96) {
    s = R"({"ch":"ticker","bid":)" + rnd.Decimal(50000, 2) + R"(,"ask":)" + rnd.Decimal(50000, 2) + "}";
    return s;
  }
  // A level is added only while the text is more than 64 bytes short of aSize, so the loop stops
  // once within 64 bytes of the target and "]}" then closes the array and object.
  for (bool first = true; s.size() + 64 < aSize; first = false) {
    if (!first) s += ',';
    s += R"({"side":")" + std::string(rnd.Next() % 2 ? "bid" : "ask") + R"(","price":)" +
         rnd.Decimal(50000, 2) + R"(,"qty":)" + rnd.Decimal(10, 8) + "}";
  }
  s += "]}";
  return s;
}

// The 64 messages for each size are generated on first request and cached. std::map nodes never
// move, so the returned reference stays valid while other sizes are added later.
const std::vector<std::string>& Messages(std::size_t aSize) {
  static std::map<std::size_t, std::vector<std::string>> cache;
  auto& v = cache[aSize];
  if (v.empty()) {
    TzelBenchRandom rnd;
    for (int i = 0; i < 64; ++i) v.push_back(JsonMessage(rnd, aSize));
  }
  return v;
}

// Plaintext size of one 64-message sequence; every benchmark below reports throughput against
// this, not against compressed size.
std::size_t TotalBytes(const std::vector<std::string>& aMessages) {
  std::size_t n = 0;
  for (const auto& m : aMessages) n += m.size();
  return n;
}

// View a string's characters as the unsigned bytes that the compression APIs take.
const std::uint8_t* U8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// --- The primed-history way ------------------------------------------------

constexpr std::size_t kHistory = 32768;

// Appends the new plaintext, then trims from the front to the most recent 32768 bytes. For
// example, 30000 bytes of history plus a 5000-byte message gives 35000, and the first 2232 are
// erased.
void KeepHistory(TBytes& aHistory, const std::uint8_t* aData, std::size_t aSize) {
  aHistory.insert(aHistory.end(), aData, aData + aSize);
  if (aHistory.size() > kHistory)
    aHistory.erase(aHistory.begin(), aHistory.end() - static_cast<std::ptrdiff_t>(kHistory));
}

// Compresses each message with a brand-new zlib stream, so no stream state carries over; only
// FHistory links one message to the next.
class TzelPrimedDeflater {
 public:
  void Compress(const std::uint8_t* aData, std::size_t aSize, TBytes& aOut) {
    // Raw deflate (negative window bits, no zlib header) at fastest level, with the same level,
    // window and memory settings the persistent deflater is given below.
    z_stream s{};
    if (deflateInit2(&s, Z_BEST_SPEED, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2");
    // The previous messages' plaintext becomes the preset dictionary, so back-references into
    // earlier messages are possible even though the stream is new. The first message starts with
    // no dictionary.
    if (!FHistory.empty()) deflateSetDictionary(&s, FHistory.data(), static_cast<uInt>(FHistory.size()));
    // deflateBound plus 16 spare bytes leaves room for the sync-flush marker and the final empty
    // block, so both deflate calls can finish in this one buffer without a retry.
    aOut.resize(deflateBound(&s, static_cast<uLong>(aSize)) + 16);
    s.next_in = const_cast<Bytef*>(aData);
    s.avail_in = static_cast<uInt>(aSize);
    s.next_out = aOut.data();
    s.avail_out = static_cast<uInt>(aOut.size());
    // The sync flush ends the message's data on a byte boundary with an empty stored block.
    // Z_FINISH then adds a final empty block, which makes up the other trailing bytes cut off
    // below.
    deflate(&s, Z_SYNC_FLUSH);
    deflate(&s, Z_FINISH);
    // Shrink to the bytes actually written.
    aOut.resize(aOut.size() - s.avail_out);
    deflateEnd(&s);
    if (aOut.size() > 6) aOut.resize(aOut.size() - 6);  // 00 00 FF FF and the final 03 00
    // History stores plaintext, which is the same data the inflater records from its own output,
    // so both sides prime with identical dictionaries.
    KeepHistory(FHistory, aData, aSize);
  }

 private:
  TBytes FHistory;
};

// Mirror of TzelPrimedDeflater: a new inflate stream per message, primed with the last 32 KiB of
// earlier output.
class TzelPrimedInflater {
 public:
  void Inflate(const TBytes& aPayload, TBytes& aOut) {
    FInput.assign(aPayload.begin(), aPayload.end());
    // Restores the six bytes the deflater cut, so the stream contains a final block and inflate
    // can reach Z_STREAM_END.
    FInput.insert(FInput.end(), {0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00});
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) throw std::runtime_error("inflateInit2");
    if (!FHistory.empty()) inflateSetDictionary(&s, FHistory.data(), static_cast<uInt>(FHistory.size()));
    aOut.clear();
    // Output is produced through a 32 KiB stack buffer and appended to aOut piece by piece, so
    // aOut grows without knowing the size in advance.
    std::uint8_t piece[32768];
    // Input is fed in 4096-byte slices; the inner loop drains each slice, and it repeats while
    // input is left or the output piece came back full.
    for (std::size_t pos = 0; pos < FInput.size(); pos += 4096) {
      s.next_in = FInput.data() + pos;
      s.avail_in = static_cast<uInt>(std::min<std::size_t>(4096, FInput.size() - pos));
      do {
        s.next_out = piece;
        s.avail_out = sizeof piece;
        // Z_BUF_ERROR only means no progress could be made with the current buffers, so it is
        // treated as normal. Z_STREAM_END stops the current slice as soon as the final block is
        // read.
        const int rc = inflate(&s, Z_NO_FLUSH);
        aOut.insert(aOut.end(), piece, piece + (sizeof piece - s.avail_out));
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("inflate");
      } while (s.avail_in > 0 || s.avail_out == 0);
    }
    inflateEnd(&s);
    // The decoded plaintext becomes the dictionary for the next message.
    KeepHistory(FHistory, aOut.data(), aOut.size());
  }

 private:
  TBytes FHistory;
  // Kept as a member so the assembled input reuses its capacity from message to message.
  TBytes FInput;
};

// --- Context takeover: persistent vs primed --------------------------------

void BM_Compress_persistent(benchmark::State& state) {
  const auto& msgs = Messages(static_cast<std::size_t>(state.range(0)));
  TBytes out;
  for (auto _ : state) {
    // A new deflater for each iteration, so every iteration includes stream set-up and starts
    // compressing with no earlier context.
    zel::TzelWSDeflater d(Z_BEST_SPEED, 15, 9, false);
    for (const auto& m : msgs) {
      // Each message's output starts empty. The primed Compress resizes its output itself, which
      // is why that loop does not clear it.
      out.clear();
      d.Compress(U8(m), m.size(), out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TotalBytes(msgs)));
}

void BM_Compress_primed(benchmark::State& state) {
  const auto& msgs = Messages(static_cast<std::size_t>(state.range(0)));
  TBytes out;
  for (auto _ : state) {
    TzelPrimedDeflater d;
    for (const auto& m : msgs) {
      d.Compress(U8(m), m.size(), out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TotalBytes(msgs)));
}

// Payloads are produced once, outside the timed loop, by a single stream. Each payload can refer
// back to the earlier ones, so it inflates correctly only in this order and from a fresh inflater.
std::vector<TBytes> CompressedPersistent(std::size_t aSize) {
  std::vector<TBytes> v;
  zel::TzelWSDeflater d(Z_BEST_SPEED, 15, 9, false);
  for (const auto& m : Messages(aSize)) {
    v.emplace_back();
    d.Compress(U8(m), m.size(), v.back());
  }
  return v;
}

std::vector<TBytes> CompressedPrimed(std::size_t aSize) {
  std::vector<TBytes> v;
  TzelPrimedDeflater d;
  for (const auto& m : Messages(aSize)) {
    v.emplace_back();
    d.Compress(U8(m), m.size(), v.back());
  }
  return v;
}

void BM_Inflate_persistent(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto payloads = CompressedPersistent(size);
  TBytes out;
  for (auto _ : state) {
    // Built inside the iteration because the payloads were made by one stream from its start;
    // reusing an inflater across iterations would break the chain of back-references.
    zel::TzelWSInflater in(false, 64u << 20);
    for (const auto& p : payloads) {
      out.clear();
      if (in.InflateMessage(p.data(), p.size(), out) != zel::TzelWSError::wsNone)
        state.SkipWithError("inflate");
      benchmark::DoNotOptimize(out.data());
    }
  }
  // Bytes processed are the decompressed plaintext, the same measure as compression, so the two
  // rates can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TotalBytes(Messages(size))));
}

void BM_Inflate_primed(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto payloads = CompressedPrimed(size);
  TBytes out;
  for (auto _ : state) {
    TzelPrimedInflater in;
    for (const auto& p : payloads) {
      in.Inflate(p, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TotalBytes(Messages(size))));
}

// Each Arg produces a run named like "BM_Compress_persistent/64"; PrintSummary looks up those
// exact names.
BENCHMARK(BM_Compress_persistent)->Arg(64)->Arg(1024)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Compress_primed)->Arg(64)->Arg(1024)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Inflate_persistent)->Arg(64)->Arg(1024)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Inflate_primed)->Arg(64)->Arg(1024)->Arg(65536)->Unit(benchmark::kMicrosecond);

// --- One large message: library inflater vs bare zlib -----------------------

constexpr std::size_t kLarge = 8u << 20;

// The 8 MiB text is built once, on first use, with a fresh generator.
const std::string& LargeText() {
  static const std::string text = [] {
    TzelBenchRandom rnd;
    return JsonMessage(rnd, kLarge);
  }();
  return text;
}

// Compressed once by a fresh deflater, so this payload is a connection's first message and needs
// no earlier context to inflate.
const TBytes& LargePayload() {
  static const TBytes payload = [] {
    TBytes p;
    zel::TzelWSDeflater d(Z_BEST_SPEED, 15, 9, false);
    d.Compress(U8(LargeText()), LargeText().size(), p);
    return p;
  }();
  return payload;
}

void BM_LargeInflate_zel(benchmark::State& state) {
  const auto& payload = LargePayload();
  TBytes out;
  for (auto _ : state) {
    zel::TzelWSInflater in(false, 64u << 20);
    out.clear();
    if (in.InflateMessage(payload.data(), payload.size(), out) != zel::TzelWSError::wsNone ||
        out.size() != LargeText().size())
      state.SkipWithError("inflate");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LargeText().size()));
}

void BM_LargeInflate_zlib(benchmark::State& state) {
  // A copy of the payload with the sync-flush marker appended, so bare zlib sees the message end
  // on a flush boundary.
  TBytes in = LargePayload();
  in.insert(in.end(), {0x00, 0x00, 0xFF, 0xFF});
  // Allocated once at exactly the plaintext size, so the timed inflate never grows or reallocates
  // its output.
  TBytes out(LargeText().size());
  for (auto _ : state) {
    z_stream s{};
    inflateInit2(&s, -15);
    s.next_in = in.data();
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    // A single inflate call over all input into the preallocated buffer.
    const int rc = inflate(&s, Z_SYNC_FLUSH);
    // Success requires the buffer to be completely filled, meaning exactly the original size came
    // out. Z_BUF_ERROR is accepted because a full output can leave no room for further progress.
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || s.avail_out != 0) state.SkipWithError("zlib inflate");
    inflateEnd(&s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LargeText().size()));
}

BENCHMARK(BM_LargeInflate_zel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeInflate_zlib)->Unit(benchmark::kMillisecond);

// Persistent against primed streams, and our large-message inflation
// against bare zlib on the same bytes.
void PrintSummary(const zel::TzelThroughputReporter& aRuns) {
  std::printf("\npersistent / primed streams, plaintext throughput (above 1: persistent faster)\n");
  for (const char* op : {"Compress", "Inflate"}) {
    for (const char* size : {"64", "1024", "65536"}) {
      // Names match the BENCHMARK registrations, for example "BM_Inflate_primed/1024".
      const double p = aRuns.BytesPerSecond(std::string("BM_") + op + "_persistent/" + size);
      const double q = aRuns.BytesPerSecond(std::string("BM_") + op + "_primed/" + size);
      // A row is printed only when both rates are positive, so runs left out by a filter drop out
      // of the summary.
      if (p <= 0 || q <= 0) continue;
      std::printf("  %-8s %6s B  persistent %8.1f MB/s  primed %8.1f MB/s  ratio %.2f\n", op, size, p / 1e6,
                  q / 1e6, p / q);
    }
  }
  const double z = aRuns.BytesPerSecond("BM_LargeInflate_zel");
  const double b = aRuns.BytesPerSecond("BM_LargeInflate_zlib");
  // Ratio zel over bare zlib; 0.80 means the library keeps at least 80% of the bare zlib
  // throughput.
  if (z > 0 && b > 0)
    std::printf("\nlarge message inflate: zel %8.1f MB/s  bare zlib %8.1f MB/s  ratio %.2f (goal >= 0.80)\n",
                z / 1e6, b / 1e6, z / b);
}

}  // namespace

// Hands the command line and the summary printer to the shared benchmark runner.
int main(int argc, char** argv) { return zel::zelRunBenchmarks(argc, argv, PrintSummary); }
