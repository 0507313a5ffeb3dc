// The request texts of Kraken's spot and Futures WebSocket interfaces.
//
// Pure functions: values in, JSON text out, written with the JSON model
// (zelJSON.h) so that every text value is escaped. Members come in the
// order Kraken's requests list them; a request id goes out as "reqid".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

enum TzelWSKrakenInterval {
  kin1min,
  kin5min,
  kin15min,
  kin30min,
  kin60min,
  kin240min,
  kin1440min,
  kin10080min,
  kin21600min
};

enum TzelWSKrakenDepth { kde10, kde25, kde100, kde500, kde1000 };

/// The order side. Scoped: the REST client's side enumeration shares the
/// namespace.
enum class TzelWSKrakenOrderSide { kosNone, kosBuy, kosSell };

enum TzelWSKrakenOrderType {
  kotNone,
  kotMarket,
  kotLimit,
  kotStopLoss,
  kotTakeProfit,
  kotStopLossProfit,
  kotStopLossProfitLimit,
  kotStopLossLimit,
  kotTakeProfitLimit,
  kotTrailingStop,
  kotTrailingStopLimit,
  kotStopLossAndLimit
};

/// Minutes of an interval (1 ... 21600).
int KrakenWSIntervalMinutes(TzelWSKrakenInterval aInterval) noexcept;
/// Levels of a depth (10 ... 1000).
int KrakenWSDepthLevels(TzelWSKrakenDepth aDepth) noexcept;
/// "", "buy" or "sell".
const char* KrakenWSOrderSideText(TzelWSKrakenOrderSide aSide) noexcept;
/// "", "market", "limit", "stop_loss"...
const char* KrakenWSOrderTypeText(TzelWSKrakenOrderType aType) noexcept;

/// A fixed-point amount with four decimals: a signed count of
/// ten-thousandths.
struct TzelWSKrakenAmount {
  std::int64_t Units = 0;

  static constexpr TzelWSKrakenAmount FromUnits(std::int64_t aUnits) noexcept { return {aUnits}; }
  /// Reads "9000", "0.5", "-1.2345" (at most four decimals, no exponent);
  /// nothing for any other text.
  static std::optional<TzelWSKrakenAmount> FromText(std::string_view aText) noexcept;
  bool IsZero() const noexcept { return Units == 0; }
  friend bool operator==(TzelWSKrakenAmount, TzelWSKrakenAmount) = default;
};

/// aAmount in a pattern of "0" digits, an optional "." and "0" digits
/// ("0.000000": at least one integer digit, six decimals; fewer than four
/// decimals round half away from zero). The separator is always ".". A
/// pattern of another shape is read as "0.000000".
std::string KrakenFormatAmount(TzelWSKrakenAmount aAmount, std::string_view aPattern);

/// An order for AddOrder; zero, empty and false fields are left out as the
/// request rules say.
struct TzelWSKrakenOrder {
  std::string Pair;
  TzelWSKrakenOrderSide Type = TzelWSKrakenOrderSide::kosNone;  ///< "type"
  TzelWSKrakenOrderType OrderType = kotNone;
  TzelWSKrakenAmount Price;
  TzelWSKrakenAmount Price2;
  TzelWSKrakenAmount Volume;
  std::string Leverage;
  std::string OFlags;
  std::string StartTm;
  std::string ExpireTm;
  std::string UserRef;
  bool Validate = false;
  TzelWSKrakenOrderType Close_OrderType = kotNone;
  TzelWSKrakenAmount Close_Price;
  TzelWSKrakenAmount Close_Price2;
  std::string TradingAgreement;
};

/// A JSON string's text as the JSON model stores it (escapes kept) decoded
/// to the UTF-8 text it stands for, for values that are sent on again (the
/// token, the challenge), by the JSON model's DecodeJSONString; a text with
/// an invalid escape is kept as it stands.
std::string KrakenDecodeJSONText(std::string_view aRaw);

// ---- Spot requests

/// {"event":aEvent[,"reqid":N],"pair":[...],"subscription":{"name":...
/// [,"interval":N][,"depth":N]}}; reqid, interval and depth only when above
/// 0.
std::string KrakenSpotSubscription(std::string_view aEvent, const std::vector<std::string>& aPairs,
                                   std::int32_t aReqId, int aDepth, int aInterval, std::string_view aName);
/// {"event":"unsubscribe","channelID":N}
std::string KrakenSpotUnsubscribeChannel(std::int32_t aChannelId);
/// {"event":aEvent[,"reqid":N],"subscription":{"name":...,"token":...}}
std::string KrakenSpotPrivateSubscription(std::string_view aEvent, std::string_view aName,
                                          std::int32_t aReqId, std::string_view aToken);
/// {"event":"addOrder","token":...[,"reqid":N],"ordertype":...,"type":...,
/// "pair":...,...}; amounts in aPattern (KrakenFormatAmount).
std::string KrakenSpotAddOrder(const TzelWSKrakenOrder& aOrder, std::int32_t aReqId, std::string_view aToken,
                               std::string_view aPattern);
/// {"event":"cancelOrder","token":...,"txid":[...]}
std::string KrakenSpotCancelOrder(std::string_view aTxId, std::string_view aToken);
/// {"event":"ping","reqid":N}
std::string KrakenSpotPing(std::int32_t aReqId);

// ---- Futures requests

/// {"event":aEvent,"feed":aFeed[,"product_ids":[...]]}; product_ids only
/// when the list is not empty.
std::string KrakenFuturesSubscription(std::string_view aEvent, std::string_view aFeed,
                                      const std::vector<std::string>& aProductIds);
/// The same, then "api_key", "original_challenge", "signed_challenge".
std::string KrakenFuturesPrivateSubscription(std::string_view aEvent, std::string_view aFeed,
                                             const std::vector<std::string>& aProductIds,
                                             std::string_view aApiKey, std::string_view aChallenge,
                                             std::string_view aSignedChallenge);
/// {"event":"challenge","api_key":...}
std::string KrakenFuturesChallengeRequest(std::string_view aApiKey);

}  // namespace zel
