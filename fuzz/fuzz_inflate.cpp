// Fuzzes the permessage-deflate inflater with arbitrary payloads.
//
//   No input crashes it or makes it produce more than the size limit: every
//   message's output stays within kLimit bytes, and once a call fails the
//   stream keeps reporting that failure.
//   The same bytes as a server's Sec-WebSocket-Extensions answer: decoding
//   either succeeds with at most one extension active or throws the
//   library's WebSocket error.
//   Round trip: the input compressed by the deflater (with the context and
//   window chosen by the first byte, cut into messages and streamed pieces)
//   inflates back to the same bytes.
//
// Layout of the input: byte 0 holds the options, the rest is cut into
// messages at every 0xFF byte; each message is fed in two pieces split at
// its middle.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "zel/core/zelWSCompression.h"

using namespace zel;

namespace {

constexpr std::uint64_t kLimit = 256 * 1024;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<TBytes> Messages(const std::uint8_t* data, std::size_t size) {
  std::vector<TBytes> msgs(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF)
      msgs.emplace_back();
    else
      msgs.back().push_back(data[i]);
  }
  return msgs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  const bool noContext = (options & 1) != 0;
  const int bits = 9 + (options >> 1) % 7;
  const auto msgs = Messages(data + 1, size - 1);

  // Arbitrary bytes as compressed payloads.
  {
    TzelWSInflater in(noContext, kLimit);
    TzelWSError failed = TzelWSError::wsNone;
    for (const auto& m : msgs) {
      TBytes out;
      const std::size_t half = m.size() / 2;
      auto e = in.Inflate(m.data(), half, out);
      if (e == TzelWSError::wsNone) e = in.Inflate(m.data() + half, m.size() - half, out);
      if (e == TzelWSError::wsNone) e = in.Finish(out);
      Check(out.size() <= kLimit);
      Check(failed == TzelWSError::wsNone || e == failed);
      Check(e == TzelWSError::wsNone || e == TzelWSError::wsInflateFailed ||
            e == TzelWSError::wsMessageTooBig);
      if (e != TzelWSError::wsNone) failed = e;
    }
  }

  // The bytes as an extension answer.
  {
    TzelWSExtensions e;
    e.SetMode(appClient);
    e.PerMessage_Deflate.Enabled = (options & 2) != 0;
    e.DeflateFrame.Enabled = (options & 4) != 0;
    try {
      e.DecodeExtensions(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
      Check(e.List().size() <= 1);
      Check(e.Compression() == e.ExtensionNegotiated());
    } catch (const EzelWSException&) {
      Check(!e.Compression());
    }
  }

  // Round trip of the same bytes as plaintext.
  TzelWSDeflater d((options & 0x80) ? 1 : 6, bits, 8, noContext);
  TzelWSInflater in(noContext, 0);
  for (const auto& m : msgs) {
    TBytes payload, out;
    const std::size_t half = m.size() / 2;
    if (options & 0x40) {
      d.Compress(m.data(), half, payload, false);
      d.Compress(m.data() + half, m.size() - half, payload, true);
    } else {
      d.Compress(m.data(), m.size(), payload);
    }
    Check(in.InflateMessage(payload.data(), payload.size(), out) == TzelWSError::wsNone);
    Check(out == m);
  }
  return 0;
}
