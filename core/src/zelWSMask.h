// RFC 6455 5.3 masking: payload byte i is XORed with key byte (i mod 4).
// Shared by the reader (unmasking) and the writer (masking).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zel::detail {

/// dst[i] = src[i] ^ key[(aPhase + i) % 4]; dst may equal src. Works a
/// 64-bit word at a time; the key is rotated once so every word uses the same
/// eight key bytes whatever the phase.
inline void MaskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t key[4],
                     std::size_t aPhase) noexcept {
  std::uint8_t k[8];
  for (int i = 0; i < 8; ++i) k[i] = key[(aPhase + static_cast<std::size_t>(i)) & 3];
  std::uint64_t k64;
  std::memcpy(&k64, k, 8);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, src + i, 32);
    w[0] ^= k64;
    w[1] ^= k64;
    w[2] ^= k64;
    w[3] ^= k64;
    std::memcpy(dst + i, w, 32);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k64;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ k[i & 7];
}

}  // namespace zel::detail
