// Timers, heartbeat, watchdog and send queues of the client.
//
// The heartbeat and watchdog tests run against TWSPeer below: a small
// WebSocket server script, run by the scripted loopback server, whose
// behaviour the test steers (answer pings or not, hold the handshake reply,
// stop and start again on the same port) and which records every frame the
// client sends. The queue test also runs against the Node ws echo peer
// (tools/peers.sh).
//
// The heartbeat time-out and the watchdog's attempts run on a manual clock
// (the client's Clock), so minutes of the session's time take milliseconds.
//
// Nothing here waits to see that something does not happen: a timer's end
// shows as the end of its lifetime, the heartbeat's and the watchdog's as the
// client's own stop steps (TProbedClient), and a client's last event as what
// its recorder holds once the client's events were ended (EndEvents).
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/zelEndableClient.h"
#include "support/zelMainThreadTest.h"
#include "support/zelPeers.h"
#include "support/zelScriptedServer.h"
#include "zel/base/zelClock.h"
#include "zel/core/zelMainThread.h"
#include "zel/core/zelWSHandshake.h"
#include "zel/core/zelWSHeartBeat.h"
#include "zel/core/zelWSTimer.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {
namespace {

constexpr int kWait = 10000;  // ms; generous for the sanitizer builds

// ---------------------------------------------------------------------------
// A steerable WebSocket peer on 127.0.0.1.

struct TFrame {
  TOpcode OpCode;
  std::string Payload;
};

class TWSPeer {
 public:
  std::atomic<bool> AnswerPings{true};

  ~TWSPeer() { Stop(); }  // before the members the scripts use

  /// Listens on aPort (0: any free port).
  void Start(std::uint16_t aPort = 0) {
    FServer = std::make_unique<TzelScriptedServer>(
        [this](int aSocket, int, TzelScriptedServer& aServer) {
          Serve(aSocket, aServer);
          ++FEnded;
        },
        TzelListenOptions{.Backlog = 8, .Port = aPort});
    FPort = FServer->Port();
  }
  /// Closes the listening socket and every connection (no close frame).
  void Stop() { FServer.reset(); }

  /// The 101 reply waits until ReleaseHandshake.
  void HoldHandshake() { FHold = true; }
  void ReleaseHandshake() {
    FHold = false;
    if (FServer) FServer->Wake();
  }

  std::uint16_t Port() const { return FPort; }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(FPort) + "/"; }
  std::vector<TFrame> Frames() const {
    std::lock_guard<std::mutex> g(FLock);
    return FFrames;
  }
  int Count(TOpcode aOpCode) const {
    int n = 0;
    for (const TFrame& f : Frames()) n += f.OpCode == aOpCode;
    return n;
  }
  /// Connections whose end the peer has seen: all the client sent on them
  /// is in Frames.
  int Ended() const { return FEnded.load(); }
  /// Bytes the client had sent after its upgrade request when the 101 reply
  /// left.
  int EarlyBytes() const { return FEarlyBytes.load(); }

 private:
  static void Send(int aFd, const std::string& aData) { TzelScriptedServer::SendAll(aFd, aData); }
  static bool ReadExactly(int aFd, void* aOut, std::size_t aCount) {
    const std::string got = TzelScriptedServer::ReadN(aFd, aCount);
    std::copy(got.begin(), got.end(), static_cast<char*>(aOut));
    return got.size() == aCount;
  }

  void Serve(int aFd, TzelScriptedServer& aServer) {
    const std::string request = TzelScriptedServer::ReadUntil(aFd, "\r\n\r\n");
    if (request.find("\r\n\r\n") == std::string::npos) return;
    std::string key;
    const std::string name = "sec-websocket-key:";
    std::string lower = request;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto at = lower.find(name); at != std::string::npos) {
      auto start = request.find_first_not_of(' ', at + name.size());
      key = request.substr(start, request.find("\r\n", start) - start);
    }
    if (!aServer.Await([this] { return !FHold.load(); })) return;
    char early[256];
    const ssize_t n = ::recv(aFd, early, sizeof(early), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) FEarlyBytes += static_cast<int>(n);
    Send(aFd,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
             GetAcceptKey(key) + "\r\n\r\n");
    for (;;) {
      std::uint8_t head[2];
      if (!ReadExactly(aFd, head, 2)) return;
      std::uint64_t len = head[1] & 0x7F;
      if (len == 126) {
        std::uint8_t ext[2];
        if (!ReadExactly(aFd, ext, 2)) return;
        len = (ext[0] << 8) | ext[1];
      } else if (len == 127) {
        std::uint8_t ext[8];
        if (!ReadExactly(aFd, ext, 8)) return;
        len = 0;
        for (std::uint8_t b : ext) len = (len << 8) | b;
      }
      std::uint8_t mask[4] = {0, 0, 0, 0};
      if ((head[1] & 0x80) != 0 && !ReadExactly(aFd, mask, 4)) return;
      std::string payload(len, '\0');
      if (len > 0 && !ReadExactly(aFd, payload.data(), len)) return;
      for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      const TOpcode op = OpcodeFromWire(head[0] & 0x0F);
      {
        std::lock_guard<std::mutex> g(FLock);
        FFrames.push_back({op, payload});
      }
      if (op == opPing && AnswerPings) Send(aFd, std::string{'\x8A', static_cast<char>(len)} + payload);
      if (op == opClose) {
        Send(aFd, std::string("\x88\x02\x03\xE8", 4));
        return;
      }
    }
  }

  std::unique_ptr<TzelScriptedServer> FServer;
  std::uint16_t FPort = 0;
  std::atomic<bool> FHold{false};
  std::atomic<int> FEnded{0}, FEarlyBytes{0};
  mutable std::mutex FLock;  // guards FFrames
  std::vector<TFrame> FFrames;
};

// A client that logs its heartbeat and watchdog steps ("start-heartbeat",
// "stop-heartbeat", "start-watchdog", "stop-watchdog", "watchdog-begin" and
// "watchdog-end" around each firing) and the test's own marks, so that a
// test can tell that a timer was stopped instead of waiting to see it not
// fire: a stopped timer starts no further countdown (zelWSTimer.h).
class TProbedClient : public TzelEndableClient {
 public:
  ~TProbedClient() override { Shutdown(); }  // the overrides log until the end

  void Mark(const std::string& aName) { Log("mark:" + aName); }
  std::vector<std::string> Steps() const {
    std::lock_guard<std::mutex> g(FStepsLock);
    return FSteps;
  }
  int CountSteps(const std::string& aName) const {
    const auto steps = Steps();
    return static_cast<int>(std::count(steps.begin(), steps.end(), aName));
  }
  /// The last "start-<aTimer>" or "stop-<aTimer>" before the mark aMark
  /// (before the end of the log when aMark is empty), or "".
  std::string LastStartOrStop(const std::string& aTimer, const std::string& aMark = {}) const {
    const auto steps = Steps();
    auto end = aMark.empty() ? steps.end() : std::find(steps.begin(), steps.end(), "mark:" + aMark);
    for (auto it = end; it != steps.begin();) {
      --it;
      if (*it == "start-" + aTimer || *it == "stop-" + aTimer) return *it;
    }
    return "";
  }

 protected:
  void StartHeartBeat() override {
    Log("start-heartbeat");
    TzelEndableClient::StartHeartBeat();
  }
  void StopHeartBeat() override {
    Log("stop-heartbeat");
    TzelEndableClient::StopHeartBeat();
  }
  // Logged once the timer runs, so that a test may move a manual clock on.
  void StartWatchDog() override {
    TzelEndableClient::StartWatchDog();
    Log("start-watchdog");
  }
  void StartHeartBeatTimeout() override {
    TzelEndableClient::StartHeartBeatTimeout();
    Log("start-timeout");
  }
  void StopWatchDog() override {
    Log("stop-watchdog");
    TzelEndableClient::StopWatchDog();
  }
  void OnWatchDogTimer() override {
    Log("watchdog-begin");
    TzelEndableClient::OnWatchDogTimer();
    Log("watchdog-end");
  }

 private:
  void Log(std::string aStep) {
    std::lock_guard<std::mutex> g(FStepsLock);
    FSteps.push_back(std::move(aStep));
  }
  mutable std::mutex FStepsLock;
  std::vector<std::string> FSteps;
};

// Counts the client's events by name ("connect", "disconnect",
// "exception:<text>", "exception(nil)", "watchdog", "heartbeat").
class TEvents {
 public:
  explicit TEvents(TzelWebSocketClient& aClient) {
    aClient.OnConnect = [this](TzelWSConnection*) { Add("connect"); };
    aClient.OnDisconnect = [this](TzelWSConnection*, int) { Add("disconnect"); };
    aClient.OnException = [this](TzelWSConnection* c, const std::exception& e) {
      Add(c ? std::string("exception:") + e.what() : "exception(nil)");
    };
    aClient.OnError = [this](TzelWSConnection*, const std::string& t) { Add("error:" + t); };
    aClient.OnBeforeWatchDog = [this](TzelWSClient&, bool&) { Add("watchdog"); };
  }
  void Add(std::string aName) {
    std::lock_guard<std::mutex> g(FLock);
    FNames.push_back(std::move(aName));
  }
  int Count(const std::string& aName) const {
    std::lock_guard<std::mutex> g(FLock);
    int n = 0;
    for (const auto& s : FNames) n += s == aName;
    return n;
  }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> g(FLock);
    return FNames;
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FNames;
};

class HeartBeatTest : public TzelMainThreadTest {
 protected:
  /// Waits (pumping) until a timer whose OnTimer captured aLifetime's
  /// object is gone: its thread has ended and no call it posted is left, so
  /// it can never fire again.
  bool WaitForTimerEnd(std::weak_ptr<int> aLifetime) {
    return WaitFor([&] { return aLifetime.expired(); });
  }
};

bool IsTimeText(const std::string& aText) {
  if (aText.size() != 17) return false;
  for (char c : aText)
    if (c < '0' || c > '9') return false;
  return true;
}

// --- TzelTimer ---

TEST_F(HeartBeatTest, TimerFiresEveryIntervalOnTheThreadNotifyEventsNames) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::atomic<int> fired{0}, onMain{0}, afterFree{0};
    std::atomic<bool> freed{false};
    auto lifetime = std::make_shared<int>(0);
    const std::weak_ptr<int> timerAlive = lifetime;
    auto timer = std::make_unique<TzelTimer>();
    timer->NotifyEvents = mode;
    timer->SetInterval(100);
    timer->OnTimer = [&, lifetime = std::move(lifetime)](TzelTimer&) {
      afterFree += freed.load();  // a firing that began once FreeTimer had returned
      onMain += GetMainThread().IsMainThread();
      ++fired;
    };
    const auto start = std::chrono::steady_clock::now();
    timer->SetEnabled(true);
    EXPECT_TRUE(timer->Enabled());
    ASSERT_TRUE(WaitFor([&] { return fired >= 3; }));
    // Three countdowns of 100 ms each; the upper bound only keeps a timer
    // that ignores its interval from passing.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::milliseconds(kWait));
    EXPECT_EQ(onMain.load() == fired.load(), mode != neNoSync);
    timer->SetEnabled(false);
    EXPECT_FALSE(timer->Enabled());
    timer->SetEnabled(true);  // a stopped timer never starts again
    EXPECT_FALSE(timer->Enabled());
    FreeTimer(timer);
    freed = true;
    EXPECT_EQ(timer, nullptr);
    ASSERT_TRUE(WaitForTimerEnd(timerAlive));
    EXPECT_EQ(afterFree, 0) << "a freed timer must not fire, not even through a posted call";
  }
}

TEST_F(HeartBeatTest, TimerExceptionGoesToOnExceptionAndTheTimerGoesOn) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::atomic<int> fired{0}, failures{0};
    auto timer = std::make_unique<TzelTimer>();
    timer->NotifyEvents = mode;
    timer->SetInterval(50);
    timer->OnTimer = [&](TzelTimer&) {
      ++fired;
      throw std::runtime_error("boom");
    };
    timer->OnException = [&](TzelTimer&, std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::runtime_error& r) {
        failures += std::string(r.what()) == "boom";
      }
    };
    timer->SetEnabled(true);
    ASSERT_TRUE(WaitFor([&] { return failures >= 2; }));
    EXPECT_GE(fired, 2);
    FreeTimer(timer);
  }
}

TEST_F(HeartBeatTest, TimerFreedFromItsOwnHandlerEndsByItself) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::atomic<int> fired{0};
    auto lifetime = std::make_shared<int>(0);
    const std::weak_ptr<int> timerAlive = lifetime;
    std::unique_ptr<TzelTimer> timer = std::make_unique<TzelTimer>();
    std::mutex lock;  // the handler and the test both touch `timer`
    timer->NotifyEvents = mode;
    timer->SetInterval(20);
    timer->OnTimer = [&, lifetime = std::move(lifetime)](TzelTimer&) {
      ++fired;
      std::unique_ptr<TzelTimer> self;
      {
        std::lock_guard<std::mutex> g(lock);
        self = std::move(timer);
      }
      FreeTimer(self);
    };
    timer->SetEnabled(true);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> g(lock);
      return timer == nullptr;
    }));
    ASSERT_TRUE(WaitForTimerEnd(timerAlive));
    EXPECT_EQ(fired, 1);
  }
}

// --- heartbeat ---

TEST_F(HeartBeatTest, PingsCarryTheTimeAndAnsweredPingsKeepTheSession) {
  TWSPeer server;
  server.Start();
  TProbedClient client;
  TEvents events(client);
  client.SetURL(server.URL());
  client.HeartBeat.Enabled = true;
  client.HeartBeat.Interval = 1;
  // Each pong has two seconds to come back (the machine may be busy); five
  // pings take longer than that, so a client deaf to pongs would drop.
  client.HeartBeat.Timeout = 2;
  ASSERT_TRUE(client.Connect(kWait));
  ASSERT_TRUE(WaitFor([&] { return server.Count(opPing) >= 5; }, 2 * kWait));
  for (const TFrame& f : server.Frames()) {
    if (f.OpCode == opPing) {
      EXPECT_TRUE(IsTimeText(f.Payload)) << f.Payload;
    }
  }
  auto conn = client.Connection();
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(IsTimeText(conn->Pong()));
  EXPECT_EQ(events.Count("disconnect"), 0) << ::testing::PrintToString(events.Names());
  client.SetActive(false);
  ASSERT_TRUE(WaitFor([&] { return events.Count("disconnect") == 1; }));
  client.Mark("disconnected");
  // Stopped with the session: no ping can follow the disconnect.
  EXPECT_EQ(client.LastStartOrStop("heartbeat", "disconnected"), "stop-heartbeat");
  client.EndEvents();
  EXPECT_EQ(client.LastStartOrStop("heartbeat"), "stop-heartbeat");
  for (const auto& e : events.Names()) EXPECT_EQ(e.rfind("exception", 0), std::string::npos) << e;
}

// A minute and a half of the session's time on the client's clock, which
// the test moves: the heartbeat's ping after 30 s, the time-out's check 60 s
// after that ping.
TEST_F(HeartBeatTest, ServerThatStopsAnsweringPingsTimesOutWithoutCloseFrame) {
  for (TwsNotifyEvent mode : {neAsynchronous, neNoSync}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TWSPeer server;
    server.AnswerPings = false;
    server.Start();
    TzelManualClock clock;
    TProbedClient client;
    client.Clock = &clock;
    client.SetNotifyEvents(mode);
    TEvents events(client);
    client.SetURL(server.URL());
    client.HeartBeat.Enabled = true;
    client.HeartBeat.Interval = 30;
    client.HeartBeat.Timeout = 60;
    ASSERT_TRUE(client.Connect(kWait));  // the heartbeat runs from here
    clock.Advance(std::chrono::seconds(30));
    ASSERT_TRUE(
        WaitFor([&] { return client.CountSteps("start-timeout") == 1 && server.Count(opPing) == 1; }));
    EXPECT_EQ(events.Names(), std::vector<std::string>{"connect"});
    // The time-out's check and the heartbeat's third ping fall due together:
    // either way the first ping is 60 s old at the check.
    clock.Advance(std::chrono::seconds(60));
    ASSERT_TRUE(WaitFor([&] { return events.Count("disconnect") == 1; }))
        << ::testing::PrintToString(events.Names());
    EXPECT_EQ(client.Connection(), nullptr);
    client.EndEvents();
    EXPECT_EQ(events.Names(),
              (std::vector<std::string>{"connect", "exception:HeartBeat Timeout exceeded.", "disconnect"}));
    // Once the peer has seen the connection end, all the client sent is in.
    ASSERT_TRUE(WaitFor([&] { return server.Ended() == 1; }));
    EXPECT_EQ(server.Count(opClose), 0);
  }
}

TEST_F(HeartBeatTest, HandledBeforeHeartBeatSendsNoPingAndStartsNoTimeout) {
  TWSPeer server;
  server.AnswerPings = false;
  server.Start();
  TzelWebSocketClient client;
  TEvents events(client);
  std::atomic<int> asked{0};
  client.OnBeforeHeartBeat = [&](TzelWSClient&, TzelWSConnection* c, bool& aHandled) {
    if (c != nullptr) ++asked;
    aHandled = true;
  };
  client.SetURL(server.URL());
  client.HeartBeat.Enabled = true;
  client.HeartBeat.Interval = 1;
  client.HeartBeat.Timeout = 1;
  ASSERT_TRUE(client.Connect(kWait));
  ASSERT_TRUE(WaitFor([&] { return asked >= 3; }));
  EXPECT_EQ(server.Count(opPing), 0);
  EXPECT_EQ(events.Names(), std::vector<std::string>{"connect"});
}

// --- watchdog ---

TEST_F(HeartBeatTest, WatchDogTriesExactlyAttemptsTimesAgainstAStoppedServer) {
  TWSPeer server;
  server.Start();
  TzelManualClock clock;
  TProbedClient client;
  client.Clock = &clock;
  TEvents events(client);
  client.SetURL(server.URL());
  client.WatchDog.Enabled = true;
  client.WatchDog.Interval = 10;
  client.WatchDog.Attempts = 3;
  // The server's orderly close is not reported, so that the reports are the
  // reconnects' alone, however soon the first firing follows the close.
  client.Options.RaiseDisconnectExceptions = false;
  ASSERT_TRUE(client.Connect(kWait));
  server.Stop();
  ASSERT_TRUE(
      WaitFor([&] { return events.Count("disconnect") == 1 && client.CountSteps("start-watchdog") == 1; }));
  // The attempts fall due every 10 s of the client's clock.
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(WaitFor([&] { return client.CountSteps("watchdog-end") == i; })) << i;
  }
  // Each firing is one failed reconnect.
  auto fromFirstFiring = [&] {
    auto names = events.Names();
    names.erase(names.begin(), std::find(names.begin(), names.end(), "watchdog"));
    return names;
  };
  std::vector<std::string> three;
  for (int i = 0; i < 3; ++i) three.insert(three.end(), {"watchdog", "exception(nil)"});
  ASSERT_TRUE(WaitFor([&] { return fromFirstFiring().size() >= three.size(); }, 3 * kWait))
      << ::testing::PrintToString(events.Names());
  client.Mark("third failed");
  // The third firing stopped the watchdog and nothing started it again: no
  // fourth attempt can come.
  EXPECT_EQ(client.LastStartOrStop("watchdog", "third failed"), "stop-watchdog");
  client.EndEvents();
  EXPECT_EQ(fromFirstFiring(), three);
  EXPECT_EQ(client.CountSteps("watchdog-begin"), 3);
  EXPECT_EQ(client.LastStartOrStop("watchdog"), "stop-watchdog");
  EXPECT_EQ(events.Count("connect"), 1);
}

TEST_F(HeartBeatTest, WatchDogReconnectsToARestartedServerAndActiveFalseStopsIt) {
  TWSPeer server;
  server.Start();
  const std::uint16_t port = server.Port();
  TProbedClient client;
  TEvents events(client);
  client.SetURL(server.URL());
  client.WatchDog.Enabled = true;
  client.WatchDog.Interval = 1;
  ASSERT_TRUE(client.Connect(kWait));

  server.Stop();
  ASSERT_TRUE(WaitFor([&] { return events.Count("exception(nil)") >= 1; }, 2 * kWait));
  server.Start(port);
  ASSERT_TRUE(WaitFor([&] { return events.Count("connect") == 2; }, 2 * kWait))
      << ::testing::PrintToString(events.Names());
  // Connected: the watchdog has stopped.
  client.Mark("connected");
  EXPECT_EQ(client.LastStartOrStop("watchdog", "connected"), "stop-watchdog");
  const int attempts = events.Count("watchdog");
  EXPECT_NE(client.Connection(), nullptr);

  // Running again after the next loss, until the user deactivates.
  client.Mark("lost");
  server.Stop();
  ASSERT_TRUE(WaitFor([&] { return events.Count("watchdog") > attempts; }, 2 * kWait));
  client.SetActive(false);
  client.Mark("deactivated");
  const int stopped = events.Count("watchdog");
  EXPECT_EQ(client.LastStartOrStop("watchdog", "deactivated"), "stop-watchdog")
      << "Active := false must stop a running watchdog";
  EXPECT_FALSE(client.Active());
  client.EndEvents();
  EXPECT_EQ(client.LastStartOrStop("watchdog"), "stop-watchdog");
  EXPECT_EQ(events.Count("watchdog"), stopped) << "no attempt after Active := false";
  // Between the second connect and the second loss the watchdog never fired.
  const auto steps = client.Steps();
  const auto connected = std::find(steps.begin(), steps.end(), "mark:connected");
  EXPECT_EQ(std::count(connected, std::find(connected, steps.end(), "mark:lost"), "watchdog-begin"), 0);
}

// --- send queues ---

TEST_F(HeartBeatTest, QueuedWritesLeaveInLevelOrderRightAfterTheHandshake) {
  TWSPeer server;
  server.HoldHandshake();
  server.Start();
  TzelWebSocketClient client;
  TEvents events(client);
  client.SetURL(server.URL());
  client.QueueOptions.Ping.Level = qmLevel0;
  client.QueueOptions.Text.Level = qmLevel1;
  client.QueueOptions.Binary.Level = qmLevel2;
  client.SetActive(true);
  ASSERT_NE(client.Connection(), nullptr);
  ASSERT_FALSE(client.Connection()->Enabled());
  // Queued while the handshake is under way.
  const TBytes bytes{1, 2, 3};
  client.WriteData("t1");
  client.WriteData(TzelBytesView(bytes));
  client.Ping("p1");
  client.WriteData("t2");
  server.ReleaseHandshake();
  ASSERT_TRUE(WaitFor([&] { return server.Frames().size() == 4; }));
  EXPECT_EQ(server.EarlyBytes(), 0) << "frames sent before the handshake's reply";
  const auto frames = server.Frames();
  const std::vector<std::pair<TOpcode, std::string>> expected = {
      {opPing, "p1"}, {opText, "t1"}, {opText, "t2"}, {opBinary, std::string("\x01\x02\x03")}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(frames[i].OpCode, expected[i].first) << i;
    EXPECT_EQ(frames[i].Payload, expected[i].second) << i;
  }
  EXPECT_EQ(events.Names(), std::vector<std::string>{"connect"});
}

TEST_F(HeartBeatTest, QueuedTextAndPingsReachARealPeer) {
  TzelWebSocketClient client;
  std::vector<std::string> texts;
  client.OnMessage = [&](TzelWSConnection*, std::string_view t) { texts.emplace_back(t); };
  client.SetURL("ws://127.0.0.1:" + std::to_string(zelPeerPort("WS_ECHO_PORT")) + "/echo");
  client.QueueOptions.Text.Level = qmLevel1;
  client.QueueOptions.Ping.Level = qmLevel0;
  ASSERT_TRUE(client.Connect(kWait));
  for (int i = 0; i < 20; ++i) client.WriteData("m" + std::to_string(i));
  EXPECT_TRUE(client.Ping(kWait, "queued-ping"));
  ASSERT_TRUE(WaitFor([&] { return texts.size() == 20; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(texts[static_cast<std::size_t>(i)], "m" + std::to_string(i));
  client.SetActive(false);
}

}  // namespace
}  // namespace zel
