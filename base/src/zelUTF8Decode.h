// Internal: one-step UTF-8 decoding shared by the helpers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::detail {

inline constexpr char32_t kReplacementChar = 0xFFFD;
/// Returned by DecodeUTF8 for an ill-formed sequence (not a scalar value).
inline constexpr char32_t kIllFormed = 0x110000;

/// Decodes the code point starting at p (n > 0 bytes available). Sets len to
/// the bytes consumed. An ill-formed sequence yields kIllFormed and consumes its
/// maximal subpart: the longest prefix that could start a well-formed
/// sequence (Unicode table 3-7), at least one byte.
inline char32_t DecodeUTF8(const std::uint8_t* p, std::size_t n, std::size_t& len) {
  const std::uint8_t b0 = p[0];
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  std::size_t need;                   // continuation bytes
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;  // no overlong 3-byte forms
    else if (b0 == 0xED)
      hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;  // no overlong 4-byte forms
    else if (b0 == 0xF4)
      hi = 0x8F;  // nothing above U+10FFFF
  } else {
    len = 1;  // 80..C1 and F5..FF never start a sequence
    return kIllFormed;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= n) {
      len = i;
      return kIllFormed;
    }
    const std::uint8_t b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
      len = i;
      return kIllFormed;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  len = need + 1;
  return cp;
}

/// Appends the UTF-8 form of a valid scalar value.
template <class Out>
inline void EncodeUTF8(char32_t cp, Out& out) {
  using C = typename Out::value_type;
  if (cp < 0x80) {
    out.push_back(static_cast<C>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<C>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<C>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<C>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<C>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<C>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<C>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<C>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<C>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<C>(0x80 | (cp & 0x3F)));
  }
}

/// Calls f(unit) for every UTF-16 code unit of the UTF-8 text, ill-formed
/// sequences counting as U+FFFD.
template <class F>
inline void ForEachUTF16Unit(const std::uint8_t* p, std::size_t n, F&& f) {
  std::size_t i = 0;
  while (i < n) {
    std::size_t len;
    char32_t cp = DecodeUTF8(p + i, n - i, len);
    if (cp == kIllFormed) cp = kReplacementChar;
    i += len;
    if (cp >= 0x10000) {
      f(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      f(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      f(static_cast<char16_t>(cp));
    }
  }
}

}  // namespace zel::detail
