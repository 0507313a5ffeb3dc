// The TCP client and its read thread against real loopback servers.
#include "zel/transport/zelTCPClient.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/zelPeers.h"
#include "support/zelScriptedServer.h"
#include "support/zelWaitUntil.h"
#include "zel/transport/zelTCPConnection.h"
#include "zel/transport/zelTLS.h"

namespace zel {
namespace {

using test::WaitUntil;
using TServer = TzelScriptedServer;
using TClock = std::chrono::steady_clock;

// What a client's events saw, safe to read from the test thread.
struct TRecorder {
  // Guards Received, Statuses and Errors, which the read thread writes and the test thread reads.
  // The counters are atomics instead.
  std::mutex Mutex;
  std::string Received;
  std::vector<TzelStatus> Statuses;
  std::vector<std::string> Errors;
  // Exceptions counts every read exception; Graceful counts only the orderly closes among them.
  std::atomic<int> Connected{0}, Disconnects{0}, Exceptions{0}, Graceful{0};

  // Replaces the client's handlers. It must be called before Connect, or OnConnected and early
  // reads would go unrecorded.
  void Attach(TzelIdTCPClient& aClient) {
    aClient.OnConnected = [this](TzelIdTCPClient&) { ++Connected; };
    // Only hsDisconnected is counted, because the tests require exactly one per connection,
    // however many times Disconnect is called.
    aClient.OnStatus = [this](TzelIdTCPClient&, TzelStatus aStatus, const std::string&) {
      std::lock_guard<std::mutex> lock(Mutex);
      Statuses.push_back(aStatus);
      if (aStatus == hsDisconnected) ++Disconnects;
    };
    // Drains the whole input buffer on each event. Consume keeps the next event from seeing the
    // same bytes again.
    aClient.OnRead = [this](TzelIdTCPClient& aSender) {
      TzelRecvBuffer& in = aSender.InputBuffer();
      std::lock_guard<std::mutex> lock(Mutex);
      Received.append(reinterpret_cast<const char*>(in.Data()), in.Size());
      in.Consume(in.Size());
    };
    // An orderly close only bumps Graceful. Any other error's text is kept so a test can check
    // what was reported.
    aClient.OnReadException = [this](TzelIdTCPClient&, const std::exception_ptr& aError) {
      try {
        std::rethrow_exception(aError);
      } catch (const EzelConnClosedGracefully&) {
        ++Graceful;
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(Mutex);
        Errors.push_back(e.what());
      }
      ++Exceptions;
    };
  }
  // Returns a copy made under the lock, so WaitUntil can poll it while the read thread appends.
  std::string Text() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Received;
  }
};

TEST(TzelIdTCPClient, ConnectsEchoesAndDisconnectsOnceOverIPv4AndIPv6) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
    TServer server([](int s, int, TServer&) { TServer::Echo(s); }, {.IPv6 = ipv6});

    TzelIdTCPClient client;
    TRecorder rec;
    rec.Attach(client);
    client.Host = ipv6 ? "::1" : "127.0.0.1";
    // The family must match the literal; the socket tests show that Id_IPv4 cannot resolve ::1.
    client.IPVersion = ipv6 ? Id_IPv6 : Id_IPv4;
    client.Port = server.Port();
    client.Connect();
    // Connect is synchronous: on return the socket is up, OnConnected has fired once and the read
    // thread is reading.
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(1, rec.Connected.load());
    ASSERT_NE(nullptr, client.TCPReadThread());
    EXPECT_TRUE(client.TCPReadThread()->ReadSocket());

    TzelTCPConnection_Base conn;
    // Binds the connection object to the client, so its getters and writes go to the client's
    // socket.
    conn.DoInitialize(&client);
    EXPECT_EQ(ipv6 ? "::1" : "127.0.0.1", conn.GetIP());
    EXPECT_EQ(server.Port(), conn.GetPort());
    EXPECT_NE(0, conn.GetLocalPort());
    // The GUID is 32 characters and stays the same across calls.
    EXPECT_EQ(32u, conn.Guid().size());
    EXPECT_EQ(conn.Guid(), conn.Guid());

    conn.WriteLine("hello");
    conn.WriteBytes("world", 5);
    EXPECT_EQ(5u, conn.SendBytes());  // write line is not counted, write bytes is
    // WriteLine appends CRLF and WriteBytes adds nothing, which gives "hello\r\nworld" on the
    // echo.
    ASSERT_TRUE(WaitUntil([&] { return rec.Text() == "hello\r\nworld"; })) << rec.Text();

    client.Disconnect();
    EXPECT_FALSE(client.Connected());
    EXPECT_FALSE(conn.IsActive());
    client.Disconnect();  // a second disconnect raises no second status
    EXPECT_EQ(1, rec.Disconnects.load());
    // Disconnect marks the read thread terminated, and WaitFor returns true once it has ended
    // within 10 s.
    EXPECT_TRUE(client.TCPReadThread()->Terminated());
    EXPECT_TRUE(client.TCPReadThread()->WaitFor(10000));
    // Cached addresses outlive the socket.
    EXPECT_EQ(server.Port(), conn.GetPort());
    // After the disconnect, a write throws instead of being dropped silently.
    EXPECT_THROW(conn.WriteBytes("x", 1), EzelSocketError);
  }
}

TEST(TzelIdTCPClient, PeerCloseEndsTheReadThreadWithOneDisconnectAndTheDataDelivered) {
  // The script sends its data and returns, which gives the client an orderly close right after the
  // data.
  TServer server([](int s, int, TServer&) { TServer::SendAll(s, "last words"); });
  TzelIdTCPClient client;
  TRecorder rec;
  rec.Attach(client);
  client.Host = "127.0.0.1";
  client.Port = server.Port();
  client.Connect();
  // The peer's close reaches the test as an EzelConnClosedGracefully through OnReadException.
  ASSERT_TRUE(WaitUntil([&] { return rec.Graceful.load() == 1; }));
  // Data that came before the close is delivered, not lost with the connection.
  EXPECT_EQ("last words", rec.Text());
  EXPECT_EQ(1, rec.Disconnects.load());
  EXPECT_TRUE(client.TCPReadThread()->WaitFor(10000));
  EXPECT_FALSE(client.Connected());
  // A Disconnect after the peer's close raises no second status and no second exception.
  client.Disconnect();
  EXPECT_EQ(1, rec.Disconnects.load());
  EXPECT_EQ(1, rec.Exceptions.load());
}

TEST(TzelIdTCPClient, ResetMidReadIsReportedAsASocketError) {
  // The reset follows once the client has read the data: a reset that
  // overtook it would discard it unread.
  std::atomic<bool> delivered{false};
  TServer server([&](int s, int, TServer& aServer) {
    TServer::SendAll(s, std::string(1000, 'r'));
    // Blocks until the test sets delivered and calls Wake, so the reset can only follow data the
    // client has already read.
    aServer.Await([&] { return delivered.load(); });
    TServer::Reset(s);
  });
  TzelIdTCPClient client;
  TRecorder rec;
  rec.Attach(client);
  client.Host = "127.0.0.1";
  client.Port = server.Port();
  client.Connect();
  ASSERT_TRUE(WaitUntil([&] { return rec.Text().size() == 1000; }));
  // The flag is set before Wake, so the predicate sees true when the server rechecks it.
  delivered = true;
  server.Wake();
  ASSERT_TRUE(WaitUntil([&] { return rec.Exceptions.load() == 1; }));
  // Errors and Received are read under the recorder's lock, as the read thread writes them.
  std::lock_guard<std::mutex> lock(rec.Mutex);
  ASSERT_EQ(1u, rec.Errors.size());
  EXPECT_NE(std::string::npos, rec.Errors[0].find("reset")) << rec.Errors[0];
  // The reset must not be mistaken for an orderly close.
  EXPECT_EQ(0, rec.Graceful.load());
  EXPECT_EQ(std::string(1000, 'r'), rec.Received);
}

TEST(TzelIdTCPClient, ReadOfMoreThanBufferedReturnsWhatIsThereAndCountsIt) {
  TServer server([](int s, int, TServer&) {
    TServer::SendAll(s, std::string(30, 'b'));
    // The one-byte read keeps the connection open, so no close interferes with the reads.
    TServer::ReadN(s, 1);
  });
  TzelIdTCPClient client;
  TzelTCPConnection_Base conn;
  std::mutex m;
  TBytes got;
  std::atomic<bool> mismatch{false};
  client.OnRead = [&](TzelIdTCPClient&) {
    // Asks for 100 while only what is buffered can be returned. A count other than the smaller of
    // the two marks a mismatch.
    const std::size_t before = conn.BufferedCount();
    std::lock_guard<std::mutex> lock(m);
    const std::size_t n = conn.ReadBuffered(got, 100);
    if (n != std::min<std::size_t>(before, 100)) mismatch = true;
  };
  client.Host = "127.0.0.1";
  client.Port = server.Port();
  // Bound before Connect so conn is ready when the first OnRead fires.
  conn.DoInitialize(&client);
  client.Connect();
  // RecBytes counts what ReadBuffered handed out, so reaching 30 means every byte was read through
  // conn.
  ASSERT_TRUE(WaitUntil([&] { return conn.RecBytes() == 30; }));
  EXPECT_FALSE(mismatch);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(TBytes(30, 'b'), got);
}

TEST(TzelTCPReadThread, TerminateBeforeTheFirstRoundIsIgnoredInDefaultMode) {
  for (TzelTCPMode mode : {tcpmDefault, tcpmCommands}) {
    TzelIdTCPClient client;
    client.TCPMode = mode;
    // TCPRead creates the read thread without starting it.
    TzelTCPReadThread* t = client.TCPRead();  // created, not started
    t->Terminate();
    // A Terminate before the first round takes effect only in commands mode; default mode ignores
    // it, and the thread is not run either way.
    EXPECT_EQ(mode == tcpmCommands, t->Terminated());
    EXPECT_FALSE(t->Executed());
  }
}

TEST(TzelIdTCPClient, WriteBracketSendsOneFrameInOneWrite) {
  // Replaces the actual send, so the test can count how many sends happen and how long the last
  // one was.
  struct TCounter : TzelIdConnectionIntercept {
    std::atomic<int> Sends{0};
    std::atomic<std::size_t> Last{0};
    void Send(const std::uint8_t*, std::size_t aLen) override {
      ++Sends;
      Last = aLen;
    }
  } counter;
  TServer server([](int s, int, TServer&) { TServer::Echo(s); });
  TzelIdTCPClient client;
  TRecorder rec;
  rec.Attach(client);
  client.SetIntercept(&counter);
  client.Host = "127.0.0.1";
  client.Port = server.Port();
  client.Connect();
  TzelTCPConnection_Base conn;
  conn.DoInitialize(&client);
  {
    // The bracket opens the client's write buffer, so the writes below collect there instead of
    // being sent.
    TzelWriteBracket bracket(conn);
    conn.WriteBytes("ab", 2);
    conn.WriteBytes("cd", 2);
    conn.WriteLine("ef");
    EXPECT_TRUE(client.WriteBufferOpened());
    EXPECT_EQ(0, counter.Sends.load());
    bracket.Commit();
  }
  EXPECT_FALSE(client.WriteBufferOpened());
  EXPECT_EQ(1, counter.Sends.load());
  // 2 + 2 + "ef" with its CRLF gives 8 bytes, all in the single send made by Commit.
  EXPECT_EQ(8u, counter.Last.load());
  {
    TzelWriteBracket cancelled(conn);  // no Commit: discarded
    conn.WriteBytes("zz", 2);
  }
  conn.WriteBytes("!", 1);
  // The "zz" from the cancelled bracket never reaches the echo.
  ASSERT_TRUE(WaitUntil([&] { return rec.Text() == "abcdef\r\n!"; })) << rec.Text();
  // The unbuffered "!" is the second send.
  EXPECT_EQ(2, counter.Sends.load());
}

TEST(TzelIdTCPClient, ConnectToAFullBacklogTimesOut) {
  // A listener that never accepts: once its queue is full the kernel drops
  // further SYNs, so the connect waits, on 127.0.0.1, for the time-out.
  TServer server(nullptr, {.Backlog = 0});
  std::vector<int> fillers;
  try {
    // Fills the queue with connects the listener never accepts. The first time-out shows the queue
    // is full, and the sockets made so far are kept until the end.
    for (int i = 0; i < 8; ++i) fillers.push_back(zelConnectTCP("127.0.0.1", server.Port(), Id_IPv4, 1000));
  } catch (const EzelSocketTimeout&) {
    // the queue is full
  }
  TzelIdTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = server.Port();
  // Bounds the connect to 300 ms, which the elapsed-time checks below test from both sides.
  client.ConnectTimeout = 300;
  const auto start = TClock::now();
  EXPECT_THROW(client.Connect(), EzelSocketTimeout);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 10000);  // far below the kernel's own SYN retries
  EXPECT_FALSE(client.Connected());
  for (int fd : fillers) zelCloseSocket(fd);
}

TEST(TzelIdTCPClient, WriteTimeoutEndsAWriteThePeerNeverReads) {
  // Hold keeps the connection open without ever reading, so the client's sends eventually stall.
  TServer server([](int, int, TServer& aServer) { aServer.Hold(); });
  TzelIdTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = server.Port();
  client.WriteTimeout = 200;
  // Turning Nagle off must show up as TCP_NODELAY on the socket.
  client.UseNagle = false;
  client.TCPKeepAlive.Enabled = true;
  // Times are given in milliseconds and show up in whole seconds: 5000 ms as 5 s, and 1500 ms as 2
  // s rather than 1.
  client.TCPKeepAlive.Time = 5000;
  client.TCPKeepAlive.Interval = 1500;
  client.Connect();

  int value = 0;
  socklen_t len = sizeof(value);
  ASSERT_EQ(0, ::getsockopt(client.Socket(), IPPROTO_TCP, TCP_NODELAY, &value, &len));
  EXPECT_NE(0, value);
  ASSERT_EQ(0, ::getsockopt(client.Socket(), IPPROTO_TCP, TCP_KEEPIDLE, &value, &len));
  EXPECT_EQ(5, value);
  ASSERT_EQ(0, ::getsockopt(client.Socket(), IPPROTO_TCP, TCP_KEEPINTVL, &value, &len));
  EXPECT_EQ(2, value);

  // Up to 256 writes of 1 MiB is far beyond what the socket buffers hold, so the 200 ms write
  // time-out must fire first.
  const std::string chunk(1 << 20, 'w');
  const auto start = TClock::now();
  EXPECT_THROW(
      {
        for (int i = 0; i < 256; ++i) client.Write(chunk.data(), chunk.size());
      },
      EzelSocketTimeout);
  EXPECT_LT(TClock::now() - start, std::chrono::seconds(10));
  client.Disconnect();
}

TEST(TzelIdTCPClient, DropFromAnotherThreadWhileReadingAndWritingIsClean) {
  // The server streams and never reads, so the writer below ends up blocked
  // on a full socket: the drop must wake it as well as the reader.
  TServer server([](int s, int, TServer& aServer) {
    const std::string chunk(16384, 's');
    while (!aServer.Stopping()) {
      // MSG_NOSIGNAL keeps the client's drop from raising SIGPIPE in the test process; a failed
      // send ends the script.
      if (::send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  // Three rounds repeat the drop against fresh connections to the same server.
  for (int round = 0; round < 3; ++round) {
    TzelIdTCPClient client;
    TRecorder rec;
    rec.Attach(client);
    client.Host = "127.0.0.1";
    client.Port = server.Port();
    client.Connect();
    TzelTCPConnection_Base conn;
    conn.DoInitialize(&client);
    std::atomic<bool> writerFailed{false};
    std::thread writer([&] {
      const std::string frame(4096, 'w');
      try {
        for (;;) {
          // Each 4096-byte frame goes through its own bracket, so every send is one whole frame.
          TzelWriteBracket bracket(conn);
          conn.WriteBytes(frame.data(), frame.size());
          bracket.Commit();
        }
      } catch (const EzelSocketError&) {
        writerFailed = true;
      }
    });
    // Waits until data is flowing both ways, so the drop finds the reader reading and the writer
    // writing.
    ASSERT_TRUE(WaitUntil([&] { return rec.Text().size() > 100000 && conn.SendBytes() > 100000; }));
    const auto start = TClock::now();
    // Called from the test thread while the writer thread may be blocked in a send and the read
    // thread in a receive.
    conn.DisconnectPeer();
    writer.join();
    EXPECT_LT(TClock::now() - start, std::chrono::seconds(10));
    // The writer must be woken by an EzelSocketError, not left blocked on the full socket.
    EXPECT_TRUE(writerFailed);
    EXPECT_TRUE(conn.Disconnected());
    EXPECT_TRUE(client.TCPReadThread()->WaitFor(10000));
    // Even with both threads woken by the drop, only one disconnect status is raised.
    EXPECT_EQ(1, rec.Disconnects.load());
  }
}

TEST(TzelIdTCPClient, CommandsModeKeepsItsReadThreadAcrossConnects) {
  TServer server([](int s, int, TServer&) { TServer::SendAll(s, "x"); });
  TzelIdTCPClient client;
  TRecorder rec;
  rec.Attach(client);
  client.TCPMode = tcpmCommands;
  client.Host = "127.0.0.1";
  client.Port = server.Port();
  client.Connect();
  TzelTCPReadThread* thread = client.TCPReadThread();
  // The peer closes: reading stops, the thread stays.
  ASSERT_TRUE(WaitUntil([&] { return rec.Graceful.load() == 1; }));
  // In commands mode the peer's close stops the socket reads, but the thread itself keeps running.
  EXPECT_FALSE(thread->ReadSocket());
  EXPECT_FALSE(thread->Terminated());
  EXPECT_EQ(1, rec.Disconnects.load());

  client.Connect();
  // A second Connect reuses the same read thread object instead of creating a new one.
  EXPECT_EQ(thread, client.TCPReadThread());
  EXPECT_TRUE(thread->ReadSocket());
  ASSERT_TRUE(WaitUntil([&] { return rec.Graceful.load() == 2; }));
  // Each connection delivered one "x" before its close.
  EXPECT_EQ("xx", rec.Text());
  client.Disconnect();
  // Disconnect does not terminate the read thread in commands mode.
  EXPECT_FALSE(thread->Terminated());
  EXPECT_EQ(2, rec.Disconnects.load());
}

TEST(TzelIdTCPClient, TLSHandshakeWithASilentServerTimesOutAndAnEarlyCloseFails) {
  // silent never answers the handshake; closer's script returns at once, which ends the
  // connection.
  TServer silent([](int s, int, TServer&) { TServer::Silence(s); });
  TServer closer([](int, int, TServer&) {});

  TzelTLS_Options tls;
  {
    TzelIdTCPClient client;
    client.SetIOHandler(zelCreateTLSHandler(tls));
    client.Host = "127.0.0.1";
    client.Port = silent.Port();
    // ReadTimeout is what bounds the TLS handshake here, since the TCP connect itself succeeds.
    client.ReadTimeout = 300;
    const auto start = TClock::now();
    EXPECT_THROW(client.Connect(), EzelSocketTimeout);
    EXPECT_LT(TClock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(client.Connected());
  }
  {
    TzelIdTCPClient client;
    client.SetIOHandler(zelCreateTLSHandler(tls));
    client.Host = "127.0.0.1";
    client.Port = closer.Port();
    client.ReadTimeout = 10000;
    try {
      client.Connect();
      FAIL() << "a handshake with a closed peer succeeded";
    } catch (const EzelSocketError& e) {
      // Only a non-empty message is required, not its exact words.
      EXPECT_NE(std::string(e.what()), "");
    }
  }
}

TEST(TzelIdTCPClient, TLSEchoDirectAndThroughSocks5AndHTTPConnectProxies) {
  const std::string caFile = zelPeerEnv("TLS_CA");
  const std::uint16_t tlsPort = zelPeerPort("TLS_ECHO_PORT");
  struct TCase {
    const char* Name;
    bool Proxy;
    TzelProxyType Type;
    const char* PortName;
    bool Auth;
  };
  // The direct row ignores Type, because Proxy is false.
  const TCase cases[] = {{"direct", false, pxyHTTP, nullptr, false},
                         {"SOCKS5, dante", true, pxySocks5, "DANTE_OPEN_PORT", false},
                         {"HTTP CONNECT with Basic, tinyproxy", true, pxyHTTP, "TINYPROXY_AUTH_PORT", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TzelTLS_Options tls;
    tls.RootCertFile = caFile;
    TzelIdTCPClient client;
    TRecorder rec;
    rec.Attach(client);
    client.SetIOHandler(zelCreateTLSHandler(tls));
    client.Host = "localhost";  // the name the certificate is checked against
    client.Port = tlsPort;
    client.ReadTimeout = 10000;
    if (c.Proxy) {
      client.Proxy.Enabled = true;
      client.Proxy.Host = "127.0.0.1";
      client.Proxy.Port = zelPeerPort(c.PortName);
      client.Proxy.ProxyType = c.Type;
      if (c.Auth) {
        client.Proxy.Username = zelPeerEnv("PROXY_USER");
        client.Proxy.Password = zelPeerEnv("PROXY_PASS");
      }
    }
    client.Connect();
    const std::string payload(100000, 'T');
    // The payload and the line are collected in the write buffer and sent when it is closed.
    client.WriteBufferOpen();
    client.Write(payload.data(), payload.size());
    client.WriteLn("end");
    client.WriteBufferClose();
    // "end" plus CRLF adds 5 bytes to the payload.
    ASSERT_TRUE(WaitUntil([&] { return rec.Text().size() >= payload.size() + 5; }));
    EXPECT_EQ(payload + "end\r\n", rec.Text());
    client.Disconnect();
    EXPECT_EQ(1, rec.Disconnects.load());
  }
}

}  // namespace
}  // namespace zel
