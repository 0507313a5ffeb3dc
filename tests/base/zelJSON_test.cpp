// Tests of the JSON document model: reader rules, writer, AddPair, escaping, navigation and
// ownership.
#include "zel/base/zelJSON.h"

#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zel {
namespace {

// A document as "name:K(value)" items, where K is the kind's letter and containers show their
// children in braces or brackets; tells kinds and stored values apart at a glance.
std::string Dump(const TzelJSON& aDoc);

// The kind letter is kKind indexed by GetJSONType, so the string's order must follow the kind
// enumeration. Containers recurse through Dump of their child document, but only when they have
// items, and scalars show JSONValueToText of the stored value.
std::string DumpNode(const IzelObjectJSON& aNode) {
  static constexpr char kKind[] = "UOLSNBZ";
  std::string out;
  if (!aNode->GetName().empty()) out += aNode->GetName() + ":";
  const auto type = aNode->GetJSONType();
  out += kKind[type];
  if (type == zelJSONObject || type == zelJSONList) {
    out += type == zelJSONObject ? "{" : "[";
    if (aNode->GetCount() > 0) out += Dump(*aNode->GetJSONObject());
    out += type == zelJSONObject ? "}" : "]";
  } else {
    out += "(" + JSONValueToText(aNode->GetValue()) + ")";
  }
  return out;
}

// Top-level items are joined with single spaces. Items without a name, such as array elements,
// show only their kind.
std::string Dump(const TzelJSON& aDoc) {
  std::string out;
  for (int i = 0; i < aDoc.GetCount(); ++i) {
    if (i) out += ' ';
    out += DumpNode(aDoc.GetItem(i));
  }
  return out;
}

struct TReadCase {
  const char* rule;
  std::string input;
  bool isArray;
  const char* nodes;    // Dump of the document
  const char* written;  // GetText
};

// Prints the rule and at most the first 60 characters of input when a parameterised case fails.
void PrintTo(const TReadCase& aCase, std::ostream* aOut) {
  *aOut << aCase.rule << ": " << aCase.input.substr(0, 60);
}

class JSONRead : public ::testing::TestWithParam<TReadCase> {};

// Each row checks three results of one Read: the array flag, the dumped nodes, and the compact
// text written back. A failing read keeps whatever it parsed before the failure.
TEST_P(JSONRead, NodesAndWrittenText) {
  const auto& c = GetParam();
  TzelJSON doc;
  doc.Read(c.input);
  EXPECT_EQ(doc.GetIsArray(), c.isArray);
  EXPECT_EQ(Dump(doc), c.nodes);
  EXPECT_EQ(doc.GetText(), c.written);
}

// Blanks before '{' are skipped but " [1,2]" is not read. Commas before a closing bracket or brace
// are dropped, and members may be separated by blanks alone. Escapes and number text are stored as
// written. Literals are read in any case and written in lower case, '#' starts a comment line, and
// duplicate names are both kept.
const TReadCase kReadCases[] = {
    {"empty text", "", false, "", "{}"},
    {"blanks then empty object", " \t\r\n\f{}", false, "", "{}"},
    {"array after a blank is not read", " [1,2]", false, "", "{}"},
    {"neither object nor array", "42", false, "", "{}"},
    {"array with comma before bracket", "[1,2,]", true, "N(1) N(2)", "[1,2]"},
    {"empty array", "[]", true, "", "[]"},
    {"members separated by a blank", R"({"a":1 "b":2})", false, "a:N(1) b:N(2)", R"({"a":1,"b":2})"},
    {"comma before closing brace", R"({"a":1,})", false, "a:N(1)", R"({"a":1})"},
    {"escaped quote kept with backslash", R"({"s":"say \"hi\""})", false, R"(s:S(say \"hi\"))",
     R"({"s":"say \"hi\""})"},
    {"escapes not decoded", R"({"s":"\u00e9\n\/"})", false, R"(s:S(\u00e9\n\/))", R"({"s":"\u00e9\n\/"})"},
    {"escaped backslash then brace ends the string", R"({"s":"a\\"})", false, R"(s:S(a\\))",
     R"({"s":"a\\"})"},
    {"escaped backslash then blank continues the string", R"({"s":"a\\" ", "t":1})", false,
     R"(s:S(a\\" ) t:N(1))", R"({"s":"a\\" ","t":1})"},
    {"number kept as source text", R"({"n":1.5e3,"m":-007,"p":+2.50E-1})", false,
     "n:N(1.5e3) m:N(-007) p:N(+2.50E-1)", R"({"n":1.5e3,"m":-007,"p":+2.50E-1})"},
    {"number ending in a point fails", R"({"a":1,"n":1.,"b":2})", false, "a:N(1)", R"({"a":1})"},
    {"exponent without digits fails", R"({"n":1e+})", false, "", "{}"},
    {"sign without digits fails", R"({"a":true,"n":-})", false, "a:B(true)", R"({"a":true})"},
    {"literals in any case", R"({"t":TRUE,"f":False,"z":NuLL})", false, "t:B(true) f:B(false) z:Z(null)",
     R"({"t":true,"f":false,"z":null})"},
    {"cut-off literal fails", R"({"a":1,"t":tru)", false, "a:N(1)", R"({"a":1})"},
    {"misspelt literal fails", R"({"t":trux})", false, "", "{}"},
    {"comment lines skipped", "{\"a\":1,\n# note, \"x\":2\n\"b\":2 # tail\n}", false, "a:N(1) b:N(2)",
     R"({"a":1,"b":2})"},
    {"duplicate names both kept", R"({"a":1,"a":2})", false, "a:N(1) a:N(2)", R"({"a":1,"a":2})"},
    {"nested containers", R"({"o":{"x":[1,{"y":"z"},[]]},"e":{}})", false,
     "o:O{x:L[N(1) O{y:S(z)} L[]]} e:O{}", R"({"o":{"x":[1,{"y":"z"},[]]},"e":{}})"},
    {"top-level array of arrays", R"([["5541.3","2.5"],["1","2"]])", true, "L[S(5541.3) S(2.5)] L[S(1) S(2)]",
     R"([["5541.3","2.5"],["1","2"]])"},
    {"failed child stays with what it read", R"({"a":{"b":1,"c":},"d":2})", false, "a:O{b:N(1)}",
     R"({"a":{"b":1}})"},
    {"text after the top-level value ignored", R"({"a":1} garbage)", false, "a:N(1)", R"({"a":1})"},
    {"unquoted member name fails", R"({a:1})", false, "", "{}"},
    {"missing colon fails", R"({"a" 1})", false, "", "{}"},
    {"unterminated string fails", R"({"a":"xyz)", false, "", "{}"},
    {"short \\u escape fails", R"({"a":"\u12)", false, "", "{}"},
    {"empty names", R"({"":"","":[1],"":{}})", false, "S() L[N(1)] O{}", R"({"":"","":[1],"":{}})"},
    {"utf-8 copied as is", "{\"k\":\"caf\xC3\xA9\"}", false, "k:S(caf\xC3\xA9)", "{\"k\":\"caf\xC3\xA9\"}"},
};

// Each row of kReadCases becomes one test of JSONRead.
INSTANTIATE_TEST_SUITE_P(Rules, JSONRead, ::testing::ValuesIn(kReadCases));

TEST(JSON, DepthLimitStopsTheRead) {
  // depth counts the document as one level and adds one for each list reached through first items.
  // nested(MaxDepth) therefore measures exactly MaxDepth.
  const auto nested = [](int aLevels) { return std::string(aLevels, '[') + std::string(aLevels, ']'); };
  const auto depth = [](const TzelJSON& aDoc) {
    int levels = 1;
    IzelObjectJSON node = aDoc.GetItem(0);
    while (node) {
      ++levels;
      node = node->GetCount() ? node->GetItem(0) : nullptr;
    }
    return levels;
  };
  TzelJSON doc;
  doc.Read(nested(TzelJSON::MaxDepth));
  EXPECT_EQ(depth(doc), TzelJSON::MaxDepth);
  EXPECT_EQ(doc.GetText(), nested(TzelJSON::MaxDepth));

  // One level more: the innermost value fails and the levels above stay, empty.
  doc.Read(nested(TzelJSON::MaxDepth + 1));
  EXPECT_EQ(depth(doc), TzelJSON::MaxDepth);
  EXPECT_EQ(doc.GetText(), nested(TzelJSON::MaxDepth));

  // Far deeper input neither overflows the stack nor takes long.
  doc.Read(std::string(1'000'000, '['));
  EXPECT_EQ(depth(doc), TzelJSON::MaxDepth);
  doc.Read(std::string(200'000, '{') + "\"a\":" + std::string(200'000, '{'));
  EXPECT_EQ(doc.GetCount(), 0);
}

TEST(JSON, AddPairWritesEachKind) {
  // Strings are quoted, and integers and booleans are written bare. An int64 beyond 2^53 is
  // written exactly, and a double gets 15 significant digits, as 0.333333333333333 shows. Strings
  // that already hold JSON text ("raw", "q") are written verbatim while their kind stays String.
  TzelJSON doc;
  doc.AddPair("a", "x");
  doc.AddPair("n", 5);
  doc.AddPair("b", true);
  EXPECT_EQ(doc.GetText(), R"({"a":"x","n":5,"b":true})");

  doc.AddPair("big", std::int64_t{-9007199254740993});
  doc.AddPair("d", 0.1);
  doc.AddPair("third", 1.0 / 3);
  doc.AddPair("f", false);
  doc.AddPair("raw", R"({"k":[1]})");
  doc.AddPair("q", R"("already")");
  EXPECT_EQ(doc.GetText(),
            R"({"a":"x","n":5,"b":true,"big":-9007199254740993,"d":0.1,"third":0.333333333333333,)"
            R"("f":false,"raw":{"k":[1]},"q":"already"})");
  EXPECT_EQ(Dump(doc),
            R"(a:S(x) n:N(5) b:B(true) big:N(-9007199254740993) d:N(0.1) third:N(0.333333333333333) )"
            R"(f:B(false) raw:S({"k":[1]}) q:S("already"))");
}

TEST(JSON, DoubleTextIgnoresTheLocale) {
  // de_DE may be missing, in which case setlocale fails and the test still runs in the current
  // locale. Numbers are written with '.' and 1.5e300 as "1.5e+300".
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = old ? old : "C";
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // may be missing: the C locale then proves less
  TzelJSON doc;
  doc.AddPair("p", 5541.3);
  doc.AddPair("e", 1.5e300);
  EXPECT_EQ(doc.GetText(), R"({"p":5541.3,"e":1.5e+300})");
  std::setlocale(LC_NUMERIC, saved.c_str());

  // A number node given a decimal comma as text is written with a point.
  auto node = doc.GetNode("p");
  node->SetValue(std::string("1,25"));
  EXPECT_EQ(doc.WriteNode(*node, false), R"("p":1.25)");
}

TEST(JSON, AddPairOnExistingNameReplacesInPlace) {
  // AddPair on an existing name returns that same node and keeps the count at two. The node's kind
  // stays String though it now holds int32 7, so it is written as "7". AddObject with an existing
  // name replaces the object's content.
  TzelJSON doc;
  auto first = doc.AddPair("a", "x");
  doc.AddPair("b", 1);
  auto again = doc.AddPair("a", 7);
  EXPECT_EQ(again, first);
  EXPECT_EQ(doc.GetCount(), 2);
  // The kind stays a string, so the new value is written quoted.
  EXPECT_EQ(doc.GetText(), R"({"a":"7","b":1})");
  EXPECT_EQ(std::get<std::int32_t>(first->GetValue()), 7);

  doc.AddObject("o", R"({"k":1})");
  doc.AddObject("o", R"({"k":2,"m":[]})");
  EXPECT_EQ(doc.GetText(), R"({"a":"7","b":1,"o":{"k":2,"m":[]}})");
}

TEST(JSON, AddObjectAndAddArray) {
  // AddObject accepts a leading blank, and text that is not JSON gives an empty object. An array
  // node also stores its compact text as a string value.
  TzelJSON doc;
  doc.AddObject("o", R"( {"x":1})");
  doc.AddArray("l", R"([1, "two"])");
  doc.AddObject("bad", "oops");
  EXPECT_EQ(doc.GetText(), R"({"o":{"x":1},"l":[1,"two"],"bad":{}})");
  EXPECT_TRUE(doc.GetNode("l")->GetJSONObject()->GetIsArray());
  EXPECT_EQ(std::get<std::string>(doc.GetNode("l")->GetValue()), R"([1,"two"])");
}

TEST(JSON, EscapeStrings) {
  struct {
    std::string in, out;
  } const cases[] = {
      {"plain text 127\x7F", "plain text 127\x7F"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\x00\x07\x0B\x0E\x1F", 5), R"(\u0000\u0007\u000B\u000E\u001F)"},
      {R"(q" s/ b\)", R"(q\" s\/ b\\)"},
      {"\xC3\xA9\xE2\x82\xAC", R"(\u00E9\u20AC)"},
      {"\xF0\x9F\x98\x80", R"(\uD83D\uDE00)"},  // U+1F600 as its two surrogates
      {"a\xFF"
       "b\xC3",
       R"(a\uFFFDb\uFFFD)"},                      // invalid UTF-8
      {"\xED\xA0\x80", R"(\uFFFD\uFFFD\uFFFD)"},  // an encoded surrogate is not valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJSONString(c.in), c.out) << c.in;

  TzelJSON doc;
  // With SetEscapeStrings, AddPair escapes names and values, including on replacement. Since the
  // reader keeps escapes undecoded, reading the text back writes it out unchanged.
  doc.SetEscapeStrings(true);
  doc.AddPair("XBT/USD", "say \"hi\"");
  doc.AddPair("XBT/USD", "line\n");  // same name: replaced, and escaped as well
  EXPECT_EQ(doc.GetCount(), 1);
  EXPECT_EQ(doc.GetText(), R"({"XBT\/USD":"line\n"})");
  // What AddPair escaped reads back unchanged.
  TzelJSON back;
  back.Read(doc.GetText());
  EXPECT_EQ(back.GetText(), doc.GetText());
}

TEST(JSON, NavigationAndKindChange) {
  // GetNode compares names exactly and returns the first of duplicates. GetItem returns null past
  // the end but throws on a negative index, as SetItem does.
  TzelJSON doc;
  doc.Read(R"({"n":5,"l":["a"],"a":1,"a":2})");
  EXPECT_EQ(doc.GetNode("missing"), nullptr);
  EXPECT_EQ(doc.GetNode("A"), nullptr);
  EXPECT_EQ(doc.GetNode("a")->GetValueText(), "1");
  EXPECT_EQ(doc.GetItem(4), nullptr);
  EXPECT_THROW(doc.GetItem(-1), std::out_of_range);
  EXPECT_THROW(doc.SetItem(-1, doc.GetItem(0)), std::out_of_range);

  auto list = doc.GetNode("l");
  EXPECT_EQ(list->GetCount(), 1);
  EXPECT_EQ(list->GetItem(0)->GetValueText(), "a");
  EXPECT_EQ(list->GetItem(1), nullptr);
  EXPECT_EQ(list->GetNode("x"), nullptr);
  EXPECT_EQ(list->GetJSONType(), zelJSONList);

  // Asking a number for a member turns it into an empty object.
  auto n = doc.GetNode("n");
  // GetCount does not change the kind; only the GetNode call below does.
  EXPECT_EQ(n->GetCount(), 0);
  EXPECT_EQ(n->GetJSONType(), zelJSONNumber);
  EXPECT_EQ(n->GetNode("x"), nullptr);
  EXPECT_EQ(n->GetJSONType(), zelJSONObject);
  EXPECT_EQ(doc.GetText(), R"({"n":{},"l":["a"],"a":1,"a":2})");

  // SetNode and SetItem replace the first match, or nothing.
  auto other = std::make_shared<TzelObjectJSON>("z", zelJSONNull, TzelJSONValue(std::string("null")));
  doc.SetNode("a", other);
  doc.SetNode("nope", other);
  doc.SetItem(9, other);
  EXPECT_EQ(doc.GetText(), R"({"n":{},"l":["a"],"z":null,"a":2})");
  doc.SetItem(0, other);
  EXPECT_EQ(doc.GetText(), R"({"z":null,"l":["a"],"z":null,"a":2})");
}

TEST(JSON, WriterRulesForUnusualNodes) {
  // A node set to Undefined writes nothing, but the commas around it stay, giving "{,"b":2,}".
  TzelJSON doc;
  doc.AddPair("a", 1);
  doc.GetItem(0)->SetJSONType(zelJSONUndefined);
  doc.AddPair("b", 2);
  doc.AddPair("c", 3)->SetJSONType(zelJSONUndefined);
  // A node without a kind writes nothing and no doubled separator.
  EXPECT_EQ(doc.GetText(), R"({,"b":2,})");

  // In array mode the writer drops element names except on lists. An unquoted empty string writes
  // no text.
  TzelJSON arr;
  arr.SetIsArray(true);
  arr.AddPair("named", "x");
  arr.AddArray("inner", "[1]");
  arr.AddPair("s", "")->SetQuoted(false);
  // Array elements lose their names, except lists, which keep them.
  EXPECT_EQ(arr.GetText(), R"(["x","inner":[1],])");
}

TEST(JSON, ClearKeepsIsArrayAndReadResets) {
  // Clear empties the document but keeps the array flag, so "[]" is written. Read resets the flag
  // and replaces any earlier content.
  TzelJSON doc;
  doc.Read("[1]");
  doc.Clear();
  EXPECT_EQ(doc.GetText(), "[]");
  doc.Read(R"({"a":1})");
  EXPECT_FALSE(doc.GetIsArray());
  EXPECT_EQ(doc.GetCount(), 1);
  doc.Read(R"({"b":2})");
  EXPECT_EQ(doc.GetText(), R"({"b":2})");
}

TEST(JSON, NodesOutliveTheirDocument) {
  // Nodes are shared pointers. ReleaseJSONDocument clears the caller's pointer, and the expired
  // weak_ptr shows the document itself is destroyed, while the node and child document taken from
  // it still work.
  auto doc = CreateJSONDocument();
  doc->Read(R"({"event":"book","data":{"as":[["1.0","2.0"]]}})");
  auto data = doc->GetNode("data");
  auto child = data->GetJSONObject();
  std::weak_ptr<TzelJSON> watch = doc;
  ReleaseJSONDocument(doc);
  EXPECT_EQ(doc, nullptr);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(data->GetNode("as")->GetItem(0)->GetItem(1)->GetValueText(), "2.0");
  data.reset();
  EXPECT_EQ(child->GetText(), R"({"as":[["1.0","2.0"]]})");

  // A node replaced by SetNode lives on in the hands of whoever holds it.
  auto doc2 = CreateJSONDocument();
  // The node replaced by SetNode keeps its value for whoever still holds it.
  auto old = doc2->AddPair("k", "v");
  doc2->SetNode("k", std::make_shared<TzelObjectJSON>("k", zelJSONNumber, TzelJSONValue(1)));
  EXPECT_EQ(doc2->GetText(), R"({"k":1})");
  EXPECT_EQ(old->GetValueText(), "v");
}

TEST(JSON, TreesOnSeveralThreadsAndNodesHandedOver) {
  // Each thread reads its own messages; the nodes kept are released on the main thread, after
  // the documents (and the threads' scratch state) are gone.
  std::vector<IzelObjectJSON> kept(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &kept] {
      for (int i = 0; i < 2000; ++i) {
        TzelJSON doc;
        doc.Read(R"({"event":"ticker","n":)" + std::to_string(t * 10000 + i) + R"(,"a":["1.0",2]})");
        // Only the node from each thread's last message is kept, so its value is known.
        if (i == 1999) kept[static_cast<std::size_t>(t)] = doc.GetNode("n");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each kept node must still hold its own thread's number after all threads and documents are
  // gone.
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(kept[static_cast<std::size_t>(t)]->GetValueText(), std::to_string(t * 10000 + 1999));
}

TEST(JSON, ReadIsLinearOnLargeInputs) {
  // Failures far into large inputs: a long unterminated string, many members, many comments.
  std::string many = "{";
  // The input ends after a comma and has no closing brace, yet all 200'000 members are kept. An
  // unterminated 5 MB string gives nothing, and 100'000 comment lines are skipped.
  for (int i = 0; i < 200'000; ++i) many += "\"k\":1,";
  TzelJSON doc;
  doc.Read(many);
  EXPECT_EQ(doc.GetCount(), 200'000);
  doc.Read("{\"a\":\"" + std::string(5'000'000, 'x'));
  EXPECT_EQ(doc.GetCount(), 0);
  std::string comments = "{";
  for (int i = 0; i < 100'000; ++i) comments += "# c\n";
  doc.Read(comments + "\"a\":1}");
  EXPECT_EQ(doc.GetText(), R"({"a":1})");
}

struct TDecodeCase {
  std::string In;
  bool Ok;
  std::string Out;
};

// The text of a JSON string value: every escape, surrogate pairs, lone
// surrogates as U+FFFD, raw UTF-8 unchanged, and the faults.
TEST(TzelJSON, DecodeJSONString) {
  const std::vector<TDecodeCase> cases = {
      {"", true, ""},
      {"abc", true, "abc"},
      {R"(\"\\\/\b\f\n\r\t)", true, "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", true, "A\xC3\xA9\xE2\x82\xAC"},
      {R"(\ud83d\ude00)", true, "\xF0\x9F\x98\x80"},
      {R"(\ud83dx)", true, "\xEF\xBF\xBDx"},
      {R"(\ude00)", true, "\xEF\xBF\xBD"},
      {R"(\ud83d\u0041)", true,
       "\xEF\xBF\xBD"
       "A"},
      {R"(\u0000)", true, std::string(1, '\0')},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {R"(ab\x)", false, "ab"},
      {R"(ab\)", false, "ab"},
      {R"(\u12)", false, ""},
      {R"(\u12G4)", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    std::string out;
    EXPECT_EQ(DecodeJSONString(c.In, out), c.Ok);
    EXPECT_EQ(out, c.Out);
  }
}

}  // namespace
}  // namespace zel
