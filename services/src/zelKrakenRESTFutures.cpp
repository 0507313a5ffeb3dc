/*
 * Builds REST requests for the futures API and returns each reply as text. Public calls go
 * straight to PublicGet. Signed calls go through SignedRequest, which adds APIKey, Nonce and
 * Authent headers computed from the parameter text, the nonce and the path. The enum-to-text
 * helpers give the words that order requests carry, and each endpoint method fills a
 * TzelKrakenParams and passes its Text() on. BaseURL picks the live or demo host from
 * FKrakenOptions.Demo and sends paths under /api/history/ to a separate history host when one is
 * configured.
 */
#include <string_view>

#include "zel/services/zelKrakenREST.h"
#include "zel/services/zelKrakenSign.h"

namespace zel {

// Any order type not listed gives an empty string, and SendOrderParams still sends that empty text
// as orderType.
std::string KrakenFuturesOrderTypeText(TzelHTTPKrakenFuturesOrderType aOrderType) {
  switch (aOrderType) {
    case kotfLMT:
      return "lmt";
    case kotfPOST:
      return "post";
    case kotfMKT:
      return "mkt";
    case kotfSTP:
      return "stp";
    case kotfTAKE_PROFIT:
      return "take_profit";
    case kotfIOC:
      return "ioc";
    default:
      return "";
  }
}

// Any side other than buy or sell gives an empty string.
std::string KrakenFuturesOrderSideText(TzelHTTPKrakenFuturesOrderSide aSide) {
  switch (aSide) {
    case kosfBuy:
      return "buy";
    case kosfSell:
      return "sell";
    default:
      return "";
  }
}

// kotsNone falls to the empty default, but SendOrderParams only calls this when the signal is not
// kotsNone.
std::string KrakenFuturesTriggerSignalText(TzelHTTPKrakenFuturesOrderTriggerSignal aSignal) {
  switch (aSignal) {
    case kotsMark:
      return "mark";
    case kotsIndex:
      return "index";
    case kotsLast:
      return "last";
    default:
      return "";
  }
}

namespace {
// Paths with this prefix are served from the history host rather than the derivatives base.
constexpr std::string_view kHistoryPrefix = "/api/history/";
}  // namespace

// With Demo off, "/api/v3/tickers" gives FLiveEndpoint + "/derivatives". "/api/history/v2/orders"
// gives FLiveHistoryEndpoint, or plain FLiveEndpoint (no "/derivatives") when the history endpoint
// is empty.
std::string TzelHTTP_API_Kraken_Futures_Rest::BaseURL(const std::string& aPath) {
  const bool demo = FKrakenOptions.Demo;
  const std::string& endpoint = demo ? FDemoEndpoint : FLiveEndpoint;
  if (aPath.starts_with(kHistoryPrefix)) {
    const std::string& history = demo ? FDemoHistoryEndpoint : FLiveHistoryEndpoint;
    return history.empty() ? endpoint : history;
  }
  return endpoint + "/derivatives";
}

// The query is added only when non-empty. For example, "a=1" gives base + path + "?a=1", and an
// empty query leaves no trailing "?".
std::string TzelHTTP_API_Kraken_Futures_Rest::URLOf(const std::string& aPath, const std::string& aQuery) {
  std::string url = BaseURL(aPath) + aPath;
  if (!aQuery.empty()) url += "?" + aQuery;
  return url;
}

// When SigningKey cannot produce a key, the call returns an empty string and sends nothing. The
// lock is held from nonce creation through the send, so concurrent signed calls go out one at a
// time, in the order their nonces were made.
std::string TzelHTTP_API_Kraken_Futures_Rest::SignedRequest(const std::string& aMethod,
                                                            const std::string& aPath,
                                                            const std::string& aParams,
                                                            const std::string& aQuery) {
  TBytes key;
  if (!SigningKey(key)) return {};
  const std::scoped_lock lock(SignLock());
  const std::string nonce = NextNonce();
  // Authent is computed over the same parameter text that is sent, then the nonce, then the path
  // alone, without the base URL.
  const TzelHTTPHeaderList headers = {"APIKey: " + FKrakenOptions.ApiKey, "Nonce: " + nonce,
                                      "Authent: " + KrakenFuturesAuthent(aParams, nonce, aPath, key)};
  // For GET, the signed parameters travel through PublicGet with these headers. Any other method
  // posts them, with aQuery passed as a separate query string.
  if (aMethod == "GET") return PublicGet(aPath, aParams, headers);
  return PostPath(aPath, aParams, headers, aQuery);
}

std::string TzelHTTP_API_Kraken_Futures_Rest::SignedGet(const std::string& aPath,
                                                        const std::string& aParams) {
  return SignedRequest("GET", aPath, aParams, "");
}

std::string TzelHTTP_API_Kraken_Futures_Rest::SignedPost(const std::string& aPath, const std::string& aParams,
                                                         const std::string& aQuery) {
  return SignedRequest("POST", aPath, aParams, aQuery);
}

// ---- Public

std::string TzelHTTP_API_Kraken_Futures_Rest::GetFeeSchedules() {
  // Public endpoints are sent with an empty header list and no signature.
  return PublicGet("/api/v3/feeschedules", "", {});
}

std::string TzelHTTP_API_Kraken_Futures_Rest::GetOrderBook(const std::string& aSymbol) {
  TzelKrakenParams p;
  p.Add("symbol", aSymbol);
  return PublicGet("/api/v3/orderbook", p.Text(), {});
}

std::string TzelHTTP_API_Kraken_Futures_Rest::GetTickers() { return PublicGet("/api/v3/tickers", "", {}); }

std::string TzelHTTP_API_Kraken_Futures_Rest::GetInstruments() {
  return PublicGet("/api/v3/instruments", "", {});
}

std::string TzelHTTP_API_Kraken_Futures_Rest::GetHistory(const std::string& aSymbol,
                                                         const std::string& aLastTime) {
  TzelKrakenParams p;
  // lastTime is left out when aLastTime is empty.
  p.Add("symbol", aSymbol).AddIfNotEmpty("lastTime", aLastTime);
  return PublicGet("/api/v3/history", p.Text(), {});
}

// ---- Signed GET

std::string TzelHTTP_API_Kraken_Futures_Rest::GetAccounts() { return SignedGet("/api/v3/accounts", ""); }

std::string TzelHTTP_API_Kraken_Futures_Rest::GetOpenPositions() {
  return SignedGet("/api/v3/openpositions", "");
}

std::string TzelHTTP_API_Kraken_Futures_Rest::GetNotifications() {
  return SignedGet("/api/v3/notifications", "");
}

std::string TzelHTTP_API_Kraken_Futures_Rest::GetOpenOrders() { return SignedGet("/api/v3/openorders", ""); }

std::string TzelHTTP_API_Kraken_Futures_Rest::GetFills(const std::string& aLastFillDate) {
  TzelKrakenParams p;
  // An empty aLastFillDate sends the request with no parameters at all.
  p.AddIfNotEmpty("lastFillTime", aLastFillDate);
  return SignedGet("/api/v3/fills", p.Text());
}

std::string TzelHTTP_API_Kraken_Futures_Rest::GetFeeScheduleVolumes() {
  return SignedGet("/api/v3/feeschedules/volumes", "");
}

std::string TzelHTTP_API_Kraken_Futures_Rest::CancelAllOrders(const std::string& aSymbol) {
  TzelKrakenParams p;
  // When aSymbol is empty, the symbol parameter is omitted.
  p.AddIfNotEmpty("symbol", aSymbol);
  return SignedGet("/api/v3/cancelallorders", p.Text());
}

std::string TzelHTTP_API_Kraken_Futures_Rest::CancelAllOrdersAfter(int aTimeout) {
  TzelKrakenParams p;
  // The timeout goes as plain decimal text, so 60 is sent as "60".
  p.Add("timeout", std::to_string(aTimeout));
  return SignedGet("/api/v3/cancelallordersafter", p.Text());
}

std::string TzelHTTP_API_Kraken_Futures_Rest::GetAccountLogCSV() {
  // This path starts with /api/history/, so BaseURL routes it to the history host.
  return SignedGet("/api/history/v2/accountlogcsv", "");
}

// Shared by the three history queries. since is always sent and before only when given, both
// converted to Unix-time text. sort and continuationToken are added only when non-empty.
std::string TzelHTTP_API_Kraken_Futures_Rest::HistoryCall(const std::string& aPath,
                                                          const TzelDateTime& aSince,
                                                          const std::optional<TzelDateTime>& aBefore,
                                                          const std::string& aSort,
                                                          const std::string& aContinuationToken) {
  TzelKrakenParams p;
  try {
    p.Add("since", DateTimeToUnixText(aSince, false));
    if (aBefore) p.Add("before", DateTimeToUnixText(*aBefore, false));
  } catch (const EzelException& E) {
    // Without a handler the original exception propagates unchanged. With one, the handler is told
    // and an empty reply is returned without sending anything.
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(*this, E);
    return {};
  }
  p.AddIfNotEmpty("sort", aSort).AddIfNotEmpty("continuationToken", aContinuationToken);
  return SignedGet(aPath, p.Text());
}

std::string TzelHTTP_API_Kraken_Futures_Rest::GetHistoricalOrders(const TzelDateTime& aSince,
                                                                  const std::optional<TzelDateTime>& aBefore,
                                                                  const std::string& aSort,
                                                                  const std::string& aContinuationToken) {
  return HistoryCall("/api/history/v2/orders", aSince, aBefore, aSort, aContinuationToken);
}

std::string TzelHTTP_API_Kraken_Futures_Rest::GetHistoricalTriggers(
    const TzelDateTime& aSince, const std::optional<TzelDateTime>& aBefore, const std::string& aSort,
    const std::string& aContinuationToken) {
  return HistoryCall("/api/history/v2/triggers", aSince, aBefore, aSort, aContinuationToken);
}

std::string TzelHTTP_API_Kraken_Futures_Rest::GetHistoricalExecutions(
    const TzelDateTime& aSince, const std::optional<TzelDateTime>& aBefore, const std::string& aSort,
    const std::string& aContinuationToken) {
  return HistoryCall("/api/history/v2/executions", aSince, aBefore, aSort, aContinuationToken);
}

// ---- Signed POST

std::string TzelHTTP_API_Kraken_Futures_Rest::SendOrderParams(
    const TzelHTTPKrakenFuturesOrder& aOrder) const {
  // orderType, symbol, side, size and limitPrice are always sent, so a market order carries
  // FormatNumber(0) as its limit price. stopPrice is sent only when positive, triggerSignal only
  // when set, cliOrdId only when non-empty, and reduceOnly only when true.
  TzelKrakenParams p;
  p.Add("orderType", KrakenFuturesOrderTypeText(aOrder.OrderType))
      .Add("symbol", aOrder.Symbol)
      .Add("side", KrakenFuturesOrderSideText(aOrder.Side))
      .Add("size", std::to_string(aOrder.Size))
      .Add("limitPrice", FormatNumber(aOrder.LimitPrice));
  if (aOrder.StopPrice > 0) p.Add("stopPrice", FormatNumber(aOrder.StopPrice));
  if (aOrder.TriggerSignal != kotsNone)
    p.Add("triggerSignal", KrakenFuturesTriggerSignalText(aOrder.TriggerSignal));
  p.AddIfNotEmpty("cliOrdId", aOrder.CliOrderId);
  if (aOrder.ReduceOnly) p.Add("reduceOnly", "true");
  return p.Text();
}

std::string TzelHTTP_API_Kraken_Futures_Rest::SendOrder(const TzelHTTPKrakenFuturesOrder& aOrder) {
  return SignedPost("/api/v3/sendorder", SendOrderParams(aOrder), "");
}

std::string TzelHTTP_API_Kraken_Futures_Rest::SendMarketOrder(TzelHTTPKrakenFuturesOrderSide aSide,
                                                              const std::string& aSymbol,
                                                              std::int32_t aSize) {
  // Fields not assigned here keep the order type's default values.
  TzelHTTPKrakenFuturesOrder order;
  order.OrderType = kotfMKT;
  order.Side = aSide;
  order.Symbol = aSymbol;
  order.Size = aSize;
  return SendOrder(order);
}

std::string TzelHTTP_API_Kraken_Futures_Rest::SendLimitOrder(TzelHTTPKrakenFuturesOrderSide aSide,
                                                             const std::string& aSymbol, std::int32_t aSize,
                                                             double aLimitPrice) {
  TzelHTTPKrakenFuturesOrder order;
  order.OrderType = kotfLMT;
  order.Side = aSide;
  order.Symbol = aSymbol;
  order.Size = aSize;
  order.LimitPrice = aLimitPrice;
  return SendOrder(order);
}

std::string TzelHTTP_API_Kraken_Futures_Rest::SendStopOrder(TzelHTTPKrakenFuturesOrderSide aSide,
                                                            const std::string& aSymbol, std::int32_t aSize,
                                                            double aStopPrice, double aLimitPrice) {
  TzelHTTPKrakenFuturesOrder order;
  order.OrderType = kotfSTP;
  order.Side = aSide;
  order.Symbol = aSymbol;
  order.Size = aSize;
  order.StopPrice = aStopPrice;
  order.LimitPrice = aLimitPrice;
  return SendOrder(order);
}

std::string TzelHTTP_API_Kraken_Futures_Rest::SendTakeProfit(TzelHTTPKrakenFuturesOrderSide aSide,
                                                             const std::string& aSymbol, std::int32_t aSize,
                                                             double aStopPrice, double aLimitPrice) {
  TzelHTTPKrakenFuturesOrder order;
  order.OrderType = kotfTAKE_PROFIT;
  order.Side = aSide;
  order.Symbol = aSymbol;
  order.Size = aSize;
  order.StopPrice = aStopPrice;
  order.LimitPrice = aLimitPrice;
  return SendOrder(order);
}

// Same endpoint as the client-id cancel below; the two differ only in which identifier parameter
// is sent.
std::string TzelHTTP_API_Kraken_Futures_Rest::CancelOrderByOrderId(const std::string& aOrderId) {
  TzelKrakenParams p;
  p.Add("order_id", aOrderId);
  return SignedPost("/api/v3/cancelorder", p.Text(), "");
}

std::string TzelHTTP_API_Kraken_Futures_Rest::CancelOrderByCliOrderId(const std::string& aCliOrderId) {
  TzelKrakenParams p;
  p.Add("cliOrdId", aCliOrderId);
  return SignedPost("/api/v3/cancelorder", p.Text(), "");
}

namespace {
// Only positive values are added, so zero or a negative value leaves that item out of the edit.
// For example, size 0, limit 101.5 and stop 0 send only limitPrice.
void AddEditItems(TzelKrakenParams& aParams, const TzelHTTP_API_Kraken& aClient, std::int32_t aSize,
                  double aLimitPrice, double aStopPrice) {
  if (aSize > 0) aParams.Add("size", std::to_string(aSize));
  if (aLimitPrice > 0) aParams.Add("limitPrice", aClient.FormatNumber(aLimitPrice));
  if (aStopPrice > 0) aParams.Add("stopPrice", aClient.FormatNumber(aStopPrice));
}
}  // namespace

// The client order id is always sent; the new values follow through AddEditItems.
std::string TzelHTTP_API_Kraken_Futures_Rest::EditOrderByCliOrderId(const std::string& aCliOrderId,
                                                                    std::int32_t aSize, double aLimitPrice,
                                                                    double aStopPrice) {
  TzelKrakenParams p;
  p.Add("cliOrdId", aCliOrderId);
  AddEditItems(p, *this, aSize, aLimitPrice, aStopPrice);
  return SignedPost("/api/v3/editorder", p.Text(), "");
}

std::string TzelHTTP_API_Kraken_Futures_Rest::EditOrderByOrderId(const std::string& aOrderId,
                                                                 std::int32_t aSize, double aLimitPrice,
                                                                 double aStopPrice) {
  TzelKrakenParams p;
  p.Add("orderId", aOrderId);
  AddEditItems(p, *this, aSize, aLimitPrice, aStopPrice);
  return SignedPost("/api/v3/editorder", p.Text(), "");
}

std::string TzelHTTP_API_Kraken_Futures_Rest::Transfer(const std::string& aFromAccount,
                                                       const std::string& aToAccount,
                                                       const std::string& aUnit, double aAmount) {
  TzelKrakenParams p;
  // The amount is formatted through FormatNumber, the same way as the order prices.
  p.Add("fromAccount", aFromAccount)
      .Add("toAccount", aToAccount)
      .Add("unit", aUnit)
      .Add("amount", FormatNumber(aAmount));
  return SignedPost("/api/v3/transfer", p.Text(), "");
}

std::string TzelHTTP_API_Kraken_Futures_Rest::WithdrawalToSpotWallet(const std::string& aCurrency,
                                                                     double aAmount) {
  TzelKrakenParams p;
  // The currency and the FormatNumber amount are the only two parameters.
  p.Add("currency", aCurrency).Add("amount", FormatNumber(aAmount));
  return SignedPost("/api/v3/withdrawal", p.Text(), "");
}

}  // namespace zel
