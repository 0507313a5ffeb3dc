// The STOMP components on an open WebSocket session over the in-memory
// transport: the test plays the broker, hands the component what the
// client would route to it, and reads back the frames it wrote. The
// heart-beat runs on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/zelFrameBytes.h"
#include "support/zelWaitUntil.h"
#include "zel/base/zelClock.h"
#include "zel/core/zelWSConnection.h"
#include "zel/core/zelWSHandshake.h"
#include "zel/protocols/zelSTOMPRabbitMQ.h"
#include "zel/transport/zelMemoryTransport.h"

using namespace std::string_literals;

namespace zel {
namespace {

// The payloads of the text frames the client wrote (client frames are
// masked).
std::vector<std::string> ClientTexts(const std::string& aBytes) {
  // Parses WebSocket frames as RFC 6455 lays them out. Each frame must be a final text frame
  // (0x81). A 7-bit length of 126 means a 16-bit length follows and 127 means a 64-bit one, then
  // comes the 4-byte mask. Payload byte k is XORed with key[k % 4]. The final check that i equals
  // the size makes sure no partial frame is left over.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i + 2 <= aBytes.size()) {
    EXPECT_EQ(std::uint8_t(aBytes[i]), 0x81) << "one whole text frame per STOMP frame";
    // Masking off 0x7F drops the mask bit, leaving the length field.
    std::uint64_t n = std::uint8_t(aBytes[i + 1]) & 0x7F;
    i += 2;
    if (n == 126) {
      n = (std::uint64_t(std::uint8_t(aBytes[i])) << 8) | std::uint8_t(aBytes[i + 1]);
      i += 2;
    } else if (n == 127) {
      n = 0;
      for (int k = 0; k < 8; ++k) n = (n << 8) | std::uint8_t(aBytes[i + k]);
      i += 8;
    }
    const std::string key = aBytes.substr(i, 4);
    i += 4;
    std::string text;
    for (std::uint64_t k = 0; k < n; ++k) text.push_back(char(aBytes[i + k] ^ key[k % 4]));
    i += n;
    out.push_back(std::move(text));
  }
  EXPECT_EQ(i, aBytes.size());
  return out;
}

// The component with its protected raw-message hook opened for the tests.
class TTestRabbit : public TzelWSProtocol_STOMP_RabbitMQ_Client {
 public:
  using TzelWSProtocol_STOMP_RabbitMQ_Client::OnRawMessage;
  using TzelWSProtocol_STOMP_RabbitMQ_Client::TzelWSProtocol_STOMP_RabbitMQ_Client;
};

// The connection and the component share one manual clock, so heart-beat timers move only on
// Clock.Advance.
class STOMPComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    Conn->Host = "127.0.0.1";
    Conn->Clock = &Clock;
    // Events can come from the heart-beat timer as well as from the test's own calls, so Record
    // takes a lock.
    Stomp.SetNotifyEvents(neNoSync);
    Stomp.Clock = &Clock;
    Stomp.OnError = [this](TzelWSConnection*, const std::string& aText) { Record("error|" + aText); };
    // Receives frames the component does not recognise, such as PONG below.
    Stomp.OnMessage = [this](TzelWSConnection*, std::string_view aText) {
      Record("other|" + std::string(aText));
    };
    Stomp.OnRabbitMQConnected = [this](TzelWSConnection*, const TzelWSRabbitMQSTOMPHeadersConnected& h) {
      Record("connected|" + std::string(h.Version()) + "|" + std::string(h.Server()));
    };
    Stomp.OnRabbitMQMessage = [this](TzelWSConnection*, std::string_view aText,
                                     const TzelWSRabbitMQSTOMPHeadersMessage& h,
                                     const TzelWSBrokerSTOMPSubscriptionItem* aSub) {
      // "-" means the MESSAGE matched no listed subscription; the last field reflects the
      // redelivered header.
      Record("message|" + std::string(aText) + "|" + std::string(h.Destination()) + "|" +
             (aSub ? aSub->Name : "-") + "|" + (h.Redelivered() ? "redelivered" : "first"));
    };
    Stomp.OnRabbitMQError = [this](TzelWSConnection*, std::string_view aText,
                                   const TzelWSRabbitMQSTOMPHeadersError& h) {
      Record("stomp-error|" + std::string(h.MessageText()) + "|" + std::string(aText));
    };
    Stomp.OnRabbitMQReceipt = [this](TzelWSConnection*, const TzelWSRabbitMQSTOMPHeadersReceipt& h) {
      Record("receipt|" + std::string(h.ReceiptId()));
    };
    Stomp.OnRabbitMQDisconnected = [this](TzelWSConnection*, int aCode) {
      Record("disconnected|" + std::to_string(aCode));
    };
  }

  void Record(std::string aEvent) {
    std::lock_guard<std::mutex> g(FEventsLock);
    FEvents.push_back(std::move(aEvent));
  }
  // Returns the events recorded so far and empties the list under the same lock.
  std::vector<std::string> TakeEvents() {
    std::lock_guard<std::mutex> g(FEventsLock);
    return std::exchange(FEvents, {});
  }
  // Unlike TakeEvents, this leaves the list as it is, so later checks still see everything.
  bool HasEvent(const std::string& aEvent) {
    std::lock_guard<std::mutex> g(FEventsLock);
    for (const auto& e : FEvents)
      if (e == aEvent) return true;
    return false;
  }

  // Handshake answered with v12.stomp, then the component sees the open
  // session (as the client's routing would hand it over).
  void Open() {
    // Offers the component's comma-separated version list as the subprotocol.
    Conn->SetProtocol(Stomp.ProtocolName());
    Conn->DoInitialize(&Transport);
    const std::string request = Transport.TakeSent();
    ASSERT_NE(request.find("Sec-WebSocket-Protocol: v12.stomp,v11.stomp,v10.stomp\r\n"), std::string::npos)
        << request;
    // The Accept value is derived from the client's own key, so the handshake validates and the
    // reply chooses v12.stomp.
    Transport.PeerSend(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Protocol: v12.stomp\r\nSec-WebSocket-Accept: " +
        GetAcceptKey(Conn->Key()) + "\r\n\r\n");
    // With a zero timeout ProcessIncoming does not block. The loop drains both the transport and
    // the bytes the connection has already buffered.
    Conn->SetReadTimeOut(0);
    while (Transport.CheckForDataOnSource(0) || Conn->BufferedCount() > 0) Conn->ProcessIncoming();
    ASSERT_EQ(Conn->State(), wsOpen);
    // This is what makes the component send CONNECT, as the first test shows.
    Stomp.NotifyConnect(Conn);
  }
  // Open, then CONNECTED with aHeartBeat; the CONNECT frame is taken.
  void Connected(const std::string& aHeartBeat = "0,0") {
    Open();
    // Discards the CONNECT frame.
    Sent();
    // The s suffix keeps the \0 that ends the STOMP frame. A plain literal would stop there and
    // drop the trailing EOL.
    Broker("CONNECTED\nversion:1.2\nserver:RabbitMQ/3\nheart-beat:" + aHeartBeat + "\n\n\0\n"s);
    // Discards the connected event so that tests start with an empty list.
    TakeEvents();
  }
  void Broker(std::string_view aText) { Stomp.NotifyMessage(Conn, aText); }
  std::vector<std::string> Sent() { return ClientTexts(Transport.TakeSent()); }

  TzelManualClock Clock;
  TzelMemoryTransport Transport;
  std::shared_ptr<TzelWSConnectionClient> Conn = std::make_shared<TzelWSConnectionClient>();
  TTestRabbit Stomp;
  std::mutex FEventsLock;
  std::vector<std::string> FEvents;
};

TEST_F(STOMPComponent, OffersTheEnabledVersionsAndConnectsOnOpen) {
  EXPECT_EQ(Stomp.ProtocolName(), "v12.stomp,v11.stomp,v10.stomp");
  // The three flags are 1.2, 1.1 and 1.0 in that order, as these two calls show; enabled versions
  // are listed newest first.
  EXPECT_EQ(TTestRabbit(TzelWSSTOMPVersion_Options{false, true, true}).ProtocolName(), "v11.stomp,v10.stomp");
  EXPECT_EQ(TTestRabbit(TzelWSSTOMPVersion_Options{true, false, false}).ProtocolName(), "v12.stomp");
  EXPECT_EQ(Stomp.State(), ssNotConnected);

  // The CONNECT below shows that the second field is the passcode and the third the login.
  Stomp.Authentication = {true, "secret", "guest"};
  Stomp.Options.VirtualHost = "vh";
  Stomp.ConnectHeaders().push_back("client-id:c1");
  Open();
  EXPECT_EQ(Stomp.State(), ssConnectSent);
  // The header order is login, passcode, accept-version, host from VirtualHost, and heart-beat 0,0
  // because HeartBeat is off; extra headers come last.
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{"CONNECT\nlogin:guest\npasscode:secret\naccept-version:1.0,1.1,1.2\n"
                                      "host:vh\nheart-beat:0,0\nclient-id:c1\n\n\0\n"s}));
  // A CONNECTED without a heart-beat header is accepted.
  Broker("CONNECTED\nversion:1.2\nserver:RabbitMQ/3\n\n\0\n"s);
  EXPECT_EQ(Stomp.State(), ssConnected);
  EXPECT_EQ(Stomp.NegotiatedVersion(), "1.2");
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"connected|1.2|RabbitMQ/3"}));

  Stomp.NotifyDisconnect(Conn);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"disconnected|0"}));
  EXPECT_EQ(Stomp.State(), ssClosed);
  EXPECT_EQ(Stomp.Connection(), nullptr);
  // After the session ends the component has no connection, so Send writes nothing.
  Stomp.Send("/queue/a", "after the session");
  EXPECT_TRUE(Sent().empty()) << "nothing is written outside a session";
}

TEST_F(STOMPComponent, EveryFrameOfAMessageIsRead) {
  Connected();
  int raw = 0;
  // Sees each WebSocket message before parsing. Setting aHandled skips the normal handling.
  Stomp.OnRawMessage = [&](TzelWSConnection*, std::string_view aText, bool& aHandled) {
    ++raw;
    aHandled = aText == "swallow me";
  };
  // One WebSocket message holding four frames with EOLs between them. The content-length of 3 lets
  // the MESSAGE body "a\0b" contain a NUL; without it the body would end at the first NUL.
  Broker(
      "\nRECEIPT\nreceipt-id:1\n\n\0\n\nMESSAGE\ndestination:/queue/a\ncontent-length:3\n\na\0b\0\n"
      "PONG\n\n\0\nERROR\nmessage:bad\n\nwhy\0\n"s);
  // Unknown commands reach OnMessage as the whole frame text, including its NUL.
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"receipt|1", "message|a\0b|/queue/a|-|first"s,
                                                    "other|PONG\n\n\0"s, "stomp-error|bad|why"}));
  Broker("swallow me");
  EXPECT_TRUE(TakeEvents().empty());
  // A lone EOL is a broker heart-beat, and one EOL is sent back.
  Broker("\n");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"\n"})) << "a heart-beat is answered";
  // 3 = the four-frame batch, "swallow me" and the EOL. The hook runs once per WebSocket message,
  // not once per frame.
  EXPECT_EQ(raw, 3);
  const std::uint8_t bytes[] = {'M', 'E', 'S', 'S', 'A', 'G', 'E', '\n', '\n', 0};
  Stomp.NotifyBinary(Conn, TzelBytesView(bytes));
  EXPECT_TRUE(TakeEvents().empty()) << "binary messages are ignored";
  EXPECT_TRUE(Sent().empty());
}

TEST_F(STOMPComponent, AMalformedFrameEndsTheSession) {
  Connected();
  // content-length 50 against a 5-byte body: the frame is reported and the transport dropped.
  Broker("MESSAGE\ncontent-length:50\n\nshort\0"s);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"error|STOMP frame shorter than its content-length."}));
  EXPECT_TRUE(Transport.Dropped());
}

TEST_F(STOMPComponent, HeadersAreEscapedBothWaysAfterCONNECTED) {
  Open();
  Sent();
  // Before CONNECTED nothing may be escaped: a line break is refused and
  // nothing goes out.
  Stomp.Send("/queue/a", "x", "", "", {"reply-to:a\nx-injected:1"});
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(
      TakeEvents(),
      (std::vector<std::string>{"error|" + std::string(zelSTOMPErrorText(TzelSTOMPError::seUnsafeHeader))}));
  // The error is raised, yet the connection stays open.
  EXPECT_EQ(Conn->State(), wsOpen) << "a refused call does not end the session";

  // One message: CONNECTED (never unescaped) and a MESSAGE read with 1.2's
  // escaping.
  Broker("CONNECTED\nversion:1.2\nserver:a\\cb\n\n\0\nMESSAGE\ndestination:/queue/x\\cy\\nz\n\n\0"s);
  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{"connected|1.2|a\\cb", "message||/queue/x:y\nz|-|first"}));
  // Outgoing values are escaped the same way. content-length is added on its own, 1 for "x".
  Stomp.Send("/queue/a", "x", "", "", {"selector:a:b\nc"});
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "SEND\ndestination:/queue/a\ncontent-length:1\nselector:a\\cb\\nc\n\nx\0\n"s}));
}

TEST_F(STOMPComponent, AutomaticAcknowledgements) {
  struct TCase {
    TzelSTOMPACK Subscription;
    TzelWSBrokerACK Mode;
    bool Acknowledged;
  };
  // The subscription's ack mode against the component's Acknowledgments. An auto subscription is
  // never acknowledged; ackAutomatic acknowledges client and client-individual subscriptions;
  // ackAutoIndividual only client-individual ones; ackManual none.
  const TCase cases[] = {
      {ackAuto, ackAutomatic, false},           {ackMultiple, ackAutomatic, true},
      {ackIndividual, ackAutomatic, true},      {ackMultiple, ackAutoIndividual, false},
      {ackIndividual, ackAutoIndividual, true}, {ackMultiple, ackManual, false},
      {ackIndividual, ackManual, false},
  };
  Connected();
  for (const TCase& c : cases) {
    Stomp.Broker_Options.Acknowledgments = c.Mode;
    const std::string id = Stomp.SubscribeQueue("q", false, false, false, c.Subscription);
    Sent();
    // The first MESSAGE has an ack header and the second does not. ACK uses the ack value when
    // present, so k-7, and otherwise the message-id, so m-8.
    Broker("MESSAGE\nsubscription:" + id + "\ndestination:/queue/q\nmessage-id:m-7\nack:k-7\n\nhi\0"s);
    Broker("MESSAGE\nsubscription:" + id + "\ndestination:/queue/q\nmessage-id:m-8\n\nho\0"s);
    const std::vector<std::string> want =
        c.Acknowledged ? std::vector<std::string>{"ACK\nid:k-7\n\n\0\n"s, "ACK\nid:m-8\n\n\0\n"s}
                       : std::vector<std::string>{};
    EXPECT_EQ(Sent(), want) << int(c.Subscription) << " " << int(c.Mode);
    // For SubscribeQueue("q") the subscription's name is its destination, /queue/q.
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"message|hi|/queue/q|/queue/q|first",
                                                      "message|ho|/queue/q|/queue/q|first"}));
    // Removes this case's subscription so that the next case subscribes afresh.
    Stomp.UnSubscribeQueue("q");
    Sent();
  }
  // A message of no listed subscription is never acknowledged.
  Stomp.Broker_Options.Acknowledgments = ackAutomatic;
  // An upper-case TRUE still counts as redelivered.
  Broker("MESSAGE\nsubscription:unknown\ndestination:/queue/q\nmessage-id:m\nredelivered:TRUE\n\nx\0"s);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"message|x|/queue/q|-|redelivered"}));
}

TEST_F(STOMPComponent, RabbitMQDestinationsAndQueueArguments) {
  Connected();
  struct TCase {
    // Member-function pointers let each kind of destination be checked against the same expected
    // frames.
    std::string (TTestRabbit::*Subscribe)(std::string_view, bool, bool, bool, TzelSTOMPACK,
                                          const TzelWSRabbitMQSTOMP_Queue_Options*);
    void (TTestRabbit::*Publish)(std::string_view, std::string_view, std::string_view, std::string_view);
    void (TTestRabbit::*UnSubscribe)(std::string_view);
    std::string Destination;
  };
  const TCase cases[] = {
      {&TTestRabbit::SubscribeTopic, &TTestRabbit::PublishTopic, &TTestRabbit::UnSubscribeTopic, "/topic/n"},
      {&TTestRabbit::SubscribeQueue, &TTestRabbit::PublishQueue, &TTestRabbit::UnSubscribeQueue, "/queue/n"},
      {&TTestRabbit::SubscribeQueueOutside, &TTestRabbit::PublishQueueOutside,
       &TTestRabbit::UnSubscribeQueueOutside, "/amq/queue/n"},
      {&TTestRabbit::SubscribeEx, &TTestRabbit::PublishEx, &TTestRabbit::UnSubscribeEx, "n"},
  };
  for (const TCase& c : cases) {
    // The arguments are name, durable, auto-delete, exclusive, ack mode and options, as the frame
    // shows: true, false, true, and ackMultiple sent as ack:client.
    const std::string id = (Stomp.*c.Subscribe)("n", true, false, true, ackMultiple, nullptr);
    EXPECT_EQ(
        Sent(),
        (std::vector<std::string>{"SUBSCRIBE\nid:" + id + "\ndestination:" + c.Destination +
                                  "\nack:client\ndurable:true\nauto-delete:false\nexclusive:true\n\n\0\n"s}));
    (Stomp.*c.Publish)("n", "t", "text/plain", "tx");
    EXPECT_EQ(
        Sent(),
        (std::vector<std::string>{"SEND\ndestination:" + c.Destination +
                                  "\ncontent-type:text/plain\ncontent-length:1\ntransaction:tx\n\nt\0\n"s}));
    (Stomp.*c.UnSubscribe)("n");
    // UNSUBSCRIBE repeats the queue flags of its subscription.
    EXPECT_EQ(Sent(),
              (std::vector<std::string>{"UNSUBSCRIBE\nid:" + id +
                                        "\ndurable:true\nauto-delete:false\nexclusive:true\n\n\0\n"s}));
    EXPECT_TRUE(Stomp.Subscriptions().empty());
  }

  // Queue arguments: the options given, else the component's Queue.
  TzelWSRabbitMQSTOMP_Queue_Options o;
  o.MessageTTL = 60000;
  o.Expires = 120000;
  o.MaxLength = 10;
  o.MaxLengthBytes = 4096;
  o.MaxPriority = 5;
  o.DeadLetterExchange = "dlx";
  o.DeadLetterRoutingKey = "dead";
  // The x- headers follow a fixed order: TTL, expires, max-length, max-length-bytes, dead-letter
  // exchange, dead-letter routing key, max-priority.
  std::string id = Stomp.SubscribeExchange("amq.direct", "key", false, true, false, ackIndividual, &o);
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{
                "SUBSCRIBE\nid:" + id +
                "\ndestination:/exchange/amq.direct/key\nack:client-individual\ndurable:false\n"
                "auto-delete:true\nexclusive:false\nx-message-ttl:60000\nx-expires:120000\nx-max-length:10\n"
                "x-max-length-bytes:4096\nx-dead-letter-exchange:dlx\nx-dead-letter-routing-key:dead\n"
                "x-max-priority:5\n\n\0\n"s}));
  // With no options passed, the component's Queue supplies the arguments. An empty routing key
  // leaves out the /key segment, and the defaults are ack:auto with all three flags false.
  Stomp.Queue.MaxLength = 3;
  id = Stomp.SubscribeExchange("amq.fanout", "");
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{"SUBSCRIBE\nid:" + id +
                                      "\ndestination:/exchange/amq.fanout\nack:auto\ndurable:false\n"
                                      "auto-delete:false\nexclusive:false\nx-max-length:3\n\n\0\n"s}));
  Stomp.PublishExchange("amq.direct", "key", "x");
  Stomp.PublishExchange("amq.fanout", "", "y");
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "SEND\ndestination:/exchange/amq.direct/key\ncontent-length:1\n\nx\0\n"s,
                        "SEND\ndestination:/exchange/amq.fanout\ncontent-length:1\n\ny\0\n"s}));

  // An unknown name writes no frame.
  Stomp.UnSubscribeQueue("never-subscribed");
  EXPECT_TRUE(Sent().empty()) << "nothing to unsubscribe, nothing sent";
}

TEST_F(STOMPComponent, SubscriptionsOfTheSameMillisecondStayApart) {
  Connected();
  // Same destination twice, as fast as it goes: the ids differ, and
  // unsubscribing removes only the first.
  const std::string first = Stomp.SubscribeQueue("same");
  const std::string second = Stomp.SubscribeQueue("same");
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size() >= 17 && second.size() >= 17, true);
  // The first 17 characters are digits, and something that is not a digit follows, which keeps ids
  // made in the same millisecond distinct.
  EXPECT_EQ(first.find_first_not_of("0123456789"), 17u) << first << ": the time stamp, then the counter";
  Sent();
  // Exactly one UNSUBSCRIBE goes out, for the first id only.
  Stomp.UnSubscribeQueue("same");
  EXPECT_EQ(Sent().size(), 1u);
  const auto left = Stomp.Subscriptions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->Id, second);
}

TEST_F(STOMPComponent, TemporaryQueueReplies) {
  Connected();
  const std::string id = Stomp.SubscribeQueue("requests");
  // The first frame sent is the SUBSCRIBE for requests; content-length 8 is the length of
  // "question".
  Stomp.PublishTemporaryQueue("requests", "answers", "question");
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      sent[1],
      "SEND\ndestination:/queue/requests\ncontent-length:8\nreply-to:/temp-queue/answers\n\nquestion\0\n"s);
  // The broker's replies name the temporary queue as their subscription.
  const auto item = Stomp.GetSubscriptionById("/temp-queue/answers");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Id, id);
  Broker("MESSAGE\nsubscription:/temp-queue/answers\ndestination:/temp-queue/answers\n\nreply\0"s);
  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{"message|reply|/temp-queue/answers|/queue/requests|first"}));
  EXPECT_EQ(Stomp.SubscribeTemporaryQueue("t").empty(), false);
  EXPECT_EQ(Sent()[0].find("destination:/temp-queue/t\n") != std::string::npos, true);
}

// The negotiated heart-beat, on a manual clock: an EOL after each idle
// interval, and a silent broker given up after twice its interval.
TEST_F(STOMPComponent, HeartBeatsGoOutAndASilentBrokerIsLost) {
  // These settings produce heart-beat:1000,4000 in CONNECT: this side can send every 1000 ms and
  // wants the broker's beats every 4000 ms.
  Stomp.HeartBeat = {true, 4000, 1000};
  Open();
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "CONNECT\naccept-version:1.0,1.1,1.2\nhost:/\nheart-beat:1000,4000\n\n\0\n"s}));
  // The broker can send every 3000 ms and wants a beat every 500 ms: this
  // side sends every 1000 ms (the larger), the broker every 4000 ms.
  Broker("CONNECTED\nversion:1.2\nheart-beat:3000,500\n\n\0"s);
  EXPECT_EQ(Stomp.HeartBeatPlan(), (TzelSTOMPHeartBeatPlan{1000, 4000}));
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"connected|1.2|"}));

  std::string got;
  // Keeps collecting the transport's bytes until something has been written, because the timer may
  // write after Advance has returned.
  auto waitForBeat = [&] {
    return test::WaitUntil([&] {
      got += Transport.TakeSent();
      return !got.empty();
    });
  };
  // At 999 ms a SEND restarts the send interval. 1000 ms later exactly one interval has passed
  // since that frame, so one beat is due.
  Clock.Advance(std::chrono::milliseconds(999));
  Stomp.Send("/queue/a", "");  // a frame is a beat too
  Sent();
  Clock.Advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(waitForBeat());
  EXPECT_EQ(ClientTexts(got), (std::vector<std::string>{"\n"}));

  // A broker that beats every 3 s stays up for 20 s of silence otherwise.
  for (int i = 0; i < 7; ++i) {
    got.clear();
    Clock.Advance(std::chrono::milliseconds(3000));
    ASSERT_TRUE(waitForBeat()) << "the timer ran after the advance";
    Broker("\n");
    Sent();
  }
  EXPECT_FALSE(Transport.Dropped());
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{});

  // Then it falls silent: 8 s pass with beats going out, and the next
  // check gives it up.
  for (int i = 0; i < 8; ++i) {
    got.clear();
    Clock.Advance(std::chrono::milliseconds(1000));
    ASSERT_TRUE(waitForBeat());
  }
  EXPECT_FALSE(Transport.Dropped()) << "twice the interval is still allowed";
  // 8250 ms goes past 8000, so the next check gives the broker up.
  Clock.Advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(test::WaitUntil([&] { return HasEvent("error|STOMP broker heart-beat lost."); }));
  // The error is raised first, then the session is dropped.
  EXPECT_TRUE(test::WaitUntil([&] { return Transport.Dropped(); }));
}

TEST_F(STOMPComponent, NoHeartBeatWhenEitherSideSaysZero) {
  // CONNECT offers heart-beat:1000,0. Since the broker answers 0,0, neither direction has anything
  // to schedule.
  Stomp.HeartBeat = {true, 0, 1000};
  Open();
  Broker("CONNECTED\nversion:1.2\nheart-beat:0,0\n\n\0"s);
  EXPECT_EQ(Stomp.HeartBeatPlan(), (TzelSTOMPHeartBeatPlan{0, 0}));
}

}  // namespace
}  // namespace zel
