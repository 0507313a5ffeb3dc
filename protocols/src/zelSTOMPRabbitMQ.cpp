/*
 * Builds RabbitMQ STOMP destinations and subscription headers on top of the generic STOMP broker
 * client. Each Subscribe* call prefixes its name into a destination string and goes through
 * DoSubscribe, which records the subscription with a fresh id and its header lines before sending
 * SUBSCRIBE. Each UnSubscribe* call rebuilds the same destination string, finds the recorded
 * subscription by that name, and replays its durable, auto-delete and exclusive flags in
 * UNSUBSCRIBE. Publish* calls only build destinations and hand them to Send. The Do* event
 * overrides let the base client run first, then raise the RabbitMQ callbacks with typed headers.
 */
#include "zel/protocols/zelSTOMPRabbitMQ.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

namespace zel {

namespace {

// Joins an exchange destination; an empty key leaves out the last segment, so ("logs", "a.*")
// gives "/exchange/logs/a.*" and ("logs", "") gives "/exchange/logs".
std::string Exchange(std::string_view aName, std::string_view aKey) {
  std::string out = "/exchange/";
  out.append(aName);
  if (!aKey.empty()) out.append("/").append(aKey);
  return out;
}

std::string Prefixed(std::string_view aPrefix, std::string_view aName) {
  std::string out(aPrefix);
  out.append(aName);
  return out;
}

// Renders a flag in the lower-case text that the header lines use and that HasLine later compares
// against.
const char* Flag(bool aValue) { return aValue ? "true" : "false"; }

// Exact whole-line match, so "durable: true" or "Durable:true" does not count.
bool HasLine(const std::vector<std::string>& aLines, std::string_view aLine) {
  for (const std::string& line : aLines)
    if (line == aLine) return true;
  return false;
}

}  // namespace

// Builds an id from local wall-clock time down to milliseconds plus a per-client counter: year,
// month, day, hour, minute, second and three-digit milliseconds run together, then "-" and the
// counter after its increment. The relaxed atomic only needs each call to get a distinct number,
// not ordering against other memory.
std::string TzelWSProtocol_STOMP_RabbitMQ_Client::NewSubscriptionId() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[48];
  // The time stamp alone repeats within a millisecond; the counter keeps
  // two subscriptions apart, so unsubscribing one never removes the other.
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03d-%u", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms),
                FSubscriptionCount.fetch_add(1, std::memory_order_relaxed) + 1);
  return text;
}

std::string TzelWSProtocol_STOMP_RabbitMQ_Client::DoSubscribe(
    std::string aDestination, bool aDurable, bool aAutoDelete, bool aExclusive, TzelSTOMPACK aACK,
    const TzelWSRabbitMQSTOMP_Queue_Options* aOptions) {
  // Without a live connection nothing is recorded or sent, and the empty id tells the caller so.
  if (!Connection()) return {};
  // Per-call options override the client's default Queue options for this subscription only.
  const TzelWSRabbitMQSTOMP_Queue_Options& o = aOptions ? *aOptions : Queue;
  std::vector<std::string> lines;
  // The three flags go out on every subscription, true or false, so they can be read back at
  // unsubscribe.
  lines.emplace_back(std::string("durable:") + Flag(aDurable));
  lines.emplace_back(std::string("auto-delete:") + Flag(aAutoDelete));
  lines.emplace_back(std::string("exclusive:") + Flag(aExclusive));
  // A zero number or an empty text means unset and adds no header, so a MessageTTL of 60000
  // becomes "x-message-ttl:60000" while 0 is left out; zero itself can't be requested.
  auto number = [&](const char* aName, std::int32_t aValue) {
    if (aValue != 0) lines.emplace_back(std::string(aName) + ":" + std::to_string(aValue));
  };
  auto text = [&](const char* aName, const std::string& aValue) {
    if (!aValue.empty()) lines.emplace_back(std::string(aName) + ":" + aValue);
  };
  number("x-message-ttl", o.MessageTTL);
  number("x-expires", o.Expires);
  number("x-max-length", o.MaxLength);
  number("x-max-length-bytes", o.MaxLengthBytes);
  text("x-dead-letter-exchange", o.DeadLetterExchange);
  text("x-dead-letter-routing-key", o.DeadLetterRoutingKey);
  number("x-max-priority", o.MaxPriority);

  TzelWSBrokerSTOMPSubscriptionItem item;
  item.ACK = aACK;
  item.Date = std::chrono::system_clock::now();
  // The exact header lines are kept with the subscription, and DoUnSubscribe reads its flags back
  // from them.
  item.Headers = lines;
  item.Id = NewSubscriptionId();
  item.Name = aDestination;
  // Copied out before item is moved into the list.
  const std::string id = item.Id;
  // Listed before the SUBSCRIBE leaves: the broker's first MESSAGE may be
  // read before this call returns, and must find its subscription.
  AddSubscription(std::move(item));
  Subscribe(id, aDestination, aACK, lines);
  return id;
}

// Looks the subscription up by its full destination string, so the name must be built the same way
// as at subscribe; an unknown name sends nothing.
void TzelWSProtocol_STOMP_RabbitMQ_Client::DoUnSubscribe(std::string_view aDestination) {
  const TzelWSBrokerSTOMPSubscription item = GetSubscriptionByName(aDestination);
  if (!item) return;
  // A flag is true only if its "name:true" line was stored, so UNSUBSCRIBE repeats what SUBSCRIBE
  // declared.
  const std::vector<std::string> lines = {
      std::string("durable:") + Flag(HasLine(item->Headers, "durable:true")),
      std::string("auto-delete:") + Flag(HasLine(item->Headers, "auto-delete:true")),
      std::string("exclusive:") + Flag(HasLine(item->Headers, "exclusive:true"))};
  // The frame goes out first, then the local record is dropped by id, not by name.
  UnSubscribe(item->Id, lines);
  RemoveSubscriptions(item->Id);
}

// Each wrapper only picks the destination prefix; DoSubscribe does all the work and returns its
// id, which is empty without a connection.
std::string TzelWSProtocol_STOMP_RabbitMQ_Client::SubscribeTopic(
    std::string_view aTopic, bool aDurable, bool aAutoDelete, bool aExclusive, TzelSTOMPACK aACK,
    const TzelWSRabbitMQSTOMP_Queue_Options* aOptions) {
  return DoSubscribe(Prefixed("/topic/", aTopic), aDurable, aAutoDelete, aExclusive, aACK, aOptions);
}

std::string TzelWSProtocol_STOMP_RabbitMQ_Client::SubscribeQueue(
    std::string_view aQueue, bool aDurable, bool aAutoDelete, bool aExclusive, TzelSTOMPACK aACK,
    const TzelWSRabbitMQSTOMP_Queue_Options* aOptions) {
  return DoSubscribe(Prefixed("/queue/", aQueue), aDurable, aAutoDelete, aExclusive, aACK, aOptions);
}

std::string TzelWSProtocol_STOMP_RabbitMQ_Client::SubscribeQueueOutside(
    std::string_view aQueue, bool aDurable, bool aAutoDelete, bool aExclusive, TzelSTOMPACK aACK,
    const TzelWSRabbitMQSTOMP_Queue_Options* aOptions) {
  return DoSubscribe(Prefixed("/amq/queue/", aQueue), aDurable, aAutoDelete, aExclusive, aACK, aOptions);
}

std::string TzelWSProtocol_STOMP_RabbitMQ_Client::SubscribeTemporaryQueue(
    std::string_view aQueue, bool aDurable, bool aAutoDelete, bool aExclusive, TzelSTOMPACK aACK,
    const TzelWSRabbitMQSTOMP_Queue_Options* aOptions) {
  return DoSubscribe(Prefixed("/temp-queue/", aQueue), aDurable, aAutoDelete, aExclusive, aACK, aOptions);
}

std::string TzelWSProtocol_STOMP_RabbitMQ_Client::SubscribeExchange(
    std::string_view aName, std::string_view aPattern, bool aDurable, bool aAutoDelete, bool aExclusive,
    TzelSTOMPACK aACK, const TzelWSRabbitMQSTOMP_Queue_Options* aOptions) {
  return DoSubscribe(Exchange(aName, aPattern), aDurable, aAutoDelete, aExclusive, aACK, aOptions);
}

// Takes the destination as given, for prefixes the wrappers above do not cover; UnSubscribeEx must
// then be called with the same text.
std::string TzelWSProtocol_STOMP_RabbitMQ_Client::SubscribeEx(
    std::string_view aDestination, bool aDurable, bool aAutoDelete, bool aExclusive, TzelSTOMPACK aACK,
    const TzelWSRabbitMQSTOMP_Queue_Options* aOptions) {
  return DoSubscribe(std::string(aDestination), aDurable, aAutoDelete, aExclusive, aACK, aOptions);
}

// These mirror the Subscribe wrappers' prefixes; a mismatch, such as subscribing with
// SubscribeQueue and leaving with UnSubscribeEx("queue/x"), finds no subscription.
void TzelWSProtocol_STOMP_RabbitMQ_Client::UnSubscribeTopic(std::string_view aTopic) {
  DoUnSubscribe(Prefixed("/topic/", aTopic));
}
void TzelWSProtocol_STOMP_RabbitMQ_Client::UnSubscribeQueue(std::string_view aQueue) {
  DoUnSubscribe(Prefixed("/queue/", aQueue));
}
void TzelWSProtocol_STOMP_RabbitMQ_Client::UnSubscribeQueueOutside(std::string_view aQueue) {
  DoUnSubscribe(Prefixed("/amq/queue/", aQueue));
}
void TzelWSProtocol_STOMP_RabbitMQ_Client::UnSubscribeTemporaryQueue(std::string_view aQueue) {
  DoUnSubscribe(Prefixed("/temp-queue/", aQueue));
}
void TzelWSProtocol_STOMP_RabbitMQ_Client::UnSubscribeExchange(std::string_view aName,
                                                               std::string_view aPattern) {
  DoUnSubscribe(Exchange(aName, aPattern));
}
void TzelWSProtocol_STOMP_RabbitMQ_Client::UnSubscribeEx(std::string_view aDestination) {
  DoUnSubscribe(aDestination);
}

// Publishing checks no connection here and records nothing; Send receives the built destination.
void TzelWSProtocol_STOMP_RabbitMQ_Client::PublishTopic(std::string_view aTopic, std::string_view aText,
                                                        std::string_view aContentType,
                                                        std::string_view aTransaction) {
  Send(Prefixed("/topic/", aTopic), aText, aContentType, aTransaction);
}
void TzelWSProtocol_STOMP_RabbitMQ_Client::PublishQueue(std::string_view aQueue, std::string_view aText,
                                                        std::string_view aContentType,
                                                        std::string_view aTransaction) {
  Send(Prefixed("/queue/", aQueue), aText, aContentType, aTransaction);
}
void TzelWSProtocol_STOMP_RabbitMQ_Client::PublishQueueOutside(std::string_view aQueue,
                                                               std::string_view aText,
                                                               std::string_view aContentType,
                                                               std::string_view aTransaction) {
  Send(Prefixed("/amq/queue/", aQueue), aText, aContentType, aTransaction);
}
// The message goes to the named ordinary queue, while replies are requested on
// "/temp-queue/<aReplyTo>"; the reply-to is recorded against the destination before the frame
// leaves.
void TzelWSProtocol_STOMP_RabbitMQ_Client::PublishTemporaryQueue(std::string_view aQueue,
                                                                 std::string_view aReplyTo,
                                                                 std::string_view aText,
                                                                 std::string_view aContentType,
                                                                 std::string_view aTransaction) {
  const std::string destination = Prefixed("/queue/", aQueue);
  const std::string replyTo = Prefixed("/temp-queue/", aReplyTo);
  SetSubscriptionReplyTo(destination, replyTo);
  Send(destination, aText, aContentType, aTransaction, {"reply-to:" + replyTo});
}
void TzelWSProtocol_STOMP_RabbitMQ_Client::PublishExchange(std::string_view aName,
                                                           std::string_view aRoutingKey,
                                                           std::string_view aText,
                                                           std::string_view aContentType,
                                                           std::string_view aTransaction) {
  Send(Exchange(aName, aRoutingKey), aText, aContentType, aTransaction);
}
void TzelWSProtocol_STOMP_RabbitMQ_Client::PublishEx(std::string_view aDestination, std::string_view aText,
                                                     std::string_view aContentType,
                                                     std::string_view aTransaction) {
  Send(aDestination, aText, aContentType, aTransaction);
}

// --- Events ---

void TzelWSProtocol_STOMP_RabbitMQ_Client::DoSTOMPConnected(TzelWSConnection* aConnection,
                                                            const TzelSTOMPFrame& aFrame) {
  // The base client handles the frame first; the RabbitMQ callback, when set, then gets the same
  // frame's headers in typed form.
  TzelWSProtocol_STOMP_Broker_Client::DoSTOMPConnected(aConnection, aFrame);
  if (OnRabbitMQConnected) OnRabbitMQConnected(aConnection, TzelWSRabbitMQSTOMPHeadersConnected(aFrame));
}

void TzelWSProtocol_STOMP_RabbitMQ_Client::DoSTOMPError(TzelWSConnection* aConnection,
                                                        const TzelSTOMPFrame& aFrame) {
  TzelWSProtocol_STOMP_Broker_Client::DoSTOMPError(aConnection, aFrame);
  // The error body is passed as text beside the typed error headers.
  if (OnRabbitMQError) OnRabbitMQError(aConnection, aFrame.Body, TzelWSRabbitMQSTOMPHeadersError(aFrame));
}

void TzelWSProtocol_STOMP_RabbitMQ_Client::DoSTOMPReceipt(TzelWSConnection* aConnection,
                                                          const TzelSTOMPFrame& aFrame) {
  TzelWSProtocol_STOMP_Broker_Client::DoSTOMPReceipt(aConnection, aFrame);
  if (OnRabbitMQReceipt) OnRabbitMQReceipt(aConnection, TzelWSRabbitMQSTOMPHeadersReceipt(aFrame));
}

// Disconnection follows the same order: base handling first, then the optional callback with the
// close code.
void TzelWSProtocol_STOMP_RabbitMQ_Client::DoSTOMPDisconnected(TzelWSConnection* aConnection, int aCode) {
  TzelWSProtocol_STOMP_Broker_Client::DoSTOMPDisconnected(aConnection, aCode);
  if (OnRabbitMQDisconnected) OnRabbitMQDisconnected(aConnection, aCode);
}

void TzelWSProtocol_STOMP_RabbitMQ_Client::DoBrokerMessage(
    TzelWSConnection* aConnection, const TzelSTOMPFrame& aFrame,
    const TzelWSBrokerSTOMPSubscription& aSubscription) {
  TzelWSProtocol_STOMP_Broker_Client::DoBrokerMessage(aConnection, aFrame, aSubscription);
  // The callback receives the raw pointer taken from the subscription handle, not the handle
  // itself.
  if (OnRabbitMQMessage)
    OnRabbitMQMessage(aConnection, aFrame.Body, TzelWSRabbitMQSTOMPHeadersMessage(aFrame),
                      aSubscription.get());
}

}  // namespace zel
