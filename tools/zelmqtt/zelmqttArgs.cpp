// Command line of zelmqtt (see zelmqttArgs.h).
#include "zelmqttArgs.h"

#include <algorithm>
#include <set>
#include <utility>

#include "zel/base/zelStrings.h"

namespace zel::zelmqtt {

namespace {

// The -D properties each command accepts, as mosquitto_pub / mosquitto_sub
// name them.
const std::set<std::string>& Allowed(const std::string& aCommand) {
  // Function-local statics are built once, on first call, and returned by reference, so the
  // returned set stays valid for the whole run. A name that more than one command accepts, such as
  // user-property, is listed in each of those sets.
  static const std::set<std::string> kConnect{"authentication-method",
                                              "maximum-packet-size",
                                              "receive-maximum",
                                              "request-problem-information",
                                              "request-response-information",
                                              "session-expiry-interval",
                                              "topic-alias-maximum",
                                              "user-property"};
  static const std::set<std::string> kPublish{"content-type",
                                              "correlation-data",
                                              "message-expiry-interval",
                                              "payload-format-indicator",
                                              "response-topic",
                                              "topic-alias",
                                              "user-property"};
  static const std::set<std::string> kSubscribe{"subscription-identifier", "user-property"};
  static const std::set<std::string> kDisconnect{"reason-string", "session-expiry-interval", "user-property"};
  static const std::set<std::string> kWill{
      "content-type",   "correlation-data", "message-expiry-interval", "payload-format-indicator",
      "response-topic", "user-property",    "will-delay-interval"};
  // Any command name outside the five gets this empty set, so the caller's count() lookup fails.
  // An unknown COMMAND is then reported the same way as a property the command does not take, for
  // example -D foo user-property a b.
  static const std::set<std::string> kNone;
  if (aCommand == "connect") return kConnect;
  if (aCommand == "publish") return kPublish;
  if (aCommand == "subscribe") return kSubscribe;
  if (aCommand == "disconnect") return kDisconnect;
  if (aCommand == "will") return kWill;
  return kNone;
}

// Reads the next value as a number, with 2 as the bound passed to Number, and narrows it to int.
// On a bad value aOut is left untouched and false goes back so that the caller reports the option.
bool QoSValue(tools::TArgReader& aReader, int& aOut) {
  std::uint64_t n = 0;
  if (!aReader.Number(2, n)) return false;
  aOut = static_cast<int>(n);
  return true;
}

}  // namespace

std::string ClientURL(const std::string& aURL) {
  const std::size_t sep = aURL.find("://");
  if (sep == std::string::npos) return aURL;
  const std::string scheme = LowerCase(aURL.substr(0, sep));
  if (scheme == "mqtt") return "tcp" + aURL.substr(sep);
  if (scheme == "mqtts") return "tcps" + aURL.substr(sep);
  return aURL;
}

TParseResult ParseArguments(const std::vector<std::string>& aArgs) {
  TParseResult r;
  TOptions& o = r.Options;
  // Stores the message and returns a copy of the result so far, so every error path is one return
  // fail(...). The options parsed up to that point travel with the error.
  auto fail = [&](std::string aText) {
    r.Error = std::move(aText);
    return r;
  };
  // -h means help only as the very first word. After pub or sub it is the host option handled
  // further down.
  if (!aArgs.empty() && (aArgs[0] == "--help" || aArgs[0] == "-h")) {
    o.Help = true;
    return r;
  }
  if (aArgs.empty() || (aArgs[0] != "pub" && aArgs[0] != "sub"))
    return fail("the first argument must be pub or sub");
  o.Command = aArgs[0] == "pub" ? TCommand::Pub : TCommand::Sub;
  const bool pub = o.Command == TCommand::Pub;
  // The reader sees only the words after the command, so option handling never meets pub or sub.
  tools::TArgReader reader(std::vector<std::string>(aArgs.begin() + 1, aArgs.end()));
  while (reader.Next()) {
    const std::string arg = reader.Arg();
    // Every word after the command must be an option; topics and messages arrive only as option
    // values.
    if (!reader.IsOption()) return fail("unexpected argument '" + arg + "'");
    bool ok = true;
    std::string text;
    if (arg == "--help") {
      o.Help = true;
      return r;
    } else if (arg == "-L" || arg == "--url") {
      ok = reader.NonEmptyValue(o.URL);
    } else if (arg == "-h" || arg == "--host") {
      ok = reader.NonEmptyValue(o.Host);
    } else if (arg == "-p" || arg == "--port") {
      ok = reader.Number(65535, o.Port);
    } else if (arg == "-t" || arg == "--topic") {
      ok = reader.NonEmptyValue(text);
      if (ok) o.Topics.push_back(text);
    } else if (arg == "-q" || arg == "--qos") {
      ok = QoSValue(reader, o.QoS);
    } else if (arg == "-V" || arg == "--protocol-version") {
      ok = reader.Value(text);
      if (ok) {
        if (text == "311" || text == "mqttv311")
          o.Version = 311;
        else if (text == "5" || text == "mqttv5")
          o.Version = 5;
        else
          return fail("-V takes 311 or 5, not '" + text + "'");
      }
    } else if (arg == "-i" || arg == "--id") {
      ok = reader.NonEmptyValue(o.ClientId);
    } else if (arg == "-u" || arg == "--username") {
      ok = reader.NonEmptyValue(o.User);
    } else if (arg == "-P" || arg == "--pw") {
      ok = reader.Value(o.Password);
    } else if (arg == "-k" || arg == "--keepalive") {
      ok = reader.Number(65535, o.KeepAlive);
    } else if (arg == "-d" || arg == "--debug") {
      // Debug is set even when Flag returns false, but then ok is false and the parse ends with an
      // error.
      ok = reader.Flag();
      o.Debug = true;
    } else if (arg == "--insecure") {
      ok = reader.Flag();
      o.Insecure = true;
    } else if (arg == "--cafile") {
      ok = reader.NonEmptyValue(o.CACert);
    } else if (arg == "--will-topic") {
      ok = reader.NonEmptyValue(o.WillTopic);
    } else if (arg == "--will-payload") {
      ok = reader.Value(o.WillPayload);
    } else if (arg == "--will-qos") {
      ok = QoSValue(reader, o.WillQoS);
    } else if (arg == "--will-retain") {
      ok = reader.Flag();
      o.WillRetain = true;
    } else if (arg == "-D" || arg == "--property") {
      TProperty p;
      // The && chain stops at the first value that is missing and leaves the rest unread. The name
      // is checked against the command's list before any second value is taken.
      ok = reader.NonEmptyValue(p.Command) && reader.NonEmptyValue(p.Name) && reader.Value(p.Value);
      if (ok) {
        if (!Allowed(p.Command).count(p.Name))
          return fail("-D " + p.Command + " " + p.Name + " is not a property of that command");
        // user-property carries a key and a value, so Value holds the key and Value2 the value: -D
        // connect user-property k v gives Value k and Value2 v.
        if (p.Name == "user-property") ok = reader.Value(p.Value2);
        o.Properties.push_back(std::move(p));
      }
    } else if (pub && (arg == "-m" || arg == "--message")) {
      ok = reader.Value(o.Message);
      o.HasMessage = true;
    } else if (pub && (arg == "-f" || arg == "--file")) {
      ok = reader.NonEmptyValue(o.File);
    } else if (pub && (arg == "-l" || arg == "--stdin-line")) {
      ok = reader.Flag();
      o.Lines = true;
    } else if (pub && (arg == "-n" || arg == "--null-message")) {
      ok = reader.Flag();
      o.NullMessage = true;
    } else if (pub && (arg == "-r" || arg == "--retain")) {
      ok = reader.Flag();
      o.Retain = true;
    } else if (!pub && (arg == "-C")) {
      ok = reader.Number(UINT32_MAX, o.Count);
    } else if (!pub && (arg == "-v" || arg == "--verbose")) {
      ok = reader.Flag();
      o.PrintTopic = true;
    } else if (!pub && (arg == "-c" || arg == "--disable-clean-session")) {
      ok = reader.Flag();
      o.KeepSession = true;
    } else if (!pub && (arg == "-W")) {
      ok = reader.Number(86400, o.Wait);
    } else {
      std::string error;
      // Shared connection options are tried only after every MQTT option above, so a letter both
      // define keeps its MQTT meaning here. A true return with a filled error means the option was
      // recognised but its value was bad.
      if (tools::TakeConnectionOption(reader, o, error)) {
        if (!error.empty()) return fail(error);
        continue;
      }
      return fail("unknown option '" + arg + "'");
    }
    // The reader's own message is preferred; the generic text covers a false return that left no
    // message.
    if (!ok) return fail(reader.Error().empty() ? "bad value for " + arg : reader.Error());
  }
  // Where to connect.
  if (o.URL.empty()) {
    if (o.Host.empty() && o.Port == 0)
      return fail("no broker: give -L URL (ws://, wss://, mqtt://) or -h/-p");
    o.URL = "mqtt://" + (o.Host.empty() ? std::string("localhost") : o.Host) + ":" +
            std::to_string(o.Port == 0 ? 1883 : o.Port);
  }
  const std::size_t sep = o.URL.find("://");
  // sep is npos only when the scheme comes out empty, which the check below refuses, so the index
  // arithmetic after it always has a real separator.
  const std::string scheme = sep == std::string::npos ? std::string() : LowerCase(o.URL.substr(0, sep));
  if (scheme != "ws" && scheme != "wss" && scheme != "mqtt" && scheme != "mqtts")
    return fail("URL must start with ws://, wss://, mqtt:// or mqtts://");
  if (sep + 3 >= o.URL.size() || o.URL[sep + 3] == '/' || o.URL[sep + 3] == ':')
    return fail("URL has no host: " + o.URL);
  if (tools::HasLineBreak(o.URL)) return fail("URL holds a line break");
  if (o.Topics.empty()) return fail("no topic: give -t");
  if (pub) {
    if (o.Topics.size() > 1) return fail("pub takes one topic");
    // Each source counts once however often it was given. -m with empty text still counts, because
    // HasMessage is tested and not the text.
    const int sources = int(o.HasMessage) + int(!o.File.empty()) + int(o.Lines) + int(o.NullMessage);
    if (sources != 1) return fail("give exactly one of -m, -f, -l, -n");
  }
  if (!o.Password.empty() && o.User.empty()) return fail("-P needs -u");
  // Cross-option checks run after the whole loop, so -V 5 may come after the -D options it
  // enables.
  if (!o.Properties.empty() && o.Version != 5) return fail("-D needs -V 5");
  // An empty --will-payload leaves nothing to detect, so on its own it does not call for
  // --will-topic.
  if ((!o.WillPayload.empty() || o.WillQoS != 0 || o.WillRetain) && o.WillTopic.empty())
    return fail("--will-payload, --will-qos and --will-retain need --will-topic");
  return r;
}

// The fixed MQTT part is followed by the shared connection options' text, so one usage page covers
// both sets.
std::string UsageText() {
  return "Usage: zelmqtt pub -L URL -t TOPIC (-m TEXT | -f FILE | -l | -n) [-q 0|1|2] [-r] [options]\n"
         "       zelmqtt sub -L URL -t FILTER [-t FILTER...] [-q 0|1|2] [-C COUNT] [-v] [-c] [-W SECONDS] "
         "[options]\n"
         "URL: ws://, wss:// (MQTT over WebSocket) or mqtt://, mqtts:// (MQTT over TCP);\n"
         "or -h HOST -p PORT for mqtt://.\n"
         "MQTT options (as mosquitto_pub / mosquitto_sub):\n"
         "  -V 311|5          protocol version (default 311)\n"
         "  -i ID             client identifier (default: a new one)\n"
         "  -u USER -P PASS   user name and password\n"
         "  -k SECONDS        keep-alive (default 60; 0: none)\n"
         "  -c                sub: keep the session (clean session off)\n"
         "  -v                sub: print \"topic payload\"\n"
         "  -d                debug lines on standard error\n"
         "  --will-topic T --will-payload P --will-qos Q --will-retain\n"
         "  -D COMMAND NAME VALUE   an MQTT 5 property (user-property takes NAME VALUE)\n"
         "  --insecure        do not verify the server's certificate; --cafile FILE: trust FILE\n"
         "Connection options:\n" +
         tools::ConnectionUsage();
}

}  // namespace zel::zelmqtt
