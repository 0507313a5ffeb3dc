/*
 * Prints the broken thread rule with its source file and line to stderr, then aborts the process.
 */
#include "zel/base/zelAssert.h"

#include <cstdio>
#include <cstdlib>

namespace zel {

void zelThreadRuleBroken(const char* aRule, const char* aFile, int aLine) noexcept {
  std::fprintf(stderr, "zelWebSockets: thread rule broken at %s:%d: %s\n", aFile, aLine, aRule);
  std::abort();
}

}  // namespace zel
