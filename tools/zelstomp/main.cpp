// zelstomp: STOMP over WebSocket for the shell.
//
//   zelstomp send URL -d DESTINATION (-m TEXT | -l)
//   zelstomp sub URL -d DESTINATION [--ack MODE] [-C COUNT] [-v]
//
// send waits until the broker has the messages (the RECEIPT of the last one,
// or of each with --receipt); sub prints each body as a line and, in the
// client acknowledgement modes, acknowledges it once printed.
// Exit status 0 on success, 1 with one line on standard error (an ERROR
// frame, a refused or lost connection, a time-out), 2 for a bad command line.
//
// Events are raised on the client's read thread (neNoSync); the main thread
// waits for the session's state under its lock.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/zelToolClient.h"
#include "zel/core/zelWebSocketClient.h"
#include "zel/protocols/zelSTOMPClient.h"
#include "zelstomp/zelstompArgs.h"

using namespace zel;
using namespace zel::zelstomp;
using zel::tools::ErrorLine;
using zel::tools::VerboseLine;

namespace {

// How long the broker may take to confirm what was sent.
constexpr int kReceiptWaitMs = 30000;

// What the events tell the main thread; under Lock.
struct TSession {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Connected = false;
  bool Finishing = false;  // this side is closing: a disconnect is expected
  std::string Failure;     // the first failure; the session is over then
  std::set<std::string> Receipts;
  std::uint64_t Messages = 0;

  void Fail(const std::string& aText) {
    {
      std::lock_guard<std::mutex> g(Lock);
      if (!Failure.empty() || Finishing) return;
      Failure = aText;
    }
    Changed.notify_all();
  }
  template <class TCondition>
  bool WaitFor(TCondition aCondition, int aTimeoutMs) {
    std::unique_lock<std::mutex> g(Lock);
    auto ready = [&] { return !Failure.empty() || aCondition(); };
    if (aTimeoutMs < 0)
      Changed.wait(g, ready);
    else
      Changed.wait_for(g, std::chrono::milliseconds(aTimeoutMs), ready);
    return Failure.empty() && aCondition();
  }
};

// The component with the frames handed to the program.
class TStompTool : public TzelWSProtocol_STOMP_Client_Base {
 public:
  TStompTool(const TOptions& aOptions, TSession& aSession) : FOptions(aOptions), FSession(aSession) {}

 protected:
  void DoSTOMPConnected(TzelWSConnection*, const TzelSTOMPFrame& aFrame) override {
    VerboseLine(FOptions.Verbose,
                "connected: " + std::string(aFrame.Header("server")) + ", STOMP " + NegotiatedVersion());
    {
      std::lock_guard<std::mutex> g(FSession.Lock);
      FSession.Connected = true;
    }
    FSession.Changed.notify_all();
  }

  void DoSTOMPMessage(TzelWSConnection*, const TzelSTOMPFrame& aFrame) override {
    {
      std::lock_guard<std::mutex> g(FSession.Lock);
      if (FSession.Finishing || (FOptions.Count > 0 && FSession.Messages >= FOptions.Count)) return;
    }
    if (FOptions.Verbose) {
      // The header lines as they came (escaped), without the command.
      const std::string& raw = aFrame.RawHeaders;
      const std::size_t first = raw.find('\n');
      if (first != std::string::npos) tools::OutputBytes(raw.data() + first + 1, raw.size() - first - 1);
    }
    tools::OutputLine(aFrame.Body);
    if (FOptions.Ack != "auto") {
      const std::string_view id =
          aFrame.HasHeader("ack") ? aFrame.Header("ack") : aFrame.Header("message-id");
      ACK(id, {}, aFrame.Header("subscription"));
    }
    {
      std::lock_guard<std::mutex> g(FSession.Lock);
      ++FSession.Messages;
    }
    FSession.Changed.notify_all();
  }

  void DoSTOMPError(TzelWSConnection*, const TzelSTOMPFrame& aFrame) override {
    std::string text = "ERROR from the broker: " + std::string(aFrame.Header("message"));
    std::string body = aFrame.Body;
    if (const std::size_t eol = body.find('\n'); eol != std::string::npos) body.resize(eol);
    if (!body.empty()) text += ": " + body;
    FSession.Fail(text);
  }

  void DoSTOMPReceipt(TzelWSConnection*, const TzelSTOMPFrame& aFrame) override {
    {
      std::lock_guard<std::mutex> g(FSession.Lock);
      FSession.Receipts.insert(std::string(aFrame.Header("receipt-id")));
    }
    FSession.Changed.notify_all();
  }

  void DoSTOMPDisconnected(TzelWSConnection*, int aCode) override {
    FSession.Fail("connection lost (close code " + std::to_string(aCode) + ")");
  }

 private:
  const TOptions& FOptions;
  TSession& FSession;
};

TzelSTOMPACK AckMode(const std::string& aText) {
  if (aText == "client") return ackMultiple;
  if (aText == "client-individual") return ackIndividual;
  return ackAuto;
}

int Run(const TOptions& o) {
  // Destroyed in reverse order: the client first, which ends its read thread,
  // so no event is inside the component when the component goes.
  TSession session;
  TStompTool stomp(o, session);
  TzelWebSocketClient client;
  tools::ApplyConnectionOptions(o, client);
  stomp.Authentication = {true, o.Passcode, o.Login};
  stomp.Options.VirtualHost = o.VirtualHost;
  stomp.HeartBeat = {true, o.HeartBeatIn, o.HeartBeatOut};
  stomp.OnError = [&](TzelWSConnection*, const std::string& aText) { session.Fail(aText); };
  stomp.OnException = [&](TzelWSConnection*, const std::exception& e) { session.Fail(e.what()); };
  // The client's own events come only for what no STOMP component took.
  client.OnError = stomp.OnError;
  client.OnException = stomp.OnException;
  client.OnConnect = [&](TzelWSConnection*) { session.Fail("the server agreed to no STOMP subprotocol"); };
  client.OnDisconnect = [&](TzelWSConnection*, int) { session.Fail("connection closed"); };
  stomp.SetClient(&client);

  auto finish = [&](int aStatus) {
    {
      std::lock_guard<std::mutex> g(session.Lock);
      session.Finishing = true;
    }
    client.SetActive(false);
    return aStatus;
  };
  auto failed = [&](const std::string& aTimeOut) {
    std::string text;
    {
      std::lock_guard<std::mutex> g(session.Lock);
      text = session.Failure.empty() ? aTimeOut : session.Failure;
    }
    ErrorLine(text);
    return finish(1);
  };

  client.SetActive(true);
  if (!session.WaitFor([&] { return session.Connected; }, o.ConnectTimeoutMs))
    return failed("no CONNECTED from the broker in time");

  if (o.Command == TCommand::Subscribe) {
    stomp.Subscribe("zelstomp-1", o.Destination, AckMode(o.Ack), o.StompHeaders);
    const bool done = session.WaitFor([&] { return o.Count > 0 && session.Messages >= o.Count; }, -1);
    return done ? finish(0) : failed("");
  }

  // send: every message, or only the last, asks for a receipt; the broker
  // has a message once its receipt (or a later one) came back.
  std::vector<std::string> receipts;
  auto sendOne = [&](const std::string& aText, bool aLast) {
    std::vector<std::string> headers = o.StompHeaders;
    if (o.Receipt || aLast) {
      receipts.push_back("zelstomp-" + std::to_string(receipts.size() + 1));
      headers.push_back("receipt:" + receipts.back());
    }
    stomp.Send(o.Destination, aText, o.ContentType, {}, headers);
  };
  if (o.HasMessage) {
    sendOne(o.Message, true);
  } else {
    // One line behind, so that the last line is known when it goes out.
    std::string line, pending;
    bool have = false;
    while (std::getline(std::cin, line)) {
      if (have) sendOne(pending, false);
      pending = std::move(line);
      have = true;
    }
    if (have) sendOne(pending, true);
  }
  const bool confirmed = session.WaitFor(
      [&] {
        for (const std::string& r : receipts)
          if (!session.Receipts.count(r)) return false;
        return true;
      },
      kReceiptWaitMs);
  return confirmed ? finish(0) : failed("the broker did not confirm the messages in time");
}

}  // namespace

int main(int argc, char** argv) {
  tools::SetToolName("zelstomp");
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
    std::puts(VersionText().c_str());
    return 0;
  }
  try {
    return Run(parsed.Options);
  } catch (const std::exception& e) {
    ErrorLine(e.what());
    return 1;
  }
}
