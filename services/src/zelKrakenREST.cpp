/*
 * Implements a REST client for the exchange's spot API plus shared helpers: option copying,
 * enum-to-text tables, a URL-encoded parameter builder and number formatting. Public endpoints
 * build a query with TzelKrakenParams and go through PublicGet as GET requests. Private endpoints
 * build a form body and go through PrivatePost, which adds a nonce, signs the body with the
 * decoded API secret and posts it while holding SignLock. When the secret cannot be decoded and
 * OnHTTPAPIException is set, private calls report the error there and return an empty string
 * without sending anything.
 */
#include "zel/services/zelKrakenREST.h"

#include <array>
#include <charconv>
#include <cmath>

#include "zel/base/zelEncoding.h"
#include "zel/services/zelKrakenSign.h"

namespace zel {

// ---- Options and enumerations

void TzelHTTPKrakenFutures_Options::Assign(const TzelHTTPKraken_Options& aSource) {
  // The base part is always copied; Demo only when the source is futures options, otherwise it
  // keeps its current value.
  TzelHTTPKraken_Options::Assign(aSource);
  if (const auto* futures = dynamic_cast<const TzelHTTPKrakenFutures_Options*>(&aSource))
    Demo = futures->Demo;
}

std::string KrakenIntervalText(TzelHTTPKrakenInterval aInterval) {
  // Indexed by the enum's underlying value, so the order must follow TzelHTTPKrakenInterval; index
  // 0 gives "1", and any value past the table gives empty text.
  static constexpr std::array<const char*, 9> kTexts = {"1",   "5",    "15",    "30",   "60",
                                                        "240", "1440", "10080", "21600"};
  const auto index = static_cast<std::size_t>(aInterval);
  return index < kTexts.size() ? kTexts[index] : "";
}

std::string KrakenOrderTypeText(TzelHTTPKrakenOrderType aOrderType) {
  // Entry 0 is empty text, as is any value past the table; the order must follow
  // TzelHTTPKrakenOrderType.
  static constexpr std::array<const char*, 12> kTexts = {"",
                                                         "market",
                                                         "limit",
                                                         "stop_loss",
                                                         "take_profit",
                                                         "stop_loss_profit",
                                                         "stop_loss_profit_limit",
                                                         "stop_loss_limit",
                                                         "take_profit_limit",
                                                         "trailing_stop",
                                                         "trailing_stop_limit",
                                                         "stop_loss_and_limit"};
  const auto index = static_cast<std::size_t>(aOrderType);
  return index < kTexts.size() ? kTexts[index] : "";
}

std::string KrakenOrderSideText(TzelHTTPKrakenOrderSide aSide) {
  // Any side other than buy or sell gives empty text.
  switch (aSide) {
    case koshBuy:
      return "buy";
    case koshSell:
      return "sell";
    default:
      return "";
  }
}

// ---- Parameters and numbers

TzelKrakenParams& TzelKrakenParams::Add(std::string_view aKey, std::string_view aValue) {
  // Key and value are each URL-encoded and pairs joined with '&'; repeated keys are kept, which
  // GetAssetPairs relies on for several "pair" entries.
  if (!FText.empty()) FText += '&';
  FText += EncodeURL(aKey);
  FText += '=';
  FText += EncodeURL(aValue);
  return *this;
}

TzelKrakenParams& TzelKrakenParams::AddIfNotEmpty(std::string_view aKey, std::string_view aValue) {
  // Empty values are dropped; call Add when an empty value must still be sent.
  if (!aValue.empty()) Add(aKey, aValue);
  return *this;
}

std::string KrakenFormatNumber(long double aValue, std::string_view aFormat) {
  // Four decimals first, ties to even (the default rounding mode).
  long double rounded = std::nearbyint(aValue * 10000.0L) / 10000.0L;
  // Also turns small negatives that round to zero into plain 0: -0.00004 becomes -0 and then 0.
  if (rounded == 0) rounded = 0;  // no "-0"
  std::array<char, 128> buffer;
  std::to_chars_result result;
  const auto point = aFormat.find('.');
  // An empty format gives general notation with 15 significant digits. Otherwise the count of
  // characters after '.' sets the decimals: "0.0000000000" turns 1.23456 (rounded to 1.2346) into
  // "1.2346000000", and a format without '.' gives "1".
  if (aFormat.empty()) {
    result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), static_cast<double>(rounded),
                           std::chars_format::general, 15);
  } else {
    const int decimals = point == std::string_view::npos ? 0 : static_cast<int>(aFormat.size() - point - 1);
    result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), rounded, std::chars_format::fixed,
                           decimals);
    if (result.ec != std::errc())  // too long for fixed notation
      result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), rounded,
                             std::chars_format::general, 15);
  }
  // result.ptr marks the end of whichever conversion ran last.
  return std::string(buffer.data(), result.ptr);
}

// ---- Shared client

void TzelHTTP_API_Kraken::ApplyLogOptions() {
  // The file name is taken only when the enabled flag changes, so editing FileName while the flag
  // stays the same has no effect. Each request calls this first, so changes apply on the next
  // call.
  const TzelHTTPKrakenLog_Options& log = BaseKrakenOptions().LogOptions;
  if (FLog != log.Enabled) {
    FLogFileName = log.FileName;
    FLog = log.Enabled;
  }
}

std::string TzelHTTP_API_Kraken::PublicGet(const std::string& aPath, const std::string& aQuery,
                                           const TzelHTTPHeaderList& aHeaders) {
  ApplyLogOptions();
  // BaseURL picks the host per client; the query is appended after '?' only when not empty.
  std::string url = BaseURL(aPath) + aPath;
  if (!aQuery.empty()) url += "?" + aQuery;
  return Get(url, aHeaders);
}

std::string TzelHTTP_API_Kraken::PostPath(const std::string& aPath, const std::string& aBody,
                                          const TzelHTTPHeaderList& aHeaders, const std::string& aQuery) {
  ApplyLogOptions();
  std::string url = BaseURL(aPath) + aPath;
  if (!aQuery.empty()) url += "?" + aQuery;
  return Post(url, aBody, aHeaders);
}

std::string TzelHTTP_API_Kraken::NextNonce() const {
  // PrivatePost calls this while holding SignLock, so two private calls cannot take nonces and
  // then send them in swapped order.
  return std::to_string(KrakenNextNonce(KrakenNonceValue(KrakenLocalTime(FClock->Now()))));
}

// The inner handler replaces the decoder's message, which may quote the secret. An EzelException
// reaching the outer handler goes to OnHTTPAPIException when set and yields false; with no handler
// it propagates to the caller.
bool TzelHTTP_API_Kraken::SigningKey(TBytes& aKey) {
  try {
    try {
      aKey = KrakenSigningKey(BaseKrakenOptions().ApiSecret);
    } catch (const EzelConvertError&) {
      // The decoder's text may quote the secret: report without it.
      throw EzelConvertError("The API secret is not valid Base64.");
    }
    return true;
  } catch (const EzelException& E) {
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(*this, E);
    return false;
  }
}

void TzelHTTP_API_Kraken::DoConfigureHTTP(TzelIdHTTP& aHTTP) {
  // The current version is read before the assignment overwrites it, so it survives when the
  // client's own options leave the version undefined; all other TLS settings come from
  // FTLSOptions.
  const TzelTLSVersion version = aHTTP.TLSOptions().Version;
  aHTTP.TLSOptions() = FTLSOptions;
  if (FTLSOptions.Version == tlsUndefined) aHTTP.TLSOptions().Version = version;
  aHTTP.Proxy() = FProxy;
}

// ---- Spot client

TzelHTTP_API_Kraken_Rest::TzelHTTP_API_Kraken_Rest() { FFormatExtended = "0.0000000000"; }

// The spot client uses one endpoint for every path.
std::string TzelHTTP_API_Kraken_Rest::BaseURL(const std::string& aPath) {
  (void)aPath;
  return FEndpoint;
}

// The key is decoded before taking the lock; on failure nothing is sent. The body is "nonce=<n>"
// then "&" and the parameters, e.g. "nonce=123&txid=ABC", and the signature covers the path, nonce
// and this exact body, so the body must not change after signing.
std::string TzelHTTP_API_Kraken_Rest::PrivatePost(const std::string& aPath, const std::string& aParams) {
  TBytes key;
  if (!SigningKey(key)) return {};
  // Held until PostPath returns, so nonce, signing and sending form one step per request.
  const std::scoped_lock lock(SignLock());
  const std::string nonce = NextNonce();
  std::string body = "nonce=" + nonce;
  if (!aParams.empty()) body += "&" + aParams;
  const TzelHTTPHeaderList headers = {"API-Key: " + FKrakenOptions.ApiKey,
                                      "API-Sign: " + KrakenSpotSignature(aPath, nonce, body, key)};
  // Private parameters travel only in the signed body, so the query stays empty.
  return PostPath(aPath, body, headers, "");
}

std::string TzelHTTP_API_Kraken_Rest::GetServerTime() { return PublicGet("/0/public/Time", "", {}); }

std::string TzelHTTP_API_Kraken_Rest::GetAssets(const std::string& aInfo, const std::string& aClass,
                                                const std::string& aAsset) {
  TzelKrakenParams p;
  // Add and AddIfNotEmpty return the builder, which allows chaining.
  p.AddIfNotEmpty("info", aInfo).AddIfNotEmpty("class", aClass).AddIfNotEmpty("asset", aAsset);
  return PublicGet("/0/public/Assets", p.Text(), {});
}

std::string TzelHTTP_API_Kraken_Rest::GetAssetPairs(const std::vector<std::string>& aPairs,
                                                    const std::string& aInfo, const std::string& aLeverage,
                                                    const std::string& aFees, const std::string& aMargin) {
  TzelKrakenParams p;
  p.AddIfNotEmpty("info", aInfo)
      .AddIfNotEmpty("leverage", aLeverage)
      .AddIfNotEmpty("fees", aFees)
      .AddIfNotEmpty("margin", aMargin);
  // Each pair goes as its own "pair" key rather than one joined value.
  for (const auto& pair : aPairs) p.Add("pair", pair);
  return PublicGet("/0/public/AssetPairs", p.Text(), {});
}

std::string TzelHTTP_API_Kraken_Rest::GetTicker(const std::vector<std::string>& aPairs) {
  TzelKrakenParams p;
  for (const auto& pair : aPairs) p.Add("pair", pair);
  return PublicGet("/0/public/Ticker", p.Text(), {});
}

std::string TzelHTTP_API_Kraken_Rest::GetOHLC(const std::string& aPair, TzelHTTPKrakenInterval aInterval,
                                              const std::string& aSince) {
  TzelKrakenParams p;
  p.Add("pair", aPair);
  // kinh1min is never sent; other intervals send their table text, and a value past the table
  // sends an empty interval.
  if (aInterval != kinh1min) p.Add("interval", KrakenIntervalText(aInterval));
  p.AddIfNotEmpty("since", aSince);
  return PublicGet("/0/public/OHLC", p.Text(), {});
}

std::string TzelHTTP_API_Kraken_Rest::GetOrderBook(const std::string& aPair, int aCount) {
  TzelKrakenParams p;
  p.Add("pair", aPair);
  // Zero or negative counts leave the parameter out.
  if (aCount > 0) p.Add("count", std::to_string(aCount));
  return PublicGet("/0/public/Depth", p.Text(), {});
}

std::string TzelHTTP_API_Kraken_Rest::GetTrades(const std::string& aPair, const std::string& aSince) {
  TzelKrakenParams p;
  p.Add("pair", aPair).AddIfNotEmpty("since", aSince);
  return PublicGet("/0/public/Trades", p.Text(), {});
}

std::string TzelHTTP_API_Kraken_Rest::GetSpread(const std::string& aPair, const std::string& aSince) {
  TzelKrakenParams p;
  p.Add("pair", aPair).AddIfNotEmpty("since", aSince);
  return PublicGet("/0/public/Spread", p.Text(), {});
}

std::string TzelHTTP_API_Kraken_Rest::GetAccountBalance() { return PrivatePost("/0/private/Balance", ""); }

std::string TzelHTTP_API_Kraken_Rest::GetTradeBalance(const std::string& aClass, const std::string& aAsset) {
  TzelKrakenParams p;
  p.AddIfNotEmpty("aclass", aClass).AddIfNotEmpty("asset", aAsset);
  return PrivatePost("/0/private/TradeBalance", p.Text());
}

std::string TzelHTTP_API_Kraken_Rest::GetOpenOrders(bool aTrades, const std::string& aUserRef) {
  TzelKrakenParams p;
  // Boolean flags are sent only when true, and then as the text "true".
  if (aTrades) p.Add("trades", "true");
  p.AddIfNotEmpty("userref", aUserRef);
  return PrivatePost("/0/private/OpenOrders", p.Text());
}

std::string TzelHTTP_API_Kraken_Rest::GetClosedOrders(bool aTrades, const std::string& aUserRef,
                                                      const std::string& aStart, const std::string& aEnd,
                                                      const std::string& aOfs,
                                                      const std::string& aCloseTime) {
  TzelKrakenParams p;
  if (aTrades) p.Add("trades", "true");
  p.AddIfNotEmpty("userref", aUserRef)
      .AddIfNotEmpty("start", aStart)
      .AddIfNotEmpty("end", aEnd)
      .AddIfNotEmpty("ofs", aOfs)
      .AddIfNotEmpty("closetime", aCloseTime);
  return PrivatePost("/0/private/ClosedOrders", p.Text());
}

std::string TzelHTTP_API_Kraken_Rest::QueryOrders(const std::string& aTxId, bool aTrades,
                                                  const std::string& aUserRef) {
  TzelKrakenParams p;
  // txid uses Add, so it is sent even when empty.
  p.Add("txid", aTxId);
  if (aTrades) p.Add("trades", "true");
  p.AddIfNotEmpty("userref", aUserRef);
  return PrivatePost("/0/private/QueryOrders", p.Text());
}

std::string TzelHTTP_API_Kraken_Rest::GetTradesHistory(const std::string& aType, bool aTrades,
                                                       const std::string& aStart, const std::string& aEnd,
                                                       const std::string& aOfs) {
  TzelKrakenParams p;
  p.AddIfNotEmpty("type", aType);
  if (aTrades) p.Add("trades", "true");
  p.AddIfNotEmpty("start", aStart).AddIfNotEmpty("end", aEnd).AddIfNotEmpty("ofs", aOfs);
  return PrivatePost("/0/private/TradesHistory", p.Text());
}

std::string TzelHTTP_API_Kraken_Rest::QueryTrades(const std::string& aTxId, bool aTrades) {
  TzelKrakenParams p;
  p.Add("txid", aTxId);
  if (aTrades) p.Add("trades", "true");
  return PrivatePost("/0/private/QueryTrades", p.Text());
}

std::string TzelHTTP_API_Kraken_Rest::GetOpenPositions(const std::string& aTxId, bool aDocalcs,
                                                       const std::string& aConsolidation) {
  TzelKrakenParams p;
  // txid is sent even when empty, as in QueryOrders.
  p.Add("txid", aTxId);
  if (aDocalcs) p.Add("docalcs", "true");
  p.AddIfNotEmpty("consolidation", aConsolidation);
  return PrivatePost("/0/private/OpenPositions", p.Text());
}

std::string TzelHTTP_API_Kraken_Rest::GetLedgers(const std::string& aClass, const std::string& aAsset,
                                                 const std::string& aType, const std::string& aStart,
                                                 const std::string& aEnd, const std::string& aOfs) {
  TzelKrakenParams p;
  p.AddIfNotEmpty("class", aClass)
      .AddIfNotEmpty("asset", aAsset)
      .AddIfNotEmpty("type", aType)
      .AddIfNotEmpty("start", aStart)
      .AddIfNotEmpty("end", aEnd)
      .AddIfNotEmpty("ofs", aOfs);
  return PrivatePost("/0/private/Ledgers", p.Text());
}

std::string TzelHTTP_API_Kraken_Rest::QueryLedgers(const std::string& aId) {
  TzelKrakenParams p;
  p.Add("id", aId);
  return PrivatePost("/0/private/QueryLedgers", p.Text());
}

std::string TzelHTTP_API_Kraken_Rest::GetTradeVolume(const std::string& aPair, const std::string& aFeeInfo) {
  TzelKrakenParams p;
  p.AddIfNotEmpty("pair", aPair).AddIfNotEmpty("fee-info", aFeeInfo);
  return PrivatePost("/0/private/TradeVolume", p.Text());
}

std::string TzelHTTP_API_Kraken_Rest::AddExport(const std::string& aDescription, const std::string& aReport,
                                                const std::string& aFormat, const std::string& aFields,
                                                const std::string& aAsset, const std::string& aStartTm,
                                                const std::string& aEndTm) {
  TzelKrakenParams p;
  // description is always sent; the other fields only when not empty.
  p.Add("description", aDescription)
      .AddIfNotEmpty("report", aReport)
      .AddIfNotEmpty("format", aFormat)
      .AddIfNotEmpty("fields", aFields)
      .AddIfNotEmpty("asset", aAsset)
      .AddIfNotEmpty("starttm", aStartTm)
      .AddIfNotEmpty("endtm", aEndTm);
  return PrivatePost("/0/private/AddExport", p.Text());
}

std::string TzelHTTP_API_Kraken_Rest::ExportStatus(const std::string& aReport) {
  TzelKrakenParams p;
  p.AddIfNotEmpty("report", aReport);
  return PrivatePost("/0/private/ExportStatus", p.Text());
}

std::string TzelHTTP_API_Kraken_Rest::RetrieveExport(const std::string& aId) {
  TzelKrakenParams p;
  p.Add("id", aId);
  return PrivatePost("/0/private/RetrieveExport", p.Text());
}

std::string TzelHTTP_API_Kraken_Rest::RemoveExport(const std::string& aId, const std::string& aType) {
  TzelKrakenParams p;
  // Both keys are always sent, type before id.
  p.Add("type", aType).Add("id", aId);
  return PrivatePost("/0/private/RemoveExport", p.Text());
}

std::string TzelHTTP_API_Kraken_Rest::AddOrderParams(const TzelHTTPKrakenOrder& aOrder) const {
  TzelKrakenParams p;
  // ordertype, type and pair are always sent, even when their text is empty.
  p.Add("ordertype", KrakenOrderTypeText(aOrder.OrderType))
      .Add("type", KrakenOrderSideText(aOrder.Type))
      .Add("pair", aOrder.Pair);
  // Prices exactly 0 are left out, while volume is always sent; every number goes through
  // FormatNumber.
  if (aOrder.Price != 0) p.Add("price", FormatNumber(aOrder.Price));
  if (aOrder.Price2 != 0) p.Add("price2", FormatNumber(aOrder.Price2));
  p.Add("volume", FormatNumber(aOrder.Volume));
  p.AddIfNotEmpty("leverage", aOrder.Leverage)
      .AddIfNotEmpty("oflags", aOrder.OFlags)
      .AddIfNotEmpty("starttm", aOrder.StartTm)
      .AddIfNotEmpty("expiretm", aOrder.ExpireTm)
      .AddIfNotEmpty("userref", aOrder.UserRef);
  if (aOrder.Validate) p.Add("validate", "true");
  // The close[...] keys describe an optional close order and are sent only for a set close type or
  // nonzero close prices.
  if (aOrder.Close_OrderType != kothNone)
    p.Add("close[ordertype]", KrakenOrderTypeText(aOrder.Close_OrderType));
  if (aOrder.Close_Price != 0) p.Add("close[price]", FormatNumber(aOrder.Close_Price));
  if (aOrder.Close_Price2 != 0) p.Add("close[price2]", FormatNumber(aOrder.Close_Price2));
  return p.Text();
}

std::string TzelHTTP_API_Kraken_Rest::AddOrder(const TzelHTTPKrakenOrder& aOrder) {
  // The order parameters are built separately, so they can be produced without sending.
  return PrivatePost("/0/private/AddOrder", AddOrderParams(aOrder));
}

std::string TzelHTTP_API_Kraken_Rest::CancelOrder(const std::string& aTxId) {
  TzelKrakenParams p;
  p.Add("txid", aTxId);
  return PrivatePost("/0/private/CancelOrder", p.Text());
}

std::string TzelHTTP_API_Kraken_Rest::GetWebSocketsToken() {
  // Sends only the nonce, since there are no parameters.
  return PrivatePost("/0/private/GetWebSocketsToken", "");
}

}  // namespace zel
