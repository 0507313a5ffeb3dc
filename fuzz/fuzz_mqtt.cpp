// The MQTT packet parser and the read-packet buffer on arbitrary bytes.
//
// Properties: no crash or sanitizer report (never a read past the input);
// a malformed packet is an EzelMQTTException, nothing else; the packets
// found are the same whether the input is fed whole or in the chunks the
// fuzzer chooses; the buffer never holds more than the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zel/protocols/zelMQTTMessage.h"

namespace {

using namespace zel;

// Feeds aData in chunks of the sizes taken from aSizes (cycled; 0: whole),
// returns the packet types parsed; stops at the first malformed packet.
std::vector<int> Run(TwsMQTTVersion aVersion, const std::uint8_t* aData, std::size_t aSize,
                     const std::uint8_t* aSizes, std::size_t aSizeCount) {
  TzelWSMQTTMessage m;
  m.MQTTVersion = aVersion;
  std::vector<int> seen;
  std::size_t pos = 0, i = 0;
  try {
    while (pos < aSize) {
      std::size_t n = aSizeCount == 0 ? aSize : aSizes[i++ % aSizeCount] + 1u;
      if (n > aSize - pos) n = aSize - pos;
      for (bool more = m.ReadTCP(TzelMQTTBytesView(aData + pos, n)); more; more = m.ReadTCP({}))
        seen.push_back(m.LastPacket());
      pos += n;
      if (m.ReadPacketBuffer().Pending() > pos) std::abort();
    }
  } catch (const EzelMQTTException&) {
    seen.push_back(-1);
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize < 2) return 0;
  // First byte: the version; second: how many chunk sizes follow.
  const TwsMQTTVersion version = (aData[0] & 1) ? mqtt5 : mqtt311;
  const std::size_t sizes = aData[1] % 8;
  if (aSize < 2 + sizes) return 0;
  const std::uint8_t* body = aData + 2 + sizes;
  const std::size_t bodySize = aSize - 2 - sizes;

  // One packet read directly: only the malformed error may leave.
  {
    TzelWSMQTTMessage m;
    m.MQTTVersion = version;
    try {
      m.Read(TzelMQTTBytesView(body, bodySize));
    } catch (const EzelMQTTException&) {
    }
  }
  if (Run(version, body, bodySize, nullptr, 0) != Run(version, body, bodySize, aData + 2, sizes))
    std::abort();
  return 0;
}
