#include "zel/services/zelSignalRMessages.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "zel/base/zelJSON.h"

namespace zel {

namespace {

// Adds aValue to aDoc under aName. Every value goes through the JSON model:
// text is escaped and kept quoted even when it starts with "{" or "[" (the
// model would otherwise embed such text unquoted); a prepared JSON value is
// read and its node moved in, so only what the reader took as one value is
// written.
void AddValue(TzelJSON& aDoc, const std::string& aName, const TzelSignalRValue& aValue, bool aInArray);

void AddNull(TzelJSON& aDoc, const std::string& aName) {
  aDoc.AddPair(aName, std::string_view("null"))->SetJSONType(zelJSONNull);
}

// Whether EscapeJSONString would return aText unchanged: printable ASCII
// without '"', '\\' and '/'.
bool PlainJSONText(std::string_view aText) {
  for (const char ch : aText) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '/') return false;
  }
  return true;
}

void AddText(TzelJSON& aDoc, const std::string& aName, std::string_view aText) {
  // Most texts need no escape: taken as they are instead of rebuilt byte by byte.
  if (PlainJSONText(aText))
    aDoc.AddPair(aName, aText)->SetQuoted(true);
  else
    aDoc.AddPair(aName, EscapeJSONString(aText))->SetQuoted(true);
}

}  // namespace

// The value's fields are private; the writer reaches them through ToJSON's
// building block below.
struct TzelSignalRValueWriter {
  static void Add(TzelJSON& aDoc, const std::string& aName, const TzelSignalRValue& aValue, bool aInArray) {
    switch (aValue.FKind) {
      case TzelSignalRValue::svNull:
        AddNull(aDoc, aName);
        return;
      case TzelSignalRValue::svBoolean:
        aDoc.AddPair(aName, aValue.FInteger != 0);
        return;
      case TzelSignalRValue::svInteger:
        aDoc.AddPair(aName, aValue.FInteger);
        return;
      case TzelSignalRValue::svNumber: {
        // JSON has no NaN or infinity; the shortest form that reads back
        // to the same double, always with "." whatever the locale.
        if (!std::isfinite(aValue.FNumber)) return AddNull(aDoc, aName);
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, aValue.FNumber).ptr;
        aDoc.AddPair(aName, std::string_view(buffer, static_cast<std::size_t>(end - buffer)))
            ->SetJSONType(zelJSONNumber);
        return;
      }
      case TzelSignalRValue::svText:
        AddText(aDoc, aName, aValue.FText);
        return;
      case TzelSignalRValue::svJSON: {
        TzelJSON holder;
        std::string text;
        text.reserve(aValue.FText.size() + 2);
        text += '[';
        // A raw record separator can only stand inside a string (anywhere
        // else the reader stops); there it would split the message, so it
        // goes in as its escape.
        for (char c : aValue.FText) {
          if (c == kSignalRRecordSeparator) {
            text += "\\u001E";
          } else {
            text += c;
          }
        }
        text += ']';
        holder.Read(text);
        IzelObjectJSON item = holder.GetCount() > 0 ? holder.GetItem(0) : nullptr;
        if (!item || item->GetJSONType() == zelJSONUndefined) return AddNull(aDoc, aName);
        // A placeholder keeps the member's place; the read node replaces it.
        // Array elements stay nameless (the writer would print a list's
        // name even inside an array).
        AddNull(aDoc, aName);
        item->SetName(aInArray ? std::string() : aName);
        aDoc.SetNode(aName, item);
        return;
      }
    }
  }
};

namespace {
void AddValue(TzelJSON& aDoc, const std::string& aName, const TzelSignalRValue& aValue, bool aInArray) {
  TzelSignalRValueWriter::Add(aDoc, aName, aValue, aInArray);
}

// The arguments as an array document. Elements get distinct placeholder
// names while they are added (a document replaces a member of the same
// name); the writer leaves names out inside an array.
void FillArguments(TzelJSON& aDoc, const TzelSignalRArguments& aArguments) {
  aDoc.SetIsArray(true);
  std::string name;
  for (std::size_t i = 0; i < aArguments.size(); ++i) {
    name = std::to_string(i);
    AddValue(aDoc, name, aArguments[i], true);
  }
}

// A message under construction: "type" first, then the members in the
// order they are added.
class TMessage {
 public:
  explicit TMessage(TwsSignalRCoreMessages aType) { FDoc.AddPair("type", static_cast<std::int32_t>(aType)); }
  void Text(const std::string& aName, std::string_view aValue) { AddText(FDoc, aName, aValue); }
  void Value(const std::string& aName, const TzelSignalRValue& aValue) {
    AddValue(FDoc, aName, aValue, false);
  }
  void Arguments(const std::string& aName, const TzelSignalRArguments& aArguments) {
    IzelObjectJSON node = FDoc.AddArray(aName, "[]");
    FillArguments(*node->GetJSONObject(), aArguments);
  }
  void TextList(const std::string& aName, const std::vector<std::string>& aItems) {
    IzelObjectJSON node = FDoc.AddArray(aName, "[]");
    IzelJSON list = node->GetJSONObject();
    list->SetIsArray(true);
    for (std::size_t i = 0; i < aItems.size(); ++i) AddText(*list, std::to_string(i), aItems[i]);
  }
  std::string Finish() const {
    std::string out = FDoc.GetText();
    out += kSignalRRecordSeparator;
    return out;
  }

 private:
  TzelJSON FDoc;
};

// A member's value as text: strings without quotes (escapes as received),
// containers as JSON text, scalars as written.
std::string ValueText(const IzelObjectJSON& aNode) { return aNode ? aNode->GetValueText() : std::string(); }

// A member's value as JSON text: strings keep their quotes.
std::string ValueJSON(const TzelJSON& aDoc, const IzelObjectJSON& aNode) {
  if (!aNode) return {};
  switch (aNode->GetJSONType()) {
    case zelJSONObject:
    case zelJSONList:
      // The list's own text: written as a node it would carry its name.
      return aNode->GetValueText();
    default:
      return aDoc.WriteNode(*aNode, true);
  }
}

}  // namespace

TzelSignalRValue TzelSignalRValue::Json(std::string_view aJSONText) {
  TzelSignalRValue value;
  value.FKind = svJSON;
  value.FText = std::string(aJSONText);
  return value;
}

std::string TzelSignalRValue::ToJSON() const {
  TzelJSON doc;
  doc.SetIsArray(true);
  AddValue(doc, "0", *this, true);
  return doc.WriteNode(*doc.GetItem(0), true);
}

std::string WriteSignalRArguments(const TzelSignalRArguments& aArguments) {
  TzelJSON doc;
  FillArguments(doc, aArguments);
  return doc.GetText();
}

std::vector<std::string_view> SplitSignalRRecords(std::string_view aText) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (from < aText.size()) {
    std::size_t end = aText.find(kSignalRRecordSeparator, from);
    if (end == std::string_view::npos) end = aText.size();
    if (end > from) out.push_back(aText.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

TzelSignalRMessage ParseSignalRMessage(std::string_view aRecord) {
  TzelSignalRMessage m;
  TzelJSON doc;
  doc.Read(aRecord);
  if (IzelObjectJSON type = doc.GetNode("type")) {
    const std::string text = type->GetValueText();
    int number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec == std::errc() && end == text.data() + text.size() && number >= srcmInvocation &&
        number <= srcmClose)
      m.Type = static_cast<TwsSignalRCoreMessages>(number);
  }
  m.Target = ValueText(doc.GetNode("target"));
  m.InvocationId = ValueText(doc.GetNode("invocationId"));
  m.Headers = ValueText(doc.GetNode("headers"));
  if (IzelObjectJSON args = doc.GetNode("arguments")) m.Arguments = args->GetValueText();
  if (IzelObjectJSON item = doc.GetNode("item")) {
    m.Item = ValueText(item);
    m.ItemJSON = ValueJSON(doc, item);
  }
  if (IzelObjectJSON result = doc.GetNode("result")) {
    m.Result = ValueText(result);
    m.ResultJSON = ValueJSON(doc, result);
  }
  if (IzelObjectJSON error = doc.GetNode("error")) {
    m.HasError = true;
    m.Error = ValueText(error);
  }
  m.RawMessage = doc.GetText();
  return m;
}

std::string WriteSignalRHandshake() {
  TzelJSON doc;
  AddText(doc, "protocol", "json");
  doc.AddPair("version", static_cast<std::int32_t>(1));
  std::string out = doc.GetText();
  out += kSignalRRecordSeparator;
  return out;
}

std::string WriteSignalRInvocation(TwsSignalRCoreMessages aType, std::string_view aTarget,
                                   const TzelSignalRArguments& aArguments, std::string_view aInvocationId,
                                   const std::vector<std::string>& aStreamIds) {
  TMessage m(aType);
  m.Text("target", aTarget);
  m.Arguments("arguments", aArguments);
  if (!aInvocationId.empty()) m.Text("invocationId", aInvocationId);
  if (!aStreamIds.empty()) m.TextList("streamIds", aStreamIds);
  return m.Finish();
}

std::string WriteSignalRStreamItem(std::string_view aInvocationId, const TzelSignalRValue& aItem) {
  TMessage m(srcmStreamItem);
  m.Text("invocationId", aInvocationId);
  m.Value("item", aItem);
  return m.Finish();
}

std::string WriteSignalRCompletionResult(std::string_view aInvocationId, const TzelSignalRValue& aResult) {
  TMessage m(srcmCompletion);
  m.Text("invocationId", aInvocationId);
  m.Value("result", aResult);
  return m.Finish();
}

std::string WriteSignalRCompletionError(std::string_view aInvocationId, std::string_view aError) {
  TMessage m(srcmCompletion);
  m.Text("invocationId", aInvocationId);
  m.Text("error", aError);
  return m.Finish();
}

std::string WriteSignalRCompletion(std::string_view aInvocationId) {
  TMessage m(srcmCompletion);
  m.Text("invocationId", aInvocationId);
  return m.Finish();
}

std::string WriteSignalRCancelInvocation(std::string_view aInvocationId) {
  TMessage m(srcmCancelInvocation);
  m.Text("invocationId", aInvocationId);
  return m.Finish();
}

std::string WriteSignalRPing() { return TMessage(srcmPing).Finish(); }

std::string WriteSignalRClose(std::string_view aError) {
  TMessage m(srcmClose);
  if (!aError.empty()) m.Text("error", aError);
  return m.Finish();
}

}  // namespace zel
