#include "zel/core/zelWSCompressedMessages.h"

#include <algorithm>

namespace zel {

namespace {

// The inflate buffer is given back after a message larger than this, so one
// large message does not pin its memory for the rest of the connection.
constexpr std::size_t kKeepCapacity = 1024 * 1024;

constexpr bool EndsMessage(TwsStreaming s) noexcept {
  return s == stmNone || s == stmLast || s == stmContinueAndLast;
}
constexpr bool StartsMessage(TwsStreaming s) noexcept { return s == stmNone || s == stmFirst; }

}  // namespace

void AppendCompressedMessage(TzelWSFrameWriter& aWriter, TzelWSExtensions& aExtensions, TBytes& aOut,
                             TOpcode aOpCode, const std::uint8_t* aData, std::size_t aSize, TBytes& aScratch,
                             std::size_t aFragmentSize, TwsStreaming aStreaming) {
  if (!aExtensions.PerFrame()) {
    // permessage-deflate: one compressed payload for the whole message; a
    // streamed piece continues it, each piece flushed so it can leave now.
    aScratch.clear();
    aExtensions.WriteStream(aData, aSize, aScratch, EndsMessage(aStreaming));
    aWriter.AppendMessage(aOut, aOpCode, aScratch.data(), aScratch.size(), aFragmentSize, aStreaming,
                          StartsMessage(aStreaming) ? kRsvCompressed : 0);
    return;
  }
  // deflate-frame: every frame is compressed on its own and flagged.
  const std::size_t step = aFragmentSize > 0 ? aFragmentSize : std::max<std::size_t>(aSize, 1);
  std::size_t pos = 0;
  bool first = StartsMessage(aStreaming);
  do {
    const std::size_t n = std::min(step, aSize - pos);
    aScratch.clear();
    aExtensions.WriteStream(aData + pos, n, aScratch, true);
    pos += n;
    const bool fin = pos == aSize && EndsMessage(aStreaming);
    aWriter.AppendFrame(aOut, first ? aOpCode : opContinuation, fin, aScratch.data(), aScratch.size(),
                        kRsvCompressed);
    first = false;
  } while (pos < aSize);
}

TzelWSMessageInflater::TzelWSMessageInflater(IzelWSMessageSink& aSink, TzelWSExtensions& aExtensions,
                                             TwsFragmentedMessages aFragmentedMessages, bool aValidateUTF8)
    : FSink(aSink), FExtensions(aExtensions), FMode(aFragmentedMessages), FValidateUTF8(aValidateUTF8) {}

void TzelWSMessageInflater::SetOptions(TwsFragmentedMessages aFragmentedMessages,
                                       bool aValidateUTF8) noexcept {
  FMode = aFragmentedMessages;
  FValidateUTF8 = aValidateUTF8;
}

void TzelWSMessageInflater::Reset() noexcept {
  FStopped = false;
  EndMessage();
}

void TzelWSMessageInflater::EndMessage() noexcept {
  FFed = 0;
  FUTF8.Reset();
  if (FOut.capacity() > kKeepCapacity)
    TBytes().swap(FOut);
  else
    FOut.clear();
}

bool TzelWSMessageInflater::Error(TzelWSError aError) {
  FStopped = true;
  EndMessage();
  TzelWSRecord r;
  r.Kind = rkError;
  r.Error = aError;
  r.CloseCode = WSErrorCloseCode(aError);
  FSink.OnWSRecord(r);
  return false;
}

bool TzelWSMessageInflater::Deliver(const TzelWSRecord& aRecord, bool aEndsMessage) {
  TzelWSRecord r = aRecord;
  r.Data = FOut.data();
  r.Size = FOut.size();
  const bool go = FSink.OnWSRecord(r);
  if (aEndsMessage) EndMessage();
  return go;
}

bool TzelWSMessageInflater::OnWSRecord(const TzelWSRecord& aRecord) {
  // deflate-frame with whole messages only: the reader runs in frgAll so
  // that each frame is inflated on its own (joined frames are not one
  // deflate payload); the fragment records stay here.
  const bool wholeOnly = FMode == frgOnlyBuffer && FExtensions.PerFrame();
  const TwsFragmentedMessages mode = wholeOnly ? frgAll : FMode;
  if ((aRecord.Kind != rkMessage && aRecord.Kind != rkFragment) || !aRecord.Compressed) {
    if (wholeOnly && aRecord.Kind == rkFragment) return !FStopped;
    return FSink.OnWSRecord(aRecord);
  }
  if (FStopped) return false;
  auto* ext = FExtensions.ActiveExtension();
  if (!ext) return Error(TzelWSError::wsInflateFailed);
  TzelWSInflater& inflater = *ext->Inflater();
  const bool checkUTF8 = FValidateUTF8 && aRecord.OpCode == opText;

  // frgAll: the fragments have inflated the whole message already.
  if (aRecord.Kind == rkMessage && mode == frgAll) return Deliver(aRecord, true);

  const std::uint8_t* data = aRecord.Data;
  std::size_t size = aRecord.Size;
  bool last = aRecord.Kind == rkMessage || !aRecord.Continuation;
  if (aRecord.Kind == rkFragment && mode == frgAll) {
    // The record carries the message so far: only its tail is new.
    if (FFed > size) return Error(TzelWSError::wsInflateFailed);
    data += FFed;
    size -= FFed;
    FFed = aRecord.Size;
  } else if (aRecord.Kind == rkFragment) {
    FOut.clear();
    // Nothing is kept between fragments, so the limit is per fragment, as the
    // reader applies it.
    inflater.RestartSizeCount();
  }
  // deflate-frame compresses every frame on its own.
  if (FExtensions.PerFrame()) last = true;

  const std::size_t mark = FOut.size();
  TzelWSError e = inflater.Inflate(data, size, FOut);
  if (e == TzelWSError::wsNone && last) e = inflater.Finish(FOut);
  if (e != TzelWSError::wsNone) return Error(e);
  if (checkUTF8) {
    if (!FUTF8.Feed(FOut.data() + mark, FOut.size() - mark)) return Error(TzelWSError::wsInvalidUTF8);
    const bool messageEnds = aRecord.Kind == rkMessage || !aRecord.Continuation;
    if (messageEnds && !FUTF8.Complete()) return Error(TzelWSError::wsInvalidUTF8);
  }
  // frgAll keeps the buffer for the rkMessage record that follows the last
  // fragment.
  const bool endsHere = aRecord.Kind == rkMessage || (FMode == frgOnlyFragmented && !aRecord.Continuation);
  if (wholeOnly) return true;
  return Deliver(aRecord, endsHere);
}

}  // namespace zel
