// The Pusher protocol texts on arbitrary bytes.
//
// Properties: no crash or sanitizer report while reading a server message,
// its connection, error and auth data; the JSON string decoder never grows
// the text and, when it succeeds, gives well-formed UTF-8 for well-formed
// input; every message the client writes reads back (with the library's own
// reader and decoder) to the well-formed text it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zel/base/zelEncoding.h"
#include "zel/services/zelPusherProtocol.h"

namespace {

using namespace zel;

void Check(bool aCondition) {
  if (!aCondition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  const std::string_view text(reinterpret_cast<const char*>(aData), aSize);
  TzelJSON doc;
  const TzelPusherMessage message = ReadPusherMessage(doc, text);
  TzelPusherConnection connection;
  ReadPusherConnection(doc, message.Data, connection);
  Check(connection.ActivityTimeout >= 0);
  ReadPusherError(doc, message.Data);
  std::string auth, channelData;
  ReadPusherAuthReply(doc, text, auth, channelData);

  std::string decoded;
  const bool ok = DecodeJSONString(text, decoded);
  Check(decoded.size() <= text.size());
  const std::string wellFormed = BytesToUTF8Text(TzelByteSpan(aData, aSize));
  if (ok && wellFormed == text) Check(BytesToUTF8Text(TextToUTF8Bytes(decoded)) == decoded);

  // What the client writes reads back to what it was given.
  const std::string half = BytesToUTF8Text(TzelByteSpan(aData, aSize / 2));
  const TzelPusherMessage event = ReadPusherMessage(doc, PusherClientEventText(half, wellFormed, wellFormed));
  Check(event.HasEvent && event.Event == "client-" + half);
  Check(event.Channel == wellFormed && event.Data == wellFormed && event.DataIsString);
  const TzelPusherMessage ping = ReadPusherMessage(doc, PusherPingText(wellFormed));
  Check(ping.Event == "pusher:ping" && ping.Data == wellFormed);
  const TzelPusherMessage subscribe =
      ReadPusherMessage(doc, PusherSubscribeText(wellFormed, "k:s", wellFormed));
  Check(subscribe.Event == "pusher:subscribe" && !subscribe.DataIsString);
  return 0;
}
