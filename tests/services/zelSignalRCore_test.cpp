// The SignalR Core hub client against the local hub server
// (tools/peers/signalr_server.js, started by tools/peers.sh start_signalr).
// The first test runs the official JavaScript client through the same
// scenarios against the same server, so the server is known to behave as a
// hub does for that client.
#include "zel/services/zelSignalRCore.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/zelMainThreadTest.h"
#include "support/zelPeers.h"
#include "zel/base/zelEncoding.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {
namespace {

// Time-out passed to InvokeAndWait by Call and by several tests that call InvokeAndWait
// themselves.
constexpr int kCallTimeout = 10000;

// Port of the local hub, read through the peers support under the SIGNALR_PORT name; the TLS test
// connects to the port after it.
std::uint16_t HubPort() { return zelPeerPort("SIGNALR_PORT"); }

// A client with the hub component attached; records the component's events
// and the threads they ran on.
struct THub {
  // Points the client at the local hub and installs a handler for each component event. Every
  // handler writes its event through Record, so a test can later read the order of events and the
  // threads they ran on. aHub is stored as given; the first session test shows that a name without
  // a leading slash works too.
  explicit THub(const std::string& aHub) {
    Client.Host = "127.0.0.1";
    Client.Port = HubPort();
    Api.SignalRCore.Hub = aHub;
    Api.SetClient(&Client);
    Api.OnSignalRCoreConnect = [this](TzelWS_API_SignalRCore&, const TSignalRCore_Connect& e) {
      Record("connect", e.ConnectionId);
    };
    Api.OnSignalRCoreError = [this](TzelWS_API_SignalRCore&, const TSignalRCore_Error& e) {
      Record("error", e.Error);
    };
    // The recorded text is target, arguments JSON and invocation id joined by spaces. A one-way
    // call has an empty id, which leaves a trailing space, as in "Notify [\"hello\"] ". The event
    // is then passed on to OnInvocation when a test has set one.
    Api.OnSignalRCoreInvocation = [this](TzelWS_API_SignalRCore& aApi, const TSignalRCore_Invocation& e) {
      Record("invocation", e.Target + " " + e.Arguments + " " + e.InvocationId);
      if (OnInvocation) OnInvocation(aApi, e);
    };
    Api.OnSignalRCoreStreamItem = [this](TzelWS_API_SignalRCore&, const TSignalRCore_StreamItem& e,
                                         bool& aCancel) {
      Record("item", e.InvocationId + " " + e.ItemJSON);
      // Asks for a cancel once the total number of items recorded by this hub, across all of its
      // streams, reaches CancelAtItem; zero turns it off. Example: with CancelAtItem 5 and three
      // items already recorded from an earlier stream, the cancel comes at the second item of the
      // next stream.
      aCancel = CancelAtItem > 0 && Count("item") >= CancelAtItem;
    };
    Api.OnSignalRCoreCompletion = [this](TzelWS_API_SignalRCore&, const TSignalRCore_Completion& e) {
      // Id, result JSON and error joined by spaces; an empty error leaves a trailing space, as in
      // "free-1 3 ".
      Record("completion", e.InvocationId + " " + e.ResultJSON + " " + e.Error);
    };
    Api.OnSignalRCoreKeepAlive = [this](TzelWS_API_SignalRCore&) { Record("ping", ""); };
    Api.OnSignalRCoreClose = [this](TzelWS_API_SignalRCore&, const TSignalRCore_Close& e) {
      Record("close", e.Error);
    };
    Api.OnSignalRCoreDisconnect = [this](TzelWS_API_SignalRCore&, int aCode, const std::string&) {
      // The close code as decimal text, for example "1000" after the hub's close message.
      Record("disconnect", std::to_string(aCode));
    };
  }

  // Events and Threads are appended together under FLock, so entry i of each describes the same
  // event even when handlers run on different threads.
  void Record(const std::string& aKind, const std::string& aText) {
    std::lock_guard<std::mutex> guard(FLock);
    Events.push_back(aKind + ":" + aText);
    Threads.push_back(std::this_thread::get_id());
  }
  // Counts events whose text starts with the kind followed by a colon. Including the colon keeps a
  // kind from matching a longer kind name that begins with it.
  int Count(const std::string& aKind) {
    std::lock_guard<std::mutex> guard(FLock);
    int n = 0;
    for (const auto& e : Events) n += e.rfind(aKind + ":", 0) == 0;
    return n;
  }
  // Returns, in recorded order, the text after "kind:" of each event of that kind.
  std::vector<std::string> Of(const std::string& aKind) {
    std::lock_guard<std::mutex> guard(FLock);
    std::vector<std::string> out;
    for (const auto& e : Events)
      if (e.rfind(aKind + ":", 0) == 0) out.push_back(e.substr(aKind.size() + 1));
    return out;
  }
  // Returns a copy, so callers can iterate over it without holding the lock.
  std::vector<std::thread::id> EventThreads() {
    std::lock_guard<std::mutex> guard(FLock);
    return Threads;
  }
  // The result of a call as JSON text; fails the test on an error.
  std::string Call(const std::string& aTarget, const TzelSignalRArguments& aArgs = {}) {
    TSignalRCore_Completion c;
    // EXPECT rather than ASSERT, so the test goes on with whatever ResultJSON holds; the failure
    // message names the target and the hub's error.
    EXPECT_TRUE(Api.InvokeAndWait(aTarget, aArgs, kCallTimeout, c)) << aTarget << ": " << c.Error;
    return c.ResultJSON;
  }

  // Optional extra invocation handler that a test sets before connecting. It runs after the
  // invocation has been recorded and is given the component, so it can send a completion back.
  std::function<void(TzelWS_API_SignalRCore&, const TSignalRCore_Invocation&)> OnInvocation;
  int CancelAtItem = 0;
  std::vector<std::string> Events;
  std::vector<std::thread::id> Threads;
  // Guards Events and Threads, which are written from the event handlers and read by the test.
  std::mutex FLock;
  TzelWebSocketClient Client;
  TzelWS_API_SignalRCore Api;  // after the client: detaches first
};

class SignalRCoreTest : public TzelMainThreadTest {
 protected:
  // Activates the client and waits until a connect or an error event arrives. It succeeds only
  // with exactly one connect, so an error, or a wait that runs out, returns false.
  bool Connect(THub& aHub) {
    aHub.Client.SetActive(true);
    return WaitFor([&] { return aHub.Count("connect") + aHub.Count("error") > 0; }) &&
           aHub.Count("connect") == 1;
  }
  void Disconnect(THub& aHub) {
    // Takes the count before deactivating, so a disconnect left over from an earlier session
    // cannot satisfy the wait.
    const int before = aHub.Count("disconnect");
    aHub.Client.SetActive(false);
    EXPECT_TRUE(WaitFor([&] { return aHub.Count("disconnect") > before; }));
  }
};

// Runs the reference JavaScript checker under node, with NODE_PATH set to the modules installed
// under the peers directory. Standard error is merged into the pipe, so the output printed on
// failure includes the checker's errors.
TEST(SignalRCoreOfficialClient, PassesTheSameScenariosAgainstTheTestHub) {
  const std::string peers = zelPeersDir();
  const std::string command = "NODE_PATH='" + peers +
                              "/node/node_modules' node '" ZEL_SOURCE_DIR
                              "/tools/peers/signalr_check.js' --host 127.0.0.1 --port " +
                              std::to_string(HubPort()) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 512> buffer{};
  while (fgets(buffer.data(), static_cast<int>(buffer.size()), pipe)) output += buffer.data();
  // pclose returns the wait status; it is zero only when the shell exited with status zero.
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // Checks that the redirect scenario actually ran and passed, not only that the script exited
  // with status zero.
  EXPECT_NE(output.find("ok   a negotiation that redirects with a token"), std::string::npos) << output;
}

TEST_F(SignalRCoreTest, HandshakeRaisesConnectOnTheMainThreadWithTheNegotiatedIds) {
  THub hub("hub");  // the leading "/" is added
  ASSERT_TRUE(Connect(hub));
  // Version 1: the public id is not the one on the URL.
  const std::string id = hub.Api.ConnectionId();
  EXPECT_FALSE(id.empty());
  EXPECT_NE(hub.Api.ConnectionToken(), id);
  EXPECT_EQ(hub.Of("connect"), std::vector<std::string>{id});
  // The URL parameters are the hub path with its leading slash added, followed by the connection
  // token URL-encoded as id.
  EXPECT_EQ(hub.Client.Options.Parameters(), "/hub?id=" + EncodeURL(hub.Api.ConnectionToken()));
  EXPECT_EQ(hub.Call("ConnectionId"), "\"" + id + "\"");  // no arguments: an empty array is sent
  // Every event recorded so far ran on the test's own thread.
  for (auto thread : hub.EventThreads()) EXPECT_EQ(thread, std::this_thread::get_id());
  Disconnect(hub);
  // After the disconnect a new Negotiate still succeeds, and ConnectionId reads empty afterwards.
  EXPECT_TRUE(hub.Api.Negotiate());
  EXPECT_EQ(hub.Api.ConnectionId(), "");
}

// This hub answers the handshake with an error message: Connect returns false and the hub's text
// is the only error event.
TEST_F(SignalRCoreTest, HandshakeErrorReplyRaisesError) {
  THub hub("/badhandshake");
  EXPECT_FALSE(Connect(hub));
  EXPECT_EQ(hub.Of("error"), std::vector<std::string>{"Handshake refused by the test hub."});
}

// With a version 0 negotiation the token and the id are the same value, and the hub knows the
// connection by it.
TEST_F(SignalRCoreTest, VersionZeroNegotiationUsesTheConnectionIdOnTheURL) {
  THub hub("/v0hub");
  ASSERT_TRUE(Connect(hub));
  EXPECT_EQ(hub.Api.ConnectionToken(), hub.Api.ConnectionId());
  EXPECT_EQ(hub.Call("ConnectionId"), "\"" + hub.Api.ConnectionId() + "\"");
}

// Each case echoes one argument back. The result is the JSON text of the value, and prepared Json
// values come back unchanged.
TEST_F(SignalRCoreTest, InvokeAndWaitReturnsResultsOfEveryJSONType) {
  THub hub("/hub");
  ASSERT_TRUE(Connect(hub));
  const struct {
    TzelSignalRValue Arg;
    std::string ResultJSON;
  } cases[] = {
      {42, "42"},
      {-1.5, "-1.5"},
      {"text", "\"text\""},
      {true, "true"},
      {false, "false"},
      {nullptr, "null"},
      {TzelSignalRValue::Json(R"({"a":[1,2]})"), R"({"a":[1,2]})"},
      {TzelSignalRValue::Json(R"([1,"x",null])"), R"([1,"x",null])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ResultJSON);
    EXPECT_EQ(hub.Call("Echo", {c.Arg}), c.ResultJSON);
  }
  // Two numeric arguments, 2 and 3, give a bare 5.
  EXPECT_EQ(hub.Call("Add", {2, 3}), "5");
}

// A hub exception and an unknown method both end the call with false and the hub's text in
// c.Error; c is reused for the second call.
TEST_F(SignalRCoreTest, AnInvocationThatErrorsReturnsFalseWithTheHubsText) {
  THub hub("/hub");
  ASSERT_TRUE(Connect(hub));
  TSignalRCore_Completion c;
  EXPECT_FALSE(hub.Api.InvokeAndWait("Fail", {"It did not work"}, kCallTimeout, c));
  EXPECT_EQ(c.Error, "It did not work");
  EXPECT_FALSE(hub.Api.InvokeAndWait("NoSuchMethod", {}, kCallTimeout, c));
  EXPECT_EQ(c.Error, "Unknown hub method 'NoSuchMethod'");
}

TEST_F(SignalRCoreTest, TextArgumentsReachTheHubUnchanged) {
  THub hub("/hub");
  ASSERT_TRUE(Connect(hub));
  // Texts with quotes, backslashes, multi-byte UTF-8, and fragments that look like JSON, which
  // must still arrive as text.
  const std::vector<std::string> texts = {
      "say \"hi\"", "back\\slash", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\",\"x\":\"", "[1]",
      "{\"a\":1}",  "\\\""};
  // Each string becomes one text argument.
  TzelSignalRArguments args(texts.begin(), texts.end());
  // Builds the expected ArgsHex result: a JSON array with, for each argument, the hex of its bytes
  // as a string.
  std::string expected = "[";
  for (const auto& t : texts) {
    // A comma goes before every element except the first; once the size is above 1, something
    // already follows the bracket.
    if (expected.size() > 1) expected += ',';
    expected += "\"" +
                BytesToHex(TzelByteSpan(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()), true) +
                "\"";
  }
  expected += "]";
  // One hex text per argument: nothing was split off or merged.
  EXPECT_EQ(hub.Call("ArgsHex", args), expected);
}

TEST_F(SignalRCoreTest, TwoCallsInFlightAnsweredOutOfOrderEachGetTheirOwnCompletion) {
  THub hub("/hub");
  ASSERT_TRUE(Connect(hub));
  // The connection id makes the gate name unique to this connection.
  const std::string gate = "gate-" + hub.Api.ConnectionId();
  TSignalRCore_Completion gated;
  bool gatedOk = false;
  // The hub answers Open before Gate, whatever order they arrive in.
  std::thread other([&] {
    // Runs on a second thread, so Gate and Open are in flight at the same time; Gate's result is
    // its second argument.
    gatedOk = hub.Api.InvokeAndWait("Gate", {gate, "gated value"}, kCallTimeout, gated);
  });
  TSignalRCore_Completion opened;
  const bool openedOk = hub.Api.InvokeAndWait("Open", {gate}, kCallTimeout, opened);
  // Joined before the checks, so that gated and gatedOk have been written.
  other.join();
  EXPECT_TRUE(openedOk) << opened.Error;
  EXPECT_EQ(opened.ResultJSON, "\"opened\"");
  EXPECT_TRUE(gatedOk) << gated.Error;
  EXPECT_EQ(gated.ResultJSON, "\"gated value\"");
  // Each call carried its own invocation id.
  EXPECT_NE(gated.InvocationId, opened.InvocationId);
  EXPECT_EQ(hub.Count("completion"), 0);  // both were taken by their callers
}

TEST_F(SignalRCoreTest, CompletionsNobodyWaitsForAreEvents) {
  THub hub("/hub");
  ASSERT_TRUE(Connect(hub));
  // An explicit id and no waiter: the completion for "free-1" is raised as an event.
  hub.Api.Invoke("Add", {1, 2}, "free-1");
  ASSERT_TRUE(WaitFor([&] { return hub.Count("completion") == 1; }));
  // Id "free-1", result 3, empty error.
  EXPECT_EQ(hub.Of("completion"), std::vector<std::string>{"free-1 3 "});
}

TEST_F(SignalRCoreTest, InvokeAndWaitTimesOutAndCancelsOnTheHub) {
  THub hub("/hub");
  ASSERT_TRUE(Connect(hub));
  TSignalRCore_Completion c;
  // This gate is never opened, so only the time-out of 50 ends the wait. The call fails and
  // reports the id given as its last argument.
  EXPECT_FALSE(hub.Api.InvokeAndWait("Gate", {"never-" + hub.Api.ConnectionId(), 1}, 50, c, "late-1"));
  EXPECT_EQ(c.InvocationId, "late-1");
  EXPECT_EQ(c.Error, "Invocation has been cancelled, timeout has been exceeded.");
  // When the time-out ran out the client sent a cancel for "late-1", which the hub stored as the
  // last id it saw cancelled.
  EXPECT_EQ(hub.Call("LastCancel"), "\"late-1\"");
}

TEST_F(SignalRCoreTest, ServerToClientInvocationsOneWayAndWithAResult) {
  THub hub("/hub");
  // Answers only Double invocations that carry an id, that is, the ones that expect a result.
  // Arguments is JSON text such as "[21]": substr(1) drops the bracket, stoi reads 21, and 42 is
  // sent back.
  hub.OnInvocation = [](TzelWS_API_SignalRCore& aApi, const TSignalRCore_Invocation& e) {
    if (e.Target == "Double" && !e.InvocationId.empty())
      aApi.CompletionResult(e.InvocationId, 2 * std::stoi(e.Arguments.substr(1)));
  };
  ASSERT_TRUE(Connect(hub));
  // CallMe makes the hub send this client a one-way Notify invocation; the call itself returns
  // true.
  EXPECT_EQ(hub.Call("CallMe", {"Notify", "hello"}), "true");
  ASSERT_TRUE(WaitFor([&] { return hub.Count("invocation") == 1; }));
  // One-way, so the invocation id is empty.
  EXPECT_EQ(hub.Of("invocation"), std::vector<std::string>{R"(Notify ["hello"] )"});
  // The handler answers on the main thread while this call waits there.
  EXPECT_EQ(hub.Call("AskClient", {"Double", 21}), "42");
}

TEST_F(SignalRCoreTest, ServerStreamToItsEndAndOneCancelledFromTheItemHandler) {
  THub hub("/hub");
  ASSERT_TRUE(Connect(hub));
  TSignalRCore_Completion c;
  // A three-item stream, which completes before the call returns. The items are raised as events
  // and are waited for separately.
  ASSERT_TRUE(hub.Api.InvokeStreamAndWait("Counter", {3, 0}, kCallTimeout, c, "s-all"));
  ASSERT_TRUE(WaitFor([&] { return hub.Count("item") == 3; }));
  EXPECT_EQ(hub.Of("item"), (std::vector<std::string>{"s-all 0", "s-all 1", "s-all 2"}));

  hub.CancelAtItem = 5;  // counting the three above
  // A stream far longer than five items, so the handler's cancel ends it well before its end.
  hub.Api.InvokeStream("Counter", {100000, 2}, "s-cut");
  ASSERT_TRUE(WaitFor([&] { return hub.Count("item") >= 5; }));
  // The cancel went out from the handler: the hub has it before it answers.
  EXPECT_EQ(hub.Call("LastCancel"), "\"s-cut\"");
}

TEST_F(SignalRCoreTest, AClientToServerStreamOfItemsAndItsCompletion) {
  THub hub("/hub");
  ASSERT_TRUE(Connect(hub));
  // The last argument opens the client-to-server stream "up-1". Invocation "sum-1" completes only
  // after that stream has completed.
  hub.Api.Invoke("UploadSum", {}, "sum-1", {"up-1"});
  // The items are sent on the stream id, not on the invocation id.
  for (int i : {1, 2, 3, 4}) hub.Api.StreamItem("up-1", i);
  hub.Api.Completion("up-1");
  ASSERT_TRUE(WaitFor([&] { return hub.Count("completion") == 1; }));
  // 1 + 2 + 3 + 4 gives 10.
  EXPECT_EQ(hub.Of("completion"), std::vector<std::string>{"sum-1 10 "});
}

TEST_F(SignalRCoreTest, PingsBothWays) {
  THub hub("/hub");
  ASSERT_TRUE(Connect(hub));
  // PingMe makes the hub send a ping, which raises the keep-alive event once.
  EXPECT_EQ(hub.Call("PingMe"), "true");
  ASSERT_TRUE(WaitFor([&] { return hub.Count("ping") == 1; }));
  // Ping sends one ping and DoKeepAlive a second one, so the hub counts two.
  hub.Api.Ping();
  EXPECT_TRUE(hub.Api.DoKeepAlive());  // the heartbeat's hook sends a hub ping
  EXPECT_EQ(hub.Call("PingsReceived"), "2");
}

TEST_F(SignalRCoreTest, TheHubsCloseMessageWithAnError) {
  THub hub("/hub");
  ASSERT_TRUE(Connect(hub));
  // CloseMe makes the hub send a close message with this text and end the connection. The close
  // event carries the text and the disconnect carries code 1000.
  hub.Api.Invoke("CloseMe", {"Closed by the test hub"});
  ASSERT_TRUE(WaitFor([&] { return hub.Count("disconnect") == 1; }));
  EXPECT_EQ(hub.Of("close"), std::vector<std::string>{"Closed by the test hub"});
  EXPECT_EQ(hub.Of("disconnect"), std::vector<std::string>{"1000"});
  // Negotiating again still works after the hub has closed the connection.
  EXPECT_TRUE(hub.Api.Negotiate());
}

TEST_F(SignalRCoreTest, AWaitingCallEndsWhenTheConnectionCloses) {
  THub hub("/hub");
  ASSERT_TRUE(Connect(hub));
  TSignalRCore_Completion c;
  // The close is requested from another thread while this thread waits on a Gate that is never
  // opened.
  std::thread closer([&] { hub.Api.Invoke("CloseMe", {"bye"}); });
  // The time-out is far longer than the test runs, so the wait can only end because the connection
  // closed.
  EXPECT_FALSE(hub.Api.InvokeAndWait("Gate", {"closed-" + hub.Api.ConnectionId(), 1}, 60000, c));
  closer.join();
  EXPECT_EQ(c.Error, "Connection closed.");
  // Waits until the client itself is inactive before the next call.
  ASSERT_TRUE(WaitFor([&] { return !hub.Client.Active(); }));
  // Not connected: no wait for the time-out.
  EXPECT_FALSE(hub.Api.InvokeAndWait("Add", {1, 2}, 60000, c));
  EXPECT_EQ(c.Error, "Connection closed.");
}

TEST_F(SignalRCoreTest, TokenAcquisitionWrongCredentialsAndARefusedToken) {
  {
    THub hub("/authhub");
    // Username and password are used for the token step that runs before connecting.
    hub.Api.SignalRCore.Authentication.Enabled = true;
    hub.Api.SignalRCore.Authentication.Username = "zel";
    hub.Api.SignalRCore.Authentication.Password = "zelpass";
    ASSERT_TRUE(Connect(hub));
    EXPECT_EQ(hub.Call("WhoAmI"), "\"zel\"");
  }
  {
    THub hub("/authhub");
    hub.Api.SignalRCore.Authentication.Enabled = true;
    hub.Api.SignalRCore.Authentication.Username = "zel";
    hub.Api.SignalRCore.Authentication.Password = "wrong";
    // Wrong password: the token endpoint's JSON error body becomes the error text, and the client
    // is not left active.
    EXPECT_FALSE(Connect(hub));
    EXPECT_EQ(hub.Of("error"), std::vector<std::string>{R"({"error":"Invalid user name or password."})"});
    EXPECT_FALSE(hub.Client.Active());
  }
  {
    THub hub("/authhub");
    hub.Api.SignalRCore.Authentication.Enabled = true;
    // srcaSetToken sends the given token without the credentials step; the hub refuses it, and the
    // error text contains 401.
    hub.Api.SignalRCore.Authentication.Authentication = srcaSetToken;
    hub.Api.SignalRCore.Authentication.SetToken.Token = "not-a-token";
    EXPECT_FALSE(Connect(hub));
    ASSERT_EQ(hub.Count("error"), 1);
    EXPECT_NE(hub.Of("error")[0].find("401"), std::string::npos) << hub.Of("error")[0];
    EXPECT_FALSE(hub.Client.Active());
  }
}

TEST_F(SignalRCoreTest, ANegotiationRedirectIsFollowedWithItsToken) {
  // The negotiation reply redirects with a token. WhoAmI returning "zel" shows that the token was
  // used on the redirected connection.
  THub hub("/redirect");
  ASSERT_TRUE(Connect(hub));
  EXPECT_EQ(hub.Call("WhoAmI"), "\"zel\"");
}

TEST_F(SignalRCoreTest, OverTLSNegotiationTokenAndRedirectUseTheClientsTLSSettings) {
  // The same hub over TLS, one port up, with a certificate of the test CA.
  const auto tlsPort = static_cast<std::uint16_t>(HubPort() + 1);
  // The TLS listener must accept connections before the loop relies on it.
  ASSERT_TRUE(zelLoopbackAccepts(tlsPort));
  for (const std::string path : {"/hub", "/redirect"}) {
    SCOPED_TRACE(path);
    THub hub(path);
    hub.Client.Port = tlsPort;
    hub.Client.TLS = true;
    // Trusts the test CA named in the peers environment.
    hub.Client.TLSOptions.RootCertFile = zelPeerEnv("TLS_CA");
    ASSERT_TRUE(Connect(hub));
    EXPECT_EQ(hub.Call("Add", {20, 22}), "42");
    // TLS is still set after connecting: the client did not fall back to plain.
    EXPECT_TRUE(hub.Client.TLS);
  }
  // Without the CA the negotiation's certificate check fails.
  THub hub("/hub");
  hub.Client.Port = tlsPort;
  hub.Client.TLS = true;
  // Without RootCertFile the certificate check fails and exactly one error event is recorded.
  EXPECT_FALSE(Connect(hub));
  EXPECT_EQ(hub.Count("error"), 1);
}

TEST_F(SignalRCoreTest, ReConnectUsesTheGivenIdWithoutNegotiating) {
  THub hub("/hub");
  ASSERT_TRUE(Connect(hub));
  const std::string id = hub.Api.ConnectionId();
  const std::string token = hub.Api.ConnectionToken();
  Disconnect(hub);
  // Connects again with the token of the first session and no negotiation.
  hub.Api.ReConnect(token);
  ASSERT_TRUE(WaitFor([&] { return hub.Count("connect") == 2; }));
  // The URL carries the given token.
  EXPECT_EQ(hub.Client.Options.Parameters(), "/hub?id=" + EncodeURL(token));
  // The hub knows the connection: a negotiation would have made a new one.
  EXPECT_EQ(hub.Call("ConnectionId"), "\"" + id + "\"");
}

}  // namespace
}  // namespace zel
