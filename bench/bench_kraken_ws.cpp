// Kraken spot WebSocket message handling, in messages per second:
// - the spot component's classification of recorded-shape ticker and book
//   messages (parse, classify, data event), without and with book keeping;
// - the book keeper alone (read, apply, CRC32 checksum) on depth-10
//   updates that each carry a checksum;
// - nlohmann::json parsing the same messages (no classification), when it
//   is available, side by side in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zel/services/zelKrakenWS.h"
#include "zel/services/zelKrakenWSBook.h"

#ifdef ZEL_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

// Xorshift with shifts 13, 7 and 17 from a fixed nonzero seed: each run yields the same sequence,
// so the generated feeds are identical from run to run.
struct TRandom {
  std::uint64_t FState = 0x9E3779B97F4A7C15ull;
  std::uint64_t Next() {
    FState ^= FState << 13;
    FState ^= FState >> 7;
    FState ^= FState << 17;
    return FState;
  }
};

// Writes aUnits scaled by 10^-aDecimals with exactly aDecimals decimals, left-padding with zeros
// so at least one digit precedes the point. For example, Fixed(554130000, 5) inserts the point
// before the last five digits, giving "5541.30000", and Fixed(0, 8) pads "0" to nine zeros, giving
// "0.00000000".
std::string Fixed(std::int64_t aUnits, int aDecimals) {
  std::string digits = std::to_string(aUnits);
  if (static_cast<int>(digits.size()) <= aDecimals) digits.insert(0, aDecimals + 1 - digits.size(), '0');
  digits.insert(digits.size() - aDecimals, ".");
  return digits;
}

// Builds one price level as a JSON array of price (5 decimals), volume (8 decimals) and a fixed
// timestamp string, with a fourth "r" element when aRepublish is set. For example,
// Level(554130000, 100000000) gives ["5541.30000","1.00000000","1534614248.456738"].
std::string Level(std::int64_t aPrice, std::int64_t aVolume, bool aRepublish = false) {
  return "[\"" + Fixed(aPrice, 5) + "\",\"" + Fixed(aVolume, 8) + "\",\"1534614248.456738\"" +
         (aRepublish ? ",\"r\"]" : "]");
}

// A depth-10 snapshot and a run of updates, each with the checksum of the
// book it leaves behind (computed on a reference book).
struct TBookFeed {
  std::string Snapshot;
  std::vector<std::string> Updates;
};

// The function-local static builds the feed once, on the first call, and every benchmark shares
// it. Updates are derived from a reference book that is advanced as they are made, so each update
// fits the book the previous ones left behind.
const TBookFeed& BookFeed() {
  static const TBookFeed feed = [] {
    TBookFeed f;
    TRandom rnd;
    std::vector<std::int64_t> asks, bids;  // prices in 10^-5
    std::string as, bs;
    // Ten asks start at 5541.30000 and rise in steps of 0.10000; ten bids start at 5541.20000 and
    // fall in steps of 0.10000. Volumes differ by i units of 10^-8, so no two levels are
    // identical.
    for (int i = 0; i < 10; ++i) {
      asks.push_back(554130000 + i * 10000);
      bids.push_back(554120000 - i * 10000);
      as += (i ? "," : "") + Level(asks.back(), 100000000 + i);
      bs += (i ? "," : "") + Level(bids.back(), 200000000 + i);
    }
    f.Snapshot = "[1234,{\"as\":[" + as + "],\"bs\":[" + bs + "]},\"book-10\",\"XBT/USD\"]";
    zel::TzelKrakenBook reference(10);
    zel::TzelKrakenBookMessage message;
    zel::ParseKrakenBookMessage(f.Snapshot, message);
    reference.Apply(message);
    for (int n = 0; n < 2000; ++n) {
      std::string body;
      // Three kinds of update are chosen at random: a new volume for an existing ask; a removed
      // bid plus a republished one; or an ask at or just under the best ask.
      const auto kind = rnd.Next() % 3;
      if (kind == 0) {
        // Book keys divided by 100000 give back the 10^-5 price units Level expects. The volume
        // ranges from 1 to 10^9 units, so at most 10.00000000.
        body = "{\"a\":[" +
               Level(reference.Asks()[rnd.Next() % reference.Asks().size()].Key / 100000,
                     static_cast<std::int64_t>(rnd.Next() % 1000000000 + 1)) +
               "]";
      } else if (kind == 1) {
        const auto& bidsNow = reference.Bids();
        const std::int64_t gone = bidsNow[rnd.Next() % bidsNow.size()].Key / 100000;
        const std::int64_t lowest = bidsNow.back().Key / 100000;
        // Volume 0 removes the chosen bid. The added bid sits 0.10000 below the current lowest and
        // is flagged "r".
        body = "{\"b\":[" + Level(gone, 0) + "," + Level(lowest - 10000, 50000000, true) + "]";
      } else {
        const std::int64_t best = reference.Asks().front().Key / 100000;
        const std::int64_t bid = reference.Bids().front().Key / 100000;
        // One unit (0.00001) under the best ask, unless that would reach the best bid. For
        // example, with a best ask of 5541.30000 and a best bid of 5541.20000, the price is
        // 5541.29999.
        const std::int64_t price = best - 1 > bid ? best - 1 : best;
        body = "{\"a\":[" + Level(price, 30000000) + "]";
      }
      std::string text = "[1234," + body + "},\"book-10\",\"XBT/USD\"]";
      zel::ParseKrakenBookMessage(text, message);
      reference.Apply(message);
      // The checksum is taken after the reference book has applied this update, then spliced into
      // the update object just before its closing brace. A keeper that applies the same sequence
      // should therefore compute the same value.
      text.insert(text.find("},\"book-10\""), ",\"c\":\"" + std::to_string(reference.Checksum()) + "\"");
      f.Updates.push_back(std::move(text));
    }
    return f;
  }();
  return feed;
}

// A thousand ticker messages in the same shape, differing only in the ask and bid price. Each
// price is drawn from 5525.00000 to 5525.99999, and all other fields are fixed.
const std::vector<std::string>& Tickers() {
  static const std::vector<std::string> tickers = [] {
    std::vector<std::string> t;
    TRandom rnd;
    for (int i = 0; i < 1000; ++i) {
      const std::string p = Fixed(static_cast<std::int64_t>(552500000 + rnd.Next() % 100000), 5);
      t.push_back(
          "[0,{\"a\":[\"" + p + "\",1,\"1.000\"],\"b\":[\"" + p +
          "\",1,\"1.000\"],\"c\":[\"5525.10000\",\"0.00398963\"],\"v\":[\"2634.11501494\",\"3591.17907851\"],"
          "\"p\":[\"5631.44067\",\"5653.78939\"],\"t\":[11493,16267],\"l\":[\"5505.00000\",\"5505.00000\"],"
          "\"h\":[\"5783.00000\",\"5783.00000\"],\"o\":[\"5760.70000\",\"5763.40000\"]},\"ticker\",\"XBT/"
          "USD\"]");
    }
    return t;
  }();
  return tickers;
}

// Receive passes text straight to FireMessage without a connection. The OnKrakenData handler adds
// up the sizes of the data events, so the work they carry is observable.
class TSpot : public zel::TzelWSAPI_Kraken {
 public:
  TSpot() {
    SetNotifyEvents(zel::neNoSync);
    OnKrakenData = [this](zel::TzelWS_API_Kraken_Base&, std::string_view aData) { Bytes += aData.size(); };
  }
  void Receive(std::string_view aText) { FireMessage(nullptr, aText); }
  std::size_t Bytes = 0;
};

void BM_Component_Ticker(benchmark::State& state) {
  TSpot spot;
  const auto& messages = Tickers();
  for (auto _ : state) {
    for (const auto& m : messages) spot.Receive(m);
  }
  // Bytes is read once after the loop so the accumulated data events cannot be optimised away.
  benchmark::DoNotOptimize(spot.Bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}
BENCHMARK(BM_Component_Ticker);

void BM_Component_BookUpdates(benchmark::State& state) {
  TSpot spot;
  // Argument 0 runs classification only, and 1 also keeps the book. Every iteration replays the
  // snapshot before the 2000 updates.
  spot.BookKeeping = state.range(0) != 0;
  const auto& feed = BookFeed();
  for (auto _ : state) {
    spot.Receive(feed.Snapshot);
    for (const auto& m : feed.Updates) spot.Receive(m);
  }
  // The mismatch count is checked only after the timed loop. A nonzero count marks the whole run
  // as failed rather than reporting a rate.
  if (spot.BookKeeping && spot.Book("XBT/USD")->Mismatches() != 0) state.SkipWithError("checksum mismatch");
  // The snapshot counts as one message alongside the updates.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (feed.Updates.size() + 1)));
}
BENCHMARK(BM_Component_BookUpdates)->Arg(0)->Arg(1)->ArgName("keeping");

// The same message object is reused for every parse. Only updates are checked against
// kbrChecksumOK, because the snapshot carries no checksum.
void BM_BookKeeper_Depth10(benchmark::State& state) {
  const auto& feed = BookFeed();
  zel::TzelKrakenBook book(10);
  zel::TzelKrakenBookMessage message;
  for (auto _ : state) {
    zel::ParseKrakenBookMessage(feed.Snapshot, message);
    book.Apply(message);
    for (const auto& m : feed.Updates) {
      zel::ParseKrakenBookMessage(m, message);
      if (book.Apply(message) != zel::kbrChecksumOK) state.SkipWithError("checksum mismatch");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (feed.Updates.size() + 1)));
}
BENCHMARK(BM_BookKeeper_Depth10);

// Control messages are objects: the component reads each one with the JSON
// model before it classifies it.
const std::vector<std::string>& Controls() {
  static const std::vector<std::string> controls = {
      R"({"event":"heartbeat"})",
      R"({"channelID":10001,"channelName":"ticker","event":"subscriptionStatus","pair":"XBT/EUR","reqid":42,"status":"subscribed","subscription":{"name":"ticker"}})",
      R"({"connectionID":8628615390848610000,"event":"systemStatus","status":"online","version":"1.9.1"})",
      R"({"descr":"buy 0.01770000 XBTUSD @ limit 4000","event":"addOrderStatus","status":"ok","txid":"ONPNXH-KMKMU-F4MR5V","reqid":7})",
  };
  return controls;
}

void BM_Component_Control(benchmark::State& state) {
  TSpot spot;
  std::size_t events = 0;
  // Counts subscription events, kept live through DoNotOptimize after the loop.
  spot.OnKrakenSubscribed = [&](zel::TzelWS_API_Kraken&, std::int32_t, const std::string&, const std::string&,
                                const std::string&, std::int32_t) { ++events; };
  const auto& messages = Controls();
  for (auto _ : state) {
    for (const auto& m : messages) spot.Receive(m);
  }
  benchmark::DoNotOptimize(events);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}
BENCHMARK(BM_Component_Control);

#ifdef ZEL_HAVE_NLOHMANN
void BM_nlohmann_Control(benchmark::State& state) {
  const auto& messages = Controls();
  for (auto _ : state) {
    // Parsing only, with no classification, as a baseline for BM_Component_Control on the same
    // four messages.
    for (const auto& m : messages) benchmark::DoNotOptimize(nlohmann::json::parse(m));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}
BENCHMARK(BM_nlohmann_Control);

void BM_nlohmann_Ticker(benchmark::State& state) {
  const auto& messages = Tickers();
  for (auto _ : state) {
    for (const auto& m : messages) benchmark::DoNotOptimize(nlohmann::json::parse(m));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}
BENCHMARK(BM_nlohmann_Ticker);

void BM_nlohmann_BookUpdates(benchmark::State& state) {
  const auto& feed = BookFeed();
  for (auto _ : state) {
    // Includes the snapshot, so the item count matches BM_Component_BookUpdates.
    benchmark::DoNotOptimize(nlohmann::json::parse(feed.Snapshot));
    for (const auto& m : feed.Updates) benchmark::DoNotOptimize(nlohmann::json::parse(m));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (feed.Updates.size() + 1)));
}
BENCHMARK(BM_nlohmann_BookUpdates);
#endif

}  // namespace

BENCHMARK_MAIN();
