// MQTT 3.1.1 and 5.0 control packets: the bytes of every packet the client
// sends and the records of every packet it receives.
//
// TzelWSMQTTMessage is pure code on bytes: no socket, no thread, no clock.
// Builders (Do...) clear the variable header and the payload, then return the
// write stream holding one complete packet (valid until the next builder).
// Read parses one whole packet into the record of its kind; ReadTCP feeds a
// byte stream (several packets in one chunk, one packet over several chunks)
// through the read-packet buffer and parses one packet per call.
//
// Short packets are not errors: each optional part is read only when the
// packet is long enough (a PUBACK of 2 bytes has no reason code). A packet
// whose declared sizes do not fit (a remaining length of more than four
// bytes, a string, property or property block running past the end of the
// packet) is malformed: Read and ReadTCP throw EzelMQTTException and never
// read past the bytes they were given.
//
// Thread safety: an instance is used by one thread at a time. The owner may
// split the work so that one thread only builds and another only reads: the
// builders touch the outgoing fields (headers, property sets, write stream,
// ClientId), the parsers only the records and the read-packet buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/base/zelTypes.h"

namespace zel {

/// Control packet type; the ordinal is the MQTT packet type 0..15.
enum TmqttControlPacket : std::uint8_t {
  mtcpReserved0,
  mtcpCONNECT,
  mtcpCONNACK,
  mtcpPUBLISH,
  mtcpPUBACK,
  mtcpPUBREC,
  mtcpPUBREL,
  mtcpPUBCOMP,
  mtcpSUBSCRIBE,
  mtcpSUBACK,
  mtcpUNSUBSCRIBE,
  mtcpUNSUBACK,
  mtcpPINGREQ,
  mtcpPINGRESP,
  mtcpDISCONNECT,
  mtcpAUTH
};

enum TmqttQoS : std::uint8_t { mtqsAtMostOnce, mtqsAtLeastOnce, mtqsExactlyOnce, mtqsReserved };

enum TwsMQTTVersion : std::uint8_t { mqtt311, mqtt5 };

enum TwsMQTTPayloadFormat : std::uint8_t { mqpfUnspecified, mqpfUTF8 };

enum TwsMQTTReadState : std::uint8_t { mqrsFixedHeader, mqrsMessage };

/// A malformed packet (sizes that do not fit, a remaining length or a
/// Variable Byte Integer of more than four bytes, a value out of range).
class EzelMQTTException : public EzelException {
 public:
  using EzelException::EzelException;
};

/// A read-only view of bytes.
using TzelMQTTBytesView = std::span<const std::uint8_t>;

/// User properties: one "name=value" line each. Writing skips a line whose
/// name part is empty; the name ends at the first "=".
using TzelMQTTUserProperties = std::vector<std::string>;

// --- byte builders -----------------------------------------------------------

/// A growing byte array with the MQTT append operations (big-endian).
class TzelWSMQTTBytes {
 public:
  void AddByte(std::uint8_t aValue) { FBytes.push_back(aValue); }
  void AddBoolean(bool aValue) { FBytes.push_back(aValue ? 1 : 0); }
  void AddWord(std::uint16_t aValue);
  void AddInteger(std::uint32_t aValue);
  /// A Variable Byte Integer (at most 268435455; larger throws).
  void AddVarInteger(std::uint32_t aValue);
  void AddBytes(TzelMQTTBytesView aValue);
  /// The text's UTF-8 bytes, preceded by a 2-byte length when aWithLength
  /// (longer than 65535 bytes then throws).
  void AddString(std::string_view aText, bool aWithLength = true);
  /// Binary data with its 2-byte length.
  void AddBinary(TzelMQTTBytesView aValue);

  const TBytes& Bytes() const noexcept { return FBytes; }
  std::size_t Size() const noexcept { return FBytes.size(); }
  void Clear() noexcept { FBytes.clear(); }  // keeps the capacity

 private:
  TBytes FBytes;
};

class TzelWSMQTTVariableHeader : public TzelWSMQTTBytes {};
class TzelWSMQTTPayLoadHeader : public TzelWSMQTTBytes {};

/// The first byte and the remaining length of a packet.
struct TzelWSMQTTFixedHeader {
  TmqttControlPacket ControlPacket = mtcpReserved0;
  bool Duplicate = false;
  TmqttQoS QoS = mtqsAtMostOnce;
  bool Retain = false;
  std::uint32_t RemainingLength = 0;
  /// The first byte: type, and for PUBLISH the flags; SUBSCRIBE,
  /// UNSUBSCRIBE and PUBREL carry 0010.
  std::uint8_t FirstByte() const noexcept;
};

/// Encodes a Variable Byte Integer into aOut (1 to 4 bytes); returns the
/// count. Throws EzelMQTTException above 268435455.
std::size_t zelMQTTEncodeVarInteger(std::uint32_t aValue, std::uint8_t aOut[4]);

/// Decodes a Variable Byte Integer at aData[aPos...aSize). Returns false when
/// more bytes are needed; throws EzelMQTTException when a fifth byte would be
/// needed. On success aPos moves past it.
bool zelMQTTDecodeVarInteger(const std::uint8_t* aData, std::size_t aSize, std::size_t& aPos,
                             std::uint32_t& aValue);

// --- outgoing property sets ----------------------------------------------------

struct TzelWSMQTTConnect_Properties {
  bool Enabled = false;
  std::uint32_t SessionExpiryInterval = 0;
  std::uint16_t ReceiveMaximum = 65535;
  std::uint32_t MaximumPacketSize = 2147483647;
  std::uint16_t TopicAliasMaximum = 0;
  bool RequestResponseInformation = false;
  bool RequestProblemInformation = true;
  TzelMQTTUserProperties UserProperties;
  std::string AuthenticationMethod;
};

struct TzelWSMQTTWill_Properties {
  bool Enabled = false;
  std::uint32_t WillDelayInterval = 0;
  TwsMQTTPayloadFormat PayloadFormat = mqpfUnspecified;
  std::uint32_t MessageExpiryInterval = 0;
  std::string ContentType;
  std::string ResponseTopic;
  std::string CorrelationData;  ///< bytes
  TzelMQTTUserProperties UserProperties;
};

struct TzelWSMQTTPublish_Properties {
  bool Enabled = false;
  std::uint16_t TopicAlias = 0;
  TwsMQTTPayloadFormat PayloadFormat = mqpfUnspecified;
  std::uint32_t MessageExpiryInterval = 0;
  std::string ContentType;
  std::string ResponseTopic;
  std::string CorrelationData;  ///< bytes
  std::uint32_t SubscriptionIdentifier = 0;
  TzelMQTTUserProperties UserProperties;
};

struct TzelWSMQTTSubscribe_Properties {
  bool Enabled = false;
  std::uint32_t SubscriptionIdentifier = 1;
  TzelMQTTUserProperties UserProperties;
};

struct TzelWSMQTTUnsubscribe_Properties {
  bool Enabled = false;
  TzelMQTTUserProperties UserProperties;
};

struct TzelWSMQTTDisconnect_Properties {
  bool Enabled = false;
  std::uint32_t SessionExpiryInterval = 0;
  std::string ReasonString;
  std::string ServerReference;
  TzelMQTTUserProperties UserProperties;
};

struct TzelWSMQTTAuth_Properties {
  bool Enabled = false;
  std::string AuthenticationMethod;
  std::string AuthenticationData;  ///< bytes
  std::string ReasonString;
  TzelMQTTUserProperties UserProperties;
};

// --- received records ----------------------------------------------------------

/// Properties of a received packet. Only those the packet carried change
/// from the defaults (which are the standard's values for an absent
/// property).
struct TzelWSMQTTProperties {
  // CONNACK
  std::uint32_t SessionExpiryInterval = 0;
  std::string AssignedClientIdentifier;
  std::uint16_t ServerKeepAlive = 0;  ///< 0: none sent
  std::string AuthenticationMethod;
  std::string AuthenticationData;  ///< bytes
  std::string ResponseInformation;
  std::string ServerReference;
  std::string ReasonString;
  std::uint16_t ReceiveMaximum = 65535;
  std::uint16_t TopicAliasMaximum = 0;
  std::uint8_t MaximumQoS = 2;
  bool RetainAvailable = true;
  std::uint32_t MaximumPacketSize = 0;  ///< 0: no limit sent
  bool WildcardSubscriptionAvailable = true;
  bool SubscriptionIdentifiersAvailable = true;
  bool SharedSubscriptionAvailable = true;
  // PUBLISH
  TwsMQTTPayloadFormat PayloadFormat = mqpfUnspecified;
  std::uint32_t MessageExpiryInterval = 0;
  std::string ContentType;
  std::string ResponseTopic;
  std::string CorrelationData;  ///< bytes
  /// Every Subscription Identifier carried (one per matching subscription).
  std::vector<std::uint32_t> SubscriptionIdentifiers;
  std::uint16_t TopicAlias = 0;
  // all
  TzelMQTTUserProperties UserProperties;
};

struct TzelWSMQTTReasonItem {
  std::uint8_t ReasonCode = 0;
  std::string ReasonName;
};

struct TzelWSMQTTCONNACK {
  bool Session = false;
  std::uint8_t ReasonCode = 0;
  std::string ReasonName;
  TzelWSMQTTProperties CONNACKProperties;
};

struct TzelWSMQTTPUBLISH {
  std::string Topic;
  std::uint16_t PacketIdentifier = 0;
  TmqttQoS QoS = mtqsAtMostOnce;
  bool Duplicate = false;
  bool Retain = false;
  /// The payload decoded as UTF-8 (ill-formed sequences become U+FFFD).
  std::string Text;
  /// The payload bytes, unchanged.
  TBytes Payload;
  TzelWSMQTTProperties PUBLISHProperties;
};

/// PUBACK, PUBREC, PUBREL, PUBCOMP.
struct TzelWSMQTTAck {
  std::uint16_t PacketIdentifier = 0;
  std::uint8_t ReasonCode = 0;
  std::string ReasonName;
  TzelWSMQTTProperties Properties;
};
using TzelWSMQTTPUBACK = TzelWSMQTTAck;
using TzelWSMQTTPUBREC = TzelWSMQTTAck;
using TzelWSMQTTPUBREL = TzelWSMQTTAck;
using TzelWSMQTTPUBCOMP = TzelWSMQTTAck;

/// SUBACK, UNSUBACK.
struct TzelWSMQTTSubAck {
  std::uint16_t PacketIdentifier = 0;
  TzelWSMQTTProperties Properties;
  std::vector<TzelWSMQTTReasonItem> Codes;
};
using TzelWSMQTTSUBACK = TzelWSMQTTSubAck;
using TzelWSMQTTUNSUBACK = TzelWSMQTTSubAck;

/// DISCONNECT, AUTH.
struct TzelWSMQTTReason {
  std::uint8_t ReasonCode = 0;
  std::string ReasonName;
  TzelWSMQTTProperties Properties;
};
using TzelWSMQTTDISCONNECT = TzelWSMQTTReason;
using TzelWSMQTTAUTH = TzelWSMQTTReason;

/// A topic of SUBSCRIBE / UNSUBSCRIBE.
struct TzelWSMQTTTopicItem {
  std::string Topic;
  TmqttQoS QoS = mtqsAtMostOnce;
};
using TzelWSMQTTTopics = std::vector<TzelWSMQTTTopicItem>;

/// The name of a reason code (MQTT 5) or CONNACK return code (MQTT 3.1.1)
/// for a packet kind; empty when the table has none for that kind.
std::string zelMQTTReasonName(TwsMQTTVersion aVersion, TmqttControlPacket aPacket, std::uint8_t aCode);

// --- read-packet buffer ----------------------------------------------------------

/// Reassembles packets from a byte stream.
class TzelWSMQTTReadPacketBuffer {
 public:
  /// Appends received bytes.
  void Append(TzelMQTTBytesView aChunk);
  /// The first complete packet buffered (fixed header included), or false
  /// while it is incomplete. Throws EzelMQTTException for a remaining
  /// length of more than four bytes. The view is valid until the next call.
  bool Next(TzelMQTTBytesView& aPacket);
  TwsMQTTReadState State() const noexcept { return FState; }
  /// Bytes buffered and not handed out yet.
  std::size_t Pending() const noexcept { return FBuffer.size() - FStart; }
  void Clear() noexcept;

 private:
  TBytes FBuffer;
  std::size_t FStart = 0;  // first byte of the next packet
  TwsMQTTReadState FState = mqrsFixedHeader;
  std::size_t FHeaderLength = 0;
  std::uint32_t FRemainingLength = 0;
};

// --- the message -----------------------------------------------------------------

class TzelWSMQTTMessage {
 public:
  TzelWSMQTTMessage();
  ~TzelWSMQTTMessage();

  TwsMQTTVersion MQTTVersion = mqtt311;
  bool CleanSession = true;
  /// Empty: the next CONNECT makes one (23 hexadecimal digits of a new GUID).
  std::string ClientId;

  TzelWSMQTTFixedHeader FixedHeader;
  TzelWSMQTTVariableHeader VariableHeader;
  TzelWSMQTTPayLoadHeader PayLoadHeader;

  TzelWSMQTTConnect_Properties ConnectProperties;
  TzelWSMQTTWill_Properties WillProperties;
  TzelWSMQTTPublish_Properties PUBLISHProperties;
  TzelWSMQTTSubscribe_Properties SubscribeProperties;
  TzelWSMQTTUnsubscribe_Properties UnsubscribeProperties;
  TzelWSMQTTDisconnect_Properties DISCONNECTProperties;
  TzelWSMQTTAuth_Properties AUTHProperties;

  // --- builders ---
  const TBytes& DoConnect(bool aAuthentication, std::string_view aUserName, std::string_view aPassword,
                          std::uint16_t aKeepAliveInterval, bool aKeepAlive, bool aWillFlag,
                          std::string_view aWillTopic, std::string_view aWillText, TmqttQoS aWillQoS,
                          bool aWillRetain);
  const TBytes& DoPublish(std::uint16_t aPacketIdentifier, std::string_view aTopic, bool aDuplicate,
                          bool aRetain, TmqttQoS aQoS, std::string_view aText);
  const TBytes& DoPublish(std::uint16_t aPacketIdentifier, std::string_view aTopic, bool aDuplicate,
                          bool aRetain, TmqttQoS aQoS, TzelMQTTBytesView aPayload);
  const TBytes& DoPubAck(std::uint16_t aPacketIdentifier);
  const TBytes& DoPubRec(std::uint16_t aPacketIdentifier);
  const TBytes& DoPubRel(std::uint16_t aPacketIdentifier);
  /// Answers a PUBREL (the exactly-once flow from the broker).
  const TBytes& DoPubComp(std::uint16_t aPacketIdentifier);
  const TBytes& DoSubscribe(std::uint16_t aPacketIdentifier, const TzelWSMQTTTopics& aTopics);
  const TBytes& DoUnSubscribe(std::uint16_t aPacketIdentifier, const TzelWSMQTTTopics& aTopics);
  const TBytes& DoPing();
  const TBytes& DoDisconnect(std::uint8_t aReasonCode = 0);
  const TBytes& DoAuth(bool aReAuthenticate);

  void SetConnectProperties(const TzelWSMQTTConnect_Properties& aValue) { ConnectProperties = aValue; }
  void SetWillProperties(const TzelWSMQTTWill_Properties& aValue) { WillProperties = aValue; }
  void SetPUBLISHProperties(const TzelWSMQTTPublish_Properties& aValue) { PUBLISHProperties = aValue; }
  void SetSubscribeProperties(const TzelWSMQTTSubscribe_Properties& aValue) { SubscribeProperties = aValue; }
  void SetUnsubscribeProperties(const TzelWSMQTTUnsubscribe_Properties& aValue) {
    UnsubscribeProperties = aValue;
  }
  void SetDISCONNECTProperties(const TzelWSMQTTDisconnect_Properties& aValue) {
    DISCONNECTProperties = aValue;
  }
  void SetAUTHProperties(const TzelWSMQTTAuth_Properties& aValue) { AUTHProperties = aValue; }

  /// The last packet built.
  const TBytes& WriteStream() const noexcept { return FWriteStream; }

  // --- parsers ---

  /// Parses one whole packet (fixed header included) into its record and
  /// returns its type. A type that is not listed leaves every record as it
  /// was. Throws EzelMQTTException for a malformed packet.
  TmqttControlPacket Read(TzelMQTTBytesView aPacket);
  /// Byte-stream form: appends aChunk (may be empty) to the read-packet
  /// buffer; parses the first complete packet and returns true, or returns
  /// false while none is complete. Call again with an empty chunk for the
  /// next buffered packet.
  bool ReadTCP(TzelMQTTBytesView aChunk);
  /// The type of the packet the last Read / ReadTCP parsed.
  TmqttControlPacket LastPacket() const noexcept { return FLastPacket; }
  TzelWSMQTTReadPacketBuffer& ReadPacketBuffer() noexcept { return FReadBuffer; }

  // --- last received packets (created on first use) ---
  TzelWSMQTTCONNACK& CONNACK();
  TzelWSMQTTPUBLISH& PUBLISH();
  TzelWSMQTTPUBACK& PUBACK();
  TzelWSMQTTPUBREC& PUBREC();
  TzelWSMQTTPUBREL& PUBREL();
  TzelWSMQTTPUBCOMP& PUBCOMP();
  TzelWSMQTTSUBACK& SUBACK();
  TzelWSMQTTUNSUBACK& UNSUBACK();
  TzelWSMQTTDISCONNECT& DISCONNECT();
  TzelWSMQTTAUTH& AUTH();
  /// The fixed header of the last packet parsed.
  const TzelWSMQTTFixedHeader& ReadHeader() const noexcept { return FReadHeader; }
  /// Forgets every received record.
  void ClearRecords();

 private:
  const TBytes& Assemble(TzelMQTTBytesView aPayload);
  const TBytes& BuildAck(TmqttControlPacket aType, std::uint16_t aPacketIdentifier);
  void AddConnectProperties();
  void AddWillProperties();
  void AddPublishProperties();
  void AddSubscribeProperties();
  void AddUnsubscribeProperties();
  void AddDisconnectProperties();
  void AddAuthProperties();

  TzelWSMQTTBytes FProperties;  // a property block being built
  TBytes FWriteStream;

  TzelWSMQTTFixedHeader FReadHeader;
  TmqttControlPacket FLastPacket = mtcpReserved0;
  TzelWSMQTTReadPacketBuffer FReadBuffer;
  std::unique_ptr<TzelWSMQTTCONNACK> FCONNACK;
  std::unique_ptr<TzelWSMQTTPUBLISH> FPUBLISH;
  std::unique_ptr<TzelWSMQTTPUBACK> FPUBACK, FPUBREC, FPUBREL, FPUBCOMP;
  std::unique_ptr<TzelWSMQTTSUBACK> FSUBACK, FUNSUBACK;
  std::unique_ptr<TzelWSMQTTDISCONNECT> FDISCONNECT, FAUTH;
};

}  // namespace zel
