// zelsio: its command line, then the program against the socket.io server
// of tools/peers.sh (tools/peers/sio_server.js).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/zelPeers.h"
#include "support/zelWaitUntil.h"
#include "tools/zelwsRun.h"
#include "zel/core/zelWebSocketClient.h"
#include "zel/services/zelSocketIO.h"
#include "zelsio/zelsioArgs.h"

namespace zel {
namespace {

using zelsio::ParseArguments;
using zelsio::TCommand;

// The URL comes before the command. After the event name every word is kept as JSON text, "-5"
// included, and --ack takes no value, so the object after it is the third argument. The URL's path
// /admin becomes the namespace, and Engine.IO defaults to 4.
TEST(ZelsioArgs, ReadsBothCommands) {
  auto r = ParseArguments({"http://h:1/admin", "emit", "chat", R"("hi")", "-5", "--ack", R"({"a":[1]})"});
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.Options.Command, TCommand::Emit);
  EXPECT_EQ(r.Options.Event, "chat");
  EXPECT_EQ(r.Options.Arguments, (std::vector<std::string>{R"("hi")", "-5", R"({"a":[1]})"}));
  EXPECT_TRUE(r.Options.Ack);
  EXPECT_EQ(r.Options.Namespace, "/admin");  // from the URL's path
  EXPECT_EQ(r.Options.EngineIO, 4);

  // --namespace "chat" gains a leading slash, and options may come before the URL.
  r = ParseArguments({"--namespace", "chat", "--eio", "3", "ws://h:1", "listen", "a", "b", "-C", "3",
                      "--websocket-only", "-H", "X-A: 1"});
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.Options.Command, TCommand::Listen);
  EXPECT_EQ(r.Options.Events, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Options.Count, 3u);
  EXPECT_EQ(r.Options.Namespace, "/chat");
  EXPECT_EQ(r.Options.EngineIO, 3);
  EXPECT_TRUE(r.Options.WebSocketOnly);
  EXPECT_EQ(r.Options.Headers, std::vector<std::string>{"X-A: 1"});

  // listen without event names keeps an empty list, and a URL with no path gives the namespace
  // "/".
  r = ParseArguments({"https://h", "listen"});
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.Options.Namespace, "/");
  EXPECT_TRUE(r.Options.Events.empty());
}

// Each refused line gets exactly this message. "hello" is refused because every emit argument must
// be JSON, and --auth needs both a JSON object and Engine.IO 4.
TEST(ZelsioArgs, RefusesWithOneLine) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Error;
  };
  const std::vector<TCase> cases = {
      {{}, "no URL given (zelsio --help)"},
      {{"ftp://h", "listen"}, "'ftp://h' is not an http, https, ws or wss URL"},
      {{"http://h"}, "no command given: emit or listen (zelsio --help)"},
      {{"http://h", "send"}, "unknown command 'send': emit or listen"},
      {{"http://h", "emit"}, "emit needs an event name"},
      {{"http://h", "emit", "e", "hello"}, "argument 1 is not JSON: hello (quote a string: '\"text\"')"},
      {{"http://h", "emit", "e", "-n", "2"}, "option -n is for listen"},
      {{"http://h", "listen", "--ack"}, "option --ack is for emit"},
      {{"http://h", "listen", "--eio", "2"}, "option --eio takes 3 or 4"},
      {{"http://h", "listen", "--auth", "[1]"}, "option --auth needs a JSON object"},
      {{"http://h", "listen", "--eio", "3", "--auth", "{}"},
       "option --auth needs --eio 4 (with 3, put the token in the namespace's query)"},
      {{"http://h", "listen", "--bogus"}, "unknown option '--bogus'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseArguments(c.Args).Error, c.Error);
}

TEST(ZelsioArgs, ServerURLBecomesTheWebSocketEndpoint) {
  std::string path;
  EXPECT_EQ(zelsio::ServerURL("HTTP://h:3000/chat?x=1", path), "ws://h:3000/");
  EXPECT_EQ(path, "/chat");
  EXPECT_EQ(zelsio::ServerURL("https://[::1]:8443", path), "wss://[::1]:8443/");
  EXPECT_EQ(path, "");
  EXPECT_EQ(zelsio::ServerURL("wss://h/", path), "wss://h/");
  EXPECT_EQ(path, "/");
  EXPECT_EQ(zelsio::ServerURL("http:///x", path), "");
  EXPECT_EQ(zelsio::ServerURL("h:1", path), "");
}

std::string ZelsioPath() {
  const std::string path = std::string(ZEL_BINARY_DIR) + "/tools/zelsio";
  // The program must be built in the directory given by ZEL_BINARY_DIR and be executable, or this
  // throws with the path in the message.
  if (::access(path.c_str(), X_OK) != 0)
    throw std::runtime_error(path + " is missing: build the zelsio target");
  return path;
}

// The offset picks a port counted from SIO_PORT: the cases below use 1 with https and 3 for the
// session failure.
std::string Server(int aOffset = 0, const char* aScheme = "http") {
  return std::string(aScheme) + "://127.0.0.1:" + std::to_string(zelPeerPort("SIO_PORT") + aOffset);
}

// The limit given to every run in this file.
constexpr int kRunMs = 30000;

// Each emit case must exit 0 with nothing on standard error. With --ack it prints the
// acknowledgement as one JSON array line, and without --ack ("fire") it prints nothing. The cases
// cover Engine.IO 3, WebSocket only, --auth on /admin, a token in the namespace's query, TLS with
// the test CA and a custom header.
TEST(Zelsio, EmitsAndPrintsTheAcknowledgement) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Out;
  };
  const std::vector<TCase> cases = {
      {{Server(), "emit", "sum", "1", R"({"a":"b"})", "--ack"}, "[1,{\"a\":\"b\"}]\n"},
      {{Server(), "--eio", "3", "emit", "sum", R"("x")", "--ack"}, "[\"x\"]\n"},
      {{Server(), "--websocket-only", "emit", "sum", "--ack"}, "[]\n"},
      {{Server() + "/admin", "--auth", R"({"token":"secret"})", "emit", "who", R"("admin")", "--ack"},
       "[\"admin\"]\n"},
      {{Server(), "--eio", "3", "--namespace", "/admin?token=secret", "emit", "who", "-1", "--ack"},
       "[-1]\n"},
      {{Server(), "-H", "X-Zel-Tool: yes", "emit", "headers", "--ack"}, ""},
      {{Server(1, "https"), "--cacert", zelPeerEnv("TLS_CA"), "emit", "t", "true", "--ack"}, "[true]\n"},
      {{Server(), "emit", "fire", "null"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{ZelsioPath()};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const test::TRunResult r = test::RunProcess(args, "", kRunMs);
    // c.Args[1] is the first word after the URL, printed to tell the cases apart.
    EXPECT_EQ(r.Status, 0) << c.Args[1] << "\n" << r.Err;
    EXPECT_EQ(r.Err, "");
    // The headers case is found by its event name, second from last. Its output needs only to
    // contain the header as the server saw it, with the name in lower case.
    if (c.Args[c.Args.size() - 2] == "headers") {
      EXPECT_NE(r.Out.find(R"("x-zel-tool":"yes")"), std::string::npos) << r.Out;
    } else {
      EXPECT_EQ(r.Out, c.Out) << c.Args[1];
    }
  }
}

// Refused namespaces, an unreachable session and a server that leaves the namespace all exit 1
// with exactly one line and no output.
TEST(Zelsio, FailuresGiveOneLineAndStatusOne) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Err;
  };
  const std::vector<TCase> cases = {
      {{Server() + "/admin", "--auth", R"({"token":"bad"})", "emit", "x"},
       "zelsio: namespace /admin refused: Not authorized\n"},
      {{Server() + "/nope", "listen"}, "zelsio: namespace /nope refused: Invalid namespace\n"},
      {{Server(3), "emit", "x"}, "zelsio: Unable to Get Session Id from socket.io server\n"},
      {{Server(), "emit", "disconnect-me", "--ack"}, "zelsio: the server left namespace /\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{ZelsioPath()};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const test::TRunResult r = test::RunProcess(args, "", kRunMs);
    EXPECT_EQ(r.Status, 1) << c.Args[0];
    EXPECT_EQ(r.Err, c.Err);
    EXPECT_EQ(r.Out, "");
  }
  // "word" is not JSON, so this is a command-line error, and command-line errors exit 2 rather
  // than 1.
  const test::TRunResult bad = test::RunProcess({ZelsioPath(), Server(), "emit", "x", "word"}, "", kRunMs);
  EXPECT_EQ(bad.Status, 2);
}

// zelsio listen runs on its own thread because RunProcess blocks until the program exits. -n 2
// makes it exit after two broadcast events. The test's own client keeps broadcasting on /admin
// until that happens.
TEST(Zelsio, ListensForTheNamedEvents) {
  test::TRunResult result;
  std::atomic<bool> done{false};
  std::thread listener([&] {
    result = test::RunProcess({ZelsioPath(), Server() + "/admin", "--auth", R"({"token":"secret"})", "listen",
                               "broadcast", "-n", "2"},
                              "", kRunMs);
    done = true;
  });
  // A session of our own broadcasts on /admin (no other test broadcasts
  // there) until the listener has printed two events (it may join after
  // the first broadcasts).
  TzelWebSocketClient client;
  client.SetNotifyEvents(neNoSync);
  client.Host = "127.0.0.1";
  client.Port = zelPeerPort("SIO_PORT");
  TzelWSAPI_SocketIO sio;
  sio.SocketIO.SetNamespace("/admin");
  sio.SocketIO.Auth = R"({"token":"secret"})";
  std::atomic<bool> joined{false};
  // The connect callback only sets a flag, and the wait below holds the emitting back until the
  // namespace is joined.
  sio.OnSocketIOConnect = [&](TzelWS_API_SocketIO&, const std::string&, const std::string&) {
    joined = true;
  };
  sio.SetClient(&client);
  client.SetActive(true);
  ASSERT_TRUE(test::WaitUntil([&] { return joined.load(); }, kRunMs));
  // Each round emits an "other" event, which the listener must not print, and a "broadcast", then
  // waits up to 100 for the listener to finish. 300 rounds bound the loop even if the listener
  // never exits.
  for (int i = 0; i < 300 && !done; ++i) {
    sio.Emit("other", "[0]");
    sio.Emit("broadcast", R"(["b",{"n":1}])");
    test::WaitUntil([&] { return done.load(); }, 100);
  }
  // The thread must be joined before result is read, since the thread writes result.
  listener.join();
  client.SetActive(false);
  sio.SetClient(nullptr);
  EXPECT_EQ(result.Status, 0) << result.Err;
  // Each event prints as a JSON array of its name followed by its arguments, and the "other"
  // events are absent.
  EXPECT_EQ(result.Out, "[\"broadcast\",\"b\",{\"n\":1}]\n[\"broadcast\",\"b\",{\"n\":1}]\n");
}

}  // namespace
}  // namespace zel
