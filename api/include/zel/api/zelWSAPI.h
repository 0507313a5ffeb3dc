// The base of the service API components (Kraken, SignalR Core, Socket.IO,
// Pusher...): components that ride on one WebSocket client and turn a
// service's messages into typed events and request methods.
//
// An API component owns no connection. Attached to a client (SetClient, or
// the client's RegisterAPI), it receives every notification of the client's
// sessions that have no subprotocol, instead of the client's own events:
//
//   notification   RawMessages false                RawMessages true
//   connect        component's NotifyConnect;       the client's own event
//   disconnect     the client raises nothing        (the component does
//                                                   nothing)
//   text           component's NotifyMessage        DoRawMessage(text), then
//                                                   the client's OnMessage
//   binary, fragment, error, exception
//                  component's Notify...            the client's own only
//
// The component's notifications then run by its own NotifyEvents (copied
// from the client when it is attached) to its Fire... operations; a
// service component overrides those (FireMessage parses the text).
//
// Attaching takes the component's GetURL, when not empty, as the client's
// URL at that moment (Host, Port, TLS, Options.Parameters); later changes of
// the component's settings reach the client when it is attached again.
// DoBeforeConnect runs once per activation of the client from the inactive
// state; DoKeepAlive on each heartbeat tick.
//
// Lifetime: neither side owns the other. A component destroyed while
// attached detaches itself (its client no longer refers to it once the
// destructor returns; notifications already inside it are waited for); a
// client destroyed first detaches its component (Client() becomes null).
// Deleting a component from one of its own event handlers is not supported
// (the wait for notifications inside it would wait for that handler). A
// service component whose Fire... overrides use members of its own should
// call SetClient(nullptr) first in its destructor, so those members are
// not torn down while a notification may still run.
//
// Threads: attach, detach and change settings on the thread that sets up
// the client, while it is inactive. The component keeps no lock of its own;
// its events run where its NotifyEvents says.
#pragma once

#include <string>
#include <string_view>

#include "zel/core/zelWSComponent.h"

namespace zel {

/// The API component base: adds RawMessages and DoRawMessage to the
/// event-holding component base.
class TzelWSAPI : public TzelWSAPIHooks {
 public:
  TzelWSAPI() = default;
  ~TzelWSAPI() override;

  /// Each received text while RawMessages is on, before the client's
  /// OnMessage. Does nothing here.
  void DoRawMessage(std::string_view aText) override { (void)aText; }
};

/// An API component that rides on one client.
class TzelWSAPI_client : public TzelWSAPI, public TzelWSAPIClientHooks {
 public:
  TzelWSAPI_client() = default;
  /// Detaches from the client first.
  ~TzelWSAPI_client() override;

  /// The attached client (not owned), or nullptr.
  using TzelWSAPIClientHooks::Client;
  /// Attaches to aClient (its RegisterAPI) or, with nullptr, detaches from
  /// the current one (its UnRegisterAPI). Moving to another client detaches
  /// from the old one first. Setting the same client again does nothing.
  void SetClient(TzelWSComponent_Client* aClient) override;

  /// Called when the client is activated from the inactive state, before
  /// it connects. Does nothing here.
  void DoBeforeConnect() override {}
  /// The endpoint the component wants the client to use; empty here.
  std::string GetURL() const override { return {}; }
  /// Heartbeat hook: true when the component sent its own keep-alive.
  /// False here (the client pings).
  bool DoKeepAlive() override { return false; }

  TzelWSAPIClientHooks* ClientHooks() noexcept override { return this; }

  /// Connect and disconnect bookkeeping on behalf of the client (which
  /// raises nothing for this session): on connect the watchdog stops and
  /// its attempt counter is reset; on disconnect the heartbeat stops and
  /// the watchdog starts when it is enabled and has attempts left. Then the
  /// base delivery to FireConnect / FireDisconnect. With RawMessages on, or
  /// detached, nothing happens (the client raises its own events).
  void NotifyConnect(const TzelWSConnectionPtr& aConnection) override;
  void NotifyDisconnect(const TzelWSConnectionPtr& aConnection) override;
};

}  // namespace zel
