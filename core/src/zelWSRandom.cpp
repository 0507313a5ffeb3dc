#include "zel/core/zelWSRandom.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "zel/base/zelTypes.h"

namespace zel {

namespace {
void Draw(std::uint8_t* aData, std::size_t aSize) {
  if (RAND_bytes(aData, static_cast<int>(aSize)) != 1) throw EzelException("No random bytes available");
}
}  // namespace

void TzelSecureRandom::Fill(std::uint8_t* aData, std::size_t aSize) {
  if (aSize > kBlock / 2) {
    Draw(aData, aSize);
    return;
  }
  if (kBlock - FUsed < aSize) {
    Draw(FBlock, kBlock);
    FUsed = 0;
  }
  std::memcpy(aData, FBlock + FUsed, aSize);
  // Bytes handed out are wiped so that the block never holds a key twice.
  OPENSSL_cleanse(FBlock + FUsed, aSize);
  FUsed += aSize;
}

}  // namespace zel
