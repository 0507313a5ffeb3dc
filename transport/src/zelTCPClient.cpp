// The TCP client and its read thread.
#include "zel/transport/zelTCPClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace zel {

namespace {

// Receive sizes: each read asks the handler for at least 64 KiB, and one
// CheckForDataOnSource moves at most about 256 KiB before handing the bytes
// to the reader, so a fast sender cannot make the buffer grow without bound.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxFill = 256 * 1024;

// The proxy and TLS handshakes must end even when no time-out is configured.
constexpr int kDefaultHandshakeTimeoutMs = 30000;

std::string AddressText(const sockaddr_storage& aAddr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (aAddr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&aAddr);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text))) return text;
  } else if (aAddr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&aAddr);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text))) return text;
  }
  return {};
}

std::uint16_t AddressPort(const sockaddr_storage& aAddr) {
  if (aAddr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&aAddr)->sin_port);
  if (aAddr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&aAddr)->sin6_port);
  return 0;
}

// getpeername / getsockname; false when the socket has no such address.
bool SocketAddress(int aSocket, bool aPeer, sockaddr_storage& aAddr) {
  if (aSocket < 0) return false;
  socklen_t len = sizeof(aAddr);
  auto* sa = reinterpret_cast<sockaddr*>(&aAddr);
  return (aPeer ? ::getpeername(aSocket, sa, &len) : ::getsockname(aSocket, sa, &len)) == 0;
}

void SetIntOption(int aSocket, int aLevel, int aName, int aValue, const char* aWhat) {
  if (::setsockopt(aSocket, aLevel, aName, &aValue, sizeof(aValue)) != 0)
    throw EzelSocketError(std::string("Could not set ") + aWhat + ": " + zelErrorText(errno));
}

// Milliseconds to the whole seconds the keep-alive options take (>= 1).
int KeepAliveSeconds(int aMs) { return aMs <= 1000 ? 1 : (aMs + 999) / 1000; }

}  // namespace

// ---------------------------------------------------------------------------
// TzelTCPReadThread

TzelTCPReadThread::TzelTCPReadThread(TzelIdTCPClient& aClient, TzelTCPMode aMode)
    : FClient(aClient), FTCPMode(aMode) {
  Name = "TCPRead";
}

TzelTCPReadThread::~TzelTCPReadThread() { StopAndWait(); }

void TzelTCPReadThread::Terminate() {
  // A thread that has not run yet must not be stopped before it starts: it
  // may be asked to terminate in the window between its creation and its
  // first round. The stop paths that must end it (free, disconnect) repeat
  // the request until the first round has run.
  if (FTCPMode == tcpmCommands || Executed()) TzelIdThread::Terminate();
}

void TzelTCPReadThread::Run() {
  if (!Executed()) FExecuted.store(true, std::memory_order_release);
  try {
    if (!Terminated() && OnReadThread) OnReadThread();
    if (!ReadSocket()) {
      SleepFor(1);
      return;
    }
    if (!Terminated() && FClient.InputBufferIsEmpty()) {
      FClient.EnterCS();
      try {
        FClient.CheckForDataOnSource(10);
      } catch (...) {
        FClient.LeaveCS();
        throw;
      }
      FClient.LeaveCS();
    }
    if (!Terminated() && !FClient.InputBufferIsEmpty()) {
      TExecuting executing(*this);
      if (OnReadMessage) OnReadMessage();
    }
    if (Terminated()) return;
    FClient.CheckForDisconnect(true, false);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (FTCPMode == tcpmCommands)
      SetReadSocket(false);
    else if (!Terminated())
      Terminate();
    {
      TExecuting executing(*this);
      if (OnReadException) OnReadException(error);
    }
    // An orderly close ends the loop of the default mode.
    if (FTCPMode == tcpmDefault && zelIsSilent(error)) std::rethrow_exception(error);
  }
}

// ---------------------------------------------------------------------------
// TzelIdTCPClient

TzelIdTCPClient::TzelIdTCPClient() = default;

TzelIdTCPClient::~TzelIdTCPClient() {
  auto thread = TakeReadThread();
  zelFreeThread(thread);
  CloseSocket(false);
}

// One use of the socket and its handler: entered under FSocketLock, carried
// out without it. A close that has begun lets nobody in (Socket stays -1).
class TzelIdTCPClient::TSocketUse {
 public:
  explicit TSocketUse(const TzelIdTCPClient& aClient) : FClient(aClient) {
    std::lock_guard<std::mutex> g(FClient.FSocketLock);
    if (FClient.FSocketClosing || FClient.FSocket < 0) return;
    Socket = FClient.FSocket;
    Handler = FClient.FIOHandler.get();
    ++FClient.FSocketUsers;
  }
  ~TSocketUse() {
    if (Socket < 0) return;
    std::lock_guard<std::mutex> g(FClient.FSocketLock);
    if (--FClient.FSocketUsers == 0) FClient.FSocketIdle.notify_all();
  }
  TSocketUse(const TSocketUse&) = delete;
  TSocketUse& operator=(const TSocketUse&) = delete;

  int Socket = -1;
  IzelIOHandler* Handler = nullptr;

 private:
  const TzelIdTCPClient& FClient;
};

void TzelIdTCPClient::SetIOHandler(std::unique_ptr<IzelIOHandler> aHandler) {
  std::lock_guard<std::mutex> lock(FSocketLock);
  if (FSocket >= 0) throw EzelSocketError("Cannot change the I/O handler while connected.");
  FIOHandler = std::move(aHandler);
}

IzelIOHandler* TzelIdTCPClient::IOHandler() const {
  std::lock_guard<std::mutex> lock(FSocketLock);
  return FIOHandler.get();
}

TzelTCPReadThread* TzelIdTCPClient::TCPRead() {
  std::lock_guard<std::mutex> lock(FThreadLock);
  if (!FTCPRead) {
    FTCPRead = std::make_unique<TzelTCPReadThread>(*this, TCPMode);
    FTCPRead->OnReadThread = [this] { DoThread(); };
    FTCPRead->OnReadMessage = [this] { DoRead(); };
    FTCPRead->OnReadException = [this](const std::exception_ptr& aError) { DoReadException(aError); };
  }
  return FTCPRead.get();
}

TzelTCPReadThread* TzelIdTCPClient::TCPReadThread() const {
  std::lock_guard<std::mutex> lock(FThreadLock);
  return FTCPRead.get();
}

std::unique_ptr<TzelTCPReadThread> TzelIdTCPClient::TakeReadThread() {
  std::lock_guard<std::mutex> lock(FThreadLock);
  return std::move(FTCPRead);
}

void TzelIdTCPClient::DoThread() {
  if (OnThread) OnThread(*this);
}
void TzelIdTCPClient::DoRead() {
  if (OnRead) OnRead(*this);
}
void TzelIdTCPClient::DoReadException(const std::exception_ptr& aError) {
  if (OnReadException) OnReadException(*this, aError);
}
void TzelIdTCPClient::DoStatus(TzelStatus aStatus, const std::string& aText) {
  if (OnStatus) OnStatus(*this, aStatus, aText);
}

int TzelIdTCPClient::HandshakeTimeout() const {
  if (ReadTimeout > 0) return ReadTimeout;
  if (ConnectTimeout > 0) return ConnectTimeout;
  return kDefaultHandshakeTimeoutMs;
}

void TzelIdTCPClient::ApplySocketOptions(int aSocket) const {
  if (!UseNagle) SetIntOption(aSocket, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
  if (TCPKeepAlive.Enabled) {
    SetIntOption(aSocket, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
    SetIntOption(aSocket, IPPROTO_TCP, TCP_KEEPIDLE, KeepAliveSeconds(TCPKeepAlive.Time), "TCP_KEEPIDLE");
    SetIntOption(aSocket, IPPROTO_TCP, TCP_KEEPINTVL, KeepAliveSeconds(TCPKeepAlive.Interval),
                 "TCP_KEEPINTVL");
  }
}

void TzelIdTCPClient::Connect() {
  if (TCPMode == tcpmDefault) {
    auto previous = TakeReadThread();
    zelFreeThread(previous);
  }
  if (FOpen.load()) throw EzelSocketError("Already connected.");

  IzelIOHandler* handler;
  {
    std::lock_guard<std::mutex> lock(FSocketLock);
    if (!FIOHandler) FIOHandler = std::make_unique<TzelPlainIOHandler>();
    handler = FIOHandler.get();
  }

  const bool viaProxy = Proxy.Enabled;
  const std::string& connectHost = viaProxy ? Proxy.Host : Host;
  const std::uint16_t connectPort = viaProxy ? Proxy.Port : Port;
  int fd = zelConnectTCP(connectHost, connectPort, IPVersion, ConnectTimeout);
  try {
    if (viaProxy) {
      // A 407 with "Connection: close" needs a fresh connection to the proxy.
      zelNegotiateProxy(fd, Proxy, Host, Port, HandshakeTimeout(),
                        [this] { return zelConnectTCP(Proxy.Host, Proxy.Port, IPVersion, ConnectTimeout); });
    }
    ApplySocketOptions(fd);
    // The server name is the target host, also through a proxy (SNI and
    // certificate check).
    handler->Start(fd, Host, HandshakeTimeout());
  } catch (...) {
    handler->Shutdown();
    zelCloseSocket(fd);
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(FSocketLock);
    FSocket = fd;
    FSocketClosing = false;
    FClosedGracefully.store(false);
    FSocketDrained.store(false, std::memory_order_relaxed);
    FOpen.store(true);
  }
  // Bytes of a previous connection must not be read as this one's.
  FClearRequested.store(true);

  if (auto* intercept = Intercept()) intercept->Connect();
  try {
    DoStatus(hsConnected, "Connected.");
    if (OnConnected) OnConnected(*this);
  } catch (...) {
    Disconnect(false);
    throw;
  }

  TzelTCPReadThread* thread = TCPRead();
  try {
    thread->SetReadSocket(true);
    thread->Start();
  } catch (...) {
    Disconnect();
    throw;
  }
}

bool TzelIdTCPClient::Connected() const noexcept { return FOpen.load() && !FClosedGracefully.load(); }

bool TzelIdTCPClient::CloseSocket(bool aNotifyPeer) noexcept {
  if (!FOpen.exchange(false)) return false;
  std::unique_lock<std::mutex> lock(FSocketLock);
  // Nobody enters from now on. A reader is inside for at most one short
  // wait; a writer may be stuck on a peer that does not read. Give them a
  // moment to leave, then wake them by shutting the socket down (they fail
  // and leave).
  FSocketClosing = true;
  const auto idle = [this] { return FSocketUsers == 0; };
  if (!FSocketIdle.wait_for(lock, std::chrono::milliseconds(100), idle)) {
    ::shutdown(FSocket, SHUT_RDWR);
    FSocketIdle.wait(lock, idle);
  }
  (void)aNotifyPeer;  // the handler ends its layer either way; TCP itself says nothing more
  if (FIOHandler) FIOHandler->Shutdown();
  zelCloseSocket(FSocket);
  FSocket = -1;
  return true;
}

void TzelIdTCPClient::WaitReadThreadEnd(TzelTCPReadThread* aThread) {
  if (aThread->IsCurrentThread() || !aThread->Started()) return;
  // Terminate is refused until the thread has run its first round, so ask
  // until it sticks.
  for (;;) {
    aThread->Terminate();
    if (aThread->WaitFor(10)) return;
  }
}

void TzelIdTCPClient::Disconnect(bool aNotifyPeer) {
  TzelTCPReadThread* thread = TCPReadThread();
  if (thread) {
    if (thread->TCPMode() == tcpmCommands) {
      thread->SetReadSocket(false);
    } else if (!thread->Terminated()) {
      thread->Terminate();
      // Let the read thread notice before the socket goes away.
      if (!thread->IsCurrentThread() && thread->Started() && !thread->Finished())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (CloseSocket(aNotifyPeer)) {
    if (auto* intercept = Intercept()) intercept->Disconnect();
    DoStatus(hsDisconnected, "Disconnected.");
  }
  InputBufferClear();
  if (thread && thread->TCPMode() == tcpmDefault && !thread->Terminated()) WaitReadThreadEnd(thread);
}

void TzelIdTCPClient::InputBufferClear() noexcept {
  TzelTCPReadThread* thread = TCPReadThread();
  if (thread && thread->IsCurrentThread()) {
    FClearRequested.store(false);
    FInput.Clear();
  } else {
    // Another thread may be parsing the buffer: the reader clears it at its
    // next access.
    FClearRequested.store(true);
  }
}

bool TzelIdTCPClient::CheckForDataOnSource(int aTimeoutMs) {
  ApplyPendingClear();
  std::size_t added = 0;
  auto account = [&] {
    if (added == 0) return;
    FBytesIn.fetch_add(added, std::memory_order_relaxed);
    if (auto* intercept = Intercept()) intercept->Receive(FInput.Data() + FInput.Size() - added, added);
  };
  try {
    const TSocketUse use(*this);
    if (use.Socket < 0 || FClosedGracefully.load(std::memory_order_relaxed)) return false;
    IzelIOHandler& handler = *use.Handler;
    using TClock = std::chrono::steady_clock;
    const auto deadline = TClock::now() + std::chrono::milliseconds(aTimeoutMs > 0 ? aTimeoutMs : 0);
    // Waits for the socket within what is left of the time-out.
    auto waitReadable = [&] {
      int waitMs = -1;
      if (aTimeoutMs > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
        if (left <= 0) return false;
        waitMs = static_cast<int>(left);
      }
      return zelWaitFd(use.Socket, false, waitMs);
    };
    // Read first and wait only when nothing is there: while data streams in,
    // a round costs no poll() at all. When the last read left the socket
    // empty (and the handler holds nothing), a read now would only fail, so
    // the wait comes first: one poll() and one read per message that
    // arrives alone, instead of a failing read before and after it.
    bool waitFirst =
        aTimeoutMs != 0 && handler.Pending() == 0 && FSocketDrained.load(std::memory_order_relaxed);
    bool drained = false;  // the last read (or wait) found the socket empty
    for (;;) {
      if (waitFirst) {
        waitFirst = false;
        if (!waitReadable()) {
          drained = true;
          break;
        }
      }
      // With a read target, read no further than it (see SetReadTarget).
      const std::size_t want = FReadTarget > FInput.Size() ? FReadTarget - FInput.Size() : 0;
      std::uint8_t* dst = FInput.PrepareWrite(std::max(kReadChunk, want));
      const std::size_t ask = want > 0 ? std::min(want, FInput.FreeSpace()) : FInput.FreeSpace();
      const std::ptrdiff_t n = handler.Read(dst, ask);
      drained = n < 0 || (n > 0 && handler.ReadDrained(static_cast<std::size_t>(n), ask));
      if (n > 0) {
        FInput.CommitWrite(static_cast<std::size_t>(n));
        added += static_cast<std::size_t>(n);
        if (drained || added >= kMaxFill || (want > 0 && static_cast<std::size_t>(n) >= want)) break;
        continue;
      }
      if (n == 0) {
        FClosedGracefully.store(true);
        break;
      }
      if (added > 0 || aTimeoutMs == 0) break;
      // Nothing yet (or only part of a TLS record): wait for the socket.
      if (!waitReadable()) break;
    }
    FSocketDrained.store(drained, std::memory_order_relaxed);
  } catch (...) {
    account();
    throw;
  }
  // The intercept runs outside the socket lock: a throttle may sleep here.
  account();
  return added > 0;
}

void TzelIdTCPClient::CheckForDisconnect(bool aRaise, bool aIgnoreBuffer) {
  ApplyPendingClear();
  const bool open = FOpen.load();
  if (open && !FClosedGracefully.load()) return;
  if (open && CloseSocket(false)) {
    if (auto* intercept = Intercept()) intercept->Disconnect();
    DoStatus(hsDisconnected, "Disconnected.");
  }
  if (aRaise && (aIgnoreBuffer || FInput.Empty())) throw EzelConnClosedGracefully();
}

// --- writes ---

void TzelIdTCPClient::SendNow(const void* aData, std::size_t aLen) {
  if (auto* intercept = Intercept()) intercept->Send(static_cast<const std::uint8_t*>(aData), aLen);
  const TSocketUse use(*this);
  if (use.Socket < 0) throw EzelSocketError("Not Connected.");
  use.Handler->Write(aData, aLen, WriteTimeout);
  FBytesOut.fetch_add(aLen, std::memory_order_relaxed);
}

void TzelIdTCPClient::Write(const void* aData, std::size_t aLen) {
  if (aLen == 0) return;
  std::lock_guard<TzelCriticalSection> guard(FWriteCS);
  if (FWriteDepth > 0) {
    const auto* p = static_cast<const std::uint8_t*>(aData);
    FWriteBuffer.insert(FWriteBuffer.end(), p, p + aLen);
    return;
  }
  SendNow(aData, aLen);
}

void TzelIdTCPClient::WriteLn(std::string_view aLine) {
  std::string line;
  line.reserve(aLine.size() + 2);
  line.append(aLine).append("\r\n");
  Write(line.data(), line.size());
}

void TzelIdTCPClient::WriteBufferOpen() {
  FWriteCS.Acquire();  // held until the matching close or cancel
  if (FWriteDepth++ == 0) {
    FWriteBuffer.clear();
    FWriteOpen.store(true);
  }
}

void TzelIdTCPClient::WriteBufferFlush() {
  std::lock_guard<TzelCriticalSection> guard(FWriteCS);
  if (FWriteDepth == 0 || FWriteBuffer.empty()) return;
  try {
    SendNow(FWriteBuffer.data(), FWriteBuffer.size());
  } catch (...) {
    FWriteBuffer.clear();
    throw;
  }
  FWriteBuffer.clear();
}

void TzelIdTCPClient::WriteBufferClose() {
  FWriteCS.Acquire();
  if (FWriteDepth == 0) {
    FWriteCS.Release();
    return;
  }
  std::exception_ptr error;
  if (--FWriteDepth == 0) {
    try {
      if (!FWriteBuffer.empty()) SendNow(FWriteBuffer.data(), FWriteBuffer.size());
    } catch (...) {
      error = std::current_exception();
    }
    FWriteBuffer.clear();
    FWriteOpen.store(false);
  }
  FWriteCS.Release();  // this call's
  FWriteCS.Release();  // the bracket's
  if (error) std::rethrow_exception(error);
}

void TzelIdTCPClient::WriteBufferCancel() noexcept {
  FWriteCS.Acquire();
  if (FWriteDepth == 0) {
    FWriteCS.Release();
    return;
  }
  if (--FWriteDepth == 0) {
    FWriteBuffer.clear();
    FWriteOpen.store(false);
  }
  FWriteCS.Release();
  FWriteCS.Release();
}

void TzelIdTCPClient::WriteBufferClear() {
  std::lock_guard<TzelCriticalSection> guard(FWriteCS);
  FWriteBuffer.clear();
}

void TzelIdTCPClient::WriteBufferDiscard() noexcept {
  if (!FWriteCS.TryAcquire()) return;
  FWriteBuffer.clear();
  FWriteCS.Release();
}

bool TzelIdTCPClient::WriteBufferOpened() const noexcept { return FWriteOpen.load(); }

// --- binding ---

template <class F>
auto TzelIdTCPClient::WithSocket(F&& aFunc) const {
  const TSocketUse use(*this);
  return aFunc(use.Socket);
}

bool TzelIdTCPClient::HasSocket() const {
  return WithSocket([](int aSocket) { return aSocket >= 0; });
}

int TzelIdTCPClient::Socket() const {
  return WithSocket([](int aSocket) { return aSocket; });
}

std::string TzelIdTCPClient::PeerIP() const {
  return WithSocket([](int aSocket) {
    sockaddr_storage a{};
    return SocketAddress(aSocket, true, a) ? AddressText(a) : std::string();
  });
}

std::uint16_t TzelIdTCPClient::PeerPort() const {
  return WithSocket([](int aSocket) {
    sockaddr_storage a{};
    return SocketAddress(aSocket, true, a) ? AddressPort(a) : std::uint16_t{0};
  });
}

std::string TzelIdTCPClient::LocalIP() const {
  return WithSocket([](int aSocket) {
    sockaddr_storage a{};
    return SocketAddress(aSocket, false, a) ? AddressText(a) : std::string();
  });
}

std::uint16_t TzelIdTCPClient::LocalPort() const {
  return WithSocket([](int aSocket) {
    sockaddr_storage a{};
    return SocketAddress(aSocket, false, a) ? AddressPort(a) : std::uint16_t{0};
  });
}

}  // namespace zel
