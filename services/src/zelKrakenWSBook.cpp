/*
 * Parses the order-book messages of a Kraken WebSocket book channel and keeps a local copy of the
 * book they describe. ParseKrakenBookMessage reads one message with TBookScanner into a
 * TzelKrakenBookMessage whose level prices and volumes are views into the message text, so that
 * text must outlive the message until Apply has copied them. TzelKrakenBook::Apply needs a
 * snapshot before any update. It merges levels into an ask side sorted low to high and a bid side
 * sorted high to low, and trims both to the depth. It then compares the message's checksum with a
 * CRC32 of the top ten levels of each side.
 */
#include "zel/services/zelKrakenWSBook.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace zel {

namespace {

// A forward-only reader of exactly the JSON this channel sends. Strings are
// returned as their raw text between the quotes (escapes left as they are);
// nesting is limited so that hostile input cannot exhaust the stack.
class TBookScanner {
 public:
  explicit TBookScanner(std::string_view aText) noexcept
      : FPos(aText.data()), FEnd(aText.data() + aText.size()) {}

  void Blanks() noexcept {
    while (FPos < FEnd && (*FPos == ' ' || *FPos == '\t' || *FPos == '\n' || *FPos == '\r')) ++FPos;
  }
  bool Take(char aChar) noexcept {
    Blanks();
    if (FPos < FEnd && *FPos == aChar) {
      ++FPos;
      return true;
    }
    return false;
  }
  bool Peek(char aChar) noexcept {
    Blanks();
    return FPos < FEnd && *FPos == aChar;
  }
  // Returns the raw text between the quotes. A backslash makes the next character part of the
  // string, so an escaped quote does not end it, and a backslash as the last character fails.
  bool String(std::string_view& aOut) noexcept {
    Blanks();
    if (FPos >= FEnd || *FPos != '"') return false;
    const char* start = ++FPos;
    while (FPos < FEnd && *FPos != '"') {
      if (*FPos == '\\' && ++FPos >= FEnd) return false;
      ++FPos;
    }
    if (FPos >= FEnd) return false;
    aOut = std::string_view(start, static_cast<std::size_t>(FPos - start));
    ++FPos;
    return true;
  }
  // Skips any one value.
  bool Skip(int aDepth) noexcept {
    // aDepth counts the enclosing containers; refusing anything past kMaxDepth bounds the
    // recursion.
    Blanks();
    if (FPos >= FEnd) return false;
    const char c = *FPos;
    if (c == '"') {
      std::string_view ignored;
      return String(ignored);
    }
    if (c == '{' || c == '[') {
      if (aDepth >= kMaxDepth) return false;
      const char close = c == '{' ? '}' : ']';
      ++FPos;
      // An empty container closes at once; otherwise members are read until no comma follows, and
      // the matching close must come next.
      if (Take(close)) return true;
      for (;;) {
        if (c == '{') {
          std::string_view key;
          if (!String(key) || !Take(':')) return false;
        }
        if (!Skip(aDepth + 1)) return false;
        if (Take(',')) continue;
        return Take(close);
      }
    }
    // Anything else is taken as a bare scalar such as a number, true, false or null: a non-empty
    // run of letters, digits, signs and dots whose spelling is not checked.
    const char* start = FPos;
    while (FPos < FEnd && ((*FPos >= '0' && *FPos <= '9') || (*FPos >= 'a' && *FPos <= 'z') ||
                           (*FPos >= 'A' && *FPos <= 'Z') || *FPos == '-' || *FPos == '+' || *FPos == '.'))
      ++FPos;
    return FPos > start;
  }

 private:
  static constexpr int kMaxDepth = 32;
  const char* FPos;
  const char* const FEnd;
};

// A plain non-negative decimal: digits, optionally "." and digits.
bool IsDecimal(std::string_view aText) noexcept {
  bool digit = false, point = false;
  for (char c : aText) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

// True for text made only of zeros and dots, such as "0.00000000". ParseLevels passes only text
// IsDecimal accepted, so no empty string reaches here from it.
bool IsZero(std::string_view aText) noexcept {
  for (char c : aText)
    if (c != '0' && c != '.') return false;
  return true;
}

constexpr int kKeyDecimals = 10;
constexpr std::int64_t kKeyScale = 10'000'000'000;

// The price in units of 10^-10; false when it has more than ten decimals or
// does not fit.
bool PriceKey(std::string_view aText, std::int64_t& aKey) noexcept {
  // Assumes IsDecimal has accepted aText, so every character is a digit or the single dot.
  // Example: "123.45" gives whole 123 and fraction 45 over 2 decimals, scaled by 10^8 to
  // 4500000000, so the key is 1234500000000; "123.450" gives the same key.
  std::int64_t whole = 0, fraction = 0;
  int decimals = 0;
  bool point = false;
  for (char c : aText) {
    if (c == '.') {
      point = true;
      continue;
    }
    const int d = c - '0';
    if (point) {
      if (++decimals > kKeyDecimals) return false;
      fraction = fraction * 10 + d;
    } else {
      // Keeps whole below INT64_MAX / 10^10, so whole * kKeyScale plus a ten-digit fraction cannot
      // overflow.
      if (whole > (std::numeric_limits<std::int64_t>::max() / kKeyScale - 9) / 10) return false;
      whole = whole * 10 + d;
    }
  }
  for (int i = decimals; i < kKeyDecimals; ++i) fraction *= 10;
  aKey = whole * kKeyScale + fraction;
  return true;
}

bool ParseLevels(TBookScanner& aScan, std::vector<TzelKrakenBookMessage::TLevel>& aOut) {
  // Each level is an array starting with price and volume strings; an empty outer array is
  // accepted and appends nothing.
  if (!aScan.Take('[')) return false;
  if (aScan.Take(']')) return true;
  do {
    TzelKrakenBookMessage::TLevel level;
    if (!aScan.Take('[') || !aScan.String(level.Price) || !aScan.Take(',') || !aScan.String(level.Volume))
      return false;
    if (!IsDecimal(level.Price) || !IsDecimal(level.Volume)) return false;
    // Members after the volume are allowed: a string "r" at position three or later sets
    // Republish, while position two and non-string members are only checked and skipped.
    for (int index = 2; aScan.Take(','); ++index) {
      std::string_view text;
      if (aScan.Peek('"')) {
        if (!aScan.String(text)) return false;
        if (index >= 3 && text == "r") level.Republish = true;
      } else if (!aScan.Skip(1)) {
        return false;
      }
    }
    if (!aScan.Take(']')) return false;
    aOut.push_back(level);
  } while (aScan.Take(','));
  return aScan.Take(']');
}

// One payload object; aKinds collects 1 for snapshot keys, 2 for update keys.
bool ParseBookObject(TBookScanner& aScan, TzelKrakenBookMessage& aOut, int& aKinds) {
  // Two-letter keys as and bs mark a snapshot and one-letter keys a and b an update; the first
  // letter picks asks or bids, and several keys append to the same vector. Key c must be a string
  // of decimal digits that fits in 32 bits; other keys are skipped.
  if (!aScan.Take('{')) return false;
  if (aScan.Take('}')) return true;
  do {
    std::string_view key;
    if (!aScan.String(key) || !aScan.Take(':')) return false;
    if (key == "as" || key == "bs" || key == "a" || key == "b") {
      aKinds |= key.size() == 2 ? 1 : 2;
      if (!ParseLevels(aScan, key[0] == 'a' ? aOut.Asks : aOut.Bids)) return false;
    } else if (key == "c") {
      std::string_view text;
      if (!aScan.String(text) || text.empty()) return false;
      std::uint32_t value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc() || end != text.data() + text.size()) return false;
      aOut.HasChecksum = true;
      aOut.Checksum = value;
    } else if (!aScan.Skip(1)) {
      return false;
    }
  } while (aScan.Take(','));
  return aScan.Take('}');
}

void AppendStripped(std::string& aOut, std::string_view aText) {
  // Drops every dot and all leading zeros, counting zeros after the dot as leading too:
  // "0.05000000" appends "5000000" and "5541.30000" appends "554130000".
  bool leading = true;
  for (char c : aText) {
    if (c == '.') continue;
    if (leading && c == '0') continue;
    leading = false;
    aOut += c;
  }
}

}  // namespace

void TzelKrakenBookMessage::Clear() noexcept {
  ChannelName = {};
  Pair = {};
  Snapshot = false;
  Asks.clear();
  Bids.clear();
  HasChecksum = false;
  Checksum = 0;
}

bool ParseKrakenBookMessage(std::string_view aText, TzelKrakenBookMessage& aOut) {
  // Expects an array whose first member is skipped, then one or more payload objects, then exactly
  // two strings, the channel name and the pair. An object after a string fails, and so does a
  // message that mixes snapshot and update keys or has neither, since kinds must be exactly 1 or
  // 2.
  aOut.Clear();
  TBookScanner scan(aText);
  if (!scan.Take('[') || !scan.Skip(1)) return false;
  std::string_view texts[2];
  int count = 0, kinds = 0;
  while (scan.Take(',')) {
    if (scan.Peek('{')) {
      if (count != 0 || !ParseBookObject(scan, aOut, kinds)) return false;
    } else if (count < 2 && scan.String(texts[count])) {
      ++count;
    } else {
      return false;
    }
  }
  if (!scan.Take(']') || count != 2 || (kinds != 1 && kinds != 2)) return false;
  // Only channels whose name begins with "book" are accepted.
  if (texts[0].substr(0, 4) != "book") return false;
  aOut.ChannelName = texts[0];
  aOut.Pair = texts[1];
  aOut.Snapshot = kinds == 1;
  return true;
}

int KrakenBookDepth(std::string_view aChannelName) noexcept {
  // Reads the number after the last dash, so "book-25" gives 25; no dash, trailing non-digits or a
  // negative value give 0.
  const auto dash = aChannelName.rfind('-');
  if (dash == std::string_view::npos) return 0;
  int depth = 0;
  const char* begin = aChannelName.data() + dash + 1;
  const char* end = aChannelName.data() + aChannelName.size();
  auto [ptr, ec] = std::from_chars(begin, end, depth);
  if (ec != std::errc() || ptr != end || depth < 0) return 0;
  return depth;
}

std::uint32_t KrakenCRC32(std::string_view aText) noexcept {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* data = reinterpret_cast<const Bytef*>(aText.data());
  std::size_t left = aText.size();
  while (left > 0) {
    // zlib's crc32 takes a uInt length, so long input is fed in pieces of at most 2^30 bytes,
    // continuing the same running value.
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = crc32(crc, data, chunk);
    data += chunk;
    left -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

// A depth of zero or less falls back to 10 levels.
TzelKrakenBook::TzelKrakenBook(int aDepth) : FDepth(aDepth > 0 ? aDepth : 10) {
  // Room for the depths Kraken offers; a larger depth named by a channel
  // grows the sides only as levels arrive.
  const auto room = static_cast<std::size_t>(std::min(FDepth, 1000)) + 1;
  FAsks.reserve(room);
  FBids.reserve(room);
}

void TzelKrakenBook::Reset() noexcept {
  FValid = false;
  FAsks.clear();
  FBids.clear();
}

bool TzelKrakenBook::ApplyLevel(std::vector<TzelKrakenBookLevel>& aSide, bool aAscending,
                                const TzelKrakenBookMessage::TLevel& aLevel) {
  // Finds the level by its integer key, so "100.5" and "100.50" name the same level. Asks are kept
  // ascending and bids descending, so index 0 is the best price on each side. Zero volume removes
  // the level if present and is otherwise ignored. A known level takes the new price and volume
  // text, which later feeds the checksum. This fails only when the price has more than ten
  // decimals or is too large.
  std::int64_t key = 0;
  if (!PriceKey(aLevel.Price, key)) return false;
  auto it = std::lower_bound(aSide.begin(), aSide.end(), key,
                             [aAscending](const TzelKrakenBookLevel& l, std::int64_t k) {
                               return aAscending ? l.Key < k : l.Key > k;
                             });
  const bool found = it != aSide.end() && it->Key == key;
  if (IsZero(aLevel.Volume)) {
    if (found) aSide.erase(it);
    return true;
  }
  if (found) {
    it->Price.assign(aLevel.Price);
    it->Volume.assign(aLevel.Volume);
    return true;
  }
  TzelKrakenBookLevel level;
  level.Key = key;
  level.Price.assign(aLevel.Price);
  level.Volume.assign(aLevel.Volume);
  aSide.insert(it, std::move(level));
  return true;
}

TzelKrakenBookResult TzelKrakenBook::Apply(const TzelKrakenBookMessage& aMessage) {
  // A snapshot replaces both sides and makes the book valid; an update before that is refused
  // without changing anything.
  if (aMessage.Snapshot) {
    FAsks.clear();
    FBids.clear();
    FValid = true;
  } else if (!FValid) {
    return kbrNoSnapshot;
  }
  for (const auto& level : aMessage.Asks) {
    if (!ApplyLevel(FAsks, true, level)) {
      // A level that cannot be keyed leaves the sides half applied, so the book is emptied and
      // needs a new snapshot.
      Reset();
      return kbrInvalid;
    }
  }
  for (const auto& level : aMessage.Bids) {
    if (!ApplyLevel(FBids, false, level)) {
      Reset();
      return kbrInvalid;
    }
  }
  // Trimming runs after all levels of the message, keeping the best FDepth on each side.
  const auto depth = static_cast<std::size_t>(FDepth);
  if (FAsks.size() > depth) FAsks.resize(depth);
  if (FBids.size() > depth) FBids.resize(depth);
  ++FUpdates;
  if (!aMessage.HasChecksum) return kbrApplied;
  // FExpected and FComputed keep the last compared pair, so a mismatch can be inspected
  // afterwards.
  ++FVerified;
  FExpected = aMessage.Checksum;
  FComputed = Checksum();
  if (FExpected == FComputed) return kbrChecksumOK;
  ++FMismatches;
  return kbrChecksumMismatch;
}

void TzelKrakenBook::AppendChecksumText(std::string& aOut) const {
  // Uses at most the best ten levels of each side, asks before bids, each as its stripped price
  // followed by its stripped volume.
  const std::size_t asks = std::min<std::size_t>(FAsks.size(), 10);
  const std::size_t bids = std::min<std::size_t>(FBids.size(), 10);
  for (std::size_t i = 0; i < asks; ++i) {
    AppendStripped(aOut, FAsks[i].Price);
    AppendStripped(aOut, FAsks[i].Volume);
  }
  for (std::size_t i = 0; i < bids; ++i) {
    AppendStripped(aOut, FBids[i].Price);
    AppendStripped(aOut, FBids[i].Volume);
  }
}

std::uint32_t TzelKrakenBook::Checksum() const {
  // FScratch is one member buffer reused by every call, so calls on the same book must not run at
  // the same time.
  FScratch.clear();
  AppendChecksumText(FScratch);
  return KrakenCRC32(FScratch);
}

std::string TzelKrakenBook::ChecksumText() const {
  // Builds the same text Checksum hashes, but in a fresh string.
  std::string out;
  AppendChecksumText(out);
  return out;
}

}  // namespace zel
