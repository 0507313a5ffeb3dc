/*
 * Parses and builds Engine.IO and Socket.IO wire text. A transport body is split into packet
 * strings by SplitEIOPayload (separator framing for version 4, UTF-16 length prefixes otherwise)
 * and decoded by DecodeEIOPacket; FirstOpenPacket and ParseEIOHandshake pull the open handshake
 * out of a body, and EngineIOSessionLost judges heartbeat timeouts. Socket.IO packets are encoded
 * and decoded on top, and their event payloads are split and rebuilt as JSON arrays through the
 * private TStrictJSON scanner and WriteArray. Most results are string_views into the caller's
 * text, so they are valid only while that text lives.
 */
#include "zel/services/zelEngineIO.h"

#include <charconv>
#include <limits>

#include "zel/base/zelJSON.h"
#include "zel/base/zelStrings.h"
#include "zel/base/zelTypes.h"

namespace zel {

namespace {

// Ends each packet of a version 4 payload; other versions use length prefixes instead.
constexpr char kRecordSeparator = '\x1e';
// Container fails once its depth passes this, so deeply nested input is rejected before recursion
// grows without bound.
constexpr int kMaxJSONDepth = 512;

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads a non-negative decimal integer that fits aMax; false for no digit or
// an overflow. aPos moves past the digits.
bool ReadDecimal(std::string_view aText, std::size_t& aPos, std::int64_t aMax,
                 std::int64_t& aValue) noexcept {
  const std::size_t start = aPos;
  std::int64_t value = 0;
  while (aPos < aText.size() && IsDigit(aText[aPos])) {
    const int digit = aText[aPos] - '0';
    // Overflow test before multiplying: value * 10 + digit fits aMax exactly when value <= (aMax -
    // digit) / 10. For aMax 2147483647, value 214748364 and digit 8 gives limit 214748363, so it
    // fails; digit 7 gives limit 214748364 and passes.
    if (value > (aMax - digit) / 10) return false;
    value = value * 10 + digit;
    ++aPos;
  }
  // On any false return aValue is left untouched; on overflow aPos stays at the digit that would
  // overflow.
  if (aPos == start) return false;
  aValue = value;
  return true;
}

// The character at aPos of UTF-8 text: returns its length in bytes and adds
// its UTF-16 units to aUnits (two above U+FFFF). A byte that starts no
// sequence, or a sequence cut short, counts as one character of one unit,
// as a decoder's U+FFFD would.
std::size_t NextCharacter(std::string_view aText, std::size_t aPos, std::size_t& aUnits) noexcept {
  const auto c = static_cast<unsigned char>(aText[aPos]);
  std::size_t follow = 0;
  // Lead bytes F0-F7, E0-EF and C0-DF expect three, two and one continuation bytes; continuation
  // bytes and F8-FF expect none.
  if (c >= 0xF0 && c <= 0xF7) {
    follow = 3;
  } else if (c >= 0xE0 && c <= 0xEF) {
    follow = 2;
  } else if (c >= 0xC0 && c <= 0xDF) {
    follow = 1;
  }
  std::size_t length = 1;
  // Takes at most follow continuation bytes, stopping at the end of the text or at the first byte
  // not of the form 10xxxxxx.
  while (length <= follow && aPos + length < aText.size() &&
         (static_cast<unsigned char>(aText[aPos + length]) & 0xC0) == 0x80)
    ++length;
  // Only a complete four-byte sequence counts two units: F0 9F 98 80 gives length 4 and 2 units,
  // while F0 9F followed by 'A' gives length 2 and 1 unit.
  aUnits += follow == 3 && length == 4 ? 2 : 1;
  return length;
}

// A strict JSON scanner (RFC 8259): validates without building anything.
class TStrictJSON {
 public:
  // The scanner only moves FPos forward; aText must outlive it, and after a failure FPos is left
  // where scanning stopped.
  explicit TStrictJSON(std::string_view aText) noexcept
      : FPos(aText.data()), FEnd(aText.data() + aText.size()) {}

  // Only the four JSON whitespace characters count as blanks; form feed or vertical tab stop the
  // scan.
  void Blanks() noexcept {
    while (FPos < FEnd && (*FPos == ' ' || *FPos == '\t' || *FPos == '\n' || *FPos == '\r')) ++FPos;
  }
  bool AtEnd() const noexcept { return FPos >= FEnd; }
  bool Take(char c) noexcept {
    if (FPos < FEnd && *FPos == c) {
      ++FPos;
      return true;
    }
    return false;
  }
  const char* Pos() const noexcept { return FPos; }

  // Skips leading blanks but not trailing ones, so callers call Blanks afterwards. Anything not
  // starting a string, container or literal is handed to Number, which rejects it.
  bool Value(int aDepth) noexcept {
    Blanks();
    if (FPos >= FEnd) return false;
    switch (*FPos) {
      case '"':
        return String();
      case '{':
      case '[':
        return Container(aDepth + 1);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

 private:
  // Expects FPos on '{' or '['. After each member a ',' or the closing bracket is required, so
  // "[1,]" fails when Value meets ']' and sends it to Number. Duplicate keys are not checked.
  bool Container(int aDepth) noexcept {
    if (aDepth > kMaxJSONDepth) return false;
    const bool object = *FPos == '{';
    const char close = object ? '}' : ']';
    ++FPos;
    Blanks();
    if (Take(close)) return true;
    for (;;) {
      if (object) {
        Blanks();
        if (FPos >= FEnd || *FPos != '"' || !String()) return false;
        Blanks();
        if (!Take(':')) return false;
      }
      // Nested containers get aDepth + 1 from Value: IsStrictJSON("[[1]]") runs the outer array at
      // depth 1 and the inner one at depth 2.
      if (!Value(aDepth)) return false;
      Blanks();
      if (Take(close)) return true;
      if (!Take(',')) return false;
    }
  }

  bool String() noexcept {
    ++FPos;  // the opening quote
    while (FPos < FEnd) {
      const auto c = static_cast<unsigned char>(*FPos);
      if (c == '"') {
        ++FPos;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (FEnd - FPos < 2) return false;
        const char e = FPos[1];
        if (e == 'u') {
          if (FEnd - FPos < 6) return false;
          for (int i = 2; i < 6; ++i) {
            const char h = FPos[i];
            if (!IsDigit(h) && !(h >= 'a' && h <= 'f') && !(h >= 'A' && h <= 'F')) return false;
          }
          FPos += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
          return false;
        FPos += 2;
        continue;
      }
      ++FPos;
    }
    return false;
  }

  // "-", "1." and "1e+" fail. A leading zero ends the integer part, so "01" returns true with FPos
  // on '1' and the caller then fails on the leftover digit.
  bool Number() noexcept {
    Take('-');
    if (FPos >= FEnd || !IsDigit(*FPos)) return false;
    if (*FPos == '0') {
      ++FPos;
    } else {
      while (FPos < FEnd && IsDigit(*FPos)) ++FPos;
    }
    if (Take('.')) {
      if (FPos >= FEnd || !IsDigit(*FPos)) return false;
      while (FPos < FEnd && IsDigit(*FPos)) ++FPos;
    }
    if (FPos < FEnd && (*FPos == 'e' || *FPos == 'E')) {
      ++FPos;
      if (!Take('+')) Take('-');
      if (FPos >= FEnd || !IsDigit(*FPos)) return false;
      while (FPos < FEnd && IsDigit(*FPos)) ++FPos;
    }
    return true;
  }

  // Exact byte match only; "truex" passes here and fails at the caller on the trailing 'x'.
  bool Literal(std::string_view aWord) noexcept {
    if (static_cast<std::size_t>(FEnd - FPos) < aWord.size() || std::string_view(FPos, aWord.size()) != aWord)
      return false;
    FPos += aWord.size();
    return true;
  }

  const char* FPos;
  const char* const FEnd;
};

// The top-level elements of a strict JSON array, as written. False when
// aText is not exactly one array.
bool ArrayElements(std::string_view aText, std::vector<std::string_view>& aElements) {
  // Cleared first, so a false return may leave elements found before the failure. Each view runs
  // from a value's first to last character, without the surrounding blanks.
  aElements.clear();
  TStrictJSON scan(aText);
  scan.Blanks();
  if (!scan.Take('[')) return false;
  scan.Blanks();
  if (!scan.Take(']')) {
    for (;;) {
      scan.Blanks();
      const char* start = scan.Pos();
      // Depth 1 accounts for the outer array, which is read here rather than through Container, so
      // elements share the nesting limit of a whole document.
      if (!scan.Value(1)) return false;
      aElements.emplace_back(start, static_cast<std::size_t>(scan.Pos() - start));
      scan.Blanks();
      if (scan.Take(']')) break;
      if (!scan.Take(',')) return false;
    }
  }
  scan.Blanks();
  // Anything but blanks after the closing ']' makes the text invalid.
  return scan.AtEnd();
}

// Writes a JSON array of elements with the JSON writer: aFirst (a text,
// escaped here) when given, then each element as it stands (each was
// validated as one JSON value).
std::string WriteArray(const std::string* aFirst, const std::vector<std::string_view>& aElements,
                       std::size_t aFrom) {
  TzelJSON doc;
  doc.SetIsArray(true);
  int index = 0;
  // Element names only keep the nodes apart: names are not written inside
  // an array.
  if (aFirst) doc.AddPair(std::to_string(index++), EscapeJSONString(*aFirst))->SetQuoted(true);
  // Elements before aFrom are dropped; they are written unquoted because each is already JSON
  // text.
  for (std::size_t i = aFrom; i < aElements.size(); ++i)
    doc.AddPair(std::to_string(index++), aElements[i])->SetQuoted(false);
  return doc.GetText();
}

// An integer member of a handshake, -1 when absent or not an integer.
std::int64_t IntegerMember(const TzelJSON& aDoc, std::string_view aName) {
  // Only integer text passes: "2.5", "1e3", negative numbers and values past int64 range all give
  // -1.
  IzelObjectJSON node = aDoc.GetNode(aName);
  if (!node || node->GetJSONType() != zelJSONNumber) return -1;
  const std::string text = node->GetValueText();
  std::int64_t value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return -1;
  return value;
}

}  // namespace

bool DecodeEIOPacket(std::string_view aText, TzelEIOPacket& aPacket) {
  // The type must be one digit from 0 to 6; Data is the rest of aText, possibly empty, and views
  // it: "4hello" gives type 4 and Data "hello".
  if (aText.empty() || aText[0] < '0' || aText[0] > '6') return false;
  aPacket.Type = static_cast<TzelEIOPacketType>(aText[0] - '0');
  aPacket.Data = aText.substr(1);
  return true;
}

std::size_t UTF16Length(std::string_view aText) noexcept {
  std::size_t units = 0;
  // "é😀" (C3 A9 F0 9F 98 80) gives 1 + 2 = 3 units.
  for (std::size_t pos = 0; pos < aText.size();) pos += NextCharacter(aText, pos, units);
  return units;
}

bool SplitEIOPayload(std::string_view aPayload, int aVersion, std::vector<std::string_view>& aPackets) {
  aPackets.clear();
  // An empty payload yields no packets and counts as success.
  if (aPayload.empty()) return true;
  // Version 4 never fails: every separator ends a packet, so "a\x1eb" gives "a" and "b", and
  // "a\x1e" gives "a" and an empty packet.
  if (aVersion == 4) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t sep = aPayload.find(kRecordSeparator, start);
      aPackets.push_back(aPayload.substr(start, sep == std::string_view::npos ? sep : sep - start));
      if (sep == std::string_view::npos) return true;
      start = sep + 1;
    }
  }
  std::size_t pos = 0;
  while (pos < aPayload.size()) {
    std::int64_t units = 0;
    // Each packet is "<units>:<text>": "5:hello2:hi" gives "hello" and "hi". Leading zeros are
    // accepted and the length may not exceed int32 max.
    if (!ReadDecimal(aPayload, pos, std::numeric_limits<std::int32_t>::max(), units)) return false;
    if (pos >= aPayload.size() || aPayload[pos] != ':') return false;
    const std::size_t start = ++pos;
    // The length counts UTF-16 code units: walk characters until that many
    // are taken; one that would split a surrogate pair is a fault.
    std::size_t taken = 0;
    while (taken < static_cast<std::size_t>(units)) {
      // Text ending early fails; packets already found stay in aPackets.
      if (pos >= aPayload.size()) return false;
      pos += NextCharacter(aPayload, pos, taken);
    }
    // "1:😀" takes 2 units for the one character, so 2 != 1 and the payload fails.
    if (taken != static_cast<std::size_t>(units)) return false;
    aPackets.push_back(aPayload.substr(start, pos - start));
  }
  return true;
}

std::string EncodeEIOPayloadV3(std::string_view aPacket) {
  // "héllo" gives "5:héllo", the form SplitEIOPayload reads for versions other than 4.
  std::string out = std::to_string(UTF16Length(aPacket));
  out += ':';
  out += aPacket;
  return out;
}

bool ParseEIOHandshake(std::string_view aJSON, TzelEIOHandshake& aHandshake) {
  {
    // The strict scan must find exactly one object with only blanks after it before the looser
    // reader runs; arrays, scalars or trailing text return false and leave aHandshake unchanged.
    TStrictJSON scan(aJSON);
    scan.Blanks();
    if (scan.AtEnd() || *scan.Pos() != '{' || !scan.Value(0)) return false;
    scan.Blanks();
    if (!scan.AtEnd()) return false;
  }
  TzelJSON doc;
  doc.Read(aJSON);
  // Reset so members missing from the JSON read as defaults rather than values from an earlier
  // call; from here the function always returns true.
  aHandshake = TzelEIOHandshake();
  if (IzelObjectJSON sid = doc.GetNode("sid"); sid && sid->GetJSONType() == zelJSONString) {
    // HasSid is set only when sid is a string that DecodeJSONString accepts.
    aHandshake.HasSid = DecodeJSONString(sid->GetValueText(), aHandshake.Sid);
  }
  aHandshake.PingInterval = IntegerMember(doc, "pingInterval");
  aHandshake.PingTimeout = IntegerMember(doc, "pingTimeout");
  aHandshake.MaxPayload = IntegerMember(doc, "maxPayload");
  if (IzelObjectJSON upgrades = doc.GetNode("upgrades"); upgrades && upgrades->GetJSONType() == zelJSONList) {
    for (std::int32_t i = 0; i < upgrades->GetCount(); ++i) {
      IzelObjectJSON item = upgrades->GetItem(i);
      std::string name;
      // Non-string or undecodable entries are skipped without failing the handshake.
      if (item && item->GetJSONType() == zelJSONString && DecodeJSONString(item->GetValueText(), name))
        aHandshake.Upgrades.push_back(std::move(name));
    }
  }
  return true;
}

bool FirstOpenPacket(std::string_view aBody, int aVersion, std::string_view& aJSON) {
  std::vector<std::string_view> packets;
  SplitEIOPayload(aBody, aVersion, packets);  // a fault after the first packet does not matter
  TzelEIOPacket packet;
  // "0{...}" as first packet sets aJSON to "{...}", a view into aBody.
  if (packets.empty() || !DecodeEIOPacket(packets.front(), packet) || packet.Type != eioOpen) return false;
  aJSON = packet.Data;
  return true;
}

bool EngineIOSessionLost(int aVersion, std::int64_t aNow, std::int64_t aLastServerPing,
                         std::int64_t aPendingPingSince, std::int64_t aPingInterval,
                         std::int64_t aPingTimeout) noexcept {
  // Version 4: the server pings, and the session is lost once no ping came for interval plus
  // timeout; interval 25000, timeout 20000 and last ping at 1000 give loss from now = 46000. A
  // non-positive interval disables the check.
  if (aVersion == 4) return aPingInterval > 0 && aNow - aLastServerPing >= aPingInterval + aPingTimeout;
  // Other versions: a pending ping since 0 means none is waiting; a non-positive timeout disables
  // the check.
  return aPingTimeout > 0 && aPendingPingSince != 0 && aNow - aPendingPingSince >= aPingTimeout;
}

std::string EncodeSIOPacket(const TzelSIOPacket& aPacket) {
  std::string out;
  out.reserve(aPacket.Namespace.size() + aPacket.Data.size() + 24);
  // Type 2 with Namespace "/chat", Id 7 and Data ["a"] gives 2/chat,7["a"]. The namespace is
  // written as given, so the decoder reads it back only if it starts with '/'.
  out += static_cast<char>('0' + aPacket.Type);
  if (aPacket.Type == sioBinaryEvent || aPacket.Type == sioBinaryAck) {
    out += std::to_string(aPacket.Attachments);
    out += '-';
  }
  if (!aPacket.Namespace.empty() && aPacket.Namespace != "/") {
    out += aPacket.Namespace;
    out += ',';
  }
  if (aPacket.Id >= 0) out += std::to_string(aPacket.Id);
  out += aPacket.Data;
  return out;
}

bool DecodeSIOPacket(std::string_view aText, TzelSIOPacket& aPacket) {
  if (aText.empty() || aText[0] < '0' || aText[0] > '6') return false;
  TzelSIOPacket packet;
  packet.Type = static_cast<TzelSIOPacketType>(aText[0] - '0');
  std::size_t pos = 1;
  if (packet.Type == sioBinaryEvent || packet.Type == sioBinaryAck) {
    std::int64_t count = 0;
    // Binary types need an attachment count of at most 1 << 20 followed by '-'.
    if (!ReadDecimal(aText, pos, 1 << 20, count) || pos >= aText.size() || aText[pos] != '-') return false;
    packet.Attachments = static_cast<int>(count);
    ++pos;
  }
  // The namespace runs to the first comma; with no comma all the rest is namespace, so "2/chat"
  // has namespace "/chat", no Id and no data.
  if (pos < aText.size() && aText[pos] == '/') {
    const std::size_t comma = aText.find(',', pos);
    const std::size_t end = comma == std::string_view::npos ? aText.size() : comma;
    packet.Namespace.assign(aText.substr(pos, end - pos));
    pos = comma == std::string_view::npos ? end : comma + 1;
  } else {
    // The default matches what EncodeSIOPacket leaves out.
    packet.Namespace = "/";
  }
  if (pos < aText.size() && IsDigit(aText[pos])) {
    // Any digit right after the namespace starts the Id, capped at int64 max / 2.
    if (!ReadDecimal(aText, pos, std::numeric_limits<std::int64_t>::max() / 2, packet.Id)) return false;
  }
  const std::string_view data = aText.substr(pos);
  // Data must be empty or one strict JSON value. The packet is built locally, so aPacket changes
  // only on success.
  if (!data.empty() && !IsStrictJSON(data)) return false;
  packet.Data.assign(data);
  aPacket = std::move(packet);
  return true;
}

// Blanks around the value are allowed; empty or all-blank text fails.
bool IsStrictJSON(std::string_view aText) noexcept {
  TStrictJSON scan(aText);
  if (!scan.Value(0)) return false;
  scan.Blanks();
  return scan.AtEnd();
}

bool SplitSIOEventData(std::string_view aData, bool aIsEvent, TzelSIOEventData& aOut) {
  std::vector<std::string_view> elements;
  if (!ArrayElements(aData, elements)) return false;
  TzelSIOEventData out;
  std::size_t from = 0;
  if (aIsEvent) {
    // The event name must be the first element and a JSON string: ["msg",1,{"a":2}] gives Event
    // "msg" and Arguments holding 1 and {"a":2}; quotes are stripped before unescaping.
    if (elements.empty() || elements[0].size() < 2 || elements[0].front() != '"') return false;
    if (!DecodeJSONString(elements[0].substr(1, elements[0].size() - 2), out.Event)) return false;
    from = 1;
  }
  // Arguments is always rewritten as an array, even when no elements remain.
  out.Arguments = WriteArray(nullptr, elements, from);
  aOut = std::move(out);
  return true;
}

std::string BuildSIOEventData(std::string_view aEvent, std::string_view aArguments) {
  std::vector<std::string_view> elements;
  // Empty or blank arguments mean no arguments; otherwise they must be one JSON array, whose
  // elements follow the event name: ("msg", "[1,2]") gives an array of "msg", 1 and 2.
  if (!Trim(aArguments).empty() && !ArrayElements(aArguments, elements))
    throw EzelException("Socket.IO arguments are not a JSON array");
  const std::string event(aEvent);
  return WriteArray(&event, elements, 0);
}

std::string BuildSIOArguments(const std::vector<std::string>& aValues) {
  std::vector<std::string_view> elements;
  elements.reserve(aValues.size());
  for (const std::string& v : aValues) {
    // Each value must be one complete strict JSON value; the trimmed views point into aValues,
    // which outlives WriteArray.
    if (!IsStrictJSON(v)) throw EzelException("Socket.IO argument is not JSON: " + v);
    elements.emplace_back(Trim(v));
  }
  return WriteArray(nullptr, elements, 0);
}

bool ParseSIOLegacyHandshake(std::string_view aBody, TzelSIOLegacyHandshake& aOut) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = aBody.find(':', start);
    // Splits on every colon: "abc:60:25:websocket,xhr-polling" gives sid "abc", heartbeat 60 and
    // close 25.
    fields.push_back(aBody.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (fields.size() < 4 || !ContainsNoCase(fields[3], "websocket")) return false;
  aOut.Sid.assign(fields[0]);
  // A field that is blank or not a whole int leaves the existing value; aOut is not reset first,
  // and on a false return nothing in it changes.
  const auto integer = [](std::string_view aField, int& aValue) {
    int value = 0;
    const std::string_view text = Trim(aField);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) aValue = value;
  };
  integer(fields[1], aOut.HeartbeatTimeout);
  integer(fields[2], aOut.CloseTimeout);
  return true;
}

}  // namespace zel
