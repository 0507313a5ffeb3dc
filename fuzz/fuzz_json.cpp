// Fuzz target for the JSON reader and writer.
//
// Property: whatever the input, reading it never crashes and keeps to bounded time and depth,
// and the text written from the result is a fixed point: reading it back and writing again
// gives the same text. (The first write need not equal the input: comments, blanks, optional
// commas and the case of literals are not kept, and a fault drops the rest of the input.)
#include "zel/base/zelJSON.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  const std::string_view input(reinterpret_cast<const char*>(aData), aSize);
  zel::TzelJSON first;
  first.Read(input);
  const std::string written = first.GetText();

  zel::TzelJSON second;
  second.Read(written);
  const std::string rewritten = second.GetText();
  if (rewritten != written) std::abort();
  if (second.GetCount() != first.GetCount() || second.GetIsArray() != first.GetIsArray()) std::abort();

  // The navigation on the read result never crashes either.
  for (std::int32_t i = 0; i < first.GetCount(); ++i) {
    auto node = first.GetItem(i);
    (void)first.GetNode(node->GetName());
    (void)node->GetValue();
  }
  return 0;
}
