/*
 * Turns zelsio's argument list into a TOptions record. ServerURL maps an http, https, ws or wss
 * URL to the server's WebSocket root and returns the URL's path separately. ParseArguments uses
 * that split twice: to refuse a bad URL, and to default the namespace to the path. Options and
 * positionals are collected in one pass, then read as URL, command, event and JSON arguments.
 * Cross-option rules are checked last, so the order of options on the line does not matter. Errors
 * come back as one line in TParseResult.
 */
#include "zelsioArgs.h"

#include <limits>

#include "zel/base/zelStrings.h"
#include "zel/base/zelTypes.h"
#include "zel/services/zelEngineIO.h"

namespace zel::zelsio {

std::string ServerURL(const std::string& aURL, std::string& aPath) {
  const std::size_t sep = aURL.find("://");
  // On any refusal aPath is left untouched and an empty string is returned; callers test for that
  // empty result.
  if (sep == std::string::npos) return {};
  const std::string scheme = LowerCase(aURL.substr(0, sep));
  std::string ws;
  if (scheme == "http" || scheme == "ws") {
    ws = "ws";
  } else if (scheme == "https" || scheme == "wss") {
    ws = "wss";
  } else {
    return {};
  }
  const std::size_t start = sep + 3;
  std::size_t end = aURL.find_first_of("/?#", start);
  if (end == std::string::npos) end = aURL.size();
  if (end == start) return {};
  std::string path;
  if (end < aURL.size() && aURL[end] == '/') {
    const std::size_t stop = aURL.find_first_of("?#", end);
    path = aURL.substr(end, stop == std::string::npos ? std::string::npos : stop - end);
  }
  aPath = path;
  return ws + "://" + aURL.substr(start, end - start) + "/";
}

TParseResult ParseArguments(const std::vector<std::string>& aArgs) {
  TParseResult r;
  TOptions& o = r.Options;
  auto fail = [&](std::string aText) {
    r.Error = std::move(aText);
    return r;
  };
  constexpr std::uint64_t kAny = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::string> positional;
  tools::TArgReader a(aArgs);
  while (a.Next()) {
    std::string error;
    // Shared connection options are tried first. A returned error means the option was recognised
    // but its value was refused.
    if (tools::TakeConnectionOption(a, o, error)) {
      if (!error.empty()) return fail(error);
      continue;
    }
    const std::string& arg = a.Arg();
    bool ok = true;
    if (!a.IsOption()) {
      positional.push_back(arg);
    } else if (arg == "-h" || arg == "--help") {
      ok = a.Flag() && (o.Help = true);
    } else if (arg == "-V" || arg == "--version") {
      ok = a.Flag() && (o.Version = true);
    } else if (arg == "--ack") {
      ok = a.Flag() && (o.Ack = true);
    } else if (arg == "-n" || arg == "-C" || arg == "--count") {
      ok = a.Number(kAny, o.Count);
    } else if (arg == "--namespace") {
      ok = a.NonEmptyValue(o.Namespace);
    } else if (arg == "--auth") {
      ok = a.NonEmptyValue(o.Auth);
      // The value must be strict JSON and, after trimming, start with '{', so '[1]' or '"x"' are
      // refused.
      if (ok && (!IsStrictJSON(o.Auth) || Trim(o.Auth).front() != '{'))
        return fail("option --auth needs a JSON object");
    } else if (arg == "--eio") {
      std::uint64_t v = 0;
      // The bound 4 comes from Number, and the next test narrows the accepted values to exactly 3
      // or 4.
      ok = a.Number(4, v);
      if (ok && v != 3 && v != 4) return fail("option --eio takes 3 or 4");
      o.EngineIO = static_cast<int>(v);
    } else if (arg == "--websocket-only") {
      ok = a.Flag() && (o.WebSocketOnly = true);
    } else if (arg == "--timeout") {
      ok = a.Number(24 * 3600, o.TimeoutSeconds);
      // Zero is refused outright, because the value is used as the join and acknowledgement time
      // limit.
      if (ok && o.TimeoutSeconds == 0) return fail("option --timeout needs a number of seconds above 0");
    } else if (!a.HasInlineValue() && IsStrictJSON(arg)) {
      positional.push_back(arg);  // a negative number
    } else {
      return fail("unknown option '" + arg + "'");
    }
    if (!ok) return fail(a.Error());
  }
  if (o.Help || o.Version) return r;
  if (positional.empty()) return fail("no URL given (zelsio --help)");
  o.URL = positional[0];
  std::string path;
  // Used here only to validate the URL; path is kept for the namespace default below.
  if (ServerURL(o.URL, path).empty()) return fail("'" + o.URL + "' is not an http, https, ws or wss URL");
  if (positional.size() < 2) return fail("no command given: emit or listen (zelsio --help)");
  const std::string& command = positional[1];
  if (command == "emit") {
    o.Command = TCommand::Emit;
    if (positional.size() < 3) return fail("emit needs an event name");
    o.Event = positional[2];
    for (std::size_t i = 3; i < positional.size(); ++i) {
      // Positionals 0 to 2 are URL, command and event, so i - 2 numbers arguments from 1: "emit
      // chat 1 x" reports argument 2.
      if (!IsStrictJSON(positional[i]))
        return fail("argument " + std::to_string(i - 2) + " is not JSON: " + positional[i] +
                    " (quote a string: '\"text\"')");
      o.Arguments.push_back(positional[i]);
    }
    if (o.Count > 0) return fail("option -n is for listen");
  } else if (command == "listen") {
    o.Command = TCommand::Listen;
    // An empty event list means every event of the namespace is printed.
    o.Events.assign(positional.begin() + 2, positional.end());
    if (o.Ack) return fail("option --ack is for emit");
  } else {
    return fail("unknown command '" + command + "': emit or listen");
  }
  if (o.Namespace.empty()) o.Namespace = path.empty() ? std::string("/") : path;
  // Namespace is non-empty here, either given through NonEmptyValue or defaulted just above.
  // Example: "--namespace admin" becomes "/admin".
  if (o.Namespace.front() != '/') o.Namespace.insert(0, "/");
  // Namespace and event name are both checked, whichever command set them.
  if (tools::HasLineBreak(o.Namespace) || tools::HasLineBreak(o.Event))
    return fail("a line break in the namespace or event name");
  // This check sits after the loop, so "--auth ... --eio 3" is refused in either order.
  if (!o.Auth.empty() && o.EngineIO == 3)
    return fail("option --auth needs --eio 4 (with 3, put the token in the namespace's query)");
  return r;
}

std::string UsageText() {
  return "usage: zelsio [options] URL emit EVENT [JSON-ARG...] [--ack]\n"
         "       zelsio [options] URL listen [EVENT...] [-n N]\n"
         "Talks to a Socket.IO server at URL (http, https, ws or wss; its path, when any, is\n"
         "the namespace). emit sends EVENT with one argument per JSON-ARG (quote strings:\n"
         "'\"text\"'; put -- before a negative number); with --ack it waits for the server's\n"
         "acknowledgement and prints its arguments as one JSON array line. listen prints each\n"
         "event of the namespace (only the EVENTs named, when any) as one JSON line:\n"
         "[event, args...].\n"
         "  --namespace NS              the namespace to join (default: the URL's path, or /)\n"
         "  --auth JSON                 the join's auth object (Engine.IO 4), e.g.\n"
         "                              '{\"token\":\"secret\"}'\n"
         "  --eio 3|4                   Engine.IO protocol: 4 (socket.io 3 and 4, the default)\n"
         "                              or 3 (socket.io 1 and 2)\n"
         "  --websocket-only            skip the polling handshake\n"
         "  --ack                       emit: wait for the acknowledgement and print it\n"
         "  -n, -C, --count N           listen: stop after N events\n"
         "  --timeout SECONDS           how long the join and the acknowledgement may take\n"
         "                              (default 10)\n"
         "  -h, --help                  this text\n"
         "  -V, --version               the version\n" +
         tools::ConnectionUsage() +
         "Exit status: 0 when the command completed, 1 when the session failed (one line on\n"
         "standard error says why), 2 for a bad command line.\n"
         "Examples:\n"
         "  zelsio http://127.0.0.1:3000 emit chat '\"hello\"' 42\n"
         "  zelsio http://127.0.0.1:3000/admin --auth '{\"token\":\"x\"}' emit sum 1 2 --ack\n"
         "  zelsio http://127.0.0.1:3000 listen chat -n 10\n";
}

// std::string wraps the literal so that + can append ZEL_VERSION and the newline.
std::string VersionText() { return std::string("zelsio ") + ZEL_VERSION + "\n"; }

}  // namespace zel::zelsio
