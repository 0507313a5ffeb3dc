// zelws --compress against permessage-deflate servers on loopback (Node's ws
// and Python's websockets, started by the test): the offer is accepted and
// text, UTF-8, large and binary messages echo through compressed.
#include <gtest/gtest.h>

#include <string>

#include "support/zelDeflatePeers.h"
#include "zelwsRun.h"

namespace zel::test {
namespace {

constexpr int kTimeoutMs = 20000;

TEST(ZelwsCompress, EchoesThroughNodeWsAndPythonWebsockets) {
  TzelPeerProcess node(zelNodeDeflatePeer(), zelNodeModules());
  TzelPeerProcess python(zelPythonDeflatePeer());
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += "{\"seq\":" + std::to_string(i) + ",\"side\":\"bid\"},";
  for (const TzelPeerProcess* peer : {&node, &python}) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(peer->Port()) + "/";
    SCOPED_TRACE(url);
    // Standard input stays open: -n ends the session once every echo is in.
    const std::string input = "hello\n" + big + "\n\xc2\xb5-UTF-8 \xe2\x9c\x93\n";
    const TRunResult r =
        RunProcess({ZelwsPath(), "-v", "--compress", "-n", "3", url}, input, kTimeoutMs, true);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(r.Out == input) << "output of " << r.Out.size() << " bytes differs";
    EXPECT_NE(r.Err.find("> Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"),
              std::string::npos)
        << r.Err;
    EXPECT_NE(r.Err.find("< Sec-WebSocket-Extensions: permessage-deflate"), std::string::npos) << r.Err;

    const TRunResult bin = RunProcess({ZelwsPath(), "--compress", "--binary", "--chunk", "3", "-n", "2", url},
                                      "abc\ndef", kTimeoutMs, true);
    EXPECT_EQ(bin.Status, 0) << bin.Err;
    EXPECT_EQ(bin.Out, "616263\n0a6465\n");  // chunks of 3 bytes, newlines included
  }
}

}  // namespace
}  // namespace zel::test
