// Timers, heartbeat, watchdog and send queues of the client.
//
// The heartbeat and watchdog tests run against TTestServer below: a small
// WebSocket server on loopback whose behaviour the test steers (answer pings
// or not, hold the handshake reply, stop and start again on the same port)
// and which records every frame the client sends. The queue test also runs
// against the Node ws echo peer (tools/peers.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/zelLoopback.h"
#include "support/zelMainThreadTest.h"
#include "support/zelPeers.h"
#include "zel/core/zelMainThread.h"
#include "zel/core/zelWSHandshake.h"
#include "zel/core/zelWSHeartBeat.h"
#include "zel/core/zelWSTimer.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {
namespace {

constexpr int kWait = 10000;  // ms; generous for the sanitizer builds

// ---------------------------------------------------------------------------
// A steerable WebSocket server on 127.0.0.1.

struct TFrame {
  TOpcode OpCode;
  std::string Payload;
};

class TTestServer {
 public:
  std::atomic<bool> AnswerPings{true};
  std::atomic<bool> HoldHandshake{false};  // the 101 reply waits while true

  ~TTestServer() { Stop(); }

  /// Listens on aPort (0: any free port).
  void Start(std::uint16_t aPort = 0) {
    FListen = zelLoopbackListen(FPort, false, 8, aPort);
    FStop = false;
    FAccept = std::thread([this] { AcceptLoop(); });
  }

  /// Closes the listening socket and every connection (no close frame).
  void Stop() {
    FStop = true;
    if (FAccept.joinable()) FAccept.join();
    if (FListen >= 0) ::close(FListen);
    FListen = -1;
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> g(FLock);
      for (int fd : FSockets) ::shutdown(fd, SHUT_RDWR);
      threads.swap(FThreads);
    }
    for (auto& t : threads) t.join();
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

 private:
  void AcceptLoop() {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> g(FLock);
      FSockets.push_back(fd);
      FThreads.emplace_back([this, fd] {
        Serve(fd);
        ::close(fd);
      });
    }
  }

  // Reads exactly aCount bytes; false when the peer or Stop ended the socket.
  bool ReadExactly(int aFd, void* aOut, std::size_t aCount) {
    auto* out = static_cast<std::uint8_t*>(aOut);
    while (aCount > 0) {
      const ssize_t n = ::recv(aFd, out, aCount, 0);
      if (n <= 0) return false;
      out += n;
      aCount -= static_cast<std::size_t>(n);
    }
    return true;
  }

  static void Send(int aFd, const std::string& aData) {
    (void)::send(aFd, aData.data(), aData.size(), MSG_NOSIGNAL);
  }

  void Serve(int aFd) {
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!ReadExactly(aFd, &c, 1)) return;
      request += c;
    }
    std::string key;
    const std::string name = "sec-websocket-key:";
    std::string lower = request;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto at = lower.find(name); at != std::string::npos) {
      auto start = request.find_first_not_of(' ', at + name.size());
      key = request.substr(start, request.find("\r\n", start) - start);
    }
    while (HoldHandshake && !FStop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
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

  int FListen = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FAccept;
  mutable std::mutex FLock;
  std::vector<int> FSockets;
  std::vector<std::thread> FThreads;
  std::vector<TFrame> FFrames;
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

class HeartBeatTest : public TzelMainThreadTest {};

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
    std::atomic<int> fired{0}, onMain{0};
    auto timer = std::make_unique<TzelTimer>();
    timer->NotifyEvents = mode;
    timer->SetInterval(100);
    timer->OnTimer = [&](TzelTimer&) {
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
    EXPECT_EQ(timer, nullptr);
    const int after = fired;
    Settle(250);
    EXPECT_EQ(fired, after) << "a freed timer must not fire, not even through a posted call";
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
    std::unique_ptr<TzelTimer> timer = std::make_unique<TzelTimer>();
    std::mutex lock;  // the handler and the test both touch `timer`
    timer->NotifyEvents = mode;
    timer->SetInterval(20);
    timer->OnTimer = [&](TzelTimer&) {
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
    Settle(100);
    EXPECT_EQ(fired, 1);
  }
}

// --- heartbeat ---

TEST_F(HeartBeatTest, PingsCarryTheTimeAndAnsweredPingsKeepTheSession) {
  TTestServer server;
  server.Start();
  TzelWebSocketClient client;
  TEvents events(client);
  client.SetURL(server.URL());
  client.HeartBeat.Enabled = true;
  client.HeartBeat.Interval = 1;
  client.HeartBeat.Timeout = 1;
  ASSERT_TRUE(client.Connect(kWait));
  ASSERT_TRUE(WaitFor([&] { return server.Count(opPing) >= 3; }));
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
  // Stopped with the session: no ping after the disconnect.
  const int pings = server.Count(opPing);
  Settle(1300);
  EXPECT_EQ(server.Count(opPing), pings);
  for (const auto& e : events.Names()) EXPECT_EQ(e.rfind("exception", 0), std::string::npos) << e;
}

TEST_F(HeartBeatTest, ServerThatStopsAnsweringPingsTimesOutWithoutCloseFrame) {
  for (TwsNotifyEvent mode : {neAsynchronous, neNoSync}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TTestServer server;
    server.Start();
    TzelWebSocketClient client;
    client.SetNotifyEvents(mode);
    TEvents events(client);
    client.SetURL(server.URL());
    client.HeartBeat.Enabled = true;
    client.HeartBeat.Interval = 1;
    client.HeartBeat.Timeout = 1;
    ASSERT_TRUE(client.Connect(kWait));
    ASSERT_TRUE(WaitFor([&] { return server.Count(opPing) >= 1; }));
    server.AnswerPings = false;
    ASSERT_TRUE(WaitFor([&] { return events.Count("disconnect") == 1; }))
        << ::testing::PrintToString(events.Names());
    Settle(100);
    EXPECT_EQ(events.Names(),
              (std::vector<std::string>{"connect", "exception:HeartBeat Timeout exceeded.", "disconnect"}));
    EXPECT_EQ(server.Count(opClose), 0);
    EXPECT_EQ(client.Connection(), nullptr);
  }
}

TEST_F(HeartBeatTest, HandledBeforeHeartBeatSendsNoPingAndStartsNoTimeout) {
  TTestServer server;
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
  TTestServer server;
  server.Start();
  TzelWebSocketClient client;
  TEvents events(client);
  client.SetURL(server.URL());
  client.WatchDog.Enabled = true;
  client.WatchDog.Interval = 1;
  client.WatchDog.Attempts = 3;
  ASSERT_TRUE(client.Connect(kWait));
  server.Stop();
  ASSERT_TRUE(WaitFor([&] { return events.Count("disconnect") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return events.Count("watchdog") == 3; }, 3 * kWait));
  // A fourth attempt would come one interval later.
  Settle(2500);
  // Each firing is one failed reconnect (the server's close may add a report
  // of its own before the first).
  auto names = events.Names();
  names.erase(names.begin(), std::find(names.begin(), names.end(), "watchdog"));
  EXPECT_EQ(names, (std::vector<std::string>{"watchdog", "exception(nil)", "watchdog", "exception(nil)",
                                             "watchdog", "exception(nil)"}));
  EXPECT_EQ(events.Count("connect"), 1);
}

TEST_F(HeartBeatTest, WatchDogReconnectsToARestartedServerAndActiveFalseStopsIt) {
  TTestServer server;
  server.Start();
  const std::uint16_t port = server.Port();
  TzelWebSocketClient client;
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
  const int attempts = events.Count("watchdog");
  Settle(1500);
  EXPECT_EQ(events.Count("watchdog"), attempts);
  EXPECT_NE(client.Connection(), nullptr);

  // Running again after the next loss, until the user deactivates.
  server.Stop();
  ASSERT_TRUE(WaitFor([&] { return events.Count("watchdog") > attempts; }, 2 * kWait));
  client.SetActive(false);
  const int stopped = events.Count("watchdog");
  Settle(2500);
  EXPECT_EQ(events.Count("watchdog"), stopped) << "Active := false must stop a running watchdog";
  EXPECT_FALSE(client.Active());
}

// --- send queues ---

TEST_F(HeartBeatTest, QueuedWritesLeaveInLevelOrderRightAfterTheHandshake) {
  TTestServer server;
  server.HoldHandshake = true;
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
  Settle(50);
  EXPECT_TRUE(server.Frames().empty());
  server.HoldHandshake = false;
  ASSERT_TRUE(WaitFor([&] { return server.Frames().size() == 4; }));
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
