/*
 * One process-wide IzelClock: wall time comes from system_clock::now, ticks from GetTicks.
 */
#include "zel/base/zelClock.h"

#include "zel/base/zelTime.h"

namespace zel {

namespace {
class TzelSystemClock final : public IzelClock {
 public:
  TWallTime Now() const noexcept override { return std::chrono::system_clock::now(); }
  std::int64_t Ticks() const noexcept override { return GetTicks(); }
};
}  // namespace

IzelClock& zelSystemClock() noexcept {
  // Built once, on the first call; every caller gets this same instance.
  static TzelSystemClock clock;
  return clock;
}

}  // namespace zel
