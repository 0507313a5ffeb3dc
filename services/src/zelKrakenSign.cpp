/*
 * Request signing for the exchange. The API secret is Base64-decoded into key bytes. The spot
 * signature is an HMAC-SHA512 over the path bytes followed by the SHA-256 of nonce plus post data.
 * The futures Authent and the challenge signature are HMAC-SHA512 over a SHA-256 digest. Nonces
 * come from a millisecond clock and are forced strictly increasing process-wide by
 * KrakenNextNonce.
 */
#include "zel/services/zelKrakenSign.h"

#include <atomic>
#include <ctime>

#include "zel/base/zelHash.h"

namespace zel {

TBytes KrakenSigningKey(std::string_view aApiSecret) { return DecodeBase64Bytes(aApiSecret); }

std::string KrakenSpotSignature(std::string_view aPath, std::string_view aNonce, std::string_view aPostData,
                                TzelByteSpan aKey) {
  std::string noncePost;
  noncePost.reserve(aNonce.size() + aPostData.size());
  noncePost.append(aNonce).append(aPostData);
  // The raw digest bytes, not hex text, are what get appended after the path.
  const TBytes digest = GetSHA256Text(noncePost);
  TBytes message(aPath.begin(), aPath.end());
  AppendBytes(digest, message);
  return GetHMACSHA512(message, aKey, true);
}

std::string KrakenFuturesAuthent(std::string_view aPostData, std::string_view aNonce, std::string_view aPath,
                                 TzelByteSpan aKey) {
  std::string message;
  message.reserve(aPostData.size() + aNonce.size() + aPath.size());
  message.append(aPostData).append(aNonce).append(aPath);
  return GetHMACSHA512(GetSHA256Text(message), aKey, true);
}

std::string KrakenChallengeSignature(std::string_view aChallenge, TzelByteSpan aKey) {
  return GetHMACSHA512(GetSHA256Text(aChallenge), aKey, true);
}

std::uint64_t KrakenNonceValue(const TzelDateTime& aLocalTime) {
  return static_cast<std::uint64_t>(DateTimeToMilliseconds(aLocalTime));
}

// ms is floored, so times before the epoch still split correctly. For example, ms = -1 gives
// seconds (-1-999)/1000 = -1 and Millisecond -1 - (-1000) = 999. Millisecond therefore always lies
// in 0..999.
TzelDateTime KrakenLocalTime(std::chrono::system_clock::time_point aInstant) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(aInstant.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  TzelDateTime out;
  out.Year = local.tm_year + 1900;
  out.Month = local.tm_mon + 1;
  out.Day = local.tm_mday;
  out.Hour = local.tm_hour;
  out.Minute = local.tm_min;
  // A leap second (tm_sec 60) counts as the last millisecond of its minute.
  out.Second = local.tm_sec > 59 ? 59 : local.tm_sec;
  out.Millisecond = static_cast<int>(ms - static_cast<std::int64_t>(seconds) * 1000);
  return out;
}

namespace {
// The last nonce handed out in this process (0: none yet).
std::atomic<std::uint64_t> gLastNonce{0};
}  // namespace

// Returns aCandidate when it exceeds the last nonce, else last + 1. For example, last 1000 with
// candidate 1000 gives 1001, and candidate 1500 gives 1500. On a failed compare_exchange, last is
// reloaded and the choice is made again.
std::uint64_t KrakenNextNonce(std::uint64_t aCandidate) noexcept {
  std::uint64_t last = gLastNonce.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    next = aCandidate > last ? aCandidate : last + 1;
  } while (!gLastNonce.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

}  // namespace zel
