#include "zel/core/zelWebSocketClient.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "zel/base/zelStrings.h"
#include "zel/base/zelTime.h"
#include "zel/base/zelURL.h"
#include "zel/core/zelMainThread.h"
#include "zel/core/zelWSHeartBeat.h"

namespace zel {

namespace {

// Handshake replies larger than this many milliseconds late end the session
// when neither ReadTimeout nor ConnectTimeout says otherwise: a server that
// accepts the TCP connection and never answers must not hang the client.
constexpr int kDefaultHandshakeTimeoutMs = 30000;

}  // namespace

TzelWSClient::TzelWSClient() { Extensions.SetMode(appClient); }

TzelWSClient::~TzelWSClient() { Shutdown(); }

void TzelWSClient::Shutdown() noexcept {
  // No timer may start an activation from here on.
  FreeTimers();
  // Threads started by Start / Stop may still be activating: let them end
  // (pumping: they may wait for the main thread).
  std::vector<std::unique_ptr<TClientThread>> threads;
  {
    std::lock_guard<std::mutex> g(FThreadsLock);
    threads.swap(FClientThreads);
  }
  for (auto& t : threads) {
    zelWaitFor([&] { return t->Done.load(); }, -1);
    if (t->Thread.joinable()) t->Thread.join();
  }
  SetActive(false);
  StopTokenSource(false);
  BeginDestroy();
  FreeTimers();
  // The read threads call back into this object until they end.
  {
    std::unique_lock<std::mutex> g(FTCPLock);
    if (FTCPClient) FRetired.push_back(std::move(FTCPClient));
  }
  FreeRetired(true);
}

// --- settings ---

void TzelWSClient::SetURL(const std::string& aURL) {
  const TzelURL url = ParseURL(aURL);
  const std::string scheme = LowerCase(url.Protocol);
  Host = url.Host;
  int port = 0;
  if (!url.Port.empty()) {
    try {
      port = std::stoi(url.Port);
    } catch (...) {
      port = 0;
    }
  }
  // Only wss and tcps select TLS; https does not.
  if (scheme == "wss" || scheme == "tcps") {
    TLS = true;
    Port = port > 0 ? port : 443;
  } else {
    TLS = false;
    Port = port > 0 ? port : 80;
  }
  FSpecifications.RFC6455 = !(scheme == "tcp" || scheme == "tcps");
  std::string parameters = url.Path;
  if (!url.Params.empty()) parameters += "?" + url.Params;
  Options.SetParameters(parameters);
}

bool TzelWSClient::Active() const {
  std::lock_guard<std::mutex> g(FTCPLock);
  return FTCPClient && FTCPClient->Connected();
}

std::shared_ptr<TzelWSConnectionClient> TzelWSClient::Connection() const {
  std::lock_guard<std::mutex> g(FConnLock);
  return FWSConnection;
}

TzelWSConnectionPtr TzelWSClient::ConnectionOf(const TzelIdTCPClient& aTCP) const {
  std::lock_guard<std::mutex> g(FConnLock);
  if (FWSConnection && FWSConnection->TCPConnection() == &aTCP) return FWSConnection;
  return nullptr;
}

int TzelWSClient::HandshakeTimeout() const {
  if (ReadTimeout > 0) return ReadTimeout;
  if (ConnectTimeout > 0) return ConnectTimeout;
  return kDefaultHandshakeTimeoutMs;
}

// --- activation ---

void TzelWSClient::SetActive(bool aValue) {
  if (Destroying()) return;
  // One activation or deactivation at a time, whoever asks (the user, the
  // Start / Stop threads, the watchdog): the component lock. It is
  // recursive, so a handler may deactivate from inside an activation. A
  // holder may be waiting for the main thread, so the main thread keeps
  // pumping while it waits for the lock.
  zelWaitFor([this] { return TryEnterCS(); }, -1);
  struct TLeave {
    TzelWSClient& Self;
    ~TLeave() { Self.LeaveCS(); }
  } leave{*this};
  if (aValue)
    Activate();
  else
    Deactivate();
}

void TzelWSClient::Activate() {
  if (API() && !Active()) {
    try {
      APIBeforeConnect();
    } catch (...) {
      ReportException(nullptr, ExceptionText(std::current_exception()), std::current_exception());
      return;
    }
  }
  // A reconnect the watchdog asked for: its failure leaves the running
  // watchdog (or its attempt limit) in charge.
  const bool byWatchDog = FWatchDogActivation.exchange(false);
  if (Active()) return;
  try {
    FreeHeartBeatTimers();
    RetireTCPClient();
    if (OnBeforeConnect) OnBeforeConnect(*this);
    FAwaitingToken = false;
    if (LoadBalancer.Enabled) GetLoadBalancerBinding();

    auto tcp = std::make_unique<TzelIdTCPClient>();
    if (TLS) tcp->SetIOHandler(zelCreateTLSHandler(TLSOptions, TLSEvents));
    tcp->Host = Host;
    tcp->Port = static_cast<std::uint16_t>(Port);
    tcp->UseNagle = UseNagle;
    tcp->IPVersion = IPVersion;
    tcp->ConnectTimeout = ConnectTimeout;
    tcp->ReadTimeout = ReadTimeout;
    tcp->WriteTimeout = WriteTimeout;
    tcp->TCPKeepAlive = TCPKeepAlive;
    if (Proxy.Enabled) tcp->Proxy = Proxy;
    tcp->SetIntercept(WithAuthPathMask(FIntercepts.GetIntercept(LogFile, Throttle)));
    tcp->OnConnected = [this](TzelIdTCPClient& aTCP) { OnTCPConnected(aTCP); };
    tcp->OnStatus = [this](TzelIdTCPClient& aTCP, TzelStatus aStatus, const std::string&) {
      OnTCPStatus(aTCP, aStatus);
    };
    tcp->OnThread = [this](TzelIdTCPClient& aTCP) { OnTCPThread(aTCP); };
    tcp->OnRead = [this](TzelIdTCPClient& aTCP) { OnTCPRead(aTCP); };
    tcp->OnReadException = [this](TzelIdTCPClient& aTCP, const std::exception_ptr& aError) {
      OnTCPReadException(aTCP, aError);
    };
    TzelIdTCPClient* client = tcp.get();
    {
      std::lock_guard<std::mutex> g(FTCPLock);
      FTCPClient = std::move(tcp);
    }
    FWatchDogEnabled = WatchDog.Enabled;
    // Token authentication with a token source ends the activation here.
    if (Authentication.Enabled && !Authenticate()) return;
    FConnecting = true;
    // OnTCPConnected runs inside, on this thread.
    client->Connect();
    FConnecting = false;
  } catch (...) {
    FConnecting = false;
    const std::exception_ptr error = std::current_exception();
    ReportException(Connection(), ExceptionText(error), error);
    if (FWatchDogEnabled && !byWatchDog) StartWatchDog();
  }
}

void TzelWSClient::OnTCPConnected(TzelIdTCPClient& aTCP) {
  FConnecting = false;
  if (Destroying()) return;
  auto conn = std::make_shared<TzelWSConnectionClient>();
  const TzelWSSpecifications& spec = Specifications();
  conn->Transport = spec.RFC8441 ? trpRFC8441 : spec.RFC6455 ? trpRFC6455 : trpTCP;
  conn->Extensions.Assign(Extensions);
  conn->Masked = true;
  conn->SetProtocol(ProtocolNames());
  conn->Host = aTCP.Host;
  conn->Port = aTCP.Port;
  conn->Options = Options;
  conn->QueueOptions = QueueOptions;
  conn->Authentication = Authentication;
  conn->OnHandshake = [this](TzelWSConnection& c, std::vector<std::string>& h) {
    OnClientHandshakeEvent(c, h);
  };
  conn->OnMessage = [this](TzelWSConnection& c, std::string_view t) { OnClientMessageEvent(c, t); };
  conn->OnBinary = [this](TzelWSConnection& c, TzelBytesView d) { OnClientBinaryEvent(c, d); };
  conn->OnFragmented = [this](TzelWSConnection& c, TzelBytesView d, TOpcode o, bool m) {
    OnClientFragmentedEvent(c, d, o, m);
  };
  conn->OnEnabled = [this](TzelWSConnection& c) { OnClientEnabledEvent(c); };
  conn->OnBeforeDisconnect = [this](TzelWSConnection& c) { OnClientBeforeDisconnectEvent(c); };
  {
    std::lock_guard<std::mutex> g(FConnLock);
    FWSConnection = conn;
  }
  try {
    FHandshakeStart = GetTicks();
    conn->DoInitialize(&aTCP);
    StartHeartBeat();
  } catch (...) {
    ReportError(conn, ExceptionText(std::current_exception()));
  }
}

// --- deactivation ---

void TzelWSClient::Deactivate() {
  FWatchDogEnabled = false;  // a user disconnect never triggers the watchdog
  StopTokenSource(true);
  // Nor does a watchdog already reconnecting keep on: the user asked to stop.
  StopWatchDog();
  std::shared_ptr<TzelWSConnectionClient> conn = Connection();
  TzelIdTCPClient* tcp;
  {
    std::lock_guard<std::mutex> g(FTCPLock);
    tcp = FTCPClient.get();
  }
  if (!tcp) return;
  try {
    if (conn && !FDisconnecting) {
      // With CleanDisconnect the close frame goes first; its before-
      // disconnect event stops the read thread before it is written.
      if (Options.CleanDisconnect) conn->Close(1000);
      StopReading();
      conn->SetDisconnected(true);
      tcp->WriteBufferDiscard();
      tcp->InputBufferClear();
      // Raises hsDisconnected: the disconnect notification runs here.
      tcp->Disconnect(false);
    } else if (!conn && tcp->Connected()) {
      StopReading();
      tcp->Disconnect(false);
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    ReportException(nullptr, ExceptionText(error), error);
  }
}

void TzelWSClient::StopReading() {
  StopHeartBeatTimeout();
  StopHeartBeat();
  StopReadThread();
}

void TzelWSClient::StopReadThread() {
  if (Destroying()) return;
  if (auto conn = Connection()) conn->SetMustDisconnect(true);
  TzelTCPReadThread* thread = nullptr;
  {
    std::lock_guard<std::mutex> g(FTCPLock);
    if (FTCPClient) thread = FTCPClient->TCPReadThread();
  }
  if (!thread || !thread->Started()) return;
  thread->Terminate();
  if (thread->IsCurrentThread()) return;  // a handler on the read thread: it ends after this round
  // Wait for the thread's end, pumping the main thread. A read round in
  // progress (FReadingThread) may be waiting for the caller itself (a
  // neSynchronous delivery, or a producer blocked on a list the caller's
  // drain holds): give it 10 ms to finish and do not wait beyond that.
  for (;;) {
    zelWaitFor(
        [&] {
          thread->Terminate();
          return thread->Finished() || FReadingThread.load();
        },
        -1);
    if (thread->Finished()) return;
    if (!zelWaitFor([&] { return !FReadingThread.load(); }, 10)) return;
  }
}

// --- TCP client events ---

void TzelWSClient::OnTCPStatus(TzelIdTCPClient& aTCP, TzelStatus aStatus) {
  if (aStatus != hsDisconnected || Destroying()) return;
  try {
    DisconnectNotification(aTCP);
  } catch (...) {
    ReportError(nullptr, ExceptionText(std::current_exception()));
  }
}

void TzelWSClient::DisconnectNotification(const TzelIdTCPClient& aTCP) {
  std::shared_ptr<TzelWSConnectionClient> conn;
  {
    // Taking the connection out is what makes the notification happen once
    // per connection, whichever path reports the disconnect first.
    std::lock_guard<std::mutex> g(FConnLock);
    if (!FWSConnection || FWSConnection->TCPConnection() != &aTCP) return;
    conn = std::move(FWSConnection);
    FWSConnection.reset();
  }
  conn->SetDisconnected(true);
  conn->MarkTransportGone();
  FDisconnecting = true;
  try {
    NotifyDisconnect(conn);
  } catch (...) {
    FDisconnecting = false;
    ReportError(nullptr, ExceptionText(std::current_exception()));
    return;
  }
  FDisconnecting = false;
}

void TzelWSClient::OnTCPThread(TzelIdTCPClient& aTCP) {
  if (Destroying()) return;
  auto conn = ConnectionOf(aTCP);
  if (conn && conn->QueueOptions.Any()) {
    try {
      // Not virtual: the read thread runs this every round, also while the
      // client is being destroyed.
      conn->FlushSendQueues();
    } catch (...) {
      ReportError(conn, ExceptionText(std::current_exception()));
      return;
    }
  }
  // A server that accepted the TCP connection but never completes the
  // handshake ends the session here.
  if (conn && !conn->Enabled() && !conn->Disconnected() &&
      TicksBetween(FHandshakeStart.load(), GetTicks()) > HandshakeTimeout()) {
    try {
      throw EzelSocketTimeout("Handshake Error: no reply from the server in time.");
    } catch (...) {
      ReportException(conn, ExceptionText(std::current_exception()), std::current_exception());
    }
  }
}

void TzelWSClient::OnTCPRead(TzelIdTCPClient& aTCP) {
  if (Destroying()) return;
  auto conn = ConnectionOf(aTCP);
  if (!conn || conn->Disconnected()) return;
  FReadingThread = true;
  try {
    conn->ProcessIncoming();
  } catch (...) {
    FReadingThread = false;
    const std::exception_ptr error = std::current_exception();
    ReportException(conn, ExceptionText(error), error);
    conn->DropPeer();
    return;
  }
  FReadingThread = false;
}

void TzelWSClient::OnTCPReadException(TzelIdTCPClient& aTCP, const std::exception_ptr& aError) {
  if (Destroying()) return;
  if (!zelIsSilent(aError) || Options.RaiseDisconnectExceptions)
    ReportException(ConnectionOf(aTCP), ExceptionText(aError), aError);
  if (auto conn = ConnectionOf(aTCP)) {
    aTCP.InputBufferClear();
    conn->DropPeer();
    DisconnectNotification(aTCP);
  }
}

// --- connection events ---

void TzelWSClient::OnClientHandshakeEvent(TzelWSConnection& aConnection, std::vector<std::string>& aHeaders) {
  // An exception of the handler ends the activation's connection setup:
  // DoInitialize fails and the caller reports it.
  NotifyHandshake(aConnection, aHeaders);
}

void TzelWSClient::OnClientEnabledEvent(TzelWSConnection& aConnection) {
  if (Destroying()) return;
  // An exception of OnConnect (neNoSync, neSynchronous) ends the read round
  // and is reported as an exception of this connection.
  NotifyConnect(aConnection.shared_from_this());
}

void TzelWSClient::OnClientMessageEvent(TzelWSConnection& aConnection, std::string_view aText) {
  aConnection.RecordReceived(aText);
  try {
    NotifyMessage(aConnection.shared_from_this(), aText);
  } catch (...) {
    ReportError(aConnection.shared_from_this(), ExceptionText(std::current_exception()));
  }
}

void TzelWSClient::OnClientBinaryEvent(TzelWSConnection& aConnection, TzelBytesView aData) {
  try {
    NotifyBinary(aConnection.shared_from_this(), aData);
  } catch (...) {
    ReportError(aConnection.shared_from_this(), ExceptionText(std::current_exception()));
  }
}

void TzelWSClient::OnClientFragmentedEvent(TzelWSConnection& aConnection, TzelBytesView aData,
                                           TOpcode aOpCode, bool aContinuation) {
  try {
    NotifyFragmented(aConnection.shared_from_this(), aData, aOpCode, aContinuation);
  } catch (...) {
    ReportError(aConnection.shared_from_this(), ExceptionText(std::current_exception()));
  }
}

void TzelWSClient::OnClientBeforeDisconnectEvent(TzelWSConnection&) {
  if (!Destroying()) StopReading();
}

// --- events of the client ---

void TzelWSClient::FireConnect(TzelWSConnection* aConnection) {
  StopWatchDog();
  TzelWSComponent_Client::FireConnect(aConnection);
  FWatchDogAttempts = 0;
}

void TzelWSClient::FireDisconnect(TzelWSConnection* aConnection, int aCode) {
  if (Destroying()) return;
  StopHeartBeatTimeout();
  StopHeartBeat();
  TzelWSComponent_Client::FireDisconnect(aConnection, aCode);
  if (FWatchDogEnabled) StartWatchDog();
}

void TzelWSClient::DoAPIConnectBookkeeping() {
  StopWatchDog();
  FWatchDogAttempts = 0;
}

void TzelWSClient::DoAPIDisconnectBookkeeping() {
  if (Destroying()) return;
  StopHeartBeatTimeout();
  StopHeartBeat();
  if (FWatchDogEnabled) StartWatchDog();
}

void TzelWSClient::ReportException(const TzelWSConnectionPtr& aConnection, const std::string& aText,
                                   std::exception_ptr aException) noexcept {
  TzelWSComponent_Client::ReportException(aConnection, aText, std::move(aException));
}

// --- operations ---

bool TzelWSClient::Connect(int aTimeout) {
  SetActive(true);
  if (aTimeout <= 0) return false;
  std::shared_ptr<TzelWSConnectionClient> conn;
  zelWaitFor(
      [&] {
        conn = Connection();
        if (conn) return conn->Enabled() || conn->Disconnected();
        return !FConnecting.load();
      },
      aTimeout);
  return conn && conn->Enabled() && !conn->Disconnected();
}

bool TzelWSClient::Disconnect(int aTimeout) {
  SetActive(false);
  if (aTimeout <= 0) return false;
  return zelWaitFor([&] { return Connection() == nullptr; }, aTimeout);
}

void TzelWSClient::StartClientThread(bool aActivate) {
  std::lock_guard<std::mutex> g(FThreadsLock);
  // Threads that have ended are joined here, so the list stays short.
  std::erase_if(FClientThreads, [](std::unique_ptr<TClientThread>& t) {
    if (!t->Done.load()) return false;
    if (t->Thread.joinable()) t->Thread.join();
    return true;
  });
  auto t = std::make_unique<TClientThread>();
  TClientThread* raw = t.get();
  raw->Thread = std::thread([this, raw, aActivate] {
    EnterCS();
    SetActive(aActivate);
    LeaveCS();
    raw->Done.store(true);
  });
  FClientThreads.push_back(std::move(t));
}

void TzelWSClient::Start() {
  FThreadStart = true;
  StartClientThread(true);
}

void TzelWSClient::Stop() { StartClientThread(false); }

void TzelWSClient::Ping(std::string aText) {
  auto conn = Connection();
  if (!conn) return;
  if (aText.empty()) aText = zelPingTimeText();
  try {
    conn->Ping(aText);
  } catch (...) {
    ReportError(conn, ExceptionText(std::current_exception()));
  }
}

bool TzelWSClient::Ping(int aTimeout, std::string aText) {
  auto conn = Connection();
  if (!conn) return false;
  if (aText.empty()) aText = zelPingTimeText();
  try {
    return conn->Ping(aText, aTimeout);
  } catch (...) {
    ReportError(conn, ExceptionText(std::current_exception()));
    return false;
  }
}

void TzelWSClient::WriteData(std::string_view aText, std::size_t aSize, TwsStreaming aStreaming) {
  auto conn = Connection();
  if (!conn) return;
  try {
    conn->WriteData(aText, aSize, aStreaming);
  } catch (...) {
    ReportError(conn, ExceptionText(std::current_exception()));
  }
}

void TzelWSClient::WriteData(TzelBytesView aData, std::size_t aSize, TwsStreaming aStreaming) {
  auto conn = Connection();
  if (!conn) return;
  try {
    conn->WriteData(aData, aSize, aStreaming);
  } catch (...) {
    ReportError(conn, ExceptionText(std::current_exception()));
  }
}

std::string TzelWSClient::WriteAndWaitData(std::string_view aText, int aTimeout) {
  auto conn = Connection();
  if (!conn) return {};
  try {
    return conn->WriteAndWaitData(aText, aTimeout);
  } catch (...) {
    ReportError(conn, ExceptionText(std::current_exception()));
    return {};
  }
}

// --- TCP client lifetime ---

void TzelWSClient::RetireTCPClient() {
  std::unique_ptr<TzelIdTCPClient> old;
  {
    std::lock_guard<std::mutex> g(FTCPLock);
    old = std::move(FTCPClient);
    if (old) FRetired.push_back(std::move(old));
  }
  FreeRetired(false);
}

void TzelWSClient::FreeRetired(bool aWait) {
  // A TCP client is freed only once its read thread has ended: the thread
  // may still be inside one of our callbacks (a handler that reactivated
  // the client from the read thread, or a neSynchronous delivery).
  std::vector<std::unique_ptr<TzelIdTCPClient>> candidates;
  {
    std::lock_guard<std::mutex> g(FTCPLock);
    candidates.swap(FRetired);
  }
  std::vector<std::unique_ptr<TzelIdTCPClient>> keep;
  // Waits happen outside the lock: pumped handlers may ask for Active().
  for (auto& tcp : candidates) {
    TzelTCPReadThread* thread = tcp->TCPReadThread();
    bool finished = !thread || !thread->Started() || thread->Finished();
    if (!finished && aWait && !thread->IsCurrentThread()) {
      finished = zelWaitFor(
          [&] {
            thread->Terminate();
            return thread->Finished();
          },
          -1);
    }
    if (finished)
      tcp.reset();  // joins the ended thread
    else
      keep.push_back(std::move(tcp));
  }
  if (!keep.empty()) {
    std::lock_guard<std::mutex> g(FTCPLock);
    for (auto& tcp : keep) FRetired.push_back(std::move(tcp));
  }
}

}  // namespace zel
