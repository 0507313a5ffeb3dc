// The MQTT client component against a scripted broker on loopback: the test
// plays the broker packet by packet, over the client's plain-TCP mode or
// over WebSocket (its own handshake and frames), so every fault case can be
// sent on purpose. Time-driven behaviour (QoS re-sends, keep-alive) runs on
// a manual clock.
#include "zel/protocols/zelMQTTClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/zelFrameBytes.h"
#include "support/zelScriptedServer.h"
#include "support/zelWaitUntil.h"
#include "zel/core/zelWSHandshake.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {
namespace {

// Lets the tests write packets as brace lists such as B({0x50, 2, 0, 5}); each int keeps only its
// low eight bits.
TBytes B(std::initializer_list<int> aBytes) {
  TBytes out;
  for (int b : aBytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// A packet the broker sends: first byte, then body with its length.
TBytes Packet(std::uint8_t aFirst, const TBytes& aBody) {
  // The fixed header is the first byte, then the body length in MQTT's variable-length form (at
  // most four bytes, hence len[4]), then the body; a 5-byte body gives {aFirst, 5, ...}.
  TBytes out{aFirst};
  std::uint8_t len[4];
  const std::size_t n = zelMQTTEncodeVarInteger(static_cast<std::uint32_t>(aBody.size()), len);
  out.insert(out.end(), len, len + n);
  out.insert(out.end(), aBody.begin(), aBody.end());
  return out;
}

TBytes Publish(std::uint8_t aFlags, std::string_view aTopic, int aId, std::string_view aPayload,
               bool aV5 = false) {
  // The topic's length goes first as two big-endian bytes; a packet identifier follows only when
  // aId >= 0, so QoS 0 publishes pass -1, and version 5 adds a zero property-length byte before
  // the payload.
  TBytes body{static_cast<std::uint8_t>(aTopic.size() >> 8), static_cast<std::uint8_t>(aTopic.size())};
  body.insert(body.end(), aTopic.begin(), aTopic.end());
  if (aId >= 0) {
    body.push_back(static_cast<std::uint8_t>(aId >> 8));
    body.push_back(static_cast<std::uint8_t>(aId));
  }
  if (aV5) body.push_back(0);
  body.insert(body.end(), aPayload.begin(), aPayload.end());
  // The flags are or-ed into 0x30: 0x02 is QoS 1, 0x04 QoS 2 and 0x08 DUP, so 0x0C gives 0x3C, a
  // QoS 2 re-send.
  return Packet(static_cast<std::uint8_t>(0x30 | aFlags), body);
}

// The broker side of one connection, on the test thread.
class TBroker {
 public:
  explicit TBroker(bool aWebSocket) : FWebSocket(aWebSocket), FServer(nullptr) {}
  // The socket is closed only when Accept obtained one; Close() merely shuts it down, so this is
  // its single close.
  ~TBroker() {
    if (FSocket >= 0) ::close(FSocket);
  }

  std::uint16_t Port() const { return FServer.Port(); }
  std::string URL() const {
    return (FWebSocket ? "ws://127.0.0.1:" : "tcp://127.0.0.1:") + std::to_string(Port()) + "/mqtt";
  }

  // Accepts the client (and answers its upgrade request).
  bool Accept() {
    FSocket = FServer.Accept();
    if (FSocket < 0) return false;
    // A 10 s receive time-out makes a silent client end in an empty Read instead of a hung test.
    timeval tv{10, 0};
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (!FWebSocket) return true;
    const std::string request = TzelScriptedServer::ReadUntil(FSocket, "\r\n\r\n");
    // Header names are matched in a lower-case copy, while the key is cut from the original
    // request: the key is case-sensitive, and tolower keeps the offsets unchanged.
    std::string lower = request;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("sec-websocket-key:");
    // Without a key or the mqtt subprotocol the upgrade is refused, and Start's EXPECT on Accept
    // fails.
    if (at == std::string::npos || lower.find("sec-websocket-protocol: mqtt") == std::string::npos)
      return false;
    // 18 is the length of "sec-websocket-key:"; spaces after the colon are skipped.
    const auto start = request.find_first_not_of(' ', at + 18);
    const std::string key = request.substr(start, request.find("\r\n", start) - start);
    TzelScriptedServer::SendAll(
        FSocket,
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Protocol: mqtt\r\nSec-WebSocket-Accept: " +
            GetAcceptKey(key) + "\r\n\r\n");
    return true;
  }

  // The next packet the client sent; empty when the connection ended.
  TBytes Read() {
    TzelMQTTBytesView packet;
    // The buffer keeps partial bytes across calls: chunks are appended until one whole packet is
    // available, and anything beyond it waits for the next Read.
    while (!FBuffer.Next(packet)) {
      const TBytes chunk = FWebSocket ? ReadFrame() : ReadRaw();
      // An empty chunk means the peer closed, the receive timed out, or a close frame arrived.
      if (chunk.empty()) return {};
      FBuffer.Append(chunk);
    }
    return TBytes(packet.begin(), packet.end());
  }

  // Sends bytes as one WebSocket message (or as they are, over TCP).
  void Send(const TBytes& aBytes) {
    if (!FWebSocket) {
      // Over TCP the bytes go out as given, so a test can split or join packets wherever it likes.
      TzelScriptedServer::SendAll(FSocket, aBytes.data(), aBytes.size());
      return;
    }
    // 0x82 is a final binary frame; server frames carry no mask.
    const auto frame =
        zelFrameBytes(0x82, std::string_view(reinterpret_cast<const char*>(aBytes.data()), aBytes.size()));
    TzelScriptedServer::SendAll(FSocket, frame.data(), frame.size());
  }

  // Reads CONNECT and answers it with CONNACK (session present, code).
  TBytes Handshake(bool aSessionPresent = false, int aCode = 0, bool aV5 = false) {
    TBytes connect = Read();
    // CONNACK has remaining length 2 (session-present flag, return code); version 5 adds a zero
    // property length, so it becomes 3.
    Send(aV5 ? B({0x20, 3, aSessionPresent ? 1 : 0, aCode, 0})
             : B({0x20, 2, aSessionPresent ? 1 : 0, aCode}));
    return connect;
  }

  // Only a shutdown: the descriptor stays open until the destructor closes it.
  void Close() { ::shutdown(FSocket, SHUT_RDWR); }

 private:
  TBytes ReadRaw() {
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(FSocket, buf, sizeof(buf), 0);
    return n > 0 ? TBytes(buf, buf + n) : TBytes{};
  }
  TBytes ReadFrame() {
    for (;;) {
      // Two head bytes, then a 7-bit length; 126 means a 16-bit length follows and 127 a 64-bit
      // one, both big-endian.
      const std::string head = TzelScriptedServer::ReadN(FSocket, 2);
      if (head.size() < 2) return {};
      std::uint64_t len = static_cast<std::uint8_t>(head[1]) & 0x7F;
      if (len >= 126) {
        const std::string ext = TzelScriptedServer::ReadN(FSocket, len == 126 ? 2 : 8);
        len = 0;
        for (char c : ext) len = (len << 8) | static_cast<std::uint8_t>(c);
      }
      // Client frames are masked, so four mask bytes are always read.
      const std::string mask = TzelScriptedServer::ReadN(FSocket, 4);
      std::string data = TzelScriptedServer::ReadN(FSocket, len);
      if (mask.size() < 4 || data.size() < len) return {};
      // Each payload byte is xor-ed with the mask byte at its position modulo 4.
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
      const int opcode = head[0] & 0x0F;
      if (opcode == 8) return {};
      // Binary and continuation payloads are returned; other opcodes, such as ping, are skipped
      // and the loop reads the next frame.
      if (opcode == 2 || opcode == 0) return TBytes(data.begin(), data.end());
    }
  }

  bool FWebSocket;
  TzelScriptedServer FServer;
  int FSocket = -1;
  TzelWSMQTTReadPacketBuffer FBuffer;
};

// What the component raised (handlers run on the read thread: neNoSync).
struct TEvents {
  // Lock guards both lists, because handlers append on the read thread while the test reads; Get
  // returns a copy taken under it.
  std::mutex Lock;
  std::vector<std::string> Log;
  std::vector<std::string> Publishes;
  std::atomic<int> Connects{0}, Disconnects{0}, Pings{0};
  void Add(std::vector<std::string>& aList, std::string aText) {
    std::lock_guard<std::mutex> g(Lock);
    aList.push_back(std::move(aText));
  }
  std::vector<std::string> Get(std::vector<std::string>& aList) {
    std::lock_guard<std::mutex> g(Lock);
    return aList;
  }
};

// The parameter is true for WebSocket and false for plain TCP.
class MQTTClient : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    FClient.SetNotifyEvents(neNoSync);
    // With the manual clock, re-sends and keep-alive happen only when a test calls Advance.
    FClient.Clock = &FClock;
    // Off by default so no PINGREQ slips in among the packets a test reads; only the tests that
    // need it turn it on.
    FMQTT.HeartBeat.Enabled = false;
    FMQTT.OnMQTTConnect = [this](TzelWSConnection*, bool aSession, int aCode, const std::string& aName,
                                 const TzelWSMQTTProperties&) {
      // The bool prints as 0 or 1, giving lines such as "connect 0 0 Connection Accepted".
      FEvents.Add(FEvents.Log,
                  "connect " + std::to_string(aSession) + " " + std::to_string(aCode) + " " + aName);
      ++FEvents.Connects;
    };
    FMQTT.OnMQTTPublish = [this](TzelWSConnection*, const std::string& aTopic, const std::string& aText,
                                 const TzelWSMQTTProperties&, const TzelWSMQTTPUBLISH&) {
      FEvents.Add(FEvents.Publishes, aTopic + " " + aText);
    };
    FMQTT.OnMQTTDisconnect = [this](TzelWSConnection*, int aCode, const std::string& aName,
                                    const TzelWSMQTTProperties&) {
      FEvents.Add(FEvents.Log, "disconnect " + std::to_string(aCode) + " " + aName);
      ++FEvents.Disconnects;
    };
    FMQTT.OnMQTTPing = [this](TzelWSConnection*) { ++FEvents.Pings; };
    FMQTT.OnException = [this](TzelWSConnection*, const std::exception& e) {
      FEvents.Add(FEvents.Log, std::string("exception ") + e.what());
    };
  }
  void TearDown() override {
    // The client ends its session before the broker side closes.
    FClient.SetActive(false);
    // Clearing destroys the brokers, closing their sockets.
    FBrokers.clear();
  }

  TBroker& Broker() {
    // Each call makes a broker with its own listening server; unique_ptr keeps earlier references
    // valid as the vector grows.
    FBrokers.push_back(std::make_unique<TBroker>(GetParam()));
    return *FBrokers.back();
  }

  // Connects the client to the broker and completes CONNECT / CONNACK.
  TBytes Start(TBroker& aBroker, bool aSessionPresent = false) {
    FMQTT.SetClient(&FClient);
    FClient.SetURL(aBroker.URL());
    FClient.SetActive(true);
    EXPECT_TRUE(aBroker.Accept());
    // The CONNACK's form follows the version the component will speak.
    TBytes connect = aBroker.Handshake(aSessionPresent, 0, FMQTT.MQTTVersion == mqtt5);
    // Waiting for the connect event lets tests publish at once.
    EXPECT_TRUE(test::WaitUntil([&] { return FEvents.Connects.load() > 0; }));
    return connect;
  }

  // Declared first, the clock is destroyed last, after the component and client that read it.
  TzelManualClock FClock;
  // The client is destroyed first: its end waits for its read thread, which
  // may still be telling the component about a session's end.
  TzelWSProtocol_MQTT_Client FMQTT;
  TzelWebSocketClient FClient;
  TEvents FEvents;
  std::vector<std::unique_ptr<TBroker>> FBrokers;
};

TEST_P(MQTTClient, ConnectCarriesTheSettingsAndRaisesTheConnack) {
  TBroker& broker = Broker();
  FMQTT.HeartBeat.Enabled = true;
  FMQTT.HeartBeat.Interval = 30;
  FMQTT.Authentication = {true, "user", "pass"};
  FMQTT.LastWillTestament.Enabled = true;
  FMQTT.LastWillTestament.Topic = "will/t";
  FMQTT.LastWillTestament.Text = "gone";
  FMQTT.LastWillTestament.QoS = mtqsAtLeastOnce;
  const TBytes connect = Start(broker);
  // In a 3.1.1 CONNECT, byte 1 is the remaining length, bytes 2 to 7 the protocol name, 8 the
  // level, 9 the flags, 10 and 11 keep-alive, 12 and 13 the client id's length.
  ASSERT_GE(connect.size(), 14u);
  EXPECT_EQ(connect[0], 0x10);
  EXPECT_EQ(connect[8], 4);                                 // protocol level
  EXPECT_EQ(connect[9], 0x80 | 0x40 | 0x08 | 0x04 | 0x02);  // user, password, will QoS 1, will, clean
  EXPECT_EQ((connect[10] << 8) | connect[11], 30);          // keep-alive
  EXPECT_EQ((connect[12] << 8) | connect[13], 23);          // a generated client id
  EXPECT_EQ(FMQTT.ClientId().size(), 23u);
  EXPECT_EQ(FEvents.Get(FEvents.Log), std::vector<std::string>{"connect 0 0 Connection Accepted"});
}

TEST_P(MQTTClient, BeforeConnectKeepsTheSessionAndTheIdentifier) {
  TBroker& broker = Broker();
  FMQTT.OnMQTTBeforeConnect = [](TzelWSConnection*, bool& aClean, std::string& aId) {
    aClean = false;
    aId = "fixed-id";
  };
  const TBytes connect = Start(broker, true);
  EXPECT_EQ(connect[9] & 0x02, 0);  // clean session off
  // With no will or credentials the client id is the payload's last field, so the last 8 bytes are
  // it.
  const std::string tail(connect.end() - 8, connect.end());
  EXPECT_EQ(tail, "fixed-id");
  EXPECT_EQ(FEvents.Get(FEvents.Log), std::vector<std::string>{"connect 1 0 Connection Accepted"});
}

TEST_P(MQTTClient, IdentifiersStartAtOneWrapAndSkipThoseInFlight) {
  TBroker& broker = Broker();
  Start(broker);
  // Reading everything keeps some 65 thousand subscribe packets from filling the socket and lets
  // Read's empty result end the loop after SetActive(false).
  std::thread drain([&] {
    while (!broker.Read().empty()) {
    }
  });
  EXPECT_EQ(FMQTT.Publish("t", "a", mtqsAtLeastOnce), 1);  // stays in flight
  EXPECT_EQ(FMQTT.Publish("t", "b"), 2);                   // QoS 0 consumes one too
  // After 65535 the counter wraps; only id 1 is held, since QoS 0 publishes and subscribes are not
  // kept in the list.
  for (int i = 3; i <= 65535; ++i) ASSERT_EQ(FMQTT.Subscribe("t"), i);
  EXPECT_EQ(FMQTT.Publish("t", "c"), 2);  // 1 is still waiting for its PUBACK
  ASSERT_EQ(FMQTT.QoSList().size(), 1u);
  EXPECT_EQ(FMQTT.QoSList()[0].PacketIdentifier, 1);
  // Ending the session makes the broker's Read return empty, so drain finishes.
  FClient.SetActive(false);
  drain.join();
}

TEST_P(MQTTClient, QoS2FromTheBrokerIsRaisedOnceAndCompleted) {
  TBroker& broker = Broker();
  Start(broker);
  broker.Send(Publish(0x04, "t", 5, "one"));
  EXPECT_EQ(broker.Read(), B({0x50, 2, 0, 5}));  // PUBREC
  // The DUP copy must be answered with PUBREC again but not raised: the final list holds "t one"
  // once.
  broker.Send(Publish(0x0C, "t", 5, "one"));     // re-sent with DUP before PUBREL
  EXPECT_EQ(broker.Read(), B({0x50, 2, 0, 5}));
  // PUBREL's first byte carries the flag bits 0010 (0x62).
  broker.Send(B({0x62, 2, 0, 5}));               // PUBREL
  EXPECT_EQ(broker.Read(), B({0x70, 2, 0, 5}));  // PUBCOMP
  broker.Send(Publish(0x04, "t", 5, "two"));     // the identifier is free again
  EXPECT_EQ(broker.Read(), B({0x50, 2, 0, 5}));
  broker.Send(Publish(0x02, "t", 6, "three"));   // QoS 1
  EXPECT_EQ(broker.Read(), B({0x40, 2, 0, 6}));  // PUBACK
  EXPECT_EQ(FEvents.Get(FEvents.Publishes), (std::vector<std::string>{"t one", "t two", "t three"}));
}

TEST_P(MQTTClient, PacketsSplitAndJoinedAcrossMessages) {
  TBroker& broker = Broker();
  Start(broker);
  // b's body is 303 bytes, so its length takes two bytes; a then holds all of "first" and b's
  // first 10 bytes.
  TBytes a = Publish(0, "t", -1, "first");
  const TBytes b = Publish(0, "t", -1, std::string(300, 'x'));
  a.insert(a.end(), b.begin(), b.begin() + 10);
  broker.Send(a);  // one whole packet and the start of the next
  // A single byte on its own, inside b's topic and payload header.
  broker.Send(TBytes(b.begin() + 10, b.begin() + 11));
  broker.Send(TBytes(b.begin() + 11, b.end()));
  ASSERT_TRUE(test::WaitUntil([&] { return FEvents.Get(FEvents.Publishes).size() == 2; }));
  EXPECT_EQ(FEvents.Get(FEvents.Publishes)[1], "t " + std::string(300, 'x'));
}

TEST_P(MQTTClient, QoSTimerResendsPublishThenPubrelOnly) {
  TBroker& broker = Broker();
  FMQTT.QoS.Level = mtqsExactlyOnce;
  FMQTT.QoS.Interval = 1;
  FMQTT.QoS.Timeout = 2;
  Start(broker);
  const std::uint16_t id = FMQTT.Publish("q", "payload", mtqsExactlyOnce);
  const TBytes first = broker.Read();
  EXPECT_EQ(first[0], 0x34);  // QoS 2, no DUP
  // Three seconds on the manual clock drive the re-send; no real time passes.
  FClock.Advance(std::chrono::milliseconds(3000));
  const TBytes again = broker.Read();
  EXPECT_EQ(again[0], 0x3C);  // the same PUBLISH with DUP
  EXPECT_EQ(TBytes(again.begin() + 1, again.end()), TBytes(first.begin() + 1, first.end()));
  broker.Send(B({0x50, 2, id >> 8, id & 0xFF}));  // PUBREC
  // From the first PUBREL on, only PUBREL goes again, never the PUBLISH.
  TBytes p;
  // PUBLISH re-sends may still arrive before the PUBREC is handled; they are skipped until the
  // first other packet, which must be PUBREL.
  do p = broker.Read();
  while (!p.empty() && p[0] == 0x3C);
  EXPECT_EQ(p, B({0x62, 2, id >> 8, id & 0xFF}));
  FClock.Advance(std::chrono::milliseconds(3000));
  EXPECT_EQ(broker.Read(), B({0x62, 2, id >> 8, id & 0xFF}));
  // The entry stays in the list until PUBCOMP.
  ASSERT_EQ(FMQTT.QoSList().size(), 1u);
  broker.Send(B({0x70, 2, id >> 8, id & 0xFF}));  // PUBCOMP
  EXPECT_TRUE(test::WaitUntil([&] { return FMQTT.QoSList().empty(); }));
}

TEST_P(MQTTClient, AtMostOnceLevelNeverResends) {
  TBroker& broker = Broker();
  Start(broker);
  FMQTT.Publish("q", "kept", mtqsAtLeastOnce);
  EXPECT_EQ(broker.Read()[0], 0x32);
  // An hour passes with the QoS 1 message unacknowledged.
  FClock.Advance(std::chrono::milliseconds(3600 * 1000));
  // A QoS 0 marker follows; the socket keeps order, so any re-send would arrive before it.
  FMQTT.Publish("q", "marker");
  const TBytes next = broker.Read();
  EXPECT_EQ(next[0], 0x30);  // the marker is the next packet: nothing re-sent
  EXPECT_EQ(FMQTT.QoSList().size(), 1u);
}

TEST_P(MQTTClient, SessionPresentResendsInFlightAtOnce) {
  TBroker& broker = Broker();
  // Not clean: the session, and so the in-flight entry, survives the reconnect.
  FMQTT.OnMQTTBeforeConnect = [](TzelWSConnection*, bool& aClean, std::string&) { aClean = false; };
  Start(broker, true);
  const std::uint16_t id = FMQTT.Publish("q", "x", mtqsAtLeastOnce);
  EXPECT_EQ(broker.Read()[0], 0x32);
  FClient.SetActive(false);
  ASSERT_TRUE(test::WaitUntil([&] { return FEvents.Disconnects.load() == 1; }));
  TBroker& second = Broker();
  // The same client reconnects to a second broker.
  FClient.SetURL(second.URL());
  FClient.SetActive(true);
  ASSERT_TRUE(second.Accept());
  second.Handshake(true);
  const TBytes resent = second.Read();
  // 0x3A is 0x30 | DUP 0x08 | QoS 1 0x02, sent right after the session-present CONNACK with no
  // clock advance.
  EXPECT_EQ(resent[0], 0x3A);  // DUP, QoS 1
  second.Send(B({0x40, 2, id >> 8, id & 0xFF}));
  EXPECT_TRUE(test::WaitUntil([&] { return FMQTT.QoSList().empty(); }));
}

TEST_P(MQTTClient, PublishAndWait) {
  TBroker& broker = Broker();
  Start(broker);
  // At QoS 0 no reply is needed for true.
  EXPECT_TRUE(FMQTT.PublishAndWait("t", "zero", 1000, mtqsAtMostOnce));
  EXPECT_EQ(broker.Read()[0], 0x30);
  // No answer: false once the time-out passed.
  EXPECT_FALSE(FMQTT.PublishAndWait("t", "lost", 50, mtqsAtLeastOnce));
  // The unanswered packet is still read so the next Read gets the QoS 2 one.
  EXPECT_EQ(broker.Read()[0], 0x32);
  // Answered from another thread while the caller waits.
  std::thread answer([&] {
    const TBytes p = broker.Read();
    // The identifier sits at bytes 5 and 6: first byte, one length byte, two topic-length bytes,
    // then the topic "t".
    broker.Send(B({0x50, 2, p[5], p[6]}));
    const TBytes rel = broker.Read();
    broker.Send(B({0x70, 2, rel[2], rel[3]}));
  });
  EXPECT_TRUE(FMQTT.PublishAndWait("t", "two", 10000, mtqsExactlyOnce));
  answer.join();
}

TEST_P(MQTTClient, KeepAlivePingsAndTimesOut) {
  TBroker& broker = Broker();
  // A PINGREQ (C0 00) goes every 10 s of manual clock; the broker's D0 00 is the PINGRESP.
  FMQTT.HeartBeat = {true, 10, 20};
  Start(broker);
  FClock.Advance(std::chrono::milliseconds(10000));
  EXPECT_EQ(broker.Read(), B({0xC0, 0}));
  broker.Send(B({0xD0, 0}));
  ASSERT_TRUE(test::WaitUntil([&] { return FEvents.Pings.load() == 1; }));
  // Unanswered from here on: after 20 s the session ends.
  FClock.Advance(std::chrono::milliseconds(10000));
  EXPECT_EQ(broker.Read(), B({0xC0, 0}));
  FClock.Advance(std::chrono::milliseconds(10000));
  EXPECT_EQ(broker.Read(), B({0xC0, 0}));
  FClock.Advance(std::chrono::milliseconds(10000));
  ASSERT_TRUE(test::WaitUntil([&] { return FEvents.Disconnects.load() == 1; }));
  const auto log = FEvents.Get(FEvents.Log);
  EXPECT_NE(std::find(log.begin(), log.end(), "exception HeartBeat Timeout exceeded."), log.end());
}

TEST_P(MQTTClient, BrokerDisconnectClosesWithItsReasonOnce) {
  TBroker& broker = Broker();
  FMQTT.MQTTVersion = mqtt5;
  Start(broker);
  // A version 5 reason-string property: identifier 0x1F, two length bytes, then "bye".
  const TBytes reason{0x1F, 0, 3, 'b', 'y', 'e'};
  // Reason code 0x8E (142), then the property length, 6.
  TBytes body{0x8E, static_cast<std::uint8_t>(reason.size())};
  body.insert(body.end(), reason.begin(), reason.end());
  broker.Send(Packet(0xE0, body));
  ASSERT_TRUE(test::WaitUntil([&] { return FEvents.Disconnects.load() == 1; }));
  // Empty because the client closed its side after the DISCONNECT.
  EXPECT_TRUE(broker.Read().empty());  // the client closed its side
  FClient.SetActive(false);
  const auto log = FEvents.Get(FEvents.Log);
  // Exactly one disconnect event, although the broker's packet and SetActive(false) both end the
  // session.
  EXPECT_EQ(std::count(log.begin(), log.end(), "disconnect 142 Session taken over"), 1);
}

TEST_P(MQTTClient, MalformedPacketEndsTheSession) {
  TBroker& broker = Broker();
  Start(broker);
  // Every length byte has its continuation bit set past four bytes, more than the length encoding
  // allows.
  broker.Send(B({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  ASSERT_TRUE(test::WaitUntil([&] { return FEvents.Disconnects.load() == 1; }));
}

// The suffix names each run by its transport.
INSTANTIATE_TEST_SUITE_P(Transports, MQTTClient, ::testing::Values(false, true),
                         [](const auto& aInfo) { return aInfo.param ? "WebSocket" : "PlainTCP"; });

}  // namespace
}  // namespace zel
