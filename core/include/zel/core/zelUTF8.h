// Incremental UTF-8 validation for text messages and close reasons.
//
// Well-formed means RFC 3629 and the Unicode table of well-formed byte
// sequences: no overlong forms, no encoded surrogates (ED A0..BF), nothing
// above U+10FFFF. Non-characters such as U+FFFE are well-formed. A message
// may be fed in any number of pieces (a fragment may end inside a code
// point); the validator fails at the first byte that can no longer be part of
// a well-formed sequence, and Complete() tells whether the bytes so far end on
// a code point boundary.
//
// Thread safety: an instance belongs to one reader; the static check is pure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

class TzelUTF8Validator {
 public:
  /// Checks the next bytes. Returns false, and keeps returning false, once the
  /// input is ill-formed.
  bool Feed(const std::uint8_t* aData, std::size_t aSize) noexcept;

  /// True when no byte so far was wrong and the input ends between code points.
  bool Complete() const noexcept { return FState == 0; }
  /// True once a wrong byte was seen.
  bool Failed() const noexcept { return FState == 1; }

  void Reset() noexcept { FState = 0; }

  /// The whole check on one buffer.
  static bool IsValidUTF8(const std::uint8_t* aData, std::size_t aSize) noexcept;

 private:
  std::uint8_t FState = 0;  // 0 accept, 1 reject, else inside a sequence
};

}  // namespace zel
