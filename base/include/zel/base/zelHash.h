// Message digests and HMACs over OpenSSL's libcrypto.
//
// Pure functions, callable from any thread. They throw EzelException only if
// libcrypto itself fails (out of memory); the algorithms are always present.
#pragma once

#include <string>
#include <string_view>

#include "zel/base/zelEncoding.h"
#include "zel/base/zelTypes.h"

namespace zel {

/// SHA-1 (FIPS 180-4) of bytes, 20 bytes. Used for the WebSocket handshake
/// accept value (RFC 6455 section 4.2.2); not for anything security-relevant.
TBytes GetSHA1(TzelByteSpan bytes);
/// SHA-1 of a text's UTF-8 bytes.
TBytes GetSHA1(std::string_view text);

/// SHA-256 (FIPS 180-4) of bytes, 32 bytes.
TBytes GetSHA256(TzelByteSpan bytes);
/// SHA-256 of a text's UTF-8 bytes, 32 bytes.
TBytes GetSHA256Text(std::string_view text);

/// HMAC-SHA256 (RFC 2104) of data under key, 32 bytes.
TBytes GetHMACSHA256Bytes(TzelByteSpan data, TzelByteSpan key);

/// HMAC-SHA512 (RFC 2104) of data under key, 64 bytes.
TBytes GetHMACSHA512Bytes(TzelByteSpan data, TzelByteSpan key);

/// HMAC-SHA512 of data under key as text: Base64 (88 characters) when
/// asBase64 is true, else lower-case hexadecimal (128 digits).
std::string GetHMACSHA512(TzelByteSpan data, TzelByteSpan key, bool asBase64);

}  // namespace zel
