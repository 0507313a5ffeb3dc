// zelpusher: a Pusher Channels client on the command line.
//
// The session runs on the library's threads (events on the read thread);
// the main thread connects, subscribes (an authorisation endpoint is asked
// from here, not from the read thread), triggers, and waits for the outcome
// the handlers report through TRun. Exit status 0 when done, 1 with one
// line on standard error when the session fails, 2 for a bad command line.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "common/zelToolClient.h"
#include "zel/base/zelJSON.h"
#include "zel/core/zelWebSocketClient.h"
#include "zel/services/zelPusher.h"
#include "zelpusher/zelpusherArgs.h"

namespace {

using namespace zel;
using zelpusher::TCommand;
using zelpusher::TOptions;

// What the handlers tell the main thread. The first failure wins.
class TRun {
 public:
  // Every state change goes through Set, which makes the change under the lock and then wakes
  // every waiter.
  void Connected() {
    Set([this] { FConnected = true; });
  }
  void Subscribed() {
    Set([this] { ++FSubscribed; });
  }
  void Done() {
    Set([this] { FDone = true; });
  }
  // Only the first failure is kept. Later calls leave the message as it is, so the line printed
  // names what went wrong first.
  void Fail(const std::string& aText) {
    Set([&] {
      if (FError.empty()) FError = aText;
    });
  }
  /// Waits until aCondition holds or something failed or ended; false on
  /// failure or when aDeadline passed (FError then says why).
  template <class TCondition>
  bool WaitFor(TCondition aCondition, std::chrono::steady_clock::time_point aDeadline) {
    std::unique_lock<std::mutex> lock(FLock);
    // The predicate is checked under FLock before any sleep and after every wake-up, so a change
    // made before the wait began is not missed. An error or Done ends every wait, whatever
    // aCondition asks.
    const bool woke =
        FChanged.wait_until(lock, aDeadline, [&] { return !FError.empty() || FDone || aCondition(); });
    // Only a wait that ran out records timed out, and only when no other error is set. A wait
    // ended by Done returns true.
    if (!woke && FError.empty()) FError = "timed out";
    return FError.empty();
  }
  // These two read without locking because they are called only from aCondition while WaitFor
  // already holds FLock. IsDone and Error do lock, so calling them inside a condition would
  // deadlock on the non-recursive mutex.
  bool IsConnected() const { return FConnected; }  // under the lock, from WaitFor's condition
  int SubscribedCount() const { return FSubscribed; }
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
    // Notifying after the lock is released lets the woken waiters take FLock at once.
    FChanged.notify_all();
  }
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FConnected = false;
  int FSubscribed = 0;
  bool FDone = false;
  std::string FError;
};

// One event as a JSON line: channel, event, data (a string).
std::string EventLine(const std::string& aChannel, const std::string& aEvent, const std::string& aData) {
  TzelJSON doc;
  // Escaping plus quoting keeps data a JSON string even when it holds JSON text. For example, data
  // {"a":1} prints as an escaped string, not as a nested object.
  doc.SetEscapeStrings(true);
  doc.AddPair("channel", aChannel)->SetQuoted(true);
  doc.AddPair("event", aEvent)->SetQuoted(true);
  doc.AddPair("data", aData)->SetQuoted(true);
  return doc.GetText();
}

// The secret: the first line of --secret-file, else PUSHER_SECRET. False
// (with aError) when the file cannot be read.
bool ReadSecret(const TOptions& aOptions, std::string& aSecret, std::string& aError) {
  if (!aOptions.SecretFile.empty()) {
    std::ifstream in(aOptions.SecretFile);
    if (!in || !std::getline(in, aSecret)) {
      aError = "cannot read the secret from " + aOptions.SecretFile;
      return false;
    }
    // A file with CRLF line endings would otherwise leave a carriage return at the end of the
    // secret.
    if (!aSecret.empty() && aSecret.back() == '\r') aSecret.pop_back();
    return true;
  }
  // With neither source the secret stays empty and the call still succeeds.
  if (const char* env = std::getenv("PUSHER_SECRET")) aSecret = env;
  return true;
}

// Strips the type prefix from the channel name. private-room gives name room and
// pscPrivateChannel, presence-lobby gives lobby and pscPresenceChannel, and anything else is
// public under its full name.
TzelWSPusherChannels KindOf(const std::string& aChannel, std::string& aName) {
  for (auto [prefix, kind] :
       {std::pair{"private-", pscPrivateChannel}, std::pair{"presence-", pscPresenceChannel}}) {
    const std::string p = prefix;
    if (aChannel.rfind(p, 0) == 0) {
      aName = aChannel.substr(p.size());
      return kind;
    }
  }
  aName = aChannel;
  return pscPublicChannel;
}

bool Wanted(const TOptions& aOptions, const std::string& aEvent) {
  // With no -e option, every event is printed.
  if (aOptions.Events.empty()) return true;
  for (const std::string& e : aOptions.Events)
    if (e == aEvent) return true;
  return false;
}

int Run(const TOptions& aOptions) {
  std::string secret, error;
  if (!ReadSecret(aOptions, secret, error)) {
    tools::ErrorLine(error);
    // An unreadable secret file exits with 2, like a bad command line.
    return 2;
  }
  TzelWebSocketClient client;
  TzelWS_API_Pusher pusher;
  pusher.Pusher.Key = aOptions.Key;
  pusher.Pusher.Cluster = aOptions.Cluster;
  pusher.Pusher.Host = aOptions.Host;
  pusher.Pusher.TLS = aOptions.TLS;
  pusher.Pusher.Secret = secret;
  pusher.Pusher.AuthEndpoint = aOptions.AuthEndpoint;
  pusher.AuthHTTP().RootCertFile = aOptions.CACert;
  pusher.AuthHTTP().ConnectTimeout = aOptions.ConnectTimeoutMs;

  // A copy is taken so that URL can be filled from the Pusher component before the shared
  // connection options are applied to the client.
  TOptions options = aOptions;
  try {
    options.URL = pusher.GetURL();
  } catch (const EzelException& e) {
    tools::ErrorLine(e.what());
    return 2;
  }
  tools::ApplyConnectionOptions(options, client);
  if (options.PingSeconds > 0) {
    // Each tick sends the component's pusher:ping.
    client.HeartBeat.Enabled = true;
    client.HeartBeat.Interval = options.PingSeconds;
  }

  TRun run;
  // Only the event handler touches this counter, so it needs no lock.
  std::uint64_t printed = 0;  // the read thread's alone
  client.OnError = [&](TzelWSConnection*, const std::string& aText) { run.Fail(aText); };
  client.OnException = [&](TzelWSConnection*, const std::exception& e) { run.Fail(e.what()); };
  pusher.OnError = client.OnError;
  pusher.OnException = client.OnException;
  pusher.OnDisconnect = [&](TzelWSConnection*, int aCode) {
    // A close after Done is the normal end and is not reported. The close code is added to the
    // message only when it is non-zero.
    if (!run.IsDone()) run.Fail("connection closed" + (aCode ? " (code " + std::to_string(aCode) + ")" : ""));
  };
  pusher.OnPusherConnect = [&](TzelWS_API_Pusher&, const std::string& aSocketId, int aTimeout) {
    tools::VerboseLine(options.Verbose, "* connected, socket id " + aSocketId + ", activity time-out " +
                                            std::to_string(aTimeout) + " s");
    run.Connected();
  };
  pusher.OnPusherError = [&](TzelWS_API_Pusher&, int aCode, const std::string& aMessage) {
    run.Fail("pusher error " + std::to_string(aCode) + ": " + aMessage);
  };
  pusher.OnPusherSubscribeError = [&](TzelWS_API_Pusher&, const std::string& aChannel,
                                      const std::string& aMessage) {
    run.Fail("subscription to " + aChannel + " refused: " + aMessage);
  };
  pusher.OnPusherSubscribe = [&](TzelWS_API_Pusher&, const std::string& aChannel, const std::string&) {
    tools::VerboseLine(options.Verbose, "* subscribed to " + aChannel);
    run.Subscribed();
  };
  pusher.OnPusherEvent = [&](TzelWS_API_Pusher&, const std::string& aEvent, const std::string& aData,
                             const std::string& aChannel) {
    // Trigger runs also receive channel events. Those, filtered-out events and anything arriving
    // after Done are dropped.
    if (options.Command != TCommand::Subscribe || !Wanted(options, aEvent) || run.IsDone()) return;
    tools::OutputLine(EventLine(aChannel, aEvent, aData));
    // With -C 3, the third printed event calls Done, which ends the final wait in the main thread.
    if (options.Count > 0 && ++printed >= options.Count) run.Done();
  };
  pusher.SetClient(&client);

  using TClock = std::chrono::steady_clock;
  // -W wins. Otherwise trigger gets 30 s and subscribe gets no limit, expressed as a deadline a
  // year ahead.
  const std::uint64_t limit = options.TimeoutSeconds > 0             ? options.TimeoutSeconds
                              : options.Command == TCommand::Trigger ? 30
                                                                     : 0;
  const TClock::time_point deadline =
      TClock::now() + (limit > 0 ? std::chrono::seconds(limit) : std::chrono::hours(24 * 365));

  client.SetActive(true);
  // Subscriptions are sent only after the connected event. The second wait needs one subscribed
  // event per channel before anything is triggered.
  bool ok = run.WaitFor([&] { return run.IsConnected(); }, deadline);
  if (ok) {
    for (const std::string& channel : options.Channels) {
      std::string name;
      const TzelWSPusherChannels kind = KindOf(channel, name);
      pusher.Subscribe(name, kind, kind == pscPresenceChannel ? options.PresenceData : std::string());
    }
    const int wanted = static_cast<int>(options.Channels.size());
    ok = run.WaitFor([&] { return run.SubscribedCount() >= wanted; }, deadline);
  }
  if (ok && options.Command == TCommand::Trigger) {
    std::string name;
    // The parser gives trigger exactly one channel, so Channels[0] exists; it was subscribed above
    // before this publish.
    const TzelWSPusherChannels kind = KindOf(options.Channels[0], name);
    pusher.Publish(options.Event, name, options.Data, kind);
    run.Done();
  }
  // Subscribe waits on a condition that never holds, so only Done, an error or the deadline ends
  // it. Reaching a -W deadline records timed out and exits 1.
  if (ok && options.Command == TCommand::Subscribe) ok = run.WaitFor([] { return false; }, deadline);
  // The client is stopped before the component is detached from it.
  client.SetActive(false);
  pusher.SetClient(nullptr);
  if (!run.Error().empty()) {
    tools::ErrorLine(run.Error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tools::SetToolName("zelpusher");
  const zelpusher::TParseResult parsed =
      zelpusher::ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.Error.empty()) {
    tools::ErrorLine(parsed.Error);
    return 2;
  }
  if (parsed.Options.Help) {
    std::cout << zelpusher::UsageText();
    return 0;
  }
  // Help is checked before version, and both before any connection is made.
  if (parsed.Options.Version) {
    std::cout << zelpusher::VersionText();
    return 0;
  }
  try {
    return Run(parsed.Options);
  } catch (const std::exception& e) {
    tools::ErrorLine(e.what());
    return 1;
  }
}
