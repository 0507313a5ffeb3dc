/*
 * Turns the zelpusher command line into TOptions in one pass, then checks the combination. Each
 * word is offered first to the shared connection options, then to zelpusher's own; words that are
 * not options are collected in order as positional, wherever they appear. After the loop, the
 * first positional word picks subscribe or trigger, and the rest become channels or CHANNEL EVENT
 * DATA. Help and version skip every later check, and each error returns at once with its text in
 * TParseResult::Error.
 */
#include "zelpusherArgs.h"

#include <limits>

#include "zel/base/zelStrings.h"
#include "zel/base/zelTypes.h"

namespace zel::zelpusher {

namespace {

// "ws://host[:port][/]" or "wss://...": the authority and the scheme's TLS;
// empty text on success, else why it is refused.
std::string ParseHostURL(const std::string& aURL, std::string& aHost, bool& aTLS) {
  if (std::string e = tools::CheckWebSocketURL(aURL); !e.empty()) return e;
  const std::size_t start = aURL.find("://") + 3;
  std::size_t end = aURL.find('/', start);
  if (end == std::string::npos) end = aURL.size();
  if (end + 1 < aURL.size()) return "option --host takes a server's URL without a path: " + aURL;
  aHost = aURL.substr(start, end - start);
  // User info, a query, a fragment or a space in the authority is refused. TLS follows the scheme,
  // matched case-insensitively.
  if (aHost.empty() || aHost.find_first_of("@?# ") != std::string::npos)
    return "option --host needs ws[s]://host[:port]: " + aURL;
  aTLS = StartsNoCase(aURL, "wss:");
  return {};
}

}  // namespace

TParseResult ParseArguments(const std::vector<std::string>& aArgs) {
  TParseResult r;
  TOptions& o = r.Options;
  auto fail = [&](std::string aText) {
    r.Error = std::move(aText);
    return r;
  };
  // kAny gives -C no bound below the largest uint64 value.
  constexpr std::uint64_t kAny = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::string> positional;
  tools::TArgReader a(aArgs);
  while (a.Next()) {
    std::string error;
    // Shared connection options are tried first for every word, so they take precedence over the
    // names below.
    if (tools::TakeConnectionOption(a, o, error)) {
      if (!error.empty()) return fail(error);
      continue;
    }
    const std::string& arg = a.Arg();
    bool ok = true;
    if (!a.IsOption()) {
      positional.push_back(arg);
    } else if (arg == "-h" || arg == "--help") {
      // The assignment runs only when Flag succeeds, and it yields true, so ok stays true.
      ok = a.Flag() && (o.Help = true);
    } else if (arg == "-V" || arg == "--version") {
      ok = a.Flag() && (o.Version = true);
    } else if (arg == "--key") {
      ok = a.NonEmptyValue(o.Key);
    } else if (arg == "--cluster") {
      ok = a.NonEmptyValue(o.Cluster);
    } else if (arg == "--host" || arg == "--url-override") {
      std::string url;
      ok = a.NonEmptyValue(url);
      if (ok) {
        if (std::string e = ParseHostURL(url, o.Host, o.TLS); !e.empty()) return fail(e);
      }
    } else if (arg == "--secret") {
      // --secret is refused outright, so the secret is never taken from the argument list.
      return fail("the secret is read from --secret-file FILE or PUSHER_SECRET, never from the command line");
    } else if (arg == "--secret-file") {
      ok = a.NonEmptyValue(o.SecretFile);
    } else if (arg == "--auth-endpoint" || arg == "--auth-url") {
      ok = a.NonEmptyValue(o.AuthEndpoint);
    } else if (arg == "--presence-data") {
      ok = a.NonEmptyValue(o.PresenceData);
    } else if (arg == "-e" || arg == "--event") {
      std::string event;
      ok = a.NonEmptyValue(event);
      if (ok) o.Events.push_back(event);
    } else if (arg == "-C" || arg == "-n" || arg == "--count") {
      ok = a.Number(kAny, o.Count);
    } else if (arg == "-W" || arg == "--timeout") {
      // The bound is one day: 24 * 3600 = 86400 seconds.
      ok = a.Number(24 * 3600, o.TimeoutSeconds);
    } else {
      return fail("unknown option '" + arg + "'");
    }
    if (!ok) return fail(a.Error());
  }
  // Help and version need no key or command, so zelpusher --help works on its own.
  if (o.Help || o.Version) return r;
  if (o.Key.empty()) return fail("no application key given (--key KEY; zelpusher --help)");
  if (!o.Cluster.empty() && !o.Host.empty()) return fail("give --cluster or --host, not both");
  if (positional.empty()) return fail("no command given: subscribe or trigger (zelpusher --help)");
  const std::string command = positional.front();
  positional.erase(positional.begin());
  if (command == "subscribe") {
    o.Command = TCommand::Subscribe;
    if (positional.empty()) return fail("subscribe needs at least one channel");
    o.Channels = positional;
  } else if (command == "trigger") {
    o.Command = TCommand::Trigger;
    if (positional.size() != 3) return fail("trigger needs CHANNEL EVENT DATA");
    o.Channels = {positional[0]};
    o.Event = positional[1];
    // The event may be given with its prefix, as clients name it.
    if (o.Event.rfind("client-", 0) == 0) o.Event.erase(0, 7);
    if (o.Event.empty()) return fail("trigger needs an event name");
    o.Data = positional[2];
    // Only private- and presence- channels accept client events here, so a public channel fails
    // before any connection is made.
    if (o.Channels[0].rfind("private-", 0) != 0 && o.Channels[0].rfind("presence-", 0) != 0)
      return fail("client events go to private- and presence- channels only");
  } else {
    return fail("unknown command '" + command + "': subscribe or trigger");
  }
  // This is checked after the command is known because -C and -e may appear before it on the line.
  if (o.Command == TCommand::Trigger && (o.Count > 0 || !o.Events.empty()))
    return fail("options -C and -e belong to subscribe");
  return r;
}

std::string UsageText() {
  return "usage: zelpusher --key KEY [--cluster C | --host URL] [--auth-endpoint URL] [options]\n"
         "                 subscribe CHANNEL... [-e EVENT]... [-C N]\n"
         "       zelpusher ... trigger CHANNEL EVENT DATA\n"
         "Connects to a Pusher Channels application (protocol 7). subscribe prints each event of\n"
         "the channels as one JSON line {\"channel\":...,\"event\":...,\"data\":...}; trigger sends\n"
         "the client event client-EVENT with DATA on a private- or presence- channel.\n"
         "Private and presence channels are signed by the application's authorisation endpoint\n"
         "(--auth-endpoint), else with the secret read from --secret-file or PUSHER_SECRET.\n"
         "  --key KEY                   the application key\n"
         "  --cluster C                 the cluster's endpoint wss://ws-C.pusher.com (default mt1)\n"
         "  --host URL                  a server of one's own, ws[s]://host[:port]\n"
         "                              (also --url-override)\n"
         "  --auth-endpoint URL         sign subscriptions by POSTing socket_id and channel_name\n"
         "                              there (also --auth-url; --cacert applies to it)\n"
         "  --secret-file FILE          the application secret (first line of FILE)\n"
         "  --presence-data JSON        a presence channel's member, signed with the secret\n"
         "                              (default {\"user_id\":\"zelpusher\"})\n"
         "  -e, --event EVENT           print only EVENT (repeatable)\n"
         "  -C, -n, --count N           end after N printed events\n"
         "  -W, --timeout SECONDS       give up after SECONDS (trigger: default 30)\n"
         "  -h, --help                  this text\n"
         "  -V, --version               the version\n" +
         tools::ConnectionUsage() +
         "Exit status: 0 when done (N events printed, the event sent), 1 when the session\n"
         "fails, a subscription is refused or the server reports an error (one line on standard\n"
         "error says why), 2 for a bad command line.\n"
         "Examples:\n"
         "  zelpusher --key 278d425bdf160c739803 --cluster eu subscribe my-channel -C 1\n"
         "  PUSHER_SECRET=... zelpusher --key KEY --host ws://127.0.0.1:6001 trigger private-room typing "
         "'{}'\n";
}

std::string VersionText() { return std::string("zelpusher ") + ZEL_VERSION + "\n"; }

}  // namespace zel::zelpusher
