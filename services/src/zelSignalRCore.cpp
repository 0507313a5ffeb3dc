/*
 * Drives a SignalR Core hub over a WebSocket client. Before connecting, DoBeforeConnect optionally
 * obtains a bearer token, negotiates a connection id over HTTP (following at most one redirect to
 * another URL and token) and writes the final WebSocket URL into the client. After connecting,
 * NotifyConnect sends the handshake. NotifyMessage splits incoming text into records, marks the
 * handshake reply with a leading record separator and hands completions that a blocking call is
 * waiting for straight to TakeCompletion; FireMessage turns the remaining records into typed
 * events. The id, token and negotiate flag are shared under FStateLock, and pending waits sit in
 * FWaiters under FWaitLock; a disconnect or destruction ends every wait with a closed error.
 */
#include "zel/services/zelSignalRCore.h"

#include <algorithm>
#include <utility>

#include "zel/api/zelIdHTTP.h"
#include "zel/base/zelEncoding.h"
#include "zel/base/zelJSON.h"
#include "zel/base/zelStrings.h"
#include "zel/core/zelMainThread.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {

namespace {

constexpr const char* kTimeoutError = "Invocation has been cancelled, timeout has been exceeded.";
constexpr const char* kClosedError = "Connection closed.";
constexpr const char* kIdInUseError = "Invocation id already in use.";

// Handshake replies travel through the component's message delivery like
// every other record, marked by a leading record separator: a record split
// out of a text can never start with one.
constexpr char kHandshakeMark = kSignalRRecordSeparator;

std::string HubPath(const std::string& aHub) {
  // An empty hub stays empty so callers can tell there is none; "chat" becomes "/chat", and
  // "/chat" is kept.
  if (aHub.empty() || aHub.front() == '/') return aHub;
  return "/" + aHub;
}

std::string HostPort(const TzelWSClient& aClient) {
  std::string host = aClient.Host;
  // An IPv6 literal needs brackets before a port can follow.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  // For example, host "::1" on port 5000 gives "[::1]:5000"; a plain name or an already bracketed
  // host is left as is.
  return host + ":" + std::to_string(aClient.Port);
}

// Adds aPath's "/negotiate" step before the URL's query and asks for
// negotiation version 1.
std::string NegotiateURL(const std::string& aURL) {
  // For example, "/hub?x=1" gives "/hub/negotiate?x=1&negotiateVersion=1", while "/hub" or "/hub?"
  // gets only the version parameter.
  const std::size_t q = aURL.find('?');
  std::string path = aURL.substr(0, q);
  std::string url = path;
  if (url.empty() || url.back() != '/') url += '/';
  url += "negotiate?";
  if (q != std::string::npos && q + 1 < aURL.size()) {
    url += aURL.substr(q + 1);
    url += '&';
  }
  url += "negotiateVersion=1";
  return url;
}

// A failure of the steps before connecting that OnSignalRCoreError has
// already reported.
class EzelSignalRCoreReported : public EzelException {
 public:
  using EzelException::EzelException;
};

// Picks the separator for the next query parameter: "?" for the first one and "&" after it.
std::string JoinQuery(const std::string& aURL) { return aURL.find('?') == std::string::npos ? "?" : "&"; }

}  // namespace

// Holds one blocking call's state, shared between Wait and the thread that completes or ends it.
// Done, HasError, Closed and Completion are written under FWaitLock, and OnMain tells the waker to
// also post a wake-up call to the main thread's queue.
struct TzelWS_API_SignalRCore::TWaiter {
  bool Done = false;
  bool Closed = false;  // the connection ended: nothing to cancel
  bool HasError = false;
  bool OnMain = false;
  TSignalRCore_Completion Completion;
};

TzelWS_API_SignalRCore::TzelWS_API_SignalRCore() = default;

TzelWS_API_SignalRCore::~TzelWS_API_SignalRCore() {
  // The Fire... overrides use this class's members: let go of the client
  // (and wait for notifications inside the component) before they go.
  BeginDestroy();
  SetClient(nullptr);
  // Any call still blocked in Wait returns with the closed error.
  EndWaits(kClosedError);
}

TzelWSClient* TzelWS_API_SignalRCore::WSClient() const { return dynamic_cast<TzelWSClient*>(Client()); }

std::string TzelWS_API_SignalRCore::ConnectionId() const {
  std::lock_guard<std::mutex> guard(FStateLock);
  return FConnectionId;
}

std::string TzelWS_API_SignalRCore::ConnectionToken() const {
  std::lock_guard<std::mutex> guard(FStateLock);
  return FConnectionToken;
}

bool TzelWS_API_SignalRCore::Negotiate() const {
  std::lock_guard<std::mutex> guard(FStateLock);
  return FNegotiate;
}

// Generated ids are decimal counters starting at "1"; a caller-chosen id equal to one still
// pending is refused in Wait.
std::string TzelWS_API_SignalRCore::NewInvocationId() { return std::to_string(++FNextInvocationId); }

// --- sending ---

void TzelWS_API_SignalRCore::Send(const std::string& aMessage) {
  // Dropped without notice when no WebSocket client is attached.
  if (TzelWSClient* client = WSClient()) client->WriteData(aMessage);
}

void TzelWS_API_SignalRCore::Invoke(const std::string& aTarget, const TzelSignalRArguments& aArguments,
                                    const std::string& aInvocationId,
                                    const std::vector<std::string>& aStreamIds) {
  // Nothing waits here: the hub's completion arrives later as an ordinary OnSignalRCoreCompletion
  // event.
  Send(WriteSignalRInvocation(srcmInvocation, aTarget, aArguments, aInvocationId, aStreamIds));
}

void TzelWS_API_SignalRCore::InvokeStream(const std::string& aTarget, const TzelSignalRArguments& aArguments,
                                          const std::string& aInvocationId) {
  Send(WriteSignalRInvocation(srcmStreamInvocation, aTarget, aArguments, aInvocationId));
}

void TzelWS_API_SignalRCore::StreamItem(const std::string& aInvocationId, const TzelSignalRValue& aItem) {
  Send(WriteSignalRStreamItem(aInvocationId, aItem));
}

void TzelWS_API_SignalRCore::CompletionResult(const std::string& aInvocationId,
                                              const TzelSignalRValue& aResult) {
  Send(WriteSignalRCompletionResult(aInvocationId, aResult));
}

void TzelWS_API_SignalRCore::CompletionError(const std::string& aInvocationId, const std::string& aError) {
  Send(WriteSignalRCompletionError(aInvocationId, aError));
}

void TzelWS_API_SignalRCore::Completion(const std::string& aInvocationId) {
  Send(WriteSignalRCompletion(aInvocationId));
}

void TzelWS_API_SignalRCore::CancelInvocation(const std::string& aInvocationId) {
  Send(WriteSignalRCancelInvocation(aInvocationId));
}

void TzelWS_API_SignalRCore::Ping() { Send(WriteSignalRPing()); }

void TzelWS_API_SignalRCore::Close(const std::string& aReason) { Send(WriteSignalRClose(aReason)); }

void TzelWS_API_SignalRCore::ReConnect(const std::string& aConnectionId) {
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    // A known id serves as both the public id and the transport token. Negotiation is turned off
    // so the next connect places this id straight into the URL.
    FConnectionId = aConnectionId;
    FConnectionToken = aConnectionId;
    FNegotiate = false;
  }
  // The state is set before the client is activated.
  if (TzelWSClient* client = WSClient()) client->SetActive(true);
}

bool TzelWS_API_SignalRCore::DoKeepAlive() {
  TzelWSClient* client = WSClient();
  // Returns false, and sends nothing, when no client is attached or it is inactive.
  if (!client || !client->Active()) return false;
  // A hub expects its own ping message; a WebSocket ping would not count
  // as traffic for its client time-out.
  Ping();
  return true;
}

// --- invoke and wait ---

bool TzelWS_API_SignalRCore::InvokeAndWait(const std::string& aTarget, const TzelSignalRArguments& aArguments,
                                           int aTimeout, TSignalRCore_Completion& aCompletion,
                                           const std::string& aInvocationId) {
  return Wait(srcmInvocation, aTarget, aArguments, aTimeout, aCompletion, aInvocationId);
}

bool TzelWS_API_SignalRCore::InvokeStreamAndWait(const std::string& aTarget,
                                                 const TzelSignalRArguments& aArguments, int aTimeout,
                                                 TSignalRCore_Completion& aCompletion,
                                                 const std::string& aInvocationId) {
  return Wait(srcmStreamInvocation, aTarget, aArguments, aTimeout, aCompletion, aInvocationId);
}

bool TzelWS_API_SignalRCore::Wait(TwsSignalRCoreMessages aType, const std::string& aTarget,
                                  const TzelSignalRArguments& aArguments, int aTimeout,
                                  TSignalRCore_Completion& aCompletion, const std::string& aInvocationId) {
  // Without an id the hub would never answer: the call makes one.
  const std::string id = aInvocationId.empty() ? NewInvocationId() : aInvocationId;
  // Fails at once with the closed error instead of waiting out the time-out.
  if (TzelWSClient* client = WSClient(); !client || !client->Active()) {
    // Nothing could answer: no wait for the time-out.
    aCompletion = TSignalRCore_Completion();
    aCompletion.InvocationId = id;
    aCompletion.Error = kClosedError;
    return false;
  }
  auto waiter = std::make_shared<TWaiter>();
  // Recorded before registration, so a completion on another thread knows whether to wake the main
  // queue.
  waiter->OnMain = GetMainThread().IsMainThread();
  {
    std::lock_guard<std::mutex> guard(FWaitLock);
    // A second call with an id that is still pending is refused rather than replacing the first
    // waiter.
    if (!FWaiters.emplace(id, waiter).second) {
      aCompletion = TSignalRCore_Completion();
      aCompletion.InvocationId = id;
      aCompletion.Error = kIdInUseError;
      return false;
    }
    // FWaiterCount lets NotifyMessage skip parsing records while no call is waiting.
    ++FWaiterCount;
  }
  // Registered before it is sent: the completion cannot overtake the entry.
  Send(WriteSignalRInvocation(aType, aTarget, aArguments, id));

  bool done = false;
  {
    // On the main thread its queue keeps running (events of this and other
    // components) and a completion posts a wake-up call.
    std::unique_lock<std::mutex> lock(FWaitLock);
    // std::max makes a negative time-out count as 0.
    done = zelWaitOn(
        lock, FWaitDone, [&] { return waiter->Done; }, std::max(aTimeout, 0));
    // The entry is removed whether or not the wait finished, so a completion arriving later finds
    // no waiter and is delivered as an ordinary event.
    FWaiters.erase(id);
    --FWaiterCount;
  }
  if (!done) {
    // On time-out the hub is asked to cancel the invocation, and the caller receives
    // kTimeoutError.
    CancelInvocation(id);
    aCompletion = TSignalRCore_Completion();
    aCompletion.InvocationId = id;
    aCompletion.Error = kTimeoutError;
    return false;
  }
  aCompletion = std::move(waiter->Completion);
  // Returns false for a completion carrying an error or for a closed connection, with the error
  // text in aCompletion.
  return !waiter->HasError;
}

bool TzelWS_API_SignalRCore::TakeCompletion(const TzelSignalRMessage& aMessage) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(FWaitLock);
    auto it = FWaiters.find(aMessage.InvocationId);
    // Unknown ids and waits that have already finished are left for normal delivery.
    if (it == FWaiters.end() || it->second->Done) return false;
    TWaiter& w = *it->second;
    w.Completion.InvocationId = aMessage.InvocationId;
    w.Completion.Result = aMessage.Result;
    w.Completion.ResultJSON = aMessage.ResultJSON;
    w.Completion.Error = aMessage.Error;
    w.Completion.Headers = aMessage.Headers;
    w.Completion.RawMessage = aMessage.RawMessage;
    w.HasError = aMessage.HasError;
    w.Done = true;
    wake = w.OnMain;
  }
  // Woken after the lock is released; wake adds the wake-up call for a waiter on the main thread.
  zelWakeWaiters(FWaitDone, wake);
  return true;
}

void TzelWS_API_SignalRCore::EndWaits(const std::string& aError) {
  bool wakeMain = false;
  {
    std::lock_guard<std::mutex> guard(FWaitLock);
    for (auto& [id, w] : FWaiters) {
      // Waits that already finished keep their real result.
      if (w->Done) continue;
      w->Completion = TSignalRCore_Completion();
      w->Completion.InvocationId = id;
      w->Completion.Error = aError;
      w->HasError = true;
      w->Closed = true;
      w->Done = true;
      wakeMain = wakeMain || w->OnMain;
    }
  }
  zelWakeWaiters(FWaitDone, wakeMain);
}

// --- before connecting: token, negotiation, URL ---

std::string TzelWS_API_SignalRCore::HTTPURL(const std::string& aPath) const {
  if (StartsNoCase(aPath, "http")) return aPath;
  const TzelWSClient* client = WSClient();
  if (!client) return aPath;
  return (client->TLS ? "https://" : "http://") + HostPort(*client) + aPath;
}

std::string TzelWS_API_SignalRCore::HTTPPost(const std::string& aURL, const std::string& aBody,
                                             const std::string& aToken) {
  TzelIdHTTP http;
  // A new HTTP component is made for each request and takes over the WebSocket client's TLS
  // options.
  if (const TzelWSClient* client = WSClient()) http.TLSOptions() = client->TLSOptions;
  http.HandleRedirects = true;
  http.ReadTimeout = 10000;
  http.Request().UserAgent = std::string("zelWebSockets ") + ZEL_VERSION;
  // The HTTP component refuses a header line holding a line break.
  if (!aToken.empty()) http.Request().CustomHeaders.push_back("Authorization: Bearer " + aToken);
  return http.Post(aURL, aBody);
}

void TzelWS_API_SignalRCore::RaiseError(const std::string& aError, const std::string& aRawMessage) {
  TSignalRCore_Error record{aError, aRawMessage};
  // The record is copied into the closure, so it outlives this call until RunNotified runs the
  // handler.
  RunNotified([this, record] {
    if (OnSignalRCoreError) OnSignalRCoreError(*this, record);
  });
}

void TzelWS_API_SignalRCore::RequestToken() {
  const TzelWSSignalRCore_Authentication& auth = SignalRCore.Authentication;
  std::string token;
  // A preset token is taken as given. Otherwise the username and password are posted form-encoded
  // under the configured field names, and the token is read from the JSON reply's PostFieldToken
  // member.
  if (auth.Authentication == srcaSetToken) {
    token = auth.SetToken.Token;
  } else {
    const TzelWSSignalRCore_RequestToken& rt = auth.RequestToken;
    const std::string body = EncodeURL(rt.PostFieldUsername) + "=" + EncodeURL(auth.Username) + "&" +
                             EncodeURL(rt.PostFieldPassword) + "=" + EncodeURL(auth.Password);
    const std::string reply = HTTPPost(HTTPURL(rt.URL), body, {});
    TzelJSON doc;
    doc.Read(reply);
    IzelObjectJSON node = doc.GetNode(rt.PostFieldToken);
    if (!node || node->GetJSONType() != zelJSONString || node->GetValueText().empty()) {
      // The whole reply goes to the error event; the thrown type marks the failure as already
      // reported, so DoBeforeConnect does not report it again.
      RaiseError(reply, {});
      throw EzelSignalRCoreReported("SignalR Core: the token reply holds no token.");
    }
    token = node->GetValueText();
  }
  std::lock_guard<std::mutex> guard(FStateLock);
  FToken = std::move(token);
}

void TzelWS_API_SignalRCore::DoNegotiate(std::string& aWSBase) {
  std::string hubURL = HTTPURL(HubPath(SignalRCore.Hub));
  std::string token;
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    token = FToken;
  }
  // A hub behind a service may answer with the URL and token to use
  // instead; that answer is followed once.
  for (int round = 0; round < 2; ++round) {
    // In round 0 a url member switches to the redirect URL and, if one is given, its accessToken;
    // in round 1 any url member is ignored and the connection id is read.
    const std::string reply = HTTPPost(NegotiateURL(hubURL), {}, token);
    TzelJSON doc;
    doc.Read(reply);
    // An error member is reported with the raw reply and then thrown as already reported.
    if (IzelObjectJSON error = doc.GetNode("error")) {
      RaiseError(error->GetValueText(), reply);
      throw EzelSignalRCoreReported("SignalR Core: negotiation failed: " + error->GetValueText());
    }
    if (IzelObjectJSON url = doc.GetNode("url"); url && round == 0) {
      hubURL = url->GetValueText();
      const bool https = StartsNoCase(hubURL, "https://");
      // Only http and https targets are followed; any other scheme throws a plain EzelException,
      // which DoBeforeConnect reports.
      if (!https && !StartsNoCase(hubURL, "http://"))
        throw EzelException("SignalR Core: the negotiation redirects to an unsupported URL.");
      if (IzelObjectJSON access = doc.GetNode("accessToken")) token = access->GetValueText();
      aWSBase = (https ? "wss" : "ws") + hubURL.substr(https ? 5 : 4);
      continue;
    }
    // A missing connectionId gives an empty id, and connectionToken then falls back to that id.
    const std::string id = doc.GetNode("connectionId") ? doc.GetNode("connectionId")->GetValueText() : "";
    IzelObjectJSON connectionToken = doc.GetNode("connectionToken");
    std::lock_guard<std::mutex> guard(FStateLock);
    FConnectionId = id;
    // Version 1 keeps the public id apart from the one the transport uses.
    FConnectionToken = connectionToken ? connectionToken->GetValueText() : id;
    // A token taken from a redirect replaces the one from authentication for the URL.
    FToken = token;
    return;
  }
  throw EzelException("SignalR Core: the negotiation redirected more than once.");
}

void TzelWS_API_SignalRCore::DoBeforeConnect() {
  TzelWSClient* client = WSClient();
  if (!client) return;
  const std::string hub = HubPath(SignalRCore.Hub);
  const bool authenticate = SignalRCore.Authentication.Enabled;
  try {
    {
      std::lock_guard<std::mutex> guard(FStateLock);
      // Cleared first so that a token from an earlier session is never sent again.
      FToken.clear();
    }
    if (authenticate) RequestToken();
    // Without a hub the client's URL stays as it is: there is nothing to
    // negotiate for.
    if (hub.empty()) return;
    std::string wsBase = (client->TLS ? "wss://" : "ws://") + HostPort(*client) + hub;
    // Negotiate() is set true by each disconnect and false by ReConnect, which then supplies the
    // id directly.
    if (Negotiate()) DoNegotiate(wsBase);
    std::string id, token;
    {
      std::lock_guard<std::mutex> guard(FStateLock);
      id = FConnectionToken;
      token = FToken;
    }
    // The handler is given the transport id that will go into the URL.
    if (OnSignalRCoreBeforeConnect) OnSignalRCoreBeforeConnect(*this, id);
    std::string url = wsBase;
    if (!id.empty()) {
      url += JoinQuery(url);
      url += "id=" + EncodeURL(id);
    }
    if (!token.empty()) {
      url += JoinQuery(url);
      url += EncodeURL(SignalRCore.Authentication.RequestToken.QueryFieldToken) + "=" + EncodeURL(token);
    }
    {
      std::lock_guard<std::mutex> guard(FStateLock);
      // Stores the id that was actually placed in the URL.
      FConnectionToken = id;
    }
    client->SetURL(url);
  } catch (const EzelSignalRCoreReported&) {
    // Already passed to OnSignalRCoreError, so it is rethrown without a second report.
    throw;
  } catch (const EzelHTTPProtocolException& e) {
    // A refused token or an unknown hub: the status line and the body.
    RaiseError(std::string(e.what()) + ". " + e.ErrorMessage(), {});
    throw;
  } catch (const EzelException& e) {
    RaiseError(e.what(), {});
    // Every failure still propagates to the caller after it is reported, so the client's URL is
    // not changed.
    throw;
  }
}

// --- notifications ---

void TzelWS_API_SignalRCore::NotifyConnect(const TzelWSConnectionPtr& aConnection) {
  // Set before the handshake is written, so the first unknown record that comes back is taken as
  // its reply.
  FFirstMessage = true;
  try {
    aConnection->WriteData(WriteSignalRHandshake());
  } catch (...) {
    // A failed handshake write is reported, and the base connect notification is skipped.
    ReportError(aConnection, ExceptionText(std::current_exception()));
    return;
  }
  TzelWSAPI_client::NotifyConnect(aConnection);
}

void TzelWS_API_SignalRCore::NotifyDisconnect(const TzelWSConnectionPtr& aConnection) {
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    // The next connection negotiates afresh; this session's ids and token are dropped.
    FNegotiate = true;
    FConnectionId.clear();
    FConnectionToken.clear();
    FToken.clear();
  }
  FFirstMessage = false;
  // No answer can come any more.
  EndWaits(kClosedError);
  TzelWSAPI_client::NotifyDisconnect(aConnection);
}

void TzelWS_API_SignalRCore::NotifyMessage(const TzelWSConnectionPtr& aConnection, std::string_view aText) {
  // Each record passes through here one by one, in arrival order, before any event delivery.
  for (std::string_view record : SplitSignalRRecords(aText)) {
    // Records are read here only when something depends on them before
    // delivery: the handshake reply, or a completion a call waits for.
    if (FFirstMessage || FWaiterCount.load(std::memory_order_acquire) > 0) {
      const TzelSignalRMessage message = ParseSignalRMessage(record);
      // The first record of the session that parses to no known message type is taken as the
      // handshake reply. It is marked and passed on, and later records of that kind are delivered
      // as ordinary messages.
      if (FFirstMessage && message.Type == srcmUndefined) {
        FFirstMessage = false;
        std::string marked;
        marked.reserve(record.size() + 1);
        marked += kHandshakeMark;
        marked += record;
        TzelWSAPI_client::NotifyMessage(aConnection, marked);
        continue;
      }
      // A completion taken by a waiting call is not delivered again as an event.
      if (message.Type == srcmCompletion && TakeCompletion(message)) continue;
    }
    TzelWSAPI_client::NotifyMessage(aConnection, record);
  }
}

void TzelWS_API_SignalRCore::FireMessage(TzelWSConnection* aConnection, std::string_view aText) {
  // Once the mark is stripped, a reply with an error goes to OnSignalRCoreError; otherwise
  // OnSignalRCoreConnect fires with the current connection id.
  if (!aText.empty() && aText.front() == kHandshakeMark) {
    const TzelSignalRMessage reply = ParseSignalRMessage(aText.substr(1));
    if (reply.HasError) {
      if (OnSignalRCoreError)
        OnSignalRCoreError(*this, TSignalRCore_Error{reply.Error, std::string(aText.substr(1))});
    } else if (OnSignalRCoreConnect) {
      OnSignalRCoreConnect(*this, TSignalRCore_Connect{ConnectionId(), std::string(aText.substr(1))});
    }
    return;
  }
  TzelSignalRMessage m = ParseSignalRMessage(aText);
  switch (m.Type) {
    // A record of no known type falls back to the generic message event.
    case srcmUndefined:
      TzelWSAPI_client::FireMessage(aConnection, aText);
      return;
    case srcmInvocation:
    case srcmStreamInvocation: {
      const auto& handler =
          m.Type == srcmInvocation ? OnSignalRCoreInvocation : OnSignalRCoreStreamInvocation;
      // The parsed fields are moved into the event record, so m cannot be used after this call.
      if (handler)
        handler(*this, TSignalRCore_Invocation{std::move(m.Target), std::move(m.Arguments),
                                               std::move(m.InvocationId), std::move(m.Headers),
                                               std::move(m.RawMessage)});
      return;
    }
    case srcmStreamItem: {
      bool cancel = false;
      if (OnSignalRCoreStreamItem) {
        TSignalRCore_StreamItem item{m.InvocationId, std::move(m.Item), std::move(m.Headers),
                                     std::move(m.RawMessage), std::move(m.ItemJSON)};
        OnSignalRCoreStreamItem(*this, item, cancel);
      }
      // The handler may set cancel to stop the stream. The id was copied rather than moved into
      // the item, so it is still available for the cancel message.
      if (cancel) CancelInvocation(m.InvocationId);
      return;
    }
    case srcmCompletion:
      if (OnSignalRCoreCompletion)
        OnSignalRCoreCompletion(
            *this,
            TSignalRCore_Completion{std::move(m.InvocationId), std::move(m.Result), std::move(m.Error),
                                    std::move(m.Headers), std::move(m.RawMessage), std::move(m.ResultJSON)});
      return;
    case srcmCancelInvocation:
      if (OnSignalRCoreCancelInvocation)
        OnSignalRCoreCancelInvocation(
            *this, TSignalRCore_CancelInvocation{std::move(m.InvocationId), std::move(m.Headers),
                                                 std::move(m.RawMessage)});
      return;
    case srcmPing:
      if (OnSignalRCoreKeepAlive) OnSignalRCoreKeepAlive(*this);
      return;
    case srcmClose:
      if (OnSignalRCoreClose)
        OnSignalRCoreClose(*this, TSignalRCore_Close{std::move(m.Error), std::move(m.RawMessage)});
      return;
  }
}

void TzelWS_API_SignalRCore::FireDisconnect(TzelWSConnection* aConnection, int aCode) {
  // The generic disconnect event fires first, followed by the hub-specific one carrying the close
  // reason, or an empty reason without a connection.
  TzelWSAPI_client::FireDisconnect(aConnection, aCode);
  if (OnSignalRCoreDisconnect)
    OnSignalRCoreDisconnect(*this, aCode, aConnection ? aConnection->CloseReason() : "");
}

void TzelWS_API_SignalRCore::FireError(TzelWSConnection* aConnection, const std::string& aText) {
  // Errors and exceptions alike reach the generic handler first and then OnSignalRCoreError, with
  // no raw message.
  TzelWSAPI_client::FireError(aConnection, aText);
  if (OnSignalRCoreError) OnSignalRCoreError(*this, TSignalRCore_Error{aText, {}});
}

void TzelWS_API_SignalRCore::FireException(TzelWSConnection* aConnection, const std::string& aText,
                                           std::exception_ptr aException) {
  TzelWSAPI_client::FireException(aConnection, aText, aException);
  if (OnSignalRCoreError) OnSignalRCoreError(*this, TSignalRCore_Error{aText, {}});
}

}  // namespace zel
