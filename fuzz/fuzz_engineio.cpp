// Fuzz target for the Engine.IO and Socket.IO codecs.
//
// Properties: no input crashes any decoder or reads out of bounds; a
// Socket.IO packet that decodes encodes to text that decodes to the same
// packet; event data that splits is rebuilt into strict JSON that splits to
// the same event and arguments (for a UTF-8 event name); a protocol 3 payload made of the packets
// read from the input splits back into the same packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zel/base/zelJSON.h"
#include "zel/core/zelUTF8.h"
#include "zel/services/zelEngineIO.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  const std::string_view input(reinterpret_cast<const char*>(aData), aSize);

  zel::TzelEIOPacket eio;
  (void)zel::DecodeEIOPacket(input, eio);

  for (int version : {3, 4}) {
    std::vector<std::string_view> packets;
    (void)zel::SplitEIOPayload(input, version, packets);
    std::string_view json;
    if (zel::FirstOpenPacket(input, version, json)) {
      zel::TzelEIOHandshake handshake;
      (void)zel::ParseEIOHandshake(json, handshake);
    }
    if (version == 3) {
      std::string payload;
      for (std::string_view p : packets) payload += zel::EncodeEIOPayloadV3(p);
      std::vector<std::string_view> again;
      if (!zel::SplitEIOPayload(payload, 3, again) || again != packets) std::abort();
    }
  }

  zel::TzelSIOPacket packet;
  if (zel::DecodeSIOPacket(input, packet)) {
    zel::TzelSIOPacket again;
    if (!zel::DecodeSIOPacket(zel::EncodeSIOPacket(packet), again)) std::abort();
    if (again.Type != packet.Type || again.Namespace != packet.Namespace || again.Id != packet.Id ||
        again.Data != packet.Data || again.Attachments != packet.Attachments)
      std::abort();
    zel::TzelSIOEventData data;
    // (A name that is not UTF-8 is written with U+FFFD in its place.)
    if (zel::SplitSIOEventData(packet.Data, true, data) &&
        zel::TzelUTF8Validator::IsValidUTF8(reinterpret_cast<const std::uint8_t*>(data.Event.data()),
                                            data.Event.size())) {
      const std::string rebuilt = zel::BuildSIOEventData(data.Event, data.Arguments);
      zel::TzelSIOEventData split;
      if (!zel::IsStrictJSON(rebuilt) || !zel::SplitSIOEventData(rebuilt, true, split) ||
          split.Event != data.Event || split.Arguments != data.Arguments)
        std::abort();
    }
  }

  zel::TzelEIOHandshake handshake;
  (void)zel::ParseEIOHandshake(input, handshake);
  std::string text;
  (void)zel::DecodeJSONString(input, text);
  zel::TzelSIOLegacyHandshake legacy;
  (void)zel::ParseSIOLegacyHandshake(input, legacy);
  return 0;
}
