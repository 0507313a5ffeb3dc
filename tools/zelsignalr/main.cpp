// zelsignalr: a SignalR Core hub client on the command line.
//
// The session runs on the library's threads (events on the read thread);
// the main thread connects, makes the call and waits for the outcome the
// handlers report through TRun. Exit status 0 when done, 1 with one line on
// standard error when the session fails or the hub answers with an error, 2
// for a bad command line.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "common/zelToolClient.h"
#include "zel/core/zelWebSocketClient.h"
#include "zel/services/zelSignalRCore.h"
#include "zelsignalr/zelsignalrArgs.h"

namespace {

using namespace zel;
using zelsignalr::TCommand;
using zelsignalr::TOptions;

// What the handlers tell the main thread. The first failure wins.
class TRun {
 public:
  void Connected() {
    Set([this] { FConnected = true; });
  }
  void Done() {
    Set([this] { FDone = true; });
  }
  void Fail(const std::string& aText) {
    Set([&] {
      if (FError.empty()) FError = aText;
    });
  }
  /// Waits until aCondition holds or something failed or ended; false on
  /// failure or when aDeadline passed (Error() then says why).
  template <class TCondition>
  bool WaitFor(TCondition aCondition, std::chrono::steady_clock::time_point aDeadline) {
    std::unique_lock<std::mutex> lock(FLock);
    const bool woke =
        FChanged.wait_until(lock, aDeadline, [&] { return !FError.empty() || FDone || aCondition(); });
    if (!woke && FError.empty()) FError = "timed out";
    return FError.empty();
  }
  bool IsConnected() const { return FConnected; }  // under the lock, from WaitFor's condition
  bool IsDone() {
    std::lock_guard<std::mutex> g(FLock);
    return FDone;
  }
  std::string Error() {
    std::lock_guard<std::mutex> g(FLock);
    return FError;
  }

 private:
  template <class TChange>
  void Set(TChange aChange) {
    {
      std::lock_guard<std::mutex> g(FLock);
      aChange();
    }
    FChanged.notify_all();
  }
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FConnected = false;
  bool FDone = false;
  std::string FError;
};

// The password: the first line of --password-file, else ZELSIGNALR_PASSWORD.
bool ReadPassword(const TOptions& aOptions, std::string& aPassword, std::string& aError) {
  if (!aOptions.PasswordFile.empty()) {
    std::ifstream in(aOptions.PasswordFile);
    if (!in || !std::getline(in, aPassword)) {
      aError = "cannot read the password from " + aOptions.PasswordFile;
      return false;
    }
    if (!aPassword.empty() && aPassword.back() == '\r') aPassword.pop_back();
    return true;
  }
  if (const char* env = std::getenv("ZELSIGNALR_PASSWORD")) aPassword = env;
  return true;
}

bool Listened(const TOptions& aOptions, const std::string& aTarget) {
  for (const std::string& m : aOptions.Methods)
    if (m == aTarget) return true;
  return false;
}

int Run(const TOptions& aOptions) {
  std::string password, error;
  if (!aOptions.User.empty() && !ReadPassword(aOptions, password, error)) {
    tools::ErrorLine(error);
    return 2;
  }
  TzelWebSocketClient client;
  TzelWS_API_SignalRCore hub;
  hub.SignalRCore.Hub = aOptions.Hub;
  if (!aOptions.TokenURL.empty()) {
    hub.SignalRCore.Authentication.Enabled = true;
    hub.SignalRCore.Authentication.Authentication = srcaRequestToken;
    hub.SignalRCore.Authentication.RequestToken.URL = aOptions.TokenURL;
    hub.SignalRCore.Authentication.Username = aOptions.User;
    hub.SignalRCore.Authentication.Password = password;
  }
  tools::ApplyConnectionOptions(aOptions, client);
  if (aOptions.PingSeconds > 0) {
    // Each tick sends the hub's own ping message (the component's keep-alive).
    client.HeartBeat.Enabled = true;
    client.HeartBeat.Interval = aOptions.PingSeconds;
  }

  TRun run;
  std::uint64_t printed = 0;  // the read thread's alone
  const std::string invocationId = "1";
  client.OnError = [&](TzelWSConnection*, const std::string& aText) { run.Fail(aText); };
  client.OnException = [&](TzelWSConnection*, const std::exception& e) { run.Fail(e.what()); };
  hub.OnSignalRCoreError = [&](TzelWS_API_SignalRCore&, const TSignalRCore_Error& e) { run.Fail(e.Error); };
  hub.OnSignalRCoreConnect = [&](TzelWS_API_SignalRCore&, const TSignalRCore_Connect& e) {
    tools::VerboseLine(aOptions.Verbose, "* connected to the hub, connection id " + e.ConnectionId);
    run.Connected();
  };
  hub.OnSignalRCoreClose = [&](TzelWS_API_SignalRCore&, const TSignalRCore_Close& e) {
    run.Fail(e.Error.empty() ? "the hub closed the connection" : "the hub closed the connection: " + e.Error);
  };
  hub.OnSignalRCoreDisconnect = [&](TzelWS_API_SignalRCore&, int aCode, const std::string&) {
    if (!run.IsDone()) run.Fail("connection closed" + (aCode ? " (code " + std::to_string(aCode) + ")" : ""));
  };
  hub.OnSignalRCoreKeepAlive = [&](TzelWS_API_SignalRCore&) {
    tools::VerboseLine(aOptions.Verbose, "* hub ping");
  };
  hub.OnSignalRCoreStreamItem = [&](TzelWS_API_SignalRCore&, const TSignalRCore_StreamItem& e,
                                    bool& aCancel) {
    if (aOptions.Command != TCommand::Stream || e.InvocationId != invocationId || run.IsDone()) return;
    tools::OutputLine(e.ItemJSON);
    if (aOptions.Count > 0 && ++printed >= aOptions.Count) {
      aCancel = true;
      run.Done();
    }
  };
  hub.OnSignalRCoreCompletion = [&](TzelWS_API_SignalRCore&, const TSignalRCore_Completion& e) {
    if (e.InvocationId != invocationId || aOptions.Command == TCommand::Listen) return;
    if (!e.Error.empty()) return run.Fail(e.Error);
    if (aOptions.Command == TCommand::Invoke) tools::OutputLine(e.ResultJSON.empty() ? "null" : e.ResultJSON);
    run.Done();
  };
  hub.OnSignalRCoreInvocation = [&](TzelWS_API_SignalRCore& aHub, const TSignalRCore_Invocation& e) {
    if (aOptions.Command != TCommand::Listen || !Listened(aOptions, e.Target)) {
      // A call that waits for this client's result gets an answer.
      if (!e.InvocationId.empty()) aHub.CompletionError(e.InvocationId, "Client didn't provide a result.");
      return;
    }
    if (!e.InvocationId.empty()) aHub.CompletionError(e.InvocationId, "zelsignalr only listens.");
    if (run.IsDone()) return;
    tools::OutputLine(e.RawMessage);
    if (aOptions.Count > 0 && ++printed >= aOptions.Count) run.Done();
  };
  // Attached after the options: it takes the client's delivery (events on
  // the read thread).
  hub.SetClient(&client);

  TzelSignalRArguments arguments;
  for (const std::string& a : aOptions.Arguments) arguments.push_back(TzelSignalRValue::Json(a));

  using TClock = std::chrono::steady_clock;
  const std::uint64_t limit = aOptions.TimeoutSeconds > 0            ? aOptions.TimeoutSeconds
                              : aOptions.Command == TCommand::Listen ? 0
                                                                     : 30;
  const TClock::time_point deadline =
      TClock::now() + (limit > 0 ? std::chrono::seconds(limit) : std::chrono::hours(24 * 365));

  if (aOptions.SkipNegotiation) {
    hub.ReConnect({});  // no id: the hub makes a connection for the WebSocket itself
  } else {
    client.SetActive(true);
  }
  bool ok = run.WaitFor([&] { return run.IsConnected(); }, deadline);
  if (ok && aOptions.Command == TCommand::Invoke) hub.Invoke(aOptions.Methods[0], arguments, invocationId);
  if (ok && aOptions.Command == TCommand::Stream)
    hub.InvokeStream(aOptions.Methods[0], arguments, invocationId);
  if (ok) run.WaitFor([] { return false; }, deadline);
  run.Done();
  client.SetActive(false);
  hub.SetClient(nullptr);
  if (!run.Error().empty()) {
    tools::ErrorLine(run.Error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tools::SetToolName("zelsignalr");
  const zelsignalr::TParseResult parsed =
      zelsignalr::ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.Error.empty()) {
    tools::ErrorLine(parsed.Error);
    return 2;
  }
  if (parsed.Options.Help) {
    std::cout << zelsignalr::UsageText();
    return 0;
  }
  if (parsed.Options.Version) {
    std::cout << zelsignalr::VersionText();
    return 0;
  }
  try {
    return Run(parsed.Options);
  } catch (const std::exception& e) {
    tools::ErrorLine(e.what());
    return 1;
  }
}
