// MQTT control packets (see zelMQTTMessage.h).
#include "zel/protocols/zelMQTTMessage.h"

#include <algorithm>
#include <cstring>

#include "zel/base/zelEncoding.h"
#include "zel/base/zelStrings.h"

namespace zel {

namespace {

// Largest value four 7-bit groups can hold (2^28 - 1). Both the encoder and Assemble reject
// anything above it, so a remaining length or property value never needs a fifth byte.
constexpr std::uint32_t kMaxVarInteger = 268435455;

// Property identifiers.
enum : std::uint8_t {
  // Identifier bytes that open each property pair. The same values are used by ReadProperties and
  // by every Add*Properties builder, so a change here changes both directions of the wire format.
  pidPayloadFormat = 1,
  pidMessageExpiry = 2,
  pidContentType = 3,
  pidResponseTopic = 8,
  pidCorrelationData = 9,
  pidSubscriptionIdentifier = 11,
  pidSessionExpiry = 17,
  pidAssignedClientIdentifier = 18,
  pidServerKeepAlive = 19,
  pidAuthenticationMethod = 21,
  pidAuthenticationData = 22,
  pidRequestProblemInformation = 23,
  pidWillDelay = 24,
  pidRequestResponseInformation = 25,
  pidResponseInformation = 26,
  pidServerReference = 28,
  pidReasonString = 31,
  pidReceiveMaximum = 33,
  pidTopicAliasMaximum = 34,
  pidTopicAlias = 35,
  pidMaximumQoS = 36,
  pidRetainAvailable = 37,
  pidUserProperty = 38,
  pidMaximumPacketSize = 39,
  pidWildcardSubscriptionAvailable = 40,
  pidSubscriptionIdentifiersAvailable = 41,
  pidSharedSubscriptionAvailable = 42
};

// Marked noreturn so callers such as zelMQTTDecodeVarInteger can end on it without a return value.
// Every parse error in the file reaches the caller as an EzelMQTTException that carries this
// prefix.
[[noreturn]] void Malformed(const char* aWhat) {
  throw EzelMQTTException(std::string("Malformed Packet: ") + aWhat);
}

// Reads the fields of a packet body; every read checks the bounds first.
class TReader {
 public:
  // The reader does not own aData. The bytes must outlive it and every view or sub-reader taken
  // from it. FPos starts at 0 and never passes FSize, because each advance is preceded by Need.
  TReader(const std::uint8_t* aData, std::size_t aSize) : FData(aData), FSize(aSize) {}

  // Never underflows, because Need keeps FPos at or below FSize.
  std::size_t Left() const noexcept { return FSize - FPos; }
  std::size_t Pos() const noexcept { return FPos; }

  std::uint8_t Byte() {
    Need(1, "byte");
    return FData[FPos++];
  }
  std::uint16_t Word() {
    Need(2, "two-byte integer");
    // Big-endian: bytes 0x01 0x02 give 0x0102 = 258.
    const std::uint16_t v = static_cast<std::uint16_t>((FData[FPos] << 8) | FData[FPos + 1]);
    FPos += 2;
    return v;
  }
  std::uint32_t Integer() {
    Need(4, "four-byte integer");
    // Big-endian four-byte read, the mirror of TzelWSMQTTBytes::AddInteger.
    const std::uint32_t v = (std::uint32_t{FData[FPos]} << 24) | (std::uint32_t{FData[FPos + 1]} << 16) |
                            (std::uint32_t{FData[FPos + 2]} << 8) | std::uint32_t{FData[FPos + 3]};
    FPos += 4;
    return v;
  }
  std::uint32_t VarInteger() {
    std::uint32_t v = 0;
    // The decoder returns false when the data ends mid-number, which becomes a Malformed error
    // here. A fifth continuation byte makes the decoder throw on its own. On success the decoder
    // advances FPos itself.
    if (!zelMQTTDecodeVarInteger(FData, FSize, FPos, v)) Malformed("variable byte integer");
    return v;
  }
  std::string String() {
    // Two-byte length, then that many raw bytes. For example, 00 03 'a' 'b' 'c' yields "abc" and
    // advances FPos by 5. The bytes are copied unvalidated, so binary fields such as correlation
    // data are read through this too.
    const std::uint16_t n = Word();
    Need(n, "string");
    std::string s(reinterpret_cast<const char*>(FData + FPos), n);
    FPos += n;
    return s;
  }
  TzelMQTTBytesView Rest() {
    // The returned view points into the caller's buffer. After this call Left() is 0, so it is
    // meant as the last read of a body.
    TzelMQTTBytesView v(FData + FPos, FSize - FPos);
    FPos = FSize;
    return v;
  }
  // A sub-reader over the next aSize bytes.
  TReader Take(std::size_t aSize) {
    // Checking the block length against what is left means a property block whose length
    // overstates the body fails here, before any pair is read. The outer reader skips the whole
    // block at once, so the body that follows is read from the right offset even if the sub-reader
    // stops early.
    Need(aSize, "property block");
    TReader r(FData + FPos, aSize);
    FPos += aSize;
    return r;
  }

 private:
  void Need(std::size_t aCount, const char* aWhat) const {
    // Written as a subtraction rather than FPos + aCount so that a huge count cannot wrap around
    // and pass the check.
    if (aCount > FSize - FPos) Malformed(aWhat);
  }
  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
};

// Reads a property block (length, then pairs) into aProps.
void ReadProperties(TReader& aReader, TzelWSMQTTProperties& aProps) {
  // The block length is a variable byte integer. The pairs are then parsed inside a sub-reader
  // limited to that many bytes, so a value that runs past the block end is reported as malformed
  // instead of eating into the packet body. A single-value property that appears twice keeps the
  // last value read; repeated subscription identifiers and user properties accumulate.
  const std::uint32_t length = aReader.VarInteger();
  TReader r = aReader.Take(length);
  while (r.Left() > 0) {
    const std::uint8_t id = r.Byte();
    switch (id) {
      case pidPayloadFormat:
        // Only the byte 1 means UTF-8; any other value is stored as unspecified.
        aProps.PayloadFormat = r.Byte() == 1 ? mqpfUTF8 : mqpfUnspecified;
        break;
      case pidMessageExpiry:
        aProps.MessageExpiryInterval = r.Integer();
        break;
      case pidContentType:
        aProps.ContentType = r.String();
        break;
      case pidResponseTopic:
        aProps.ResponseTopic = r.String();
        break;
      case pidCorrelationData:
        aProps.CorrelationData = r.String();
        break;
      case pidSubscriptionIdentifier:
        aProps.SubscriptionIdentifiers.push_back(r.VarInteger());
        break;
      case pidSessionExpiry:
        aProps.SessionExpiryInterval = r.Integer();
        break;
      case pidAssignedClientIdentifier:
        aProps.AssignedClientIdentifier = r.String();
        break;
      case pidServerKeepAlive:
        aProps.ServerKeepAlive = r.Word();
        break;
      case pidAuthenticationMethod:
        aProps.AuthenticationMethod = r.String();
        break;
      case pidAuthenticationData:
        aProps.AuthenticationData = r.String();
        break;
      case pidResponseInformation:
        aProps.ResponseInformation = r.String();
        break;
      case pidServerReference:
        aProps.ServerReference = r.String();
        break;
      case pidReasonString:
        aProps.ReasonString = r.String();
        break;
      case pidReceiveMaximum:
        aProps.ReceiveMaximum = r.Word();
        break;
      case pidTopicAliasMaximum:
        aProps.TopicAliasMaximum = r.Word();
        break;
      case pidTopicAlias:
        aProps.TopicAlias = r.Word();
        break;
      case pidMaximumQoS:
        aProps.MaximumQoS = r.Byte();
        break;
      case pidRetainAvailable:
        aProps.RetainAvailable = r.Byte() == 1;
        break;
      case pidUserProperty: {
        // Stored as a single "name=value" line, the same form AddUserProperties splits when
        // building. A name that itself contains '=' would split at that '=' when sent back.
        std::string name = r.String();
        name += '=';
        name += r.String();
        aProps.UserProperties.push_back(std::move(name));
        break;
      }
      case pidMaximumPacketSize:
        aProps.MaximumPacketSize = r.Integer();
        break;
      case pidWildcardSubscriptionAvailable:
        aProps.WildcardSubscriptionAvailable = r.Byte() == 1;
        break;
      case pidSubscriptionIdentifiersAvailable:
        aProps.SubscriptionIdentifiersAvailable = r.Byte() == 1;
        break;
      case pidSharedSubscriptionAvailable:
        aProps.SharedSubscriptionAvailable = r.Byte() == 1;
        break;
      // Properties a client sends but never receives: their value is read
      // by its type, so the pairs after it stay aligned.
      case pidRequestProblemInformation:
      case pidRequestResponseInformation:
        r.Byte();
        break;
      case pidWillDelay:
        r.Integer();
        break;
      default:
        // Not an identifier of the standard: skipped on its own.
        break;
    }
  }
}

// Each line is split at its first '=': "a=b=c" gives name "a" and value "b=c", and "flag" with no
// '=' gives name "flag" and an empty value. Lines with an empty name, such as "=x" or "", are
// silently dropped.
void AddUserProperties(TzelWSMQTTBytes& aOut, const TzelMQTTUserProperties& aLines) {
  for (const std::string& line : aLines) {
    const std::size_t eq = line.find('=');
    const std::string_view name = std::string_view(line).substr(0, eq);
    if (name.empty()) continue;
    const std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(line).substr(eq + 1);
    aOut.AddByte(pidUserProperty);
    aOut.AddString(name);
    aOut.AddString(value);
  }
}

// A view over the string's own bytes with no copy. It is valid only while the viewed text is alive
// and unchanged.
TzelMQTTBytesView AsBytes(std::string_view aText) {
  return {reinterpret_cast<const std::uint8_t*>(aText.data()), aText.size()};
}

// Appends a property block (its length, then its bytes).
void AddBlock(TzelWSMQTTBytes& aOut, const TzelWSMQTTBytes& aBlock) {
  // The length prefix is the block's byte size as a variable byte integer, so an empty block is
  // written as the single byte 0. That is the same byte the Add*Properties methods write when
  // properties are disabled.
  aOut.AddVarInteger(static_cast<std::uint32_t>(aBlock.Size()));
  aOut.AddBytes(aBlock.Bytes());
}

}  // namespace

// --- Variable Byte Integers -----------------------------------------------------

std::size_t zelMQTTEncodeVarInteger(std::uint32_t aValue, std::uint8_t aOut[4]) {
  // Seven bits per byte, least significant group first, with bit 0x80 set on every byte but the
  // last. For example, 321 = 2*128 + 65 gives 0xC1 then 0x02 and returns 2. The value 0 still
  // produces one byte, 0x00, because of the do-while.
  if (aValue > kMaxVarInteger) throw EzelMQTTException("MQTT value too large for a variable byte integer");
  std::size_t n = 0;
  do {
    std::uint8_t b = aValue & 0x7F;
    aValue >>= 7;
    if (aValue > 0) b |= 0x80;
    aOut[n++] = b;
  } while (aValue > 0);
  return n;
}

// Returns false only when the data ends before a byte without the continuation bit, leaving aPos
// and aValue untouched so the caller can retry once more bytes arrive. Four continuation bytes in
// a row throw instead. Example: C1 02 decodes to 0x41 + (2 << 7) = 321 and advances aPos by 2.
bool zelMQTTDecodeVarInteger(const std::uint8_t* aData, std::size_t aSize, std::size_t& aPos,
                             std::uint32_t& aValue) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (aPos + i >= aSize) return false;
    const std::uint8_t b = aData[aPos + i];
    value |= std::uint32_t{static_cast<std::uint8_t>(b & 0x7F)} << (7 * i);
    if ((b & 0x80) == 0) {
      aPos += i + 1;
      aValue = value;
      return true;
    }
  }
  Malformed("variable byte integer longer than four bytes");
}

// --- builders ----------------------------------------------------------------------

void TzelWSMQTTBytes::AddWord(std::uint16_t aValue) {
  // Big-endian: the high byte first, so 0x1234 is written as 0x12 0x34.
  FBytes.push_back(static_cast<std::uint8_t>(aValue >> 8));
  FBytes.push_back(static_cast<std::uint8_t>(aValue));
}

void TzelWSMQTTBytes::AddInteger(std::uint32_t aValue) {
  FBytes.push_back(static_cast<std::uint8_t>(aValue >> 24));
  FBytes.push_back(static_cast<std::uint8_t>(aValue >> 16));
  FBytes.push_back(static_cast<std::uint8_t>(aValue >> 8));
  FBytes.push_back(static_cast<std::uint8_t>(aValue));
}

void TzelWSMQTTBytes::AddVarInteger(std::uint32_t aValue) {
  std::uint8_t b[4];
  // Throws for values above kMaxVarInteger before anything is appended, so a failed call leaves
  // FBytes unchanged.
  const std::size_t n = zelMQTTEncodeVarInteger(aValue, b);
  FBytes.insert(FBytes.end(), b, b + n);
}

void TzelWSMQTTBytes::AddBytes(TzelMQTTBytesView aValue) {
  FBytes.insert(FBytes.end(), aValue.begin(), aValue.end());
}

void TzelWSMQTTBytes::AddString(std::string_view aText, bool aWithLength) {
  // With aWithLength false the text is appended raw with no prefix, and the 65535 limit does not
  // apply.
  if (aWithLength) {
    if (aText.size() > 65535) throw EzelMQTTException("MQTT string longer than 65535 bytes");
    AddWord(static_cast<std::uint16_t>(aText.size()));
  }
  AddBytes(AsBytes(aText));
}

void TzelWSMQTTBytes::AddBinary(TzelMQTTBytesView aValue) {
  // Same layout as a length-prefixed string: a two-byte size, then the bytes.
  if (aValue.size() > 65535) throw EzelMQTTException("MQTT binary data longer than 65535 bytes");
  AddWord(static_cast<std::uint16_t>(aValue.size()));
  AddBytes(aValue);
}

std::uint8_t TzelWSMQTTFixedHeader::FirstByte() const noexcept {
  // The packet type sits in the high nibble. Only PUBLISH carries variable flags: for example, QoS
  // 1 with Retain gives low bits 0x02 | 0x01 = 0x03. SUBSCRIBE, UNSUBSCRIBE and PUBREL get the
  // fixed low nibble 0x02. Every other type keeps a zero low nibble.
  std::uint8_t b = static_cast<std::uint8_t>(ControlPacket << 4);
  switch (ControlPacket) {
    case mtcpPUBLISH:
      if (Duplicate) b |= 0x08;
      b |= static_cast<std::uint8_t>((QoS & 3) << 1);
      if (Retain) b |= 0x01;
      break;
    case mtcpSUBSCRIBE:
    case mtcpUNSUBSCRIBE:
    case mtcpPUBREL:
      b |= 0x02;
      break;
    default:
      break;
  }
  return b;
}

// Defaulted here so the unique_ptr record members can hold types that are complete only in this
// file.
TzelWSMQTTMessage::TzelWSMQTTMessage() = default;
TzelWSMQTTMessage::~TzelWSMQTTMessage() = default;

const TBytes& TzelWSMQTTMessage::Assemble(TzelMQTTBytesView aPayload) {
  // The remaining length covers everything after the fixed header. For example, a 10-byte variable
  // header, a 20-byte payload header and 200 payload bytes give 230. That encodes in two length
  // bytes, so 1 + 2 + 230 = 233 bytes are reserved.
  const std::size_t remaining = VariableHeader.Size() + PayLoadHeader.Size() + aPayload.size();
  if (remaining > kMaxVarInteger) throw EzelMQTTException("MQTT packet too large");
  // Stored before the write so the header reflects the packet just built. FirstByte does not use
  // it.
  FixedHeader.RemainingLength = static_cast<std::uint32_t>(remaining);
  std::uint8_t len[4];
  const std::size_t n = zelMQTTEncodeVarInteger(FixedHeader.RemainingLength, len);
  // Every builder returns a reference to this same member, so bytes from one Do* call are
  // overwritten by the next and must be sent or copied first.
  FWriteStream.clear();
  FWriteStream.reserve(1 + n + remaining);
  FWriteStream.push_back(FixedHeader.FirstByte());
  FWriteStream.insert(FWriteStream.end(), len, len + n);
  FWriteStream.insert(FWriteStream.end(), VariableHeader.Bytes().begin(), VariableHeader.Bytes().end());
  FWriteStream.insert(FWriteStream.end(), PayLoadHeader.Bytes().begin(), PayLoadHeader.Bytes().end());
  FWriteStream.insert(FWriteStream.end(), aPayload.begin(), aPayload.end());
  return FWriteStream;
}

void TzelWSMQTTMessage::AddConnectProperties() {
  // A disabled block is still written, as one zero byte (an empty property block), because an MQTT
  // 5 CONNECT always has the property length field.
  if (!ConnectProperties.Enabled) {
    VariableHeader.AddByte(0);
    return;
  }
  const auto& p = ConnectProperties;
  // FProperties is a scratch buffer shared by all Add*Properties methods. Each one clears it
  // first, then copies it into a header through AddBlock.
  FProperties.Clear();
  // Session expiry, receive maximum, maximum packet size, topic alias maximum and both request
  // flags are always sent, even when zero. Only the authentication method is left out when empty.
  FProperties.AddByte(pidSessionExpiry);
  FProperties.AddInteger(p.SessionExpiryInterval);
  FProperties.AddByte(pidReceiveMaximum);
  FProperties.AddWord(p.ReceiveMaximum);
  FProperties.AddByte(pidMaximumPacketSize);
  FProperties.AddInteger(p.MaximumPacketSize);
  FProperties.AddByte(pidTopicAliasMaximum);
  FProperties.AddWord(p.TopicAliasMaximum);
  FProperties.AddByte(pidRequestResponseInformation);
  FProperties.AddBoolean(p.RequestResponseInformation);
  FProperties.AddByte(pidRequestProblemInformation);
  FProperties.AddBoolean(p.RequestProblemInformation);
  AddUserProperties(FProperties, p.UserProperties);
  if (!p.AuthenticationMethod.empty()) {
    FProperties.AddByte(pidAuthenticationMethod);
    FProperties.AddString(p.AuthenticationMethod);
  }
  AddBlock(VariableHeader, FProperties);
}

void TzelWSMQTTMessage::AddWillProperties() {
  // Will properties belong to the payload, after the client identifier, which is why they go into
  // PayLoadHeader rather than VariableHeader.
  if (!WillProperties.Enabled) {
    PayLoadHeader.AddByte(0);
    return;
  }
  const auto& p = WillProperties;
  FProperties.Clear();
  FProperties.AddByte(pidWillDelay);
  FProperties.AddInteger(p.WillDelayInterval);
  FProperties.AddByte(pidPayloadFormat);
  FProperties.AddBoolean(p.PayloadFormat == mqpfUTF8);
  FProperties.AddByte(pidMessageExpiry);
  FProperties.AddInteger(p.MessageExpiryInterval);
  if (!p.ContentType.empty()) {
    FProperties.AddByte(pidContentType);
    FProperties.AddString(p.ContentType);
  }
  if (!p.ResponseTopic.empty()) {
    FProperties.AddByte(pidResponseTopic);
    FProperties.AddString(p.ResponseTopic);
  }
  if (!p.CorrelationData.empty()) {
    FProperties.AddByte(pidCorrelationData);
    FProperties.AddBinary(AsBytes(p.CorrelationData));
  }
  AddUserProperties(FProperties, p.UserProperties);
  AddBlock(PayLoadHeader, FProperties);
}

void TzelWSMQTTMessage::AddPublishProperties() {
  // Unlike the CONNECT, will, DISCONNECT and AUTH blocks, this block is sent only when enabled for
  // this call. Enabled is cleared at the end, so the caller must set it again before each PUBLISH
  // that needs properties.
  if (!PUBLISHProperties.Enabled) {
    VariableHeader.AddByte(0);
    return;
  }
  const auto& p = PUBLISHProperties;
  FProperties.Clear();
  FProperties.AddByte(pidPayloadFormat);
  FProperties.AddBoolean(p.PayloadFormat == mqpfUTF8);
  // Zero counts as "not set": a zero expiry, alias or subscription identifier is left out of the
  // packet. The payload format flag, in contrast, is always sent.
  if (p.MessageExpiryInterval > 0) {
    FProperties.AddByte(pidMessageExpiry);
    FProperties.AddInteger(p.MessageExpiryInterval);
  }
  if (p.TopicAlias > 0) {
    FProperties.AddByte(pidTopicAlias);
    FProperties.AddWord(p.TopicAlias);
  }
  if (!p.ResponseTopic.empty()) {
    FProperties.AddByte(pidResponseTopic);
    FProperties.AddString(p.ResponseTopic);
  }
  if (!p.CorrelationData.empty()) {
    FProperties.AddByte(pidCorrelationData);
    FProperties.AddBinary(AsBytes(p.CorrelationData));
  }
  AddUserProperties(FProperties, p.UserProperties);
  if (p.SubscriptionIdentifier > 0) {
    FProperties.AddByte(pidSubscriptionIdentifier);
    FProperties.AddVarInteger(p.SubscriptionIdentifier);
  }
  if (!p.ContentType.empty()) {
    FProperties.AddByte(pidContentType);
    FProperties.AddString(p.ContentType);
  }
  AddBlock(VariableHeader, FProperties);
  PUBLISHProperties.Enabled = false;  // for this one packet only
}

void TzelWSMQTTMessage::AddSubscribeProperties() {
  if (!SubscribeProperties.Enabled) {
    VariableHeader.AddByte(0);
    return;
  }
  FProperties.Clear();
  if (SubscribeProperties.SubscriptionIdentifier > 0) {
    FProperties.AddByte(pidSubscriptionIdentifier);
    FProperties.AddVarInteger(SubscribeProperties.SubscriptionIdentifier);
  }
  AddUserProperties(FProperties, SubscribeProperties.UserProperties);
  AddBlock(VariableHeader, FProperties);
  // Cleared after use like the PUBLISH block, so properties apply to one SUBSCRIBE only.
  SubscribeProperties.Enabled = false;
}

void TzelWSMQTTMessage::AddUnsubscribeProperties() {
  if (!UnsubscribeProperties.Enabled) {
    VariableHeader.AddByte(0);
    return;
  }
  FProperties.Clear();
  AddUserProperties(FProperties, UnsubscribeProperties.UserProperties);
  AddBlock(VariableHeader, FProperties);
  // One-shot as well: the next UNSUBSCRIBE sends an empty block unless re-enabled.
  UnsubscribeProperties.Enabled = false;
}

void TzelWSMQTTMessage::AddDisconnectProperties() {
  if (!DISCONNECTProperties.Enabled) {
    VariableHeader.AddByte(0);
    return;
  }
  const auto& p = DISCONNECTProperties;
  FProperties.Clear();
  // Session expiry is always written when the block is enabled. Reason string and server reference
  // are written only when non-empty.
  FProperties.AddByte(pidSessionExpiry);
  FProperties.AddInteger(p.SessionExpiryInterval);
  if (!p.ReasonString.empty()) {
    FProperties.AddByte(pidReasonString);
    FProperties.AddString(p.ReasonString);
  }
  AddUserProperties(FProperties, p.UserProperties);
  if (!p.ServerReference.empty()) {
    FProperties.AddByte(pidServerReference);
    FProperties.AddString(p.ServerReference);
  }
  AddBlock(VariableHeader, FProperties);
}

void TzelWSMQTTMessage::AddAuthProperties() {
  if (!AUTHProperties.Enabled) {
    VariableHeader.AddByte(0);
    return;
  }
  const auto& p = AUTHProperties;
  FProperties.Clear();
  // Data is written as binary (length-prefixed bytes) from the string's raw contents. Any field
  // left empty is omitted.
  if (!p.AuthenticationMethod.empty()) {
    FProperties.AddByte(pidAuthenticationMethod);
    FProperties.AddString(p.AuthenticationMethod);
  }
  if (!p.AuthenticationData.empty()) {
    FProperties.AddByte(pidAuthenticationData);
    FProperties.AddBinary(AsBytes(p.AuthenticationData));
  }
  if (!p.ReasonString.empty()) {
    FProperties.AddByte(pidReasonString);
    FProperties.AddString(p.ReasonString);
  }
  AddUserProperties(FProperties, p.UserProperties);
  AddBlock(VariableHeader, FProperties);
}

const TBytes& TzelWSMQTTMessage::DoConnect(bool aAuthentication, std::string_view aUserName,
                                           std::string_view aPassword, std::uint16_t aKeepAliveInterval,
                                           bool aKeepAlive, bool aWillFlag, std::string_view aWillTopic,
                                           std::string_view aWillText, TmqttQoS aWillQoS, bool aWillRetain) {
  // Every builder starts by resetting both header buffers and the fixed header, so nothing from
  // the previous packet leaks into this one.
  VariableHeader.Clear();
  PayLoadHeader.Clear();
  FixedHeader = {};
  FixedHeader.ControlPacket = mtcpCONNECT;

  // User name and password flags are set only when authentication is requested and the value is
  // non-empty, so an empty password with a user name sends the name alone.
  const bool user = aAuthentication && !aUserName.empty();
  const bool password = aAuthentication && !aPassword.empty();
  // Length-prefixed "MQTT" protocol name, followed by the protocol level byte: 5 for MQTT 5, 4
  // otherwise.
  VariableHeader.AddString("MQTT");
  VariableHeader.AddByte(MQTTVersion == mqtt5 ? 5 : 4);
  std::uint8_t flags = 0;
  if (user) flags |= 0x80;
  if (password) flags |= 0x40;
  // Will retain and will QoS are set only together with the will flag (0x04). For example, will
  // QoS 1 with retain and a clean session gives 0x20 | 0x08 | 0x04 | 0x02 = 0x2E.
  if (aWillFlag) {
    if (aWillRetain) flags |= 0x20;
    flags |= static_cast<std::uint8_t>((aWillQoS & 3) << 3);
    flags |= 0x04;
  }
  if (CleanSession) flags |= 0x02;
  VariableHeader.AddByte(flags);
  // With aKeepAlive false the interval is sent as 0 regardless of aKeepAliveInterval.
  VariableHeader.AddWord(aKeepAlive ? aKeepAliveInterval : 0);
  if (MQTTVersion == mqtt5) AddConnectProperties();

  // An empty ClientId is replaced by the first 23 characters of a new GUID text. The member keeps
  // that value, so later connects reuse it.
  if (ClientId.empty()) ClientId = NewGUIDText().substr(0, 23);
  PayLoadHeader.AddString(ClientId);
  // The payload order is fixed: client identifier, will properties, will topic, will message, user
  // name, password. A receiver reads them positionally by the flags set above.
  if (aWillFlag) {
    if (MQTTVersion == mqtt5) AddWillProperties();
    PayLoadHeader.AddString(aWillTopic);
    PayLoadHeader.AddString(aWillText);
  }
  if (user) PayLoadHeader.AddString(aUserName);
  if (password) PayLoadHeader.AddString(aPassword);
  // Everything is already in the two header buffers, so no separate payload view is passed.
  return Assemble({});
}

const TBytes& TzelWSMQTTMessage::DoPublish(std::uint16_t aPacketIdentifier, std::string_view aTopic,
                                           bool aDuplicate, bool aRetain, TmqttQoS aQoS,
                                           std::string_view aText) {
  // The text is viewed, not copied, until Assemble copies it into the write stream.
  return DoPublish(aPacketIdentifier, aTopic, aDuplicate, aRetain, aQoS, AsBytes(aText));
}

const TBytes& TzelWSMQTTMessage::DoPublish(std::uint16_t aPacketIdentifier, std::string_view aTopic,
                                           bool aDuplicate, bool aRetain, TmqttQoS aQoS,
                                           TzelMQTTBytesView aPayload) {
  VariableHeader.Clear();
  PayLoadHeader.Clear();
  FixedHeader = {};
  FixedHeader.ControlPacket = mtcpPUBLISH;
  FixedHeader.Duplicate = aDuplicate;
  FixedHeader.Retain = aRetain;
  FixedHeader.QoS = aQoS;
  VariableHeader.AddString(aTopic);
  // A packet identifier exists only for QoS 1 and 2; at QoS 0 aPacketIdentifier is ignored.
  if (aQoS != mtqsAtMostOnce) VariableHeader.AddWord(aPacketIdentifier);
  if (MQTTVersion == mqtt5) AddPublishProperties();
  // The payload goes from the caller's bytes straight into the write stream.
  return Assemble(aPayload);
}

// Shared by the four acknowledgements. The body is only the two-byte packet identifier, even for
// MQTT 5, so no reason code or properties are sent. PUBREL still gets its 0x02 low nibble from
// FirstByte.
const TBytes& TzelWSMQTTMessage::BuildAck(TmqttControlPacket aType, std::uint16_t aPacketIdentifier) {
  VariableHeader.Clear();
  PayLoadHeader.Clear();
  FixedHeader = {};
  FixedHeader.ControlPacket = aType;
  VariableHeader.AddWord(aPacketIdentifier);
  return Assemble({});
}

const TBytes& TzelWSMQTTMessage::DoPubAck(std::uint16_t aPacketIdentifier) {
  return BuildAck(mtcpPUBACK, aPacketIdentifier);
}
const TBytes& TzelWSMQTTMessage::DoPubRec(std::uint16_t aPacketIdentifier) {
  return BuildAck(mtcpPUBREC, aPacketIdentifier);
}
const TBytes& TzelWSMQTTMessage::DoPubRel(std::uint16_t aPacketIdentifier) {
  return BuildAck(mtcpPUBREL, aPacketIdentifier);
}
const TBytes& TzelWSMQTTMessage::DoPubComp(std::uint16_t aPacketIdentifier) {
  return BuildAck(mtcpPUBCOMP, aPacketIdentifier);
}

const TBytes& TzelWSMQTTMessage::DoSubscribe(std::uint16_t aPacketIdentifier,
                                             const TzelWSMQTTTopics& aTopics) {
  VariableHeader.Clear();
  PayLoadHeader.Clear();
  FixedHeader = {};
  FixedHeader.ControlPacket = mtcpSUBSCRIBE;
  VariableHeader.AddWord(aPacketIdentifier);
  if (MQTTVersion == mqtt5) AddSubscribeProperties();
  for (const auto& t : aTopics) {
    PayLoadHeader.AddString(t.Topic);
    // The options byte carries only the two QoS bits; every other option bit is sent as 0.
    PayLoadHeader.AddByte(static_cast<std::uint8_t>(t.QoS & 3));
  }
  return Assemble({});
}

const TBytes& TzelWSMQTTMessage::DoUnSubscribe(std::uint16_t aPacketIdentifier,
                                               const TzelWSMQTTTopics& aTopics) {
  VariableHeader.Clear();
  PayLoadHeader.Clear();
  FixedHeader = {};
  FixedHeader.ControlPacket = mtcpUNSUBSCRIBE;
  VariableHeader.AddWord(aPacketIdentifier);
  if (MQTTVersion == mqtt5) AddUnsubscribeProperties();
  // Topics only; UNSUBSCRIBE has no per-topic options byte, so each t.QoS is ignored.
  for (const auto& t : aTopics) PayLoadHeader.AddString(t.Topic);
  return Assemble({});
}

const TBytes& TzelWSMQTTMessage::DoPing() {
  VariableHeader.Clear();
  PayLoadHeader.Clear();
  FixedHeader = {};
  FixedHeader.ControlPacket = mtcpPINGREQ;
  // No body at all, so the packet is just the first byte plus a single 0x00 remaining length.
  return Assemble({});
}

const TBytes& TzelWSMQTTMessage::DoDisconnect(std::uint8_t aReasonCode) {
  VariableHeader.Clear();
  PayLoadHeader.Clear();
  FixedHeader = {};
  FixedHeader.ControlPacket = mtcpDISCONNECT;
  // For MQTT 3.1.1 the reason code is ignored and the packet has an empty body.
  if (MQTTVersion == mqtt5) {
    VariableHeader.AddByte(aReasonCode);
    AddDisconnectProperties();
  }
  return Assemble({});
}

const TBytes& TzelWSMQTTMessage::DoAuth(bool aReAuthenticate) {
  VariableHeader.Clear();
  PayLoadHeader.Clear();
  FixedHeader = {};
  FixedHeader.ControlPacket = mtcpAUTH;
  if (MQTTVersion == mqtt5) {
    // 24 (0x18) and 25 (0x19) are the codes the reason table below names "Continue authentication"
    // and "Re-authenticate".
    VariableHeader.AddByte(aReAuthenticate ? 25 : 24);
    AddAuthProperties();
  }
  return Assemble({});
}

// --- reason names ------------------------------------------------------------------

std::string zelMQTTReasonName(TwsMQTTVersion aVersion, TmqttControlPacket aPacket, std::uint8_t aCode) {
  // Any version other than mqtt311 is looked up in the MQTT 5 table below.
  if (aVersion == mqtt311) {
    if (aPacket == mtcpCONNACK) {
      static const char* const kNames[] = {"Connection Accepted",
                                           "Connection Refused, unacceptable protocol version",
                                           "Connection Refused, identifier rejected",
                                           "Connection Refused, Server unavailable",
                                           "Connection Refused, bad user name or password",
                                           "Connection Refused, not authorized"};
      // Index is the code itself, so codes 0 to 5 have names and anything above gives an empty
      // string.
      return aCode < 6 ? kNames[aCode] : "";
    }
    if (aPacket == mtcpSUBACK) {
      switch (aCode) {
        case 0:
          return "Success - Maximum QoS 0";
        case 1:
          return "Success - Maximum QoS 1";
        case 2:
          return "Success - Maximum QoS 2";
        case 0x80:
          return "Failure";
        default:
          return "";
      }
    }
    // Other 3.1.1 packet types carry no reason code, so they always get an empty name.
    return "";
  }
  // Which packets may carry a code: one bit per packet kind.
  enum : unsigned {
    // Each constant is one bit at the packet type's number, so an entry's Packets field can list
    // every packet kind a code is valid for.
    C = 1u << mtcpCONNACK,
    PA = 1u << mtcpPUBACK,
    PR = 1u << mtcpPUBREC,
    PL = 1u << mtcpPUBREL,
    PC = 1u << mtcpPUBCOMP,
    S = 1u << mtcpSUBACK,
    U = 1u << mtcpUNSUBACK,
    D = 1u << mtcpDISCONNECT,
    A = 1u << mtcpAUTH
  };
  struct TEntry {
    std::uint8_t Code;
    unsigned Packets;
    const char* Name;
  };
  // The same code can mean different things per packet, so lookup matches both code and packet
  // bit. For example, code 0x00 on SUBACK skips "Success" and "Normal disconnection" and returns
  // "Granted QoS 0". The first matching entry wins.
  static const TEntry kTable[] = {
      {0x00, C | PA | PR | PL | PC | U | A, "Success"},
      {0x00, D, "Normal disconnection"},
      {0x00, S, "Granted QoS 0"},
      {0x01, S, "Granted QoS 1"},
      {0x02, S, "Granted QoS 2"},
      {0x04, D, "Disconnect with Will Message"},
      {0x10, PA | PR, "No matching subscribers"},
      {0x11, U, "No subscription existed"},
      {0x18, A, "Continue authentication"},
      {0x19, A, "Re-authenticate"},
      {0x80, C | PA | PR | S | U | D, "Unspecified error"},
      {0x81, C | D, "Malformed Packet"},
      {0x82, C | D, "Protocol Error"},
      {0x83, C | PA | PR | S | U | D, "Implementation specific error"},
      {0x84, C, "Unsupported Protocol Version"},
      {0x85, C, "Client Identifier not valid"},
      {0x86, C, "Bad User Name or Password"},
      {0x87, C | PA | PR | S | U | D, "Not authorized"},
      {0x88, C, "Server unavailable"},
      {0x89, C | D, "Server busy"},
      {0x8A, C, "Banned"},
      {0x8B, D, "Server shutting down"},
      {0x8C, C | D, "Bad authentication method"},
      {0x8D, D, "Keep Alive timeout"},
      {0x8E, D, "Session taken over"},
      {0x8F, S | U | D, "Topic Filter invalid"},
      {0x90, C | PA | PR | D, "Topic Name invalid"},
      {0x91, PA | PR | S | U, "Packet Identifier in use"},
      {0x92, PL | PC, "Packet Identifier not found"},
      {0x93, D, "Receive Maximum exceeded"},
      {0x94, D, "Topic Alias invalid"},
      {0x95, C | D, "Packet too large"},
      {0x96, D, "Message rate too high"},
      {0x97, C | PA | PR | S | D, "Quota exceeded"},
      {0x98, D, "Administrative action"},
      {0x99, C | PA | PR | D, "Payload format invalid"},
      {0x9A, C | D, "Retain not supported"},
      {0x9B, C | D, "QoS not supported"},
      {0x9C, C | D, "Use another server"},
      {0x9D, C | D, "Server moved"},
      {0x9E, S | D, "Shared Subscriptions not supported"},
      {0x9F, C | D, "Connection rate exceeded"},
      {0xA0, D, "Maximum connect time"},
      {0xA1, S | D, "Subscription Identifiers not supported"},
      {0xA2, S | D, "Wildcard Subscriptions not supported"},
  };
  // Codes not listed for this packet kind give an empty string, not an error.
  const unsigned bit = 1u << aPacket;
  for (const TEntry& e : kTable)
    if (e.Code == aCode && (e.Packets & bit) != 0) return e.Name;
  return "";
}

// --- read-packet buffer ----------------------------------------------------------

void TzelWSMQTTReadPacketBuffer::Append(TzelMQTTBytesView aChunk) {
  // FStart marks the first byte not yet handed out by Next. Erasing moves or frees the bytes that
  // views returned by Next point into, so those views must be used before the next Append.
  if (FStart > 0) {
    // Drop the packets already handed out; what is left is at most one
    // partial packet, moved once.
    FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(FStart));
    FStart = 0;
  }
  FBuffer.insert(FBuffer.end(), aChunk.begin(), aChunk.end());
}

bool TzelWSMQTTReadPacketBuffer::Next(TzelMQTTBytesView& aPacket) {
  // FStart never exceeds the buffer size, since Next advances it only by a complete packet.
  const std::size_t available = FBuffer.size() - FStart;
  // FHeaderLength 0 means the current packet's fixed header is not decoded yet. Once decoded, its
  // lengths are kept so later calls only wait for the body.
  if (FHeaderLength == 0) {
    FState = mqrsFixedHeader;
    // Two bytes are the smallest fixed header: the type byte and a one-byte length.
    if (available < 2) return false;
    std::size_t pos = FStart + 1;
    std::uint32_t remaining = 0;
    try {
      // A length still split across chunks returns false with no state changed, so the header is
      // decoded again from scratch on the next call.
      if (!zelMQTTDecodeVarInteger(FBuffer.data(), FBuffer.size(), pos, remaining)) return false;
    } catch (...) {
      // A length longer than four bytes leaves no way to find the next packet boundary, so all
      // buffered data is dropped before the error is passed on.
      Clear();
      throw;
    }
    // Type byte plus length bytes. For example, 30 0A moves pos from FStart + 1 to FStart + 2,
    // giving a header of 2, a remaining length of 10 and a packet total of 12 bytes.
    FHeaderLength = pos - FStart;
    FRemainingLength = remaining;
  }
  const std::size_t total = FHeaderLength + FRemainingLength;
  if (available < total) {
    FState = mqrsMessage;
    return false;
  }
  // The view points into FBuffer and stays valid only until the next Append or Clear.
  aPacket = TzelMQTTBytesView(FBuffer.data() + FStart, total);
  FStart += total;
  FState = mqrsFixedHeader;
  FHeaderLength = 0;
  FRemainingLength = 0;
  return true;
}

void TzelWSMQTTReadPacketBuffer::Clear() noexcept {
  // Drops any partial packet too, so the next byte appended is treated as the start of a new fixed
  // header.
  FBuffer.clear();
  FStart = 0;
  FState = mqrsFixedHeader;
  FHeaderLength = 0;
  FRemainingLength = 0;
}

// --- parsers ------------------------------------------------------------------------

namespace {
// Creates the record on first access and returns the same object afterwards. References stay valid
// until ClearRecords resets the pointer.
template <class T>
T& Record(std::unique_ptr<T>& aSlot) {
  if (!aSlot) aSlot = std::make_unique<T>();
  return *aSlot;
}
}  // namespace

TzelWSMQTTCONNACK& TzelWSMQTTMessage::CONNACK() { return Record(FCONNACK); }
TzelWSMQTTPUBLISH& TzelWSMQTTMessage::PUBLISH() { return Record(FPUBLISH); }
TzelWSMQTTPUBACK& TzelWSMQTTMessage::PUBACK() { return Record(FPUBACK); }
TzelWSMQTTPUBREC& TzelWSMQTTMessage::PUBREC() { return Record(FPUBREC); }
TzelWSMQTTPUBREL& TzelWSMQTTMessage::PUBREL() { return Record(FPUBREL); }
TzelWSMQTTPUBCOMP& TzelWSMQTTMessage::PUBCOMP() { return Record(FPUBCOMP); }
TzelWSMQTTSUBACK& TzelWSMQTTMessage::SUBACK() { return Record(FSUBACK); }
TzelWSMQTTUNSUBACK& TzelWSMQTTMessage::UNSUBACK() { return Record(FUNSUBACK); }
TzelWSMQTTDISCONNECT& TzelWSMQTTMessage::DISCONNECT() { return Record(FDISCONNECT); }
TzelWSMQTTAUTH& TzelWSMQTTMessage::AUTH() { return Record(FAUTH); }

void TzelWSMQTTMessage::ClearRecords() {
  FCONNACK.reset();
  FPUBLISH.reset();
  FPUBACK.reset();
  FPUBREC.reset();
  FPUBREL.reset();
  FPUBCOMP.reset();
  FSUBACK.reset();
  FUNSUBACK.reset();
  FDISCONNECT.reset();
  FAUTH.reset();
  // Also drops buffered stream bytes, including a partly received packet.
  FReadBuffer.Clear();
}

TmqttControlPacket TzelWSMQTTMessage::Read(TzelMQTTBytesView aPacket) {
  if (aPacket.empty()) Malformed("empty packet");
  const std::uint8_t first = aPacket[0];
  std::size_t pos = 1;
  std::uint32_t remaining = 0;
  if (!zelMQTTDecodeVarInteger(aPacket.data(), aPacket.size(), pos, remaining)) Malformed("remaining length");
  // Checked here so TReader below is never given more bytes than the packet holds. Bytes beyond
  // the remaining length are ignored.
  if (remaining > aPacket.size() - pos) Malformed("remaining length beyond the packet");

  TzelWSMQTTFixedHeader header;
  header.ControlPacket = static_cast<TmqttControlPacket>(first >> 4);
  header.RemainingLength = remaining;
  // The flag bits of the first byte are decoded only for PUBLISH; for other types Duplicate,
  // Retain and QoS keep their defaults.
  if (header.ControlPacket == mtcpPUBLISH) {
    header.Duplicate = (first & 0x08) != 0;
    header.Retain = (first & 0x01) != 0;
    header.QoS = static_cast<TmqttQoS>((first >> 1) & 3);
  }
  TReader r(aPacket.data() + pos, remaining);
  const bool v5 = MQTTVersion == mqtt5;
  const TmqttControlPacket type = header.ControlPacket;

  switch (type) {
    case mtcpCONNACK: {
      TzelWSMQTTCONNACK rec;
      // 3.1.1 requires a body of exactly 2 bytes and MQTT 5 at least 2. Otherwise the stored
      // record keeps its defaults, with no error raised. Bit 0 of the first byte is the session
      // present flag.
      if ((!v5 && remaining == 2) || (v5 && remaining > 1)) {
        rec.Session = (r.Byte() & 1) != 0;
        rec.ReasonCode = r.Byte();
        rec.ReasonName = zelMQTTReasonName(MQTTVersion, type, rec.ReasonCode);
        if (v5 && r.Left() > 0) ReadProperties(r, rec.CONNACKProperties);
      }
      // A fresh record replaces the stored one, so no field survives from an earlier CONNACK.
      CONNACK() = std::move(rec);
      break;
    }
    case mtcpPUBLISH: {
      // Unlike the other types, the PUBLISH record is updated in place. Each field is therefore
      // assigned explicitly, and the properties are reset before reading so those of the previous
      // message do not linger.
      TzelWSMQTTPUBLISH& rec = PUBLISH();
      rec.Topic = r.String();
      // At QoS 0 there is no identifier on the wire, so 0 is stored.
      rec.PacketIdentifier = header.QoS != mtqsAtMostOnce ? r.Word() : 0;
      rec.QoS = header.QoS;
      rec.Duplicate = header.Duplicate;
      rec.Retain = header.Retain;
      rec.PUBLISHProperties = {};
      if (v5) ReadProperties(r, rec.PUBLISHProperties);
      // Whatever follows the topic, identifier and properties is the payload. It is kept both as
      // raw bytes and converted to text.
      const TzelMQTTBytesView payload = r.Rest();
      rec.Payload.assign(payload.begin(), payload.end());
      BytesToUTF8Text(payload, rec.Text);
      break;
    }
    case mtcpPUBACK:
    case mtcpPUBREC:
    case mtcpPUBREL:
    case mtcpPUBCOMP: {
      TzelWSMQTTAck rec;
      // 3.1.1 acknowledgements must be exactly 2 bytes. In MQTT 5 the reason code and the
      // properties are each optional: a body of only the identifier keeps the record's default
      // reason code, and its name is looked up from that default.
      if (!v5 && remaining == 2) {
        rec.PacketIdentifier = r.Word();
      } else if (v5 && remaining >= 2) {
        rec.PacketIdentifier = r.Word();
        if (r.Left() >= 1) rec.ReasonCode = r.Byte();
        rec.ReasonName = zelMQTTReasonName(MQTTVersion, type, rec.ReasonCode);
        if (r.Left() >= 1) ReadProperties(r, rec.Properties);
      }
      // The four acknowledgement types share one record layout, so the parsed record is moved into
      // the slot matching the packet type.
      TzelWSMQTTAck& slot = type == mtcpPUBACK   ? PUBACK()
                            : type == mtcpPUBREC ? PUBREC()
                            : type == mtcpPUBREL ? PUBREL()
                                                 : PUBCOMP();
      slot = std::move(rec);
      break;
    }
    case mtcpSUBACK:
    case mtcpUNSUBACK: {
      TzelWSMQTTSubAck rec;
      // Every remaining byte after the identifier and properties is one reason code, one per topic
      // of the matching request. For example, a 3.1.1 SUBACK body 00 05 00 01 gives identifier 5
      // and codes 0 and 1.
      const bool codes = v5 || type == mtcpSUBACK;  // a 3.1.1 UNSUBACK carries none
      if ((!v5 && remaining > 1) || (v5 && remaining > 2)) {
        rec.PacketIdentifier = r.Word();
        if (v5) ReadProperties(r, rec.Properties);
        while (codes && r.Left() > 0) {
          TzelWSMQTTReasonItem item;
          item.ReasonCode = r.Byte();
          item.ReasonName = zelMQTTReasonName(MQTTVersion, type, item.ReasonCode);
          rec.Codes.push_back(std::move(item));
        }
      }
      (type == mtcpSUBACK ? SUBACK() : UNSUBACK()) = std::move(rec);
      break;
    }
    case mtcpDISCONNECT:
    case mtcpAUTH: {
      // These packets have no 3.1.1 form handled here, so the stored records stay as they were.
      if (!v5) break;
      TzelWSMQTTReason rec;
      // An empty MQTT 5 body keeps the record's default reason code. Properties are read only if
      // bytes follow the code.
      if (r.Left() > 0) rec.ReasonCode = r.Byte();
      rec.ReasonName = zelMQTTReasonName(MQTTVersion, type, rec.ReasonCode);
      if (r.Left() > 0) ReadProperties(r, rec.Properties);
      (type == mtcpDISCONNECT ? DISCONNECT() : AUTH()) = std::move(rec);
      break;
    }
    default:
      // PINGRESP has no body; packets a client never receives are ignored.
      break;
  }
  // Assigned only after the body parsed without an error. A Malformed exception thrown above
  // leaves the previous header and last packet type in place.
  FReadHeader = header;
  FLastPacket = type;
  return type;
}

bool TzelWSMQTTMessage::ReadTCP(TzelMQTTBytesView aChunk) {
  // An empty chunk skips Append, so the call only tries to take another packet already in the
  // buffer.
  if (!aChunk.empty()) FReadBuffer.Append(aChunk);
  TzelMQTTBytesView packet;
  // At most one packet is parsed per call. When a chunk holds several complete packets, the caller
  // must call again, for example with an empty chunk, until this returns false. Errors from Read
  // propagate to the caller after the packet has been consumed from the buffer.
  if (!FReadBuffer.Next(packet)) return false;
  Read(packet);
  return true;
}

}  // namespace zel
