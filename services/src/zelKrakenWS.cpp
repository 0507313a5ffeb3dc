/*
 * WebSocket clients for the spot and futures streams, sharing a base that routes each incoming
 * text. Arrays, and objects without "event", go to channel data; other objects go to DoEvent. The
 * spot client writes subscription and order requests, fetches a WebSocket token over REST on first
 * need and caches it until the next connect or disconnect. It can also keep per-pair order books,
 * resubscribing a pair whose book fails. The futures client signs private subscriptions with a
 * server challenge requested after "info". Requests made before the challenge are held, and a
 * waiter thread reports an error if none arrives within ChallengeTimeout.
 */
#include "zel/services/zelKrakenWS.h"

#include <charconv>
#include <chrono>
#include <ctime>

#include "zel/base/zelStrings.h"
#include "zel/core/zelMainThread.h"
#include "zel/core/zelWebSocketClient.h"
#include "zel/services/zelKrakenREST.h"
#include "zel/services/zelKrakenSign.h"

namespace zel {

namespace {

// A decimal integer text as a 32-bit value; 0 for anything else (a
// fraction, an exponent, a value out of range, text).
std::int32_t ToInt32(std::string_view aText) noexcept {
  // For example, "42" gives 42, "4.2" gives 0 because characters remain, and "3000000000" gives 0
  // because it is out of range.
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  if (ec != std::errc() || end != aText.data() + aText.size()) return 0;
  return value;
}

// Null when no client is attached or the client is not a TzelWSClient, so callers must check the
// result.
TzelWSClient* AsClient(TzelWSComponent_Client* aClient) noexcept {
  return dynamic_cast<TzelWSClient*>(aClient);
}

// A member's text, or empty when absent.
std::string NodeText(const IzelObjectJSON& aNode) { return aNode ? aNode->GetValueText() : std::string(); }

}  // namespace

// ---- Options

void TzelWSKraken_Options_Base::Assign(const TzelWSKraken_Options_Base& aSource) {
  // Copies credentials and HTTP log settings only; derived classes add their own fields.
  ApiKey = aSource.ApiKey;
  ApiSecret = aSource.ApiSecret;
  HTTPLogOptions = aSource.HTTPLogOptions;
}

void TzelWSKraken_Options::Assign(const TzelWSKraken_Options_Base& aSource) {
  TzelWSKraken_Options_Base::Assign(aSource);
  // The derived fields are copied only when the source has the same derived type; otherwise only
  // the base fields change.
  if (const auto* source = dynamic_cast<const TzelWSKraken_Options*>(&aSource)) {
    Beta = source->Beta;
    URL = source->URL;
    AuthURL = source->AuthURL;
    BetaURL = source->BetaURL;
  }
}

void TzelWSKrakenFutures_Options::Assign(const TzelWSKraken_Options_Base& aSource) {
  TzelWSKraken_Options_Base::Assign(aSource);
  if (const auto* source = dynamic_cast<const TzelWSKrakenFutures_Options*>(&aSource)) {
    Demo = source->Demo;
    URL = source->URL;
    DemoURL = source->DemoURL;
  }
}

// ---- Base

TzelWS_API_Kraken_Base::TzelWS_API_Kraken_Base() = default;
TzelWS_API_Kraken_Base::~TzelWS_API_Kraken_Base() = default;

std::string TzelWS_API_Kraken_Base::FormatPrice(TzelWSKrakenAmount aAmount) const {
  return KrakenFormatAmount(aAmount, FormatCurrency);
}

// Sends a ping and always reports the keep-alive as done.
bool TzelWS_API_Kraken_Base::DoKeepAlive() {
  DoPing();
  return true;
}

void TzelWS_API_Kraken_Base::DoWriteData(std::string_view aText) {
  // Writes are dropped silently when no TzelWSClient is attached.
  if (TzelWSClient* client = AsClient(Client())) client->WriteData(aText);
}

// For example, 14:05:09.123 gives 14*10000000 + 5*100000 + 9*1000 + 123 = 140509123. The largest
// value, 235959999, fits in int32. A negative ms remainder from before the epoch is shifted into
// 0..999.
void TzelWS_API_Kraken_Base::DoPing() {
  // The request id is the local time of day as hhnnsszzz.
  const auto now = Clock->Now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::int32_t id = local.tm_hour * 10000000 + local.tm_min * 100000 + local.tm_sec * 1000 +
                          static_cast<std::int32_t>(ms < 0 ? ms + 1000 : ms);
  DoWriteData(KrakenSpotPing(id));
}

void TzelWS_API_Kraken_Base::DoHTTPException(const EzelException& E) {
  if (OnKrakenHTTPException) OnKrakenHTTPException(*this, E);
}

void TzelWS_API_Kraken_Base::DoKrakenData(std::string_view aText) {
  if (OnKrakenData) OnKrakenData(*this, aText);
}

// RawMessages skips all parsing and event routing. FJSON keeps the last parsed message, and
// MemberText and ReplyReqId read from it, so they only mean something during DoEvent for that
// message.
void TzelWS_API_Kraken_Base::FireMessage(TzelWSConnection* aConnection, std::string_view aText) {
  if (RawMessages) {
    TzelWSAPI_client::FireMessage(aConnection, aText);
    return;
  }
  // Channel data are arrays, and an array has no "event" member: no need
  // to read it.
  if (!aText.empty() && aText[0] == '[') {
    DoChannelData(aText);
    return;
  }
  // A message that is not an array but has no "event" member still reaches DoChannelData.
  FJSON.Read(aText);
  if (IzelObjectJSON event = FJSON.GetNode("event")) {
    DoEvent(event->GetValueText(), aText);
  } else {
    DoChannelData(aText);
  }
}

std::string TzelWS_API_Kraken_Base::MemberText(std::string_view aName) const {
  return NodeText(FJSON.GetNode(aName));
}

// ---- Spot

TzelWS_API_Kraken::TzelWS_API_Kraken() = default;

TzelWS_API_Kraken::~TzelWS_API_Kraken() {
  // No notification may run into the members below while they go.
  SetClient(nullptr);
}

// The client is created on first use, and its errors are forwarded to DoHTTPException. Key and
// secret are copied on every call, so changes to FKraken take effect. The log file name is copied
// only when the enabled flag differs.
TzelHTTP_API_Kraken_Rest& TzelWS_API_Kraken::REST_API() {
  if (!FREST_API) {
    FREST_API = std::make_unique<TzelHTTP_API_Kraken_Rest>();
    FREST_API->OnHTTPAPIException = [this](TzelHTTPAPI_client& aSender, const EzelException& E) {
      OnHTTPAPIExceptionEvent(aSender, E);
    };
  }
  TzelHTTPKraken_Options& options = FREST_API->KrakenOptions();
  options.ApiKey = FKraken.ApiKey;
  options.ApiSecret = FKraken.ApiSecret;
  if (options.LogOptions.Enabled != FKraken.HTTPLogOptions.Enabled) {
    options.LogOptions.Enabled = FKraken.HTTPLogOptions.Enabled;
    options.LogOptions.FileName = FKraken.HTTPLogOptions.FileName;
  }
  return *FREST_API;
}

// Returns nullptr for a pair with no book, such as one that has not yet received a snapshot.
const TzelKrakenBook* TzelWS_API_Kraken::Book(const std::string& aPair) const {
  auto it = FBooks.find(aPair);
  return it == FBooks.end() ? nullptr : &it->second;
}

void TzelWS_API_Kraken::OnHTTPAPIExceptionEvent(TzelHTTPAPI_client& Sender, const EzelException& E) {
  (void)Sender;
  DoHTTPException(E);
}

// As a side effect, this sets the attached client to TLS 1.2. Beta wins over everything else;
// otherwise a non-empty ApiKey selects AuthURL.
std::string TzelWS_API_Kraken::GetURL() const {
  if (TzelWSClient* client = AsClient(Client())) client->TLSOptions.Version = tls1_2;
  if (FKraken.Beta) return FKraken.BetaURL;
  if (!FKraken.ApiKey.empty()) return FKraken.AuthURL;
  return FKraken.URL;
}

// A heartbeat the caller already enabled keeps its own interval; only a disabled one is switched
// on at 30.
void TzelWS_API_Kraken::DoBeforeConnect() {
  TzelWSClient* client = AsClient(Client());
  if (client && !client->HeartBeat.Enabled) {
    client->HeartBeat.Interval = 30;
    client->HeartBeat.Enabled = true;
  }
}

// Requests

void TzelWS_API_Kraken::SubscribeTicker(const std::vector<std::string>& aPairs, std::int32_t aReqId) {
  DoPublicSubscription("subscribe", aPairs, aReqId, 0, 0, "ticker");
}
void TzelWS_API_Kraken::UnSubscribeTicker(const std::vector<std::string>& aPairs, std::int32_t aReqId) {
  DoPublicSubscription("unsubscribe", aPairs, aReqId, 0, 0, "ticker");
}
void TzelWS_API_Kraken::SubscribeOHLC(const std::vector<std::string>& aPairs, TzelWSKrakenInterval aInterval,
                                      std::int32_t aReqId) {
  DoPublicSubscription("subscribe", aPairs, aReqId, 0, KrakenWSIntervalMinutes(aInterval), "ohlc");
}
void TzelWS_API_Kraken::UnSubscribeOHLC(const std::vector<std::string>& aPairs,
                                        TzelWSKrakenInterval aInterval, std::int32_t aReqId) {
  DoPublicSubscription("unsubscribe", aPairs, aReqId, 0, KrakenWSIntervalMinutes(aInterval), "ohlc");
}
void TzelWS_API_Kraken::SubscribeTrade(const std::vector<std::string>& aPairs, std::int32_t aReqId) {
  DoPublicSubscription("subscribe", aPairs, aReqId, 0, 0, "trade");
}
void TzelWS_API_Kraken::UnSubscribeTrade(const std::vector<std::string>& aPairs, std::int32_t aReqId) {
  DoPublicSubscription("unsubscribe", aPairs, aReqId, 0, 0, "trade");
}
void TzelWS_API_Kraken::SubscribeBook(const std::vector<std::string>& aPairs, TzelWSKrakenDepth aDepth,
                                      std::int32_t aReqId) {
  DoPublicSubscription("subscribe", aPairs, aReqId, KrakenWSDepthLevels(aDepth), 0, "book");
}
void TzelWS_API_Kraken::UnSubscribeBook(const std::vector<std::string>& aPairs, TzelWSKrakenDepth aDepth,
                                        std::int32_t aReqId) {
  DoPublicSubscription("unsubscribe", aPairs, aReqId, KrakenWSDepthLevels(aDepth), 0, "book");
}
void TzelWS_API_Kraken::SubscribeSpread(const std::vector<std::string>& aPairs, std::int32_t aReqId) {
  DoPublicSubscription("subscribe", aPairs, aReqId, 0, 0, "spread");
}
void TzelWS_API_Kraken::UnSubscribeSpread(const std::vector<std::string>& aPairs, std::int32_t aReqId) {
  DoPublicSubscription("unsubscribe", aPairs, aReqId, 0, 0, "spread");
}
// "*" asks for every channel name for the given pairs.
void TzelWS_API_Kraken::SubscribeAll(const std::vector<std::string>& aPairs, std::int32_t aReqId) {
  DoPublicSubscription("subscribe", aPairs, aReqId, 0, 0, "*");
}
void TzelWS_API_Kraken::UnSubscribeAll(const std::vector<std::string>& aPairs, std::int32_t aReqId) {
  DoPublicSubscription("unsubscribe", aPairs, aReqId, 0, 0, "*");
}
// Unsubscribes by the channel id the server gave in its subscribed reply.
void TzelWS_API_Kraken::UnSubscribe(std::int32_t aChannelId) {
  DoWriteData(KrakenSpotUnsubscribeChannel(aChannelId));
}
void TzelWS_API_Kraken::SubscribeOwnTrades(std::int32_t aReqId) {
  DoPrivateSubscription("subscribe", "ownTrades", aReqId);
}
void TzelWS_API_Kraken::UnSubscribeOwnTrades(std::int32_t aReqId) {
  DoPrivateSubscription("unsubscribe", "ownTrades", aReqId);
}
void TzelWS_API_Kraken::SubscribeOpenOrders(std::int32_t aReqId) {
  DoPrivateSubscription("subscribe", "openOrders", aReqId);
}
void TzelWS_API_Kraken::UnSubscribeOpenOrders(std::int32_t aReqId) {
  DoPrivateSubscription("unsubscribe", "openOrders", aReqId);
}

// Getting the token may make a blocking REST call. The order is written even when the token comes
// back empty.
void TzelWS_API_Kraken::AddOrder(const TzelWSKrakenOrder& aOrder, std::int32_t aReqId) {
  const std::string token = GetWSToken();
  DoWriteData(KrakenSpotAddOrder(aOrder, aReqId, token, FormatCurrency));
}

void TzelWS_API_Kraken::CancelOrder(const std::string& aOrderId, std::int32_t aReqId) {
  (void)aReqId;  // Kraken's cancel request is sent without it
  const std::string token = GetWSToken();
  DoWriteData(KrakenSpotCancelOrder(aOrderId, token));
}

void TzelWS_API_Kraken::DoPublicSubscription(const std::string& aEvent,
                                             const std::vector<std::string>& aPairs, std::int32_t aReqId,
                                             int aDepth, int aInterval, const std::string& aName) {
  DoWriteData(KrakenSpotSubscription(aEvent, aPairs, aReqId, aDepth, aInterval, aName));
}

void TzelWS_API_Kraken::DoPrivateSubscription(const std::string& aEvent, const std::string& aName,
                                              std::int32_t aReqId) {
  const std::string token = GetWSToken();
  DoWriteData(KrakenSpotPrivateSubscription(aEvent, aName, aReqId, token));
}

std::string TzelWS_API_Kraken::RequestWebSocketsToken() { return REST_API().GetWebSocketsToken(); }

// The cached token is returned under the lock. Otherwise it is fetched and stored; two threads
// fetching at once each make a call and the later one's token stays. The cache lasts until
// FireConnect or FireDisconnect clears it.
std::string TzelWS_API_Kraken::GetWSToken() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FWebSocketsToken.empty()) return FWebSocketsToken;
  }
  // The REST call runs without the lock: a connect or disconnect meanwhile
  // must not wait for it.
  const std::string reply = RequestWebSocketsToken();
  // An empty reply returns no token without reporting anything here.
  if (reply.empty()) return {};
  TzelJSON document;
  document.Read(reply);
  if (IzelObjectJSON error = document.GetNode("error")) {
    const std::string text = error->GetValueText();
    // "[]" is an empty error list; any other error text is reported and no token is returned.
    if (text != "[]") {
      ReportException(nullptr, text, nullptr);
      return {};
    }
  }
  std::string token;
  IzelObjectJSON result = document.GetNode("result");
  if (result && result->GetJSONType() == zelJSONObject)
    token = KrakenDecodeJSONText(NodeText(result->GetNode("token")));
  if (token.empty()) {
    // Neither an error nor a token: the reply itself tells what happened.
    ReportException(nullptr, reply, nullptr);
    return {};
  }
  // The lock is taken again only to store the token.
  std::lock_guard<std::mutex> guard(FLock);
  FWebSocketsToken = token;
  return token;
}

// Events

void TzelWS_API_Kraken::DoKrakenSystemStatus(const std::string& aConnectionId, const std::string& aStatus,
                                             const std::string& aVersion) {
  if (OnKrakenSystemStatus) OnKrakenSystemStatus(*this, aConnectionId, aStatus, aVersion);
}
void TzelWS_API_Kraken::DoKrakenConnect(const std::string& aConnectionId, const std::string& aStatus,
                                        const std::string& aVersion) {
  if (OnKrakenConnect) OnKrakenConnect(*this, aConnectionId, aStatus, aVersion);
}
void TzelWS_API_Kraken::DoKrakenSubscribed(std::int32_t aChannelId, const std::string& aPair,
                                           const std::string& aSubscription, const std::string& aChannelName,
                                           std::int32_t aReqID) {
  if (OnKrakenSubscribed) OnKrakenSubscribed(*this, aChannelId, aPair, aSubscription, aChannelName, aReqID);
}
void TzelWS_API_Kraken::DoKrakenUnSubscribed(std::int32_t aChannelId, const std::string& aPair,
                                             const std::string& aSubscription, std::int32_t aReqID) {
  if (OnKrakenUnSubscribed) OnKrakenUnSubscribed(*this, aChannelId, aPair, aSubscription, aReqID);
}
void TzelWS_API_Kraken::DoKrakenSubscriptionError(const std::string& aErrorMessage, const std::string& aPair,
                                                  const std::string& aSubscription, std::int32_t aReqID) {
  if (OnKrakenSubscriptionError)
    OnKrakenSubscriptionError(*this, aErrorMessage, aPair, aSubscription, aReqID);
}
void TzelWS_API_Kraken::DoKrakenOrderStatus(const TzelWSKrakenOrderStatus& aStatus) {
  if (OnKrakenOrderStatus) OnKrakenOrderStatus(*this, aStatus);
}
void TzelWS_API_Kraken::DoKrakenBook(const std::string& aPair, const TzelKrakenBook& aBook) {
  if (OnKrakenBook) OnKrakenBook(*this, aPair, aBook);
}
void TzelWS_API_Kraken::DoKrakenBookChecksumError(const std::string& aPair, std::uint32_t aExpected,
                                                  std::uint32_t aComputed) {
  if (OnKrakenBookChecksumError) OnKrakenBookChecksumError(*this, aPair, aExpected, aComputed);
}

// Accepts "reqid" or "reqID"; a missing or non-integer id gives 0.
std::int32_t TzelWS_API_Kraken::ReplyReqId() const {
  IzelObjectJSON id = FJSON.GetNode("reqid");
  if (!id) id = FJSON.GetNode("reqID");
  return id ? ToInt32(id->GetValueText()) : 0;
}

void TzelWS_API_Kraken::DoEvent(const std::string& aEvent, std::string_view aText) {
  // Heartbeats and pongs need no reply or notification.
  if (aEvent == "heartbeat" || aEvent == "pong") return;
  if (aEvent == "ping") {
    // The ping text is echoed with "ping" turned into "pong", so any request id in it is kept.
    DoWriteData(ReplaceAll(aText, "\"ping\"", "\"pong\""));
    return;
  }
  if (aEvent == "subscriptionStatus") {
    const std::string pair = MemberText("pair");
    std::string subscription;
    IzelObjectJSON node = FJSON.GetNode("subscription");
    if (node && node->GetJSONType() == zelJSONObject) subscription = NodeText(node->GetNode("name"));
    const std::int32_t reqId = ReplyReqId();
    // An errorMessage member makes this a failed subscription whatever status says.
    if (FJSON.GetNode("errorMessage")) {
      DoKrakenSubscriptionError(MemberText("errorMessage"), pair, subscription, reqId);
      return;
    }
    if (!FJSON.GetNode("status")) return;
    const std::string status = MemberText("status");
    const std::int32_t channelId = ToInt32(MemberText("channelID"));
    // Statuses other than subscribed or unsubscribed are ignored.
    if (status == "subscribed") {
      DoKrakenSubscribed(channelId, pair, subscription, MemberText("channelName"), reqId);
    } else if (status == "unsubscribed") {
      DoKrakenUnSubscribed(channelId, pair, subscription, reqId);
    }
    return;
  }
  if (aEvent == "systemStatus") {
    // The connection id goes on as text: it exceeds what a double holds.
    const std::string connectionId = MemberText("connectionID");
    const std::string status = MemberText("status");
    const std::string version = MemberText("version");
    // The first systemStatus after each connect or disconnect is reported as the connect; later
    // ones as status changes.
    if (FFirstStatus) {
      FFirstStatus = false;
      DoKrakenConnect(connectionId, status, version);
    } else {
      DoKrakenSystemStatus(connectionId, status, version);
    }
    return;
  }
  // Any event not handled above is ignored.
  if (aEvent == "addOrderStatus" || aEvent == "cancelOrderStatus") {
    TzelWSKrakenOrderStatus status;
    status.Event = aEvent;
    status.Status = MemberText("status");
    status.TxId = MemberText("txid");
    status.Descr = MemberText("descr");
    status.ErrorMessage = MemberText("errorMessage");
    status.ReqID = ReplyReqId();
    // The full message text travels with the status, so fields not copied here stay reachable.
    status.Message = aText;
    DoKrakenOrderStatus(status);
  }
}

// Each channel message reaches OnKrakenData before any book is updated.
void TzelWS_API_Kraken::DoChannelData(std::string_view aText) {
  DoKrakenData(aText);
  if (BookKeeping) ApplyBookMessage(aText);
}

// FBookMessage is reused across calls. Updates for a pair without a book are ignored until a
// snapshot creates one.
void TzelWS_API_Kraken::ApplyBookMessage(std::string_view aText) {
  if (!ParseKrakenBookMessage(aText, FBookMessage)) return;
  const std::string pair(FBookMessage.Pair);
  const int depth = KrakenBookDepth(FBookMessage.ChannelName);
  auto it = FBooks.find(pair);
  if (it == FBooks.end()) {
    if (!FBookMessage.Snapshot) return;
    it = FBooks.emplace(pair, TzelKrakenBook(depth)).first;
  }
  TzelKrakenBook& book = it->second;
  // A snapshot with a readable depth that differs from the book's replaces the book. A depth of 0
  // keeps the existing one.
  if (FBookMessage.Snapshot && depth > 0 && book.Depth() != depth) book = TzelKrakenBook(depth);
  switch (book.Apply(FBookMessage)) {
    // Updates that arrive before a snapshot are ignored without notice.
    case kbrNoSnapshot:
      return;
    case kbrChecksumMismatch:
      DoKrakenBookChecksumError(pair, book.ExpectedChecksum(), book.ComputedChecksum());
      break;
    case kbrInvalid:
      ReportError(nullptr, "Kraken book " + pair + ": a level could not be read.");
      break;
    default:
      DoKrakenBook(pair, book);
      return;
  }
  // The book can no longer be trusted: start it again from a new snapshot.
  book.Reset();
  // Unsubscribing then subscribing again at the book's depth, with request id 0, makes the server
  // send a new snapshot.
  DoPublicSubscription("unsubscribe", {pair}, 0, book.Depth(), 0, "book");
  DoPublicSubscription("subscribe", {pair}, 0, book.Depth(), 0, "book");
}

// Each new connection needs a new token and a new first-status connect event. Books are reset but
// keep their entries in FBooks.
void TzelWS_API_Kraken::FireConnect(TzelWSConnection* aConnection) {
  TzelWS_API_Kraken_Base::FireConnect(aConnection);
  {
    std::lock_guard<std::mutex> guard(FLock);
    FWebSocketsToken.clear();
  }
  FFirstStatus = true;
  for (auto& entry : FBooks) entry.second.Reset();
}

// The token and first-status flag are cleared before the base class reports the disconnect.
void TzelWS_API_Kraken::FireDisconnect(TzelWSConnection* aConnection, int aCode) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FWebSocketsToken.clear();
  }
  FFirstStatus = true;
  TzelWS_API_Kraken_Base::FireDisconnect(aConnection, aCode);
}

// ---- Futures

TzelWS_API_Kraken_Futures::TzelWS_API_Kraken_Futures() = default;

// The client is detached first, then the waiter thread is stopped and joined.
TzelWS_API_Kraken_Futures::~TzelWS_API_Kraken_Futures() {
  SetClient(nullptr);
  StopWaiter();
}

// The alive flag is cleared first, so callbacks already posted do nothing. FStopWaiter is set
// under FLock so the waiter cannot miss the wake-up. Joining is skipped when called on the waiter
// thread itself.
void TzelWS_API_Kraken_Futures::StopWaiter() noexcept {
  FAliveFlag->store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStopWaiter = true;
  }
  FWake.notify_all();
  if (FWaiter.joinable() && FWaiter.get_id() != std::this_thread::get_id()) FWaiter.join();
}

// Same as the spot version, plus the Demo flag, which decides the REST host.
TzelHTTP_API_Kraken_Futures_Rest& TzelWS_API_Kraken_Futures::REST_API() {
  if (!FREST_API) {
    FREST_API = std::make_unique<TzelHTTP_API_Kraken_Futures_Rest>();
    FREST_API->OnHTTPAPIException = [this](TzelHTTPAPI_client& aSender, const EzelException& E) {
      OnHTTPAPIExceptionEvent(aSender, E);
    };
  }
  TzelHTTPKrakenFutures_Options& options = FREST_API->KrakenOptions();
  options.ApiKey = FKraken.ApiKey;
  options.ApiSecret = FKraken.ApiSecret;
  options.Demo = FKraken.Demo;
  if (options.LogOptions.Enabled != FKraken.HTTPLogOptions.Enabled) {
    options.LogOptions.Enabled = FKraken.HTTPLogOptions.Enabled;
    options.LogOptions.FileName = FKraken.HTTPLogOptions.FileName;
  }
  return *FREST_API;
}

void TzelWS_API_Kraken_Futures::OnHTTPAPIExceptionEvent(TzelHTTPAPI_client& Sender, const EzelException& E) {
  (void)Sender;
  DoHTTPException(E);
}

std::string TzelWS_API_Kraken_Futures::GetURL() const {
  if (TzelWSClient* client = AsClient(Client())) client->TLSOptions.Version = tls1_2;
  return FKraken.Demo ? FKraken.DemoURL : FKraken.URL;
}

void TzelWS_API_Kraken_Futures::SubscribeTicker(const std::vector<std::string>& aProductIds) {
  DoPublicSubscription("subscribe", "ticker", aProductIds);
}
void TzelWS_API_Kraken_Futures::UnSubscribeTicker(const std::vector<std::string>& aProductIds) {
  DoPublicSubscription("unsubscribe", "ticker", aProductIds);
}
void TzelWS_API_Kraken_Futures::SubscribeTickerLite(const std::vector<std::string>& aProductIds) {
  DoPublicSubscription("subscribe", "ticker_lite", aProductIds);
}
void TzelWS_API_Kraken_Futures::UnSubscribeTickerLite(const std::vector<std::string>& aProductIds) {
  DoPublicSubscription("unsubscribe", "ticker_lite", aProductIds);
}
void TzelWS_API_Kraken_Futures::SubscribeTrade(const std::vector<std::string>& aProductIds) {
  DoPublicSubscription("subscribe", "trade", aProductIds);
}
void TzelWS_API_Kraken_Futures::UnSubscribeTrade(const std::vector<std::string>& aProductIds) {
  DoPublicSubscription("unsubscribe", "trade", aProductIds);
}
void TzelWS_API_Kraken_Futures::SubscribeBook(const std::vector<std::string>& aProductIds) {
  DoPublicSubscription("subscribe", "book", aProductIds);
}
void TzelWS_API_Kraken_Futures::UnSubscribeBook(const std::vector<std::string>& aProductIds) {
  DoPublicSubscription("unsubscribe", "book", aProductIds);
}
// The heartbeat feed is requested with no product ids.
void TzelWS_API_Kraken_Futures::SubscribeHeartbeat() { DoPublicSubscription("subscribe", "heartbeat", {}); }
void TzelWS_API_Kraken_Futures::UnSubscribeHeartbeat() {
  DoPublicSubscription("unsubscribe", "heartbeat", {});
}
void TzelWS_API_Kraken_Futures::SubscribeOpenOrdersVerbose() {
  DoPrivateSubscription("subscribe", "open_orders_verbose", {});
}
void TzelWS_API_Kraken_Futures::UnSubscribeOpenOrdersVerbose() {
  DoPrivateSubscription("unsubscribe", "open_orders_verbose", {});
}
void TzelWS_API_Kraken_Futures::SubscribeOpenPositions() {
  DoPrivateSubscription("subscribe", "open_positions", {});
}
void TzelWS_API_Kraken_Futures::UnSubscribeOpenPositions() {
  DoPrivateSubscription("unsubscribe", "open_positions", {});
}
void TzelWS_API_Kraken_Futures::SubscribeAccountLog() {
  DoPrivateSubscription("subscribe", "account_log", {});
}
void TzelWS_API_Kraken_Futures::UnSubscribeAccountLog() {
  DoPrivateSubscription("unsubscribe", "account_log", {});
}
void TzelWS_API_Kraken_Futures::SubscribeFills() { DoPrivateSubscription("subscribe", "fills", {}); }
void TzelWS_API_Kraken_Futures::UnSubscribeFills() { DoPrivateSubscription("unsubscribe", "fills", {}); }
void TzelWS_API_Kraken_Futures::SubscribeOpenOrders() {
  DoPrivateSubscription("subscribe", "open_orders", {});
}
void TzelWS_API_Kraken_Futures::UnSubscribeOpenOrders() {
  DoPrivateSubscription("unsubscribe", "open_orders", {});
}
void TzelWS_API_Kraken_Futures::SubscribeAccountBalanceAndMargins() {
  DoPrivateSubscription("subscribe", "account_balances_and_margins", {});
}
void TzelWS_API_Kraken_Futures::UnSubscribeAccountBalanceAndMargins() {
  DoPrivateSubscription("unsubscribe", "account_balances_and_margins", {});
}
void TzelWS_API_Kraken_Futures::SubscribeNotifications() {
  DoPrivateSubscription("subscribe", "notifications_auth", {});
}
void TzelWS_API_Kraken_Futures::UnSubscribeNotifications() {
  DoPrivateSubscription("unsubscribe", "notifications_auth", {});
}

void TzelWS_API_Kraken_Futures::DoPublicSubscription(const std::string& aEvent, const std::string& aFeed,
                                                     const std::vector<std::string>& aProductIds) {
  DoWriteData(KrakenFuturesSubscription(aEvent, aFeed, aProductIds));
}

// Without a challenge and with an ApiKey, the request is held. FHeldSince is stamped only by the
// first held request, so the timeout runs from the oldest one. The waiter thread is started once,
// on first need. Without an ApiKey the request is sent at once and PrivateText reports the empty
// challenge.
void TzelWS_API_Kraken_Futures::DoPrivateSubscription(const std::string& aEvent, const std::string& aFeed,
                                                      const std::vector<std::string>& aProductIds) {
  THeld request{aEvent, aFeed, aProductIds};
  std::string challenge;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FChallenge.empty() && !FKraken.ApiKey.empty()) {
      // Signed once the challenge arrives (or reported when it does not).
      if (FHeld.empty()) FHeldSince = Clock->Ticks();
      FHeld.push_back(std::move(request));
      if (!FWaiter.joinable()) FWaiter = std::thread([this] { WaiterLoop(); });
      FWake.notify_all();
      return;
    }
    challenge = FChallenge;
  }
  DoWriteData(PrivateText(request, challenge));
}

// With no challenge, the error is reported and the request is still written, with an empty
// signature.
std::string TzelWS_API_Kraken_Futures::PrivateText(const THeld& aRequest, const std::string& aChallenge) {
  std::string signature;
  if (aChallenge.empty()) {
    DoKrakenFuturesError("Challenge is empty.");
  } else {
    signature = SignChallenge(aChallenge);
  }
  return KrakenFuturesPrivateSubscription(aRequest.Event, aRequest.Feed, aRequest.ProductIds, FKraken.ApiKey,
                                          aChallenge, signature);
}

// A secret that cannot be decoded is reported, and an empty signature is returned.
std::string TzelWS_API_Kraken_Futures::SignChallenge(const std::string& aChallenge) {
  try {
    const TBytes key = KrakenSigningKey(FKraken.ApiSecret);
    return KrakenChallengeSignature(aChallenge, key);
  } catch (const EzelException& e) {
    ReportException(nullptr, e.what(), std::current_exception());
    return {};
  }
}

std::string TzelWS_API_Kraken_Futures::Challenge() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FChallenge;
}

// Unlike PrivateText, this returns nothing when there is no challenge.
std::string TzelWS_API_Kraken_Futures::GetSignedChallenge() {
  const std::string challenge = Challenge();
  if (challenge.empty()) {
    DoKrakenFuturesError("Challenge is empty.");
    return {};
  }
  return SignChallenge(challenge);
}

void TzelWS_API_Kraken_Futures::SendChallengeRequest() {
  DoWriteData(KrakenFuturesChallengeRequest(FKraken.ApiKey));
}

void TzelWS_API_Kraken_Futures::DropHeld() {
  std::lock_guard<std::mutex> guard(FLock);
  FHeld.clear();
}

// FLock is held except while waiting or calling ChallengeTimedOut. On timeout all held requests
// are dropped, and the lock is released for the call. Each wait is capped at 20 ms: a remaining 7
// gives a 7 ms wait, and 500 gives 20 ms.
void TzelWS_API_Kraken_Futures::WaiterLoop() {
  std::unique_lock<std::mutex> lock(FLock);
  while (!FStopWaiter) {
    if (FHeld.empty()) {
      FWake.wait(lock);
      continue;
    }
    const std::int64_t due = FHeldSince + ChallengeTimeout;
    const std::int64_t now = Clock->Ticks();
    if (now >= due) {
      FHeld.clear();
      lock.unlock();
      ChallengeTimedOut();
      lock.lock();
      continue;
    }
    // Short steps, so that a test's manual clock is followed too.
    FWake.wait_for(lock, std::chrono::milliseconds(std::min<std::int64_t>(due - now, 20)));
  }
}

void TzelWS_API_Kraken_Futures::ChallengeTimedOut() {
  // Without main-thread sync, the error is raised directly on the waiter thread.
  if (NotifyEvents() == neNoSync) {
    DoKrakenFuturesError("Challenge is empty.");
    return;
  }
  // Posted, never waited for: the destructor may be waiting for this thread
  // on the main thread.
  GetMainThread().Post([this, alive = FAliveFlag] {
    if (alive->load(std::memory_order_acquire)) DoKrakenFuturesError("Challenge is empty.");
  });
}

void TzelWS_API_Kraken_Futures::DoKrakenFuturesConnect(const std::string& aVersion) {
  if (OnKrakenFuturesConnect) OnKrakenFuturesConnect(*this, aVersion);
}
void TzelWS_API_Kraken_Futures::DoKrakenFuturesSubscribed(const std::string& aFeed,
                                                          const std::string& aProductId) {
  if (OnKrakenFuturesSubscribed) OnKrakenFuturesSubscribed(*this, aFeed, aProductId);
}
void TzelWS_API_Kraken_Futures::DoKrakenFuturesUnSubscribed(const std::string& aFeed,
                                                            const std::string& aProductId) {
  if (OnKrakenFuturesUnSubscribed) OnKrakenFuturesUnSubscribed(*this, aFeed, aProductId);
}
void TzelWS_API_Kraken_Futures::DoKrakenFuturesError(const std::string& aError) {
  if (OnKrakenFuturesError) OnKrakenFuturesError(*this, aError);
}

void TzelWS_API_Kraken_Futures::DoEvent(const std::string& aEvent, std::string_view aText) {
  (void)aText;
  if (aEvent == "subscribed" || aEvent == "unsubscribed") {
    const std::string feed = MemberText("feed");
    std::string product;
    IzelObjectJSON ids = FJSON.GetNode("product_ids");
    // Only the first product id is reported, and it is empty when the list is missing or empty.
    if (ids && ids->GetJSONType() == zelJSONList && ids->GetCount() > 0) product = NodeText(ids->GetItem(0));
    if (aEvent == "subscribed") {
      DoKrakenFuturesSubscribed(feed, product);
    } else {
      DoKrakenFuturesUnSubscribed(feed, product);
    }
  } else if (aEvent == "error") {
    DoKrakenFuturesError(MemberText("message"));
  } else if (aEvent == "challenge") {
    IzelObjectJSON message = FJSON.GetNode("message");
    if (!message) return;
    const std::string challenge = KrakenDecodeJSONText(message->GetValueText());
    std::vector<THeld> held;
    {
      std::lock_guard<std::mutex> guard(FLock);
      FChallenge = challenge;
      // Held requests are taken under the lock, and then sent, signed, outside it. The notify lets
      // the waiter see the empty list and go back to sleep.
      held.swap(FHeld);
    }
    FWake.notify_all();
    for (const THeld& request : held) DoWriteData(PrivateText(request, challenge));
  } else if (aEvent == "info") {
    DoKrakenFuturesConnect(MemberText("version"));
    // A challenge is requested only when an ApiKey is set; its reply is handled in the branch
    // above.
    if (!FKraken.ApiKey.empty()) SendChallengeRequest();
  }
}

void TzelWS_API_Kraken_Futures::FireConnect(TzelWSConnection* aConnection) {
  TzelWS_API_Kraken_Base::FireConnect(aConnection);
  std::lock_guard<std::mutex> guard(FLock);
  // A challenge from an earlier connection must not sign requests on the new one. Held requests
  // are kept and go out once the new challenge arrives.
  FChallenge.clear();
}

void TzelWS_API_Kraken_Futures::FireDisconnect(TzelWSConnection* aConnection, int aCode) {
  TzelWS_API_Kraken_Base::FireDisconnect(aConnection, aCode);
  {
    std::lock_guard<std::mutex> guard(FLock);
    FChallenge.clear();
  }
  // Dropping held requests means nothing queued before the disconnect is sent on a later
  // connection.
  DropHeld();
}

}  // namespace zel
