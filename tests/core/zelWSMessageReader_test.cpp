// Frame reader and message assembly, driven by byte fixtures. Every fixture
// is fed whole, split in two at every offset, and one byte at a time; all
// feeds must give the same records.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/zelFrameBytes.h"
#include "zel/core/zelWSMessageReader.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One server frame. Unmasked unless a key is given.
Bytes Frame(std::uint8_t b0, const std::string& payload, const std::uint8_t* key = nullptr) {
  // With no key the frame is built unmasked; passing kKey gives the masked form of the same
  // payload, which the masked fixtures use.
  return zelFrameBytes(b0, payload, key);
}

// Concatenates the parts in order, so one input can hold several frames and the reader must find
// each boundary itself; an empty list gives an empty input.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Builds hand-written byte sequences, such as headers with length encodings the frame builder
// would not produce; the cast keeps only the low 8 bits of each int, so 0x137 becomes 0x37.
Bytes Raw(std::initializer_list<int> bytes) {
  Bytes b;
  for (int v : bytes) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

// Builds a close payload: the code as two big-endian bytes followed by the reason. For 1001 that
// is 0x03, 0xE9, then the reason text; codes above 65535 lose their high bits, and code 0 gives
// two zero bytes.
std::string Close(int code, const std::string& reason = "") {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return p + reason;
}

// Renders bytes so expected records can be written as plain strings: printable ASCII passes
// through, while control bytes, bytes from 0x7F up and the backslash itself become \xNN with two
// uppercase hex digits, so a literal backslash never looks like an escape.
std::string Escape(const std::uint8_t* p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\') {
      s += static_cast<char>(p[i]);
    } else {
      // Four characters for \xNN plus the terminator; snprintf bounded by sizeof buf cannot write
      // past it.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", p[i]);
      s += buf;
    }
  }
  return s;
}

// Records as one line of text each, so a fixture states them plainly.
class TzelRecordLog : public IzelWSMessageSink {
 public:
  std::vector<std::string> Lines;
  // Data pointer of each record, kept in the same order as Lines, so a test can check whether a
  // record points into the caller's input or into the reader's own buffer.
  std::vector<const std::uint8_t*> Pointers;
  // Returns true for every record, so this log never stops the reader; only a refusing sink or a
  // close or error stops it.
  bool OnWSRecord(const TzelWSRecord& r) override {
    std::string s;
    const std::string data = "'" + Escape(r.Data, r.Size) + "'";
    // Appends " z" only for records flagged as compressed, which the compressed-flag fixtures
    // read.
    const std::string z = r.Compressed ? " z" : "";
    switch (r.Kind) {
      case rkMessage:
        s = std::string("msg ") + OpcodeName(r.OpCode) + " " + data + z;
        break;
      case rkFragment:
        // Continuation true prints "more", meaning later fragments follow; false prints "last" for
        // the final fragment.
        s = std::string("frag ") + OpcodeName(r.OpCode) + " " + data + (r.Continuation ? " more" : " last") +
            z;
        break;
      case rkPing:
        s = "ping " + data;
        break;
      case rkPong:
        s = "pong " + data;
        break;
      case rkClose:
        // CloseCode is the code the reader reports and PeerCloseCode the one the peer sent; an
        // empty close payload shows as peer 0 in the fixtures.
        s = "close " + std::to_string(r.CloseCode) + " peer " + std::to_string(r.PeerCloseCode) + " " + data;
        break;
      case rkError:
        s = "error " + std::to_string(r.CloseCode) + " " + WSErrorText(r.Error);
        // The peer code is added only when nonzero, so an error that did not come from a close
        // frame ends with the error text.
        if (r.PeerCloseCode) s += " peer " + std::to_string(r.PeerCloseCode);
        break;
    }
    Lines.push_back(s);
    Pointers.push_back(r.Data);
    return true;
  }
};

using Lines = std::vector<std::string>;

// Feeds aInput in the given pieces; stops feeding once the reader stopped.
Lines Feed(const Bytes& aInput, const std::vector<std::size_t>& aCuts,
           const TzelWSMessageReaderOptions& aOptions) {
  TzelRecordLog log;
  TzelWSMessageReader reader(log, aOptions);
  std::size_t pos = 0;
  // The input size is appended as a last cut, so the final piece always runs to the end; with no
  // cuts the input is fed whole in one call.
  std::vector<std::size_t> cuts = aCuts;
  cuts.push_back(aInput.size());
  for (std::size_t cut : cuts) {
    // A cut behind the current position is skipped rather than fed with a wrapped-around size; a
    // cut equal to pos still feeds zero bytes.
    if (cut < pos) continue;
    const std::size_t used = reader.Feed(aInput.data() + pos, cut - pos);
    // The reader may leave bytes only when it has stopped, after an error, a close or a sink
    // refusing a record; any other shortfall fails the test, and the loop ends since pos would no
    // longer match what was consumed.
    if (used != cut - pos) {
      EXPECT_TRUE(reader.Stopped()) << "bytes left although the reader did not stop";
      break;
    }
    pos = cut;
  }
  if (reader.Stopped()) {
    // A stopped reader must take nothing more, so feeding the whole input again has to consume
    // zero bytes.
    EXPECT_EQ(reader.Feed(aInput.data(), aInput.size()), 0u);
  }
  return log.Lines;
}

// Whole, split at every offset, one byte at a time: all the same.
void ExpectAllSplits(const std::string& aName, const Bytes& aInput, const Lines& aExpected,
                     const TzelWSMessageReaderOptions& aOptions = {}) {
  SCOPED_TRACE(aName);
  EXPECT_EQ(Feed(aInput, {}, aOptions), aExpected) << "fed whole";
  // Long payloads: every offset in the headers and around the ends, a stride
  // in between, which keeps the run linear in the input.
  const std::size_t n = aInput.size();
  // Offsets 1 to 63 and the last 64 bytes step by one, the middle by 997. For a 70010-byte input
  // the cuts run 1 to 64, then 1061, 2058 and so on until cut + 64 exceeds n, then single steps to
  // n - 1. ASSERT returns from this function at the first failing split, so one fault does not
  // report thousands of failures.
  for (std::size_t cut = 1; cut < n; cut += (cut < 64 || cut + 64 > n) ? 1 : 997)
    ASSERT_EQ(Feed(aInput, {cut}, aOptions), aExpected) << "split at " << cut;
  std::vector<std::size_t> each;
  // Cuts at every offset from 1 to n - 1 make each fed piece exactly one byte long.
  for (std::size_t i = 1; i < n; ++i) each.push_back(i);
  EXPECT_EQ(Feed(aInput, each, aOptions), aExpected) << "one byte at a time";
}

// A name for the trace, the raw input, and the record lines every feed pattern must produce.
struct TFixture {
  const char* Name;
  Bytes Input;
  Lines Expected;
};

// Masking key shared by the masked fixtures; its four bytes are the same as the key bytes in the
// hand-written masked text frame below.
const std::uint8_t kKey[4] = {0x37, 0xFA, 0x21, 0x3D};

TEST(TzelWSMessageReader, FramingRules) {
  // One byte more than the largest payload a control frame may carry, as the expected error of the
  // ping fixture states.
  const std::string p126(126, 'p');
  const std::vector<TFixture> fixtures = {
      {"single text frame", Frame(0x81, "Hello"), {"msg text 'Hello'"}},
      {"empty text message", Frame(0x81, ""), {"msg text ''"}},
      {"binary with 16-bit length",
       Frame(0x82, std::string(300, 'b')),
       {"msg binary '" + std::string(300, 'b') + "'"}},
      {"binary with 64-bit length",
       Frame(0x82, std::string(70000, 'c')),
       {"msg binary '" + std::string(70000, 'c') + "'"}},
      {"masked server frame is unmasked (RFC 6455 5.7 example)",
       Raw({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}),
       {"msg text 'Hello'"}},
      {"two messages in one read",
       Cat({Frame(0x81, "a"), Frame(0x82, "b")}),
       {"msg text 'a'", "msg binary 'b'"}},
      {"three fragments joined",
       Cat({Frame(0x01, "Hel"), Frame(0x00, "lo "), Frame(0x80, "you")}),
       {"msg text 'Hello you'"}},
      {"masked fragments joined",
       Cat({Frame(0x02, "abcde", kKey), Frame(0x80, "fghij", kKey)}),
       {"msg binary 'abcdefghij'"}},
      {"ping between fragments is answered at once",
       Cat({Frame(0x01, "Hel"), Frame(0x89, "abc"), Frame(0x80, "lo")}),
       {"ping 'abc'", "msg text 'Hello'"}},
      {"unsolicited pong", Frame(0x8A, "x"), {"pong 'x'"}},
      {"control frame with 125 bytes",
       Frame(0x89, std::string(125, 'q')),
       {"ping '" + std::string(125, 'q') + "'"}},
      {"truncated frame reports nothing", Bytes{0x81, 0x05, 'H', 'e'}, {}},
      {"reserved opcode 3", Frame(0x83, "x"), {"error 1002 Invalid Control OptCode"}},
      {"reserved opcode 0xB", Frame(0x8B, ""), {"error 1002 Invalid Control OptCode"}},
      {"reserved opcode after a good frame",
       Cat({Frame(0x81, "ok"), Frame(0x87, "")}),
       {"msg text 'ok'", "error 1002 Invalid Control OptCode"}},
      {"RSV1 without extension",
       Frame(0xC1, "x"),
       {"error 1002 Invalid value of RSV while no Extension Negotiated"}},
      {"RSV3 on ping", Frame(0x99, ""), {"error 1002 Invalid value of RSV while no Extension Negotiated"}},
      {"RSV2 on continuation frame",
       Cat({Frame(0x01, "a"), Frame(0xA0, "b")}),
       {"error 1002 Invalid value of RSV while no Extension Negotiated"}},
      {"fragmented ping", Frame(0x09, "x"), {"error 1002 Control Message must not be fragmented"}},
      {"ping with 126 bytes",
       Frame(0x89, p126),
       {"error 1002 Control frames are only allowed to have payload up to and including 125 octets"}},
      {"close with 64-bit length encoding",
       Raw({0x88, 0x7F, 0, 0, 0, 0, 0, 0, 0, 2, 0x03, 0xE8}),
       {"error 1002 Control frames are only allowed to have payload up to and including 125 octets"}},
      {"continuation with no message open",
       Frame(0x80, "x"),
       {"error 1002 Unfragmented message after continuation frame with FIN"}},
      {"continuation after a finished message",
       Cat({Frame(0x81, "a"), Frame(0x80, "b")}),
       {"msg text 'a'", "error 1002 Unfragmented message after continuation frame with FIN"}},
      {"text while a message is open",
       Cat({Frame(0x01, "a"), Frame(0x81, "b")}),
       {"error 1002 OpCode error, received opText after Continuation not finished"}},
      {"binary while a message is open",
       Cat({Frame(0x02, "a"), Frame(0x82, "b")}),
       {"error 1002 OpCode error, received opBinary after Continuation not finished"}},
      {"text after a control frame while a message is open",
       Cat({Frame(0x01, "a"), Frame(0x89, ""), Frame(0x81, "b")}),
       {"ping ''", "error 1002 OpCode error, received opText after Continuation not finished"}},
      {"64-bit length with the top bit set (2^63)",
       Raw({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}),
       {"error 1002 Invalid frame payload length"}},
      {"64-bit length above the maximum message size",
       Raw({0x82, 0x7F, 0, 0, 0, 1, 0, 0, 0, 0}),
       {"error 1009 Message too big"}},
      {"nothing is delivered after an error",
       Cat({Frame(0x83, ""), Frame(0x81, "late")}),
       {"error 1002 Invalid Control OptCode"}},
  };
  // Every fixture runs whole, split at each offset and byte by byte, with the reader's default
  // options.
  for (const auto& f : fixtures) ExpectAllSplits(f.Name, f.Input, f.Expected);
}

// The reader always reports its own code 1000 and, separately, the code the peer sent; a one-byte
// payload cannot hold a code, and a code followed by a reason passes without a range check.
TEST(TzelWSMessageReader, CloseFrames) {
  const std::vector<TFixture> fixtures = {
      {"empty close", Frame(0x88, ""), {"close 1000 peer 0 ''"}},
      {"close 1000", Frame(0x88, Close(1000)), {"close 1000 peer 1000 ''"}},
      {"close 1001 with reason", Frame(0x88, Close(1001, "bye")), {"close 1000 peer 1001 'bye'"}},
      {"masked close", Frame(0x88, Close(1003, "r"), kKey), {"close 1000 peer 1003 'r'"}},
      {"nothing is read after a close",
       Cat({Frame(0x88, Close(1000)), Frame(0x81, "late")}),
       {"close 1000 peer 1000 ''"}},
      {"one-byte close payload", Frame(0x88, "\x03"), {"error 1002 Invalid Payload length for close code"}},
      {"code with a reason is not range-checked",
       Frame(0x88, Close(1005, "x")),
       {"close 1000 peer 1005 'x'"}},
  };
  for (const auto& f : fixtures) ExpectAllSplits(f.Name, f.Input, f.Expected);

  // Close codes a peer may send (RFC 6455 7.4.1 and the IANA registry,
  // which added 1012-1014) and those it may not.
  for (int code :
       {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 3999, 4000, 4999}) {
    // Each allowed code must give a normal close that reports the peer's code.
    ExpectAllSplits("valid code " + std::to_string(code), Frame(0x88, Close(code)),
                    {"close 1000 peer " + std::to_string(code) + " ''"});
  }
  // Each rejected code must fail with 1002; for code 0 the line has no peer part because the log
  // omits a zero peer code.
  for (int code : {0, 1, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
    ExpectAllSplits(
        "invalid code " + std::to_string(code), Frame(0x88, Close(code)),
        {"error 1002 Invalid close code" + (code ? " peer " + std::to_string(code) : std::string())});
  }
}

// One input, three text fragments with a ping after the first, shows each mode: frgOnlyBuffer
// reports only the joined message, frgAll each fragment with the data so far and then the message,
// frgOnlyFragmented each fragment's own bytes and no message. The ping is reported where it
// arrives in every mode.
TEST(TzelWSMessageReader, FragmentDeliveryModes) {
  const Bytes three = Cat({Frame(0x01, "Hel"), Frame(0x89, "p"), Frame(0x00, "lo "), Frame(0x80, "you")});
  TzelWSMessageReaderOptions o;
  o.FragmentedMessages = frgOnlyBuffer;
  ExpectAllSplits("frgOnlyBuffer", three, {"ping 'p'", "msg text 'Hello you'"}, o);
  o.FragmentedMessages = frgAll;
  ExpectAllSplits("frgAll: each fragment with the data so far, then the message", three,
                  {"frag text 'Hel' more", "ping 'p'", "frag text 'Hello ' more",
                   "frag text 'Hello you' last", "msg text 'Hello you'"},
                  o);
  o.FragmentedMessages = frgOnlyFragmented;
  ExpectAllSplits("frgOnlyFragmented: one fragment at a time, no message", three,
                  {"frag text 'Hel' more", "ping 'p'", "frag text 'lo ' more", "frag text 'you' last"}, o);
  ExpectAllSplits("frgOnlyFragmented: a single frame is one last fragment", Frame(0x82, "ab"),
                  {"frag binary 'ab' last"}, o);
  o.FragmentedMessages = frgAll;
  ExpectAllSplits("frgAll: single frame", Frame(0x81, "ab"), {"frag text 'ab' last", "msg text 'ab'"}, o);
}

// With MaxMessageSize 10 a 10-byte frame passes and 11 bytes fail with 1009; fragments are summed,
// so 6 + 5 = 11 fails, but two separate messages of 6 and 5 bytes both pass.
TEST(TzelWSMessageReader, MaximumMessageSize) {
  TzelWSMessageReaderOptions o;
  o.MaxMessageSize = 10;
  ExpectAllSplits("frame at the limit", Frame(0x82, std::string(10, 'a')), {"msg binary 'aaaaaaaaaa'"}, o);
  ExpectAllSplits("frame above the limit", Frame(0x82, std::string(11, 'a')), {"error 1009 Message too big"},
                  o);
  ExpectAllSplits("fragments adding up above the limit", Cat({Frame(0x02, "123456"), Frame(0x80, "78901")}),
                  {"error 1009 Message too big"}, o);
  ExpectAllSplits("the limit applies per message", Cat({Frame(0x82, "123456"), Frame(0x82, "78901")}),
                  {"msg binary '123456'", "msg binary '78901'"}, o);
  // In this mode only one frame is buffered at a time, so the same 6 + 5 fragments are delivered
  // instead of failing.
  o.FragmentedMessages = frgOnlyFragmented;
  ExpectAllSplits("frgOnlyFragmented buffers one frame, so the limit is per frame",
                  Cat({Frame(0x02, "123456"), Frame(0x80, "78901")}),
                  {"frag binary '123456' more", "frag binary '78901' last"}, o);
}

TEST(TzelWSMessageReader, CompressedFlagBelongsToTheMessage) {
  TzelWSMessageReaderOptions o;
  // AllowedRsv admits RSV1 only on the first frame of a data message; the flag follows that
  // message, so a ping between its fragments does not clear it and a later message without RSV1 is
  // not marked.
  o.AllowedRsv = 0x40;  // permessage-deflate negotiated
  ExpectAllSplits("a ping between compressed fragments leaves the flag",
                  Cat({Frame(0x41, "ab"), Frame(0x89, "p"), Frame(0x80, "cd")}),
                  {"ping 'p'", "msg text 'abcd' z"}, o);
  ExpectAllSplits("uncompressed message after a compressed one", Cat({Frame(0xC1, "ab"), Frame(0x81, "cd")}),
                  {"msg text 'ab' z", "msg text 'cd'"}, o);
  ExpectAllSplits("RSV1 on a control frame still fails", Frame(0xC9, ""),
                  {"error 1002 Invalid value of RSV while no Extension Negotiated"}, o);
  ExpectAllSplits("RSV1 on a continuation frame still fails", Cat({Frame(0x41, "a"), Frame(0xC0, "b")}),
                  {"error 1002 Invalid value of RSV while no Extension Negotiated"}, o);
}

// Text is checked as it streams: a code point split across fragments passes, one cut off by the
// end of the message fails, and a bad fragment fails before the remaining fragments arrive.
TEST(TzelWSMessageReader, UTF8Validation) {
  TzelWSMessageReaderOptions on;
  on.ValidateUTF8 = true;
  const Lines bad = {"error 1007 Invalid UTF8 message"};
  ExpectAllSplits("encoded surrogate", Frame(0x81, "a\xED\xA0\x80z"), bad, on);
  ExpectAllSplits("a lone F4 at the end is cut off, hence invalid", Frame(0x81, "ab\xF4"), bad, on);
  ExpectAllSplits("message ending inside a code point", Cat({Frame(0x01, "a\xE2\x82"), Frame(0x80, "")}), bad,
                  on);
  ExpectAllSplits("code point split across fragments",
                  Cat({Frame(0x01, "\xCE\xBA\xE1"), Frame(0x00, "\xBD"), Frame(0x80, "\xB9")}),
                  {"msg text '\\xCE\\xBA\\xE1\\xBD\\xB9'"}, on);
  ExpectAllSplits("non-characters are well-formed", Frame(0x81, "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"),
                  {"msg text '\\xEF\\xBF\\xBF\\xF4\\x8F\\xBF\\xBF'"}, on);
  ExpectAllSplits("binary is not checked", Frame(0x82, "\xFF"), {"msg binary '\\xFF'"}, on);
  ExpectAllSplits("invalid close reason", Frame(0x88, Close(1000, "\xC0\xAF")),
                  {"error 1007 Invalid UTF8 message peer 1000"}, on);
  ExpectAllSplits("fails at the bad fragment, before the message ends",
                  Cat({Frame(0x01, "ok"), Frame(0x00, "\xF5"), Frame(0x80, "never")}), bad, on);
  // Default options deliver text and close reasons without checking their bytes.
  TzelWSMessageReaderOptions off;
  ExpectAllSplits("without validation bad bytes are delivered", Frame(0x81, "\xED\xA0\x80"),
                  {"msg text '\\xED\\xA0\\x80'"}, off);
  ExpectAllSplits("without validation a bad close reason is delivered", Frame(0x88, Close(1000, "\xFF")),
                  {"close 1000 peer 1000 '\\xFF'"}, off);
}

// An invalid byte at every position of a fragmented text message fails the
// connection, and the fragments before it are still delivered.
TEST(TzelWSMessageReader, InvalidUTF8AtEveryPosition) {
  // A mix of one- to four-byte UTF-8 sequences, so the bad byte lands on lead and continuation
  // bytes alike.
  const std::string good = "h\xC3\xA9llo w\xE2\x82\xACrld \xF0\x9F\x98\x80!";
  TzelWSMessageReaderOptions o;
  o.ValidateUTF8 = true;
  o.FragmentedMessages = frgOnlyFragmented;
  // Frames hold 5 bytes each, so a bad byte at pos lies in fragment pos / 5; the fragments before
  // it are delivered and then the error, giving pos / 5 + 1 lines. For pos 12 that is fragments 0
  // and 1, then the error: 3 lines.
  for (std::size_t pos = 0; pos < good.size(); ++pos) {
    std::string text = good;
    text[pos] = '\xFF';
    Bytes input;
    for (std::size_t off = 0; off < text.size(); off += 5) {
      // Only the frame holding the final bytes sets FIN; the first frame carries the text opcode
      // and the rest are continuations.
      const bool last = off + 5 >= text.size();
      Bytes f =
          Frame(static_cast<std::uint8_t>((off == 0 ? 0x01 : 0x00) | (last ? 0x80 : 0)), text.substr(off, 5));
      input.insert(input.end(), f.begin(), f.end());
    }
    const Lines got = Feed(input, {}, o);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "error 1007 Invalid UTF8 message") << "bad byte at " << pos;
    EXPECT_EQ(got.size(), pos / 5 + 1) << "fragments before the bad one are delivered, none after";
  }
}

// With DemandMasked set an unmasked frame fails with 1002, while a masked one is unmasked and
// delivered.
TEST(TzelWSMessageReader, ServerRoleDemandsMasking) {
  TzelWSMessageReaderOptions o;
  o.DemandMasked = true;
  ExpectAllSplits("unmasked frame", Frame(0x81, "x"), {"error 1002 Message is not masked"}, o);
  ExpectAllSplits("masked frame", Frame(0x81, "x", kKey), {"msg text 'x'"}, o);
}

// A payload spread over many reads arrives once and unmasked correctly across
// chunk borders, including the masked path through the scratch buffer.
TEST(TzelWSMessageReader, LargeMaskedPayloadInChunks) {
  std::string payload(200000, '\0');
  // Bytes change from one position to the next, so unmasking with the key shifted by even one byte
  // at a chunk border would alter the output.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + 7);
  const Bytes input = Frame(0x82, payload, kKey);
  // Sizes 1, 7 and 65537 are not multiples of the 4-byte key, so the key position must carry
  // across reads mid-key.
  for (std::size_t chunk : {1u, 7u, 4096u, 16384u, 65537u}) {
    std::vector<std::size_t> cuts;
    for (std::size_t c = chunk; c < input.size(); c += chunk) cuts.push_back(c);
    const Lines got = Feed(input, cuts, {});
    ASSERT_EQ(got.size(), 1u) << chunk;
    EXPECT_EQ(got[0], "msg binary '" +
                          Escape(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()) + "'")
        << chunk;
  }
}

// A single-frame message that lies whole in the input is delivered from the
// input itself; a fragmented one from the reader's buffer.
TEST(TzelWSMessageReader, SingleFrameMessageIsNotCopied) {
  // The first frame has a 2-byte header and no mask, so its payload starts at input.data() + 2 and
  // its record must point there; the fragmented message is joined elsewhere, so its pointer lies
  // outside the input.
  const Bytes input = Cat({Frame(0x81, "direct"), Frame(0x01, "a"), Frame(0x80, "b")});
  TzelRecordLog log;
  TzelWSMessageReader reader(log);
  EXPECT_EQ(reader.Feed(input.data(), input.size()), input.size());
  ASSERT_EQ(log.Lines, (Lines{"msg text 'direct'", "msg text 'ab'"}));
  EXPECT_EQ(log.Pointers[0], input.data() + 2);
  EXPECT_TRUE(log.Pointers[1] < input.data() || log.Pointers[1] >= input.data() + input.size());
}

// A sink may stop the reader at a record; the bytes after that frame are
// left unconsumed.
TEST(TzelWSMessageReader, SinkStopsAtFrameBoundary) {
  struct TStopAfterFirst : IzelWSMessageSink {
    int Count = 0;
    // Count < 1 is false from the first record on, so the sink refuses the first message and the
    // reader stops there.
    bool OnWSRecord(const TzelWSRecord&) override { return ++Count < 1; }
  } sink;
  TzelWSMessageReader reader(sink);
  const Bytes input = Cat({Frame(0x81, "one"), Frame(0x81, "two")});
  // Each frame is 5 bytes, a 2-byte header plus three letters, so exactly the first frame is
  // consumed and the second is left in the input.
  EXPECT_EQ(reader.Feed(input.data(), input.size()), 5u);
  EXPECT_TRUE(reader.Stopped());
  EXPECT_EQ(sink.Count, 1);
}

}  // namespace
}  // namespace zel
