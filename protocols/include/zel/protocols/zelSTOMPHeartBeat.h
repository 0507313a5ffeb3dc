// STOMP heart-beating: the negotiation of the two intervals and the monitor
// that decides, at a given time, whether to send an EOL or to give the broker
// up. Pure: the caller passes the time (a clock's Ticks(), milliseconds).
//
// CONNECT announces "cx,cy" (this side can send every cx ms, wants to
// receive every cy ms), CONNECTED answers "sx,sy". Then:
//   this side sends        every max(cx, sy) ms, none when cx or sy is 0;
//   the broker sends       every max(sx, cy) ms, none when sx or cy is 0.
// Any octet sent or received counts as a beat. A broker silent for twice
// its interval is taken as lost: the margin absorbs network and scheduling
// delay, as the broker's own check does on its side.
#pragma once

#include <cstdint>
#include <string_view>

namespace zel {

/// Milliseconds between two beats in each direction; 0: none.
struct TzelSTOMPHeartBeatPlan {
  std::int64_t SendEvery = 0;
  std::int64_t ExpectEvery = 0;

  friend bool operator==(const TzelSTOMPHeartBeatPlan&, const TzelSTOMPHeartBeatPlan&) = default;
};

/// The plan from this side's announcement (aOutgoing = cx, aIncoming = cy)
/// and the broker's heart-beat header ("sx,sy"; absent or ill-formed: 0,0).
TzelSTOMPHeartBeatPlan zelSTOMPNegotiateHeartBeat(std::int64_t aOutgoing, std::int64_t aIncoming,
                                                  std::string_view aServerHeartBeat) noexcept;

/// What is due at a given time.
enum TzelSTOMPBeat : std::uint8_t { sbNone, sbSend, sbLost };

/// Not thread-safe: its owner guards it.
class TzelSTOMPHeartBeatMonitor {
 public:
  /// A broker silent for more than this many intervals is lost.
  static constexpr std::int64_t kSilenceFactor = 2;

  void Start(const TzelSTOMPHeartBeatPlan& aPlan, std::int64_t aNow) noexcept {
    FPlan = aPlan;
    FLastSent = FLastReceived = aNow;
  }
  const TzelSTOMPHeartBeatPlan& Plan() const noexcept { return FPlan; }
  /// Something was sent / received at aNow.
  void Sent(std::int64_t aNow) noexcept { FLastSent = aNow; }
  void Received(std::int64_t aNow) noexcept { FLastReceived = aNow; }
  /// sbLost when the broker has been silent too long, else sbSend when this
  /// side's beat is due (the caller sends an EOL and calls Sent), else
  /// sbNone.
  TzelSTOMPBeat Check(std::int64_t aNow) const noexcept;
  /// How often to call Check: often enough to keep both deadlines to a
  /// quarter of the shorter interval; 0 when no heart-beat runs.
  std::int64_t CheckEvery() const noexcept;

 private:
  TzelSTOMPHeartBeatPlan FPlan;
  std::int64_t FLastSent = 0;
  std::int64_t FLastReceived = 0;
};

}  // namespace zel
