// zelsio: a Socket.IO client for the shell.
//
//   zelsio [options] URL emit EVENT [JSON-ARG...] [--ack]
//   zelsio [options] URL listen [EVENT...] [-n N]
//
// Joins the namespace (the URL's path, or --namespace), then emits one
// event (printing the acknowledgement's arguments with --ack) or prints
// each event received as one JSON line [event, args...]. Exit status 0 when
// the command completed, 1 with one line on standard error otherwise, 2 for
// a bad command line.
//
// Events are raised on the client's read thread (neNoSync); the main thread
// waits for the session's state changes.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/zelToolClient.h"
#include "zel/core/zelWebSocketClient.h"
#include "zel/services/zelEngineIO.h"
#include "zel/services/zelSocketIO.h"
#include "zelsioArgs.h"

using namespace zel;
using namespace zel::zelsio;
using zel::tools::ErrorLine;
using zel::tools::OutputLine;
using zel::tools::VerboseLine;

namespace {

// The session as the events report it, read by the main thread; all under
// Lock.
struct TSession {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Joined = false;
  bool Done = false;    // listen: the count was reached
  std::string Failure;  // the first failure, as the error line says it
  std::uint64_t Printed = 0;

  void Fail(const std::string& aText) {
    std::lock_guard<std::mutex> g(Lock);
    if (Failure.empty() && !Done) Failure = aText;
    Changed.notify_all();
  }
  template <class TPred>
  bool WaitFor(TPred aPred, std::uint64_t aSeconds) {
    std::unique_lock<std::mutex> g(Lock);
    if (aSeconds == 0) {
      Changed.wait(g, aPred);
      return true;
    }
    return Changed.wait_for(g, std::chrono::seconds(aSeconds), aPred);
  }
};

int Run(const TOptions& aOptions) {
  std::string path;
  tools::TConnectionOptions connection = aOptions;
  connection.URL = ServerURL(aOptions.URL, path);

  // The session outlives the client and the component, whose threads
  // report into it until they are destroyed.
  TSession session;
  TzelWebSocketClient client;
  TzelWSAPI_SocketIO sio;
  tools::ApplyConnectionOptions(connection, client);

  sio.SocketIO.API = aOptions.EngineIO == 3 ? ioAPI2 : ioAPI3;
  sio.SocketIO.Polling = !aOptions.WebSocketOnly;
  sio.SocketIO.SetNamespace(aOptions.Namespace == "/" ? std::string() : aOptions.Namespace);
  sio.SocketIO.Auth = aOptions.Auth;
  // The -H headers and --origin go with the polling handshake too.
  sio.OnHTTPRequest = [&aOptions](TzelWS_API_SocketIO&, TzelSocketIOHTTPRequest& aRequest) {
    aRequest.Headers = aOptions.Headers;
    if (!aOptions.Origin.empty()) aRequest.Headers.push_back("Origin: " + aOptions.Origin);
  };
  const std::string joined = sio.JoinedNamespace();

  client.OnMessage = [&aOptions](TzelWSConnection*, std::string_view aText) {
    VerboseLine(aOptions.Verbose, "< " + std::string(aText));
  };
  client.OnException = [&session](TzelWSConnection*, const std::exception& e) { session.Fail(e.what()); };
  client.OnError = [&session](TzelWSConnection*, const std::string& aText) { session.Fail(aText); };
  client.OnDisconnect = [&session](TzelWSConnection*, int) { session.Fail("the connection was closed"); };
  sio.OnSocketIOConnect = [&session](TzelWS_API_SocketIO&, const std::string&, const std::string&) {
    std::lock_guard<std::mutex> g(session.Lock);
    session.Joined = true;
    session.Changed.notify_all();
  };
  sio.OnSocketIOError = [&session](TzelWS_API_SocketIO&, const std::string& aNs,
                                   const std::string& aMessage) {
    session.Fail("namespace " + aNs + " refused: " + aMessage);
  };
  sio.OnSocketIODisconnect = [&session](TzelWS_API_SocketIO&, const std::string& aNs) {
    session.Fail("the server left namespace " + aNs);
  };
  if (aOptions.Command == TCommand::Listen) {
    sio.OnSocketIOEvent = [&](TzelWS_API_SocketIO&, const std::string&, const std::string& aEvent,
                              const std::string& aArgs, std::int64_t) {
      bool wanted = aOptions.Events.empty();
      for (const std::string& e : aOptions.Events) wanted = wanted || e == aEvent;
      if (!wanted) return;
      std::lock_guard<std::mutex> g(session.Lock);
      if (session.Done || !session.Failure.empty()) return;
      OutputLine(BuildSIOEventData(aEvent, aArgs));
      if (aOptions.Count > 0 && ++session.Printed >= aOptions.Count) {
        session.Done = true;
        session.Changed.notify_all();
      }
    };
  }
  sio.SetClient(&client);

  VerboseLine(aOptions.Verbose, "* joining " + joined + " at " + aOptions.URL);
  client.SetActive(true);
  if (!session.WaitFor([&] { return session.Joined || !session.Failure.empty(); }, aOptions.TimeoutSeconds)) {
    session.Fail("no answer from the server within " + std::to_string(aOptions.TimeoutSeconds) + " s");
  }
  auto failed = [&] {
    std::lock_guard<std::mutex> g(session.Lock);
    return session.Failure;
  };
  int status = 0;
  if (std::string f = failed(); !f.empty()) {
    ErrorLine(f);
    status = 1;
  } else if (aOptions.Command == TCommand::Emit) {
    const std::string args = BuildSIOArguments(aOptions.Arguments);
    if (aOptions.Ack) {
      std::string reply;
      if (sio.EmitAndWait(aOptions.Event, args, static_cast<int>(aOptions.TimeoutSeconds * 1000), reply)) {
        OutputLine(reply);
      } else {
        const std::string why = failed();
        ErrorLine(!why.empty()
                      ? why
                      : "no acknowledgement within " + std::to_string(aOptions.TimeoutSeconds) + " s");
        status = 1;
      }
    } else if (!sio.Emit(aOptions.Event, args)) {
      ErrorLine("the connection was closed before the event was sent");
      status = 1;
    }
  } else {
    session.WaitFor([&] { return session.Done || !session.Failure.empty(); }, 0);
    std::lock_guard<std::mutex> g(session.Lock);
    if (!session.Done) {
      ErrorLine(session.Failure);
      status = 1;
    }
  }
  {
    // The session ends now: later events are not failures.
    std::lock_guard<std::mutex> g(session.Lock);
    session.Done = true;
  }
  client.Disconnect(5000);
  sio.SetClient(nullptr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  tools::SetToolName("zelsio");
  const TParseResult parsed = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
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
    return Run(parsed.Options);
  } catch (const std::exception& e) {
    ErrorLine(e.what());
    return 1;
  }
}
