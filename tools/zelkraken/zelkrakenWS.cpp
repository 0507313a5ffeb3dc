// zelkraken's WebSocket subcommands, on the spot and Futures components.
//
//   zelkraken ticker|ohlc|trade|spread|book PAIR... [--interval MIN] [--depth N]
//   zelkraken own-trades | open-orders
//   zelkraken add-order --pair P --type buy|sell --ordertype T --volume V [--price X] ...
//   zelkraken cancel-order TXID
//   zelkraken futures ticker|ticker_lite|trade|book PRODUCT...
//   zelkraken futures
//   fills|open_orders|open_orders_verbose|open_positions|balances|account_log|notifications_auth
//
// Each takes --reqid N (spot) and -n N (or -C N): exit after N channel-data
// messages. Channel data and order replies go to standard output exactly as
// received, one per line; with -v each component event goes to standard
// error as "name param=value ...". book prints, at exit, one line per pair
// on standard error with the updates applied, checksums verified and
// mismatches. Exit 0 on a normal end (the count reached, or an interrupt);
// 1 with one line on standard error for a connection failure, a rejected
// subscription, a Kraken error reply; 2 for a bad argument.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/zelToolClient.h"
#include "zel/services/zelKrakenWS.h"
#include "zelkraken/zelkraken.h"

namespace zel::zelkraken {
namespace {

// One limit used for the connect, the wait for the connect event, an order's reply and the
// disconnect.
constexpr int kWaitMs = 15000;  // for the connection and the server's first message

// Set only by the signal handler and read by the waiting loops. It is atomic so the handler's
// store is seen by the main thread.
std::atomic<bool> GInterrupted{false};
// Only stores the flag and does not notify the condition variable. Waits therefore notice an
// interrupt at their next 100 ms poll.
extern "C" void OnInterrupt(int) { GInterrupted.store(true); }

/// A bad argument (exit status 2).
struct TUsageError {
  // The message Guarded prints before exit status 2.
  std::string Text;
};

// What a run waits for; set from the event thread, read by the main thread.
class TRunState {
 public:
  // Called from the component's connect event. It releases the wait in Connect.
  void Connected() {
    Set([this] { FConnected = true; });
  }
  /// Counts a channel-data message; its number (1 for the first).
  std::uint64_t Data() {
    // The increment and its read happen under the lock, so concurrent events get distinct numbers.
    // With -n 3 the fourth message gets 4 and is not printed.
    std::uint64_t n = 0;
    Set([&] { n = ++FData; });
    return n;
  }
  // Counts order replies with status ok. RunSpot waits until this reaches the number of requests
  // it sent.
  void Replied() {
    Set([this] { ++FReplies; });
  }
  // Keeps the first error only, so a later error event cannot overwrite the reason Finish prints.
  void Fail(std::string aText) {
    Set([&] {
      if (FError.empty()) FError = std::move(aText);
    });
  }
  // Records the close code, which Finish reports when no error came first.
  void Closed(int aCode) {
    Set([&] {
      FClosed = true;
      FCode = aCode;
    });
  }

  /// Waits until aDone holds, a failure or close came, or an interrupt; at
  /// most aTimeoutMs (0: no limit). True when aDone held.
  template <class TDone>
  bool Wait(TDone aDone, int aTimeoutMs) {
    // The deadline is computed even when aTimeoutMs is 0, but it is then never compared.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
      // The predicate runs first and under the lock, so a condition already met wins over a
      // failure that arrived with it.
      if (aDone()) return true;
      if (!FError.empty() || FClosed || GInterrupted.load()) return false;
      if (aTimeoutMs > 0 && std::chrono::steady_clock::now() >= end) return false;
      // Wakes on every Set and at least every 100 ms. The polling is how an interrupt, which does
      // not notify, and the timeout get noticed.
      FChanged.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  // Read under the lock by the Wait predicates (the caller holds it there).
  bool FConnected = false;
  // FData counts channel-data messages; FReplies counts order replies whose status was ok.
  std::uint64_t FData = 0, FReplies = 0;
  std::string FError;
  bool FClosed = false;
  int FCode = 0;

 private:
  // Every change goes through here. The lambda runs under the lock and the notify comes after the
  // lock is released, so Wait always reads a consistent state.
  template <class TChange>
  void Set(TChange aChange) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      aChange();
    }
    FChanged.notify_all();
  }
  std::mutex FLock;
  std::condition_variable FChanged;
};

// The options a WebSocket subcommand takes after its name.
struct TFeedArgs {
  // The non-option words in order: the pairs, a feed and its products, or a TXID.
  std::vector<std::string> Words;
  // Passed to every subscribe and order call. It is 0 when --reqid is absent.
  std::int32_t ReqId = 0;
  std::uint64_t Count = 0;  // 0: until interrupted
  // Kept as text here and checked later by IntervalOf and DepthOf.
  std::string Interval, Depth;
  TzelWSKrakenOrder Order;
  // Record whether --pair and --volume appeared, because add-order requires both.
  bool HasPair = false, HasVolume = false;
};

// Converts an add-order amount. A text that FromText rejects becomes a usage error naming the
// option, e.g. "--price2: ...".
TzelWSKrakenAmount Amount(const std::string& aName, const std::string& aText) {
  auto value = TzelWSKrakenAmount::FromText(aText);
  if (!value) throw TUsageError{"--" + aName + ": not a decimal with at most four places: " + aText};
  return *value;
}

TzelWSKrakenOrderType OrderType(const std::string& aText) {
  // Tries each value from kotMarket through kotStopLossAndLimit inclusive, comparing texts
  // exactly. This relies on those values being contiguous.
  for (int i = kotMarket; i <= kotStopLossAndLimit; ++i) {
    const auto type = static_cast<TzelWSKrakenOrderType>(i);
    if (aText == KrakenWSOrderTypeText(type)) return type;
  }
  throw TUsageError{"--ordertype: unknown order type " + aText};
}

// Reads the arguments after the subcommand's name, and options may come between the words. aOrder
// is true only for add-order. Order options given to any other subcommand fall through to "unknown
// option".
TFeedArgs ParseFeedArgs(const std::vector<std::string>& aArgs, bool aOrder) {
  TFeedArgs out;
  tools::TArgReader reader(aArgs);
  auto value = [&](std::string& aOut) {
    if (!reader.Value(aOut)) throw TUsageError{reader.Error()};
  };
  while (reader.Next()) {
    if (!reader.IsOption()) {
      out.Words.push_back(reader.Arg());
      continue;
    }
    const std::string& name = reader.Arg();
    std::string text;
    if (name == "--reqid") {
      std::uint64_t n = 0;
      // The limit 2147483647 keeps the cast to int32 in range.
      if (!reader.Number(2147483647, n)) throw TUsageError{reader.Error()};
      out.ReqId = static_cast<std::int32_t>(n);
    } else if (name == "-n" || name == "-C" || name == "--count") {
      // Three spellings of the same count; 0, the default, means no limit.
      if (!reader.Number(UINT64_MAX, out.Count)) throw TUsageError{reader.Error()};
    } else if (name == "--interval") {
      value(out.Interval);
    } else if (name == "--depth") {
      value(out.Depth);
    } else if (aOrder && name == "--pair") {
      value(out.Order.Pair);
      out.HasPair = true;
    } else if (aOrder && name == "--type") {
      value(text);
      // Accepts only lowercase buy or sell.
      if (text == "buy") {
        out.Order.Type = TzelWSKrakenOrderSide::kosBuy;
      } else if (text == "sell") {
        out.Order.Type = TzelWSKrakenOrderSide::kosSell;
      } else {
        throw TUsageError{"--type: buy or sell, not " + text};
      }
    } else if (aOrder && name == "--ordertype") {
      value(text);
      out.Order.OrderType = OrderType(text);
    } else if (aOrder && name == "--close-ordertype") {
      value(text);
      out.Order.Close_OrderType = OrderType(text);
    } else if (aOrder && (name == "--price" || name == "--price2" || name == "--volume" ||
                          name == "--close-price" || name == "--close-price2")) {
      value(text);
      // substr(2) drops the leading "--", and Amount puts it back, so the message reads
      // "--close-price: ..." rather than "----close-price".
      const TzelWSKrakenAmount amount = Amount(name.substr(2), text);
      if (name == "--price") out.Order.Price = amount;
      if (name == "--price2") out.Order.Price2 = amount;
      if (name == "--close-price") out.Order.Close_Price = amount;
      if (name == "--close-price2") out.Order.Close_Price2 = amount;
      if (name == "--volume") {
        out.Order.Volume = amount;
        out.HasVolume = true;
      }
    } else if (aOrder && name == "--leverage") {
      value(out.Order.Leverage);
    } else if (aOrder && name == "--oflags") {
      value(out.Order.OFlags);
    } else if (aOrder && name == "--starttm") {
      value(out.Order.StartTm);
    } else if (aOrder && name == "--expiretm") {
      value(out.Order.ExpireTm);
    } else if (aOrder && name == "--userref") {
      value(out.Order.UserRef);
    } else if (aOrder && name == "--trading-agreement") {
      value(out.Order.TradingAgreement);
    } else if (aOrder && name == "--validate") {
      // --validate takes no value; a false return from Flag carries the reader's error.
      if (!reader.Flag()) throw TUsageError{reader.Error()};
      out.Order.Validate = true;
    } else {
      throw TUsageError{"unknown option " + name};
    }
  }
  return out;
}

// Maps --interval minutes to the enumeration. An absent option gives one minute. Example:
// "--interval 60" gives kin60min, while "--interval 2" is a usage error.
TzelWSKrakenInterval IntervalOf(const std::string& aText) {
  static const std::pair<const char*, TzelWSKrakenInterval> kAll[] = {
      {"1", kin1min},       {"5", kin5min},         {"15", kin15min},
      {"30", kin30min},     {"60", kin60min},       {"240", kin240min},
      {"1440", kin1440min}, {"10080", kin10080min}, {"21600", kin21600min}};
  if (aText.empty()) return kin1min;
  for (const auto& [text, value] : kAll)
    if (aText == text) return value;
  throw TUsageError{"--interval: one of 1, 5, 15, 30, 60, 240, 1440, 10080, 21600, not " + aText};
}

// Works like IntervalOf: an absent --depth gives kde10, and only the five listed counts are
// accepted.
TzelWSKrakenDepth DepthOf(const std::string& aText) {
  static const std::pair<const char*, TzelWSKrakenDepth> kAll[] = {
      {"10", kde10}, {"25", kde25}, {"100", kde100}, {"500", kde500}, {"1000", kde1000}};
  if (aText.empty()) return kde10;
  for (const auto& [text, value] : kAll)
    if (aText == text) return value;
  throw TUsageError{"--depth: one of 10, 25, 100, 500, 1000, not " + aText};
}

// The client with the shared options; the component's endpoint is applied
// when it is attached, then the TLS checks that depend on it.
void Prepare(const TKrakenOptions& aOptions, TzelWebSocketClient& aClient, TzelWSAPI_client& aComponent,
             TRunState& aState) {
  // The client's handshake hook keeps a reference to these options: they
  // live as long as the run. The endpoint is the component's.
  const tools::TConnectionOptions& connection = aOptions.Connection;
  // The shared connection options are applied before the component is attached. The CA file and
  // the --insecure switch are set after the attach.
  tools::ApplyConnectionOptions(connection, aClient);
  aComponent.SetClient(&aClient);
  aClient.TLSOptions.RootCertFile = connection.CACert;
  aClient.TLSOptions.VerifyCertificate = !connection.Insecure;
  // Heartbeats are turned on only for a positive ping value; otherwise the client's setting is
  // kept.
  if (connection.PingSeconds > 0) {
    aClient.HeartBeat.Interval = connection.PingSeconds;
    aClient.HeartBeat.Enabled = true;
  }
  // The handlers capture aState by reference. RunSpot and RunFutures declare the state before the
  // client and the component, so it is destroyed after them.
  aComponent.OnError = [&aState](TzelWSConnection*, const std::string& aText) { aState.Fail(aText); };
  aComponent.OnException = [&aState](TzelWSConnection*, const std::exception& E) { aState.Fail(E.what()); };
  aComponent.OnDisconnect = [&aState](TzelWSConnection*, int aCode) { aState.Closed(aCode); };
}

// Connects and waits for the component's connect event.
void Connect(TzelWebSocketClient& aClient, TRunState& aState, const std::string& aURL) {
  // A connect failure becomes the run's error, so Finish reports "could not connect to" with the
  // URL.
  if (!aClient.Connect(kWaitMs)) {
    aState.Fail("could not connect to " + aURL);
    return;
  }
  // The result is not returned; the caller re-checks FConnected itself.
  aState.Wait([&] { return aState.FConnected; }, kWaitMs);
}

// The end of a run: the exit status and its error line.
int Finish(TzelWebSocketClient& aClient, TRunState& aState, bool aDone) {
  // Disconnects first and reads the state afterwards. The predicate returns true at once, so this
  // Wait only serves to copy the fields under the lock.
  aClient.Disconnect(kWaitMs);
  std::string error;
  bool closed = false;
  int code = 0;
  aState.Wait(
      [&] {
        error = aState.FError;
        closed = aState.FClosed;
        code = aState.FCode;
        return true;
      },
      0);
  // Order of outcomes: reaching the count, getting the order reply or an interrupt is success,
  // even if the disconnect then records a close. Otherwise the first error, then an unexpected
  // close with its code, then silence.
  if (aDone || GInterrupted.load()) return kExitOK;
  if (!error.empty()) {
    tools::ErrorLine(error);
    return kExitFailure;
  }
  if (closed) {
    tools::ErrorLine("the server closed the connection (code " + std::to_string(code) + ")");
    return kExitFailure;
  }
  tools::ErrorLine("no reply from the server");
  return kExitFailure;
}

// Runs one spot subcommand. It checks the arguments, loads credentials, wires the component's
// events to the run state and standard output, connects, sends one subscription or order request
// and waits. Every usage problem is thrown as TUsageError before any connection is made.
int RunSpot(const std::string& aCommand, const TKrakenOptions& aOptions,
            const std::vector<std::string>& aArgs) {
  const bool order = aCommand == "add-order";
  const TFeedArgs args = ParseFeedArgs(aArgs, order);
  const bool publicFeed = aCommand == "ticker" || aCommand == "ohlc" || aCommand == "trade" ||
                          aCommand == "spread" || aCommand == "book";
  // Feeds need at least one pair. The other subcommands take no words, except cancel-order, which
  // takes exactly one.
  if (publicFeed && args.Words.empty()) throw TUsageError{aCommand + ": give at least one pair"};
  if (!publicFeed && aCommand != "cancel-order" && !args.Words.empty())
    throw TUsageError{aCommand + ": unexpected argument " + args.Words.front()};
  if (aCommand == "cancel-order" && args.Words.size() != 1) throw TUsageError{"cancel-order: give one TXID"};
  // Type and order type are compared with their none values to detect a missing option; pair and
  // volume use the flags.
  if (order && (!args.HasPair || !args.HasVolume || args.Order.Type == TzelWSKrakenOrderSide::kosNone ||
                args.Order.OrderType == kotNone))
    throw TUsageError{"add-order: --pair, --type, --ordertype and --volume are required"};
  // Parsed for every subcommand, so a bad --interval or --depth is rejected even where it is not
  // used.
  const TzelWSKrakenInterval interval = IntervalOf(args.Interval);
  const TzelWSKrakenDepth depth = DepthOf(args.Depth);

  TCredentials credentials;
  std::string error;
  // Credentials are read even for public feeds, so an unusable key file stops those too.
  if (!LoadCredentials(aOptions, credentials, error)) throw TUsageError{error};
  const bool needsKey = !publicFeed;
  // Only the key is required here.
  if (needsKey && credentials.Key.empty())
    throw TUsageError{aCommand + " needs an API key (--key-file, or ZEL_KRAKEN_KEY and ZEL_KRAKEN_SECRET)"};

  const bool verbose = aOptions.Connection.Verbose;
  TRunState state;
  TzelWebSocketClient client;
  TzelWSAPI_Kraken spot;
  // Public feeds connect without credentials.
  if (needsKey) {
    spot.Kraken().ApiKey = credentials.Key;
    spot.Kraken().ApiSecret = credentials.Secret;
  }
  if (!aOptions.WsURL.empty()) spot.Kraken().URL = aOptions.WsURL;
  if (!aOptions.WsAuthURL.empty()) spot.Kraken().AuthURL = aOptions.WsAuthURL;
  // Book keeping runs only for book, whose statistics are printed at the end.
  spot.BookKeeping = aCommand == "book";
  // The component's REST client gets the same connection options and credentials. Its failures
  // arrive through OnKrakenHTTPException as a token request failure.
  ApplyRestOptions(aOptions, credentials, spot.REST_API());

  spot.OnKrakenConnect = [&](TzelWS_API_Kraken&, const std::string& aId, const std::string& aStatus,
                             const std::string& aVersion) {
    tools::VerboseLine(verbose,
                       "connect connectionID=" + aId + " status=" + aStatus + " version=" + aVersion);
    // Marks the run as connected after logging, which releases Connect's wait.
    state.Connected();
  };
  spot.OnKrakenSystemStatus = [&](TzelWS_API_Kraken&, const std::string& aId, const std::string& aStatus,
                                  const std::string& aVersion) {
    tools::VerboseLine(verbose,
                       "systemStatus connectionID=" + aId + " status=" + aStatus + " version=" + aVersion);
  };
  spot.OnKrakenSubscribed = [&](TzelWS_API_Kraken&, std::int32_t aChannel, const std::string& aPair,
                                const std::string& aSubscription, const std::string& aName,
                                std::int32_t aReqId) {
    tools::VerboseLine(verbose, "subscribed channelID=" + std::to_string(aChannel) + " pair=" + aPair +
                                    " subscription=" + aSubscription + " channelName=" + aName +
                                    " reqid=" + std::to_string(aReqId));
  };
  spot.OnKrakenUnSubscribed = [&](TzelWS_API_Kraken&, std::int32_t aChannel, const std::string& aPair,
                                  const std::string& aSubscription, std::int32_t aReqId) {
    tools::VerboseLine(verbose, "unsubscribed channelID=" + std::to_string(aChannel) + " pair=" + aPair +
                                    " subscription=" + aSubscription + " reqid=" + std::to_string(aReqId));
  };
  spot.OnKrakenSubscriptionError = [&](TzelWS_API_Kraken&, const std::string& aError,
                                       const std::string& aPair, const std::string& aSubscription,
                                       std::int32_t aReqId) {
    tools::VerboseLine(verbose, "subscriptionError errorMessage=" + aError + " pair=" + aPair +
                                    " subscription=" + aSubscription + " reqid=" + std::to_string(aReqId));
    state.Fail("subscription rejected: " + aError);
  };
  spot.OnKrakenOrderStatus = [&](TzelWS_API_Kraken&, const TzelWSKrakenOrderStatus& s) {
    tools::VerboseLine(verbose, s.Event + " status=" + s.Status + " txid=" + s.TxId + " descr=" + s.Descr +
                                    " errorMessage=" + s.ErrorMessage + " reqid=" + std::to_string(s.ReqID));
    // Every order reply goes to standard output, whether it succeeded or not.
    tools::OutputLine(s.Message);
    if (s.Status == "ok") {
      state.Replied();
    } else {
      // A rejected reply without an errorMessage fails the run with the whole message text.
      state.Fail(s.ErrorMessage.empty() ? "Kraken answered " + std::string(s.Message) : s.ErrorMessage);
    }
  };
  // Every message is counted, even past the count, so the printed lines stop at exactly N.
  spot.OnKrakenData = [&](TzelWS_API_Kraken_Base&, std::string_view aData) {
    // Messages that arrive while the run ends after its count are not shown.
    if (const std::uint64_t n = state.Data(); args.Count == 0 || n <= args.Count) tools::OutputLine(aData);
  };
  spot.OnKrakenBookChecksumError = [&](TzelWS_API_Kraken&, const std::string& aPair, std::uint32_t aExpected,
                                       std::uint32_t aComputed) {
    tools::VerboseLine(verbose, "bookChecksumError pair=" + aPair + " expected=" + std::to_string(aExpected) +
                                    " computed=" + std::to_string(aComputed));
  };
  spot.OnKrakenHTTPException = [&](TzelWS_API_Kraken_Base&, const EzelException& E) {
    state.Fail(std::string("token request failed: ") + E.what());
  };
  // Prepare sets the error, exception and disconnect handlers, which together with the handlers
  // above feed the run state.
  Prepare(aOptions, client, spot, state);
  const std::string url = spot.GetURL();
  Connect(client, state, url);
  // Re-checks the outcome of Connect. It is true at once when the connect event came; otherwise it
  // is false after at most one 100 ms poll, and Finish explains why.
  if (!state.Wait([&] { return state.FConnected; }, 1)) return Finish(client, state, false);

  // A private subcommand stops with an error when the component holds no WebSocket token after
  // connecting.
  if (needsKey && spot.GetWSToken().empty()) {
    state.Fail("no WebSocket token");
    return Finish(client, state, false);
  }
  std::uint64_t replies = 0;
  const auto& pairs = args.Words;
  // aCommand matches at most one of these requests.
  if (aCommand == "ticker") spot.SubscribeTicker(pairs, args.ReqId);
  if (aCommand == "ohlc") spot.SubscribeOHLC(pairs, interval, args.ReqId);
  if (aCommand == "trade") spot.SubscribeTrade(pairs, args.ReqId);
  if (aCommand == "spread") spot.SubscribeSpread(pairs, args.ReqId);
  if (aCommand == "book") spot.SubscribeBook(pairs, depth, args.ReqId);
  if (aCommand == "own-trades") spot.SubscribeOwnTrades(args.ReqId);
  if (aCommand == "open-orders") spot.SubscribeOpenOrders(args.ReqId);
  if (order) {
    spot.AddOrder(args.Order, args.ReqId);
    // add-order and cancel-order each expect exactly one order reply.
    replies = 1;
  }
  if (aCommand == "cancel-order") {
    spot.CancelOrder(args.Words.front(), args.ReqId);
    replies = 1;
  }
  bool done;
  if (replies > 0) {
    // Order requests wait up to kWaitMs for their reply. Feeds wait without a time limit for the
    // count. With a count of 0 the predicate never holds, so only an interrupt, an error or a
    // close ends the wait.
    done = state.Wait([&] { return state.FReplies >= replies; }, kWaitMs);
  } else {
    done = state.Wait([&] { return args.Count > 0 && state.FData >= args.Count; }, 0);
  }
  const int status = Finish(client, state, done);
  // Printed whether or not -v was given.
  for (const auto& [pair, book] : spot.Books()) {
    tools::VerboseLine(true, "book " + pair + ": updates " + std::to_string(book.UpdatesApplied()) +
                                 ", checksums verified " + std::to_string(book.ChecksumsVerified()) +
                                 ", mismatches " + std::to_string(book.Mismatches()));
  }
  return status;
}

// The Futures counterpart of RunSpot. The first word is the feed and the rest are products. The
// run waits only for the data count, since no order replies exist here.
int RunFutures(const TKrakenOptions& aOptions, const std::vector<std::string>& aArgs) {
  TFeedArgs args = ParseFeedArgs(aArgs, false);
  if (args.Words.empty()) throw TUsageError{"futures: give a feed"};
  const std::string feed = args.Words.front();
  std::vector<std::string> products(args.Words.begin() + 1, args.Words.end());
  const bool publicFeed = feed == "ticker" || feed == "ticker_lite" || feed == "trade" || feed == "book";
  const bool privateFeed = feed == "fills" || feed == "open_orders" || feed == "open_orders_verbose" ||
                           feed == "open_positions" || feed == "balances" || feed == "account_log" ||
                           feed == "notifications_auth";
  // The feed must be one of the public or private names above. Public feeds need products and
  // private feeds take none.
  if (!publicFeed && !privateFeed) throw TUsageError{"futures: unknown feed " + feed};
  if (publicFeed && products.empty()) throw TUsageError{"futures " + feed + ": give at least one product"};
  if (privateFeed && !products.empty()) throw TUsageError{"futures " + feed + ": takes no products"};

  TCredentials credentials;
  std::string error;
  // As with spot, credentials are read even for public feeds, and a private feed requires the key.
  if (!LoadCredentials(aOptions, credentials, error)) throw TUsageError{error};
  if (privateFeed && credentials.Key.empty())
    throw TUsageError{"futures " + feed +
                      " needs an API key (--key-file, or ZEL_KRAKEN_KEY and ZEL_KRAKEN_SECRET)"};

  const bool verbose = aOptions.Connection.Verbose;
  TRunState state;
  TzelWebSocketClient client;
  TzelWSAPI_Kraken_Futures futures;
  if (privateFeed) {
    futures.Kraken().ApiKey = credentials.Key;
    futures.Kraken().ApiSecret = credentials.Secret;
  }
  // --demo is always copied. One --futures-ws-url replaces both the live and the demo URL.
  futures.Kraken().Demo = aOptions.Demo;
  if (!aOptions.FuturesWsURL.empty()) {
    futures.Kraken().URL = aOptions.FuturesWsURL;
    futures.Kraken().DemoURL = aOptions.FuturesWsURL;
  }
  futures.OnKrakenFuturesConnect = [&](TzelWS_API_Kraken_Futures&, const std::string& aVersion) {
    tools::VerboseLine(verbose, "connect version=" + aVersion);
    state.Connected();
  };
  futures.OnKrakenFuturesSubscribed = [&](TzelWS_API_Kraken_Futures&, const std::string& aFeed,
                                          const std::string& aProduct) {
    tools::VerboseLine(verbose, "subscribed feed=" + aFeed + " productId=" + aProduct);
  };
  futures.OnKrakenFuturesUnSubscribed = [&](TzelWS_API_Kraken_Futures&, const std::string& aFeed,
                                            const std::string& aProduct) {
    tools::VerboseLine(verbose, "unsubscribed feed=" + aFeed + " productId=" + aProduct);
  };
  futures.OnKrakenFuturesError = [&](TzelWS_API_Kraken_Futures&, const std::string& aError) {
    tools::VerboseLine(verbose, "error error=" + aError);
    // An error event with empty text still fails the run, with a fixed message.
    state.Fail(aError.empty() ? "Kraken answered an error" : aError);
  };
  futures.OnKrakenData = [&](TzelWS_API_Kraken_Base&, std::string_view aData) {
    if (const std::uint64_t n = state.Data(); args.Count == 0 || n <= args.Count) tools::OutputLine(aData);
  };
  Prepare(aOptions, client, futures, state);
  const std::string url = futures.GetURL();
  Connect(client, state, url);
  // Works like the spot re-check: a missing connect event ends the run through Finish.
  if (!state.Wait([&] { return state.FConnected; }, 1)) return Finish(client, state, false);

  if (feed == "ticker") futures.SubscribeTicker(products);
  if (feed == "ticker_lite") futures.SubscribeTickerLite(products);
  if (feed == "trade") futures.SubscribeTrade(products);
  if (feed == "book") futures.SubscribeBook(products);
  if (feed == "fills") futures.SubscribeFills();
  if (feed == "open_orders") futures.SubscribeOpenOrders();
  if (feed == "open_orders_verbose") futures.SubscribeOpenOrdersVerbose();
  if (feed == "open_positions") futures.SubscribeOpenPositions();
  if (feed == "balances") futures.SubscribeAccountBalanceAndMargins();
  if (feed == "account_log") futures.SubscribeAccountLog();
  if (feed == "notifications_auth") futures.SubscribeNotifications();
  // No limit: with no count, only an interrupt, an error or a close ends the run.
  const bool done = state.Wait([&] { return args.Count > 0 && state.FData >= args.Count; }, 0);
  return Finish(client, state, done);
}

// Installs the interrupt handlers and then runs. Only TUsageError is turned into exit status 2
// here; other exceptions leave this function.
int Guarded(const std::function<int()>& aRun) {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  try {
    return aRun();
  } catch (const TUsageError& e) {
    tools::ErrorLine(e.Text);
    return kExitUsage;
  }
}

// Builds a command whose runner passes its own name to RunSpot, so one RunSpot serves every spot
// subcommand. aName is captured by value because the command outlives this call.
TCommand SpotCommand(const std::string& aName, const std::string& aUsage) {
  return {aName,
          [aName](const TKrakenOptions& aOptions, const std::vector<std::string>& aArgs) {
            return Guarded([&] { return RunSpot(aName, aOptions, aArgs); });
          },
          aUsage};
}

// Each registration adds a spot subcommand and its usage line during static initialisation.
const TRegisterCommand kTicker(SpotCommand("ticker",
                                           "  ticker PAIR... [--reqid N] [-n N]   spot ticker feed\n"));
const TRegisterCommand kOHLC(SpotCommand("ohlc", "  ohlc PAIR... [--interval MIN]        spot OHLC feed\n"));
const TRegisterCommand kTrade(SpotCommand("trade",
                                          "  trade PAIR...                        spot trade feed\n"));
const TRegisterCommand kSpread(SpotCommand("spread",
                                           "  spread PAIR...                       spot spread feed\n"));
const TRegisterCommand kBook(SpotCommand(
    "book",
    "  book PAIR... [--depth N]             spot order book, kept and checked (statistics at exit)\n"));
const TRegisterCommand kOwnTrades(
    SpotCommand("own-trades", "  own-trades                           private trades feed\n"));
const TRegisterCommand kOpenOrders(
    SpotCommand("open-orders", "  open-orders                          private open orders feed\n"));
const TRegisterCommand kAddOrder(
    SpotCommand("add-order",
                "  add-order --pair P --type buy|sell --ordertype T --volume V [--price X] [--price2 X]\n"
                "            [--leverage L] [--oflags F] [--userref R] [--validate]   place an order\n"));
const TRegisterCommand kCancelOrder(SpotCommand("cancel-order",
                                                "  cancel-order TXID                    cancel an order\n"));
// The Futures command takes the feed as its first word and passes everything to RunFutures.
const TRegisterCommand kFutures(TCommand{
    "futures",
    [](const TKrakenOptions& aOptions, const std::vector<std::string>& aArgs) {
      return Guarded([&] { return RunFutures(aOptions, aArgs); });
    },
    "  futures ticker|ticker_lite|trade|book PRODUCT... [-n N]   Futures public feeds\n"
    "  futures fills|open_orders|open_orders_verbose|open_positions|balances|account_log|notifications_auth\n"
    "                                       Futures private feeds (challenge signed)\n"});

}  // namespace
}  // namespace zel::zelkraken
