/*
 * Builds WebSocket frames into byte buffers: a first byte with FIN, RSV and opcode, the shortest
 * length encoding, and, when masking, a fresh key and the masked payload. FrameSize gives the
 * exact byte count, so the Append methods resize the buffer once and WriteFrame fills it in place.
 * AppendMessage splits a payload into fragments and handles streamed messages that continue across
 * calls. AppendControl and AppendClose keep control payloads within kMaxControlPayload. The random
 * source for mask keys is either supplied by the caller or created and owned by the writer.
 */
#include "zel/core/zelWSFrameWriter.h"

#include <cstring>

#include "zel/core/zelWSErrors.h"
#include "zelWSMask.h"

namespace zel {

// With a null source the writer creates and owns a TzelSecureRandom. A supplied source is only
// pointed to, so it must outlive the writer.
TzelWSFrameWriter::TzelWSFrameWriter(IzelRandomSource* aRandom, bool aMasked)
    : FRandom(aRandom), FMasked(aMasked) {
  if (!FRandom) {
    FOwnRandom = std::make_unique<TzelSecureRandom>();
    FRandom = FOwnRandom.get();
  }
}

// Must agree byte for byte with WriteFrame, because AppendFrame sizes the buffer with it.
// Unmasked: 125 gives 2+125 = 127 and 126 gives 2+2+126 = 130. Masked, 70000 gives 2+8+4+70000 =
// 70014.
std::size_t TzelWSFrameWriter::FrameSize(std::size_t aPayload, bool aMasked) noexcept {
  const std::size_t len = aPayload < 126 ? 0 : aPayload <= 0xFFFF ? 2 : 8;
  return 2 + len + (aMasked ? 4 : 0) + aPayload;
}

// aOut must have room for FrameSize(aSize, FMasked) bytes; the return value is that count. aRsv is
// masked with 0x70, so only the RSV bits can reach the first byte.
std::size_t TzelWSFrameWriter::WriteFrame(std::uint8_t* aOut, TOpcode aOpCode, bool aFin,
                                          const std::uint8_t* aData, std::size_t aSize, std::uint8_t aRsv) {
  std::uint8_t* p = aOut;
  *p++ = static_cast<std::uint8_t>((aFin ? 0x80 : 0) | (aRsv & 0x70) | OpcodeToWire(aOpCode));
  const std::uint8_t maskBit = FMasked ? 0x80 : 0;
  // RFC 6455 5.2: the shortest length encoding.
  if (aSize < 126) {
    *p++ = static_cast<std::uint8_t>(maskBit | aSize);
  } else if (aSize <= 0xFFFF) {
    *p++ = maskBit | 126;
    *p++ = static_cast<std::uint8_t>(aSize >> 8);
    *p++ = static_cast<std::uint8_t>(aSize);
  } else {
    *p++ = maskBit | 127;
    const auto len = static_cast<std::uint64_t>(aSize);
    // The 64-bit length is written most significant byte first, shifting 56 down to 0.
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(len >> shift);
  }
  if (FMasked) {
    std::uint8_t key[4];
    // Each frame gets its own key. MaskCopy starts at offset 0 because the payload begins at key
    // byte 0.
    FRandom->Fill(key, 4);
    std::memcpy(p, key, 4);
    p += 4;
    if (aSize) detail::MaskCopy(p, aData, aSize, key, 0);
  } else if (aSize) {
    std::memcpy(p, aData, aSize);
  }
  // p is past the header and key, so adding aSize counts the payload written after them.
  return static_cast<std::size_t>(p - aOut) + aSize;
}

void TzelWSFrameWriter::AppendFrame(TBytes& aOut, TOpcode aOpCode, bool aFin, const std::uint8_t* aData,
                                    std::size_t aSize, std::uint8_t aRsv) {
  const std::size_t old = aOut.size();
  aOut.resize(old + FrameSize(aSize, FMasked));
  WriteFrame(aOut.data() + old, aOpCode, aFin, aData, aSize, aRsv);
}

void TzelWSFrameWriter::AppendMessage(TBytes& aOut, TOpcode aOpCode, const std::uint8_t* aData,
                                      std::size_t aSize, std::size_t aFragmentSize, TwsStreaming aStreaming,
                                      std::uint8_t aRsvFirst) {
  // stmNone is a whole message. stmFirst only opens one, and stmLast or stmContinueAndLast only
  // closes one. Any other mode is a middle piece. Pieces that do not start a message go out as
  // continuation frames with RSV 0, since RSV is set only on a message's first frame.
  const bool startsMessage = aStreaming == stmNone || aStreaming == stmFirst;
  const bool endsMessage = aStreaming == stmNone || aStreaming == stmLast || aStreaming == stmContinueAndLast;
  const TOpcode firstOp = startsMessage ? aOpCode : opContinuation;
  const std::uint8_t firstRsv = startsMessage ? aRsvFirst : 0;

  // A fragment size of 0 means no splitting: the whole payload goes into one frame.
  if (aFragmentSize == 0 || aSize <= aFragmentSize) {
    AppendFrame(aOut, firstOp, endsMessage, aData, aSize, firstRsv);
    return;
  }
  // All frames go into one buffer, sized once, and leave in one write.
  const std::size_t full = aSize / aFragmentSize;
  const std::size_t rest = aSize % aFragmentSize;
  // Example, unmasked: aSize 10000 with fragments of 4096 gives full 2 and rest 1808, so total =
  // 2*(2+2+4096) + (2+2+1808) = 10012.
  std::size_t total = full * FrameSize(aFragmentSize, FMasked);
  if (rest) total += FrameSize(rest, FMasked);
  std::size_t pos = aOut.size();
  aOut.resize(pos + total);
  for (std::size_t off = 0; off < aSize; off += aFragmentSize) {
    const std::size_t n = aSize - off < aFragmentSize ? aSize - off : aFragmentSize;
    const bool first = off == 0;
    const bool last = off + n == aSize;
    // FIN is set only on the final fragment, and only when this call also ends the message.
    pos += WriteFrame(aOut.data() + pos, first ? firstOp : opContinuation, last && endsMessage, aData + off,
                      n, first ? firstRsv : 0);
  }
}

void TzelWSFrameWriter::AppendControl(TBytes& aOut, TOpcode aOpCode, const std::uint8_t* aData,
                                      std::size_t aSize) {
  // Throws before anything is appended, so aOut is left unchanged.
  if (aSize > kMaxControlPayload) throw EzelWSException(TzelWSError::wsControlTooLong);
  AppendFrame(aOut, aOpCode, true, aData, aSize);
}

// A code of 0 sends an empty close body, and aReason is then dropped: a reason is only sent after
// a code.
void TzelWSFrameWriter::AppendClose(TBytes& aOut, std::uint16_t aCode, std::string_view aReason) {
  std::uint8_t body[kMaxControlPayload];
  std::size_t n = 0;
  if (aCode != 0) {
    body[n++] = static_cast<std::uint8_t>(aCode >> 8);
    body[n++] = static_cast<std::uint8_t>(aCode);
    // Cut the reason to what fits, backing off to the start of a UTF-8
    // character so the peer's UTF-8 check does not fail on our own reason.
    std::size_t len = aReason.size();
    // Two of the kMaxControlPayload bytes go to the code. Here aReason[len] is the first byte cut
    // off; it exists because len is less than the reason's size.
    if (len > kMaxControlPayload - 2) {
      len = kMaxControlPayload - 2;
      while (len > 0 && (static_cast<std::uint8_t>(aReason[len]) & 0xC0) == 0x80) --len;
    }
    if (len) std::memcpy(body + n, aReason.data(), len);
    n += len;
  }
  AppendFrame(aOut, opClose, true, body, n);
}

}  // namespace zel
