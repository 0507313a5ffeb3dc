// permessage-deflate against real peers on loopback: Node's ws and Python's
// websockets echo servers, started by the test itself
// (tests/peers/ws_deflate_peer.js, tests/peers/py_ws_deflate_peer.py).
//
// Only the codecs are used (handshake builder and checker, extension set,
// frame writer, message reader, message inflater) over a blocking socket,
// so this checks the compression against independent implementations for
// every parameter combination, whatever the connection does around it.
// Node's ws comes from the test peers' npm folder ($PEERS_DIR/node, see
// tools/peers.sh install); a missing peer fails the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/zelPeers.h"
#include "zel/core/zelWSCompressedMessages.h"
#include "zel/core/zelWSHandshake.h"

namespace zel {
namespace {

// A peer process of this test: started with its stdout on a pipe, which gives
// the port; stopped by its pid.
class TPeerProcess {
 public:
  TPeerProcess(std::vector<std::string> aArgs, const std::string& aNodePath = {}) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    FPid = ::fork();
    if (FPid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      if (!aNodePath.empty()) ::setenv("NODE_PATH", aNodePath.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : aArgs) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[32] = {};
    const bool got = std::fgets(line, sizeof line, out) != nullptr;
    std::fclose(out);
    if (!got) throw std::runtime_error("peer did not start: " + aArgs[1]);
    FPort = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~TPeerProcess() {
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  std::uint16_t Port() const { return FPort; }

 private:
  pid_t FPid = -1;
  std::uint16_t FPort = 0;
};

// One WebSocket session over a blocking socket, driven by the codecs.
class TSession : public IzelWSMessageSink {
 public:
  TSession(std::uint16_t aPort, TzelWSExtensions& aSettings) {
    Extensions.Assign(aSettings);
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(aPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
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

std::string NodeModules() {
  const std::string dir = zelPeersDir() + "/node/node_modules";
  struct stat st {};
  if (::stat((dir + "/ws").c_str(), &st) != 0)
    throw std::runtime_error("npm ws is not installed in " + dir +
                             ": run tools/peers.sh install (PEERS_DIR=" + zelPeersDir() + ")");
  return dir;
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
  TPeerProcess peer({"/usr/bin/node", ZEL_SOURCE_DIR "/tests/peers/ws_deflate_peer.js"}, NodeModules());
  RunCombinations(peer.Port(), true);
}

TEST(WSCompressionPeers, PythonWebsocketsEveryParameterCombination) {
  TPeerProcess peer({"/usr/bin/python3", ZEL_SOURCE_DIR "/tests/peers/py_ws_deflate_peer.py"});
  RunCombinations(peer.Port(), true);
}

// The offer Node's ws accepts with the RFC spelling; 8-bit windows: a server
// answering client_max_window_bits=8 fails the handshake with the clear
// error, a server compressing with 8 is inflated.
TEST(WSCompressionPeers, NodeWsEightBitWindows) {
  TPeerProcess peer({"/usr/bin/node", ZEL_SOURCE_DIR "/tests/peers/ws_deflate_peer.js"}, NodeModules());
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

}  // namespace
}  // namespace zel
