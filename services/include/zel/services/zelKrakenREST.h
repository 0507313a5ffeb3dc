// Kraken REST clients: spot (TzelHTTP_API_Kraken_Rest) and Futures
// (TzelHTTP_API_Kraken_Futures_Rest), on the REST base TzelHTTPAPI_client.
//
// Every method is synchronous, runs on the caller's thread and returns the
// response body unchanged (JSON text). Kraken's own error members in a 200
// reply are not examined. Transport failures, HTTP error statuses and 3xx
// replies (never followed) go to OnHTTPAPIException when it is assigned (the
// method then returns empty text), else they are raised to the caller; an
// API secret that is not Base64 is reported the same way.
//
// Parameters are sent as application/x-www-form-urlencoded text: each item is
// key=value with the value percent-encoded (EncodeURL), items joined by "&"
// in the order Kraken's documentation lists them. A signature always covers
// exactly the bytes sent.
//
// Signed calls take their nonce from KrakenNextNonce: the local wall-clock
// time in milliseconds since 0001-01-01, raised when needed so that nonces
// strictly increase within the process (several clients and threads
// included). The signed calls of one client are serialised (nonce, signature
// and request under one lock), so calls from several threads reach the
// server in nonce order; public calls run in parallel.
//
// Endpoints: the Kraken hosts are the defaults; each one is a property
// (scheme://host[:port], no path) so that a program or a test can point the
// client at another server.
//
// Secrets: ApiSecret never leaves the client except as a signature; the
// request log masks the API-Key, API-Sign, APIKey and Authent header values.
//
// Thread safety: as the REST base. Settings (options, endpoints, TLS, clock)
// are read by every call without a lock: set them before calls start. Calls
// may run on several threads at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zel/api/zelHTTPAPI.h"
#include "zel/base/zelClock.h"
#include "zel/base/zelTime.h"

namespace zel {

// ---- Options

/// Request log settings of a Kraken REST client.
struct TzelHTTPKrakenLog_Options {
  /// Log the HTTP traffic of each call (default false).
  bool Enabled = false;
  /// The log file.
  std::string FileName;
};

/// Credentials and log settings of the spot client.
class TzelHTTPKraken_Options {
 public:
  virtual ~TzelHTTPKraken_Options() = default;
  /// The API key, sent as is in the key header.
  std::string ApiKey;
  /// The API secret: Base64 text of the signing key. Never logged.
  std::string ApiSecret;
  TzelHTTPKrakenLog_Options LogOptions;

  /// Copies ApiKey and ApiSecret only (LogOptions is assigned on its own).
  virtual void Assign(const TzelHTTPKraken_Options& aSource) {
    ApiKey = aSource.ApiKey;
    ApiSecret = aSource.ApiSecret;
  }
};

/// Credentials, log settings and environment of the Futures client.
class TzelHTTPKrakenFutures_Options : public TzelHTTPKraken_Options {
 public:
  /// Use the demo environment (default false: live).
  bool Demo = false;

  /// Copies ApiKey and ApiSecret, and Demo from another Futures options
  /// object.
  void Assign(const TzelHTTPKraken_Options& aSource) override;
};

// ---- Spot enumerations and order

enum TzelHTTPKrakenInterval {
  kinh1min,
  kinh5min,
  kinh15min,
  kinh30min,
  kinh60min,
  kinh240min,
  kinh1440min,
  kinh10080min,
  kinh21600min
};

enum TzelHTTPKrakenOrderType {
  kothNone,
  kothMarket,
  kothLimit,
  kothStopLoss,
  kothTakeProfit,
  kothStopLossProfit,
  kothStopLossProfitLimit,
  kothStopLossLimit,
  kothTakeProfitLimit,
  kothTrailingStop,
  kothTrailingStopLimit,
  kothStopLossAndLimit
};

enum TzelHTTPKrakenOrderSide { kosNone, koshBuy, koshSell };

/// Minutes of an interval ("1" ... "21600").
std::string KrakenIntervalText(TzelHTTPKrakenInterval aInterval);
/// Kraken's name of an order type ("" for kothNone, "market", "limit"...).
std::string KrakenOrderTypeText(TzelHTTPKrakenOrderType aOrderType);
/// "" , "buy" or "sell".
std::string KrakenOrderSideText(TzelHTTPKrakenOrderSide aSide);

/// The argument of AddOrder. Prices and volumes are rounded to four decimals
/// and sent in the client's FormatExtended.
struct TzelHTTPKrakenOrder {
  std::string Pair;                                    ///< "pair="
  TzelHTTPKrakenOrderSide Type = kosNone;              ///< "type="
  TzelHTTPKrakenOrderType OrderType = kothNone;        ///< "ordertype="
  long double Price = 0;                               ///< "price=" (when not zero)
  long double Price2 = 0;                              ///< "price2=" (when not zero)
  long double Volume = 0;                              ///< "volume=" (always)
  std::string Leverage;                                ///< "leverage=" (when not empty)
  std::string OFlags;                                  ///< "oflags="
  std::string StartTm;                                 ///< "starttm="
  std::string ExpireTm;                                ///< "expiretm="
  std::string UserRef;                                 ///< "userref="
  bool Validate = false;                               ///< "validate=true"
  TzelHTTPKrakenOrderType Close_OrderType = kothNone;  ///< "close[ordertype]="
  long double Close_Price = 0;                         ///< "close[price]="
  long double Close_Price2 = 0;                        ///< "close[price2]="
};

// ---- Futures enumerations and order

enum TzelHTTPKrakenFuturesOrderType {
  kotfNone,
  kotfLMT,
  kotfPOST,
  kotfMKT,
  kotfSTP,
  kotfTAKE_PROFIT,
  kotfIOC
};
enum TzelHTTPKrakenFuturesOrderSide { kosfNone, kosfBuy, kosfSell };
enum TzelHTTPKrakenFuturesOrderTriggerSignal { kotsNone, kotsMark, kotsIndex, kotsLast };

/// "" , "lmt", "post", "mkt", "stp", "take_profit", "ioc".
std::string KrakenFuturesOrderTypeText(TzelHTTPKrakenFuturesOrderType aOrderType);
/// "" , "buy", "sell".
std::string KrakenFuturesOrderSideText(TzelHTTPKrakenFuturesOrderSide aSide);
/// "" , "mark", "index", "last".
std::string KrakenFuturesTriggerSignalText(TzelHTTPKrakenFuturesOrderTriggerSignal aSignal);

/// The argument of SendOrder.
struct TzelHTTPKrakenFuturesOrder {
  std::string CliOrderId;                                            ///< "cliOrdId=" (when not empty)
  double LimitPrice = 0;                                             ///< "limitPrice=" (always)
  TzelHTTPKrakenFuturesOrderType OrderType = kotfNone;               ///< "orderType="
  bool ReduceOnly = false;                                           ///< "reduceOnly=true"
  TzelHTTPKrakenFuturesOrderSide Side = kosfNone;                    ///< "side="
  std::int32_t Size = 0;                                             ///< "size="
  double StopPrice = 0;                                              ///< "stopPrice=" (when > 0)
  std::string Symbol;                                                ///< "symbol="
  TzelHTTPKrakenFuturesOrderTriggerSignal TriggerSignal = kotsNone;  ///< "triggerSignal="
};

// ---- Parameters

/// An ordered list of request parameters, written as
/// application/x-www-form-urlencoded text: key=value items joined by "&",
/// key and value percent-encoded (RFC 3986 unreserved characters kept).
class TzelKrakenParams {
 public:
  /// Appends key=value.
  TzelKrakenParams& Add(std::string_view aKey, std::string_view aValue);
  /// Appends key=value only when aValue is not empty.
  TzelKrakenParams& AddIfNotEmpty(std::string_view aKey, std::string_view aValue);
  bool Empty() const { return FText.empty(); }
  /// The encoded text ("" for no items).
  const std::string& Text() const { return FText; }

 private:
  std::string FText;
};

/// A price or volume: rounded to four decimals (ties to even), then written
/// with "." as decimal separator whatever the locale. aFormat "0.0000000000"
/// (any number of zeros after ".") gives that many decimals; an empty
/// format gives the shortest form with up to 15 significant digits and no
/// trailing zeros (10000.5 -> "10000.5", 0 -> "0").
std::string KrakenFormatNumber(long double aValue, std::string_view aFormat);

// ---- Clients

/// The part shared by the spot and Futures clients: number format, log
/// options, TLS and proxy of the calls, the clock of the nonces, and the
/// URL-building GET and POST.
class TzelHTTP_API_Kraken : public TzelHTTPAPI_client {
 public:
  TzelHTTP_API_Kraken() = default;
  TzelHTTP_API_Kraken(const TzelHTTP_API_Kraken&) = delete;
  TzelHTTP_API_Kraken& operator=(const TzelHTTP_API_Kraken&) = delete;

  /// The number format of prices and volumes (see KrakenFormatNumber).
  const std::string& FormatExtended() const { return FFormatExtended; }
  void SetFormatExtended(std::string aValue) { FFormatExtended = std::move(aValue); }

  /// TLS settings of every call (default: verify the peer and its host name
  /// against the system's trust store; RootCertFile adds a CA).
  TzelIdHTTPTLS_Options& TLSOptions() { return FTLSOptions; }
  /// The proxy of every call (default: none).
  TzelProxy_Options& Proxy() { return FProxy; }

  /// The wall clock the nonces are read from (default: the system's). The
  /// clock must outlive the client.
  IzelClock& Clock() const { return *FClock; }
  void SetClock(IzelClock& aClock) { FClock = &aClock; }

  /// aValue in FormatExtended.
  std::string FormatNumber(long double aValue) const { return KrakenFormatNumber(aValue, FFormatExtended); }

 protected:
  /// The options whose LogOptions the calls apply.
  virtual TzelHTTPKraken_Options& BaseKrakenOptions() = 0;
  /// Before every call: when FLog differs from LogOptions.Enabled, takes
  /// LogOptions.FileName, then the flag (so a new file name applies only
  /// when the flag changes).
  virtual void ApplyLogOptions();
  /// scheme://host[:port][/prefix] of a path.
  virtual std::string BaseURL(const std::string& aPath) = 0;
  /// GET BaseURL(path) + path [+ "?" + query].
  virtual std::string PublicGet(const std::string& aPath, const std::string& aQuery,
                                const TzelHTTPHeaderList& aHeaders);
  /// POST aBody to BaseURL(path) + path [+ "?" + query].
  virtual std::string PostPath(const std::string& aPath, const std::string& aBody,
                               const TzelHTTPHeaderList& aHeaders, const std::string& aQuery);

  /// The next nonce, from Clock() and KrakenNextNonce, in decimal.
  std::string NextNonce() const;
  /// The signing key of BaseKrakenOptions().ApiSecret; a secret that is not
  /// Base64 goes to OnHTTPAPIException (returns false) or is raised.
  bool SigningKey(TBytes& aKey);
  /// Held by a signed call from taking its nonce until its reply: keeps the
  /// client's requests in nonce order. Recursive, so an OnHTTPAPIException
  /// handler may call the client again.
  std::recursive_mutex& SignLock() { return FSignLock; }
  /// Applies TLSOptions() and Proxy() to each call's HTTP component.
  void DoConfigureHTTP(TzelIdHTTP& aHTTP) override;

  std::string FFormatExtended;

 private:
  TzelIdHTTPTLS_Options FTLSOptions;
  TzelProxy_Options FProxy;
  IzelClock* FClock = &zelSystemClock();
  std::recursive_mutex FSignLock;
};

/// Kraken's spot REST interface: public GET calls and signed private POST
/// calls ("API-Key" and "API-Sign" headers).
class TzelHTTP_API_Kraken_Rest : public TzelHTTP_API_Kraken {
 public:
  /// The default spot REST endpoint.
  static constexpr const char* kDefaultEndpoint = "https://api.kraken.com";

  TzelHTTP_API_Kraken_Rest();

  TzelHTTPKraken_Options& KrakenOptions() { return FKrakenOptions; }
  const TzelHTTPKraken_Options& KrakenOptions() const { return FKrakenOptions; }
  /// Copies ApiKey and ApiSecret of aValue (TzelHTTPKraken_Options::Assign).
  void SetKrakenOptions(const TzelHTTPKraken_Options& aValue) { FKrakenOptions.Assign(aValue); }

  /// scheme://host[:port] of the spot REST interface (default
  /// kDefaultEndpoint).
  const std::string& Endpoint() const { return FEndpoint; }
  void SetEndpoint(std::string aValue) { FEndpoint = std::move(aValue); }

  // Public market data (GET /0/public/...).
  std::string GetServerTime();
  std::string GetAssets(const std::string& aInfo = "", const std::string& aClass = "",
                        const std::string& aAsset = "");
  std::string GetAssetPairs(const std::vector<std::string>& aPairs, const std::string& aInfo = "",
                            const std::string& aLeverage = "", const std::string& aFees = "",
                            const std::string& aMargin = "");
  std::string GetTicker(const std::vector<std::string>& aPairs);
  std::string GetOHLC(const std::string& aPair, TzelHTTPKrakenInterval aInterval = kinh1min,
                      const std::string& aSince = "");
  std::string GetOrderBook(const std::string& aPair, int aCount = 0);
  std::string GetTrades(const std::string& aPair, const std::string& aSince = "");
  std::string GetSpread(const std::string& aPair, const std::string& aSince = "");

  // Private account and trading calls (signed POST /0/private/...).
  std::string GetAccountBalance();
  std::string GetTradeBalance(const std::string& aClass = "", const std::string& aAsset = "");
  std::string GetOpenOrders(bool aTrades = false, const std::string& aUserRef = "");
  std::string GetClosedOrders(bool aTrades = false, const std::string& aUserRef = "",
                              const std::string& aStart = "", const std::string& aEnd = "",
                              const std::string& aOfs = "", const std::string& aCloseTime = "");
  std::string QueryOrders(const std::string& aTxId, bool aTrades = false, const std::string& aUserRef = "");
  std::string GetTradesHistory(const std::string& aType = "", bool aTrades = false,
                               const std::string& aStart = "", const std::string& aEnd = "",
                               const std::string& aOfs = "");
  std::string QueryTrades(const std::string& aTxId, bool aTrades = false);
  std::string GetOpenPositions(const std::string& aTxId, bool aDocalcs = false,
                               const std::string& aConsolidation = "");
  std::string GetLedgers(const std::string& aClass = "", const std::string& aAsset = "",
                         const std::string& aType = "", const std::string& aStart = "",
                         const std::string& aEnd = "", const std::string& aOfs = "");
  std::string QueryLedgers(const std::string& aId);
  std::string GetTradeVolume(const std::string& aPair = "", const std::string& aFeeInfo = "");
  std::string AddExport(const std::string& aDescription, const std::string& aReport = "",
                        const std::string& aFormat = "", const std::string& aFields = "",
                        const std::string& aAsset = "", const std::string& aStartTm = "",
                        const std::string& aEndTm = "");
  std::string ExportStatus(const std::string& aReport = "");
  std::string RetrieveExport(const std::string& aId);
  std::string RemoveExport(const std::string& aId, const std::string& aType);
  std::string AddOrder(const TzelHTTPKrakenOrder& aOrder);
  std::string CancelOrder(const std::string& aTxId);
  /// The token of the private WebSocket feeds (valid 15 minutes).
  std::string GetWebSocketsToken();

  /// The body AddOrder sends after the nonce.
  std::string AddOrderParams(const TzelHTTPKrakenOrder& aOrder) const;

 protected:
  TzelHTTPKraken_Options& BaseKrakenOptions() override { return FKrakenOptions; }
  std::string BaseURL(const std::string& aPath) override;
  /// POST "nonce=N" [+ "&" + aParams] to aPath, signed.
  virtual std::string PrivatePost(const std::string& aPath, const std::string& aParams);

 private:
  TzelHTTPKraken_Options FKrakenOptions;
  std::string FEndpoint = kDefaultEndpoint;
};

/// Kraken's Futures REST interface, live or demo: public GET calls and
/// calls signed with "APIKey", "Nonce" and "Authent" headers.
///
/// URLs: endpoint + "/derivatives" + path, where the endpoint is
/// DemoEndpoint with KrakenOptions().Demo, else LiveEndpoint. Paths that
/// begin with "/api/history/" go to the history endpoint (the live or demo
/// endpoint unless a history endpoint is set) without "/derivatives".
class TzelHTTP_API_Kraken_Futures_Rest : public TzelHTTP_API_Kraken {
 public:
  static constexpr const char* kDefaultLiveEndpoint = "https://futures.kraken.com";
  static constexpr const char* kDefaultDemoEndpoint = "https://demo-futures.kraken.com";

  TzelHTTP_API_Kraken_Futures_Rest() = default;

  TzelHTTPKrakenFutures_Options& KrakenOptions() { return FKrakenOptions; }
  const TzelHTTPKrakenFutures_Options& KrakenOptions() const { return FKrakenOptions; }
  /// Copies ApiKey, ApiSecret and (from Futures options) Demo.
  void SetKrakenOptions(const TzelHTTPKraken_Options& aValue) { FKrakenOptions.Assign(aValue); }

  /// scheme://host[:port] of the live and demo environments.
  const std::string& LiveEndpoint() const { return FLiveEndpoint; }
  void SetLiveEndpoint(std::string aValue) { FLiveEndpoint = std::move(aValue); }
  const std::string& DemoEndpoint() const { return FDemoEndpoint; }
  void SetDemoEndpoint(std::string aValue) { FDemoEndpoint = std::move(aValue); }
  /// scheme://host[:port] of the history calls of each environment; empty
  /// (the default): the environment's endpoint.
  const std::string& LiveHistoryEndpoint() const { return FLiveHistoryEndpoint; }
  void SetLiveHistoryEndpoint(std::string aValue) { FLiveHistoryEndpoint = std::move(aValue); }
  const std::string& DemoHistoryEndpoint() const { return FDemoHistoryEndpoint; }
  void SetDemoHistoryEndpoint(std::string aValue) { FDemoHistoryEndpoint = std::move(aValue); }

  /// The full URL of a path and query (as the calls build it).
  std::string URLOf(const std::string& aPath, const std::string& aQuery = "");

  // Public market data (unsigned GET).
  std::string GetFeeSchedules();
  std::string GetOrderBook(const std::string& aSymbol);
  std::string GetTickers();
  std::string GetInstruments();
  std::string GetHistory(const std::string& aSymbol, const std::string& aLastTime = "");

  // Private calls sent by the signed GET.
  std::string GetAccounts();
  std::string GetOpenPositions();
  std::string GetNotifications();
  std::string GetOpenOrders();
  std::string GetFills(const std::string& aLastFillDate = "");
  std::string GetFeeScheduleVolumes();
  std::string CancelAllOrders(const std::string& aSymbol = "");
  std::string CancelAllOrdersAfter(int aTimeout);
  std::string GetAccountLogCSV();
  /// aSince and aBefore are local date-times, sent as Unix seconds; "before="
  /// only when aBefore is given.
  std::string GetHistoricalOrders(const TzelDateTime& aSince, const std::optional<TzelDateTime>& aBefore = {},
                                  const std::string& aSort = "", const std::string& aContinuationToken = "");
  std::string GetHistoricalTriggers(const TzelDateTime& aSince,
                                    const std::optional<TzelDateTime>& aBefore = {},
                                    const std::string& aSort = "",
                                    const std::string& aContinuationToken = "");
  std::string GetHistoricalExecutions(const TzelDateTime& aSince,
                                      const std::optional<TzelDateTime>& aBefore = {},
                                      const std::string& aSort = "",
                                      const std::string& aContinuationToken = "");

  // Private calls sent by the signed POST.
  std::string SendOrder(const TzelHTTPKrakenFuturesOrder& aOrder);
  std::string SendMarketOrder(TzelHTTPKrakenFuturesOrderSide aSide, const std::string& aSymbol,
                              std::int32_t aSize);
  std::string SendLimitOrder(TzelHTTPKrakenFuturesOrderSide aSide, const std::string& aSymbol,
                             std::int32_t aSize, double aLimitPrice);
  std::string SendStopOrder(TzelHTTPKrakenFuturesOrderSide aSide, const std::string& aSymbol,
                            std::int32_t aSize, double aStopPrice, double aLimitPrice);
  std::string SendTakeProfit(TzelHTTPKrakenFuturesOrderSide aSide, const std::string& aSymbol,
                             std::int32_t aSize, double aStopPrice, double aLimitPrice);
  std::string CancelOrderByOrderId(const std::string& aOrderId);
  std::string CancelOrderByCliOrderId(const std::string& aCliOrderId);
  std::string EditOrderByCliOrderId(const std::string& aCliOrderId, std::int32_t aSize = 0,
                                    double aLimitPrice = 0, double aStopPrice = 0);
  std::string EditOrderByOrderId(const std::string& aOrderId, std::int32_t aSize = 0, double aLimitPrice = 0,
                                 double aStopPrice = 0);
  std::string Transfer(const std::string& aFromAccount, const std::string& aToAccount,
                       const std::string& aUnit, double aAmount);
  std::string WithdrawalToSpotWallet(const std::string& aCurrency, double aAmount);

  /// The body SendOrder posts.
  std::string SendOrderParams(const TzelHTTPKrakenFuturesOrder& aOrder) const;

 protected:
  TzelHTTPKraken_Options& BaseKrakenOptions() override { return FKrakenOptions; }
  std::string BaseURL(const std::string& aPath) override;
  /// Signs aParams + nonce + aPath; "GET" sends aParams as the query, "POST"
  /// as the body (with aQuery, when not empty, in the URL).
  virtual std::string SignedRequest(const std::string& aMethod, const std::string& aPath,
                                    const std::string& aParams, const std::string& aQuery);
  virtual std::string SignedGet(const std::string& aPath, const std::string& aParams);
  virtual std::string SignedPost(const std::string& aPath, const std::string& aParams,
                                 const std::string& aQuery);

 private:
  std::string HistoryCall(const std::string& aPath, const TzelDateTime& aSince,
                          const std::optional<TzelDateTime>& aBefore, const std::string& aSort,
                          const std::string& aContinuationToken);

  TzelHTTPKrakenFutures_Options FKrakenOptions;
  std::string FLiveEndpoint = kDefaultLiveEndpoint;
  std::string FDemoEndpoint = kDefaultDemoEndpoint;
  std::string FLiveHistoryEndpoint;
  std::string FDemoHistoryEndpoint;
};

/// The Futures client under its shorter name.
using TzelHTTP_API_Kraken_Futures = TzelHTTP_API_Kraken_Futures_Rest;

}  // namespace zel
