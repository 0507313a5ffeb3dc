// Tick counting and date-time stamps.

#include "zel/base/zelTime.h"

#include <ctime>

#include "zel/base/zelEncoding.h"

namespace zel {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
// Days from 0001-01-01 to 1970-01-01 (proleptic Gregorian).
constexpr std::int64_t kDaysTo1970 = 719'162;

// Range checks come first so that only sane values reach the calendar test, which then rejects a
// day past the end of its month: 2023-02-29 fails and 2024-02-29 passes.
void CheckDateTime(const TzelDateTime& dt) {
  bool ok = dt.Year >= 1 && dt.Year <= 9999 && dt.Month >= 1 && dt.Month <= 12 && dt.Hour >= 0 &&
            dt.Hour <= 23 && dt.Minute >= 0 && dt.Minute <= 59 && dt.Second >= 0 && dt.Second <= 59 &&
            dt.Millisecond >= 0 && dt.Millisecond <= 999;
  if (ok) {
    const std::chrono::year_month_day ymd{std::chrono::year{dt.Year}, std::chrono::month{unsigned(dt.Month)},
                                          std::chrono::day{unsigned(dt.Day)}};
    ok = dt.Day >= 1 && ymd.ok();
  }
  if (!ok) {
    throw EzelConvertError("Invalid date-time " + std::to_string(dt.Year) + "-" + std::to_string(dt.Month) +
                           "-" + std::to_string(dt.Day) + " " + std::to_string(dt.Hour) + ":" +
                           std::to_string(dt.Minute) + ":" + std::to_string(dt.Second) + "." +
                           std::to_string(dt.Millisecond));
  }
}

// Days since 1970-01-01 of a checked date.
std::int64_t DaysSinceEpoch(const TzelDateTime& dt) {
  // sys_days counts days from 1970-01-01, so 1970-01-02 gives 1 and any earlier date gives a
  // negative count.
  const std::chrono::sys_days d = std::chrono::year{dt.Year} / std::chrono::month{unsigned(dt.Month)} /
                                  std::chrono::day{unsigned(dt.Day)};
  return d.time_since_epoch().count();
}

// Milliseconds are left out, so 01:02:03 gives 3723.
std::int64_t SecondsOfDay(const TzelDateTime& dt) { return dt.Hour * 3600 + dt.Minute * 60 + dt.Second; }

}  // namespace

// Flooring rather than truncating keeps the time of day non-negative before 1970, so one
// millisecond before the epoch becomes 1969-12-31 23:59:59.999.
TzelDateTime DateTimeFromTimePoint(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(tp);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> t{ms - day};
  return TzelDateTime{int(ymd.year()),
                      int(unsigned(ymd.month())),
                      int(unsigned(ymd.day())),
                      int(t.hours().count()),
                      int(t.minutes().count()),
                      int(t.seconds().count()),
                      int(t.subseconds().count())};
}

std::string DateTimeToUnixText(const TzelDateTime& dateTime, bool isUTC) {
  CheckDateTime(dateTime);
  // UTC needs no time-zone rules: 1970-01-02 00:00:01 gives 1 * 86400 + 1 = 86401, and
  // milliseconds are dropped.
  if (isUTC) return std::to_string(DaysSinceEpoch(dateTime) * 86400 + SecondsOfDay(dateTime));
  // Local time: let the C library apply the time-zone rules, DST included
  // (tm_isdst = -1 lets it decide for an ambiguous hour).
  std::tm tm{};
  tm.tm_year = dateTime.Year - 1900;
  tm.tm_mon = dateTime.Month - 1;
  tm.tm_mday = dateTime.Day;
  tm.tm_hour = dateTime.Hour;
  tm.tm_min = dateTime.Minute;
  tm.tm_sec = dateTime.Second;
  tm.tm_isdst = -1;
  tm.tm_wday = -1;  // stays -1 only if mktime fails
  const std::time_t t = std::mktime(&tm);
  // mktime returns -1 both for an error and for 1969-12-31 23:59:59 UTC; it
  // normalises tm only on success.
  if (t == static_cast<std::time_t>(-1) && tm.tm_wday < 0) {
    throw EzelConvertError("Cannot convert the local date-time to UTC");
  }
  return std::to_string(static_cast<std::int64_t>(t));
}

std::string DateTimeToUnixText(std::chrono::system_clock::time_point tp) {
  // Flooring rounds times before 1970 down, so half a second before the epoch gives -1, not 0.
  return std::to_string(std::chrono::floor<std::chrono::seconds>(tp).time_since_epoch().count());
}

std::int64_t DateTimeToMilliseconds(const TzelDateTime& dateTime) {
  CheckDateTime(dateTime);
  // 0001-01-01 is day 1, so 1970-01-01 is day kDaysTo1970 + 1.
  const std::int64_t dayNumber = DaysSinceEpoch(dateTime) + kDaysTo1970 + 1;
  // The epoch itself gives 719163 * 86400000 = 62135683200000 ms, and each later field adds on top
  // of that.
  return dayNumber * kMsPerDay + SecondsOfDay(dateTime) * 1000 + dateTime.Millisecond;
}

// The steady clock never goes back, but its starting point is unspecified, so only differences
// between two calls carry meaning.
std::int64_t GetTicks() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace zel
