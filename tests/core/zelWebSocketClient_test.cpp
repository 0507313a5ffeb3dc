// The client component against real servers on loopback: Node's ws@8 and
// Python's websockets (tools/peers.sh), both echoing what they receive.
#include "zel/core/zelWebSocketClient.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/zelEndableClient.h"
#include "support/zelMainThreadTest.h"
#include "support/zelPeers.h"
#include "support/zelWaitUntil.h"
#include "zel/base/zelStrings.h"
#include "zel/core/zelMainThread.h"

namespace zel {
namespace {

// Milliseconds given to Connect, Ping, WriteAndWaitData, Disconnect and the main-thread waits. A
// step that takes longer fails its assertion instead of blocking the test.
constexpr int kWait = 10000;  // ms; generous for the sanitizer builds

// Gives the exception handler the message as a std::string, so it can be appended to the event
// name and kept after the exception is gone.
std::string ExText(const std::exception& e) { return e.what(); }

// Records every event of a client with the thread it ran on.
class TRecorder {
 public:
  // One recorded event: its name, with the close code or report text appended for disconnect,
  // error and exception, and whether it ran on the thread that built the recorder.
  struct TEvent {
    std::string Text;
    bool OnMain;
  };

  // Takes the constructing thread as the main thread and overwrites all six of the client's
  // handlers. A test that assigns OnMessage or OnBinary afterwards replaces the recorder's
  // handler, so those events go unrecorded. Each lambda captures this, so the recorder must
  // outlive every event the client can still raise.
  explicit TRecorder(TzelWebSocketClient& aClient) : FMain(std::this_thread::get_id()) {
    aClient.OnConnect = [this](TzelWSConnection*) { Add("connect"); };
    aClient.OnDisconnect = [this](TzelWSConnection*, int aCode) {
      Add("disconnect:" + std::to_string(aCode));
    };
    // The text is copied out of the view, which may not outlive the call, and kept apart from the
    // event name. Names() then stays "message" while Texts() holds the payloads in arrival order.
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
    // A null connection marks a failure reported outside any session. Count("error:") does not
    // match "error(nil):", while Count("error") matches both.
    aClient.OnError = [this](TzelWSConnection* c, const std::string& aText) {
      Add(std::string(c ? "error:" : "error(nil):") + aText);
    };
    aClient.OnException = [this](TzelWSConnection* c, const std::exception& e) {
      Add(std::string(c ? "exception:" : "exception(nil):") + ExText(e));
    };
  }

  // One mutex guards all three lists, because depending on the mode handlers run on the read
  // thread, the main thread or the deactivating thread.
  void Add(std::string aText) {
    std::lock_guard<std::mutex> g(FLock);
    FEvents.push_back({std::move(aText), std::this_thread::get_id() == FMain});
  }
  // Returns a copy taken under the lock, so callers can iterate while handlers keep appending.
  std::vector<TEvent> Events() const {
    std::lock_guard<std::mutex> g(FLock);
    return FEvents;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto& e : Events()) out.push_back(e.Text);
    return out;
  }
  // rfind(aPrefix, 0) == 0 is a starts-with test. "disconnect" matches "disconnect:1001", and
  // "exception" matches both "exception:" and "exception(nil):".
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
  // OnMain compares against this id, so the recorder must be built on the thread the test treats
  // as main.
  std::thread::id FMain;
  mutable std::mutex FLock;
  std::vector<TEvent> FEvents;
  std::vector<std::string> FTexts;
  std::vector<TBytes> FBinaries;
};

class WebSocketClientTest : public TzelMainThreadTest {};

// Loopback URLs of the two echo peers, with ports read through zelPeerPort. The tests also send
// the Node peer commands such as close:N, drop, reset, badframe and burst:N.
std::string NodeURL() { return "ws://127.0.0.1:" + std::to_string(zelPeerPort("WS_ECHO_PORT")) + "/echo"; }
std::string PythonURL() { return "ws://127.0.0.1:" + std::to_string(zelPeerPort("PY_WS_ECHO_PORT")) + "/"; }

// --- URL setter ---

TEST(WebSocketClientURL, ParsesSchemePortPathAndQuery) {
  // Each case gives a URL and the fields SetURL should derive from it. The host loses its IPv6
  // brackets, the default port is 443 or 80, the path defaults to "/", and the query stays on the
  // path.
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
  // A fresh client for each case, so no field is left over from the previous URL.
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
  // Defaults of an untouched client. SetParameters adds a missing leading slash, so "chat" becomes
  // "/chat".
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

// Indexes the name array with the enum value, which assumes neNoSync, neAsynchronous and
// neSynchronous are 0, 1 and 2 in that order. For example, {neSynchronous, true} becomes
// "SynchronousPython".
std::string ModeName(const ::testing::TestParamInfo<TModeCase>& aInfo) {
  static const char* const names[] = {"NoSync", "Asynchronous", "Synchronous"};
  return std::string(names[aInfo.param.Mode]) + (aInfo.param.Python ? "Python" : "Node");
}

class WebSocketClientModes : public WebSocketClientTest, public ::testing::WithParamInterface<TModeCase> {};

// Each send waits for the previous event, so the expected order is fixed. Only which thread each
// event ran on depends on the mode.
TEST_P(WebSocketClientModes, ConnectMessageDisconnectInOrderOnTheChosenThread) {
  const TModeCase param = GetParam();
  // The endable client lets EndEvents stop delivery before the totals are read, so a late
  // duplicate would already have been recorded.
  TzelEndableClient client;
  client.SetNotifyEvents(param.Mode);
  TRecorder rec(client);
  client.SetURL(param.Python ? PythonURL() : NodeURL());

  // On failure, the printed names show which report arrived instead of connect.
  ASSERT_TRUE(client.Connect(kWait)) << ::testing::PrintToString(rec.Names());
  ASSERT_TRUE(WaitFor([&] { return rec.Count("connect") == 1; }));
  client.WriteData("hello");
  const TBytes bytes{1, 2, 3};
  // The binary is sent only after the text echo is recorded, so message always precedes binary.
  ASSERT_TRUE(WaitFor([&] { return rec.Count("message") == 1; }));
  client.WriteData(TzelBytesView(bytes));
  ASSERT_TRUE(WaitFor([&] { return rec.Count("binary") == 1; }));
  EXPECT_TRUE(client.Active());
  client.SetActive(false);
  ASSERT_TRUE(WaitFor([&] { return rec.Count("disconnect") == 1; }));
  // With neNoSync the connection of the last session stays parked.
  if (param.Mode == neNoSync) {
    EXPECT_NE(client.DelayedFreeConnection(), nullptr);
  }
  client.EndEvents();

  // A deactivation by the user is reported with code 0.
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"connect", "message", "binary", "disconnect:0"}));
  EXPECT_EQ(rec.Texts(), std::vector<std::string>{"hello"});
  EXPECT_EQ(rec.Binaries(), std::vector<TBytes>{bytes});
  const auto events = rec.Events();
  ASSERT_EQ(events.size(), 4u);
  if (param.Mode == neNoSync) {
    // Read-thread events run on the read thread; the user's deactivation
    // raises OnDisconnect on the deactivating thread.
    EXPECT_FALSE(events[0].OnMain);
    EXPECT_FALSE(events[1].OnMain);
    EXPECT_TRUE(events[3].OnMain);
  } else {
    // In both main-thread modes every event must have run on the recorder's thread, including the
    // disconnect.
    for (const auto& e : events) EXPECT_TRUE(e.OnMain) << e.Text;
  }
  // Connection() is null after the session even in neNoSync, where the old connection is parked in
  // DelayedFreeConnection.
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(client.Connection(), nullptr);
}

// Each of the three modes against each of the two servers, six instances in all.
INSTANTIATE_TEST_SUITE_P(Modes, WebSocketClientModes,
                         ::testing::Values(TModeCase{neNoSync, false}, TModeCase{neAsynchronous, false},
                                           TModeCase{neSynchronous, false}, TModeCase{neNoSync, true},
                                           TModeCase{neAsynchronous, true}, TModeCase{neSynchronous, true}),
                         ModeName);

// --- payload sizes: text and binary, 0 bytes to 16 MiB, both servers ---

TEST_F(WebSocketClientTest, EchoesTextAndBinaryFromEmptyTo16MiB) {
  // The sizes straddle RFC 6455's length encodings. 125 is the largest 7-bit length and 126 needs
  // the 16-bit form; 65535 is the largest 16-bit length and 65536 needs the 64-bit form. 0 tests
  // empty frames and 16 MiB a large one.
  const std::size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 1 << 20, 16 << 20};
  // One client per server, reused across all sizes, so the eight echoes of each kind also test
  // several frames on one session.
  for (bool python : {false, true}) {
    TzelWebSocketClient client;
    TRecorder rec(client);
    client.SetURL(python ? PythonURL() : NodeURL());
    ASSERT_TRUE(client.Connect(kWait));
    int expected = 0;
    for (std::size_t size : sizes) {
      SCOPED_TRACE((python ? "python " : "node ") + std::to_string(size));
      std::string text(size, 'a');
      // Letters from a shifting pattern, so a truncated or misaligned echo differs from the
      // original. For example, index 1 gives 'h', and index 251 gives (1757 + 1) % 26 = 16, so
      // 'q'.
      for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
      TBytes bytes(size);
      // The value is truncated to a byte. For example, index 1 gives 31, and index 512 gives
      // (15872 + 1) % 256 = 1.
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
      client.WriteData(text);
      client.WriteData(TzelBytesView(bytes));
      // Text and binary echoes arrive separately, so the wait needs both lists to reach the count
      // for this size.
      ++expected;
      ASSERT_TRUE(WaitFor([&] {
        return static_cast<int>(rec.Texts().size()) == expected &&
               static_cast<int>(rec.Binaries().size()) == expected;
      }));
      // EXPECT_TRUE on == reports only true or false, instead of printing two payloads of up to 16
      // MiB.
      EXPECT_TRUE(rec.Texts().back() == text);
      EXPECT_TRUE(rec.Binaries().back() == bytes);
    }
    client.SetActive(false);
    ASSERT_TRUE(WaitFor([&] { return rec.Count("disconnect") == 1; }));
    EXPECT_EQ(rec.Count("error"), 0);
    EXPECT_EQ(rec.Count("exception"), 0);
  }
}

// --- exactly one disconnect on every path ---

TEST_F(WebSocketClientTest, ExactlyOneDisconnectOnEveryPath) {
  // Each way a session can end, with the single disconnect expected and the single report that
  // goes with it. A server close passes its code through, while a lost TCP connection or a bad
  // frame gives code 0 and one exception.
  struct TPath {
    const char* Name;
    const char* Command;  // sent to the server; nullptr: the user deactivates
    const char* Disconnect;
    const char* Report;  // expected report before the disconnect, or nullptr
  } paths[] = {
      {"server close", "close:1001", "disconnect:1001", nullptr},
      {"server close 1012", "close:1012", "disconnect:1012", nullptr},
      {"peer closes TCP", "drop", "disconnect:0", "exception(nil):Connection Closed Gracefully."},
      {"peer reset", "reset", "disconnect:0", "exception:"},
      {"protocol error", "badframe", "disconnect:0", "exception:Invalid Control OptCode"},
      {"user deactivates", nullptr, "disconnect:0", nullptr},
  };
  // Every path in every mode, each with a new client and recorder.
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    for (const TPath& path : paths) {
      SCOPED_TRACE(std::string(path.Name) + " mode " + std::to_string(mode));
      TzelEndableClient client;
      client.SetNotifyEvents(mode);
      TRecorder rec(client);
      client.SetURL(NodeURL());
      ASSERT_TRUE(client.Connect(kWait));
      ASSERT_TRUE(WaitFor([&] { return rec.Count("connect") == 1; }));
      if (path.Command)
        client.WriteData(path.Command);
      else
        client.SetActive(false);
      // Waiting for at least one disconnect does not hide a second one; the exact count is checked
      // after EndEvents.
      ASSERT_TRUE(WaitFor([&] { return rec.Count("disconnect") >= 1; }))
          << ::testing::PrintToString(rec.Names());
      if (path.Report) {
        // The report is waited for on its own, because its order relative to the disconnect is not
        // checked.
        ASSERT_TRUE(WaitFor([&] { return rec.Count(path.Report) == 1; }))
            << ::testing::PrintToString(rec.Names());
      }
      // The connection must be released and the client inactive before events are ended and
      // counted.
      EXPECT_TRUE(WaitFor([&] { return client.Connection() == nullptr && !client.Active(); }));
      client.EndEvents();  // a second disconnect or report would be in by now
      const auto names = rec.Names();
      // Checks exactly one disconnect with the expected code, no error, and an exception only
      // where the path expects a report.
      EXPECT_EQ(rec.Count("disconnect"), 1) << ::testing::PrintToString(names);
      EXPECT_EQ(rec.Count(path.Disconnect), 1) << ::testing::PrintToString(names);
      EXPECT_EQ(rec.Count("error"), 0) << ::testing::PrintToString(names);
      EXPECT_EQ(rec.Count("exception"), path.Report ? 1 : 0) << ::testing::PrintToString(names);
    }
  }
}

// How the server saw the previous session end: the close code it received,
// or 1006 when the client vanished without a close frame ("none" until the
// server has seen it end).
// Sessions are tagged through their request path (/tag/<tag>), so that other
// tests using the same server in parallel cannot change the answer.
std::string TaggedNodeURL(const std::string& aTag) {
  // Same Node peer as NodeURL, but the request path carries the tag the server files this
  // session's close under.
  return "ws://127.0.0.1:" + std::to_string(zelPeerPort("WS_ECHO_PORT")) + "/tag/" + aTag;
}

// Asks the Node peer, over a separate untagged session in neNoSync mode, what close it recorded
// for the tag. The answer is the echo reply, or "no connection" if the probe cannot connect.
std::string LastCloseSeenByServer(const std::string& aTag) {
  TzelWebSocketClient probe;
  probe.SetNotifyEvents(neNoSync);
  probe.SetURL(NodeURL());
  if (!probe.Connect(kWait)) return "no connection";
  std::string answer = probe.WriteAndWaitData("lastclose?" + aTag, kWait);
  probe.SetActive(false);
  return answer;
}

// Fresh GUID tags on every pass, so the answer read back cannot belong to the other
// CleanDisconnect setting or to a parallel run.
TEST_F(WebSocketClientTest, ServerCloseIsAnsweredAndCleanDisconnectDecidesForTheUser) {
  for (bool clean : {false, true}) {
    SCOPED_TRACE(clean ? "CleanDisconnect" : "no CleanDisconnect");
    const std::string serverClose = NewGUIDText();
    const std::string userClose = NewGUIDText();
    {
      // The server closes: the client answers with a close frame whatever
      // CleanDisconnect says (RFC 6455 5.5.1), so the server sees 1000.
      TzelWebSocketClient client;
      TRecorder rec(client);
      client.Options.CleanDisconnect = clean;
      client.SetURL(TaggedNodeURL(serverClose));
      ASSERT_TRUE(client.Connect(kWait));
      client.WriteData("close:4001");
      // The server's 4001 reaches OnDisconnect unchanged. The client's scope then ends before the
      // server is asked.
      ASSERT_TRUE(WaitFor([&] { return rec.Count("disconnect:4001") == 1; }));
    }
    std::string seen;
    // Each poll opens a new probe. The assignment inside the lambda keeps the last answer for the
    // check below.
    EXPECT_TRUE(WaitFor([&] { return (seen = LastCloseSeenByServer(serverClose)) != "none"; }));
    EXPECT_EQ(seen, "1000");
    {
      // The user deactivates: a close frame only with CleanDisconnect.
      TzelWebSocketClient client;
      TRecorder rec(client);
      client.Options.CleanDisconnect = clean;
      client.SetURL(TaggedNodeURL(userClose));
      ASSERT_TRUE(client.Connect(kWait));
      client.SetActive(false);
      ASSERT_TRUE(WaitFor([&] { return rec.Count("disconnect") == 1; }));
    }
    EXPECT_TRUE(WaitFor([&] { return (seen = LastCloseSeenByServer(userClose)) != "none"; }));
    // 1006 means the client closed the socket without sending a close frame.
    EXPECT_EQ(seen, clean ? "1000" : "1006");
  }
}

// --- delivery modes ---

// A main thread that counts what other threads hand to it.
class TCountingMain : public TzelMainThreadQueue {
 public:
  // Counts before queuing, so Posted has already risen by the time the call can run. It is atomic
  // because read threads call Post.
  void Post(std::function<void()> aCall) override {
    ++Posted;
    TzelMainThreadQueue::Post(std::move(aCall));
  }
  std::atomic<int> Posted{0};
};

// Not a fixture test: each pass installs its own counting main thread and removes it at the end.
TEST(WebSocketClientDelivery, SynchronousBlocksTheReadThreadAsynchronousDoesNot) {
  for (TwsNotifyEvent mode : {neSynchronous, neAsynchronous}) {
    SCOPED_TRACE(mode == neSynchronous ? "neSynchronous" : "neAsynchronous");
    // The client's inner scope ends first, so the client is destroyed while main is still
    // installed.
    TCountingMain main;
    SetMainThread(&main);
    {
      TzelWebSocketClient client;
      client.SetNotifyEvents(mode);
      TRecorder rec(client);
      // -1 stays if the handler never runs.
      int handedDuringText = -1;
      bool echoArrived = false;
      // Replaces the recorder's OnMessage, so only binary, connect and disconnect are recorded.
      client.OnMessage = [&](TzelWSConnection* aConnection, std::string_view) {
        // The echo of this binary arrives while the handler runs: a read
        // thread that is not blocked decodes it and hands it to the main
        // thread at once; a blocked one leaves it in the socket, unread.
        const int before = main.Posted.load();
        const TBytes bytes(100, 7);
        client.WriteData(TzelBytesView(bytes));
        if (mode == neAsynchronous) {
          echoArrived = test::WaitUntil([&] { return main.Posted.load() > before; });
        } else {
          // In neSynchronous the read thread is busy calling this handler, so arrival is proven by
          // FIONREAD, the count of bytes waiting unread in the socket. The 2 is the server frame
          // header for a payload of 125 bytes or less.
          auto* tcp = dynamic_cast<TzelIdTCPClient*>(aConnection->TCPConnection());
          ASSERT_NE(tcp, nullptr);
          echoArrived = test::WaitUntil([&] {
            int unread = 0;
            return ::ioctl(tcp->Socket(), FIONREAD, &unread) == 0 && unread >= 2 + 100;  // header, payload
          });
        }
        // In neAsynchronous the binary echo is expected to be posted during the handler, giving 1.
        // A blocked read thread posts nothing, giving 0.
        handedDuringText = main.Posted.load() - before;
      };
      client.SetURL(NodeURL());
      ASSERT_TRUE(client.Connect(kWait));
      // Events reach the recorder only through posts to main, so this wait must run the queued
      // calls while it polls.
      ASSERT_TRUE(main.WaitFor([&] { return rec.Count("connect") == 1; }, kWait));
      client.WriteData("text first");
      ASSERT_TRUE(main.WaitFor([&] { return rec.Count("binary") == 1; }, kWait));
      EXPECT_TRUE(echoArrived);
      if (mode == neSynchronous) {
        EXPECT_EQ(handedDuringText, 0);
      } else {
        EXPECT_EQ(handedDuringText, 1);
      }
      client.SetActive(false);
      main.WaitFor([&] { return rec.Count("disconnect") == 1; }, kWait);
    }
    // Runs calls still queued before main is unset and goes out of scope.
    main.ProcessMessages();
    SetMainThread(nullptr);
  }
}

TEST_F(WebSocketClientTest, AsynchronousBurstArrivesInOrderOnTheMainThread) {
  TzelEndableClient client;
  TRecorder rec(client);
  client.SetURL(NodeURL());
  ASSERT_TRUE(client.Connect(kWait));
  ASSERT_TRUE(WaitFor([&] { return rec.Count("connect") == 1; }));
  // Asks the peer for 1000 text messages, numbered from 0 as the loop below expects.
  client.WriteData("burst:1000");
  ASSERT_TRUE(WaitFor([&] { return rec.Texts().size() == 1000; }));
  client.EndEvents();
  const auto texts = rec.Texts();
  ASSERT_EQ(texts.size(), 1000u);
  // ASSERT stops at the first gap or swap instead of reporting up to 1000 failures.
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], std::to_string(i));
  for (const auto& e : rec.Events()) EXPECT_TRUE(e.OnMain) << e.Text;
}

// The drain holds its list's lock while the handler runs: a handler that
// pumps the main thread (re-entering the drain) and then deactivates the
// client while the read thread is still producing must neither deadlock nor
// lose, repeat or reorder messages.
TEST_F(WebSocketClientTest, HandlerReentersTheDrainAndDeactivatesWithoutDeadlock) {
  for (TwsNotifyEvent mode : {neAsynchronous, neSynchronous, neNoSync}) {
    SCOPED_TRACE(mode);
    TzelEndableClient client;
    client.SetNotifyEvents(mode);
    TRecorder rec(client);
    std::vector<std::string> texts;
    std::mutex textsLock;
    // Replaces the recorder's OnMessage. texts has its own mutex because in neNoSync the handler
    // runs on the read thread.
    client.OnMessage = [&](TzelWSConnection*, std::string_view aText) {
      std::size_t n;
      {
        std::lock_guard<std::mutex> g(textsLock);
        texts.emplace_back(aText);
        // n is read under the lock, so exactly one call sees 50 and deactivates.
        n = texts.size();
      }
      // neNoSync has no main-thread queue to pump, since its handler runs on the read thread.
      if (mode != neNoSync) FMain.ProcessMessages();  // nested drains return at once
      // Deactivates while up to 450 messages may still be in flight. The checks ask only for at
      // least 50 messages, in order and without repeats, and a single disconnect.
      if (n == 50) client.SetActive(false);
    };
    client.SetURL(NodeURL());
    ASSERT_TRUE(client.Connect(kWait));
    client.WriteData("burst:500");
    ASSERT_TRUE(WaitFor([&] { return rec.Count("disconnect") == 1; }));
    client.EndEvents();
    EXPECT_EQ(rec.Count("disconnect"), 1);
    std::lock_guard<std::mutex> g(textsLock);
    ASSERT_GE(texts.size(), 50u);
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], std::to_string(i));
  }
}

// --- failures ---

TEST_F(WebSocketClientTest, ConnectionRefusedReportsOnceWithoutConnectOrDisconnect) {
  TzelEndableClient client;
  TRecorder rec(client);
  client.Host = "127.0.0.1";
  // On loopback the connect is refused at once, so Connect returns false well before kWait.
  client.Port = 1;  // nothing listens there
  EXPECT_FALSE(client.Connect(kWait));
  ASSERT_TRUE(WaitFor([&] { return rec.Count("exception") == 1; }));
  EXPECT_FALSE(client.Active());
  client.EndEvents();
  // The refusal comes with a null connection, and neither connect nor disconnect is raised.
  EXPECT_EQ(rec.Count("exception(nil):"), 1) << ::testing::PrintToString(rec.Names());
  EXPECT_EQ(rec.Count("connect"), 0);
  EXPECT_EQ(rec.Count("disconnect"), 0);
}

using TSubprotocol = TzelWSNamedProtocol;

TEST_F(WebSocketClientTest, RefusedHandshakeReportsTheReasonThenOneDisconnect) {
  TzelEndableClient client;
  TRecorder rec(client);
  // Requests a subprotocol the server does not speak: it answers without
  // one, which the client refuses.
  TSubprotocol other("other");
  // A registered component's name becomes the requested subprotocol, as Protocol() shows.
  client.RegisterProtocol(&other);
  EXPECT_EQ(client.Protocol(), "other");
  client.SetURL(NodeURL());
  EXPECT_FALSE(client.Connect(kWait));
  ASSERT_TRUE(WaitFor([&] { return rec.Count("disconnect") == 1; }));
  client.EndEvents();
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"exception:Protocol not supported .", "disconnect:0"}));
}

TEST_F(WebSocketClientTest, NegotiatedSubprotocolRoutesEventsToItsComponent) {
  TzelEndableClient client;
  TRecorder user(client);
  TSubprotocol chat("zel.chat.v1");  // a prefix before the negotiated name
  TRecorder* sub = nullptr;
  std::vector<std::string> subEvents;
  chat.OnConnect = [&](TzelWSConnection*) { subEvents.push_back("connect"); };
  chat.OnMessage = [&](TzelWSConnection*, std::string_view t) { subEvents.push_back(std::string(t)); };
  chat.OnDisconnect = [&](TzelWSConnection*, int) { subEvents.push_back("disconnect"); };
  (void)sub;
  chat.SetClient(&client);
  EXPECT_EQ(chat.Client(), &client);
  EXPECT_EQ(chat.NotifyEvents(), neAsynchronous);
  // Rewrites the outgoing request lines before they are sent, replacing the offered protocol.
  client.OnHandshake = [](TzelWSConnection*, std::vector<std::string>& aLines) {
    // Offer the server's spelling; the component matches it by suffix.
    for (auto& line : aLines)
      if (line.rfind("Sec-WebSocket-Protocol:", 0) == 0) line = "Sec-WebSocket-Protocol: chat.v1";
  };
  client.SetURL("ws://127.0.0.1:" + std::to_string(zelPeerPort("WS_ECHO_PROTO_PORT")) + "/");
  // The reply's subprotocol must be one requested: the requested list is
  // the components' names, so this one is refused...
  EXPECT_FALSE(client.Connect(kWait));
  ASSERT_TRUE(WaitFor([&] { return user.Count("disconnect") == 1; }));
  EXPECT_EQ(user.Count("exception:Protocol not supported chat.v1."), 1)
      << ::testing::PrintToString(user.Names());
  // ...while a component named as the server answers gets every event, and
  // the user none.
  TSubprotocol exact("chat.v1");
  std::vector<std::string> exactEvents;
  exact.OnConnect = [&](TzelWSConnection* c) { exactEvents.push_back("connect:" + c->Protocol()); };
  exact.OnMessage = [&](TzelWSConnection*, std::string_view t) { exactEvents.push_back(std::string(t)); };
  exact.OnDisconnect = [&](TzelWSConnection*, int) { exactEvents.push_back("disconnect"); };
  // Detaching chat leaves exact as the only registered name, so the next request offers "chat.v1".
  chat.SetClient(nullptr);
  client.RegisterProtocol(&exact);
  client.OnHandshake = nullptr;
  ASSERT_TRUE(client.Connect(kWait));
  client.WriteData("to the component");
  // Two events: connect, then the echo.
  ASSERT_TRUE(WaitFor([&] { return exactEvents.size() == 2; }));
  client.SetActive(false);
  ASSERT_TRUE(WaitFor([&] { return exactEvents.size() == 3; }));
  client.EndEvents();
  EXPECT_EQ(exactEvents, (std::vector<std::string>{"connect:chat.v1", "to the component", "disconnect"}));
  EXPECT_EQ(user.Count("connect"), 0);
  EXPECT_EQ(user.Count("message"), 0);
  EXPECT_EQ(user.Count("disconnect"), 1);  // the refused session's only
  EXPECT_TRUE(subEvents.empty());
  // Unregistering by name detaches the component and clears the client's requested protocol.
  client.UnRegisterProtocol("chat.v1");
  EXPECT_EQ(exact.Client(), nullptr);
  EXPECT_EQ(client.Protocol(), "");
}

TEST_F(WebSocketClientTest, HandshakeLineWithCRLFIsRefusedBeforeSending) {
  TzelEndableClient client;
  TRecorder rec(client);
  // A CR LF in a header value would start a new request line. The client refuses it with one
  // "error:" report and one disconnect, and no connect.
  client.Options.Origin = "http://x\r\nX-Injected: 1";
  client.SetURL(NodeURL());
  EXPECT_FALSE(client.Connect(kWait));
  ASSERT_TRUE(WaitFor([&] { return rec.Count("disconnect") == 1; }));
  client.EndEvents();
  EXPECT_EQ(rec.Count("error:"), 1) << ::testing::PrintToString(rec.Names());
  EXPECT_EQ(rec.Count("connect"), 0);
}

// --- blocking calls ---

TEST_F(WebSocketClientTest, PingAndWriteAndWaitDataWithTimeouts) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(mode);
    TzelEndableClient client;
    client.SetNotifyEvents(mode);
    TRecorder rec(client);
    client.SetURL(NodeURL());
    EXPECT_FALSE(client.Connect(0));  // starts the activation, does not wait
    ASSERT_TRUE(client.Connect(kWait));
    // Waits for the matching pong. Pong() then holds its payload, and no ping is left pending.
    EXPECT_TRUE(client.Ping(kWait, "abc"));
    EXPECT_EQ(client.Connection()->Pong(), "abc");
    EXPECT_EQ(client.Connection()->PendingPings(), 0u);
    EXPECT_TRUE(client.Ping(kWait));  // the local time as text
    // A zero timeout returns false without waiting for the pong.
    EXPECT_FALSE(client.Ping(0, "x"));
    EXPECT_EQ(client.WriteAndWaitData("round trip", kWait), "round trip");
    EXPECT_EQ(client.WriteAndWaitData("", kWait), "");
    // With timeout 0 the call does not wait for the echo and returns empty.
    EXPECT_EQ(client.WriteAndWaitData("no wait", 0), "");
    // As with Connect(0), a zero timeout starts the disconnect and returns false; the next call
    // waits for it to finish.
    EXPECT_FALSE(client.Disconnect(0));
    EXPECT_TRUE(client.Disconnect(kWait));
    ASSERT_TRUE(WaitFor([&] { return rec.Count("disconnect") == 1; }));
    // Without a connection writes and pings do nothing and report nothing.
    client.WriteData("nobody");
    client.Ping("nobody");
    EXPECT_EQ(client.WriteAndWaitData("nobody", 10), "");
    client.EndEvents();
    EXPECT_EQ(rec.Count("error"), 0);
    EXPECT_EQ(rec.Count("exception"), 0);
  }
}

// A second activation of a connected client keeps the same connection and raises no second
// connect.
TEST_F(WebSocketClientTest, ActivatingWhileConnectedChangesNothing) {
  TzelWebSocketClient client;
  TRecorder rec(client);
  client.SetURL(NodeURL());
  ASSERT_TRUE(client.Connect(kWait));
  auto first = client.Connection();
  client.SetActive(true);
  EXPECT_EQ(client.Connection(), first);
  // The echo comes back on the same session, after anything the second
  // activation could have raised.
  EXPECT_EQ(client.WriteAndWaitData("marker", kWait), "marker");
  // The WriteAndWaitData reply also raises OnMessage, which is why exactly one message is
  // recorded.
  ASSERT_TRUE(WaitFor([&] { return rec.Count("message") == 1; }));
  EXPECT_EQ(client.Connection(), first);
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"connect", "message"}));
  client.SetActive(false);
}

// Each received payload is the connection's last one when its event runs,
// on every delivery thread.
TEST_F(WebSocketClientTest, ReceivedTextAndBinaryAreKeptOnTheConnection) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TzelWebSocketClient client;
    client.SetNotifyEvents(mode);
    std::mutex lock;
    std::vector<std::string> seen;
    // Each handler records the payload it was passed next to the connection's stored copy, so
    // "x=x" shows both are the same.
    client.OnMessage = [&](TzelWSConnection* c, std::string_view t) {
      std::lock_guard<std::mutex> g(lock);
      seen.push_back(std::string(t) + "=" + c->MsgReceived());
    };
    client.OnBinary = [&](TzelWSConnection* c, TzelBytesView d) {
      // Copied before taking the lock, so the lock is held only while appending.
      const TBytes kept = c->MsgBinaryReceived();
      std::lock_guard<std::mutex> g(lock);
      seen.push_back(std::string(d.begin(), d.end()) + "=" + std::string(kept.begin(), kept.end()));
    };
    client.SetURL(NodeURL());
    ASSERT_TRUE(client.Connect(kWait));
    // The binary is sent and waited for before the text, which fixes the order of seen.
    const std::uint8_t bytes[] = {'b', 'i', 'n'};
    client.WriteData(TzelBytesView(bytes));
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> g(lock);
      return seen.size() == 1;
    }));
    client.WriteData(std::string_view("text"));
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> g(lock);
      return seen.size() == 2;
    }));
    {
      std::lock_guard<std::mutex> g(lock);
      EXPECT_EQ(seen, (std::vector<std::string>{"bin=bin", "text=text"}));
    }
    client.SetActive(false);
  }
}

// Plain TCP (tcp://): messages end where the client's end-of-frame settings
// say, however the bytes were cut on the way.
TEST_F(WebSocketClientTest, PlainTCPMessagesEndWhereTheClientsSettingsSay) {
  TzelWebSocketClient client;
  std::mutex lock;
  std::vector<std::string> got;
  client.OnBinary = [&](TzelWSConnection*, TzelBytesView d) {
    std::lock_guard<std::mutex> g(lock);
    got.emplace_back(d.begin(), d.end());
  };
  client.SetURL("tcp://127.0.0.1:" + std::to_string(zelPeerPort("PLAIN_ECHO_PORT")) + "/");
  // With '\n' as the delimiter and every buffered byte scanned, "one\ntw" then "o\nthree\n" give
  // three messages, each keeping its '\n'.
  client.TCPEndOfFrame = {'\n'};
  client.TCPEndOfFrameScanBuffer = eofScanAllBytes;
  ASSERT_TRUE(client.Connect(kWait));
  client.WriteData(std::string_view("one\ntw"));
  client.WriteData(std::string_view("o\nthree\n"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(lock);
    return got.size() >= 3;
  }));
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(got, (std::vector<std::string>{"one\n", "two\n", "three\n"}));
  }
  client.SetActive(false);
}

TEST_F(WebSocketClientTest, StartAndStopRunOnTheirOwnThreads) {
  TzelWebSocketClient client;
  TRecorder rec(client);
  client.SetURL(NodeURL());
  // Start activates the client and returns, and ThreadStart is expected to be true afterwards.
  // Stop ends the session; Connect then starts a second one on the same component.
  client.Start();
  EXPECT_TRUE(client.ThreadStart());
  ASSERT_TRUE(WaitFor([&] { return rec.Count("connect") == 1; }));
  client.Stop();
  ASSERT_TRUE(WaitFor([&] { return rec.Count("disconnect") == 1; }));
  // A second session on the same component.
  ASSERT_TRUE(client.Connect(kWait));
  EXPECT_EQ(client.WriteAndWaitData("again", kWait), "again");
  client.SetActive(false);
  ASSERT_TRUE(WaitFor([&] { return rec.Count("disconnect") == 2; }));
}

TEST_F(WebSocketClientTest, SecureWebSocketWithTheTestCA) {
  TzelWebSocketClient client;
  TRecorder rec(client);
  // Connects by the name localhost rather than the IP address and checks the server's certificate
  // against the CA file named by TLS_CA.
  client.SetURL("wss://localhost:" + std::to_string(zelPeerPort("WS_ECHO_TLS_PORT")) + "/");
  client.TLSOptions.RootCertFile = zelPeerEnv("TLS_CA");
  ASSERT_TRUE(client.Connect(kWait)) << ::testing::PrintToString(rec.Names());
  EXPECT_EQ(client.WriteAndWaitData("over tls", kWait), "over tls");
  client.SetActive(false);
  ASSERT_TRUE(WaitFor([&] { return rec.Count("disconnect") == 1; }));
  EXPECT_EQ(rec.Count("exception"), 0);
}

}  // namespace
}  // namespace zel
