/*
 * Rewrites a header block line by line, masking each credential header's value, then masks
 * authentication paths when a request line names one.
 */
#include "zel/api/zelHTTPLog.h"
#include "zel/base/zelStrings.h"

#include "zel/core/zelWSHTTPGet.h"

namespace zel {

namespace {

bool IsMaskedHeader(std::string_view aName) {
  for (auto name : kzelMaskedHTTPHeaders)
    if (SameTextNoCase(aName, name)) return true;
  return false;
}

}  // namespace

std::string zelMaskHTTPHeaderValues(std::string_view aHead) {
  std::string out;
  out.reserve(aHead.size());
  std::size_t pos = 0;
  while (pos < aHead.size()) {
    std::size_t next = aHead.find('\n', pos);
    next = next == std::string_view::npos ? aHead.size() : next + 1;
    // For "API-Key: abc\r\n", eol steps back over LF and CR, the line becomes "API-Key: ********",
    // and "\r\n" is copied after it.
    std::size_t eol = next;
    if (eol > pos && aHead[eol - 1] == '\n') --eol;
    if (eol > pos && aHead[eol - 1] == '\r') --eol;
    std::string_view line = aHead.substr(pos, eol - pos);
    // Lines without a colon, such as request and status lines, are copied unchanged.
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && IsMaskedHeader(line.substr(0, colon))) {
      out.append(line.substr(0, colon + 1)).append(" ********");
    } else {
      out.append(line);
    }
    out.append(aHead.substr(eol, next - eol));
    pos = next;
  }
  // A request line naming an authentication path carries credentials.
  if (zelHasAuthPath(out)) return zelMaskAuthPaths(out);
  return out;
}

}  // namespace zel
