// Heartbeat, heartbeat time-out and watchdog of the client (see
// zelWSHeartBeat.h).
#include "zel/core/zelWSHeartBeat.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "zel/core/zelWebSocketClient.h"

namespace zel {

namespace {

// |a - b| in whole seconds, fractions dropped; a zero time point ("never")
// counts from the clock's epoch, so it is always far away.
long long SecondsBetween(std::chrono::system_clock::time_point aLeft,
                         std::chrono::system_clock::time_point aRight) {
  return std::llabs(std::chrono::duration_cast<std::chrono::seconds>(aLeft - aRight).count());
}

}  // namespace

bool zelHeartBeatExpired(IzelClock::TWallTime aOldestPending, IzelClock::TWallTime aNow,
                         long long aTimeoutSeconds) noexcept {
  if (aOldestPending == IzelClock::TWallTime{}) return false;
  return SecondsBetween(aNow, aOldestPending) >= aTimeoutSeconds;
}

std::string zelPingTimeText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  char text[80];
  std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms);
  return text;
}

// --- timers ---

void TzelWSClient::FreeHeartBeatTimers(bool aWait) { FKeepAlive.FreeSessionTimers(aWait); }

void TzelWSClient::FreeTimers() noexcept { FKeepAlive.FreeAll(); }

void TzelWSClient::OnTimerException(std::exception_ptr aException) {
  ReportException(Connection(), ExceptionText(aException), aException);
}

// --- heartbeat ---

void TzelWSClient::StartHeartBeat() {
  if (Destroying() || !HeartBeat.Enabled) return;
  FKeepAlive.Start(TzelWSKeepAlive::ktHeartBeat, HeartBeat.Interval * 1000, NotifyEvents(), *Clock);
}

void TzelWSClient::StopHeartBeat() { FKeepAlive.Stop(TzelWSKeepAlive::ktHeartBeat); }

void TzelWSClient::StartHeartBeatTimeout() {
  if (Destroying() || HeartBeat.Timeout < 1) return;
  FKeepAlive.Start(TzelWSKeepAlive::ktHeartBeatTimeout, HeartBeat.Timeout * 1000, NotifyEvents(), *Clock);
}

void TzelWSClient::StopHeartBeatTimeout() { FKeepAlive.Stop(TzelWSKeepAlive::ktHeartBeatTimeout); }

bool TzelWSClient::ProtocolHeartBeat(const TzelWSConnection& aConnection) {
  const std::string protocol = NegotiatedProtocol(aConnection);
  if (!protocol.empty()) {
    bool sent = false;
    for (TzelWSProtocol* p : MatchingProtocols(protocol)) sent = p->ProtocolHeartBeat() || sent;
    return sent;
  }
  return APIKeepAlive();
}

void TzelWSClient::OnHeartBeatTimer() {
  if (Destroying()) return;
  const auto conn = Connection();
  if (!conn || conn->Disconnected()) return;
  try {
    bool handled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(*this, conn.get(), handled);
    if (handled) return;
    if (!ProtocolHeartBeat(*conn)) conn->Ping(zelPingTimeText());
    StartHeartBeatTimeout();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    ReportException(conn, ExceptionText(error), error);
  }
}

void TzelWSClient::OnHeartBeatTimeoutTimer() {
  if (Destroying()) return;
  const auto conn = Connection();
  if (!conn) return;
  const long long timeout = HeartBeat.Timeout;
  // The silence is measured from the oldest ping still waiting for its
  // pong. Comparing the latest ping with the latest pong instead would time
  // out a healthy session whenever a check falls between a ping and its
  // answer, which happens on every check when Timeout equals Interval.
  const auto oldest = conn->OldestPendingPing();
  if (oldest == std::chrono::system_clock::time_point{}) {
    // Every ping was answered.
    conn->ResetFirstPing();
    return;
  }
  if (!zelHeartBeatExpired(oldest, Clock->Now(), timeout)) return;
  StopHeartBeatTimeout();
  // No close frame: a peer that stopped answering pings is not expected to
  // answer a close frame either.
  ReportException(conn, "HeartBeat Timeout exceeded.", nullptr);
}

// --- watchdog ---

void TzelWSClient::StartWatchDog() {
  if (Destroying() || !WatchDog.Enabled) return;
  FKeepAlive.Start(TzelWSKeepAlive::ktWatchDog, WatchDog.Interval * 1000, NotifyEvents(), *Clock);
}

void TzelWSClient::StopWatchDog() { FKeepAlive.Stop(TzelWSKeepAlive::ktWatchDog); }

void TzelWSClient::OnWatchDogTimer() {
  if (Destroying()) return;
  // Active := false came after this firing was scheduled: the user stopped
  // reconnecting.
  if (!FKeepAlive.WatchDogEnabled) {
    StopWatchDog();
    return;
  }
  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(*this, handled);
  if (!handled) {
    if (NotifyEvents() == neNoSync || FThreadStart) {
      if (!Connection()) {
        FKeepAlive.WatchDogActivation = true;
        Start();
      }
    } else if (!Active()) {
      RunNotified([this] {
        if (!FKeepAlive.WatchDogEnabled || Active()) return;
        FKeepAlive.WatchDogActivation = true;
        // SetActive reports its own failures; this catches anything else.
        try {
          SetActive(true);
        } catch (...) {
          const std::exception_ptr error = std::current_exception();
          ReportException(Connection(), ExceptionText(error), error);
        }
      });
    }
  }
  // Every firing counts, also a handled one; only a successful connect
  // resets the count.
  if (FKeepAlive.CountWatchDogAttempt(WatchDog.Attempts)) StopWatchDog();
}

}  // namespace zel
