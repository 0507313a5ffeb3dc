// Text helpers: replacing, case-insensitive search, wildcard matching, GUID
// text and the delimited string list.

#include "zel/base/zelStrings.h"

#include <openssl/rand.h>

#include <algorithm>

#include "zel/base/zelEncoding.h"
#include "zel/base/zelTypes.h"
#include "zelUTF8Decode.h"

namespace zel {

namespace {

constexpr char ToLowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr char16_t ToLowerASCII(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

std::u16string ToFoldedUTF16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  detail::ForEachUTF16Unit(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                           [&out](char16_t u) { out.push_back(ToLowerASCII(u)); });
  return out;
}

}  // namespace

bool SameTextNoCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ToLowerASCII(x) == ToLowerASCII(y);
         });
}

bool StartsNoCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && SameTextNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsNoCase(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && SameTextNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string_view Trim(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string ReplaceAll(std::string_view text, std::string_view oldPart, std::string_view newPart) {
  if (oldPart.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(oldPart, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(newPart);
    pos = hit + oldPart.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  // Folding only ASCII bytes keeps UTF-8 sequences intact, and a UTF-8
  // substring match is a character substring match.
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char x, char y) { return ToLowerASCII(x) == ToLowerASCII(y); }) != text.end() ||
         part.empty();
}

bool MatchesWildcard(std::string_view text, std::string_view mask) {
  // '?' stands for one UTF-16 code unit, so both sides are compared as UTF-16.
  const std::u16string t = ToFoldedUTF16(text);
  const std::u16string m = ToFoldedUTF16(mask);
  // Greedy two-pointer match: on a mismatch, retry from the last '*' with
  // one more text character swallowed. Each '*' only moves forward, so the
  // work is bounded by text length times mask length, never exponential.
  std::size_t ti = 0, mi = 0;
  std::size_t starMask = std::u16string::npos, starText = 0;
  while (ti < t.size()) {
    if (mi < m.size() && m[mi] == u'*') {
      starMask = mi++;
      starText = ti;
    } else if (mi < m.size() && (m[mi] == u'?' || m[mi] == t[ti])) {
      ++mi;
      ++ti;
    } else if (starMask != std::u16string::npos) {
      mi = starMask + 1;
      ti = ++starText;
    } else {
      return false;
    }
  }
  while (mi < m.size() && m[mi] == u'*') ++mi;
  return mi == m.size();
}

std::string NewGUIDText() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw EzelException("Cannot create a GUID: no random data available");
  // RFC 9562 5.4: version 4 in the high nibble of byte 6, variant 10xx in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return BytesToHex(TzelByteSpan(b, sizeof b));
}

// ---- TzelDelimitedStringList

std::size_t TzelDelimitedStringList::Add(std::string item) {
  FItems.push_back(std::move(item));
  return FItems.size() - 1;
}

void TzelDelimitedStringList::Insert(std::size_t index, std::string item) {
  if (index > FItems.size()) throw EzelException("List index out of bounds (" + std::to_string(index) + ")");
  FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
}

void TzelDelimitedStringList::Delete(std::size_t index) {
  if (index >= FItems.size()) throw EzelException("List index out of bounds (" + std::to_string(index) + ")");
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
}

int TzelDelimitedStringList::IndexOf(std::string_view value) const {
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (SameTextNoCase(FItems[i], value)) return static_cast<int>(i);
  }
  return -1;
}

std::string TzelDelimitedStringList::DelimitedText() const {
  std::string out;
  bool first = true;
  for (const std::string& item : FItems) {
    if (!first) out.push_back(FDelimiter);
    first = false;
    if (item.find(FDelimiter) == std::string::npos && item.find(FQuoteChar) == std::string::npos) {
      out.append(item);
      continue;
    }
    out.push_back(FQuoteChar);
    for (const char c : item) {
      if (c == FQuoteChar) out.push_back(FQuoteChar);
      out.push_back(c);
    }
    out.push_back(FQuoteChar);
  }
  return out;
}

void TzelDelimitedStringList::SetDelimitedText(std::string_view value) {
  FItems.clear();
  std::size_t i = 0;
  const std::size_t n = value.size();
  while (i < n) {
    std::string item;
    if (value[i] == FQuoteChar) {
      // Quoted part: a doubled quote stands for one quote; an unterminated
      // quote runs to the end of the text.
      ++i;
      while (i < n) {
        if (value[i] == FQuoteChar) {
          if (i + 1 < n && value[i + 1] == FQuoteChar) {
            item.push_back(FQuoteChar);
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item.push_back(value[i++]);
      }
    }
    // Plain text, or whatever follows a closing quote, up to the delimiter.
    const std::size_t end = std::min(value.find(FDelimiter, i), n);
    item.append(value.substr(i, end - i));
    i = end;
    FItems.push_back(std::move(item));
    if (i < n) {
      ++i;                                // the delimiter
      if (i == n) FItems.emplace_back();  // "a," has a trailing empty item
    }
  }
}

}  // namespace zel
