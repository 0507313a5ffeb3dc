#include "zel/core/zelUTF8.h"

#include <array>
#include <cstring>

namespace zel {
namespace {

// A byte-class DFA built from the table of well-formed UTF-8 sequences
// (Unicode 15, table 3-7). Classes:
//   0: 00-7F   1: 80-8F   2: 90-9F   3: A0-BF   4: C0-C1, F5-FF (never valid)
//   5: C2-DF   6: E0      7: E1-EC, EE-EF       8: ED
//   9: F0     10: F1-F3  11: F4
// States: 0 accept, 1 reject, 2 one continuation byte missing, 3 two missing,
// 4 three missing, 5 after E0 (A0-BF), 6 after ED (80-9F), 7 after F0 (90-BF),
// 8 after F4 (80-8F).
constexpr int kClasses = 12;
constexpr int kStates = 9;
enum : std::uint8_t { sAcc, sRej, sN1, sN2, sN3, sE0, sED, sF0, sF4 };

constexpr std::array<std::uint8_t, 256> MakeClasses() {
  std::array<std::uint8_t, 256> c{};
  for (int b = 0; b < 256; ++b) {
    std::uint8_t k = 4;
    if (b <= 0x7F)
      k = 0;
    else if (b <= 0x8F)
      k = 1;
    else if (b <= 0x9F)
      k = 2;
    else if (b <= 0xBF)
      k = 3;
    else if (b <= 0xC1)
      k = 4;
    else if (b <= 0xDF)
      k = 5;
    else if (b == 0xE0)
      k = 6;
    else if (b == 0xED)
      k = 8;
    else if (b <= 0xEF)
      k = 7;
    else if (b == 0xF0)
      k = 9;
    else if (b <= 0xF3)
      k = 10;
    else if (b == 0xF4)
      k = 11;
    c[b] = k;
  }
  return c;
}

constexpr std::array<std::uint8_t, kStates * kClasses> MakeTransitions() {
  std::array<std::uint8_t, kStates * kClasses> t{};
  for (auto& v : t) v = sRej;
  auto set = [&t](int s, int k, std::uint8_t to) { t[s * kClasses + k] = to; };
  set(sAcc, 0, sAcc);
  set(sAcc, 5, sN1);
  set(sAcc, 6, sE0);
  set(sAcc, 7, sN2);
  set(sAcc, 8, sED);
  set(sAcc, 9, sF0);
  set(sAcc, 10, sN3);
  set(sAcc, 11, sF4);
  for (int k = 1; k <= 3; ++k) {
    set(sN1, k, sAcc);
    set(sN2, k, sN1);
    set(sN3, k, sN2);
  }
  set(sE0, 3, sN1);
  set(sED, 1, sN1);
  set(sED, 2, sN1);
  set(sF0, 2, sN2);
  set(sF0, 3, sN2);
  set(sF4, 1, sN2);
  return t;
}

constexpr auto kClass = MakeClasses();
constexpr auto kNext = MakeTransitions();

// The DFA in shift form: a state is a bit offset (state * 6) and the row of
// a byte holds, for every state, the offset of the next state, so one step
// is a load, a shift and a mask (one dependent operation per byte instead
// of two table loads).
constexpr std::array<std::uint64_t, 256> MakeShiftRows() {
  std::array<std::uint64_t, 256> rows{};
  for (int b = 0; b < 256; ++b) {
    std::uint64_t row = 0;
    for (int st = 0; st < kStates; ++st)
      row |= std::uint64_t{kNext[st * kClasses + kClass[b]] * 6u} << (st * 6);
    rows[b] = row;
  }
  return rows;
}
constexpr auto kRow = MakeShiftRows();

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

inline std::uint64_t Load64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint8_t Run(std::uint8_t aState, const std::uint8_t* p, std::size_t n) noexcept {
  const std::uint8_t* const end = p + n;
  std::uint64_t st = aState * 6u;
  while (p < end) {
    if (st == sAcc) {
      // Text is mostly ASCII: skip whole words whose bytes all have the high
      // bit clear before falling back to the DFA.
      while (end - p >= 16 && ((Load64(p) | Load64(p + 8)) & kHighBits) == 0) p += 16;
      if (end - p >= 8 && (Load64(p) & kHighBits) == 0) p += 8;
    }
    // Up to 16 bytes through the DFA, then back to the ASCII check. The
    // reject state is absorbing, so checking it once per run is enough.
    const std::uint8_t* stop = end - p > 16 ? p + 16 : end;
    while (p < stop) st = (kRow[*p++] >> st) & 63;
    if (st == sRej * 6u) return sRej;
  }
  return static_cast<std::uint8_t>(st / 6);
}

}  // namespace

bool TzelUTF8Validator::Feed(const std::uint8_t* aData, std::size_t aSize) noexcept {
  if (FState == sRej) return false;
  FState = Run(FState, aData, aSize);
  return FState != sRej;
}

bool TzelUTF8Validator::IsValidUTF8(const std::uint8_t* aData, std::size_t aSize) noexcept {
  return Run(sAcc, aData, aSize) == sAcc;
}

}  // namespace zel
