// Base64, hexadecimal, UTF-8 and URL encoding helpers.
//
// Text is std::string holding UTF-8; bytes are TBytes. Every function here is
// pure and stateless: it may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <istream>
#include <span>
#include <string>
#include <string_view>

#include "zel/base/zelTypes.h"

namespace zel {

/// Raised when a text cannot be converted (not Base64, not hexadecimal,
/// an impossible date). The message says what is wrong and where.
class EzelConvertError : public EzelException {
 public:
  using EzelException::EzelException;
};

/// A read-only view of bytes; a TBytes converts to it implicitly.
using TzelByteSpan = std::span<const std::uint8_t>;

// ---- Base64 (RFC 4648 section 4: standard alphabet, '=' padding, no line breaks)

/// Base64 of the bytes.
std::string EncodeBase64(TzelByteSpan bytes);

/// Base64 of a text. With asUTF8 true the text's UTF-8 bytes are encoded;
/// with asUTF8 false every UTF-16 code unit becomes one Latin-1 byte and a
/// code unit above 0xFF becomes '?' (so a character outside the Basic
/// Multilingual Plane gives "??"). Ill-formed UTF-8 counts as U+FFFD.
std::string EncodeBase64(std::string_view text, bool asUTF8 = true);

/// Standard Base64 decoding. Throws EzelConvertError when the text is not
/// canonical Base64: a character outside the alphabet (line breaks and
/// spaces included), a length that is not a multiple of four, misplaced or
/// excess '=' padding, or non-zero bits in the last character before the
/// padding (RFC 4648 section 3.5). The empty text gives no bytes.
TBytes DecodeBase64Bytes(std::string_view text);

// ---- Hexadecimal

/// The hexadecimal digit of the low four bits of aValue ("0123456789ABCDEF",
/// or "0123456789abcdef" with aLowerCase).
constexpr char HexDigit(unsigned aValue, bool aLowerCase = false) noexcept {
  return (aLowerCase ? "0123456789abcdef" : "0123456789ABCDEF")[aValue & 0xF];
}

/// Appends the two hexadecimal digits of a byte, high digit first.
inline void AppendHex(std::string& aOut, std::uint8_t aByte, bool aLowerCase = false) {
  aOut.push_back(HexDigit(aByte >> 4, aLowerCase));
  aOut.push_back(HexDigit(aByte, aLowerCase));
}

/// Each pair of hexadecimal digits (either case) becomes one byte; a
/// trailing odd digit is ignored. Throws EzelConvertError for a pair that is
/// not hexadecimal.
TBytes HexToBytes(std::string_view hex);

/// HexToBytes followed by Base64 encoding of the bytes.
std::string HexToBase64(std::string_view hex);

/// Two hexadecimal digits per byte, upper case unless lowerCase.
std::string BytesToHex(TzelByteSpan bytes, bool lowerCase = false);

// ---- UTF-8 text and bytes

/// The UTF-8 bytes of a text (text is already UTF-8: a plain copy).
TBytes TextToUTF8Bytes(std::string_view text);

/// Decodes UTF-8 bytes into text. Every ill-formed sequence is replaced by
/// U+FFFD, one per maximal subpart (Unicode chapter 3, "U+FFFD Substitution
/// of Maximal Subparts"), so the result is always well-formed UTF-8.
std::string BytesToUTF8Text(TzelByteSpan bytes);

/// BytesToUTF8Text into text, whose content is replaced and whose capacity
/// is reused: a caller that keeps one string allocates only when a result
/// outgrows every earlier one.
void BytesToUTF8Text(TzelByteSpan bytes, std::string& text);

/// The whole content of a seekable byte stream decoded as UTF-8 (as
/// BytesToUTF8Text), read from its start whatever its current position; the
/// position is restored afterwards. Throws EzelConvertError when the stream
/// cannot be read.
std::string StreamToUTF8Text(std::istream& stream);

/// Appends source to the end of dest. source may be dest itself.
void AppendBytes(TzelByteSpan source, TBytes& dest);
inline void AppendBytes(const TBytes& source, TBytes& dest) { AppendBytes(TzelByteSpan(source), dest); }

// ---- URLs

/// Percent-encoding for URL components: A-Z, a-z, 0-9, '-', '.', '_' and
/// '~' are kept (RFC 3986 unreserved); every other byte of the UTF-8 text
/// becomes '%' and two upper-case hexadecimal digits (space -> "%20",
/// U+20AC -> "%E2%82%AC").
std::string EncodeURL(std::string_view text);

}  // namespace zel
