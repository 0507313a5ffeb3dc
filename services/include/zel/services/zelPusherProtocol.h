// The Pusher Channels protocol (version 7) as text: the messages a client
// sends, the signatures of private and presence subscriptions, and the
// reading of what the server sends.
//
// Pure functions: text in, text out; no sockets, no threads, no state. Every
// message is written with the JSON writer (names and string values escaped),
// so a channel name, an event name or data holding quotes, backslashes,
// control or non-ASCII characters always gives valid JSON that reads back
// to the same text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zel/base/zelJSON.h"

namespace zel {

/// Channel kinds. A private channel's name carries the prefix "private-",
/// a presence channel's "presence-".
enum TzelWSPusherChannels : std::uint8_t { pscPublicChannel, pscPrivateChannel, pscPresenceChannel };

/// The protocol version the client speaks.
inline constexpr const char* kzelPusherProtocol = "7";

/// aChannel with the prefix of aKind ("room" -> "private-room").
std::string PusherChannelName(std::string_view aChannel, TzelWSPusherChannels aKind);

/// HMAC-SHA256 (RFC 2104) of aText under aKey as 64 lower-case hexadecimal
/// digits.
std::string PusherHMACSHA256Hex(std::string_view aKey, std::string_view aText);

/// The text a channel subscription signs: aSocketId + ":" + aChannelName,
/// and for a presence channel + ":" + aChannelData.
std::string PusherStringToSign(std::string_view aSocketId, std::string_view aChannelName,
                               TzelWSPusherChannels aKind, std::string_view aChannelData);

/// The auth value of a subscription signed with the application secret:
/// aKey + ":" + PusherHMACSHA256Hex(aSecret, PusherStringToSign(...)).
std::string PusherAuth(std::string_view aKey, std::string_view aSecret, std::string_view aSocketId,
                       std::string_view aChannelName, TzelWSPusherChannels aKind,
                       std::string_view aChannelData);

// ---- Messages the client sends (one text message each).

/// {"event":"pusher:subscribe","data":{"channel":NAME}}, with "auth" after
/// the channel when aAuth is not empty and "channel_data" (a string) after
/// that when aChannelData is not empty.
std::string PusherSubscribeText(std::string_view aChannelName, std::string_view aAuth = {},
                                std::string_view aChannelData = {});
/// {"event":"pusher:unsubscribe","data":{"channel":NAME}}
std::string PusherUnsubscribeText(std::string_view aChannelName);
/// {"event":"client-EVENT","channel":NAME,"data":DATA}, DATA as a string.
std::string PusherClientEventText(std::string_view aEvent, std::string_view aChannelName,
                                  std::string_view aData);
/// {"event":"pusher:ping","data":DATA}, DATA as a string.
std::string PusherPingText(std::string_view aData);
/// {"event":"pusher:pong","data":DATA}, DATA as a string.
std::string PusherPongText(std::string_view aData);
/// The form body an authorisation endpoint receives:
/// "socket_id=ID&channel_name=NAME", both percent-encoded.
std::string PusherAuthRequestBody(std::string_view aSocketId, std::string_view aChannelName);

// ---- Reading what the server sends.

/// A member's value as text: a string decoded (DecodeJSONString of the
/// JSON model; an
/// ill-formed one as written), an object or array as its JSON text, any
/// other scalar as written; empty for a null node.
std::string PusherValueText(const IzelObjectJSON& aNode);

/// One message of the server.
struct TzelPusherMessage {
  bool HasEvent = false;  ///< the message has an "event" member
  std::string Event;      ///< its name
  std::string Channel;    ///< "channel", empty when absent
  std::string Data;       ///< "data" as PusherValueText
  bool DataIsString = false;
};

/// Reads aText into aDocument (reused by the caller) and takes the message's
/// members. Never raises except std::bad_alloc.
TzelPusherMessage ReadPusherMessage(TzelJSON& aDocument, std::string_view aText);

/// What "pusher:connection_established" announces.
struct TzelPusherConnection {
  std::string SocketId;
  int ActivityTimeout = 0;  ///< seconds; 0 when absent or not a number
};

/// Reads the data of "pusher:connection_established" (aData as
/// PusherValueText gave it: the JSON text the string held, or an object's
/// text) into aDocument. False without a socket_id.
bool ReadPusherConnection(TzelJSON& aDocument, std::string_view aData, TzelPusherConnection& aOut);

/// What "pusher:error" carries.
struct TzelPusherError {
  int Code = 0;  ///< 0 when absent, null or not a number
  std::string Message;
};

/// Reads the data of "pusher:error" (an object, or a string holding one)
/// into aDocument.
TzelPusherError ReadPusherError(TzelJSON& aDocument, std::string_view aData);

/// Reads an authorisation endpoint's reply {"auth":...,"channel_data":...};
/// false when it has no non-empty "auth" string.
bool ReadPusherAuthReply(TzelJSON& aDocument, std::string_view aReply, std::string& aAuth,
                         std::string& aChannelData);

}  // namespace zel
