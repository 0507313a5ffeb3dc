// The SignalR Core hub client (JSON hub protocol) on the API component base.
//
// Attached to a WebSocket client, the component prepares each activation
// (bearer token, negotiation, the hub's WebSocket URL), sends the protocol
// handshake when the WebSocket opens, splits each received text at the
// record separator and raises one event per hub message; its calls invoke
// hub methods, stream, complete, cancel, ping and close.
//
//   activation (client's activating thread)       DoBeforeConnect:
//     token:      POST RequestToken.URL (form)   -> JSON member PostFieldToken
//     negotiate:  POST <hub>/negotiate?negotiateVersion=1
//                 version 1: id = connectionToken, ConnectionId = connectionId
//                 version 0: id = ConnectionId = connectionId
//                 url (+ accessToken): negotiate once more there, with that token
//     URL:        ws[s]://host:port<hub>?id=<id>&<QueryFieldToken>=<token>
//   WebSocket open (read thread): handshake {"protocol":"json","version":1}
//   first record: the handshake reply -> OnSignalRCoreConnect or OnSignalRCoreError
//   later records by "type" -> their events
//   WebSocket closed: OnSignalRCoreDisconnect; negotiation on, id and token cleared
//
// Threads. Received texts are split and read on the read thread; there a
// completion that an InvokeAndWait call waits for is handed to that call
// (it raises no event). Every other record, and the connect, disconnect and
// error events, are delivered through the component base by NotifyEvents
// (neAsynchronous: on the main thread), records in arrival order. A
// completion ends its InvokeAndWait at once, so stream items that came
// before it may still be on their way to their handler when the call
// returns. The calls (Invoke, Ping...) may be made from any thread; each
// message is one WebSocket write. InvokeAndWait may run on several threads at once, and on
// the main thread (it keeps the main thread's queue running while it
// waits); never on the read thread, or from an event handler with neNoSync
// (the answer could only come through the thread that is waiting).
// OnSignalRCoreBeforeConnect runs on the activating thread.
//
// Lock order: FStateLock (connection id, token, negotiation flag) and
// FWaitLock (the waiting calls) are never held together, and no user event
// runs under either.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zel/api/zelWSAPI.h"
#include "zel/services/zelSignalRMessages.h"

namespace zel {

class TzelWSClient;

/// Hub protocol encodings: only JSON ("json").
enum TwsSignalRCoreProtocols : std::uint8_t { srcpJSON };
/// Hub protocol versions: only 1.
enum TwsSignalRCoreProtocolVersion : std::uint8_t { srcv1_0 };
/// Where the bearer token comes from.
enum TwsSignalRCoreAuthentication : std::uint8_t { srcaRequestToken, srcaSetToken };

/// Token request settings (srcaRequestToken).
struct TzelWSSignalRCore_RequestToken {
  /// Token endpoint: a path on the client's host, or an absolute URL.
  std::string URL = "/account/token";
  std::string PostFieldUsername = "username";    ///< form field of the user name
  std::string PostFieldPassword = "password";    ///< form field of the password
  std::string PostFieldToken = "token";          ///< JSON member of the reply holding the token
  std::string QueryFieldToken = "access_token";  ///< query key of the token on the WebSocket URL
};

/// A given token (srcaSetToken).
struct TzelWSSignalRCore_SetToken {
  std::string Token;
};

struct TzelWSSignalRCore_Authentication {
  bool Enabled = false;  ///< use a bearer token
  TwsSignalRCoreAuthentication Authentication = srcaRequestToken;
  std::string Username, Password;  ///< credentials of the token request
  TzelWSSignalRCore_RequestToken RequestToken;
  TzelWSSignalRCore_SetToken SetToken;
};

/// The component's settings (property SignalRCore). Set while the client
/// is inactive.
struct TzelWSSignalRCore_Options {
  /// Hub path ("/chat"); a leading "/" is added when missing. Empty: the
  /// component leaves the client's URL alone.
  std::string Hub;
  TwsSignalRCoreProtocols Protocol = srcpJSON;
  TwsSignalRCoreProtocolVersion Version = srcv1_0;
  TzelWSSignalRCore_Authentication Authentication;
};

// --- Event records. Members are the record's values as text (see
// TzelSignalRMessage); RawMessage is the record as written again by the JSON
// document. ---

struct TSignalRCore_Connect {
  std::string ConnectionId, RawMessage;
};
struct TSignalRCore_Error {
  std::string Error, RawMessage;
};
struct TSignalRCore_Invocation {
  std::string Target, Arguments, InvocationId, Headers, RawMessage;
};
struct TSignalRCore_StreamItem {
  std::string InvocationId, Item, Headers, RawMessage;
  std::string ItemJSON;  ///< the item as JSON text (a string keeps its quotes)
};
struct TSignalRCore_Completion {
  std::string InvocationId, Result, Error, Headers, RawMessage;
  std::string ResultJSON;  ///< the result as JSON text; empty when there is none
};
struct TSignalRCore_CancelInvocation {
  std::string InvocationId, Headers, RawMessage;
};
struct TSignalRCore_Close {
  std::string Error, RawMessage;
};

class TzelWS_API_SignalRCore : public TzelWSAPI_client {
 public:
  TzelWS_API_SignalRCore();
  ~TzelWS_API_SignalRCore() override;

  TzelWSSignalRCore_Options SignalRCore;

  // --- Events (assign while inactive). Sender first. ---
  /// Before the URL is given to the client: the id that goes on the URL
  /// (in/out; empty: none). Activating thread.
  std::function<void(TzelWS_API_SignalRCore&, std::string&)> OnSignalRCoreBeforeConnect;
  /// The hub accepted the handshake.
  std::function<void(TzelWS_API_SignalRCore&, const TSignalRCore_Connect&)> OnSignalRCoreConnect;
  std::function<void(TzelWS_API_SignalRCore&, const TSignalRCore_Invocation&)> OnSignalRCoreInvocation;
  std::function<void(TzelWS_API_SignalRCore&, const TSignalRCore_Invocation&)> OnSignalRCoreStreamInvocation;
  /// Setting aCancel (false on entry) sends CancelInvocation for the item's
  /// invocation id.
  std::function<void(TzelWS_API_SignalRCore&, const TSignalRCore_StreamItem&, bool& aCancel)>
      OnSignalRCoreStreamItem;
  /// Completions nobody waits for in InvokeAndWait.
  std::function<void(TzelWS_API_SignalRCore&, const TSignalRCore_Completion&)> OnSignalRCoreCompletion;
  std::function<void(TzelWS_API_SignalRCore&, const TSignalRCore_CancelInvocation&)>
      OnSignalRCoreCancelInvocation;
  /// A ping (type 6) from the hub.
  std::function<void(TzelWS_API_SignalRCore&)> OnSignalRCoreKeepAlive;
  /// A handshake error reply, a token step that failed, or a WebSocket
  /// error or exception (RawMessage empty).
  std::function<void(TzelWS_API_SignalRCore&, const TSignalRCore_Error&)> OnSignalRCoreError;
  /// A close message (type 7) from the hub.
  std::function<void(TzelWS_API_SignalRCore&, const TSignalRCore_Close&)> OnSignalRCoreClose;
  /// The WebSocket closed: its close code and reason.
  std::function<void(TzelWS_API_SignalRCore&, int aCode, const std::string& aReason)> OnSignalRCoreDisconnect;

  // --- Calls (any thread). Sent only while the client is connected. ---
  /// Type 1; no reply is expected when aInvocationId is empty. aStreamIds
  /// names client-to-server streams (StreamItem / Completion with those ids).
  void Invoke(const std::string& aTarget, const TzelSignalRArguments& aArguments = {},
              const std::string& aInvocationId = {}, const std::vector<std::string>& aStreamIds = {});
  /// Type 4: the hub answers with stream items, then a completion.
  void InvokeStream(const std::string& aTarget, const TzelSignalRArguments& aArguments,
                    const std::string& aInvocationId);
  /// Invokes and waits up to aTimeout ms for the completion of this
  /// invocation id (a new one when aInvocationId is empty). True when it
  /// came without error. On time-out the invocation is cancelled on the hub
  /// and aCompletion holds the id and the error "Invocation has been
  /// cancelled, timeout has been exceeded."; when the connection ends
  /// first, or the client is not connected, the error "Connection closed."
  bool InvokeAndWait(const std::string& aTarget, const TzelSignalRArguments& aArguments, int aTimeout,
                     TSignalRCore_Completion& aCompletion, const std::string& aInvocationId = {});
  /// As InvokeAndWait with a stream invocation; the items go to
  /// OnSignalRCoreStreamItem, the wait ends with the completion.
  bool InvokeStreamAndWait(const std::string& aTarget, const TzelSignalRArguments& aArguments, int aTimeout,
                           TSignalRCore_Completion& aCompletion, const std::string& aInvocationId = {});
  void StreamItem(const std::string& aInvocationId, const TzelSignalRValue& aItem);
  void CompletionResult(const std::string& aInvocationId, const TzelSignalRValue& aResult);
  void CompletionError(const std::string& aInvocationId, const std::string& aError);
  /// A void completion (the end of a client-to-server stream).
  void Completion(const std::string& aInvocationId);
  void CancelInvocation(const std::string& aInvocationId);
  void Ping();
  /// Type 7, with "error" when aReason is not empty.
  void Close(const std::string& aReason = {});
  /// Connects again with aConnectionId as the URL's id, without negotiating.
  void ReConnect(const std::string& aConnectionId);

  /// A new invocation id, unique for this component ("1", "2"...).
  std::string NewInvocationId();

  /// The hub's public id of this connection (version 1: connectionId; the
  /// id on the URL is ConnectionToken()).
  std::string ConnectionId() const;
  /// The id that went on the WebSocket URL.
  std::string ConnectionToken() const;
  /// Whether the next activation negotiates (true after each disconnect).
  bool Negotiate() const;

  std::string ClassName() const override { return "TzelWS_API_SignalRCore"; }

  void DoBeforeConnect() override;
  bool DoKeepAlive() override;
  void NotifyConnect(const TzelWSConnectionPtr& aConnection) override;
  void NotifyDisconnect(const TzelWSConnectionPtr& aConnection) override;
  void NotifyMessage(const TzelWSConnectionPtr& aConnection, std::string_view aText) override;

 protected:
  void FireMessage(TzelWSConnection* aConnection, std::string_view aText) override;
  void FireDisconnect(TzelWSConnection* aConnection, int aCode) override;
  void FireError(TzelWSConnection* aConnection, const std::string& aText) override;
  void FireException(TzelWSConnection* aConnection, const std::string& aText,
                     std::exception_ptr aException) override;
  bool HasErrorReceiver() const override { return true; }
  bool HasExceptionReceiver() const override { return true; }

  /// One HTTP POST of the token and negotiation steps (a fresh HTTP
  /// component, the client's TLS settings, redirects followed, 10 s read
  /// time-out); returns the body. A test seam.
  virtual std::string HTTPPost(const std::string& aURL, const std::string& aBody, const std::string& aToken);

 private:
  struct TWaiter;

  TzelWSClient* WSClient() const;
  void Send(const std::string& aMessage);
  bool Wait(TwsSignalRCoreMessages aType, const std::string& aTarget, const TzelSignalRArguments& aArguments,
            int aTimeout, TSignalRCore_Completion& aCompletion, const std::string& aInvocationId);
  // Hands a completion to the call waiting for its id; false when none waits.
  bool TakeCompletion(const TzelSignalRMessage& aMessage);
  void EndWaits(const std::string& aError);
  std::string HTTPURL(const std::string& aPath) const;
  void RequestToken();
  void DoNegotiate(std::string& aWSBase);
  void RaiseError(const std::string& aError, const std::string& aRawMessage);

  // Guarded by FStateLock.
  mutable std::mutex FStateLock;
  std::string FConnectionId, FConnectionToken, FToken;
  bool FNegotiate = true;

  // Read thread only (connect and message notifications of one session).
  std::atomic<bool> FFirstMessage{false};

  // The calls waiting in InvokeAndWait, by invocation id; guarded by FWaitLock.
  std::mutex FWaitLock;
  std::condition_variable FWaitDone;
  std::map<std::string, std::shared_ptr<TWaiter>, std::less<>> FWaiters;
  std::atomic<int> FWaiterCount{0};
  std::atomic<std::uint64_t> FNextInvocationId{0};
};

/// The published name of the component.
using TzelWSAPI_SignalRCore = TzelWS_API_SignalRCore;

}  // namespace zel
