// The head of an HTTP/1.x reply: status line, header lines, limits.

#include "zel/base/zelHTTPHead.h"

#include <cstring>

#include "zel/base/zelStrings.h"

namespace zel {

namespace {

// ASCII digits only, independent of the locale.
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

// Accepts "HTTP/1.d SSS" with a first code digit 1-9, and a reason only after exactly one space;
// e.g. "HTTP/1.1 404 Not Found" gives minor version 1, code 404, reason "Not Found".
bool ParseHTTPStatusLine(std::string_view aLine, TzelHTTPStatus& aStatus) noexcept {
  // "HTTP/1.x SSS" is twelve bytes; a reason needs one more space.
  if (aLine.size() < 12 || !StartsNoCase(aLine, "HTTP/1.") || !IsDigit(aLine[7]) || aLine[8] != ' ' ||
      !IsDigit(aLine[9]) || !IsDigit(aLine[10]) || !IsDigit(aLine[11]) || aLine[9] == '0' ||
      (aLine.size() > 12 && aLine[12] != ' '))
    return false;
  aStatus.MinorVersion = aLine[7] - '0';
  aStatus.Code = (aLine[9] - '0') * 100 + (aLine[10] - '0') * 10 + (aLine[11] - '0');
  // The reason views aLine's text and lives no longer than it; "HTTP/1.1 200 " gives an empty
  // reason.
  aStatus.Reason = aLine.size() > 12 ? aLine.substr(13) : std::string_view{};
  return true;
}

bool ParseHTTPHeaderLine(std::string_view aLine, std::string_view& aName, std::string_view& aValue) noexcept {
  const std::size_t colon = aLine.find(':');
  // A line without a colon, or with an empty name before it, is not a field.
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = aLine.substr(0, colon);
  if (name.find_first_of(" \t") != std::string_view::npos) return false;
  aName = name;
  // Both views point into aLine; only spaces and tabs are trimmed from the value, and the name
  // keeps its case.
  aValue = Trim(aLine.substr(colon + 1));
  return true;
}

const std::string* TzelHTTPHead::Find(std::string_view aName) const noexcept {
  // Searching from the end makes a repeated field give its last value.
  for (auto it = Fields.rbegin(); it != Fields.rend(); ++it)
    if (SameTextNoCase(it->Name, aName)) return &it->Value;
  return nullptr;
}

// Takes bytes up to and including the empty line that ends the head, or up to a broken limit, and
// returns how many it took; later bytes are left to the caller.
std::size_t TzelHTTPHeadReader::Feed(const void* aData, std::size_t aSize) {
  const char* p = static_cast<const char*>(aData);
  std::size_t used = 0;
  while (used < aSize && !FDone && FError == TzelHTTPHeadError::None) {
    const auto* lf = static_cast<const char*>(std::memchr(p + used, '\n', aSize - used));
    const std::size_t end = lf ? static_cast<std::size_t>(lf - p) + 1 : aSize;
    const std::size_t take = end - used;
    // MaxHead counts every byte taken, CR and LF included.
    if (take > FLimits.MaxHead - FSize) {
      FError = TzelHTTPHeadError::TooLarge;
      break;
    }
    // The line may still end in a CR, which MaxLine does not count.
    const std::size_t text = lf ? take - 1 : take;
    // Checked before appending, so a line never grows FLine beyond MaxLine + 1.
    if (FLine.size() + text > FLimits.MaxLine + 1) {
      FError = TzelHTTPHeadError::LineTooLong;
      break;
    }
    FLine.append(p + used, text);
    FSize += take;
    used = end;
    if (lf) {
      EndLine();
    } else if (FLine.size() > FLimits.MaxLine &&
               !(FLine.size() == FLimits.MaxLine + 1 && FLine.back() == '\r')) {
      FError = TzelHTTPHeadError::LineTooLong;
    }
  }
  return used;
}

void TzelHTTPHeadReader::EndLine() {
  if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
  if (FLine.size() > FLimits.MaxLine) {
    FError = TzelHTTPHeadError::LineTooLong;
    return;
  }
  // The empty line marks the end of the head.
  if (FLine.empty()) {
    FDone = true;
    return;
  }
  // The first line is the status line; FHead keeps its text even when it does not parse.
  if (FLines.empty()) {
    FHead.StatusLine = FLine;
    TzelHTTPStatus status;
    FHead.StatusValid = ParseHTTPStatusLine(FLine, status);
    FHead.MinorVersion = status.MinorVersion;
    FHead.StatusCode = status.Code;
  } else {
    std::string_view name, value;
    if (ParseHTTPHeaderLine(FLine, name, value))
      FHead.Fields.push_back({std::string(name), std::string(value)});
    else
      ++FHead.MalformedLines;
  }
  // Every non-empty line is kept as received in FLines, malformed fields included.
  FLines.push_back(std::move(FLine));
  FLine.clear();
}

void TzelHTTPHeadReader::Reset() {
  FLine.clear();
  FSize = 0;
  FDone = false;
  FError = TzelHTTPHeadError::None;
  FLines.clear();
  FHead = TzelHTTPHead{};
}

}  // namespace zel
