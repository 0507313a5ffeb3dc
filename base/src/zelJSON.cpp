// zelJSON: lenient reader, compact writer and the document/node operations.
#include "zel/base/zelJSON.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "zel/base/zelEncoding.h"

namespace zel {

// ---------------------------------------------------------------------------------------------
// Values as text

namespace {

template <class TNumber>
void AppendNumber(std::string& aOut, TNumber aValue) {
  char buf[32];
  std::to_chars_result r;
  if constexpr (std::is_floating_point_v<TNumber>) {
    // General notation with 15 significant digits: every double prints with the digits it was
    // given (up to 15) and trailing zeros dropped; to_chars never uses the locale's separator.
    r = std::to_chars(buf, buf + sizeof buf, aValue, std::chars_format::general, 15);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, aValue);
  }
  aOut.append(buf, r.ptr);
}

void AppendValueText(std::string& aOut, const TzelJSONValue& aValue) {
  switch (aValue.index()) {
    case 0:
      aOut += std::get<0>(aValue);
      break;
    case 1:
      AppendNumber(aOut, std::get<1>(aValue));
      break;
    case 2:
      AppendNumber(aOut, std::get<2>(aValue));
      break;
    default:
      AppendNumber(aOut, std::get<3>(aValue));
      break;
  }
}

void AppendEscapedUnit(std::string& aOut, std::uint32_t aUnit) {
  const char buf[6] = {
      '\\', 'u', HexDigit(aUnit >> 12), HexDigit(aUnit >> 8), HexDigit(aUnit >> 4), HexDigit(aUnit),
  };
  aOut.append(buf, 6);
}

// Decodes one UTF-8 sequence at aText[aPos]; returns its length, 0 when the bytes there do not
// form a valid sequence (overlong forms, surrogates and values above U+10FFFF are invalid,
// RFC 3629 section 4).
std::size_t DecodeUTF8(std::string_view aText, std::size_t aPos, std::uint32_t& aCodePoint) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(aText[aPos + i]); };
  const auto cont = [&](std::size_t i) { return aPos + i < aText.size() && (at(i) & 0xC0) == 0x80; };
  const unsigned char b0 = at(0);
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    aCodePoint = ((b0 & 0x1Fu) << 6) | (at(1) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    aCodePoint = ((b0 & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu);
    if (aCodePoint < 0x800 || (aCodePoint >= 0xD800 && aCodePoint <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    aCodePoint = ((b0 & 0x07u) << 18) | ((at(1) & 0x3Fu) << 12) | ((at(2) & 0x3Fu) << 6) | (at(3) & 0x3Fu);
    if (aCodePoint < 0x10000 || aCodePoint > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string JSONValueToText(const TzelJSONValue& aValue) {
  if (const auto* text = std::get_if<std::string>(&aValue)) return *text;
  std::string out;
  AppendValueText(out, aValue);
  return out;
}

namespace {

// The four hexadecimal digits at aText[aPos]; -1 when they are not there.
long ReadHex4(std::string_view aText, std::size_t aPos) noexcept {
  if (aPos + 4 > aText.size()) return -1;
  long value = 0;
  for (std::size_t i = aPos; i < aPos + 4; ++i) {
    const char c = aText[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void AppendUTF8(std::string& aOut, std::uint32_t aCode) {
  if (aCode < 0x80) {
    aOut += static_cast<char>(aCode);
  } else if (aCode < 0x800) {
    aOut += static_cast<char>(0xC0 | (aCode >> 6));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  } else if (aCode < 0x10000) {
    aOut += static_cast<char>(0xE0 | (aCode >> 12));
    aOut += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  } else {
    aOut += static_cast<char>(0xF0 | (aCode >> 18));
    aOut += static_cast<char>(0x80 | ((aCode >> 12) & 0x3F));
    aOut += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  }
}

}  // namespace

bool DecodeJSONString(std::string_view aEscaped, std::string& aOut) {
  aOut.clear();
  aOut.reserve(aEscaped.size());
  const std::size_t n = aEscaped.size();
  std::size_t i = 0;
  while (i < n) {
    if (aEscaped[i] != '\\') {
      // The run up to the next escape in one piece.
      std::size_t next = aEscaped.find('\\', i);
      if (next == std::string_view::npos) next = n;
      aOut.append(aEscaped.substr(i, next - i));
      i = next;
      continue;
    }
    if (i + 1 >= n) return false;
    const char e = aEscaped[i + 1];
    i += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        aOut += e;
        break;
      case 'b':
        aOut += '\b';
        break;
      case 'f':
        aOut += '\f';
        break;
      case 'n':
        aOut += '\n';
        break;
      case 'r':
        aOut += '\r';
        break;
      case 't':
        aOut += '\t';
        break;
      case 'u': {
        const long unit = ReadHex4(aEscaped, i);
        if (unit < 0) return false;
        i += 4;
        auto code = static_cast<std::uint32_t>(unit);
        if (code >= 0xD800 && code <= 0xDBFF) {
          // A high surrogate makes a code point only with a low one right after it.
          const long low =
              i + 1 < n && aEscaped[i] == '\\' && aEscaped[i + 1] == 'u' ? ReadHex4(aEscaped, i + 2) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            i += 6;
          } else {
            code = 0xFFFD;
          }
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          code = 0xFFFD;
        }
        AppendUTF8(aOut, code);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

std::string EscapeJSONString(std::string_view aText) {
  std::string out;
  out.reserve(aText.size() + aText.size() / 8);
  std::size_t i = 0;
  while (i < aText.size()) {
    const unsigned char c = static_cast<unsigned char>(aText[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case '"':
          out += "\\\"";
          break;
        case '/':
          out += "\\/";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (c < 0x20) {
            AppendEscapedUnit(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    // Everything from 128 up is written as UTF-16 code units.
    std::uint32_t cp = 0;
    const std::size_t len = DecodeUTF8(aText, i, cp);
    if (len == 0) {
      AppendEscapedUnit(out, 0xFFFD);
      ++i;
      continue;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      AppendEscapedUnit(out, 0xD800 + (cp >> 10));
      AppendEscapedUnit(out, 0xDC00 + (cp & 0x3FF));
    } else {
      AppendEscapedUnit(out, cp);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Node arena
//
// The nodes and child documents made by one Read come from one arena: a few large blocks instead
// of a heap allocation (and later a free) per node. Every node's shared_ptr control block holds a
// reference to the arena through its allocator, so the arena goes when the last node made from
// it goes, and a node kept after its document is released keeps its arena's memory with it (a
// few times the size of the text read). Memory is handed out while one thread reads; afterwards
// the arena only ever sees no-op frees, so it needs no lock.

namespace {

class TzelJSONArena {
 public:
  explicit TzelJSONArena(std::size_t aFirstBlock) : FNextBlock(aFirstBlock) {}
  TzelJSONArena(const TzelJSONArena&) = delete;
  TzelJSONArena& operator=(const TzelJSONArena&) = delete;

  void* Allocate(std::size_t aSize, std::size_t aAlign) {
    std::size_t at = (FUsed + aAlign - 1) & ~(aAlign - 1);
    if (at + aSize > FSize) {
      const std::size_t size = std::max(FNextBlock, aSize + aAlign);
      FBlocks.push_back(std::make_unique<std::byte[]>(size));
      FSize = size;
      FUsed = 0;
      FNextBlock = std::min<std::size_t>(size * 2, kMaxBlock);
      at = 0;
    }
    FUsed = at + aSize;
    return FBlocks.back().get() + at;
  }

 private:
  static constexpr std::size_t kMaxBlock = 1 << 20;
  std::vector<std::unique_ptr<std::byte[]>> FBlocks;
  std::size_t FUsed = 0;
  std::size_t FSize = 0;
  std::size_t FNextBlock;
};

template <class T>
class TzelJSONArenaAllocator {
 public:
  using value_type = T;

  explicit TzelJSONArenaAllocator(std::shared_ptr<TzelJSONArena> aArena) noexcept
      : FArena(std::move(aArena)) {}
  template <class U>
  TzelJSONArenaAllocator(const TzelJSONArenaAllocator<U>& aOther) noexcept : FArena(aOther.FArena) {}

  T* allocate(std::size_t aCount) {
    return static_cast<T*>(FArena->Allocate(aCount * sizeof(T), alignof(T)));
  }
  void deallocate(T*, std::size_t) noexcept {}

  template <class U>
  bool operator==(const TzelJSONArenaAllocator<U>& aOther) const noexcept {
    return FArena == aOther.FArena;
  }

 private:
  template <class U>
  friend class TzelJSONArenaAllocator;
  std::shared_ptr<TzelJSONArena> FArena;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader
//
// A recursive descent over the bytes of the text (all syntax characters are ASCII, so UTF-8
// multi-byte sequences only ever appear inside strings and comments, which are copied as they
// stand). Every fault ends the whole read: a failing value fails its container, which fails its
// parent, up to the top, where the outcome is dropped. Going back to where a failed container
// began therefore never leads to scanning anything twice, and the reader is linear in the input.
//
// Nodes of the containers being read are collected on one scratch stack and moved into their
// document, with an exactly sized vector, when the container ends (or fails: what was read up to
// a fault stays). A container's own node is pushed onto its parent's part of the stack after its
// children have been moved out, so the order on the stack is always the document order.

class TzelJSONReader {
 public:
  explicit TzelJSONReader(std::string_view aText)
      : FPos(aText.data()),
        FEnd(aText.data() + aText.size()),
        FStack(ScratchStack()),
        // Roughly what the nodes of such a text take, so that most texts need one block.
        FAlloc(std::make_shared<TzelJSONArena>(std::clamp<std::size_t>(aText.size() * 8, 1024, 1 << 20))) {}

  ~TzelJSONReader() {
    // Keep the grown buffer for the next read on this thread, unless an unusually large
    // container made it big enough to be worth giving back.
    FStack.clear();
    if (FStack.capacity() > kKeptScratchNodes) std::vector<IzelObjectJSON>().swap(FStack);
  }

  TzelJSONReader(const TzelJSONReader&) = delete;
  TzelJSONReader& operator=(const TzelJSONReader&) = delete;

  // Blanks are 9, 10, 12, 13 and 32, and "#" comments up to (not including) the next line feed.
  void SkipBlanks() noexcept {
    while (FPos < FEnd) {
      const char c = *FPos;
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f') {
        ++FPos;
      } else if (c == '#') {
        const void* lf = std::memchr(FPos, '\n', static_cast<std::size_t>(FEnd - FPos));
        FPos = lf ? static_cast<const char*>(lf) : FEnd;
      } else {
        break;
      }
    }
  }

  bool At(char aChar) const noexcept { return FPos < FEnd && *FPos == aChar; }

  // Reads an object or array (FPos on its opening bracket) into aDoc.
  bool ReadContainer(TzelJSON& aDoc, bool aIsArray) {
    const char close = aIsArray ? ']' : '}';
    const std::size_t base = FStack.size();
    ++FDepth;
    ++FPos;
    bool ok = false;
    while (FPos < FEnd) {
      SkipBlanks();
      if (FPos >= FEnd) break;
      if (*FPos == close) {
        ++FPos;
        ok = true;
        break;
      }
      std::string_view name;
      if (!aIsArray) {
        if (*FPos != '"' || !ScanString(name)) break;
        SkipBlanks();
        if (!At(':')) break;
        ++FPos;
      }
      if (!ReadValue(name)) break;
      SkipBlanks();
      // The comma is optional, and one may stand before the closing bracket.
      if (At(',')) ++FPos;
    }
    --FDepth;
    if (FStack.size() > base) {
      auto first = FStack.begin() + static_cast<std::ptrdiff_t>(base);
      aDoc.FData.reserve(aDoc.FData.size() + (FStack.size() - base));
      aDoc.FData.insert(aDoc.FData.end(), std::make_move_iterator(first),
                        std::make_move_iterator(FStack.end()));
      FStack.erase(first, FStack.end());
    }
    return ok;
  }

 private:
  bool ReadValue(std::string_view aName) {
    SkipBlanks();
    if (FPos >= FEnd) return false;
    std::string_view text;
    TzelJSONtype type;
    switch (*FPos) {
      case '"':
        if (!ScanString(text)) return false;
        type = zelJSONString;
        break;
      case '+':
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!ScanNumber(text)) return false;
        type = zelJSONNumber;
        break;
      case 't':
      case 'T':
        if (!ScanLiteral("true")) return false;
        text = "true";
        type = zelJSONBoolean;
        break;
      case 'f':
      case 'F':
        if (!ScanLiteral("false")) return false;
        text = "false";
        type = zelJSONBoolean;
        break;
      case 'n':
      case 'N':
        if (!ScanLiteral("null")) return false;
        text = "null";
        type = zelJSONNull;
        break;
      case '{':
      case '[': {
        // Bounded nesting keeps the recursion (here, in the writer and in the destructors) far
        // from the end of the stack whatever the input.
        if (FDepth >= TzelJSON::MaxDepth) return false;
        const bool isArray = *FPos == '[';
        auto node = std::allocate_shared<TzelObjectJSON>(
            FAlloc, std::string(aName), isArray ? zelJSONList : zelJSONObject, TzelJSONValue());
        node->FJSONObject = std::allocate_shared<TzelJSON>(FAlloc);
        // The child's IsArray is left false: it is set when the node's value is asked for.
        const bool ok = ReadContainer(*node->FJSONObject, isArray);
        FStack.push_back(std::move(node));
        return ok;
      }
      default:
        return false;
    }
    FStack.push_back(std::allocate_shared<TzelObjectJSON>(FAlloc, std::string(aName), type,
                                                          TzelJSONValue(std::string(text))));
    return true;
  }

  // A double-quoted string (FPos on the opening quote); aText gets what stands between the
  // quotes with escape sequences as written.
  bool ScanString(std::string_view& aText) noexcept {
    const char* const start = FPos + 1;
    const char* p = start;
    for (;;) {
      // Fast path over plain characters.
      while (p < FEnd && *p != '"' && *p != '\\') ++p;
      if (p >= FEnd) return false;
      if (*p == '"') {
        // Escapes are stepped over whole, so a backslash before a quote here is the second half
        // of an escaped backslash. Such a quote ends the string only when a "}", "]" or ","
        // follows; otherwise it is taken as content together with the character after it.
        if (p[-1] != '\\' || (p + 1 < FEnd && (p[1] == '}' || p[1] == ']' || p[1] == ','))) {
          aText = std::string_view(start, static_cast<std::size_t>(p - start));
          FPos = p + 1;
          return true;
        }
        ++p;
        if (p >= FEnd) return false;
        if (*p != '\\') {
          ++p;
          continue;
        }
      }
      // A backslash: "\uXXXX" is six units (the four are not checked for hex), any other escape
      // two; a string cut inside an escape fails.
      if (p + 1 >= FEnd) return false;
      if (p[1] == 'u') {
        if (FEnd - p < 6) return false;
        p += 6;
      } else {
        p += 2;
      }
    }
  }

  // Optional sign, digits, optional fraction, optional exponent; the text is kept as written.
  bool ScanNumber(std::string_view& aText) noexcept {
    const char* p = FPos;
    const auto digits = [&]() {
      const char* q = p;
      while (p < FEnd && *p >= '0' && *p <= '9') ++p;
      return p != q;
    };
    if (*p == '+' || *p == '-') ++p;
    if (!digits()) return false;
    if (p < FEnd && *p == '.') {
      ++p;
      if (!digits()) return false;
    }
    if (p < FEnd && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < FEnd && (*p == '+' || *p == '-')) ++p;
      if (!digits()) return false;
    }
    aText = std::string_view(FPos, static_cast<std::size_t>(p - FPos));
    FPos = p;
    return true;
  }

  // true, false and null in any case.
  bool ScanLiteral(std::string_view aWord) noexcept {
    if (static_cast<std::size_t>(FEnd - FPos) < aWord.size()) return false;
    for (std::size_t i = 0; i < aWord.size(); ++i) {
      char c = FPos[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (c != aWord[i]) return false;
    }
    FPos += aWord.size();
    return true;
  }

  // One scratch stack per thread: its capacity survives from one read to the next, so reading a
  // stream of messages does not grow it again for every message. A read never starts another
  // read on the same thread before it ends, so one stack is enough.
  static std::vector<IzelObjectJSON>& ScratchStack() {
    thread_local std::vector<IzelObjectJSON> stack;
    return stack;
  }
  static constexpr std::size_t kKeptScratchNodes = 1 << 16;

  const char* FPos;
  const char* const FEnd;
  int FDepth = 0;
  std::vector<IzelObjectJSON>& FStack;
  TzelJSONArenaAllocator<TzelObjectJSON> FAlloc;
};

// ---------------------------------------------------------------------------------------------
// Document

IzelObjectJSON TzelJSON::FindNode(std::string_view aName) const noexcept {
  for (const auto& node : FData) {
    if (node->FName == aName) return node;
  }
  return nullptr;
}

IzelObjectJSON TzelJSON::GetNode(std::string_view aName) const { return FindNode(aName); }

void TzelJSON::SetNode(std::string_view aName, IzelObjectJSON aValue) {
  if (!aValue) return;
  for (auto& node : FData) {
    if (node->FName == aName) {
      node = std::move(aValue);
      return;
    }
  }
}

IzelObjectJSON TzelJSON::GetItem(std::int32_t aIndex) const {
  if (aIndex < 0) throw std::out_of_range("List index out of bounds (" + std::to_string(aIndex) + ")");
  if (static_cast<std::size_t>(aIndex) >= FData.size()) return nullptr;
  return FData[static_cast<std::size_t>(aIndex)];
}

void TzelJSON::SetItem(std::int32_t aIndex, IzelObjectJSON aValue) {
  if (aIndex < 0) throw std::out_of_range("List index out of bounds (" + std::to_string(aIndex) + ")");
  if (!aValue || static_cast<std::size_t>(aIndex) >= FData.size()) return;
  FData[static_cast<std::size_t>(aIndex)] = std::move(aValue);
}

template <class TValue>
IzelObjectJSON TzelJSON::AddScalar(std::string_view aName, TzelJSONtype aType, TValue&& aValue) {
  // With EscapeStrings on, names and text values are compared and stored escaped, so that a
  // second AddPair with the same arguments replaces the first and a replaced text value is as
  // safe to write as a new one.
  std::string name = FEscapeStrings ? EscapeJSONString(aName) : std::string(aName);
  TzelJSONValue value(std::forward<TValue>(aValue));
  if (aType == zelJSONString && FEscapeStrings) value = EscapeJSONString(std::get<std::string>(value));
  if (auto existing = FindNode(name)) {
    existing->FValue = std::move(value);
    return existing;
  }
  auto node = std::make_shared<TzelObjectJSON>(std::move(name), aType, std::move(value));
  if (aType == zelJSONString) {
    const auto& text = std::get<std::string>(node->FValue);
    if (!text.empty() && (text[0] == '{' || text[0] == '[')) node->FQuoted = false;
  }
  FData.push_back(node);
  return node;
}

IzelObjectJSON TzelJSON::AddPair(std::string_view aName, std::string_view aValue) {
  return AddScalar(aName, zelJSONString, std::string(aValue));
}
IzelObjectJSON TzelJSON::AddPair(std::string_view aName, std::int32_t aValue) {
  return AddScalar(aName, zelJSONNumber, aValue);
}
IzelObjectJSON TzelJSON::AddPair(std::string_view aName, std::int64_t aValue) {
  return AddScalar(aName, zelJSONNumber, aValue);
}
IzelObjectJSON TzelJSON::AddPair(std::string_view aName, double aValue) {
  return AddScalar(aName, zelJSONNumber, aValue);
}
IzelObjectJSON TzelJSON::AddPair(std::string_view aName, bool aValue) {
  // Stored as text: a replaced value of another kind is then written as that text.
  return AddScalar(aName, zelJSONBoolean, std::string(aValue ? "true" : "false"));
}

IzelObjectJSON TzelJSON::AddContainer(std::string_view aName, TzelJSONtype aType, std::string_view aText) {
  std::string name = FEscapeStrings ? EscapeJSONString(aName) : std::string(aName);
  if (auto existing = FindNode(name)) {
    existing->FValue = std::string(aText);
    // A container node is written from its child, so the new text must go there, or the call
    // would have no visible effect.
    if (existing->FJSONType == zelJSONObject || existing->FJSONType == zelJSONList) {
      existing->GetJSONObject()->Read(aText);
    }
    return existing;
  }
  auto node = std::make_shared<TzelObjectJSON>(std::move(name), aType, TzelJSONValue());
  node->FJSONObject = std::make_shared<TzelJSON>();
  node->FJSONObject->Read(aText);
  FData.push_back(node);
  return node;
}

IzelObjectJSON TzelJSON::AddObject(std::string_view aName, std::string_view aValue) {
  return AddContainer(aName, zelJSONObject, aValue);
}
IzelObjectJSON TzelJSON::AddArray(std::string_view aName, std::string_view aValue) {
  return AddContainer(aName, zelJSONList, aValue);
}

void TzelJSON::Read(std::string_view aText) {
  Clear();
  FIsArray = false;
  TzelJSONReader reader(aText);
  // Only a "[" as the very first character makes an array; an object may follow blanks.
  if (!aText.empty() && aText[0] == '[') {
    FIsArray = true;
    reader.ReadContainer(*this, true);
    return;
  }
  reader.SkipBlanks();
  if (reader.At('{')) reader.ReadContainer(*this, false);
}

// ---------------------------------------------------------------------------------------------
// Writer

void TzelJSON::AppendNode(const TzelObjectJSON& aNode, bool aInArray, std::string& aOut) {
  const auto prefix = [&]() {
    if (aInArray) return;
    aOut += '"';
    aOut += aNode.FName;
    aOut += "\":";
  };
  switch (aNode.FJSONType) {
    case zelJSONObject:
      prefix();
      if (aNode.FJSONObject) {
        aNode.FJSONObject->AppendText(aOut);
      } else {
        aOut += "{}";
      }
      break;
    case zelJSONList: {
      // A named list carries its name even inside an array. A member of an object always has
      // its prefix, even with an empty name: without it the object would not read back.
      if (!aInArray || !aNode.FName.empty()) {
        aOut += '"';
        aOut += aNode.FName;
        aOut += "\":";
      }
      aOut += '[';
      if (aNode.FJSONObject) {
        bool first = true;
        for (const auto& item : aNode.FJSONObject->FData) {
          if (!first) aOut += ',';
          first = false;
          AppendNode(*item, true, aOut);
        }
      }
      aOut += ']';
      break;
    }
    case zelJSONString: {
      prefix();
      const auto* text = std::get_if<std::string>(&aNode.FValue);
      // A value that already begins with a quote, or an unquoted node, is written as it stands.
      const bool wrap = aNode.FQuoted && (!text || text->empty() || (*text)[0] != '"');
      if (wrap) aOut += '"';
      AppendValueText(aOut, aNode.FValue);
      if (wrap) aOut += '"';
      break;
    }
    case zelJSONNumber: {
      prefix();
      const std::size_t from = aOut.size();
      AppendValueText(aOut, aNode.FValue);
      // A number given as text with a decimal comma is written with a point.
      for (std::size_t i = from; i < aOut.size(); ++i) {
        if (aOut[i] == ',') aOut[i] = '.';
      }
      break;
    }
    case zelJSONBoolean:
    case zelJSONNull:
      prefix();
      AppendValueText(aOut, aNode.FValue);
      break;
    default:
      // A node without a kind writes nothing; the separator rule below avoids a doubled comma.
      break;
  }
}

void TzelJSON::AppendText(std::string& aOut) const {
  if (FData.empty()) {
    aOut += FIsArray ? "[]" : "{}";
    return;
  }
  aOut += FIsArray ? '[' : '{';
  const std::size_t last = FData.size() - 1;
  for (std::size_t i = 0;; ++i) {
    AppendNode(*FData[i], FIsArray, aOut);
    if (i == last) break;
    if (aOut.back() != ',') aOut += ',';
  }
  aOut += FIsArray ? ']' : '}';
}

std::string TzelJSON::GetText() const {
  std::string out;
  out.reserve(64);
  AppendText(out);
  return out;
}

std::string TzelJSON::WriteNode(const TzelObjectJSON& aNode, bool aInArray) const {
  std::string out;
  AppendNode(aNode, aInArray, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Node

IzelJSON TzelObjectJSON::GetJSONObject() {
  if (!FJSONObject) {
    FJSONObject = std::make_shared<TzelJSON>();
    if (FJSONType != zelJSONList) FJSONType = zelJSONObject;
  }
  return FJSONObject;
}

TzelJSONValue TzelObjectJSON::GetValue() {
  switch (FJSONType) {
    case zelJSONObject:
      return GetJSONObject()->GetText();
    case zelJSONList: {
      auto child = GetJSONObject();
      child->SetIsArray(true);
      return child->GetText();
    }
    default:
      return FValue;
  }
}

}  // namespace zel
