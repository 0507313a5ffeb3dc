// Kraken signatures against published and independently computed values, and
// the nonce sequence.
#include "zel/services/zelKrakenSign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace zel {
namespace {

// The secret of Kraken's published API-Sign example.
constexpr const char* kSecret =
    "kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==";

TEST(KrakenSign, SpotSignatureMatchesThePublishedExample) {
  const TBytes key = KrakenSigningKey(kSecret);
  EXPECT_EQ(KrakenSpotSignature(
                "/0/private/AddOrder", "1616492376594",
                "nonce=1616492376594&ordertype=limit&pair=XBTUSD&price=37500&type=buy&volume=1.25", key),
            "4/dpxb3iT4tp/ZCVEwSnEsLxx0bqyhLpdfOpc6fn7OR8+UClSV5n9E6aSS8MPtnRfp32bAb0nmbRn6H8ndwLUQ==");
}

// Expected values computed with the openssl command line, independently of
// the library:
//   printf '%s' "$postData$nonce$path" | openssl dgst -sha256 -binary |
//     openssl dgst -sha512 -mac HMAC -macopt hexkey:<hex of the decoded secret> -binary | base64 -w0
TEST(KrakenSign, FuturesAuthentMatchesAnOpensslComputation) {
  struct Case {
    const char* PostData;
    const char* Path;
    const char* Expected;
  };
  const Case cases[] = {
      {"orderType=mkt&symbol=PI_XBTUSD&side=buy&size=1&limitPrice=0", "/api/v3/sendorder",
       "ug5wlQbn+9yrMqRxzeMtl9QTQ3DXVYAji74eQXU8La+DgyDDubzomUphOuNCEnOgRXpiW04PUsUoq1C4RMu8tw=="},
      {"", "/api/v3/accounts",
       "bqTfyhuH4ot0us/gmtt6G75BrSzdgRCsHFM+oX0qrQAj2n01HkuuIFSF0N+p6535Dfe6FTmhPhk+VA1ieoP6lQ=="},
  };
  const TBytes key = KrakenSigningKey(kSecret);
  for (const Case& c : cases)
    EXPECT_EQ(KrakenFuturesAuthent(c.PostData, "1616492376594", c.Path, key), c.Expected) << c.Path;
}

TEST(KrakenSign, ChallengeSignatureMatchesAnOpensslComputation) {
  // printf '%s' 226aee50-... | openssl dgst -sha256 -binary | openssl dgst -sha512 -mac HMAC ... | base64
  EXPECT_EQ(KrakenChallengeSignature("226aee50-88fc-4618-a42a-34f7709570b2", KrakenSigningKey(kSecret)),
            "oL9+MGgmuuQemnSRJPl8BxkzbkNwyxDGy4rKacQnxauqMMlQOWIVJOqaHvIt2Ht0l20j5+w2Dk9HYpuZ11HGoA==");
}

TEST(KrakenSign, ASecretThatIsNotBase64IsRefused) {
  EXPECT_THROW(KrakenSigningKey("not base64!"), EzelConvertError);
  EXPECT_TRUE(KrakenSigningKey("").empty());
}

TEST(KrakenNonce, ValueIsMillisecondsSinceTheStartOfYearOne) {
  EXPECT_EQ(KrakenNonceValue(TzelDateTime{2020, 1, 1, 12, 34, 56, 789}), 63713565296789u);
}

TEST(KrakenNonce, NeverRepeatsAndNeverGoesBack) {
  const std::uint64_t first = KrakenNextNonce(1000);
  EXPECT_GE(first, 1000u);
  // The same candidate again (same millisecond), then an older one (clock set back).
  const std::uint64_t second = KrakenNextNonce(first);
  const std::uint64_t third = KrakenNextNonce(first - 500);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(third, second + 1);
  // A later candidate is taken as it is.
  EXPECT_EQ(KrakenNextNonce(third + 1000), third + 1000);
}

TEST(KrakenNonce, ThreadsNeverGetTheSameNonce) {
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&got, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(KrakenNextNonce(42));
      });
  }
  std::set<std::uint64_t> all;
  for (const auto& mine : got) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    EXPECT_EQ(std::adjacent_find(mine.begin(), mine.end()), mine.end());
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zel
