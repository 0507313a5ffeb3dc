// zelstomp against RabbitMQ's Web-STOMP (tools/peers.sh start_rabbitmq), plain
// and over TLS, with Debian's python STOMP client on the other side of each
// queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/zelPeers.h"
#include "tools/zelwsRun.h"

namespace zel::test {
namespace {

std::string Zelstomp() { return std::string(ZEL_BINARY_DIR) + "/tools/zelstomp"; }
std::string URL() { return "ws://127.0.0.1:" + std::to_string(zelPeerPort("RABBIT_WEB_STOMP_PORT")) + "/ws"; }
// Web-STOMP over TLS, the test CA's certificate for localhost.
std::string WssURL() {
  return "wss://localhost:" + std::to_string(zelPeerPort("RABBIT_WEB_STOMP_TLS_PORT")) + "/ws";
}
std::string PyClient() { return std::string(ZEL_SOURCE_DIR) + "/tests/peers/stomp_py_client.py"; }

std::string Queue(const char* aStem) {
  static const std::string run = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  static std::atomic<int> count{0};
  return "/queue/zelstomp-" + std::string(aStem) + "-" + run + "-" + std::to_string(++count);
}

TEST(Zelstomp, SendsToAnotherClient) {
  const std::string q = Queue("send");
  TRunResult r =
      RunProcess({Zelstomp(), "send", URL(), "-d", q, "-m", "one", "-H", "x-note:zel:a\\b"}, "", 60000);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "");
  r = RunProcess({Zelstomp(), "send", "-L", URL(), "-d", q, "-l", "--receipt"}, "two\nthree\n", 60000);
  ASSERT_EQ(r.Status, 0) << r.Err;
  const TRunResult py =
      RunProcess({PyClient(), zelPeerEnv("RABBIT_STOMP_PORT"), "receive", q, "3", "20"}, "", 60000);
  ASSERT_EQ(py.Status, 0) << py.Err;
  EXPECT_EQ(py.Out, "'one' 'zel:a\\\\b'\n'two' None\n'three' None\n");
}

TEST(Zelstomp, SubscribesToAnotherClientAndAcknowledges) {
  const std::string q = Queue("sub");
  for (const char* body : {"first", "second\nline"}) {
    const TRunResult py =
        RunProcess({PyClient(), zelPeerEnv("RABBIT_STOMP_PORT"), "send", q, body}, "", 60000);
    ASSERT_EQ(py.Status, 0) << py.Err;
  }
  TRunResult r = RunProcess({Zelstomp(), "sub", URL(), "-d", q, "-C", "2", "--ack", "client"}, "", 60000);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "first\nsecond\nline\n");
  // Both were acknowledged: a second subscriber sees only what comes next.
  ASSERT_EQ(RunProcess({Zelstomp(), "send", URL(), "-d", q, "-m", "third"}, "", 60000).Status, 0);
  r = RunProcess({Zelstomp(), "sub", URL(), "-d", q, "-C", "1", "-v"}, "", 60000);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("destination:" + q + "\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\nredelivered:false\n"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.substr(r.Out.size() - 6), "third\n") << r.Out;
}

TEST(Zelstomp, OverTLSWithTheTestCA) {
  const std::string q = Queue("tls");
  TRunResult r = RunProcess(
      {Zelstomp(), "send", "--cacert", zelPeerEnv("TLS_CA"), WssURL(), "-d", q, "-m", "secure"}, "", 60000);
  ASSERT_EQ(r.Status, 0) << r.Err;
  r = RunProcess({Zelstomp(), "sub", "--cacert", zelPeerEnv("TLS_CA"), WssURL(), "-d", q, "-C", "1"}, "",
                 60000);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "secure\n");
  // Without the test CA the broker's certificate does not verify.
  r = RunProcess({Zelstomp(), "send", WssURL(), "-d", q, "-m", "x"}, "", 60000);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(
      r.Err,
      "zelstomp: TLS handshake with localhost failed: certificate verify failed: self-signed certificate "
      "in certificate chain\n");
}

TEST(Zelstomp, FailuresGiveOneLineAndAStatus) {
  TRunResult r =
      RunProcess({Zelstomp(), "send", URL(), "-d", "/queue/x", "-m", "x", "--passcode", "wrong"}, "", 60000);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "zelstomp: ERROR from the broker: Bad CONNECT: Access refused for user 'guest'\n");
  // A destination RabbitMQ refuses (an /amq/queue/ that does not exist):
  // Web-STOMP ends the session, and a waiting sub counts that as lost.
  r = RunProcess({Zelstomp(), "sub", URL(), "-d", "/amq/queue/zelstomp-missing-queue"}, "", 60000);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err.rfind("zelstomp: ", 0), 0u) << r.Err;
  EXPECT_EQ(r.Err.find('\n'), r.Err.size() - 1) << "one line";
  r = RunProcess({Zelstomp(), "send", URL(), "-d", "/queue/x"}, "", 60000);
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Err, "zelstomp: send needs one of -m TEXT or -l\n");
}

}  // namespace
}  // namespace zel::test
