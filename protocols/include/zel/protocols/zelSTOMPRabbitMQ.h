// The RabbitMQ STOMP client: RabbitMQ's destination kinds, queue arguments
// and typed header objects on top of the broker client.
//
//   /topic/T            amq.topic with routing key T
//   /queue/Q            queue Q through the default exchange
//   /amq/queue/Q        an existing queue Q (nothing declared)
//   /temp-queue/R       a private reply queue (in reply-to of a SEND)
//   /exchange/E[/K]     exchange E with routing key or binding pattern K
//
// Subscribe methods send the queue properties durable, auto-delete and
// exclusive, then the queue arguments (x-message-ttl, x-expires,
// x-max-length, x-max-length-bytes, x-dead-letter-exchange,
// x-dead-letter-routing-key, x-max-priority) that are set, and list the
// subscription under an id made of the local time ("yyyymmddhhnnsszzz") and
// a counter of this component, unique even for subscriptions made in the
// same millisecond. Unsubscribe methods find the subscription by its
// destination and send nothing when there is none.
//
// Threads: as the broker client (zelSTOMPClient.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zel/protocols/zelSTOMPClient.h"

namespace zel {

/// Queue arguments for subscriptions; a zero or empty value is not sent.
struct TzelWSRabbitMQSTOMP_Queue_Options {
  std::int32_t MessageTTL = 0;       ///< x-message-ttl, ms
  std::int32_t Expires = 0;          ///< x-expires, ms
  std::int32_t MaxLength = 0;        ///< x-max-length, messages
  std::int32_t MaxLengthBytes = 0;   ///< x-max-length-bytes
  std::int32_t MaxPriority = 0;      ///< x-max-priority
  std::string DeadLetterExchange;    ///< x-dead-letter-exchange
  std::string DeadLetterRoutingKey;  ///< x-dead-letter-routing-key
};

class TzelWSRabbitMQSTOMPHeadersConnected : public TzelWSBrokerSTOMPHeadersConnected {
 public:
  using TzelWSBrokerSTOMPHeadersConnected::TzelWSBrokerSTOMPHeadersConnected;
};
class TzelWSRabbitMQSTOMPHeadersMessage : public TzelWSBrokerSTOMPHeadersMessage {
 public:
  using TzelWSBrokerSTOMPHeadersMessage::TzelWSBrokerSTOMPHeadersMessage;
};
class TzelWSRabbitMQSTOMPHeadersError : public TzelWSBrokerSTOMPHeadersError {
 public:
  using TzelWSBrokerSTOMPHeadersError::TzelWSBrokerSTOMPHeadersError;
};
class TzelWSRabbitMQSTOMPHeadersReceipt : public TzelWSBrokerSTOMPHeadersReceipt {
 public:
  using TzelWSBrokerSTOMPHeadersReceipt::TzelWSBrokerSTOMPHeadersReceipt;
};

class TzelWSProtocol_STOMP_RabbitMQ_Client : public TzelWSProtocol_STOMP_Broker_Client {
 public:
  using TzelWSProtocol_STOMP_Broker_Client::TzelWSProtocol_STOMP_Broker_Client;

  /// The queue arguments used when a subscribe call passes none.
  TzelWSRabbitMQSTOMP_Queue_Options Queue;

  // --- Events (header objects valid during the call only). ---
  std::function<void(TzelWSConnection*, const TzelWSRabbitMQSTOMPHeadersConnected&)> OnRabbitMQConnected;
  /// MessageText, Headers, Subscription (null when none matched).
  std::function<void(TzelWSConnection*, std::string_view, const TzelWSRabbitMQSTOMPHeadersMessage&,
                     const TzelWSBrokerSTOMPSubscriptionItem*)>
      OnRabbitMQMessage;
  /// MessageText (the frame's body), Headers.
  std::function<void(TzelWSConnection*, std::string_view, const TzelWSRabbitMQSTOMPHeadersError&)>
      OnRabbitMQError;
  std::function<void(TzelWSConnection*, const TzelWSRabbitMQSTOMPHeadersReceipt&)> OnRabbitMQReceipt;
  /// The WebSocket close code.
  std::function<void(TzelWSConnection*, int)> OnRabbitMQDisconnected;

  // --- Subscribe: each returns the subscription id (empty outside a
  // session: nothing is sent or listed then). aOptions null: Queue. ---
  std::string SubscribeTopic(std::string_view aTopic, bool aDurable = false, bool aAutoDelete = false,
                             bool aExclusive = false, TzelSTOMPACK aACK = ackAuto,
                             const TzelWSRabbitMQSTOMP_Queue_Options* aOptions = nullptr);
  std::string SubscribeQueue(std::string_view aQueue, bool aDurable = false, bool aAutoDelete = false,
                             bool aExclusive = false, TzelSTOMPACK aACK = ackAuto,
                             const TzelWSRabbitMQSTOMP_Queue_Options* aOptions = nullptr);
  std::string SubscribeQueueOutside(std::string_view aQueue, bool aDurable = false, bool aAutoDelete = false,
                                    bool aExclusive = false, TzelSTOMPACK aACK = ackAuto,
                                    const TzelWSRabbitMQSTOMP_Queue_Options* aOptions = nullptr);
  std::string SubscribeTemporaryQueue(std::string_view aQueue, bool aDurable = false,
                                      bool aAutoDelete = false, bool aExclusive = false,
                                      TzelSTOMPACK aACK = ackAuto,
                                      const TzelWSRabbitMQSTOMP_Queue_Options* aOptions = nullptr);
  /// aPattern: the binding pattern (none when empty).
  std::string SubscribeExchange(std::string_view aName, std::string_view aPattern, bool aDurable = false,
                                bool aAutoDelete = false, bool aExclusive = false,
                                TzelSTOMPACK aACK = ackAuto,
                                const TzelWSRabbitMQSTOMP_Queue_Options* aOptions = nullptr);
  /// aDestination as it is.
  std::string SubscribeEx(std::string_view aDestination, bool aDurable = false, bool aAutoDelete = false,
                          bool aExclusive = false, TzelSTOMPACK aACK = ackAuto,
                          const TzelWSRabbitMQSTOMP_Queue_Options* aOptions = nullptr);

  // --- Unsubscribe. ---
  void UnSubscribeTopic(std::string_view aTopic);
  void UnSubscribeQueue(std::string_view aQueue);
  void UnSubscribeQueueOutside(std::string_view aQueue);
  void UnSubscribeTemporaryQueue(std::string_view aQueue);
  void UnSubscribeExchange(std::string_view aName, std::string_view aPattern);
  void UnSubscribeEx(std::string_view aDestination);

  // --- Publish. ---
  void PublishTopic(std::string_view aTopic, std::string_view aText, std::string_view aContentType = {},
                    std::string_view aTransaction = {});
  void PublishQueue(std::string_view aQueue, std::string_view aText, std::string_view aContentType = {},
                    std::string_view aTransaction = {});
  void PublishQueueOutside(std::string_view aQueue, std::string_view aText,
                           std::string_view aContentType = {}, std::string_view aTransaction = {});
  /// SEND to "/queue/" + aQueue with reply-to "/temp-queue/" + aReplyTo; a
  /// subscription named "/queue/" + aQueue gets that reply-to, so that the
  /// replies (whose subscription is the temporary queue) find it.
  void PublishTemporaryQueue(std::string_view aQueue, std::string_view aReplyTo, std::string_view aText,
                             std::string_view aContentType = {}, std::string_view aTransaction = {});
  /// aRoutingKey: none when empty.
  void PublishExchange(std::string_view aName, std::string_view aRoutingKey, std::string_view aText,
                       std::string_view aContentType = {}, std::string_view aTransaction = {});
  void PublishEx(std::string_view aDestination, std::string_view aText, std::string_view aContentType = {},
                 std::string_view aTransaction = {});

 protected:
  void DoSTOMPConnected(TzelWSConnection* aConnection, const TzelSTOMPFrame& aFrame) override;
  void DoSTOMPError(TzelWSConnection* aConnection, const TzelSTOMPFrame& aFrame) override;
  void DoSTOMPReceipt(TzelWSConnection* aConnection, const TzelSTOMPFrame& aFrame) override;
  void DoSTOMPDisconnected(TzelWSConnection* aConnection, int aCode) override;
  void DoBrokerMessage(TzelWSConnection* aConnection, const TzelSTOMPFrame& aFrame,
                       const TzelWSBrokerSTOMPSubscription& aSubscription) override;

  /// A new subscription id.
  virtual std::string NewSubscriptionId();

 private:
  std::string DoSubscribe(std::string aDestination, bool aDurable, bool aAutoDelete, bool aExclusive,
                          TzelSTOMPACK aACK, const TzelWSRabbitMQSTOMP_Queue_Options* aOptions);
  void DoUnSubscribe(std::string_view aDestination);

  std::atomic<std::uint32_t> FSubscriptionCount{0};
};

/// The published component.
using TzelWSPClient_STOMP_RabbitMQ = TzelWSProtocol_STOMP_RabbitMQ_Client;

}  // namespace zel
