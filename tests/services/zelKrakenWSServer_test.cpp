// The Kraken components against the local Kraken test servers over TLS
// (tools/peers.sh start_kraken: tools/peers/kraken_ws_server.js for the
// WebSocket feeds, tools/peers/kraken_rest_server.py for the token): public
// and private spot feeds, orders and cancels, the order book with its
// checksum and a resubscription after a bad one, and the Futures feeds with
// the signed challenge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/zelEndableClient.h"
#include "support/zelMainThreadTest.h"
#include "support/zelPeers.h"
#include "zel/base/zelEncoding.h"
#include "zel/base/zelJSON.h"
#include "zel/base/zelStrings.h"
#include "zel/services/zelKrakenWS.h"

namespace zel {
namespace {

// The same secret as in the signature tests. It is registered with the REST test server for the
// spot feeds and is known to the WebSocket test server for Futures.
constexpr const char* kSecret =
    "kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==";
// The Futures key the WebSocket test server knows (with kSecret).
constexpr const char* kFuturesKey = "zelTestKey";

// Plain HTTPS calls to the test servers' control paths.
class TControl : public TzelHTTPAPI_client {
 public:
  // Root certificate path from the peers environment; the fixture also gives it to its WebSocket
  // client and to the REST clients.
  std::string CA = zelPeerEnv("TLS_CA");

 protected:
  // Applied to each HTTP object this client configures, so the control calls over HTTPS accept the
  // test servers' certificates.
  void DoConfigureHTTP(TzelIdHTTP& aHTTP) override { aHTTP.TLSOptions().RootCertFile = CA; }
};

// Event lines, appended on the main thread and read there.
class TLog {
 public:
  // FLines has no lock, so lines are added and read on the main thread only.
  void Add(std::string aLine) { FLines.push_back(std::move(aLine)); }
  bool Has(const std::string& aPrefix) const { return Count(aPrefix) > 0; }
  // rfind at position 0 tests for a prefix, so Count("connect ") matches every connect line.
  int Count(const std::string& aPrefix) const {
    return static_cast<int>(std::count_if(FLines.begin(), FLines.end(),
                                          [&](const std::string& l) { return l.rfind(aPrefix, 0) == 0; }));
  }
  std::string Text() const {
    std::string out;
    // Each line is cut to 160 characters so that failure dumps containing long data messages stay
    // readable.
    for (const auto& l : FLines) out += l.substr(0, 160) + "\n";
    return out;
  }

 private:
  std::vector<std::string> FLines;
};

class KrakenWSServerTest : public TzelMainThreadTest {
 protected:
  // Ports come from the peers environment as numbers and are kept as text for building URLs.
  void SetUp() override {
    TzelMainThreadTest::SetUp();
    FWSPort = std::to_string(zelPeerPort("KRAKEN_WS_PORT"));
    FRESTPort = std::to_string(zelPeerPort("KRAKEN_PORT"));
    FClient.TLSOptions.RootCertFile = FControl.CA;
  }
  void TearDown() override {
    // Events are ended before the base tear-down, while FLog and the other fields the callbacks
    // write to still exist.
    FClient.EndEvents();
    TzelMainThreadTest::TearDown();
  }

  std::string WSURL(const std::string& aPath = "") const { return "wss://127.0.0.1:" + FWSPort + aPath; }
  std::string RESTURL() const { return "https://127.0.0.1:" + FRESTPort; }

  // Turns each event into a log line whose leading words the tests wait for. A subscription also
  // stores its channel id in FChannel for a later unsubscribe.
  void Record(TzelWS_API_Kraken& aSpot) {
    aSpot.OnKrakenConnect = [this](TzelWS_API_Kraken&, const std::string& aId, const std::string& aStatus,
                                   const std::string&) { FLog.Add("connect " + aId + " " + aStatus); };
    aSpot.OnKrakenSubscribed = [this](TzelWS_API_Kraken&, std::int32_t aChannel, const std::string& aPair,
                                      const std::string& aSubscription, const std::string& aName,
                                      std::int32_t aId) {
      // The subscription name and the channel name both appear, for example "subscribed ticker
      // XBT/USD ticker 7"; private feeds have an empty pair and so leave a double space.
      FLog.Add("subscribed " + aSubscription + " " + aPair + " " + aName + " " + std::to_string(aId));
      // Overwritten by each subscription, so FChannel holds the most recent one.
      FChannel = aChannel;
    };
    aSpot.OnKrakenUnSubscribed = [this](TzelWS_API_Kraken&, std::int32_t aChannel, const std::string& aPair,
                                        const std::string& aSubscription, std::int32_t aId) {
      FLog.Add("unsubscribed " + aSubscription + " " + aPair + " " + std::to_string(aChannel) + " " +
               std::to_string(aId));
    };
    aSpot.OnKrakenSubscriptionError = [this](TzelWS_API_Kraken&, const std::string& aError,
                                             const std::string&, const std::string& aSubscription,
                                             std::int32_t) {
      FLog.Add("suberror " + aSubscription + " " + aError);
    };
    aSpot.OnKrakenOrderStatus = [this](TzelWS_API_Kraken&, const TzelWSKrakenOrderStatus& s) {
      FLog.Add("order " + s.Event + " " + s.Status + " " + s.ErrorMessage + " " + std::to_string(s.ReqID));
      if (!s.TxId.empty()) FTxId = s.TxId;
    };
    aSpot.OnKrakenData = [this](TzelWS_API_Kraken_Base&, std::string_view aData) {
      FLog.Add("data " + std::string(aData));
    };
    aSpot.OnKrakenBookChecksumError = [this](TzelWS_API_Kraken&, const std::string& aPair, std::uint32_t,
                                             std::uint32_t) { FLog.Add("checksum " + aPair); };
    aSpot.OnKrakenHTTPException = [this](TzelWS_API_Kraken_Base&, const EzelException& E) {
      FLog.Add(std::string("http ") + E.what());
    };
    aSpot.OnException = [this](TzelWSConnection*, const std::exception& E) {
      FLog.Add(std::string("exception ") + E.what());
    };
    aSpot.OnDisconnect = [this](TzelWSConnection*, int) { FLog.Add("disconnect"); };
  }

  // On timeout the test fails with the missing prefix and the whole log. The result is still
  // returned so that callers can ASSERT on it.
  bool Wait(const std::string& aPrefix, int aCount = 1) {
    const bool ok = WaitFor([&] { return FLog.Count(aPrefix) >= aCount; });
    if (!ok) ADD_FAILURE() << "no " << aCount << " x \"" << aPrefix << "\"; events:\n" << FLog.Text();
    return ok;
  }

  // The texts the WebSocket test server received on aPath so far.
  std::vector<std::string> Received(const std::string& aPath) {
    TzelJSON list;
    list.Read(FControl.Get(WSURL("/received").replace(0, 3, "https")));
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < list.GetCount(); ++i) {
      auto item = list.GetItem(i);
      // Keeps only the texts sent on aPath, decoded, in the order the server lists them.
      if (item->GetNode("path")->GetValueText() == aPath)
        out.push_back(KrakenDecodeJSONText(item->GetNode("text")->GetValueText()));
    }
    return out;
  }

  std::string FWSPort, FRESTPort;
  TControl FControl;
  TzelEndableClient FClient;
  TLog FLog;
  std::int32_t FChannel = 0;
  std::string FTxId;
};

TEST_F(KrakenWSServerTest, SpotPublicFeedsSubscribeReceiveAndUnsubscribe) {
  TzelWSAPI_Kraken spot;
  Record(spot);
  spot.Kraken().URL = WSURL();
  spot.SetClient(&FClient);
  ASSERT_TRUE(FClient.Connect(kMainWait));
  // The connection id above 2^64 arrives as its digits.
  ASSERT_TRUE(Wait("connect 18446744073709551615 online"));
  EXPECT_TRUE(FClient.HeartBeat.Enabled);

  spot.SubscribeTicker({"XBT/USD"}, 7);
  ASSERT_TRUE(Wait("subscribed ticker XBT/USD ticker 7"));
  // FChannel is the ticker channel at this point; two data messages on it that begin with the "a"
  // field are required.
  ASSERT_TRUE(Wait("data [" + std::to_string(FChannel) + ",{\"a\"", 2));
  spot.SubscribeOHLC({"ETH/USD"}, kin5min, 8);
  ASSERT_TRUE(Wait("subscribed ohlc ETH/USD ohlc-5 8"));
  // FChannel now holds the OHLC channel, the last one subscribed, so this unsubscribes by channel
  // id.
  spot.UnSubscribe(FChannel);
  ASSERT_TRUE(Wait("unsubscribed ohlc ETH/USD " + std::to_string(FChannel)));
  // The ticker is unsubscribed by pair instead, with request id 9.
  spot.UnSubscribeTicker({"XBT/USD"}, 9);
  ASSERT_TRUE(Wait("unsubscribed ticker XBT/USD"));
  spot.Ping();
  // The server answers what it understood; the ping's pong raises nothing,
  // so wait for the heartbeat that follows a quiet second instead.
  const auto sent = [&] { return Received("/"); };
  // Passes once any text the server received on the root path contains "ping".
  ASSERT_TRUE(WaitFor([&] {
    auto texts = sent();
    return std::any_of(texts.begin(), texts.end(),
                       [](const std::string& t) { return t.find("\"ping\"") != t.npos; });
  }));
}

TEST_F(KrakenWSServerTest, SpotBookIsKeptAndABadChecksumResubscribesThePair) {
  TzelWSAPI_Kraken spot;
  Record(spot);
  // With BookKeeping on, the API keeps a book per subscribed pair, reachable through Book.
  spot.BookKeeping = true;
  spot.Kraken().URL = WSURL();
  spot.SetClient(&FClient);
  ASSERT_TRUE(FClient.Connect(kMainWait));
  // The process id makes the pair unique to this run on the shared test server.
  const std::string pair = "BK" + std::to_string(::getpid()) + "/USD";
  spot.SubscribeBook({pair}, kde10);
  ASSERT_TRUE(Wait("subscribed book " + pair + " book-10"));
  // Book can return null, so it is checked before use; five verified checksums show the kept book
  // follows the server's updates.
  ASSERT_TRUE(WaitFor([&] {
    const TzelKrakenBook* book = spot.Book(pair);
    return book && book->ChecksumsVerified() >= 5;
  }));
  EXPECT_EQ(spot.Book(pair)->Mismatches(), 0u);
  EXPECT_EQ(spot.Book(pair)->Asks().size(), 10u);
  EXPECT_EQ(spot.Book(pair)->Bids().size(), 10u);

  // A test-only control event asks the server to send a wrong checksum for this pair.
  FClient.WriteData(R"({"event":"zelTest","action":"badchecksum","pair":")" + pair + "\"}");
  ASSERT_TRUE(Wait("checksum " + pair));
  // Unsubscribed and subscribed again; the new book verifies again.
  ASSERT_TRUE(Wait("unsubscribed book " + pair));
  ASSERT_TRUE(Wait("subscribed book " + pair + " book-10", 2));
  // Baseline taken after resubscribing; three more verifications show the new book matches the
  // server.
  const std::uint64_t verified = spot.Book(pair)->ChecksumsVerified();
  ASSERT_TRUE(WaitFor([&] { return spot.Book(pair)->ChecksumsVerified() >= verified + 3; }));
  // After the resubscription the book still reports the one earlier mismatch.
  EXPECT_EQ(spot.Book(pair)->Mismatches(), 1u);
  EXPECT_TRUE(spot.Book(pair)->Valid());

  // Requests carry the pair escaped by the JSON writer.
  const std::string escaped = ReplaceAll(pair, "/", "\\/");
  std::vector<std::string> mine;
  for (const auto& t : Received("/"))
    if (t.find(escaped) != std::string::npos) mine.push_back(t);
  // Among the requests that name the pair, the second to last must be the unsubscribe and the last
  // the subscribe, both with depth 10.
  ASSERT_GE(mine.size(), 3u);
  EXPECT_NE(mine[mine.size() - 2].find(R"({"event":"unsubscribe","pair":[")" + escaped +
                                       R"("],"subscription":{"name":"book","depth":10}})"),
            std::string::npos)
      << mine[mine.size() - 2];
  EXPECT_NE(mine.back().find(R"({"event":"subscribe","pair":[")" + escaped +
                             R"("],"subscription":{"name":"book","depth":10}})"),
            std::string::npos)
      << mine.back();
}

TEST_F(KrakenWSServerTest, SpotPrivateFeedsOrdersAndCancelsWithATokenPerConnection) {
  TzelJSON key;
  // Registers kSecret with the REST test server, which answers with the API key to use.
  key.Read(FControl.Post(RESTURL() + "/zeltest/keys", "secret=" + EncodeURL(kSecret)));
  const std::string apiKey = key.GetNode("key")->GetValueText();
  ASSERT_FALSE(apiKey.empty());

  TzelWSAPI_Kraken spot;
  Record(spot);
  spot.Kraken().ApiKey = apiKey;
  spot.Kraken().ApiSecret = kSecret;
  spot.Kraken().AuthURL = WSURL("/auth");
  spot.REST_API().SetEndpoint(RESTURL());
  spot.REST_API().TLSOptions().RootCertFile = FControl.CA;
  spot.SetClient(&FClient);
  EXPECT_EQ(FClient.Options.Parameters(), "/auth");  // the key chose the authenticated endpoint
  ASSERT_TRUE(FClient.Connect(kMainWait));
  ASSERT_TRUE(Wait("connect "));

  spot.SubscribeOwnTrades(5);
  // Private feeds have no pair, hence the double space.
  ASSERT_TRUE(Wait("subscribed ownTrades  ownTrades 5"));
  ASSERT_TRUE(Wait("data [[{\"TDLH43"));

  TzelWSKrakenOrder order;
  order.Pair = "XBT/USD";
  order.Type = TzelWSKrakenOrderSide::kosBuy;
  order.OrderType = kotLimit;
  order.Price = *TzelWSKrakenAmount::FromText("9000");
  order.Volume = *TzelWSKrakenAmount::FromText("0.5");
  spot.AddOrder(order, 11);
  // The empty error message leaves a double space before request id 11.
  ASSERT_TRUE(Wait("order addOrderStatus ok  11"));
  ASSERT_FALSE(FTxId.empty());
  spot.CancelOrder(FTxId);
  ASSERT_TRUE(Wait("order cancelOrderStatus ok"));
  // Cancelling the same txid a second time must fail as an unknown order.
  spot.CancelOrder(FTxId);
  ASSERT_TRUE(Wait("order cancelOrderStatus error EOrder:Unknown order"));
  // A default volume is below the server's minimum, so this order is rejected under request id 12.
  order.Volume = {};
  spot.AddOrder(order, 12);
  ASSERT_TRUE(Wait("order addOrderStatus error EOrder:Order minimum not met 12"));

  // A new connection fetches a new token.
  ASSERT_TRUE(FClient.Disconnect(kMainWait));
  ASSERT_TRUE(Wait("disconnect"));
  ASSERT_TRUE(FClient.Connect(kMainWait));
  ASSERT_TRUE(Wait("connect ", 2));
  spot.SubscribeOpenOrders(6);
  ASSERT_TRUE(Wait("subscribed openOrders  openOrders 6"));
  // The REST server lists the requests made with this key. Exactly two token requests means one
  // token was fetched per connection.
  const std::string requests = FControl.Get(RESTURL() + "/zeltest/requests?key=" + EncodeURL(apiKey));
  TzelJSON recorded;
  recorded.Read(requests);
  std::size_t tokens = 0;
  for (std::int32_t i = 0; i < recorded.GetCount(); ++i)
    if (recorded.GetItem(i)->GetNode("path")->GetValueText() == "/0/private/GetWebSocketsToken") ++tokens;
  EXPECT_EQ(tokens, 2u) << requests;
  // Neither an HTTP failure nor any other exception may have been reported along the way.
  EXPECT_FALSE(FLog.Has("http ")) << FLog.Text();
  EXPECT_FALSE(FLog.Has("exception ")) << FLog.Text();
}

TEST_F(KrakenWSServerTest, SpotPrivateFeedWithARejectedKeyReportsAndSendsNoToken) {
  TzelWSAPI_Kraken spot;
  Record(spot);
  spot.Kraken().ApiKey = "unknown-key";
  spot.Kraken().ApiSecret = kSecret;
  spot.Kraken().AuthURL = WSURL();
  spot.REST_API().SetEndpoint(RESTURL());
  spot.REST_API().TLSOptions().RootCertFile = FControl.CA;
  spot.SetClient(&FClient);
  ASSERT_TRUE(FClient.Connect(kMainWait));
  ASSERT_TRUE(Wait("connect "));
  spot.SubscribeOwnTrades(3);
  // The token request fails with the server's error list, which is reported through OnException.
  ASSERT_TRUE(Wait("exception [\"EAPI:Invalid key\"]"));
  // Without a token, the server refuses the subscription as an invalid session.
  ASSERT_TRUE(Wait("suberror ownTrades ESession:Invalid session"));
}

TEST_F(KrakenWSServerTest, FuturesPublicAndChallengeSignedPrivateFeeds) {
  struct TCase {
    const char* Name;
    const char* Secret;
    const char* PrivateResult;
  };
  // The wrong secret is still valid base64, so the failure comes from the server rejecting the
  // signed challenge, not from reading the key.
  const TCase cases[] = {
      {"right secret", kSecret, "subscribed fills"},
      {"wrong secret", "AAAA", "error Invalid challenge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case has its own client, log and API object, so nothing carries over between the right
    // and the wrong secret.
    TzelEndableClient client;
    client.TLSOptions.RootCertFile = FControl.CA;
    TLog log;
    TzelWSAPI_Kraken_Futures futures;
    futures.Kraken().URL = WSURL("/ws/v1");
    futures.Kraken().ApiKey = kFuturesKey;
    futures.Kraken().ApiSecret = c.Secret;
    futures.OnKrakenFuturesConnect = [&](TzelWS_API_Kraken_Futures& aSender, const std::string& aVersion) {
      log.Add("connect " + aVersion);
      // Asked for before the challenge has come: held until it does.
      aSender.SubscribeFills();
    };
    futures.OnKrakenFuturesSubscribed = [&](TzelWS_API_Kraken_Futures&, const std::string& aFeed,
                                            const std::string& aProduct) {
      log.Add("subscribed " + aFeed + " " + aProduct);
    };
    futures.OnKrakenFuturesError = [&](TzelWS_API_Kraken_Futures&, const std::string& aError) {
      log.Add("error " + aError);
    };
    futures.OnKrakenData = [&](TzelWS_API_Kraken_Base&, std::string_view aData) {
      log.Add("data " + std::string(aData));
    };
    futures.SetClient(&client);
    ASSERT_TRUE(client.Connect(kMainWait));
    // The connect event reports the server's version, 1 here.
    ASSERT_TRUE(WaitFor([&] { return log.Has("connect 1"); })) << log.Text();
    ASSERT_TRUE(WaitFor([&] { return log.Has(c.PrivateResult); })) << log.Text();
    // The fills request asked for on connect must not have gone out before the challenge arrived.
    EXPECT_FALSE(log.Has("error Challenge is empty.")) << log.Text();

    // Public feeds work with either secret.
    futures.SubscribeTicker({"PI_XBTUSD"});
    ASSERT_TRUE(WaitFor([&] { return log.Has("subscribed ticker PI_XBTUSD"); })) << log.Text();
    ASSERT_TRUE(WaitFor([&] { return log.Count("data {\"time\"") >= 2; })) << log.Text();
    // The test server answers a book request for XBTUSD with an error.
    futures.SubscribeBook({"XBTUSD"});
    ASSERT_TRUE(WaitFor([&] { return log.Has("error Invalid product id"); })) << log.Text();
    // Events are ended while client, futures and log still exist, since the callbacks hold log by
    // reference.
    client.EndEvents();
  }
}

}  // namespace
}  // namespace zel
