// The zelkraken WebSocket subcommands against the local Kraken servers
// (tools/peers.sh start_kraken): channel data on standard output, the -v
// event lines, the book statistics, orders with a key from a file, Futures
// public and private feeds, and failures as exit statuses with one line on
// standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/zelPeers.h"
#include "tools/zelwsRun.h"
#include "zel/api/zelHTTPAPI.h"
#include "zel/base/zelEncoding.h"
#include "zel/base/zelJSON.h"
#include "zel/base/zelStrings.h"

namespace zel {
namespace {

using test::RunProcess;
using test::TRunResult;

// Secret written into every key file here. For the spot file it is also registered with the REST
// server, which returns the key paired with it.
constexpr const char* kSecret =
    "kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==";

// The tool is run as a separate process; a missing binary throws with a hint.
std::string ZelkrakenPath() {
  const std::string path = std::string(ZEL_BINARY_DIR) + "/tools/zelkraken";
  if (::access(path.c_str(), X_OK) != 0)
    throw std::runtime_error(path + " is missing: build the zelkraken target (ZEL_BUILD_TOOLS=ON)");
  return path;
}

class TControl : public TzelHTTPAPI_client {
 public:
  // Path of the CA certificate installed as the only root; set it before any request.
  std::string CA;

 protected:
  void DoConfigureHTTP(TzelIdHTTP& aHTTP) override { aHTTP.TLSOptions().RootCertFile = CA; }
};

class ZelkrakenWS : public ::testing::Test {
 protected:
  // The WebSocket and REST servers listen on two ports, both on 127.0.0.1.
  void SetUp() override {
    FCA = zelPeerEnv("TLS_CA");
    FWS = "wss://127.0.0.1:" + std::to_string(zelPeerPort("KRAKEN_WS_PORT"));
    FRest = "https://127.0.0.1:" + std::to_string(zelPeerPort("KRAKEN_PORT"));
    FDir = std::filesystem::temp_directory_path() / ("zelkraken-ws-" + NewGUIDText());
    std::filesystem::create_directories(FDir);
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  // A key file: the spot key registered with the REST server, or the
  // Futures key the WebSocket server knows.
  std::string KeyFile(bool aSpot) {
    // The futures file pairs kSecret with the fixed key "zelTestKey". The spot file asks the REST
    // server to register kSecret and uses the key that comes back. Both files get mode 0600.
    std::string key = "zelTestKey";
    if (aSpot) {
      TControl control;
      control.CA = FCA;
      TzelJSON reply;
      reply.Read(control.Post(FRest + "/zeltest/keys", "secret=" + EncodeURL(kSecret)));
      key = reply.GetNode("key")->GetValueText();
    }
    const std::string file = (FDir / (aSpot ? "spot" : "futures")).string();
    std::ofstream(file) << key << "\n" << kSecret << "\n";
    ::chmod(file.c_str(), 0600);
    return file;
  }

  // All four endpoints point at the local servers; the futures feed is the path /ws/v1 on the same
  // WebSocket server.
  TRunResult Run(std::vector<std::string> aArgs) {
    aArgs.insert(aArgs.begin(), {ZelkrakenPath(), "--cacert", FCA, "--ws-url", FWS, "--ws-auth-url", FWS,
                                 "--rest-url", FRest, "--futures-ws-url", FWS + "/ws/v1"});
    return RunProcess(aArgs, "", 60000);
  }

  std::string FCA, FWS, FRest;
  std::filesystem::path FDir;
};

TEST_F(ZelkrakenWS, PublicSpotFeedPrintsChannelDataAndEventLines) {
  // With -n 3, exactly three channel-data lines are printed. With -v, stderr holds two event
  // lines: the connect event, and the subscription, which echoes reqid 7.
  const TRunResult r = Run({"-v", "ticker", "XBT/USD", "--reqid", "7", "-n", "3"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  const auto out = test::Lines(r.Out);
  ASSERT_EQ(out.size(), 3u) << r.Out;
  for (const auto& line : out)
    EXPECT_TRUE(line.starts_with("[") && line.ends_with(",\"ticker\",\"XBT/USD\"]")) << line;
  const auto err = test::Lines(r.Err);
  ASSERT_EQ(err.size(), 2u) << r.Err;
  EXPECT_EQ(err[0], "connect connectionID=18446744073709551615 status=online version=1.9.1");
  EXPECT_TRUE(err[1].starts_with("subscribed channelID=")) << err[1];
  EXPECT_TRUE(err[1].ends_with(" pair=XBT/USD subscription=ticker channelName=ticker reqid=7")) << err[1];
}

TEST_F(ZelkrakenWS, BookPrintsItsStatisticsAtExit) {
  const TRunResult r = Run({"book", "ETH/USD", "--depth", "25", "-n", "12"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(test::Lines(r.Out).size(), 12u);
  // The snapshot carries no checksum; each update does. Updates that
  // arrive while the run ends are applied too.
  const auto err = test::Lines(r.Err);
  ASSERT_EQ(err.size(), 1u) << r.Err;
  // mismatches starts non-zero, so only a value actually read from the line can pass the zero
  // check.
  unsigned long updates = 0, verified = 0, mismatches = 9;
  ASSERT_EQ(std::sscanf(err[0].c_str(), "book ETH/USD: updates %lu, checksums verified %lu, mismatches %lu",
                        &updates, &verified, &mismatches),
            3)
      << err[0];
  EXPECT_GE(updates, 12u);
  // The snapshot counts as an update but carries no checksum, so every update but one is verified.
  // updates may exceed 12 because updates arriving as the run ends are counted too.
  EXPECT_EQ(verified, updates - 1);
  EXPECT_EQ(mismatches, 0u);
}

TEST_F(ZelkrakenWS, OrdersAndPrivateFeedsWithAKeyFile) {
  const std::string keys = KeyFile(true);
  // The order's JSON reply must carry a txid, which the next run cancels. The reqid comes back as
  // the text "4", and descr is the server's formatted order.
  const TRunResult added =
      Run({"--key-file", keys, "add-order", "--pair", "XBT/USD", "--type", "buy", "--ordertype", "limit",
           "--price", "9000", "--volume", "0.5", "--reqid", "4"});
  ASSERT_EQ(added.Status, 0) << added.Err;
  TzelJSON reply;
  reply.Read(added.Out);
  ASSERT_TRUE(reply.GetNode("txid")) << added.Out;
  EXPECT_EQ(reply.GetNode("status")->GetValueText(), "ok");
  EXPECT_EQ(reply.GetNode("reqid")->GetValueText(), "4");
  EXPECT_EQ(reply.GetNode("descr")->GetValueText(), "buy 0.500000 XBTUSD @ limit 9000.000000");

  const TRunResult cancelled =
      Run({"--key-file", keys, "cancel-order", reply.GetNode("txid")->GetValueText()});
  ASSERT_EQ(cancelled.Status, 0) << cancelled.Err;
  EXPECT_EQ(cancelled.Out, "{\"event\":\"cancelOrderStatus\",\"status\":\"ok\"}\n");

  // Kraken's error reply: printed, then one line and status 1.
  const TRunResult unknown = Run({"--key-file", keys, "cancel-order", "OUNKNOWN"});
  EXPECT_EQ(unknown.Status, 1);
  EXPECT_EQ(unknown.Err, "zelkraken: EOrder:Unknown order\n");

  const TRunResult trades = Run({"--key-file", keys, "own-trades", "-n", "1"});
  ASSERT_EQ(trades.Status, 0) << trades.Err;
  EXPECT_TRUE(trades.Out.ends_with("\"ownTrades\",{\"sequence\":1}]\n")) << trades.Out;
}

TEST_F(ZelkrakenWS, FuturesPublicAndSignedPrivateFeeds) {
  const TRunResult ticker = Run({"futures", "ticker", "PI_XBTUSD", "-n", "2"});
  ASSERT_EQ(ticker.Status, 0) << ticker.Err;
  for (const auto& line : test::Lines(ticker.Out))
    EXPECT_NE(line.find("\"feed\":\"ticker\""), std::string::npos);
  // The private Futures feed uses the fixed Futures key. -v adds exactly the connect and
  // subscribed event lines on stderr.
  const TRunResult fills = Run({"--key-file", KeyFile(false), "-v", "futures", "fills", "-n", "1"});
  ASSERT_EQ(fills.Status, 0) << fills.Err;
  EXPECT_EQ(fills.Out, "{\"feed\":\"fills_snapshot\",\"account\":\"zel-test-account\"}\n");
  EXPECT_EQ(fills.Err, "connect version=1\nsubscribed feed=fills productId=\n");
}

TEST_F(ZelkrakenWS, FailuresEndWithOneLineAndAStatus) {
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Err;
  };
  // Server-side and connection failures give status 1; argument errors found before connecting
  // give status 2. The second "--ws-url" overrides the one Run puts first and points at port 1,
  // where the connection is expected to fail. Standard output stays empty in every case.
  const std::vector<TCase> cases = {
      {{"futures", "book", "XBTUSD", "-n", "1"}, 1, "zelkraken: Invalid product id\n"},
      {{"own-trades"},
       2,
       "zelkraken: own-trades needs an API key (--key-file, or ZEL_KRAKEN_KEY and ZEL_KRAKEN_SECRET)\n"},
      {{"ticker"}, 2, "zelkraken: ticker: give at least one pair\n"},
      {{"book", "XBT/USD", "--depth", "42"},
       2,
       "zelkraken: --depth: one of 10, 25, 100, 500, 1000, not 42\n"},
      {{"--ws-url", "wss://127.0.0.1:1", "ticker", "XBT/USD"},
       1,
       "zelkraken: could not connect to wss://127.0.0.1:1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args.front());
    const TRunResult r = Run(c.Args);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Err, c.Err);
    EXPECT_EQ(r.Out, "");
  }
}

}  // namespace
}  // namespace zel
