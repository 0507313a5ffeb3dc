// Fuzzes the base helpers that parse untrusted text: no input may crash them,
// and the codecs must keep their round-trip properties.
//
//   DecodeBase64Bytes(x) accepted  =>  EncodeBase64(result) == x
//   DecodeBase64Bytes(EncodeBase64(b)) == b for any bytes b
//   HexToBytes(x) accepted         =>  BytesToHex(result) == upper-case x without its odd tail
//   BytesToUTF8Text output is well-formed: decoding it again changes nothing
//   MatchesWildcard(x, x) and MatchesWildcard(x, "*") always hold
//   TzelDelimitedStringList: SetDelimitedText(DelimitedText()) gives the same items

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zel/base/zelHelpers.h"

using namespace zel;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TzelByteSpan bytes(data, size);

  // ParseURL never throws; a path always starts with '/'.
  const TzelURL url = ParseURL(text);
  Check(!url.Path.empty() && url.Path.front() == '/');

  try {
    const TBytes decoded = DecodeBase64Bytes(text);
    Check(EncodeBase64(decoded) == text);
  } catch (const EzelConvertError&) {
  }
  Check(DecodeBase64Bytes(EncodeBase64(bytes)) == TBytes(data, data + size));
  (void)EncodeBase64(text, false);

  try {
    const TBytes decoded = HexToBytes(text);
    std::string upper(text.substr(0, decoded.size() * 2));
    for (char& c : upper) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    Check(BytesToHex(decoded) == upper);
  } catch (const EzelConvertError&) {
  }

  const std::string utf8 = BytesToUTF8Text(bytes);
  Check(BytesToUTF8Text(TextToUTF8Bytes(utf8)) == utf8);

  // Split the input into text and mask at the first NUL (or the middle).
  std::size_t cut = text.find('\0');
  if (cut == std::string_view::npos) cut = size / 2;
  const std::string_view left = text.substr(0, cut), right = text.substr(cut < size ? cut + 1 : cut);
  (void)MatchesWildcard(left, right);
  (void)ContainsNoCase(left, right);
  (void)ReplaceAll(left, right, "xy");
  Check(MatchesWildcard(left, left));
  Check(MatchesWildcard(left, "*"));
  (void)EncodeURL(text);

  TzelDelimitedStringList list;
  list.SetDelimitedText(text);
  // A single empty item joins to "", which reads back as no item at all.
  if (!(list.Count() == 1 && list[0].empty())) {
    TzelDelimitedStringList copy;
    copy.SetDelimitedText(list.DelimitedText());
    Check(copy.Items() == list.Items());
  }
  return 0;
}
