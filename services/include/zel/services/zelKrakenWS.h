// Kraken's WebSocket interfaces as API components: spot (TzelWSAPI_Kraken)
// and Futures (TzelWSAPI_Kraken_Futures).
//
// Attached to a WebSocket client, a component chooses the endpoint, keeps
// the connection alive with Kraken's own ping, sends the subscription,
// order and cancel requests, and turns each received text into typed
// events. Channel data (JSON arrays for spot, objects without "event" for
// Futures) is passed unchanged to OnKrakenData.
//
// Requests are JSON texts written with the JSON model's writer: every text
// value (pair, token, order field, challenge, key) is escaped, so no value
// can break the text or add members. Member order is fixed (see the request
// builders in zelKrakenWSRequests.h). The request id is sent as "reqid",
// the spelling Kraken reads; replies are read under "reqid" and, for older
// servers, "reqID".
//
// Endpoints: the Kraken hosts are the defaults; each is a field of the
// component's Kraken options (URL, AuthURL, BetaURL for spot; URL and
// DemoURL for Futures), taken when the component is attached to its client.
//
// Private spot feeds and orders need a token from the spot REST interface
// (REST_API, GetWebSocketsToken). It is fetched on the first private request
// of each connection, on the caller's thread, and forgotten when the
// connection ends.
//
// Private Futures feeds are signed with the challenge the server returns
// for the API key after its "info" message. A private subscription asked
// for before the challenge has arrived is held and sent as soon as it
// arrives; when none comes within ChallengeTimeout ms (or no key is set),
// OnKrakenFuturesError reports "Challenge is empty." and held requests are
// dropped. Held requests of a connection are dropped when it ends.
//
// Order book (spot, BookKeeping on): book channel data is applied to one
// TzelKrakenBook per pair (zelKrakenWSBook.h); after each message
// OnKrakenBook shows the book; a checksum mismatch raises
// OnKrakenBookChecksumError and resubscribes that pair's book (unsubscribe,
// then subscribe with the same depth); the book is rebuilt from the next
// snapshot.
//
// Threads: events run where NotifyEvents says (the thread the application
// chose), one message at a time; the JSON document and the books belong to
// that thread. Request methods run on the caller's thread (one caller at a
// time: REST_API is created on first use without a lock), which may be
// another one; the token, the challenge and the held requests are shared
// between the two under FLock (a leaf lock: nothing else is taken and no
// handler, write or REST call runs while it is held). The Futures
// component's time-out thread takes FLock too and reports on the main
// thread (posted, never waited for), or on itself with neNoSync. Settings
// and handlers are set while the client is inactive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zel/api/zelWSAPI.h"
#include "zel/base/zelClock.h"
#include "zel/base/zelJSON.h"
#include "zel/base/zelTypes.h"
#include "zel/services/zelKrakenREST.h"
#include "zel/services/zelKrakenWSBook.h"
#include "zel/services/zelKrakenWSRequests.h"

namespace zel {

// ---- Options

/// Logging of the REST calls a component makes.
struct TzelWSKrakenLog_Options {
  bool Enabled = false;
  std::string FileName;
};

/// Key, secret and REST log settings shared by both components.
class TzelWSKraken_Options_Base {
 public:
  virtual ~TzelWSKraken_Options_Base() = default;
  /// API key; for spot a non-empty key selects the authenticated endpoint.
  std::string ApiKey;
  /// API secret (Base64 text), used only for signing; never logged.
  std::string ApiSecret;
  TzelWSKrakenLog_Options HTTPLogOptions;

  /// Copies ApiKey, ApiSecret and HTTPLogOptions; a derived class copies
  /// its own fields too when aSource is of its kind.
  virtual void Assign(const TzelWSKraken_Options_Base& aSource);
};

/// The spot component's options.
class TzelWSKraken_Options : public TzelWSKraken_Options_Base {
 public:
  static constexpr const char* kDefaultURL = "wss://ws.kraken.com";
  static constexpr const char* kDefaultAuthURL = "wss://ws-auth.kraken.com";
  static constexpr const char* kDefaultBetaURL = "wss://beta-ws.kraken.com";

  /// Use the beta endpoint.
  bool Beta = false;
  /// The public, authenticated and beta endpoints.
  std::string URL = kDefaultURL;
  std::string AuthURL = kDefaultAuthURL;
  std::string BetaURL = kDefaultBetaURL;

  void Assign(const TzelWSKraken_Options_Base& aSource) override;
};

/// The Futures component's options.
class TzelWSKrakenFutures_Options : public TzelWSKraken_Options_Base {
 public:
  static constexpr const char* kDefaultURL = "wss://futures.kraken.com/ws/v1";
  static constexpr const char* kDefaultDemoURL = "wss://demo-futures.kraken.com/ws/v1";

  /// Use the demo environment.
  bool Demo = false;
  /// The live and demo endpoints.
  std::string URL = kDefaultURL;
  std::string DemoURL = kDefaultDemoURL;

  void Assign(const TzelWSKraken_Options_Base& aSource) override;
};

// ---- The shared base

/// What both Kraken components share: the reused JSON document, message
/// classification, Kraken's ping as keep-alive, writing, and the data and
/// REST failure events.
class TzelWS_API_Kraken_Base : public TzelWSAPI_client {
 public:
  TzelWS_API_Kraken_Base();
  ~TzelWS_API_Kraken_Base() override;

  /// The pattern of amounts in order requests: "0" digits before an
  /// optional "." and "0" digits after it (default "0.000000": at least one
  /// integer digit and six decimals). The decimal separator is always ".".
  std::string FormatCurrency = "0.000000";
  /// The wall clock of the ping request id (a test's manual clock).
  IzelClock* Clock = &zelSystemClock();

  /// Channel data, unchanged.
  std::function<void(TzelWS_API_Kraken_Base& Sender, std::string_view aData)> OnKrakenData;
  /// A failed REST call of the component (the token request).
  std::function<void(TzelWS_API_Kraken_Base& Sender, const EzelException& E)> OnKrakenHTTPException;

  /// Sends Kraken's ping request.
  void Ping() { DoPing(); }
  /// aAmount in FormatCurrency.
  std::string FormatPrice(TzelWSKrakenAmount aAmount) const;

  /// Heartbeat tick: sends Kraken's ping instead of a WebSocket ping.
  bool DoKeepAlive() override;

 protected:
  /// A message with an "event" member.
  virtual void DoEvent(const std::string& aEvent, std::string_view aText) = 0;
  /// Sends aText as one text message; nothing when no client is attached.
  virtual void DoWriteData(std::string_view aText);
  virtual void DoPing();
  virtual void DoHTTPException(const EzelException& E);
  virtual void DoKrakenData(std::string_view aText);
  /// A message without "event" (channel data): DoKrakenData here.
  virtual void DoChannelData(std::string_view aText) { DoKrakenData(aText); }

  /// Classifies one received text (RawMessages off): arrays are channel
  /// data without further reading; anything else is read into FJSON and
  /// goes to DoEvent when it has "event", else to DoChannelData.
  void FireMessage(TzelWSConnection* aConnection, std::string_view aText) override;

  /// The text of member aName of FJSON (empty when absent).
  std::string MemberText(std::string_view aName) const;

  TzelJSON FJSON;
};

// ---- Spot

/// The result of an order or cancel request, as the server replied.
struct TzelWSKrakenOrderStatus {
  std::string Event;         ///< "addOrderStatus" or "cancelOrderStatus"
  std::string Status;        ///< "ok" or "error"
  std::string TxId;          ///< the new order's id (addOrder)
  std::string Descr;         ///< the order's description (addOrder)
  std::string ErrorMessage;  ///< with status "error"
  std::int32_t ReqID = 0;
  std::string_view Message;  ///< the whole reply
};

class TzelWS_API_Kraken : public TzelWS_API_Kraken_Base {
 public:
  TzelWS_API_Kraken();
  ~TzelWS_API_Kraken() override;

  TzelWSKraken_Options& Kraken() noexcept { return FKraken; }
  const TzelWSKraken_Options& Kraken() const noexcept { return FKraken; }
  void SetKraken(const TzelWSKraken_Options_Base& aValue) { FKraken.Assign(aValue); }

  /// The spot REST client, created on first use; each call copies ApiKey,
  /// ApiSecret and (when the flag differs) the log options into it. Its
  /// failures are raised as OnKrakenHTTPException.
  TzelHTTP_API_Kraken_Rest& REST_API();

  /// Keep the order books of the book channels (default false).
  bool BookKeeping = false;
  /// The book of a pair, or nullptr (event thread only).
  const TzelKrakenBook* Book(const std::string& aPair) const;
  /// Every kept book by pair (event thread only, or after the events ended).
  const std::map<std::string, TzelKrakenBook>& Books() const noexcept { return FBooks; }

  // --- Events (Sender first). ---
  std::function<void(TzelWS_API_Kraken& Sender, const std::string& aConnectionId, const std::string& aStatus,
                     const std::string& aVersion)>
      OnKrakenConnect;
  std::function<void(TzelWS_API_Kraken& Sender, const std::string& aConnectionId, const std::string& aStatus,
                     const std::string& aVersion)>
      OnKrakenSystemStatus;
  std::function<void(TzelWS_API_Kraken& Sender, std::int32_t aChannelId, const std::string& aPair,
                     const std::string& aSubscription, const std::string& aChannelName, std::int32_t aReqID)>
      OnKrakenSubscribed;
  std::function<void(TzelWS_API_Kraken& Sender, std::int32_t aChannelId, const std::string& aPair,
                     const std::string& aSubscription, std::int32_t aReqID)>
      OnKrakenUnSubscribed;
  std::function<void(TzelWS_API_Kraken& Sender, const std::string& aErrorMessage, const std::string& aPair,
                     const std::string& aSubscription, std::int32_t aReqID)>
      OnKrakenSubscriptionError;
  /// The reply to AddOrder or CancelOrder.
  std::function<void(TzelWS_API_Kraken& Sender, const TzelWSKrakenOrderStatus& aStatus)> OnKrakenOrderStatus;
  /// A book after a message was applied (BookKeeping).
  std::function<void(TzelWS_API_Kraken& Sender, const std::string& aPair, const TzelKrakenBook& aBook)>
      OnKrakenBook;
  /// A book whose checksum did not match (BookKeeping); it is resubscribed.
  std::function<void(TzelWS_API_Kraken& Sender, const std::string& aPair, std::uint32_t aExpected,
                     std::uint32_t aComputed)>
      OnKrakenBookChecksumError;

  // --- Requests (a request id of 0 or less sends none). ---
  void SubscribeTicker(const std::vector<std::string>& aPairs, std::int32_t aReqId = 0);
  void UnSubscribeTicker(const std::vector<std::string>& aPairs, std::int32_t aReqId = 0);
  void SubscribeOHLC(const std::vector<std::string>& aPairs, TzelWSKrakenInterval aInterval,
                     std::int32_t aReqId = 0);
  void UnSubscribeOHLC(const std::vector<std::string>& aPairs, TzelWSKrakenInterval aInterval,
                       std::int32_t aReqId = 0);
  void SubscribeTrade(const std::vector<std::string>& aPairs, std::int32_t aReqId = 0);
  void UnSubscribeTrade(const std::vector<std::string>& aPairs, std::int32_t aReqId = 0);
  void SubscribeBook(const std::vector<std::string>& aPairs, TzelWSKrakenDepth aDepth,
                     std::int32_t aReqId = 0);
  void UnSubscribeBook(const std::vector<std::string>& aPairs, TzelWSKrakenDepth aDepth,
                       std::int32_t aReqId = 0);
  void SubscribeSpread(const std::vector<std::string>& aPairs, std::int32_t aReqId = 0);
  void UnSubscribeSpread(const std::vector<std::string>& aPairs, std::int32_t aReqId = 0);
  void SubscribeAll(const std::vector<std::string>& aPairs, std::int32_t aReqId = 0);
  void UnSubscribeAll(const std::vector<std::string>& aPairs, std::int32_t aReqId = 0);
  void UnSubscribe(std::int32_t aChannelId);
  void SubscribeOwnTrades(std::int32_t aReqId = 0);
  void UnSubscribeOwnTrades(std::int32_t aReqId = 0);
  void SubscribeOpenOrders(std::int32_t aReqId = 0);
  void UnSubscribeOpenOrders(std::int32_t aReqId = 0);
  void AddOrder(const TzelWSKrakenOrder& aOrder, std::int32_t aReqId = 0);
  void CancelOrder(const std::string& aOrderId, std::int32_t aReqId = 0);

  /// The WebSocket token of this connection: the cached one, else fetched
  /// through REST_API (empty when that failed or Kraken answered an error,
  /// which is reported through OnException).
  std::string GetWSToken();

  /// The endpoint by Kraken.Beta and Kraken.ApiKey; the attached client is
  /// pinned to TLS 1.2.
  std::string GetURL() const override;
  /// A client whose heartbeat is off gets it on, every 30 seconds.
  void DoBeforeConnect() override;

 protected:
  void OnHTTPAPIExceptionEvent(TzelHTTPAPI_client& Sender, const EzelException& E);
  virtual void DoPublicSubscription(const std::string& aEvent, const std::vector<std::string>& aPairs,
                                    std::int32_t aReqId, int aDepth, int aInterval, const std::string& aName);
  virtual void DoPrivateSubscription(const std::string& aEvent, const std::string& aName,
                                     std::int32_t aReqId);
  virtual void DoKrakenSystemStatus(const std::string& aConnectionId, const std::string& aStatus,
                                    const std::string& aVersion);
  virtual void DoKrakenConnect(const std::string& aConnectionId, const std::string& aStatus,
                               const std::string& aVersion);
  virtual void DoKrakenSubscribed(std::int32_t aChannelId, const std::string& aPair,
                                  const std::string& aSubscription, const std::string& aChannelName,
                                  std::int32_t aReqID);
  virtual void DoKrakenUnSubscribed(std::int32_t aChannelId, const std::string& aPair,
                                    const std::string& aSubscription, std::int32_t aReqID);
  virtual void DoKrakenSubscriptionError(const std::string& aErrorMessage, const std::string& aPair,
                                         const std::string& aSubscription, std::int32_t aReqID);
  virtual void DoKrakenOrderStatus(const TzelWSKrakenOrderStatus& aStatus);
  virtual void DoKrakenBook(const std::string& aPair, const TzelKrakenBook& aBook);
  virtual void DoKrakenBookChecksumError(const std::string& aPair, std::uint32_t aExpected,
                                         std::uint32_t aComputed);

  void DoEvent(const std::string& aEvent, std::string_view aText) override;
  void DoChannelData(std::string_view aText) override;
  void FireConnect(TzelWSConnection* aConnection) override;
  void FireDisconnect(TzelWSConnection* aConnection, int aCode) override;

  /// Asks REST_API for a token (the reply text; empty when the call failed).
  virtual std::string RequestWebSocketsToken();

 private:
  void ApplyBookMessage(std::string_view aText);
  /// The reply's request id: "reqid", else "reqID", else 0.
  std::int32_t ReplyReqId() const;

  TzelWSKraken_Options FKraken;
  std::unique_ptr<TzelHTTP_API_Kraken_Rest> FREST_API;
  std::mutex FLock;  // guards FWebSocketsToken (leaf lock)
  std::string FWebSocketsToken;
  bool FFirstStatus = true;
  std::map<std::string, TzelKrakenBook> FBooks;  // event thread
  TzelKrakenBookMessage FBookMessage;            // event thread, reused
};

/// The published spot component.
class TzelWSAPI_Kraken : public TzelWS_API_Kraken {
 public:
  /// Detaches before anything of the object is torn down, so that no
  /// notification of the client's read thread meets a half-destroyed one.
  ~TzelWSAPI_Kraken() override { SetClient(nullptr); }
  std::string ClassName() const override { return "TzelWSAPI_Kraken"; }
};

// ---- Futures

class TzelWS_API_Kraken_Futures : public TzelWS_API_Kraken_Base {
 public:
  TzelWS_API_Kraken_Futures();
  ~TzelWS_API_Kraken_Futures() override;

  TzelWSKrakenFutures_Options& Kraken() noexcept { return FKraken; }
  const TzelWSKrakenFutures_Options& Kraken() const noexcept { return FKraken; }
  void SetKraken(const TzelWSKraken_Options_Base& aValue) { FKraken.Assign(aValue); }

  /// The Futures REST client, created on first use; each call copies
  /// ApiKey, ApiSecret, Demo and (when the flag differs) the log options.
  TzelHTTP_API_Kraken_Futures_Rest& REST_API();

  /// Milliseconds a held private subscription waits for the challenge
  /// (default 10000), on Clock's ticks.
  int ChallengeTimeout = 10000;

  // --- Events (Sender first). ---
  std::function<void(TzelWS_API_Kraken_Futures& Sender, const std::string& aVersion)> OnKrakenFuturesConnect;
  std::function<void(TzelWS_API_Kraken_Futures& Sender, const std::string& aFeed,
                     const std::string& aProductId)>
      OnKrakenFuturesSubscribed;
  std::function<void(TzelWS_API_Kraken_Futures& Sender, const std::string& aFeed,
                     const std::string& aProductId)>
      OnKrakenFuturesUnSubscribed;
  std::function<void(TzelWS_API_Kraken_Futures& Sender, const std::string& aError)> OnKrakenFuturesError;

  // --- Requests. ---
  void SubscribeTicker(const std::vector<std::string>& aProductIds);
  void UnSubscribeTicker(const std::vector<std::string>& aProductIds);
  void SubscribeTickerLite(const std::vector<std::string>& aProductIds);
  void UnSubscribeTickerLite(const std::vector<std::string>& aProductIds);
  void SubscribeTrade(const std::vector<std::string>& aProductIds);
  void UnSubscribeTrade(const std::vector<std::string>& aProductIds);
  void SubscribeBook(const std::vector<std::string>& aProductIds);
  void UnSubscribeBook(const std::vector<std::string>& aProductIds);
  void SubscribeHeartbeat();
  void UnSubscribeHeartbeat();
  void SubscribeOpenOrdersVerbose();
  void UnSubscribeOpenOrdersVerbose();
  void SubscribeOpenPositions();
  void UnSubscribeOpenPositions();
  void SubscribeAccountLog();
  void UnSubscribeAccountLog();
  void SubscribeFills();
  void UnSubscribeFills();
  void SubscribeOpenOrders();
  void UnSubscribeOpenOrders();
  void SubscribeAccountBalanceAndMargins();
  void UnSubscribeAccountBalanceAndMargins();
  void SubscribeNotifications();
  void UnSubscribeNotifications();

  /// Sends {"event":"challenge","api_key":...}.
  void SendChallengeRequest();
  /// The signature of the stored challenge; empty (and "Challenge is
  /// empty." reported) without one.
  std::string GetSignedChallenge();
  /// The challenge of this connection (empty when none).
  std::string Challenge() const;

  /// The endpoint by Kraken.Demo; the attached client is pinned to TLS 1.2.
  std::string GetURL() const override;

 protected:
  void OnHTTPAPIExceptionEvent(TzelHTTPAPI_client& Sender, const EzelException& E);
  virtual void DoPublicSubscription(const std::string& aEvent, const std::string& aFeed,
                                    const std::vector<std::string>& aProductIds);
  virtual void DoPrivateSubscription(const std::string& aEvent, const std::string& aFeed,
                                     const std::vector<std::string>& aProductIds);
  virtual void DoKrakenFuturesConnect(const std::string& aVersion);
  virtual void DoKrakenFuturesSubscribed(const std::string& aFeed, const std::string& aProductId);
  virtual void DoKrakenFuturesUnSubscribed(const std::string& aFeed, const std::string& aProductId);
  virtual void DoKrakenFuturesError(const std::string& aError);

  void DoEvent(const std::string& aEvent, std::string_view aText) override;
  void FireConnect(TzelWSConnection* aConnection) override;
  void FireDisconnect(TzelWSConnection* aConnection, int aCode) override;

  /// Ends the challenge time-out thread (waits for it); a most derived
  /// destructor calls it first, as it calls SetClient(nullptr).
  void StopWaiter() noexcept;

 private:
  struct THeld {
    std::string Event, Feed;
    std::vector<std::string> ProductIds;
  };
  // The signed request text for a challenge (reports an empty one).
  std::string PrivateText(const THeld& aRequest, const std::string& aChallenge);
  std::string SignChallenge(const std::string& aChallenge);
  void DropHeld();
  void WaiterLoop();
  void ChallengeTimedOut();

  TzelWSKrakenFutures_Options FKraken;
  std::unique_ptr<TzelHTTP_API_Kraken_Futures_Rest> FREST_API;

  // Shared with request methods and the time-out thread; FLock is a leaf.
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::string FChallenge;
  std::vector<THeld> FHeld;
  std::int64_t FHeldSince = 0;  // Clock->Ticks() when the first held request came
  bool FStopWaiter = false;
  std::thread FWaiter;
  // False once the component is being destroyed; a posted time-out report
  // holds it.
  std::shared_ptr<std::atomic<bool>> FAliveFlag = std::make_shared<std::atomic<bool>>(true);
};

/// The published Futures component.
class TzelWSAPI_Kraken_Futures : public TzelWS_API_Kraken_Futures {
 public:
  /// Detaches first, as TzelWSAPI_Kraken does.
  ~TzelWSAPI_Kraken_Futures() override {
    SetClient(nullptr);
    StopWaiter();
  }
  std::string ClassName() const override { return "TzelWSAPI_Kraken_Futures"; }
};

}  // namespace zel
