// The Kraken REST clients against the local Kraken server (tools/peers.sh
// start_kraken_rest) over HTTPS: every method's request as the server saw it,
// the server's signature checks, nonces, endpoints, redirects and the log.
#include "zel/services/zelKrakenREST.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/zelPeers.h"
#include "zel/base/zelJSON.h"
#include "zel/base/zelStrings.h"
#include "zel/services/zelKrakenSign.h"

namespace zel {
namespace {

// The secret of Kraken's published API-Sign example.
constexpr const char* kSecret =
    "kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==";

// ---- Pure parts

TEST(KrakenRESTFormat, NumbersAreRoundedToFourDecimalsThenFormatted) {
  // KrakenFormatNumber first rounds to four decimals, with an exact tie going to the even digit:
  // 1.03125 becomes 1.0312 and 1.09375 becomes 1.0938. It then writes the result by the pattern.
  // "0.0000000000" pads to ten decimals. An empty pattern gives the shortest form with no trailing
  // zeros, and prints a value that rounds to zero as "0" without a sign.
  struct Case {
    long double Value;
    const char* Format;
    const char* Expected;
  };
  const Case cases[] = {
      {10000.5L, "0.0000000000", "10000.5000000000"},
      {0.123456L, "0.0000000000", "0.1235000000"},
      {0, "0.0000000000", "0.0000000000"},
      {-2.5L, "0.0000000000", "-2.5000000000"},
      {1.03125L, "0.0000000000", "1.0312000000"},  // exact tie: to even
      {1.09375L, "0.0000000000", "1.0938000000"},  // exact tie: to even
      {10000.00L, "", "10000"},
      {10000.5L, "", "10000.5"},
      {10000.25L, "", "10000.25"},
      {0, "", "0"},
      {-0.00001L, "", "0"},  // rounds to zero: no "-0"
      {0.123456L, "", "0.1235"},
      {1.03125L, "", "1.0312"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KrakenFormatNumber(c.Value, c.Format), c.Expected)
        << static_cast<double>(c.Value) << " " << c.Format;
}

// Items keep the order they were added in, and AddIfNotEmpty drops an empty value. Names and
// values are both percent-encoded, including '/', '&', '=', '+', '"', '[' and ']', with a space
// written as %20 rather than '+'.
TEST(KrakenRESTFormat, ParametersAreFormEncoded) {
  TzelKrakenParams p;
  EXPECT_EQ(p.Text(), "");
  p.Add("description", "my report").AddIfNotEmpty("skipped", "").Add("pair", "XBT/USD");
  p.Add("txid", "a&b=c+d\"e").Add("close[price]", "1");
  EXPECT_EQ(p.Text(), "description=my%20report&pair=XBT%2FUSD&txid=a%26b%3Dc%2Bd%22e&close%5Bprice%5D=1");
}

// ordertype, type, pair and volume are always written, even for an empty order, where the enum
// fields give empty text and volume gives 0.0000000000. The other items appear only when set, in a
// fixed order with the close[...] items last. Prices go through the ten-decimal format, so
// 29999.123456 becomes 29999.1235000000.
TEST(KrakenRESTFormat, AddOrderItemsInOrder) {
  TzelHTTP_API_Kraken_Rest client;
  struct Case {
    std::function<void(TzelHTTPKrakenOrder&)> Fill;
    const char* Expected;
  };
  const Case cases[] = {
      {[](TzelHTTPKrakenOrder&) {}, "ordertype=&type=&pair=&volume=0.0000000000"},
      {[](TzelHTTPKrakenOrder& o) {
         o.Pair = "XBTUSD";
         o.Type = koshSell;
         o.OrderType = kothStopLossLimit;
         o.Price = 30000;
         o.Price2 = 29999.123456L;
         o.Volume = 0.5L;
         o.Leverage = "2:1";
         o.OFlags = "post,fciq";
         o.StartTm = "0";
         o.ExpireTm = "+60";
         o.UserRef = "42";
         o.Validate = true;
         o.Close_OrderType = kothTakeProfit;
         o.Close_Price = 35000;
         o.Close_Price2 = 1;
       },
       "ordertype=stop_loss_limit&type=sell&pair=XBTUSD&price=30000.0000000000&price2=29999.1235000000&"
       "volume=0.5000000000&leverage=2%3A1&oflags=post%2Cfciq&starttm=0&expiretm=%2B60&userref=42&"
       "validate=true&close%5Bordertype%5D=take_profit&close%5Bprice%5D=35000.0000000000&"
       "close%5Bprice2%5D=1.0000000000"},
  };
  for (const Case& c : cases) {
    TzelHTTPKrakenOrder order;
    c.Fill(order);
    EXPECT_EQ(client.AddOrderParams(order), c.Expected);
  }
}

// Spot formats numbers to ten decimals and futures in the shortest form. Futures URLs gain a
// /derivatives prefix unless the path starts with /api/history, matched with exact case. Demo
// switches the host. A demo history endpoint replaces the host for history paths only.
TEST(KrakenRESTFormat, DefaultEndpointsAndTheHistoryRule) {
  TzelHTTP_API_Kraken_Rest spot;
  EXPECT_EQ(spot.Endpoint(), "https://api.kraken.com");
  EXPECT_EQ(spot.FormatExtended(), "0.0000000000");
  TzelHTTP_API_Kraken_Futures_Rest futures;
  EXPECT_EQ(futures.FormatExtended(), "");
  EXPECT_EQ(futures.URLOf("/api/v3/tickers"), "https://futures.kraken.com/derivatives/api/v3/tickers");
  EXPECT_EQ(futures.URLOf("/api/history/v2/orders", "since=0"),
            "https://futures.kraken.com/api/history/v2/orders?since=0");
  // Exact letter case only.
  EXPECT_EQ(futures.URLOf("/API/history/v2/orders"),
            "https://futures.kraken.com/derivatives/API/history/v2/orders");
  // Only the host changes, and the history rule still applies, so the history path keeps its
  // missing prefix on the demo host.
  futures.KrakenOptions().Demo = true;
  EXPECT_EQ(futures.URLOf("/api/v3/tickers"), "https://demo-futures.kraken.com/derivatives/api/v3/tickers");
  EXPECT_EQ(futures.URLOf("/api/history/v2/orders"), "https://demo-futures.kraken.com/api/history/v2/orders");
  futures.SetDemoHistoryEndpoint("https://history.example");
  EXPECT_EQ(futures.URLOf("/api/history/v2/orders"), "https://history.example/api/history/v2/orders");
  EXPECT_EQ(futures.URLOf("/api/v3/tickers"), "https://demo-futures.kraken.com/derivatives/api/v3/tickers");
}

// SetKrakenOptions copies key and secret but not LogOptions, which stays as the receiver had it. A
// futures object takes Demo from futures options, and keeps its own Demo when given a spot
// object's options.
TEST(KrakenRESTFormat, OptionsAssignment) {
  TzelHTTPKrakenFutures_Options source;
  source.ApiKey = "k";
  source.ApiSecret = "s";
  source.Demo = true;
  source.LogOptions.Enabled = true;
  TzelHTTP_API_Kraken_Rest spot;
  spot.SetKrakenOptions(source);
  EXPECT_EQ(spot.KrakenOptions().ApiKey, "k");
  EXPECT_EQ(spot.KrakenOptions().ApiSecret, "s");
  EXPECT_FALSE(spot.KrakenOptions().LogOptions.Enabled);
  TzelHTTP_API_Kraken_Futures futures;
  futures.SetKrakenOptions(source);
  EXPECT_TRUE(futures.KrakenOptions().Demo);
  EXPECT_FALSE(futures.KrakenOptions().LogOptions.Enabled);
  futures.SetKrakenOptions(spot.KrakenOptions());  // a spot object leaves Demo alone
  EXPECT_TRUE(futures.KrakenOptions().Demo);
}

// ---- Against the local Kraken server

/// One request as the server recorded it.
struct TRecord {
  // The fields mirror one entry of the server's JSON record. The last five come from request
  // headers: API-Key and API-Sign for spot, APIKey, Nonce and Authent for futures. A header the
  // request lacked is an empty string.
  std::string Method, Env, Path, Query, Target, Body, ContentType, Verdict;
  std::string ApiKey, ApiSign, FuturesKey, Nonce, Authent;
};

// Returns the text of the named child, or an empty string when either the node or the member is
// missing. So unsigned requests compare as "" for every auth header.
std::string Member(const IzelObjectJSON& aNode, std::string_view aName) {
  if (!aNode) return {};
  IzelObjectJSON member = aNode->GetNode(aName);
  return member ? member->GetValueText() : std::string();
}

/// A client of the server's test-control paths, trusting the test CA.
class TControl : public TzelHTTPAPI_client {
 public:
  // Path of the test CA certificate. Every request this client makes uses it as its TLS root file,
  // so the local HTTPS server's certificate verifies.
  std::string CA;

 protected:
  void DoConfigureHTTP(TzelIdHTTP& aHTTP) override { aHTTP.TLSOptions().RootCertFile = CA; }
};

/// A Kraken client whose requests carry the test's tag header.
template <class TBase>
class TTagged : public TBase {
 public:
  // Value sent in the X-Zel-Tag header. The server files each request under it, and Requests(Tag)
  // returns only this client's records, so each case sees just its own request.
  std::string Tag;

 protected:
  // The base configuration runs first, so the Kraken client's own settings stay and the tag header
  // is added to them.
  void DoConfigureHTTP(TzelIdHTTP& aHTTP) override {
    TBase::DoConfigureHTTP(aHTTP);
    aHTTP.Request().CustomHeaders.push_back("X-Zel-Tag: " + Tag);
  }
};
using TSpot = TTagged<TzelHTTP_API_Kraken_Rest>;
using TFutures = TTagged<TzelHTTP_API_Kraken_Futures_Rest>;

/// A wall clock a test sets.
class TSetClock : public IzelClock {
 public:
  // Atomic so a test can move the time between requests. Ticks is fixed at 0.
  std::atomic<TWallTime> Time{std::chrono::system_clock::now()};
  TWallTime Now() const noexcept override { return Time.load(); }
  std::int64_t Ticks() const noexcept override { return 0; }
};

class KrakenRESTServer : public ::testing::Test {
 protected:
  // Live and demo are the same local server reached under two host names. Each record's env field
  // then shows live or demo, which is how the endpoint tests tell the two apart.
  void SetUp() override {
    const std::string port = std::to_string(zelPeerPort("KRAKEN_PORT"));
    FLive = "https://127.0.0.1:" + port;
    FDemo = "https://localhost:" + port;
    FControl.CA = zelPeerEnv("TLS_CA");
  }

  struct TKey {
    std::string Key, Secret;
  };
  // Asks the server to register a new key. With aSecret empty the server chooses the secret;
  // otherwise the given secret is sent form-encoded. Throws when the reply lacks the key or the
  // secret.
  TKey RegisterKey(const std::string& aSecret = "") {
    TzelJSON reply;
    reply.Read(FControl.Post(FLive + "/zeltest/keys", aSecret.empty() ? "" : "secret=" + EncodeURL(aSecret)));
    IzelObjectJSON keyNode = reply.GetNode("key"), secretNode = reply.GetNode("secret");
    if (!keyNode || !secretNode) throw std::runtime_error("the Kraken test server registered no key");
    return {keyNode->GetValueText(), secretNode->GetValueText()};
  }

  // Fetches the server's records for one tag and maps each one to a TRecord, taking the auth
  // values from its headers object.
  std::vector<TRecord> Requests(const std::string& aTag) {
    TzelJSON reply;
    reply.Read(FControl.Get(FLive + "/zeltest/requests?tag=" + EncodeURL(aTag)));
    std::vector<TRecord> out;
    for (std::int32_t i = 0; i < reply.GetCount(); ++i) {
      IzelObjectJSON r = reply.GetItem(i);
      IzelObjectJSON h = r->GetNode("headers");
      out.push_back({Member(r, "method"), Member(r, "env"), Member(r, "path"), Member(r, "query"),
                     Member(r, "target"), Member(r, "body"), Member(r, "content_type"), Member(r, "verdict"),
                     Member(h, "API-Key"), Member(h, "API-Sign"), Member(h, "APIKey"), Member(h, "Nonce"),
                     Member(h, "Authent")});
    }
    return out;
  }

  // Common setup: the CA, a fresh GUID tag, and the key and secret. The two overloads below are
  // chosen over the template for TSpot and TFutures; they run these steps and then point the
  // client at the local server, futures at both the live and the demo host.
  template <class TClient>
  void Prepare(TClient& aClient, const TKey& aKey) {
    aClient.TLSOptions().RootCertFile = FControl.CA;
    aClient.Tag = NewGUIDText();
    aClient.KrakenOptions().ApiKey = aKey.Key;
    aClient.KrakenOptions().ApiSecret = aKey.Secret;
  }
  void Prepare(TSpot& aClient, const TKey& aKey) {
    Prepare<TSpot>(aClient, aKey);
    aClient.SetEndpoint(FLive);
  }
  void Prepare(TFutures& aClient, const TKey& aKey) {
    Prepare<TFutures>(aClient, aKey);
    aClient.SetLiveEndpoint(FLive);
    aClient.SetDemoEndpoint(FDemo);
  }

  // True only for a non-empty run of ASCII digits. Used to check nonces.
  static bool IsDecimal(const std::string& aText) {
    return !aText.empty() && aText.find_first_not_of("0123456789") == std::string::npos;
  }

  std::string FLive, FDemo;
  TControl FControl;
};

// Each spot method gets a fresh client and tag, makes one call, and the single record the server
// kept is checked. Public calls are GETs with the parameters in the query and no key headers.
// Private calls are form-encoded POSTs whose body is a decimal nonce followed by the method's
// parameters, signed with an 88-character value (the Base64 length of 64 bytes).
TEST_F(KrakenRESTServer, EverySpotMethodSendsItsRequest) {
  struct Case {
    const char* Name;
    std::function<std::string(TSpot&)> Call;
    bool Private;
    const char* Path;
    const char* Params;  // the query, or the body after "nonce=N"
  };
  TzelHTTPKrakenOrder order;
  order.Pair = "XBTUSD";
  order.Type = koshBuy;
  order.OrderType = kothLimit;
  order.Price = 37500;
  order.Volume = 1.25L;
  // The cases show that default values are left out of the request: a one-minute OHLC interval, an
  // order-book count of 0 or below, and empty text arguments.
  const Case cases[] = {
      {"GetServerTime", [](TSpot& c) { return c.GetServerTime(); }, false, "/0/public/Time", ""},
      {"GetAssets", [](TSpot& c) { return c.GetAssets("info", "currency", "XBT,ETH"); }, false,
       "/0/public/Assets", "info=info&class=currency&asset=XBT%2CETH"},
      {"GetAssets none", [](TSpot& c) { return c.GetAssets(); }, false, "/0/public/Assets", ""},
      {"GetAssetPairs",
       [](TSpot& c) {
         // Empty arguments are skipped, and each pair becomes its own pair= item after the other
         // parameters.
         return c.GetAssetPairs({"XBTUSD", "ETHUSD"}, "fees", "", "x", "");
       },
       false, "/0/public/AssetPairs", "info=fees&fees=x&pair=XBTUSD&pair=ETHUSD"},
      {"GetTicker one", [](TSpot& c) { return c.GetTicker({"XBTUSD"}); }, false, "/0/public/Ticker",
       "pair=XBTUSD"},
      {"GetTicker two",
       [](TSpot& c) {
         // The '/' in a pair is percent-encoded in the query.
         return c.GetTicker({"XBTUSD", "XBT/EUR"});
       },
       false, "/0/public/Ticker", "pair=XBTUSD&pair=XBT%2FEUR"},
      {"GetOHLC 1min", [](TSpot& c) { return c.GetOHLC("XBTUSD", kinh1min); }, false, "/0/public/OHLC",
       "pair=XBTUSD"},
      {"GetOHLC 5min", [](TSpot& c) { return c.GetOHLC("XBTUSD", kinh5min, "1688671200"); }, false,
       "/0/public/OHLC", "pair=XBTUSD&interval=5&since=1688671200"},
      {"GetOHLC 15 days", [](TSpot& c) { return c.GetOHLC("XBTUSD", kinh21600min); }, false, "/0/public/OHLC",
       "pair=XBTUSD&interval=21600"},
      {"GetOrderBook 0", [](TSpot& c) { return c.GetOrderBook("XBTUSD", 0); }, false, "/0/public/Depth",
       "pair=XBTUSD"},
      {"GetOrderBook -1", [](TSpot& c) { return c.GetOrderBook("XBTUSD", -1); }, false, "/0/public/Depth",
       "pair=XBTUSD"},
      {"GetOrderBook 10", [](TSpot& c) { return c.GetOrderBook("XBTUSD", 10); }, false, "/0/public/Depth",
       "pair=XBTUSD&count=10"},
      {"GetTrades", [](TSpot& c) { return c.GetTrades("XBTUSD", "1"); }, false, "/0/public/Trades",
       "pair=XBTUSD&since=1"},
      {"GetSpread", [](TSpot& c) { return c.GetSpread("XBT USD"); }, false, "/0/public/Spread",
       "pair=XBT%20USD"},
      {"GetAccountBalance", [](TSpot& c) { return c.GetAccountBalance(); }, true, "/0/private/Balance", ""},
      {"GetTradeBalance", [](TSpot& c) { return c.GetTradeBalance("currency", "ZUSD"); }, true,
       "/0/private/TradeBalance", "aclass=currency&asset=ZUSD"},
      {"GetOpenOrders", [](TSpot& c) { return c.GetOpenOrders(true, "42"); }, true, "/0/private/OpenOrders",
       "trades=true&userref=42"},
      {"GetOpenOrders none", [](TSpot& c) { return c.GetOpenOrders(); }, true, "/0/private/OpenOrders", ""},
      {"GetClosedOrders", [](TSpot& c) { return c.GetClosedOrders(true, "1", "2", "3", "4", "both"); }, true,
       "/0/private/ClosedOrders", "trades=true&userref=1&start=2&end=3&ofs=4&closetime=both"},
      {"QueryOrders", [](TSpot& c) { return c.QueryOrders("OQCLML-BW3P3-BUCMWZ", true, "7"); }, true,
       "/0/private/QueryOrders", "txid=OQCLML-BW3P3-BUCMWZ&trades=true&userref=7"},
      {"GetTradesHistory", [](TSpot& c) { return c.GetTradesHistory("all", true, "1", "2", "3"); }, true,
       "/0/private/TradesHistory", "type=all&trades=true&start=1&end=2&ofs=3"},
      {"QueryTrades", [](TSpot& c) { return c.QueryTrades("THVRQM-33VKH-UCI7BS", false); }, true,
       "/0/private/QueryTrades", "txid=THVRQM-33VKH-UCI7BS"},
      {"GetOpenPositions", [](TSpot& c) { return c.GetOpenPositions("T2", true, "market"); }, true,
       "/0/private/OpenPositions", "txid=T2&docalcs=true&consolidation=market"},
      {"GetLedgers", [](TSpot& c) { return c.GetLedgers("currency", "XBT", "trade", "1", "2", "3"); }, true,
       "/0/private/Ledgers", "class=currency&asset=XBT&type=trade&start=1&end=2&ofs=3"},
      {"QueryLedgers", [](TSpot& c) { return c.QueryLedgers("L4UESK-KG3EQ-UFO4T5"); }, true,
       "/0/private/QueryLedgers", "id=L4UESK-KG3EQ-UFO4T5"},
      {"GetTradeVolume", [](TSpot& c) { return c.GetTradeVolume("XBTUSD", "true"); }, true,
       "/0/private/TradeVolume", "pair=XBTUSD&fee-info=true"},
      {"AddExport",
       [](TSpot& c) { return c.AddExport("my report", "trades", "CSV", "all", "XBT", "1", "2"); }, true,
       "/0/private/AddExport",
       "description=my%20report&report=trades&format=CSV&fields=all&asset=XBT&starttm=1&endtm=2"},
      {"ExportStatus", [](TSpot& c) { return c.ExportStatus("ledgers"); }, true, "/0/private/ExportStatus",
       "report=ledgers"},
      {"RetrieveExport", [](TSpot& c) { return c.RetrieveExport("TCJA"); }, true, "/0/private/RetrieveExport",
       "id=TCJA"},
      {"RemoveExport", [](TSpot& c) { return c.RemoveExport("TCJA", "cancel"); }, true,
       "/0/private/RemoveExport", "type=cancel&id=TCJA"},
      {"AddOrder", [&order](TSpot& c) { return c.AddOrder(order); }, true, "/0/private/AddOrder",
       "ordertype=limit&type=buy&pair=XBTUSD&price=37500.0000000000&volume=1.2500000000"},
      {"CancelOrder", [](TSpot& c) { return c.CancelOrder("OYVGEW-VYV5B-UUEXSK"); }, true,
       "/0/private/CancelOrder", "txid=OYVGEW-VYV5B-UUEXSK"},
      {"GetWebSocketsToken", [](TSpot& c) { return c.GetWebSocketsToken(); }, true,
       "/0/private/GetWebSocketsToken", ""},
  };
  const TKey key = RegisterKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TSpot client;
    Prepare(client, key);
    const std::string reply = c.Call(client);
    EXPECT_NE(reply.find("\"error\": []"), std::string::npos) << reply;
    const auto records = Requests(client.Tag);
    // Exactly one record under the tag shows that the call made a single request, with no retry.
    ASSERT_EQ(records.size(), 1u);
    const TRecord& r = records[0];
    // The verdict "ok" means the server's checks on this request passed.
    EXPECT_EQ(r.Verdict, "ok");
    EXPECT_EQ(r.Path, c.Path);
    // No "?" without a query.
    EXPECT_EQ(r.Target, r.Query.empty() ? r.Path : r.Path + "?" + r.Query);
    EXPECT_EQ(r.Env, "live");
    if (!c.Private) {
      EXPECT_EQ(r.Method, "GET");
      EXPECT_EQ(r.Query, c.Params);
      EXPECT_EQ(r.ApiKey, "");
      EXPECT_EQ(r.ApiSign, "");
      continue;
    }
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Query, "");
    EXPECT_EQ(r.ContentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.ApiKey, key.Key);
    // A Base64 text of 64 bytes is 88 characters long.
    EXPECT_EQ(r.ApiSign.size(), 88u);
    ASSERT_TRUE(r.Body.starts_with("nonce="));
    const std::string params(c.Params);
    const auto amp = r.Body.find('&');
    // The nonce is the text between "nonce=" (6 characters) and the first '&', or the rest of the
    // body when the body holds only the nonce.
    EXPECT_TRUE(IsDecimal(r.Body.substr(6, amp == std::string::npos ? std::string::npos : amp - 6)))
        << r.Body;
    // Everything after the first '&' must match the case's parameters exactly, order included.
    EXPECT_EQ(amp == std::string::npos ? "" : r.Body.substr(amp + 1), params);
    // This reply must also carry the server's token, whose text starts with "zel-".
    if (std::string(c.Name) == "GetWebSocketsToken") {
      EXPECT_NE(reply.find("\"token\": \"zel-"), std::string::npos) << reply;
    }
  }
}

// The same per-case check for futures. Parameters go in the query for GET and in the form body for
// POST, never in both. Signed calls carry APIKey, a decimal Nonce and an 88-character Authent;
// unsigned ones carry none of these. History paths have no /derivatives prefix.
TEST_F(KrakenRESTServer, EveryFuturesMethodSendsItsRequest) {
  struct Case {
    const char* Name;
    std::function<std::string(TFutures&)> Call;
    const char* Method;
    bool Signed;
    const char* Path;
    const char* Params;  // the query (GET) or body (POST)
  };
  // The expected since and before items are built with the same DateTimeToUnixText call, so these
  // cases check parameter names and order, not the numeric form.
  const TzelDateTime since{2023, 7, 1, 12, 0, 0, 0}, before{2023, 7, 2, 0, 0, 0, 0};
  const std::string sinceText = "since=" + DateTimeToUnixText(since, false);
  const std::string beforeText = "before=" + DateTimeToUnixText(before, false);
  const std::string ordersQuery = sinceText + "&sort=asc&continuationToken=c2Vx";
  const std::string rangeQuery = sinceText + "&" + beforeText;
  // An order with every optional field set gives the full sendorder body in its fixed order.
  // Prices are in the shortest form, and the space in the client order id becomes %20.
  TzelHTTPKrakenFuturesOrder order;
  order.OrderType = kotfLMT;
  order.Symbol = "PI_XBTUSD";
  order.Side = kosfSell;
  order.Size = 3;
  order.LimitPrice = 10000.25;
  order.StopPrice = 9999.5;
  order.TriggerSignal = kotsMark;
  order.CliOrderId = "my-id 1";
  order.ReduceOnly = true;
  // In these cases SendMarketOrder still sends limitPrice=0, and EditOrderByCliOrderId with all
  // zeros sends only the id. SendStopOrder and SendTakeProfit take the stop price before the limit
  // price but write limitPrice first. CancelOrderByOrderId names the item order_id, while
  // EditOrderByOrderId names it orderId.
  const Case cases[] = {
      {"GetFeeSchedules", [](TFutures& c) { return c.GetFeeSchedules(); }, "GET", false,
       "/derivatives/api/v3/feeschedules", ""},
      {"GetOrderBook", [](TFutures& c) { return c.GetOrderBook("PI_XBTUSD"); }, "GET", false,
       "/derivatives/api/v3/orderbook", "symbol=PI_XBTUSD"},
      {"GetTickers", [](TFutures& c) { return c.GetTickers(); }, "GET", false, "/derivatives/api/v3/tickers",
       ""},
      {"GetInstruments", [](TFutures& c) { return c.GetInstruments(); }, "GET", false,
       "/derivatives/api/v3/instruments", ""},
      {"GetHistory", [](TFutures& c) { return c.GetHistory("PI_XBTUSD", "2019-02-14T08:32:45.762Z"); }, "GET",
       false, "/derivatives/api/v3/history", "symbol=PI_XBTUSD&lastTime=2019-02-14T08%3A32%3A45.762Z"},
      {"GetAccounts", [](TFutures& c) { return c.GetAccounts(); }, "GET", true,
       "/derivatives/api/v3/accounts", ""},
      {"GetOpenPositions", [](TFutures& c) { return c.GetOpenPositions(); }, "GET", true,
       "/derivatives/api/v3/openpositions", ""},
      {"GetNotifications", [](TFutures& c) { return c.GetNotifications(); }, "GET", true,
       "/derivatives/api/v3/notifications", ""},
      {"GetOpenOrders", [](TFutures& c) { return c.GetOpenOrders(); }, "GET", true,
       "/derivatives/api/v3/openorders", ""},
      {"GetFills", [](TFutures& c) { return c.GetFills("2020-07-21T12:41:52.790Z"); }, "GET", true,
       "/derivatives/api/v3/fills", "lastFillTime=2020-07-21T12%3A41%3A52.790Z"},
      {"GetFills none", [](TFutures& c) { return c.GetFills(); }, "GET", true, "/derivatives/api/v3/fills",
       ""},
      {"GetFeeScheduleVolumes", [](TFutures& c) { return c.GetFeeScheduleVolumes(); }, "GET", true,
       "/derivatives/api/v3/feeschedules/volumes", ""},
      {"CancelAllOrders", [](TFutures& c) { return c.CancelAllOrders("PI_XBTUSD"); }, "GET", true,
       "/derivatives/api/v3/cancelallorders", "symbol=PI_XBTUSD"},
      {"CancelAllOrders all", [](TFutures& c) { return c.CancelAllOrders(); }, "GET", true,
       "/derivatives/api/v3/cancelallorders", ""},
      {"CancelAllOrdersAfter", [](TFutures& c) { return c.CancelAllOrdersAfter(60); }, "GET", true,
       "/derivatives/api/v3/cancelallordersafter", "timeout=60"},
      {"GetAccountLogCSV", [](TFutures& c) { return c.GetAccountLogCSV(); }, "GET", true,
       "/api/history/v2/accountlogcsv", ""},
      {"GetHistoricalOrders", [&](TFutures& c) { return c.GetHistoricalOrders(since, {}, "asc", "c2Vx"); },
       "GET", true, "/api/history/v2/orders", ordersQuery.c_str()},
      {"GetHistoricalTriggers", [&](TFutures& c) { return c.GetHistoricalTriggers(since, before); }, "GET",
       true, "/api/history/v2/triggers", rangeQuery.c_str()},
      {"GetHistoricalExecutions", [&](TFutures& c) { return c.GetHistoricalExecutions(since); }, "GET", true,
       "/api/history/v2/executions", sinceText.c_str()},
      {"SendOrder", [&order](TFutures& c) { return c.SendOrder(order); }, "POST", true,
       "/derivatives/api/v3/sendorder",
       "orderType=lmt&symbol=PI_XBTUSD&side=sell&size=3&limitPrice=10000.25&stopPrice=9999.5&"
       "triggerSignal=mark&cliOrdId=my-id%201&reduceOnly=true"},
      {"SendMarketOrder", [](TFutures& c) { return c.SendMarketOrder(kosfBuy, "PI_XBTUSD", 1); }, "POST",
       true, "/derivatives/api/v3/sendorder", "orderType=mkt&symbol=PI_XBTUSD&side=buy&size=1&limitPrice=0"},
      {"SendLimitOrder", [](TFutures& c) { return c.SendLimitOrder(kosfBuy, "PI_XBTUSD", 2, 10000.00); },
       "POST", true, "/derivatives/api/v3/sendorder",
       "orderType=lmt&symbol=PI_XBTUSD&side=buy&size=2&limitPrice=10000"},
      {"SendStopOrder", [](TFutures& c) { return c.SendStopOrder(kosfSell, "PI_XBTUSD", 1, 9000, 8990.5); },
       "POST", true, "/derivatives/api/v3/sendorder",
       "orderType=stp&symbol=PI_XBTUSD&side=sell&size=1&limitPrice=8990.5&stopPrice=9000"},
      {"SendTakeProfit", [](TFutures& c) { return c.SendTakeProfit(kosfBuy, "PI_XBTUSD", 1, 11000, 11010); },
       "POST", true, "/derivatives/api/v3/sendorder",
       "orderType=take_profit&symbol=PI_XBTUSD&side=buy&size=1&limitPrice=11010&stopPrice=11000"},
      {"CancelOrderByOrderId", [](TFutures& c) { return c.CancelOrderByOrderId("cb4e34f6-4eb3"); }, "POST",
       true, "/derivatives/api/v3/cancelorder", "order_id=cb4e34f6-4eb3"},
      {"CancelOrderByCliOrderId", [](TFutures& c) { return c.CancelOrderByCliOrderId("mine"); }, "POST", true,
       "/derivatives/api/v3/cancelorder", "cliOrdId=mine"},
      {"EditOrderByCliOrderId", [](TFutures& c) { return c.EditOrderByCliOrderId("mine", 0, 0, 0); }, "POST",
       true, "/derivatives/api/v3/editorder", "cliOrdId=mine"},
      {"EditOrderByOrderId", [](TFutures& c) { return c.EditOrderByOrderId("0227", 5, 100.5, 99); }, "POST",
       true, "/derivatives/api/v3/editorder", "orderId=0227&size=5&limitPrice=100.5&stopPrice=99"},
      {"Transfer", [](TFutures& c) { return c.Transfer("cash", "fi_xbtusd", "xbt", 0.5); }, "POST", true,
       "/derivatives/api/v3/transfer", "fromAccount=cash&toAccount=fi_xbtusd&unit=xbt&amount=0.5"},
      {"WithdrawalToSpotWallet", [](TFutures& c) { return c.WithdrawalToSpotWallet("xbt", 1.25); }, "POST",
       true, "/derivatives/api/v3/withdrawal", "currency=xbt&amount=1.25"},
  };
  const TKey key = RegisterKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TFutures client;
    Prepare(client, key);
    const std::string reply = c.Call(client);
    EXPECT_NE(reply.find("\"result\": \"success\""), std::string::npos) << reply;
    const auto records = Requests(client.Tag);
    ASSERT_EQ(records.size(), 1u);
    const TRecord& r = records[0];
    EXPECT_EQ(r.Verdict, "ok");
    EXPECT_EQ(r.Method, c.Method);
    EXPECT_EQ(r.Path, c.Path);
    // No "?" without a query.
    EXPECT_EQ(r.Target, r.Query.empty() ? r.Path : r.Path + "?" + r.Query);
    EXPECT_EQ(r.Env, "live");
    // The parameters are compared with the query for GET and with the body for POST; the other one
    // must be empty.
    EXPECT_EQ(std::string(c.Method) == "GET" ? r.Query : r.Body, c.Params);
    EXPECT_EQ(std::string(c.Method) == "GET" ? r.Body : r.Query, "");
    if (std::string(c.Method) == "POST") {
      EXPECT_EQ(r.ContentType, "application/x-www-form-urlencoded");
    }
    // These three fields are filled only for signed calls.
    EXPECT_EQ(r.FuturesKey, c.Signed ? key.Key : "");
    EXPECT_EQ(IsDecimal(r.Nonce), c.Signed) << r.Nonce;
    EXPECT_EQ(r.Authent.size(), c.Signed ? 88u : 0u);
  }
}

// The server's checks are Kraken's: the published example passes, and a
// replayed or altered request is refused with Kraken's error texts.
TEST_F(KrakenRESTServer, ServerAcceptsThePublishedSpotExample) {
  // The secret is registered so the fixed signature verifies. The first post succeeds. The same
  // nonce sent again gives Invalid nonce. A nonce raised by one with the old signature gives
  // Invalid signature, and an unknown key gives Invalid key.
  const TKey key = RegisterKey(kSecret);
  const std::string url = FLive + "/0/private/AddOrder";
  const std::string body = "nonce=1616492376594&ordertype=limit&pair=XBTUSD&price=37500&type=buy&volume=1.25";
  const std::string sign =
      "4/dpxb3iT4tp/ZCVEwSnEsLxx0bqyhLpdfOpc6fn7OR8+UClSV5n9E6aSS8MPtnRfp32bAb0nmbRn6H8ndwLUQ==";
  EXPECT_NE(FControl.Post(url, body, {"API-Key: " + key.Key, "API-Sign: " + sign}).find("\"error\": []"),
            std::string::npos);
  EXPECT_EQ(FControl.Post(url, body, {"API-Key: " + key.Key, "API-Sign: " + sign}),
            R"({"error": ["EAPI:Invalid nonce"]})");
  const std::string later = ReplaceAll(body, "1616492376594", "1616492376595");
  EXPECT_EQ(FControl.Post(url, later, {"API-Key: " + key.Key, "API-Sign: " + sign}),
            R"({"error": ["EAPI:Invalid signature"]})");
  EXPECT_EQ(FControl.Post(url, later, {"API-Key: unknown", "API-Sign: " + sign}),
            R"({"error": ["EAPI:Invalid key"]})");
}

TEST_F(KrakenRESTServer, ServerAcceptsAFuturesAuthentComputedWithOpenssl) {
  // The Authent of this request was computed with the openssl command line
  // (see zelKrakenSign_test.cpp).
  const TKey key = RegisterKey(kSecret);
  const std::string url = FLive + "/derivatives/api/v3/sendorder";
  const std::string body = "orderType=mkt&symbol=PI_XBTUSD&side=buy&size=1&limitPrice=0";
  const TzelHTTPHeaderList headers = {
      "APIKey: " + key.Key, "Nonce: 1616492376594",
      "Authent: ug5wlQbn+9yrMqRxzeMtl9QTQ3DXVYAji74eQXU8La+DgyDDubzomUphOuNCEnOgRXpiW04PUsUoq1C4RMu8tw=="};
  EXPECT_NE(FControl.Post(url, body, headers).find("\"result\": \"success\""), std::string::npos);
  // One extra character in the body changes what Authent must cover, so the server answers
  // authenticationError.
  EXPECT_NE(FControl.Post(url, body + "0", headers).find("\"error\": \"authenticationError\""),
            std::string::npos);
}

// Rejections come back as the server's reply text, not as exceptions. A key paired with another
// key's secret gives Invalid signature. An unregistered key, and an empty key and secret, both
// give Invalid key. The futures client likewise returns its authenticationError text.
TEST_F(KrakenRESTServer, RejectionsAreReturnedAsText) {
  const TKey key = RegisterKey();
  const TKey other = RegisterKey();
  TSpot spot;
  Prepare(spot, {key.Key, other.Secret});
  EXPECT_EQ(spot.GetAccountBalance(), R"({"error": ["EAPI:Invalid signature"]})");
  spot.KrakenOptions().ApiKey = "not registered";
  EXPECT_EQ(spot.GetAccountBalance(), R"({"error": ["EAPI:Invalid key"]})");
  spot.KrakenOptions().ApiKey = "";
  spot.KrakenOptions().ApiSecret = "";
  EXPECT_EQ(spot.GetAccountBalance(), R"({"error": ["EAPI:Invalid key"]})");
  TFutures futures;
  Prepare(futures, {key.Key, other.Secret});
  EXPECT_NE(futures.GetAccounts().find("\"error\": \"authenticationError\""), std::string::npos);
}

// The clock is set one day ahead, so the first nonce equals
// KrakenNonceValue(KrakenLocalTime(start)). A second call in the same millisecond, and a third
// after the clock goes back an hour, each get the previous nonce plus one.
TEST_F(KrakenRESTServer, NoncesIncreaseWhenTheClockStandsStillOrGoesBack) {
  const TKey key = RegisterKey();
  TSetClock clock;
  // A day ahead: above every nonce this process has handed out so far.
  const auto start = std::chrono::system_clock::now() + std::chrono::hours(24);
  clock.Time = start;
  TSpot spot;
  Prepare(spot, key);
  // From here the client takes its wall time from this clock.
  spot.SetClock(clock);
  EXPECT_NE(spot.GetAccountBalance().find("\"error\": []"), std::string::npos);
  EXPECT_NE(spot.GetAccountBalance().find("\"error\": []"), std::string::npos);  // same millisecond
  clock.Time = start - std::chrono::hours(1);                                    // set back
  EXPECT_NE(spot.GetAccountBalance().find("\"error\": []"), std::string::npos);
  const auto records = Requests(spot.Tag);
  ASSERT_EQ(records.size(), 3u);
  std::vector<std::uint64_t> nonces;
  // GetAccountBalance has no parameters, so after the 6-character "nonce=" the body is the nonce
  // alone.
  for (const TRecord& r : records) nonces.push_back(std::stoull(r.Body.substr(6)));
  EXPECT_EQ(nonces[0], KrakenNonceValue(KrakenLocalTime(start)));
  EXPECT_EQ(nonces[1], nonces[0] + 1);
  EXPECT_EQ(nonces[2], nonces[1] + 1);
}

// Four threads each make five spot and five futures signed calls on the same two clients and key.
// All 40 replies must be successes, so no request may be refused over its nonce.
TEST_F(KrakenRESTServer, SignedCallsFromSeveralThreadsArriveInNonceOrder) {
  const TKey key = RegisterKey();
  TSpot spot;
  Prepare(spot, key);
  TFutures futures;
  Prepare(futures, key);
  std::atomic<int> accepted{0};
  {
    // The jthreads join when the block ends, so the count is read only after every thread has
    // finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          if (spot.GetAccountBalance().find("\"error\": []") != std::string::npos) ++accepted;
          if (futures.GetOpenOrders().find("\"result\": \"success\"") != std::string::npos) ++accepted;
        }
      });
  }
  EXPECT_EQ(accepted.load(), 40);
}

// With Demo set, both the tickers call and the history call go to the demo host. With Demo cleared
// and the live history endpoint set to the demo host, only the history call lands there, as the
// env values show.
TEST_F(KrakenRESTServer, DemoAndHistoryURLs) {
  const TKey key = RegisterKey();
  TFutures futures;
  Prepare(futures, key);
  futures.KrakenOptions().Demo = true;
  futures.GetTickers();
  futures.GetHistoricalOrders(TzelDateTime{2023, 1, 1});
  futures.KrakenOptions().Demo = false;
  futures.SetLiveHistoryEndpoint(FDemo);
  futures.GetTickers();
  futures.GetHistoricalOrders(TzelDateTime{2023, 1, 1});
  const auto records = Requests(futures.Tag);
  ASSERT_EQ(records.size(), 4u);
  const std::pair<const char*, const char*> expected[] = {{"demo", "/derivatives/api/v3/tickers"},
                                                          {"demo", "/api/history/v2/orders"},
                                                          {"live", "/derivatives/api/v3/tickers"},
                                                          {"demo", "/api/history/v2/orders"}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].Env, expected[i].first) << i;
    EXPECT_EQ(records[i].Path, expected[i].second) << i;
    EXPECT_EQ(records[i].Verdict, "ok") << i;
  }
}

// A 302 from the endpoint raises EzelHTTPProtocolException with code 302 instead of being
// followed. Once OnHTTPAPIException is set, the call returns an empty string and passes the
// exception to the handler once.
TEST_F(KrakenRESTServer, ARedirectIsAnError) {
  TSpot spot;
  Prepare(spot, RegisterKey());
  spot.SetEndpoint(FLive + "/zeltest/redirect");
  try {
    spot.GetServerTime();
    ADD_FAILURE() << "no exception";
  } catch (const EzelHTTPProtocolException& E) {
    EXPECT_EQ(E.ErrorCode(), 302);
  }
  int reported = 0;
  spot.OnHTTPAPIException = [&](TzelHTTPAPI_client&, const EzelException& E) {
    ++reported;
    const auto* http = dynamic_cast<const EzelHTTPProtocolException*>(&E);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->ErrorCode(), 302);
  };
  EXPECT_EQ(spot.GetAccountBalance(), "");
  EXPECT_EQ(reported, 1);
  // Nothing reached the Kraken path behind the redirect.
  for (const TRecord& r : Requests(spot.Tag)) EXPECT_EQ(r.Verdict, "redirected") << r.Path;
}

// Signing with a secret that is not Base64 throws EzelConvertError. With a handler set, the call
// returns "" and the handler gets a fixed message that does not contain the secret. The server
// recorded nothing under the tag, so the request was never sent.
TEST_F(KrakenRESTServer, ASecretThatIsNotBase64IsReportedWithoutIt) {
  TFutures futures;
  Prepare(futures, {"k", "secret!not-base64"});
  EXPECT_THROW(futures.GetAccounts(), EzelConvertError);
  std::string reported;
  futures.OnHTTPAPIException = [&](TzelHTTPAPI_client&, const EzelException& E) { reported = E.what(); };
  EXPECT_EQ(futures.SendMarketOrder(kosfBuy, "PI_XBTUSD", 1), "");
  EXPECT_EQ(reported, "The API secret is not valid Base64.");
  EXPECT_TRUE(Requests(futures.Tag).empty());
}

// Each test gets a new temporary directory for its log files, named with a fresh GUID, which is
// removed with all its files in TearDown.
class KrakenRESTLog : public KrakenRESTServer {
 protected:
  void SetUp() override {
    KrakenRESTServer::SetUp();
    FDir = std::filesystem::temp_directory_path() / ("zel-kraken-log-" + NewGUIDText());
    std::filesystem::create_directories(FDir);
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }
  static std::string Read(const std::filesystem::path& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path FDir;
};

// Both clients share one tag, so one Requests call returns both records, spot's first. The log
// must name the paths and the header names, but must not contain the key, the secret, or the
// signature values the server received.
TEST_F(KrakenRESTLog, TheLogNeverShowsKeysOrSignatures) {
  const TKey key = RegisterKey();
  TSpot spot;
  Prepare(spot, key);
  TFutures futures;
  Prepare(futures, key);
  futures.Tag = spot.Tag;
  spot.KrakenOptions().LogOptions = {true, (FDir / "spot.log").string()};
  futures.KrakenOptions().LogOptions = {true, (FDir / "futures.log").string()};
  spot.GetAccountBalance();
  futures.GetAccounts();
  const auto records = Requests(spot.Tag);
  ASSERT_EQ(records.size(), 2u);
  const std::string log = Read(FDir / "spot.log") + Read(FDir / "futures.log");
  EXPECT_NE(log.find("/0/private/Balance"), std::string::npos);
  EXPECT_NE(log.find("/derivatives/api/v3/accounts"), std::string::npos);
  EXPECT_NE(log.find("API-Sign"), std::string::npos);
  EXPECT_NE(log.find("Authent"), std::string::npos);
  for (const std::string& secret : {key.Key, key.Secret, records[0].ApiSign, records[1].Authent})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Changing only FileName while logging stays on keeps writing to the first file. Turning logging
// off and on again picks up the new name, so second.log appears only after the flag changes.
TEST_F(KrakenRESTLog, ANewFileNameAppliesWhenTheFlagChanges) {
  TSpot spot;
  Prepare(spot, RegisterKey());
  const auto first = FDir / "first.log", second = FDir / "second.log";
  spot.KrakenOptions().LogOptions = {true, first.string()};
  spot.GetServerTime();
  ASSERT_TRUE(std::filesystem::exists(first));
  spot.KrakenOptions().LogOptions.FileName = second.string();
  spot.GetServerTime();
  EXPECT_FALSE(std::filesystem::exists(second));
  spot.KrakenOptions().LogOptions.Enabled = false;
  spot.GetServerTime();
  spot.KrakenOptions().LogOptions.Enabled = true;
  spot.GetServerTime();
  EXPECT_TRUE(std::filesystem::exists(second));
}

}  // namespace
}  // namespace zel
