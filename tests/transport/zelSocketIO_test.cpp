// The socket primitives against real loopback sockets.
#include "zel/transport/zelSocketIO.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/zelLoopback.h"
#include "support/zelScriptedServer.h"

namespace zel {
namespace {

using namespace std::chrono;

// A listening loopback socket whose connections the test accepts itself.
using TListener = TzelScriptedServer;

// Used where a connect must be refused, so the port it returns is expected to have nothing
// listening on it.
std::uint16_t FreePort() { return zelFreeLoopbackPort(); }

TEST(TzelSocketIO, ConnectsOverIPv4AndIPv6AndExchangesBytes) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    // A null script leaves accepting to the test, and IPv6 selects a ::1 listener.
    TListener l(nullptr, {.IPv6 = v6});
    int c = zelConnectTCP(v6 ? "::1" : "127.0.0.1", l.Port(), v6 ? Id_IPv6 : Id_IPv4, 10000);
    int s = l.Accept();
    ASSERT_GE(s, 0);
    // The connected socket is expected to be non-blocking and close-on-exec from the start.
    EXPECT_TRUE(::fcntl(c, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(c, F_GETFD) & FD_CLOEXEC);

    // Larger than the socket buffers, so zelSendAll has to wait for drain.
    std::vector<std::uint8_t> out(8 << 20);
    // Multiplying by 7 and truncating to a byte gives a repeating pattern, so a dropped or
    // reordered chunk shows up in the comparison.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> in;
    // The reader runs on its own thread because zelSendAll blocks until every byte is gone.
    // Without a concurrent reader, the send would stall and hit its 10 s time-out.
    std::thread reader([&] {
      std::uint8_t buf[65536];
      while (in.size() < out.size()) {
        ssize_t n = ::recv(s, buf, sizeof(buf), 0);
        // Stops on a close or an error, so join cannot hang if fewer bytes arrive than were sent.
        if (n <= 0) break;
        in.insert(in.end(), buf, buf + n);
      }
    });
    zelSendAll(c, out.data(), out.size(), 10000);
    reader.join();
    EXPECT_EQ(in, out);

    ASSERT_EQ(3, ::send(s, "abc", 3, 0));
    char buf[8];
    // zelRecvSome returns what is available, here 3 of the 8 bytes the buffer could take.
    EXPECT_EQ(3u, zelRecvSome(c, buf, sizeof(buf), 10000));
    EXPECT_EQ(0, std::memcmp(buf, "abc", 3));
    ::close(s);
    // After the peer's orderly close, zelRecvSome throws EzelConnClosedGracefully instead of
    // returning 0.
    EXPECT_THROW(zelRecvSome(c, buf, sizeof(buf), 10000), EzelConnClosedGracefully);
    zelCloseSocket(c);
  }
}

// Id_IPvAny takes the family of a literal: ::1 connects over IPv6 and
// 127.0.0.1 over IPv4 (Id_IPv4, the default, cannot resolve ::1).
TEST(TzelSocketIO, EitherFamilyFollowsTheLiteral) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    TListener l(nullptr, {.IPv6 = v6});
    int c = zelConnectTCP(v6 ? "::1" : "127.0.0.1", l.Port(), Id_IPvAny, 10000);
    int s = l.Accept();
    ASSERT_GE(s, 0);
    // The peer address shows which family the connect actually used.
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    ASSERT_EQ(0, ::getpeername(c, reinterpret_cast<sockaddr*>(&peer), &len));
    EXPECT_EQ(v6 ? AF_INET6 : AF_INET, peer.ss_family);
    ::close(s);
    zelCloseSocket(c);
  }
  try {
    zelConnectTCP("::1", FreePort(), Id_IPv4, 10000);
    FAIL() << "resolved ::1 as IPv4";
  } catch (const EzelSocketError& e) {
    // A position of 0 requires the message to begin with this text.
    EXPECT_EQ(0u, std::string(e.what()).find("Could not resolve ::1 (IPv4)")) << e.what();
  }
}

TEST(TzelSocketIO, ConnectFailuresNameTheTargetAndTheReason) {
  std::uint16_t port = FreePort();
  try {
    zelConnectTCP("127.0.0.1", port, Id_IPv4, 10000);
    FAIL() << "connected to a closed port";
  } catch (const EzelSocketTimeout&) {
    FAIL() << "a refused connect is not a time-out";
  } catch (const EzelSocketError& e) {
    // A refusal must come back as a plain EzelSocketError naming the host, the port and the
    // system's reason.
    EXPECT_EQ("Could not connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused",
              std::string(e.what()));
  }
  // An IPv4 literal cannot be resolved as IPv6.
  EXPECT_THROW(zelConnectTCP("127.0.0.1", port, Id_IPv6, 10000), EzelSocketError);
  // An empty host is rejected.
  EXPECT_THROW(zelConnectTCP("", port, Id_IPv4, 10000), EzelSocketError);
}

TEST(TzelSocketIO, ConnectTimesOutWhenTheListenQueueIsFull) {
  // With a full accept queue Linux drops further SYNs, so the connect hangs
  // until our deadline: the one situation on loopback where it must time out.
  TListener l(nullptr, {.Backlog = 0});
  std::vector<int> held;
  bool timedOut = false;
  auto t0 = steady_clock::now();
  // At most eight attempts. The loop ends at the first time-out, which the test requires within
  // those eight.
  for (int i = 0; i < 8 && !timedOut; ++i) {
    try {
      held.push_back(zelConnectTCP("127.0.0.1", l.Port(), Id_IPv4, 300));
    } catch (const EzelSocketTimeout& e) {
      timedOut = true;
      EXPECT_NE(std::string(e.what()).find("timed out after 300 ms"), std::string::npos) << e.what();
    }
  }
  for (int fd : held) zelCloseSocket(fd);
  EXPECT_TRUE(timedOut);
  EXPECT_LT(steady_clock::now() - t0, seconds(10));
}

TEST(TzelSocketIO, WaitsAndReadsAreBounded) {
  TListener l(nullptr);
  int c = zelConnectTCP("127.0.0.1", l.Port(), Id_IPv4, 10000);
  int s = l.Accept();
  char buf[4];
  // The second argument picks write readiness when true and read readiness when false. A 0 ms wait
  // returns at once, and with no data sent there is nothing to read.
  EXPECT_FALSE(zelWaitFd(c, false, 0));
  auto t0 = steady_clock::now();
  EXPECT_FALSE(zelWaitFd(c, false, 50));
  // 45 ms rather than 50 ms leaves slack for clock granularity.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(45));
  // A fresh connection with empty send buffers is writable at once.
  EXPECT_TRUE(zelWaitFd(c, true, 0));
  // zelRecvNow does not wait: with nothing queued it reports kWouldBlock.
  EXPECT_EQ(IzelIOHandler::kWouldBlock, zelRecvNow(c, buf, sizeof(buf)));

  t0 = steady_clock::now();
  // With the peer silent, zelRecvSome waits its 100 ms and then throws a time-out rather than
  // blocking for good.
  EXPECT_THROW(zelRecvSome(c, buf, sizeof(buf), 100), EzelSocketTimeout);
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(95));
  EXPECT_LT(took, seconds(10));

  // A reset from the peer is an error, not an orderly close.
  linger lg{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(s);
  // A reset makes the socket readable, so the wait returns before the receive below.
  EXPECT_TRUE(zelWaitFd(c, false, 10000));
  try {
    zelRecvSome(c, buf, sizeof(buf), 10000);
    FAIL() << "read after a reset";
  } catch (const EzelConnClosedGracefully&) {
    FAIL() << "a reset is not an orderly close";
  } catch (const EzelSocketError& e) {
    EXPECT_EQ("Receive failed: Connection reset by peer", std::string(e.what()));
  }
  zelCloseSocket(c);
}

TEST(TzelSocketIO, SendToAPeerThatStopsReadingTimesOut) {
  TListener l(nullptr);
  int c = zelConnectTCP("127.0.0.1", l.Port(), Id_IPv4, 10000);
  int s = l.Accept();
  // 64 MiB is far more than the socket buffers hold, so with the peer never reading the send
  // stalls until its 200 ms deadline.
  std::vector<std::uint8_t> big(64 << 20);
  auto t0 = steady_clock::now();
  EXPECT_THROW(zelSendAll(c, big.data(), big.size(), 200), EzelSocketTimeout);
  EXPECT_LT(steady_clock::now() - t0, seconds(10));
  // Once the peer is gone, a send fails instead of raising SIGPIPE.
  linger lg{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(s);
  // The peer was reset, so this send must end in an EzelSocketError.
  EXPECT_THROW(zelSendAll(c, big.data(), big.size(), 10000), EzelSocketError);
  zelCloseSocket(c);
}

TEST(TzelPlainIOHandler, ReadReportsWouldBlockDataAndOrderlyClose) {
  TListener l(nullptr);
  int c = zelConnectTCP("127.0.0.1", l.Port(), Id_IPv4, 10000);
  int s = l.Accept();
  TzelPlainIOHandler h;
  // Start refuses an invalid descriptor.
  EXPECT_THROW(TzelPlainIOHandler().Start(-1, "x", 0), EzelSocketError);
  h.Start(c, "127.0.0.1", 10000);
  char buf[16];
  // Read returns kWouldBlock when nothing has arrived, rather than waiting.
  EXPECT_EQ(IzelIOHandler::kWouldBlock, h.Read(buf, sizeof(buf)));
  h.Write("ping", 4, 10000);
  ASSERT_EQ(4, ::recv(s, buf, sizeof(buf), 0));
  ASSERT_EQ(4, ::send(s, "pong", 4, 0));
  ASSERT_TRUE(zelWaitFd(c, false, 10000));
  EXPECT_EQ(4, h.Read(buf, sizeof(buf)));
  // After a Read the plain handler has nothing left pending.
  EXPECT_EQ(0u, h.Pending());
  ::close(s);
  ASSERT_TRUE(zelWaitFd(c, false, 10000));
  // Unlike zelRecvSome, the handler reports the peer's orderly close as a Read of 0.
  EXPECT_EQ(0, h.Read(buf, sizeof(buf)));
  h.Shutdown();
  zelCloseSocket(c);
}

}  // namespace
}  // namespace zel
