// The zelkraken REST subcommands against the local Kraken server
// (tools/peers.sh start_kraken_rest): the reply on standard output, the
// request the server checked, Kraken errors and bad arguments as exit
// statuses with one line on standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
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

// The tool is run as a separate process from the build tree. A missing binary throws with a hint,
// rather than letting every run fail with an unclear status.
std::string ZelkrakenPath() {
  const std::string path = std::string(ZEL_BINARY_DIR) + "/tools/zelkraken";
  if (::access(path.c_str(), X_OK) != 0)
    throw std::runtime_error(path + " is missing: build the zelkraken target (ZEL_BUILD_TOOLS=ON)");
  return path;
}

/// A client of the server's test-control paths, trusting the test CA.
class TControl : public TzelHTTPAPI_client {
 public:
  // Path of the CA certificate file, which DoConfigureHTTP installs as the only root. It must be
  // set before the first request.
  std::string CA;

 protected:
  void DoConfigureHTTP(TzelIdHTTP& aHTTP) override { aHTTP.TLSOptions().RootCertFile = CA; }
};

class ZelkrakenREST : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string port = std::to_string(zelPeerPort("KRAKEN_PORT"));
    FLive = "https://127.0.0.1:" + port;
    FDemo = "https://localhost:" + port;
    FControl.CA = zelPeerEnv("TLS_CA");
    FDir = std::filesystem::temp_directory_path() / ("zelkraken-rest-" + NewGUIDText());
    std::filesystem::create_directories(FDir);
    TzelJSON reply;
    reply.Read(FControl.Post(FLive + "/zeltest/keys", ""));
    ASSERT_TRUE(reply.GetNode("key") && reply.GetNode("secret"));
    FKey = reply.GetNode("key")->GetValueText();
    FSecret = reply.GetNode("secret")->GetValueText();
    FKeyFile = (FDir / "keys").string();
    std::ofstream(FKeyFile) << FKey << "\n" << FSecret << "\n";
    ::chmod(FKeyFile.c_str(), 0600);
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  // The binary, the CA and the live REST URL come first. A later "--rest-url" in aArgs, as in the
  // redirect case, is the one that takes effect. Input is empty and the timeout is 60000 ms.
  TRunResult Run(std::vector<std::string> aArgs) {
    aArgs.insert(aArgs.begin(), {ZelkrakenPath(), "--cacert", FControl.CA, "--rest-url", FLive});
    return RunProcess(aArgs, "", 60000);
  }

  /// The bodies (POST) or queries (GET) the server recorded for our key.
  std::vector<std::string> Sent(const std::string& aWhat = "body") {
    TzelJSON reply;
    // Each recorded request becomes "env verdict path field", where the field is the POST body or
    // the GET query, in the order the server received the requests.
    reply.Read(FControl.Get(FLive + "/zeltest/requests?key=" + EncodeURL(FKey)));
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < reply.GetCount(); ++i) {
      IzelObjectJSON r = reply.GetItem(i);
      out.push_back(r->GetNode("env")->GetValueText() + " " + r->GetNode("verdict")->GetValueText() + " " +
                    r->GetNode("path")->GetValueText() + " " + r->GetNode(aWhat)->GetValueText());
    }
    return out;
  }

  // The nonce changes on every signed call, so its value up to the next '&' becomes N:
  // "a=1&nonce=123&b=2" turns into "a=1&nonce=N&b=2".
  static std::string WithoutNonce(const std::string& aText) {
    const auto at = aText.find("nonce=");
    if (at == std::string::npos) return aText;
    const auto end = aText.find('&', at);
    return aText.substr(0, at) + "nonce=N" + (end == std::string::npos ? "" : aText.substr(end));
  }

  std::string FLive, FDemo, FKey, FSecret, FKeyFile;
  std::filesystem::path FDir;
  TControl FControl;
};

TEST_F(ZelkrakenREST, PublicCallPrintsTheReply) {
  const TRunResult r = Run({"rest", "spot", "Ticker", "pair=XBTUSD", "pair=XBT/EUR"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "");
  ASSERT_EQ(test::Lines(r.Out).size(), 1u);
  EXPECT_TRUE(r.Out.starts_with("{\"error\": [], \"result\": {\"XXBTZUSD\"")) << r.Out;
}

// The spot order takes its key from the file. The futures order and the demo history take theirs
// from the environment, which is cleared again before the asserts so that a failure cannot leave
// it set.
TEST_F(ZelkrakenREST, SignedCallsOfBothMarkets) {
  const TRunResult spot = Run({"rest", "AddOrder", "pair=XBTUSD", "type=buy", "ordertype=limit",
                               "price=37500", "volume=1.25", "--key-file", FKeyFile});
  ASSERT_EQ(spot.Status, 0) << spot.Err;
  EXPECT_NE(spot.Out.find("\"txid\""), std::string::npos);
  // The environment gives the key when no file does.
  ::setenv("ZEL_KRAKEN_KEY", FKey.c_str(), 1);
  ::setenv("ZEL_KRAKEN_SECRET", FSecret.c_str(), 1);
  const TRunResult futures = Run({"--futures-rest-url", FLive, "futures-rest", "SendMarketOrder", "side=buy",
                                  "symbol=PI_XBTUSD", "size=1"});
  const TRunResult history = Run({"--futures-rest-url", FDemo, "--demo", "rest", "futures",
                                  "HistoricalOrders", "since=1688169600", "sort=asc"});
  ::unsetenv("ZEL_KRAKEN_KEY");
  ::unsetenv("ZEL_KRAKEN_SECRET");
  ASSERT_EQ(futures.Status, 0) << futures.Err;
  EXPECT_NE(futures.Out.find("\"status\": \"placed\""), std::string::npos);
  ASSERT_EQ(history.Status, 0) << history.Err;
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  // The expected body shows the tool's own parameter order and a ten-decimal format for price and
  // volume, not the command line as written.
  EXPECT_EQ(WithoutNonce(sent[0]),
            "live ok /0/private/AddOrder "
            "nonce=N&ordertype=limit&type=buy&pair=XBTUSD&price=37500.0000000000&volume=1.2500000000");
  // orderType=mkt and limitPrice=0 were not on the command line; the SendMarketOrder call adds
  // them.
  EXPECT_EQ(
      sent[1],
      "live ok /derivatives/api/v3/sendorder orderType=mkt&symbol=PI_XBTUSD&side=buy&size=1&limitPrice=0");
  // HistoricalOrders is a GET, so its parameters are read from the query field of the third
  // record.
  EXPECT_EQ(Sent("query")[2], "demo ok /api/history/v2/orders since=1688169600&sort=asc");
}

// The key file is rewritten with a wrong secret; the truncating ofstream keeps the file's 0600
// mode. An error reply is still printed on standard output, gives status 1 and one stderr line,
// and even with -v the key never appears on stderr. A 302 answer is not followed: status 1 and
// nothing on standard output.
TEST_F(ZelkrakenREST, AKrakenErrorIsAFailure) {
  std::ofstream(FKeyFile) << FKey << "\n"
                          << "AAAA"
                          << "\n";
  const TRunResult spot = Run({"rest", "spot", "Balance", "--key-file", FKeyFile, "-v"});
  EXPECT_EQ(spot.Status, 1);
  EXPECT_EQ(spot.Out, "{\"error\": [\"EAPI:Invalid signature\"]}\n");
  EXPECT_NE(spot.Err.find("zelkraken: Kraken error: EAPI:Invalid signature\n"), std::string::npos)
      << spot.Err;
  EXPECT_EQ(spot.Err.find(FKey), std::string::npos) << spot.Err;
  const TRunResult futures =
      Run({"--futures-rest-url", FLive, "futures-rest", "Accounts", "--key-file", FKeyFile});
  EXPECT_EQ(futures.Status, 1);
  EXPECT_EQ(futures.Err, "zelkraken: Kraken error: authenticationError\n");
  const TRunResult redirect = Run({"--rest-url", FLive + "/zeltest/redirect", "rest", "Time"});
  EXPECT_EQ(redirect.Status, 1);
  EXPECT_NE(redirect.Err.find("302"), std::string::npos) << redirect.Err;
  EXPECT_EQ(redirect.Out, "");
}

// Each case is an unknown method, an unknown or wrongly valued parameter, a private call without a
// key, a key on the command line, an unknown or missing command. Each must end with status 2, one
// "zelkraken: " line and no output. The final Sent() check shows that none of them reached the
// server.
TEST_F(ZelkrakenREST, BadCommandLinesSendNothing) {
  ::unsetenv("ZEL_KRAKEN_KEY");
  ::unsetenv("ZEL_KRAKEN_SECRET");
  const std::vector<std::vector<std::string>> cases = {
      {"rest", "spot", "NoSuchMethod"},
      {"rest", "spot", "Ticker", "pear=XBTUSD"},
      {"rest", "spot", "OHLC", "pair=XBTUSD", "interval=7"},
      {"rest", "spot", "Depth", "pair=XBTUSD", "count=ten"},
      {"rest", "spot", "Balance"},  // no key
      {"rest", "futures", "CancelOrder", "--key-file", FKeyFile},
      {"--key", FKey, "rest", "spot", "Balance"},
      {"nosuchcommand"},
      {},
  };
  for (const auto& args : cases) {
    const TRunResult r = Run(args);
    EXPECT_EQ(r.Status, 2) << (args.empty() ? "" : args.back());
    EXPECT_EQ(test::Lines(r.Err).size(), 1u) << r.Err;
    EXPECT_TRUE(r.Err.starts_with("zelkraken: ")) << r.Err;
    EXPECT_EQ(r.Out, "");
  }
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace zel
