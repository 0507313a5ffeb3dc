// Fuzzes the proxy reply parsers. Properties: no crash; a parser never takes
// more bytes than it was given; once done it takes nothing more; feeding the
// same bytes in two pieces gives the same outcome (error text, or bytes taken
// and completion) as feeding them at once.
//
// Input: first byte selects the parser and the split point, the rest is the
// reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "zel/transport/zelProxy.h"

namespace {

std::unique_ptr<zel::IzelProxyReplyParser> Make(int aKind) {
  switch (aKind % 4) {
    case 0:
      return std::make_unique<zel::TzelHTTPConnectReplyParser>();
    case 1:
      return std::make_unique<zel::TzelSocks4ReplyParser>();
    case 2:
      return std::make_unique<zel::TzelSocks5ShortReplyParser>((aKind & 4) != 0);
    default:
      return std::make_unique<zel::TzelSocks5ReplyParser>();
  }
}

struct TOutcome {
  bool Failed = false;
  bool Done = false;
  std::size_t Taken = 0;
  std::string Error;
};

TOutcome Run(int aKind, const std::uint8_t* aData, std::size_t aSize, std::size_t aSplit) {
  TOutcome out;
  auto p = Make(aKind);
  try {
    std::size_t pos = 0;
    for (std::size_t piece : {aSplit, aSize - aSplit}) {
      if (p->Done() || piece == 0) continue;
      std::size_t used = p->Feed(aData + pos, piece);
      if (used > piece) std::abort();
      out.Taken += used;
      if (used < piece && !p->Done()) std::abort();  // stops early only when complete
      if (used < piece) break;
      pos += piece;
    }
    out.Done = p->Done();
    if (out.Done && p->Feed(aData, aSize) != 0) std::abort();
  } catch (const zel::EzelProxyError& e) {
    out.Failed = true;
    out.Error = e.what();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize < 1) return 0;
  const int kind = aData[0] & 7;
  aData++;
  aSize--;
  TOutcome whole = Run(kind, aData, aSize, aSize);
  TOutcome split = Run(kind, aData, aSize, aSize == 0 ? 0 : (aData[0] * 7u) % (aSize + 1));
  if (whole.Failed != split.Failed || whole.Error != split.Error ||
      (!whole.Failed && (whole.Done != split.Done || whole.Taken != split.Taken)))
    std::abort();
  return 0;
}
