// The Kraken spot order book keeper: reading book messages, applying
// snapshots and updates, and Kraken's CRC32 checksum on its published
// example.
#include "zel/services/zelKrakenWSBook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel {
namespace {

// Kraken's published example: ten asks from 0.05005 up and ten bids from
// 0.05000 down, each with volume 0.00000500.
const char* const kExampleAsks[] = {"0.05005", "0.05010", "0.05015", "0.05020", "0.05025",
                                    "0.05030", "0.05035", "0.05040", "0.05045", "0.05050"};
const char* const kExampleBids[] = {"0.05000", "0.04995", "0.04990", "0.04980", "0.04975",
                                    "0.04970", "0.04965", "0.04960", "0.04955", "0.04950"};
// The checksum input for the example book: each level gives its price and then its volume as
// digits, with the dot and leading zeros dropped, the ten asks best first and then the ten bids
// best first. So the ask 0.05005 with volume 0.00000500 becomes 5005500.
constexpr const char* kExampleText =
    "50055005010500501550050205005025500503050050355005040500504550050505005000500499550049905004980500497550"
    "049"
    "705004965500496050049555004950500";
constexpr std::uint32_t kExampleCRC = 974947235;

// Builds a JSON array with one level per price, each as three quoted texts: price, the fixed
// volume and a timestamp. For example, the price 0.05005 gives
// [["0.05005","0.00000500","1534614057.321597"]].
std::string Levels(const char* const* aPrices, std::size_t aCount) {
  std::string out = "[";
  for (std::size_t i = 0; i < aCount; ++i) {
    if (i) out += ',';
    out += std::string("[\"") + aPrices[i] + "\",\"0.00000500\",\"1534614057.321597\"]";
  }
  return out + "]";
}

// The example as a snapshot of a book-10 channel, listed in reverse so that
// the keeper's own ordering is exercised.
std::string ExampleSnapshot() {
  // Copies the asks worst first while the bids stay best first, so only the ask side depends on
  // the keeper to sort.
  std::vector<const char*> asks(std::rbegin(kExampleAsks), std::rend(kExampleAsks));
  // The "as" and "bs" keys mark the message as a snapshot; 336 is the channel id, followed by the
  // channel name and the pair.
  return "[336,{\"as\":" + Levels(asks.data(), asks.size()) + ",\"bs\":" + Levels(kExampleBids, 10) +
         "},\"book-10\",\"XBT/USD\"]";
}

// Parses and then applies one message. A parse failure is recorded with its text, but EXPECT does
// not stop the test, so the default-constructed message is still applied.
TzelKrakenBookResult ApplyText(TzelKrakenBook& aBook, const std::string& aText) {
  TzelKrakenBookMessage message;
  EXPECT_TRUE(ParseKrakenBookMessage(aText, message)) << aText;
  return aBook.Apply(message);
}

TEST(KrakenBook, PublishedExampleGivesThePublishedTextAndChecksum) {
  // Checks the CRC routine on the expected text alone first, so a failure here points at the CRC
  // rather than at the book's text.
  EXPECT_EQ(KrakenCRC32(kExampleText), kExampleCRC);
  TzelKrakenBook book(10);
  ASSERT_EQ(ApplyText(book, ExampleSnapshot()), kbrApplied);
  // The asks arrived worst first, so matching the published text shows the keeper put them back in
  // order.
  EXPECT_EQ(book.ChecksumText(), kExampleText);
  EXPECT_EQ(book.Checksum(), kExampleCRC);
  EXPECT_EQ(book.Asks().front().Price, "0.05005");
  EXPECT_EQ(book.Bids().front().Price, "0.05000");

  // The same snapshot carrying the checksum verifies it; a wrong one is a
  // mismatch that tells both values.
  std::string withChecksum = ExampleSnapshot();
  // Puts a "c" member just before the closing brace of the levels object, the place a checksum has
  // in a book message.
  withChecksum.insert(withChecksum.find("},\"book-10\""), ",\"c\":\"974947235\"");
  EXPECT_EQ(ApplyText(book, withChecksum), kbrChecksumOK);
  std::string wrong = ExampleSnapshot();
  wrong.insert(wrong.find("},\"book-10\""), ",\"c\":\"974947236\"");
  // On a mismatch the book keeps the message's value as the expected checksum and its own CRC as
  // the computed one.
  EXPECT_EQ(ApplyText(book, wrong), kbrChecksumMismatch);
  EXPECT_EQ(book.ExpectedChecksum(), 974947236u);
  EXPECT_EQ(book.ComputedChecksum(), kExampleCRC);
  // Both messages that carried a checksum count as verified, whether it matched or not; only the
  // wrong one counts as a mismatch.
  EXPECT_EQ(book.ChecksumsVerified(), 2u);
  EXPECT_EQ(book.Mismatches(), 1u);
}

TEST(KrakenBook, UpdatesInsertReplaceDeleteAndKeepTheDepth) {
  struct TCase {
    const char* Name;
    std::string Update;
    std::vector<std::string> Asks, Bids;  // "price volume", best first
  };
  const std::string snapshot =
      R"([1,{"as":[["5541.30000","2.50700000","1"],["5541.80000","0.33000000","1"],["5542.70000","0.64700000","1"]],)"
      R"("bs":[["5541.20000","1.52900000","1"],["5539.90000","0.30000000","1"],["5539.50000","5.00000000","1"]]},)"
      R"("book-3","XBT/USD"])";
  // Each case starts from the same three-level snapshot, so one update's effect is checked in
  // isolation. The expected lists are price and volume texts exactly as they should be stored,
  // best first.
  const std::vector<TCase> cases = {
      {"volume replaced",
       R"([1,{"a":[["5541.80000","1.00000000","2"]]},"book-3","XBT/USD"])",
       {"5541.30000 2.50700000", "5541.80000 1.00000000", "5542.70000 0.64700000"},
       {"5541.20000 1.52900000", "5539.90000 0.30000000", "5539.50000 5.00000000"}},
      {"volume zero deletes, republished level fills in",
       R"([1,{"b":[["5539.90000","0.00000000","2"],["5539.00000","0.40000000","2","r"]]},"book-3","XBT/USD"])",
       {"5541.30000 2.50700000", "5541.80000 0.33000000", "5542.70000 0.64700000"},
       {"5541.20000 1.52900000", "5539.50000 5.00000000", "5539.00000 0.40000000"}},
      {"a better level pushes the worst out of the depth",
       R"([1,{"a":[["5541.00000","0.10000000","2"]]},{"b":[["5541.25000","0.20000000","2"]]},"book-3","XBT/USD"])",
       {"5541.00000 0.10000000", "5541.30000 2.50700000", "5541.80000 0.33000000"},
       {"5541.25000 0.20000000", "5541.20000 1.52900000", "5539.90000 0.30000000"}},
      {"deleting an absent level changes nothing",
       R"([1,{"a":[["6000.00000","0.00000000","2"]]},"book-3","XBT/USD"])",
       {"5541.30000 2.50700000", "5541.80000 0.33000000", "5542.70000 0.64700000"},
       {"5541.20000 1.52900000", "5539.90000 0.30000000", "5539.50000 5.00000000"}},
      {"prices compare by value, not by text",
       R"([1,{"a":[["5541.5","0.1","2"]]},"book-3","XBT/USD"])",
       {"5541.30000 2.50700000", "5541.5 0.1", "5541.80000 0.33000000"},
       {"5541.20000 1.52900000", "5539.90000 0.30000000", "5539.50000 5.00000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The depth is read from the channel name, here 3, so each side is cut to three levels as the
    // cases expect.
    TzelKrakenBook book(KrakenBookDepth("book-3"));
    ASSERT_EQ(ApplyText(book, snapshot), kbrApplied);
    ASSERT_EQ(ApplyText(book, c.Update), kbrApplied);
    std::vector<std::string> asks, bids;
    for (const auto& l : book.Asks()) asks.push_back(l.Price + " " + l.Volume);
    for (const auto& l : book.Bids()) bids.push_back(l.Price + " " + l.Volume);
    EXPECT_EQ(asks, c.Asks);
    EXPECT_EQ(bids, c.Bids);
  }
}

TEST(KrakenBook, UpdatesBeforeASnapshotAndAfterAResetAreIgnored) {
  TzelKrakenBook book(10);
  const std::string update = R"([1,{"a":[["1.0","1.0","1"]]},"book-10","XBT/USD"])";
  // An update with no snapshot before it is refused rather than starting a partial book.
  EXPECT_EQ(ApplyText(book, update), kbrNoSnapshot);
  ASSERT_EQ(ApplyText(book, ExampleSnapshot()), kbrApplied);
  EXPECT_TRUE(book.Valid());
  book.Reset();
  EXPECT_FALSE(book.Valid());
  // After Reset, updates are refused again until a new snapshot arrives.
  EXPECT_EQ(ApplyText(book, update), kbrNoSnapshot);
  EXPECT_TRUE(book.Asks().empty());
  // Across the whole sequence, with two updates refused, the count shows one applied message.
  EXPECT_EQ(book.UpdatesApplied(), 1u);
}

TEST(KrakenBook, AnUnreadablePriceInvalidatesTheBook) {
  TzelKrakenBook book(10);
  ASSERT_EQ(ApplyText(book, ExampleSnapshot()), kbrApplied);
  // Eleven decimals do not fit the exact price key.
  EXPECT_EQ(ApplyText(book, R"([1,{"a":[["0.12345678901","1","1"]]},"book-10","XBT/USD"])"), kbrInvalid);
  // The unreadable level makes the whole book invalid, not just the ask side.
  EXPECT_FALSE(book.Valid());
}

TEST(KrakenBook, ReadsTheChannelShapesAndRefusesOthers) {
  TzelKrakenBookMessage m;
  // An update may carry asks and bids in two separate objects; here the checksum comes as a string
  // in the second one.
  ASSERT_TRUE(ParseKrakenBookMessage(
      R"([1234,{"a":[["5541.30000","2.50700000","1534614248.456738"]]},{"b":[["5541.20000","1.52900000","1534614248.765567","r"]],"c":"974942666"},"book-10","XBT/USD"])",
      m));
  EXPECT_FALSE(m.Snapshot);
  EXPECT_EQ(m.ChannelName, "book-10");
  EXPECT_EQ(m.Pair, "XBT/USD");
  ASSERT_EQ(m.Asks.size(), 1u);
  ASSERT_EQ(m.Bids.size(), 1u);
  EXPECT_FALSE(m.Asks[0].Republish);
  // A fourth element "r" marks a republished level; a level with only three elements has the flag
  // clear.
  EXPECT_TRUE(m.Bids[0].Republish);
  EXPECT_TRUE(m.HasChecksum);
  EXPECT_EQ(m.Checksum, 974942666u);
  // The depth is the number after "book-"; a bare "book" gives 0.
  EXPECT_EQ(KrakenBookDepth("book-1000"), 1000);
  EXPECT_EQ(KrakenBookDepth("book"), 0);

  // Each text must be refused. m still holds the parse above, so only the return value shows the
  // refusal.
  const char* const refused[] = {
      R"([0,{"a":["5525.40000",1,"1.000"]},"ticker","XBT/USD"])",                 // ticker
      R"({"event":"heartbeat"})",                                                 // control message
      R"([1,{"as":[["1.0","1.0","1"]],"b":[["1.0","1.0","1"]]},"book-10","X"])",  // snapshot and update keys
      R"([1,{"a":[["1.0",1.0,"1"]]},"book-10","X"])",                             // volume not text
      R"([1,{"a":[["-1.0","1.0","1"]]},"book-10","X"])",                          // negative price
      R"([1,{"a":[["1e3","1.0","1"]]},"book-10","X"])",                           // exponent
      R"([1,{"a":[["1.0"]]},"book-10","X"])",                                     // level too short
      R"([1,{"a":[["1.0","1.0","1"]],"c":"4294967296"},"book-10","X"])",          // checksum above 32 bits
      R"([1,{"a":[["1.0","1.0","1"]],"c":974942666},"book-10","X"])",             // checksum not text
      R"([1,{"a":[["1.0","1.0","1"]]},"book-10"])",                               // no pair
      R"([1,{"a":[["1.0","1.0","1"]]},"book-10","X")",                            // cut short
      R"([1,{},"book-10","X"])",                                                  // no levels at all
      "",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseKrakenBookMessage(text, m));
  }
}

}  // namespace
}  // namespace zel
