/*
 * Runs a client-side STOMP session over a WebSocket connection. On connect it makes a fresh
 * TzelSTOMP for the session, sends CONNECT and enters ssConnectSent. Incoming text messages are
 * split into frames by TzelSTOMPReader, dispatched through that session object and routed to the
 * DoSTOMP* virtuals; a CONNECTED moves the state to ssConnected and starts the heart-beat timer.
 * Outgoing frames are built on the session object by WriteBuilt and written by WriteFrame, which
 * records each send for the heart-beat monitor. FLock guards the connection, session, state,
 * monitor and timer, while the broker subclass keeps subscriptions under its own lock and can
 * acknowledge MESSAGE frames automatically.
 */
#include "zel/protocols/zelSTOMPClient.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <exception>
#include <utility>

#include "zel/base/zelStrings.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {

namespace {

constexpr const char* kHeartBeatLost = "STOMP broker heart-beat lost.";

// Lists the enabled versions as WebSocket subprotocol names, newest first. With all three on it
// gives "v12.stomp,v11.stomp,v10.stomp"; with none it gives an empty string.
std::string SubProtocols(const TzelWSSTOMPVersion_Options& aVersions) {
  std::string out;
  for (auto [on, name] : {std::pair{aVersions.V1_2, "v12.stomp"},
                          {aVersions.V1_1, "v11.stomp"},
                          {aVersions.V1_0, "v10.stomp"}}) {
    if (!on) continue;
    if (!out.empty()) out.push_back(',');
    out.append(name);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// TzelWSProtocol_STOMP_Client_Base

TzelWSProtocol_STOMP_Client_Base::TzelWSProtocol_STOMP_Client_Base(
    const TzelWSSTOMPVersion_Options& aVersions)
    : Versions(aVersions),
      FGuid(NewGUIDText()),
      FSubProtocols(SubProtocols(aVersions)),
      FOwn(std::make_shared<TzelSTOMP>()) {}

// BeginDestroy comes first, so a tick starting now returns at its Destroying check. The timer is
// taken out under FLock and freed outside it, because freeing may wait for a running tick that
// itself takes FLock.
TzelWSProtocol_STOMP_Client_Base::~TzelWSProtocol_STOMP_Client_Base() {
  BeginDestroy();
  std::unique_ptr<TzelTimer> timer;
  {
    std::lock_guard<std::mutex> g(FLock);
    timer = std::move(FHeartBeatTimer);
  }
  FreeTimer(timer, true);
}

TzelSTOMPSessionState TzelWSProtocol_STOMP_Client_Base::State() const {
  std::lock_guard<std::mutex> g(FLock);
  return FState;
}

TzelWSConnectionPtr TzelWSProtocol_STOMP_Client_Base::Connection() const {
  std::lock_guard<std::mutex> g(FLock);
  return FConnection;
}

std::shared_ptr<TzelSTOMP> TzelWSProtocol_STOMP_Client_Base::SessionFrames() const {
  std::lock_guard<std::mutex> g(FLock);
  // Before the first connect, or after a disconnect resets FSession, frames come from FOwn.
  return FSession ? FSession : FOwn;
}

std::string TzelWSProtocol_STOMP_Client_Base::NegotiatedVersion() const {
  return SessionFrames()->NegotiatedVersion();
}

TzelSTOMPHeartBeatPlan TzelWSProtocol_STOMP_Client_Base::HeartBeatPlan() const {
  std::lock_guard<std::mutex> g(FLock);
  return FMonitor.Plan();
}

// Looks for a clock in order: this component's Clock, then the owning WebSocket client's Clock,
// then the system clock.
IzelClock& TzelWSProtocol_STOMP_Client_Base::HeartBeatClock() const noexcept {
  if (Clock) return *Clock;
  if (auto* client = dynamic_cast<TzelWSClient*>(Client()); client && client->Clock) return *client->Clock;
  return zelSystemClock();
}

// --- Writing ---

void TzelWSProtocol_STOMP_Client_Base::WriteFrame(std::string_view aText) {
  // The connection is copied under the lock, so the write still goes to it even if a disconnect
  // resets FConnection meanwhile. With no connection the frame is dropped without a report.
  const TzelWSConnectionPtr conn = Connection();
  if (!conn) return;
  try {
    if (Broker)
      Broker->WriteWrapped(*conn, aText);
    else
      conn->WriteData(aText);
  } catch (...) {
    // A failed write is reported and is not counted as a beat.
    ReportError(conn, ExceptionText(std::current_exception()));
    return;
  }
  // Every frame sent is a beat: the next EOL is due an interval after it.
  const std::int64_t now = HeartBeatClock().Ticks();
  std::lock_guard<std::mutex> g(FLock);
  FMonitor.Sent(now);
}

void TzelWSProtocol_STOMP_Client_Base::WriteBuilt(const std::function<std::string(TzelSTOMP&)>& aBuild) {
  // Checked before building, so while unconnected nothing is built and no build error is reported.
  if (!Connection()) return;
  std::string text;
  try {
    text = aBuild(*SessionFrames());
  } catch (const std::exception& e) {
    // The caller's text cannot be framed safely: nothing is sent and the
    // session goes on.
    ReportError(nullptr, e.what());
    return;
  }
  WriteFrame(text);
}

void TzelWSProtocol_STOMP_Client_Base::ACK(std::string_view aId, std::string_view aTransaction,
                                           std::string_view aSubscription) {
  // The lambda captures the views by reference; WriteBuilt runs it at once, before those arguments
  // go out of scope.
  WriteBuilt([&](TzelSTOMP& s) { return s.ACK(aId, aTransaction, aSubscription); });
}

void TzelWSProtocol_STOMP_Client_Base::NACK(std::string_view aId, std::string_view aTransaction,
                                            std::string_view aSubscription) {
  WriteBuilt([&](TzelSTOMP& s) { return s.NACK(aId, aTransaction, aSubscription); });
}

void TzelWSProtocol_STOMP_Client_Base::BeginTransaction(std::string_view aTransaction) {
  WriteBuilt([&](TzelSTOMP& s) { return s.BeginTransaction(aTransaction); });
}

void TzelWSProtocol_STOMP_Client_Base::CommitTransaction(std::string_view aTransaction) {
  WriteBuilt([&](TzelSTOMP& s) { return s.CommitTransaction(aTransaction); });
}

void TzelWSProtocol_STOMP_Client_Base::AbortTransaction(std::string_view aTransaction) {
  WriteBuilt([&](TzelSTOMP& s) { return s.AbortTransaction(aTransaction); });
}

void TzelWSProtocol_STOMP_Client_Base::Disconnect(bool aGraceful) {
  // Only writes the DISCONNECT frame, with a random receipt when graceful; the connection itself
  // is not closed here.
  WriteBuilt([&](TzelSTOMP& s) { return s.Disconnect(aGraceful); });
}

void TzelWSProtocol_STOMP_Client_Base::Send(std::string_view aDestination, std::string_view aText,
                                            std::string_view aContentType, std::string_view aTransaction,
                                            const std::vector<std::string>& aCustomHeaders) {
  WriteBuilt(
      [&](TzelSTOMP& s) { return s.Send(aDestination, aText, aContentType, aTransaction, aCustomHeaders); });
}

void TzelWSProtocol_STOMP_Client_Base::Subscribe(std::string_view aId, std::string_view aDestination,
                                                 TzelSTOMPACK aACK,
                                                 const std::vector<std::string>& aCustomHeaders) {
  WriteBuilt([&](TzelSTOMP& s) { return s.Subscribe(aId, aDestination, aACK, aCustomHeaders); });
}

void TzelWSProtocol_STOMP_Client_Base::UnSubscribe(std::string_view aId,
                                                   const std::vector<std::string>& aCustomHeaders) {
  WriteBuilt([&](TzelSTOMP& s) { return s.UnSubscribe(aId, aCustomHeaders); });
}

// --- Heart-beat ---

void TzelWSProtocol_STOMP_Client_Base::StartHeartBeat(const TzelSTOMPFrame& aConnected) {
  // With heart-beat disabled it offers 0,0, which is still negotiated against the broker's
  // heart-beat header.
  const bool on = HeartBeat.Enabled;
  const TzelSTOMPHeartBeatPlan plan = zelSTOMPNegotiateHeartBeat(
      on ? HeartBeat.Outgoing : 0, on ? HeartBeat.Incoming : 0, aConnected.Header("heart-beat"));
  IzelClock& clock = HeartBeatClock();
  std::int64_t every = 0;
  {
    std::lock_guard<std::mutex> g(FLock);
    // The monitor restarts from now. CheckEvery gives the timer period, and a period of 0 or less
    // starts no timer.
    FMonitor.Start(plan, clock.Ticks());
    every = FMonitor.CheckEvery();
  }
  std::unique_ptr<TzelTimer> timer;
  if (every > 0) {
    timer = std::make_unique<TzelTimer>();
    // Clamped to INT_MAX because SetInterval takes an int.
    timer->SetInterval(static_cast<int>(std::min<std::int64_t>(every, INT_MAX)));
    timer->Clock = &clock;
    // The beat must go out even while the program's main thread is busy.
    timer->NotifyEvents = neNoSync;
    timer->OnTimer = [this](TzelTimer&) { HeartBeatTick(); };
    timer->SetEnabled(true);
  }
  {
    std::lock_guard<std::mutex> g(FLock);
    // The swap puts the new timer (or none) in place under the lock and hands the old one out, to
    // be freed after the lock is released.
    std::swap(timer, FHeartBeatTimer);
  }
  FreeTimer(timer, true);
}

void TzelWSProtocol_STOMP_Client_Base::StopHeartBeat() noexcept {
  std::unique_ptr<TzelTimer> timer;
  {
    std::lock_guard<std::mutex> g(FLock);
    timer = std::move(FHeartBeatTimer);
    // An empty plan replaces the negotiated one; FireConnect resets the monitor the same way
    // before each CONNECT.
    FMonitor.Start({}, 0);
  }
  // Waits for a beat in progress (its handler uses this component, which
  // may be destroyed next); on the timer's own thread it cannot and need not.
  FreeTimer(timer, true);
}

void TzelWSProtocol_STOMP_Client_Base::HeartBeatTick() {
  // A tick can fire during destruction or after the session has left ssConnected; both cases
  // return without touching the connection.
  if (Destroying()) return;
  TzelWSConnectionPtr conn;
  TzelSTOMPBeat beat = sbNone;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FState != ssConnected || !FConnection) return;
    conn = FConnection;
    // Check decides under the lock whether a beat is due (sbSend) or the broker has been silent
    // too long (sbLost). The write or report happens after unlocking, because WriteFrame takes
    // FLock itself.
    beat = FMonitor.Check(HeartBeatClock().Ticks());
  }
  if (beat == sbSend)
    WriteFrame(TzelSTOMP::Ping());
  else if (beat == sbLost)
    ReportError(conn, kHeartBeatLost);
}

// --- Receiving ---

void TzelWSProtocol_STOMP_Client_Base::NotifyMessage(const TzelWSConnectionPtr& aConnection,
                                                     std::string_view aText) {
  // Liveness is taken on the reading thread, before the delivery, which may
  // wait for the main thread.
  {
    const std::int64_t now = HeartBeatClock().Ticks();
    std::lock_guard<std::mutex> g(FLock);
    // Only messages from the current connection count, so a late message from a replaced
    // connection does not refresh liveness.
    if (aConnection == FConnection) FMonitor.Received(now);
  }
  TzelWSProtocol::NotifyMessage(aConnection, aText);
}

void TzelWSProtocol_STOMP_Client_Base::FireConnect(TzelWSConnection* aConnection) {
  if (!aConnection) return;
  // Each connection gets a new TzelSTOMP, so the negotiated version and last frame of an earlier
  // session never carry over.
  auto frames = std::make_shared<TzelSTOMP>();
  frames->Authentication = {Authentication.Enabled, Authentication.Password, Authentication.UserName};
  frames->HeartBeat = {HeartBeat.Enabled, HeartBeat.Incoming, HeartBeat.Outgoing};
  frames->Version = {Versions.V1_2, Versions.V1_0, Versions.V1_1};
  TzelWSConnectionPtr conn = aConnection->shared_from_this();
  {
    std::lock_guard<std::mutex> g(FLock);
    FConnection = conn;
    FSession = frames;
    FMonitor.Start({}, 0);
    // State and session are switched before CONNECT is written, so a CONNECTED arriving right
    // after finds ssConnectSent.
    Transition(ssConnectSent);
  }
  std::string connect;
  try {
    // If the credentials or custom lines cannot be framed, the error is reported and nothing is
    // sent; TzelWSProtocol::FireConnect is then skipped as well.
    connect = frames->Connect(Options.VirtualHost, FConnectHeaders);
  } catch (const std::exception& e) {
    ReportError(conn, e.what());
    return;
  }
  WriteFrame(connect);
  TzelWSProtocol::FireConnect(aConnection);
}

void TzelWSProtocol_STOMP_Client_Base::FireDisconnect(TzelWSConnection* aConnection, int aCode) {
  // The heart-beat stops first, so no tick writes to a closing connection.
  StopHeartBeat();
  {
    std::lock_guard<std::mutex> g(FLock);
    // Only FOwn is cleared here; the session object stays reachable until after
    // DoSTOMPDisconnected.
    FOwn->Clear();
    Transition(ssClosed);
  }
  DoSTOMPDisconnected(aConnection, aCode);
  {
    std::lock_guard<std::mutex> g(FLock);
    // Cleared only when the closing connection is still the current one, so an old connection's
    // disconnect that arrives after a new connect leaves the new session in place.
    if (FConnection.get() == aConnection) {
      FConnection.reset();
      FSession.reset();
    }
  }
  TzelWSProtocol::FireDisconnect(aConnection, aCode);
}

void TzelWSProtocol_STOMP_Client_Base::FireMessage(TzelWSConnection* aConnection, std::string_view aText) {
  // OnRawMessage sees each text first and can claim it through handled, which skips all STOMP
  // processing, heart-beat replies included.
  if (OnRawMessage) {
    bool handled = false;
    OnRawMessage(aConnection, aText, handled);
    if (handled) return;
  }
  // A message of exactly one LF is answered at once with Pong.
  if (aText == "\n") {
    WriteFrame(TzelSTOMP::Pong());
    return;
  }
  // The shared_ptr copy keeps the session object alive even if a disconnect resets FSession while
  // the loop runs.
  std::shared_ptr<TzelSTOMP> frames = SessionFrames();
  // A message may hold several frames, and heart-beat EOLs around them.
  TzelSTOMPReader reader(aText, frames->Escaping());
  TzelSTOMPFrame frame;
  try {
    while (reader.Next(frame)) {
      const std::string_view frameText = reader.FrameText();
      // Frames with a command Dispatch does not know go to the base handler as their raw text, NUL
      // included.
      if (!frames->Dispatch(std::move(frame))) {
        TzelWSProtocol::FireMessage(aConnection, frameText);
        continue;
      }
      const TzelSTOMPFrame& f = frames->LastFrame();
      if (f.Command == "CONNECTED") {
        // Later frames in this same message are unescaped by the version this CONNECTED named.
        reader.SetEscaping(frames->Escaping());
        {
          std::lock_guard<std::mutex> g(FLock);
          // Only a pending CONNECT moves to ssConnected; a repeated CONNECTED leaves the state as
          // it is, though the heart-beat restarts.
          if (FState == ssConnectSent) Transition(ssConnected);
        }
        StartHeartBeat(f);
        DoSTOMPConnected(aConnection, f);
      } else if (f.Command == "MESSAGE") {
        DoSTOMPMessage(aConnection, f);
      } else if (f.Command == "ERROR") {
        DoSTOMPError(aConnection, f);
      } else {
        // Dispatch accepts only four commands, so the frame here is a RECEIPT.
        DoSTOMPReceipt(aConnection, f);
      }
    }
  } catch (const EzelSTOMPError& e) {
    // A frame that cannot be read leaves the stream in an unknown place.
    if (aConnection) ReportError(aConnection->shared_from_this(), e.what());
  }
}

void TzelWSProtocol_STOMP_Client_Base::FireBinary(TzelWSConnection* aConnection, TzelBytesView aData) {
  // Frames come as text messages; binary ones are not part of the protocol.
  (void)aConnection;
  (void)aData;
}

void TzelWSProtocol_STOMP_Client_Base::DoSTOMPConnected(TzelWSConnection* aConnection,
                                                        const TzelSTOMPFrame& aFrame) {
  if (OnSTOMPConnected)
    OnSTOMPConnected(aConnection, aFrame.Header("version"), aFrame.Header("server"), aFrame.Header("session"),
                     aFrame.Header("heart-beat"), aFrame.RawHeaders);
}

void TzelWSProtocol_STOMP_Client_Base::DoSTOMPMessage(TzelWSConnection* aConnection,
                                                      const TzelSTOMPFrame& aFrame) {
  if (OnSTOMPMessage)
    OnSTOMPMessage(aConnection, aFrame.Body, aFrame.Header("destination"), aFrame.Header("message-id"),
                   aFrame.Header("subscription"), aFrame.Header("ack"), aFrame.Header("content-type"),
                   aFrame.RawHeaders);
}

void TzelWSProtocol_STOMP_Client_Base::DoSTOMPError(TzelWSConnection* aConnection,
                                                    const TzelSTOMPFrame& aFrame) {
  if (OnSTOMPError) {
    const int length = TzelWSBrokerSTOMPHeadersError(aFrame).ContentLength();
    OnSTOMPError(aConnection, aFrame.Body, aFrame.Header("content-type"), length, aFrame.Header("receipt-id"),
                 aFrame.RawHeaders);
  }
}

void TzelWSProtocol_STOMP_Client_Base::DoSTOMPReceipt(TzelWSConnection* aConnection,
                                                      const TzelSTOMPFrame& aFrame) {
  if (OnSTOMPReceipt) OnSTOMPReceipt(aConnection, aFrame.Header("receipt-id"), aFrame.RawHeaders);
}

void TzelWSProtocol_STOMP_Client_Base::DoSTOMPDisconnected(TzelWSConnection* aConnection, int aCode) {
  if (OnSTOMPDisconnected) OnSTOMPDisconnected(aConnection, aCode);
}

// ---------------------------------------------------------------------------
// Header objects

int TzelWSBrokerSTOMPHeadersBase::ContentLengthOf() const noexcept {
  const std::string_view text = Header("content-length");
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole header must parse as an int: "12" gives 12, while "", "12a" or a value beyond int
  // range give 0. from_chars accepts a leading minus, so "-5" gives -5.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? value : 0;
}

bool TzelWSBrokerSTOMPHeadersMessage::Redelivered() const {
  // Tests for containment ignoring case, not equality, so "True" matches.
  return ContainsNoCase(Header("redelivered"), "true");
}

// ---------------------------------------------------------------------------
// TzelWSProtocol_STOMP_Broker_Client

TzelWSBrokerSTOMPSubscription TzelWSProtocol_STOMP_Broker_Client::GetSubscriptionById(
    std::string_view aId) const {
  // Matches a subscription by its Id or its ReplyTo; the first in insertion order wins.
  std::lock_guard<std::mutex> g(FSubscriptionsLock);
  for (const auto& item : FSubscriptions)
    if (item->Id == aId || item->ReplyTo == aId) return item;
  return nullptr;
}

TzelWSBrokerSTOMPSubscription TzelWSProtocol_STOMP_Broker_Client::GetSubscriptionByName(
    std::string_view aName) const {
  std::lock_guard<std::mutex> g(FSubscriptionsLock);
  for (const auto& item : FSubscriptions)
    if (item->Name == aName) return item;
  return nullptr;
}

std::vector<TzelWSBrokerSTOMPSubscription> TzelWSProtocol_STOMP_Broker_Client::Subscriptions() const {
  std::lock_guard<std::mutex> g(FSubscriptionsLock);
  return FSubscriptions;
}

void TzelWSProtocol_STOMP_Broker_Client::AddSubscription(TzelWSBrokerSTOMPSubscriptionItem aItem) {
  // Items are stored as shared const objects, so copies handed out by Subscriptions never change
  // under a reader; an edit replaces the item instead.
  auto item = std::make_shared<const TzelWSBrokerSTOMPSubscriptionItem>(std::move(aItem));
  std::lock_guard<std::mutex> g(FSubscriptionsLock);
  FSubscriptions.push_back(std::move(item));
}

std::size_t TzelWSProtocol_STOMP_Broker_Client::RemoveSubscriptions(std::string_view aId) {
  // Declared before the guard, so it is destroyed after the lock is released.
  std::vector<TzelWSBrokerSTOMPSubscription> removed;  // freed outside the lock
  std::lock_guard<std::mutex> g(FSubscriptionsLock);
  // stable_partition keeps the order of the subscriptions that stay and moves every one with this
  // Id, duplicates included, to the tail. The count removed is 0 when none match.
  const auto from = std::stable_partition(FSubscriptions.begin(), FSubscriptions.end(),
                                          [&](const auto& item) { return item->Id != aId; });
  removed.assign(std::make_move_iterator(from), std::make_move_iterator(FSubscriptions.end()));
  FSubscriptions.erase(from, FSubscriptions.end());
  return removed.size();
}

bool TzelWSProtocol_STOMP_Broker_Client::SetSubscriptionReplyTo(std::string_view aName,
                                                                std::string_view aReplyTo) {
  std::lock_guard<std::mutex> g(FSubscriptionsLock);
  for (auto& item : FSubscriptions) {
    if (item->Name != aName) continue;
    // A modified copy replaces the shared item, so holders of the old pointer keep the old
    // ReplyTo. Only the first item with that name changes.
    auto changed = std::make_shared<TzelWSBrokerSTOMPSubscriptionItem>(*item);
    changed->ReplyTo = std::string(aReplyTo);
    item = std::move(changed);
    return true;
  }
  return false;
}

void TzelWSProtocol_STOMP_Broker_Client::DoSTOMPMessage(TzelWSConnection* aConnection,
                                                        const TzelSTOMPFrame& aFrame) {
  // Looked up by the frame's subscription header, which may also match a ReplyTo.
  const TzelWSBrokerSTOMPSubscription subscription = GetSubscriptionById(aFrame.Header("subscription"));
  // DoBrokerMessage runs before any automatic ACK, and also for frames with no known subscription.
  DoBrokerMessage(aConnection, aFrame, subscription);
  if (!subscription) return;
  const TzelWSBrokerACK mode = Broker_Options.Acknowledgments;
  // Example: an ackIndividual subscription under ackAutoIndividual is acknowledged, but an
  // ackMultiple one under that mode is not. A subscription with any other ack mode never is.
  const bool acknowledge =
      (subscription->ACK == ackMultiple && mode == ackAutomatic) ||
      (subscription->ACK == ackIndividual && (mode == ackAutomatic || mode == ackAutoIndividual));
  if (!acknowledge) return;
  // The ack header is preferred; without it, the message-id names the message.
  const std::string_view id = aFrame.HasHeader("ack") ? aFrame.Header("ack") : aFrame.Header("message-id");
  ACK(id, {}, aFrame.Header("subscription"));
}

void TzelWSProtocol_STOMP_Broker_Client::DoBrokerMessage(TzelWSConnection* aConnection,
                                                         const TzelSTOMPFrame& aFrame,
                                                         const TzelWSBrokerSTOMPSubscription& aSubscription) {
  (void)aSubscription;
  // The default only forwards to the base handler, which fires OnSTOMPMessage.
  TzelWSProtocol_STOMP_Client_Base::DoSTOMPMessage(aConnection, aFrame);
}

}  // namespace zel
