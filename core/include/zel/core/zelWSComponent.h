// Event delivery and routing of the WebSocket components.
//
// A connection reports connect, disconnect, text, binary, fragment, error
// and exception. The component turns each report into a user event on the
// thread the application chose (NotifyEvents), after letting an attached API
// component or the registered subprotocol components take it:
//
//   read thread / timer / activating thread
//     Notify...(connection, payload)          routing (TzelWSComponent)
//       -> matching subprotocol components, or the API component, or:
//     delivery (TzelWSComponent_Base), by NotifyEvents:
//       neNoSync        Fire... at once, on the reporting thread
//       neAsynchronous  record appended to the event's list, drain posted to
//                       the main thread; the reporter does not wait
//       neSynchronous   record appended, drain run on the main thread while
//                       the reporter waits (the handler's exception comes
//                       back to the reporter)
//
// THE DRAIN HOLDS THE LIST LOCK WHILE THE USER'S HANDLER RUNS. Each event
// kind has one list of notify records with its own lock. A drain (always on
// the main thread) takes that lock, then delivers and removes records one by
// one until the list is empty, and only then unlocks. This is deliberate:
// one drain empties the list, so the drains posted for later records find
// it empty and the records of one kind reach the handler in arrival order,
// whatever the event loop does with the posted calls. The consequences, all
// tested:
// - a producer that appends to a list while a handler of that list runs
//   waits until the handler returns (the read thread stalls meanwhile);
// - a handler that re-enters on the main thread (pumps the event loop, or
//   causes another record of the same kind) does not deadlock: the lock is
//   recursive and the list's guard flag makes the nested drain return at
//   once; the running drain delivers the new record after the handler;
// - a handler that deactivates the client must not wait for the read thread
//   (it may be the producer waiting for this lock); the client checks that
//   (FReadingThread) and does not wait in that case.
// No other lock is held while a user handler runs, and no lock that a
// user-callable method takes is held by a producer while it waits.
//
// Every report that carries a connection ends that session (ReportError,
// ReportException drop it). A connection is released after its disconnect
// event; with neNoSync the last one stays parked until the next one is
// released or the component is destroyed, so a handler may keep using it.
//
// Threads: settings and event handlers are assigned while the component is
// inactive; Notify... and Report... are called from any thread; drains run
// on the main thread (see zelMainThread.h).
#pragma once

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zel/core/zelWSConnection.h"
#include "zel/core/zelWSTypes.h"
#include "zel/transport/zelThreads.h"

namespace zel {

/// One pending delivery: the connection it belongs to and a copy of what
/// the event carries.
struct TzelWSNotifyObject {
  TzelWSConnectionPtr FConnection;  // keeps the connection alive until delivered
  std::string FText;                // text message, error text, exception message
  std::string FText1;               // fragment: "1" while more frames follow, else "0"
  int FInt = 0;                     // disconnect: close code; fragment: opcode
  TBytes FData;                     // binary message or fragment bytes
  std::exception_ptr FRawException;
};

/// A locked list of notify records that owns them.
using TzelWSObjectList = TzelThreadList<std::unique_ptr<TzelWSNotifyObject>>;

class TzelWSComponent_Client;

/// The event-holding base of every WebSocket component: the client, API
/// components and subprotocol components.
class TzelWSComponent_Base {
 public:
  TzelWSComponent_Base();
  virtual ~TzelWSComponent_Base();
  TzelWSComponent_Base(const TzelWSComponent_Base&) = delete;
  TzelWSComponent_Base& operator=(const TzelWSComponent_Base&) = delete;

  /// The library version, "4.4.8".
  static std::string Version() { return ZEL_VERSION; }

  // --- User events (assign while inactive). The connection pointer is
  // valid during the call (with neNoSync, OnDisconnect's connection stays
  // valid until the next session's disconnect). Data views are valid during
  // the call only: copy what you keep. ---
  std::function<void(TzelWSConnection*)> OnConnect;
  /// Connection and the close code the server sent (0 when none).
  std::function<void(TzelWSConnection*, int)> OnDisconnect;
  std::function<void(TzelWSConnection*, std::string_view)> OnMessage;
  std::function<void(TzelWSConnection*, TzelBytesView)> OnBinary;
  /// Data, the message's opcode (opText / opBinary), Continuation (more
  /// frames follow).
  std::function<void(TzelWSConnection*, TzelBytesView, TOpcode, bool)> OnFragmented;
  /// Connection (nullptr when none) and the error text.
  std::function<void(TzelWSConnection*, const std::string&)> OnError;
  /// Connection (nullptr when none) and the exception.
  std::function<void(TzelWSConnection*, const std::exception&)> OnException;

  /// Thread of the user events; default neAsynchronous.
  TwsNotifyEvent NotifyEvents() const noexcept { return FNotifyEvents.load(std::memory_order_acquire); }
  virtual void SetNotifyEvents(TwsNotifyEvent aValue);

  /// Hold mode: while true, text, binary and fragment events are held
  /// instead of raised (each held record keeps its connection alive).
  /// Setting it back to false raises every held text message, then every
  /// held binary message, on the calling thread, and drops the held
  /// fragments. No lock is held while those handlers run. An exception of a
  /// handler passes to the caller: that record is dropped, the rest stay
  /// held. Ignored while a flush is running.
  bool QueueMessages() const noexcept { return FQueueMessages.load(std::memory_order_acquire); }
  virtual void SetQueueMessages(bool aValue);
  /// Drops (frees) every held record, fragments included, releasing the
  /// connections they keep alive; a running flush raises nothing more. The
  /// component's destruction does the same.
  virtual void QueueClear();

  /// The component is being destroyed: every notification, handler and
  /// report is skipped.
  bool Destroying() const noexcept { return FDestroying.load(std::memory_order_acquire); }

  /// The component lock (serialises Start/Stop bodies) and six indexed
  /// locks for the layers above. They never throw.
  void EnterCS() noexcept { FCS.Acquire(); }
  void LeaveCS() noexcept { FCS.Release(); }
  bool TryEnterCS() noexcept { return FCS.TryAcquire(); }
  void EnterCS(std::size_t aIndex) { FCSArray.at(aIndex).Acquire(); }
  void LeaveCS(std::size_t aIndex) { FCSArray.at(aIndex).Release(); }
  bool AssignedCS() const noexcept { return true; }

  // --- Notifications (any thread): route and deliver. ---
  virtual void NotifyConnect(const TzelWSConnectionPtr& aConnection);
  virtual void NotifyDisconnect(const TzelWSConnectionPtr& aConnection);
  virtual void NotifyMessage(const TzelWSConnectionPtr& aConnection, std::string_view aText);
  virtual void NotifyBinary(const TzelWSConnectionPtr& aConnection, TzelBytesView aData);
  virtual void NotifyFragmented(const TzelWSConnectionPtr& aConnection, TzelBytesView aData, TOpcode aOpCode,
                                bool aContinuation);
  virtual void NotifyError(const TzelWSConnectionPtr& aConnection, std::string_view aText);
  virtual void NotifyException(const TzelWSConnectionPtr& aConnection, std::string_view aText,
                               std::exception_ptr aException);

  /// Reports an error: with a connection, OnError (when anyone receives it)
  /// and the connection is dropped; without one, OnError with nullptr on
  /// the thread NotifyEvents names. Never throws.
  void ReportError(const TzelWSConnectionPtr& aConnection, const std::string& aText) noexcept;
  /// The same for an exception (aException may be null: one carrying aText
  /// is made for the call).
  virtual void ReportException(const TzelWSConnectionPtr& aConnection, const std::string& aText,
                               std::exception_ptr aException) noexcept;

 protected:
  // --- Raising the user events (the drains and neNoSync call these). ---
  virtual void FireConnect(TzelWSConnection* aConnection);
  virtual void FireDisconnect(TzelWSConnection* aConnection, int aCode);
  virtual void FireMessage(TzelWSConnection* aConnection, std::string_view aText);
  virtual void FireBinary(TzelWSConnection* aConnection, TzelBytesView aData);
  virtual void FireFragmented(TzelWSConnection* aConnection, TzelBytesView aData, TOpcode aOpCode,
                              bool aContinuation);
  virtual void FireError(TzelWSConnection* aConnection, const std::string& aText);
  virtual void FireException(TzelWSConnection* aConnection, const std::string& aText,
                             std::exception_ptr aException);

  /// Releases a connection after its disconnect event: marks it freed (it
  /// is destroyed when the last record or handler lets go of it).
  virtual void ReleaseConnection(const TzelWSConnectionPtr& aConnection);

  /// Whether anyone receives errors / exceptions (ReportError only notifies
  /// then; it always drops the connection).
  virtual bool HasErrorReceiver() const { return static_cast<bool>(OnError); }
  virtual bool HasExceptionReceiver() const { return static_cast<bool>(OnException); }

  /// Marks the component as being destroyed and cancels posted drains. Call
  /// first in the most derived destructor.
  void BeginDestroy() noexcept;

  /// Runs aCall where NotifyEvents says (connection-less reports).
  void RunNotified(std::function<void()> aCall);

 private:
  using TFire = void (TzelWSComponent_Base::*)(TzelWSNotifyObject&);

  void Deliver(TzelWSObjectList& aList, std::unique_ptr<TzelWSNotifyObject> aRecord, bool& aGuard,
               TFire aFire);
  void Drain(TzelWSObjectList& aList, bool& aGuard, TFire aFire);
  void FireRecordConnect(TzelWSNotifyObject& aRecord);
  void FireRecordDisconnect(TzelWSNotifyObject& aRecord);
  void FireRecordMessage(TzelWSNotifyObject& aRecord);
  void FireRecordBinary(TzelWSNotifyObject& aRecord);
  void FireRecordFragmented(TzelWSNotifyObject& aRecord);
  void FireRecordError(TzelWSNotifyObject& aRecord);
  void FireRecordException(TzelWSNotifyObject& aRecord);
  bool Skip(const TzelWSConnectionPtr& aConnection) const noexcept;
  // Puts records a failed flush did not raise back in front of aList.
  static void KeepHeld(TzelWSObjectList& aList, TzelWSObjectList::TList& aRecords);
  void ClearHeld() noexcept;

  std::atomic<TwsNotifyEvent> FNotifyEvents{neAsynchronous};
  std::atomic<bool> FDestroying{false};
  // False once the component is being destroyed; posted drains hold it and
  // do nothing then. Set in the constructor, never reassigned.
  std::shared_ptr<std::atomic<bool>> FAlive;

  TzelCriticalSection FCS;
  std::array<TzelCriticalSection, 6> FCSArray;

  // One list per event kind; each guard is used under its list's lock.
  TzelWSObjectList FNotifyConnect, FNotifyDisconnect, FNotifyMessage, FNotifyBinary, FNotifyFragmented,
      FNotifyError, FNotifyException;
  bool FAsyncConnect = false, FAsyncDisconnect = false, FAsyncMessage = false, FAsyncBinary = false,
       FAsyncFragmented = false, FAsyncError = false, FAsyncException = false;

  // Hold mode.
  std::atomic<bool> FQueueMessages{false};
  std::atomic<bool> FQueueProcessing{false};
  std::atomic<unsigned> FQueueClears{0};  // counts QueueClear calls, for a running flush
  TzelWSObjectList FQueueMessage, FQueueBinary, FQueueFragmented;
};

class TzelWSAPIClientHooks;

/// What the client's routing needs of an attached API component. Abstract:
/// a service component derives from the API layer's TzelWSAPI
/// (zel/api/zelWSAPI.h), which derives from this.
class TzelWSAPIHooks : public TzelWSComponent_Base {
 public:
  /// True: the API stays out of the way and the client raises its own
  /// events as if no API were attached (the API only sees DoRawMessage).
  std::atomic<bool> RawMessages{false};
  /// Each received text while RawMessages is on, before the client's
  /// OnMessage; runs on the delivering thread (the read thread).
  virtual void DoRawMessage(std::string_view aText) = 0;
  /// The class name used in registration errors ("TzelWSAPI").
  virtual std::string ClassName() const;
  /// The attachment side of a component that rides on a client; null for
  /// a kind of component that a client does not accept.
  virtual TzelWSAPIClientHooks* ClientHooks() noexcept { return nullptr; }

 protected:
  TzelWSAPIHooks() = default;
};

/// The attachment side of an API component (the API layer's
/// TzelWSAPI_client implements it): the client it is attached to and the
/// calls the client makes while it is attached.
class TzelWSAPIClientHooks {
 public:
  /// The attached client; nullptr when detached.
  TzelWSComponent_Client* Client() const noexcept { return FClient.load(std::memory_order_acquire); }
  /// Attaches to aClient (registers with it) or detaches (nullptr).
  virtual void SetClient(TzelWSComponent_Client* aClient) = 0;
  /// Called once per activation of the client from the inactive state,
  /// before it starts connecting, on the activating thread.
  virtual void DoBeforeConnect() = 0;
  /// The endpoint the component wants the client to use (taken when it is
  /// attached); empty: none.
  virtual std::string GetURL() const = 0;
  /// Heartbeat hook: true when the component sent its own keep-alive (the
  /// client then sends no ping).
  virtual bool DoKeepAlive() = 0;

 protected:
  TzelWSAPIClientHooks() = default;
  virtual ~TzelWSAPIClientHooks() = default;

 private:
  friend class TzelWSComponent_Client;
  std::atomic<TzelWSComponent_Client*> FClient{nullptr};
};

/// A subprotocol component (MQTT, STOMP...): receives every event of a
/// connection whose negotiated subprotocol matches its name.
class TzelWSProtocol : public TzelWSComponent_Base {
 public:
  ~TzelWSProtocol() override;
  /// The subprotocol name(s) the component speaks, comma-separated; an
  /// item may carry a prefix before the name the server answers with.
  virtual std::string ProtocolName() const = 0;
  TzelWSComponent_Client* Client() const noexcept { return FClient.load(std::memory_order_acquire); }
  virtual void SetClient(TzelWSComponent_Client* aClient);
  /// Heartbeat hook: true when the component sent its own keep-alive.
  virtual bool ProtocolHeartBeat() { return false; }

 private:
  friend class TzelWSComponent_Client;
  std::atomic<TzelWSComponent_Client*> FClient{nullptr};
};

/// A subprotocol component known only by its name: it receives the events
/// of a session that agreed on that subprotocol, through the handlers set
/// on it, without any behaviour of its own.
class TzelWSNamedProtocol : public TzelWSProtocol {
 public:
  explicit TzelWSNamedProtocol(std::string aName) : FName(std::move(aName)) {}
  std::string ProtocolName() const override { return FName; }

 private:
  std::string FName;
};

/// Adds routing to the API and subprotocol components, and the handshake
/// event.
class TzelWSComponent : public TzelWSComponent_Base {
 public:
  /// The request lines before they are sent (request line first); the
  /// handler may add, change or remove lines. A line holding CR or LF is
  /// refused before anything is sent. Runs on the activating thread with
  /// neNoSync, else on the main thread while the activating thread waits.
  std::function<void(TzelWSConnection*, std::vector<std::string>&)> OnHandshake;

  void NotifyConnect(const TzelWSConnectionPtr& aConnection) override;
  void NotifyDisconnect(const TzelWSConnectionPtr& aConnection) override;
  void NotifyMessage(const TzelWSConnectionPtr& aConnection, std::string_view aText) override;
  void NotifyBinary(const TzelWSConnectionPtr& aConnection, TzelBytesView aData) override;
  void NotifyFragmented(const TzelWSConnectionPtr& aConnection, TzelBytesView aData, TOpcode aOpCode,
                        bool aContinuation) override;
  void NotifyError(const TzelWSConnectionPtr& aConnection, std::string_view aText) override;
  void NotifyException(const TzelWSConnectionPtr& aConnection, std::string_view aText,
                       std::exception_ptr aException) override;
  /// Offers the request lines to OnHandshake (synchronously, see there).
  virtual void NotifyHandshake(TzelWSConnection& aConnection, std::vector<std::string>& aHeaders);

  /// The attached API component (nullptr when none).
  TzelWSAPIHooks* API() const noexcept { return FAPI.load(std::memory_order_acquire); }

 protected:
  virtual void FireHandshake(TzelWSConnection* aConnection, std::vector<std::string>& aHeaders);
  /// Whether subprotocol component aProtocol speaks aNegotiated: an item of
  /// its comma-separated name list equals it, or ends with it after a
  /// prefix; letter case is ignored.
  virtual bool ProtocolMatches(const TzelWSProtocol& aProtocol, std::string_view aNegotiated) const;
  bool HasErrorReceiver() const override;
  bool HasExceptionReceiver() const override;
  /// The subprotocol the server chose (empty before the handshake is done).
  static std::string NegotiatedProtocol(const TzelWSConnection& aConnection);
  /// The registered subprotocol components whose name matches.
  std::vector<TzelWSProtocol*> MatchingProtocols(std::string_view aNegotiated) const;

  /// Calls into the attached API component in progress (see TAPICall).
  class TAPICall;
  std::atomic<TzelWSAPIHooks*> FAPI{nullptr};
  std::atomic<int> FAPICalls{0};
  mutable TzelThreadList<TzelWSProtocol*> FProtocolObjectList;
};

/// Adds connection parking and the registration of API and subprotocol
/// components.
class TzelWSComponent_Client : public TzelWSComponent {
 public:
  TzelWSComponent_Client();
  ~TzelWSComponent_Client() override;

  void SetNotifyEvents(TwsNotifyEvent aValue) override;

  /// Attaches an API component, replacing the one attached before (which
  /// is not told). Only components that ride on a client are accepted;
  /// anything else throws EzelException "Error API: <class> not supported."
  /// and changes nothing. A component attached to another client is
  /// detached from it first. Copies NotifyEvents to it and applies its
  /// GetURL, when not empty, through SetURL (the endpoint is taken now, not
  /// at connect time).
  virtual void RegisterAPI(TzelWSAPIHooks* aObject);
  /// Detaches aObject (the same class test and error). When it is the
  /// attached component, waits until no notification is inside it any more
  /// (pumping the main thread), unless called from inside such a call.
  virtual void UnRegisterAPI(TzelWSAPIHooks* aObject);
  /// Attaches a subprotocol component (its name is offered in the next
  /// handshakes) and copies NotifyEvents to it.
  virtual void RegisterProtocol(TzelWSProtocol* aObject);
  virtual void UnRegisterProtocol(TzelWSProtocol* aObject);
  /// Detaches every registered subprotocol component matching aName.
  virtual void UnRegisterProtocol(std::string_view aName);

  /// The comma-separated names of the registered subprotocol components.
  std::string ProtocolNames() const;

  /// Applies a URL (the client parses it). Does nothing here.
  virtual void SetURL(const std::string& aURL) { (void)aURL; }

  /// The connection parked after the last disconnect (neNoSync only).
  TzelWSConnectionPtr DelayedFreeConnection() const;

  /// The bookkeeping the client's own connect / disconnect events do
  /// (watchdog attempts, heartbeat and watchdog timers), for sessions whose
  /// events an attached API component takes instead: the API layer's
  /// TzelWSAPI_client calls them from its NotifyConnect / NotifyDisconnect.
  /// Nothing here; the client overrides them.
  virtual void DoAPIConnectBookkeeping() {}
  virtual void DoAPIDisconnectBookkeeping() {}

  /// Heartbeat hook: asks the attached API component (one that rides on
  /// this client) for its own keep-alive; true when it sent one. The
  /// heartbeat then sends no ping.
  bool APIKeepAlive();
  /// Runs the attached API component's DoBeforeConnect (activation from the
  /// inactive state). Its exception passes to the caller.
  void APIBeforeConnect();

 protected:
  void ReleaseConnection(const TzelWSConnectionPtr& aConnection) override;
  /// Detaches API and subprotocol components (destructor of the client).
  void DetachComponents() noexcept;

 private:
  std::atomic<bool> FFreeConnectionOnDestroy{false};
  mutable std::mutex FParkLock;
  TzelWSConnectionPtr FDelayedFreeConnection;  // guarded by FParkLock
};

}  // namespace zel
