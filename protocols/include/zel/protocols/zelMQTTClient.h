// The MQTT client subprotocol component: MQTT 3.1.1 and 5.0 over a WebSocket
// client (subprotocol "mqtt"), or over its plain-TCP mode.
//
// Register it with a client (SetClient) and activate the client: when the
// session opens the component sends CONNECT; every packet then goes out as
// one binary message (raw bytes in plain-TCP mode). Received bytes pass
// through the read-packet buffer whatever the transport, so a packet split
// over several WebSocket messages, or several packets in one, are read
// alike. Each received packet kind raises its event.
//
// Delivery guarantees:
// - QoS 1 and 2 publications stay in the QoS list until acknowledged
//   (PUBACK, or PUBCOMP for QoS 2); with QoS.Level above at-most-once a
//   timer re-sends every item older than QoS.Timeout seconds: the PUBLISH
//   with the duplicate flag, or, once its PUBREC came, the PUBREL. A
//   CONNACK with the session present re-sends every item at once; one
//   without it empties the list.
// - Received QoS 2 publications are raised once per packet identifier until
//   the broker's PUBREL (a re-sent duplicate is answered, not raised again);
//   PUBREL is answered with PUBCOMP.
// - Packet identifiers still in the QoS list are skipped after wrap-around.
//
// Threads and locks. The protocol work (parsing, answers, the QoS list,
// PublishAndWait's identifiers) runs on the thread that reports the
// client's binary data, the read thread, so acknowledgements never wait for
// the application; the MQTT events are raised by NotifyEvents as the
// client's are. Two locks, taken in this order and never around a user
// handler or a wait for another thread:
//   FLock      the packet identifier, the QoS list, the received QoS 2
//              identifiers, the ping times and the current connection;
//   FSendLock  the packet builder (FMessage) and the write of its bytes, so
//              packets leave whole and in the order they were built.
// FReader (the parser) belongs to the read thread. The timers (keep-alive,
// QoS) are swapped under FTimerLock and freed outside every lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zel/base/zelClock.h"
#include "zel/core/zelWSComponent.h"
#include "zel/core/zelWSTimer.h"
#include "zel/protocols/zelMQTTMessage.h"

namespace zel {

struct TzelMQTTAuthentication_Options {
  bool Enabled = false;
  std::string UserName;
  std::string Password;
};

/// Keep-alive: PINGREQ every Interval seconds; Timeout seconds without a
/// PINGRESP end the session with "HeartBeat Timeout exceeded." (0: never).
struct TzelMQTTHeartBeat_Options {
  bool Enabled = true;
  int Interval = 300;
  int Timeout = 0;
};

struct TzelMQTTLastWillTestament_Options {
  bool Enabled = false;
  std::string Topic;
  std::string Text;
  TmqttQoS QoS = mtqsAtMostOnce;
  bool Retain = false;
  TzelWSMQTTWill_Properties WillProperties;
};

/// With Level above mtqsAtMostOnce a timer runs every Interval seconds and
/// re-sends what is unacknowledged for more than Timeout seconds.
struct TzelMQTTQoS_Options {
  TmqttQoS Level = mtqsAtMostOnce;
  int Interval = 60;
  int Timeout = 300;
};

enum TzelMQTTQoSItemType : std::uint8_t { mqttText, mqttStream };

/// A publication waiting for its acknowledgement.
struct TzelWSMQTTQoSItem {
  std::uint16_t PacketIdentifier = 0;
  std::string Topic;
  TBytes Payload;  ///< the text's bytes or the stream's
  TzelMQTTQoSItemType ItemType = mqttText;
  TmqttQoS QoS = mtqsAtLeastOnce;
  bool Retain = false;
  std::int64_t Date = 0;  ///< clock ticks (ms) of the first send
  std::optional<TzelWSMQTTPublish_Properties> Properties;
  bool Released = false;  ///< PUBREC came: PUBREL is what is re-sent
};

class TzelWSProtocol_MQTT_Client : public TzelWSProtocol {
 public:
  TzelWSProtocol_MQTT_Client();
  ~TzelWSProtocol_MQTT_Client() override;

  std::string ProtocolName() const override { return "mqtt"; }

  // --- Settings (set while the client is inactive). ---
  TwsMQTTVersion MQTTVersion = mqtt311;
  TzelMQTTAuthentication_Options Authentication;
  TzelMQTTHeartBeat_Options HeartBeat;
  TzelMQTTLastWillTestament_Options LastWillTestament;
  TzelMQTTQoS_Options QoS;
  TzelWSMQTTConnect_Properties ConnectProperties;
  /// The clock of the timers and the QoS list's ages; null: the client's.
  IzelClock* Clock = nullptr;

  // --- Events (assign while inactive). Each receives the connection. ---
  /// In/out clean-session flag (true on entry) and client identifier.
  std::function<void(TzelWSConnection*, bool&, std::string&)> OnMQTTBeforeConnect;
  /// Session present, reason code, reason name, CONNACK properties.
  std::function<void(TzelWSConnection*, bool, int, const std::string&, const TzelWSMQTTProperties&)>
      OnMQTTConnect;
  std::function<void(TzelWSConnection*)> OnMQTTPing;
  /// Topic, text, publish properties, and the whole packet (payload bytes,
  /// QoS, retain, identifier).
  std::function<void(TzelWSConnection*, const std::string&, const std::string&, const TzelWSMQTTProperties&,
                     const TzelWSMQTTPUBLISH&)>
      OnMQTTPublish;
  /// Packet identifier, reason code, reason name, properties.
  using TAckEvent =
      std::function<void(TzelWSConnection*, int, int, const std::string&, const TzelWSMQTTProperties&)>;
  TAckEvent OnMQTTPubAck, OnMQTTPubRec, OnMQTTPubComp;
  /// Packet identifier, the codes, properties.
  using TSubAckEvent = std::function<void(TzelWSConnection*, int, const std::vector<TzelWSMQTTReasonItem>&,
                                          const TzelWSMQTTProperties&)>;
  TSubAckEvent OnMQTTSubscribe, OnMQTTUnSubscribe;
  /// Reason code, reason name, properties.
  using TReasonEvent =
      std::function<void(TzelWSConnection*, int, const std::string&, const TzelWSMQTTProperties&)>;
  TReasonEvent OnMQTTDisconnect, OnMQTTAuth;

  // --- Operations (any thread). Without a session they send nothing and
  // return 0 / false. ---

  /// Builds and sends CONNECT (done by itself when the session opens).
  void Connect();
  std::uint16_t Publish(std::string_view aTopic, std::string_view aText, TmqttQoS aQoS = mtqsAtMostOnce,
                        bool aRetain = false, const TzelWSMQTTPublish_Properties* aProperties = nullptr);
  std::uint16_t Publish(std::string_view aTopic, TzelMQTTBytesView aPayload, TmqttQoS aQoS = mtqsAtMostOnce,
                        bool aRetain = false, const TzelWSMQTTPublish_Properties* aProperties = nullptr);
  /// Publishes and waits up to aTimeout ms for the PUBACK (QoS 1) or PUBCOMP
  /// (QoS 2): true when it came with a success code; true at once for QoS 0.
  /// Must not run on the read thread.
  bool PublishAndWait(std::string_view aTopic, std::string_view aText, int aTimeout,
                      TmqttQoS aQoS = mtqsAtMostOnce, bool aRetain = false,
                      const TzelWSMQTTPublish_Properties* aProperties = nullptr);
  bool PublishAndWait(std::string_view aTopic, TzelMQTTBytesView aPayload, int aTimeout,
                      TmqttQoS aQoS = mtqsAtMostOnce, bool aRetain = false,
                      const TzelWSMQTTPublish_Properties* aProperties = nullptr);
  std::uint16_t Subscribe(std::string_view aTopic, TmqttQoS aQoS = mtqsAtMostOnce,
                          const TzelWSMQTTSubscribe_Properties* aProperties = nullptr);
  std::uint16_t Subscribe(const TzelWSMQTTTopics& aTopics,
                          const TzelWSMQTTSubscribe_Properties* aProperties = nullptr);
  std::uint16_t UnSubscribe(std::string_view aTopic,
                            const TzelWSMQTTUnsubscribe_Properties* aProperties = nullptr);
  std::uint16_t UnSubscribe(const TzelWSMQTTTopics& aTopics,
                            const TzelWSMQTTUnsubscribe_Properties* aProperties = nullptr);
  void Ping();
  void Disconnect();
  void Disconnect(std::uint8_t aReasonCode, const TzelWSMQTTDisconnect_Properties* aProperties = nullptr);
  /// MQTT 5 only.
  void Auth(bool aReAuthenticate, const TzelWSMQTTAuth_Properties* aProperties = nullptr);

  // --- State (any thread). ---
  std::uint16_t PacketIdentifier() const;
  /// A copy of the QoS list.
  std::vector<TzelWSMQTTQoSItem> QoSList() const;
  /// The client identifier the last CONNECT used.
  std::string ClientId() const;
  /// The current session's connection; null between sessions.
  TzelWSConnectionPtr Connection() const;

  bool ProtocolHeartBeat() override;

  // --- Routing from the client (read thread). ---
  void NotifyConnect(const TzelWSConnectionPtr& aConnection) override;
  void NotifyDisconnect(const TzelWSConnectionPtr& aConnection) override;
  void NotifyBinary(const TzelWSConnectionPtr& aConnection, TzelBytesView aData) override;
  void NotifyMessage(const TzelWSConnectionPtr& aConnection, std::string_view aText) override;

 protected:
  /// The keep-alive beat: the time-out check, then PINGREQ.
  virtual void DoHeartBeat();
  /// The QoS timer's tick: re-sends what is overdue.
  virtual void DoQoSTimer();

 private:
  IzelClock& TheClock() const;
  std::uint16_t NextIdentifier();  // under FLock
  std::uint16_t DoPublish(std::string_view aTopic, TzelMQTTBytesView aPayload, TzelMQTTQoSItemType aType,
                          TmqttQoS aQoS, bool aRetain, const TzelWSMQTTPublish_Properties* aProperties);
  // Sends FMessage's write stream; call under FSendLock.
  void SendBuilt(const TzelWSConnectionPtr& aConnection, const TBytes& aBytes);
  void ResendItem(const TzelWSConnectionPtr& aConnection, const TzelWSMQTTQoSItem& aItem);  // under FLock
  void HandlePacket(const TzelWSConnectionPtr& aConnection, TmqttControlPacket aType);
  void RemoveQoSItem(std::uint16_t aPacketIdentifier);  // under FLock
  void StartTimers();
  void StopTimers(bool aWait = false);
  void BeforeConnect(const TzelWSConnectionPtr& aConnection);
  // Runs aCall where NotifyEvents says; a handler's exception is reported.
  void Raise(const TzelWSConnectionPtr& aConnection, std::function<void()> aCall);

  mutable std::mutex FLock;
  std::uint16_t FPacketIdentifier = 0;
  std::vector<TzelWSMQTTQoSItem> FQoSList;
  std::set<std::uint16_t> FReceivedQoS2;  // raised, waiting for their PUBREL
  TzelWSConnectionPtr FConnection;
  std::int64_t FFirstPing = 0, FLastPing = 0, FLastPong = 0;  // clock ticks; 0: none
  int FKeepAliveSeconds = 0;                                  // the interval in use
  bool FTimedOut = false;                                     // the keep-alive gave up on this session

  mutable std::mutex FSendLock;
  TzelWSMQTTMessage FMessage;  // the builder
  TzelWSMQTTMessage FReader;   // the parser (read thread)

  // PublishAndWait: the read thread sets the values, then WakeWaiter wakes
  // the waiter (FWaitChanged off the main thread, a posted call on it).
  std::atomic<bool> FWaiting{false};
  std::atomic<bool> FWaitOnMain{false};
  std::atomic<int> FLastPUBACK{-1}, FLastPUBCOMP{-1}, FLastFailed{-1};
  std::mutex FWaitLock;
  std::condition_variable FWaitChanged;
  void WakeWaiter();

  std::atomic<int> FInside{0};  // notifications from the client running in here

  std::mutex FTimerLock;
  std::unique_ptr<TzelTimer> FKeepAliveTimer, FQoSTimer;
};

/// The published name.
using TzelWSPClient_MQTT = TzelWSProtocol_MQTT_Client;

}  // namespace zel
