#include "zel/api/zelHTTPLog.h"

#include "zel/core/zelWSHTTPGet.h"

namespace zel {

namespace {

bool SameTextNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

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
    std::size_t eol = next;
    if (eol > pos && aHead[eol - 1] == '\n') --eol;
    if (eol > pos && aHead[eol - 1] == '\r') --eol;
    std::string_view line = aHead.substr(pos, eol - pos);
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
