// A whole session on the in-memory transport: the test plays the server on
// the test's own thread, so the session's paths (handshake, messages, ping
// and pong, every way of ending) and its clock-driven decisions are checked
// without a socket, a read thread or real seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/zelFrameBytes.h"
#include "zel/base/zelClock.h"
#include "zel/core/zelWSConnection.h"
#include "zel/core/zelWSHandshake.h"
#include "zel/core/zelWSHeartBeat.h"
#include "zel/transport/zelMemoryTransport.h"

namespace zel {
namespace {

// One frame the client wrote, unmasked.
struct TFrame {
  std::uint8_t B0 = 0;
  std::string Payload;
  std::uint8_t OpCode() const { return B0 & 0x0F; }
  std::uint16_t CloseCode() const {
    return Payload.size() >= 2
               ? static_cast<std::uint16_t>((std::uint8_t(Payload[0]) << 8) | std::uint8_t(Payload[1]))
               : 0;
  }
};

// Splits client-to-server bytes into frames; every client frame is masked.
std::vector<TFrame> ParseClientFrames(const std::string& aBytes) {
  std::vector<TFrame> frames;
  std::size_t i = 0;
  while (i + 2 <= aBytes.size()) {
    TFrame f;
    f.B0 = std::uint8_t(aBytes[i]);
    const std::uint8_t b1 = std::uint8_t(aBytes[i + 1]);
    EXPECT_TRUE(b1 & 0x80) << "client frames are masked";
    std::uint64_t n = b1 & 0x7F;
    i += 2;
    if (n == 126) {
      n = (std::uint64_t(std::uint8_t(aBytes[i])) << 8) | std::uint8_t(aBytes[i + 1]);
      i += 2;
    } else if (n == 127) {
      n = 0;
      for (int k = 0; k < 8; ++k) n = (n << 8) | std::uint8_t(aBytes[i + k]);
      i += 8;
    }
    const std::string key = aBytes.substr(i, 4);
    i += 4;
    for (std::uint64_t k = 0; k < n; ++k) f.Payload.push_back(char(aBytes[i + k] ^ key[k % 4]));
    i += n;
    frames.push_back(std::move(f));
  }
  EXPECT_EQ(i, aBytes.size()) << "no partial frame";
  return frames;
}

std::string Bytes(const std::vector<std::uint8_t>& aFrame) {
  return std::string(aFrame.begin(), aFrame.end());
}
std::string ServerText(std::string_view aText) { return Bytes(zelFrameBytes(0x81, aText)); }
std::string ServerClose(std::uint16_t aCode) {
  const char body[2] = {char(aCode >> 8), char(aCode & 0xFF)};
  return Bytes(zelFrameBytes(0x88, std::string_view(body, 2)));
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FTransport = std::make_unique<TzelMemoryTransport>();
    Events.clear();
    Conn = std::make_shared<TzelWSConnectionClient>();
    Conn->Host = "127.0.0.1";
    Conn->Clock = &Clock;
    Conn->OnEnabled = [this](TzelWSConnection&) { Events.push_back("enabled"); };
    Conn->OnMessage = [this](TzelWSConnection&, std::string_view t) {
      Events.push_back("text:" + std::string(t));
    };
    Conn->OnBinary = [this](TzelWSConnection&, TzelBytesView d) {
      Events.push_back("binary:" + std::string(d.begin(), d.end()));
    };
    Conn->OnBeforeDisconnect = [this](TzelWSConnection&) { Events.push_back("before-disconnect"); };
    Transport().OnDisconnected = [this] { Events.push_back("dropped"); };
  }

  // Runs the read rounds until the bytes sent so far are consumed.
  void Pump() {
    Conn->SetReadTimeOut(0);
    while (Transport().CheckForDataOnSource(0) || Conn->BufferedCount() > 0) {
      const std::size_t before = Conn->BufferedCount();
      Conn->ProcessIncoming();
      if (Conn->BufferedCount() == before && before > 0) break;  // waiting for more
    }
  }

  // Sends the upgrade request and answers it as a conforming server does.
  void Open() {
    Conn->DoInitialize(&Transport());
    ASSERT_EQ(Conn->State(), wsHandshaking);
    const std::string request = Transport().TakeSent();
    ASSERT_NE(request.find("Sec-WebSocket-Key: " + Conn->Key() + "\r\n"), std::string::npos) << request;
    Transport().PeerSend(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        GetAcceptKey(Conn->Key()) + "\r\n\r\n");
    Pump();
    ASSERT_EQ(Conn->State(), wsOpen);
    ASSERT_TRUE(Conn->Enabled());
    Events.clear();
  }

  TzelMemoryTransport& Transport() { return *FTransport; }

  TzelManualClock Clock;
  std::unique_ptr<TzelMemoryTransport> FTransport;
  std::shared_ptr<TzelWSConnectionClient> Conn;
  std::vector<std::string> Events;
};

TEST_F(SessionTest, HandshakeMessagesAndPingPong) {
  Conn->DoInitialize(&Transport());
  const std::string request = Transport().TakeSent();
  EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\n", 0), 0u) << request;
  // The reply arrives in two pieces, the first frame right behind it.
  const std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      GetAcceptKey(Conn->Key()) + "\r\n\r\n";
  Transport().PeerSend(reply.substr(0, 20));
  Pump();
  EXPECT_EQ(Conn->State(), wsHandshaking);
  Transport().PeerSend(reply.substr(20) + ServerText("hello"));
  Pump();
  EXPECT_EQ(Events, (std::vector<std::string>{"enabled", "text:hello"}));

  Events.clear();
  Transport().PeerSend(Bytes(zelFrameBytes(0x89, "are you there")) + Bytes(zelFrameBytes(0x82, "\x01\x02")));
  Pump();
  EXPECT_EQ(Events, (std::vector<std::string>{"binary:\x01\x02"}));
  auto frames = ParseClientFrames(Transport().TakeSent());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].B0, 0x8A) << "a pong";
  EXPECT_EQ(frames[0].Payload, "are you there");

  Conn->WriteData(std::string_view("out"));
  frames = ParseClientFrames(Transport().TakeSent());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].B0, 0x81);
  EXPECT_EQ(frames[0].Payload, "out");
}

// The last binary payload stays readable on the connection whichever way it
// arrived: a large one kept where it was received (alone in the buffer, or
// followed by more bytes), a small one copied, and each replacing the one
// before, also when read from inside its own event.
TEST_F(SessionTest, LastBinaryPayloadIsKeptWhereverItWasReceived) {
  Open();
  std::vector<std::string> kept;  // what the connection held inside each event
  Conn->OnBinary = [&](TzelWSConnection& c, TzelBytesView d) {
    c.RecordBinaryReceived(d);
    const TBytes now = c.MsgBinaryReceived();
    kept.emplace_back(now.begin(), now.end());
  };
  auto payload = [](char aFill, std::size_t aSize) {
    std::string p(aSize, aFill);
    for (std::size_t i = 0; i < aSize; i += 4093) p[i] = static_cast<char>(i / 4093);
    return p;
  };
  const std::string a = payload('a', 100 * 1024), b = payload('b', 70 * 1024), c = payload('c', 300 * 1024),
                    d = payload('d', 10), e = payload('e', 1 << 20), f = payload('f', 200 * 1024),
                    g = payload('g', 150 * 1024);
  auto last = [&] {
    const TBytes v = Conn->MsgBinaryReceived();
    return std::string(v.begin(), v.end());
  };
  // a and b come in one read with the start of c; d, f and g are alone in
  // theirs; e arrives in pieces.
  const std::string cFrame = Bytes(zelFrameBytes(0x82, c));
  Transport().PeerSend(Bytes(zelFrameBytes(0x82, a)) + Bytes(zelFrameBytes(0x82, b)) + cFrame.substr(0, 100));
  Pump();
  EXPECT_TRUE(last() == b);
  Transport().PeerSend(cFrame.substr(100));
  Pump();
  EXPECT_TRUE(last() == c);
  for (const std::string* p : {&d, &f}) {
    Transport().PeerSend(Bytes(zelFrameBytes(0x82, *p)));
    Pump();
    EXPECT_TRUE(last() == *p);
  }
  const std::string eFrame = Bytes(zelFrameBytes(0x82, e));
  for (std::size_t at = 0; at < eFrame.size(); at += 200 * 1024) {
    Transport().PeerSend(eFrame.substr(at, 200 * 1024));
    Pump();
  }
  EXPECT_TRUE(last() == e);
  Transport().PeerSend(Bytes(zelFrameBytes(0x82, g)));
  Pump();
  Transport().PeerSend(ServerText("after"));
  Pump();
  EXPECT_TRUE(last() == g);
  EXPECT_TRUE(kept == (std::vector<std::string>{a, b, c, d, f, e, g}));  // (no megabytes in the log)
}

TEST_F(SessionTest, ServerCloseIsAnsweredOnceThenDropped) {
  Open();
  Transport().PeerSend(ServerClose(1001) + ServerText("after the close"));
  Pump();
  EXPECT_EQ(Events, (std::vector<std::string>{"before-disconnect", "dropped"}));
  EXPECT_EQ(Conn->State(), wsDropped);
  EXPECT_EQ(Conn->CloseCode(), 1001);
  const auto frames = ParseClientFrames(Transport().TakeSent());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].OpCode(), 0x8);
  EXPECT_EQ(frames[0].CloseCode(), 1000);
  // Nothing is written after the session ended, whoever asks.
  Conn->WriteData(std::string_view("late"));
  Conn->Ping("late");
  Conn->Close(1000);
  Conn->Disconnect(1000);
  EXPECT_TRUE(Transport().TakeSent().empty());
  EXPECT_EQ(Events.size(), 2u) << "before-disconnect and the drop happen once";
}

TEST_F(SessionTest, BeginCloseWaitsForTheServersCloseAndSendsNoSecond) {
  Open();
  Conn->BeginClose(1000);
  EXPECT_EQ(Conn->State(), wsClosing);
  EXPECT_TRUE(Conn->CloseSent());
  EXPECT_FALSE(Conn->Disconnected()) << "still reading";
  Conn->WriteData(std::string_view("not after a close frame"));
  auto frames = ParseClientFrames(Transport().TakeSent());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].CloseCode(), 1000);

  Transport().PeerSend(ServerText("in flight") + ServerClose(1000));
  Pump();
  EXPECT_EQ(Events, (std::vector<std::string>{"text:in flight", "before-disconnect", "dropped"}));
  EXPECT_TRUE(Transport().TakeSent().empty()) << "one close frame per session";
  EXPECT_EQ(Conn->State(), wsDropped);
}

// Every way this side ends an open session: what goes out, what is raised,
// whether the transport is dropped.
TEST_F(SessionTest, EndingsFromThisSide) {
  struct TCase {
    const char* Name;
    bool Clean;
    void (*End)(TzelWSConnection&);
    bool CloseFrame;
    bool Dropped;
    std::vector<std::string> Events;
  };
  const TCase cases[] = {
      {"Close", false, [](TzelWSConnection& c) { c.Close(1000); }, true, false, {"before-disconnect"}},
      {"Disconnect, clean",
       true,
       [](TzelWSConnection& c) { c.Disconnect(1000); },
       true,
       true,
       {"before-disconnect", "dropped"}},
      {"Disconnect, not clean",
       false,
       [](TzelWSConnection& c) { c.Disconnect(1000); },
       false,
       true,
       {"dropped"}},
      {"DropConnection", true, [](TzelWSConnection& c) { c.DropConnection(); }, false, true, {"dropped"}},
      {"Close then Disconnect",
       false,
       [](TzelWSConnection& c) {
         c.Close(1000);
         c.Disconnect(1000);
       },
       true,
       true,
       {"before-disconnect", "dropped"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();  // a fresh session and transport
    Conn->Options.CleanDisconnect = c.Clean;
    Open();
    c.End(*Conn);
    EXPECT_TRUE(Conn->Disconnected());
    const auto frames = ParseClientFrames(Transport().TakeSent());
    EXPECT_EQ(frames.size(), c.CloseFrame ? 1u : 0u);
    if (c.CloseFrame && !frames.empty()) {
      EXPECT_EQ(frames[0].CloseCode(), 1000);
    }
    EXPECT_EQ(Transport().Dropped(), c.Dropped);
    EXPECT_EQ(Events, c.Events);
  }
}

TEST_F(SessionTest, ProtocolErrorGoesToTheOwnerBeforeTheDrop) {
  Conn->Options.CleanDisconnect = true;
  Open();
  // Opcode 0x3 is reserved: 1002.
  Transport().PeerSend(Bytes(zelFrameBytes(0x83, "x")));
  EXPECT_THROW(Pump(), EzelWSException);
  EXPECT_FALSE(Transport().Dropped()) << "the owner reports first, then drops";
  const auto frames = ParseClientFrames(Transport().TakeSent());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].CloseCode(), 1002);
  Conn->DropPeer();
  EXPECT_TRUE(Transport().Dropped());
  EXPECT_EQ(Events, (std::vector<std::string>{"before-disconnect", "dropped"}));
}

TEST_F(SessionTest, IllFormedTextWithoutRaisedErrorsArrivesEmptyAndEndsTheSession) {
  Conn->Options.ValidateUTF8 = true;
  Conn->Options.RaiseDisconnectExceptions = false;
  Open();
  Transport().PeerSend(ServerText("\xED\xA0\x80"));
  EXPECT_NO_THROW(Pump());
  EXPECT_EQ(Events, (std::vector<std::string>{"text:", "before-disconnect", "dropped"}));
}

TEST_F(SessionTest, HandshakeAnswerThatIsNotAnUpgradeFails) {
  Conn->DoInitialize(&Transport());
  Transport().TakeSent();
  Transport().PeerSend("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_THROW(Pump(), EzelWSException);
  EXPECT_FALSE(Conn->Enabled());
  EXPECT_TRUE(Events.empty());
  // A session that never opened sends no close frame.
  Conn->Close(1000);
  EXPECT_TRUE(Transport().TakeSent().empty());
  EXPECT_EQ(Conn->State(), wsClosed);
}

TEST_F(SessionTest, PlainTCPMessagesEndWhereTheSettingsSay) {
  Conn->Transport = trpTCP;
  Conn->AddTCPEndOfFrame('\n');
  Conn->SetTCPEndOfFrameScanBuffer(eofScanAllBytes);
  Conn->DoInitialize(&Transport());
  EXPECT_EQ(Conn->State(), wsOpen);
  Transport().PeerSend("one\ntw");
  Pump();
  Transport().PeerSend("o\nthree");
  Pump();
  EXPECT_EQ(Events, (std::vector<std::string>{"enabled", "binary:one\n", "binary:two\n"}));
  Conn->Close(1000);
  EXPECT_TRUE(Transport().TakeSent().empty()) << "plain TCP has no close frame";
  EXPECT_TRUE(Transport().Dropped());
}

// The heartbeat time-out counts from the oldest unanswered ping, in whole
// seconds of the session's clock.
TEST_F(SessionTest, HeartBeatTimeOutFollowsTheClock) {
  Open();
  constexpr long long kTimeout = 5;
  EXPECT_FALSE(zelHeartBeatExpired(Conn->OldestPendingPing(), Clock.Now(), kTimeout)) << "no ping yet";
  Conn->Ping("p1");
  Clock.Advance(std::chrono::seconds(3));
  Conn->Ping("p2");
  Clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(zelHeartBeatExpired(Conn->OldestPendingPing(), Clock.Now(), kTimeout));
  Clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(zelHeartBeatExpired(Conn->OldestPendingPing(), Clock.Now(), kTimeout)) << "p1: 5 s";

  // The pong of p1 leaves p2 (2 s old) as the oldest.
  Transport().PeerSend(Bytes(zelFrameBytes(0x8A, "p1")));
  Pump();
  EXPECT_EQ(Conn->PendingPings(), 1u);
  EXPECT_EQ(Conn->LastPong(), Clock.Now());
  EXPECT_FALSE(zelHeartBeatExpired(Conn->OldestPendingPing(), Clock.Now(), kTimeout));
  Clock.Advance(std::chrono::seconds(3));
  EXPECT_TRUE(zelHeartBeatExpired(Conn->OldestPendingPing(), Clock.Now(), kTimeout));
  Transport().PeerSend(Bytes(zelFrameBytes(0x8A, "p2")));
  Pump();
  EXPECT_FALSE(zelHeartBeatExpired(Conn->OldestPendingPing(), Clock.Now(), kTimeout)) << "all answered";
}

}  // namespace
}  // namespace zel
