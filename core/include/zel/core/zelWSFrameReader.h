// The RFC 6455 frame reader: a resumable, byte-driven state machine.
//
// The reader parses frames straight from the caller's buffer (the TCP
// receive buffer) and keeps its place between calls, so any split of the
// input gives the same result: whole, one byte at a time or in arbitrary
// chunks. It never blocks, never touches a socket and does not buffer payload
// itself: payload bytes are handed to the sink as pointers into the caller's
// buffer (or, for the rare masked frame, into a small reused scratch buffer
// holding the unmasked bytes), valid only during the call.
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-------+-+-------------+-------------------------------+
//  |F|R|R|R| opcode|M| Payload len |    Extended payload length    |
//  |I|S|S|S|  (4)  |A|     (7)     |             (16/64)           |
//  |N|V|V|V|       |S|             |   (if payload len==126/127)   |
//  | |1|2|3|       |K|             |                               |
//  +-+-+-+-+-------+-+-------------+ - - - - - - - - - - - - - - - +
//  |     Extended payload length continued, if payload len == 127  |
//  + - - - - - - - - - - - - - - - +-------------------------------+
//  |                               | Masking-key, if MASK set to 1 |
//  +-------------------------------+-------------------------------+
//  | Masking-key (continued)       |          Payload Data         |
//  +-------------------------------- - - - - - - - - - - - - - - - +
//
// The reader enforces the frame-level rules: reserved opcodes, RSV bits not
// defined by a negotiated extension, fragmented or overlong control frames,
// the 63-bit length limit, the order of data frames (a continuation needs an
// open message; a new message needs the previous one finished), the masking
// demand of the server role, and the maximum message size. It reports the
// first violation to the sink and stops; nothing is delivered after that.
//
// Thread safety: an instance belongs to the connection's read thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zel/core/zelWSErrors.h"
#include "zel/core/zelWSTypes.h"

namespace zel {

/// The decoded header of one frame.
struct TzelWSFrameHeader {
  bool Fin = false;
  std::uint8_t Rsv = 0;            // the RSV bits as they sit in the first byte (0x70)
  TOpcode OpCode = opNone;         // this frame's opcode (opContinuation for continuations)
  TOpcode MessageOpCode = opNone;  // data frames: the message's opcode; control frames: OpCode
  bool Masked = false;
  std::uint8_t Mask[4] = {};
  std::uint64_t PayloadLength = 0;
};

/// Receives what the reader decodes. A callback that returns false stops the
/// reader for good (the sink has decided that the stream ends there); Feed
/// then returns without consuming more.
class IzelWSFrameSink {
 public:
  virtual ~IzelWSFrameSink() = default;
  /// A frame's header is complete and passed every check.
  virtual bool OnFrameBegin(const TzelWSFrameHeader& aHeader) = 0;
  /// The next unmasked payload bytes of the current frame (never empty).
  virtual bool OnFramePayload(const std::uint8_t* aData, std::size_t aSize) = 0;
  /// The current frame's payload is complete.
  virtual bool OnFrameEnd() = 0;
  /// The input broke a framing rule; the reader has stopped.
  virtual void OnFrameError(TzelWSError aError) = 0;
};

struct TzelWSFrameReaderOptions {
  /// RSV bits that a negotiated extension defines on the first frame of a
  /// data message (0x40, RSV1, for permessage-deflate).
  std::uint8_t AllowedRsv = 0;
  /// RSV bits allowed on continuation frames (deflate-frame compresses every
  /// frame); permessage-deflate allows none.
  std::uint8_t AllowedRsvContinuation = 0;
  /// Server role: every frame from the peer must be masked. The client
  /// accepts masked frames from a server and unmasks them.
  bool DemandMasked = false;
  /// Largest message (or, with LimitPerFrame, largest frame) accepted, in
  /// bytes; a larger length announced in a header fails with close code 1009
  /// before any of its payload is buffered.
  std::uint64_t MaxMessageSize = 64ull * 1024 * 1024;
  /// Apply MaxMessageSize to each frame instead of the whole message, for a
  /// receiver that hands out every fragment and keeps nothing.
  bool LimitPerFrame = false;
  /// Largest payload of an unmasked single-frame text / binary message that
  /// Feed with aHold leaves in the caller's buffer until the whole frame is
  /// there (0: never held), so it can be delivered from that buffer without
  /// a copy.
  std::uint64_t HoldText = 0;
  std::uint64_t HoldBinary = 0;
  /// Smaller payloads are never held (reading them in large chunks and
  /// copying the one at a chunk's end costs less than reading each alone).
  std::uint64_t HoldMinimum = 0;
};

class TzelWSFrameReader {
 public:
  explicit TzelWSFrameReader(IzelWSFrameSink& aSink, const TzelWSFrameReaderOptions& aOptions = {});

  /// Parses as much of the input as possible. Returns the number of bytes
  /// consumed: all of them unless the reader stopped (error, or a sink
  /// callback returned false), in which case the bytes after the stopping
  /// point are left to the caller. With aHold, a frame that HoldText /
  /// HoldBinary cover and whose header is in but whose payload is not all
  /// there is left unconsumed at a frame boundary (Holding() is then true):
  /// the caller feeds it again once it has more bytes, or without aHold to
  /// take it piece by piece.
  std::size_t Feed(const std::uint8_t* aData, std::size_t aSize, bool aHold = false);

  /// True when the last Feed stopped to wait for the rest of a held frame.
  bool Holding() const noexcept { return FHolding; }
  /// While Holding(): the held frame's whole size, header included.
  std::uint64_t HeldFrameSize() const noexcept { return FHolding ? FHeldSize : 0; }

  /// True once the reader has stopped; Feed then consumes nothing.
  bool Stopped() const noexcept { return FState == stStopped; }
  /// True between frames (no header byte or payload byte of a frame pending).
  bool AtFrameBoundary() const noexcept { return FState == stHeader && FHave == 0; }
  /// True while a fragmented data message is open.
  bool MessageOpen() const noexcept { return FMessageOpen; }

  const TzelWSFrameReaderOptions& Options() const noexcept { return FOptions; }
  /// Changes the options, e.g. after extensions were negotiated.
  void SetOptions(const TzelWSFrameReaderOptions& aOptions) noexcept { FOptions = aOptions; }

  /// Back to the start of a stream (a new connection).
  void Reset() noexcept;

 private:
  enum TState : std::uint8_t { stHeader, stPayload, stStopped };

  bool CheckFirstByte(std::uint8_t b0);
  bool CheckSecondByte(std::uint8_t b1);
  bool HeaderComplete();
  bool FinishFrame();
  bool DeliverPayload(const std::uint8_t* aData, std::size_t aSize);
  std::uint64_t MustHold(const std::uint8_t* aData, std::size_t aSize) const noexcept;
  void Fail(TzelWSError aError);

  IzelWSFrameSink& FSink;
  TzelWSFrameReaderOptions FOptions;
  TState FState = stHeader;
  std::uint8_t FHdr[14] = {};  // header bytes collected so far
  std::uint8_t FHave = 0;      // how many of FHdr are filled
  std::uint8_t FNeed = 2;      // header size, known once the second byte is in
  bool FFirstChecked = false;
  bool FHolding = false;        // the last Feed left a partial held frame
  std::uint64_t FHeldSize = 0;  // its whole size
  TzelWSFrameHeader FHeader;
  std::uint64_t FRemaining = 0;   // payload bytes of the frame still to come
  std::uint64_t FPayloadPos = 0;  // payload bytes of the frame already delivered
  bool FMessageOpen = false;      // a data message had a frame with FIN clear
  TOpcode FMessageOpCode = opNone;
  std::uint64_t FMessageSize = 0;      // payload bytes of the open message so far
  std::vector<std::uint8_t> FScratch;  // unmasked bytes of a masked frame
};

}  // namespace zel
