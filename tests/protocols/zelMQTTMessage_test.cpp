// The MQTT packet codec on byte fixtures: every packet built, every packet
// parsed, in both versions, and the stream reassembly.
#include "zel/protocols/zelMQTTMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel {
namespace {

// Builds a byte vector from int literals, casting each to its low 8 bits, so fixtures can mix
// numbers and character literals in one brace list.
TBytes B(std::initializer_list<int> aBytes) {
  TBytes out;
  for (int b : aBytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Takes the left side by value, so each call returns a new vector and leaves the caller's fixture
// untouched; nested calls lay packets out in wire order.
TBytes Cat(TBytes aLeft, const TBytes& aRight) {
  aLeft.insert(aLeft.end(), aRight.begin(), aRight.end());
  return aLeft;
}

// Encodes a length-prefixed string: two bytes of length, high byte first, then the text. For
// example "MQTT" becomes 0, 4, 'M', 'Q', 'T', 'T', which is six bytes.
TBytes Str(std::string_view aText) {
  TBytes out{static_cast<std::uint8_t>(aText.size() >> 8), static_cast<std::uint8_t>(aText.size() & 0xFF)};
  out.insert(out.end(), aText.begin(), aText.end());
  return out;
}

// Tests the variable-length integer, which holds 7 bits per byte with the low group first and 0x80
// as the continuation bit. For example 200 = 0xC8: the low 7 bits 0x48 plus 0x80 give 0xC8, then
// 200 >> 7 = 1 gives 0x01.
TEST(MQTTVarInteger, EncodesAndDecodesTheBoundaries) {
  struct TCase {
    std::uint32_t Value;
    TBytes Bytes;
  };
  // Each pair is the largest value for n bytes (2^7-1, 2^14-1, 2^21-1, 2^28-1) and the first value
  // that needs n+1 bytes.
  const TCase cases[] = {
      {0, B({0x00})},
      {127, B({0x7F})},
      {128, B({0x80, 0x01})},
      {200, B({0xC8, 0x01})},
      {16383, B({0xFF, 0x7F})},
      {16384, B({0x80, 0x80, 0x01})},
      {2097151, B({0xFF, 0xFF, 0x7F})},
      {2097152, B({0x80, 0x80, 0x80, 0x01})},
      {268435455, B({0xFF, 0xFF, 0xFF, 0x7F})},
  };
  for (const auto& c : cases) {
    // Four bytes is the longest encoding, so the encoder must never write past this buffer.
    std::uint8_t out[4];
    const std::size_t n = zelMQTTEncodeVarInteger(c.Value, out);
    EXPECT_EQ(TBytes(out, out + n), c.Bytes) << c.Value;
    std::size_t pos = 0;
    std::uint32_t v = 0;
    // The decoder advances pos past the bytes it consumes; pos equal to the size shows that no
    // byte of the encoding was left over.
    ASSERT_TRUE(zelMQTTDecodeVarInteger(c.Bytes.data(), c.Bytes.size(), pos, v));
    EXPECT_EQ(v, c.Value);
    EXPECT_EQ(pos, c.Bytes.size());
    // One byte short: more is needed, nothing consumed.
    pos = 0;
    // Truncated input returns false and leaves pos unchanged, so a caller can retry from the same
    // position once more bytes arrive.
    EXPECT_FALSE(zelMQTTDecodeVarInteger(c.Bytes.data(), c.Bytes.size() - 1, pos, v));
    EXPECT_EQ(pos, 0u);
  }
  std::uint8_t out[4];
  // 268435456 is 2^28, one past the four-byte maximum, so the encoder throws instead of writing a
  // fifth byte.
  EXPECT_THROW(zelMQTTEncodeVarInteger(268435456, out), EzelMQTTException);
  // The continuation bit on the fourth byte asks for a fifth byte, and the decoder treats that as
  // an error, not as a request for more input.
  const TBytes five = B({0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  std::size_t pos = 0;
  std::uint32_t v = 0;
  EXPECT_THROW(zelMQTTDecodeVarInteger(five.data(), five.size(), pos, v), EzelMQTTException);
}

TEST(MQTTBuild, ConnectFlagsPropertiesAndPayload) {
  TzelWSMQTTMessage m;
  // ClientId is preset so DoConnect does not generate one. The first remaining length is 15: 6 for
  // "MQTT", 4 for level, flags and keep-alive, and 5 for "cid". Flags 0x02 holds only clean
  // session, because user and password are ignored while the authentication argument is false.
  m.ClientId = "cid";
  // 3.1.1, no authentication, keep-alive 60.
  EXPECT_EQ(m.DoConnect(false, "u", "p", 60, true, false, "", "", mtqsAtMostOnce, false),
            Cat(Cat(B({0x10, 15}), Str("MQTT")), Cat(B({4, 0x02, 0, 60}), Str("cid"))));
  // Authentication on, empty password: only the user-name flag and name.
  EXPECT_EQ(m.DoConnect(true, "user", "", 60, false, false, "", "", mtqsAtMostOnce, false),
            Cat(Cat(B({0x10, 21}), Str("MQTT")), Cat(Cat(B({4, 0x82, 0, 0}), Str("cid")), Str("user"))));
  // Will with QoS 1 and retain, clean session off, user and password.
  m.CleanSession = false;
  // 0xEC = 0x80 user name | 0x40 password | 0x20 will retain | 0x08 will QoS 1 | 0x04 will flag.
  // The clean-session bit 0x02 is clear because CleanSession is false. The payload order is client
  // id, will topic, will message, user, password.
  TBytes body = Cat(Str("MQTT"), B({4, 0xEC, 0, 10}));
  body = Cat(Cat(Cat(Cat(Cat(body, Str("cid")), Str("w/t")), Str("bye")), Str("u")), Str("p"));
  // The body stays under 128 bytes, so a single remaining-length byte is correct here.
  EXPECT_EQ(m.DoConnect(true, "u", "p", 10, true, true, "w/t", "bye", mtqsAtLeastOnce, true),
            Cat(B({0x10, static_cast<int>(body.size())}), body));

  // MQTT 5: connect properties in their order, will properties after the id.
  TzelWSMQTTMessage m5;
  m5.MQTTVersion = mqtt5;
  m5.ClientId = "c";
  // In version 5 a zero property length follows the keep-alive, so the remaining length is 6 + 5 +
  // 3 = 14.
  EXPECT_EQ(m5.DoConnect(false, "", "", 0, false, false, "", "", mtqsAtMostOnce, false),
            Cat(Cat(B({0x10, 14}), Str("MQTT")), Cat(B({5, 0x02, 0, 0, 0}), Str("c"))));
  m5.ConnectProperties.Enabled = true;
  m5.ConnectProperties.SessionExpiryInterval = 300;
  // User properties are "key=value" strings. The entry with an empty key is not written, and only
  // the k/v pair appears, under identifier 38.
  m5.ConnectProperties.UserProperties = {"k=v", "=skipped"};
  m5.ConnectProperties.AuthenticationMethod = "SCRAM";
  m5.WillProperties.Enabled = true;
  m5.WillProperties.ContentType = "text/plain";
  // Session expiry 300 is written as four big-endian bytes 0, 0, 1, 44 (1*256 + 44). The entries
  // that follow carry fixed values the test never sets, so an enabled connect set also writes
  // those. The authentication method comes last.
  const TBytes props = Cat(
      Cat(Cat(B({17, 0, 0, 1, 44, 33, 0xFF, 0xFF, 39, 0x7F, 0xFF, 0xFF, 0xFF, 34, 0, 0, 25, 0, 23, 1, 38}),
              Cat(Str("k"), Str("v"))),
          B({21})),
      Str("SCRAM"));
  // The will block holds fixed entries that an enabled will set writes, and then the content type
  // string.
  const TBytes will = Cat(B({24, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 3}), Str("text/plain"));
  // Flags 0x06 are clean session 0x02 plus will flag 0x04, with will QoS 0 and no retain. The
  // property length fits in one byte because props is under 128 bytes.
  TBytes expect = Cat(Str("MQTT"), B({5, 0x06, 0, 0, static_cast<int>(props.size())}));
  expect = Cat(Cat(expect, props), Str("c"));
  // Will properties, with their own length prefix, go between the client id and the will topic.
  expect = Cat(Cat(expect, B({static_cast<int>(will.size())})), will);
  expect = Cat(Cat(expect, Str("t")), Str("x"));
  EXPECT_EQ(m5.DoConnect(false, "", "", 0, false, true, "t", "x", mtqsAtMostOnce, false),
            Cat(B({0x10, static_cast<int>(expect.size())}), expect));
}

// An empty ClientId makes DoConnect generate 23 hexadecimal characters. A second call keeps the
// same id instead of making a new one.
TEST(MQTTBuild, ConnectMakesAClientIdOnceAndKeepsIt) {
  TzelWSMQTTMessage m;
  m.DoConnect(false, "", "", 0, false, false, "", "", mtqsAtMostOnce, false);
  ASSERT_EQ(m.ClientId.size(), 23u);
  EXPECT_EQ(m.ClientId.find_first_not_of("0123456789ABCDEFabcdef"), std::string::npos);
  const std::string first = m.ClientId;
  m.DoConnect(false, "", "", 0, false, false, "", "", mtqsAtMostOnce, false);
  EXPECT_EQ(m.ClientId, first);
}

TEST(MQTTBuild, PublishHeaderFlagsAndLength) {
  // At QoS 0 the identifier 7 is not written. In the second case 0x3B = 0x30 | 0x08 duplicate |
  // 0x02 QoS 1 | 0x01 retain, and identifier 258 = 0x0102 is written as 1, 2.
  TzelWSMQTTMessage m;
  // QoS 0: no packet identifier.
  EXPECT_EQ(m.DoPublish(7, "a/b", false, false, mtqsAtMostOnce, std::string_view("hi")),
            Cat(Cat(B({0x30, 7}), Str("a/b")), B({'h', 'i'})));
  // QoS 1, retain, duplicate: identifier after the topic.
  EXPECT_EQ(m.DoPublish(258, "t", true, true, mtqsAtLeastOnce, std::string_view("x")),
            Cat(Cat(B({0x3B, 6}), Str("t")), B({1, 2, 'x'})));
  // Exactly-once puts 2 in bits 1-2: 0x30 | 0x04 = 0x34. Only the type byte is checked here.
  EXPECT_EQ(m.DoPublish(1, "t", false, false, mtqsExactlyOnce, std::string_view(""))[0], 0x34);
  // 200 payload bytes: the remaining length takes two bytes, low group first.
  const std::string payload(200, 'p');
  const TBytes& out = m.DoPublish(1, "t", false, false, mtqsAtMostOnce, payload);
  // One type byte, two length bytes, three for Str("t") and 200 payload bytes give a remaining
  // length of 203.
  ASSERT_EQ(out.size(), 1u + 2u + 3u + 200u);
  EXPECT_EQ(out[1], 0xCB);  // 203 = 0x4B | 0x80
  // 203 >> 7 = 1 is the second group, written without the continuation bit.
  EXPECT_EQ(out[2], 0x01);
  // Binary payload form.
  const TBytes bin = B({0, 0xFF, 0x80});
  // The byte-view overload writes the payload unchanged, including 0x00 and 0xFF, which the text
  // form would not carry.
  EXPECT_EQ(m.DoPublish(0, "t", false, false, mtqsAtMostOnce, TzelMQTTBytesView(bin)),
            Cat(Cat(B({0x30, 6}), Str("t")), bin));
}

// The publish property set applies to one packet only. DoPublish clears Enabled, so the next
// packet writes a zero-length property block.
TEST(MQTTBuild, PublishPropertiesApplyToOnePacketOnly) {
  TzelWSMQTTMessage m;
  m.MQTTVersion = mqtt5;
  m.PUBLISHProperties.Enabled = true;
  m.PUBLISHProperties.PayloadFormat = mqpfUTF8;
  m.PUBLISHProperties.MessageExpiryInterval = 5;
  m.PUBLISHProperties.TopicAlias = 3;
  m.PUBLISHProperties.ResponseTopic = "r";
  m.PUBLISHProperties.CorrelationData = "id";
  m.PUBLISHProperties.UserProperties = {"a=1"};
  m.PUBLISHProperties.SubscriptionIdentifier = 200;
  m.PUBLISHProperties.ContentType = "ct";
  // The order is payload format 1 (UTF-8), expiry 2 with four bytes of 5, topic alias 35 with two
  // bytes of 3, response topic 8, correlation data 9, user property 38 with "a=1" split at '=',
  // subscription id 11 as the varint 0xC8 0x01 (200), and content type 3.
  const TBytes props =
      Cat(Cat(Cat(Cat(Cat(B({1, 1, 2, 0, 0, 0, 5, 35, 0, 3, 8}), Str("r")), B({9})), Str("id")),
              Cat(Cat(B({38}), Str("a")), Str("1"))),
          Cat(B({11, 0xC8, 0x01, 3}), Str("ct")));
  // The body is the topic, identifier 9 (written because of QoS 1), the property length, the
  // properties, and then the payload.
  TBytes body = Cat(Cat(Cat(Str("t"), B({0, 9, static_cast<int>(props.size())})), props), B({'x'}));
  EXPECT_EQ(m.DoPublish(9, "t", false, false, mtqsAtLeastOnce, std::string_view("x")),
            Cat(B({0x32, static_cast<int>(body.size())}), body));
  EXPECT_FALSE(m.PUBLISHProperties.Enabled);
  // The next one carries an empty property block.
  EXPECT_EQ(m.DoPublish(10, "t", false, false, mtqsAtLeastOnce, std::string_view("x")),
            Cat(Cat(B({0x32, 7}), Str("t")), B({0, 10, 0, 'x'})));
}

TEST(MQTTBuild, SmallPacketsInBothVersions) {
  struct TCase {
    const char* Name;
    TwsMQTTVersion Version;
    std::function<TBytes(TzelWSMQTTMessage&)> Build;
    TBytes Expect;
  };
  // Each pair is a filter and its QoS. SUBSCRIBE writes each filter followed by a QoS byte, and
  // UNSUBSCRIBE writes filters only. For example SUBSCRIBE 3.1.1 has length 2 + 3 + 1 + 5 + 1 =
  // 12. Version 5 adds a zero property length after the identifier, so 12 becomes 13 and 10
  // becomes 11. PUBREL, SUBSCRIBE and UNSUBSCRIBE carry low bits 0x02 in the type byte.
  const TzelWSMQTTTopics topics{{"a", mtqsExactlyOnce}, {"b/#", mtqsAtLeastOnce}};
  // DISCONNECT writes reason 4 and an empty property block only in version 5; 3.1.1 drops the
  // code. DoAuth's flag chooses reason 24 or 25.
  const TCase cases[] = {
      {"PUBACK", mqtt311, [](auto& m) { return m.DoPubAck(0x1234); }, B({0x40, 2, 0x12, 0x34})},
      {"PUBREC", mqtt5, [](auto& m) { return m.DoPubRec(1); }, B({0x50, 2, 0, 1})},
      {"PUBREL", mqtt5, [](auto& m) { return m.DoPubRel(2); }, B({0x62, 2, 0, 2})},
      {"PUBCOMP", mqtt311, [](auto& m) { return m.DoPubComp(3); }, B({0x70, 2, 0, 3})},
      {"PINGREQ", mqtt5, [](auto& m) { return m.DoPing(); }, B({0xC0, 0})},
      {"DISCONNECT 3.1.1", mqtt311, [](auto& m) { return m.DoDisconnect(4); }, B({0xE0, 0})},
      {"DISCONNECT 5", mqtt5, [](auto& m) { return m.DoDisconnect(4); }, B({0xE0, 2, 4, 0})},
      {"AUTH continue", mqtt5, [](auto& m) { return m.DoAuth(false); }, B({0xF0, 2, 24, 0})},
      {"AUTH re-authenticate", mqtt5, [](auto& m) { return m.DoAuth(true); }, B({0xF0, 2, 25, 0})},
      {"SUBSCRIBE 3.1.1", mqtt311, [&](auto& m) { return m.DoSubscribe(5, topics); },
       Cat(Cat(Cat(B({0x82, 12, 0, 5}), Str("a")), B({2})), Cat(Str("b/#"), B({1})))},
      {"SUBSCRIBE 5", mqtt5, [&](auto& m) { return m.DoSubscribe(5, topics); },
       Cat(Cat(Cat(B({0x82, 13, 0, 5, 0}), Str("a")), B({2})), Cat(Str("b/#"), B({1})))},
      {"UNSUBSCRIBE 3.1.1", mqtt311, [&](auto& m) { return m.DoUnSubscribe(6, topics); },
       Cat(Cat(B({0xA2, 10, 0, 6}), Str("a")), Str("b/#"))},
      {"UNSUBSCRIBE 5", mqtt5, [&](auto& m) { return m.DoUnSubscribe(6, topics); },
       Cat(Cat(B({0xA2, 11, 0, 6, 0}), Str("a")), Str("b/#"))},
  };
  // Each case uses a fresh message so that no version or property set carries over between
  // builders.
  for (const auto& c : cases) {
    TzelWSMQTTMessage m;
    m.MQTTVersion = c.Version;
    EXPECT_EQ(c.Build(m), c.Expect) << c.Name;
  }
}

TEST(MQTTBuild, PropertySetsOfSubscribeDisconnectAndAuth) {
  TzelWSMQTTMessage m;
  m.MQTTVersion = mqtt5;
  m.SubscribeProperties.Enabled = true;
  m.SubscribeProperties.UserProperties = {"k=v"};
  // Identifier 11 with value 1 is written even though the test sets only the user property.
  const TBytes sub = Cat(Cat(B({11, 1, 38}), Str("k")), Str("v"));
  // The body is identifier 1, the property block, and then filter "t" with QoS 0.
  TBytes body = Cat(Cat(B({0, 1, static_cast<int>(sub.size())}), sub), Cat(Str("t"), B({0})));
  EXPECT_EQ(m.DoSubscribe(1, {{"t", mtqsAtMostOnce}}), Cat(B({0x82, static_cast<int>(body.size())}), body));
  // The subscribe set is cleared after one use, like the publish set.
  EXPECT_FALSE(m.SubscribeProperties.Enabled);

  m.DISCONNECTProperties.Enabled = true;
  m.DISCONNECTProperties.SessionExpiryInterval = 1;
  m.DISCONNECTProperties.ReasonString = "bye";
  m.DISCONNECTProperties.ServerReference = "s";
  // The entries are session expiry 17 with four bytes of 1, reason string 31, and server reference
  // 28.
  const TBytes dis = Cat(Cat(Cat(B({17, 0, 0, 0, 1, 31}), Str("bye")), B({28})), Str("s"));
  // Reason code 0 comes before the property length.
  body = Cat(B({0, static_cast<int>(dis.size())}), dis);
  EXPECT_EQ(m.DoDisconnect(0), Cat(B({0xE0, static_cast<int>(body.size())}), body));

  m.AUTHProperties.Enabled = true;
  m.AUTHProperties.AuthenticationMethod = "M";
  // The explicit length keeps the leading NUL, which a plain C string would cut off.
  m.AUTHProperties.AuthenticationData = std::string("\0\1", 2);
  // Identifier 22 is followed by the two-byte length 0, 2 and the raw bytes 0, 1; the empty Cat
  // adds nothing.
  const TBytes auth = Cat(Cat(Cat(B({21}), Str("M")), B({22})), Cat(B({0, 2, 0, 1}), TBytes{}));
  // 25 is the reason code that DoAuth(true) chooses.
  body = Cat(B({25, static_cast<int>(auth.size())}), auth);
  EXPECT_EQ(m.DoAuth(true), Cat(B({0xF0, static_cast<int>(body.size())}), body));
}

TEST(MQTTRead, ConnackInBothVersions) {
  TzelWSMQTTMessage m;
  // In 3.1.1 the first variable byte's low bit is session present and the second byte is the
  // return code. Code 9 is outside the 3.1.1 table, so its name is empty.
  EXPECT_EQ(m.Read(B({0x20, 2, 1, 0})), mtcpCONNACK);
  EXPECT_TRUE(m.CONNACK().Session);
  EXPECT_EQ(m.CONNACK().ReasonName, "Connection Accepted");
  m.Read(B({0x20, 2, 0, 5}));
  EXPECT_FALSE(m.CONNACK().Session);
  EXPECT_EQ(m.CONNACK().ReasonCode, 5);
  EXPECT_EQ(m.CONNACK().ReasonName, "Connection Refused, not authorized");
  m.Read(B({0x20, 2, 0, 9}));
  EXPECT_EQ(m.CONNACK().ReasonName, "");

  TzelWSMQTTMessage m5;
  m5.MQTTVersion = mqtt5;
  // The entries are receive maximum 33 = 20, topic alias maximum 34 = 10, assigned id 18, maximum
  // QoS 36 = 1, retain available 37 = 0, keep-alive 19 = 30, shared subscription 42 = 0, and user
  // property 38. Read joins key and value with '=', so "x" and "y=z" become "x=y=z".
  const TBytes props = Cat(Cat(B({33, 0, 20, 34, 0, 10, 18}), Str("assigned")),
                           Cat(B({36, 1, 37, 0, 19, 0, 30, 42, 0, 38}), Cat(Str("x"), Str("y=z"))));
  // The remaining length is props plus 3: acknowledge flags, reason code and the one-byte property
  // length.
  m5.Read(Cat(B({0x20, static_cast<int>(3 + props.size()), 0, 0x86, static_cast<int>(props.size())}), props));
  const auto& c = m5.CONNACK();
  EXPECT_EQ(c.ReasonCode, 0x86);
  EXPECT_EQ(c.ReasonName, "Bad User Name or Password");
  EXPECT_EQ(c.CONNACKProperties.ReceiveMaximum, 20);
  EXPECT_EQ(c.CONNACKProperties.TopicAliasMaximum, 10);
  EXPECT_EQ(c.CONNACKProperties.AssignedClientIdentifier, "assigned");
  EXPECT_EQ(c.CONNACKProperties.MaximumQoS, 1);
  EXPECT_FALSE(c.CONNACKProperties.RetainAvailable);
  EXPECT_EQ(c.CONNACKProperties.ServerKeepAlive, 30);
  EXPECT_FALSE(c.CONNACKProperties.SharedSubscriptionAvailable);
  EXPECT_TRUE(c.CONNACKProperties.WildcardSubscriptionAvailable);  // absent: available
  EXPECT_EQ(c.CONNACKProperties.UserProperties, std::vector<std::string>{"x=y=z"});
}

TEST(MQTTRead, PublishFlagsPropertiesAndPayload) {
  TzelWSMQTTMessage m;
  // 0x3B reads as duplicate, QoS 1 and retain. The remaining length 8 is 5 for the topic, 2 for
  // identifier 7 and 1 payload byte.
  m.Read(Cat(Cat(B({0x3B, 8}), Str("t/1")), B({0, 7, 'x'})));
  auto& p = m.PUBLISH();
  EXPECT_EQ(p.Topic, "t/1");
  EXPECT_EQ(p.PacketIdentifier, 7);
  EXPECT_EQ(p.QoS, mtqsAtLeastOnce);
  EXPECT_TRUE(p.Duplicate);
  EXPECT_TRUE(p.Retain);
  EXPECT_EQ(p.Text, "x");
  // QoS bits 11 are stored as reserved (an identifier is read).
  m.Read(Cat(Cat(B({0x36, 5}), Str("t")), B({0, 1})));
  EXPECT_EQ(m.PUBLISH().QoS, mtqsReserved);
  EXPECT_EQ(m.PUBLISH().PacketIdentifier, 1);
  // A binary payload stays unchanged in Payload; Text holds valid UTF-8.
  m.Read(Cat(Cat(B({0x30, 6}), Str("t")), B({0xFF, 0x00, 'a'})));
  EXPECT_EQ(m.PUBLISH().Payload, B({0xFF, 0x00, 'a'}));
  // The invalid byte 0xFF becomes EF BF BD in Text, while the NUL is valid UTF-8 and is kept.
  EXPECT_EQ(m.PUBLISH().Text, std::string("\xEF\xBF\xBD\0a", 5));

  TzelWSMQTTMessage m5;
  m5.MQTTVersion = mqtt5;
  // Two subscription identifier entries, 0x80 0x01 (128) and 2, are gathered in order into a list;
  // 128 needs two varint bytes.
  const TBytes props = Cat(Cat(Cat(B({1, 1, 2, 0, 0, 0, 9, 3}), Str("ct")), Cat(B({8}), Str("rt"))),
                           Cat(Cat(B({9}), Str("cd")), B({11, 0x80, 0x01, 11, 2, 35, 0, 4})));
  const TBytes body = Cat(Cat(Cat(Str("t"), B({static_cast<int>(props.size())})), props), B({'h', 'i'}));
  m5.Read(Cat(B({0x30, static_cast<int>(body.size())}), body));
  const auto& q = m5.PUBLISH();
  EXPECT_EQ(q.Text, "hi");
  EXPECT_EQ(q.PUBLISHProperties.PayloadFormat, mqpfUTF8);
  EXPECT_EQ(q.PUBLISHProperties.MessageExpiryInterval, 9u);
  EXPECT_EQ(q.PUBLISHProperties.ContentType, "ct");
  EXPECT_EQ(q.PUBLISHProperties.ResponseTopic, "rt");
  EXPECT_EQ(q.PUBLISHProperties.CorrelationData, "cd");
  EXPECT_EQ(q.PUBLISHProperties.SubscriptionIdentifiers, (std::vector<std::uint32_t>{128, 2}));
  EXPECT_EQ(q.PUBLISHProperties.TopicAlias, 4);
}

TEST(MQTTRead, AcknowledgementsShortAndLong) {
  TzelWSMQTTMessage m;
  // A 3.1.1 acknowledgement carries only the identifier.
  m.Read(B({0x40, 2, 0, 9}));
  EXPECT_EQ(m.PUBACK().PacketIdentifier, 9);
  m.Read(B({0x62, 2, 0, 3}));
  EXPECT_EQ(m.PUBREL().PacketIdentifier, 3);

  TzelWSMQTTMessage m5;
  m5.MQTTVersion = mqtt5;
  // In version 5 a remaining length of 2 leaves out the reason code, which then reads as Success.
  // Length 3 adds the code, and longer packets add a property block.
  m5.Read(B({0x50, 2, 0, 4}));  // no reason code: Success
  EXPECT_EQ(m5.PUBREC().PacketIdentifier, 4);
  EXPECT_EQ(m5.PUBREC().ReasonName, "Success");
  m5.Read(B({0x40, 3, 0, 5, 0x10}));
  EXPECT_EQ(m5.PUBACK().ReasonName, "No matching subscribers");
  const TBytes rs = Cat(B({31}), Str("no"));
  // The remaining length is rs plus 4: two bytes of identifier, the reason code and the property
  // length.
  m5.Read(Cat(B({0x70, static_cast<int>(4 + rs.size()), 0, 6, 0x92, static_cast<int>(rs.size())}), rs));
  EXPECT_EQ(m5.PUBCOMP().ReasonName, "Packet Identifier not found");
  EXPECT_EQ(m5.PUBCOMP().Properties.ReasonString, "no");
}

TEST(MQTTRead, SubackUnsubackDisconnectAuth) {
  TzelWSMQTTMessage m5;
  m5.MQTTVersion = mqtt5;
  // The packet is identifier 1, zero property length, and then one reason code per filter: 0, 2
  // and 0xA2.
  m5.Read(B({0x90, 6, 0, 1, 0, 0, 2, 0xA2}));
  const auto& s = m5.SUBACK();
  EXPECT_EQ(s.PacketIdentifier, 1);
  ASSERT_EQ(s.Codes.size(), 3u);
  EXPECT_EQ(s.Codes[0].ReasonName, "Granted QoS 0");
  EXPECT_EQ(s.Codes[1].ReasonName, "Granted QoS 2");
  EXPECT_EQ(s.Codes[2].ReasonName, "Wildcard Subscriptions not supported");
  // The remaining length 5 is identifier 2, zero property length, and the codes 0x11 and 0.
  m5.Read(B({0xB0, 5, 0, 2, 0, 0x11, 0}));
  ASSERT_EQ(m5.UNSUBACK().Codes.size(), 2u);
  EXPECT_EQ(m5.UNSUBACK().Codes[0].ReasonName, "No subscription existed");
  EXPECT_EQ(m5.UNSUBACK().Codes[1].ReasonName, "Success");
  // A zero remaining length reads as reason 0.
  m5.Read(B({0xE0, 0}));
  EXPECT_EQ(m5.DISCONNECT().ReasonName, "Normal disconnection");
  const TBytes sr = Cat(B({28}), Str("other"));
  // The remaining length is sr plus 2: the reason code 0x9C and the property length.
  m5.Read(Cat(B({0xE0, static_cast<int>(2 + sr.size()), 0x9C, static_cast<int>(sr.size())}), sr));
  EXPECT_EQ(m5.DISCONNECT().ReasonName, "Use another server");
  EXPECT_EQ(m5.DISCONNECT().Properties.ServerReference, "other");
  m5.Read(B({0xF0, 2, 0x18, 0}));
  EXPECT_EQ(m5.AUTH().ReasonName, "Continue authentication");

  TzelWSMQTTMessage m;
  // A 3.1.1 SUBACK has no property length, so codes 1 and 0x80 follow the identifier directly.
  m.Read(B({0x90, 4, 0, 7, 1, 0x80}));
  ASSERT_EQ(m.SUBACK().Codes.size(), 2u);
  EXPECT_EQ(m.SUBACK().Codes[1].ReasonCode, 0x80);
  EXPECT_EQ(m.SUBACK().Codes[1].ReasonName, "Failure");
  // A 3.1.1 UNSUBACK carries no codes, so the list stays empty.
  m.Read(B({0xB0, 2, 0, 8}));
  EXPECT_EQ(m.UNSUBACK().PacketIdentifier, 8);
  EXPECT_TRUE(m.UNSUBACK().Codes.empty());
  EXPECT_EQ(m.Read(B({0xD0, 0})), mtcpPINGRESP);
}

TEST(MQTTRead, ReasonNamesDependOnThePacketKind) {
  struct TCase {
    TmqttControlPacket Packet;
    std::uint8_t Code;
    const char* Name;
  };
  // The same code is named by packet kind, so 0 reads three ways. A code the packet kind does not
  // define, such as 0x8B on CONNACK or 0x10 on PUBREL, gives an empty name.
  const TCase cases[] = {
      {mtcpCONNACK, 0, "Success"},
      {mtcpSUBACK, 0, "Granted QoS 0"},
      {mtcpDISCONNECT, 0, "Normal disconnection"},
      {mtcpSUBACK, 1, "Granted QoS 1"},
      {mtcpDISCONNECT, 4, "Disconnect with Will Message"},
      {mtcpPUBACK, 135, "Not authorized"},
      {mtcpDISCONNECT, 149, "Packet too large"},
      {mtcpCONNACK, 0x8B, ""},
      {mtcpPUBREL, 0x10, ""},
      {mtcpAUTH, 25, "Re-authenticate"},
      {mtcpCONNACK, 0xFF, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zelMQTTReasonName(mqtt5, c.Packet, c.Code), c.Name) << int(c.Packet) << "/" << int(c.Code);
}

TEST(MQTTRead, MalformedPacketsAreErrorsNeverOverReads) {
  // Every case must throw EzelMQTTException instead of reading past the buffer. For example, in
  // the 0x20, 5 case property 17 needs four value bytes, but its block holds one. In the last case
  // the property length ends at the packet's end with its continuation bit still set.
  const TBytes cases[] = {
      B({}),                                    // nothing
      B({0x30}),                                // no remaining length
      B({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),  // five-byte remaining length
      B({0x30, 10, 0, 1, 't'}),                 // remaining length beyond the packet
      B({0x30, 3, 0, 9, 't'}),                  // topic beyond the packet
      B({0x32, 4, 0, 1, 't', 0}),               // identifier cut
      B({0x20, 4, 0, 0, 9, 17}),                // property block beyond the packet
      B({0x20, 5, 0, 0, 2, 17, 0}),             // property value beyond its block
      B({0x20, 7, 0, 0, 4, 38, 0, 1, 'a'}),     // user property without its value
      B({0x30, 5, 0, 1, 't', 0x80, 0x80}),      // property length cut (MQTT 5)
  };
  int i = 0;
  for (const auto& c : cases) {
    TzelWSMQTTMessage m;
    m.MQTTVersion = mqtt5;
    EXPECT_THROW(m.Read(c), EzelMQTTException) << "case " << i;
    ++i;
  }
}

TEST(MQTTRead, ShortPacketsLeaveOptionalPartsOut) {
  TzelWSMQTTMessage m;
  // A part shorter than its layout is skipped without error, and the record keeps its earlier
  // values.
  m.Read(B({0x20, 1, 1}));  // 3.1.1 CONNACK must be 2 bytes: not read
  EXPECT_FALSE(m.CONNACK().Session);
  EXPECT_EQ(m.CONNACK().ReasonName, "");
  m.Read(B({0x90, 1, 0}));
  EXPECT_EQ(m.SUBACK().PacketIdentifier, 0);
  // An unknown packet type leaves every record as it was.
  m.Read(B({0x40, 2, 0, 5}));
  // Type nibble 0 is not parsed, so the PUBACK read before it still holds identifier 5.
  m.Read(B({0x00, 2, 0, 9}));
  EXPECT_EQ(m.PUBACK().PacketIdentifier, 5);
}

TEST(MQTTReadTCP, ReassemblesSplitAndJoinedPackets) {
  const TBytes a = B({0x40, 2, 0, 1});
  // The two-byte length 0xCB 0x01 is 203: three bytes for the topic plus 200 for the payload.
  TBytes big = Cat(Cat(B({0x30, 0xCB, 0x01}), Str("t")), TBytes(200, 'z'));
  const TBytes c = B({0xD0, 0});
  const TBytes all = Cat(Cat(a, big), c);
  // Every split point of the stream, fed in two chunks.
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    TzelWSMQTTMessage m;
    std::vector<TmqttControlPacket> seen;
    // ReadTCP keeps partial bytes between calls and returns true each time it completes a packet.
    // Calling again with an empty view takes out further packets already buffered. Cuts from 0 to
    // the full size include an empty first chunk and an empty second chunk.
    for (bool more = m.ReadTCP(TzelMQTTBytesView(all.data(), cut)); more; more = m.ReadTCP({}))
      seen.push_back(m.LastPacket());
    for (bool more = m.ReadTCP(TzelMQTTBytesView(all.data() + cut, all.size() - cut)); more;
         more = m.ReadTCP({}))
      seen.push_back(m.LastPacket());
    ASSERT_EQ(seen, (std::vector<TmqttControlPacket>{mtcpPUBACK, mtcpPUBLISH, mtcpPINGRESP})) << cut;
    EXPECT_EQ(m.PUBLISH().Text, std::string(200, 'z'));
    // Once every packet is read, nothing is pending and the state is back at the fixed header, so
    // each packet resets the reassembly.
    EXPECT_EQ(m.ReadPacketBuffer().Pending(), 0u);
    EXPECT_EQ(m.ReadPacketBuffer().State(), mqrsFixedHeader);
  }
  // Byte by byte: the state says a packet is under way.
  TzelWSMQTTMessage m;
  EXPECT_FALSE(m.ReadTCP(B({0x30})));
  EXPECT_EQ(m.ReadPacketBuffer().State(), mqrsFixedHeader);
  EXPECT_FALSE(m.ReadTCP(B({3})));
  // After the one-byte remaining length 3 the reader waits for the body, and it returns true only
  // when the last of the three body bytes ('t') arrives.
  EXPECT_EQ(m.ReadPacketBuffer().State(), mqrsMessage);
  EXPECT_FALSE(m.ReadTCP(B({0, 1})));
  EXPECT_TRUE(m.ReadTCP(B({'t'})));
  EXPECT_EQ(m.PUBLISH().Topic, "t");
  // A five-byte remaining length is an error.
  EXPECT_THROW(m.ReadTCP(B({0x30, 0x80, 0x80, 0x80, 0x80, 0x01})), EzelMQTTException);
}

}  // namespace
}  // namespace zel
