// WebSocket frames written byte by byte, independently of the library's
// frame writer, for the reader's byte fixtures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zel {

/// A frame with first byte aB0 and aPayload, with the length in the shortest
/// form; masked with aKey (4 bytes) when one is given.
inline std::vector<std::uint8_t> zelFrameBytes(std::uint8_t aB0, std::string_view aPayload,
                                               const std::uint8_t* aKey = nullptr) {
  std::vector<std::uint8_t> f{aB0};
  const std::size_t n = aPayload.size();
  const std::uint8_t m = aKey ? 0x80 : 0;
  if (n < 126) {
    f.push_back(static_cast<std::uint8_t>(m | n));
  } else if (n <= 0xFFFF) {
    f.push_back(m | 126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(m | 127);
    for (int s = 56; s >= 0; s -= 8)
      f.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> s));
  }
  if (aKey) f.insert(f.end(), aKey, aKey + 4);
  for (std::size_t i = 0; i < n; ++i)
    f.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(aPayload[i]) ^ (aKey ? aKey[i % 4] : 0)));
  return f;
}

}  // namespace zel
