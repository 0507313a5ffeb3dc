/*
 * Builds the JSON text of requests for Kraken's spot and futures WebSocket APIs, and converts the
 * enum and fixed-point values those requests carry. Each builder creates a TRequest, which wraps a
 * TzelJSON document with string escaping on, adds its fields and returns the document's text.
 * Prices and volumes are TzelWSKrakenAmount values counted in ten-thousandths. FromText reads such
 * an amount, and KrakenFormatAmount writes it with the decimals of a pattern such as "0.00".
 */
#include "zel/services/zelKrakenWSRequests.h"

#include <limits>

#include "zel/base/zelJSON.h"

namespace zel {

namespace {

// Builds one request on the JSON model with every text value escaped (and
// kept quoted even when it starts with "{" or "[").
class TRequest {
 public:
  TRequest() { FDoc.SetEscapeStrings(true); }

  void Text(std::string_view aName, std::string_view aValue) { Text(FDoc, aName, aValue); }
  void Number(std::string_view aName, std::int64_t aValue) { FDoc.AddPair(aName, aValue); }
  TzelJSON& Object(std::string_view aName) { return Child(FDoc, aName, false); }
  // Array items are added as pairs named "0", "1" and so on, under a node marked as an array.
  void TextArray(std::string_view aName, const std::vector<std::string>& aValues) {
    TzelJSON& list = Child(FDoc, aName, true);
    for (std::size_t i = 0; i < aValues.size(); ++i) Text(list, std::to_string(i), aValues[i]);
  }
  std::string Result() const { return FDoc.GetText(); }

  static void Text(TzelJSON& aDoc, std::string_view aName, std::string_view aValue) {
    // Quoting is forced, so a value that looks like JSON, such as "[1]", stays a string.
    aDoc.AddPair(aName, aValue)->SetQuoted(true);
  }
  static TzelJSON& Child(TzelJSON& aDoc, std::string_view aName, bool aList) {
    // The node starts as empty object or array text; escaping and the array flag are then set on
    // its inner JSON object, which the caller fills.
    IzelObjectJSON node = aList ? aDoc.AddArray(aName, "[]") : aDoc.AddObject(aName, "{}");
    IzelJSON child = node->GetJSONObject();
    child->SetEscapeStrings(true);
    child->SetIsArray(aList);
    return *child;
  }

 private:
  TzelJSON FDoc;
};

}  // namespace

int KrakenWSIntervalMinutes(TzelWSKrakenInterval aInterval) noexcept {
  // Maps the enum's position to minutes; a value outside the table gives 0.
  static constexpr int kMinutes[] = {1, 5, 15, 30, 60, 240, 1440, 10080, 21600};
  const auto index = static_cast<unsigned>(aInterval);
  return index < std::size(kMinutes) ? kMinutes[index] : 0;
}

int KrakenWSDepthLevels(TzelWSKrakenDepth aDepth) noexcept {
  // Gives the level count for each depth choice by position, 0 when out of range.
  static constexpr int kLevels[] = {10, 25, 100, 500, 1000};
  const auto index = static_cast<unsigned>(aDepth);
  return index < std::size(kLevels) ? kLevels[index] : 0;
}

const char* KrakenWSOrderSideText(TzelWSKrakenOrderSide aSide) noexcept {
  switch (aSide) {
    case TzelWSKrakenOrderSide::kosBuy:
      return "buy";
    case TzelWSKrakenOrderSide::kosSell:
      return "sell";
    // Anything but buy or sell gives an empty string.
    default:
      return "";
  }
}

const char* KrakenWSOrderTypeText(TzelWSKrakenOrderType aType) noexcept {
  // Position 0 is an empty name; enum values past the table also give an empty string.
  static constexpr const char* kNames[] = {"",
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
  const auto index = static_cast<unsigned>(aType);
  return index < std::size(kNames) ? kNames[index] : "";
}

std::optional<TzelWSKrakenAmount> TzelWSKrakenAmount::FromText(std::string_view aText) noexcept {
  // Reads an optional sign, digits and at most one dot into ten-thousandths without rounding:
  // "12.5" gives units 125 with one decimal, then is scaled by 1000 to 125000. More than four
  // decimals, a second dot, any other character, no digits or a value above INT64_MAX fail.
  bool negative = false;
  if (!aText.empty() && (aText[0] == '-' || aText[0] == '+')) {
    negative = aText[0] == '-';
    aText.remove_prefix(1);
  }
  std::uint64_t units = 0;
  int decimals = 0;
  bool point = false, digit = false;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (char c : aText) {
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    if (point && ++decimals > 4) return std::nullopt;
    digit = true;
    // Checking before the multiply keeps units * 10 + 9 within INT64_MAX.
    if (units > (kMax - 9) / 10) return std::nullopt;
    units = units * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digit) return std::nullopt;
  // Pads to exactly four decimals, checking each step for overflow.
  for (; decimals < 4; ++decimals) {
    if (units > kMax / 10) return std::nullopt;
    units *= 10;
  }
  const auto value = static_cast<std::int64_t>(units);
  return TzelWSKrakenAmount{negative ? -value : value};
}

std::string KrakenFormatAmount(TzelWSKrakenAmount aAmount, std::string_view aPattern) {
  // Counts the zeros before and after the dot in aPattern, so "0.00" means one integer digit and
  // two decimals. An empty pattern, any character but 0 and one dot, or more than 18 decimals
  // falls back to one digit and six decimals.
  int integerDigits = 0, decimals = 0;
  bool point = false, valid = !aPattern.empty();
  for (char c : aPattern) {
    if (c == '.' && !point) {
      point = true;
    } else if (c == '0') {
      (point ? decimals : integerDigits) += 1;
    } else {
      valid = false;
    }
  }
  if (!valid || decimals > 18) {
    integerDigits = 1;
    decimals = 6;
  }
  const bool negative = aAmount.Units < 0;
  // Negating in unsigned arithmetic also handles the most negative value.
  std::uint64_t units =
      negative ? 0 - static_cast<std::uint64_t>(aAmount.Units) : static_cast<std::uint64_t>(aAmount.Units);
  std::uint64_t whole = units / 10000, fraction = units % 10000;
  int fractionDigits = 4;
  // Rounds half up to the pattern's decimals and carries into whole: 12.3456 with "0.00" has
  // fraction 3456, scale 100 and rounded 35, giving 12.35; 12.9999 rounds to 100 hundredths and
  // carries to 13.00.
  if (decimals < 4) {
    std::uint64_t scale = 1;
    for (int i = decimals; i < 4; ++i) scale *= 10;
    std::uint64_t one = 1;
    for (int i = 0; i < decimals; ++i) one *= 10;
    const std::uint64_t rounded = (fraction + scale / 2) / scale;  // in 10^-decimals
    whole += rounded / one;
    fraction = rounded % one;
    fractionDigits = decimals;
  }
  // The fraction is left-padded to its digit count, then right-padded with zeros when the pattern
  // wants more than four decimals, so six decimals turn 3456 into 345600.
  std::string fractionText;
  if (fractionDigits > 0) {
    fractionText = std::to_string(fraction);
    fractionText.insert(0, static_cast<std::size_t>(fractionDigits) - fractionText.size(), '0');
  }
  fractionText.append(static_cast<std::size_t>(decimals - fractionDigits > 0 ? decimals - fractionDigits : 0),
                      '0');
  // A pattern with no integer zeros, such as ".00", drops a zero whole part and gives ".35";
  // otherwise the whole part is left-padded to integerDigits.
  std::string wholeText = whole == 0 && integerDigits == 0 ? std::string() : std::to_string(whole);
  if (static_cast<int>(wholeText.size()) < integerDigits)
    wholeText.insert(0, static_cast<std::size_t>(integerDigits) - wholeText.size(), '0');
  std::string out;
  // The sign is written only when the rounded value is non-zero, so -0.0004 with "0.00" gives
  // "0.00".
  if (negative && (whole != 0 || fraction != 0)) out += '-';
  out += wholeText;
  // Zero decimals, as with "0" or "0.", give no dot.
  if (decimals > 0) {
    out += '.';
    out += fractionText;
  }
  return out;
}

std::string KrakenDecodeJSONText(std::string_view aRaw) {
  std::string out;
  // When DecodeJSONString reports failure, the raw text is returned unchanged.
  return DecodeJSONString(aRaw, out) ? out : std::string(aRaw);
}

std::string KrakenSpotSubscription(std::string_view aEvent, const std::vector<std::string>& aPairs,
                                   std::int32_t aReqId, int aDepth, int aInterval, std::string_view aName) {
  // reqid, interval and depth are written only when positive; pair is always written as an array,
  // even when empty.
  TRequest r;
  r.Text("event", aEvent);
  if (aReqId > 0) r.Number("reqid", aReqId);
  r.TextArray("pair", aPairs);
  TzelJSON& subscription = r.Object("subscription");
  TRequest::Text(subscription, "name", aName);
  if (aInterval > 0) subscription.AddPair("interval", static_cast<std::int32_t>(aInterval));
  if (aDepth > 0) subscription.AddPair("depth", static_cast<std::int32_t>(aDepth));
  return r.Result();
}

std::string KrakenSpotUnsubscribeChannel(std::int32_t aChannelId) {
  TRequest r;
  // Unsubscribes by numeric channel id, with no pair or subscription object.
  r.Text("event", "unsubscribe");
  r.Number("channelID", aChannelId);
  return r.Result();
}

std::string KrakenSpotPrivateSubscription(std::string_view aEvent, std::string_view aName,
                                          std::int32_t aReqId, std::string_view aToken) {
  TRequest r;
  r.Text("event", aEvent);
  if (aReqId > 0) r.Number("reqid", aReqId);
  TzelJSON& subscription = r.Object("subscription");
  TRequest::Text(subscription, "name", aName);
  TRequest::Text(subscription, "token", aToken);
  return r.Result();
}

std::string KrakenSpotAddOrder(const TzelWSKrakenOrder& aOrder, std::int32_t aReqId, std::string_view aToken,
                               std::string_view aPattern) {
  // Price, price2 and the close prices are left out when zero, while volume is always sent; all of
  // them are formatted with aPattern. Optional text fields are left out when empty.
  TRequest r;
  r.Text("event", "addOrder");
  r.Text("token", aToken);
  if (aReqId > 0) r.Number("reqid", aReqId);
  r.Text("ordertype", KrakenWSOrderTypeText(aOrder.OrderType));
  r.Text("type", KrakenWSOrderSideText(aOrder.Type));
  r.Text("pair", aOrder.Pair);
  if (!aOrder.Price.IsZero()) r.Text("price", KrakenFormatAmount(aOrder.Price, aPattern));
  if (!aOrder.Price2.IsZero()) r.Text("price2", KrakenFormatAmount(aOrder.Price2, aPattern));
  r.Text("volume", KrakenFormatAmount(aOrder.Volume, aPattern));
  if (!aOrder.Leverage.empty()) r.Text("leverage", aOrder.Leverage);
  if (!aOrder.OFlags.empty()) r.Text("oflags", aOrder.OFlags);
  if (!aOrder.StartTm.empty()) r.Text("starttm", aOrder.StartTm);
  if (!aOrder.ExpireTm.empty()) r.Text("expiretm", aOrder.ExpireTm);
  if (!aOrder.UserRef.empty()) r.Text("userref", aOrder.UserRef);
  // validate goes out as the quoted text "true", since Text forces quoting.
  if (aOrder.Validate) r.Text("validate", "true");
  // The close order fields use flat key names that contain brackets.
  if (aOrder.Close_OrderType != kotNone)
    r.Text("close[ordertype]", KrakenWSOrderTypeText(aOrder.Close_OrderType));
  if (!aOrder.Close_Price.IsZero()) r.Text("close[price]", KrakenFormatAmount(aOrder.Close_Price, aPattern));
  if (!aOrder.Close_Price2.IsZero())
    r.Text("close[price2]", KrakenFormatAmount(aOrder.Close_Price2, aPattern));
  if (!aOrder.TradingAgreement.empty()) r.Text("trading_agreement", aOrder.TradingAgreement);
  return r.Result();
}

std::string KrakenSpotCancelOrder(std::string_view aTxId, std::string_view aToken) {
  TRequest r;
  r.Text("event", "cancelOrder");
  r.Text("token", aToken);
  // txid is sent as a one-item array.
  r.TextArray("txid", {std::string(aTxId)});
  return r.Result();
}

std::string KrakenSpotPing(std::int32_t aReqId) {
  TRequest r;
  r.Text("event", "ping");
  // reqid is always written here, even when zero.
  r.Number("reqid", aReqId);
  return r.Result();
}

std::string KrakenFuturesSubscription(std::string_view aEvent, std::string_view aFeed,
                                      const std::vector<std::string>& aProductIds) {
  TRequest r;
  r.Text("event", aEvent);
  r.Text("feed", aFeed);
  // product_ids is left out when the list is empty.
  if (!aProductIds.empty()) r.TextArray("product_ids", aProductIds);
  return r.Result();
}

std::string KrakenFuturesPrivateSubscription(std::string_view aEvent, std::string_view aFeed,
                                             const std::vector<std::string>& aProductIds,
                                             std::string_view aApiKey, std::string_view aChallenge,
                                             std::string_view aSignedChallenge) {
  // Writes the same fields as KrakenFuturesSubscription, then the API key and both the original
  // and the signed challenge.
  TRequest r;
  r.Text("event", aEvent);
  r.Text("feed", aFeed);
  if (!aProductIds.empty()) r.TextArray("product_ids", aProductIds);
  r.Text("api_key", aApiKey);
  r.Text("original_challenge", aChallenge);
  r.Text("signed_challenge", aSignedChallenge);
  return r.Result();
}

std::string KrakenFuturesChallengeRequest(std::string_view aApiKey) {
  // Carries only the event and the API key.
  TRequest r;
  r.Text("event", "challenge");
  r.Text("api_key", aApiKey);
  return r.Result();
}

}  // namespace zel
