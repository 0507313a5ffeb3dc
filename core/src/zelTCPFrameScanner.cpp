#include "zel/core/zelTCPFrameScanner.h"

#include <algorithm>
#include <functional>

namespace zel {

TzelTCPFrameScanner::TzelTCPFrameScanner(IzelWSMessageSink& aSink, TzelTCPEndOfFrameScan aScan,
                                         TBytes aDelimiter, std::uint64_t aMaxMessageSize)
    : FSink(aSink), FScan(aScan), FDelimiter(std::move(aDelimiter)), FMaxMessageSize(aMaxMessageSize) {
  if (FDelimiter.empty()) FScan = eofScanNone;
}

void TzelTCPFrameScanner::Reset() noexcept {
  FBuffer.clear();
  FSearched = 0;
  FStopped = false;
}

bool TzelTCPFrameScanner::Deliver(const std::uint8_t* aData, std::size_t aSize) {
  TzelWSRecord r;
  r.Kind = rkMessage;
  r.OpCode = opBinary;
  r.Data = aData;
  r.Size = aSize;
  if (!FSink.OnWSRecord(r)) FStopped = true;
  return !FStopped;
}

bool TzelTCPFrameScanner::Fail() {
  TzelWSRecord r;
  r.Kind = rkError;
  r.Error = TzelWSError::wsMessageTooBig;
  r.CloseCode = WSErrorCloseCode(r.Error);
  FStopped = true;
  FSink.OnWSRecord(r);
  return false;
}

std::size_t TzelTCPFrameScanner::Feed(const std::uint8_t* aData, std::size_t aSize) {
  if (FStopped || aSize == 0) return 0;
  if (FScan == eofScanNone) {
    Deliver(aData, aSize);  // straight from the caller's buffer
    return aSize;
  }
  FBuffer.insert(FBuffer.end(), aData, aData + aSize);

  if (FScan == eofScanLatestBytes) {
    // The collected bytes, not only this read, must end with the delimiter,
    // so a delimiter split over two reads still ends the message.
    if (FBuffer.size() >= FDelimiter.size() &&
        std::equal(FDelimiter.begin(), FDelimiter.end(),
                   FBuffer.end() - static_cast<std::ptrdiff_t>(FDelimiter.size()))) {
      Deliver(FBuffer.data(), FBuffer.size());
      FBuffer.clear();
    } else if (FBuffer.size() > FMaxMessageSize) {
      Fail();
    }
    return aSize;
  }

  // eofScanAllBytes: deliver every complete message, keep the rest. The
  // search resumes where the last one stopped (less the delimiter's length),
  // so a long message arriving in many reads is scanned once.
  std::size_t start = 0;
  const std::boyer_moore_horspool_searcher searcher(FDelimiter.begin(), FDelimiter.end());
  while (!FStopped) {
    const auto from = FBuffer.begin() + static_cast<std::ptrdiff_t>(std::max(start, FSearched));
    const auto hit = std::search(from, FBuffer.end(), searcher);
    if (hit == FBuffer.end()) break;
    const std::size_t end = static_cast<std::size_t>(hit - FBuffer.begin()) + FDelimiter.size();
    Deliver(FBuffer.data() + start, end - start);
    start = end;
    FSearched = end;
  }
  FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(start));
  FSearched = FBuffer.size() >= FDelimiter.size() ? FBuffer.size() - FDelimiter.size() + 1 : 0;
  if (!FStopped && FBuffer.size() > FMaxMessageSize) Fail();
  return aSize;
}

}  // namespace zel
