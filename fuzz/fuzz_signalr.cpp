// Fuzz target for the SignalR Core hub protocol codec.
//
// Properties: splitting any received text gives pieces without a record
// separator, and reading each piece never crashes; a message written with
// the input as a text argument, as a prepared JSON argument or as the target
// is one record that reads back as an invocation with exactly one argument
// (no input can end a string early, add an argument or a member, or split
// the record).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zel/base/zelJSON.h"
#include "zel/services/zelSignalRMessages.h"

namespace {

void CheckOneInvocation(const std::string& aWritten) {
  const auto records = zel::SplitSignalRRecords(aWritten);
  if (records.size() != 1 || aWritten.back() != zel::kSignalRRecordSeparator) std::abort();
  const zel::TzelSignalRMessage m = zel::ParseSignalRMessage(records[0]);
  if (m.Type != zel::srcmInvocation || m.InvocationId != "7") std::abort();
  zel::TzelJSON args;
  args.Read(m.Arguments);
  if (!args.GetIsArray() || args.GetCount() != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  const std::string_view input(reinterpret_cast<const char*>(aData), aSize);
  for (std::string_view piece : zel::SplitSignalRRecords(input)) {
    if (piece.empty() || piece.find(zel::kSignalRRecordSeparator) != std::string_view::npos) std::abort();
    (void)zel::ParseSignalRMessage(piece);
  }
  CheckOneInvocation(zel::WriteSignalRInvocation(zel::srcmInvocation, "T", {input}, "7"));
  CheckOneInvocation(
      zel::WriteSignalRInvocation(zel::srcmInvocation, "T", {zel::TzelSignalRValue::Json(input)}, "7"));
  CheckOneInvocation(zel::WriteSignalRInvocation(zel::srcmInvocation, input, {0}, "7"));
  return 0;
}
