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
  doc->SetEscapeStrings(true);
  return doc;
}

// {"event":aEvent,"data":{"channel":aChannel...}}
std::string ChannelCommand(std::string_view aEvent, std::string_view aChannelName, std::string_view aAuth,
                           std::string_view aChannelData) {
  IzelJSON doc = NewDocument();
  AddString(*doc, "event", aEvent);
  IzelJSON data = doc->AddObject("data", "{}")->GetJSONObject();
  data->SetEscapeStrings(true);
  AddString(*data, "channel", aChannelName);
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

int HexValue(char aChar) noexcept {
  if (aChar >= '0' && aChar <= '9') return aChar - '0';
  if (aChar >= 'a' && aChar <= 'f') return aChar - 'a' + 10;
  if (aChar >= 'A' && aChar <= 'F') return aChar - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at aText[aPos]; -1 when they are not there.
long ReadHex4(std::string_view aText, std::size_t aPos) noexcept {
  if (aPos + 4 > aText.size()) return -1;
  long value = 0;
  for (std::size_t i = aPos; i < aPos + 4; ++i) {
    const int digit = HexValue(aText[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void AppendUTF8(std::string& aOut, std::uint32_t aCode) {
  if (aCode < 0x80) {
    aOut += static_cast<char>(aCode);
  } else if (aCode < 0x800) {
    aOut += static_cast<char>(0xC0 | (aCode >> 6));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  } else if (aCode < 0x10000) {
    aOut += static_cast<char>(0xE0 | (aCode >> 12));
    aOut += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  } else {
    aOut += static_cast<char>(0xF0 | (aCode >> 18));
    aOut += static_cast<char>(0x80 | ((aCode >> 12) & 0x3F));
    aOut += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  }
}

// A non-negative decimal integer; 0 for anything else. Values beyond what a
// count of seconds can sensibly be are clamped.
int ReadCount(const IzelObjectJSON& aNode) {
  if (!aNode) return 0;
  const TzelJSONtype type = aNode->GetJSONType();
  if (type != zelJSONNumber && type != zelJSONString) return 0;
  const std::string text = aNode->GetValueText();
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) return 1'000'000;
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return 0;
  return value > 1'000'000 ? 1'000'000 : static_cast<int>(value);
}

// A signed decimal integer (error codes); 0 for anything else.
int ReadCode(const IzelObjectJSON& aNode) {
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
      return "private-" + std::string(aChannel);
    case pscPresenceChannel:
      return "presence-" + std::string(aChannel);
    case pscPublicChannel:
      break;
  }
  return std::string(aChannel);
}

std::string PusherHMACSHA256Hex(std::string_view aKey, std::string_view aText) {
  // RFC 2104 over SHA-256 (block size 64): H((K ^ opad) || H((K ^ ipad) || text)).
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> key{};
  if (aKey.size() > kBlock) {
    const TBytes digest = GetSHA256Text(aKey);
    std::copy(digest.begin(), digest.end(), key.begin());
  } else {
    std::copy(aKey.begin(), aKey.end(), key.begin());
  }
  TBytes inner;
  inner.reserve(kBlock + aText.size());
  for (std::uint8_t b : key) inner.push_back(static_cast<std::uint8_t>(b ^ 0x36));
  inner.insert(inner.end(), aText.begin(), aText.end());
  const TBytes innerDigest = GetSHA256(inner);
  TBytes outer;
  outer.reserve(kBlock + innerDigest.size());
  for (std::uint8_t b : key) outer.push_back(static_cast<std::uint8_t>(b ^ 0x5C));
  outer.insert(outer.end(), innerDigest.begin(), innerDigest.end());
  return BytesToHex(GetSHA256(outer), true);
}

std::string PusherStringToSign(std::string_view aSocketId, std::string_view aChannelName,
                               TzelWSPusherChannels aKind, std::string_view aChannelData) {
  std::string text;
  text.reserve(aSocketId.size() + aChannelName.size() + aChannelData.size() + 2);
  text.append(aSocketId).append(":").append(aChannelName);
  if (aKind == pscPresenceChannel) text.append(":").append(aChannelData);
  return text;
}

std::string PusherAuth(std::string_view aKey, std::string_view aSecret, std::string_view aSocketId,
                       std::string_view aChannelName, TzelWSPusherChannels aKind,
                       std::string_view aChannelData) {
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
  return "socket_id=" + EncodeURL(aSocketId) + "&channel_name=" + EncodeURL(aChannelName);
}

bool DecodeJSONString(std::string_view aEscaped, std::string& aOut) {
  aOut.clear();
  aOut.reserve(aEscaped.size());
  std::size_t i = 0;
  const std::size_t n = aEscaped.size();
  while (i < n) {
    const char c = aEscaped[i];
    if (c != '\\') {
      // Copy the run up to the next escape at once.
      std::size_t next = aEscaped.find('\\', i);
      if (next == std::string_view::npos) next = n;
      aOut.append(aEscaped.substr(i, next - i));
      i = next;
      continue;
    }
    if (i + 1 >= n) return false;
    const char e = aEscaped[i + 1];
    i += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        aOut += e;
        break;
      case 'b':
        aOut += '\b';
        break;
      case 'f':
        aOut += '\f';
        break;
      case 'n':
        aOut += '\n';
        break;
      case 'r':
        aOut += '\r';
        break;
      case 't':
        aOut += '\t';
        break;
      case 'u': {
        const long unit = ReadHex4(aEscaped, i);
        if (unit < 0) return false;
        i += 4;
        std::uint32_t code = static_cast<std::uint32_t>(unit);
        if (code >= 0xD800 && code <= 0xDBFF) {
          // A high surrogate makes a code point only with a low one right after it.
          const long low =
              i + 1 < n && aEscaped[i] == '\\' && aEscaped[i + 1] == 'u' ? ReadHex4(aEscaped, i + 2) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            i += 6;
          } else {
            code = 0xFFFD;
          }
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          code = 0xFFFD;
        }
        AppendUTF8(aOut, code);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

std::string PusherValueText(const IzelObjectJSON& aNode) {
  if (!aNode) return {};
  switch (aNode->GetJSONType()) {
    case zelJSONString: {
      const std::string raw = aNode->GetValueText();
      std::string decoded;
      return DecodeJSONString(raw, decoded) ? decoded : raw;
    }
    case zelJSONObject:
    case zelJSONList:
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
  if (!event) return out;
  out.HasEvent = true;
  out.Event = PusherValueText(event);
  out.Channel = PusherValueText(aDocument.GetNode("channel"));
  const IzelObjectJSON data = aDocument.GetNode("data");
  out.Data = PusherValueText(data);
  out.DataIsString = data && data->GetJSONType() == zelJSONString;
  return out;
}

bool ReadPusherConnection(TzelJSON& aDocument, std::string_view aData, TzelPusherConnection& aOut) {
  aDocument.Read(aData);
  const IzelObjectJSON socketId = aDocument.GetNode("socket_id");
  aOut.SocketId = PusherValueText(socketId);
  aOut.ActivityTimeout = ReadCount(aDocument.GetNode("activity_timeout"));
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
  if (!auth || auth->GetJSONType() != zelJSONString) return false;
  aAuth = PusherValueText(auth);
  const IzelObjectJSON channelData = aDocument.GetNode("channel_data");
  aChannelData = channelData && channelData->GetJSONType() == zelJSONString ? PusherValueText(channelData)
                                                                            : std::string();
  return !aAuth.empty();
}

}  // namespace zel
