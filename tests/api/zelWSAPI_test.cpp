// The API component base on a real client: registration, attachment, the
// routing table of RawMessages against Node's ws echo server
// (tools/peers.sh), activation and lifetime.
#include "zel/api/zelWSAPI.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/zelEndableClient.h"
#include "support/zelMainThreadTest.h"
#include "support/zelPeers.h"
#include "zel/core/zelMainThread.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {

// Named outside an anonymous namespace: the registration error quotes the
// class name.
class TzelTestFeedAPI : public TzelWSAPI {};

namespace {

// Drives TzelWSAPI_client components attached to TzelWebSocketClient instances. The registration
// tests run without a network; the lifetime, activation and routing tests open real sessions to
// the Node echo peer and wait on its replies. Each TServiceAPI records the hooks and Fire
// overrides that reach it in its own TEvents, and RecordClient records the client's own handlers
// in a second TEvents, so a test can compare which side saw each event. Sessions start with
// Connect and end with SetActive(false); kWait is the timeout given to Connect.
constexpr int kWait = 10000;

// A thread-safe list of event names.
class TEvents {
 public:
  // Takes the text by value and moves it into the list under the lock, so the client's event
  // thread and the test thread can both add.
  void Add(std::string aText) {
    std::lock_guard<std::mutex> g(FLock);
    FItems.push_back(std::move(aText));
  }
  // Returns a copy made under the lock, so the caller can iterate it while other threads keep
  // adding.
  std::vector<std::string> Items() const {
    std::lock_guard<std::mutex> g(FLock);
    return FItems;
  }
  int Count(const std::string& aPrefix) const {
    int n = 0;
    // rfind starting at position 0 only matches at the front, which makes this a prefix test:
    // Count("disconnect") counts both "disconnect:0" and "disconnect:4000". It counts over the
    // snapshot from Items(), not the live list.
    for (const auto& s : Items()) n += s.rfind(aPrefix, 0) == 0;
    return n;
  }

 private:
  // mutable so that the const readers Items and Count can lock it.
  mutable std::mutex FLock;
  std::vector<std::string> FItems;
};

// A service component that records what reaches it.
class TServiceAPI : public TzelWSAPI_client {
 public:
  explicit TServiceAPI(std::string aURL = {}) : URL(std::move(aURL)) {}
  // Detaching in the derived destructor takes the component off its client while Seen, which every
  // override writes to, still exists.
  ~TServiceAPI() override { SetClient(nullptr); }

  // Receives the text when RawMessages is set; the routing table expects only the text message
  // here and not the binary one.
  void DoRawMessage(std::string_view aText) override { Seen.Add("raw:" + std::string(aText)); }
  void DoBeforeConnect() override { ++BeforeConnect; }
  std::string GetURL() const override { return URL; }
  // Counts every call and answers with KeepAliveSent, which the client's APIKeepAlive passes back
  // to its caller.
  bool DoKeepAlive() override {
    ++KeepAlive;
    return KeepAliveSent;
  }

  std::string URL;
  std::atomic<int> BeforeConnect{0};
  std::atomic<int> KeepAlive{0};
  // Written only from the test thread, in the keep-alive test.
  bool KeepAliveSent = false;
  TEvents Seen;

 protected:
  // When RawMessages is off these receive the session's events instead of the client's handlers;
  // they write the same prefixes as RecordClient, so both lists use one format.
  void FireConnect(TzelWSConnection*) override { Seen.Add("connect"); }
  void FireDisconnect(TzelWSConnection*, int aCode) override {
    Seen.Add("disconnect:" + std::to_string(aCode));
  }
  void FireMessage(TzelWSConnection*, std::string_view aText) override {
    Seen.Add("message:" + std::string(aText));
  }
  void FireBinary(TzelWSConnection*, TzelBytesView aData) override {
    Seen.Add("binary:" + std::to_string(aData.size()));
  }
  void FireError(TzelWSConnection*, const std::string&) override { Seen.Add("error"); }
  void FireException(TzelWSConnection*, const std::string&, std::exception_ptr) override {
    Seen.Add("exception");
  }
};

// Hooks every client event into aSeen with the same text as TServiceAPI's overrides; each lambda
// keeps a reference to aSeen.
void RecordClient(TzelWebSocketClient& aClient, TEvents& aSeen) {
  aClient.OnConnect = [&](TzelWSConnection*) { aSeen.Add("connect"); };
  aClient.OnDisconnect = [&](TzelWSConnection*, int aCode) {
    aSeen.Add("disconnect:" + std::to_string(aCode));
  };
  aClient.OnMessage = [&](TzelWSConnection*, std::string_view aText) {
    aSeen.Add("message:" + std::string(aText));
  };
  aClient.OnBinary = [&](TzelWSConnection*, TzelBytesView aData) {
    aSeen.Add("binary:" + std::to_string(aData.size()));
  };
  aClient.OnError = [&](TzelWSConnection*, const std::string&) { aSeen.Add("error"); };
  aClient.OnException = [&](TzelWSConnection*, const std::exception&) { aSeen.Add("exception"); };
}

// Builds the echo peer's URL with the /echo path from the port that zelPeerPort gives for
// WS_ECHO_PORT.
std::string NodeURL() { return "ws://127.0.0.1:" + std::to_string(zelPeerPort("WS_ECHO_PORT")) + "/echo"; }

// The session tests derive from this fixture, which supplies WaitFor.
class WSAPITest : public TzelMainThreadTest {};

// --- registration ---

TEST(WSAPIRegistration, RefusesComponentsThatDoNotRideOnAClientAndChangesNothing) {
  TzelWebSocketClient client;
  TServiceAPI attached;
  // attached is registered first, so the checks at the end of each round show that a refused call
  // left this attachment intact.
  client.RegisterAPI(&attached);
  TzelTestFeedAPI feed;
  for (bool unregister : {false, true}) {
    SCOPED_TRACE(unregister ? "UnRegisterAPI" : "RegisterAPI");
    // Both entry points are tried with the same two refusals: a component deriving from TzelWSAPI
    // but not from TzelWSAPI_client is rejected by its class name, and a null one as nil.
    auto call = [&](TzelWSAPIHooks* aObject) {
      if (unregister)
        client.UnRegisterAPI(aObject);
      else
        client.RegisterAPI(aObject);
    };
    try {
      call(&feed);
      ADD_FAILURE() << "no exception";
    } catch (const EzelException& e) {
      EXPECT_STREQ(e.what(), "Error API: TzelTestFeedAPI not supported.");
    }
    try {
      call(nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const EzelException& e) {
      EXPECT_STREQ(e.what(), "Error API: nil not supported.");
    }
    EXPECT_EQ(client.API(), &attached);
    EXPECT_EQ(attached.Client(), &client);
  }
}

TEST(WSAPIRegistration, URLIsTakenAtAttachmentAndNotifyEventsCopied) {
  TzelWebSocketClient client;
  client.Host = "own";
  client.Port = 8080;
  client.TLS = false;
  client.Options.SetParameters("/own");
  // SetClient copies this mode into the component, which is checked right after attaching.
  client.SetNotifyEvents(neSynchronous);

  // An empty URL leaves the client's endpoint alone.
  TServiceAPI plain;
  plain.SetClient(&client);
  EXPECT_EQ(client.API(), &plain);
  EXPECT_EQ(plain.NotifyEvents(), neSynchronous);
  EXPECT_EQ(client.Host, "own");
  EXPECT_EQ(client.Port, 8080);
  EXPECT_FALSE(client.TLS);
  EXPECT_EQ(client.Options.Parameters(), "/own");

  // A component with an endpoint sets it when attached, not later.
  TServiceAPI service("wss://feed.example:9443/v2?x=1");
  service.SetClient(&client);
  EXPECT_EQ(client.API(), &service);
  EXPECT_EQ(client.Host, "feed.example");
  EXPECT_EQ(client.Port, 9443);
  EXPECT_TRUE(client.TLS);
  EXPECT_EQ(client.Options.Parameters(), "/v2?x=1");
  // A URL changed after attachment is not read back, so the host stays feed.example.
  service.URL = "wss://other.example/";
  EXPECT_EQ(client.Host, "feed.example");
  // Registering the second replaced the first without telling it.
  EXPECT_EQ(plain.Client(), &client);

  // Attached again: the new endpoint applies.
  service.SetClient(nullptr);
  EXPECT_EQ(client.API(), nullptr);
  EXPECT_EQ(service.Client(), nullptr);
  // Reattaching reads the changed URL; wss without an explicit port gives 443.
  service.SetClient(&client);
  EXPECT_EQ(client.Host, "other.example");
  EXPECT_EQ(client.Port, 443);
}

TEST(WSAPIRegistration, MovingToAnotherClientDetachesFromTheFirst) {
  TzelWebSocketClient first, second;
  TServiceAPI service;
  service.SetClient(&first);
  // SetClient with a second client unregisters from the first, which leaves first.API() null.
  service.SetClient(&second);
  EXPECT_EQ(first.API(), nullptr);
  EXPECT_EQ(second.API(), &service);
  // Registering directly with another client moves it too.
  first.RegisterAPI(&service);
  EXPECT_EQ(second.API(), nullptr);
  EXPECT_EQ(first.API(), &service);
  EXPECT_EQ(service.Client(), &first);
  // Unregistering a component that is not attached changes nothing.
  second.UnRegisterAPI(&service);
  EXPECT_EQ(first.API(), &service);
  EXPECT_EQ(service.Client(), &first);
}

TEST(WSAPIRegistration, KeepAliveHookAsksTheAttachedComponent) {
  TzelWebSocketClient client;
  // With nothing attached, APIKeepAlive answers false and asks no component.
  EXPECT_FALSE(client.APIKeepAlive());
  TServiceAPI service;
  service.SetClient(&client);
  EXPECT_FALSE(client.APIKeepAlive());
  service.KeepAliveSent = true;
  EXPECT_TRUE(client.APIKeepAlive());
  // There were two calls since attaching, one at each check above; the call made while unattached
  // never reached the component.
  EXPECT_EQ(service.KeepAlive, 2);
}

// --- lifetime (run under AddressSanitizer: a stale reference is a crash) ---

TEST_F(WSAPITest, DestroyedComponentIsNoLongerReferencedByItsClient) {
  TzelWebSocketClient client;
  client.SetNotifyEvents(neNoSync);
  TEvents seen;
  RecordClient(client, seen);
  client.SetURL(NodeURL());
  {
    // A plain TzelWSAPI_client: its own destructor detaches it.
    TzelWSAPI_client service;
    service.SetClient(&client);
    ASSERT_EQ(client.API(), &service);
  }
  EXPECT_EQ(client.API(), nullptr);
  // With no component attached, the client's own handlers receive the session.
  ASSERT_TRUE(client.Connect(kWait));
  client.WriteData("after");
  ASSERT_TRUE(WaitFor([&] { return seen.Count("message:after") == 1; }));
  client.SetActive(false);
  // The list is exact: a component left behind would have taken these events, so these three
  // entries show that the client routes to its own handlers again.
  EXPECT_EQ(seen.Items(), (std::vector<std::string>{"connect", "message:after", "disconnect:0"}));
}

TEST_F(WSAPITest, ComponentDestroyedDuringASessionIsWaitedForAndDetached) {
  TzelWebSocketClient client;
  // Asynchronous delivery lets events still be queued for the component when it is destroyed.
  client.SetNotifyEvents(neAsynchronous);
  TEvents seen;
  RecordClient(client, seen);
  client.SetURL(NodeURL());
  auto service = std::make_unique<TServiceAPI>();
  service->SetClient(&client);
  ASSERT_TRUE(client.Connect(kWait));
  ASSERT_TRUE(WaitFor([&] { return service->Seen.Count("connect") == 1; }));
  // A burst of messages is arriving while the component goes away.
  client.WriteData("burst:200");
  // reset runs ~TServiceAPI, which detaches while the burst is still arriving; after that, later
  // traffic such as the echo of "after" must reach the client's own handlers.
  service.reset();
  EXPECT_EQ(client.API(), nullptr);
  client.WriteData("after");
  ASSERT_TRUE(WaitFor([&] { return seen.Count("message:after") == 1; }));
  client.SetActive(false);
  ASSERT_TRUE(WaitFor([&] { return seen.Count("disconnect") == 1; }));
}

TEST(WSAPILifetime, ClientDestroyedFirstDetachesItsComponent) {
  TServiceAPI service;
  {
    TzelWebSocketClient client;
    service.SetClient(&client);
  }
  // The client's destructor cleared the component's back pointer, and ~TServiceAPI's
  // SetClient(nullptr) later runs with that cleared pointer.
  EXPECT_EQ(service.Client(), nullptr);
}

// --- activation ---

TEST_F(WSAPITest, DoBeforeConnectRunsOncePerActivationFromInactive) {
  TzelWebSocketClient client;
  client.SetNotifyEvents(neNoSync);
  TServiceAPI service;
  service.SetClient(&client);
  client.SetURL(NodeURL());
  ASSERT_TRUE(client.Connect(kWait));
  // Connect activates from inactive, so DoBeforeConnect has run once.
  EXPECT_EQ(service.BeforeConnect, 1);
  client.SetActive(true);  // already active: nothing
  EXPECT_EQ(service.BeforeConnect, 1);
  client.SetActive(false);
  ASSERT_TRUE(client.Connect(kWait));
  EXPECT_EQ(service.BeforeConnect, 2);
  client.SetActive(false);
  // A failed activation still asked once.
  client.Host = "127.0.0.1";
  // Port 1 on the loopback address is expected to refuse, so this activation fails.
  client.Port = 1;
  client.SetActive(true);
  EXPECT_EQ(service.BeforeConnect, 3);
  EXPECT_FALSE(client.Active());
}

// --- routing table ---

struct TRoutingCase {
  const char* Name;
  bool RawMessages;
  std::vector<std::string> Component;
  std::vector<std::string> Client;
};

class WSAPIRouting : public WSAPITest, public ::testing::WithParamInterface<TRoutingCase> {};

// One session: connect, a text, a binary, then a protocol error of the
// server (a text frame with a reserved opcode), which ends the session
// with an exception and the disconnect.
TEST_P(WSAPIRouting, SessionEventsGoWhereRawMessagesSays) {
  const TRoutingCase& c = GetParam();
  TzelEndableClient client;
  client.SetNotifyEvents(neNoSync);
  TEvents clientSeen;
  RecordClient(client, clientSeen);
  TServiceAPI service;
  // Chooses which row's routing applies for the whole session.
  service.RawMessages = c.RawMessages;
  service.SetClient(&client);
  client.SetURL(NodeURL());

  ASSERT_TRUE(client.Connect(kWait));
  client.WriteData("hello");
  const TBytes bytes{1, 2, 3};
  client.WriteData(TzelBytesView(bytes));
  // Waits for the binary echo on whichever side takes it, so one wait serves both rows.
  ASSERT_TRUE(WaitFor([&] { return service.Seen.Count("binary") + clientSeen.Count("binary") == 1; }));
  client.WriteData("badframe");
  ASSERT_TRUE(
      WaitFor([&] { return service.Seen.Count("disconnect") + clientSeen.Count("disconnect") == 1; }));
  client.EndEvents();  // what the recorders hold now is all there will be
  // Both rows see the echo of hello and a 3-byte binary, then the exception from the bad frame and
  // disconnect code 0; only the list that holds them differs, and with RawMessages the component
  // gets the raw text alone.
  EXPECT_EQ(service.Seen.Items(), c.Component);
  EXPECT_EQ(clientSeen.Items(), c.Client);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WSAPIRouting,
    ::testing::Values(TRoutingCase{"ComponentTakesEverything",
                                   false,
                                   {"connect", "message:hello", "binary:3", "exception", "disconnect:0"},
                                   {}},
                      TRoutingCase{"RawMessagesLeavesTheClientItsEvents",
                                   true,
                                   {"raw:hello"},
                                   {"connect", "message:hello", "binary:3", "exception", "disconnect:0"}}),
    [](const ::testing::TestParamInfo<TRoutingCase>& aInfo) { return std::string(aInfo.param.Name); });

TEST_F(WSAPITest, DisconnectTakenByTheComponentStartsTheClientsWatchDog) {
  TzelWebSocketClient client;
  client.SetNotifyEvents(neNoSync);
  // Enables the watchdog, which the disconnect below must restart.
  client.WatchDog.Enabled = true;
  client.WatchDog.Interval = 1;
  TServiceAPI service;
  service.SetClient(&client);
  client.SetURL(NodeURL());
  ASSERT_TRUE(client.Connect(kWait));
  ASSERT_TRUE(WaitFor([&] { return service.Seen.Count("connect") == 1; }));
  // The server ends the session; the client raises nothing itself, the
  // component's disconnect bookkeeping restarts the watchdog, which
  // reconnects.
  client.WriteData("close:4000");
  // A second connect in the component's list shows that the watchdog reconnected; if the wait
  // fails, the list is printed.
  ASSERT_TRUE(WaitFor([&] { return service.Seen.Count("connect") == 2; }))
      << ::testing::PrintToString(service.Seen.Items());
  // The close code the server sent reaches the component's disconnect as 4000.
  EXPECT_EQ(service.Seen.Count("disconnect:4000"), 1);
  client.SetActive(false);
}

}  // namespace
}  // namespace zel
