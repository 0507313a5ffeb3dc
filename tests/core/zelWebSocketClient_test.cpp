// The client component against real servers on loopback: Node's ws@8 and
// Python's websockets (tools/peers.sh), both echoing what they receive.
#include "zel/core/zelWebSocketClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/zelPeers.h"
#include "zel/core/zelMainThread.h"

namespace zel {
namespace {

constexpr int kWait = 10000;  // ms; generous for the sanitizer builds

std::string ExText(const std::exception& e) { return e.what(); }

// Records every event of a client with the thread it ran on.
class TRecorder {
 public:
  struct TEvent {
    std::string Text;
    bool OnMain;
  };

  explicit TRecorder(TzelWebSocketClient& aClient) : FMain(std::this_thread::get_id()) {
    aClient.OnConnect = [this](TzelWSConnection*) { Add("connect"); };
    aClient.OnDisconnect = [this](TzelWSConnection*, int aCode) {
      Add("disconnect:" + std::to_string(aCode));
    };
    aClient.OnMessage = [this](TzelWSConnection*, std::string_view aText) {
      std::lock_guard<std::mutex> g(FLock);
      FTexts.emplace_back(aText);
      FEvents.push_back({"message", std::this_thread::get_id() == FMain});
    };
    aClient.OnBinary = [this](TzelWSConnection*, TzelBytesView aData) {
      std::lock_guard<std::mutex> g(FLock);
      FBinaries.emplace_back(aData.begin(), aData.end());
      FEvents.push_back({"binary", std::this_thread::get_id() == FMain});
    };
    aClient.OnError = [this](TzelWSConnection* c, const std::string& aText) {
      Add(std::string(c ? "error:" : "error(nil):") + aText);
    };
    aClient.OnException = [this](TzelWSConnection* c, const std::exception& e) {
      Add(std::string(c ? "exception:" : "exception(nil):") + ExText(e));
    };
  }

  void Add(std::string aText) {
    std::lock_guard<std::mutex> g(FLock);
    FEvents.push_back({std::move(aText), std::this_thread::get_id() == FMain});
  }
  std::vector<TEvent> Events() const {
    std::lock_guard<std::mutex> g(FLock);
    return FEvents;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto& e : Events()) out.push_back(e.Text);
    return out;
  }
  int Count(const std::string& aPrefix) const {
    int n = 0;
    for (auto& e : Events()) n += e.Text.rfind(aPrefix, 0) == 0;
    return n;
  }
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> g(FLock);
    return FTexts;
  }
  std::vector<TBytes> Binaries() const {
    std::lock_guard<std::mutex> g(FLock);
    return FBinaries;
  }

 private:
  std::thread::id FMain;
  mutable std::mutex FLock;
  std::vector<TEvent> FEvents;
  std::vector<std::string> FTexts;
  std::vector<TBytes> FBinaries;
};

class WebSocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override { SetMainThread(&FMain); }
  void TearDown() override {
    FMain.ProcessMessages();
    SetMainThread(nullptr);
  }
  bool WaitFor(const std::function<bool()>& aDone, int aTimeout = kWait) {
    return FMain.WaitFor(aDone, aTimeout);
  }
  // Pumps for a while so that late events (a second disconnect) would show.
  void Settle(int aMs = 150) {
    FMain.WaitFor([] { return false; }, aMs);
  }

  TzelMainThreadQueue FMain;
};

std::string NodeURL() { return "ws://127.0.0.1:" + std::to_string(zelPeerPort("WS_ECHO_PORT")) + "/echo"; }
std::string PythonURL() { return "ws://127.0.0.1:" + std::to_string(zelPeerPort("PY_WS_ECHO_PORT")) + "/"; }

// --- URL setter ---

TEST(WebSocketClientURL, ParsesSchemePortPathAndQuery) {
  struct TCase {
    const char* URL;
    const char* Host;
    int Port;
    bool TLS;
    bool RFC6455;
    const char* Parameters;
  } cases[] = {
      {"wss://h/p?x=1", "h", 443, true, true, "/p?x=1"},
      {"https://h/p?x=1", "h", 80, false, true, "/p?x=1"},
      {"tcp://h:9000", "h", 9000, false, false, "/"},
      {"tcps://h", "h", 443, true, false, "/"},
      {"ws://127.0.0.1:18080/a/b", "127.0.0.1", 18080, false, true, "/a/b"},
      {"ws://[::1]:81/", "::1", 81, false, true, "/"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.URL);
    TzelWebSocketClient client;
    client.SetURL(c.URL);
    EXPECT_EQ(client.Host, c.Host);
    EXPECT_EQ(client.Port, c.Port);
    EXPECT_EQ(client.TLS, c.TLS);
    EXPECT_EQ(client.Specifications().RFC6455, c.RFC6455);
    EXPECT_EQ(client.Options.Parameters(), c.Parameters);
  }
  TzelWebSocketClient client;
  client.Options.SetParameters("chat");
  EXPECT_EQ(client.Options.Parameters(), "/chat");
  EXPECT_EQ(client.NotifyEvents(), neAsynchronous);
  EXPECT_EQ(client.Port, 80);
  EXPECT_EQ(client.ReadTimeout, -1);
  EXPECT_EQ(TzelWebSocketClient::Version(), "4.4.8");
}

// --- events in order, on the chosen thread, against both servers ---

struct TModeCase {
  TwsNotifyEvent Mode;
  bool Python;
};

std::string ModeName(const ::testing::TestParamInfo<TModeCase>& aInfo) {
  static const char* const names[] = {"NoSync", "Asynchronous", "Synchronous"};
  return std::string(names[aInfo.param.Mode]) + (aInfo.param.Python ? "Python" : "Node");
}

class WebSocketClientModes : public WebSocketClientTest, public ::testing::WithParamInterface<TModeCase> {};

TEST_P(WebSocketClientModes, ConnectMessageDisconnectInOrderOnTheChosenThread) {
  const TModeCase param = GetParam();
  TzelWebSocketClient client;
  client.SetNotifyEvents(param.Mode);
  TRecorder rec(client);
  client.SetURL(param.Python ? PythonURL() : NodeURL());

  ASSERT_TRUE(client.Connect(kWait)) << ::testing::PrintToString(rec.Names());
  ASSERT_TRUE(WaitFor([&] { return rec.Count("connect") == 1; }));
  client.WriteData("hello");
  const TBytes bytes{1, 2, 3};
  ASSERT_TRUE(WaitFor([&] { return rec.Count("message") == 1; }));
  client.WriteData(TzelBytesView(bytes));
  ASSERT_TRUE(WaitFor([&] { return rec.Count("binary") == 1; }));
  EXPECT_TRUE(client.Active());
  client.SetActive(false);
  ASSERT_TRUE(WaitFor([&] { return rec.Count("disconnect") == 1; }));
  Settle();

  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"connect", "message", "binary", "disconnect:0"}));
  EXPECT_EQ(rec.Texts(), std::vector<std::string>{"hello"});
  EXPECT_EQ(rec.Binaries(), std::vector<TBytes>{bytes});
  const auto events = rec.Events();
  if (param.Mode == neNoSync) {
    // Read-thread events run on the read thread; the user's deactivation
    // raises OnDisconnect on the deactivating thread.
    EXPECT_FALSE(events[0].OnMain);
    EXPECT_FALSE(events[1].OnMain);
    EXPECT_TRUE(events[3].OnMain);
    // The connection of the last session stays parked.
    EXPECT_NE(client.DelayedFreeConnection(), nullptr);
  } else {
    for (const auto& e : events) EXPECT_TRUE(e.OnMain) << e.Text;
  }
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(client.Connection(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, WebSocketClientModes,
                         ::testing::Values(TModeCase{neNoSync, false}, TModeCase{neAsynchronous, false},
                                           TModeCase{neSynchronous, false}, TModeCase{neNoSync, true},
                                           TModeCase{neAsynchronous, true}, TModeCase{neSynchronous, true}),
                         ModeName);

}  // namespace
}  // namespace zel
