// The RabbitMQ STOMP client against RabbitMQ's Web-STOMP on loopback
// (tools/peers.sh start_rabbitmq): versions, credentials, every kind of
// destination, queue arguments as RabbitMQ lists them, acknowledgements and
// redelivery, transactions, receipts, temporary-queue replies, escaped
// headers, binary bodies, heart-beats, a second STOMP client that is not
// ours on the other side, and Web-STOMP over TLS with the test CA.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/zelPeers.h"
#include "support/zelWaitUntil.h"
#include "tools/zelwsRun.h"
#include "zel/core/zelWebSocketClient.h"
#include "zel/protocols/zelSTOMPRabbitMQ.h"

using namespace std::string_literals;

namespace zel {
namespace {

constexpr int kWaitMs = 20000;

// Web-STOMP over TLS: the server's certificate is issued by the test CA for
// localhost.
std::string WssURL() {
  return "wss://localhost:" + std::to_string(zelPeerPort("RABBIT_WEB_STOMP_TLS_PORT")) + "/ws";
}

// Queue and topic names of this run: a broker may outlive one test run.
std::string Unique(std::string_view aStem) {
  static const std::string run = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  static std::atomic<int> count{0};
  return "zel-" + std::string(aStem) + "-" + run + "-" + std::to_string(++count);
}

struct TReceived {
  std::string Body;
  std::vector<TzelSTOMPHeader> Headers;
  std::string Subscription;  // the listed subscription's name, "-" when none matched
  bool Redelivered = false;
  std::string Header(std::string_view aName) const {
    for (const auto& h : Headers)
      if (h.Name == aName) return h.Value;
    return {};
  }
  // The id an ACK or NACK names (1.2: the "ack" header).
  std::string AckId() const { return Header("ack"); }
};

// Counts the heart-beat EOLs this side writes, then writes as usual.
class TBeatCounter : public IzelWSBrokerWrapper {
 public:
  void WriteWrapped(TzelWSConnection& aConnection, std::string_view aText) override {
    if (aText == "\n") {
      ++Beats;
      if (Swallow) return;
    }
    aConnection.WriteData(aText);
  }
  std::atomic<int> Beats{0};
  bool Swallow = false;  ///< keep the beats from the broker
};

// One client and its RabbitMQ component, recording every event.
class TRabbit {
 public:
  explicit TRabbit(const TzelWSSTOMPVersion_Options& aVersions = {}) : Stomp(aVersions) {
    Client.SetNotifyEvents(neNoSync);
    Client.SetURL("ws://127.0.0.1:" + std::to_string(zelPeerPort("RABBIT_WEB_STOMP_PORT")) + "/ws");
    Stomp.Authentication = {true, "guest", "guest"};
    Stomp.OnRabbitMQConnected = [this](TzelWSConnection*, const TzelWSRabbitMQSTOMPHeadersConnected&) {
      Connected = true;
    };
    Stomp.OnRabbitMQMessage = [this](TzelWSConnection*, std::string_view aText,
                                     const TzelWSRabbitMQSTOMPHeadersMessage& aHeaders,
                                     const TzelWSBrokerSTOMPSubscriptionItem* aSubscription) {
      std::lock_guard<std::mutex> g(FLock);
      FMessages.push_back({std::string(aText), aHeaders.Headers(), aSubscription ? aSubscription->Name : "-",
                           aHeaders.Redelivered()});
    };
    Stomp.OnRabbitMQError = [this](TzelWSConnection*, std::string_view aText,
                                   const TzelWSRabbitMQSTOMPHeadersError& aHeaders) {
      std::lock_guard<std::mutex> g(FLock);
      FErrors.push_back(std::string(aHeaders.MessageText()) + "|" + std::string(aText));
    };
    Stomp.OnRabbitMQReceipt = [this](TzelWSConnection*, const TzelWSRabbitMQSTOMPHeadersReceipt& aHeaders) {
      std::lock_guard<std::mutex> g(FLock);
      FReceipts.emplace_back(aHeaders.ReceiptId());
    };
    Stomp.OnRabbitMQDisconnected = [this](TzelWSConnection*, int) { Disconnected = true; };
    Stomp.OnError = [this](TzelWSConnection*, const std::string& aText) {
      std::lock_guard<std::mutex> g(FLock);
      FErrors.push_back("local|" + aText);
    };
  }
  // The client goes first (declared last): it ends its read thread, so no
  // event is inside the component when the component goes.
  ~TRabbit() { Client.SetActive(false); }

  // Connects and waits for CONNECTED (or an ERROR).
  bool Connect() {
    Stomp.SetClient(&Client);
    Client.SetActive(true);
    return test::WaitUntil([&] { return Connected || Disconnected || !Errors().empty(); }, kWaitMs) &&
           Connected;
  }
  bool WaitMessages(std::size_t aCount) {
    return test::WaitUntil([&] { return Messages().size() >= aCount; }, kWaitMs);
  }
  bool WaitReceipt(const std::string& aId) {
    return test::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> g(FLock);
          for (const auto& r : FReceipts)
            if (r == aId) return true;
          return false;
        },
        kWaitMs);
  }
  std::vector<TReceived> Messages() {
    std::lock_guard<std::mutex> g(FLock);
    return FMessages;
  }
  std::vector<std::string> Bodies() {
    std::vector<std::string> out;
    for (const auto& m : Messages()) out.push_back(m.Body);
    return out;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> g(FLock);
    return FErrors;
  }
  void ClearMessages() {
    std::lock_guard<std::mutex> g(FLock);
    FMessages.clear();
  }

  TzelWSPClient_STOMP_RabbitMQ Stomp;
  TzelWebSocketClient Client;
  std::atomic<bool> Connected{false};
  std::atomic<bool> Disconnected{false};

 private:
  std::mutex FLock;
  std::vector<TReceived> FMessages;
  std::vector<std::string> FErrors;
  std::vector<std::string> FReceipts;
};

// rabbitmqctl of the test node (written by start_rabbitmq).
std::string RabbitCtl(const std::vector<std::string>& aArgs) {
  std::vector<std::string> args{zelPeersDir() + "/rabbit/rabbitmqctl", "-q"};
  args.insert(args.end(), aArgs.begin(), aArgs.end());
  const test::TRunResult r = test::RunProcess(args, "", 60000);
  EXPECT_EQ(r.Status, 0) << r.Err;
  return r.Out;
}

// The list_queues line of aQueue (name first, then aColumns), "" when none.
std::string QueueLine(const std::string& aQueue, const std::vector<std::string>& aColumns) {
  std::vector<std::string> args{"list_queues", "--no-table-headers", "name"};
  args.insert(args.end(), aColumns.begin(), aColumns.end());
  const std::string out = RabbitCtl(args);
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (line.rfind(aQueue + "\t", 0) == 0) return line;
    at = end + 1;
  }
  return {};
}

bool QueueEmpties(const std::string& aQueue) {
  return test::WaitUntil([&] { return QueueLine(aQueue, {"messages"}) == aQueue + "\t0"; }, kWaitMs);
}

TEST(STOMPRabbitMQ, ConnectsWithEachVersionOffer) {
  struct TCase {
    TzelWSSTOMPVersion_Options Versions;
    const char* Version;
    const char* Subprotocol;
  };
  const TCase cases[] = {
      {{true, true, true}, "1.2", "v12.stomp"},
      {{false, true, false}, "1.0", "v10.stomp"},
      {{false, false, true}, "1.1", "v11.stomp"},
      {{true, false, false}, "1.2", "v12.stomp"},
  };
  for (const TCase& c : cases) {
    TRabbit r(c.Versions);
    r.Stomp.Versions = c.Versions;
    ASSERT_TRUE(r.Connect()) << c.Version;
    EXPECT_EQ(r.Stomp.NegotiatedVersion(), c.Version);
    EXPECT_EQ(r.Client.Connection()->Protocol(), c.Subprotocol);
    // A round trip in that version: its ACK names the message its own way.
    const std::string q = Unique("version");
    r.Stomp.SubscribeQueue(q, true, false, false, ackMultiple);
    r.Stomp.PublishQueue(q, "hello");
    ASSERT_TRUE(r.WaitMessages(1)) << c.Version;
    EXPECT_EQ(r.Bodies(), (std::vector<std::string>{"hello"}));
    EXPECT_TRUE(QueueEmpties(q)) << "acknowledged automatically in " << c.Version;
    EXPECT_TRUE(r.Errors().empty()) << r.Errors().front();
  }
}

TEST(STOMPRabbitMQ, AWrongPasscodeIsRefusedWithAnERRORFrame) {
  TRabbit r;
  r.Stomp.Authentication.Password = "not-the-passcode";
  EXPECT_FALSE(r.Connect());
  ASSERT_TRUE(test::WaitUntil([&] { return !r.Errors().empty(); }, kWaitMs));
  EXPECT_EQ(r.Errors().front().rfind("Bad CONNECT|", 0), 0u) << r.Errors().front();
  EXPECT_NE(r.Errors().front().find("Access refused for user 'guest'"), std::string::npos);
  // RabbitMQ's Web-STOMP keeps the WebSocket open after this ERROR: ending
  // the session is the program's call (zelstomp does).
}

TEST(STOMPRabbitMQ, EveryKindOfDestination) {
  TRabbit r;
  ASSERT_TRUE(r.Connect());
  const std::string q = Unique("queue"), t = Unique("topic"), key = Unique("key"),
                    outside = Unique("outside");
  struct TCase {
    std::function<void()> Subscribe;
    std::function<void()> Publish;
    std::string Destination;  // of the MESSAGE
    std::string Listed;       // the subscription it finds
  };
  const TCase cases[] = {
      {[&] { r.Stomp.SubscribeQueue(q, true); }, [&] { r.Stomp.PublishQueue(q, "to a queue"); },
       "/queue/" + q, "/queue/" + q},
      // The same connection publishes after subscribing: the broker binds
      // the topic queue before it reads the SEND.
      {[&] { r.Stomp.SubscribeTopic(t); }, [&] { r.Stomp.PublishTopic(t, "to a topic"); }, "/topic/" + t,
       "/topic/" + t},
      {[&] { r.Stomp.SubscribeExchange("amq.direct", key); },
       [&] { r.Stomp.PublishExchange("amq.direct", key, "to an exchange"); }, "/exchange/amq.direct/" + key,
       "/exchange/amq.direct/" + key},
      // /amq/queue/ reaches a queue that exists already (declared by the
      // SEND) and declares nothing.
      {[&] { r.Stomp.PublishQueue(outside, "to an existing queue"); },
       [&] { r.Stomp.SubscribeQueueOutside(outside); }, "/queue/" + outside, "/amq/queue/" + outside},
  };
  for (const TCase& c : cases) {
    r.ClearMessages();
    c.Subscribe();
    c.Publish();
    ASSERT_TRUE(r.WaitMessages(1)) << c.Destination;
    const TReceived m = r.Messages().front();
    EXPECT_EQ(m.Header("destination"), c.Destination);
    EXPECT_EQ(m.Subscription, c.Listed);
  }
  EXPECT_EQ(r.Bodies(), (std::vector<std::string>{"to an existing queue"}));
  EXPECT_TRUE(r.Errors().empty()) << r.Errors().front();
}

TEST(STOMPRabbitMQ, QueuePropertiesAndArgumentsAsRabbitMQListsThem) {
  TRabbit r;
  ASSERT_TRUE(r.Connect());
  const std::string kept = Unique("args"), mine = Unique("exclusive");
  TzelWSRabbitMQSTOMP_Queue_Options o;
  o.MessageTTL = 60000;
  o.MaxLength = 10;
  o.MaxPriority = 4;
  r.Stomp.SubscribeQueue(kept, true, false, false, ackAuto, &o);
  r.Stomp.Queue.Expires = 600000;  // the component's own options when none are given
  r.Stomp.SubscribeQueue(mine, false, true, true);
  r.Stomp.PublishQueue(kept, "a");
  r.Stomp.PublishQueue(mine, "b");
  ASSERT_TRUE(r.WaitMessages(2)) << "both queues exist now";

  const std::vector<std::string> columns{"durable", "auto_delete", "exclusive", "arguments"};
  std::string line = QueueLine(kept, columns);
  EXPECT_EQ(line.rfind(kept + "\ttrue\tfalse\tfalse\t", 0), 0u) << line;
  for (const char* arg : {"{\"x-message-ttl\",60000}", "{\"x-max-length\",10}", "{\"x-max-priority\",4}"})
    EXPECT_NE(line.find(arg), std::string::npos) << arg << " in " << line;
  line = QueueLine(mine, columns);
  EXPECT_EQ(line.rfind(mine + "\tfalse\ttrue\ttrue\t", 0), 0u) << line;
  EXPECT_NE(line.find("{\"x-expires\",600000}"), std::string::npos) << line;
  EXPECT_TRUE(r.Errors().empty()) << r.Errors().front();
}

TEST(STOMPRabbitMQ, AcknowledgementsAndRedelivery) {
  const std::string q = Unique("ack");
  {
    TRabbit r;
    r.Stomp.Broker_Options.Acknowledgments = ackManual;
    ASSERT_TRUE(r.Connect());
    r.Stomp.SubscribeQueue(q, true, false, false, ackIndividual);
    r.Stomp.PublishQueue(q, "one");
    r.Stomp.PublishQueue(q, "two");
    ASSERT_TRUE(r.WaitMessages(2));
    auto got = r.Messages();
    EXPECT_FALSE(got[0].Redelivered);
    // NACK the first (requeued), ACK the second: only the first comes back.
    r.Stomp.NACK(got[0].AckId());
    r.Stomp.ACK(got[1].AckId());
    ASSERT_TRUE(r.WaitMessages(3));
    got = r.Messages();
    EXPECT_EQ(got[2].Body, "one");
    EXPECT_TRUE(got[2].Redelivered);
    // Left unacknowledged when the session ends.
    r.Stomp.PublishQueue(q, "three");
    ASSERT_TRUE(r.WaitMessages(4));
  }
  // The next session gets both unacknowledged messages again, and
  // acknowledges them itself (client mode, automatic acknowledgements).
  TRabbit r;
  ASSERT_TRUE(r.Connect());
  r.Stomp.SubscribeQueue(q, true, false, false, ackMultiple);
  ASSERT_TRUE(r.WaitMessages(2));
  for (const auto& m : r.Messages()) EXPECT_TRUE(m.Redelivered) << m.Body;
  EXPECT_EQ(r.Bodies(), (std::vector<std::string>{"one", "three"}));
  EXPECT_TRUE(QueueEmpties(q));
  EXPECT_EQ(QueueLine(q, {"messages_unacknowledged"}), q + "\t0");
  EXPECT_TRUE(r.Errors().empty()) << r.Errors().front();
}

TEST(STOMPRabbitMQ, TransactionsCommittedAndAborted) {
  TRabbit r;
  ASSERT_TRUE(r.Connect());
  const std::string q = Unique("tx");
  r.Stomp.SubscribeQueue(q, true);
  r.Stomp.BeginTransaction("t1");
  r.Stomp.PublishQueue(q, "aborted", "text/plain", "t1");
  r.Stomp.AbortTransaction("t1");
  r.Stomp.BeginTransaction("t2");
  r.Stomp.PublishQueue(q, "committed", "text/plain", "t2");
  r.Stomp.CommitTransaction("t2");
  r.Stomp.PublishQueue(q, "after");
  ASSERT_TRUE(r.WaitMessages(2));
  EXPECT_EQ(r.Bodies(), (std::vector<std::string>{"committed", "after"})) << "the aborted one never comes";
  EXPECT_TRUE(r.Errors().empty()) << r.Errors().front();
}

TEST(STOMPRabbitMQ, ReceiptsEscapedHeadersAndBinaryBodies) {
  TRabbit r;
  ASSERT_TRUE(r.Connect());
  const std::string q = "/queue/" + Unique("bytes");
  r.Stomp.Subscribe("s-1", q, ackAuto, {"receipt:sub:1"});
  ASSERT_TRUE(r.WaitReceipt("sub:1")) << "a receipt id holding ':' comes back whole";
  const std::string body = "a\0b\0\nc"s;
  r.Stomp.Send(q, body, "application/octet-stream", "", {"x-note:a:b\nc\\d", "receipt:send-1"});
  ASSERT_TRUE(r.WaitReceipt("send-1"));
  ASSERT_TRUE(r.WaitMessages(1));
  const TReceived m = r.Messages().front();
  EXPECT_EQ(m.Body, body);
  EXPECT_EQ(m.Header("content-length"), "6");
  EXPECT_EQ(m.Header("x-note"), "a:b\nc\\d");
  EXPECT_EQ(m.Header("subscription"), "s-1");
  EXPECT_TRUE(r.Errors().empty()) << r.Errors().front();
}

TEST(STOMPRabbitMQ, TemporaryQueueRequestAndReply) {
  TRabbit server, client;
  ASSERT_TRUE(server.Connect());
  ASSERT_TRUE(client.Connect());
  const std::string q = Unique("requests");
  server.Stomp.SubscribeQueue(q, true);
  client.Stomp.PublishTemporaryQueue(q, "answers", "question");
  ASSERT_TRUE(server.WaitMessages(1));
  const TReceived request = server.Messages().front();
  EXPECT_EQ(request.Body, "question");
  const std::string replyTo = request.Header("reply-to");
  ASSERT_EQ(replyTo.rfind("/reply-queue/", 0), 0u) << replyTo;
  server.Stomp.PublishEx(replyTo, "answer");
  ASSERT_TRUE(client.WaitMessages(1));
  const TReceived reply = client.Messages().front();
  EXPECT_EQ(reply.Body, "answer");
  EXPECT_EQ(reply.Header("subscription"), "/temp-queue/answers");
  EXPECT_TRUE(server.Errors().empty() && client.Errors().empty());
}

TEST(STOMPRabbitMQ, HeartBeatsKeepAnIdleConnectionUp) {
  TRabbit r;
  TBeatCounter counter;
  r.Stomp.Broker = &counter;
  // This side beats every 500 ms and asks for none: RabbitMQ closes a
  // connection that stays silent for its interval (about twice it).
  r.Stomp.HeartBeat = {true, 0, 500};
  ASSERT_TRUE(r.Connect());
  // The broker wants no beat more often than every second: the larger wins.
  const std::int64_t every = r.Stomp.HeartBeatPlan().SendEvery;
  EXPECT_GE(every, 500);
  EXPECT_EQ(r.Stomp.HeartBeatPlan().ExpectEvery, 0);
  ASSERT_TRUE(test::WaitUntil([&] { return counter.Beats >= 5; }, 30000)) << "five intervals of idleness";
  EXPECT_FALSE(r.Disconnected);
  const std::string q = Unique("alive");
  r.Stomp.SubscribeQueue(q, true);
  r.Stomp.PublishQueue(q, "still here");
  ASSERT_TRUE(r.WaitMessages(1));
  EXPECT_FALSE(r.Disconnected);

  // The same announcement without the beats: the broker drops the session.
  TRabbit silent;
  TBeatCounter swallower;
  swallower.Swallow = true;
  silent.Stomp.Broker = &swallower;
  silent.Stomp.HeartBeat = {true, 0, 500};
  ASSERT_TRUE(silent.Connect());
  EXPECT_TRUE(test::WaitUntil([&] { return bool(silent.Disconnected); }, 30000));
}

TEST(STOMPRabbitMQ, OverTLSVerifiedWithTheTestCA) {
  TRabbit r;
  r.Client.SetURL(WssURL());
  r.Client.TLSOptions.RootCertFile = zelPeerEnv("TLS_CA");
  ASSERT_TRUE(r.Connect()) << (r.Errors().empty() ? "" : r.Errors().front());
  const std::string q = Unique("tls");
  r.Stomp.SubscribeQueue(q, true);
  r.Stomp.PublishQueue(q, "over TLS");
  ASSERT_TRUE(r.WaitMessages(1));
  EXPECT_EQ(r.Bodies(), (std::vector<std::string>{"over TLS"}));
  EXPECT_EQ(r.Messages().front().Header("destination"), "/queue/" + q);
  EXPECT_TRUE(r.Errors().empty()) << r.Errors().front();
}

TEST(STOMPRabbitMQ, OverTLSAClientThatDoesNotTrustTheTestCAIsRefused) {
  // Declared before the client: its handlers write here until it is gone.
  std::mutex lock;
  std::vector<std::string> failures;
  TRabbit r;
  r.Client.OnError = [&](TzelWSConnection*, const std::string& aText) {
    std::lock_guard<std::mutex> g(lock);
    failures.push_back(aText);
  };
  r.Client.OnException = [&](TzelWSConnection*, const std::exception& aError) {
    std::lock_guard<std::mutex> g(lock);
    failures.emplace_back(aError.what());
  };
  r.Client.SetURL(WssURL());  // the system's trust store only
  r.Stomp.SetClient(&r.Client);
  r.Client.SetActive(true);
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(lock);
        return !failures.empty();
      },
      kWaitMs));
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(failures.front(),
            "TLS handshake with localhost failed: certificate verify failed: self-signed certificate in "
            "certificate chain");
  EXPECT_FALSE(r.Connected);
}

TEST(STOMPRabbitMQ, AnotherClientOnTheOtherSide) {
  const std::string stompPort = zelPeerEnv("RABBIT_STOMP_PORT");
  const std::string script = std::string(ZEL_SOURCE_DIR) + "/tests/peers/stomp_py_client.py";
  TRabbit r;
  ASSERT_TRUE(r.Connect());
  // Theirs to ours.
  const std::string in = Unique("from-py"), out = Unique("to-py");
  r.Stomp.SubscribeQueue(in, true);
  test::TRunResult py =
      test::RunProcess({script, stompPort, "send", "/queue/" + in, "from python"}, "", 60000);
  ASSERT_EQ(py.Status, 0) << py.Err;
  ASSERT_TRUE(r.WaitMessages(1));
  EXPECT_EQ(r.Messages().front().Body, "from python");
  EXPECT_EQ(r.Messages().front().Header("x-note"), "py:a\nb");
  // Ours to theirs, with a header that needs escaping.
  r.Stomp.Send("/queue/" + out, "from zel", "text/plain", "", {"x-note:zel:a\nb\\c", "receipt:sent"});
  ASSERT_TRUE(r.WaitReceipt("sent"));
  py = test::RunProcess({script, stompPort, "receive", "/queue/" + out, "1", "20"}, "", 60000);
  ASSERT_EQ(py.Status, 0) << py.Err;
  EXPECT_EQ(py.Out, "'from zel' 'zel:a\\nb\\\\c'\n");
}

}  // namespace
}  // namespace zel
