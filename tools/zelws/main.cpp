// zelws: a WebSocket client for the shell.
//
//   zelws [options] ws://host:port/path
//
// Each line of standard input goes out as a text message; with --binary the
// input goes out exactly as read, as binary messages. Each received text
// message is printed as one line; binary messages as a hex line, or exactly
// as received with --raw. EOF on standard input starts the closing
// handshake (code 1000) and waits for the server's close frame.
// Exit status 0 after a completed closing handshake, 1 with one line on
// standard error otherwise, 2 for a bad command line.
//
// Events are raised on the client's read thread (neNoSync): no main thread
// is involved. The main thread waits for the session's state changes, the
// input thread reads standard input and writes messages.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/zelToolClient.h"
#include "zel/base/zelEncoding.h"
#include "zel/core/zelWSErrors.h"
#include "zel/core/zelWebSocketClient.h"
#include "zel/transport/zelIOHandler.h"
#include "zelwsArgs.h"

using namespace zel;
using namespace zel::zelws;
using zel::tools::ErrorLine;
using zel::tools::VerboseLine;

namespace {

// How long a close frame this side sent may wait for the server's answer.
constexpr int kCloseWaitMs = 5000;
// One session of --autobahn (the harness fails slow cases itself).
constexpr int kCaseTimeoutMs = 120000;

// One session, written by the client's events (read thread) and read by the
// main thread, all under Lock. Phase only moves forward.
struct TSession {
  enum TPhase { Connecting, Open, Ended };

  std::mutex Lock;
  std::condition_variable Changed;
  TPhase Phase = Connecting;
  bool WasOpen = false;
  // How it ended, taken from the connection at the first disconnect event.
  bool CloseReceived = false;  // a well-formed close frame came from the server
  int CloseCode = 0;           // its code (0: an empty close frame)
  std::string CloseReason;
  std::string ProtocolError;     // this side failed the connection (the library's text)
  std::string TransportError;    // the connection broke (or could not be made)
  bool TransportClosed = false;  // the transport error was an orderly TCP close
  std::uint64_t Received = 0;
  bool CountReached = false;
  const TzelWSConnection* EndedConnection = nullptr;

  void Enter(TPhase aPhase) {
    if (aPhase <= Phase) return;
    Phase = aPhase;
    if (aPhase == Open) WasOpen = true;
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
  bool IsEnded() {
    std::lock_guard<std::mutex> g(Lock);
    return Phase == Ended;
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
void Configure(TClient& aHolder, const TOptions& aOptions, TSession& aSession) {
  TzelWebSocketClient& client = aHolder.Client;
  tools::ApplyConnectionOptions(aOptions, client);
  if (!aOptions.Subprotocol.empty()) {
    aHolder.Subprotocol = std::make_unique<TSubprotocol>(aOptions.Subprotocol);
    client.RegisterProtocol(aHolder.Subprotocol.get());
  }
  for (TzelWSComponent_Base* c : aHolder.Targets()) {
    c->OnConnect = [&aOptions, &aSession](TzelWSConnection* aConn) {
      if (aOptions.Verbose) {
        // HeadersResponse holds the lines this side sent (the response to
        // OnHandshake), HeadersRequest the server's reply.
        for (const std::string& l : aConn->HeadersResponse()) VerboseLine(true, "> " + l);
        for (const std::string& l : aConn->HeadersRequest()) VerboseLine(true, "< " + l);
      }
      std::lock_guard<std::mutex> g(aSession.Lock);
      aSession.Enter(TSession::Open);
    };
    c->OnDisconnect = [&aOptions, &aSession](TzelWSConnection* aConn, int) {
      std::lock_guard<std::mutex> g(aSession.Lock);
      if (aSession.Phase == TSession::Ended) return;  // the first report of the end counts
      if (aConn) {
        aSession.CloseReceived = aConn->CloseReceived();
        aSession.CloseCode = aConn->CloseCode();
        aSession.CloseReason = aConn->CloseReason();
        if (aSession.CloseReceived)
          VerboseLine(aOptions.Verbose, "< close " + std::to_string(aSession.CloseCode) +
                                            (aSession.CloseReason.empty() ? "" : " " + aSession.CloseReason));
      }
      aSession.EndedConnection = aConn;
      aSession.Enter(TSession::Ended);
    };
    auto failed = [&aSession](std::string aText, bool aProtocol, bool aOrderlyClose) {
      std::lock_guard<std::mutex> g(aSession.Lock);
      std::string& slot = aProtocol ? aSession.ProtocolError : aSession.TransportError;
      if (slot.empty()) {
        slot = std::move(aText);
        if (!aProtocol) aSession.TransportClosed = aOrderlyClose;
      }
      // A failure before the session opened ends the connect attempt.
      if (!aSession.WasOpen) aSession.Enter(TSession::Ended);
      aSession.Changed.notify_all();
    };
    c->OnError = [failed](TzelWSConnection*, const std::string& aText) { failed(aText, true, false); };
    c->OnException = [failed](TzelWSConnection*, const std::exception& aError) {
      const bool protocol = dynamic_cast<const EzelWSException*>(&aError) != nullptr;
      const bool orderly = dynamic_cast<const EzelConnClosedGracefully*>(&aError) != nullptr;
      failed(aError.what(), protocol, orderly);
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
    ended = aSession.EndedConnection;
  }
  if (!ended) return;
  for (int i = 0; i < 2000 && aClient.DelayedFreeConnection().get() != ended; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Counts a received message; false once the -n limit was reached.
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

// The outcome of a session that ended: 0 after a completed closing
// handshake with a normal code, else 1 with one line on stderr.
int Outcome(TSession& aSession, bool aCloseSent) {
  std::lock_guard<std::mutex> g(aSession.Lock);
  if (aSession.CloseReceived) {
    // An empty close frame stands for 1005 (RFC 6455 7.1.5).
    const int code = aSession.CloseCode == 0 ? 1005 : aSession.CloseCode;
    if (code == 1000 || code == 1001 || code == 1005) return 0;
    ErrorLine("closed by the server with code " + std::to_string(code) +
              (aSession.CloseReason.empty() ? "" : ": " + aSession.CloseReason));
    return 1;
  }
  if (!aSession.ProtocolError.empty()) {
    ErrorLine(aSession.ProtocolError);
    return 1;
  }
  if (!aSession.WasOpen) {
    ErrorLine(aSession.TransportError.empty() ? std::string("could not connect") : aSession.TransportError);
    return 1;
  }
  if (aSession.TransportError.empty() && aCloseSent && aSession.Phase != TSession::Ended) {
    ErrorLine("the server did not answer the close frame");
    return 1;
  }
  ErrorLine("abnormal closure (1006): " + (aSession.TransportError.empty() || aSession.TransportClosed
                                               ? std::string("the connection closed without a close frame")
                                               : aSession.TransportError));
  return 1;
}

// Writes one message; false (the reason recorded) when the session is gone.
bool Send(const TOptions& aOptions, TzelWebSocketClient& aClient, TSession& aSession,
          std::string_view aData) {
  try {
    if (aOptions.Binary)
      aClient.WriteData(TzelBytesView(reinterpret_cast<const std::uint8_t*>(aData.data()), aData.size()));
    else
      aClient.WriteData(aData);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(aSession.Lock);
    if (aSession.TransportError.empty()) aSession.TransportError = e.what();
    aSession.Changed.notify_all();
    return false;
  }
  VerboseLine(aOptions.Verbose, std::string("> ") + (aOptions.Binary ? "binary " : "text ") +
                                    std::to_string(aData.size()) + " bytes");
  return true;
}

// Reads standard input until EOF or aStop and sends it: a text message per
// line, or with --binary the bytes as read (all at EOF, or per --chunk).
// Polls, so the thread can be joined when the session ends first. Never
// throws: a failed write ends the input.
void ReadInput(const TOptions& aOptions, TzelWebSocketClient& aClient, TSession& aSession,
               const std::atomic<bool>& aStop, std::atomic<bool>& aEOF) {
  std::string pending;
  std::vector<char> buf(65536);
  bool ok = true;
  while (ok && !aStop.load()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    const ssize_t n = r < 0 ? -1 : ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      pending.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      if (!aOptions.Binary) {
        for (std::size_t nl; ok && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
          ok = Send(aOptions, aClient, aSession, std::string_view(pending).substr(start, nl - start));
      } else if (aOptions.Chunk > 0) {
        for (; ok && pending.size() - start >= aOptions.Chunk; start += aOptions.Chunk)
          ok = Send(aOptions, aClient, aSession, std::string_view(pending).substr(start, aOptions.Chunk));
      }
      pending.erase(0, start);
      continue;
    }
    // EOF (or an unreadable input): what is left still goes out (a text
    // line without its newline, or the binary rest).
    if (!pending.empty()) Send(aOptions, aClient, aSession, pending);
    break;
  }
  aEOF.store(true);
  std::lock_guard<std::mutex> g(aSession.Lock);
  aSession.Changed.notify_all();
}

// Joins a thread when the scope ends, however it ends.
struct TJoiner {
  std::thread& Thread;
  std::atomic<bool>& Stop;
  ~TJoiner() {
    Stop.store(true);
    if (Thread.joinable()) Thread.join();
  }
};

// Closes the session from this side: close frame 1000, then the server's
// answer within kCloseWaitMs. A close frame that cannot be written (the
// server is already gone) is recorded, not thrown.
void CloseSession(TzelWebSocketClient& aClient, TSession& aSession) {
  try {
    if (auto conn = aClient.Connection()) conn->BeginClose(1000);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(aSession.Lock);
    if (aSession.TransportError.empty()) aSession.TransportError = e.what();
  }
  aSession.WaitFor([&] { return aSession.Phase == TSession::Ended; }, kCloseWaitMs);
}

int RunInteractive(const TOptions& aOptions) {
  TSession session;
  TClient holder;
  TzelWebSocketClient& client = holder.Client;
  Configure(holder, aOptions, session);
  auto onMessage = [&](TzelWSConnection*, std::string_view aText) {
    if (!CountMessage(aOptions, session)) return;
    VerboseLine(aOptions.Verbose, "< text " + std::to_string(aText.size()) + " bytes");
    if (!aOptions.Quiet) tools::OutputLine(aText);
  };
  auto onBinary = [&](TzelWSConnection*, TzelBytesView aData) {
    if (!CountMessage(aOptions, session)) return;
    VerboseLine(aOptions.Verbose, "< binary " + std::to_string(aData.size()) + " bytes");
    if (aOptions.Quiet) return;
    if (aOptions.Raw)
      tools::OutputBytes(aData.data(), aData.size());
    else
      tools::OutputLine(BytesToHex(aData, true));
  };
  for (TzelWSComponent_Base* c : holder.Targets()) {
    c->OnMessage = onMessage;
    c->OnBinary = onBinary;
  }

  try {
    client.SetActive(true);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(session.Lock);
    if (session.TransportError.empty()) session.TransportError = e.what();
    session.Enter(TSession::Ended);
  }
  session.WaitFor([&] { return session.Phase != TSession::Connecting; }, -1);
  bool closeSent = false;
  {
    std::atomic<bool> stop{false}, eof{false};
    std::thread input;
    TJoiner joiner{input, stop};
    bool open;
    {
      std::lock_guard<std::mutex> g(session.Lock);
      open = session.Phase == TSession::Open;
    }
    if (open) input = std::thread([&] { ReadInput(aOptions, client, session, stop, eof); });
    auto lastPing = std::chrono::steady_clock::now();
    while (open) {
      const int waitMs = aOptions.PingSeconds > 0 ? 200 : 1000;
      session.WaitFor([&] { return session.Phase == TSession::Ended || session.CountReached || eof.load(); },
                      waitMs);
      bool ended, countReached;
      {
        std::lock_guard<std::mutex> g(session.Lock);
        ended = session.Phase == TSession::Ended;
        countReached = session.CountReached;
      }
      if (ended) break;
      if (countReached || eof.load()) {
        closeSent = true;
        CloseSession(client, session);
        break;
      }
      if (aOptions.PingSeconds > 0 &&
          std::chrono::steady_clock::now() - lastPing >= std::chrono::seconds(aOptions.PingSeconds)) {
        lastPing = std::chrono::steady_clock::now();
        try {
          client.Ping();
        } catch (const std::exception&) {
          // The session is ending; its disconnect event tells how.
        }
        VerboseLine(aOptions.Verbose, "> ping");
      }
    }
  }
  try {
    client.SetActive(false);
  } catch (const std::exception&) {
    // Already down; the outcome below says why.
  }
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
  TOptions options = aOptions;
  options.URL = aURL;
  Configure(holder, options, session);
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
  const bool ended = session.WaitFor([&] { return session.Phase == TSession::Ended; }, kCaseTimeoutMs);
  client.SetActive(false);
  WaitUntilParked(client, session);
  std::lock_guard<std::mutex> g(session.Lock);
  if (aConnected) *aConnected = session.WasOpen;
  if (!session.WasOpen) {
    aError = session.TransportError.empty() ? session.ProtocolError : session.TransportError;
    if (aError.empty()) aError = "no connection";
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
    ErrorLine("getCaseCount: " + error);
    return 1;
  }
  int count = 0;
  try {
    count = std::stoi(text);
  } catch (...) {
    ErrorLine("getCaseCount: not a number: '" + text + "'");
    return 1;
  }
  if (!aOptions.Quiet) tools::OutputLine(std::to_string(count) + " cases");
  for (int i = 1; i <= count; ++i) {
    VerboseLine(aOptions.Verbose, "case " + std::to_string(i) + "/" + std::to_string(count));
    error.clear();
    bool connected = false;
    // A case that fails the connection is the case's business: the harness
    // judges it; only a failure to connect stops the run.
    if (!RunAutobahnSession(aOptions, base + "/runCase?case=" + std::to_string(i) + "&agent=" + agent, true,
                            nullptr, error, &connected) &&
        !connected) {
      ErrorLine("case " + std::to_string(i) + ": " + error);
      return 1;
    }
  }
  error.clear();
  if (!RunAutobahnSession(aOptions, base + "/updateReports?agent=" + agent, false, nullptr, error)) {
    ErrorLine("updateReports: " + error);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tools::SetToolName("zelws");
  std::vector<std::string> args(argv + 1, argv + argc);
  const TParseResult parsed = ParseArguments(args);
  if (!parsed.Error.empty()) {
    ErrorLine(parsed.Error);
    return 2;
  }
  if (parsed.Options.Help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (parsed.Options.Version) {
    std::fputs(VersionText().c_str(), stdout);
    return 0;
  }
  try {
    return parsed.Options.AutobahnAgent.empty() ? RunInteractive(parsed.Options)
                                                : RunAutobahn(parsed.Options);
  } catch (const std::exception& e) {
    ErrorLine(e.what());
    return 1;
  }
}
