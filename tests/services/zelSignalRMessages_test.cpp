// The hub protocol codec: exact bytes of every message the client writes,
// record splitting, and what the reader takes out of a record.
#include "zel/services/zelSignalRMessages.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zel {
namespace {

// The record separator 0x1E that ends every message in the JSON hub protocol.
const std::string RS(1, '\x1e');

// Rule names the case in the failure trace; Written is produced while the table is built.
struct TWriteCase {
  const char* Rule;
  std::string Written;
  std::string Expected;
};

TEST(SignalRMessages, WritesEachMessageExactly) {
  const TWriteCase cases[] = {
      {"handshake", WriteSignalRHandshake(), R"({"protocol":"json","version":1})"},
      {"an invocation without arguments still carries an empty arguments array",
       WriteSignalRInvocation(srcmInvocation, "Send", {}, ""),
       R"({"type":1,"target":"Send","arguments":[]})"},
      {"typed arguments and an invocation id",
       WriteSignalRInvocation(srcmInvocation, "Send", {42, -7LL, true, false, 1.5, "text", nullptr, 'c', 0.1},
                              "9"),
       R"({"type":1,"target":"Send","arguments":[42,-7,true,false,1.5,"text",null,"c",0.1],"invocationId":"9"})"},
      {"text is escaped: quotes, backslashes, non-ASCII, and text that looks like JSON stays text",
       WriteSignalRInvocation(
           srcmInvocation, "Send",
           {"say \"hi\"", "back\\slash", "caf\xc3\xa9", "[1]", "{\"a\":1}", "\",\"x\":\"", ""}, ""),
       R"({"type":1,"target":"Send","arguments":["say \"hi\"","back\\slash","caf\u00E9","[1]","{\"a\":1}","\",\"x\":\"",""]})"},
      {"target and invocation id are escaped", WriteSignalRInvocation(srcmInvocation, "a\"b", {}, "1\"2"),
       R"({"type":1,"target":"a\"b","arguments":[],"invocationId":"1\"2"})"},
      {"prepared JSON values are read and written again",
       WriteSignalRInvocation(
           srcmInvocation, "Send",
           {TzelSignalRValue::Json(R"({"a":[1,2]})"), TzelSignalRValue::Json("[1,[2,\"x\"]]"),
            TzelSignalRValue::Json("\"t\""), TzelSignalRValue::Json("12.5"), TzelSignalRValue::Json("")},
           ""),
       R"({"type":1,"target":"Send","arguments":[{"a":[1,2]},[1,[2,"x"]],"t",12.5,null]})"},
      {"a record separator inside a prepared JSON string is escaped, so the record stays whole",
       WriteSignalRInvocation(srcmInvocation, "Send",
                              {TzelSignalRValue::Json("\"a\x1e"
                                                      "b\"")},
                              ""),
       R"({"type":1,"target":"Send","arguments":["a\u001Eb"]})"},
      {"numbers JSON cannot hold are written as null",
       WriteSignalRInvocation(
           srcmInvocation, "Send",
           {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}, ""),
       R"({"type":1,"target":"Send","arguments":[null,null]})"},
      {"client-to-server stream ids", WriteSignalRInvocation(srcmInvocation, "Up", {}, "3", {"s1", "s\"2"}),
       R"({"type":1,"target":"Up","arguments":[],"invocationId":"3","streamIds":["s1","s\"2"]})"},
      {"stream invocation", WriteSignalRInvocation(srcmStreamInvocation, "Counter", {5}, "4"),
       R"({"type":4,"target":"Counter","arguments":[5],"invocationId":"4"})"},
      {"stream item", WriteSignalRStreamItem("s1", "x\"y"),
       R"({"type":2,"invocationId":"s1","item":"x\"y"})"},
      {"completion with a result", WriteSignalRCompletionResult("5", TzelSignalRValue::Json("[1,2]")),
       R"({"type":3,"invocationId":"5","result":[1,2]})"},
      {"completion with an error", WriteSignalRCompletionError("5", "It \"failed\""),
       R"({"type":3,"invocationId":"5","error":"It \"failed\""})"},
      {"void completion", WriteSignalRCompletion("s1"), R"({"type":3,"invocationId":"s1"})"},
      {"cancel", WriteSignalRCancelInvocation("7"), R"({"type":5,"invocationId":"7"})"},
      {"ping", WriteSignalRPing(), R"({"type":6})"},
      {"close without a reason", WriteSignalRClose(""), R"({"type":7})"},
      {"close with a reason", WriteSignalRClose("bye \\ now"), R"({"type":7,"error":"bye \\ now"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    // Every writer ends its message with exactly one record separator.
    EXPECT_EQ(c.Written, c.Expected + RS);
  }
}

// Text is quoted and escaped, numbers are written bare, prepared JSON is written as given, and a
// default value is null.
TEST(SignalRMessages, ValueToJSON) {
  EXPECT_EQ(TzelSignalRValue("a\"b").ToJSON(), R"("a\"b")");
  EXPECT_EQ(TzelSignalRValue(3).ToJSON(), "3");
  EXPECT_EQ(TzelSignalRValue::Json(R"([1,{"b":null}])").ToJSON(), R"([1,{"b":null}])");
  EXPECT_EQ(TzelSignalRValue().ToJSON(), "null");
}

TEST(SignalRMessages, SplitsAtRecordSeparatorsSkippingEmptyPieces) {
  struct TCase {
    std::string Text;
    std::vector<std::string> Pieces;
  } cases[] = {
      {"", {}},
      {RS, {}},
      {"{}" + RS, {"{}"}},
      {"{}" + RS + R"({"type":6})" + RS, {"{}", R"({"type":6})"}},
      {RS + RS + "a" + RS + RS + "b", {"a", "b"}},
      {"no separator", {"no separator"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    std::vector<std::string> got;
    // Each piece is copied into a std::string, so the comparison does not depend on the piece's
    // type.
    for (auto piece : SplitSignalRRecords(c.Text)) got.emplace_back(piece);
    EXPECT_EQ(got, c.Pieces);
  }
}

TEST(SignalRMessages, ReadsTypeFromOneToSevenOnly) {
  struct TCase {
    const char* Record;
    // The type is accepted only as a number from 1 to 7. A missing type, 0, 8, a negative number,
    // a string, or input that is not JSON all read as undefined.
    TwsSignalRCoreMessages Type;
  } cases[] = {
      {"{}", srcmUndefined},
      {R"({"error":"x"})", srcmUndefined},
      {R"({"type":0})", srcmUndefined},
      {R"({"type":1})", srcmInvocation},
      {R"({"type":2})", srcmStreamItem},
      {R"({"type":3})", srcmCompletion},
      {R"({"type":4})", srcmStreamInvocation},
      {R"({"type":5})", srcmCancelInvocation},
      {R"({"type":6})", srcmPing},
      {R"({"type":7})", srcmClose},
      {R"({"type":8})", srcmUndefined},
      {R"({"type":"1x"})", srcmUndefined},
      {R"({"type":-1})", srcmUndefined},
      {"not json", srcmUndefined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Record);
    EXPECT_EQ(ParseSignalRMessage(c.Record).Type, c.Type);
  }
}

TEST(SignalRMessages, ReadsMembersAsTextAndValuesAsJSON) {
  // Headers and arguments are kept as their JSON text, and RawMessage keeps the whole record.
  const auto inv = ParseSignalRMessage(
      R"({"type":1,"headers":{"h":"v"},"invocationId":"12","target":"Notify","arguments":["a",2]})");
  EXPECT_EQ(inv.Target, "Notify");
  EXPECT_EQ(inv.InvocationId, "12");
  EXPECT_EQ(inv.Arguments, R"(["a",2])");
  EXPECT_EQ(inv.Headers, R"({"h":"v"})");
  EXPECT_EQ(inv.RawMessage,
            R"({"type":1,"headers":{"h":"v"},"invocationId":"12","target":"Notify","arguments":["a",2]})");

  // Result holds strings unquoted but with their escapes left in, and every other value as its
  // JSON text. ResultJSON always holds the JSON form, and both are empty when there is no result.
  struct TCase {
    const char* Record;
    std::string Result, ResultJSON;
  } results[] = {
      {R"({"type":3,"invocationId":"1","result":42})", "42", "42"},
      {R"({"type":3,"invocationId":"1","result":"42"})", "42", R"("42")"},
      {R"({"type":3,"invocationId":"1","result":"say \"hi\""})", R"(say \"hi\")", R"("say \"hi\"")"},
      {R"({"type":3,"invocationId":"1","result":[1,"x"]})", R"([1,"x"])", R"([1,"x"])"},
      {R"({"type":3,"invocationId":"1","result":{"a":[1]}})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"({"type":3,"invocationId":"1","result":null})", "null", "null"},
      {R"({"type":3,"invocationId":"1","result":false})", "false", "false"},
      {R"({"type":3,"invocationId":"1"})", "", ""},
  };
  for (const auto& c : results) {
    SCOPED_TRACE(c.Record);
    const auto m = ParseSignalRMessage(c.Record);
    EXPECT_EQ(m.Result, c.Result);
    EXPECT_EQ(m.ResultJSON, c.ResultJSON);
    // A result, even null or false, never sets HasError.
    EXPECT_FALSE(m.HasError);
  }

  // An error member sets HasError and gives its text in Error.
  const auto error = ParseSignalRMessage(R"({"type":3,"invocationId":"2","error":"It failed"})");
  EXPECT_TRUE(error.HasError);
  EXPECT_EQ(error.Error, "It failed");
  const auto item = ParseSignalRMessage(R"({"type":2,"invocationId":"s","item":"7"})");
  // An item is split the same way: "7" without its quotes in Item, with them in ItemJSON.
  EXPECT_EQ(item.Item, "7");
  EXPECT_EQ(item.ItemJSON, R"("7")");
}

TEST(SignalRMessages, WrittenInvocationsReadBack) {
  const TzelSignalRArguments args{"x\"]", 1, TzelSignalRValue::Json(R"({"k":[true]})")};
  // The id written here is id, a backslash, then 1; the JSON form doubles the backslash.
  const std::string written = WriteSignalRInvocation(srcmStreamInvocation, "T", args, "id\\1");
  const auto records = SplitSignalRRecords(written);
  ASSERT_EQ(records.size(), 1u);
  const auto m = ParseSignalRMessage(records[0]);
  EXPECT_EQ(m.Type, srcmStreamInvocation);
  EXPECT_EQ(m.Target, "T");
  // The id is read back in its escaped JSON form, with the doubled backslash kept.
  EXPECT_EQ(m.InvocationId, R"(id\\1)");
  // The arguments read back match WriteSignalRArguments for the same values.
  EXPECT_EQ(m.Arguments, WriteSignalRArguments(args));
  EXPECT_EQ(m.Arguments, R"(["x\"]",1,{"k":[true]}])");
}

}  // namespace
}  // namespace zel
