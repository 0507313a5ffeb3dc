// The Engine.IO and Socket.IO codecs on byte fixtures: packets, polling
// payloads of both protocols, the open packet, Socket.IO packets, the strict
// JSON check and the event data arrays.
#include "zel/services/zelEngineIO.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zel/base/zelTypes.h"

namespace zel {
namespace {

const std::string kOpenJSON =
    R"({"sid":"v_GzB6cxhUlUue4kAAAA","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":20000,"maxPayload":10000000})";

TEST(EngineIOPacket, DecodesTypeAndPayload) {
  struct TCase {
    std::string Text;
    bool Ok;
    TzelEIOPacketType Type;
    std::string Data;
  };
  const std::vector<TCase> cases = {
      {"4hello", true, eioMessage, "hello"},
      {"2probe", true, eioPing, "probe"},
      {"3", true, eioPong, ""},
      {"6", true, eioNoop, ""},
      {"0{}", true, eioOpen, "{}"},
      {"", false, eioNoop, ""},
      {"7x", false, eioNoop, ""},
      {"b4AQID", false, eioNoop, ""},
  };
  for (const auto& c : cases) {
    TzelEIOPacket packet;
    ASSERT_EQ(DecodeEIOPacket(c.Text, packet), c.Ok) << c.Text;
    // Type and Data are compared only when the case is accepted; the Type and Data listed for
    // refused cases are not checked.
    if (!c.Ok) continue;
    EXPECT_EQ(packet.Type, c.Type) << c.Text;
    EXPECT_EQ(packet.Data, c.Data) << c.Text;
  }
}

// SplitEIOPayload turns a polling body into packet views. Protocol 4 splits on the 0x1E record
// separator, so "4a\x1e" gives a trailing empty packet. Protocol 3 reads "length:packet" frames
// whose length counts UTF-16 units rather than bytes: in "6:4hello2:4"+euro the 2 covers "4" plus
// the euro sign (one unit, three bytes), and in "3:4"+grin the 3 covers "4" plus the grin's two
// surrogate units.
TEST(EngineIOPayload, SplitsBothProtocols) {
  struct TCase {
    std::string Payload;
    int Version;
    bool Ok;
    std::vector<std::string> Packets;
  };
  const std::string euro = "\xE2\x82\xAC";      // one UTF-16 unit, three bytes
  const std::string grin = "\xF0\x9F\x98\x80";  // two UTF-16 units, four bytes
  const std::vector<TCase> cases = {
      {"4hello\x1e"
       "2\x1e"
       "4world",
       4,
       true,
       {"4hello", "2", "4world"}},
      {"4a\x1e", 4, true, {"4a", ""}},
      {"", 4, true, {}},
      {"6:4hello2:4" + euro, 3, true, {"4hello", "4" + euro}},
      {"3:4" + grin + "1:6", 3, true, {"4" + grin, "6"}},
      {"10:b4AQIDBA==", 3, true, {"b4AQIDBA=="}},
      {"0:", 3, true, {""}},
      // A length that runs past the end, splits a surrogate pair, lacks
      // its colon or digits, or overflows.
      {"6:4hi", 3, false, {}},
      {"2:4" + grin, 3, false, {}},
      {"6", 3, false, {}},
      {":4hello", 3, false, {}},
      {"99999999999:4", 3, false, {}},
      {"2:402", 3, false, {"40"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> packets;
    EXPECT_EQ(SplitEIOPayload(c.Payload, c.Version, packets), c.Ok) << c.Payload;
    // A refused payload can still have filled the vector before the bad frame. "2:402" reads "40"
    // and then fails on the unframed "2", so its expected list is compared. Other refused cases
    // list nothing and skip the comparison.
    if (!c.Ok && c.Packets.empty()) continue;
    EXPECT_EQ(std::vector<std::string>(packets.begin(), packets.end()), c.Packets) << c.Payload;
  }
  // Protocol 3 lengths count UTF-16 units, as the encoder writes them.
  EXPECT_EQ(UTF16Length("a" + euro + grin), 4u);
  // The prefix is the UTF-16 length, 1 for "4" plus 1 for the euro sign, not the byte count of 4.
  EXPECT_EQ(EncodeEIOPayloadV3("4" + euro), "2:4" + euro);
}

// FirstOpenPacket reads only the first packet under the framing of the given version. That packet
// must be of type '0', and the text after that digit is returned as the JSON view; later packets
// are ignored. A protocol 3 body read as version 4 starts with its length prefix instead of '0'. A
// bare "0..." read as version 3 has no length prefix.
TEST(EngineIOPayload, FirstOpenPacketOfAHandshakeReply) {
  struct TCase {
    std::string Body;
    int Version;
    bool Ok;
  };
  const std::vector<TCase> cases = {
      {"0" + kOpenJSON, 4, true},
      // More packets after the open packet, in either framing.
      {"0" + kOpenJSON +
           "\x1e"
           "40\x1e"
           "42[\"a\"]",
       4, true},
      {EncodeEIOPayloadV3("0" + kOpenJSON), 3, true},
      {EncodeEIOPayloadV3("0" + kOpenJSON) + "2:40", 3, true},
      // The first packet is not an open packet, or the framing is the other
      // protocol's.
      {"40\x1e"
       "0" +
           kOpenJSON,
       4, false},
      {EncodeEIOPayloadV3("0" + kOpenJSON), 4, false},
      {"0" + kOpenJSON, 3, false},
      {"", 4, false},
  };
  for (const auto& c : cases) {
    std::string_view json;
    ASSERT_EQ(FirstOpenPacket(c.Body, c.Version, json), c.Ok) << c.Body;
    if (c.Ok) {
      EXPECT_EQ(json, kOpenJSON);
    }
  }
}

// The same hs is reused across calls. The second parse shows that members which are absent or of
// the wrong type are reset to -1 or empty, not kept from the earlier parse: pingTimeout falls from
// 20000 to -1. The third parse shows that a missing sid clears HasSid and that a non-integer
// interval is not accepted.
TEST(EngineIOHandshake, ReadsTheOpenPacket) {
  TzelEIOHandshake hs;
  ASSERT_TRUE(ParseEIOHandshake(kOpenJSON, hs));
  EXPECT_TRUE(hs.HasSid);
  EXPECT_EQ(hs.Sid, "v_GzB6cxhUlUue4kAAAA");
  EXPECT_EQ(hs.PingInterval, 25000);
  EXPECT_EQ(hs.PingTimeout, 20000);
  EXPECT_EQ(hs.MaxPayload, 10000000);
  EXPECT_EQ(hs.Upgrades, std::vector<std::string>{"websocket"});

  // Escapes in the id are decoded; absent or ill-typed members stay unset.
  ASSERT_TRUE(ParseEIOHandshake(R"({"sid":"a\/b\u0041","pingInterval":"25000","upgrades":[]})", hs));
  EXPECT_EQ(hs.Sid, "a/bA");
  EXPECT_EQ(hs.PingInterval, -1);
  EXPECT_EQ(hs.PingTimeout, -1);
  EXPECT_TRUE(hs.Upgrades.empty());

  ASSERT_TRUE(ParseEIOHandshake(R"({"pingInterval":1.5})", hs));
  EXPECT_FALSE(hs.HasSid);
  EXPECT_EQ(hs.PingInterval, -1);

  // The refused inputs are empty text, a non-object, an unclosed object, text after the object, a
  // trailing comma, and the packet form "0{}". The caller must strip the type digit before
  // parsing.
  for (const char* bad : {"", "[]", "{", R"({"sid":"x"} 2)", R"({"sid":"x",})", "0{}"})
    EXPECT_FALSE(ParseEIOHandshake(bad, hs)) << bad;
}

// Each limit is checked on both sides. Under protocol 4, the last ping at 1000 with interval 25000
// and time-out 20000 gives a limit of 1000+45000: the session is lost at that millisecond and not
// one before. Under protocol 3, a ping pending since 1000 is lost at 1000+20000. In the shown
// cases a zero interval (protocol 4), or a zero pending time or zero time-out (protocol 3), gives
// false even at ten million.
TEST(EngineIOLiveness, LostAtTheLimitOfEachProtocol) {
  struct TCase {
    int Version;
    std::int64_t Now, LastServerPing, PendingSince, Interval, Timeout;
    bool Lost;
  };
  const std::vector<TCase> cases = {
      // Protocol 4: the server's ping is due every interval, answered within
      // the time-out; the session is lost at interval + time-out.
      {4, 1000 + 44999, 1000, 0, 25000, 20000, false},
      {4, 1000 + 45000, 1000, 0, 25000, 20000, true},
      {4, 10'000'000, 1000, 0, 0, 20000, false},  // no timings: nothing checked
      // Protocol 3: our ping unanswered for the time-out.
      {3, 1000 + 19999, 0, 1000, 25000, 20000, false},
      {3, 1000 + 20000, 0, 1000, 25000, 20000, true},
      {3, 10'000'000, 0, 0, 25000, 20000, false},  // no ping waiting
      {3, 10'000'000, 0, 1000, 25000, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EngineIOSessionLost(c.Version, c.Now, c.LastServerPing, c.PendingSince, c.Interval, c.Timeout),
              c.Lost)
        << c.Version << " " << c.Now;
}

// Each wire text is decoded, then re-encoded, and must come back byte for byte. So the encoder
// leaves out the default "/" namespace and an id of -1, and writes a custom namespace followed by
// a comma. In the binary event the digits before '-' give the attachment count. The largest id
// case must keep all its digits in the 64-bit field.
TEST(SocketIOPacket, DecodesAndEncodesWireFixtures) {
  struct TCase {
    std::string Wire;
    TzelSIOPacketType Type;
    std::string Namespace;
    std::int64_t Id;
    std::string Data;
    int Attachments;
  };
  const std::vector<TCase> cases = {
      {"0", sioConnect, "/", -1, "", 0},
      {R"(0{"token":"abc"})", sioConnect, "/", -1, R"({"token":"abc"})", 0},
      {"0/admin,", sioConnect, "/admin", -1, "", 0},
      {R"(0{"sid":"wZX3oN0bSVIhsaknAAAI"})", sioConnect, "/", -1, R"({"sid":"wZX3oN0bSVIhsaknAAAI"})", 0},
      {R"(2["hey","Jude"])", sioEvent, "/", -1, R"(["hey","Jude"])", 0},
      {R"(21["hello","x"])", sioEvent, "/", 1, R"(["hello","x"])", 0},
      {R"(31["ok"])", sioAck, "/", 1, R"(["ok"])", 0},
      {R"(2/admin,1["tellme"])", sioEvent, "/admin", 1, R"(["tellme"])", 0},
      {R"(51-["baz",{"_placeholder":true,"num":0}])", sioBinaryEvent, "/", -1,
       R"(["baz",{"_placeholder":true,"num":0}])", 1},
      {"1", sioDisconnect, "/", -1, "", 0},
      {"1/admin,", sioDisconnect, "/admin", -1, "", 0},
      {R"(4{"message":"Not authorized"})", sioConnectError, "/", -1, R"({"message":"Not authorized"})", 0},
      {R"(4/nope,{"message":"Invalid namespace"})", sioConnectError, "/nope", -1,
       R"({"message":"Invalid namespace"})", 0},
      {R"(3/a,9007199254740991[])", sioAck, "/a", 9007199254740991LL, "[]", 0},
  };
  for (const auto& c : cases) {
    TzelSIOPacket p;
    ASSERT_TRUE(DecodeSIOPacket(c.Wire, p)) << c.Wire;
    EXPECT_EQ(p.Type, c.Type) << c.Wire;
    EXPECT_EQ(p.Namespace, c.Namespace) << c.Wire;
    EXPECT_EQ(p.Id, c.Id) << c.Wire;
    EXPECT_EQ(p.Data, c.Data) << c.Wire;
    EXPECT_EQ(p.Attachments, c.Attachments) << c.Wire;
    EXPECT_EQ(EncodeSIOPacket(p), c.Wire);
  }
  // A namespace without its comma is read to the end.
  TzelSIOPacket p;
  ASSERT_TRUE(DecodeSIOPacket("0/admin", p));
  EXPECT_EQ(p.Namespace, "/admin");
  // Re-encoding always writes the comma, so for this input decoding and encoding are not inverses.
  EXPECT_EQ(EncodeSIOPacket(p), "0/admin,");
}

// The refused inputs are: an unknown type 7, a non-digit type, unclosed or non-strict JSON data,
// binary packets whose attachment count or '-' is missing or not numeric, an id too long for 64
// bits, and data that is not JSON.
TEST(SocketIOPacket, RefusesMalformedPackets) {
  for (const char* bad : {"", "7", "x", R"(2["a")", "2[1 2]", "5[]", "5x-[]", "51[]",
                          "299999999999999999999[]", R"(2/a,1{"a":})", "2garbage"}) {
    TzelSIOPacket p;
    EXPECT_FALSE(DecodeSIOPacket(bad, p)) << bad;
  }
}

TEST(StrictJSON, AcceptsOnlyRFC8259) {
  for (const char* good :
       {"0", "-0.5e+3", "1E9", R"("a\"\\\/\b\f\n\r\t\u00e9")", "[]", "{}", " [ 1 , {\"a\" : null} ] ", "true",
        "false", "null", R"({"a":[true,false,{"b":"c"}]})"})
    EXPECT_TRUE(IsStrictJSON(good)) << good;
  // The library's reader is lenient about all of these.
  for (const char* bad :
       {"", "[1 2]", R"({"a":1,})", "[1,]", "+1", "01", "1.", ".5", "True", "NULL", R"("\x")", "\"a\tb\"",
        R"("\u12G4")", "[1] [2]", "{a:1}", "'a'", "# c\n1", "[", "\"abc"})
    EXPECT_FALSE(IsStrictJSON(bad)) << bad;
  // Nesting depth is capped: 512 nested arrays pass and 513 are refused.
  EXPECT_TRUE(IsStrictJSON(std::string(512, '[') + std::string(512, ']')));
  EXPECT_FALSE(IsStrictJSON(std::string(513, '[') + std::string(513, ']')));
}

// BuildSIOEventData puts the event name first and the elements of the given argument array after
// it. SplitSIOEventData with true reverses this. The round trip must give back the name and the
// argument text unchanged, escapes and raw UTF-8 included.
TEST(SocketIOEventData, BuildsAndSplitsEveryArgumentType) {
  const std::string args =
      R"(["text with \"quotes\" and \u00e9",-12,3.25e-2,true,false,null,{"k":[1,{"n":null}]},[],"caf)"
      "\xC3\xA9\"]";
  const std::string data = BuildSIOEventData("chat \"room\" \xC3\xA9", args);
  EXPECT_TRUE(IsStrictJSON(data)) << data;
  TzelSIOEventData split;
  ASSERT_TRUE(SplitSIOEventData(data, true, split));
  EXPECT_EQ(split.Event, "chat \"room\" \xC3\xA9");
  EXPECT_EQ(split.Arguments, args);

  // No arguments; blanks inside the array given.
  EXPECT_EQ(BuildSIOEventData("ping", ""), R"(["ping"])");
  EXPECT_EQ(BuildSIOEventData("ping", " [ ] "), R"(["ping"])");
  // Elements are rejoined with bare commas, so the blanks around 1 and "a" are dropped.
  EXPECT_EQ(BuildSIOEventData("x", "[ 1 , \"a\" ]"), R"(["x",1,"a"])");
  // Strings that look like containers stay strings.
  EXPECT_EQ(BuildSIOEventData("[x", R"(["{y"])"), R"(["[x","{y"])");
  // The split reads the first element as a string, so a name that starts with '[' does not open a
  // nested array.
  ASSERT_TRUE(SplitSIOEventData(R"(["[x","{y"])", true, split));
  EXPECT_EQ(split.Event, "[x");
  EXPECT_EQ(split.Arguments, R"(["{y"])");

  // Ack data: every element is an argument.
  ASSERT_TRUE(SplitSIOEventData(R"([1,"a"])", false, split));
  EXPECT_EQ(split.Arguments, R"([1,"a"])");
  ASSERT_TRUE(SplitSIOEventData("[]", false, split));
  EXPECT_EQ(split.Arguments, "[]");

  // Separate values, as a command line gives them.
  EXPECT_EQ(BuildSIOArguments({R"("a b")", " -1.5 ", "[true]", R"({"k":null})"}),
            R"(["a b",-1.5,[true],{"k":null}])");
  // No values give an empty array. A word such as hello is not a JSON value, so it throws instead
  // of being quoted.
  EXPECT_EQ(BuildSIOArguments({}), "[]");
  EXPECT_THROW(BuildSIOArguments({"hello"}), EzelException);

  // The arguments must be one complete JSON array. A scalar, an object, an unclosed array and an
  // array missing a comma all throw.
  for (const char* bad : {"1", "{}", "[1,2", "[1 2]", R"({"a":1})"}) {
    EXPECT_THROW(BuildSIOEventData("e", bad), EzelException) << bad;
  }
  // With a name expected, the split refuses an empty array, a first element that is not a string,
  // an object, and text that is not JSON.
  for (const char* bad : {"[]", "[1]", R"({"a":1})", "[null]", "x"}) {
    EXPECT_FALSE(SplitSIOEventData(bad, true, split)) << bad;
  }
}

// The reply has colon-separated fields: sid, heartbeat time-out, close time-out and transport
// list. It is accepted only when the list names websocket, whatever the letter case ("WebSocket"
// passes). A list with only xhr-polling fails, and so does a reply with three fields.
TEST(SocketIOLegacyHandshake, ColonSeparatedFields) {
  TzelSIOLegacyHandshake hs;
  ASSERT_TRUE(ParseSIOLegacyHandshake("abc:60:60:websocket,xhr-polling", hs));
  EXPECT_EQ(hs.Sid, "abc");
  EXPECT_EQ(hs.HeartbeatTimeout, 60);
  EXPECT_EQ(hs.CloseTimeout, 60);

  // The struct is reset and seeded with 7 and 8 so the next parse can be seen keeping them.
  hs = {};
  hs.HeartbeatTimeout = 7;
  hs.CloseTimeout = 8;
  ASSERT_TRUE(ParseSIOLegacyHandshake("def:x::WebSocket", hs));  // unparsable values keep the old ones
  EXPECT_EQ(hs.Sid, "def");
  EXPECT_EQ(hs.HeartbeatTimeout, 7);
  EXPECT_EQ(hs.CloseTimeout, 8);

  EXPECT_FALSE(ParseSIOLegacyHandshake("abc:60:60:xhr-polling", hs));
  EXPECT_FALSE(ParseSIOLegacyHandshake("abc:60:websocket", hs));
}

}  // namespace
}  // namespace zel
