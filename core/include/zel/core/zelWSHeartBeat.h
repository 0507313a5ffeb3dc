// Heartbeat and watchdog of the WebSocket client.
//
// Heartbeat (HeartBeat.Enabled). After each TCP connect the client starts a
// "HeartBeat" timer of HeartBeat.Interval seconds. Each firing, while the
// session is up: OnBeforeHeartBeat may take over (Handled: nothing else
// happens); otherwise an attached subprotocol component (for the negotiated
// subprotocol) or, without a subprotocol, the API component may send its
// own keep-alive; else the client pings with the local time as 17 digits,
// "yyyymmddhhnnsszzz" (queued when QueueOptions.Ping has a level). Then,
// with HeartBeat.Timeout >= 1, the "HeartBeatTimeout" timer checks every
// Timeout seconds: a check that finds a ping unanswered for Timeout seconds
// or more (whole seconds, counted from the oldest ping still waiting for its
// pong) raises OnException "HeartBeat Timeout exceeded." and drops the
// session without a close frame; OnDisconnect follows. Both timers stop on every disconnect and
// deactivation and are made afresh by the next activation.
//
// Watchdog (WatchDog.Enabled). After a disconnect the user did not ask for,
// or a failed activation, the "WatchDog" timer tries to connect every
// WatchDog.Interval seconds: OnBeforeWatchDog may take over (Handled);
// otherwise the client activates again (with Start when it was ever used or
// with NotifyEvents neNoSync, else on the main thread). Every firing counts
// as an attempt; after WatchDog.Attempts of them (0: no limit) the watchdog
// stops. A successful connect stops it and resets the count. Active := false
// stops a running watchdog, and a reconnect the watchdog started that fails
// does not start a second one.
//
// Threads: the timers deliver by the client's NotifyEvents (see
// zelWSTimer.h), so the handlers and OnBeforeHeartBeat / OnBeforeWatchDog
// run on the main thread with neAsynchronous and neSynchronous and on the
// timer threads with neNoSync.
#pragma once

#include <string>

#include "zel/base/zelClock.h"

namespace zel {

/// The heartbeat time-out's decision: a ping still waiting for its pong
/// (aOldestPending; a zero time point when none waits) has been unanswered
/// for aTimeoutSeconds whole seconds or more at aNow.
bool zelHeartBeatExpired(IzelClock::TWallTime aOldestPending, IzelClock::TWallTime aNow,
                         long long aTimeoutSeconds) noexcept;

/// The heartbeat's ping text: the local time as "yyyymmddhhnnsszzz".
std::string zelPingTimeText();

}  // namespace zel
