// The MQTT client against a real broker: mosquitto on loopback (tools/peers.sh
// start_mosquitto), over ws://, wss:// and its plain TCP listener, in both
// MQTT versions; the other side is often mosquitto_pub / mosquitto_sub over
// TCP, so what is checked is not only our own code talking to itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/zelPeers.h"
#include "support/zelWaitUntil.h"
#include "zel/core/zelWebSocketClient.h"
#include "zel/protocols/zelMQTTClient.h"

namespace zel {
namespace {

// The secure URL names localhost while the other two use the loopback address; each port is read
// by name from the peer environment, and only the WebSocket URLs carry the /mqtt path.
std::string WsURL() { return "ws://127.0.0.1:" + std::to_string(zelPeerPort("MOSQ_WS_PORT")) + "/mqtt"; }
std::string WssURL() { return "wss://localhost:" + std::to_string(zelPeerPort("MOSQ_WSS_PORT")) + "/mqtt"; }
std::string TcpURL() { return "tcp://127.0.0.1:" + std::to_string(zelPeerPort("MOSQ_PORT")); }

// A unique topic prefix per test, so that retained messages and sessions of
// one test never reach another.
std::string Topic(const std::string& aLeaf) {
  // Joins suite and test name with a dash, for example
  // MQTTMosquitto-ConnectsInBothVersionsOverWsAndWss. Slashes, which parameterized gtest names
  // contain, become dashes, so the name stays one topic level and the result reads
  // zel/<name>/<leaf>.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  for (char& c : name)
    if (c == '/') c = '-';
  return "zel/" + name + "/" + aLeaf;
}

// One delivery as OnMQTTPublish reported it. The whole packet is kept so that tests can check its
// QoS, Retain flag, properties and raw Payload, not just the text.
struct TReceived {
  std::string Topic, Text;
  TzelWSMQTTPUBLISH Packet;
};

// One client and its MQTT component, recording what they raise.
class TSession {
 public:
  // Handlers may run on the client's read thread, so each field they write is either guarded by
  // Lock or atomic. The heart-beat is switched off so that pings appear only in the test that
  // turns it on. The component is attached only after its version and handlers are set.
  explicit TSession(TwsMQTTVersion aVersion = mqtt311) {
    Client.SetNotifyEvents(neNoSync);
    Client.TLSOptions.RootCertFile = zelPeerEnv("TLS_CA");
    MQTT.MQTTVersion = aVersion;
    MQTT.HeartBeat.Enabled = false;
    MQTT.OnMQTTConnect = [this](TzelWSConnection*, bool aSession, int aCode, const std::string& aName,
                                const TzelWSMQTTProperties&) {
      // Connacks is raised only after Code and Name are stored. Connect reads Code under this same
      // lock, so the code it returns belongs to the CONNACK that ended its wait.
      std::lock_guard<std::mutex> g(Lock);
      Session = aSession;
      Code = aCode;
      Name = aName;
      ++Connacks;
    };
    MQTT.OnMQTTPublish = [this](TzelWSConnection*, const std::string& aTopic, const std::string& aText,
                                const TzelWSMQTTProperties&, const TzelWSMQTTPUBLISH& aPacket) {
      std::lock_guard<std::mutex> g(Lock);
      Received.push_back({aTopic, aText, aPacket});
    };
    MQTT.OnMQTTSubscribe = [this](TzelWSConnection*, int, const std::vector<TzelWSMQTTReasonItem>& aCodes,
                                  const TzelWSMQTTProperties&) {
      std::lock_guard<std::mutex> g(Lock);
      // One entry per reason code in the SUBACK, so a subscription to n topics raises the count by
      // n.
      for (const auto& c : aCodes) SubAcks.push_back(c.ReasonCode);
    };
    MQTT.OnMQTTPubAck = [this](TzelWSConnection*, int, int aCode, const std::string& aName,
                               const TzelWSMQTTProperties&) {
      std::lock_guard<std::mutex> g(Lock);
      // Stored as "code name", for example "135 Not authorized", so a test can compare the whole
      // list at once.
      PubAcks.push_back(std::to_string(aCode) + " " + aName);
    };
    // Pings and Disconnects are atomics and need no lock.
    MQTT.OnMQTTPing = [this](TzelWSConnection*) { ++Pings; };
    MQTT.OnMQTTDisconnect = [this](TzelWSConnection*, int, const std::string&, const TzelWSMQTTProperties&) {
      ++Disconnects;
    };
    MQTT.SetClient(&Client);
  }
  // The client goes first (its end waits for its read thread), then the
  // component it fed.
  ~TSession() { Client.SetActive(false); }

  /// Connects and waits for the CONNACK; returns its code.
  int Connect(const std::string& aURL) {
    // Counting from the current value lets a second Connect on the same session wait for a new
    // CONNACK. The wait also ends on any disconnect, so a closed connection fails quickly; Code
    // keeps -1 if no CONNACK ever came.
    const int before = Connacks.load();
    Client.SetURL(aURL);
    Client.SetActive(true);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(test::WaitUntil([&] { return Connacks.load() > before || Disconnects.load() > 0; }))
        << "no CONNACK from " << aURL;
    std::lock_guard<std::mutex> g(Lock);
    return Code;
  }
  void SubscribeAndWait(const std::string& aTopic, TmqttQoS aQoS,
                        const TzelWSMQTTSubscribe_Properties* aProps = nullptr) {
    // A failing ASSERT here returns only from this helper; the calling test carries on.
    std::size_t before = SubAckCount();
    MQTT.Subscribe(aTopic, aQoS, aProps);
    ASSERT_TRUE(test::WaitUntil([&] { return SubAckCount() > before; }));
  }
  std::size_t SubAckCount() {
    std::lock_guard<std::mutex> g(Lock);
    return SubAcks.size();
  }
  // Returns a copy, so the caller can look at the messages while the read thread keeps appending
  // under the lock.
  std::vector<TReceived> Messages() {
    std::lock_guard<std::mutex> g(Lock);
    return Received;
  }
  // True once at least aCount messages are in, not exactly that many.
  bool WaitMessages(std::size_t aCount) {
    return test::WaitUntil([&] { return Messages().size() >= aCount; });
  }

  // MQTT is declared before Client, which makes it destroyed after the client, as the destructor
  // relies on.
  TzelWSProtocol_MQTT_Client MQTT;
  TzelWebSocketClient Client;
  std::mutex Lock;
  bool Session = false;
  int Code = -1;
  std::string Name;
  std::atomic<int> Connacks{0}, Disconnects{0}, Pings{0};
  std::vector<TReceived> Received;
  std::vector<int> SubAcks;
  std::vector<std::string> PubAcks;
};

// Runs a command; its standard output.
std::string RunCommand(const std::string& aCommand) {
  // Reads until end of file, that is until the command exits, so a mosquitto_pub call has finished
  // publishing when this returns. A failed popen gives an empty string, and pclose's exit status
  // is discarded.
  std::string out;
  FILE* p = ::popen(aCommand.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// mosquitto_sub over TCP, started and subscribed before the call returns;
// Finish() gives what it printed (-v: "topic payload" lines).
class TMosquittoSub {
 public:
  TMosquittoSub(const std::string& aTopic, int aQoS, int aCount) {
    // The topic is single-quoted for the shell. -C exits after aCount messages and -W after 20
    // seconds, which bounds how long Finish can block. stdbuf -oL line-buffers the output so each
    // line reaches the pipe as soon as it is printed. Merging stderr lets the -d lines be read.
    const std::string cmd = "stdbuf -oL mosquitto_sub -h 127.0.0.1 -p " +
                            std::to_string(zelPeerPort("MOSQ_PORT")) + " -V mqttv311 -q " +
                            std::to_string(aQoS) + " -t '" + aTopic + "' -C " + std::to_string(aCount) +
                            " -W 20 -v -d 2>&1";
    FPipe = ::popen(cmd.c_str(), "r");
    // -d reports the SUBACK before any message.
    char line[4096];
    // Blocks until the subscription is in place. If mosquitto_sub exits first, fgets hits end of
    // file and the loop stops.
    while (FPipe && std::fgets(line, sizeof(line), FPipe)) {
      if (std::string(line).find("received SUBACK") != std::string::npos) break;
    }
  }
  std::vector<std::string> Finish() {
    std::vector<std::string> lines;
    char line[4096];
    // Runs until mosquitto_sub exits, through -C or -W.
    while (FPipe && std::fgets(line, sizeof(line), FPipe)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      // Anything left over is a -v line such as "zel/<name>/out0 first".
      if (l.rfind("Client ", 0) == 0 || l.rfind("Subscribed", 0) == 0) continue;  // debug lines
      lines.push_back(l);
    }
    // Nulling the pipe stops the destructor from closing it a second time.
    if (FPipe) ::pclose(FPipe);
    FPipe = nullptr;
    return lines;
  }
  ~TMosquittoSub() {
    if (FPipe) ::pclose(FPipe);
  }

 private:
  FILE* FPipe = nullptr;
};

TEST(MQTTMosquitto, ConnectsInBothVersionsOverWsAndWss) {
  for (const std::string& url : {WsURL(), WssURL()}) {
    for (TwsMQTTVersion v : {mqtt311, mqtt5}) {
      // A fresh session for each of the four combinations. No client id is kept, so the broker
      // reports no stored session.
      TSession s(v);
      EXPECT_EQ(s.Connect(url), 0) << url;
      EXPECT_EQ(s.Name, v == mqtt5 ? "Success" : "Connection Accepted");
      EXPECT_FALSE(s.Session);
    }
  }
}

TEST(MQTTMosquitto, PasswordListenerRefusesWrongPasswordAndAcceptsTheRightOne) {
  // A separate listener that requires a user name and password.
  const std::string url = "ws://127.0.0.1:" + std::to_string(zelPeerPort("MOSQ_WS_AUTH_PORT")) + "/mqtt";
  struct TCase {
    TwsMQTTVersion Version;
    std::string Password;
    int Code;
    const char* Name;
  };
  // 5 and 135 are the MQTT 3.1.1 return code and the MQTT 5 reason code for not authorized. The
  // third field of each case is the text the component gives for that code.
  const TCase cases[] = {
      {mqtt311, "wrong", 5, "Connection Refused, not authorized"},
      {mqtt5, "wrong", 135, "Not authorized"},
      {mqtt311, zelPeerEnv("MQTT_PASS"), 0, "Connection Accepted"},
      {mqtt5, zelPeerEnv("MQTT_PASS"), 0, "Success"},
  };
  for (const auto& c : cases) {
    TSession s(c.Version);
    // The enable flag, the user from MQTT_USER, then each case's password.
    s.MQTT.Authentication = {true, zelPeerEnv("MQTT_USER"), c.Password};
    EXPECT_EQ(s.Connect(url), c.Code);
    EXPECT_EQ(s.Name, c.Name);
  }
}

TEST(MQTTMosquitto, FromMosquittoPubAtEveryQoSExactlyOnce) {
  for (int qos = 0; qos <= 2; ++qos) {
    // MQTT 5 only for QoS 2, so both protocol versions get exercised.
    TSession s(qos == 2 ? mqtt5 : mqtt311);
    ASSERT_EQ(s.Connect(WsURL()), 0);
    const std::string topic = Topic("in" + std::to_string(qos));
    s.SubscribeAndWait(topic, static_cast<TmqttQoS>(qos));
    // Each mosquitto_pub runs to completion over plain TCP at the loop's QoS, so msg0..msg2 leave
    // in order.
    for (int i = 0; i < 3; ++i)
      RunCommand("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(zelPeerPort("MOSQ_PORT")) + " -q " +
                 std::to_string(qos) + " -t '" + topic + "' -m msg" + std::to_string(i));
    ASSERT_TRUE(s.WaitMessages(3));
    // The broker finishes each exchange; then a marker proves nothing more came.
    s.MQTT.Publish(topic, "end", mtqsAtLeastOnce);
    ASSERT_TRUE(s.WaitMessages(4));
    const auto got = s.Messages();
    // Exactly four, with the marker last, shows that no copy of msg0..msg2 arrived before the
    // marker.
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].Text, "msg" + std::to_string(i));
      // The subscription and the publisher use the same QoS, so the delivery keeps it.
      EXPECT_EQ(got[i].Packet.QoS, qos);
    }
    // The broker may route the marker back before it acknowledges it.
    EXPECT_TRUE(test::WaitUntil([&] { return s.MQTT.QoSList().empty(); }));
  }
}

TEST(MQTTMosquitto, ToMosquittoSubAtEveryQoS) {
  for (int qos = 0; qos <= 2; ++qos) {
    // Here only QoS 1 uses MQTT 5, the reverse of the previous test.
    TSession s(qos == 1 ? mqtt5 : mqtt311);
    ASSERT_EQ(s.Connect(WssURL()), 0);
    const std::string topic = Topic("out" + std::to_string(qos));
    // Subscribed before the first publish, so both messages reach it; a count of 2 makes it exit
    // right after the second one.
    TMosquittoSub sub(topic, qos, 2);
    // Each publish has to complete before the next starts, so mosquitto_sub prints them in order.
    EXPECT_TRUE(s.MQTT.PublishAndWait(topic, "first", 10000, static_cast<TmqttQoS>(qos)));
    EXPECT_TRUE(s.MQTT.PublishAndWait(topic, "second", 10000, static_cast<TmqttQoS>(qos)));
    EXPECT_EQ(sub.Finish(), (std::vector<std::string>{topic + " first", topic + " second"}));
    EXPECT_TRUE(s.MQTT.QoSList().empty());
  }
}

TEST(MQTTMosquitto, Mqtt5PropertiesEndToEnd) {
  TSession sub(mqtt5), pub(mqtt5);
  ASSERT_EQ(sub.Connect(WsURL()), 0);
  ASSERT_EQ(pub.Connect(WsURL()), 0);
  const std::string topic = Topic("props");
  TzelWSMQTTSubscribe_Properties sp;
  // The broker should echo 42 in SubscriptionIdentifiers of every matching delivery.
  sp.SubscriptionIdentifier = 42;
  sub.SubscribeAndWait(topic, mtqsAtLeastOnce, &sp);
  TzelWSMQTTPublish_Properties pp;
  pp.ContentType = "text/plain";
  pp.ResponseTopic = topic + "/reply";
  // The bytes include a zero byte, so the length is given explicitly; otherwise the string would
  // stop at it. This checks that binary correlation data arrives unchanged.
  pp.CorrelationData = std::string("\x01\x00\xFF", 3);
  pp.PayloadFormat = mqpfUTF8;
  // The second '=' checks that a value containing '=' survives the round trip.
  pp.UserProperties = {"origin=zel", "k=v=w"};
  // Sent with the full topic, this registers alias 1 with the broker for the publisher's
  // connection.
  pp.TopicAlias = 1;
  ASSERT_TRUE(pub.MQTT.PublishAndWait(topic, "with props", 10000, mtqsAtLeastOnce, false, &pp));
  // The alias alone names the topic now.
  TzelWSMQTTPublish_Properties alias;
  alias.TopicAlias = 1;
  ASSERT_TRUE(pub.MQTT.PublishAndWait("", "by alias", 10000, mtqsAtLeastOnce, false, &alias));
  ASSERT_TRUE(sub.WaitMessages(2));
  const auto got = sub.Messages();
  const auto& p = got[0].Packet.PUBLISHProperties;
  EXPECT_EQ(p.ContentType, "text/plain");
  EXPECT_EQ(p.ResponseTopic, topic + "/reply");
  EXPECT_EQ(p.CorrelationData, std::string("\x01\x00\xFF", 3));
  EXPECT_EQ(p.PayloadFormat, mqpfUTF8);
  EXPECT_EQ(p.UserProperties, (std::vector<std::string>{"origin=zel", "k=v=w"}));
  EXPECT_EQ(p.SubscriptionIdentifiers, std::vector<std::uint32_t>{42});
  // The broker resolves the alias and delivers the full topic name to the subscriber.
  EXPECT_EQ(got[1].Topic, topic);
  EXPECT_EQ(got[1].Text, "by alias");
}

TEST(MQTTMosquitto, RefusedTopicGivesNotAuthorized) {
  TSession s(mqtt5);
  ASSERT_EQ(s.Connect(WsURL()), 0);
  // The broker's configuration refuses publishing under refused/. In MQTT 5 the PUBACK carries
  // reason 135, so PublishAndWait reports failure and OnMQTTPubAck records exactly one entry.
  EXPECT_FALSE(s.MQTT.PublishAndWait("refused/" + Topic("x"), "no", 10000, mtqsAtLeastOnce));
  // PubAcks is written on the read thread.
  std::lock_guard<std::mutex> g(s.Lock);
  EXPECT_EQ(s.PubAcks, std::vector<std::string>{"135 Not authorized"});
}

TEST(MQTTMosquitto, WillOnAbnormalEndOnlyAndRetained) {
  TSession watcher;
  ASSERT_EQ(watcher.Connect(WsURL()), 0);
  const std::string will = Topic("will");
  // Subscribed before either will-carrying client connects, so any will that gets published
  // reaches it.
  watcher.SubscribeAndWait(will, mtqsAtLeastOnce);
  for (bool abnormal : {false, true}) {
    TSession s;
    s.MQTT.LastWillTestament.Enabled = true;
    s.MQTT.LastWillTestament.Topic = will;
    s.MQTT.LastWillTestament.Text = abnormal ? "abnormal" : "normal";
    s.MQTT.LastWillTestament.QoS = mtqsAtLeastOnce;
    ASSERT_EQ(s.Connect(WsURL()), 0);
    if (!abnormal) {
      s.MQTT.Disconnect();  // the broker drops the will and closes
      // The counter is checked before the session's destructor runs.
      ASSERT_TRUE(test::WaitUntil([&] { return s.Disconnects.load() == 1; }));
    } else {
      // Without a clean disconnect, SetActive(false) sends no DISCONNECT, and the broker publishes
      // the will.
      s.Client.Options.CleanDisconnect = false;
      s.Client.SetActive(false);  // the TCP connection ends without DISCONNECT
    }
  }
  // Only "abnormal" should come. The marker, published afterwards, shows that "normal" never
  // arrived ahead of it.
  ASSERT_TRUE(watcher.WaitMessages(1));
  watcher.MQTT.Publish(will, "marker", mtqsAtLeastOnce);
  ASSERT_TRUE(watcher.WaitMessages(2));
  const auto got = watcher.Messages();
  EXPECT_EQ(got[0].Text, "abnormal");
  EXPECT_EQ(got[1].Text, "marker");

  // Retained: a later subscriber gets the last retained message at once.
  const std::string kept = Topic("kept");
  // The fifth argument sets retain.
  ASSERT_TRUE(watcher.MQTT.PublishAndWait(kept, "retained", 10000, mtqsAtLeastOnce, true));
  TSession late;
  ASSERT_EQ(late.Connect(WsURL()), 0);
  late.SubscribeAndWait(kept, mtqsAtLeastOnce);
  ASSERT_TRUE(late.WaitMessages(1));
  EXPECT_EQ(late.Messages()[0].Text, "retained");
  // A retained message delivered because of a new subscription arrives with Retain set.
  EXPECT_TRUE(late.Messages()[0].Packet.Retain);
  // In MQTT a retained publish with an empty payload deletes the stored message, so the broker
  // keeps nothing from this test.
  watcher.MQTT.PublishAndWait(kept, "", 10000, mtqsAtLeastOnce, true);  // clears it
}

TEST(MQTTMosquitto, KeptSessionReceivesWhatWasQueued) {
  const std::string topic = Topic("queued");
  // Both connections must use the same id for the broker to find the stored session.
  const std::string id = "zel-kept-" + std::to_string(zelPeerPort("MOSQ_WS_PORT"));
  // A non-clean session with a fixed id makes the broker keep the subscription and queue QoS 1 and
  // 2 messages while no client is connected.
  auto keep = [&](TzelWSConnection*, bool& aClean, std::string& aId) {
    aClean = false;
    aId = id;
  };
  {
    TSession s;
    s.MQTT.OnMQTTBeforeConnect = keep;
    ASSERT_EQ(s.Connect(WsURL()), 0);
    // The session ends at the closing brace, and the subscription stays with the broker.
    s.SubscribeAndWait(topic, mtqsExactlyOnce);
  }
  // Published at QoS 2 while no client holds the id, so the broker queues it for the stored
  // session.
  RunCommand("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(zelPeerPort("MOSQ_PORT")) + " -q 2 -t '" +
             topic + "' -m offline");
  TSession s;
  s.MQTT.OnMQTTBeforeConnect = keep;
  ASSERT_EQ(s.Connect(WsURL()), 0);
  // The CONNACK's session-present flag.
  EXPECT_TRUE(s.Session);
  ASSERT_TRUE(s.WaitMessages(1));
  EXPECT_EQ(s.Messages()[0].Text, "offline");
  // Leaves the stored session with no subscription, so nothing more is queued for it.
  s.MQTT.UnSubscribe(topic);
}

TEST(MQTTMosquitto, KeepAlivePingWithAShortInterval) {
  TSession s(mqtt5);
  s.MQTT.HeartBeat = {true, 1, 5};
  ASSERT_EQ(s.Connect(WsURL()), 0);
  // At least two ping exchanges have to complete with no disconnect along the way.
  EXPECT_TRUE(test::WaitUntil([&] { return s.Pings.load() >= 2; }));
  EXPECT_EQ(s.Disconnects.load(), 0);
}

TEST(MQTTMosquitto, OneMebibytePayloadUnchanged) {
  TSession sub, pub;
  // mosquitto sends to WebSocket subscribers slowly: the subscriber uses TCP.
  ASSERT_EQ(sub.Connect(TcpURL()), 0);
  ASSERT_EQ(pub.Connect(WsURL()), 0);
  const std::string topic = Topic("big");
  sub.SubscribeAndWait(topic, mtqsAtLeastOnce);
  // One MiB. i*7 repeats every 256 bytes, and the i >> 11 term shifts that pattern for every
  // 2048-byte block, so a block that is lost, repeated or out of place breaks the comparison.
  TBytes payload(1 << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  // The raw-bytes overload, with a longer timeout for the large frame.
  ASSERT_TRUE(pub.MQTT.PublishAndWait(topic, TzelMQTTBytesView(payload), 30000, mtqsAtLeastOnce));
  ASSERT_TRUE(test::WaitUntil([&] { return sub.Messages().size() == 1; }, 30000));
  EXPECT_TRUE(sub.Messages()[0].Packet.Payload == payload);
}

}  // namespace
}  // namespace zel
