// zelws: a WebSocket client for the shell.
//
//   zelws [options] ws://host:port/path
//
// Each line of standard input goes out as a text message (binary with
// --binary); each received text message is printed as one line, binary
// messages as hex (raw with --raw). EOF on standard input starts the
// closing handshake (code 1000) and waits for the server's close frame.
// Exit status 0 after a normal close, 1 with one line on standard error
// otherwise, 2 for a bad command line.
//
// Events are raised on the client's read thread (neNoSync): no main thread
// is involved. The main thread waits for the session's state changes, the
// stdin thread reads lines and writes messages.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zel/base/zelEncoding.h"
#include "zel/core/zelWebSocketClient.h"
#include "zelwsArgs.h"

using namespace zel;
using namespace zel::zelws;

namespace {

// How long a close frame this side sent may wait for the server's answer.
constexpr int kCloseWaitMs = 5000;
// One session of --autobahn (the harness fails slow cases itself).
constexpr int kCaseTimeoutMs = 120000;

const char* const kCompressionUnavailable = "compression not available";

std::mutex GOutLock;  // stdout and stderr lines of several threads

void ErrLine(const std::string& aText) {
  std::lock_guard<std::mutex> g(GOutLock);
  std::fprintf(stderr, "zelws: %s\n", aText.c_str());
  std::fflush(stderr);
}

void Verbose(const TOptions& aOptions, const std::string& aText) {
  if (!aOptions.Verbose) return;
  std::lock_guard<std::mutex> g(GOutLock);
  std::fprintf(stderr, "%s\n", aText.c_str());
  std::fflush(stderr);
}

void PrintLine(const char* aData, std::size_t aSize) {
  std::lock_guard<std::mutex> g(GOutLock);
  if (aSize > 0) std::fwrite(aData, 1, aSize, stdout);  // an empty message's view may be null
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The state of one session, written by the client's events.
struct TSession {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Connected = false;
  bool Done = false;  // the disconnect event came (or the connect failed)
  int CloseCode = 0;  // of the server's close frame; 0 when none
  std::string CloseReason;
  std::string Error;  // first error reported
  std::uint64_t Received = 0;
  bool CountReached = false;
  const TzelWSConnection* Ended = nullptr;  // the connection of the disconnect event

  void SetError(const std::string& aText) {
    std::lock_guard<std::mutex> g(Lock);
    if (Error.empty()) Error = aText;
    Changed.notify_all();
  }
  template <class TPred>
  bool WaitFor(TPred aPred, int aTimeoutMs) {
    std::unique_lock<std::mutex> g(Lock);
    if (aTimeoutMs < 0) {
      Changed.wait(g, aPred);
      return true;
    }
    return Changed.wait_for(g, std::chrono::milliseconds(aTimeoutMs), aPred);
  }
};

// A subprotocol asked for with --subprotocol. The client offers the names
// of its registered subprotocol components, and once one is agreed the
// session's events go to that component, so zelws registers one and hooks
// the same handlers on it as on the client.
using TSubprotocol = TzelWSNamedProtocol;

// The client of one session and where its events arrive.
struct TClient {
  std::unique_ptr<TSubprotocol> Subprotocol;  // outlives the client (declared first)
  TzelWebSocketClient Client;
  /// The client and, with --subprotocol, the subprotocol component.
  std::vector<TzelWSComponent_Base*> Targets() {
    std::vector<TzelWSComponent_Base*> t{&Client};
    if (Subprotocol) t.push_back(Subprotocol.get());
    return t;
  }
};

// Applies the command line to a client and hooks the session's events.
void Configure(TClient& aHolder, const TOptions& aOptions, const std::string& aURL, TSession& aSession) {
  TzelWebSocketClient& aClient = aHolder.Client;
  aClient.SetNotifyEvents(neNoSync);
  aClient.SetURL(aURL);
  aClient.Options.CleanDisconnect = true;  // a failed connection says why (close code)
  aClient.Options.ValidateUTF8 = true;     // RFC 6455 8.1: invalid text fails the connection
  aClient.Options.Origin = aOptions.Origin;
  if (aOptions.MaxSize > 0) aClient.Options.MaxMessageSize = aOptions.MaxSize;
  aClient.UseNagle = false;
  aClient.ConnectTimeout = 10000;
  if (aClient.TLS) {
    aClient.TLSOptions.RootCertFile = aOptions.CACert;
    aClient.TLSOptions.VerifyCertificate = !aOptions.Insecure;
  }
  if (aOptions.Proxy.Enabled) {
    TzelProxy_Options& p = aClient.Proxy;
    p.Enabled = true;
    p.Host = aOptions.Proxy.Host;
    p.Port = aOptions.Proxy.Port;
    p.Username = aOptions.Proxy.Username;
    p.Password = aOptions.Proxy.Password;
    const std::string& s = aOptions.Proxy.Scheme;
    p.ProxyType = s == "socks4"    ? pxySocks4
                  : s == "socks4a" ? pxySocks4A
                  : s == "socks5"  ? pxySocks5
                                   : pxyHTTP;
  }
  if (aOptions.Compress) {
    aClient.Extensions.SetMode(appClient);
    aClient.Extensions.PerMessage_Deflate.Enabled = true;
  }

  if (!aOptions.Subprotocol.empty()) {
    aHolder.Subprotocol = std::make_unique<TSubprotocol>(aOptions.Subprotocol);
    aClient.RegisterProtocol(aHolder.Subprotocol.get());
  }

  aClient.OnHandshake = [&aOptions](TzelWSConnection*, std::vector<std::string>& aLines) {
    for (const std::string& h : aOptions.Headers) aLines.push_back(h);
    if (aOptions.Compress) {
      bool offered = false;
      for (const std::string& l : aLines) offered = offered || l.rfind("Sec-WebSocket-Extensions:", 0) == 0;
      // A library without the negotiation does not offer it: say so rather
      // than run uncompressed.
      if (!offered) throw EzelException(kCompressionUnavailable);
    }
  };
  for (TzelWSComponent_Base* c : aHolder.Targets()) {
    c->OnConnect = [&aOptions, &aSession](TzelWSConnection* aConn) {
      if (aOptions.Verbose) {
        for (const std::string& l : aConn->HeadersResponse()) Verbose(aOptions, "> " + l);
        for (const std::string& l : aConn->HeadersRequest()) Verbose(aOptions, "< " + l);
      }
      std::lock_guard<std::mutex> g(aSession.Lock);
      aSession.Connected = true;
      aSession.Changed.notify_all();
    };
    c->OnDisconnect = [&aOptions, &aSession](TzelWSConnection* aConn, int aCode) {
      std::string reason = aConn ? aConn->CloseReason() : std::string();
      Verbose(aOptions, "< close " + std::to_string(aCode) + (reason.empty() ? "" : " " + reason));
      std::lock_guard<std::mutex> g(aSession.Lock);
      aSession.CloseCode = aCode;
      aSession.CloseReason = std::move(reason);
      aSession.Ended = aConn;
      aSession.Done = true;
      aSession.Changed.notify_all();
    };
    c->OnError = [&aSession](TzelWSConnection*, const std::string& aText) { aSession.SetError(aText); };
    c->OnException = [&aSession](TzelWSConnection*, const std::exception& aError) {
      aSession.SetError(aError.what());
    };
  }
}

// Waits until the read thread is through with the client after the
// disconnect event: with neNoSync the event runs on that thread, which then
// parks the connection (a virtual call on the client). Destroying the client
// before that would race with it.
void WaitUntilParked(TzelWebSocketClient& aClient, TSession& aSession) {
  const TzelWSConnection* ended;
  {
    std::lock_guard<std::mutex> g(aSession.Lock);
    ended = aSession.Ended;
  }
  if (!ended) return;
  for (int i = 0; i < 2000 && aClient.DelayedFreeConnection().get() != ended; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Counts a received message; true when it is one past the -n limit.
bool CountMessage(const TOptions& aOptions, TSession& aSession) {
  std::lock_guard<std::mutex> g(aSession.Lock);
  if (aSession.CountReached) return false;
  ++aSession.Received;
  if (aOptions.Count > 0 && aSession.Received >= aOptions.Count) {
    aSession.CountReached = true;
    aSession.Changed.notify_all();
  }
  return true;
}

bool NormalClose(int aCode) { return aCode == 1000 || aCode == 1001 || aCode == 1005; }

// The outcome of a session that ended: 0 after a normal close, else 1 with
// one line on stderr.
int Outcome(TSession& aSession, bool aCloseSent) {
  std::lock_guard<std::mutex> g(aSession.Lock);
  if (aSession.CloseCode != 0 && NormalClose(aSession.CloseCode)) return 0;
  if (aSession.CloseCode != 0) {
    ErrLine("closed by the server with code " + std::to_string(aSession.CloseCode) +
            (aSession.CloseReason.empty() ? "" : ": " + aSession.CloseReason));
    return 1;
  }
  if (!aSession.Error.empty()) {
    ErrLine(aSession.Error);
    return 1;
  }
  ErrLine(aCloseSent ? "the server did not answer the close frame"
                     : "connection closed without a close frame");
  return 1;
}

// Reads standard input line by line until EOF or aStop; polls, so the
// thread can be joined when the session ends first.
void ReadStdin(const TOptions& aOptions, TzelWebSocketClient& aClient, TSession& aSession,
               const std::atomic<bool>& aStop, std::atomic<bool>& aEOF) {
  std::string pending;
  char buf[65536];
  while (!aStop.load()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    const ssize_t n = r < 0 ? -1 : ::read(STDIN_FILENO, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending.data() + start, nl - start);
        if (aOptions.Binary)
          aClient.WriteData(TzelBytesView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
        else
          aClient.WriteData(line);
        Verbose(aOptions, std::string("> ") + (aOptions.Binary ? "binary " : "text ") +
                              std::to_string(line.size()) + " bytes");
      }
      pending.erase(0, start);
      continue;
    }
    // EOF (or an unreadable stdin): a last line without its newline still goes out.
    if (!pending.empty()) {
      if (aOptions.Binary)
        aClient.WriteData(
            TzelBytesView(reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()));
      else
        aClient.WriteData(pending);
    }
    break;
  }
  aEOF.store(true);
  std::lock_guard<std::mutex> g(aSession.Lock);
  aSession.Changed.notify_all();
}

// Closes the session from this side: close frame 1000, then the server's
// answer within kCloseWaitMs; the TCP connection is dropped either way.
void CloseSession(TzelWebSocketClient& aClient, TSession& aSession) {
  if (auto conn = aClient.Connection()) {
    conn->BeginClose(1000);
    aSession.WaitFor([&] { return aSession.Done; }, kCloseWaitMs);
  }
  aClient.SetActive(false);
}

int RunInteractive(const TOptions& aOptions) {
  TSession session;
  TClient holder;
  TzelWebSocketClient& client = holder.Client;
  Configure(holder, aOptions, aOptions.URL, session);
  auto onMessage = [&](TzelWSConnection*, std::string_view aText) {
    if (!CountMessage(aOptions, session)) return;
    Verbose(aOptions, "< text " + std::to_string(aText.size()) + " bytes");
    if (!aOptions.Quiet) PrintLine(aText.data(), aText.size());
  };
  auto onBinary = [&](TzelWSConnection*, TzelBytesView aData) {
    if (!CountMessage(aOptions, session)) return;
    Verbose(aOptions, "< binary " + std::to_string(aData.size()) + " bytes");
    if (aOptions.Quiet) return;
    if (aOptions.Raw) {
      PrintLine(reinterpret_cast<const char*>(aData.data()), aData.size());
    } else {
      const std::string hex = BytesToHex(aData, true);
      PrintLine(hex.data(), hex.size());
    }
  };

  for (TzelWSComponent_Base* c : holder.Targets()) {
    c->OnMessage = onMessage;
    c->OnBinary = onBinary;
  }

  client.SetActive(true);
  session.WaitFor([&] { return session.Connected || session.Done || !session.Error.empty(); }, -1);
  if (!session.Connected) {
    client.SetActive(false);
    WaitUntilParked(client, session);
    return Outcome(session, false);
  }

  std::atomic<bool> stop{false}, eof{false};
  std::thread input([&] { ReadStdin(aOptions, client, session, stop, eof); });
  auto lastPing = std::chrono::steady_clock::now();
  bool closeSent = false;
  for (;;) {
    const int waitMs = aOptions.PingSeconds > 0 ? 200 : 1000;
    session.WaitFor([&] { return session.Done || session.CountReached || eof.load(); }, waitMs);
    bool done, countReached;
    {
      std::lock_guard<std::mutex> g(session.Lock);
      done = session.Done;
      countReached = session.CountReached;
    }
    if (done) break;
    if (countReached || eof.load()) {
      closeSent = true;
      CloseSession(client, session);
      break;
    }
    if (aOptions.PingSeconds > 0 &&
        std::chrono::steady_clock::now() - lastPing >= std::chrono::seconds(aOptions.PingSeconds)) {
      lastPing = std::chrono::steady_clock::now();
      client.Ping();
      Verbose(aOptions, "> ping");
    }
  }
  stop.store(true);
  input.join();
  client.SetActive(false);
  WaitUntilParked(client, session);
  return Outcome(session, closeSent);
}

// One connection of --autobahn to aURL: aEcho sends every message back
// unchanged; aFirstText receives the first text message.
bool RunAutobahnSession(const TOptions& aOptions, const std::string& aURL, bool aEcho,
                        std::string* aFirstText, std::string& aError, bool* aConnected = nullptr) {
  TSession session;
  TClient holder;
  TzelWebSocketClient& client = holder.Client;
  Configure(holder, aOptions, aURL, session);
  for (TzelWSComponent_Base* c : holder.Targets()) {
    c->OnMessage = [&](TzelWSConnection* aConn, std::string_view aText) {
      if (aEcho) aConn->WriteData(aText);
      if (aFirstText && aFirstText->empty()) *aFirstText = std::string(aText);
    };
    c->OnBinary = [&](TzelWSConnection* aConn, TzelBytesView aData) {
      if (aEcho) aConn->WriteData(aData);
    };
  }
  client.SetActive(true);
  const bool ended = session.WaitFor(
      [&] { return session.Done || (!session.Connected && !session.Error.empty()); }, kCaseTimeoutMs);
  client.SetActive(false);
  WaitUntilParked(client, session);
  std::lock_guard<std::mutex> g(session.Lock);
  if (aConnected) *aConnected = session.Connected;
  if (!session.Connected) {
    aError = session.Error.empty() ? std::string("no connection") : session.Error;
    return false;
  }
  if (!ended) aError = "the server did not end the session in time";
  return ended;
}

std::string BaseURL(std::string aURL) {
  while (!aURL.empty() && aURL.back() == '/') aURL.pop_back();
  return aURL;
}

int RunAutobahn(const TOptions& aOptions) {
  const std::string base = BaseURL(aOptions.URL);
  const std::string& agent = aOptions.AutobahnAgent;
  std::string text, error;
  if (!RunAutobahnSession(aOptions, base + "/getCaseCount", false, &text, error) && text.empty()) {
    ErrLine("getCaseCount: " + error);
    return 1;
  }
  int count = 0;
  try {
    count = std::stoi(text);
  } catch (...) {
    ErrLine("getCaseCount: not a number: '" + text + "'");
    return 1;
  }
  if (!aOptions.Quiet) {
    std::printf("%d cases\n", count);
    std::fflush(stdout);
  }
  for (int i = 1; i <= count; ++i) {
    if (aOptions.Verbose) Verbose(aOptions, "case " + std::to_string(i) + "/" + std::to_string(count));
    error.clear();
    bool connected = false;
    // A case that fails the connection is the case's business: the harness
    // judges it; only a failure to connect stops the run.
    if (!RunAutobahnSession(aOptions, base + "/runCase?case=" + std::to_string(i) + "&agent=" + agent, true,
                            nullptr, error, &connected) &&
        !connected) {
      ErrLine("case " + std::to_string(i) + ": " + error);
      return 1;
    }
  }
  error.clear();
  if (!RunAutobahnSession(aOptions, base + "/updateReports?agent=" + agent, false, nullptr, error)) {
    ErrLine("updateReports: " + error);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const TParseResult parsed = ParseArguments(args);
  if (!parsed.Error.empty()) {
    ErrLine(parsed.Error);
    return 2;
  }
  if (parsed.Options.Help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  try {
    return parsed.Options.AutobahnAgent.empty() ? RunInteractive(parsed.Options)
                                                : RunAutobahn(parsed.Options);
  } catch (const std::exception& e) {
    ErrLine(e.what());
    return 1;
  }
}
