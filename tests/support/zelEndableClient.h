// A WebSocket client whose events a test can end on purpose: to check that
// an event does NOT come (a second disconnect, a late report) the test ends
// the client's events and then reads what it recorded, instead of waiting
// some time for an event that must not arrive.
#pragma once

#include "zel/core/zelMainThread.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {

class TzelEndableClient : public TzelWebSocketClient {
 public:
  using TzelWebSocketClient::TzelWebSocketClient;

  /// Runs what the client has posted to the main thread so far (when called
  /// there), then ends every thread that can raise one of its events (read
  /// threads, timers, the threads of Start and Stop) as its destructor does;
  /// a session still up is deactivated first. Nothing is delivered
  /// afterwards: what a recorder holds then is all this client ever
  /// delivered. The object stays readable (Active, Connection) but cannot
  /// connect again.
  void EndEvents() noexcept {
    GetMainThread().ProcessMessages();
    Shutdown();
    GetMainThread().ProcessMessages();
  }
};

}  // namespace zel
