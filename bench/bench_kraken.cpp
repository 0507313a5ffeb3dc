// Kraken request signing: the spot API-Sign, the Futures Authent and the
// WebSocket challenge signature on the shapes of real requests, the key
// decoding every signed call does, the nonce, and the form-encoded order
// body. Reported as signatures (or items) per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "zel/services/zelKrakenREST.h"
#include "zel/services/zelKrakenSign.h"

namespace {

using namespace zel;

constexpr const char* kSecret =
    "kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==";
constexpr const char* kSpotBody =
    "nonce=1616492376594&ordertype=limit&pair=XBTUSD&price=37500&type=buy&volume=1.25";
constexpr const char* kFuturesBody =
    "orderType=lmt&symbol=PI_XBTUSD&side=sell&size=3&limitPrice=10000.25&stopPrice=9999.5&cliOrdId=my-id";

// Key decoding alone, the step the other signing benchmarks hoist out of their timed loops, except
// BM_KrakenSpotSignedCallSigning.
void BM_KrakenSigningKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(KrakenSigningKey(kSecret));
  // One item per iteration, so items per second equals calls per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KrakenSigningKey);

void BM_KrakenSpotSignature(benchmark::State& state) {
  // The key is decoded once before the loop, so only the signature itself is timed.
  const TBytes key = KrakenSigningKey(kSecret);
  for (auto _ : state)
    benchmark::DoNotOptimize(KrakenSpotSignature("/0/private/AddOrder", "1616492376594", kSpotBody, key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KrakenSpotSignature);

// What one signed spot call spends on signing: key decoding, nonce and signature.
void BM_KrakenSpotSignedCallSigning(benchmark::State& state) {
  // Key decoding, nonce and signature all sit inside the loop, so the figure is what one signed
  // spot call pays in total.
  for (auto _ : state) {
    const TBytes key = KrakenSigningKey(kSecret);
    // The nonce is turned into decimal text because KrakenSpotSignature takes it as a string, and
    // that conversion is part of each call's cost.
    const std::string nonce = std::to_string(KrakenNextNonce(1616492376594));
    benchmark::DoNotOptimize(KrakenSpotSignature("/0/private/AddOrder", nonce, kSpotBody, key));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KrakenSpotSignedCallSigning);

void BM_KrakenFuturesAuthent(benchmark::State& state) {
  const TBytes key = KrakenSigningKey(kSecret);
  for (auto _ : state)
    benchmark::DoNotOptimize(KrakenFuturesAuthent(kFuturesBody, "1616492376594", "/api/v3/sendorder", key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KrakenFuturesAuthent);

void BM_KrakenChallengeSignature(benchmark::State& state) {
  const TBytes key = KrakenSigningKey(kSecret);
  for (auto _ : state)
    benchmark::DoNotOptimize(KrakenChallengeSignature("226aee50-88fc-4618-a42a-34f7709570b2", key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KrakenChallengeSignature);

void BM_KrakenNextNonce(benchmark::State& state) {
  // The candidate is never changed, so every call receives the same argument.
  std::uint64_t candidate = 1616492376594;
  for (auto _ : state) benchmark::DoNotOptimize(KrakenNextNonce(candidate));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KrakenNextNonce);

// A default-constructed client is used only to build the AddOrder parameters from an order filled
// once before the loop.
void BM_KrakenAddOrderBody(benchmark::State& state) {
  TzelHTTP_API_Kraken_Rest client;
  TzelHTTPKrakenOrder order;
  order.Pair = "XBT/USD";
  order.Type = koshBuy;
  // The stop-loss-limit type is set together with both Price and Price2, and flags and a user
  // reference are set too, so the body carries all of these fields.
  order.OrderType = kothStopLossLimit;
  order.Price = 37500.5L;
  order.Price2 = 37400.25L;
  order.Volume = 1.25L;
  order.OFlags = "post,fciq";
  order.UserRef = "42";
  for (auto _ : state) benchmark::DoNotOptimize(client.AddOrderParams(order));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KrakenAddOrderBody);

}  // namespace

BENCHMARK_MAIN();
