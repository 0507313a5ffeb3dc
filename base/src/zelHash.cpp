// Digests and HMACs through OpenSSL 3's one-shot EVP interfaces.

#include "zel/base/zelHash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace zel {

namespace {

// OpenSSL treats a null pointer with length zero inconsistently across entry
// points; an empty input always gets a valid pointer.
const unsigned char kEmpty[1] = {0};

const unsigned char* DataOf(TzelByteSpan bytes) { return bytes.empty() ? kEmpty : bytes.data(); }

TzelByteSpan SpanOf(std::string_view text) {
  return TzelByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Output is sized from the digest (20 bytes for SHA-1, 32 for SHA-256); a failed call or a shorter
// result throws EzelException.
TBytes Digest(const EVP_MD* md, TzelByteSpan bytes, const char* name) {
  TBytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  if (EVP_Digest(DataOf(bytes), bytes.size(), out.data(), &len, md, nullptr) != 1 || len != out.size()) {
    throw EzelException(std::string("OpenSSL failed to compute ") + name);
  }
  return out;
}

}  // namespace

TBytes GetSHA1(TzelByteSpan bytes) { return Digest(EVP_sha1(), bytes, "SHA-1"); }
// The text's bytes are hashed as they stand, with no conversion.
TBytes GetSHA1(std::string_view text) { return GetSHA1(SpanOf(text)); }

TBytes GetSHA256(TzelByteSpan bytes) { return Digest(EVP_sha256(), bytes, "SHA-256"); }
TBytes GetSHA256Text(std::string_view text) { return GetSHA256(SpanOf(text)); }

namespace {

// aSize must be the digest's output size, 32 for SHA-256 and 64 for SHA-512, or the length check
// throws.
TBytes HMACBytes(const EVP_MD* aDigest, std::size_t aSize, const char* aName, TzelByteSpan data,
                 TzelByteSpan key) {
  TBytes out(aSize);
  unsigned int len = 0;
  // HMAC returns null on failure; the key length is passed as int.
  if (HMAC(aDigest, DataOf(key), static_cast<int>(key.size()), DataOf(data), data.size(), out.data(), &len) ==
          nullptr ||
      len != out.size()) {
    throw EzelException(std::string("OpenSSL failed to compute ") + aName);
  }
  return out;
}

}  // namespace

TBytes GetHMACSHA256Bytes(TzelByteSpan data, TzelByteSpan key) {
  return HMACBytes(EVP_sha256(), 32, "HMAC-SHA256", data, key);
}

TBytes GetHMACSHA512Bytes(TzelByteSpan data, TzelByteSpan key) {
  return HMACBytes(EVP_sha512(), 64, "HMAC-SHA512", data, key);
}

// Hex output is lower case; Base64 output is padded as EncodeBase64 writes it.
std::string GetHMACSHA512(TzelByteSpan data, TzelByteSpan key, bool asBase64) {
  const TBytes mac = GetHMACSHA512Bytes(data, key);
  return asBase64 ? EncodeBase64(mac) : BytesToHex(mac, true);
}

}  // namespace zel
