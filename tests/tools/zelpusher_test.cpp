// zelpusher: its command line, and the program against the loopback Pusher
// test server (events printed as JSON lines, a client event that another
// subscriber receives, the secret from a file, the authorisation endpoint,
// and the failures: one line on standard error and a non-zero exit status).
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/zelPusherPeer.h"
#include "support/zelWaitUntil.h"
#include "tools/zelwsRun.h"
#include "zelpusher/zelpusherArgs.h"

namespace zel {
namespace {

using nlohmann::json;
using test::PusherApp;
using zelpusher::ParseArguments;
using zelpusher::TCommand;

// The limit given to every wait, run and stop in this file, in the same unit as WaitUntil's.
constexpr int kWait = 20000;

std::string ZelpusherPath() {
  // The program must be built in the directory given by ZEL_BINARY_DIR and be executable, or this
  // throws with the path in the message.
  const std::string path = std::string(ZEL_BINARY_DIR) + "/tools/zelpusher";
  if (::access(path.c_str(), X_OK) != 0)
    throw std::runtime_error(path + " is missing: build the zelpusher target");
  return path;
}

// The test server's WebSocket URL on loopback, built from the port in PusherApp.
std::string HostURL() { return "ws://127.0.0.1:" + std::to_string(PusherApp().Port); }

// A file holding the application secret, removed at the end.
class TSecretFile {
 public:
  // mkstemp replaces XXXXXX with a unique name and creates the file. Only the name is needed, so
  // the descriptor is closed at once and the secret is written through a stream. The secret is
  // followed by a newline, which the tests that sign with this file depend on being ignored.
  explicit TSecretFile(const std::string& aSecret) {
    char name[] = "/tmp/zelpusher-secret-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    Path = name;
    std::ofstream(Path) << aSecret << "\n";
  }
  // Removal in the destructor also runs when an ASSERT returns from the test early.
  ~TSecretFile() { std::remove(Path.c_str()); }
  std::string Path;
};

TEST(ZelpusherArgs, CommandsAndOptions) {
  auto r = ParseArguments({"--key", "k", "--host", "ws://127.0.0.1:6001", "subscribe", "a", "private-b", "-e",
                           "x", "-e", "y", "-C", "3", "--cacert", "ca.pem"});
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.Options.Command, TCommand::Subscribe);
  EXPECT_EQ(r.Options.Host, "127.0.0.1:6001");
  EXPECT_FALSE(r.Options.TLS);
  EXPECT_EQ(r.Options.Channels, (std::vector<std::string>{"a", "private-b"}));
  EXPECT_EQ(r.Options.Events, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.Options.Count, 3u);
  EXPECT_EQ(r.Options.CACert, "ca.pem");

  // --cluster turns TLS on and --auth-url fills AuthEndpoint. The event "client-typing" is stored
  // as "typing", with the client- prefix stripped.
  r = ParseArguments({"--key", "k", "--cluster", "eu", "--auth-url", "https://a/auth", "trigger",
                      "presence-r", "client-typing", "{\"x\":1}"});
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.Options.Command, TCommand::Trigger);
  EXPECT_TRUE(r.Options.TLS);
  EXPECT_EQ(r.Options.AuthEndpoint, "https://a/auth");
  EXPECT_EQ(r.Options.Event, "typing");
  EXPECT_EQ(r.Options.Data, "{\"x\":1}");
  EXPECT_TRUE(
      ParseArguments({"--url-override=wss://[::1]:443/", "--key", "k", "subscribe", "a"}).Options.TLS);
}

// Each refused line must give exactly this message. The secret is never taken from the command
// line, a client event to channel "a" is refused for lacking a private- or presence- prefix, and
// "client-" alone leaves no event name.
TEST(ZelpusherArgs, RefusedCommandLines) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Error;
  };
  const std::vector<TCase> cases = {
      {{"subscribe", "a"}, "no application key given (--key KEY; zelpusher --help)"},
      {{"--key", "k"}, "no command given: subscribe or trigger (zelpusher --help)"},
      {{"--key", "k", "subscribe"}, "subscribe needs at least one channel"},
      {{"--key", "k", "trigger", "private-a", "e"}, "trigger needs CHANNEL EVENT DATA"},
      {{"--key", "k", "trigger", "a", "e", "d"}, "client events go to private- and presence- channels only"},
      {{"--key", "k", "trigger", "private-a", "client-", "d"}, "trigger needs an event name"},
      {{"--key", "k", "publish", "a"}, "unknown command 'publish': subscribe or trigger"},
      {{"--key", "k", "--secret", "s", "subscribe", "a"},
       "the secret is read from --secret-file FILE or PUSHER_SECRET, never from the command line"},
      {{"--key", "k", "--cluster", "eu", "--host", "ws://h", "subscribe", "a"},
       "give --cluster or --host, not both"},
      {{"--key", "k", "--host", "ws://h/app/x", "subscribe", "a"},
       "option --host takes a server's URL without a path: ws://h/app/x"},
      {{"--key", "k", "--host", "ws://u@h", "subscribe", "a"},
       "option --host needs ws[s]://host[:port]: ws://u@h"},
      {{"--key", "k", "-C", "2", "trigger", "private-a", "e", "d"}, "options -C and -e belong to subscribe"},
      {{"--key", "k", "--bogus", "subscribe", "a"}, "unknown option '--bogus'"},
  };
  for (const TCase& c : cases) {
    // Labels any failure in this iteration with the expected text.
    SCOPED_TRACE(c.Error);
    EXPECT_EQ(ParseArguments(c.Args).Error, c.Error);
  }
}

// A background subscriber keeps only events named "wanted" and stops after two (-C 2). Three
// events are posted: the "ignored" one must be filtered out, and the two "wanted" ones must each
// come out as one JSON object per line.
TEST(Zelpusher, SubscribePrintsEventsAsJSONLines) {
  const std::string channel = "tool-" + std::to_string(::getpid());
  const std::string log = "/tmp/zelpusher-sub-" + std::to_string(::getpid()) + ".log";
  const pid_t pid = test::StartBackground({ZelpusherPath(), "--key", PusherApp().Key, "--host", HostURL(),
                                           "subscribe", channel, "-e", "wanted", "-C", "2"},
                                          log);
  // Subscribed once the server counts it.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (const json& c : test::PusherServerConnections())
          if (c["channels"] == json::array({channel})) return true;
        return false;
      },
      kWait));
  // Quotes, a backslash and multi-byte UTF-8 exercise escaping: the printed line must parse back
  // to exactly this text.
  const std::string awkward = "say \"hi\" \\ caf\xC3\xA9 \xF0\x9F\x98\x80";
  test::PusherServerPost("/trigger", {{"channel", channel}, {"event", "ignored"}, {"data", "no"}});
  test::PusherServerPost("/trigger", {{"channel", channel}, {"event", "wanted"}, {"data", awkward}});
  // Data sent as a JSON object arrives as its serialised text, so the printed data is the string
  // {"n":2} and not an object.
  test::PusherServerPost("/trigger", {{"channel", channel}, {"event", "wanted"}, {"data", {{"n", 2}}}});
  EXPECT_EQ(test::StopBackground(pid, kWait), 0);
  std::ifstream in(log);
  std::vector<json> lines;
  // Every line must parse as JSON; a line that does not throws, which fails the test.
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  std::remove(log.c_str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (json{{"channel", channel}, {"event", "wanted"}, {"data", awkward}}));
  EXPECT_EQ(lines[1]["data"], "{\"n\":2}");
}

// The subscriber signs its private-channel subscription with the secret file. Two triggers follow,
// the first signed with the same file and the second authorised through the server's /auth
// endpoint. Their data must arrive unchanged, and the event "two" arrives as "client-two" because
// the prefix is added back when sending.
TEST(Zelpusher, TriggerReachesAnotherSubscriberSignedBySecretFileOrEndpoint) {
  const std::string room = "private-tool-" + std::to_string(::getpid());
  const std::string log = "/tmp/zelpusher-trig-" + std::to_string(::getpid()) + ".log";
  TSecretFile secret(PusherApp().Secret);
  const pid_t pid = test::StartBackground({ZelpusherPath(), "--key", PusherApp().Key, "--host", HostURL(),
                                           "--secret-file", secret.Path, "subscribe", room, "-C", "2"},
                                          log);
  // Triggers are sent only after the server lists a connection on the room, so neither event can
  // precede the subscription.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (const json& c : test::PusherServerConnections())
          if (c["channels"] == json::array({room})) return true;
        return false;
      },
      kWait));
  test::TRunResult r = test::RunProcess({ZelpusherPath(), "--key", PusherApp().Key, "--host", HostURL(),
                                         "--secret-file", secret.Path, "trigger", room, "client-one", "1"},
                                        "", kWait);
  EXPECT_EQ(r.Status, 0) << r.Err;
  r = test::RunProcess({ZelpusherPath(), "--key", PusherApp().Key, "--host", HostURL(), "--auth-endpoint",
                        PusherApp().Base() + "/auth", "trigger", room, "two", "{\"x\":\"\\\"\"}"},
                       "", kWait);
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(test::StopBackground(pid, kWait), 0);
  std::ifstream in(log);
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  std::remove(log.c_str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (json{{"channel", room}, {"event", "client-one"}, {"data", "1"}}));
  EXPECT_EQ(lines[1], (json{{"channel", room}, {"event", "client-two"}, {"data", "{\"x\":\"\\\"\"}"}}));
}

// Each failure gives one line on standard error and nothing on standard output. An unknown key
// gives the server's error 4001, and a refusal from the /auth endpoint carries its HTTP status
// line and body into the message. A secret file that cannot be read is named in its own message.
TEST(Zelpusher, FailuresGiveOneLineAndANonZeroStatus) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Line;
  };
  const std::string key = PusherApp().Key;
  const std::vector<TCase> cases = {
      {{"--key", "no-such-key", "--host", HostURL(), "subscribe", "a"},
       "zelpusher: pusher error 4001: Could not find app by key no-such-key\n"},
      {{"--key", key, "--host", HostURL(), "--auth-endpoint", PusherApp().Base() + "/auth", "subscribe",
        "private-forbidden"},
       "zelpusher: subscription to private-forbidden refused: Pusher auth request failed: HTTP/1.1 403 "
       "Forbidden. {\"error\":\"forbidden\"}\n"},
      {{"--key", key, "--host", HostURL(), "--secret-file", "/nonexistent/secret", "subscribe", "private-a"},
       "zelpusher: cannot read the secret from /nonexistent/secret\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    std::vector<std::string> args{ZelpusherPath()};
    // The program's path goes first, followed by the case's arguments.
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const test::TRunResult r = test::RunProcess(args, "", kWait);
    EXPECT_EQ(r.Err, c.Line);
    EXPECT_EQ(r.Out, "");
    EXPECT_NE(r.Status, 0);
  }
  // Without the secret the server refuses the signature.
  TSecretFile wrong("not-the-secret");
  const test::TRunResult r =
      test::RunProcess({ZelpusherPath(), "--key", key, "--host", HostURL(), "--secret-file", wrong.Path, "-W",
                        "20", "subscribe", "private-a"},
                       "", kWait);
  EXPECT_EQ(r.Status, 1);
  // rfind from position 0 returns 0 only when the text starts with the given prefix.
  EXPECT_EQ(r.Err.rfind("zelpusher: pusher error 4009: Invalid signature", 0), 0u) << r.Err;
}

}  // namespace
}  // namespace zel
