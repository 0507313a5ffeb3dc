// The Kraken spot and Futures components without a server: the request
// texts each method writes, the events each server message raises, the
// token and challenge handling, and the keep-alive. The messages are the
// documented shapes (Kraken's v1 examples).
#include "zel/services/zelKrakenWS.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/zelWaitUntil.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {
namespace {

// Drives the Kraken spot and Futures components with no network. TSpot and TFutures override
// DoWriteData so every outgoing text lands in a Sent vector. TSpot also overrides
// RequestWebSocketsToken so the token reply is canned and its calls are counted. The tests push
// server texts in through FireMessage, FireConnect and FireDisconnect. Each event handler flattens
// its arguments into one space-joined string, so a whole event is checked with a single
// comparison. TFutures guards both vectors with a mutex, because its challenge time-out raises
// events from another thread.
constexpr const char* kSecret =
    "kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==";

// Records what the component writes and lets a test hand it messages and
// token replies; everything between is the component's own code.
class TSpot : public TzelWSAPI_Kraken {
 public:
  // Every handler joins its arguments with single spaces, so an empty argument shows as two
  // adjacent spaces. For example, a private subscription with no channel or pair records
  // "subscribed 0  ownTrades ownTrades 5".
  TSpot() {
    // The tests read Events right after each call returns, so this setting must deliver events
    // before Receive, Connect or Disconnect returns.
    SetNotifyEvents(neNoSync);
    OnKrakenConnect = [this](TzelWS_API_Kraken&, const std::string& aId, const std::string& aStatus,
                             const std::string& aVersion) {
      Events.push_back("connect " + aId + " " + aStatus + " " + aVersion);
    };
    OnKrakenSystemStatus = [this](TzelWS_API_Kraken&, const std::string& aId, const std::string& aStatus,
                                  const std::string& aVersion) {
      Events.push_back("status " + aId + " " + aStatus + " " + aVersion);
    };
    OnKrakenSubscribed = [this](TzelWS_API_Kraken&, std::int32_t aChannel, const std::string& aPair,
                                const std::string& aSubscription, const std::string& aName,
                                std::int32_t aReqId) {
      // The channel and request ids go through to_string, so an absent or unreadable id shows as
      // 0.
      Events.push_back("subscribed " + std::to_string(aChannel) + " " + aPair + " " + aSubscription + " " +
                       aName + " " + std::to_string(aReqId));
    };
    OnKrakenUnSubscribed = [this](TzelWS_API_Kraken&, std::int32_t aChannel, const std::string& aPair,
                                  const std::string& aSubscription, std::int32_t aReqId) {
      Events.push_back("unsubscribed " + std::to_string(aChannel) + " " + aPair + " " + aSubscription + " " +
                       std::to_string(aReqId));
    };
    OnKrakenSubscriptionError = [this](TzelWS_API_Kraken&, const std::string& aError,
                                       const std::string& aPair, const std::string& aSubscription,
                                       std::int32_t aReqId) {
      Events.push_back("error " + aError + " " + aPair + " " + aSubscription + " " + std::to_string(aReqId));
    };
    OnKrakenOrderStatus = [this](TzelWS_API_Kraken&, const TzelWSKrakenOrderStatus& s) {
      // An order status with no txid leaves two spaces before the error text, as in "order
      // cancelOrderStatus error  EOrder:Unknown order 0".
      Events.push_back("order " + s.Event + " " + s.Status + " " + s.TxId + " " + s.ErrorMessage + " " +
                       std::to_string(s.ReqID));
    };
    // Data events receive the message text unchanged. This includes array messages and text that
    // is not JSON at all.
    OnKrakenData = [this](TzelWS_API_Kraken_Base&, std::string_view aData) {
      Events.push_back("data " + std::string(aData));
    };
    // A failed token fetch is reported here, with the exception's what() text.
    OnException = [this](TzelWSConnection*, const std::exception& e) {
      Events.push_back(std::string("exception ") + e.what());
    };
    OnError = [this](TzelWSConnection*, const std::string& aText) { Events.push_back("onerror " + aText); };
  }
  // Detaches from any client while the vectors the handlers write to still exist.
  ~TSpot() override { SetClient(nullptr); }

  // A null connection is passed, because no WebSocket client is attached in these tests.
  void Receive(std::string_view aText) { FireMessage(nullptr, aText); }
  void Connect() { FireConnect(nullptr); }
  // 1000 is the WebSocket close code for a normal closure.
  void Disconnect() { FireDisconnect(nullptr, 1000); }

  // Sent keeps each written text in order, and Events keeps each handler's line in the order
  // raised.
  std::vector<std::string> Sent, Events;
  // Returned verbatim by every token request. Tests replace it to model error replies and tokens
  // that contain escapes.
  std::string TokenReply =
      R"({"error":[],"result":{"token":"1Dwc4lzSwNWOAwkMdqhssNNFhs1ed606d1WcF3XfEMw","expires":900}})";
  // Counts token requests, so tests can see when the cached token is reused and when it is fetched
  // again.
  int TokenCalls = 0;

 protected:
  // Keeps each text instead of writing it to a socket.
  void DoWriteData(std::string_view aText) override { Sent.emplace_back(aText); }
  // Each call counts one fetch and hands TokenReply to the component's own reply parsing.
  std::string RequestWebSocketsToken() override {
    ++TokenCalls;
    return TokenReply;
  }
};

// Has to equal the token field of the default TokenReply, because the expected request texts are
// built from it.
constexpr const char* kToken = "1Dwc4lzSwNWOAwkMdqhssNNFhs1ed606d1WcF3XfEMw";

// Each method must write exactly one text. A request id of 0 or below is left out, a positive id
// is written as "reqid", and slashes in pairs appear as "\/". Order and channel unsubscriptions
// repeat their interval or depth. CancelOrder sends no id.
TEST(KrakenSpotRequests, EachMethodWritesItsRequest) {
  struct TCase {
    const char* Name;
    std::function<void(TSpot&)> Call;
    std::string Expected;
  };
  const std::vector<std::string> two = {"XBT/USD", "ETH/USD"}, one = {"XBT/USD"};
  const std::vector<TCase> cases = {
      {"ticker, two pairs, no id", [&](TSpot& s) { s.SubscribeTicker(two); },
       R"({"event":"subscribe","pair":["XBT\/USD","ETH\/USD"],"subscription":{"name":"ticker"}})"},
      {"id 0 and below send none", [&](TSpot& s) { s.UnSubscribeTicker(one, -3); },
       R"({"event":"unsubscribe","pair":["XBT\/USD"],"subscription":{"name":"ticker"}})"},
      {"ohlc unsubscription repeats the interval, id spelled reqid",
       [&](TSpot& s) { s.UnSubscribeOHLC(one, kin5min, 3); },
       R"({"event":"unsubscribe","reqid":3,"pair":["XBT\/USD"],"subscription":{"name":"ohlc","interval":5}})"},
      {"ohlc longest interval", [&](TSpot& s) { s.SubscribeOHLC(one, kin21600min); },
       R"({"event":"subscribe","pair":["XBT\/USD"],"subscription":{"name":"ohlc","interval":21600}})"},
      {"book depth", [&](TSpot& s) { s.SubscribeBook(one, kde25); },
       R"({"event":"subscribe","pair":["XBT\/USD"],"subscription":{"name":"book","depth":25}})"},
      {"book unsubscription repeats the depth", [&](TSpot& s) { s.UnSubscribeBook(one, kde1000, 9); },
       R"({"event":"unsubscribe","reqid":9,"pair":["XBT\/USD"],"subscription":{"name":"book","depth":1000}})"},
      {"trade", [&](TSpot& s) { s.SubscribeTrade(one); },
       R"({"event":"subscribe","pair":["XBT\/USD"],"subscription":{"name":"trade"}})"},
      {"spread", [&](TSpot& s) { s.UnSubscribeSpread(one); },
       R"({"event":"unsubscribe","pair":["XBT\/USD"],"subscription":{"name":"spread"}})"},
      {"all, empty pair list", [&](TSpot& s) { s.SubscribeAll({}); },
       R"({"event":"subscribe","pair":[],"subscription":{"name":"*"}})"},
      {"unsubscribe all", [&](TSpot& s) { s.UnSubscribeAll(one, 1); },
       R"({"event":"unsubscribe","reqid":1,"pair":["XBT\/USD"],"subscription":{"name":"*"}})"},
      {"by channel", [&](TSpot& s) { s.UnSubscribe(42); }, R"({"event":"unsubscribe","channelID":42})"},
      {"own trades", [&](TSpot& s) { s.SubscribeOwnTrades(); },
       std::string(R"({"event":"subscribe","subscription":{"name":"ownTrades","token":")") + kToken + "\"}}"},
      {"own trades with id", [&](TSpot& s) { s.SubscribeOwnTrades(5); },
       std::string(R"({"event":"subscribe","reqid":5,"subscription":{"name":"ownTrades","token":")") +
           kToken + "\"}}"},
      {"open orders off", [&](TSpot& s) { s.UnSubscribeOpenOrders(); },
       std::string(R"({"event":"unsubscribe","subscription":{"name":"openOrders","token":")") + kToken +
           "\"}}"},
      {"cancel (the id is not sent)", [&](TSpot& s) { s.CancelOrder("O1", 4); },
       std::string(R"({"event":"cancelOrder","token":")") + kToken + R"(","txid":["O1"]})"},
      {"ping", [&](TSpot& s) { s.Ping(); }, ""},  // checked below
  };
  // A fresh component per case keeps Sent empty and starts with no cached token.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSpot spot;
    c.Call(spot);
    // A failing ASSERT returns from the whole test, so later cases do not run, and Sent[0] is
    // never read out of range.
    ASSERT_EQ(spot.Sent.size(), 1u);
    // Only the ping case has an empty Expected. Its text depends on the clock, so only its count
    // is checked here.
    if (!c.Expected.empty()) {
      EXPECT_EQ(spot.Sent[0], c.Expected);
    }
  }
}

// Every order member that is set is written in one fixed order after token and reqid. Amounts
// print with six decimals, so "9000" becomes "9000.000000", and Validate becomes the text "true".
TEST(KrakenSpotRequests, OrderCarriesEveryMemberInOrderAndLeavesOutEmptyOnes) {
  TSpot spot;
  TzelWSKrakenOrder order;
  order.Pair = "XBT/USD";
  order.Type = TzelWSKrakenOrderSide::kosBuy;
  order.OrderType = kotLimit;
  // Dereferencing the optional relies on these texts being valid amounts. The amount test shows
  // which texts are accepted.
  order.Price = *TzelWSKrakenAmount::FromText("9000");
  order.Price2 = *TzelWSKrakenAmount::FromText("9100");
  order.Volume = *TzelWSKrakenAmount::FromText("0.5");
  order.Leverage = "2";
  order.OFlags = "post";
  order.StartTm = "0";
  order.ExpireTm = "+60";
  order.UserRef = "12";
  order.Validate = true;
  order.Close_OrderType = kotStopLoss;
  order.Close_Price = *TzelWSKrakenAmount::FromText("8000");
  order.Close_Price2 = *TzelWSKrakenAmount::FromText("7900");
  order.TradingAgreement = "agree";
  spot.AddOrder(order, 7);
  // The amounts never take the locale's separator: a comma locale is in
  // force while the second order is written.
  TzelWSKrakenOrder bare;
  bare.Pair = "XBT/USD";
  // Passing nullptr only queries the current locale. The result is copied into a std::string
  // because the next setlocale call may overwrite the returned buffer.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous ? previous : "C";
  // Because of short-circuiting, the French locale is tried only if the German one is unavailable.
  const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  // Parsing also happens under the comma locale, so the dot in "1.25" must be read regardless of
  // locale.
  bare.Volume = *TzelWSKrakenAmount::FromText("1.25");
  spot.AddOrder(bare, 0);
  // The locale is restored before any ASSERT, so a failing assertion cannot leave the comma locale
  // in force for later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
  (void)comma;  // machines without such a locale still check the text below
  ASSERT_EQ(spot.Sent.size(), 2u);
  EXPECT_EQ(spot.Sent[0],
            std::string(R"({"event":"addOrder","token":")") + kToken +
                R"(","reqid":7,"ordertype":"limit","type":"buy","pair":"XBT\/USD","price":"9000.000000",)"
                R"("price2":"9100.000000","volume":"0.500000","leverage":"2","oflags":"post","starttm":"0",)"
                R"("expiretm":"+60","userref":"12","validate":"true","close[ordertype]":"stop_loss",)"
                R"("close[price]":"8000.000000","close[price2]":"7900.000000","trading_agreement":"agree"})");
  // No price, kotNone and kosNone as empty texts, volume always.
  EXPECT_EQ(spot.Sent[1], std::string(R"({"event":"addOrder","token":")") + kToken +
                              R"(","ordertype":"","type":"","pair":"XBT\/USD","volume":"1.250000"})");
  // Both orders share a single token fetch.
  EXPECT_EQ(spot.TokenCalls, 1);  // fetched once, then cached
}

// Quotes and backslashes in pairs, order fields and txids are escaped. Brackets and braces stay as
// plain characters inside the string. The injected text therefore stays one value and adds no
// members.
TEST(KrakenSpotRequests, TextValuesAreEscapedSoNothingCanBeInjected) {
  TSpot spot;
  // The token holds an escaped quote. The request below must carry it as t\"k again, neither
  // unescaped nor escaped twice.
  spot.TokenReply = R"({"error":[],"result":{"token":"t\"k"}})";
  spot.SubscribeTicker({R"(A"],"x":["B)", "C\\D", "[raw]"});
  TzelWSKrakenOrder order;
  order.Pair = R"(X","validate":"false)";
  order.UserRef = "{}";
  // Without an id argument, no reqid is written. An unset volume prints as 0.000000, and UserRef
  // stays a quoted string even though it looks like JSON.
  spot.AddOrder(order);
  spot.CancelOrder(R"(O1"],"x":"y)");
  ASSERT_EQ(spot.Sent.size(), 3u);
  EXPECT_EQ(
      spot.Sent[0],
      R"({"event":"subscribe","pair":["A\"],\"x\":[\"B","C\\D","[raw]"],"subscription":{"name":"ticker"}})");
  // The token arrives escaped in the reply and is passed on as it stood.
  EXPECT_EQ(
      spot.Sent[1],
      R"({"event":"addOrder","token":"t\"k","ordertype":"","type":"","pair":"X\",\"validate\":\"false",)"
      R"("volume":"0.000000","userref":"{}"})");
  EXPECT_EQ(spot.Sent[2], R"({"event":"cancelOrder","token":"t\"k","txid":["O1\"],\"x\":\"y"]})");
}

TEST(KrakenSpotRequests, ValuesSentOnAgainAreDecodedFromTheReplyFirst) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(ab\/cd)", "ab/cd"},
      {R"(q\"b\\s)", "q\"b\\s"},
      {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {R"(\u00e9\u20AC)", "\xC3\xA9\xE2\x82\xAC"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83dx)", "\xEF\xBF\xBDx"},  // a lone high surrogate
      {R"(\ude00)", "\xEF\xBF\xBD"},    // a lone low surrogate
      {R"(\x\u12)", R"(\x\u12)"},       // invalid escapes stay
      {"end\\", "end\\"},
  };
  for (const auto& [raw, text] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(KrakenDecodeJSONText(raw), text);
  }
  // A token written with "\/" by the server goes out as the same token.
  TSpot spot;
  // The token decodes to a/b and is escaped again when written. The writer escapes slashes, as
  // "XBT\/USD" shows, so a/b goes out as a\/b, the same text the server sent.
  spot.TokenReply = R"({"error":[],"result":{"token":"a\/b"}})";
  spot.SubscribeOwnTrades();
  EXPECT_EQ(spot.Sent.at(0), R"({"event":"subscribe","subscription":{"name":"ownTrades","token":"a\/b"}})");
}

// The number of zeros after the point sets the decimals, rounding half away from zero (1.2355 to
// "1.236"). Zeros before the point pad the integer part, so 7 with "000.0" gives "007.0". A result
// that rounds to zero drops its sign. A pattern of any other shape falls back to six decimals.
TEST(KrakenSpotRequests, AmountsFollowThePattern) {
  struct TCase {
    const char* Amount;
    const char* Pattern;
    const char* Expected;
  };
  const TCase cases[] = {
      {"9000", "0.000000", "9000.000000"},
      {"0.5", "0.000000", "0.500000"},
      {"-1.2345", "0.000000", "-1.234500"},
      {"1.2345", "0.00", "1.23"},
      {"1.2355", "0.000", "1.236"},
      {"-0.0004", "0.000", "0.000"},
      {"0.9999", "0", "1"},
      {"7", "000.0", "007.0"},
      {"1.5", "#,##0.00", "1.500000"},  // another shape falls back to the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Amount) + " " + c.Pattern);
    auto amount = TzelWSKrakenAmount::FromText(c.Amount);
    ASSERT_TRUE(amount.has_value());
    EXPECT_EQ(KrakenFormatAmount(*amount, c.Pattern), c.Expected);
  }
  // Rejected: empty text, more than four decimals, a comma, an exponent, a doubled sign, a lone
  // point, and a value too large to hold.
  for (const char* bad : {"", "1.23456", "1,5", "1e3", "--1", ".", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(TzelWSKrakenAmount::FromText(bad).has_value());
  }
  TSpot spot;
  spot.FormatCurrency = "0.00";
  // 12345 units with four implied decimals is 1.2345, and FormatCurrency "0.00" shortens it to
  // "1.23".
  EXPECT_EQ(spot.FormatPrice(TzelWSKrakenAmount::FromUnits(12345)), "1.23");
}

// DoKeepAlive returning true means the component wrote its own ping. The reqid is the local time
// as HHMMSSmmm, so 13:05:09.042 gives 130509042. The largest value, 235959999, still fits in 32
// bits.
TEST(KrakenSpotRequests, PingCarriesTheLocalTimeOfDayAndServesAsKeepAlive) {
  TSpot spot;
  TzelManualClock clock;
  // A manual clock keeps Now() fixed, so the id computed below matches the one sent.
  spot.Clock = &clock;
  EXPECT_TRUE(spot.DoKeepAlive());  // the client then sends no ping of its own
  // to_time_t needs a system_clock time point, which the manual clock's Now() returns here.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm local{};
  localtime_r(&seconds, &local);
  // The milliseconds are taken modulo 1000 from the epoch count, matching the last three digits of
  // the id.
  const long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count() % 1000;
  const long id = local.tm_hour * 10000000L + local.tm_min * 100000L + local.tm_sec * 1000L + ms;
  ASSERT_EQ(spot.Sent.size(), 1u);
  EXPECT_EQ(spot.Sent[0], R"({"event":"ping","reqid":)" + std::to_string(id) + "}");
}

// Heartbeats, pongs, pending statuses and unknown events raise nothing. A server ping is answered
// with a pong echoing its reqid. Subscription statuses raise subscribed, unsubscribed or error
// events; the unsubscribed event carries no channel name. Array messages and unparsable text pass
// through as data.
TEST(KrakenSpotEvents, ServerMessagesRaiseTheirEvents) {
  struct TCase {
    const char* Message;
    std::vector<std::string> Events;
    std::vector<std::string> Sent;
  };
  const std::vector<TCase> cases = {
      {R"({"event":"heartbeat"})", {}, {}},
      {R"({"event":"pong","reqid":42})", {}, {}},
      {R"({"event":"ping","reqid":42})", {}, {R"({"event":"pong","reqid":42})"}},
      {R"({"channelID":10001,"channelName":"ticker","event":"subscriptionStatus","pair":"XBT/EUR","status":"subscribed","subscription":{"name":"ticker"}})",
       {"subscribed 10001 XBT/EUR ticker ticker 0"},
       {}},
      {R"({"channelID":10001,"channelName":"ohlc-5","event":"subscriptionStatus","pair":"XBT/EUR","reqid":42,"status":"unsubscribed","subscription":{"interval":5,"name":"ohlc"}})",
       {"unsubscribed 10001 XBT/EUR ohlc 42"},
       {}},
      // The reply spelling older servers used is read too.
      {R"({"channelID":7,"channelName":"book-10","event":"subscriptionStatus","pair":"XBT/USD","reqID":9,"status":"subscribed","subscription":{"depth":10,"name":"book"}})",
       {"subscribed 7 XBT/USD book book-10 9"},
       {}},
      {R"({"errorMessage":"Subscription depth not supported","event":"subscriptionStatus","pair":"XBT/USD","status":"error","subscription":{"depth":42,"name":"book"}})",
       {"error Subscription depth not supported XBT/USD book 0"},
       {}},
      // Private channels reply without channelID and pair.
      {R"({"channelName":"ownTrades","event":"subscriptionStatus","reqid":5,"status":"subscribed","subscription":{"name":"ownTrades"}})",
       {"subscribed 0  ownTrades ownTrades 5"},
       {}},
      {R"({"event":"subscriptionStatus","status":"pending","channelID":3})", {}, {}},
      {R"({"descr":"buy 0.01770000 XBTUSD @ limit 4000","event":"addOrderStatus","status":"ok","txid":"ONPNXH-KMKMU-F4MR5V","reqid":7})",
       {"order addOrderStatus ok ONPNXH-KMKMU-F4MR5V  7"},
       {}},
      {R"({"errorMessage":"EOrder:Unknown order","event":"cancelOrderStatus","status":"error"})",
       {"order cancelOrderStatus error  EOrder:Unknown order 0"},
       {}},
      {R"([0,{"a":["5525.40000",1,"1.000"],"b":["5525.10000",1,"1.000"]},"ticker","XBT/USD"])",
       {R"(data [0,{"a":["5525.40000",1,"1.000"],"b":["5525.10000",1,"1.000"]},"ticker","XBT/USD"])"},
       {}},
      {R"([[{"TDLH43-DVQXD-2KHVYY":{"cost":"1000000.00000"}}],"ownTrades",{"sequence":1}])",
       {R"(data [[{"TDLH43-DVQXD-2KHVYY":{"cost":"1000000.00000"}}],"ownTrades",{"sequence":1}])"},
       {}},
      {R"({"event":"someFutureEvent"})", {}, {}},
      {"not json at all", {"data not json at all"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    TSpot spot;
    spot.Receive(c.Message);
    EXPECT_EQ(spot.Events, c.Events);
    EXPECT_EQ(spot.Sent, c.Sent);
  }
}

// The first systemStatus after a connect, or on a fresh component, raises connect; later ones
// raise status. Ids are passed on as their digits, so 9007199254740993 (2^53 + 1) is not rounded
// as a double would round it. A bare systemStatus gives three empty fields.
TEST(KrakenSpotEvents, FirstSystemStatusOfEachConnectionIsTheConnect) {
  TSpot spot;
  // A connection id above 2^53 (and above 2^64) passes as its digits.
  spot.Receive(
      R"({"connectionID":8628615390848610000,"event":"systemStatus","status":"online","version":"1.9.1"})");
  spot.Receive(
      R"({"connectionID":18446744073709551616,"event":"systemStatus","status":"maintenance","version":"1.9.2"})");
  spot.Disconnect();
  spot.Connect();
  spot.Receive(
      R"({"connectionID":9007199254740993,"event":"systemStatus","status":"online","version":"1.9.1"})");
  spot.Receive(R"({"event":"systemStatus"})");
  EXPECT_EQ(spot.Events, (std::vector<std::string>{"connect 8628615390848610000 online 1.9.1",
                                                   "status 18446744073709551616 maintenance 1.9.2",
                                                   "connect 9007199254740993 online 1.9.1", "status   "}));
}

// The string "x" as channelID reads as 0, while the quoted reqid "7" gives 7. A numeric pair
// passes as its text, and a subscription that is not an object yields an empty name. 99999999999
// exceeds 32 bits and 1.5 is not whole, so both read as 0. A negative id down to -2147483648 is
// kept. Object and array values pass through as raw JSON text. With no status but an errorMessage,
// the error event is raised.
TEST(KrakenSpotEvents, WrongShapesRaiseTheEventWithEmptyOrZeroValues) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"event":"subscriptionStatus","status":"subscribed","channelID":"x","pair":5,"subscription":"ticker","reqid":"7"})",
       "subscribed 0 5   7"},  // a quoted id is read as its digits
      {R"({"event":"subscriptionStatus","status":"subscribed","channelID":99999999999,"pair":"A","reqid":1.5})",
       "subscribed 0 A   0"},
      {R"({"event":"subscriptionStatus","status":"subscribed","channelID":-3,"reqid":-2147483648})",
       "subscribed -3    -2147483648"},
      {R"({"event":"subscriptionStatus","errorMessage":{"x":1},"subscription":{"name":["a"]}})",
       R"(error {"x":1}  ["a"] 0)"},
  };
  for (const auto& [message, event] : cases) {
    SCOPED_TRACE(message);
    TSpot spot;
    spot.Receive(message);
    EXPECT_EQ(spot.Events, std::vector<std::string>{event});
  }
}

// Two reads share one fetch. Disconnect and Connect each drop the cached token, so the counter
// goes to 2 and then 3.
TEST(KrakenSpotToken, FetchedOncePerConnectionAndErrorsReported) {
  TSpot spot;
  EXPECT_EQ(spot.GetWSToken(), kToken);
  EXPECT_EQ(spot.GetWSToken(), kToken);
  EXPECT_EQ(spot.TokenCalls, 1);
  spot.Disconnect();
  EXPECT_EQ(spot.GetWSToken(), kToken);
  EXPECT_EQ(spot.TokenCalls, 2);
  spot.Connect();
  EXPECT_EQ(spot.GetWSToken(), kToken);
  EXPECT_EQ(spot.TokenCalls, 3);

  struct TCase {
    const char* Reply;
    const char* Event;
  };
  // A non-empty error array is reported as that array. A reply with neither error nor token is
  // reported whole. An empty reply raises nothing.
  const TCase failures[] = {
      {R"({"error":["EAPI:Invalid key"]})", R"(exception ["EAPI:Invalid key"])"},
      {R"({"error":[]})", R"(exception {"error":[]})"},
      {R"({"error":[],"result":{"expires":900}})", R"(exception {"error":[],"result":{"expires":900}})"},
      {"", nullptr},  // a failed call was already reported by the REST client
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.Reply);
    TSpot failing;
    failing.TokenReply = c.Reply;
    failing.SubscribeOwnTrades();
    // The request still goes out, with an empty token.
    ASSERT_EQ(failing.Sent.size(), 1u);
    // The request is still written, with an empty token string.
    EXPECT_EQ(failing.Sent[0], R"({"event":"subscribe","subscription":{"name":"ownTrades","token":""}})");
    EXPECT_EQ(failing.Events, c.Event ? std::vector<std::string>{c.Event} : std::vector<std::string>{});
    // Nothing is cached: the next request asks again.
    failing.SubscribeOpenOrders();
    // Each failed fetch is retried on the next private request, so there are two calls after two
    // requests.
    EXPECT_EQ(failing.TokenCalls, 2);
  }
}

// With no key the public host is used; with a key the authenticated host is used; Beta picks the
// beta host even with a key. All three use port 443, TLS 1.2 and the path "/".
TEST(KrakenSpotEndpoint, ChosenAtAttachmentWithTLS12AndHeartbeat) {
  struct TCase {
    bool Beta;
    const char* Key;
    const char* Host;
  };
  const TCase cases[] = {
      {false, "", "ws.kraken.com"}, {false, "K", "ws-auth.kraken.com"}, {true, "K", "beta-ws.kraken.com"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Host);
    TzelWebSocketClient client;
    TzelWSAPI_Kraken spot;
    spot.Kraken().Beta = c.Beta;
    spot.Kraken().ApiKey = c.Key;
    spot.SetClient(&client);
    EXPECT_EQ(client.Host, c.Host);
    EXPECT_EQ(client.Port, 443);
    EXPECT_TRUE(client.TLS);
    EXPECT_EQ(client.Options.Parameters(), "/");
    EXPECT_EQ(client.TLSOptions.Version, tls1_2);
  }
  // Overridden endpoints, taken when attached again.
  TzelWebSocketClient client;
  TzelWSAPI_Kraken spot;
  spot.SetClient(&client);
  // Changing the URL while attached leaves the client untouched. It is read only when the client
  // is attached again, and the host, port and path are then split out of it.
  spot.Kraken().URL = "wss://127.0.0.1:9443/v1";
  EXPECT_EQ(client.Host, "ws.kraken.com");
  spot.SetClient(nullptr);
  spot.SetClient(&client);
  EXPECT_EQ(client.Host, "127.0.0.1");
  EXPECT_EQ(client.Port, 9443);
  EXPECT_EQ(client.Options.Parameters(), "/v1");

  // The heartbeat is switched on at 30 s, unless it is on already.
  spot.DoBeforeConnect();
  EXPECT_TRUE(client.HeartBeat.Enabled);
  EXPECT_EQ(client.HeartBeat.Interval, 30);
  client.HeartBeat.Interval = 5;
  spot.DoBeforeConnect();
  EXPECT_EQ(client.HeartBeat.Interval, 5);
}

// Assigning options of the same kind copies the key, the secret, the log settings and the
// spot-only fields. Assigning Futures options copies only the shared key and leaves Beta as it
// was.
TEST(KrakenOptions, AssignCopiesKeysAndOwnFields) {
  TzelWSKraken_Options source;
  source.ApiKey = "K";
  source.ApiSecret = "S";
  source.HTTPLogOptions.Enabled = true;
  source.HTTPLogOptions.FileName = "rest.log";
  source.Beta = true;
  source.AuthURL = "wss://127.0.0.1:1";
  TzelWSAPI_Kraken spot;
  spot.SetKraken(source);
  EXPECT_EQ(spot.Kraken().ApiKey, "K");
  EXPECT_EQ(spot.Kraken().ApiSecret, "S");
  EXPECT_TRUE(spot.Kraken().HTTPLogOptions.Enabled);
  EXPECT_EQ(spot.Kraken().HTTPLogOptions.FileName, "rest.log");
  EXPECT_TRUE(spot.Kraken().Beta);
  EXPECT_EQ(spot.Kraken().AuthURL, "wss://127.0.0.1:1");
  // From the base kind only the shared fields.
  TzelWSKrakenFutures_Options futures;
  futures.ApiKey = "F";
  futures.Demo = true;
  spot.SetKraken(futures);
  EXPECT_EQ(spot.Kraken().ApiKey, "F");
  EXPECT_TRUE(spot.Kraken().Beta);
  TzelWSAPI_Kraken_Futures fut;
  fut.SetKraken(futures);
  EXPECT_TRUE(fut.Kraken().Demo);

  // REST_API takes key and secret on every read.
  spot.Kraken().ApiSecret = kSecret;
  EXPECT_EQ(spot.REST_API().KrakenOptions().ApiKey, "F");
  EXPECT_EQ(spot.REST_API().KrakenOptions().ApiSecret, kSecret);
}

// ---- Futures

class TFutures : public TzelWSAPI_Kraken_Futures {
 public:
  // A key and secret are set so that info messages trigger challenge requests and private feeds
  // can be signed with kSecret.
  TFutures() {
    SetNotifyEvents(neNoSync);
    Kraken().ApiKey = "zelTestKey";
    Kraken().ApiSecret = kSecret;
    OnKrakenFuturesConnect = [this](TzelWS_API_Kraken_Futures&, const std::string& aVersion) {
      Add("connect " + aVersion);
    };
    OnKrakenFuturesSubscribed = [this](TzelWS_API_Kraken_Futures&, const std::string& aFeed,
                                       const std::string& aProduct) {
      Add("subscribed " + aFeed + " " + aProduct);
    };
    OnKrakenFuturesUnSubscribed = [this](TzelWS_API_Kraken_Futures&, const std::string& aFeed,
                                         const std::string& aProduct) {
      Add("unsubscribed " + aFeed + " " + aProduct);
    };
    OnKrakenFuturesError = [this](TzelWS_API_Kraken_Futures&, const std::string& aError) {
      Add("error " + aError);
    };
    OnKrakenData = [this](TzelWS_API_Kraken_Base&, std::string_view aData) {
      Add("data " + std::string(aData));
    };
  }
  // Derived members are destroyed before the base destructor runs, so the waiter has to stop here.
  ~TFutures() override {
    SetClient(nullptr);
    StopWaiter();  // its events use the members below
  }

  void Receive(std::string_view aText) { FireMessage(nullptr, aText); }
  void Connect() { FireConnect(nullptr); }
  void Disconnect() { FireDisconnect(nullptr, 1000); }
  // Returns a copy taken under the lock, so a test reads a stable snapshot while the time-out
  // thread may still append.
  std::vector<std::string> SentCopy() {
    std::lock_guard<std::mutex> g(FTestLock);
    return Sent;
  }
  std::vector<std::string> EventsCopy() {
    std::lock_guard<std::mutex> g(FTestLock);
    return Events;
  }

 protected:
  void DoWriteData(std::string_view aText) override {
    std::lock_guard<std::mutex> g(FTestLock);
    Sent.emplace_back(aText);
  }

 private:
  void Add(std::string aText) {
    std::lock_guard<std::mutex> g(FTestLock);
    Events.push_back(std::move(aText));
  }
  std::mutex FTestLock;  // the time-out thread raises events too
  std::vector<std::string> Sent, Events;
};

// The challenge string the tests hand to the component as the server's challenge message.
constexpr const char* kChallenge = "226aee50-88fc-4618-a42a-34f7709570b2";
// Base64(HMAC-SHA512(Base64-decoded kSecret, SHA-256(kChallenge))), computed
// with Python's hmac and hashlib.
constexpr const char* kSignedChallenge =
    "oL9+MGgmuuQemnSRJPl8BxkzbkNwyxDGy4rKacQnxauqMMlQOWIVJOqaHvIt2Ht0l20j5+w2Dk9HYpuZ11HGoA==";

// An empty product list leaves out product_ids. Heartbeat feeds carry no products, and the
// challenge request carries only the API key.
TEST(KrakenFuturesRequests, PublicFeedsWithAndWithoutProducts) {
  struct TCase {
    std::function<void(TFutures&)> Call;
    const char* Expected;
  };
  const std::vector<std::string> two = {"PI_XBTUSD", "PI_ETHUSD"};
  const std::vector<TCase> cases = {
      {[&](TFutures& f) { f.SubscribeTicker(two); },
       R"({"event":"subscribe","feed":"ticker","product_ids":["PI_XBTUSD","PI_ETHUSD"]})"},
      {[&](TFutures& f) { f.UnSubscribeTickerLite({"PI_XBTUSD"}); },
       R"({"event":"unsubscribe","feed":"ticker_lite","product_ids":["PI_XBTUSD"]})"},
      {[&](TFutures& f) { f.SubscribeTrade({}); }, R"({"event":"subscribe","feed":"trade"})"},
      {[&](TFutures& f) { f.SubscribeBook({"PF_XBTUSD"}); },
       R"({"event":"subscribe","feed":"book","product_ids":["PF_XBTUSD"]})"},
      {[&](TFutures& f) { f.SubscribeHeartbeat(); }, R"({"event":"subscribe","feed":"heartbeat"})"},
      {[&](TFutures& f) { f.UnSubscribeHeartbeat(); }, R"({"event":"unsubscribe","feed":"heartbeat"})"},
      {[&](TFutures& f) { f.SendChallengeRequest(); }, R"({"event":"challenge","api_key":"zelTestKey"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Expected);
    TFutures f;
    c.Call(f);
    EXPECT_EQ(f.SentCopy(), std::vector<std::string>{c.Expected});
  }
}

// The info message raises connect with its version and sends the challenge request. Once the
// challenge is stored, every private subscribe or unsubscribe is written at once with the key, the
// original challenge and its signature.
TEST(KrakenFuturesChallenge, InfoAsksForItAndEveryPrivateFeedIsSignedWithIt) {
  TFutures f;
  f.Receive(R"({"event":"info","version":1})");
  f.Receive(std::string(R"({"event":"challenge","message":")") + kChallenge + "\"}");
  EXPECT_EQ(f.Challenge(), kChallenge);
  EXPECT_EQ(f.GetSignedChallenge(), kSignedChallenge);
  const std::vector<std::pair<std::function<void(TFutures&)>, const char*>> calls = {
      {[](TFutures& x) { x.SubscribeOpenOrdersVerbose(); }, "subscribe\",\"feed\":\"open_orders_verbose"},
      {[](TFutures& x) { x.UnSubscribeOpenPositions(); }, "unsubscribe\",\"feed\":\"open_positions"},
      {[](TFutures& x) { x.SubscribeAccountLog(); }, "subscribe\",\"feed\":\"account_log"},
      {[](TFutures& x) { x.SubscribeFills(); }, "subscribe\",\"feed\":\"fills"},
      {[](TFutures& x) { x.UnSubscribeOpenOrders(); }, "unsubscribe\",\"feed\":\"open_orders"},
      {[](TFutures& x) { x.SubscribeAccountBalanceAndMargins(); },
       "subscribe\",\"feed\":\"account_balances_and_margins"},
      {[](TFutures& x) { x.SubscribeNotifications(); }, "subscribe\",\"feed\":\"notifications_auth"},
  };
  for (const auto& [call, head] : calls) call(f);
  const auto sent = f.SentCopy();
  ASSERT_EQ(sent.size(), 1 + calls.size());
  EXPECT_EQ(sent[0], R"({"event":"challenge","api_key":"zelTestKey"})");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(sent[i + 1], std::string(R"({"event":")") + calls[i].second +
                               R"(","api_key":"zelTestKey","original_challenge":")" + kChallenge +
                               R"(","signed_challenge":")" + kSignedChallenge + "\"}");
  }
  EXPECT_EQ(f.EventsCopy(), std::vector<std::string>{"connect 1"});
}

// Private requests made before the challenge arrives are held and written in their original order
// when it arrives. No error is raised.
TEST(KrakenFuturesChallenge, PrivateFeedsAskedForEarlyAreHeldUntilItArrives) {
  TFutures f;
  f.Connect();
  f.Receive(R"({"event":"info","version":1})");
  f.SubscribeFills();
  f.SubscribeOpenPositions();
  EXPECT_EQ(f.SentCopy().size(), 1u);  // only the challenge request
  f.Receive(std::string(R"({"event":"challenge","message":")") + kChallenge + "\"}");
  const auto sent = f.SentCopy();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[1].find(R"("feed":"fills")"), std::string::npos);
  EXPECT_NE(sent[2].find(R"("feed":"open_positions")"), std::string::npos);
  EXPECT_NE(sent[2].find(kSignedChallenge), std::string::npos);
  EXPECT_EQ(f.EventsCopy(), std::vector<std::string>{"connect 1"});  // no "Challenge is empty."
  // A new connection needs a new challenge.
  f.Disconnect();
  // Disconnect clears the stored challenge, so each connection has to sign with a fresh one.
  EXPECT_EQ(f.Challenge(), "");
}

// Advancing the manual clock by exactly ChallengeTimeout (5000 ms) fires the time-out. WaitUntil
// is needed because the error is raised on another thread. No info was received, so nothing at all
// was written, not even a challenge request.
TEST(KrakenFuturesChallenge, NoChallengeInTimeIsReportedAndTheHeldRequestDropped) {
  TFutures f;
  TzelManualClock clock;
  f.Clock = &clock;
  f.ChallengeTimeout = 5000;
  f.SubscribeFills();
  clock.Advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(test::WaitUntil([&] { return !f.EventsCopy().empty(); }));
  EXPECT_EQ(f.EventsCopy(), std::vector<std::string>{"error Challenge is empty."});
  // A challenge arriving now sends nothing that was dropped.
  f.Receive(std::string(R"({"event":"challenge","message":")") + kChallenge + "\"}");
  EXPECT_TRUE(f.SentCopy().empty());
}

// Without a key, info raises connect but sends no challenge request. A private request is written
// at once with empty signing fields, and the error event is raised.
TEST(KrakenFuturesChallenge, WithoutAKeyTheRequestGoesOutUnsignedAtOnce) {
  TFutures f;
  f.Kraken().ApiKey.clear();
  f.Receive(R"({"event":"info","version":1})");  // no challenge request without a key
  f.SubscribeFills();
  EXPECT_EQ(
      f.SentCopy(),
      std::vector<std::string>{
          R"({"event":"subscribe","feed":"fills","api_key":"","original_challenge":"","signed_challenge":""})"});
  EXPECT_EQ(f.EventsCopy(), (std::vector<std::string>{"connect 1", "error Challenge is empty."}));
}

// The product reported is the first element of product_ids, or empty when the list is empty or not
// an array. Heartbeat, failed-subscription and challenge events raise nothing. Feed messages pass
// through as data. The key is cleared so info sends no challenge request.
TEST(KrakenFuturesEvents, ServerMessagesRaiseTheirEvents) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {R"({"event":"subscribed","feed":"ticker","product_ids":["PI_XBTUSD","PI_ETHUSD"]})",
       {"subscribed ticker PI_XBTUSD"}},
      {R"({"event":"unsubscribed","feed":"book","product_ids":["PF_XBTUSD"]})",
       {"unsubscribed book PF_XBTUSD"}},
      {R"({"event":"subscribed","feed":"heartbeat"})", {"subscribed heartbeat "}},
      {R"({"event":"subscribed","feed":"fills","product_ids":[]})", {"subscribed fills "}},
      {R"({"event":"subscribed","product_ids":"PI_XBTUSD"})", {"subscribed  "}},
      {R"({"event":"error","message":"Invalid product id"})", {"error Invalid product id"}},
      {R"({"event":"error"})", {"error "}},
      {R"({"event":"info"})", {"connect "}},
      {R"({"event":"heartbeat"})", {}},
      {R"({"event":"subscribed_failed","feed":"x"})", {}},
      {R"({"event":"challenge"})", {}},
      {R"({"feed":"heartbeat","time":1534262350627})", {R"(data {"feed":"heartbeat","time":1534262350627})"}},
      {R"({"feed":"book","product_id":"PF_XBTUSD","side":"sell","seq":326094134,"price":34981,"qty":0,"timestamp":1612269953629})",
       {R"(data {"feed":"book","product_id":"PF_XBTUSD","side":"sell","seq":326094134,"price":34981,"qty":0,"timestamp":1612269953629})"}},
  };
  for (const auto& [message, events] : cases) {
    SCOPED_TRACE(message);
    TFutures f;
    f.Kraken().ApiKey.clear();
    f.Receive(message);
    EXPECT_EQ(f.EventsCopy(), events);
  }
}

// The live host uses the path /ws/v1 and TLS 1.2. Demo switches the host, and DemoURL overrides
// the demo host and port. Each change takes effect only after detaching and attaching the client
// again.
TEST(KrakenFuturesEndpoint, LiveOrDemoOrOverridden) {
  TzelWebSocketClient client;
  TzelWSAPI_Kraken_Futures f;
  f.SetClient(&client);
  EXPECT_EQ(client.Host, "futures.kraken.com");
  EXPECT_EQ(client.Options.Parameters(), "/ws/v1");
  EXPECT_EQ(client.TLSOptions.Version, tls1_2);
  f.SetClient(nullptr);
  f.Kraken().Demo = true;
  f.SetClient(&client);
  EXPECT_EQ(client.Host, "demo-futures.kraken.com");
  f.SetClient(nullptr);
  f.Kraken().DemoURL = "wss://127.0.0.1:1234/ws/v1";
  f.SetClient(&client);
  EXPECT_EQ(client.Host, "127.0.0.1");
  EXPECT_EQ(client.Port, 1234);
  // This component leaves the heartbeat alone.
  f.DoBeforeConnect();
  EXPECT_FALSE(client.HeartBeat.Enabled);
}

}  // namespace
}  // namespace zel
