// Message boundaries for the plain-TCP transport (no WebSocket framing).
//
// Received bytes become binary messages by the connection's end-of-frame
// settings:
//   eofScanNone         every read is one message, as it came;
//   eofScanLatestBytes  bytes are collected until they end with the delimiter,
//                       then all of them are one message (a cheap check of the
//                       tail only: a delimiter inside a read is not seen);
//   eofScanAllBytes     the collected bytes are searched for the delimiter;
//                       everything up to and including it is one message and
//                       the rest waits for the next one (several messages in
//                       one read are all delivered).
// An empty delimiter makes both scanning modes behave as eofScanNone.
// Collected bytes are bounded by MaxMessageSize: a peer that never sends the
// delimiter fails with wsMessageTooBig instead of exhausting memory.
//
// Records are rkMessage with opBinary, or one terminal rkError.
//
// Thread safety: an instance belongs to the connection's read thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zel/base/zelTypes.h"
#include "zel/core/zelWSMessageReader.h"

namespace zel {

class TzelTCPFrameScanner {
 public:
  TzelTCPFrameScanner(IzelWSMessageSink& aSink, TzelTCPEndOfFrameScan aScan, TBytes aDelimiter,
                      std::uint64_t aMaxMessageSize = 64ull * 1024 * 1024);

  /// Takes received bytes; returns how many were consumed (all of them unless
  /// the scanner stopped).
  std::size_t Feed(const std::uint8_t* aData, std::size_t aSize);

  bool Stopped() const noexcept { return FStopped; }
  /// Bytes collected and not yet delivered.
  std::size_t Pending() const noexcept { return FBuffer.size(); }
  void Reset() noexcept;

 private:
  bool Deliver(const std::uint8_t* aData, std::size_t aSize);
  bool Fail();

  IzelWSMessageSink& FSink;
  TzelTCPEndOfFrameScan FScan;
  TBytes FDelimiter;
  std::uint64_t FMaxMessageSize;
  TBytes FBuffer;
  std::size_t FSearched = 0;  // FBuffer bytes already known to hold no delimiter start
  bool FStopped = false;
};

}  // namespace zel
