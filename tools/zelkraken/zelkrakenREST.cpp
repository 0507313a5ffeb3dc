// zelkraken's REST subcommands: one table per market maps a method name
// (Kraken's, or the client's) to the client call and the names of the
// arguments it takes.
//
//   zelkraken rest [spot] Ticker pair=XBTUSD pair=ETHUSD
//   zelkraken rest spot AddOrder pair=XBTUSD type=buy ordertype=limit price=37500 volume=1.25 --key-file k
//   zelkraken rest futures SendOrder orderType=lmt symbol=PI_XBTUSD side=buy size=1 limitPrice=9000
//   zelkraken futures-rest Tickers
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/zelToolClient.h"
#include "zel/base/zelJSON.h"
#include "zel/base/zelStrings.h"
#include "zel/services/zelKrakenSign.h"
#include "zelkraken/zelkraken.h"

namespace zel::zelkraken {

// Copies the shared command-line options and the credentials onto a spot REST client before its
// first call. The WebSocket subcommands also call it, for the REST client inside the spot
// component. The endpoint changes only when --rest-url was given, so an empty option keeps the
// client's own endpoint. The key and secret are always assigned, so a public call carries the
// empty credentials it was passed.
void ApplyRestOptions(const TKrakenOptions& aOptions, const TCredentials& aCredentials,
                      TzelHTTP_API_Kraken_Rest& aClient) {
  if (!aOptions.RestURL.empty()) aClient.SetEndpoint(aOptions.RestURL);
  aClient.KrakenOptions().ApiKey = aCredentials.Key;
  aClient.KrakenOptions().ApiSecret = aCredentials.Secret;
  const tools::TConnectionOptions& c = aOptions.Connection;
  aClient.TLSOptions().RootCertFile = c.CACert;
  // --insecure turns certificate verification off. Without it, verification stays on.
  aClient.TLSOptions().VerifyCertificate = !c.Insecure;
  aClient.ConnectTimeout = c.ConnectTimeoutMs;
  // Proxy fields are written only when the proxy is enabled. Otherwise the client's proxy options
  // are left as they are.
  if (c.Proxy.Enabled) {
    TzelProxy_Options& p = aClient.Proxy();
    p.Enabled = true;
    p.Host = c.Proxy.Host;
    p.Port = c.Proxy.Port;
    p.Username = c.Proxy.Username;
    p.Password = c.Proxy.Password;
    // Any scheme other than socks4, socks4a or socks5 selects an HTTP proxy, including "http" and
    // an empty scheme.
    p.ProxyType = c.Proxy.Scheme == "socks4"    ? pxySocks4
                  : c.Proxy.Scheme == "socks4a" ? pxySocks4A
                  : c.Proxy.Scheme == "socks5"  ? pxySocks5
                                                : pxyHTTP;
  }
}

// Does the same as the spot overload for a Futures client, and also copies the --demo switch.
void ApplyRestOptions(const TKrakenOptions& aOptions, const TCredentials& aCredentials,
                      TzelHTTP_API_Kraken_Futures_Rest& aClient) {
  // One --futures-rest-url replaces both the live and the demo endpoint. With it given, --demo
  // therefore no longer decides which host the call reaches.
  if (!aOptions.FuturesRestURL.empty()) {
    aClient.SetLiveEndpoint(aOptions.FuturesRestURL);
    aClient.SetDemoEndpoint(aOptions.FuturesRestURL);
  }
  // Demo is always copied from the options, whether or not a URL was given.
  aClient.KrakenOptions().Demo = aOptions.Demo;
  aClient.KrakenOptions().ApiKey = aCredentials.Key;
  aClient.KrakenOptions().ApiSecret = aCredentials.Secret;
  const tools::TConnectionOptions& c = aOptions.Connection;
  aClient.TLSOptions().RootCertFile = c.CACert;
  aClient.TLSOptions().VerifyCertificate = !c.Insecure;
  aClient.ConnectTimeout = c.ConnectTimeoutMs;
  if (c.Proxy.Enabled) {
    TzelProxy_Options& p = aClient.Proxy();
    p.Enabled = true;
    p.Host = c.Proxy.Host;
    p.Port = c.Proxy.Port;
    p.Username = c.Proxy.Username;
    p.Password = c.Proxy.Password;
    p.ProxyType = c.Proxy.Scheme == "socks4"    ? pxySocks4
                  : c.Proxy.Scheme == "socks4a" ? pxySocks4A
                  : c.Proxy.Scheme == "socks5"  ? pxySocks5
                                                : pxyHTTP;
  }
}

namespace {

/// A bad argument of a call (exit status 2).
class EArgument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The name=value arguments of one call, checked against the names the
/// method takes.
class TArgs {
 public:
  // The constructor only checks names. Each item's name must equal one of aAllowed exactly, so
  // case matters; otherwise it throws an EArgument that lists what the method takes. Values are
  // checked later, by each accessor, when the call's lambda reads them. Example: Ticker with
  // "pairs=XBTUSD" throws "Ticker takes no argument pairs (it takes pair)".
  TArgs(std::vector<std::pair<std::string, std::string>> aItems,
        const std::vector<std::string_view>& aAllowed, const std::string& aMethod)
      : FItems(std::move(aItems)) {
    for (const auto& [name, value] : FItems) {
      bool known = false;
      for (std::string_view allowed : aAllowed) known = known || name == allowed;
      if (!known) {
        std::string takes;
        // Builds the comma-separated list for the message only. An empty aAllowed yields "(it
        // takes none)" instead.
        for (std::string_view allowed : aAllowed) takes += (takes.empty() ? "" : ", ") + std::string(allowed);
        throw EArgument(aMethod + " takes no argument " + name +
                        (takes.empty() ? " (it takes none)" : " (it takes " + takes + ")"));
      }
    }
  }

  // Returns the value of the last item named aName, so "count=5 count=10" reads as "10". An absent
  // name gives "", the same as a name given with an empty value.
  std::string Text(std::string_view aName) const {
    std::string out;
    for (const auto& [name, value] : FItems)
      if (name == aName) out = value;
    return out;
  }
  // Returns every value of aName in command-line order, for arguments that may repeat such as
  // pair. The result is empty when the name is absent.
  std::vector<std::string> All(std::string_view aName) const {
    std::vector<std::string> out;
    for (const auto& [name, value] : FItems)
      if (name == aName) out.push_back(value);
    return out;
  }
  // Tells an absent argument from one given with an empty value, which Text cannot do.
  bool Has(std::string_view aName) const {
    for (const auto& item : FItems)
      if (item.first == aName) return true;
    return false;
  }
  // The comparison ignores case: "YES" becomes "yes" and reads as true. Absent or empty reads as
  // false. Any other text, such as "on", is an EArgument and so exit status 2.
  bool Bool(std::string_view aName) const {
    const std::string v = LowerCase(Text(aName));
    if (v.empty() || v == "false" || v == "0" || v == "no") return false;
    if (v == "true" || v == "1" || v == "yes") return true;
    throw EArgument(std::string(aName) + "=" + v + " is not true or false");
  }
  // An absent or empty argument reads as 0. Otherwise the whole text must parse with
  // std::from_chars. "37500" and "1.25" pass. "12abc" fails because parsing stops before the end.
  // A leading "+" and an out-of-range value also fail.
  template <class TNumber>
  TNumber Number(std::string_view aName) const {
    const std::string v = Text(aName);
    if (v.empty()) return 0;
    TNumber out{};
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || end != v.data() + v.size())
      throw EArgument(std::string(aName) + "=" + v + " is not a number");
    return out;
  }
  /// The local date-time of a Unix-seconds argument.
  TzelDateTime Time(std::string_view aName) const {
    // The argument is read as Unix seconds through Number<std::int64_t>. An absent argument is
    // therefore second 0 of the Unix epoch before KrakenLocalTime converts it.
    return KrakenLocalTime(
        std::chrono::system_clock::time_point(std::chrono::seconds(Number<std::int64_t>(aName))));
  }
  /// The enumeration value whose text aText gives for the argument's value.
  template <class TEnum>
  TEnum Enum(std::string_view aName, int aCount, std::string (*aText)(TEnum)) const {
    // Tries the values 0 up to aCount - 1 in order and returns the first whose text equals the
    // argument exactly, so matching is case-sensitive. It relies on the enumeration's first aCount
    // values being the ones aText names. Text that matches none, including an absent argument
    // unless some value's text is empty, ends the call with exit status 2.
    const std::string v = Text(aName);
    for (int i = 0; i < aCount; ++i)
      if (aText(static_cast<TEnum>(i)) == v) return static_cast<TEnum>(i);
    throw EArgument(std::string(aName) + "=" + v + " is not a known value");
  }

 private:
  // The pairs in command-line order, duplicates kept. The constructor's check means every name
  // here is one the method accepts.
  std::vector<std::pair<std::string, std::string>> FItems;
};

// One row of a market's method table. RunMethod finds the row whose Name or Alias matches the
// command-line word.
template <class TClient>
struct TRestMethod {
  const char* Name;   ///< Kraken's name of the method
  const char* Alias;  ///< the client's name
  // True for calls that need the key. For these, RunMethod loads the credentials and refuses to
  // call without both a key and a secret.
  bool Private;
  // The only argument names TArgs lets through for this method. An empty list makes any argument
  // an error.
  std::vector<std::string_view> Params;
  // Reads the checked arguments, makes the client call and returns the reply text. It may throw
  // EArgument for a bad value.
  std::function<std::string(TClient&, const TArgs&)> Call;
};

using TSpot = TzelHTTP_API_Kraken_Rest;
using TFutures = TzelHTTP_API_Kraken_Futures_Rest;

// Builds the spot table once, on first use, as a function-local static. The usage text is built
// during static initialisation from this function, and the function-local static makes the table
// exist whenever that happens.
const std::vector<TRestMethod<TSpot>>& SpotMethods() {
  static const std::vector<TRestMethod<TSpot>> table = {
      {"Time", "GetServerTime", false, {}, [](TSpot& c, const TArgs&) { return c.GetServerTime(); }},
      {"Assets",
       "GetAssets",
       false,
       {"info", "class", "asset"},
       [](TSpot& c, const TArgs& a) {
         // Each omitted argument is passed on as "".
         return c.GetAssets(a.Text("info"), a.Text("class"), a.Text("asset"));
       }},
      {"AssetPairs",
       "GetAssetPairs",
       false,
       {"pair", "info", "leverage", "fees", "margin"},
       [](TSpot& c, const TArgs& a) {
         // pair may repeat, and all of its values go on as a list. The other arguments keep only
         // their last value.
         return c.GetAssetPairs(a.All("pair"), a.Text("info"), a.Text("leverage"), a.Text("fees"),
                                a.Text("margin"));
       }},
      {"Ticker",
       "GetTicker",
       false,
       {"pair"},
       [](TSpot& c, const TArgs& a) { return c.GetTicker(a.All("pair")); }},
      {"OHLC",
       "GetOHLC",
       false,
       {"pair", "interval", "since"},
       [](TSpot& c, const TArgs& a) {
         // Uses Has rather than Text so that an absent interval defaults to kinh1min. A given
         // interval must match the text of one of the first 9 enumeration values exactly.
         const auto interval =
             a.Has("interval") ? a.Enum<TzelHTTPKrakenInterval>("interval", 9, KrakenIntervalText) : kinh1min;
         return c.GetOHLC(a.Text("pair"), interval, a.Text("since"));
       }},
      {"Depth",
       "GetOrderBook",
       false,
       {"pair", "count"},
       [](TSpot& c, const TArgs& a) { return c.GetOrderBook(a.Text("pair"), a.Number<int>("count")); }},
      {"Trades",
       "GetTrades",
       false,
       {"pair", "since"},
       [](TSpot& c, const TArgs& a) { return c.GetTrades(a.Text("pair"), a.Text("since")); }},
      {"Spread",
       "GetSpread",
       false,
       {"pair", "since"},
       [](TSpot& c, const TArgs& a) { return c.GetSpread(a.Text("pair"), a.Text("since")); }},
      {"Balance",
       "GetAccountBalance",
       true,
       {},
       [](TSpot& c, const TArgs&) { return c.GetAccountBalance(); }},
      {"TradeBalance",
       "GetTradeBalance",
       true,
       {"aclass", "asset"},
       [](TSpot& c, const TArgs& a) { return c.GetTradeBalance(a.Text("aclass"), a.Text("asset")); }},
      {"OpenOrders",
       "GetOpenOrders",
       true,
       {"trades", "userref"},
       [](TSpot& c, const TArgs& a) { return c.GetOpenOrders(a.Bool("trades"), a.Text("userref")); }},
      {"ClosedOrders",
       "GetClosedOrders",
       true,
       {"trades", "userref", "start", "end", "ofs", "closetime"},
       [](TSpot& c, const TArgs& a) {
         // trades is read as a boolean, e.g. "trades=true" or "trades=1". The time and offset
         // arguments go on as text, unparsed.
         return c.GetClosedOrders(a.Bool("trades"), a.Text("userref"), a.Text("start"), a.Text("end"),
                                  a.Text("ofs"), a.Text("closetime"));
       }},
      {"QueryOrders",
       "QueryOrders",
       true,
       {"txid", "trades", "userref"},
       [](TSpot& c, const TArgs& a) {
         return c.QueryOrders(a.Text("txid"), a.Bool("trades"), a.Text("userref"));
       }},
      {"TradesHistory",
       "GetTradesHistory",
       true,
       {"type", "trades", "start", "end", "ofs"},
       [](TSpot& c, const TArgs& a) {
         return c.GetTradesHistory(a.Text("type"), a.Bool("trades"), a.Text("start"), a.Text("end"),
                                   a.Text("ofs"));
       }},
      {"QueryTrades",
       "QueryTrades",
       true,
       {"txid", "trades"},
       [](TSpot& c, const TArgs& a) { return c.QueryTrades(a.Text("txid"), a.Bool("trades")); }},
      {"OpenPositions",
       "GetOpenPositions",
       true,
       {"txid", "docalcs", "consolidation"},
       [](TSpot& c, const TArgs& a) {
         return c.GetOpenPositions(a.Text("txid"), a.Bool("docalcs"), a.Text("consolidation"));
       }},
      {"Ledgers",
       "GetLedgers",
       true,
       {"class", "asset", "type", "start", "end", "ofs"},
       [](TSpot& c, const TArgs& a) {
         return c.GetLedgers(a.Text("class"), a.Text("asset"), a.Text("type"), a.Text("start"), a.Text("end"),
                             a.Text("ofs"));
       }},
      {"QueryLedgers",
       "QueryLedgers",
       true,
       {"id"},
       [](TSpot& c, const TArgs& a) { return c.QueryLedgers(a.Text("id")); }},
      {"TradeVolume",
       "GetTradeVolume",
       true,
       {"pair", "fee-info"},
       [](TSpot& c, const TArgs& a) { return c.GetTradeVolume(a.Text("pair"), a.Text("fee-info")); }},
      {"AddExport",
       "AddExport",
       true,
       {"description", "report", "format", "fields", "asset", "starttm", "endtm"},
       [](TSpot& c, const TArgs& a) {
         return c.AddExport(a.Text("description"), a.Text("report"), a.Text("format"), a.Text("fields"),
                            a.Text("asset"), a.Text("starttm"), a.Text("endtm"));
       }},
      {"ExportStatus",
       "ExportStatus",
       true,
       {"report"},
       [](TSpot& c, const TArgs& a) { return c.ExportStatus(a.Text("report")); }},
      {"RetrieveExport",
       "RetrieveExport",
       true,
       {"id"},
       [](TSpot& c, const TArgs& a) { return c.RetrieveExport(a.Text("id")); }},
      {"RemoveExport",
       "RemoveExport",
       true,
       {"id", "type"},
       [](TSpot& c, const TArgs& a) { return c.RemoveExport(a.Text("id"), a.Text("type")); }},
      {"AddOrder",
       "AddOrder",
       true,
       {"pair", "type", "ordertype", "price", "price2", "volume", "leverage", "oflags", "starttm", "expiretm",
        "userref", "validate", "close[ordertype]", "close[price]", "close[price2]"},
       [](TSpot& c, const TArgs& a) {
         // Builds the whole order from the arguments. Each field reads its own name, so absent
         // text fields stay "", absent numbers are 0 and an absent validate is false.
         TzelHTTPKrakenOrder o;
         o.Pair = a.Text("pair");
         // type tries the first 3 values of the side enumeration and ordertype the first 12 of the
         // order-type enumeration. Any text that matches none ends the call with exit status 2
         // before anything is sent.
         o.Type = a.Enum<TzelHTTPKrakenOrderSide>("type", 3, KrakenOrderSideText);
         o.OrderType = a.Enum<TzelHTTPKrakenOrderType>("ordertype", 12, KrakenOrderTypeText);
         // Prices and volume parse as long double, so the usage line's price=37500 volume=1.25
         // give 37500 and 1.25.
         o.Price = a.Number<long double>("price");
         o.Price2 = a.Number<long double>("price2");
         o.Volume = a.Number<long double>("volume");
         o.Leverage = a.Text("leverage");
         o.OFlags = a.Text("oflags");
         o.StartTm = a.Text("starttm");
         o.ExpireTm = a.Text("expiretm");
         o.UserRef = a.Text("userref");
         o.Validate = a.Bool("validate");
         o.Close_OrderType = a.Enum<TzelHTTPKrakenOrderType>("close[ordertype]", 12, KrakenOrderTypeText);
         o.Close_Price = a.Number<long double>("close[price]");
         o.Close_Price2 = a.Number<long double>("close[price2]");
         // The request is made only after every field has parsed, so one bad value sends nothing.
         return c.AddOrder(o);
       }},
      {"CancelOrder",
       "CancelOrder",
       true,
       {"txid"},
       [](TSpot& c, const TArgs& a) { return c.CancelOrder(a.Text("txid")); }},
      {"GetWebSocketsToken",
       "GetWebSocketsToken",
       true,
       {},
       [](TSpot& c, const TArgs&) { return c.GetWebSocketsToken(); }},
  };
  return table;
}

// Fills the fields the Futures order methods share. For a method whose Params lacks limitPrice or
// stopPrice, TArgs has already rejected those names, so here they read as 0.
TzelHTTPKrakenFuturesOrder FuturesOrder(const TArgs& a, TzelHTTPKrakenFuturesOrderType aType) {
  TzelHTTPKrakenFuturesOrder o;
  o.OrderType = aType;
  o.Symbol = a.Text("symbol");
  // side tries the first 3 values of the Futures side enumeration.
  o.Side = a.Enum<TzelHTTPKrakenFuturesOrderSide>("side", 3, KrakenFuturesOrderSideText);
  // size is an int32, so "1.5" fails the whole-text check and the call exits with status 2.
  o.Size = a.Number<std::int32_t>("size");
  o.LimitPrice = a.Number<double>("limitPrice");
  o.StopPrice = a.Number<double>("stopPrice");
  return o;
}

// Shared by the three historical calls, which take the same four arguments. since is always
// passed, as 0 seconds when absent. before is passed only when given. sort and continuationToken
// go on as text.
std::string History(TFutures& c, const TArgs& a,
                    std::string (TFutures::*aCall)(const TzelDateTime&, const std::optional<TzelDateTime>&,
                                                   const std::string&, const std::string&)) {
  std::optional<TzelDateTime> before;
  // Has keeps an absent before as an empty optional rather than turning it into epoch 0.
  if (a.Has("before")) before = a.Time("before");
  return (c.*aCall)(a.Time("since"), before, a.Text("sort"), a.Text("continuationToken"));
}

const std::vector<TRestMethod<TFutures>>& FuturesMethods() {
  // The single argument list of the three historical calls. It is static so it exists before the
  // table's rows copy it.
  static const std::vector<std::string_view> kHistoryParams = {"since", "before", "sort",
                                                               "continuationToken"};
  // Builds the Futures table once, on first use, for the same reason as SpotMethods.
  static const std::vector<TRestMethod<TFutures>> table = {
      {"FeeSchedules",
       "GetFeeSchedules",
       false,
       {},
       [](TFutures& c, const TArgs&) { return c.GetFeeSchedules(); }},
      {"OrderBook",
       "GetOrderBook",
       false,
       {"symbol"},
       [](TFutures& c, const TArgs& a) { return c.GetOrderBook(a.Text("symbol")); }},
      {"Tickers", "GetTickers", false, {}, [](TFutures& c, const TArgs&) { return c.GetTickers(); }},
      {"Instruments",
       "GetInstruments",
       false,
       {},
       [](TFutures& c, const TArgs&) { return c.GetInstruments(); }},
      {"History",
       "GetHistory",
       false,
       {"symbol", "lastTime"},
       [](TFutures& c, const TArgs& a) { return c.GetHistory(a.Text("symbol"), a.Text("lastTime")); }},
      {"Accounts", "GetAccounts", true, {}, [](TFutures& c, const TArgs&) { return c.GetAccounts(); }},
      {"OpenPositions",
       "GetOpenPositions",
       true,
       {},
       [](TFutures& c, const TArgs&) { return c.GetOpenPositions(); }},
      {"Notifications",
       "GetNotifications",
       true,
       {},
       [](TFutures& c, const TArgs&) { return c.GetNotifications(); }},
      {"OpenOrders", "GetOpenOrders", true, {}, [](TFutures& c, const TArgs&) { return c.GetOpenOrders(); }},
      {"Fills",
       "GetFills",
       true,
       {"lastFillTime"},
       [](TFutures& c, const TArgs& a) { return c.GetFills(a.Text("lastFillTime")); }},
      {"FeeScheduleVolumes",
       "GetFeeScheduleVolumes",
       true,
       {},
       [](TFutures& c, const TArgs&) { return c.GetFeeScheduleVolumes(); }},
      {"CancelAllOrders",
       "CancelAllOrders",
       true,
       {"symbol"},
       [](TFutures& c, const TArgs& a) { return c.CancelAllOrders(a.Text("symbol")); }},
      {"CancelAllOrdersAfter",
       "CancelAllOrdersAfter",
       true,
       {"timeout"},
       [](TFutures& c, const TArgs& a) { return c.CancelAllOrdersAfter(a.Number<int>("timeout")); }},
      {"AccountLogCSV",
       "GetAccountLogCSV",
       true,
       {},
       [](TFutures& c, const TArgs&) { return c.GetAccountLogCSV(); }},
      {"HistoricalOrders", "GetHistoricalOrders", true, kHistoryParams,
       [](TFutures& c, const TArgs& a) { return History(c, a, &TFutures::GetHistoricalOrders); }},
      {"HistoricalTriggers", "GetHistoricalTriggers", true, kHistoryParams,
       [](TFutures& c, const TArgs& a) { return History(c, a, &TFutures::GetHistoricalTriggers); }},
      {"HistoricalExecutions", "GetHistoricalExecutions", true, kHistoryParams,
       [](TFutures& c, const TArgs& a) { return History(c, a, &TFutures::GetHistoricalExecutions); }},
      {"SendOrder",
       "SendOrder",
       true,
       {"orderType", "symbol", "side", "size", "limitPrice", "stopPrice", "triggerSignal", "cliOrdId",
        "reduceOnly"},
       [](TFutures& c, const TArgs& a) {
         // orderType tries the first 7 values of the Futures order-type enumeration. The shared
         // fields come from FuturesOrder.
         TzelHTTPKrakenFuturesOrder o = FuturesOrder(
             a, a.Enum<TzelHTTPKrakenFuturesOrderType>("orderType", 7, KrakenFuturesOrderTypeText));
         // triggerSignal is set only when given; otherwise the order keeps its default signal.
         if (a.Has("triggerSignal"))
           o.TriggerSignal = a.Enum<TzelHTTPKrakenFuturesOrderTriggerSignal>("triggerSignal", 4,
                                                                             KrakenFuturesTriggerSignalText);
         o.CliOrderId = a.Text("cliOrdId");
         o.ReduceOnly = a.Bool("reduceOnly");
         return c.SendOrder(o);
       }},
      {"SendMarketOrder",
       "SendMarketOrder",
       true,
       {"side", "symbol", "size"},
       [](TFutures& c, const TArgs& a) {
         // The order type passed here is fixed. Only side, symbol and size reach the call.
         const auto o = FuturesOrder(a, kotfMKT);
         return c.SendMarketOrder(o.Side, o.Symbol, o.Size);
       }},
      {"SendLimitOrder",
       "SendLimitOrder",
       true,
       {"side", "symbol", "size", "limitPrice"},
       [](TFutures& c, const TArgs& a) {
         const auto o = FuturesOrder(a, kotfLMT);
         return c.SendLimitOrder(o.Side, o.Symbol, o.Size, o.LimitPrice);
       }},
      {"SendStopOrder",
       "SendStopOrder",
       true,
       {"side", "symbol", "size", "stopPrice", "limitPrice"},
       [](TFutures& c, const TArgs& a) {
         const auto o = FuturesOrder(a, kotfSTP);
         return c.SendStopOrder(o.Side, o.Symbol, o.Size, o.StopPrice, o.LimitPrice);
       }},
      {"SendTakeProfit",
       "SendTakeProfit",
       true,
       {"side", "symbol", "size", "stopPrice", "limitPrice"},
       [](TFutures& c, const TArgs& a) {
         const auto o = FuturesOrder(a, kotfTAKE_PROFIT);
         return c.SendTakeProfit(o.Side, o.Symbol, o.Size, o.StopPrice, o.LimitPrice);
       }},
      {"CancelOrder",
       "CancelOrderByOrderId",
       true,
       {"order_id", "cliOrdId"},
       [](TFutures& c, const TArgs& a) {
         // Equal Has results mean both ids or neither, so exactly one must be given. Example:
         // order_id=abc alone calls CancelOrderByOrderId.
         if (a.Has("order_id") == a.Has("cliOrdId"))
           throw EArgument("CancelOrder takes order_id or cliOrdId");
         return a.Has("order_id") ? c.CancelOrderByOrderId(a.Text("order_id"))
                                  : c.CancelOrderByCliOrderId(a.Text("cliOrdId"));
       }},
      {"EditOrder",
       "EditOrderByOrderId",
       true,
       {"orderId", "cliOrdId", "size", "limitPrice", "stopPrice"},
       [](TFutures& c, const TArgs& a) {
         // Applies the same exactly-one rule. An absent size, limitPrice or stopPrice is passed as
         // 0.
         if (a.Has("orderId") == a.Has("cliOrdId")) throw EArgument("EditOrder takes orderId or cliOrdId");
         const auto size = a.Number<std::int32_t>("size");
         const auto limit = a.Number<double>("limitPrice"), stop = a.Number<double>("stopPrice");
         return a.Has("orderId") ? c.EditOrderByOrderId(a.Text("orderId"), size, limit, stop)
                                 : c.EditOrderByCliOrderId(a.Text("cliOrdId"), size, limit, stop);
       }},
      {"Transfer",
       "Transfer",
       true,
       {"fromAccount", "toAccount", "unit", "amount"},
       [](TFutures& c, const TArgs& a) {
         // amount parses as a double. The account names and the unit go on unchanged.
         return c.Transfer(a.Text("fromAccount"), a.Text("toAccount"), a.Text("unit"),
                           a.Number<double>("amount"));
       }},
      {"Withdrawal",
       "WithdrawalToSpotWallet",
       true,
       {"currency", "amount"},
       [](TFutures& c, const TArgs& a) {
         return c.WithdrawalToSpotWallet(a.Text("currency"), a.Number<double>("amount"));
       }},
  };
  return table;
}

/// Kraken's own error in a reply, or "".
std::string KrakenError(const std::string& aReply, bool aFutures) {
  TzelJSON reply;
  reply.Read(aReply);
  // A Futures reply marks failure with result set to "error". The text of its error node is
  // returned, or the word "error" when that node is missing.
  if (aFutures) {
    IzelObjectJSON result = reply.GetNode("result");
    if (!result || result->GetValueText() != "error") return {};
    IzelObjectJSON error = reply.GetNode("error");
    return error ? error->GetValueText() : "error";
  }
  // A spot reply carries an error list, and the texts of its entries are joined with ", ". Two
  // entries A and B give "A, B". An empty list gives "", which means success.
  IzelObjectJSON errors = reply.GetNode("error");
  if (!errors || errors->GetJSONType() != zelJSONList) return {};
  std::string out;
  for (std::int32_t i = 0; i < errors->GetCount(); ++i)
    out += (out.empty() ? "" : ", ") + errors->GetItem(i)->GetValueText();
  return out;
}

// Runs one REST call. The first word names the method and the rest are its name=value arguments.
// Command-line problems exit with kExitUsage and client exceptions with kExitFailure. A reply
// holding Kraken's error is printed and then exits with kExitFailure.
template <class TClient>
int RunMethod(const std::vector<TRestMethod<TClient>>& aTable, bool aFutures, const TKrakenOptions& aOptions,
              std::vector<std::string> aWords) {
  const char* market = aFutures ? "futures" : "spot";
  if (aWords.empty()) {
    tools::ErrorLine(std::string("no ") + market + " REST method given (zelkraken --help lists them)");
    return kExitUsage;
  }
  const std::string name = aWords.front();
  aWords.erase(aWords.begin());
  const TRestMethod<TClient>* method = nullptr;
  // Compares against both names ignoring case, so "ticker", "Ticker" and "GetTicker" reach the
  // same row. The loop has no break, so when several rows match, the last one wins.
  for (const auto& m : aTable)
    if (SameTextNoCase(name, m.Name) || SameTextNoCase(name, m.Alias)) method = &m;
  if (method == nullptr) {
    tools::ErrorLine("unknown " + std::string(market) + " REST method " + name);
    return kExitUsage;
  }
  std::vector<std::pair<std::string, std::string>> items;
  std::string error;
  TCredentials credentials;
  // Credentials are read only for private methods, and only after the arguments parse. A malformed
  // argument is therefore reported before an unusable key file.
  if (!ParseCallArgs(aWords, items, error) ||
      (method->Private && !LoadCredentials(aOptions, credentials, error))) {
    tools::ErrorLine(error);
    return kExitUsage;
  }
  // Private calls need both a key and a secret. Public calls run with empty credentials.
  if (method->Private && (credentials.Key.empty() || credentials.Secret.empty())) {
    tools::ErrorLine(std::string(method->Name) +
                     " needs an API key: use --key-file FILE or ZEL_KRAKEN_KEY and ZEL_KRAKEN_SECRET");
    return kExitUsage;
  }
  // Each run makes a fresh client, set up just before the single call.
  TClient client;
  ApplyRestOptions(aOptions, credentials, client);
  std::string reply;
  try {
    // Built inside the try so that an unknown argument name ends as EArgument, which is exit
    // status 2, not status 1.
    const TArgs args(std::move(items), method->Params, method->Name);
    // Written only with -v. The line names the market, the method and whether the call is signed.
    tools::VerboseLine(aOptions.Connection.Verbose, std::string("call market=") + market +
                                                        " method=" + method->Name +
                                                        (method->Private ? " signed=true" : " signed=false"));
    reply = method->Call(client, args);
  } catch (const EArgument& E) {
    tools::ErrorLine(E.what());
    return kExitUsage;
  } catch (const std::exception& E) {
    tools::ErrorLine(E.what());
    return kExitFailure;
  }
  // The reply is printed before the error check, so the caller sees Kraken's whole answer even
  // when the exit status is 1.
  tools::OutputLine(reply);
  if (const std::string kraken = KrakenError(reply, aFutures); !kraken.empty()) {
    tools::ErrorLine("Kraken error: " + kraken);
    return kExitFailure;
  }
  return kExitOK;
}

// Wraps the method names for the usage text. The first line starts with six spaces and aPrefix. A
// name that would push the line past 100 characters, counting its leading space, starts a new line
// indented seven spaces.
std::string MethodList(const char* aPrefix, const std::vector<std::string_view>& aNames) {
  std::string out, line = std::string("      ") + aPrefix;
  for (std::string_view n : aNames) {
    if (line.size() + n.size() + 1 > 100) {
      out += line + "\n";
      line = "       ";
    }
    line += " " + std::string(n);
  }
  return out + line + "\n";
}

// Returns Kraken's names of a table's rows in table order, for the usage text. Aliases are not
// listed.
template <class TClient>
std::vector<std::string_view> Names(const std::vector<TRestMethod<TClient>>& aTable) {
  std::vector<std::string_view> out;
  for (const auto& m : aTable) out.push_back(m.Name);
  return out;
}

// An optional first word, spot or futures, picks the table; without it the call is spot. So "rest
// Ticker pair=XBTUSD" and "rest spot Ticker pair=XBTUSD" are the same.
int RunRest(const TKrakenOptions& aOptions, const std::vector<std::string>& aArgs) {
  std::vector<std::string> words = aArgs;
  bool futures = false;
  if (!words.empty() && (words.front() == "spot" || words.front() == "futures")) {
    futures = words.front() == "futures";
    words.erase(words.begin());
  }
  return futures ? RunMethod(FuturesMethods(), true, aOptions, std::move(words))
                 : RunMethod(SpotMethods(), false, aOptions, std::move(words));
}

// Takes no market word: every argument goes to the Futures table, so "futures-rest Tickers" equals
// "rest futures Tickers".
int RunFuturesRest(const TKrakenOptions& aOptions, const std::vector<std::string>& aArgs) {
  return RunMethod(FuturesMethods(), true, aOptions, aArgs);
}

// Registered during static initialisation. Its usage text lists the names of both tables, which is
// why they are function-local statics.
const TRegisterCommand kRest{
    {"rest", RunRest,
     "  rest [spot|futures] METHOD [name=value...]   one REST call; the reply on standard output\n" +
         MethodList("spot:", Names(SpotMethods())) + MethodList("futures:", Names(FuturesMethods()))}};
const TRegisterCommand kFuturesRest{
    {"futures-rest", RunFuturesRest, "  futures-rest METHOD [name=value...]          as rest futures\n"}};

}  // namespace
}  // namespace zel::zelkraken
