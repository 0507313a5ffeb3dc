#include "zel/core/zelWSFrameReader.h"

#include <algorithm>
#include <cstring>

#include "zelWSMask.h"

namespace zel {

namespace {
// Masked frames are unmasked through a scratch buffer of this size, so a huge
// masked frame does not need a scratch buffer as large as itself.
constexpr std::size_t kScratchSize = 16384;
}  // namespace

TzelWSFrameReader::TzelWSFrameReader(IzelWSFrameSink& aSink, const TzelWSFrameReaderOptions& aOptions)
    : FSink(aSink), FOptions(aOptions) {}

void TzelWSFrameReader::Reset() noexcept {
  FState = stHeader;
  FHolding = false;
  FHeldSize = 0;
  FHave = 0;
  FNeed = 2;
  FFirstChecked = false;
  FHeader = {};
  FRemaining = 0;
  FPayloadPos = 0;
  FMessageOpen = false;
  FMessageOpCode = opNone;
  FMessageSize = 0;
}

void TzelWSFrameReader::Fail(TzelWSError aError) {
  FState = stStopped;
  FSink.OnFrameError(aError);
}

// First header byte: opcode, order of data frames, RSV bits, FIN of control
// frames. Checked as soon as the byte is in, so a bad frame fails without
// waiting for the rest of its header.
bool TzelWSFrameReader::CheckFirstByte(std::uint8_t b0) {
  const TOpcode op = OpcodeFromWire(b0 & 0x0F);
  const bool fin = (b0 & 0x80) != 0;
  const std::uint8_t rsv = b0 & 0x70;
  if (op == opNone) {
    Fail(TzelWSError::wsReservedOpcode);
    return false;
  }
  // RFC 6455 5.4: continuation frames need an open message, and a new data
  // message may not start before the open one is finished. Control frames
  // may come between the fragments and do not touch this state.
  if (op == opContinuation && !FMessageOpen) {
    Fail(TzelWSError::wsContinuationWithoutMessage);
    return false;
  }
  if ((op == opText || op == opBinary) && FMessageOpen) {
    Fail(op == opText ? TzelWSError::wsTextAfterUnfinished : TzelWSError::wsBinaryAfterUnfinished);
    return false;
  }
  // RFC 6455 5.2: an RSV bit that no negotiated extension defines fails the
  // connection, on every frame; control frames never carry one (RFC 7692 6).
  std::uint8_t allowed = 0;
  if (op == opText || op == opBinary)
    allowed = FOptions.AllowedRsv;
  else if (op == opContinuation)
    allowed = FOptions.AllowedRsvContinuation;
  if ((rsv & ~allowed) != 0) {
    Fail(TzelWSError::wsReservedBits);
    return false;
  }
  // RFC 6455 5.5: control frames must not be fragmented.
  if (IsControlOpcode(op) && !fin) {
    Fail(TzelWSError::wsFragmentedControl);
    return false;
  }
  FHeader = {};
  FHeader.Fin = fin;
  FHeader.Rsv = rsv;
  FHeader.OpCode = op;
  FHeader.MessageOpCode = op == opContinuation ? FMessageOpCode : op;
  return true;
}

// Second header byte: mask bit and the 7-bit length, which also tells how
// long the whole header is.
bool TzelWSFrameReader::CheckSecondByte(std::uint8_t b1) {
  FHeader.Masked = (b1 & 0x80) != 0;
  // A client accepts (and unmasks) a masked frame from a server; only the
  // server role insists on masking (RFC 6455 5.1).
  if (!FHeader.Masked && FOptions.DemandMasked) {
    Fail(TzelWSError::wsNotMasked);
    return false;
  }
  const std::uint8_t len7 = b1 & 0x7F;
  // RFC 6455 5.5: control frames carry at most 125 bytes, so they never use
  // an extended length.
  if (IsControlOpcode(FHeader.OpCode) && len7 >= 126) {
    Fail(TzelWSError::wsControlTooLong);
    return false;
  }
  FNeed = static_cast<std::uint8_t>(2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (FHeader.Masked ? 4 : 0));
  return true;
}

bool TzelWSFrameReader::HeaderComplete() {
  const std::uint8_t len7 = FHdr[1] & 0x7F;
  std::uint64_t len = len7;
  std::size_t pos = 2;
  if (len7 == 126) {
    len = (std::uint64_t{FHdr[2]} << 8) | FHdr[3];
    pos = 4;
  } else if (len7 == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | FHdr[2 + i];
    pos = 10;
    // RFC 6455 5.2: the most significant bit of a 64-bit length must be 0.
    if (len >> 63) {
      Fail(TzelWSError::wsInvalidLength);
      return false;
    }
  }
  if (FHeader.Masked) std::memcpy(FHeader.Mask, FHdr + pos, 4);
  FHeader.PayloadLength = len;

  // The size limit is checked on the announced length, before any payload
  // is buffered, so a header announcing a huge frame cannot exhaust memory.
  if (!IsControlOpcode(FHeader.OpCode)) {
    const std::uint64_t before =
        (FOptions.LimitPerFrame || FHeader.OpCode != opContinuation) ? 0 : FMessageSize;
    if (len > FOptions.MaxMessageSize || before > FOptions.MaxMessageSize - len) {
      Fail(TzelWSError::wsMessageTooBig);
      return false;
    }
    if (FHeader.OpCode != opContinuation) {
      FMessageOpCode = FHeader.OpCode;
      FHeader.MessageOpCode = FMessageOpCode;
      FMessageSize = 0;
    }
    FMessageSize += len;
  }

  FRemaining = len;
  FPayloadPos = 0;
  if (!FSink.OnFrameBegin(FHeader)) {
    FState = stStopped;
    return false;
  }
  if (len == 0) return FinishFrame();
  FState = stPayload;
  return true;
}

bool TzelWSFrameReader::FinishFrame() {
  if (!IsControlOpcode(FHeader.OpCode)) {
    FMessageOpen = !FHeader.Fin;
    if (FHeader.Fin) {
      FMessageOpCode = opNone;
      FMessageSize = 0;
    }
  }
  FState = stHeader;
  FHave = 0;
  FNeed = 2;
  FFirstChecked = false;
  if (!FSink.OnFrameEnd()) {
    FState = stStopped;
    return false;
  }
  return true;
}

bool TzelWSFrameReader::DeliverPayload(const std::uint8_t* aData, std::size_t aSize) {
  if (!FHeader.Masked) return FSink.OnFramePayload(aData, aSize);
  if (FScratch.size() < kScratchSize) FScratch.resize(kScratchSize);
  while (aSize > 0) {
    const std::size_t n = std::min(aSize, kScratchSize);
    detail::MaskCopy(FScratch.data(), aData, n, FHeader.Mask, static_cast<std::size_t>(FPayloadPos & 3));
    FPayloadPos += n;
    aData += n;
    aSize -= n;
    if (!FSink.OnFramePayload(FScratch.data(), n)) return false;
  }
  return true;
}

// At a frame boundary: the whole size (header and payload) of the frame
// the input starts with when it is an unmasked single-frame text or binary
// message within the hold limits whose header is in but whose payload is
// not all there yet; else 0. Anything the normal path must fail (reserved
// bits, too large) is never held.
std::uint64_t TzelWSFrameReader::MustHold(const std::uint8_t* aData, std::size_t aSize) const noexcept {
  if (aSize < 2 || FMessageOpen) return 0;
  const std::uint8_t b0 = aData[0], b1 = aData[1];
  const std::uint8_t len7 = b1 & 0x7F;
  if (len7 < 126 && aSize >= 2u + len7) return 0;      // a small frame that is all there
  if ((b0 & 0x80) == 0 || (b1 & 0x80) != 0) return 0;  // FIN clear, or masked
  const TOpcode op = OpcodeFromWire(b0 & 0x0F);
  const std::uint64_t limit = op == opText ? FOptions.HoldText : op == opBinary ? FOptions.HoldBinary : 0;
  if (limit == 0 || ((b0 & 0x70) & ~FOptions.AllowedRsv) != 0) return 0;
  std::size_t header = 2;
  std::uint64_t len = len7;
  if (len7 == 126) {
    header = 4;
    if (aSize < header) return 0;
    len = (std::uint64_t{aData[2]} << 8) | aData[3];
  } else if (len7 == 127) {
    header = 10;
    if (aSize < header) return 0;
    len = 0;
    for (int k = 0; k < 8; ++k) len = (len << 8) | aData[2 + k];
  }
  const bool hold =
      len >= FOptions.HoldMinimum && len <= limit && len <= FOptions.MaxMessageSize && aSize - header < len;
  return hold ? header + len : 0;
}

std::size_t TzelWSFrameReader::Feed(const std::uint8_t* aData, std::size_t aSize, bool aHold) {
  std::size_t i = 0;
  FHolding = false;
  while (i < aSize && FState != stStopped) {
    if (FState == stHeader) {
      if (aHold && FHave == 0) {
        FHeldSize = MustHold(aData + i, aSize - i);
        if (FHeldSize > 0) {
          FHolding = true;
          return i;
        }
      }
      const std::size_t take = std::min<std::size_t>(FNeed - FHave, aSize - i);
      std::memcpy(FHdr + FHave, aData + i, take);
      FHave = static_cast<std::uint8_t>(FHave + take);
      i += take;
      if (!FFirstChecked) {
        if (!CheckFirstByte(FHdr[0])) return i;
        FFirstChecked = true;
      }
      if (FHave < FNeed) continue;
      if (FNeed == 2) {
        if (!CheckSecondByte(FHdr[1])) return i;
        if (FNeed > 2) continue;
      }
      if (!HeaderComplete()) return i;
    } else {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(FRemaining, aSize - i));
      FRemaining -= n;
      const bool ok = DeliverPayload(aData + i, n);
      i += n;
      if (!ok) {
        FState = stStopped;
        return i;
      }
      if (FRemaining == 0 && !FinishFrame()) return i;
    }
  }
  return i;
}

}  // namespace zel
