// Tests of the base layer's encoding, hashing, time, text and URL helpers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zel/base/zelHelpers.h"

namespace zel {
namespace {

// B and S copy bytes one for one between text and TBytes, with no encoding step, so byte vectors
// can be written as string literals and compared as text.
TBytes B(std::string_view s) { return TBytes(s.begin(), s.end()); }
std::string S(const TBytes& b) { return std::string(b.begin(), b.end()); }

// ---- Base64

struct Base64Case {
  const char* plain;
  const char* encoded;
};

TEST(zelBase64, Rfc4648Section10Vectors) {
  // Each vector is checked three ways: bytes to Base64, text to Base64 as UTF-8 (all ASCII, so the
  // bytes are the same), and decoding back. Input lengths 1, 2 and 0 modulo 3 end in "==", "=" and
  // no padding.
  const Base64Case cases[] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(EncodeBase64(B(c.plain)), c.encoded);
    EXPECT_EQ(EncodeBase64(std::string_view(c.plain), true), c.encoded);
    EXPECT_EQ(S(DecodeBase64Bytes(c.encoded)), c.plain);
  }
}

TEST(zelBase64, EveryByteValueAndTailLengthRoundTrips) {
  // Lengths 0 to 259 hit every tail remainder many times. Since 7 and 256 share no factor, 255 -
  // 7i mod 256 takes all 256 byte values in any run of 256, so the longer buffers hold every byte.
  // The size rule (len + 2) / 3 * 4 gives 8 characters for length 4.
  for (std::size_t len = 0; len < 260; ++len) {
    TBytes data(len);
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(255 - (i * 7) % 256);
    const std::string text = EncodeBase64(data);
    ASSERT_EQ(text.size(), (len + 2) / 3 * 4);
    ASSERT_EQ(DecodeBase64Bytes(text), data) << "length " << len;
  }
  // 0xFB 0xFF 0xBF splits into the 6-bit groups 62, 63, 62, 63, which checks the two
  // non-alphanumeric digits of the standard alphabet.
  EXPECT_EQ(EncodeBase64(TBytes{0xFB, 0xFF, 0xBF}), "+/+/");
}

TEST(zelBase64, TextAsUTF8OrLatin1) {
  struct {
    const char* text;
    bool asUTF8;
    const char* encoded;
  } cases[] = {
      {"", false, ""},
      {"\xC3\xA9", true, "w6k="},           // é as its two UTF-8 bytes
      {"\xC3\xA9", false, "6Q=="},          // é as Latin-1 0xE9
      {"a\xE2\x82\xAC", false, "YT8="},     // € is not Latin-1: "a?"
      {"\xF0\x9F\x98\x80", false, "Pz8="},  // outside the BMP: two code units, "??"
      {"\xF0\x9F\x98\x80", true, "8J+YgA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(EncodeBase64(std::string_view(c.text), c.asUTF8), c.encoded);
  }
}

// Only canonical text decodes: standard alphabet, length a multiple of 4, padding only at the end,
// and zero spare bits. "Zm9v\r\nYg" has 8 characters, so it passes the length check and its CR is
// reported by position. "Zm9v\nYmFy" has 9 and fails on length first.
TEST(zelBase64, RejectsTextThatIsNotCanonicalBase64) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"Zg=", "not a multiple of 4"},
      {"Zm9vY", "not a multiple of 4"},
      {"Zm9v\nYmFy", "not a multiple of 4"},
      {"Zm9v\r\nYg", "byte 0x0D at position 4"},
      {"Zm 9", "' '"},
      {"Zm-9", "'-'"},  // URL-safe alphabet is not accepted
      {"Z===", "misplaced padding"},
      {"====", "misplaced padding"},
      {"Zg==Zg==", "misplaced padding"},
      {"Zh==", "non-zero padding bits"},
      {"Zm9=", "non-zero padding bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      DecodeBase64Bytes(c.text);
      ADD_FAILURE() << "no exception";
    } catch (const EzelConvertError& e) {
      const std::string what = e.what();
      // rfind with start 0 can only match at index 0, so comparing with 0 tests that the message
      // begins with the prefix.
      EXPECT_EQ(what.rfind("Invalid Base64 text: ", 0), 0u) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
  // The error is a library exception.
  EXPECT_THROW(DecodeBase64Bytes(std::string("Zm9\xFF", 4)), EzelException);
}

// ---- Hexadecimal

TEST(zelHex, PairsBecomeBytesAndOddTailIsIgnored) {
  // Both digit cases are read. BytesToHex writes upper case by default and lower case when its
  // second argument is true, as the last two checks show.
  EXPECT_EQ(HexToBytes("00ff7F80aB"), (TBytes{0x00, 0xFF, 0x7F, 0x80, 0xAB}));
  EXPECT_EQ(HexToBytes(""), TBytes{});
  // With an odd number of digits the last one is dropped, so "abc" yields only 0xAB.
  EXPECT_EQ(HexToBytes("abc"), TBytes{0xAB});
  EXPECT_EQ(HexToBytes("00z"), TBytes{0x00});  // the lone tail digit is never looked at
  EXPECT_EQ(BytesToHex(TBytes{0x00, 0x0F, 0xA0, 0xFF}), "000FA0FF");
  EXPECT_EQ(BytesToHex(HexToBytes("0123456789abcdefABCDEF")), "0123456789ABCDEFABCDEF");
  EXPECT_EQ(BytesToHex(HexToBytes("0123456789abcdefABCDEF"), true), "0123456789abcdefabcdef");
}

TEST(zelHex, DigitsOfEveryNibbleAndByte) {
  std::string upper, lower;
  for (unsigned v = 0; v < 16; ++v) {
    upper += HexDigit(v);
    lower += HexDigit(v, true);
  }
  EXPECT_EQ(upper, "0123456789ABCDEF");
  EXPECT_EQ(lower, "0123456789abcdef");
  EXPECT_EQ(HexDigit(0x1234A), 'A') << "only the low four bits count";
  // AppendHex adds exactly two zero-padded digits per byte to the end of existing text, choosing
  // case per call: 0x0F gives "0F" and 0xA0 with true gives "a0".
  std::string out = "%";
  AppendHex(out, 0x0F);
  AppendHex(out, 0xA0, true);
  AppendHex(out, 0xFF);
  EXPECT_EQ(out, "%0Fa0FF");
}

// The reported position indexes the whole text, not the pair. In "00 1" the blank is index 2, the
// first digit of the second pair.
TEST(zelHex, NonHexPairThrowsNamingTheCharacter) {
  const struct {
    const char* hex;
    const char* detail;
  } cases[] = {{"0g", "'g' at position 1"},
               {"g0", "'g' at position 0"},
               {"00 1", "' ' at position 2"},
               {"0x10", "'x' at position 1"},
               {"+1", "'+' at position 0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    try {
      HexToBytes(c.hex);
      ADD_FAILURE() << "no exception";
    } catch (const EzelConvertError& e) {
      EXPECT_NE(std::string(e.what()).find(c.detail), std::string::npos) << e.what();
    }
  }
}

TEST(zelHex, HexToBase64PaddingFollowsLength) {
  // 16 bytes is 5 * 3 + 1, so the text ends in "==" and has 24 characters. The 20 bytes of a SHA-1
  // digest are 6 * 3 + 2, giving one '=' and (20 + 2) / 3 * 4 = 28 characters.
  const std::string md5Like = HexToBase64("000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(md5Like, "AAECAwQFBgcICQoLDA0ODw==");
  const std::string sha1 = HexToBase64("a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1.size(), 28u);
  EXPECT_EQ(sha1, "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
}

// ---- Digests and HMAC

TEST(zelHash, FipsSha1AndSha256Vectors) {
  // Both overloads of GetSHA1 and both SHA-256 entry points must agree. The 56-byte message needs
  // a second block, since 56 bytes plus the 0x80 marker and the 8-byte length exceed 64.
  const struct {
    std::string message;
    const char* sha1;
    const char* sha256;
  } cases[] = {
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D",
       "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
       "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1",
       "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(BytesToHex(GetSHA1(std::string_view(c.message))), c.sha1);
    EXPECT_EQ(BytesToHex(GetSHA1(B(c.message))), c.sha1);
    EXPECT_EQ(BytesToHex(GetSHA256Text(c.message)), c.sha256);
    EXPECT_EQ(BytesToHex(GetSHA256(B(c.message))), c.sha256);
  }
}

// The client's key is followed by the protocol's fixed GUID, hashed with SHA-1 and Base64-encoded.
// The result is the value the server must return.
TEST(zelHash, WebSocketAcceptValueOfRfc6455Example) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(
      EncodeBase64(GetSHA1(std::string_view("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11"))),
      "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(zelHash, HmacSha512Rfc4231Vectors) {
  // 131 bytes exceeds SHA-512's 128-byte block, so HMAC must hash such a key before use. key4
  // holds the bytes 1 through 25.
  const std::string key131(131, '\xAA');
  std::string key4;
  for (char c = 1; c <= 25; ++c) key4.push_back(c);
  const struct {
    const char* name;
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      {"case 1", std::string(20, '\x0B'), "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d9"
       "14eeb61f1"
       "702e696c203a126854"},
      {"case 2", "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab"
       "1a34d4a6b"
       "4b636e070a38bce737"},
      {"case 3", std::string(20, '\xAA'), std::string(50, '\xDD'),
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a"
       "337bee894"
       "2674278859e13292fb"},
      {"case 4", key4, std::string(50, '\xCD'),
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19"
       "741120c4f"
       "2de2adebeb10a298dd"},
      {"case 6", key131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64"
       "f73f63f0a"
       "ec8b915a985d786598"},
      {"case 7", key131,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to be "
       "hashed before being used by the HMAC algorithm.",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de1513467"
       "6fb6de044"
       "6065c97440fa8c6a58"},
      {"empty key and data", "", "",
       "b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec66b70ab5b1f4ac6730c6c515421b327ec1d69402e53dfb49ad7381"
       "eb067b338"
       "fd7b0cb22247225d47"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With false the 64-byte MAC comes back as 128 hex digits. With true it comes back as Base64
    // of (64 + 2) / 3 * 4 = 88 characters.
    const std::string hex = GetHMACSHA512(B(c.data), B(c.key), false);
    EXPECT_EQ(hex, c.mac);  // 128 lower-case digits
    const std::string b64 = GetHMACSHA512(B(c.data), B(c.key), true);
    EXPECT_EQ(b64.size(), 88u);
    // Both sides pass through BytesToHex, so the lower-case vector and the decoded Base64 compare
    // in one case.
    EXPECT_EQ(BytesToHex(DecodeBase64Bytes(b64)), BytesToHex(HexToBytes(c.mac)));
  }
}

// The message is the URI path's bytes followed by the raw 32-byte SHA-256 of nonce + POST body,
// with the nonce also repeated inside the body. It is signed with HMAC-SHA512 keyed by the
// Base64-decoded secret, and the result is given as Base64. The order path-then-digest matters.
TEST(zelHash, KrakenRestSignatureExample) {
  // The signing recipe of Kraken's spot REST interface with its published example.
  const TBytes secret = DecodeBase64Bytes(
      "kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==");
  const std::string nonce = "1616492376594";
  const std::string postData =
      "nonce=1616492376594&ordertype=limit&pair=XBTUSD&price=37500&type=buy&volume=1.25";
  TBytes message = TextToUTF8Bytes("/0/private/AddOrder");
  AppendBytes(GetSHA256Text(nonce + postData), message);
  EXPECT_EQ(GetHMACSHA512(message, secret, true),
            "4/dpxb3iT4tp/ZCVEwSnEsLxx0bqyhLpdfOpc6fn7OR8+UClSV5n9E6aSS8MPtnRfp32bAb0nmbRn6H8ndwLUQ==");
}

// ---- UTF-8

TEST(zelUTF8, IllFormedSequencesBecomeOneReplacementPerMaximalSubpart) {
  // R is the UTF-8 form of U+FFFD. A truncated prefix that could still begin a valid sequence
  // becomes one R, while a byte that cannot start or continue one becomes its own R. In the first
  // case F1 80 80 and E1 80 each give one R, C2 before 'b' gives one, and the three stray
  // continuations give three.
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"Unicode table 3-8 example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"overlong 2-byte NUL", "\xC0\x80", R + R},
      {"overlong 3-byte", "\xE0\x80\x80", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead", "\xF5\x80", R + R},
      {"truncated 3-byte at end", "x\xE2\x82", "x" + R},
      {"truncated 4-byte before ASCII", "\xF0\x9F\x98z", R + "z"},
      {"lone continuation", "\xBF", R},
      {"valid U+FFFD kept", R, R},
      {"valid mix kept", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
  };
  // reused starts non-empty, so each check shows the output overload replaces the caller's text
  // rather than appending to it.
  std::string reused = "earlier content";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BytesToUTF8Text(B(c.in)), c.out);
    BytesToUTF8Text(B(c.in), reused);
    EXPECT_EQ(reused, c.out) << "into a caller's string, its earlier content replaced";
  }
  // Already valid UTF-8 text is copied unchanged into bytes.
  EXPECT_EQ(TextToUTF8Bytes("a\xE2\x82\xAC"), (TBytes{'a', 0xE2, 0x82, 0xAC}));
}

TEST(zelUTF8, ReplacementIntoACallersStringReusesItsStorage) {
  // Each of the 1000 invalid bytes becomes a 3-byte U+FFFD, giving 3000. The second, shorter
  // result must land in the same buffer with the same capacity, which shows it is assigned into
  // the string rather than swapped for a new one.
  std::string text;
  BytesToUTF8Text(B(std::string(1000, '\xFF')), text);
  EXPECT_EQ(text.size(), 3000u);
  const char* storage = text.data();
  const std::size_t capacity = text.capacity();
  BytesToUTF8Text(B("ok \xED\xA0\x80 \xC3\xA9"), text);
  EXPECT_EQ(text, "ok \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xC3\xA9");
  EXPECT_EQ(text.data(), storage);
  EXPECT_EQ(text.capacity(), capacity);
}

TEST(zelUTF8, StreamIsReadFromStartAndPositionKept) {
  // seekg(3) leaves the stream mid-way. The conversion still reads from the start and then
  // restores the position to 3, where 'l' follows 'h' and the two bytes of é.
  std::istringstream stream(std::string("h\xC3\xA9llo\xFF"));
  stream.seekg(3);
  EXPECT_EQ(StreamToUTF8Text(stream), "h\xC3\xA9llo\xEF\xBF\xBD");
  EXPECT_EQ(stream.tellg(), std::istream::pos_type(3));
  EXPECT_EQ(stream.get(), 'l');
  std::istringstream empty;
  EXPECT_EQ(StreamToUTF8Text(empty), "");
}

TEST(zelBytes, AppendBytesIncludingToItself) {
  TBytes dest{1, 2};
  AppendBytes(TBytes{3, 4, 5}, dest);
  EXPECT_EQ(dest, (TBytes{1, 2, 3, 4, 5}));
  AppendBytes(TBytes{}, dest);
  EXPECT_EQ(dest.size(), 5u);
  dest.shrink_to_fit();  // make the self-append reallocate
  // Source and destination are one vector. After shrink_to_fit, growing must move its storage, and
  // the appended copy must still be the original five bytes.
  AppendBytes(dest, dest);
  EXPECT_EQ(dest, (TBytes{1, 2, 3, 4, 5, 1, 2, 3, 4, 5}));
  // subspan(8) of the 10 bytes is the last two, {4, 5}, again read from the vector being grown.
  AppendBytes(TzelByteSpan(dest).subspan(8), dest);
  EXPECT_EQ(dest, (TBytes{1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 4, 5}));
}

// ---- Text

TEST(zelStrings, ReplaceAllScansLeftToRightWithoutRescanning) {
  // Matches are found left to right without overlap, and inserted text is never searched again.
  // "aaa" with a to aa gives six a's, and "aaaa" with aa to a finds two matches. Matching is
  // case-sensitive, and an empty oldPart leaves the text unchanged.
  const struct {
    const char *text, *oldPart, *newPart, *result;
  } cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},
      {"aaaa", "aa", "a", "aa"},
      {"abab", "ab", "b", "bb"},
      {"Abc", "a", "x", "Abc"},
      {"abc", "", "x", "abc"},
      {"", "a", "b", ""},
      {"a\r\nb\r\n", "\r\n", "\n", "a\nb\n"},
      {"xyz", "xyz", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.text, c.oldPart, c.newPart), c.result) << c.text;
}

// Only ASCII letters, digits and -._~ stay as they are. Every other byte, NUL included, becomes
// '%' with two upper-case hex digits, so € yields three escapes.
TEST(zelStrings, EncodeURL) {
  EXPECT_EQ(EncodeURL("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(EncodeURL(" "), "%20");
  EXPECT_EQ(EncodeURL("a+b/c?d=e&f%"), "a%2Bb%2Fc%3Fd%3De%26f%25");
  EXPECT_EQ(EncodeURL("\xE2\x82\xAC"), "%E2%82%AC");
  EXPECT_EQ(EncodeURL(std::string("\x00\x7F", 2)), "%00%7F");
  EXPECT_EQ(EncodeURL(""), "");
}

TEST(zelStrings, PrefixSuffixCaseAndTrim) {
  // Only ASCII letters fold. An empty part matches at both ends of any text, and a part longer
  // than the text never matches.
  const struct {
    const char *text, *part;
    bool starts, ends;
  } affixes[] = {
      {"Upgrade: WebSocket", "upgrade: ", true, false},
      {"Upgrade: WebSocket", " websocket", false, true},
      {"abc", "", true, true},
      {"", "", true, true},
      {"ab", "abc", false, false},
      {"abc", "ABC", true, true},
      {"x\xC3\xA9", "\xC3\xA9", false, true},
      {"\xC3\xA9x", "\xC3\x89", false, false},  // only ASCII letters fold
  };
  for (const auto& a : affixes) {
    SCOPED_TRACE(std::string(a.text) + " / " + a.part);
    EXPECT_EQ(StartsNoCase(a.text, a.part), a.starts);
    EXPECT_EQ(EndsNoCase(a.text, a.part), a.ends);
  }
  // LowerCase changes ASCII letters only, so the bytes of É survive.
  EXPECT_EQ(LowerCase("WSS://Host.EXAMPLE/Path?Q=1"), "wss://host.example/path?q=1");
  EXPECT_EQ(LowerCase("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  EXPECT_EQ(LowerCase(""), "");
  // Only blanks and tabs are trimmed at the ends. CR, LF and VT stay, so "\r\n x \n" is unchanged
  // and " \v " keeps its "\v".
  const struct {
    const char *text, *trimmed;
  } trims[] = {
      {"  a b\t", "a b"}, {"\t\t", ""}, {"", ""}, {"x", "x"}, {"\r\n x \n", "\r\n x \n"}, {" \v ", "\v"},
  };
  for (const auto& t : trims) EXPECT_EQ(Trim(t.text), t.trimmed) << t.text;
}

TEST(zelStrings, ContainsNoCase) {
  // The same ASCII-only folding applies. An empty needle is found even in empty text, and
  // "permessage-deflat" lacks the final letter of "DEFLATE".
  EXPECT_TRUE(ContainsNoCase("Upgrade: WebSocket", "websocket"));
  EXPECT_TRUE(ContainsNoCase("abc", ""));
  EXPECT_TRUE(ContainsNoCase("", ""));
  EXPECT_FALSE(ContainsNoCase("", "a"));
  EXPECT_FALSE(ContainsNoCase("permessage-deflat", "DEFLATE"));
  EXPECT_TRUE(ContainsNoCase("x\xC3\xA9y", "\xC3\xA9Y"));
}

TEST(zelStrings, MatchesWildcard) {
  // '*' matches any run, including an empty one, and '?' matches exactly one UTF-16 code unit.
  // ASCII letters compare without case, and the whole text must match. For "abcbc" against "*bc"
  // the star must absorb "abc", and a literal '*' in the text is matched by the mask's star.
  const struct {
    const char *text, *mask;
    bool match;
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols", "*101*", true},
      {"HTTP/1.1 101 Switching Protocols", "http/*", true},
      {"HTTP/1.1 200 OK", "*101*", false},
      {"abc", "abc", true},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"", "", true},
      {"", "*", true},
      {"", "?", false},
      {"a", "", false},
      {"abcbc", "*bc", true},
      {"abcbd", "*bc", false},
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*iss*ipi", false},
      {"a*b", "a*b", true},
      {"\xC3\xA9t\xC3\xA9", "?t?", true},  // é is one code unit
      {"\xF0\x9F\x98\x80", "?", false},    // outside the BMP: two code units
      {"\xF0\x9F\x98\x80", "??", true},
      {"x\xF0\x9F\x98\x80y", "x*Y", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesWildcard(c.text, c.mask), c.match) << c.text << " ~ " << c.mask;
}

TEST(zelStrings, MatchesWildcardIsNotExponential) {
  // A backtracking matcher needs about C(4000, 12) steps for this.
  const std::string text(4000, 'a');
  // The twelve a's always match but the final 'b' never does, so only a matcher that avoids trying
  // every split answers quickly. The second call adds the 'b' so the same mask succeeds.
  EXPECT_FALSE(MatchesWildcard(text, "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(MatchesWildcard(text + "b", "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
}

TEST(zelStrings, NewGUIDTextIsRandomVersion4) {
  // Each result is 32 upper-case hex digits without dashes. Index 12 is the version digit 4 and
  // index 16 the variant digit 8, 9, A or B, the first digits of the third and fourth groups in
  // dashed form. Two calls must differ.
  const std::string a = NewGUIDText(), b = NewGUIDText();
  for (const std::string& g : {a, b}) {
    ASSERT_EQ(g.size(), 32u);
    EXPECT_EQ(g.find_first_not_of("0123456789ABCDEF"), std::string::npos) << g;
    EXPECT_EQ(g[12], '4') << g;
    EXPECT_NE(std::string("89AB").find(g[16]), std::string::npos) << g;
  }
  EXPECT_NE(a, b);
}

// ---- TzelDelimitedStringList

TEST(zelDelimitedStringList, SplitsOnlyAtTheDelimiter) {
  // Items keep everything between delimiters, blanks and tabs included. Empty text gives no items,
  // and each delimiter adds one item, so ",," gives three empty ones. A quoted item loses its
  // quotes, a doubled quote becomes one, text after the closing quote is appended, and an unclosed
  // quote runs to the end.
  const struct {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"a, b", {"a", " b"}},
      {"a,\tb ,c", {"a", "\tb ", "c"}},
      {"", {}},
      {"a", {"a"}},
      {"a,", {"a", ""}},
      {",a", {"", "a"}},
      {",,", {"", "", ""}},
      {"\"x,y\",z", {"x,y", "z"}},
      {"\"say \"\"hi\"\"\",b", {"say \"hi\"", "b"}},
      {"\"q\"tail,b", {"qtail", "b"}},
      {"\"open,b", {"open,b"}},
      {"a b", {"a b"}},
  };
  // One list is reused, so each SetDelimitedText must discard the previous items.
  TzelDelimitedStringList list;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    list.SetDelimitedText(c.text);
    EXPECT_EQ(list.Items(), c.items);
  }
}

// Only items holding the delimiter or a quote are quoted, with inner quotes doubled. Blanks and
// empty items are written bare, and reading the joined text back gives the same items.
TEST(zelDelimitedStringList, JoinsQuotingWhatNeedsItAndRoundTrips) {
  TzelDelimitedStringList list;
  list.Add("plain");
  list.Add(" spaced ");
  list.Add("with,comma");
  list.Add("with\"quote");
  list.Add("");
  const std::string text = list.DelimitedText();
  EXPECT_EQ(text, "plain, spaced ,\"with,comma\",\"with\"\"quote\",");
  TzelDelimitedStringList copy;
  copy.SetDelimitedText(text);
  EXPECT_EQ(copy.Items(), list.Items());
}

TEST(zelDelimitedStringList, IndexOfIgnoresCaseAndDelimiterIsSettable) {
  // The constructor argument replaces the comma as delimiter. IndexOf ignores case but compares
  // otherwise exactly, returning -1 when absent.
  TzelDelimitedStringList list(';');
  list.SetDelimitedText("permessage-deflate; client_max_window_bits;X");
  ASSERT_EQ(list.Count(), 3u);
  EXPECT_EQ(list[1], " client_max_window_bits");
  EXPECT_EQ(list.IndexOf("PERMESSAGE-DEFLATE"), 0);
  EXPECT_EQ(list.IndexOf("x"), 2);
  EXPECT_EQ(list.IndexOf("client_max_window_bits"), -1);  // items are not trimmed
  // Delete then Insert at 0 swaps the first item. The text is joined with ';' and no added blanks,
  // and deleting index 3 of a 3-item list throws.
  list.Delete(0);
  list.Insert(0, "a");
  EXPECT_EQ(list.DelimitedText(), "a; client_max_window_bits;X");
  EXPECT_THROW(list.Delete(3), EzelException);
}

// ---- URLs

TEST(zelURL, ParseURL) {
  // Path defaults to "/". Params stops before '#', and a '?' ends the host even without a path.
  // IPv6 brackets are removed while the zone text stays as written, user info is what precedes
  // '@', and a missing scheme leaves Protocol empty.
  const struct {
    const char* url;
    TzelURL parts;  // Protocol, UserInfo, Host, Port, Path, Params
  } cases[] = {
      {"wss://ws.kraken.com", {"wss", "", "ws.kraken.com", "", "/", ""}},
      {"wss://ws.kraken.com/", {"wss", "", "ws.kraken.com", "", "/", ""}},
      {"https://api.kraken.com:443/0/public/Time",
       {"https", "", "api.kraken.com", "443", "/0/public/Time", ""}},
      {"http://host:8080/a/b.html?x=1&y=2#top", {"http", "", "host", "8080", "/a/b.html", "x=1&y=2"}},
      {"ws://host?token=a/b", {"ws", "", "host", "", "/", "token=a/b"}},
      {"ws://[::1]:8080/ws", {"ws", "", "::1", "8080", "/ws", ""}},
      {"wss://[fe80::1%25eth0]/", {"wss", "", "fe80::1%25eth0", "", "/", ""}},
      {"ws://user:pw@127.0.0.1:9001/p", {"ws", "user:pw", "127.0.0.1", "9001", "/p", ""}},
      {"localhost:80/x", {"", "", "localhost", "80", "/x", ""}},
      {"", {"", "", "", "", "/", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const TzelURL r = ParseURL(c.url);
    EXPECT_EQ(r.Protocol, c.parts.Protocol);
    EXPECT_EQ(r.UserInfo, c.parts.UserInfo);
    EXPECT_EQ(r.Host, c.parts.Host);
    EXPECT_EQ(r.Port, c.parts.Port);
    EXPECT_EQ(r.Path, c.parts.Path);
    EXPECT_EQ(r.Params, c.parts.Params);
  }
}

// ---- Time

TEST(zelTime, UnixTextOfUTCDateTimes) {
  // Seconds are rounded toward negative infinity: 23:59:59.999 on the last day of 1969 is -0.001 s
  // and prints "-1", not "0". Year 1 gives -62135596800, beyond 32 bits.
  const struct {
    TzelDateTime dt;
    const char* unix;
  } cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0}, "0"},
      {{1969, 12, 31, 23, 59, 59, 0}, "-1"},
      {{1969, 12, 31, 23, 59, 59, 999}, "-1"},
      {{2000, 3, 1, 0, 0, 0, 0}, "951868800"},
      {{2021, 3, 23, 9, 39, 36, 594}, "1616492376"},
      {{1, 1, 1, 0, 0, 0, 0}, "-62135596800"},
  };
  for (const auto& c : cases) {
    // true makes DateTimeToUnixText read the date-time as UTC.
    EXPECT_EQ(DateTimeToUnixText(c.dt, true), c.unix) << c.unix;
  }
  using namespace std::chrono;
  EXPECT_EQ(DateTimeToUnixText(system_clock::time_point(seconds(1616492376))), "1616492376");
  // -1500 ms rounds down to "-2" by the same floor rule.
  EXPECT_EQ(DateTimeToUnixText(system_clock::time_point(milliseconds(-1500))), "-2");
}

TEST(zelTime, UnixTextOfLocalDateTimeAppliesTheTimeZone) {
  // TZ is saved so it can be restored. In POSIX TZ syntax "XST-2" means local time is UTC plus two
  // hours, so local 02:00 on 1970-01-01 is epoch 0 and 01:59:59 is -1.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "XST-2", 1);  // two hours east of UTC, no DST
  ::tzset();
  const std::string local = DateTimeToUnixText(TzelDateTime{1970, 1, 1, 2, 0, 0, 0}, false);
  const std::string before = DateTimeToUnixText(TzelDateTime{1970, 1, 1, 1, 59, 59, 0}, false);
  // Both results are taken before TZ is restored and checked afterwards, so the rest of the run
  // sees the original zone whatever the outcome.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(local, "0");
  EXPECT_EQ(before, "-1");
}

TEST(zelTime, MillisecondsCountFromDayOne) {
  // Counting makes 0001-01-01 00:00 equal to 86400000, one day after zero. 1970-01-01 is then
  // 62135596800 s plus that day, in ms, and 12:34:56.789 adds 45296789. The leap day 2000-02-29
  // lasts one full day, and the last millisecond of 9999 still fits in 64 bits.
  EXPECT_EQ(DateTimeToMilliseconds({1970, 1, 1, 0, 0, 0, 0}), 62135683200000);
  EXPECT_EQ(DateTimeToMilliseconds({1, 1, 1, 0, 0, 0, 0}), 86400000);
  EXPECT_EQ(DateTimeToMilliseconds({1, 1, 1, 12, 34, 56, 789}), 86400000 + 45296789);
  EXPECT_EQ(
      DateTimeToMilliseconds({2000, 2, 29, 0, 0, 0, 0}) - DateTimeToMilliseconds({2000, 2, 28, 0, 0, 0, 0}),
      86400000);
  EXPECT_EQ(DateTimeToMilliseconds({9999, 12, 31, 23, 59, 59, 999}), 315537983999999);
}

TEST(zelTime, ImpossibleDateTimesThrow) {
  // Each field is one step outside its range: 29 February in the non-leap 2021, month 13, day 0,
  // hour 24, minute 60, 1000 ms, year 0. Both conversions reject them.
  const TzelDateTime bad[] = {{2021, 2, 29, 0, 0, 0, 0}, {2021, 13, 1, 0, 0, 0, 0},
                              {2021, 1, 0, 0, 0, 0, 0},  {2021, 1, 1, 24, 0, 0, 0},
                              {2021, 1, 1, 0, 60, 0, 0}, {2021, 1, 1, 0, 0, 0, 1000},
                              {0, 1, 1, 0, 0, 0, 0}};
  for (const auto& dt : bad) {
    EXPECT_THROW(DateTimeToMilliseconds(dt), EzelConvertError) << dt.Year << "-" << dt.Month << "-" << dt.Day;
    EXPECT_THROW(DateTimeToUnixText(dt, true), EzelConvertError);
  }
}

TEST(zelTime, DateTimeFromTimePoint) {
  using namespace std::chrono;
  // 1616492376594 ms splits into 1616492376 s and 594 ms. -1 ms falls on the last millisecond of
  // 1969, not on the epoch day.
  EXPECT_EQ(DateTimeFromTimePoint(system_clock::time_point(milliseconds(1616492376594))),
            (TzelDateTime{2021, 3, 23, 9, 39, 36, 594}));
  EXPECT_EQ(DateTimeFromTimePoint(system_clock::time_point(milliseconds(-1))),
            (TzelDateTime{1969, 12, 31, 23, 59, 59, 999}));
}

TEST(zelTime, TicksAreMonotonicMilliseconds) {
  // Ticks count the steady clock's milliseconds: bracketed by readings of
  // that clock, the ticks between two points agree with it to the
  // millisecond, whatever the machine's load.
  using std::chrono::steady_clock;
  // Readings are taken in the order outer0, t0, inner0 and inner1, t1, outer1, so the tick
  // interval contains the inner one and lies within the outer one. The +1 allows for both tick
  // readings being cut to whole milliseconds.
  const auto outer0 = steady_clock::now();
  const std::int64_t t0 = GetTicks();
  const auto inner0 = steady_clock::now();
  // A busy wait on the same steady clock makes sure at least 20 ms pass, which a sleep could only
  // promise by its own clock.
  while (steady_clock::now() - inner0 < std::chrono::milliseconds(20)) {
  }
  const auto inner1 = steady_clock::now();
  const std::int64_t t1 = GetTicks();
  const auto outer1 = steady_clock::now();
  const auto ms = [](steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  EXPECT_GE(TicksBetween(t0, t1), ms(inner1 - inner0));
  EXPECT_LE(TicksBetween(t0, t1), ms(outer1 - outer0) + 1);
  EXPECT_GE(TicksBetween(t0, t1), 20);
  // TicksBetween is antisymmetric, so swapping its arguments negates the result.
  EXPECT_EQ(TicksBetween(t1, t0), -TicksBetween(t0, t1));
}

}  // namespace
}  // namespace zel
