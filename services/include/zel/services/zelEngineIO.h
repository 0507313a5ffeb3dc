// Engine.IO and Socket.IO packet codecs: pure text in, text out (no sockets,
// no threads), for the Socket.IO client (zelSocketIO.h).
//
// Engine.IO carries packets of one ASCII digit (the type) and a payload. Over
// a WebSocket each text message is one packet; a polling reply may hold
// several, joined by the record separator 0x1E (protocol 4) or each prefixed
// by its length in UTF-16 code units and ':' (protocol 3, "6:4hello").
//
// Socket.IO packets ride in Engine.IO message packets ("4" + packet):
//   <type>[<attachments>-][<namespace>,][<ack id>][JSON data]
// with the namespace written only when it is not "/".
//
// Every decoder here accepts any input without reading out of bounds and
// reports malformed text by returning false (fuzzed: fuzz/fuzz_engineio.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

/// Engine.IO packet types.
enum TzelEIOPacketType : std::uint8_t {
  eioOpen = 0,
  eioClose = 1,
  eioPing = 2,
  eioPong = 3,
  eioMessage = 4,
  eioUpgrade = 5,
  eioNoop = 6
};

/// One Engine.IO packet: its type and payload (a view into the decoded text).
struct TzelEIOPacket {
  TzelEIOPacketType Type = eioNoop;
  std::string_view Data;
};

/// Reads one text packet ("4hello"); false for an empty text or a first
/// character that is not a type digit 0-6.
bool DecodeEIOPacket(std::string_view aText, TzelEIOPacket& aPacket);

/// Splits a polling payload into its packets: by 0x1E for protocol 4
/// (aVersion 4), by the length prefixes for protocol 3 (any other
/// aVersion). The views point into aPayload. False when a protocol 3 prefix
/// is malformed or runs past the end; aPackets then holds those read before
/// the fault.
bool SplitEIOPayload(std::string_view aPayload, int aVersion, std::vector<std::string_view>& aPackets);

/// The number of UTF-16 code units of UTF-8 text (the unit of protocol 3
/// length prefixes): one per character, two for one above U+FFFF.
std::size_t UTF16Length(std::string_view aText) noexcept;

/// Encodes one packet for a protocol 3 polling payload ("<len>:<packet>").
std::string EncodeEIOPayloadV3(std::string_view aPacket);

/// The open packet's handshake.
struct TzelEIOHandshake {
  std::string Sid;                    ///< session id; empty when absent
  bool HasSid = false;                ///< "sid" was present
  std::int64_t PingInterval = -1;     ///< ms; -1 when absent or not a number
  std::int64_t PingTimeout = -1;      ///< ms; -1 when absent or not a number
  std::int64_t MaxPayload = -1;       ///< bytes; -1 when absent
  std::vector<std::string> Upgrades;  ///< the transports the server offers
};

/// Reads the JSON of an open packet ({"sid":...}). False when aJSON is not
/// a JSON object.
bool ParseEIOHandshake(std::string_view aJSON, TzelEIOHandshake& aHandshake);

/// The open packet of a polling handshake reply: splits aBody as a payload
/// of aVersion (see SplitEIOPayload) and returns the payload of its first
/// packet when that is an open packet. False otherwise (aJSON untouched).
bool FirstOpenPacket(std::string_view aBody, int aVersion, std::string_view& aJSON);

/// Whether a session is lost, at aNow (milliseconds of one clock):
/// protocol 4 (aVersion 4), the server pings every aPingInterval and waits
/// aPingTimeout for the answer, so no ping since aLastServerPing for both
/// together means the server is gone; protocol 3, the client pings, so its
/// ping unanswered since aPendingPingSince (0: none waits) for aPingTimeout
/// means the same. A zero interval (protocol 4) or time-out (protocol 3)
/// checks nothing.
bool EngineIOSessionLost(int aVersion, std::int64_t aNow, std::int64_t aLastServerPing,
                         std::int64_t aPendingPingSince, std::int64_t aPingInterval,
                         std::int64_t aPingTimeout) noexcept;

/// Socket.IO packet types.
enum TzelSIOPacketType : std::uint8_t {
  sioConnect = 0,
  sioDisconnect = 1,
  sioEvent = 2,
  sioAck = 3,
  sioConnectError = 4,
  sioBinaryEvent = 5,
  sioBinaryAck = 6
};

/// One Socket.IO packet.
struct TzelSIOPacket {
  TzelSIOPacketType Type = sioEvent;
  int Attachments = 0;    ///< binary packets only
  std::string Namespace;  ///< "/" when the packet names none
  std::int64_t Id = -1;   ///< ack id; -1 when none
  std::string Data;       ///< JSON text; empty when none
};

/// Encodes a Socket.IO packet (without the Engine.IO "4"). The namespace is
/// written, followed by ',', when it is neither empty nor "/"; Data as it
/// stands (the caller passes JSON text made by the JSON writer).
std::string EncodeSIOPacket(const TzelSIOPacket& aPacket);

/// Decodes a Socket.IO packet (without the Engine.IO "4"). False for an
/// unknown type, a malformed attachment count, an id out of range, or data
/// that is not strict JSON.
bool DecodeSIOPacket(std::string_view aText, TzelSIOPacket& aPacket);

/// True when aText is exactly one strict JSON value (RFC 8259) with
/// optional blanks around it, nested at most 512 levels deep.
bool IsStrictJSON(std::string_view aText) noexcept;

/// The parts of an event or ack data array: the event name (events only)
/// and the remaining elements as a JSON array text.
struct TzelSIOEventData {
  std::string Event;      ///< events: the first element, decoded
  std::string Arguments;  ///< "[...]": the other elements, as received
};

/// Splits an EVENT data array ["name", args...] (aIsEvent) or an ACK data
/// array [args...]. False when aData is not an array, or for an event whose
/// first element is not a string.
bool SplitSIOEventData(std::string_view aData, bool aIsEvent, TzelSIOEventData& aOut);

/// The data array of an EVENT: the event name and the elements of
/// aArguments, a JSON array text ("" or "[]" for none). Written with the
/// JSON writer. Throws EzelException when aArguments is not a strict JSON
/// array.
std::string BuildSIOEventData(std::string_view aEvent, std::string_view aArguments);

/// A JSON array of the given values, each one JSON value (as
/// IsStrictJSON); written with the JSON writer. Throws EzelException for a
/// value that is not JSON.
std::string BuildSIOArguments(const std::vector<std::string>& aValues);

/// The legacy (protocol 0) handshake reply "sid:heartbeat:close:transports".
struct TzelSIOLegacyHandshake {
  std::string Sid;
  int HeartbeatTimeout = 0;
  int CloseTimeout = 0;
};

/// Reads a legacy handshake reply: at least four ':' fields, the fourth
/// naming "websocket" (any letter case). The timeouts keep the values in
/// aOut when their fields are not integers. False when refused.
bool ParseSIOLegacyHandshake(std::string_view aBody, TzelSIOLegacyHandshake& aOut);

}  // namespace zel
