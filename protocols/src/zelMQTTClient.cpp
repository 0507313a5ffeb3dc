// The MQTT client subprotocol component (see zelMQTTClient.h).
#include "zel/protocols/zelMQTTClient.h"

#include <algorithm>
#include <utility>

#include "zel/base/zelStrings.h"
#include "zel/core/zelMainThread.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {

namespace {

// Reinterprets the characters as bytes without copying them, so the view is valid only while the
// caller's text is.
TzelMQTTBytesView AsBytes(std::string_view aText) {
  return {reinterpret_cast<const std::uint8_t*>(aText.data()), aText.size()};
}

// The largest keep-alive CONNECT can carry.
std::uint16_t KeepAliveSeconds(int aSeconds) {
  // CONNECT carries the keep-alive in two bytes, so a negative interval becomes 0 and one above
  // the range is cut down, e.g. 70000 gives 65535.
  return static_cast<std::uint16_t>(std::clamp(aSeconds, 0, 65535));
}

}  // namespace

TzelWSProtocol_MQTT_Client::TzelWSProtocol_MQTT_Client() = default;

namespace {
// Counts a notification from the client while it runs in the component.
struct TInside {
  // The count goes up here and down in the destructor, so every return from a Notify method, early
  // or by exception, leaves it where it found it.
  explicit TInside(std::atomic<int>& aCount) : Count(aCount) {
    Count.fetch_add(1, std::memory_order_acq_rel);
  }
  ~TInside() { Count.fetch_sub(1, std::memory_order_acq_rel); }
  std::atomic<int>& Count;
};
}  // namespace

// BeginDestroy comes first, so notifications that start from now on return at once and Raise drops
// every event; only then is the component taken off the client and the count of running
// notifications awaited.
TzelWSProtocol_MQTT_Client::~TzelWSProtocol_MQTT_Client() {
  BeginDestroy();
  if (TzelWSComponent_Client* client = Client()) client->UnRegisterProtocol(this);
  // A notification the client started before the unregistration (a peer's
  // close on the read thread) finishes before the members go.
  zelWaitFor([this] { return FInside.load(std::memory_order_acquire) == 0; }, -1);
  // Last, with waiting: a timer tick still running ends before the members it uses are destroyed.
  StopTimers(true);
}

// Own clock first, then the client's when the client is a TzelWSClient that has one, else the
// system clock; timers and every Ticks() read use this one clock, so the ages compared against
// each other come from the same source.
IzelClock& TzelWSProtocol_MQTT_Client::TheClock() const {
  if (Clock) return *Clock;
  if (auto* client = dynamic_cast<TzelWSClient*>(Client()); client && client->Clock) return *client->Clock;
  return zelSystemClock();
}

// Returns a copy taken under FLock, so the caller keeps working with one value while
// NotifyDisconnect may reset the member.
TzelWSConnectionPtr TzelWSProtocol_MQTT_Client::Connection() const {
  std::lock_guard<std::mutex> g(FLock);
  return FConnection;
}

std::uint16_t TzelWSProtocol_MQTT_Client::PacketIdentifier() const {
  std::lock_guard<std::mutex> g(FLock);
  return FPacketIdentifier;
}

std::vector<TzelWSMQTTQoSItem> TzelWSProtocol_MQTT_Client::QoSList() const {
  std::lock_guard<std::mutex> g(FLock);
  return FQoSList;
}

// FMessage, client id included, is guarded by FSendLock, not FLock, as BeforeConnect writes it
// under that lock.
std::string TzelWSProtocol_MQTT_Client::ClientId() const {
  std::lock_guard<std::mutex> g(FSendLock);
  return FMessage.ClientId;
}

// Runs with FLock held by its caller (DoPublish, Subscribe, UnSubscribe). Only QoS 1 and 2
// publishes stay in FQoSList, so only their identifiers are held back. For example, at 65535 with
// 1 still waiting, it tries 1 and then returns 2. Zero is never returned, as callers use 0 for
// nothing sent.
std::uint16_t TzelWSProtocol_MQTT_Client::NextIdentifier() {
  // 65535 wraps to 1. An identifier still waiting in the QoS list is not
  // used again until it is acknowledged.
  for (int tries = 0; tries < 65535; ++tries) {
    FPacketIdentifier = FPacketIdentifier == 65535 ? 1 : static_cast<std::uint16_t>(FPacketIdentifier + 1);
    const std::uint16_t id = FPacketIdentifier;
    if (std::none_of(FQoSList.begin(), FQoSList.end(),
                     [id](const TzelWSMQTTQoSItem& i) { return i.PacketIdentifier == id; }))
      return id;
  }
  // All 65535 nonzero identifiers were tried; the callers' catch blocks report this, and they
  // return 0.
  throw EzelMQTTException("MQTT: every packet identifier is in use");
}

// Callers hold FSendLock, as the bytes are built by FMessage, which every sending method shares.
void TzelWSProtocol_MQTT_Client::SendBuilt(const TzelWSConnectionPtr& aConnection, const TBytes& aBytes) {
  aConnection->WriteData(TzelBytesView(aBytes.data(), aBytes.size()));
}

// Destroying is checked both when the event is queued and when it runs, as RunNotified may run it
// later and on another thread. An exception from a handler is reported through ReportException and
// does not reach the reader or timer thread that raised it.
void TzelWSProtocol_MQTT_Client::Raise(const TzelWSConnectionPtr& aConnection, std::function<void()> aCall) {
  if (Destroying()) return;
  auto guarded = [this, aConnection, call = std::move(aCall)] {
    if (Destroying()) return;
    try {
      call();
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      ReportException(aConnection, ExceptionText(error), error);
    }
  };
  RunNotified(std::move(guarded));
}

// --- timers ---

void TzelWSProtocol_MQTT_Client::StartTimers() {
  // The old timers go first, so a restart, as after CONNACK changes the keep-alive, replaces them
  // and does not add a second pair.
  StopTimers();
  IzelClock& clock = TheClock();
  std::unique_ptr<TzelTimer> keepAlive, qos;
  // Read under FLock, as a CONNACK on the reader thread may change it at the same time.
  int keepAliveSeconds = 0;
  {
    std::lock_guard<std::mutex> g(FLock);
    keepAliveSeconds = FKeepAliveSeconds;
  }
  auto onException = [this](TzelTimer&, std::exception_ptr aError) {
    ReportException(Connection(), ExceptionText(aError), aError);
  };
  // The interval is in seconds and the timer takes milliseconds: 60 gives 60000. FKeepAliveSeconds
  // is 0 whenever heart-beating is off.
  if (HeartBeat.Enabled && keepAliveSeconds > 0) {
    keepAlive = std::make_unique<TzelTimer>();
    keepAlive->Clock = &clock;
    keepAlive->NotifyEvents = NotifyEvents();
    keepAlive->SetInterval(keepAliveSeconds * 1000);
    keepAlive->OnTimer = [this](TzelTimer&) { DoHeartBeat(); };
    keepAlive->OnException = onException;
  }
  // QoS.Interval is in seconds too; at QoS 0 nothing waits for acknowledgement, so no timer is
  // made.
  if (QoS.Level != mtqsAtMostOnce && QoS.Interval > 0) {
    qos = std::make_unique<TzelTimer>();
    qos->Clock = &clock;
    qos->NotifyEvents = NotifyEvents();
    qos->SetInterval(QoS.Interval * 1000);
    qos->OnTimer = [this](TzelTimer&) { DoQoSTimer(); };
    qos->OnException = onException;
  }
  // Both timers are built and started outside FTimerLock, then stored under it, as StopTimers
  // takes them out under the same lock.
  if (keepAlive) keepAlive->SetEnabled(true);
  if (qos) qos->SetEnabled(true);
  std::lock_guard<std::mutex> g(FTimerLock);
  FKeepAliveTimer = std::move(keepAlive);
  FQoSTimer = std::move(qos);
}

// The timers are moved out under FTimerLock and freed outside it, so waiting for a running tick
// (aWait) does not hold that lock.
void TzelWSProtocol_MQTT_Client::StopTimers(bool aWait) {
  std::unique_ptr<TzelTimer> keepAlive, qos;
  {
    std::lock_guard<std::mutex> g(FTimerLock);
    keepAlive = std::move(FKeepAliveTimer);
    qos = std::move(FQoSTimer);
  }
  FreeTimer(keepAlive, aWait);
  FreeTimer(qos, aWait);
}

bool TzelWSProtocol_MQTT_Client::ProtocolHeartBeat() {
  // The component keeps the session alive with PINGREQ on its own timer;
  // the client's beat sends no WebSocket ping of its own meanwhile.
  return HeartBeat.Enabled;
}

// Runs on the keep-alive timer. With Interval 10 and Timeout 30, time-out is counted from
// FFirstPing: PINGREQs at 0, 10, 20 and 30 s with no PINGRESP expire at the tick at 30 s (30000 >=
// 30000). With Interval 60 and Timeout 30, it is counted from FLastPing: one unanswered PINGREQ
// expires at the next tick (60000 >= 30000).
void TzelWSProtocol_MQTT_Client::DoHeartBeat() {
  if (!HeartBeat.Enabled || Destroying()) return;
  const TzelWSConnectionPtr conn = Connection();
  if (!conn || conn->Disconnected()) return;
  const std::int64_t now = TheClock().Ticks();
  bool expired = false;
  {
    std::lock_guard<std::mutex> g(FLock);
    const std::int64_t timeout = std::int64_t{HeartBeat.Timeout} * 1000;
    // A PINGREQ is unanswered: counted from the last one when beats come
    // at least as far apart as the time-out, else from the oldest one still
    // unanswered (FFirstPing, reset by every PINGRESP).
    if (FTimedOut) return;
    // FLastPing != 0 means a PINGREQ was sent in this session; FLastPong < FLastPing means the
    // last one got no PINGRESP.
    if (HeartBeat.Timeout > 0 && FLastPing != 0 && FLastPong < FLastPing) {
      if (HeartBeat.Interval >= HeartBeat.Timeout)
        expired = now - FLastPing >= timeout;
      else
        expired = FFirstPing != 0 && now - FFirstPing >= timeout;
    }
    // Latched: later ticks return at the check above without reporting again, until NotifyConnect
    // clears it for a new session.
    FTimedOut = expired;
    // FFirstPing is set only when it is 0, so it keeps the first PINGREQ after the last PINGRESP.
    if (!expired) {
      if (FFirstPing == 0) FFirstPing = now;
      FLastPing = now;
    }
  }
  // The exception event is raised before the session is stopped, so it names the connection that
  // timed out.
  if (expired) {
    Raise(conn, [this, conn] {
      if (OnException) OnException(conn.get(), EzelException("HeartBeat Timeout exceeded."));
    });
    // The session ends on a thread of the client's own (which the client
    // waits for when it is destroyed), not on this timer's thread.
    if (auto* client = dynamic_cast<TzelWSClient*>(Client()))
      client->Stop();
    else
      conn->DropConnection();
    return;
  }
  // PINGREQ is built and sent after FLock is released, under FSendLock only.
  std::lock_guard<std::mutex> s(FSendLock);
  SendBuilt(conn, FMessage.DoPing());
}

// Called from DoQoSTimer and on CONNACK with FLock held, and takes FSendLock inside; every method
// that holds both takes FLock first. An item whose PUBREC came (Released) gets its PUBREL again
// instead of the PUBLISH, as the broker already has the message.
void TzelWSProtocol_MQTT_Client::ResendItem(const TzelWSConnectionPtr& aConnection,
                                            const TzelWSMQTTQoSItem& aItem) {
  std::lock_guard<std::mutex> s(FSendLock);
  if (aItem.Released) {
    SendBuilt(aConnection, FMessage.DoPubRel(aItem.PacketIdentifier));
    return;
  }
  // The properties stored with the item are put back on FMessage before the PUBLISH is rebuilt.
  if (aItem.Properties) {
    FMessage.SetPUBLISHProperties(*aItem.Properties);
    FMessage.PUBLISHProperties.Enabled = true;
  }
  // The third argument is true here and false in DoPublish: only a resent PUBLISH is marked as a
  // duplicate.
  SendBuilt(aConnection, FMessage.DoPublish(aItem.PacketIdentifier, aItem.Topic, true, aItem.Retain,
                                            aItem.QoS, TzelMQTTBytesView(aItem.Payload)));
}

// With QoS.Timeout 5 and an item sent at 1000 ms, a tick at 6500 gives 5500 / 1000 = 5, not over
// 5, so nothing is sent; at 7000 it gives 6, so the item goes again. FLock is held for the whole
// loop, so an acknowledgement cannot remove an item while it is visited.
void TzelWSProtocol_MQTT_Client::DoQoSTimer() {
  if (QoS.Level == mtqsAtMostOnce || Destroying()) return;
  const TzelWSConnectionPtr conn = Connection();
  if (!conn || conn->Disconnected()) return;
  const std::int64_t now = TheClock().Ticks();
  std::lock_guard<std::mutex> g(FLock);
  for (const TzelWSMQTTQoSItem& item : FQoSList) {
    // Ages in whole seconds; Date stays the first send, so an overdue item
    // goes again on every tick until it is acknowledged.
    if ((now - item.Date) / 1000 > QoS.Timeout) ResendItem(conn, item);
  }
}

// --- session ---

void TzelWSProtocol_MQTT_Client::BeforeConnect(const TzelWSConnectionPtr& aConnection) {
  std::string id;
  {
    std::lock_guard<std::mutex> s(FSendLock);
    // A generated id is cut to 23 characters, the length every MQTT server has to accept for a
    // client id.
    if (FMessage.ClientId.empty()) FMessage.ClientId = NewGUIDText().substr(0, 23);
    id = FMessage.ClientId;
  }
  if (!OnMQTTBeforeConnect) {
    std::lock_guard<std::mutex> s(FSendLock);
    FMessage.ClientId.clear();  // a fresh one for this CONNECT
    return;
  }
  bool clean = true;
  const std::string before = id;
  auto call = [&] { OnMQTTBeforeConnect(aConnection.get(), clean, id); };
  // The handler answers through its arguments: it runs while this waits.
  if (NotifyEvents() == neNoSync)
    call();
  else
    GetMainThread().RunAndWait(call);
  // A clean session with the offered id left unchanged clears the id, as without a handler; a
  // changed id or a kept session (clean false) keeps it, e.g. a handler that sets clean to false
  // keeps the generated id.
  if (clean && id == before) id.clear();
  std::lock_guard<std::mutex> s(FSendLock);
  FMessage.CleanSession = clean;
  FMessage.ClientId = id;
}

// Builds CONNECT from the published settings under FSendLock; failures are reported, not thrown,
// as it runs inside NotifyConnect.
void TzelWSProtocol_MQTT_Client::Connect() {
  const TzelWSConnectionPtr conn = Connection();
  if (!conn) return;
  try {
    std::lock_guard<std::mutex> s(FSendLock);
    FMessage.MQTTVersion = MQTTVersion;
    FMessage.SetConnectProperties(ConnectProperties);
    FMessage.SetWillProperties(LastWillTestament.WillProperties);
    const auto& will = LastWillTestament;
    // The keep-alive announced is HeartBeat.Interval, clamped; the broker's answer may change
    // FKeepAliveSeconds later.
    SendBuilt(conn,
              FMessage.DoConnect(Authentication.Enabled, Authentication.UserName, Authentication.Password,
                                 KeepAliveSeconds(HeartBeat.Interval), HeartBeat.Enabled, will.Enabled,
                                 will.Topic, will.Text, will.QoS, will.Retain));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    ReportException(conn, ExceptionText(error), error);
  }
}

// Order: session state reset, reader cleared, timers started, BeforeConnect (which may wait for
// the main thread), then CONNECT, then the base notification. When any step before CONNECT throws,
// neither CONNECT nor the base notification happens.
void TzelWSProtocol_MQTT_Client::NotifyConnect(const TzelWSConnectionPtr& aConnection) {
  const TInside inside(FInside);
  if (Destroying() || !aConnection) return;
  try {
    {
      std::lock_guard<std::mutex> g(FLock);
      FConnection = aConnection;
      // The previous session's PINGREQs and PINGRESPs must not count in this one.
      FFirstPing = FLastPing = FLastPong = 0;
      FTimedOut = false;
      // Kept at 0 when heart-beating is off, so StartTimers makes no keep-alive timer.
      FKeepAliveSeconds = HeartBeat.Enabled ? HeartBeat.Interval : 0;
    }
    FReader.ClearRecords();
    FReader.MQTTVersion = MQTTVersion;
    // Started before BeforeConnect, so the timers run while a handler on the main thread is
    // awaited.
    StartTimers();
    BeforeConnect(aConnection);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    ReportException(aConnection, ExceptionText(error), error);
    return;
  }
  Connect();
  TzelWSProtocol::NotifyConnect(aConnection);
}

void TzelWSProtocol_MQTT_Client::NotifyDisconnect(const TzelWSConnectionPtr& aConnection) {
  const TInside inside(FInside);
  if (!aConnection) return;
  // A tick still running finishes first: no timer writes to this session
  // after its end is reported.
  StopTimers(true);
  {
    std::lock_guard<std::mutex> g(FLock);
    // Only when it is still this connection, so the late end of an older one does not clear a
    // newer session.
    if (FConnection == aConnection) FConnection.reset();
  }
  // Wakes a PublishAndWait in progress: its predicate sees FWaiting false and returns, and as its
  // identifier was not acknowledged it returns false.
  if (FWaiting.exchange(false)) WakeWaiter();
  if (!Destroying()) {
    // The broker's DISCONNECT, when one came, says why.
    auto record = std::make_shared<TzelWSMQTTDISCONNECT>(FReader.DISCONNECT());
    FReader.ClearRecords();
    Raise(aConnection, [this, aConnection, record] {
      if (OnMQTTDisconnect)
        OnMQTTDisconnect(aConnection.get(), record->ReasonCode, record->ReasonName, record->Properties);
    });
  }
  // The base class is notified even while the component is being destroyed.
  TzelWSProtocol::NotifyDisconnect(aConnection);
}

void TzelWSProtocol_MQTT_Client::NotifyMessage(const TzelWSConnectionPtr& aConnection,
                                               std::string_view aText) {
  const TInside inside(FInside);
  (void)aText;
  if (Destroying() || !aConnection) return;
  // MQTT travels in binary messages only; a text message ends the session.
  ReportError(aConnection, "MQTT: a text message is not an MQTT packet.");
}

// ReadTCP is fed the data once, then called with an empty view while it reports another complete
// packet, so several packets in one message are each handled.
void TzelWSProtocol_MQTT_Client::NotifyBinary(const TzelWSConnectionPtr& aConnection, TzelBytesView aData) {
  const TInside inside(FInside);
  if (Destroying() || !aConnection) return;
  try {
    for (bool more = FReader.ReadTCP(aData); more; more = FReader.ReadTCP({}))
      HandlePacket(aConnection, FReader.LastPacket());
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // The bytes of the packet that failed are dropped, so the next message does not continue from
    // them.
    FReader.ReadPacketBuffer().Clear();
    ReportException(aConnection, ExceptionText(error), error);
  }
}

// The caller holds FLock. Only one item is removed; an identifier not in the list changes nothing.
void TzelWSProtocol_MQTT_Client::RemoveQoSItem(std::uint16_t aPacketIdentifier) {
  // From the end: the newest item with that identifier.
  for (auto it = FQoSList.rbegin(); it != FQoSList.rend(); ++it) {
    if (it->PacketIdentifier == aPacketIdentifier) {
      // The base of std::next of a reverse iterator is the forward iterator of that same element.
      FQoSList.erase(std::next(it).base());
      return;
    }
  }
}

// Runs on the thread that reads the connection. Records that an event uses are copied into shared
// pointers first, as the event may run after the reader has read the next packet.
void TzelWSProtocol_MQTT_Client::HandlePacket(const TzelWSConnectionPtr& aConnection,
                                              TmqttControlPacket aType) {
  const bool v5 = FReader.MQTTVersion == mqtt5;
  switch (aType) {
    case mtcpCONNACK: {
      auto rec = std::make_shared<TzelWSMQTTCONNACK>(FReader.CONNACK());
      std::vector<TzelWSMQTTQoSItem> resend;
      bool restart = false;
      {
        std::lock_guard<std::mutex> g(FLock);
        // Without a session the broker has nothing of ours: identifiers restart at 1 and both
        // lists are emptied.
        if (!rec->Session) {
          FPacketIdentifier = 0;
          FQoSList.clear();
          FReceivedQoS2.clear();
        } else if (rec->ReasonCode == 0) {
          // The broker kept the session: what it has not acknowledged goes
          // again now.
          for (const auto& item : FQoSList) ResendItem(aConnection, item);
        }
        // The broker's keep-alive replaces ours (MQTT 5).
        const int serverKeepAlive = rec->CONNACKProperties.ServerKeepAlive;
        // MQTT 5 only, and only when the value differs: ours 60 and the server's 30 set
        // FKeepAliveSeconds to 30 and restart the timers.
        if (v5 && serverKeepAlive > 0 && HeartBeat.Enabled && serverKeepAlive != FKeepAliveSeconds) {
          FKeepAliveSeconds = serverKeepAlive;
          restart = true;
        }
      }
      // Outside FLock, as StartTimers takes FLock itself.
      if (restart) StartTimers();
      Raise(aConnection, [this, aConnection, rec] {
        if (OnMQTTConnect)
          OnMQTTConnect(aConnection.get(), rec->Session, rec->ReasonCode, rec->ReasonName,
                        rec->CONNACKProperties);
      });
      break;
    }
    case mtcpPUBLISH: {
      const TzelWSMQTTPUBLISH& p = FReader.PUBLISH();
      bool raise = true;
      if (p.QoS == mtqsExactlyOnce) {
        // Once per identifier until its PUBREL: a duplicate is answered only.
        std::lock_guard<std::mutex> g(FLock);
        // insert gives false for an identifier already held, so a duplicate raises no event but
        // still gets its PUBREC below.
        raise = FReceivedQoS2.insert(p.PacketIdentifier).second;
      }
      if (raise && (OnMQTTPublish || NotifyEvents() != neNoSync)) {
        // This branch passes the reader's own record to the call; the other one copies it, as that
        // call may run after the reader moves on.
        if (NotifyEvents() == neNoSync || GetMainThread().IsMainThread()) {
          Raise(aConnection, [this, aConnection, &p] {
            if (OnMQTTPublish) OnMQTTPublish(aConnection.get(), p.Topic, p.Text, p.PUBLISHProperties, p);
          });
        } else {
          auto rec = std::make_shared<TzelWSMQTTPUBLISH>(p);
          Raise(aConnection, [this, aConnection, rec] {
            if (OnMQTTPublish)
              OnMQTTPublish(aConnection.get(), rec->Topic, rec->Text, rec->PUBLISHProperties, *rec);
          });
        }
      }
      // QoS 1 is answered with PUBACK, QoS 2 with PUBREC; QoS 0 gets no answer.
      if (p.QoS == mtqsAtLeastOnce) {
        std::lock_guard<std::mutex> s(FSendLock);
        SendBuilt(aConnection, FMessage.DoPubAck(p.PacketIdentifier));
      } else if (p.QoS == mtqsExactlyOnce) {
        std::lock_guard<std::mutex> s(FSendLock);
        SendBuilt(aConnection, FMessage.DoPubRec(p.PacketIdentifier));
      }
      break;
    }
    case mtcpPUBACK: {
      auto rec = std::make_shared<TzelWSMQTTPUBACK>(FReader.PUBACK());
      {
        std::lock_guard<std::mutex> g(FLock);
        RemoveQoSItem(rec->PacketIdentifier);
      }
      Raise(aConnection, [this, aConnection, rec] {
        if (OnMQTTPubAck)
          OnMQTTPubAck(aConnection.get(), rec->PacketIdentifier, rec->ReasonCode, rec->ReasonName,
                       rec->Properties);
      });
      // After the event: a PublishAndWait returns once its handler ran (when
      // events are raised here).
      if (FWaiting) {
        // Codes from 0x80 up are failures. FLastFailed is set before FLastPUBACK, so a waiter that
        // sees its identifier acknowledged also sees the failure.
        if (rec->ReasonCode >= 0x80) FLastFailed = rec->PacketIdentifier;
        FLastPUBACK = rec->PacketIdentifier;
        WakeWaiter();
      }
      break;
    }
    case mtcpPUBREC: {
      auto rec = std::make_shared<TzelWSMQTTPUBREC>(FReader.PUBREC());
      // MQTT 5: a failure code ends the exchange; no PUBREL follows.
      const bool failed = v5 && rec->ReasonCode >= 0x80;
      {
        std::lock_guard<std::mutex> g(FLock);
        if (failed) {
          RemoveQoSItem(rec->PacketIdentifier);
        } else {
          // The newest item with that identifier is marked, as RemoveQoSItem removes it, so the
          // QoS timer resends its PUBREL and not the PUBLISH.
          for (auto it = FQoSList.rbegin(); it != FQoSList.rend(); ++it) {
            if (it->PacketIdentifier == rec->PacketIdentifier) {
              it->Released = true;
              break;
            }
          }
        }
      }
      Raise(aConnection, [this, aConnection, rec] {
        if (OnMQTTPubRec)
          OnMQTTPubRec(aConnection.get(), rec->PacketIdentifier, rec->ReasonCode, rec->ReasonName,
                       rec->Properties);
      });
      // A QoS 2 waiter watches FLastPUBCOMP, so a failed PUBREC ends its wait there, with
      // FLastFailed set first.
      if (failed && FWaiting) {
        FLastFailed = rec->PacketIdentifier;
        FLastPUBCOMP = rec->PacketIdentifier;
        WakeWaiter();
      }
      if (!failed) {
        std::lock_guard<std::mutex> s(FSendLock);
        SendBuilt(aConnection, FMessage.DoPubRel(rec->PacketIdentifier));
      }
      break;
    }
    case mtcpPUBREL: {
      const std::uint16_t id = FReader.PUBREL().PacketIdentifier;
      {
        std::lock_guard<std::mutex> g(FLock);
        // The identifier may now be used for a new message, which raises its event again. PUBCOMP
        // is sent even for an identifier not in the set.
        FReceivedQoS2.erase(id);
      }
      std::lock_guard<std::mutex> s(FSendLock);
      SendBuilt(aConnection, FMessage.DoPubComp(id));
      break;
    }
    case mtcpPUBCOMP: {
      auto rec = std::make_shared<TzelWSMQTTPUBCOMP>(FReader.PUBCOMP());
      {
        std::lock_guard<std::mutex> g(FLock);
        RemoveQoSItem(rec->PacketIdentifier);
      }
      Raise(aConnection, [this, aConnection, rec] {
        if (OnMQTTPubComp)
          OnMQTTPubComp(aConnection.get(), rec->PacketIdentifier, rec->ReasonCode, rec->ReasonName,
                        rec->Properties);
      });
      if (FWaiting) {
        if (rec->ReasonCode >= 0x80) FLastFailed = rec->PacketIdentifier;
        FLastPUBCOMP = rec->PacketIdentifier;
        WakeWaiter();
      }
      break;
    }
    // Both carry the same record type; the event is picked inside the call, from sub.
    case mtcpSUBACK:
    case mtcpUNSUBACK: {
      const bool sub = aType == mtcpSUBACK;
      auto rec = std::make_shared<TzelWSMQTTSubAck>(sub ? FReader.SUBACK() : FReader.UNSUBACK());
      Raise(aConnection, [this, aConnection, rec, sub] {
        const TSubAckEvent& event = sub ? OnMQTTSubscribe : OnMQTTUnSubscribe;
        if (event) event(aConnection.get(), rec->PacketIdentifier, rec->Codes, rec->Properties);
      });
      break;
    }
    case mtcpPINGRESP: {
      {
        std::lock_guard<std::mutex> g(FLock);
        // DoHeartBeat compares this with FLastPing; clearing FFirstPing restarts the count from
        // the next PINGREQ.
        FLastPong = TheClock().Ticks();
        FFirstPing = 0;  // every PINGREQ so far is answered
      }
      Raise(aConnection, [this, aConnection] {
        if (OnMQTTPing) OnMQTTPing(aConnection.get());
      });
      break;
    }
    case mtcpDISCONNECT:
      // The record stays for OnMQTTDisconnect, raised once the session is
      // closed.
      aConnection->Disconnect(1000);
      break;
    case mtcpAUTH: {
      // AUTH exchanges only reach the event; nothing is answered here.
      auto rec = std::make_shared<TzelWSMQTTAUTH>(FReader.AUTH());
      Raise(aConnection, [this, aConnection, rec] {
        if (OnMQTTAuth) OnMQTTAuth(aConnection.get(), rec->ReasonCode, rec->ReasonName, rec->Properties);
      });
      break;
    }
    default:
      break;
  }
}

// --- operations ---

std::uint16_t TzelWSProtocol_MQTT_Client::DoPublish(std::string_view aTopic, TzelMQTTBytesView aPayload,
                                                    TzelMQTTQoSItemType aType, TmqttQoS aQoS, bool aRetain,
                                                    const TzelWSMQTTPublish_Properties* aProperties) {
  // The identifier is taken even at QoS 0, and 0 is returned when there is no connection or when
  // building throws before one is taken.
  const TzelWSConnectionPtr conn = Connection();
  if (!conn) return 0;
  std::uint16_t id = 0;
  try {
    std::lock_guard<std::mutex> g(FLock);
    id = NextIdentifier();  // QoS 0 consumes one too
    if (aQoS == mtqsAtLeastOnce || aQoS == mtqsExactlyOnce) {
      TzelWSMQTTQoSItem item;
      item.PacketIdentifier = id;
      item.Topic = aTopic;
      item.Payload.assign(aPayload.begin(), aPayload.end());
      item.ItemType = aType;
      item.QoS = aQoS;
      item.Retain = aRetain;
      // The first send's time; DoQoSTimer ages the item from it and ResendItem does not change it.
      item.Date = TheClock().Ticks();
      if (aProperties) item.Properties = *aProperties;
      FQoSList.push_back(std::move(item));
    }
    // FSendLock is taken while FLock is held, the same order as in every other method that holds
    // both.
    std::lock_guard<std::mutex> s(FSendLock);
    if (aProperties) {
      FMessage.SetPUBLISHProperties(*aProperties);
      FMessage.PUBLISHProperties.Enabled = true;
    }
    SendBuilt(conn, FMessage.DoPublish(id, aTopic, false, aRetain, aQoS, aPayload));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    ReportException(conn, ExceptionText(error), error);
  }
  return id;
}

std::uint16_t TzelWSProtocol_MQTT_Client::Publish(std::string_view aTopic, std::string_view aText,
                                                  TmqttQoS aQoS, bool aRetain,
                                                  const TzelWSMQTTPublish_Properties* aProperties) {
  // Marked as text; the byte overload below marks its payload as a stream.
  return DoPublish(aTopic, AsBytes(aText), mqttText, aQoS, aRetain, aProperties);
}

std::uint16_t TzelWSProtocol_MQTT_Client::Publish(std::string_view aTopic, TzelMQTTBytesView aPayload,
                                                  TmqttQoS aQoS, bool aRetain,
                                                  const TzelWSMQTTPublish_Properties* aProperties) {
  return DoPublish(aTopic, aPayload, mqttStream, aQoS, aRetain, aProperties);
}

void TzelWSProtocol_MQTT_Client::WakeWaiter() {
  {
    // Taken so that the waiter is either before its check or inside wait.
    std::lock_guard<std::mutex> g(FWaitLock);
  }
  // FWaitOnMain, recorded by PublishAndWait, tells zelWakeWaiters whether the waiter sits on the
  // main thread.
  zelWakeWaiters(FWaitChanged, FWaitOnMain.load());
}

bool TzelWSProtocol_MQTT_Client::PublishAndWait(std::string_view aTopic, std::string_view aText, int aTimeout,
                                                TmqttQoS aQoS, bool aRetain,
                                                const TzelWSMQTTPublish_Properties* aProperties) {
  // Goes through the byte overload, so the stored item is marked as a stream, not as text.
  return PublishAndWait(aTopic, AsBytes(aText), aTimeout, aQoS, aRetain, aProperties);
}

bool TzelWSProtocol_MQTT_Client::PublishAndWait(std::string_view aTopic, TzelMQTTBytesView aPayload,
                                                int aTimeout, TmqttQoS aQoS, bool aRetain,
                                                const TzelWSMQTTPublish_Properties* aProperties) {
  if (!Connection()) return false;
  // The markers are reset and FWaiting set before the PUBLISH goes, so an acknowledgement that
  // comes before the wait starts is still recorded.
  FLastPUBACK = -1;
  FLastPUBCOMP = -1;
  FLastFailed = -1;
  FWaitOnMain = GetMainThread().IsMainThread();
  FWaiting = true;
  const std::uint16_t id = DoPublish(aTopic, aPayload, mqttStream, aQoS, aRetain, aProperties);
  // At QoS 0 nothing is acknowledged: the result is just whether the PUBLISH was sent.
  if (aQoS == mtqsAtMostOnce || id == 0) {
    FWaiting = false;
    return id != 0;
  }
  // QoS 1 ends with PUBACK, QoS 2 with PUBCOMP (or a failed PUBREC, which sets FLastPUBCOMP too).
  const std::atomic<int>& last = aQoS == mtqsAtLeastOnce ? FLastPUBACK : FLastPUBCOMP;
  bool acknowledged = false;
  {
    std::unique_lock<std::mutex> g(FWaitLock);
    acknowledged = zelWaitOn(
        g, FWaitChanged, [&] { return last.load() == id || !FWaiting.load(); }, aTimeout);
  }
  FWaiting = false;
  // E.g. identifier 7 at QoS 2: FLastPUBCOMP 7 with FLastFailed -1 gives true; a PUBCOMP code of
  // 0x80 or more sets FLastFailed to 7 and gives false.
  return acknowledged && last.load() == id && FLastFailed.load() != id;
}

std::uint16_t TzelWSProtocol_MQTT_Client::Subscribe(std::string_view aTopic, TmqttQoS aQoS,
                                                    const TzelWSMQTTSubscribe_Properties* aProperties) {
  return Subscribe(TzelWSMQTTTopics{{std::string(aTopic), aQoS}}, aProperties);
}

// The identifier is not kept in FQoSList: the caller matches the SUBACK through the returned value
// and OnMQTTSubscribe.
std::uint16_t TzelWSProtocol_MQTT_Client::Subscribe(const TzelWSMQTTTopics& aTopics,
                                                    const TzelWSMQTTSubscribe_Properties* aProperties) {
  const TzelWSConnectionPtr conn = Connection();
  if (!conn) return 0;
  std::uint16_t id = 0;
  try {
    std::lock_guard<std::mutex> g(FLock);
    id = NextIdentifier();
    std::lock_guard<std::mutex> s(FSendLock);
    if (aProperties) {
      FMessage.SetSubscribeProperties(*aProperties);
      FMessage.SubscribeProperties.Enabled = true;
    }
    SendBuilt(conn, FMessage.DoSubscribe(id, aTopics));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    ReportException(conn, ExceptionText(error), error);
  }
  return id;
}

std::uint16_t TzelWSProtocol_MQTT_Client::UnSubscribe(std::string_view aTopic,
                                                      const TzelWSMQTTUnsubscribe_Properties* aProperties) {
  // The QoS only fills the pair the topic list needs.
  return UnSubscribe(TzelWSMQTTTopics{{std::string(aTopic), mtqsAtMostOnce}}, aProperties);
}

std::uint16_t TzelWSProtocol_MQTT_Client::UnSubscribe(const TzelWSMQTTTopics& aTopics,
                                                      const TzelWSMQTTUnsubscribe_Properties* aProperties) {
  const TzelWSConnectionPtr conn = Connection();
  if (!conn) return 0;
  std::uint16_t id = 0;
  try {
    std::lock_guard<std::mutex> g(FLock);
    id = NextIdentifier();
    std::lock_guard<std::mutex> s(FSendLock);
    if (aProperties) {
      FMessage.SetUnsubscribeProperties(*aProperties);
      FMessage.UnsubscribeProperties.Enabled = true;
    }
    SendBuilt(conn, FMessage.DoUnSubscribe(id, aTopics));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    ReportException(conn, ExceptionText(error), error);
  }
  return id;
}

// Not recorded in FLastPing, so the keep-alive time-out ignores it, though its PINGRESP still sets
// FLastPong.
void TzelWSProtocol_MQTT_Client::Ping() {
  const TzelWSConnectionPtr conn = Connection();
  if (!conn) return;
  try {
    std::lock_guard<std::mutex> s(FSendLock);
    SendBuilt(conn, FMessage.DoPing());
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    ReportException(conn, ExceptionText(error), error);
  }
}

void TzelWSProtocol_MQTT_Client::Disconnect() { Disconnect(0, nullptr); }

// Only sends DISCONNECT; the connection is closed elsewhere. Properties are disabled when none are
// passed, so a previous call's are not sent again.
void TzelWSProtocol_MQTT_Client::Disconnect(std::uint8_t aReasonCode,
                                            const TzelWSMQTTDisconnect_Properties* aProperties) {
  const TzelWSConnectionPtr conn = Connection();
  if (!conn) return;
  try {
    std::lock_guard<std::mutex> s(FSendLock);
    if (aProperties) {
      FMessage.SetDISCONNECTProperties(*aProperties);
      FMessage.DISCONNECTProperties.Enabled = true;
    } else {
      FMessage.DISCONNECTProperties.Enabled = false;
    }
    SendBuilt(conn, FMessage.DoDisconnect(aReasonCode));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    ReportException(conn, ExceptionText(error), error);
  }
}

void TzelWSProtocol_MQTT_Client::Auth(bool aReAuthenticate, const TzelWSMQTTAuth_Properties* aProperties) {
  const TzelWSConnectionPtr conn = Connection();
  // AUTH exists only in MQTT 5; for other versions nothing is sent.
  if (!conn || MQTTVersion != mqtt5) return;
  try {
    std::lock_guard<std::mutex> s(FSendLock);
    if (aProperties) {
      FMessage.SetAUTHProperties(*aProperties);
      FMessage.AUTHProperties.Enabled = true;
    } else {
      FMessage.AUTHProperties.Enabled = false;
    }
    SendBuilt(conn, FMessage.DoAuth(aReAuthenticate));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    ReportException(conn, ExceptionText(error), error);
  }
}

}  // namespace zel
