// zelJSON: the library's own lenient JSON document model.
//
// A document (TzelJSON) holds an ordered list of nodes (TzelObjectJSON); a node has a name, a kind
// and either a scalar value or a child document. The reader keeps every scalar as the text that
// stood in the source: numbers are not converted and escape sequences are not decoded, so a value
// read and written again comes out byte for byte as it went in. The writer emits compact text
// without spaces or line breaks.
//
// Ownership: documents and nodes are held through std::shared_ptr (IzelJSON, IzelObjectJSON). A
// document owns its nodes, a node owns its child document; any reference a caller keeps holds the
// object alive after its owner has let go, e.g. a node taken from a message outlives the message's
// document. Nothing points back up the tree, so there are no reference cycles unless a caller
// builds one with SetNode/SetItem/SetJSONObject (which it must not do).
//
// Thread safety: documents and nodes are not synchronised; each tree is used by one thread at a
// time. Distinct trees may be used from different threads freely.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zel {

/// Kind of a node; stored in one byte.
enum TzelJSONtype : std::uint8_t {
  zelJSONUndefined = 0,  ///< no kind yet
  zelJSONObject = 1,     ///< the child document is an object
  zelJSONList = 2,       ///< the child document is an array
  zelJSONString = 3,     ///< text value, kept as written (escapes not decoded)
  zelJSONNumber = 4,     ///< numeric value (text from the reader, binary from AddPair)
  zelJSONBoolean = 5,    ///< the text "true" or "false"
  zelJSONNull = 6,       ///< the text "null"
};

/// Scalar value of a node. The reader always stores text; the numeric AddPair overloads keep
/// the type of their argument.
using TzelJSONValue = std::variant<std::string, std::int32_t, std::int64_t, double>;

class TzelJSON;
class TzelObjectJSON;
class TzelJSONReader;

/// Shared references to a document and to a node.
using IzelJSON = std::shared_ptr<TzelJSON>;
using IzelObjectJSON = std::shared_ptr<TzelObjectJSON>;

/// A scalar as text: text as is, integers in decimal, a double in the general notation with up
/// to 15 significant digits and '.' as decimal separator whatever the locale ("nan", "inf" and
/// "-inf" for the non-finite values).
std::string JSONValueToText(const TzelJSONValue& aValue);

/// Escapes text for a JSON string the way AddPair does when EscapeStrings is on. The input is
/// UTF-8; the table works on UTF-16 code units: `\b \t \n \f \r`, other controls and every unit
/// from 128 up as `\uXXXX` (upper-case hex, a code point above U+FFFF as its two surrogates), and a
/// backslash before '"', '/' and '\'. A byte that does not start a valid UTF-8 sequence is
/// written as `\uFFFD`, the replacement character a UTF-16 conversion would have produced.
std::string EscapeJSONString(std::string_view aText);

/// Decodes the inside of a JSON string literal (the text between its quotes, RFC 8259 7) into
/// UTF-8: the two-character escapes and `\uXXXX`, a surrogate pair as one code point and a lone
/// surrogate as U+FFFD. The document keeps string values as they were written; this gives their
/// text. False for an unknown escape, a short `\u` or a trailing backslash; aOut then holds what
/// was decoded before the fault.
bool DecodeJSONString(std::string_view aEscaped, std::string& aOut);

/// A JSON document: an object or an array of nodes, in insertion order.
///
/// Reading is lenient and never raises: commas between members are optional and one may stand
/// before the closing bracket, "#" starts a comment up to the end of the line, true/false/null
/// are accepted in any case, numbers may have a leading "+" and leading zeros. Malformed input
/// keeps the nodes read up to the fault; text after the top-level value is ignored. Containers
/// nested deeper than MaxDepth levels stop the reading like any other fault.
class TzelJSON final {
 public:
  /// Deepest container nesting the reader accepts; the top-level document is level 1.
  static constexpr int MaxDepth = 512;

  TzelJSON() = default;
  TzelJSON(const TzelJSON&) = delete;
  TzelJSON& operator=(const TzelJSON&) = delete;

  /// Number of nodes.
  std::int32_t GetCount() const noexcept { return static_cast<std::int32_t>(FData.size()); }

  /// The first node, in insertion order, whose name equals aName exactly (case-sensitive,
  /// compared as stored, i.e. without unescaping); null when there is none.
  IzelObjectJSON GetNode(std::string_view aName) const;
  /// Replaces the first node named aName by aValue; does nothing when there is none or when
  /// aValue is null. The replaced node lives on while someone still references it.
  void SetNode(std::string_view aName, IzelObjectJSON aValue);

  /// The node at aIndex (0-based), or null when aIndex >= Count.
  /// @throws std::out_of_range for a negative index (a caller error).
  IzelObjectJSON GetItem(std::int32_t aIndex) const;
  /// Replaces the node at aIndex when aIndex < Count and aValue is not null, else nothing.
  /// @throws std::out_of_range for a negative index.
  void SetItem(std::int32_t aIndex, IzelObjectJSON aValue);

  /// The document is an array rather than an object. False after construction; set by Read.
  bool GetIsArray() const noexcept { return FIsArray; }
  void SetIsArray(bool aValue) noexcept { FIsArray = aValue; }

  /// When on (default off), names and string values given to AddPair are escaped with
  /// EscapeJSONString before they are stored and compared.
  bool GetEscapeStrings() const noexcept { return FEscapeStrings; }
  void SetEscapeStrings(bool aValue) noexcept { FEscapeStrings = aValue; }

  /// Adds a member, or when a member of that name exists, replaces its value in place (its
  /// position, kind and quoting stay). Returns the node.
  /// A string value beginning with '{' or '[' is stored unquoted, so prepared JSON text is
  /// embedded as it stands; a string value beginning with '"' is not wrapped again.
  IzelObjectJSON AddPair(std::string_view aName, std::string_view aValue);
  IzelObjectJSON AddPair(std::string_view aName, const char* aValue) {
    return AddPair(aName, std::string_view(aValue));
  }
  IzelObjectJSON AddPair(std::string_view aName, const std::string& aValue) {
    return AddPair(aName, std::string_view(aValue));
  }
  IzelObjectJSON AddPair(std::string_view aName, std::int32_t aValue);
  IzelObjectJSON AddPair(std::string_view aName, std::int64_t aValue);
  IzelObjectJSON AddPair(std::string_view aName, double aValue);
  /// Stores the text "true" or "false" with kind zelJSONBoolean.
  IzelObjectJSON AddPair(std::string_view aName, bool aValue);
  /// Adds a node whose child document reads aValue (text of an object; text starting with '['
  /// gives an array child). On an existing object or list node, the child reads aValue anew.
  IzelObjectJSON AddObject(std::string_view aName, std::string_view aValue);
  /// As AddObject with kind zelJSONList.
  IzelObjectJSON AddArray(std::string_view aName, std::string_view aValue);

  /// Drops every node; IsArray is unchanged.
  void Clear() noexcept { FData.clear(); }

  /// Clears the document and reads aText into it (see the class comment). Never raises except
  /// std::bad_alloc.
  void Read(std::string_view aText);

  /// The document as compact text; "{}" or "[]" when empty. Nothing is escaped while writing.
  std::string GetText() const;

  /// One node as text, as it stands inside this document; the "name": prefix is left out when
  /// aInArray is true.
  std::string WriteNode(const TzelObjectJSON& aNode, bool aInArray) const;

 private:
  friend class TzelObjectJSON;
  friend class TzelJSONReader;

  IzelObjectJSON FindNode(std::string_view aName) const noexcept;
  template <class TValue>
  IzelObjectJSON AddScalar(std::string_view aName, TzelJSONtype aType, TValue&& aValue);
  IzelObjectJSON AddContainer(std::string_view aName, TzelJSONtype aType, std::string_view aText);
  void AppendText(std::string& aOut) const;
  static void AppendNode(const TzelObjectJSON& aNode, bool aInArray, std::string& aOut);

  bool FIsArray = false;
  bool FEscapeStrings = false;
  std::vector<IzelObjectJSON> FData;
};

/// A node: a name (empty for array elements), a kind, and a scalar value or a child document.
class TzelObjectJSON final {
 public:
  TzelObjectJSON() = default;
  TzelObjectJSON(std::string aName, TzelJSONtype aType, TzelJSONValue aValue)
      : FValue(std::move(aValue)), FName(std::move(aName)), FJSONType(aType) {}
  TzelObjectJSON(const TzelObjectJSON&) = delete;
  TzelObjectJSON& operator=(const TzelObjectJSON&) = delete;

  /// The child document. When there is none yet, an empty one is created and the node's kind
  /// becomes zelJSONObject unless it is zelJSONList.
  IzelJSON GetJSONObject();
  void SetJSONObject(IzelJSON aValue) noexcept { FJSONObject = std::move(aValue); }

  TzelJSONtype GetJSONType() const noexcept { return FJSONType; }
  void SetJSONType(TzelJSONtype aValue) noexcept { FJSONType = aValue; }

  /// Member or element lookup in the child document (see GetJSONObject: asking a scalar node
  /// turns it into an empty object node and yields null).
  IzelObjectJSON GetNode(std::string_view aName) { return GetJSONObject()->GetNode(aName); }
  void SetNode(std::string_view aName, IzelObjectJSON aValue) {
    GetJSONObject()->SetNode(aName, std::move(aValue));
  }
  IzelObjectJSON GetItem(std::int32_t aIndex) { return GetJSONObject()->GetItem(aIndex); }
  void SetItem(std::int32_t aIndex, IzelObjectJSON aValue) {
    GetJSONObject()->SetItem(aIndex, std::move(aValue));
  }

  /// For zelJSONObject the child document's text; for zelJSONList the child document is marked
  /// as an array and its text returned; for every other kind the stored scalar.
  TzelJSONValue GetValue();
  /// Replaces the stored scalar; the kind is not changed.
  void SetValue(TzelJSONValue aValue) { FValue = std::move(aValue); }
  /// GetValue as text (see JSONValueToText).
  std::string GetValueText() { return JSONValueToText(GetValue()); }

  /// The child document's count, 0 without a child (none is created).
  std::int32_t GetCount() const noexcept { return FJSONObject ? FJSONObject->GetCount() : 0; }

  const std::string& GetName() const noexcept { return FName; }
  void SetName(std::string aValue) noexcept { FName = std::move(aValue); }

  /// A string value is written inside double quotes (default true).
  bool GetQuoted() const noexcept { return FQuoted; }
  void SetQuoted(bool aValue) noexcept { FQuoted = aValue; }

  /// Drops the child document.
  void Clear() noexcept { FJSONObject.reset(); }

 private:
  friend class TzelJSON;
  friend class TzelJSONReader;

  bool FQuoted = true;
  TzelJSONValue FValue;
  std::string FName;
  IzelJSON FJSONObject;
  TzelJSONtype FJSONType = zelJSONUndefined;
};

/// A new empty document.
inline IzelJSON CreateJSONDocument() { return std::make_shared<TzelJSON>(); }

/// Lets go of the caller's reference. The document goes when no other reference is left; nodes
/// or child documents still referenced elsewhere live on. Shared ownership does the bookkeeping
/// a list of holders would otherwise do, so there is no process-wide registry to lock.
inline void ReleaseJSONDocument(IzelJSON& aDocument) noexcept { aDocument.reset(); }

}  // namespace zel
