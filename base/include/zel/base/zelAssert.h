// Checks of the library's thread rules, in debug builds.
//
// A rule written in a header ("never call it on the read thread") is also
// checked where it can be: a debug build stops at once with the rule's text
// and the place that broke it, instead of deadlocking or racing later.
// Release builds (NDEBUG) check nothing.
#pragma once

namespace zel {

/// Prints "zelWebSockets: thread rule broken at FILE:LINE: RULE" to standard
/// error and aborts.
[[noreturn]] void zelThreadRuleBroken(const char* aRule, const char* aFile, int aLine) noexcept;

}  // namespace zel

#ifndef NDEBUG
#define ZEL_THREAD_RULE(aCondition, aRule) \
  ((aCondition) ? static_cast<void>(0) : ::zel::zelThreadRuleBroken(aRule, __FILE__, __LINE__))
#else
#define ZEL_THREAD_RULE(aCondition, aRule) static_cast<void>(0)
#endif
