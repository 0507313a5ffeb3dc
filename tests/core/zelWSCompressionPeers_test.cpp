// permessage-deflate against real peers on loopback: Node's ws and Python's
// websockets echo servers, started by the test itself
// (tests/peers/ws_deflate_peer.js, tests/peers/py_ws_deflate_peer.py).
//
// The first tests use only the codecs (handshake builder and checker,
// extension set, frame writer, message reader, message inflater) over a
// blocking socket, so they check the compression against independent
// implementations whatever the connection does around it; the Client tests
// run the same peers end to end through TzelWebSocketClient.
// Node's ws comes from the test peers' npm folder ($PEERS_DIR/node, see
// tools/peers.sh install); a missing peer fails the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/zelDeflatePeers.h"
#include "support/zelLoopback.h"
#include "zel/core/zelWSCompressedMessages.h"
#include "zel/core/zelWSHandshake.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {
namespace {

// One WebSocket session over a blocking socket, driven by the codecs.
class TSession : public IzelWSMessageSink {
 public:
  TSession(std::uint16_t aPort, TzelWSExtensions& aSettings) {
    Extensions.Assign(aSettings);
    FFd = zelLoopbackConnect(aPort);
    if (FFd < 0) throw std::runtime_error("connect");
    timeval tv{10, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TSession() override { ::close(FFd); }

  // Sends the upgrade request with the offer and checks the answer; throws
  // what the extension set throws.
  void Handshake() {
    TzelWSHandshakeSettings s;
    s.Host = "127.0.0.1";
    Extensions.WriteHeader(s.ExtensionLines);
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    SendAll(SerializeRequest(BuildRequestLines(s, key)));
    TzelWSHandShakeClient reply;
    while (!reply.Complete()) {
      Fill();
      FPending.erase(FPending.begin(),
                     FPending.begin() + static_cast<long>(reply.Feed(FPending.data(), FPending.size())));
    }
    reply.Check(key, "", [this](const std::string& aText) {
      Answer = aText;
      Extensions.DecodeExtensions(aText);
    });
    TzelWSMessageReaderOptions o;
    o.ValidateUTF8 = true;
    o.FragmentedMessages = frgAll;
    o.AllowedRsv = Extensions.AllowedRsv();
    o.AllowedRsvContinuation = Extensions.AllowedRsvContinuation();
    FReader = std::make_unique<TzelWSMessageReader>(FInflater, o);
    FInflater.SetOptions(frgAll, true);
  }

  void Send(TOpcode aOpCode, const std::string& aText, std::size_t aFragmentSize) {
    TBytes wire;
    AppendCompressedMessage(FWriter, Extensions, wire, aOpCode,
                            reinterpret_cast<const std::uint8_t*>(aText.data()), aText.size(), FScratch,
                            aFragmentSize);
    SendAll(std::string(wire.begin(), wire.end()));
  }

  // Reads until the next whole message.
  std::string Receive() {
    FMessages.clear();
    while (FMessages.empty()) {
      if (FPending.empty()) Fill();
      const std::size_t used = FReader->Feed(FPending.data(), FPending.size());
      FPending.erase(FPending.begin(), FPending.begin() + static_cast<long>(used));
      if (Error != TzelWSError::wsNone) throw std::runtime_error(WSErrorText(Error));
      if (FReader->Stopped()) throw std::runtime_error("reader stopped");
    }
    return FMessages.front();
  }

  bool OnWSRecord(const TzelWSRecord& r) override {
    if (r.Kind == rkError) Error = r.Error;
    if (r.Kind == rkMessage) {
      FMessages.emplace_back(r.Text());
      if (!r.Compressed) Uncompressed = true;
    }
    return true;
  }

  TzelWSExtensions Extensions;
  std::string Answer;
  TzelWSError Error = TzelWSError::wsNone;
  bool Uncompressed = false;

 private:
  void SendAll(const std::string& aData) {
    for (std::size_t pos = 0; pos < aData.size();) {
      const auto n = ::send(FFd, aData.data() + pos, aData.size() - pos, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      pos += static_cast<std::size_t>(n);
    }
  }
  void Fill() {
    std::uint8_t buf[65536];
    const auto n = ::recv(FFd, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("connection closed or timed out");
    FPending.insert(FPending.end(), buf, buf + n);
  }

  int FFd = -1;
  TBytes FPending;
  TzelWSFrameWriter FWriter;
  TBytes FScratch;
  TzelWSMessageInflater FInflater{*this, Extensions};
  std::unique_ptr<TzelWSMessageReader> FReader;
  std::vector<std::string> FMessages;
};

std::string Json(int aSize, int aSeed) {
  std::string s = "{\"channel\":\"book\",\"levels\":[";
  for (int i = 0; static_cast<int>(s.size()) < aSize; ++i)
    s += "{\"price\":" + std::to_string(40000 + (i * 7919 + aSeed) % 5000) + ".5,\"qty\":0." +
         std::to_string((i * 104729 + aSeed) % 100000) + ",\"side\":\"" + (i % 2 ? "bid" : "ask") + "\"},";
  s += "\"\\u00e9t\\u00e9\"]}";
  return s;
}

struct TCombination {
  int ClientBits, ServerBits;
  bool ClientReset, ServerReset;
};

std::vector<TCombination> Combinations() {
  std::vector<TCombination> v;
  for (int bits = 9; bits <= 15; ++bits)
    for (int flags = 0; flags < 4; ++flags)
      v.push_back({bits, 24 - bits, (flags & 1) != 0, (flags & 2) != 0});
  return v;
}

// Every window size and context setting, both directions: small, large and
// fragmented messages, text and binary, each echoed and compared.
void RunCombinations(std::uint16_t aPort, bool aServerHonoursWindowAnswer) {
  for (const auto& c : Combinations()) {
    TzelWSExtensions settings;
    settings.SetMode(appClient);
    settings.PerMessage_Deflate.Enabled = true;
    settings.PerMessage_Deflate.SetClientMaxWindowBits(c.ClientBits);
    settings.PerMessage_Deflate.SetServerMaxWindowBits(c.ServerBits);
    settings.PerMessage_Deflate.ClientNoContextTakeOver = c.ClientReset;
    settings.PerMessage_Deflate.ServerNoContextTakeOver = c.ServerReset;
    TSession s(aPort, settings);
    s.Handshake();
    SCOPED_TRACE("answer: " + s.Answer);
    ASSERT_TRUE(s.Extensions.Compression());
    if (aServerHonoursWindowAnswer) {
      EXPECT_EQ(s.Extensions.PerMessage_Deflate.Deflater()->WindowBits(), c.ClientBits);
    }
    int seed = 0;
    for (std::size_t size : {20, 1000, 70000, 300000}) {
      for (std::size_t fragment : {std::size_t{0}, std::size_t{1000}}) {
        const std::string text = Json(static_cast<int>(size), ++seed);
        s.Send(seed % 2 ? opText : opBinary, text, fragment);
        ASSERT_EQ(s.Receive(), text) << "size " << size << " fragment " << fragment;
        s.Send(opText, "", 0);  // an empty message, between others
        ASSERT_EQ(s.Receive(), "");
      }
    }
    EXPECT_FALSE(s.Uncompressed);  // the peers compress everything
  }
}

TEST(WSCompressionPeers, NodeWsEveryParameterCombination) {
  TzelPeerProcess peer(zelNodeDeflatePeer(), zelNodeModules());
  RunCombinations(peer.Port(), true);
}

TEST(WSCompressionPeers, PythonWebsocketsEveryParameterCombination) {
  TzelPeerProcess peer(zelPythonDeflatePeer());
  RunCombinations(peer.Port(), true);
}

// The offer Node's ws accepts with the RFC spelling; 8-bit windows: a server
// answering client_max_window_bits=8 fails the handshake with the clear
// error, a server compressing with 8 is inflated.
TEST(WSCompressionPeers, NodeWsEightBitWindows) {
  TzelPeerProcess peer(zelNodeDeflatePeer(), zelNodeModules());
  {
    TzelWSExtensions settings;
    settings.SetMode(appClient);
    settings.PerMessage_Deflate.Enabled = true;
    settings.PerMessage_Deflate.SetClientMaxWindowBits(8);
    TSession s(peer.Port(), settings);
    try {
      s.Handshake();
      ADD_FAILURE() << "accepted " << s.Answer;
    } catch (const EzelWSException& e) {
      EXPECT_EQ(e.Error(), TzelWSError::hsWindowBits8);
    }
  }
  TzelWSExtensions settings;
  settings.SetMode(appClient);
  settings.PerMessage_Deflate.Enabled = true;
  settings.PerMessage_Deflate.SetServerMaxWindowBits(8);
  TSession s(peer.Port(), settings);
  s.Handshake();
  EXPECT_EQ(s.Answer, "permessage-deflate; server_max_window_bits=8");
  for (int i = 0; i < 5; ++i) {
    const std::string text = Json(50000, i);
    s.Send(opText, text, 0);
    ASSERT_EQ(s.Receive(), text);
  }
}

// --- Through the client component ---

constexpr int kWait = 10000;  // ms

// A client with permessage-deflate whose events run on the read thread
// (neNoSync) and are collected under a lock.
class TCompressedClient {
 public:
  TCompressedClient(std::uint16_t aPort, const TCombination& aC,
                    TwsFragmentedMessages aMode = frgOnlyBuffer) {
    FClient.SetNotifyEvents(neNoSync);
    FClient.SetURL("ws://127.0.0.1:" + std::to_string(aPort) + "/");
    FClient.Options.ValidateUTF8 = true;
    FClient.Options.FragmentedMessages = aMode;
    auto& pmd = FClient.Extensions.PerMessage_Deflate;
    pmd.Enabled = true;
    pmd.SetClientMaxWindowBits(aC.ClientBits);
    pmd.SetServerMaxWindowBits(aC.ServerBits);
    pmd.ClientNoContextTakeOver = aC.ClientReset;
    pmd.ServerNoContextTakeOver = aC.ServerReset;
    FClient.OnMessage = [this](TzelWSConnection*, std::string_view aText) { Add(std::string(aText)); };
    FClient.OnBinary = [this](TzelWSConnection*, TzelBytesView aData) {
      Add(std::string(aData.begin(), aData.end()));
    };
    FClient.OnFragmented = [this](TzelWSConnection*, TzelBytesView aData, TOpcode, bool aMore) {
      std::lock_guard<std::mutex> g(FLock);
      FFragments.emplace_back(std::string(aData.begin(), aData.end()), aMore);
      FChanged.notify_all();
    };
    FClient.OnError = [this](TzelWSConnection*, const std::string& aText) { Add("error: " + aText); };
    FClient.OnDisconnect = [this](TzelWSConnection*, int) {
      std::lock_guard<std::mutex> g(FLock);
      FDisconnected = true;
      FChanged.notify_all();
    };
    FClient.OnException = [this](TzelWSConnection*, const std::exception& e) {
      Add(std::string("exception: ") + e.what());
    };
  }
  ~TCompressedClient() { FClient.SetActive(false); }

  TzelWebSocketClient& Client() { return FClient; }
  std::shared_ptr<TzelWSConnectionClient> Connection() { return FClient.Connection(); }

  // The next whole message (or error text); empty optional on time-out.
  std::optional<std::string> Next() {
    std::unique_lock<std::mutex> g(FLock);
    if (!FChanged.wait_for(g, std::chrono::milliseconds(kWait), [this] { return !FMessages.empty(); }))
      return std::nullopt;
    std::string m = std::move(FMessages.front());
    FMessages.erase(FMessages.begin());
    return m;
  }
  // Waits until the session ended (OnDisconnect ran).
  bool WaitDisconnected() {
    std::unique_lock<std::mutex> g(FLock);
    return FChanged.wait_for(g, std::chrono::milliseconds(kWait), [this] { return FDisconnected; });
  }
  // Waits for the fragment records of one message (the last has aMore false).
  std::vector<std::pair<std::string, bool>> NextFragments() {
    std::unique_lock<std::mutex> g(FLock);
    FChanged.wait_for(g, std::chrono::milliseconds(kWait),
                      [this] { return !FFragments.empty() && !FFragments.back().second; });
    return std::exchange(FFragments, {});
  }

 private:
  void Add(std::string aText) {
    std::lock_guard<std::mutex> g(FLock);
    FMessages.push_back(std::move(aText));
    FChanged.notify_all();
  }

  TzelWebSocketClient FClient;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FMessages;
  std::vector<std::pair<std::string, bool>> FFragments;
  bool FDisconnected = false;
};

// Every window size and context setting through the client: the offer and
// the negotiated compressor, text and binary, whole, fragmented, streamed
// and empty messages echoed back; both directions really compressed (far
// fewer bytes on the socket than the messages hold).
void RunClientCombinations(std::uint16_t aPort) {
  for (const auto& c : Combinations()) {
    SCOPED_TRACE("client bits " + std::to_string(c.ClientBits) + " server bits " +
                 std::to_string(c.ServerBits) + (c.ClientReset ? " client_no_context_takeover" : "") +
                 (c.ServerReset ? " server_no_context_takeover" : ""));
    TCompressedClient t(aPort, c);
    ASSERT_TRUE(t.Client().Connect(kWait));
    auto conn = t.Connection();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->Extensions.List(), std::vector<std::string>{"permessage-deflate"});
    std::size_t plain = 0;
    int seed = 0;
    auto echo = [&](TOpcode aOp, const std::string& aText, std::size_t aFragment) {
      if (aOp == opText)
        t.Client().WriteData(aText, aFragment);
      else
        t.Client().WriteData(TzelBytesView(reinterpret_cast<const std::uint8_t*>(aText.data()), aText.size()),
                             aFragment);
      plain += aText.size();
      EXPECT_EQ(t.Next(), aText) << "size " << aText.size() << " fragment " << aFragment;
    };
    echo(opText, Json(20, ++seed), 0);
    echo(opBinary, Json(70000, ++seed), 1000);
    echo(opText, Json(300000, ++seed), 0);
    echo(opText, "", 0);
    echo(opText, Json(5000, ++seed), 0);
    // A message written in pieces: one compressed payload, RSV1 on its first
    // frame only.
    const std::string streamed = Json(30000, ++seed);
    t.Client().WriteData(std::string_view(streamed).substr(0, 10000), 0, stmFirst);
    t.Client().WriteData(std::string_view(streamed).substr(10000, 10000), 0, stmContinue);
    t.Client().WriteData(std::string_view(streamed).substr(20000), 0, stmLast);
    plain += streamed.size();
    EXPECT_EQ(t.Next(), streamed);
    // The server answers in 1000-byte fragments of one compressed message.
    const std::string fragmented = "frag:" + Json(40000, ++seed);
    t.Client().WriteData(fragmented);
    plain += fragmented.size();
    EXPECT_EQ(t.Next(), fragmented);

    EXPECT_EQ(conn->Extensions.PerMessage_Deflate.Deflater()->WindowBits(), c.ClientBits);
    EXPECT_LT(conn->SendBytes(), plain / 4);
    EXPECT_LT(conn->RecBytes(), plain / 4);
  }
}

TEST(WSCompressionPeers, ClientEveryParameterCombinationNodeWs) {
  TzelPeerProcess peer(zelNodeDeflatePeer(), zelNodeModules());
  RunClientCombinations(peer.Port());
}

TEST(WSCompressionPeers, ClientEveryParameterCombinationPythonWebsockets) {
  TzelPeerProcess peer(zelPythonDeflatePeer());
  RunClientCombinations(peer.Port());
}

// The fragment records of one message, inflated: in frgOnlyFragmented each
// frame's bytes, in frgAll the message so far.
void ExpectFragments(const std::vector<std::pair<std::string, bool>>& aFragments, TwsFragmentedMessages aMode,
                     const std::string& aText) {
  // 1000 bytes a frame (Python's websockets ends with an empty frame).
  ASSERT_GE(aFragments.size(), (aText.size() + 999) / 1000);
  std::string joined;
  for (std::size_t i = 0; i < aFragments.size(); ++i) {
    EXPECT_EQ(aFragments[i].second, i + 1 < aFragments.size());
    if (aMode == frgOnlyFragmented) {
      EXPECT_EQ(aFragments[i].first.size(), std::min<std::size_t>(1000, aText.size() - joined.size()));
      joined += aFragments[i].first;
    } else {
      EXPECT_EQ(aFragments[i].first, aText.substr(0, std::min(aText.size(), (i + 1) * 1000)));
      joined = aFragments[i].first;
    }
  }
  EXPECT_EQ(joined, aText);
}

// The fragment-delivery modes with compressed messages the servers cut into
// frames: frgOnlyFragmented hands out each fragment inflated, frgAll the
// message inflated so far and then the message.
TEST(WSCompressionPeers, ClientFragmentDeliveryModes) {
  TzelPeerProcess node(zelNodeDeflatePeer(), zelNodeModules());
  TzelPeerProcess python(zelPythonDeflatePeer());
  for (std::uint16_t port : {node.Port(), python.Port()}) {
    for (auto mode : {frgOnlyFragmented, frgAll}) {
      SCOPED_TRACE("port " + std::to_string(port) + " mode " + std::to_string(mode));
      TCompressedClient t(port, TCombination{15, 15, false, false}, mode);
      ASSERT_TRUE(t.Client().Connect(kWait));
      for (int round = 0; round < 2; ++round) {  // the second one inflates with the first one's context
        const std::string text = "frag:" + Json(9500, round);
        t.Client().WriteData(text);
        ExpectFragments(t.NextFragments(), mode, text);
        if (mode == frgAll) {
          EXPECT_EQ(t.Next(), text);
        }
      }
    }
  }
}

// deflate-frame (every frame compressed on its own, RSV1 on each) against a
// server that speaks it: with frgOnlyBuffer a message of many frames is
// inflated frame by frame and delivered whole; the fragment modes as for
// permessage-deflate; a fragmented write compresses each frame.
TEST(WSCompressionPeers, ClientDeflateFrameInEveryDeliveryMode) {
  TzelPeerProcess peer({"/usr/bin/python3", ZEL_SOURCE_DIR "/tests/peers/py_deflate_frame_peer.py"});
  for (auto mode : {frgOnlyBuffer, frgOnlyFragmented, frgAll}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    TCompressedClient t(peer.Port(), TCombination{15, 15, false, false}, mode);
    t.Client().Extensions.PerMessage_Deflate.Enabled = false;
    t.Client().Extensions.DeflateFrame.Enabled = true;
    ASSERT_TRUE(t.Client().Connect(kWait));
    auto conn = t.Connection();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->Extensions.List(), std::vector<std::string>{"x-webkit-deflate-frame"});
    std::size_t plain = 0;
    for (int round = 0; round < 3; ++round) {
      const std::string text = "frag:" + Json(9500, round);
      t.Client().WriteData(text, 700);
      plain += text.size();
      if (mode == frgOnlyBuffer) {
        EXPECT_EQ(t.Next(), text);
      } else {
        ExpectFragments(t.NextFragments(), mode, text);
        if (mode == frgAll) {
          EXPECT_EQ(t.Next(), text);
        }
      }
    }
    EXPECT_LT(conn->SendBytes(), plain / 3);
    EXPECT_LT(conn->RecBytes(), plain / 3);
  }
}

// The inflated size is what the message limit applies to: a message that
// compresses to a few KiB but inflates past MaxMessageSize ends the session
// with 1009 instead of being inflated whole.
TEST(WSCompressionPeers, ClientLimitAppliesToTheInflatedSize) {
  TzelPeerProcess peer(zelNodeDeflatePeer(), zelNodeModules());
  TCompressedClient t(peer.Port(), TCombination{15, 15, false, false});
  t.Client().Options.MaxMessageSize = 100000;
  t.Client().Options.CleanDisconnect = true;
  ASSERT_TRUE(t.Client().Connect(kWait));
  t.Client().WriteData(std::string(90000, 'a'));
  EXPECT_EQ(t.Next(), std::string(90000, 'a'));
  t.Client().WriteData(std::string(150000, 'a'));  // a few hundred bytes on the wire each way
  const auto report = t.Next();
  ASSERT_TRUE(report.has_value());
  EXPECT_NE(report->find(WSErrorText(TzelWSError::wsMessageTooBig)), std::string::npos) << *report;
  EXPECT_TRUE(t.WaitDisconnected());  // the error ends the session
}

}  // namespace
}  // namespace zel
