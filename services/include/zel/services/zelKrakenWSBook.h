// The order book of Kraken's spot "book" channel, kept from its snapshot and
// updates, with Kraken's CRC32 book checksum.
//
// Pure code: text in, book out; no sockets, threads or clocks.
//
// A book message is channel data of the form
//   [channelID, {"as":[...],"bs":[...]}, "book-10", "XBT/USD"]          snapshot
//   [channelID, {"a":[...]}, "book-10", "XBT/USD"]                       update
//   [channelID, {"a":[...]}, {"b":[...],"c":"974942666"}, "book-10", "XBT/USD"]
// where a level is [price, volume, timestamp] with an optional fourth "r"
// (republished). ParseKrakenBookMessage reads one into views of the text
// (no copy, no allocation once the message object has grown); a
// TzelKrakenBook applies it:
// - a snapshot replaces both sides;
// - an update level with volume zero deletes the level of that price, any
//   other volume replaces or inserts it; a republished level is applied the
//   same way;
// - each side is then cut to the book's depth;
// - when the message carries "c", the checksum of the top ten asks
//   (ascending) and top ten bids (descending) is compared with it: for each
//   level its price and then its volume, with the "." removed and leading
//   zeros stripped, concatenated, CRC32 of that text.
// Prices are ordered by value (read exactly as decimals, never through a
// floating-point number); the level keeps the texts as received, which the
// checksum needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

/// One book message read by ParseKrakenBookMessage; views point into the
/// text it was read from.
struct TzelKrakenBookMessage {
  struct TLevel {
    std::string_view Price;
    std::string_view Volume;
    bool Republish = false;
  };
  std::string_view ChannelName;  ///< "book-10", "book-25"...
  std::string_view Pair;         ///< "XBT/USD"
  bool Snapshot = false;         ///< "as" / "bs" (else "a" / "b")
  std::vector<TLevel> Asks, Bids;
  bool HasChecksum = false;
  std::uint32_t Checksum = 0;

  void Clear() noexcept;
};

/// Reads a book channel message. False when aText is not one (another
/// channel, a control message) or is malformed: a level that is not an
/// array of at least two texts, a price or volume that is not a plain
/// non-negative decimal, a checksum that is not an unsigned 32-bit decimal,
/// snapshot and update keys mixed, no "book..." channel name and pair.
bool ParseKrakenBookMessage(std::string_view aText, TzelKrakenBookMessage& aOut);

/// The depth of a book channel name: "book-25" gives 25; 0 when the name
/// carries none.
int KrakenBookDepth(std::string_view aChannelName) noexcept;

/// Kraken's CRC32 of a checksum text (the zlib / IEEE polynomial).
std::uint32_t KrakenCRC32(std::string_view aText) noexcept;

/// A price level as kept: its value for ordering and its texts.
struct TzelKrakenBookLevel {
  std::int64_t Key = 0;  ///< price in units of 10^-10
  std::string Price;
  std::string Volume;
};

/// The result of applying one message.
enum TzelKrakenBookResult {
  kbrApplied,           ///< applied; no checksum carried
  kbrChecksumOK,        ///< applied and the checksum matched
  kbrChecksumMismatch,  ///< applied and the checksum did not match
  kbrNoSnapshot,        ///< an update before any snapshot: ignored
  kbrInvalid,           ///< a level's price or volume could not be read: the book is now invalid
};

/// One pair's book. Not synchronised: one thread at a time.
class TzelKrakenBook {
 public:
  /// aDepth: levels kept per side (the subscription's depth; 10 when 0 or
  /// less).
  explicit TzelKrakenBook(int aDepth = 10);

  int Depth() const noexcept { return FDepth; }
  /// Asks by ascending price, bids by descending price.
  const std::vector<TzelKrakenBookLevel>& Asks() const noexcept { return FAsks; }
  const std::vector<TzelKrakenBookLevel>& Bids() const noexcept { return FBids; }
  /// A snapshot has been applied and nothing has invalidated the book.
  bool Valid() const noexcept { return FValid; }
  /// Forgets every level; updates are ignored until the next snapshot.
  void Reset() noexcept;

  /// Applies a message read by ParseKrakenBookMessage. On a mismatch the
  /// book stays as computed (a caller resubscribes and Resets it);
  /// ExpectedChecksum / ComputedChecksum tell the two values.
  TzelKrakenBookResult Apply(const TzelKrakenBookMessage& aMessage);

  /// The checksum of the book as it stands.
  std::uint32_t Checksum() const;
  /// The text the checksum is computed over.
  std::string ChecksumText() const;

  std::uint32_t ExpectedChecksum() const noexcept { return FExpected; }
  std::uint32_t ComputedChecksum() const noexcept { return FComputed; }

  // Counters since construction.
  std::uint64_t UpdatesApplied() const noexcept { return FUpdates; }
  std::uint64_t ChecksumsVerified() const noexcept { return FVerified; }
  std::uint64_t Mismatches() const noexcept { return FMismatches; }

 private:
  bool ApplyLevel(std::vector<TzelKrakenBookLevel>& aSide, bool aAscending,
                  const TzelKrakenBookMessage::TLevel& aLevel);
  void AppendChecksumText(std::string& aOut) const;

  int FDepth;
  bool FValid = false;
  std::vector<TzelKrakenBookLevel> FAsks, FBids;
  mutable std::string FScratch;  // checksum text, reused
  std::uint32_t FExpected = 0, FComputed = 0;
  std::uint64_t FUpdates = 0, FVerified = 0, FMismatches = 0;
};

}  // namespace zel
