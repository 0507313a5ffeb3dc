// zelmqtt: an MQTT client for the shell, over WebSocket (ws://, wss://) or
// TCP (mqtt://, mqtts://), with the flags of mosquitto_pub and mosquitto_sub.
//
//   zelmqtt pub -L URL -t TOPIC -m TEXT [-q 1] ...
//   zelmqtt sub -L URL -t FILTER [-v] [-C COUNT] ...
//
// pub sends its messages and exits 0 once each is acknowledged as its QoS
// requires; sub prints each received payload exactly as received followed by
// a newline ("topic payload" with -v) and exits 0 after -C messages. Any
// failure (refused connection, with its reason name; refused subscription;
// lost connection; unacknowledged message) gives one line on standard error
// and a non-zero exit: the CONNACK code for a refused connection, as
// mosquitto does, else 1; 2 for a bad command line.
//
// Events are raised on the client's read thread (neNoSync); the main thread
// waits for the session's state changes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "common/zelToolClient.h"
#include "zel/core/zelWebSocketClient.h"
#include "zel/protocols/zelMQTTClient.h"
#include "zelmqttArgs.h"

using namespace zel;
using namespace zel::zelmqtt;
using zel::tools::ErrorLine;

namespace {

// What the read thread tells the main thread.
struct TState {
  // Lock guards every field below, and Changed is notified after each change made through Update,
  // so the main thread can sleep in Wait until the read thread reports something.
  std::mutex Lock;
  std::condition_variable Changed;
  bool Connacked = false;
  // Stays -1 until a CONNACK arrives; after that it holds the broker's code, and only 0 lets the
  // session go on.
  int Code = -1;
  std::string Name;
  bool Closed = false;
  bool Closing = false;  // this side asked for the end
  bool SubAcked = false;
  // Holds the first refused filter's reason (its name or "code N"); it stays empty when every
  // filter was granted.
  std::string SubRefused;
  // Counts payloads already written to standard output; OnMQTTPublish and the -C checks compare it
  // with o.Count.
  std::uint64_t Received = 0;
  // Only the first error is kept; later ones are dropped so the message shown is the root cause.
  std::string Error;

  // Runs aChange under Lock and notifies after releasing it, so a woken waiter does not block
  // again on the mutex; every write from the read thread goes through here, so Wait never misses a
  // change.
  template <class F>
  void Update(F aChange) {
    {
      std::lock_guard<std::mutex> g(Lock);
      aChange();
    }
    Changed.notify_all();
  }
  // Waits until aDone holds or aTimeoutMs passed (< 0: no limit).
  template <class F>
  bool Wait(F aDone, int aTimeoutMs) {
    std::unique_lock<std::mutex> g(Lock);
    // With no limit the predicate must hold before wait returns, so true is always right; wait_for
    // returns the predicate's value at the deadline, so false means a timeout.
    if (aTimeoutMs < 0) {
      Changed.wait(g, aDone);
      return true;
    }
    return Changed.wait_for(g, std::chrono::milliseconds(aTimeoutMs), aDone);
  }
};

// std::stoul throws on text that is not a number or is out of range; main catches this around
// ApplyProperties and exits 2.
std::uint32_t Number(const std::string& aText) { return static_cast<std::uint32_t>(std::stoul(aText)); }

// Sorts each -D property by its command: connect and will values go straight into the client and
// switch its Enabled flag, while publish, subscribe and disconnect values fill the caller's
// structs and set the matching aHas flag, so main passes those structs only when at least one was
// given.
void ApplyProperties(const TOptions& aOptions, TzelWSProtocol_MQTT_Client& aMQTT,
                     TzelWSMQTTPublish_Properties& aPublish, TzelWSMQTTSubscribe_Properties& aSubscribe,
                     TzelWSMQTTDisconnect_Properties& aDisconnect, bool& aHasPublish, bool& aHasSubscribe,
                     bool& aHasDisconnect) {
  auto& c = aMQTT.ConnectProperties;
  auto& w = aMQTT.LastWillTestament.WillProperties;
  for (const TProperty& p : aOptions.Properties) {
    const std::string& n = p.Name;
    if (p.Command == "connect") {
      c.Enabled = true;
      if (n == "session-expiry-interval") c.SessionExpiryInterval = Number(p.Value);
      if (n == "receive-maximum") c.ReceiveMaximum = static_cast<std::uint16_t>(Number(p.Value));
      if (n == "maximum-packet-size") c.MaximumPacketSize = Number(p.Value);
      if (n == "topic-alias-maximum") c.TopicAliasMaximum = static_cast<std::uint16_t>(Number(p.Value));
      if (n == "request-problem-information") c.RequestProblemInformation = Number(p.Value) != 0;
      if (n == "request-response-information") c.RequestResponseInformation = Number(p.Value) != 0;
      if (n == "authentication-method") c.AuthenticationMethod = p.Value;
      // A user property is stored as "key=value": Value "k" and Value2 "v" give "k=v".
      if (n == "user-property") c.UserProperties.push_back(p.Value + "=" + p.Value2);
    } else if (p.Command == "publish") {
      aHasPublish = true;
      if (n == "content-type") aPublish.ContentType = p.Value;
      if (n == "correlation-data") aPublish.CorrelationData = p.Value;
      if (n == "message-expiry-interval") aPublish.MessageExpiryInterval = Number(p.Value);
      // Any non-zero number selects UTF-8; 0 selects unspecified.
      if (n == "payload-format-indicator")
        aPublish.PayloadFormat = Number(p.Value) ? mqpfUTF8 : mqpfUnspecified;
      if (n == "response-topic") aPublish.ResponseTopic = p.Value;
      if (n == "topic-alias") aPublish.TopicAlias = static_cast<std::uint16_t>(Number(p.Value));
      if (n == "user-property") aPublish.UserProperties.push_back(p.Value + "=" + p.Value2);
    } else if (p.Command == "subscribe") {
      aHasSubscribe = true;
      if (n == "subscription-identifier") aSubscribe.SubscriptionIdentifier = Number(p.Value);
      if (n == "user-property") aSubscribe.UserProperties.push_back(p.Value + "=" + p.Value2);
    } else if (p.Command == "disconnect") {
      aHasDisconnect = true;
      if (n == "session-expiry-interval") aDisconnect.SessionExpiryInterval = Number(p.Value);
      if (n == "reason-string") aDisconnect.ReasonString = p.Value;
      if (n == "user-property") aDisconnect.UserProperties.push_back(p.Value + "=" + p.Value2);
    } else if (p.Command == "will") {
      w.Enabled = true;
      if (n == "content-type") w.ContentType = p.Value;
      if (n == "correlation-data") w.CorrelationData = p.Value;
      if (n == "message-expiry-interval") w.MessageExpiryInterval = Number(p.Value);
      if (n == "payload-format-indicator") w.PayloadFormat = Number(p.Value) ? mqpfUTF8 : mqpfUnspecified;
      if (n == "response-topic") w.ResponseTopic = p.Value;
      if (n == "will-delay-interval") w.WillDelayInterval = Number(p.Value);
      if (n == "user-property") w.UserProperties.push_back(p.Value + "=" + p.Value2);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  tools::SetToolName("zelmqtt");
  // argv[0] is skipped, so the parser sees only the arguments.
  const TParseResult parsed = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  // Help is checked before Error, so a help request prints usage even when other arguments are
  // bad.
  if (parsed.Options.Help) {
    std::cout << UsageText();
    return 0;
  }
  if (!parsed.Error.empty()) {
    ErrorLine(parsed.Error);
    return 2;
  }
  const TOptions& o = parsed.Options;
  const bool pub = o.Command == TCommand::Pub;
  const bool debug = o.Debug;

  // The payloads of pub, read before connecting.
  std::vector<std::string> messages;
  // -m wins over -n, which wins over -f; with none of them (and no -l) messages stays empty, so
  // pub connects, sends nothing and disconnects with exit 0.
  if (pub) {
    if (o.HasMessage) {
      messages.push_back(o.Message);
    } else if (o.NullMessage) {
      messages.emplace_back();
    } else if (!o.File.empty()) {
      // Read in binary mode so the file's bytes are sent unchanged, the whole file as one message.
      std::ifstream in(o.File, std::ios::binary);
      if (!in) {
        ErrorLine("cannot read " + o.File);
        return 1;
      }
      messages.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }

  tools::TConnectionOptions connection = o;
  connection.URL = ClientURL(o.URL);
  TState state;  // outlives the handlers' last call
  // Declared before the client, so destroyed after it: the client's end
  // waits for its read thread, which may still be reporting to mqtt.
  TzelWSProtocol_MQTT_Client mqtt;
  TzelWebSocketClient client;
  tools::ApplyConnectionOptions(connection, client);
  // With neNoSync the handlers below run on the read thread, which is why they touch state only
  // through its Lock.
  mqtt.SetNotifyEvents(neNoSync);
  mqtt.MQTTVersion = o.Version == 5 ? mqtt5 : mqtt311;
  mqtt.HeartBeat.Enabled = o.KeepAlive > 0;
  mqtt.HeartBeat.Interval = static_cast<int>(o.KeepAlive);
  // Integer arithmetic: a keep-alive of 60 gives 90, and 5 gives 7.
  mqtt.HeartBeat.Timeout = static_cast<int>(o.KeepAlive) * 3 / 2;  // the broker's own limit
  // A password is sent only together with a user name.
  if (!o.User.empty()) mqtt.Authentication = {true, o.User, o.Password};
  if (!o.WillTopic.empty()) {
    mqtt.LastWillTestament.Enabled = true;
    mqtt.LastWillTestament.Topic = o.WillTopic;
    mqtt.LastWillTestament.Text = o.WillPayload;
    mqtt.LastWillTestament.QoS = static_cast<TmqttQoS>(o.WillQoS);
    mqtt.LastWillTestament.Retain = o.WillRetain;
  }
  TzelWSMQTTPublish_Properties publishProps;
  TzelWSMQTTSubscribe_Properties subscribeProps;
  TzelWSMQTTDisconnect_Properties disconnectProps;
  bool hasPublish = false, hasSubscribe = false, hasDisconnect = false;
  // Number can throw part way through, but main then exits, so the half-applied properties are
  // never used.
  try {
    ApplyProperties(o, mqtt, publishProps, subscribeProps, disconnectProps, hasPublish, hasSubscribe,
                    hasDisconnect);
  } catch (const std::exception&) {
    ErrorLine("a -D value is not a number");
    return 2;
  }
  // The hook is installed only when -c or a kept session is asked for; otherwise the library's own
  // clean flag and client id stay.
  if (!o.ClientId.empty() || o.KeepSession) {
    mqtt.OnMQTTBeforeConnect = [&o](TzelWSConnection*, bool& aClean, std::string& aId) {
      if (o.KeepSession) aClean = false;
      if (!o.ClientId.empty()) aId = o.ClientId;
    };
  }

  // The CONNACK code is recorded even when it is a refusal; main turns a non-zero code into the
  // exit status.
  mqtt.OnMQTTConnect = [&](TzelWSConnection*, bool aSession, int aCode, const std::string& aName,
                           const TzelWSMQTTProperties&) {
    tools::VerboseLine(debug, "received CONNACK (" + std::to_string(aCode) + ") session present " +
                                  std::to_string(aSession));
    state.Update([&] {
      state.Connacked = true;
      state.Code = aCode;
      state.Name = aName;
    });
  };
  mqtt.OnMQTTSubscribe = [&](TzelWSConnection*, int, const std::vector<TzelWSMQTTReasonItem>& aCodes,
                             const TzelWSMQTTProperties&) {
    tools::VerboseLine(debug, "received SUBACK");
    state.Update([&] {
      state.SubAcked = true;
      // A reason code of 0x80 or more is a refusal; a refused filter with no name and code 135 is
      // reported as "code 135".
      for (const auto& c : aCodes)
        if (c.ReasonCode >= 0x80 && state.SubRefused.empty())
          state.SubRefused = c.ReasonName.empty() ? "code " + std::to_string(c.ReasonCode) : c.ReasonName;
    });
  };
  mqtt.OnMQTTPublish = [&](TzelWSConnection*, const std::string& aTopic, const std::string&,
                           const TzelWSMQTTProperties&, const TzelWSMQTTPUBLISH& aPacket) {
    {
      std::lock_guard<std::mutex> g(state.Lock);
      // Drops messages once this side is closing or -C is reached: with -C 2, a third message
      // arriving before the DISCONNECT is not printed.
      if (state.Closing || (o.Count > 0 && state.Received >= o.Count)) return;
    }
    std::string line;
    if (o.PrintTopic) line = aTopic + " ";
    // The payload's raw bytes are appended, so binary payloads reach standard output unchanged.
    line.append(reinterpret_cast<const char*>(aPacket.Payload.data()), aPacket.Payload.size());
    line += '\n';
    tools::OutputBytes(line.data(), line.size());
    // The count goes up only after the line is written, so the main thread never disconnects
    // before the last line is out.
    state.Update([&] { ++state.Received; });
  };
  // Acknowledgements are only logged here; PublishAndWait itself waits for them.
  mqtt.OnMQTTPubAck = [&](TzelWSConnection*, int aId, int aCode, const std::string&,
                          const TzelWSMQTTProperties&) {
    tools::VerboseLine(
        debug, "received PUBACK (Mid: " + std::to_string(aId) + ", RC:" + std::to_string(aCode) + ")");
  };
  mqtt.OnMQTTPubComp = [&](TzelWSConnection*, int aId, int aCode, const std::string&,
                           const TzelWSMQTTProperties&) {
    tools::VerboseLine(
        debug, "received PUBCOMP (Mid: " + std::to_string(aId) + ", RC:" + std::to_string(aCode) + ")");
  };
  mqtt.OnMQTTPing = [&](TzelWSConnection*) { tools::VerboseLine(debug, "received PINGRESP"); };
  mqtt.OnMQTTDisconnect = [&](TzelWSConnection*, int aCode, const std::string& aName,
                              const TzelWSMQTTProperties&) {
    tools::VerboseLine(debug, "connection closed" + (aCode ? " (" + aName + ")" : std::string()));
    state.Update([&] {
      state.Closed = true;
      // Code 0 is a normal close and leaves Error empty; a broker reason is kept only if no
      // earlier error exists.
      if (aCode != 0 && state.Error.empty()) state.Error = "disconnected by the broker: " + aName;
    });
  };
  auto onError = [&](const std::string& aText) {
    state.Update([&] {
      if (state.Error.empty()) state.Error = aText;
    });
  };
  mqtt.OnError = [&](TzelWSConnection*, const std::string& aText) { onError(aText); };
  mqtt.OnException = [&](TzelWSConnection*, const std::exception& e) { onError(e.what()); };
  client.OnError = [&](TzelWSConnection*, const std::string& aText) { onError(aText); };
  client.OnException = [&](TzelWSConnection*, const std::exception& e) { onError(e.what()); };
  // A transport close records no text, so the main thread falls back to its own message such as
  // "connection lost".
  client.OnDisconnect = [&](TzelWSConnection*, int) { state.Update([&] { state.Closed = true; }); };
  mqtt.SetClient(&client);

  // Marks Closing before deactivating the client so no more payloads are printed, and returns
  // aCode so callers can write return finish(...).
  auto finish = [&](int aCode, const std::string& aError) {
    if (!aError.empty()) ErrorLine(aError);
    state.Update([&] { state.Closing = true; });
    client.SetActive(false);
    return aCode;
  };
  auto errorText = [&](const std::string& aDefault) {
    std::lock_guard<std::mutex> g(state.Lock);
    return state.Error.empty() ? aDefault : state.Error;
  };

  tools::VerboseLine(debug, "connecting to " + o.URL);
  client.SetActive(true);
  // The limit covers the connect timeout plus 10 s: a 5000 ms connect timeout waits up to 15000 ms
  // for the CONNACK.
  if (!state.Wait([&] { return state.Connacked || state.Closed || !state.Error.empty(); },
                  o.ConnectTimeoutMs + 10000)) {
    return finish(1, errorText("no answer from the broker"));
  }
  {
    std::unique_lock<std::mutex> g(state.Lock);
    if (!state.Connacked) {
      const std::string e = state.Error.empty() ? "connection failed" : state.Error;
      // The lock is released before finish because finish's Update locks the same non-recursive
      // mutex.
      g.unlock();
      return finish(1, e);
    }
    // The refusal code becomes the exit status: a CONNACK with code 5 exits 5.
    if (state.Code != 0) {
      const int code = state.Code;
      const std::string e =
          "Connection error: " + (state.Name.empty() ? "code " + std::to_string(code) : state.Name);
      g.unlock();
      return finish(code, e);
    }
  }

  if (pub) {
    // pub uses only the first -t topic.
    const std::string& topic = o.Topics.front();
    auto send = [&](const std::string& aPayload) {
      tools::VerboseLine(debug, "sending PUBLISH (q" + std::to_string(o.QoS) + ", '" + topic + "', ... (" +
                                    std::to_string(aPayload.size()) + " bytes))");
      // Waits up to 30000 ms for the acknowledgement that the QoS requires and returns false when
      // none comes; publishProps is passed only if a publish -D was given.
      return mqtt.PublishAndWait(
          topic, TzelMQTTBytesView(reinterpret_cast<const std::uint8_t*>(aPayload.data()), aPayload.size()),
          30000, static_cast<TmqttQoS>(o.QoS), o.Retain, hasPublish ? &publishProps : nullptr);
    };
    // With -l each standard-input line, without its newline, is one message, acknowledged before
    // the next line is read, until end of input.
    if (o.Lines) {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (!send(line)) return finish(1, errorText("message not acknowledged"));
      }
    } else {
      for (const std::string& m : messages)
        if (!send(m)) return finish(1, errorText("message not acknowledged"));
    }
    // DISCONNECT: the broker discards the will and closes.
    mqtt.Disconnect(0, hasDisconnect ? &disconnectProps : nullptr);
    // After the DISCONNECT, up to 5 s is allowed for the close, and the exit is 0 either way.
    state.Update([&] { state.Closing = true; });
    state.Wait([&] { return state.Closed; }, 5000);
    return finish(0, {});
  }

  TzelWSMQTTTopics topics;
  // All filters share the -q QoS and go in one SUBSCRIBE.
  for (const std::string& t : o.Topics) topics.push_back({t, static_cast<TmqttQoS>(o.QoS)});
  mqtt.Subscribe(topics, hasSubscribe ? &subscribeProps : nullptr);
  if (!state.Wait([&] { return state.SubAcked || state.Closed; }, 30000))
    return finish(1, errorText("no SUBACK from the broker"));
  {
    std::unique_lock<std::mutex> g(state.Lock);
    // The wait ended on Closed rather than a SUBACK.
    if (!state.SubAcked) {
      g.unlock();
      return finish(1, errorText("connection lost"));
    }
    if (!state.SubRefused.empty()) {
      const std::string e = "Subscription refused: " + state.SubRefused;
      g.unlock();
      return finish(1, e);
    }
  }
  // -W is in seconds: 2.5 gives 2500 ms; 0 or less waits with no limit.
  const int wait = o.Wait > 0 ? static_cast<int>(o.Wait * 1000) : -1;
  // done is false only when the -W limit passed.
  const bool done =
      state.Wait([&] { return state.Closed || (o.Count > 0 && state.Received >= o.Count); }, wait);
  {
    std::unique_lock<std::mutex> g(state.Lock);
    // Reaching -C is checked first, so it exits 0 even when the connection also closed at the same
    // moment.
    if (o.Count > 0 && state.Received >= o.Count) {
      g.unlock();
      mqtt.Disconnect(0, hasDisconnect ? &disconnectProps : nullptr);
      state.Update([&] { state.Closing = true; });
      state.Wait([&] { return state.Closed; }, 5000);
      return finish(0, {});
    }
    if (!done) {
      g.unlock();
      return finish(27, "timed out");  // mosquitto_sub's -W exit status
    }
  }
  // The connection closed before -C was reached; the recorded error is shown if there is one.
  return finish(1, errorText("connection lost"));
}
