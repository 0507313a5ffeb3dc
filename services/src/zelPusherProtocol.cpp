/*
 * Builds and reads the JSON text of the Pusher protocol. Outgoing commands (subscribe,
 * unsubscribe, client events, ping, pong) are assembled as escaped documents whose string members
 * are always quoted. Incoming messages, connection info, errors and auth replies are read from a
 * caller-supplied TzelJSON, which each reader refills with Read. Channel auth is "key:" plus the
 * hex HMAC-SHA256 of "socket_id:channel", with ":channel_data" appended for presence channels.
 * PusherValueText turns any node into text, decoding string escapes and returning nested objects
 * and lists as their JSON text.
 */
#include "zel/services/zelPusherProtocol.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "zel/base/zelEncoding.h"
#include "zel/base/zelHash.h"

namespace zel {

namespace {

// A string member, always quoted: the writer would embed a value beginning
// with '{' or '[' as it stands, and channel data or event data may well
// begin so.
void AddString(TzelJSON& aDocument, std::string_view aName, std::string_view aValue) {
  aDocument.AddPair(aName, aValue)->SetQuoted(true);
}

IzelJSON NewDocument() {
  IzelJSON doc = CreateJSONDocument();
  // Escaping is switched on so that quotes or control characters in values are written escaped
  // rather than breaking the text.
  doc->SetEscapeStrings(true);
  return doc;
}

// {"event":aEvent,"data":{"channel":aChannel...}}
std::string ChannelCommand(std::string_view aEvent, std::string_view aChannelName, std::string_view aAuth,
                           std::string_view aChannelData) {
  IzelJSON doc = NewDocument();
  AddString(*doc, "event", aEvent);
  IzelJSON data = doc->AddObject("data", "{}")->GetJSONObject();
  // The nested data object is set to escape as well, so the channel, auth and channel data inside
  // it are treated like top-level members.
  data->SetEscapeStrings(true);
  AddString(*data, "channel", aChannelName);
  // Empty auth or channel data are left out rather than sent as empty strings; this is how a
  // public subscribe or an unsubscribe ends up carrying only the channel.
  if (!aAuth.empty()) AddString(*data, "auth", aAuth);
  if (!aChannelData.empty()) AddString(*data, "channel_data", aChannelData);
  return doc->GetText();
}

std::string EventWithData(std::string_view aEvent, std::string_view aData) {
  IzelJSON doc = NewDocument();
  AddString(*doc, "event", aEvent);
  AddString(*doc, "data", aData);
  return doc->GetText();
}

// A non-negative decimal integer; 0 for anything else. Values beyond what a
// count of seconds can sensibly be are clamped.
int ReadCount(const IzelObjectJSON& aNode) {
  if (!aNode) return 0;
  const TzelJSONtype type = aNode->GetJSONType();
  // A numeric string such as "30" is accepted as well as the number 30.
  if (type != zelJSONNumber && type != zelJSONString) return 0;
  const std::string text = aNode->GetValueText();
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An overflowing number is taken as the largest allowed count rather than rejected.
  if (error == std::errc::result_out_of_range) return 1'000'000;
  // Trailing text, a fraction or a sign gives 0: "30" reads 30, while "30.5" stops early and "-1"
  // is negative, so both read 0.
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return 0;
  return value > 1'000'000 ? 1'000'000 : static_cast<int>(value);
}

// A signed decimal integer (error codes); 0 for anything else.
int ReadCode(const IzelObjectJSON& aNode) {
  // Unlike ReadCount, only a JSON number is accepted, and a value outside int range gives 0 rather
  // than being clamped.
  if (!aNode || aNode->GetJSONType() != zelJSONNumber) return 0;
  const std::string text = aNode->GetValueText();
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

std::string PusherChannelName(std::string_view aChannel, TzelWSPusherChannels aKind) {
  switch (aKind) {
    case pscPrivateChannel:
      // For example, channel "chat" of the private kind becomes "private-chat"; a public name is
      // returned unchanged.
      return "private-" + std::string(aChannel);
    case pscPresenceChannel:
      return "presence-" + std::string(aChannel);
    case pscPublicChannel:
      break;
  }
  return std::string(aChannel);
}

std::string PusherHMACSHA256Hex(std::string_view aKey, std::string_view aText) {
  // GetHMACSHA256Bytes takes the message first and the key second; the digest bytes are turned
  // into hex text.
  return BytesToHex(
      GetHMACSHA256Bytes(TzelByteSpan(reinterpret_cast<const std::uint8_t*>(aText.data()), aText.size()),
                         TzelByteSpan(reinterpret_cast<const std::uint8_t*>(aKey.data()), aKey.size())),
      true);
}

std::string PusherStringToSign(std::string_view aSocketId, std::string_view aChannelName,
                               TzelWSPusherChannels aKind, std::string_view aChannelData) {
  std::string text;
  // The 2 covers both colons of a presence string.
  text.reserve(aSocketId.size() + aChannelName.size() + aChannelData.size() + 2);
  text.append(aSocketId).append(":").append(aChannelName);
  // Only presence channels sign their channel data: socket "1.2", channel "presence-x" and data
  // "{}" give "1.2:presence-x:{}".
  if (aKind == pscPresenceChannel) text.append(":").append(aChannelData);
  return text;
}

std::string PusherAuth(std::string_view aKey, std::string_view aSecret, std::string_view aSocketId,
                       std::string_view aChannelName, TzelWSPusherChannels aKind,
                       std::string_view aChannelData) {
  // The result has the form "key:" followed by the digest, with the key itself in clear text.
  return std::string(aKey) + ":" +
         PusherHMACSHA256Hex(aSecret, PusherStringToSign(aSocketId, aChannelName, aKind, aChannelData));
}

std::string PusherSubscribeText(std::string_view aChannelName, std::string_view aAuth,
                                std::string_view aChannelData) {
  return ChannelCommand("pusher:subscribe", aChannelName, aAuth, aChannelData);
}

std::string PusherUnsubscribeText(std::string_view aChannelName) {
  return ChannelCommand("pusher:unsubscribe", aChannelName, {}, {});
}

std::string PusherClientEventText(std::string_view aEvent, std::string_view aChannelName,
                                  std::string_view aData) {
  IzelJSON doc = NewDocument();
  AddString(*doc, "event", "client-" + std::string(aEvent));
  AddString(*doc, "channel", aChannelName);
  AddString(*doc, "data", aData);
  return doc->GetText();
}

std::string PusherPingText(std::string_view aData) { return EventWithData("pusher:ping", aData); }

std::string PusherPongText(std::string_view aData) { return EventWithData("pusher:pong", aData); }

std::string PusherAuthRequestBody(std::string_view aSocketId, std::string_view aChannelName) {
  // Both values are URL-encoded for a form-encoded POST body.
  return "socket_id=" + EncodeURL(aSocketId) + "&channel_name=" + EncodeURL(aChannelName);
}

std::string PusherValueText(const IzelObjectJSON& aNode) {
  if (!aNode) return {};
  switch (aNode->GetJSONType()) {
    case zelJSONString: {
      const std::string raw = aNode->GetValueText();
      std::string decoded;
      // If the escapes cannot be decoded, the raw text is returned as it stands.
      return DecodeJSONString(raw, decoded) ? decoded : raw;
    }
    case zelJSONObject:
    case zelJSONList:
      // Data sent as an object or a list comes back as its JSON text rather than as a decoded
      // string.
      return aNode->GetValueText();
    case zelJSONUndefined:
      return {};
    default:
      return aNode->GetValueText();
  }
}

TzelPusherMessage ReadPusherMessage(TzelJSON& aDocument, std::string_view aText) {
  TzelPusherMessage out;
  aDocument.Read(aText);
  const IzelObjectJSON event = aDocument.GetNode("event");
  // Without an event member the message keeps HasEvent false and empty fields.
  if (!event) return out;
  out.HasEvent = true;
  out.Event = PusherValueText(event);
  out.Channel = PusherValueText(aDocument.GetNode("channel"));
  const IzelObjectJSON data = aDocument.GetNode("data");
  out.Data = PusherValueText(data);
  // Lets callers tell a data string apart from an object that PusherValueText has already
  // flattened to text.
  out.DataIsString = data && data->GetJSONType() == zelJSONString;
  return out;
}

bool ReadPusherConnection(TzelJSON& aDocument, std::string_view aData, TzelPusherConnection& aOut) {
  aDocument.Read(aData);
  const IzelObjectJSON socketId = aDocument.GetNode("socket_id");
  aOut.SocketId = PusherValueText(socketId);
  aOut.ActivityTimeout = ReadCount(aDocument.GetNode("activity_timeout"));
  // True only when socket_id exists and is non-empty; the timeout is filled in either way, as 0
  // when it is missing or invalid.
  return socketId && !aOut.SocketId.empty();
}

TzelPusherError ReadPusherError(TzelJSON& aDocument, std::string_view aData) {
  aDocument.Read(aData);
  TzelPusherError out;
  out.Code = ReadCode(aDocument.GetNode("code"));
  out.Message = PusherValueText(aDocument.GetNode("message"));
  return out;
}

bool ReadPusherAuthReply(TzelJSON& aDocument, std::string_view aReply, std::string& aAuth,
                         std::string& aChannelData) {
  aDocument.Read(aReply);
  const IzelObjectJSON auth = aDocument.GetNode("auth");
  // A missing or non-string auth fails before anything is assigned, leaving both outputs
  // untouched.
  if (!auth || auth->GetJSONType() != zelJSONString) return false;
  aAuth = PusherValueText(auth);
  const IzelObjectJSON channelData = aDocument.GetNode("channel_data");
  // Channel data that is not a string is returned as empty, so Subscribe keeps its own data.
  aChannelData = channelData && channelData->GetJSONType() == zelJSONString ? PusherValueText(channelData)
                                                                            : std::string();
  return !aAuth.empty();
}

}  // namespace zel
