#include <gtest/gtest.h>

#include <string>

#include "zel/core/zelUTF8.h"

namespace zel {
namespace {

bool Valid(const std::string& s) {
  return TzelUTF8Validator::IsValidUTF8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Well-formed byte sequences at the edges of every row of the Unicode table,
// and the sequences just outside them.
TEST(TzelUTF8Validator, WellFormedTable) {
  struct {
    const char* Name;
    std::string Bytes;
    bool Ok;
  } rows[] = {
      {"empty", "", true},
      {"ASCII, long enough for the word path", "The quick brown fox jumps over the lazy dog 0123456789",
       true},
      {"NUL and DEL", std::string("\x00\x7F", 2), true},
      {"2-byte min U+0080", "\xC2\x80", true},
      {"2-byte max U+07FF", "\xDF\xBF", true},
      {"overlong C0", "\xC0\xAF", false},
      {"overlong C1", "\xC1\xBF", false},
      {"E0 min U+0800", "\xE0\xA0\x80", true},
      {"E0 overlong", "\xE0\x9F\xBF", false},
      {"ED last before surrogates U+D7FF", "\xED\x9F\xBF", true},
      {"ED surrogate U+D800", "\xED\xA0\x80", false},
      {"ED surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"U+FFFE non-character is well-formed", "\xEF\xBF\xBE", true},
      {"U+FEFF", "\xEF\xBB\xBF", true},
      {"F0 min U+10000", "\xF0\x90\x80\x80", true},
      {"F0 overlong", "\xF0\x8F\xBF\xBF", false},
      {"F4 max U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"F4 above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5", "\xF5\x80\x80\x80", false},
      {"FF", "\xFF", false},
      {"stray continuation", "a\x80", false},
      {"cut 2-byte", "\xC2", false},
      {"cut 4-byte", "\xF0\x9F\x98", false},
      {"lone F4 at the end", "abc\xF4", false},
      {"ASCII then bad byte after 16", "0123456789abcdef0123\xFE", false},
  };
  for (const auto& r : rows) EXPECT_EQ(Valid(r.Bytes), r.Ok) << r.Name;
}

// Fed in two pieces at every offset, the validator agrees with the whole
// check, and fails no later than at the bad byte.
TEST(TzelUTF8Validator, IncrementalEqualsWhole) {
  const std::string inputs[] = {"h\xC3\xA9llo w\xE2\x82\xACrld \xF0\x9F\x98\x80 and plain ASCII text here",
                                "abcdefghijklmnopq\xED\xA0\x80xyz", "\xF0\x9F\x98"};
  for (const auto& s : inputs) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const bool whole = TzelUTF8Validator::IsValidUTF8(p, s.size());
    for (std::size_t cut = 0; cut <= s.size(); ++cut) {
      TzelUTF8Validator v;
      const bool ok = v.Feed(p, cut) && v.Feed(p + cut, s.size() - cut);
      EXPECT_EQ(ok && v.Complete(), whole) << "cut at " << cut;
    }
  }
  TzelUTF8Validator v;
  const std::string bad = "ok\xC0";
  EXPECT_FALSE(v.Feed(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()));
  EXPECT_TRUE(v.Failed());
  EXPECT_FALSE(v.Feed(reinterpret_cast<const std::uint8_t*>("a"), 1)) << "stays failed";
}

}  // namespace
}  // namespace zel
