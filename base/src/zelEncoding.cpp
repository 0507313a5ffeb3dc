// Base64, hexadecimal, UTF-8 and URL encoding helpers.

#include "zel/base/zelEncoding.h"

#include <array>
#include <cstring>
#include <iterator>

#include "zelUTF8Decode.h"

namespace zel {

namespace {

// Index 0..63 gives the character for a 6-bit value; the trailing NUL of the string literal is
// never indexed.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks bytes outside an alphabet; it is the only table value with bit 7 set, since real values
// stay below 64, which lets the decoder test four lookups with one mask.
constexpr std::uint8_t kInvalid = 0xFF;

// Reverse alphabet: character -> 6-bit value, kInvalid elsewhere ('=' too).
constexpr std::array<std::uint8_t, 256> MakeBase64Reverse() {
  // Built at compile time: every byte starts as kInvalid, then each alphabet character gets its
  // position, e.g. 'A' 0, 'a' 26, '0' 52, '/' 63.
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return t;
}
constexpr auto kBase64Reverse = MakeBase64Reverse();

// Maps '0'-'9' to 0-9 and both 'A'-'F' and 'a'-'f' to 10-15; every other byte stays kInvalid.
constexpr std::array<std::uint8_t, 256> MakeHexReverse() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 10; ++i) t['0' + i] = i;
  for (std::uint8_t i = 0; i < 6; ++i) {
    t['A' + i] = static_cast<std::uint8_t>(10 + i);
    t['a' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return t;
}
constexpr auto kHexReverse = MakeHexReverse();

// Shows a byte of bad input in an error text: itself when printable ASCII.
std::string DescribeChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  std::string s = "byte 0x";
  AppendHex(s, u);
  return s;
}

[[noreturn]] void Base64Error(const std::string& what) {
  throw EzelConvertError("Invalid Base64 text: " + what);
}

// Throws for the first character from position 'from' on that is not in the
// alphabet; '=' there is padding in the wrong place.
[[noreturn]] void ReportBadCharacter(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (kBase64Reverse[u] != kInvalid) continue;
    if (u == '=') Base64Error("misplaced padding at position " + std::to_string(i));
    Base64Error("character " + DescribeChar(text[i]) + " at position " + std::to_string(i) +
                " is not in the Base64 alphabet");
  }
  Base64Error("invalid character");  // not reached: the caller saw one
}

}  // namespace

std::string EncodeBase64(TzelByteSpan bytes) {
  const std::size_t n = bytes.size();
  std::string out;
  // Four characters per started group of three bytes: no bytes give "", 4 bytes give 8 characters
  // (one full group, then two characters and "==").
  out.resize((n + 2) / 3 * 4);
  const std::uint8_t* p = bytes.data();
  char* o = out.data();
  std::size_t i = 0;
  // Groups of three bytes give four characters.
  for (; i + 3 <= n; i += 3) {
    // Packs three bytes into 24 bits and splits them into four 6-bit indexes, e.g. "Man" (0x4D
    // 0x61 0x6E) gives 0x4D616E and "TWFu".
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 0x3F];
    *o++ = kBase64Alphabet[(v >> 6) & 0x3F];
    *o++ = kBase64Alphabet[v & 0x3F];
  }
  // A final group of one byte gives two characters and "==", of two bytes
  // three characters and "=".
  if (n - i == 1) {
    // The missing low bytes are zero, so the unused bits of the last character are zero, as the
    // decoder demands.
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 0x3F];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 0x3F];
    *o++ = kBase64Alphabet[(v >> 6) & 0x3F];
    *o++ = '=';
  }
  return out;
}

std::string EncodeBase64(std::string_view text, bool asUTF8) {
  if (asUTF8) {
    return EncodeBase64(TzelByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // One byte per UTF-16 code unit in Latin-1, which holds exactly U+0000..U+00FF.
  TBytes latin1;
  latin1.reserve(text.size());
  // Each char16_t the callback receives becomes one byte; a unit above 0xFF, such as U+20AC,
  // becomes '?', and so does each half of a surrogate pair.
  detail::ForEachUTF16Unit(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                           [&latin1](char16_t u) {
                             latin1.push_back(u <= 0xFF ? static_cast<std::uint8_t>(u) : std::uint8_t{'?'});
                           });
  return EncodeBase64(latin1);
}

TBytes DecodeBase64Bytes(std::string_view text) {
  const std::size_t n = text.size();
  // Only padded Base64 is accepted, so every valid text is whole groups of four; "TWE" fails here.
  if (n % 4 != 0) {
    Base64Error("length " + std::to_string(n) + " is not a multiple of 4");
  }
  // Empty text decodes to no bytes; from here on n is at least 4, so text[n - 2] is in range.
  if (n == 0) return {};
  std::size_t pad = 0;
  // Up to two trailing '=' count as padding; a '=' anywhere else is later reported as misplaced
  // padding by ReportBadCharacter.
  if (text[n - 1] == '=') pad = (text[n - 2] == '=') ? 2 : 1;
  const std::size_t body = n - pad;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());

  // Three bytes per group less one per '=', e.g. "TWE=" (n 4, pad 1) gives 2 bytes.
  TBytes out(n / 4 * 3 - pad);
  std::uint8_t* o = out.data();
  // The padded last group is left out of the loop and decoded below.
  const std::size_t full = (pad == 0) ? n : n - 4;
  for (std::size_t i = 0; i < full; i += 4) {
    const std::uint32_t a = kBase64Reverse[p[i]], b = kBase64Reverse[p[i + 1]], c = kBase64Reverse[p[i + 2]],
                        d = kBase64Reverse[p[i + 3]];
    // kInvalid is the only value with the high bit set: one test per group.
    if (((a | b | c | d) & 0x80) != 0) ReportBadCharacter(text, i);
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    *o++ = static_cast<std::uint8_t>(v >> 16);
    *o++ = static_cast<std::uint8_t>(v >> 8);
    *o++ = static_cast<std::uint8_t>(v);
  }
  if (pad != 0) {
    const std::size_t i = n - 4;
    // Only the characters before the padding are checked; for "T=A=" the '=' at position 1 is
    // reported as misplaced.
    for (std::size_t k = i; k < body; ++k) {
      if (kBase64Reverse[p[k]] == kInvalid) ReportBadCharacter(text, k);
    }
    const std::uint32_t a = kBase64Reverse[p[i]], b = kBase64Reverse[p[i + 1]];
    // RFC 4648 3.5: the bits below the last whole byte must be zero, so that
    // every byte string has exactly one Base64 form.
    if (pad == 2) {
      // Two characters carry 12 bits but only 8 are kept: "TQ==" gives 'T' 19 and 'Q' 16, byte (19
      // << 2) | (16 >> 4) = 77, while "TR==" fails because 'R' is 17.
      if ((b & 0x0F) != 0) Base64Error("non-zero padding bits at position " + std::to_string(i + 1));
      *o++ = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    } else {
      // With one '=' three characters carry 18 bits for 16 kept, so the low two bits of c must be
      // zero.
      const std::uint32_t c = kBase64Reverse[p[i + 2]];
      if ((c & 0x03) != 0) Base64Error("non-zero padding bits at position " + std::to_string(i + 2));
      *o++ = static_cast<std::uint8_t>((a << 2) | (b >> 4));
      *o++ = static_cast<std::uint8_t>((b << 4) | (c >> 2));
    }
  }
  return out;
}

TBytes HexToBytes(std::string_view hex) {
  // Two digits per byte; with an odd length the last digit is never read.
  TBytes out(hex.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(hex.data());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t hi = kHexReverse[p[2 * i]], lo = kHexReverse[p[2 * i + 1]];
    // The error names whichever digit of the pair is bad, the high one when both are, with its
    // position in hex.
    if (hi == kInvalid || lo == kInvalid) {
      throw EzelConvertError(
          "Invalid hexadecimal text: " + DescribeChar(hi == kInvalid ? hex[2 * i] : hex[2 * i + 1]) +
          " at position " + std::to_string(hi == kInvalid ? 2 * i : 2 * i + 1) +
          " is not a hexadecimal digit");
    }
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::string HexToBase64(std::string_view hex) { return EncodeBase64(HexToBytes(hex)); }

std::string BytesToHex(TzelByteSpan bytes, bool lowerCase) {
  std::string out(bytes.size() * 2, '\0');
  char* o = out.data();
  for (const std::uint8_t b : bytes) {
    *o++ = HexDigit(b >> 4, lowerCase);
    *o++ = HexDigit(b, lowerCase);
  }
  return out;
}

// Copies the bytes as they are, with no UTF-8 checking.
TBytes TextToUTF8Bytes(std::string_view text) { return TBytes(text.begin(), text.end()); }

std::string BytesToUTF8Text(TzelByteSpan bytes) {
  std::string out;
  BytesToUTF8Text(bytes, out);
  return out;
}

// Replaces out with a copy of bytes in which each ill-formed UTF-8 part becomes U+FFFD;
// well-formed input comes through byte for byte.
void BytesToUTF8Text(TzelByteSpan bytes, std::string& out) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  out.clear();
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    // Copy whole runs of well-formed input at once; decode only to find
    // where a run ends.
    const std::size_t start = i;
    while (i < n) {
      // Eight ASCII bytes at a time.
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        // A byte with bit 7 set anywhere in the word sends the scan to the byte-by-byte steps
        // below.
        if ((w & 0x8080808080808080ull) != 0) break;
        i += 8;
      }
      if (i == n) break;
      if (p[i] < 0x80) {
        ++i;
        continue;
      }
      std::size_t len;
      // A well-formed sequence is stepped over by its length; an ill-formed one ends the run just
      // before it.
      if (detail::DecodeUTF8(p + i, n - i, len) == detail::kIllFormed) break;
      i += len;
    }
    out.append(reinterpret_cast<const char*>(p + start), i - start);
    if (i < n) {
      std::size_t len;
      // Decoded again only for the length to skip; the bad part is written as the three bytes of
      // U+FFFD and scanning resumes after it.
      detail::DecodeUTF8(p + i, n - i, len);
      out.append("\xEF\xBF\xBD");
      i += len;
    }
  }
}

std::string StreamToUTF8Text(std::istream& stream) {
  // The whole stream is read from its start, whatever the current position, which is put back
  // afterwards.
  const auto saved = stream.tellg();
  stream.clear();
  stream.seekg(0, std::ios::beg);
  // A failed seek, as on a stream that cannot move back, ends here with EzelConvertError.
  if (!stream) throw EzelConvertError("Cannot read the stream: it is not seekable");
  std::string raw((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  stream.clear();
  // tellg gives -1 when the position could not be read; the stream is then left at its end.
  if (saved != std::istream::pos_type(-1)) stream.seekg(saved);
  return BytesToUTF8Text(TzelByteSpan(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

void AppendBytes(TzelByteSpan source, TBytes& dest) {
  if (source.empty()) return;
  const std::size_t old = dest.size();
  // source may view dest itself: copy from a saved offset after resizing,
  // since growing dest invalidates the view.
  const bool aliased = !dest.empty() && source.data() >= dest.data() && source.data() < dest.data() + old;
  // E.g. dest holds 10 bytes and source views dest[4..7]: offset 4 is kept, dest grows to 14 and
  // bytes 4..7 go to 10..13; the source lies below old and the target starts at old, so memcpy
  // sees no overlap.
  const std::size_t offset = aliased ? static_cast<std::size_t>(source.data() - dest.data()) : 0;
  dest.resize(old + source.size());
  std::memcpy(dest.data() + old, aliased ? dest.data() + offset : source.data(), source.size());
}

// Keeps only letters, digits and "-._~"; every other byte, space and each byte of a UTF-8 sequence
// included, becomes '%' and its hexadecimal value.
std::string EncodeURL(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
        u == '_' || u == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      AppendHex(out, u);
    }
  }
  return out;
}

}  // namespace zel
