// Frame writer: golden bytes with a fixed key, fragmentation and streaming,
// control frames, a round trip through the reader, and fresh keys from the
// production random source.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "zel/core/zelWSErrors.h"
#include "zel/core/zelWSFrameWriter.h"
#include "zel/core/zelWSMessageReader.h"

namespace zel {
namespace {

// Hands out the same key for every frame.
class TzelFixedRandom : public IzelRandomSource {
 public:
  explicit TzelFixedRandom(std::vector<std::uint8_t> aKey) : FKey(std::move(aKey)) {}
  // Repeats the key cyclically, so a 4-byte request gets exactly the key and a longer one gets the
  // key repeated.
  void Fill(std::uint8_t* aData, std::size_t aSize) override {
    for (std::size_t i = 0; i < aSize; ++i) aData[i] = FKey[i % FKey.size()];
  }

 private:
  std::vector<std::uint8_t> FKey;
};

const std::uint8_t* U8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// A parsed frame's first byte, its header length including any mask key, and its payload length.
struct TFrameInfo {
  std::uint8_t B0;
  std::size_t HeaderSize;
  std::size_t PayloadSize;
};

// Splits written bytes back into frames (masked, as a client writes them).
std::vector<TFrameInfo> Frames(const TBytes& aOut) {
  std::vector<TFrameInfo> v;
  std::size_t p = 0;
  while (p < aOut.size()) {
    // The low 7 bits of the second byte; 126 and 127 announce a 16-bit or 64-bit big-endian length
    // that follows.
    const std::uint8_t len7 = aOut[p + 1] & 0x7F;
    std::size_t len = len7, hdr = 2;
    if (len7 == 126) {
      len = (std::size_t{aOut[p + 2]} << 8) | aOut[p + 3];
      hdr = 4;
    } else if (len7 == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | aOut[p + 2 + i];
      hdr = 10;
    }
    // The mask bit adds the 4 key bytes to the header; the payload is skipped, not unmasked.
    if (aOut[p + 1] & 0x80) hdr += 4;
    v.push_back({aOut[p], hdr, len});
    p += hdr + len;
  }
  // A mismatch means the last frame's length ran past the end of the buffer.
  EXPECT_EQ(p, aOut.size());
  return v;
}

TEST(TzelWSFrameWriter, GoldenBytesWithFixedKey) {
  TzelFixedRandom key({0x37, 0xFA, 0x21, 0x3D});
  TzelWSFrameWriter w(&key);
  TBytes out;
  const std::string hello = "Hello";
  w.AppendFrame(out, opText, true, U8(hello), hello.size());
  // RFC 6455 5.7: a masked "Hello".
  EXPECT_EQ(out, (TBytes{0x81, 0x85, 0x37, 0xFA, 0x21, 0x3D, 0x7F, 0x9F, 0x4D, 0x51, 0x58}));

  out.clear();
  w.AppendFrame(out, opText, true, nullptr, 0);
  EXPECT_EQ(out, (TBytes{0x81, 0x80, 0x37, 0xFA, 0x21, 0x3D})) << "empty text: length 0 and a key";

  out.clear();
  w.AppendClose(out, 1000);
  // Close code 1000 is 0x03E8 in network order, and each byte is XORed with the matching key byte.
  EXPECT_EQ(out, (TBytes{0x88, 0x82, 0x37, 0xFA, 0x21, 0x3D, 0x03 ^ 0x37, 0xE8 ^ 0xFA}));

  out.clear();
  // Only the first 2 bytes of hello are sent.
  TzelWSFrameWriter server(&key, false);
  server.AppendFrame(out, opBinary, false, U8(hello), 2, 0x40);
  EXPECT_EQ(out, (TBytes{0x42, 0x02, 'H', 'e'})) << "unmasked, FIN clear, RSV1";
}

TEST(TzelWSFrameWriter, LengthEncodings) {
  TzelFixedRandom key({1, 2, 3, 4});
  TzelWSFrameWriter w(&key);
  struct {
    std::size_t Size;
    std::size_t HeaderSize;
    std::uint8_t Len7;
  } rows[] = {{0, 6, 0}, {125, 6, 125}, {126, 8, 126}, {65535, 8, 126}, {65536, 14, 127}, {1 << 20, 14, 127}};
  for (const auto& r : rows) {
    const std::string payload(r.Size, 'x');
    TBytes out;
    w.AppendFrame(out, opBinary, true, U8(payload), payload.size());
    ASSERT_EQ(out.size(), r.HeaderSize + r.Size) << r.Size;
    // FrameSize must predict exactly what AppendFrame writes.
    EXPECT_EQ(out.size(), TzelWSFrameWriter::FrameSize(r.Size, true));
    EXPECT_EQ(out[1], 0x80 | r.Len7) << r.Size;
    const auto f = Frames(out);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].PayloadSize, r.Size);
  }
}

TEST(TzelWSFrameWriter, FragmentsAndStreaming) {
  TzelFixedRandom key({9, 8, 7, 6});
  TzelWSFrameWriter w(&key);
  const std::string text = "0123456789";
  struct TRow {
    const char* Name;
    TwsStreaming Streaming;
    std::size_t FragmentSize;
    std::vector<std::uint8_t> B0s;  // first byte of each frame
    std::vector<std::size_t> Sizes;
  };
  // B0s combine FIN (0x80) and the opcode: 0x81 is a whole text frame, 0x01 a first text fragment,
  // 0x00 a continuation and 0x80 a final continuation. A fragment size of 0, or one equal to the
  // length, gives a single frame.
  const std::vector<TRow> rows = {
      {"whole message", stmNone, 0, {0x81}, {10}},
      {"fits in one fragment", stmNone, 10, {0x81}, {10}},
      {"cut in 4, 4, 2", stmNone, 4, {0x01, 0x00, 0x80}, {4, 4, 2}},
      {"first piece, fits", stmFirst, 0, {0x01}, {10}},
      {"first piece, cut: FIN stays clear", stmFirst, 4, {0x01, 0x00, 0x00}, {4, 4, 2}},
      {"middle piece", stmContinue, 0, {0x00}, {10}},
      {"middle piece, cut", stmContinue, 4, {0x00, 0x00, 0x00}, {4, 4, 2}},
      {"last piece", stmLast, 0, {0x80}, {10}},
      {"last piece, cut", stmLast, 4, {0x00, 0x00, 0x80}, {4, 4, 2}},
      {"continue and last", stmContinueAndLast, 0, {0x80}, {10}},
      {"continue and last, cut", stmContinueAndLast, 4, {0x00, 0x00, 0x80}, {4, 4, 2}},
  };
  for (const auto& r : rows) {
    TBytes out;
    w.AppendMessage(out, opText, U8(text), text.size(), r.FragmentSize, r.Streaming);
    const auto frames = Frames(out);
    ASSERT_EQ(frames.size(), r.B0s.size()) << r.Name;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].B0, r.B0s[i]) << r.Name << " frame " << i;
      EXPECT_EQ(frames[i].PayloadSize, r.Sizes[i]) << r.Name << " frame " << i;
    }
  }
  TBytes out;
  w.AppendMessage(out, opBinary, U8(text), text.size(), 4, stmNone, 0x40);
  const auto frames = Frames(out);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].B0, 0x42) << "RSV1 on the first frame only";
  EXPECT_EQ(frames[1].B0, 0x00);
  EXPECT_EQ(frames[2].B0, 0x80);
}

TEST(TzelWSFrameWriter, ControlFrames) {
  TzelFixedRandom key({0, 0, 0, 0});  // a zero key leaves the payload readable
  TzelWSFrameWriter w(&key);
  TBytes out;
  // 125 is the largest allowed control payload, so 126 must throw.
  const std::string p125(125, 'p'), p126(126, 'p');
  w.AppendControl(out, opPing, U8(p125), p125.size());
  EXPECT_EQ(out.size(), 6u + 125u);
  try {
    w.AppendControl(out, opPong, U8(p126), p126.size());
    FAIL() << "a 126-byte pong was written";
  } catch (const EzelWSException& e) {
    EXPECT_EQ(e.Error(), TzelWSError::wsControlTooLong);
    EXPECT_STREQ(e.what(), "Control frames are only allowed to have payload up to and including 125 octets");
  }

  // The reason is cut to 123 bytes, never inside a UTF-8 character.
  std::string reason(122, 'r');
  // 122 + 3 bytes exceed the 123 reason bytes left after the 2-byte code, so the whole character
  // is dropped rather than split, leaving 122.
  reason += "\xE2\x82\xAC";  // a 3-byte character across the limit
  out.clear();
  w.AppendClose(out, 1001, reason);
  ASSERT_EQ(out.size(), 6u + 2 + 122);
  EXPECT_EQ(out[0], 0x88);
  // Bytes 6 and 7 hold 1001 as 0x03E9, big-endian.
  EXPECT_EQ(out[6], 0x03);
  EXPECT_EQ(out[7], 0xE9);

  out.clear();
  w.AppendClose(out, 0);
  EXPECT_EQ(out, (TBytes{0x88, 0x80, 0, 0, 0, 0})) << "no code: empty close payload";
}

// What the client writes, a server-role reader reads back unchanged.
TEST(TzelWSFrameWriter, RoundTripThroughReader) {
  // Records each message as its opcode name and text, in delivery order.
  struct TCollect : IzelWSMessageSink {
    std::vector<std::string> Got;
    bool OnWSRecord(const TzelWSRecord& r) override {
      Got.push_back(std::string(OpcodeName(r.OpCode)) + ":" + std::string(r.Text()));
      return true;
    }
  } sink;
  TzelWSMessageReaderOptions o;
  // A server-role reader demands masked frames, and the default writer masks them.
  o.DemandMasked = true;
  TzelWSMessageReader reader(sink, o);
  TzelWSFrameWriter w;
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  TBytes out;
  // 777-byte fragments split the 100000-byte text into 129 frames: 128 full ones and a last one of
  // 544 bytes.
  w.AppendMessage(out, opText, U8(big), big.size(), 777);
  // A ping sent after the complete message, carrying the first 3 bytes of big, "abc".
  w.AppendControl(out, opPing, U8(big), 3);
  // 70000 bytes with no fragment size make one frame in the 64-bit length form.
  w.AppendMessage(out, opBinary, U8(big), 70000);
  ASSERT_EQ(reader.Feed(out.data(), out.size()), out.size());
  ASSERT_EQ(sink.Got.size(), 3u);
  EXPECT_EQ(sink.Got[0], "text:" + big);
  EXPECT_EQ(sink.Got[1], "ping:abc");
  EXPECT_EQ(sink.Got[2], "binary:" + big.substr(0, 70000));
}

// The production source gives every frame a key of its own.
TEST(TzelWSFrameWriter, ProductionKeysDifferPerFrame) {
  TzelWSFrameWriter w;
  std::set<std::vector<std::uint8_t>> keys;
  const int frames = 2000;
  for (int i = 0; i < frames; ++i) {
    TBytes out;
    w.AppendFrame(out, opText, true, nullptr, 0);
    // Bytes 2 to 5 of an empty masked frame are its mask key.
    keys.insert(std::vector<std::uint8_t>(out.begin() + 2, out.begin() + 6));
  }
  // 2000 draws from 2^32 collide with probability below 0.05%; a fixed or
  // repeating key gives 1 or a handful.
  EXPECT_GE(keys.size(), static_cast<std::size_t>(frames - 1));
}

}  // namespace
}  // namespace zel
