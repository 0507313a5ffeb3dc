// The STOMP frame reader on arbitrary text, under each escaping.
//
// Properties: no crash or sanitizer report; a malformed frame is an
// EzelSTOMPError and nothing else; the reader always moves forward (each
// frame's wire text is non-empty and the frames never add up to more than the
// input); and every frame read, written again with the frame writer, reads
// back to the same command, headers and body (what the writer escapes, the
// reader unescapes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zel/protocols/zelSTOMP.h"

namespace {

using namespace zel;

void RoundTrip(const TzelSTOMPFrame& aFrame) {
  // CONNECTED is read unescaped, and a trailing CR of the command is taken
  // for a CR LF line end: neither writes back to itself.
  if (aFrame.Command == "CONNECTED" || aFrame.Command.empty() || aFrame.Command.back() == '\r') return;
  std::string text;
  TzelSTOMPFrameWriter w(text, aFrame.Command, ses12);
  for (const TzelSTOMPHeader& h : aFrame.Headers) w.Header(h.Name, h.Value);
  w.End(aFrame.Body);
  TzelSTOMPReader again(text, ses12);
  TzelSTOMPFrame back;
  if (!again.Next(back) || back.Command != aFrame.Command || back.Body != aFrame.Body ||
      back.Headers.size() != aFrame.Headers.size())
    std::abort();
  for (std::size_t i = 0; i < back.Headers.size(); ++i)
    if (back.Headers[i].Name != aFrame.Headers[i].Name || back.Headers[i].Value != aFrame.Headers[i].Value)
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize < 1) return 0;
  const TzelSTOMPEscaping escaping = static_cast<TzelSTOMPEscaping>(aData[0] % 3);
  const std::string_view text(reinterpret_cast<const char*>(aData + 1), aSize - 1);
  TzelSTOMPReader reader(text, escaping);
  TzelSTOMPFrame frame;
  std::size_t consumed = 0;
  try {
    while (reader.Next(frame)) {
      if (reader.FrameText().empty()) std::abort();
      consumed += reader.FrameText().size();
      if (consumed > text.size()) std::abort();
      if (escaping == ses12) RoundTrip(frame);
    }
  } catch (const EzelSTOMPError&) {
  }
  return 0;
}
