// Throughput of the base helpers on 64 KiB inputs; Base64 is compared with
// OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "zel/base/zelHelpers.h"

namespace {

using namespace zel;

// Every benchmark here runs on 65536-byte inputs, except the wildcard and signature cases.
constexpr std::size_t kSize = 64 * 1024;

// Filled from a 32-bit xorshift (13, 17, 5) that keeps only the low byte of each state. The seed
// is fixed, so every call returns the same bytes and encoders that are compared see identical
// data.
TBytes RandomBytes() {
  TBytes b(kSize);
  std::uint32_t x = 2463534242u;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

// Mostly ASCII with a two-, three- and four-byte character every 64 bytes,
// like typical JSON market data with a few non-ASCII names.
TBytes MixedUTF8() {
  // Each round adds 55 ASCII bytes plus a 9-byte multibyte tail, 64 bytes in all, so the loop ends
  // at exactly 65536 bytes after 1024 rounds.
  std::string s;
  while (s.size() < kSize) s += std::string(55, 'a') + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  return TBytes(s.begin(), s.end());
}

void BM_EncodeBase64(benchmark::State& state) {
  const TBytes data = RandomBytes();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeBase64(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_EncodeBase64);

void BM_EncodeBase64_OpenSSL(benchmark::State& state) {
  const TBytes data = RandomBytes();
  for (auto _ : state) {
    // Room for the Base64 text plus the NUL that EVP_EncodeBlock writes: (65536 + 2) / 3 * 4 =
    // 87384, plus 1.
    std::string out((kSize + 2) / 3 * 4 + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(kSize));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_EncodeBase64_OpenSSL);

// Throughput is counted in Base64 characters read (87384 per pass), not in decoded bytes.
void BM_DecodeBase64(benchmark::State& state) {
  const std::string text = EncodeBase64(RandomBytes());
  for (auto _ : state) benchmark::DoNotOptimize(DecodeBase64Bytes(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBase64);

void BM_DecodeBase64_OpenSSL(benchmark::State& state) {
  const std::string text = EncodeBase64(RandomBytes());
  for (auto _ : state) {
    // EVP_DecodeBlock writes 3 bytes for every 4 input characters, padding included, so 87384 / 4
    // * 3 = 65538 bytes are needed.
    TBytes out(text.size() / 4 * 3);
    EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBase64_OpenSSL);

void BM_BytesToUTF8Text_ASCII(benchmark::State& state) {
  // Pure ASCII input, the case with no multibyte characters.
  const TBytes data(kSize, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(BytesToUTF8Text(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_BytesToUTF8Text_ASCII);

void BM_BytesToUTF8Text_Mixed(benchmark::State& state) {
  const TBytes data = MixedUTF8();
  for (auto _ : state) benchmark::DoNotOptimize(BytesToUTF8Text(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_BytesToUTF8Text_Mixed);

void BM_BytesToHex(benchmark::State& state) {
  const TBytes data = RandomBytes();
  for (auto _ : state) benchmark::DoNotOptimize(BytesToHex(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_BytesToHex);

// The pattern is lowercase while the status line is uppercase; the inputs are fixed literals, so
// each iteration does the same work.
void BM_MatchesWildcard_StatusLine(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(MatchesWildcard("HTTP/1.1 101 Switching Protocols", "http/*101*"));
}
BENCHMARK(BM_MatchesWildcard_StatusLine);

void BM_KrakenSignature(benchmark::State& state) {
  // The secret is decoded once, outside the timed loop; only building the message and computing
  // the HMAC are measured.
  const TBytes secret = DecodeBase64Bytes(
      "kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==");
  const std::string postData =
      "nonce=1616492376594&ordertype=limit&pair=XBTUSD&price=37500&type=buy&volume=1.25";
  for (auto _ : state) {
    TBytes message = TextToUTF8Bytes("/0/private/AddOrder");
    // The SHA-256 of nonce plus post data is appended to the path bytes, and the HMAC-SHA512 below
    // is keyed with the decoded secret.
    AppendBytes(GetSHA256Text("1616492376594" + postData), message);
    benchmark::DoNotOptimize(GetHMACSHA512(message, secret, true));
  }
}
BENCHMARK(BM_KrakenSignature);

}  // namespace

BENCHMARK_MAIN();
