/*
 * Negotiates STOMP heart-beat periods from our own values and the server's "x,y" header; the
 * monitor then tells the caller, given the current time, whether to send a beat or treat the peer
 * as lost.
 */
#include "zel/protocols/zelSTOMPHeartBeat.h"

#include <algorithm>
#include <charconv>

namespace zel {

namespace {

bool ParseInterval(std::string_view aText, std::int64_t& aValue) noexcept {
  // The header allows no blanks, but a broker padding them is read kindly.
  while (!aText.empty() && aText.front() == ' ') aText.remove_prefix(1);
  while (!aText.empty() && aText.back() == ' ') aText.remove_suffix(1);
  if (aText.empty()) return false;
  auto [end, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  // Trailing text and negative numbers both fail, so "10x" and "-5" are rejected.
  return ec == std::errc() && end == aText.data() + aText.size() && aValue >= 0;
}

std::int64_t Interval(std::int64_t aMine, std::int64_t aTheirs) noexcept {
  // Zero when either side declines; otherwise the slower rate wins, so 5000 and 10000 give 10000.
  return aMine <= 0 || aTheirs <= 0 ? 0 : std::max(aMine, aTheirs);
}

}  // namespace

TzelSTOMPHeartBeatPlan zelSTOMPNegotiateHeartBeat(std::int64_t aOutgoing, std::int64_t aIncoming,
                                                  std::string_view aServerHeartBeat) noexcept {
  std::int64_t sx = 0, sy = 0;
  const std::size_t comma = aServerHeartBeat.find(',');
  if (comma == std::string_view::npos || !ParseInterval(aServerHeartBeat.substr(0, comma), sx) ||
      !ParseInterval(aServerHeartBeat.substr(comma + 1), sy))
    sx = sy = 0;
  // The server's second number, how often it wants beats, pairs with our outgoing period, and its
  // first number pairs with what we expect; a malformed header disables both.
  return {Interval(aOutgoing, sy), Interval(sx, aIncoming)};
}

TzelSTOMPBeat TzelSTOMPHeartBeatMonitor::Check(std::int64_t aNow) const noexcept {
  if (FPlan.ExpectEvery > 0 && aNow - FLastReceived > kSilenceFactor * FPlan.ExpectEvery) return sbLost;
  if (FPlan.SendEvery > 0 && aNow - FLastSent >= FPlan.SendEvery) return sbSend;
  return sbNone;
}

std::int64_t TzelSTOMPHeartBeatMonitor::CheckEvery() const noexcept {
  std::int64_t shortest = 0;
  for (std::int64_t v : {FPlan.SendEvery, FPlan.ExpectEvery})
    if (v > 0) shortest = shortest == 0 ? v : std::min(shortest, v);
  // Polls at a quarter of the shorter active period, at least 1; 0 means neither beat is active.
  return shortest == 0 ? 0 : std::max<std::int64_t>(1, shortest / 4);
}

}  // namespace zel
