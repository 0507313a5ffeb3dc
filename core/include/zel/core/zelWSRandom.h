// Random bytes for masking keys and handshake keys.
//
// RFC 6455 10.3: masking keys must be unpredictable, so the default source
// draws from OpenSSL's CSPRNG. Tests inject a fixed source to get exact bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

class IzelRandomSource {
 public:
  virtual ~IzelRandomSource() = default;
  /// Fills aSize bytes. Throws EzelException when no randomness is available.
  virtual void Fill(std::uint8_t* aData, std::size_t aSize) = 0;
};

/// OpenSSL RAND_bytes, drawn in blocks so that a four-byte masking key does
/// not cost one library call per frame.
///
/// Thread safety: one instance per user; a frame writer is used under its
/// connection's write lock, which also covers its random source.
class TzelSecureRandom final : public IzelRandomSource {
 public:
  void Fill(std::uint8_t* aData, std::size_t aSize) override;

 private:
  static constexpr std::size_t kBlock = 512;
  std::uint8_t FBlock[kBlock] = {};
  std::size_t FUsed = kBlock;  // bytes of FBlock already handed out
};

}  // namespace zel
