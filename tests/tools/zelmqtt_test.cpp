// zelmqtt: its command line, and the program against mosquitto on loopback,
// with mosquitto_pub / mosquitto_sub on the other side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/zelPeers.h"
#include "support/zelWaitUntil.h"
#include "tools/zelwsRun.h"
#include "zelmqtt/zelmqttArgs.h"

namespace zel {
namespace {

using zelmqtt::ParseArguments;

// One sub command line carrying nearly every mosquitto-style flag must parse without error, with
// each flag landing in its own field of Options.
TEST(ZelmqttArgs, ReadsTheMosquittoFlags) {
  const auto r = ParseArguments({"sub",
                                 "-L",
                                 "wss://localhost:9/mqtt",
                                 "-t",
                                 "a/#",
                                 "-t",
                                 "b",
                                 "-q",
                                 "2",
                                 "-C",
                                 "3",
                                 "-v",
                                 "-c",
                                 "-V",
                                 "5",
                                 "-i",
                                 "me",
                                 "-u",
                                 "user",
                                 "-P",
                                 "pw",
                                 "-k",
                                 "15",
                                 "--will-topic",
                                 "w",
                                 "--will-payload",
                                 "bye",
                                 "--will-qos",
                                 "1",
                                 "--will-retain",
                                 "-D",
                                 "subscribe",
                                 "subscription-identifier",
                                 "9",
                                 "-D",
                                 "connect",
                                 "user-property",
                                 "n",
                                 "v",
                                 "--insecure",
                                 "--proxy",
                                 "http://127.0.0.1:3128",
                                 "-d"});
  // ASSERT rather than EXPECT: after a parse error the Options checked below would mean nothing.
  ASSERT_EQ(r.Error, "");
  const auto& o = r.Options;
  EXPECT_EQ(o.Command, zelmqtt::TCommand::Sub);
  EXPECT_EQ(o.Topics, (std::vector<std::string>{"a/#", "b"}));
  EXPECT_EQ(o.QoS, 2);
  EXPECT_EQ(o.Count, 3u);
  // The five flags that take no argument (-v, -c, --insecure, -d, --will-retain) are checked
  // together, so any one of them false fails this line.
  EXPECT_TRUE(o.PrintTopic && o.KeepSession && o.Insecure && o.Debug && o.WillRetain);
  EXPECT_EQ(o.Version, 5);
  EXPECT_EQ(o.ClientId, "me");
  EXPECT_EQ(o.KeepAlive, 15u);
  EXPECT_EQ(o.WillQoS, 1);
  // The two -D flags give two entries, kept in command-line order: index 0 is the subscribe
  // property and index 1 the connect user-property.
  ASSERT_EQ(o.Properties.size(), 2u);
  // A user-property carries a name and a value, held in Value and Value2; joining them with "="
  // compares both at once.
  EXPECT_EQ(o.Properties[1].Value + "=" + o.Properties[1].Value2, "n=v");
  // Giving --proxy with a URL is enough to turn the proxy on.
  EXPECT_TRUE(o.Proxy.Enabled);
  EXPECT_FALSE(o.Verbose);  // -v of sub prints topics; it is not the connection's verbosity

  const auto pub = ParseArguments({"pub", "-h", "127.0.0.1", "-p", "1884", "-t", "t", "-m", "x", "-r"});
  ASSERT_EQ(pub.Error, "");
  EXPECT_EQ(pub.Options.URL, "mqtt://127.0.0.1:1884");
  EXPECT_EQ(zelmqtt::ClientURL(pub.Options.URL), "tcp://127.0.0.1:1884");
  EXPECT_EQ(zelmqtt::ClientURL("mqtts://h:1"), "tcps://h:1");
  EXPECT_EQ(zelmqtt::ClientURL("ws://h:1/mqtt"), "ws://h:1/mqtt");
}

// Each of these command lines must be refused. Only a non-empty Error is required, not its text.
// The empty vector has no command, "publish" is not a command name, and the receive-maximum case
// is refused even with -V 5.
TEST(ZelmqttArgs, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"publish", "-L", "ws://h/", "-t", "t", "-m", "x"},
      {"pub", "-t", "t", "-m", "x"},                               // no broker
      {"pub", "-L", "http://h/", "-t", "t", "-m", "x"},            // scheme
      {"pub", "-L", "ws://h/", "-m", "x"},                         // no topic
      {"pub", "-L", "ws://h/", "-t", "t"},                         // no payload
      {"pub", "-L", "ws://h/", "-t", "t", "-m", "x", "-n"},        // two payloads
      {"pub", "-L", "ws://h/", "-t", "t", "-m", "x", "-q", "3"},   // QoS
      {"pub", "-L", "ws://h/", "-t", "t", "-m", "x", "-V", "4"},   // version
      {"pub", "-L", "ws://h/", "-t", "t", "-m", "x", "-P", "pw"},  // password without user
      {"pub", "-L", "ws://h/", "-t", "t", "-m", "x", "-D", "publish", "content-type",
       "a"},  // -D without -V 5
      {"pub", "-L", "ws://h/", "-t", "t", "-m", "x", "-V", "5", "-D", "publish", "receive-maximum", "1"},
      {"sub", "-L", "ws://h/", "-t", "t", "-m", "x"},          // -m is pub's
      {"sub", "-L", "ws://h/", "-t", "t", "--will-qos", "1"},  // will without topic
      {"sub", "-L", "ws://h/", "-t", "t", "--bogus"},
  };
  // PrintToString puts the refused vector into the failure message, so a case that wrongly parses
  // can be identified.
  for (const auto& c : cases) EXPECT_NE(ParseArguments(c).Error, "") << ::testing::PrintToString(c);
}

// --- against mosquitto ---

std::string ZelmqttPath() {
  // The program must be built in the directory given by ZEL_BINARY_DIR and be executable.
  // Otherwise the helper throws with a message naming the path.
  const std::string path = std::string(ZEL_BINARY_DIR) + "/tools/zelmqtt";
  if (::access(path.c_str(), X_OK) != 0) throw std::runtime_error(path + " is missing: build zelmqtt");
  return path;
}

std::string Ws() { return "ws://127.0.0.1:" + std::to_string(zelPeerPort("MOSQ_WS_PORT")) + "/mqtt"; }
std::string Wss() { return "wss://localhost:" + std::to_string(zelPeerPort("MOSQ_WSS_PORT")) + "/mqtt"; }
// Only the bare port number is returned, because it is passed to -p of mosquitto_pub and
// mosquitto_sub.
std::string Tcp() { return std::to_string(zelPeerPort("MOSQ_PORT")); }

// Topics carry the current test's name, so QoS 1 in PubReachesMosquittoSubAtEveryQoS gives
// "zelmqtt/PubReachesMosquittoSubAtEveryQoS/1". Each test's messages stay apart from the others'.
std::string Topic(const std::string& aLeaf) {
  return "zelmqtt/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
         aLeaf;
}

// Puts the program's path in front of the arguments and feeds aInput to standard input, with 60000
// as the run's limit.
test::TRunResult Zelmqtt(std::vector<std::string> aArgs, const std::string& aInput = {}) {
  aArgs.insert(aArgs.begin(), ZelmqttPath());
  return test::RunProcess(aArgs, aInput, 60000);
}

// Reads the whole file as bytes. A file that does not exist yet reads as an empty string, which
// the SUBACK waits treat as not ready.
std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// mosquitto_sub over TCP in the background, subscribed when constructed.
class TMosquittoSub {
 public:
  // The log name carries the process id. stdbuf -oL line-buffers mosquitto_sub so the log grows as
  // messages arrive. Under -d it logs protocol traffic, -C makes it exit after aCount messages,
  // and -W 30 makes it exit after 30 seconds.
  TMosquittoSub(const std::string& aTopic, int aQoS, int aCount)
      : FLog(std::string(ZEL_BINARY_DIR) + "/zelmqtt_test_sub_" + std::to_string(::getpid()) + ".log") {
    FPid = test::StartBackground(
        {"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", Tcp(), "-q",
         std::to_string(aQoS), "-t", aTopic, "-C", std::to_string(aCount), "-W", "30", "-v", "-d"},
        FLog);
    // Publishing only after "received SUBACK" appears means no message can arrive before the
    // subscription exists.
    EXPECT_TRUE(test::WaitUntil([&] { return ReadFile(FLog).find("received SUBACK") != std::string::npos; }));
  }
  // Stops the subscriber, which has normally exited already after its -C count. Lines from -d
  // starting "Client " or "Subscribed" are dropped, leaving the "topic payload" lines that -v
  // prints, and then the log is removed.
  std::vector<std::string> Finish() {
    test::StopBackground(FPid, 30000);
    std::vector<std::string> out;
    for (const std::string& l : test::Lines(ReadFile(FLog)))
      if (l.rfind("Client ", 0) != 0 && l.rfind("Subscribed", 0) != 0) out.push_back(l);
    ::unlink(FLog.c_str());
    return out;
  }

 private:
  std::string FLog;
  // Stays -1 until StartBackground has returned a process.
  pid_t FPid = -1;
};

TEST(Zelmqtt, PubReachesMosquittoSubAtEveryQoS) {
  for (int qos = 0; qos <= 2; ++qos) {
    const std::string topic = Topic(std::to_string(qos));
    TMosquittoSub sub(topic, qos, 3);
    auto r = Zelmqtt({"pub", "-L", Ws(), "-t", topic, "-q", std::to_string(qos), "-m", "one"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    // A successful publish writes nothing to standard error.
    EXPECT_EQ(r.Err, "");
    // -l: each line of standard input is one message; TLS with the test CA.
    r = Zelmqtt({"pub", "-L", Wss(), "--cafile", zelPeerEnv("TLS_CA"), "-V", "5", "-t", topic, "-q",
                 std::to_string(qos), "-l"},
                "two\nthree\n");
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(sub.Finish(), (std::vector<std::string>{topic + " one", topic + " two", topic + " three"}));
  }
}

// zelmqtt sub runs through sh so that its standard error goes to its own file. The SUBACK line
// printed under -d lands there, while the output file holds only messages. mosquitto_pub then
// sends one text message at each QoS and a fourth from a binary file, and -C 4 lets zelmqtt stop
// after those four.
TEST(Zelmqtt, SubPrintsWhatMosquittoPubSendsExactly) {
  const std::string topic = Topic("in");
  const std::string log = std::string(ZEL_BINARY_DIR) + "/zelmqtt_test_out_" + std::to_string(::getpid());
  const std::string err = log + ".err";
  // The program's standard output and error go to separate files.
  const pid_t pid = test::StartBackground({"/bin/sh", "-c",
                                           "exec '" + ZelmqttPath() + "' sub -L '" + Ws() + "' -t '" + topic +
                                               "' -q 2 -v -C 4 -d 2>'" + err + "'"},
                                          log);
  ASSERT_TRUE(test::WaitUntil([&] { return ReadFile(err).find("received SUBACK") != std::string::npos; }));
  // The explicit length 4 keeps the embedded NUL byte and the bytes after it, which the plain
  // literal would cut off.
  const std::string binary = std::string("b\0\xff\n", 4);
  const std::string file = log + ".bin";
  std::ofstream(file, std::ios::binary) << binary;
  for (int qos = 0; qos <= 2; ++qos)
    test::RunProcess({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", Tcp(), "-q", std::to_string(qos),
                      "-t", topic, "-m", "m" + std::to_string(qos)},
                     {}, 30000);
  test::RunProcess(
      {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", Tcp(), "-q", "1", "-t", topic, "-f", file}, {},
      30000);
  // The status must be 0, and on failure the error file is shown.
  EXPECT_EQ(test::StopBackground(pid, 30000), 0) << ReadFile(err);
  // Each message prints as topic, a space, the payload and a newline, with the payload's bytes
  // untouched. The binary message keeps its NUL, its 0xff and its own newline ahead of the added
  // one.
  EXPECT_EQ(ReadFile(log), topic + " m0\n" + topic + " m1\n" + topic + " m2\n" + topic + " " + binary + "\n");
  ::unlink(log.c_str());
  ::unlink(err.c_str());
  ::unlink(file.c_str());
}

TEST(Zelmqtt, FailuresGiveOneLineAndANonZeroExit) {
  const std::string auth = "ws://127.0.0.1:" + std::to_string(zelPeerPort("MOSQ_WS_AUTH_PORT")) + "/mqtt";
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Err;
  };
  // The third case publishes at QoS 1 under a topic starting "refused/", and the expected line
  // shows that the publish is not acknowledged. The wss case gives no text, so only its status and
  // its single line are checked.
  const TCase cases[] = {
      {{"pub", "-L", auth, "-u", zelPeerEnv("MQTT_USER"), "-P", "wrong", "-t", "t", "-m", "x"},
       5,
       "zelmqtt: Connection error: Connection Refused, not authorized\n"},
      {{"sub", "-L", auth, "-V", "5", "-t", "t"}, 135, "zelmqtt: Connection error: Not authorized\n"},
      {{"pub", "-L", "mqtt://127.0.0.1:" + Tcp(), "-V", "5", "-q", "1", "-t", "refused/" + Topic("x"), "-m",
        "x"},
       1,
       "zelmqtt: message not acknowledged\n"},
      {{"pub", "-L", Wss(), "-t", "t", "-m", "x"}, 1, ""},  // the test CA is not trusted by default
      {{"pub", "-t", "t", "-m", "x"},
       2,
       "zelmqtt: no broker: give -L URL (ws://, wss://, mqtt://) or -h/-p\n"},
  };
  for (const auto& c : cases) {
    const auto r = Zelmqtt(c.Args);
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    EXPECT_EQ(test::Lines(r.Err).size(), 1u) << r.Err;
    // An empty expected text skips the exact comparison.
    if (!c.Err.empty()) {
      EXPECT_EQ(r.Err, c.Err);
    }
    EXPECT_EQ(r.Out, "");
  }
  // The right password works.
  const auto ok = Zelmqtt({"pub", "-L", auth, "-u", zelPeerEnv("MQTT_USER"), "-P", zelPeerEnv("MQTT_PASS"),
                           "-t", Topic("ok"), "-q", "2", "-m", "x"});
  EXPECT_EQ(ok.Status, 0) << ok.Err;
}

}  // namespace
}  // namespace zel
