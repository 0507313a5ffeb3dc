#include "zel/core/zelWSComponent.h"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <iterator>
#include <typeinfo>
#include <utility>

#include "zel/base/zelStrings.h"
#include "zel/core/zelMainThread.h"

namespace zel {

namespace {

// Raises aHandler with the exception held in aException, or with one made
// from aText when there is none (or it is not a std::exception).
void CallWithException(const std::function<void(TzelWSConnection*, const std::exception&)>& aHandler,
                       TzelWSConnection* aConnection, const std::string& aText,
                       std::exception_ptr aException) {
  if (aException) {
    try {
      std::rethrow_exception(aException);
    } catch (const std::exception& e) {
      aHandler(aConnection, e);
      return;
    } catch (...) {
      // Not a std::exception: fall through to one carrying the text.
    }
  }
  const EzelException made(aText);
  aHandler(aConnection, made);
}

}  // namespace

// ---------------------------------------------------------------------------
// TzelWSComponent_Base

TzelWSComponent_Base::TzelWSComponent_Base() : FAlive(std::make_shared<std::atomic<bool>>(true)) {
  // Records are distinct objects: skip the duplicate scan of every Add.
  for (TzelWSObjectList* list :
       {&FNotifyConnect, &FNotifyDisconnect, &FNotifyMessage, &FNotifyBinary, &FNotifyFragmented,
        &FNotifyError, &FNotifyException, &FQueueMessage, &FQueueBinary, &FQueueFragmented})
    list->SetDuplicates(dupAccept);
}

TzelWSComponent_Base::~TzelWSComponent_Base() { BeginDestroy(); }

void TzelWSComponent_Base::BeginDestroy() noexcept {
  FDestroying.store(true, std::memory_order_release);
  // A flag, not a reset of the pointer: a read thread may be posting a
  // drain right now and copies the pointer.
  FAlive->store(false, std::memory_order_release);
  // Held records keep their connections alive: let them go now, before the
  // derived parts that own the connections are torn down.
  ClearHeld();
}

void TzelWSComponent_Base::SetNotifyEvents(TwsNotifyEvent aValue) {
  FNotifyEvents.store(aValue, std::memory_order_release);
}

bool TzelWSComponent_Base::Skip(const TzelWSConnectionPtr& aConnection) const noexcept {
  return Destroying() || !aConnection || aConnection->IsInternal();
}

void TzelWSComponent_Base::Deliver(TzelWSObjectList& aList, std::unique_ptr<TzelWSNotifyObject> aRecord,
                                   bool& aGuard, TFire aFire) {
  // Waits here while a drain of this list runs a handler (see the header).
  aList.Add(std::move(aRecord));
  if (NotifyEvents() == neSynchronous) {
    GetMainThread().RunAndWait([this, &aList, &aGuard, aFire] { Drain(aList, aGuard, aFire); });
    return;
  }
  GetMainThread().Post([this, alive = FAlive, &aList, &aGuard, aFire] {
    if (alive->load(std::memory_order_acquire)) Drain(aList, aGuard, aFire);
  });
}

void TzelWSComponent_Base::Drain(TzelWSObjectList& aList, bool& aGuard, TFire aFire) {
  auto locked = aList.Lock();
  // A drain of this list is already running further up this thread's stack
  // (a handler pumped the main thread): it delivers what is queued.
  if (aGuard) return;
  // The guard flag is cleared before the lock is released, whether the
  // handler returns or throws.
  struct TRunning {
    bool& Flag;
    ~TRunning() { Flag = false; }
  };
  aGuard = true;
  TRunning running{aGuard};
  while (!locked->empty() && !Destroying()) {
    // The record is taken out of the list before its handler runs, so a
    // failing record is not delivered again by the next drain.
    std::unique_ptr<TzelWSNotifyObject> record = std::move(locked->front());
    locked->pop_front();
    (this->*aFire)(*record);
  }
}

void TzelWSComponent_Base::FireRecordConnect(TzelWSNotifyObject& aRecord) {
  FireConnect(aRecord.FConnection.get());
}
void TzelWSComponent_Base::FireRecordDisconnect(TzelWSNotifyObject& aRecord) {
  struct TRelease {
    TzelWSComponent_Base& Self;
    TzelWSNotifyObject& Record;
    ~TRelease() {
      if (!Record.FConnection->Freed()) Self.ReleaseConnection(Record.FConnection);
    }
  } release{*this, aRecord};
  FireDisconnect(aRecord.FConnection.get(), aRecord.FInt);
}
void TzelWSComponent_Base::FireRecordMessage(TzelWSNotifyObject& aRecord) {
  FireMessage(aRecord.FConnection.get(), aRecord.FText);
}
void TzelWSComponent_Base::FireRecordBinary(TzelWSNotifyObject& aRecord) {
  FireBinary(aRecord.FConnection.get(), aRecord.FData);
}
void TzelWSComponent_Base::FireRecordFragmented(TzelWSNotifyObject& aRecord) {
  FireFragmented(aRecord.FConnection.get(), aRecord.FData, static_cast<TOpcode>(aRecord.FInt),
                 aRecord.FText1 == "1");
}
void TzelWSComponent_Base::FireRecordError(TzelWSNotifyObject& aRecord) {
  FireError(aRecord.FConnection.get(), aRecord.FText);
}
void TzelWSComponent_Base::FireRecordException(TzelWSNotifyObject& aRecord) {
  FireException(aRecord.FConnection.get(), aRecord.FText, aRecord.FRawException);
}

// --- delivery layer ---

void TzelWSComponent_Base::NotifyConnect(const TzelWSConnectionPtr& aConnection) {
  if (Skip(aConnection) || !aConnection->NotifyConnection) return;
  if (NotifyEvents() == neNoSync) {
    FireConnect(aConnection.get());
    return;
  }
  auto record = std::make_unique<TzelWSNotifyObject>();
  record->FConnection = aConnection;
  Deliver(FNotifyConnect, std::move(record), FAsyncConnect, &TzelWSComponent_Base::FireRecordConnect);
}

void TzelWSComponent_Base::NotifyDisconnect(const TzelWSConnectionPtr& aConnection) {
  if (Skip(aConnection)) return;
  if (!aConnection->NotifyDisconnection) {
    ReleaseConnection(aConnection);  // a skipped disconnect still releases
    return;
  }
  if (NotifyEvents() == neNoSync) {
    struct TRelease {
      TzelWSComponent_Base& Self;
      const TzelWSConnectionPtr& Connection;
      ~TRelease() { Self.ReleaseConnection(Connection); }
    } release{*this, aConnection};
    FireDisconnect(aConnection.get(), aConnection->CloseCode());
    return;
  }
  auto record = std::make_unique<TzelWSNotifyObject>();
  record->FConnection = aConnection;
  record->FInt = aConnection->CloseCode();
  Deliver(FNotifyDisconnect, std::move(record), FAsyncDisconnect,
          &TzelWSComponent_Base::FireRecordDisconnect);
}

void TzelWSComponent_Base::NotifyMessage(const TzelWSConnectionPtr& aConnection, std::string_view aText) {
  if (Skip(aConnection)) return;
  if (NotifyEvents() == neNoSync) {
    FireMessage(aConnection.get(), aText);
    return;
  }
  auto record = std::make_unique<TzelWSNotifyObject>();
  record->FConnection = aConnection;
  record->FText.assign(aText);
  Deliver(FNotifyMessage, std::move(record), FAsyncMessage, &TzelWSComponent_Base::FireRecordMessage);
}

void TzelWSComponent_Base::NotifyBinary(const TzelWSConnectionPtr& aConnection, TzelBytesView aData) {
  if (Skip(aConnection)) return;
  if (NotifyEvents() == neNoSync) {
    FireBinary(aConnection.get(), aData);
    return;
  }
  auto record = std::make_unique<TzelWSNotifyObject>();
  record->FConnection = aConnection;
  record->FData.assign(aData.begin(), aData.end());
  Deliver(FNotifyBinary, std::move(record), FAsyncBinary, &TzelWSComponent_Base::FireRecordBinary);
}

void TzelWSComponent_Base::NotifyFragmented(const TzelWSConnectionPtr& aConnection, TzelBytesView aData,
                                            TOpcode aOpCode, bool aContinuation) {
  if (Skip(aConnection)) return;
  if (NotifyEvents() == neNoSync) {
    FireFragmented(aConnection.get(), aData, aOpCode, aContinuation);
    return;
  }
  auto record = std::make_unique<TzelWSNotifyObject>();
  record->FConnection = aConnection;
  record->FData.assign(aData.begin(), aData.end());
  record->FInt = aOpCode;
  record->FText1 = aContinuation ? "1" : "0";
  Deliver(FNotifyFragmented, std::move(record), FAsyncFragmented,
          &TzelWSComponent_Base::FireRecordFragmented);
}

void TzelWSComponent_Base::NotifyError(const TzelWSConnectionPtr& aConnection, std::string_view aText) {
  if (Skip(aConnection)) return;
  if (NotifyEvents() == neNoSync) {
    FireError(aConnection.get(), std::string(aText));
    return;
  }
  auto record = std::make_unique<TzelWSNotifyObject>();
  record->FConnection = aConnection;
  record->FText.assign(aText);
  Deliver(FNotifyError, std::move(record), FAsyncError, &TzelWSComponent_Base::FireRecordError);
}

void TzelWSComponent_Base::NotifyException(const TzelWSConnectionPtr& aConnection, std::string_view aText,
                                           std::exception_ptr aException) {
  if (Skip(aConnection)) return;
  if (NotifyEvents() == neNoSync) {
    FireException(aConnection.get(), std::string(aText), aException);
    return;
  }
  auto record = std::make_unique<TzelWSNotifyObject>();
  record->FConnection = aConnection;
  record->FText.assign(aText);
  record->FRawException = std::move(aException);
  Deliver(FNotifyException, std::move(record), FAsyncException, &TzelWSComponent_Base::FireRecordException);
}

// --- user events ---

void TzelWSComponent_Base::FireConnect(TzelWSConnection* aConnection) {
  if (OnConnect) OnConnect(aConnection);
}
void TzelWSComponent_Base::FireDisconnect(TzelWSConnection* aConnection, int aCode) {
  if (OnDisconnect) OnDisconnect(aConnection, aCode);
}

void TzelWSComponent_Base::FireMessage(TzelWSConnection* aConnection, std::string_view aText) {
  if (QueueMessages()) {
    auto record = std::make_unique<TzelWSNotifyObject>();
    record->FText.assign(aText);
    // Held records keep their connection alive until flushed or cleared.
    if (aConnection) record->FConnection = aConnection->shared_from_this();
    FQueueMessage.Add(std::move(record));
    return;
  }
  if (OnMessage) OnMessage(aConnection, aText);
}

void TzelWSComponent_Base::FireBinary(TzelWSConnection* aConnection, TzelBytesView aData) {
  if (QueueMessages()) {
    auto record = std::make_unique<TzelWSNotifyObject>();
    record->FData.assign(aData.begin(), aData.end());
    if (aConnection) record->FConnection = aConnection->shared_from_this();
    FQueueBinary.Add(std::move(record));
    return;
  }
  if (OnBinary) OnBinary(aConnection, aData);
}

void TzelWSComponent_Base::FireFragmented(TzelWSConnection* aConnection, TzelBytesView aData, TOpcode aOpCode,
                                          bool aContinuation) {
  if (QueueMessages()) {
    // The flush raises whole messages only: held fragments are dropped by
    // it, by QueueClear and by the component's destruction.
    auto record = std::make_unique<TzelWSNotifyObject>();
    record->FData.assign(aData.begin(), aData.end());
    record->FInt = aOpCode;
    record->FText1 = aContinuation ? "1" : "0";
    if (aConnection) record->FConnection = aConnection->shared_from_this();
    FQueueFragmented.Add(std::move(record));
    return;
  }
  if (OnFragmented) OnFragmented(aConnection, aData, aOpCode, aContinuation);
}

void TzelWSComponent_Base::FireError(TzelWSConnection* aConnection, const std::string& aText) {
  if (OnError) OnError(aConnection, aText);
}

void TzelWSComponent_Base::FireException(TzelWSConnection* aConnection, const std::string& aText,
                                         std::exception_ptr aException) {
  if (OnException) CallWithException(OnException, aConnection, aText, aException);
}

// --- hold mode ---

void TzelWSComponent_Base::SetQueueMessages(bool aValue) {
  if (aValue) {
    FQueueMessages.store(true, std::memory_order_release);
    return;
  }
  if (FQueueProcessing.exchange(true)) return;  // a flush is running
  FQueueMessages.store(false, std::memory_order_release);
  struct TDone {
    std::atomic<bool>& Flag;
    ~TDone() { Flag.store(false, std::memory_order_release); }
  } done{FQueueProcessing};
  // The held records are taken out under the lists' locks and raised without
  // any lock held: a handler may hold messages again, clear them or wait for
  // a thread that does. All held texts first, then all held binaries; held
  // fragments are dropped (freed with the local list).
  const unsigned clears = FQueueClears.load(std::memory_order_acquire);
  TzelWSObjectList::TList texts, binaries, fragments;
  texts.swap(*FQueueMessage.Lock());
  binaries.swap(*FQueueBinary.Lock());
  fragments.swap(*FQueueFragmented.Lock());
  // QueueClear (from a handler, say) drops what this flush has not raised.
  auto cleared = [&] { return FQueueClears.load(std::memory_order_acquire) != clears; };
  try {
    while (!texts.empty() && !cleared()) {
      std::unique_ptr<TzelWSNotifyObject> record = std::move(texts.front());
      texts.pop_front();
      if (OnMessage) OnMessage(record->FConnection.get(), record->FText);
    }
    while (!binaries.empty() && !cleared()) {
      std::unique_ptr<TzelWSNotifyObject> record = std::move(binaries.front());
      binaries.pop_front();
      if (OnBinary) OnBinary(record->FConnection.get(), record->FData);
    }
  } catch (...) {
    // The failing record is dropped; the ones not raised yet stay held,
    // ahead of any held meanwhile, unless a QueueClear came in between.
    if (!cleared()) {
      KeepHeld(FQueueMessage, texts);
      KeepHeld(FQueueBinary, binaries);
    }
    throw;
  }
}

void TzelWSComponent_Base::KeepHeld(TzelWSObjectList& aList, TzelWSObjectList::TList& aRecords) {
  if (aRecords.empty()) return;
  auto locked = aList.Lock();
  locked->insert(locked->begin(), std::make_move_iterator(aRecords.begin()),
                 std::make_move_iterator(aRecords.end()));
}

void TzelWSComponent_Base::QueueClear() { ClearHeld(); }

void TzelWSComponent_Base::ClearHeld() noexcept {
  // Each list's records are freed outside its lock (Clear), releasing the
  // connections they keep alive.
  FQueueMessage.Clear();
  FQueueBinary.Clear();
  FQueueFragmented.Clear();
  FQueueClears.fetch_add(1, std::memory_order_acq_rel);
}

// --- reports ---

void TzelWSComponent_Base::ReleaseConnection(const TzelWSConnectionPtr& aConnection) {
  if (aConnection) aConnection->SetFreed(true);
}

void TzelWSComponent_Base::RunNotified(std::function<void()> aCall) {
  IzelMainThread& main = GetMainThread();
  const TwsNotifyEvent mode = NotifyEvents();
  if (mode == neNoSync || main.IsMainThread()) {
    aCall();
  } else if (mode == neSynchronous) {
    main.RunAndWait(std::move(aCall));
  } else {
    main.Post([alive = FAlive, call = std::move(aCall)] {
      if (alive->load(std::memory_order_acquire)) call();
    });
  }
}

void TzelWSComponent_Base::ReportError(const TzelWSConnectionPtr& aConnection,
                                       const std::string& aText) noexcept {
  if (Destroying()) return;
  try {
    if (aConnection) {
      if (HasErrorReceiver()) {
        aConnection->SetMsgError(aText);
        try {
          NotifyError(aConnection, aText);
        } catch (...) {
          // A failing error handler must not keep the session alive.
        }
      }
      aConnection->DropConnection();
      aConnection->DropPeer();
    } else if (OnError) {
      // Connection-less reports (a failed connect, a handler's exception on
      // a timer) also reach the handler on the thread NotifyEvents names.
      RunNotified([this, aText] { FireError(nullptr, aText); });
    }
  } catch (...) {
    // Reporting never raises.
  }
}

void TzelWSComponent_Base::ReportException(const TzelWSConnectionPtr& aConnection, const std::string& aText,
                                           std::exception_ptr aException) noexcept {
  if (Destroying()) return;
  try {
    if (aConnection) {
      if (HasExceptionReceiver()) {
        aConnection->SetMsgException(aText);
        aConnection->SetRawException(aException);
        try {
          NotifyException(aConnection, aText, aException);
        } catch (...) {
          // A failing handler must not keep the session alive.
        }
      }
      aConnection->DropConnection();
      aConnection->DropPeer();
    } else if (OnException) {
      RunNotified([this, aText, aException] { FireException(nullptr, aText, aException); });
    }
  } catch (...) {
    // Reporting never raises.
  }
}

// ---------------------------------------------------------------------------
// API and subprotocol bases

std::string TzelWSAPIHooks::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string result = status == 0 && name ? name : mangled;
  std::free(name);
  if (result.rfind("zel::", 0) == 0) result.erase(0, 5);
  return result;
}

TzelWSProtocol::~TzelWSProtocol() {
  BeginDestroy();
  if (TzelWSComponent_Client* client = Client()) client->UnRegisterProtocol(this);
}

void TzelWSProtocol::SetClient(TzelWSComponent_Client* aClient) {
  TzelWSComponent_Client* old = Client();
  if (old == aClient) return;
  if (old) old->UnRegisterProtocol(this);
  if (aClient) aClient->RegisterProtocol(this);
}

// ---------------------------------------------------------------------------
// TzelWSComponent: routing

namespace {
// Calls into API components that this thread is inside (any client): an
// unregistration from inside such a call must not wait for itself.
thread_local int tlsAPICalls = 0;
}  // namespace

// A call into the attached API component. The count goes up before FAPI is
// read, so UnRegisterAPI, which clears FAPI before it waits for the count,
// never frees a component that a notification is still inside.
class TzelWSComponent::TAPICall {
 public:
  explicit TAPICall(TzelWSComponent& aOwner) : FOwner(aOwner) {
    // Without an attached component there is no call to count: the event
    // path of a plain client pays one load, not two read-modify-writes.
    if (FOwner.FAPI.load(std::memory_order_acquire) == nullptr) return;
    FCounted = true;
    FOwner.FAPICalls.fetch_add(1, std::memory_order_seq_cst);
    ++tlsAPICalls;
    API = FOwner.FAPI.load(std::memory_order_seq_cst);
  }
  ~TAPICall() {
    if (!FCounted) return;
    --tlsAPICalls;
    FOwner.FAPICalls.fetch_sub(1, std::memory_order_seq_cst);
  }
  TAPICall(const TAPICall&) = delete;
  TAPICall& operator=(const TAPICall&) = delete;

  TzelWSAPIHooks* API = nullptr;

 private:
  TzelWSComponent& FOwner;
  bool FCounted = false;
};

std::string TzelWSComponent::NegotiatedProtocol(const TzelWSConnection& aConnection) {
  // Before the handshake completed the connection holds the requested
  // names, not a negotiated one: such events (a refused handshake) go to
  // the user.
  return aConnection.Enabled() && aConnection.HasProtocol() ? aConnection.Protocol() : std::string();
}

bool TzelWSComponent::ProtocolMatches(const TzelWSProtocol& aProtocol, std::string_view aNegotiated) const {
  const std::string names = aProtocol.ProtocolName();
  std::string_view rest = names;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty() && EndsNoCase(item, aNegotiated)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::vector<TzelWSProtocol*> TzelWSComponent::MatchingProtocols(std::string_view aNegotiated) const {
  std::vector<TzelWSProtocol*> found;
  // Copied under the lock and called without it: a subprotocol handler on
  // the main thread may unregister while a producer waits for it. A
  // ProtocolName that throws leaves through the guard, which unlocks.
  auto locked = FProtocolObjectList.Lock();
  for (TzelWSProtocol* p : *locked)
    if (ProtocolMatches(*p, aNegotiated)) found.push_back(p);
  return found;
}

bool TzelWSComponent::HasErrorReceiver() const {
  return TzelWSComponent_Base::HasErrorReceiver() || API() != nullptr || !FProtocolObjectList.GetIsEmpty();
}
bool TzelWSComponent::HasExceptionReceiver() const {
  return TzelWSComponent_Base::HasExceptionReceiver() || API() != nullptr ||
         !FProtocolObjectList.GetIsEmpty();
}

void TzelWSComponent::NotifyConnect(const TzelWSConnectionPtr& aConnection) {
  if (Destroying() || !aConnection) return;
  const std::string protocol = NegotiatedProtocol(*aConnection);
  if (!protocol.empty()) {
    for (TzelWSProtocol* p : MatchingProtocols(protocol)) p->NotifyConnect(aConnection);
    return;
  }
  {
    TAPICall call(*this);
    if (TzelWSAPIHooks* api = call.API) {
      api->NotifyConnect(aConnection);
      if (!api->RawMessages) return;
    }
  }
  TzelWSComponent_Base::NotifyConnect(aConnection);
}

void TzelWSComponent::NotifyDisconnect(const TzelWSConnectionPtr& aConnection) {
  if (Destroying() || !aConnection) return;
  const std::string protocol = NegotiatedProtocol(*aConnection);
  if (!protocol.empty()) {
    // Only the first matching component ends the session; with none the
    // user sees the disconnect.
    std::vector<TzelWSProtocol*> matches = MatchingProtocols(protocol);
    if (!matches.empty()) {
      matches.front()->NotifyDisconnect(aConnection);
      ReleaseConnection(aConnection);
      return;
    }
  } else {
    TAPICall call(*this);
    if (TzelWSAPIHooks* api = call.API) {
      api->NotifyDisconnect(aConnection);
      if (!api->RawMessages) {
        ReleaseConnection(aConnection);
        return;
      }
    }
  }
  TzelWSComponent_Base::NotifyDisconnect(aConnection);
}

void TzelWSComponent::NotifyMessage(const TzelWSConnectionPtr& aConnection, std::string_view aText) {
  if (Destroying() || !aConnection) return;
  const std::string protocol = NegotiatedProtocol(*aConnection);
  if (!protocol.empty()) {
    for (TzelWSProtocol* p : MatchingProtocols(protocol)) p->NotifyMessage(aConnection, aText);
    return;
  }
  {
    TAPICall call(*this);
    if (TzelWSAPIHooks* api = call.API) {
      if (!api->RawMessages) {
        api->NotifyMessage(aConnection, aText);
        return;
      }
      api->DoRawMessage(aText);
    }
  }
  TzelWSComponent_Base::NotifyMessage(aConnection, aText);
}

void TzelWSComponent::NotifyBinary(const TzelWSConnectionPtr& aConnection, TzelBytesView aData) {
  if (Destroying() || !aConnection) return;
  const std::string protocol = NegotiatedProtocol(*aConnection);
  if (!protocol.empty()) {
    for (TzelWSProtocol* p : MatchingProtocols(protocol)) p->NotifyBinary(aConnection, aData);
    return;
  }
  {
    TAPICall call(*this);
    if (TzelWSAPIHooks* api = call.API; api && !api->RawMessages) {
      api->NotifyBinary(aConnection, aData);
      return;
    }
  }
  TzelWSComponent_Base::NotifyBinary(aConnection, aData);
}

void TzelWSComponent::NotifyFragmented(const TzelWSConnectionPtr& aConnection, TzelBytesView aData,
                                       TOpcode aOpCode, bool aContinuation) {
  if (Destroying() || !aConnection) return;
  const std::string protocol = NegotiatedProtocol(*aConnection);
  if (!protocol.empty()) {
    for (TzelWSProtocol* p : MatchingProtocols(protocol))
      p->NotifyFragmented(aConnection, aData, aOpCode, aContinuation);
    return;
  }
  {
    TAPICall call(*this);
    if (TzelWSAPIHooks* api = call.API; api && !api->RawMessages) {
      api->NotifyFragmented(aConnection, aData, aOpCode, aContinuation);
      return;
    }
  }
  TzelWSComponent_Base::NotifyFragmented(aConnection, aData, aOpCode, aContinuation);
}

void TzelWSComponent::NotifyError(const TzelWSConnectionPtr& aConnection, std::string_view aText) {
  if (Destroying() || !aConnection) return;
  const std::string protocol = NegotiatedProtocol(*aConnection);
  if (!protocol.empty()) {
    for (TzelWSProtocol* p : MatchingProtocols(protocol)) p->NotifyError(aConnection, aText);
    return;
  }
  {
    TAPICall call(*this);
    if (TzelWSAPIHooks* api = call.API; api && !api->RawMessages) {
      api->NotifyError(aConnection, aText);
      return;
    }
  }
  TzelWSComponent_Base::NotifyError(aConnection, aText);
}

void TzelWSComponent::NotifyException(const TzelWSConnectionPtr& aConnection, std::string_view aText,
                                      std::exception_ptr aException) {
  if (Destroying() || !aConnection) return;
  const std::string protocol = NegotiatedProtocol(*aConnection);
  if (!protocol.empty()) {
    for (TzelWSProtocol* p : MatchingProtocols(protocol)) p->NotifyException(aConnection, aText, aException);
    return;
  }
  {
    TAPICall call(*this);
    if (TzelWSAPIHooks* api = call.API; api && !api->RawMessages) {
      api->NotifyException(aConnection, aText, aException);
      return;
    }
  }
  TzelWSComponent_Base::NotifyException(aConnection, aText, aException);
}

void TzelWSComponent::NotifyHandshake(TzelWSConnection& aConnection, std::vector<std::string>& aHeaders) {
  if (Destroying() || aConnection.IsInternal() || !OnHandshake) return;
  if (NotifyEvents() == neNoSync) {
    FireHandshake(&aConnection, aHeaders);
    return;
  }
  // Always synchronous: the handler edits the lines before they are sent.
  GetMainThread().RunAndWait([&] { FireHandshake(&aConnection, aHeaders); });
}

void TzelWSComponent::FireHandshake(TzelWSConnection* aConnection, std::vector<std::string>& aHeaders) {
  if (OnHandshake) OnHandshake(aConnection, aHeaders);
}

// ---------------------------------------------------------------------------
// TzelWSComponent_Client: parking and registration

TzelWSComponent_Client::TzelWSComponent_Client() = default;

TzelWSComponent_Client::~TzelWSComponent_Client() {
  BeginDestroy();
  DetachComponents();
}

void TzelWSComponent_Client::SetNotifyEvents(TwsNotifyEvent aValue) {
  TzelWSComponent::SetNotifyEvents(aValue);
  FFreeConnectionOnDestroy.store(aValue == neNoSync, std::memory_order_release);
}

void TzelWSComponent_Client::ReleaseConnection(const TzelWSConnectionPtr& aConnection) {
  if (!aConnection) return;
  if (FFreeConnectionOnDestroy.load(std::memory_order_acquire)) {
    // neNoSync: the handler ran on the reporting thread and may still use
    // the connection; it stays parked until the next one takes its place.
    TzelWSConnectionPtr previous;
    {
      std::lock_guard<std::mutex> g(FParkLock);
      previous = std::exchange(FDelayedFreeConnection, aConnection);
    }
    if (previous && previous != aConnection) previous->SetFreed(true);
    return;
  }
  aConnection->SetFreed(true);
}

TzelWSConnectionPtr TzelWSComponent_Client::DelayedFreeConnection() const {
  std::lock_guard<std::mutex> g(FParkLock);
  return FDelayedFreeConnection;
}

namespace {

TzelWSAPIClientHooks* CheckedClientHooks(TzelWSAPIHooks* aObject) {
  TzelWSAPIClientHooks* hooks = aObject ? aObject->ClientHooks() : nullptr;
  if (!hooks)
    throw EzelException("Error API: " + (aObject ? aObject->ClassName() : std::string("nil")) +
                        " not supported.");
  return hooks;
}

}  // namespace

void TzelWSComponent_Client::RegisterAPI(TzelWSAPIHooks* aObject) {
  TzelWSAPIClientHooks* hooks = CheckedClientHooks(aObject);
  // Attached elsewhere: that client lets go of it first, so no client ever
  // keeps a component that has moved on.
  if (TzelWSComponent_Client* old = hooks->Client(); old && old != this) old->UnRegisterAPI(aObject);
  hooks->FClient.store(this, std::memory_order_release);
  aObject->SetNotifyEvents(NotifyEvents());
  FAPI.store(aObject, std::memory_order_seq_cst);
  const std::string url = hooks->GetURL();
  if (!url.empty()) SetURL(url);
}

void TzelWSComponent_Client::UnRegisterAPI(TzelWSAPIHooks* aObject) {
  TzelWSAPIClientHooks* hooks = CheckedClientHooks(aObject);
  TzelWSAPIHooks* expected = aObject;
  const bool wasAttached = FAPI.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
  TzelWSComponent_Client* self = this;
  hooks->FClient.compare_exchange_strong(self, nullptr);
  if (!wasAttached) return;
  // A notification that read FAPI before it was cleared may still be inside
  // the component (for a component being destroyed: the caller frees it
  // next). Wait for those, pumping the main thread: a synchronous delivery
  // waits for it, and the component skips its events while destroying.
  // From inside such a call (a handler detaching its own component) this
  // thread's calls are not waited for.
  zelWaitFor([this] { return FAPICalls.load(std::memory_order_seq_cst) <= tlsAPICalls; }, -1);
}

bool TzelWSComponent_Client::APIKeepAlive() {
  TAPICall call(*this);
  TzelWSAPIClientHooks* hooks = call.API ? call.API->ClientHooks() : nullptr;
  return hooks && hooks->DoKeepAlive();
}

void TzelWSComponent_Client::APIBeforeConnect() {
  TAPICall call(*this);
  if (TzelWSAPIClientHooks* hooks = call.API ? call.API->ClientHooks() : nullptr) hooks->DoBeforeConnect();
}

void TzelWSComponent_Client::RegisterProtocol(TzelWSProtocol* aObject) {
  if (!aObject) return;
  aObject->FClient.store(this, std::memory_order_release);
  aObject->SetNotifyEvents(NotifyEvents());
  FProtocolObjectList.Add(aObject);
}

void TzelWSComponent_Client::UnRegisterProtocol(TzelWSProtocol* aObject) {
  if (!aObject) return;
  FProtocolObjectList.Remove(aObject);
  TzelWSComponent_Client* self = this;
  aObject->FClient.compare_exchange_strong(self, nullptr);
}

void TzelWSComponent_Client::UnRegisterProtocol(std::string_view aName) {
  for (TzelWSProtocol* p : MatchingProtocols(aName)) UnRegisterProtocol(p);
}

std::string TzelWSComponent_Client::ProtocolNames() const {
  std::string names;
  auto locked = FProtocolObjectList.Lock();
  for (TzelWSProtocol* p : *locked) {
    if (!names.empty()) names += ',';
    names += p->ProtocolName();
  }
  return names;
}

void TzelWSComponent_Client::DetachComponents() noexcept {
  if (TzelWSAPIHooks* api = FAPI.exchange(nullptr)) {
    if (TzelWSAPIClientHooks* hooks = api->ClientHooks()) hooks->FClient.store(nullptr);
  }
  auto locked = FProtocolObjectList.Lock();
  for (TzelWSProtocol* p : *locked) p->FClient.store(nullptr);
  locked->clear();
}

}  // namespace zel
