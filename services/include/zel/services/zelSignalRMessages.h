// The SignalR Core JSON hub protocol as bytes: record splitting, message
// reading and message writing. Pure functions, no sockets, no threads.
//
// Wire form: every message is one JSON object followed by the record
// separator 0x1E; one WebSocket text message may carry several records.
//
//   {"type":1,"target":"Send","arguments":[42,"hi"],"invocationId":"1"}<RS>
//   {"type":3,"invocationId":"1","result":42}<RS>
//
// Messages are written by the JSON document, "type" first, members in the
// order of the writer's comment. Text values (targets, ids, text arguments,
// error texts) are always escaped, so no value can end its string early or
// add members or arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zel {

/// The record separator that ends every hub protocol message.
inline constexpr char kSignalRRecordSeparator = '\x1e';

/// Message kinds; the number is the JSON "type" member.
enum TwsSignalRCoreMessages : std::uint8_t {
  srcmUndefined = 0,
  srcmInvocation = 1,
  srcmStreamItem = 2,
  srcmCompletion = 3,
  srcmStreamInvocation = 4,
  srcmCancelInvocation = 5,
  srcmPing = 6,
  srcmClose = 7,
};

/// One typed value of an invocation's arguments, a stream item or a
/// result: written as a JSON integer, number (with "." as decimal
/// separator; a value that is not finite is written as null, which JSON
/// has instead), true/false, escaped string (text and characters), null,
/// or a prepared JSON value (Json()), which the JSON document reads and
/// writes again.
class TzelSignalRValue {
 public:
  enum TKind : std::uint8_t { svNull, svBoolean, svInteger, svNumber, svText, svJSON };

  TzelSignalRValue() = default;
  TzelSignalRValue(std::nullptr_t) {}
  TzelSignalRValue(bool aValue) : FKind(svBoolean), FInteger(aValue ? 1 : 0) {}
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                             int> = 0>
  TzelSignalRValue(T aValue) : FKind(svInteger), FInteger(static_cast<std::int64_t>(aValue)) {}
  TzelSignalRValue(char aValue) : FKind(svText), FText(1, aValue) {}
  TzelSignalRValue(double aValue) : FKind(svNumber), FNumber(aValue) {}
  TzelSignalRValue(float aValue) : FKind(svNumber), FNumber(aValue) {}
  TzelSignalRValue(const char* aValue) : FKind(svText), FText(aValue ? aValue : "") {}
  TzelSignalRValue(std::string_view aValue) : FKind(svText), FText(aValue) {}
  TzelSignalRValue(const std::string& aValue) : FKind(svText), FText(aValue) {}
  TzelSignalRValue(std::string&& aValue) : FKind(svText), FText(std::move(aValue)) {}

  /// A value given as JSON text (an object, array or scalar). It is read
  /// by the JSON document and written again, so only what the reader took
  /// as one value is sent; text that holds no value is written as null.
  static TzelSignalRValue Json(std::string_view aJSONText);

  TKind Kind() const noexcept { return FKind; }
  /// The value as JSON text.
  std::string ToJSON() const;

 private:
  friend struct TzelSignalRValueWriter;
  TKind FKind = svNull;
  std::int64_t FInteger = 0;
  double FNumber = 0;
  std::string FText;
};

using TzelSignalRArguments = std::vector<TzelSignalRValue>;

/// The arguments as a JSON array ("[]" when there are none).
std::string WriteSignalRArguments(const TzelSignalRArguments& aArguments);

/// The pieces of a received text between record separators, empty pieces
/// skipped. The views point into aText.
std::vector<std::string_view> SplitSignalRRecords(std::string_view aText);

/// One record as read. Text members are the values as they stand in the
/// record (string values without their quotes, escapes not decoded;
/// objects and arrays as JSON text), empty when absent. The ...JSON members
/// hold the value as JSON text (a string with its quotes), so that a
/// program can tell "42" from 42; empty when absent.
struct TzelSignalRMessage {
  TwsSignalRCoreMessages Type = srcmUndefined;
  std::string Target;
  std::string Arguments;  ///< JSON array text
  std::string InvocationId;
  std::string Headers;  ///< JSON object text
  std::string Item, ItemJSON;
  std::string Result, ResultJSON;
  std::string Error;
  bool HasError = false;   ///< an "error" member is present (it may be empty)
  std::string RawMessage;  ///< the record as written again by the JSON document
};

/// Reads one record. A "type" that is missing or not 1..7 gives
/// srcmUndefined. Never throws except std::bad_alloc.
TzelSignalRMessage ParseSignalRMessage(std::string_view aRecord);

// --- Writers: each returns the message followed by the record separator. ---

/// {"protocol":"json","version":1}
std::string WriteSignalRHandshake();
/// type 1 or 4 with "target", "arguments" (always; [] when there are
/// none: hubs close a connection that leaves it out), "invocationId" when
/// not empty, "streamIds" when there are some.
std::string WriteSignalRInvocation(TwsSignalRCoreMessages aType, std::string_view aTarget,
                                   const TzelSignalRArguments& aArguments, std::string_view aInvocationId,
                                   const std::vector<std::string>& aStreamIds = {});
/// type 2 with "invocationId" and "item".
std::string WriteSignalRStreamItem(std::string_view aInvocationId, const TzelSignalRValue& aItem);
/// type 3 with "invocationId" and "result".
std::string WriteSignalRCompletionResult(std::string_view aInvocationId, const TzelSignalRValue& aResult);
/// type 3 with "invocationId" and "error".
std::string WriteSignalRCompletionError(std::string_view aInvocationId, std::string_view aError);
/// type 3 with "invocationId" only: a void completion (the end of a stream).
std::string WriteSignalRCompletion(std::string_view aInvocationId);
/// type 5 with "invocationId".
std::string WriteSignalRCancelInvocation(std::string_view aInvocationId);
/// {"type":6}
std::string WriteSignalRPing();
/// type 7, with "error" when aError is not empty.
std::string WriteSignalRClose(std::string_view aError);

}  // namespace zel
