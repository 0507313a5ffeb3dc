// JSON read and write throughput on exchange-like traffic: one ~1 MB order-book snapshot and a
// batch of ~200-byte ticker messages, each read into a fresh document. nlohmann::json runs the
// same inputs in the same process when it is available; the summary at the end gives the read
// ratio zel / nlohmann (above 1: zel is faster).
#include "zel/base/zelJSON.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_throughput.h"

#ifdef ZEL_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

// Deterministic pseudo-random numbers (xorshift), so every run reads the same bytes.
struct TzelBenchRandom {
  // Fixed seed, so the book and ticker inputs are identical on every run and for both libraries.
  std::uint64_t FState = 0x9E3779B97F4A7C15ull;
  std::uint64_t Next() {
    FState ^= FState << 13;
    FState ^= FState >> 7;
    FState ^= FState << 17;
    return FState;
  }
  // A decimal with fixed decimals as text, e.g. "5541.30000".
  std::string Decimal(std::uint64_t aIntMax, int aDecimals) {
    std::string s = std::to_string(Next() % aIntMax) + ".";
    for (int i = 0; i < aDecimals; ++i) s += static_cast<char>('0' + Next() % 10);
    return s;
  }
};

// {"channelID":1234,"as":[["5541.30000","2.50700000","1534614248.123678"],...],"bs":[...]}
const std::string& BookDocument() {
  // Built once, on first use; both the read and write benchmarks share this text.
  static const std::string text = [] {
    TzelBenchRandom rnd;
    std::string s = "{\"channelID\":1234,\"as\":[";
    // Called with null for the asks, because "as":[ is already written. The asks grow until the
    // whole text reaches 500,000 bytes and the bids until it reaches 1,000,000, so each side is
    // about half.
    const auto side = [&](const char* aName) {
      if (aName) s += aName;
      for (bool first = true; s.size() < (aName ? 1'000'000u : 500'000u); first = false) {
        if (!first) s += ',';
        // Timestamp text: "15346", then five digits in 10000..99999, a dot and six digits in
        // 100000..999999, always 17 characters.
        s += "[\"" + rnd.Decimal(10000, 5) + "\",\"" + rnd.Decimal(100, 8) + "\",\"15346" +
             std::to_string(10000 + rnd.Next() % 90000) + "." + std::to_string(100000 + rnd.Next() % 900000) +
             "\"]";
      }
    };
    side(nullptr);
    s += "],";
    side("\"bs\":[");
    s += "]}";
    return s;
  }();
  return text;
}

// 1000 ticker messages of about 200 bytes each.
const std::vector<std::string>& TickerMessages() {
  static const std::vector<std::string> messages = [] {
    TzelBenchRandom rnd;
    std::vector<std::string> v;
    for (int i = 0; i < 1000; ++i) {
      // channelID cycles through 340..346; the remaining fields are random decimals in string
      // form, as in the sample line.
      v.push_back("{\"channelID\":" + std::to_string(340 + i % 7) + ",\"a\":[\"" + rnd.Decimal(10000, 5) +
                  "\"," + std::to_string(rnd.Next() % 10) + ",\"" + rnd.Decimal(10, 3) + "\"],\"b\":[\"" +
                  rnd.Decimal(10000, 5) + "\"," + std::to_string(rnd.Next() % 10) + ",\"" +
                  rnd.Decimal(10, 3) + "\"],\"c\":[\"" + rnd.Decimal(10000, 5) + "\",\"" +
                  rnd.Decimal(10, 8) + "\"],\"v\":[\"" + rnd.Decimal(10000, 8) + "\",\"" +
                  rnd.Decimal(10000, 8) + "\"],\"event\":\"ticker\",\"pair\":\"XBT/USD\"}");
    }
    return v;
  }();
  return messages;
}

// Summed anew on each call; it is called only after the timed loop.
std::int64_t TickerBytes() {
  std::int64_t n = 0;
  for (const auto& m : TickerMessages()) n += static_cast<std::int64_t>(m.size());
  return n;
}

void BM_Read_Book_zel(benchmark::State& state) {
  const auto& text = BookDocument();
  for (auto _ : state) {
    // A fresh document for each pass, so the measured cost includes constructing and destroying
    // it.
    zel::TzelJSON doc;
    doc.Read(text);
    benchmark::DoNotOptimize(doc.GetCount());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Read_Book_zel)->Unit(benchmark::kMillisecond);

void BM_Read_Ticker_zel(benchmark::State& state) {
  const auto& messages = TickerMessages();
  for (auto _ : state) {
    for (const auto& m : messages) {
      zel::TzelJSON doc;
      doc.Read(m);
      // A key lookup after each read gives the optimizer a use of the parsed document.
      benchmark::DoNotOptimize(doc.GetNode("event"));
    }
  }
  state.SetBytesProcessed(state.iterations() * TickerBytes());
}
BENCHMARK(BM_Read_Ticker_zel)->Unit(benchmark::kMicrosecond);

// The document is read once, outside the loop; only GetText is timed.
void BM_Write_Book_zel(benchmark::State& state) {
  zel::TzelJSON doc;
  doc.Read(BookDocument());
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = doc.GetText();
    // Throughput for the book write is based on the produced text's size, which can differ from
    // the input's.
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_Write_Book_zel)->Unit(benchmark::kMillisecond);

void BM_Write_Ticker_zel(benchmark::State& state) {
  // Documents are parsed before timing. Unlike the book case, write throughput here is counted
  // against the input bytes, TickerBytes().
  std::vector<zel::TzelJSON> docs(TickerMessages().size());
  for (std::size_t i = 0; i < docs.size(); ++i) docs[i].Read(TickerMessages()[i]);
  for (auto _ : state) {
    for (const auto& d : docs) {
      auto text = d.GetText();
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TickerBytes());
}
BENCHMARK(BM_Write_Ticker_zel)->Unit(benchmark::kMicrosecond);

#ifdef ZEL_HAVE_NLOHMANN
void BM_Read_Book_nlohmann(benchmark::State& state) {
  const auto& text = BookDocument();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j.size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Read_Book_nlohmann)->Unit(benchmark::kMillisecond);

void BM_Read_Ticker_nlohmann(benchmark::State& state) {
  const auto& messages = TickerMessages();
  for (auto _ : state) {
    for (const auto& m : messages) {
      auto j = nlohmann::json::parse(m);
      // Same role as GetNode("event") in the zel ticker read.
      benchmark::DoNotOptimize(j.find("event"));
    }
  }
  state.SetBytesProcessed(state.iterations() * TickerBytes());
}
BENCHMARK(BM_Read_Ticker_nlohmann)->Unit(benchmark::kMicrosecond);

void BM_Write_Book_nlohmann(benchmark::State& state) {
  const auto j = nlohmann::json::parse(BookDocument());
  std::size_t size = 0;
  for (auto _ : state) {
    // dump() with no arguments writes compact text, like the other writer.
    auto text = j.dump();
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_Write_Book_nlohmann)->Unit(benchmark::kMillisecond);

void BM_Write_Ticker_nlohmann(benchmark::State& state) {
  std::vector<nlohmann::json> docs;
  for (const auto& m : TickerMessages()) docs.push_back(nlohmann::json::parse(m));
  for (auto _ : state) {
    for (const auto& d : docs) {
      auto text = d.dump();
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TickerBytes());
}
BENCHMARK(BM_Write_Ticker_nlohmann)->Unit(benchmark::kMicrosecond);
#endif

// Console output as usual, plus the throughput of each run kept for the summary.
void PrintSummary(const zel::TzelThroughputReporter& aRuns) {
  std::printf("\nzel / nlohmann throughput (above 1: zel faster)\n");
  for (const char* op : {"Read", "Write"}) {
    for (const char* input : {"Book", "Ticker"}) {
      // Builds names such as "BM_Read_Book_" to which "zel" or "nlohmann" is appended, matching
      // the functions registered above.
      const std::string base = std::string("BM_") + op + "_" + input + "_";
      const double z = aRuns.BytesPerSecond(base + "zel");
      const double n = aRuns.BytesPerSecond(base + "nlohmann");
      // A row is printed only when both rates are positive.
      if (z <= 0 || n <= 0) continue;
      std::printf("  %-5s %-6s zel %8.1f MB/s  nlohmann %8.1f MB/s  ratio %.2f\n", op, input, z / 1e6,
                  n / 1e6, z / n);
    }
  }
}

}  // namespace

// Same shared runner as the deflate benchmark, with this file's summary printer.
int main(int argc, char** argv) { return zel::zelRunBenchmarks(argc, argv, PrintSummary); }
