// Event delivery of the component bases, without a network: connections
// here have no TCP client, so dropping one only marks it. (The routing to
// API components is tested with the API layer.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/zelMainThreadTest.h"
#include "support/zelWaitUntil.h"
#include "zel/core/zelMainThread.h"
#include "zel/core/zelWSComponent.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

class TClient : public TzelWSComponent_Client {
 public:
  void SetURL(const std::string& aURL) override { URL = aURL; }
  std::string URL;
};

// An enabled connection (the routing uses the negotiated subprotocol only
// once the handshake is done).
class TConnection : public TzelWSConnectionClient {
 public:
  TConnection() { SetEnabled(); }
};

std::shared_ptr<TzelWSConnection> NewConnection() { return std::make_shared<TConnection>(); }

class WSNotifyTest : public TzelMainThreadTest {};

// Runs aCall on a thread of its own and waits up to 10 s for it to return,
// without pumping. A call that does not return (it waits for a lock left
// held) is abandoned, so aCall must own what it touches.
bool ReturnsOnAnotherThread(std::function<void()> aCall) {
  auto returned = std::make_shared<std::promise<void>>();
  std::future<void> done = returned->get_future();
  std::thread t([returned, call = std::move(aCall)]() mutable {
    call();
    call = nullptr;
    returned->set_value();
  });
  const bool ok = done.wait_for(10s) == std::future_status::ready;
  if (ok)
    t.join();
  else
    t.detach();
  return ok;
}

TEST_F(WSNotifyTest, QueueMessagesHoldsThenRaisesTextsBeforeBinaries) {
  TClient client;
  client.SetNotifyEvents(neNoSync);
  std::vector<std::string> seen;
  client.OnMessage = [&](TzelWSConnection*, std::string_view t) { seen.push_back("text:" + std::string(t)); };
  client.OnBinary = [&](TzelWSConnection*, TzelBytesView d) {
    seen.push_back("bin:" + std::to_string(d.size()));
  };
  auto c = NewConnection();
  client.SetQueueMessages(true);
  client.NotifyBinary(c, TBytes(1));
  client.NotifyMessage(c, "a");
  client.NotifyBinary(c, TBytes(2));
  client.NotifyMessage(c, "b");
  EXPECT_TRUE(seen.empty());
  client.SetQueueMessages(false);
  EXPECT_EQ(seen, (std::vector<std::string>{"text:a", "text:b", "bin:1", "bin:2"}));

  seen.clear();
  client.SetQueueMessages(true);
  client.NotifyMessage(c, "dropped");
  client.QueueClear();
  client.SetQueueMessages(false);
  client.NotifyMessage(c, "live");
  EXPECT_EQ(seen, std::vector<std::string>{"text:live"});
}

// The flush raises held messages with no lock held: a handler may hold
// messages again and wait for another thread that holds one meanwhile.
TEST_F(WSNotifyTest, FlushRaisesHeldMessagesWithoutHoldingTheirLocks) {
  auto client = std::make_shared<TClient>();
  client->SetNotifyEvents(neNoSync);
  auto c = NewConnection();
  std::vector<std::string> seen;
  bool textHeldMeanwhile = false, binaryHeldMeanwhile = false;
  client->OnMessage = [&](TzelWSConnection*, std::string_view t) {
    seen.push_back("text:" + std::string(t));
    if (t == "a") {
      client->SetQueueMessages(true);  // hold again while the flush runs
      textHeldMeanwhile = ReturnsOnAnotherThread([client, c] { client->NotifyMessage(c, "late"); });
    }
  };
  client->OnBinary = [&](TzelWSConnection*, TzelBytesView d) {
    seen.push_back("bin:" + std::to_string(d.size()));
    if (d.size() == 1)
      binaryHeldMeanwhile = ReturnsOnAnotherThread([client, c] { client->NotifyBinary(c, TBytes(9)); });
  };
  client->SetQueueMessages(true);
  client->NotifyBinary(c, TBytes(1));
  client->NotifyMessage(c, "a");
  client->NotifyBinary(c, TBytes(2));
  client->NotifyMessage(c, "b");
  client->SetQueueMessages(false);
  EXPECT_TRUE(textHeldMeanwhile);
  EXPECT_TRUE(binaryHeldMeanwhile);
  EXPECT_EQ(seen, (std::vector<std::string>{"text:a", "text:b", "bin:1", "bin:2"}));

  // What was held meanwhile waits for the next flush.
  seen.clear();
  client->SetQueueMessages(false);
  EXPECT_EQ(seen, (std::vector<std::string>{"text:late", "bin:9"}));
}

// A handler that throws leaves the rest held; one that clears the held
// messages (here from another thread) ends the flush.
TEST_F(WSNotifyTest, FlushHandlerThatThrowsOrClears) {
  auto client = std::make_shared<TClient>();
  client->SetNotifyEvents(neNoSync);
  auto c = NewConnection();
  std::vector<std::string> seen;
  bool clearReturned = false;
  client->OnMessage = [&](TzelWSConnection*, std::string_view t) {
    seen.emplace_back(t);
    if (t == "bad") throw std::runtime_error("handler failed");
    if (t == "clear") clearReturned = ReturnsOnAnotherThread([client] { client->QueueClear(); });
  };
  client->OnBinary = [&](TzelWSConnection*, TzelBytesView) { seen.emplace_back("bin"); };
  client->SetQueueMessages(true);
  for (const char* t : {"1", "bad", "2"}) client->NotifyMessage(c, t);
  client->NotifyBinary(c, TBytes(1));
  EXPECT_THROW(client->SetQueueMessages(false), std::runtime_error);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "bad"}));
  client->SetQueueMessages(false);  // the failing record was dropped, the rest stayed held
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "bad", "2", "bin"}));

  seen.clear();
  client->SetQueueMessages(true);
  for (const char* t : {"clear", "dropped"}) client->NotifyMessage(c, t);
  client->NotifyBinary(c, TBytes(1));
  client->SetQueueMessages(false);
  EXPECT_TRUE(clearReturned);
  EXPECT_EQ(seen, std::vector<std::string>{"clear"});
  client->SetQueueMessages(false);
  EXPECT_EQ(seen, std::vector<std::string>{"clear"});
}

// Held records keep their connection alive; whatever ends hold mode's hold
// on them frees them all, fragments included, and with them the connection.
TEST_F(WSNotifyTest, HeldRecordsReleaseTheirConnection) {
  enum TEnd { endClear, endFlush, endDestroy };
  for (TEnd end : {endClear, endFlush, endDestroy}) {
    SCOPED_TRACE(end == endClear ? "QueueClear" : end == endFlush ? "flush" : "destruction");
    auto client = std::make_unique<TClient>();
    client->SetNotifyEvents(neNoSync);
    std::vector<std::string> raised;
    client->OnMessage = [&](TzelWSConnection*, std::string_view) { raised.emplace_back("text"); };
    client->OnBinary = [&](TzelWSConnection*, TzelBytesView) { raised.emplace_back("bin"); };
    client->OnFragmented = [&](TzelWSConnection*, TzelBytesView, TOpcode, bool) {
      raised.emplace_back("frag");
    };
    std::weak_ptr<TzelWSConnection> weak;
    {
      auto c = NewConnection();
      weak = c;
      client->SetQueueMessages(true);
      client->NotifyFragmented(c, TBytes(3), opText, true);
      client->NotifyFragmented(c, TBytes(3), opText, false);
      client->NotifyMessage(c, "t");
      client->NotifyBinary(c, TBytes(2));
    }
    EXPECT_FALSE(weak.expired());  // the held records keep it
    switch (end) {
      case endClear:
        client->QueueClear();
        EXPECT_TRUE(weak.expired());
        client->SetQueueMessages(false);
        EXPECT_TRUE(raised.empty());
        break;
      case endFlush:
        client->SetQueueMessages(false);  // raises whole messages only
        EXPECT_EQ(raised, (std::vector<std::string>{"text", "bin"}));
        EXPECT_TRUE(weak.expired());
        break;
      case endDestroy:
        client.reset();
        EXPECT_TRUE(weak.expired());
        EXPECT_TRUE(raised.empty());
        break;
    }
  }
}

// A subprotocol name that throws while the list of subprotocol components
// is locked must not leave it locked: the component keeps working, other
// threads included.
TEST_F(WSNotifyTest, ThrowingProtocolNameLeavesNoLockHeld) {
  class TThrowingProtocol : public TzelWSProtocol {
   public:
    std::string ProtocolName() const override { throw std::runtime_error("no name"); }
  };
  auto client = std::make_shared<TClient>();
  client->SetNotifyEvents(neNoSync);
  TThrowingProtocol bad;
  TzelWSNamedProtocol good("chat.v1");
  std::vector<std::string> seen;
  good.OnMessage = [&](TzelWSConnection*, std::string_view t) { seen.emplace_back(t); };
  client->RegisterProtocol(&bad);
  auto c = NewConnection();
  c->SetProtocol("chat.v1");
  EXPECT_THROW(client->ProtocolNames(), std::runtime_error);
  EXPECT_THROW(client->NotifyMessage(c, "routed"), std::runtime_error);

  TzelWSProtocol* badPtr = &bad;
  TzelWSProtocol* goodPtr = &good;
  EXPECT_TRUE(ReturnsOnAnotherThread([client, badPtr, goodPtr] {
    client->UnRegisterProtocol(badPtr);
    client->RegisterProtocol(goodPtr);
  }));
  EXPECT_EQ(client->ProtocolNames(), "chat.v1");
  client->NotifyMessage(c, "routed");
  EXPECT_EQ(seen, std::vector<std::string>{"routed"});
  client->UnRegisterProtocol(&good);
}

TEST_F(WSNotifyTest, ReportsEndTheSessionAndReachTheChosenThread) {
  TClient client;
  auto c = NewConnection();
  client.ReportError(c, "no handler");
  EXPECT_TRUE(c->Disconnected());  // dropped even without OnError

  std::vector<std::string> errors;
  std::vector<bool> onMain;
  const auto mainId = std::this_thread::get_id();
  client.OnError = [&](TzelWSConnection* aConn, const std::string& t) {
    errors.push_back(std::string(aConn ? "conn:" : "nil:") + t);
    onMain.push_back(std::this_thread::get_id() == mainId);
  };
  auto c2 = NewConnection();
  std::thread worker([&] {
    client.ReportError(c2, "with connection");
    client.ReportError(nullptr, "without connection");
  });
  worker.join();
  EXPECT_TRUE(c2->Disconnected());
  EXPECT_EQ(c2->MsgError(), "with connection");
  EXPECT_TRUE(errors.empty());  // neAsynchronous: nothing runs on the worker
  FMain.ProcessMessages();
  EXPECT_EQ(errors, (std::vector<std::string>{"conn:with connection", "nil:without connection"}));
  EXPECT_EQ(onMain, (std::vector<bool>{true, true}));
}

TEST_F(WSNotifyTest, ReleasedConnectionsAreParkedWithNoSyncOnly) {
  TClient client;
  client.SetNotifyEvents(neNoSync);
  auto first = NewConnection();
  auto second = NewConnection();
  client.NotifyDisconnect(first);
  EXPECT_EQ(client.DelayedFreeConnection(), first);
  EXPECT_FALSE(first->Freed());
  client.NotifyDisconnect(second);
  EXPECT_EQ(client.DelayedFreeConnection(), second);
  EXPECT_TRUE(first->Freed());

  client.SetNotifyEvents(neAsynchronous);
  auto third = NewConnection();
  int disconnects = 0;
  client.OnDisconnect = [&](TzelWSConnection* aConn, int) {
    ++disconnects;
    EXPECT_FALSE(aConn->Freed());  // released after the handler
  };
  client.NotifyDisconnect(third);
  EXPECT_FALSE(third->Freed());
  FMain.ProcessMessages();
  EXPECT_EQ(disconnects, 1);
  EXPECT_TRUE(third->Freed());
  EXPECT_EQ(client.DelayedFreeConnection(), second);
}

// The drain holds the list's lock while the handler runs (see
// zelWSComponent.h): re-entry on the main thread neither deadlocks nor
// reorders, and a producer on another thread waits for the handler.
TEST_F(WSNotifyTest, DrainReentryAndProducersWaitingForTheHandler) {
  TClient client;
  auto c = NewConnection();
  std::vector<std::string> seen;
  std::atomic<bool> producerCalling{false}, handlerEnded{false}, handlerEndedFirst{false};
  std::thread producer;
  client.OnMessage = [&](TzelWSConnection*, std::string_view t) {
    seen.emplace_back(t);
    if (t == "a") {
      client.NotifyMessage(c, "b");  // re-entrant append on the main thread
      FMain.ProcessMessages();       // runs the drain posted for "b": it returns at once
      producer = std::thread([&] {
        producerCalling = true;
        client.NotifyMessage(c, "c");  // waits for the list's lock
        handlerEndedFirst = handlerEnded.load();
      });
      // The producer's call may return only once this handler has ended.
      test::WaitUntil([&] { return producerCalling.load(); });
      handlerEnded = true;
    }
  };
  client.NotifyMessage(c, "a");
  FMain.WaitFor([&] { return seen.size() == 3; }, 10000);
  producer.join();
  FMain.ProcessMessages();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(handlerEndedFirst) << "the producer did not wait for the handler";
}

TEST_F(WSNotifyTest, HandlerExceptionsByMode) {
  TClient client;
  auto c = NewConnection();
  int calls = 0;
  client.OnMessage = [&](TzelWSConnection*, std::string_view t) {
    ++calls;
    if (t == "bad") throw std::runtime_error("handler failed");
  };
  // neAsynchronous: the exception goes to the main thread's general
  // handling; the failing record is not delivered again, the next one is.
  client.NotifyMessage(c, "bad");
  client.NotifyMessage(c, "good");
  FMain.ProcessMessages();
  FMain.ProcessMessages();
  EXPECT_EQ(calls, 2);
  EXPECT_NE(FMain.TakeException(), nullptr);
  EXPECT_EQ(FMain.TakeException(), nullptr);

  // neSynchronous: the reporting thread receives the handler's exception.
  client.SetNotifyEvents(neSynchronous);
  std::string caught;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    try {
      client.NotifyMessage(c, "bad");
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    done = true;
  });
  FMain.WaitFor([&] { return done.load(); }, 10000);
  reader.join();
  EXPECT_EQ(caught, "handler failed");
}

TEST_F(WSNotifyTest, InternalConnectionsAndSwitchedOffNotificationsRaiseNothing) {
  TClient client;
  client.SetNotifyEvents(neNoSync);
  int events = 0;
  client.OnConnect = [&](TzelWSConnection*) { ++events; };
  client.OnDisconnect = [&](TzelWSConnection*, int) { ++events; };
  auto internal = NewConnection();
  internal->SetIsInternal(true);
  client.NotifyConnect(internal);
  auto quiet = NewConnection();
  quiet->NotifyConnection = false;
  quiet->NotifyDisconnection = false;
  client.NotifyConnect(quiet);
  client.NotifyDisconnect(quiet);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(client.DelayedFreeConnection(), quiet);  // a skipped disconnect still releases
}

}  // namespace
}  // namespace zel
