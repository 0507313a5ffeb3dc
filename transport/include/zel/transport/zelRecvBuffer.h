// The TCP client's receive buffer: one contiguous block that readers parse
// in place.
//
//   FData: [ consumed | unread bytes ............ | free space ]
//          0          FHead                        FTail        FCapacity
//
// The socket side asks for free space (PrepareWrite), receives straight into
// it and commits what arrived (CommitWrite); the parsing side reads
// Data()/Size() and drops what it used with Consume(n). Unread bytes move to
// the front only when the free space at the end is too small, so each
// received byte is copied once from the socket into the buffer and at most
// once more by a compaction, never per read call.
//
// Thread safety: none. The buffer belongs to the thread that reads the
// socket (the TCP client's read thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "zel/base/zelTypes.h"

namespace zel {

class TzelRecvBuffer {
 public:
  TzelRecvBuffer() = default;
  TzelRecvBuffer(const TzelRecvBuffer&) = delete;
  TzelRecvBuffer& operator=(const TzelRecvBuffer&) = delete;

  const std::uint8_t* Data() const noexcept { return FData.get() + FHead; }
  std::size_t Size() const noexcept { return FTail - FHead; }
  bool Empty() const noexcept { return FTail == FHead; }
  std::size_t Capacity() const noexcept { return FCapacity; }

  /// Drops the first aCount unread bytes (all of them when aCount is larger).
  void Consume(std::size_t aCount) noexcept {
    if (aCount >= Size()) {
      FHead = FTail = 0;
    } else {
      FHead += aCount;
    }
  }

  /// Appends min(aCount, Size()) unread bytes to aOut (replacing its content
  /// unless aAppend) and consumes them. Returns the count.
  std::size_t Read(TBytes& aOut, std::size_t aCount, bool aAppend = true) {
    const std::size_t n = aCount < Size() ? aCount : Size();
    if (!aAppend) aOut.clear();
    aOut.insert(aOut.end(), Data(), Data() + n);
    Consume(n);
    return n;
  }

  void Clear() noexcept { FHead = FTail = 0; }

  /// Makes room for at least aMinFree bytes after the unread ones and returns
  /// where they go; FreeSpace() tells how many fit (possibly more).
  std::uint8_t* PrepareWrite(std::size_t aMinFree) {
    if (FCapacity - FTail < aMinFree) Reserve(aMinFree);
    return FData.get() + FTail;
  }
  std::size_t FreeSpace() const noexcept { return FCapacity - FTail; }
  /// Marks aCount bytes written at PrepareWrite's pointer as unread.
  void CommitWrite(std::size_t aCount) noexcept { FTail += aCount; }

  /// Hands the buffer's block over to a reader that keeps a large message
  /// where it was received, and goes on in aBlock (aCapacity bytes, which
  /// may be none when the buffer is empty: the next PrepareWrite allocates).
  /// The unread bytes move to the front of aBlock, so the price is what was
  /// read after the message, not the message. aCapacity must be at least
  /// Size().
  void ExchangeBlock(std::unique_ptr<std::uint8_t[]>& aBlock, std::size_t& aCapacity) noexcept {
    const std::size_t unread = Size();
    if (unread > 0) std::memcpy(aBlock.get(), FData.get() + FHead, unread);
    FData.swap(aBlock);
    std::swap(FCapacity, aCapacity);
    FHead = 0;
    FTail = unread;
  }

  /// Appends a copy of aLen bytes (for tests and non-socket sources).
  void Append(const void* aData, std::size_t aLen) {
    std::memcpy(PrepareWrite(aLen), aData, aLen);
    CommitWrite(aLen);
  }

 private:
  void Reserve(std::size_t aMinFree) {
    const std::size_t unread = Size();
    if (FCapacity - unread >= aMinFree && FCapacity != 0) {
      // Enough room once the unread bytes move to the front.
      std::memmove(FData.get(), FData.get() + FHead, unread);
    } else {
      std::size_t cap = FCapacity ? FCapacity : kInitialCapacity;
      while (cap - unread < aMinFree) cap *= 2;
      std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[cap]);
      if (unread) std::memcpy(block.get(), FData.get() + FHead, unread);
      FData = std::move(block);
      FCapacity = cap;
    }
    FHead = 0;
    FTail = unread;
  }

  static constexpr std::size_t kInitialCapacity = 64 * 1024;

  std::unique_ptr<std::uint8_t[]> FData;
  std::size_t FCapacity = 0;
  std::size_t FHead = 0;
  std::size_t FTail = 0;
};

}  // namespace zel
