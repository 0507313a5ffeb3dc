// The Pusher protocol texts: signatures against published vectors, every
// message checked by an independent JSON reader (nlohmann) for validity,
// member order and round trip, and the reading of the server's messages.
#include "zel/services/zelPusherProtocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zel {
namespace {

using nlohmann::ordered_json;

// Texts that break hand-made JSON: quotes, backslashes, controls, a brace
// at the start, '/', non-ASCII in two, three and four bytes.
const std::vector<std::string> kAwkward = {
    "",
    "plain",
    "say \"hi\"",
    "back\\slash \\\" and \\u0041",
    "line\nfeed\ttab\r\b\f\x01\x1f",
    "{\"user_id\":\"u1\"}",
    "[1,2]",
    "\"starts with a quote",
    "a/b</script>",
    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
};

// Lists an object's member names in stored order; ordered_json keeps the order of the parsed text,
// so comparing against a vector checks that the emitted members come in the expected sequence, not
// merely that they exist.
std::vector<std::string> Keys(const ordered_json& aObject) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : aObject.items()) keys.push_back(key);
  return keys;
}

// For a private channel the string to sign is the socket id and channel joined by a colon; the
// fourth argument ("ignored") leaves it unchanged, while the presence call passes member data and
// expects a different signature.
TEST(PusherSignature, MatchesThePublishedVectors) {
  const std::string key = "271c8979086df088d0c2", secret = "7ada5a610fc98c20e325";
  EXPECT_EQ(PusherStringToSign("1234.1234", "private-foobar", pscPrivateChannel, "ignored"),
            "1234.1234:private-foobar");
  // The signature comes back as the key, a colon, then the lowercase hex digest.
  EXPECT_EQ(PusherAuth(key, secret, "1234.1234", "private-foobar", pscPrivateChannel, ""),
            key + ":58df8b0c36d6982b82c3ecf6b4662e34fe8c25bba48f5369f135bf843651c3a4");
  const std::string data = R"({"user_id":10,"user_info":{"name":"Mr. Channels"}})";
  EXPECT_EQ(PusherAuth(key, secret, "1234.1234", "presence-foobar", pscPresenceChannel, data),
            key + ":31935e7d86dba64c2a90aed31fdc61869f9b22ba9d8863bba239c03ca481bc80");
  // RFC 4231 test case 6: a key longer than the block is hashed first.
  EXPECT_EQ(
      PusherHMACSHA256Hex(std::string(131, '\xAA'), "Test Using Larger Than Block-Size Key - Hash Key First"),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty message still yields a full 64-digit digest, not an empty string.
  EXPECT_EQ(PusherHMACSHA256Hex("key", ""),
            "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0");
}

// Public names pass through unchanged; the other two kinds gain their prefix.
TEST(PusherChannelName, PrefixOfEachKind) {
  EXPECT_EQ(PusherChannelName("room", pscPublicChannel), "room");
  EXPECT_EQ(PusherChannelName("room", pscPrivateChannel), "private-room");
  EXPECT_EQ(PusherChannelName("room", pscPresenceChannel), "presence-room");
}

// Without an auth argument the subscribe text has no auth member at all; ping and pong carry their
// data as a JSON string, here "{}" in quotes, not an object.
TEST(PusherMessages, ExactTextsOfPlainValues) {
  EXPECT_EQ(PusherSubscribeText("room"), R"({"event":"pusher:subscribe","data":{"channel":"room"}})");
  EXPECT_EQ(PusherSubscribeText("private-room", "k:s"),
            R"({"event":"pusher:subscribe","data":{"channel":"private-room","auth":"k:s"}})");
  EXPECT_EQ(PusherUnsubscribeText("room"), R"({"event":"pusher:unsubscribe","data":{"channel":"room"}})");
  // The event name gains the "client-" prefix, and the data goes out as a string value.
  EXPECT_EQ(PusherClientEventText("typing", "private-room", "yes"),
            R"({"event":"client-typing","channel":"private-room","data":"yes"})");
  EXPECT_EQ(PusherPingText("{}"), R"({"event":"pusher:ping","data":"{}"})");
  EXPECT_EQ(PusherPongText("{}"), R"({"event":"pusher:pong","data":"{}"})");
  // Form encoding: the space becomes %20, not '+', and '&' and '=' are percent-encoded, so
  // "private-a b&c=d" stays one channel_name field instead of adding a field c.
  EXPECT_EQ(PusherAuthRequestBody("123.456", "private-a b&c=d"),
            "socket_id=123.456&channel_name=private-a%20b%26c%3Dd");
}

TEST(PusherMessages, AwkwardValuesGiveValidJSONInOrderThatReadsBack) {
  // Every awkward text must come out as valid JSON that the independent reader turns back into the
  // same text.
  for (const std::string& text : kAwkward) {
    SCOPED_TRACE(text);
    const ordered_json subscribe =
        ordered_json::parse(PusherSubscribeText("presence-" + text, "k:" + text, text));
    EXPECT_EQ(Keys(subscribe), (std::vector<std::string>{"event", "data"}));
    EXPECT_EQ(subscribe["event"], "pusher:subscribe");
    // An empty channel data text drops the channel_data member; any other text adds it as the
    // third member.
    const std::vector<std::string> dataKeys =
        text.empty() ? std::vector<std::string>{"channel", "auth"}
                     : std::vector<std::string>{"channel", "auth", "channel_data"};
    EXPECT_EQ(Keys(subscribe["data"]), dataKeys);
    EXPECT_EQ(subscribe["data"]["channel"], "presence-" + text);
    EXPECT_EQ(subscribe["data"]["auth"], "k:" + text);
    if (!text.empty()) {
      EXPECT_EQ(subscribe["data"]["channel_data"], text);
    }

    const ordered_json event = ordered_json::parse(PusherClientEventText(text, "private-" + text, text));
    EXPECT_EQ(Keys(event), (std::vector<std::string>{"event", "channel", "data"}));
    EXPECT_EQ(event["event"], "client-" + text);
    EXPECT_EQ(event["channel"], "private-" + text);
    EXPECT_EQ(event["data"], text);

    // Ping and pong share the same two-member shape.
    for (const std::string& message : {PusherPingText(text), PusherPongText(text)}) {
      const ordered_json j = ordered_json::parse(message);
      EXPECT_EQ(Keys(j), (std::vector<std::string>{"event", "data"}));
      EXPECT_EQ(j["data"], text);
    }
  }
}

TEST(PusherRead, ServerMessagesOfEveryShape) {
  // One TzelJSON is reused for every read, so each read must not depend on what an earlier read
  // left in it.
  TzelJSON doc;
  // A channel event whose data string holds JSON with escapes of its own.
  TzelPusherMessage m = ReadPusherMessage(
      doc, R"({"event":"update","channel":"room","data":"{\"text\":\"a \\\"q\\\" b\\\\c \u00e9\"}"})");
  EXPECT_TRUE(m.HasEvent);
  EXPECT_EQ(m.Event, "update");
  EXPECT_EQ(m.Channel, "room");
  EXPECT_TRUE(m.DataIsString);
  EXPECT_EQ(m.Data, "{\"text\":\"a \\\"q\\\" b\\\\c \xC3\xA9\"}");
  EXPECT_EQ(ordered_json::parse(m.Data)["text"], "a \"q\" b\\c \xC3\xA9");

  // Data as an object, no channel.
  m = ReadPusherMessage(doc, R"({"event":"pusher:ping","data":{}})");
  // Object data is returned as its serialized text, with DataIsString false.
  EXPECT_EQ(m.Data, "{}");
  EXPECT_FALSE(m.DataIsString);
  // The channel read earlier ("room") does not carry over when the member is absent.
  EXPECT_EQ(m.Channel, "");

  // Not a Pusher event.
  m = ReadPusherMessage(doc, R"({"hello":1})");
  EXPECT_FALSE(m.HasEvent);
  // Text that is not JSON gives HasEvent false rather than throwing.
  m = ReadPusherMessage(doc, "not json");
  EXPECT_FALSE(m.HasEvent);
}

TEST(PusherRead, ConnectionEstablishedDataIsDecodedThenParsed) {
  struct TCase {
    std::string Message;
    std::string SocketId;
    int Timeout;
  };
  const std::vector<TCase> cases = {
      {R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"123.456\",\"activity_timeout\":120}"})",
       "123.456", 120},
      // Escapes the old replacement of brace-backslash pairs never handled.
      {R"({"event":"pusher:connection_established","data":"{\n  \"socket_id\" : \"7.8\",\r\n\t\"activity_timeout\": 30, \"x\":\"a\\\\\"}"})",
       "7.8", 30},
      {R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"\u0031.2\"}"})", "1.2", 0},
      // Some servers send an object.
      {R"({"event":"pusher:connection_established","data":{"socket_id":"9.9","activity_timeout":"15"}})",
       "9.9", 15},
      {R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"1.1\",\"activity_timeout\":-5}"})",
       "1.1", 0},
  };
  // Each case gets a fresh document, and every one must read successfully.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    TzelJSON doc;
    const TzelPusherMessage m = ReadPusherMessage(doc, c.Message);
    TzelPusherConnection info;
    EXPECT_TRUE(ReadPusherConnection(doc, m.Data, info));
    EXPECT_EQ(info.SocketId, c.SocketId);
    EXPECT_EQ(info.ActivityTimeout, c.Timeout);
  }
  TzelJSON doc;
  TzelPusherConnection info;
  // Without socket_id the read fails, even when activity_timeout is present.
  EXPECT_FALSE(ReadPusherConnection(doc, R"({"activity_timeout":1})", info));
}

TEST(PusherRead, ErrorsAndAuthReplies) {
  TzelJSON doc;
  // The message is unescaped, so the quotes come back literal.
  TzelPusherError e = ReadPusherError(doc, R"({"message":"App key x not \"found\"","code":4001})");
  EXPECT_EQ(e.Code, 4001);
  EXPECT_EQ(e.Message, "App key x not \"found\"");
  // A null code reads as 0, while the message is still taken.
  e = ReadPusherError(doc, R"({"message":"bad","code":null})");
  EXPECT_EQ(e.Code, 0);
  EXPECT_EQ(e.Message, "bad");

  std::string auth, data;
  EXPECT_TRUE(
      ReadPusherAuthReply(doc, R"({"auth":"k:abc","channel_data":"{\"user_id\":\"u\"}"})", auth, data));
  EXPECT_EQ(auth, "k:abc");
  EXPECT_EQ(data, R"({"user_id":"u"})");
  // With no channel_data the output is cleared to "", replacing the value left by the previous
  // call.
  EXPECT_TRUE(ReadPusherAuthReply(doc, R"({"auth":"k:abc"})", auth, data));
  EXPECT_EQ(data, "");
  // An empty auth, a non-string auth, a missing auth and a non-JSON body all fail.
  for (const char* bad : {R"({"auth":""})", R"({"auth":5})", R"({"error":"no"})", "<html>"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ReadPusherAuthReply(doc, bad, auth, data));
  }
}

}  // namespace
}  // namespace zel
