// Tick counting and date-time stamps.
//
// Two date-time representations are used:
// - std::chrono::system_clock::time_point is an instant, always UTC;
// - TzelDateTime is a calendar date and clock time without a time zone, read
//   either as UTC or as the machine's local time, as each function states.
// All functions are callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zel {

/// A proleptic Gregorian date and clock time without a time zone.
struct TzelDateTime {
  int Year = 1;         ///< 1..9999
  int Month = 1;        ///< 1..12
  int Day = 1;          ///< 1..days in the month
  int Hour = 0;         ///< 0..23
  int Minute = 0;       ///< 0..59
  int Second = 0;       ///< 0..59
  int Millisecond = 0;  ///< 0..999

  friend bool operator==(const TzelDateTime&, const TzelDateTime&) = default;
};

/// The UTC calendar fields of an instant.
TzelDateTime DateTimeFromTimePoint(std::chrono::system_clock::time_point tp);

/// Whole seconds since 1970-01-01 00:00:00 UTC as decimal text, negative
/// before 1970 (rounded towards minus infinity; milliseconds are dropped).
/// With isUTC false the date-time is local time and is first converted to
/// UTC with the machine's time-zone rules. Throws EzelConvertError for a
/// field out of range.
std::string DateTimeToUnixText(const TzelDateTime& dateTime, bool isUTC);
/// The same for an instant.
std::string DateTimeToUnixText(std::chrono::system_clock::time_point tp);

/// Day number times 86 400 000 plus the milliseconds since midnight, where
/// 0001-01-01 is day 1; the fields are taken as they are (no time-zone
/// conversion). 1970-01-01 00:00:00.000 gives 62 135 683 200 000. Throws
/// EzelConvertError for a field out of range.
std::int64_t DateTimeToMilliseconds(const TzelDateTime& dateTime);

/// Milliseconds of the monotonic clock (std::chrono::steady_clock); only
/// differences between two values mean anything.
std::int64_t GetTicks();

/// newer minus older, in milliseconds.
inline std::int64_t TicksBetween(std::int64_t older, std::int64_t newer) { return newer - older; }

}  // namespace zel
