#include "zel/core/zelWSMessageReader.h"

#include <algorithm>
#include <cstring>

namespace zel {

namespace {

// A message buffer grown beyond this is given back after its message, so one
// large message does not pin its memory for the rest of the connection.
constexpr std::size_t kKeepCapacity = 1024 * 1024;
// Frames from this size up are held until whole (see Feed); smaller ones
// mostly arrive whole within one read of the receive buffer anyway.
constexpr std::size_t kHoldMinimum = 256 * 1024;

TzelWSFrameReaderOptions FrameOptions(const TzelWSMessageReaderOptions& o) {
  TzelWSFrameReaderOptions f;
  f.AllowedRsv = o.AllowedRsv;
  f.AllowedRsvContinuation = o.AllowedRsvContinuation;
  f.DemandMasked = o.DemandMasked;
  f.MaxMessageSize = o.MaxMessageSize;
  // Handing out every frame on its own buffers one frame at a time.
  f.LimitPerFrame = o.FragmentedMessages == frgOnlyFragmented;
  // Large single-frame messages up to the size whose buffer is kept anyway
  // wait whole in the caller's buffer (delivered in place). Text checked for
  // UTF-8 is not held: an ill-formed byte fails as soon as it arrives.
  f.HoldBinary = kKeepCapacity;
  f.HoldText = o.ValidateUTF8 ? 0 : kKeepCapacity;
  f.HoldMinimum = kHoldMinimum;
  return f;
}

}  // namespace

TzelWSMessageReader::TzelWSMessageReader(IzelWSMessageSink& aSink, const TzelWSMessageReaderOptions& aOptions)
    : FSink(aSink), FOptions(aOptions), FFrames(*this, FrameOptions(aOptions)) {}

void TzelWSMessageReader::SetOptions(const TzelWSMessageReaderOptions& aOptions) {
  FOptions = aOptions;
  FFrames.SetOptions(FrameOptions(aOptions));
}

void TzelWSMessageReader::Reset() noexcept {
  FFrames.Reset();
  FFrame = {};
  FFrameGot = 0;
  FDirect = nullptr;
  FControlSize = 0;
  EndMessage();
}

void TzelWSMessageReader::EndMessage() noexcept {
  FMsgOpCode = opNone;
  FMsgCompressed = false;
  FMsgCheckUTF8 = false;
  FUTF8.Reset();
  if (FBuffer.capacity() > kKeepCapacity)
    TBytes().swap(FBuffer);
  else
    FBuffer.clear();
}

bool TzelWSMessageReader::EmitError(TzelWSError aError, std::uint16_t aPeerCode) {
  TzelWSRecord r;
  r.Kind = rkError;
  r.Error = aError;
  r.CloseCode = WSErrorCloseCode(aError);
  r.PeerCloseCode = aPeerCode;
  Emit(r);
  return false;
}

void TzelWSMessageReader::OnFrameError(TzelWSError aError) { EmitError(aError); }

bool TzelWSMessageReader::OnFrameBegin(const TzelWSFrameHeader& aHeader) {
  FFrame = aHeader;
  FFrameGot = 0;
  FDirect = nullptr;
  if (IsControlOpcode(aHeader.OpCode)) {
    FControlSize = 0;
    return true;
  }
  if (aHeader.OpCode != opContinuation) {
    FMsgOpCode = aHeader.OpCode;
    FMsgCompressed = (aHeader.Rsv & 0x40) != 0;
    // Compressed text is checked after inflating, by the extension.
    FMsgCheckUTF8 = FOptions.ValidateUTF8 && FMsgOpCode == opText && !FMsgCompressed;
    FUTF8.Reset();
    FBuffer.clear();
  }
  return true;
}

bool TzelWSMessageReader::OnFramePayload(const std::uint8_t* aData, std::size_t aSize) {
  if (IsControlOpcode(FFrame.OpCode)) {
    // The frame reader guarantees at most 125 bytes.
    std::memcpy(FControl + FControlSize, aData, aSize);
    FControlSize += aSize;
    return true;
  }
  // Fail fast: an ill-formed byte ends the connection at once, without
  // waiting for the rest of the message.
  if (FMsgCheckUTF8 && !FUTF8.Feed(aData, aSize)) return EmitError(TzelWSError::wsInvalidUTF8);

  const bool first = FFrameGot == 0;
  FFrameGot += aSize;
  if (first && aSize == FFrame.PayloadLength &&
      (FOptions.FragmentedMessages == frgOnlyFragmented || (FFrame.Fin && FFrame.OpCode != opContinuation))) {
    FDirect = aData;  // the whole frame is in the caller's buffer: no copy
    return true;
  }
  if (first) {
    const std::size_t need = FBuffer.size() + static_cast<std::size_t>(FFrame.PayloadLength);
    if (need > FBuffer.capacity()) FBuffer.reserve(std::max(need, FBuffer.capacity() * 2));
  }
  FBuffer.insert(FBuffer.end(), aData, aData + aSize);
  return true;
}

bool TzelWSMessageReader::OnFrameEnd() {
  return IsControlOpcode(FFrame.OpCode) ? ControlFrameEnd() : DataFrameEnd();
}

bool TzelWSMessageReader::DataFrameEnd() {
  const bool fin = FFrame.Fin;
  // A message may not end inside a code point (fragments may).
  if (fin && FMsgCheckUTF8 && !FUTF8.Complete()) return EmitError(TzelWSError::wsInvalidUTF8);

  TzelWSRecord r;
  r.OpCode = FMsgOpCode;
  r.Compressed = FMsgCompressed;
  if (FDirect) {
    r.Data = FDirect;
    r.Size = static_cast<std::size_t>(FFrame.PayloadLength);
  } else {
    r.Data = FBuffer.data();
    r.Size = FBuffer.size();
  }
  FDirect = nullptr;

  bool go = true;
  switch (FOptions.FragmentedMessages) {
    case frgOnlyBuffer:
      if (fin) {
        r.Kind = rkMessage;
        go = Emit(r);
      }
      break;
    case frgOnlyFragmented:
      r.Kind = rkFragment;
      r.Continuation = !fin;
      go = Emit(r);
      FBuffer.clear();
      break;
    case frgAll:
      r.Kind = rkFragment;
      r.Continuation = !fin;
      go = Emit(r);
      if (go && fin) {
        r.Kind = rkMessage;
        r.Continuation = false;
        go = Emit(r);
      }
      break;
  }
  if (fin) EndMessage();
  return go;
}

bool TzelWSMessageReader::ControlFrameEnd() {
  TzelWSRecord r;
  r.OpCode = FFrame.OpCode;
  r.Data = FControl;
  r.Size = FControlSize;
  if (FFrame.OpCode == opPing) {
    r.Kind = rkPing;
    return Emit(r);
  }
  if (FFrame.OpCode == opPong) {
    r.Kind = rkPong;
    return Emit(r);
  }

  // Close (RFC 6455 5.5.1): empty, or a two-byte code and an optional
  // UTF-8 reason. The code's range is checked only when the frame carries
  // the code alone; with a reason, the code is recorded as it is.
  if (FControlSize == 1) return EmitError(TzelWSError::wsInvalidCloseLength);
  r.Kind = rkClose;
  r.CloseCode = 1000;
  r.Data = nullptr;
  r.Size = 0;
  if (FControlSize >= 2) {
    const auto code = static_cast<std::uint16_t>((FControl[0] << 8) | FControl[1]);
    r.PeerCloseCode = code;
    if (FControlSize == 2 && !IsValidCloseCode(code)) return EmitError(TzelWSError::wsInvalidCloseCode, code);
    if (FControlSize > 2) {
      if (FOptions.ValidateUTF8 && !TzelUTF8Validator::IsValidUTF8(FControl + 2, FControlSize - 2))
        return EmitError(TzelWSError::wsInvalidUTF8, code);
      r.Data = FControl + 2;
      r.Size = FControlSize - 2;
    }
  }
  Emit(r);
  return false;  // nothing is read after a close frame
}

}  // namespace zel
