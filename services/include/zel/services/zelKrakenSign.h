// Kraken request signatures and nonces.
//
// The signatures are pure functions on bytes (no clock, no I/O), callable
// from any thread:
// - spot REST "API-Sign": Base64(HMAC-SHA512(key, path bytes followed by the
//   32 raw bytes of SHA-256(nonce text + POST data)));
// - Futures REST "Authent": Base64(HMAC-SHA512(key, SHA-256(POST data or
//   query + nonce text + endpoint path)));
// - Futures WebSocket challenge: Base64(HMAC-SHA512(key, SHA-256(challenge))).
// The key is always the Base64-decoded API secret (KrakenSigningKey). The
// data signed must be exactly the bytes sent.
//
// Nonces: KrakenNextNonce hands out a strictly increasing value for the
// whole process (one atomic counter shared by every client and thread), so
// two calls in the same millisecond or after the clock was set back still
// carry increasing nonces.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "zel/base/zelEncoding.h"
#include "zel/base/zelTime.h"

namespace zel {

/// The signing key of an API secret: its Base64 decoding. Throws
/// EzelConvertError when the secret is not canonical Base64.
TBytes KrakenSigningKey(std::string_view aApiSecret);

/// The spot REST "API-Sign" value (88 Base64 characters) of a request to
/// aPath (for example "/0/private/Balance") whose body is aPostData and
/// whose nonce is aNonce (the same text as the body's "nonce=" value).
std::string KrakenSpotSignature(std::string_view aPath, std::string_view aNonce, std::string_view aPostData,
                                TzelByteSpan aKey);

/// The Futures REST "Authent" value (88 Base64 characters): aPostData is the
/// query (GET) or body (POST) as sent, aPath the endpoint path without the
/// "/derivatives" prefix ("/api/v3/sendorder", "/api/history/v2/orders").
std::string KrakenFuturesAuthent(std::string_view aPostData, std::string_view aNonce, std::string_view aPath,
                                 TzelByteSpan aKey);

/// The Futures WebSocket "signed_challenge" of a challenge text (88 Base64
/// characters).
std::string KrakenChallengeSignature(std::string_view aChallenge, TzelByteSpan aKey);

/// The nonce value of a local calendar time: DateTimeToMilliseconds, the
/// milliseconds since the start of 0001-01-01 (1 January 2020, 12:34:56.789
/// gives 63713565296789).
std::uint64_t KrakenNonceValue(const TzelDateTime& aLocalTime);

/// The local calendar time of an instant (the machine's time-zone rules).
TzelDateTime KrakenLocalTime(std::chrono::system_clock::time_point aInstant);

/// The nonce to send: aCandidate, or one more than the last nonce this
/// process handed out when aCandidate is not larger. Safe from any thread;
/// never returns the same value twice.
std::uint64_t KrakenNextNonce(std::uint64_t aCandidate) noexcept;

}  // namespace zel
