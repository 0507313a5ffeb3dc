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

TzelWSClient::TzelWSClient() {
  Extensions.SetMode(appClient);
  FKeepAlive.OnTimer = [this](TzelWSKeepAlive::TTimer aTimer) {
    switch (aTimer) {
      case TzelWSKeepAlive::ktHeartBeat:
        OnHeartBeatTimer();
        break;
      case TzelWSKeepAlive::ktHeartBeatTimeout:
        OnHeartBeatTimeoutTimer();
        break;
      case TzelWSKeepAlive::ktWatchDog:
        OnWatchDogTimer();
        break;
    }
  };
  FKeepAlive.OnException = [this](std::exception_ptr aError) { OnTimerException(std::move(aError)); };
}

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
  FSessions.Retire(true);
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

bool TzelWSClient::Active() const { return FSessions.Connected(); }

std::shared_ptr<TzelWSConnectionClient> TzelWSClient::Connection() const { return FSessions.Connection(); }

TzelWSConnectionPtr TzelWSClient::ConnectionOf(const TzelIdTCPClient& aTCP) const {
  return FSessions.ConnectionOf(aTCP);
}

bool TzelWSClient::ClientTransition(unsigned aFrom, TzelWSClientState aTo) noexcept {
  TzelWSClientState state = FState.load(std::memory_order_acquire);
  do {
    if ((aFrom & (1u << state)) == 0) return false;
  } while (!FState.compare_exchange_weak(state, aTo, std::memory_order_acq_rel, std::memory_order_acquire));
  return true;
}

namespace {
constexpr unsigned kAnyClientState = 0x3F;
constexpr unsigned CS(TzelWSClientState aState) noexcept { return 1u << aState; }
}  // namespace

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
  // A reconnect the watchdog asked for: its failure leaves the running
  // watchdog (or its attempt limit) in charge.
  const bool byWatchDog = FKeepAlive.WatchDogActivation.exchange(false);
  try {
    if (API() && !Active()) APIBeforeConnect();
    if (Active()) return;
    ClientTransition(kAnyClientState, csPreparing);
    FreeHeartBeatTimers();
    FSessions.Retire();
    if (OnBeforeConnect) OnBeforeConnect(*this);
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
    TzelIdTCPClient* client = FSessions.Install(std::move(tcp));
    FKeepAlive.WatchDogEnabled = WatchDog.Enabled;
    // Token authentication with a token source ends the activation here.
    if (Authentication.Enabled && !Authenticate()) return;
    ClientTransition(CS(csPreparing), csConnecting);
    // OnTCPConnected runs inside, on this thread.
    client->Connect();
    ClientTransition(CS(csConnecting), csIdle);  // OnTCPConnected did not take it on
  } catch (...) {
    ClientTransition(CS(csPreparing) | CS(csConnecting), csIdle);
    const std::exception_ptr error = std::current_exception();
    ReportException(Connection(), ExceptionText(error), error);
    if (FKeepAlive.WatchDogEnabled && !byWatchDog) StartWatchDog();
  }
}

void TzelWSClient::OnTCPConnected(TzelIdTCPClient& aTCP) {
  if (Destroying()) {
    ClientTransition(CS(csConnecting), csIdle);
    return;
  }
  ClientTransition(CS(csConnecting), csConnected);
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
  conn->Clock = Clock;
  conn->ClearTCPEndOfFrame();
  for (std::uint8_t b : TCPEndOfFrame) conn->AddTCPEndOfFrame(b);
  conn->SetTCPEndOfFrameScanBuffer(TCPEndOfFrameScanBuffer);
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
  FSessions.SetConnection(conn);
  try {
    FHandshakeStart = Clock->Ticks();
    conn->DoInitialize(&aTCP);
    StartHeartBeat();
  } catch (...) {
    ReportError(conn, ExceptionText(std::current_exception()));
  }
}

// --- deactivation ---

void TzelWSClient::Deactivate() {
  FKeepAlive.WatchDogEnabled = false;  // a user disconnect never triggers the watchdog
  StopTokenSource(true);
  // Nor does a watchdog already reconnecting keep on: the user asked to stop.
  StopWatchDog();
  std::shared_ptr<TzelWSConnectionClient> conn = Connection();
  TzelIdTCPClient* tcp = FSessions.TCP();
  if (!tcp) return;
  try {
    if (conn && ClientState() != csDisconnecting) {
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
  TzelTCPReadThread* thread = FSessions.ReadThread();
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
  // Taking the connection out is what makes the notification happen once
  // per connection, whichever path reports the disconnect first.
  std::shared_ptr<TzelWSConnectionClient> conn = FSessions.TakeConnectionOf(aTCP);
  if (!conn) return;
  conn->MarkTransportGone();
  ClientTransition(kAnyClientState, csDisconnecting);
  // A handler that activates again moves the state on; it is kept.
  struct TDone {
    TzelWSClient& Self;
    ~TDone() { Self.ClientTransition(CS(csDisconnecting), csIdle); }
  } done{*this};
  try {
    NotifyDisconnect(conn);
  } catch (...) {
    ReportError(nullptr, ExceptionText(std::current_exception()));
  }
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
      TicksBetween(FHandshakeStart.load(), Clock->Ticks()) > HandshakeTimeout()) {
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
  if (KeepBinaryReceived) aConnection.RecordBinaryReceived(aData);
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
  FKeepAlive.WatchDogAttempts = 0;
}

void TzelWSClient::FireDisconnect(TzelWSConnection* aConnection, int aCode) {
  if (Destroying()) return;
  StopHeartBeatTimeout();
  StopHeartBeat();
  TzelWSComponent_Client::FireDisconnect(aConnection, aCode);
  if (FKeepAlive.WatchDogEnabled) StartWatchDog();
}

void TzelWSClient::DoAPIConnectBookkeeping() {
  StopWatchDog();
  FKeepAlive.WatchDogAttempts = 0;
}

void TzelWSClient::DoAPIDisconnectBookkeeping() {
  if (Destroying()) return;
  StopHeartBeatTimeout();
  StopHeartBeat();
  // While attempts are left (StartWatchDog itself asks WatchDog.Enabled); a
  // disconnect the user asked for never reconnects.
  if (FKeepAlive.WatchDogEnabled && FKeepAlive.WatchDogAttemptsLeft(WatchDog.Attempts)) StartWatchDog();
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
        return ClientState() != csConnecting;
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

}  // namespace zel
