// STOMP over WebSocket: the subprotocol component and the broker client.
//
// TzelWSProtocol_STOMP_Client_Base rides on a WebSocket client (register it
// with SetClient): it offers "v12.stomp,v11.stomp,v10.stomp" in the
// handshake, sends CONNECT when the WebSocket opens, writes each frame as
// one text message and turns every frame of every received message into an
// event. After CONNECTED it keeps the negotiated heart-beat: an EOL goes out
// whenever nothing else was sent for the negotiated interval, and a broker
// that stays silent for twice its interval ends the session with OnError
// ("STOMP broker heart-beat lost."), which a lost connection would cause.
// TzelWSProtocol_STOMP_Broker_Client adds a subscription list and automatic
// acknowledgements.
//
// A session's life, moved only by Transition:
//
//   ssNotConnected --WebSocket open, CONNECT sent--> ssConnectSent
//        ^                                               | CONNECTED
//        |                                               v
//        +------ next session ------ ssClosed <---- ssConnected
//                              (WebSocket closed, from either state)
//
// Lifetime: the component must outlive the client's read thread. Destroy
// the client first: its destructor ends that thread and detaches the
// component (unregistering does not wait for a delivery in progress).
//
// Threads. The events run where the client's NotifyEvents says (set on the
// component by the client when registered). The operations (Send,
// Subscribe, ACK...) may be called from any thread; they never throw:
// failures go to OnError. The heart-beat runs on a timer thread of its own.
// Locks, never nested and never held while a handler runs or a frame is
// written: FLock (the session's state, connection, frame object and
// heart-beat monitor) and, in the broker client, FSubscriptionsLock (the
// subscription list).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zel/base/zelClock.h"
#include "zel/core/zelWSComponent.h"
#include "zel/core/zelWSTimer.h"
#include "zel/protocols/zelSTOMP.h"
#include "zel/protocols/zelSTOMPHeartBeat.h"

namespace zel {

struct TzelWSSTOMPAuthentication_Options {
  bool Enabled = false;  ///< send login and passcode in CONNECT
  std::string Password;
  std::string UserName;
};

/// Heart-beat announced in CONNECT, milliseconds: Outgoing = how often this
/// side can send, Incoming = how often it wants to hear from the broker.
struct TzelWSSTOMPHeartBeat_Options {
  bool Enabled = true;
  std::int32_t Incoming = 0;
  std::int32_t Outgoing = 0;
};

/// The versions offered (subprotocols in the handshake, accept-version in
/// CONNECT).
struct TzelWSSTOMPVersion_Options {
  bool V1_2 = true;
  bool V1_0 = true;
  bool V1_1 = true;
};

struct TzelWSSTOMP_Options {
  std::string VirtualHost = "/";  ///< the "host" header of CONNECT
};

/// A component that wraps this component's writes (Broker property): it
/// gets each frame text instead of the connection.
class IzelWSBrokerWrapper {
 public:
  virtual ~IzelWSBrokerWrapper() = default;
  virtual void WriteWrapped(TzelWSConnection& aConnection, std::string_view aText) = 0;
};

/// The life of one STOMP session (see the diagram above).
enum TzelSTOMPSessionState : std::uint8_t { ssNotConnected, ssConnectSent, ssConnected, ssClosed };

class TzelWSProtocol_STOMP_Client_Base : public TzelWSProtocol {
 public:
  /// The subprotocols offered are fixed here, from aVersions.
  explicit TzelWSProtocol_STOMP_Client_Base(const TzelWSSTOMPVersion_Options& aVersions = {});
  ~TzelWSProtocol_STOMP_Client_Base() override;

  /// "v12.stomp,v11.stomp,v10.stomp" for the versions enabled at
  /// construction.
  std::string ProtocolName() const override { return FSubProtocols; }

  // --- Settings (set while the client is inactive). ---
  TzelWSSTOMPAuthentication_Options Authentication;
  TzelWSSTOMPHeartBeat_Options HeartBeat;
  TzelWSSTOMPVersion_Options Versions;
  TzelWSSTOMP_Options Options;
  /// Optional write wrapper (not owned); null: frames go to the connection.
  IzelWSBrokerWrapper* Broker = nullptr;
  /// The heart-beat's clock; null: the client's own (TzelWSClient::Clock).
  IzelClock* Clock = nullptr;
  /// This component's identifier (a GUID text made at construction).
  const std::string& Guid() const noexcept { return FGuid; }
  /// Extra "name:value" lines for CONNECT (empty at first).
  std::vector<std::string>& ConnectHeaders() noexcept { return FConnectHeaders; }

  // --- Events (the connection first; texts valid during the call). ---
  /// Version, Server, Session, HeartBeat, RawHeaders.
  std::function<void(TzelWSConnection*, std::string_view, std::string_view, std::string_view,
                     std::string_view, std::string_view)>
      OnSTOMPConnected;
  /// MessageText, Destination, MessageId, Subscription, ACK, ContentType,
  /// RawHeaders.
  std::function<void(TzelWSConnection*, std::string_view, std::string_view, std::string_view,
                     std::string_view, std::string_view, std::string_view, std::string_view)>
      OnSTOMPMessage;
  /// MessageText, ContentType, ContentLength, ReceiptId, RawHeaders.
  std::function<void(TzelWSConnection*, std::string_view, std::string_view, int, std::string_view,
                     std::string_view)>
      OnSTOMPError;
  /// ReceiptId, RawHeaders.
  std::function<void(TzelWSConnection*, std::string_view, std::string_view)> OnSTOMPReceipt;
  /// The WebSocket close code (0 when the server sent none).
  std::function<void(TzelWSConnection*, int)> OnSTOMPDisconnected;

  // --- State (any thread). ---
  TzelSTOMPSessionState State() const;
  /// The current session's connection; null outside a session.
  TzelWSConnectionPtr Connection() const;
  /// The version the broker answered; empty before CONNECTED.
  std::string NegotiatedVersion() const;
  /// The heart-beat negotiated with the broker (zero before CONNECTED).
  TzelSTOMPHeartBeatPlan HeartBeatPlan() const;

  // --- Operations (any thread; nothing is sent outside a session). ---
  void ACK(std::string_view aId, std::string_view aTransaction = {}, std::string_view aSubscription = {});
  /// With neither 1.1 nor 1.2 offered, writes an empty message.
  void NACK(std::string_view aId, std::string_view aTransaction = {}, std::string_view aSubscription = {});
  void BeginTransaction(std::string_view aTransaction);
  void CommitTransaction(std::string_view aTransaction);
  void AbortTransaction(std::string_view aTransaction);
  /// aGraceful asks for a RECEIPT (see TzelSTOMP::Disconnect).
  void Disconnect(bool aGraceful);
  virtual void Send(std::string_view aDestination, std::string_view aText, std::string_view aContentType = {},
                    std::string_view aTransaction = {}, const std::vector<std::string>& aCustomHeaders = {});
  virtual void Subscribe(std::string_view aId, std::string_view aDestination, TzelSTOMPACK aACK = ackAuto,
                         const std::vector<std::string>& aCustomHeaders = {});
  virtual void UnSubscribe(std::string_view aId, const std::vector<std::string>& aCustomHeaders = {});
  /// Writes a frame text as one text message (through Broker when set).
  void WriteFrame(std::string_view aText);

  /// Takes the time of every received message (the broker's liveness) on
  /// the reading thread, then delivers it.
  void NotifyMessage(const TzelWSConnectionPtr& aConnection, std::string_view aText) override;

 protected:
  /// Each received text before anything else reads it (Handled true: the
  /// component does nothing more with it). Runs where the events run.
  std::function<void(TzelWSConnection*, std::string_view, bool&)> OnRawMessage;

  /// A received frame of each kind; the defaults raise the OnSTOMP...
  /// events. The frame is valid during the call.
  virtual void DoSTOMPConnected(TzelWSConnection* aConnection, const TzelSTOMPFrame& aFrame);
  virtual void DoSTOMPMessage(TzelWSConnection* aConnection, const TzelSTOMPFrame& aFrame);
  virtual void DoSTOMPError(TzelWSConnection* aConnection, const TzelSTOMPFrame& aFrame);
  virtual void DoSTOMPReceipt(TzelWSConnection* aConnection, const TzelSTOMPFrame& aFrame);
  virtual void DoSTOMPDisconnected(TzelWSConnection* aConnection, int aCode);

  void FireConnect(TzelWSConnection* aConnection) override;
  void FireDisconnect(TzelWSConnection* aConnection, int aCode) override;
  void FireMessage(TzelWSConnection* aConnection, std::string_view aText) override;
  void FireBinary(TzelWSConnection* aConnection, TzelBytesView aData) override;

  /// Builds a frame with the session's frame object and writes it; a build
  /// failure (a text the frame cannot carry) goes to OnError.
  void WriteBuilt(const std::function<std::string(TzelSTOMP&)>& aBuild);

 private:
  // The only writer of FState; call under FLock.
  void Transition(TzelSTOMPSessionState aTo) noexcept { FState = aTo; }
  std::shared_ptr<TzelSTOMP> SessionFrames() const;
  IzelClock& HeartBeatClock() const noexcept;
  void StartHeartBeat(const TzelSTOMPFrame& aConnected);
  void StopHeartBeat() noexcept;
  void HeartBeatTick();

  std::string FGuid;
  std::string FSubProtocols;
  std::vector<std::string> FConnectHeaders;

  mutable std::mutex FLock;  // guards the fields below
  TzelSTOMPSessionState FState = ssNotConnected;
  TzelWSConnectionPtr FConnection;
  std::shared_ptr<TzelSTOMP> FSession;  // the current session's frame object
  std::shared_ptr<TzelSTOMP> FOwn;      // used when there is no session
  TzelSTOMPHeartBeatMonitor FMonitor;
  std::unique_ptr<TzelTimer> FHeartBeatTimer;
};

// ---------------------------------------------------------------------------
// The broker client.

/// Which subscriptions are acknowledged automatically.
enum TzelWSBrokerACK : std::uint8_t {
  ackAutomatic,       ///< "client" and "client-individual" ones
  ackAutoIndividual,  ///< "client-individual" ones only
  ackManual           ///< none
};

struct TzelWSBrokerSTOMP_Options {
  TzelWSBrokerACK Acknowledgments = ackAutomatic;
};

struct TzelWSBrokerSTOMPSubscriptionItem {
  TzelSTOMPACK ACK = ackAuto;
  std::chrono::system_clock::time_point Date;  ///< when it was added
  std::vector<std::string> Headers;            ///< the lines sent with the SUBSCRIBE
  std::string Id;
  std::string Name;  ///< the destination
  std::string ReplyTo;
};
/// Items are never changed once listed (a change replaces the item), so a
/// reader may keep one while the list changes.
using TzelWSBrokerSTOMPSubscription = std::shared_ptr<const TzelWSBrokerSTOMPSubscriptionItem>;

/// The headers of a received frame, valid during the event only.
class TzelWSBrokerSTOMPHeadersBase {
 public:
  explicit TzelWSBrokerSTOMPHeadersBase(const TzelSTOMPFrame& aFrame) noexcept : FFrame(aFrame) {}
  /// The decoded headers in wire order.
  const std::vector<TzelSTOMPHeader>& Headers() const noexcept { return FFrame.Headers; }
  /// The command and header lines as received.
  const std::string& Text() const noexcept { return FFrame.RawHeaders; }
  std::string_view Header(std::string_view aName) const noexcept { return FFrame.Header(aName); }
  bool HeaderExists(std::string_view aName) const noexcept { return FFrame.HasHeader(aName); }

 protected:
  /// content-length as a number; 0 when missing or not a number.
  int ContentLengthOf() const noexcept;

 private:
  const TzelSTOMPFrame& FFrame;
};

class TzelWSBrokerSTOMPHeadersConnected : public TzelWSBrokerSTOMPHeadersBase {
 public:
  using TzelWSBrokerSTOMPHeadersBase::TzelWSBrokerSTOMPHeadersBase;
  std::string_view Server() const noexcept { return Header("server"); }
  std::string_view Version() const noexcept { return Header("version"); }
  std::string_view Session() const noexcept { return Header("session"); }
  std::string_view HeartBeat() const noexcept { return Header("heart-beat"); }
};

class TzelWSBrokerSTOMPHeadersMessage : public TzelWSBrokerSTOMPHeadersBase {
 public:
  using TzelWSBrokerSTOMPHeadersBase::TzelWSBrokerSTOMPHeadersBase;
  int ContentLength() const noexcept { return ContentLengthOf(); }
  std::string_view ContentType() const noexcept { return Header("content-type"); }
  std::string_view Destination() const noexcept { return Header("destination"); }
  std::string_view MessageId() const noexcept { return Header("message-id"); }
  /// True when the value contains "true" in any letter case.
  bool Redelivered() const;
  std::string_view Subscription() const noexcept { return Header("subscription"); }
  std::string_view ReplyTo() const noexcept { return Header("reply-to"); }
  std::string_view ACK() const noexcept { return Header("ack"); }
};

class TzelWSBrokerSTOMPHeadersError : public TzelWSBrokerSTOMPHeadersBase {
 public:
  using TzelWSBrokerSTOMPHeadersBase::TzelWSBrokerSTOMPHeadersBase;
  std::string_view Destination() const noexcept { return Header("destination"); }
  std::string_view MessageId() const noexcept { return Header("message-id"); }
  std::string_view Subscription() const noexcept { return Header("subscription"); }
  std::string_view ACK() const noexcept { return Header("ack"); }
  std::string_view ContentType() const noexcept { return Header("content-type"); }
  std::string_view MessageText() const noexcept { return Header("message"); }
  std::string_view Version() const noexcept { return Header("version"); }
  int ContentLength() const noexcept { return ContentLengthOf(); }
};

class TzelWSBrokerSTOMPHeadersReceipt : public TzelWSBrokerSTOMPHeadersBase {
 public:
  using TzelWSBrokerSTOMPHeadersBase::TzelWSBrokerSTOMPHeadersBase;
  std::string_view ReceiptId() const noexcept { return Header("receipt-id"); }
};

class TzelWSProtocol_STOMP_Broker_Client : public TzelWSProtocol_STOMP_Client_Base {
 public:
  using TzelWSProtocol_STOMP_Client_Base::TzelWSProtocol_STOMP_Client_Base;

  TzelWSBrokerSTOMP_Options Broker_Options;

  /// The first subscription whose Id or ReplyTo is aId; null when none.
  TzelWSBrokerSTOMPSubscription GetSubscriptionById(std::string_view aId) const;
  /// The first subscription whose Name is aName; null when none.
  TzelWSBrokerSTOMPSubscription GetSubscriptionByName(std::string_view aName) const;
  /// A copy of the list, in the order the items were added.
  std::vector<TzelWSBrokerSTOMPSubscription> Subscriptions() const;

 protected:
  void AddSubscription(TzelWSBrokerSTOMPSubscriptionItem aItem);
  /// Removes every item with aId; returns how many.
  std::size_t RemoveSubscriptions(std::string_view aId);
  /// Sets ReplyTo of the first item named aName; false when none.
  bool SetSubscriptionReplyTo(std::string_view aName, std::string_view aReplyTo);

  /// Finds the subscription, raises DoBrokerMessage, then acknowledges as
  /// Broker_Options.Acknowledgments says.
  void DoSTOMPMessage(TzelWSConnection* aConnection, const TzelSTOMPFrame& aFrame) override;
  /// The message with its subscription (null when none matched); the
  /// default raises OnSTOMPMessage.
  virtual void DoBrokerMessage(TzelWSConnection* aConnection, const TzelSTOMPFrame& aFrame,
                               const TzelWSBrokerSTOMPSubscription& aSubscription);

 private:
  mutable std::mutex FSubscriptionsLock;  // guards FSubscriptions
  std::vector<TzelWSBrokerSTOMPSubscription> FSubscriptions;
};

}  // namespace zel
