// The traffic log and the throttle, alone and on a live connection.
#include "zel/transport/zelIntercept.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/zelScriptedServer.h"
#include "support/zelWaitUntil.h"
#include "zel/transport/zelTCPConnection.h"

namespace zel {
namespace {

using test::WaitUntil;
using TClock = std::chrono::steady_clock;

std::string TempLogPath(const std::string& aName) {
  std::string path = ::testing::TempDir() + "zel_" + aName + "_" + std::to_string(::getpid()) + ".log";
  ::unlink(path.c_str());
  return path;
}

std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::uint8_t* Bytes(const std::string& aText) {
  return reinterpret_cast<const std::uint8_t*>(aText.data());
}

// "Sent 2026-12-12 22:50:01.123: " as a pattern.
const std::string kTime = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

TEST(TzelIdLogFileClient, WritesLineFormatsToAnOwnerOnlyFile) {
  const std::string path = TempLogPath("formats");
  TzelIdLogFileClient log;
  log.SetFileName(path);
  log.SetActive(true);
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);

  log.Connect();
  log.Send(Bytes("ping\x01\xff"), 6);
  log.Receive(Bytes("pong"), 4);
  log.Disconnect();
  log.SetActive(false);
  log.Send(Bytes("after"), 5);  // inactive: not logged

  const std::string text = ReadFile(path);
  const std::regex expected(
      "Stat Connected\\.\r\n"
      "Sent " +
      kTime +
      ": ping\x01\xff\r\n"
      "Recv " +
      kTime +
      ": pong\r\n"
      "Stat Disconnected\\.\r\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;

  // Appends on the next activation.
  log.SetActive(true);
  log.LogStatus("again");
  log.SetActive(false);
  EXPECT_NE(std::string::npos, ReadFile(path).find("Stat again\r\n"));
  ::unlink(path.c_str());
}

TEST(TzelIdLogFileClient, NeverWritesCredentialsEvenWhenAHeaderIsSplitAcrossWrites) {
  const std::string request =
      "GET /chat HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "authorization: Basic c2VjcmV0LXVzZXI6cGFzcw==\r\n"
      "Proxy-Authorization: Bearer tok3n-s3cret\r\n"
      "X-Note: Authorization: fine\r\n"
      "\r\n";
  for (std::size_t split = 0; split <= request.size(); ++split) {
    const std::string path = TempLogPath("mask");
    TzelIdLogFileClient log;
    log.SetFileName(path);
    log.SetActive(true);
    log.Send(Bytes(request), split);
    log.Send(Bytes(request) + split, request.size() - split);
    log.SetActive(false);
    const std::string text = ReadFile(path);
    ::unlink(path.c_str());
    ASSERT_EQ(std::string::npos, text.find("c2VjcmV0")) << "split " << split << ":\n" << text;
    ASSERT_EQ(std::string::npos, text.find("tok3n")) << "split " << split << ":\n" << text;
    if (split == request.size()) {  // one buffer: the exact masked lines
      EXPECT_NE(std::string::npos, text.find("\r\nauthorization: ********\r\n")) << text;
      EXPECT_NE(std::string::npos, text.find("\r\nProxy-Authorization: ********\r\n")) << text;
      EXPECT_NE(std::string::npos, text.find("X-Note: Authorization: fine\r\n")) << text;
    }
  }
}

TEST(TzelIdLogFileClient, AFileThatCannotBeOpenedFailsTheActivation) {
  TzelIdLogFileClient log;
  log.SetFileName(::testing::TempDir() + "no/such/dir/x.log");
  try {
    log.SetActive(true);
    FAIL() << "activation succeeded";
  } catch (const EzelException& e) {
    EXPECT_EQ(0, std::string(e.what()).rfind("Cannot open file \"", 0)) << e.what();
  }
  EXPECT_FALSE(log.Active());
}

TEST(TzelWSIntercepts, GetInterceptChainsThrottleAndLogAsConfigured) {
  const std::string path = TempLogPath("chain");
  struct TCase {
    bool Log, Throttle;
  };
  for (TCase c : {TCase{true, true}, TCase{true, false}, TCase{false, true}, TCase{false, false}}) {
    SCOPED_TRACE(std::string("log ") + (c.Log ? "on" : "off") + ", throttle " + (c.Throttle ? "on" : "off"));
    TzelWSIntercepts intercepts;
    TzelWSLogFile logOptions;
    logOptions.Enabled = c.Log;
    logOptions.FileName = path;
    logOptions.UnMaskFrames = false;
    TzelWSThrottle throttle;
    throttle.Enabled = c.Throttle;
    throttle.BitsPerSec = 1000;
    TzelIdConnectionIntercept* got = intercepts.GetIntercept(logOptions, throttle);
    if (c.Throttle) {
      ASSERT_EQ(intercepts.Throttle(), got);
      EXPECT_EQ(1000, intercepts.Throttle()->BitsPerSec());
      EXPECT_EQ(c.Log ? static_cast<TzelIdConnectionIntercept*>(intercepts.LogFile()) : nullptr,
                got->Intercept);
    } else if (c.Log) {
      ASSERT_EQ(intercepts.LogFile(), got);
      EXPECT_EQ(nullptr, got->Intercept);
    } else {
      EXPECT_EQ(nullptr, got);
    }
    if (c.Log) {
      EXPECT_TRUE(intercepts.LogFile()->Active());
      EXPECT_FALSE(intercepts.LogFile()->UnMaskFrames());
      // Switching the log off deactivates the kept object.
      logOptions.Enabled = false;
      intercepts.GetIntercept(logOptions, throttle);
      EXPECT_FALSE(intercepts.LogFile()->Active());
    }
  }
  ::unlink(path.c_str());
}

// A live connection with the log: the handshake-like raw line is logged raw
// (credentials masked), a bracketed frame is logged by LogFrame only.
TEST(TzelWSIdLogFileClient, UnMaskFramesLogsFramesByPayloadAndRawBytesOutsideBrackets) {
  for (bool unmask : {true, false}) {
    SCOPED_TRACE(unmask ? "UnMaskFrames" : "raw frames");
    const std::string path = TempLogPath("unmask");
    // No echo: only Sent lines.
    TzelScriptedServer server([](int s, int, TzelScriptedServer&) { TzelScriptedServer::Silence(s); });

    TzelWSIntercepts intercepts;
    TzelWSLogFile options;
    options.Enabled = true;
    options.FileName = path;
    options.UnMaskFrames = unmask;
    TzelIdTCPClient client;
    client.SetIntercept(intercepts.GetIntercept(options, TzelWSThrottle{}));
    client.Host = "127.0.0.1";
    client.Port = server.Port();
    client.Connect();
    TzelTCPConnection_Base conn;
    conn.DoInitialize(&client);

    const std::string secretLine = "Authorization: Basic dXNlcjpwYXNz";
    conn.WriteLine(secretLine);
    const std::string masked = "\x81\x85MASK" + std::string("%$?&\"");  // "hello" masked with a fake key
    const std::string payload = "hello";
    {
      TzelWriteBracket bracket(conn);
      conn.WriteBytes(masked.data(), masked.size());
      conn.LogFrame("text", false, Bytes(payload), payload.size());
      bracket.Commit();
    }
    {
      TzelWriteBracket bracket(conn);
      conn.WriteBytes(masked.data(), masked.size());
      conn.LogFrame("continuation", true, Bytes(payload), payload.size());
      bracket.Commit();
    }
    EXPECT_EQ(2 * masked.size(), conn.SendBytes());
    client.Disconnect();
    intercepts.GetIntercept(TzelWSLogFile{}, TzelWSThrottle{});  // closes the file

    const std::string text = ReadFile(path);
    ::unlink(path.c_str());
    EXPECT_EQ(std::string::npos, text.find("dXNlcjpwYXNz")) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("Sent " + kTime + ": Authorization: \\*{8}\r\n\r\n")))
        << text;
    const bool rawFrameLogged = text.find(masked) != std::string::npos;
    EXPECT_EQ(!unmask, rawFrameLogged) << text;
    EXPECT_EQ(unmask, std::regex_search(text, std::regex("Sent " + kTime + ": \\[text\\] hello\r\n")))
        << text;
    EXPECT_EQ(unmask, std::regex_search(text, std::regex("Sent " + kTime +
                                                         ": \\[fragmented\\] \\[continuation\\] hello\r\n")))
        << text;
    EXPECT_NE(std::string::npos, text.find("Stat Disconnected.\r\n"));
  }
}

TEST(TzelIdInterceptThrottler, LimitsEachDirectionAndADisconnectEndsItsSleep) {
  // The server answers the 1000 bytes it receives with 1000 of its own once
  // the test has slowed the throttle down.
  std::atomic<bool> answer{false};
  TzelScriptedServer server([&](int s, int, TzelScriptedServer& aServer) {
    if (TzelScriptedServer::ReadN(s, 1000).size() != 1000) return;
    aServer.Await([&] { return answer.load(); });
    TzelScriptedServer::SendAll(s, std::string(1000, 'a'));
    TzelScriptedServer::Silence(s);
  });
  // Behind the throttle: sees each buffer before the throttle sleeps on it.
  struct TSeen : TzelIdConnectionIntercept {
    std::atomic<std::size_t> Received{0};
    void Receive(const std::uint8_t*, std::size_t aLen) override { Received += aLen; }
  } seen;
  TzelIdInterceptThrottler throttler;
  throttler.SetBitsPerSec(8000);
  throttler.Intercept = &seen;
  TzelIdTCPClient client;
  client.SetIntercept(&throttler);
  client.OnRead = [&](TzelIdTCPClient& c) { c.InputBuffer().Consume(c.InputBufferSize()); };
  client.Host = "127.0.0.1";
  client.Port = server.Port();
  client.Connect();

  // 1000 bytes at 8000 bit/s: one second.
  const std::string data(1000, 'd');
  auto start = TClock::now();
  client.Write(data.data(), data.size());
  const auto sendMs = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
  EXPECT_GE(sendMs, 950);
  EXPECT_LT(sendMs, 10000);

  // At 1 bit/s the answer holds the read thread for more than two hours
  // (8 s a byte): a read thread that ends within the deadline below had its
  // sleep ended by the disconnect.
  throttler.SetBitsPerSec(1);
  answer = true;
  server.Wake();
  ASSERT_TRUE(WaitUntil([&] { return seen.Received.load() > 0; }));
  start = TClock::now();
  client.Disconnect();
  EXPECT_TRUE(client.TCPReadThread()->WaitFor(10000));
  EXPECT_LT(TClock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zel
