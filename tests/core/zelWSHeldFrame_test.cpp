// Held frames: Feed with aHold leaves a large single-frame message in the
// caller's buffer until it is whole, then delivers it from there (no copy).
// Everything the normal path must reject or stream is never held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/zelFrameBytes.h"
#include "zel/core/zelWSFrameReader.h"
#include "zel/core/zelWSMessageReader.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One frame: first byte b0, payload of n bytes 'a', 'b', ... (masked with a
// fixed key when asked).
Bytes Frame(std::uint8_t b0, std::size_t n, bool aMasked = false) {
  static const std::uint8_t kKey[4] = {1, 2, 3, 4};
  std::string payload(n, '\0');
  for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
  return zelFrameBytes(b0, payload, aMasked ? kKey : nullptr);
}

struct TFrameLog : IzelWSFrameSink {
  int Begins = 0, Ends = 0;
  std::vector<std::pair<const std::uint8_t*, std::size_t>> Pieces;
  TzelWSError Error = TzelWSError::wsNone;
  bool OnFrameBegin(const TzelWSFrameHeader&) override { return ++Begins, true; }
  bool OnFramePayload(const std::uint8_t* aData, std::size_t aSize) override {
    Pieces.emplace_back(aData, aSize);
    return true;
  }
  bool OnFrameEnd() override { return ++Ends, true; }
  void OnFrameError(TzelWSError aError) override { Error = aError; }
};

TzelWSFrameReaderOptions HoldOptions() {
  TzelWSFrameReaderOptions o;
  o.HoldBinary = 1 << 20;
  o.HoldText = 1 << 20;
  o.HoldMinimum = 1000;
  o.MaxMessageSize = 4 << 20;
  return o;
}

TEST(HeldFrame, WaitsForTheWholeFrameThenDeliversItInPlace) {
  const Bytes frame = Frame(0x82, 300000);  // 10-byte header
  TFrameLog log;
  TzelWSFrameReader reader(log, HoldOptions());
  // Header and part of the payload: nothing consumed, nothing reported.
  for (std::size_t part : {std::size_t{10}, std::size_t{4000}, frame.size() - 1}) {
    EXPECT_EQ(reader.Feed(frame.data(), part, true), 0u) << part;
    EXPECT_TRUE(reader.Holding());
    EXPECT_EQ(reader.HeldFrameSize(), frame.size());
  }
  EXPECT_EQ(log.Begins, 0);
  // Whole: one piece, pointing into the caller's buffer.
  EXPECT_EQ(reader.Feed(frame.data(), frame.size(), true), frame.size());
  EXPECT_FALSE(reader.Holding());
  EXPECT_EQ(reader.HeldFrameSize(), 0u);
  ASSERT_EQ(log.Pieces.size(), 1u);
  EXPECT_EQ(log.Pieces[0].first, frame.data() + 10);
  EXPECT_EQ(log.Pieces[0].second, 300000u);
  EXPECT_EQ(log.Ends, 1);
}

TEST(HeldFrame, CompleteFramesBeforeAHeldOneAreConsumed) {
  const Bytes small = Frame(0x81, 5);
  const Bytes big = Frame(0x82, 5000);
  Bytes input = small;
  input.insert(input.end(), big.begin(), big.begin() + 100);
  TFrameLog log;
  TzelWSFrameReader reader(log, HoldOptions());
  EXPECT_EQ(reader.Feed(input.data(), input.size(), true), small.size());
  EXPECT_TRUE(reader.Holding());
  EXPECT_EQ(reader.HeldFrameSize(), big.size());
  EXPECT_EQ(log.Ends, 1);
}

TEST(HeldFrame, FeedingWithoutHoldTakesAHeldFramePieceByPiece) {
  const Bytes frame = Frame(0x82, 5000);
  TFrameLog log;
  TzelWSFrameReader reader(log, HoldOptions());
  EXPECT_EQ(reader.Feed(frame.data(), 3000, true), 0u);
  EXPECT_EQ(reader.Feed(frame.data(), 3000, false), 3000u);
  EXPECT_FALSE(reader.Holding());
  // Mid-frame now: the rest is taken as it comes, even with aHold.
  EXPECT_EQ(reader.Feed(frame.data() + 3000, 1000, true), 1000u);
  EXPECT_EQ(reader.Feed(frame.data() + 4000, frame.size() - 4000, true), frame.size() - 4000);
  EXPECT_EQ(log.Ends, 1);
  std::size_t total = 0;
  for (const auto& p : log.Pieces) total += p.second;
  EXPECT_EQ(total, 5000u);
}

TEST(HeldFrame, NeverHeld) {
  struct TCase {
    const char* Name;
    Bytes Input;
    TzelWSFrameReaderOptions Options;
    TzelWSError Error;  // wsNone: the partial frame is consumed as usual
  };
  TzelWSFrameReaderOptions noText = HoldOptions();
  noText.HoldText = 0;
  TzelWSFrameReaderOptions small = HoldOptions();
  small.HoldBinary = 4000;
  TzelWSFrameReaderOptions limit = HoldOptions();
  limit.MaxMessageSize = 4000;
  Bytes open = Frame(0x02, 10);  // FIN clear: a message stays open
  const Bytes cont = Frame(0x80, 5000);
  open.insert(open.end(), cont.begin(), cont.begin() + 100);
  const std::vector<TCase> cases = {
      {"masked", Frame(0x82, 5000, true), HoldOptions(), TzelWSError::wsNone},
      {"FIN clear", Frame(0x02, 5000), HoldOptions(), TzelWSError::wsNone},
      {"continuation of an open message", open, HoldOptions(), TzelWSError::wsNone},
      {"text without HoldText", Frame(0x81, 5000), noText, TzelWSError::wsNone},
      {"above the hold limit", Frame(0x82, 5000), small, TzelWSError::wsNone},
      {"below the hold minimum", Frame(0x82, 500), HoldOptions(), TzelWSError::wsNone},
      {"too big: fails at once", Frame(0x82, 5000), limit, TzelWSError::wsMessageTooBig},
      {"reserved bit: fails at once", Frame(0xC2, 5000), HoldOptions(), TzelWSError::wsReservedBits},
  };
  for (const TCase& c : cases) {
    TFrameLog log;
    TzelWSFrameReader reader(log, c.Options);
    const std::size_t part = c.Input.size() - 50;
    const std::size_t used = reader.Feed(c.Input.data(), part, true);
    EXPECT_FALSE(reader.Holding()) << c.Name;
    EXPECT_EQ(log.Error, c.Error) << c.Name;
    if (c.Error == TzelWSError::wsNone) {
      EXPECT_EQ(used, part) << c.Name;
    }
  }
}

struct TRecordLog : IzelWSMessageSink {
  std::vector<TzelWSRecord> Records;
  bool OnWSRecord(const TzelWSRecord& aRecord) override {
    Records.push_back(aRecord);
    return true;
  }
};

// The message reader holds large single-frame messages with its defaults,
// except text that it checks for UTF-8 as it arrives.
TEST(HeldFrame, MessageReaderDeliversALargeMessageFromTheCallersBuffer) {
  for (const bool validate : {false, true}) {
    for (const std::uint8_t b0 : {std::uint8_t{0x82}, std::uint8_t{0x81}}) {
      const Bytes frame = Frame(b0, 512 * 1024);
      TRecordLog log;
      TzelWSMessageReaderOptions o;
      o.ValidateUTF8 = validate;
      TzelWSMessageReader reader(log, o);
      const bool held = !(validate && b0 == 0x81);
      const std::size_t used = reader.Feed(frame.data(), 100000, true);
      EXPECT_EQ(reader.Holding(), held);
      EXPECT_EQ(used, held ? 0u : 100000u);
      reader.Feed(frame.data() + used, frame.size() - used, true);
      ASSERT_EQ(log.Records.size(), 1u);
      EXPECT_EQ(log.Records[0].Kind, rkMessage);
      EXPECT_EQ(log.Records[0].Size, 512u * 1024);
      EXPECT_EQ(log.Records[0].Data[0], 'a');
      if (held) {
        EXPECT_EQ(log.Records[0].Data, frame.data() + 10);
      }
    }
  }
}

}  // namespace
}  // namespace zel
