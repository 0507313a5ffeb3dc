// Deterministic order-book JSON for the compressed runs of the WebSocket
// benches: text of exactly aSize bytes that compresses like a market-data
// feed (repeated keys, varying digits), different for every aSeed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zelbench {

inline std::string BookJson(std::size_t aSize, std::uint32_t aSeed) {
  std::uint32_t state = aSeed * 2654435761u + 12345u;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  const char* const kSuffix = "]}";
  std::string out = "{\"channel\":\"book\",\"bids\":[";
  char item[96];
  for (bool first = true;; first = false) {
    const unsigned price = 43000u + next() % 900u, tenths = next() % 10u;
    const unsigned lots = next() % 4u, fraction = next() % 100000000u;
    const int n = std::snprintf(item, sizeof(item), "%s{\"price\":%u.%u,\"qty\":%u.%08u}", first ? "" : ",",
                                price, tenths, lots, fraction);
    if (out.size() + static_cast<std::size_t>(n) + 2 > aSize) break;
    out.append(item, static_cast<std::size_t>(n));
  }
  out += kSuffix;
  // JSON whitespace before the closing brace brings it to the exact size.
  if (out.size() < aSize) out.insert(out.size() - 1, aSize - out.size(), ' ');
  return out;
}

}  // namespace zelbench
