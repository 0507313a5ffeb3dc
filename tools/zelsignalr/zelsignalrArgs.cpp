/*
 * Turns zelsignalr's argument list into a TOptions record. ParseArguments walks the list with
 * TArgReader: it offers each argument to TakeConnectionOption first, handles zelsignalr's own
 * options, and collects everything else as positionals. After the loop it reads the positionals as
 * hub URL, command, method and JSON arguments. ParseHubURL splits the hub URL into the server's
 * WebSocket URL and the hub path, and IsJSONValue checks JSON arguments both inside the loop and
 * afterwards. Every refusal comes back as a one-line Error in TParseResult.
 */
#include "zelsignalrArgs.h"

#include <limits>

#include "zel/base/zelJSON.h"
#include "zel/base/zelStrings.h"
#include "zel/base/zelTypes.h"

namespace zel::zelsignalr {

namespace {

// "http[s]://host[:port]/hub[?query]" or the ws[s] form: the WebSocket URL
// of the server (ws[s]://host:port) and the hub's path; empty text on
// success, else why it is refused.
std::string ParseHubURL(const std::string& aURL, std::string& aWSURL, std::string& aHub) {
  std::string url = aURL;
  if (StartsNoCase(url, "http://")) url = "ws://" + url.substr(7);
  if (StartsNoCase(url, "https://")) url = "wss://" + url.substr(8);
  if (std::string e = tools::CheckWebSocketURL(url); !e.empty())
    return "hub URL must start with http://, https://, ws:// or wss://: " + aURL;
  // The "://" is searched for only after the URL check above has passed, and the path begins at
  // the first '/' or '?' after the host.
  const std::size_t start = url.find("://") + 3;
  const std::size_t path = url.find_first_of("/?", start);
  if (path == std::string::npos || url[path] != '/' || path + 1 >= url.size())
    return "hub URL needs the hub's path (http://host:port/hub): " + aURL;
  if (url.find('#') != std::string::npos) return "hub URL must not hold a fragment: " + aURL;
  aWSURL = url.substr(0, path);
  aHub = url.substr(path);
  return {};
}

}  // namespace

bool IsJSONValue(const std::string& aText) {
  // The document reader is lenient (it stops quietly at a fault): the text
  // must read as exactly one element of an array, and a scalar must be
  // written back as the text given, so "12abc" or "True" are refused.
  TzelJSON doc;
  // Wrapping the text in brackets lets a bare scalar such as 42 or "text" be read as a document.
  doc.Read("[" + aText + "]");
  if (doc.GetCount() != 1) return false;
  IzelObjectJSON item = doc.GetItem(0);
  if (!item) return false;
  switch (item->GetJSONType()) {
    case zelJSONUndefined:
      return false;
    // Objects and lists are accepted without the write-back comparison that scalars get.
    case zelJSONObject:
    case zelJSONList:
      return true;
    default:
      // The given text is trimmed before the comparison, so surrounding spaces alone do not make a
      // scalar fail.
      return doc.WriteNode(*item, true) == Trim(aText);
  }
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
    // Positional JSON arguments may start with "-" (a negative number).
    if (a.IsOption() && positional.size() >= 3 && (positional[1] == "invoke" || positional[1] == "stream") &&
        !a.HasInlineValue() && IsJSONValue(a.Arg())) {
      // Only reached once URL, command and method are all positional and the command is invoke or
      // stream. Example: "invoke Add -5" has three positionals when "-5" arrives, so "-5" becomes
      // an argument. Before the method, the same "-5" would fall through to "unknown option". A
      // "--x=1" form never gets here, because it carries an inline value.
      positional.push_back(a.Arg());
      continue;
    }
    if (tools::TakeConnectionOption(a, o, error)) {
      // A non-empty error means a connection option was recognised but its value was refused.
      if (!error.empty()) return fail(error);
      continue;
    }
    const std::string& arg = a.Arg();
    bool ok = true;
    if (!a.IsOption()) {
      positional.push_back(arg);
    } else if (arg == "-h" || arg == "--help") {
      // Help is set only when Flag() succeeds, and the assignment evaluates to true, so ok keeps
      // Flag's outcome.
      ok = a.Flag() && (o.Help = true);
    } else if (arg == "-V" || arg == "--version") {
      ok = a.Flag() && (o.Version = true);
    } else if (arg == "--token-url") {
      ok = a.NonEmptyValue(o.TokenURL);
    } else if (arg == "--user") {
      ok = a.NonEmptyValue(o.User);
    } else if (arg == "--password") {
      // Refused as soon as it is seen, before any value is taken.
      return fail(
          "the password is read from --password-file FILE or ZELSIGNALR_PASSWORD, never from the "
          "command line");
    } else if (arg == "--password-file") {
      ok = a.NonEmptyValue(o.PasswordFile);
    } else if (arg == "--skip-negotiation") {
      ok = a.Flag() && (o.SkipNegotiation = true);
    } else if (arg == "-C" || arg == "-n" || arg == "--count") {
      ok = a.Number(kAny, o.Count);
    } else if (arg == "-W" || arg == "--timeout") {
      // The bound given is 24 * 3600 = 86400 seconds.
      ok = a.Number(24 * 3600, o.TimeoutSeconds);
    } else {
      return fail("unknown option '" + arg + "'");
    }
    if (!ok) return fail(a.Error());
  }
  // Help and version skip every later check, so "zelsignalr --help" needs no URL.
  if (o.Help || o.Version) return r;
  if (positional.empty()) return fail("no hub URL given (zelsignalr --help)");
  if (std::string e = ParseHubURL(positional[0], o.URL, o.Hub); !e.empty()) return fail(e);
  if (positional.size() < 2) return fail("no command given: invoke, stream or listen (zelsignalr --help)");
  const std::string command = positional[1];
  // After dropping URL and command, positional[0] is the method and later entries are its
  // arguments.
  positional.erase(positional.begin(), positional.begin() + 2);
  if (command == "invoke" || command == "stream") {
    o.Command = command == "invoke" ? TCommand::Invoke : TCommand::Stream;
    if (positional.empty()) return fail(command + " needs a hub method");
    o.Methods = {positional[0]};
    for (std::size_t i = 1; i < positional.size(); ++i) {
      // Here i counts arguments from 1. Example: "invoke Add 2 x" gives "argument 2 is not a JSON
      // value: x".
      if (!IsJSONValue(positional[i]))
        return fail("argument " + std::to_string(i) + " is not a JSON value: " + positional[i] +
                    " (text needs its quotes: '\"text\"')");
      o.Arguments.push_back(positional[i]);
    }
    // This is checked after the loop, so the place of -n on the line makes no difference.
    if (o.Command == TCommand::Invoke && o.Count > 0) return fail("option -n belongs to stream and listen");
  } else if (command == "listen") {
    o.Command = TCommand::Listen;
    if (positional.empty()) return fail("listen needs at least one client method");
    o.Methods = positional;
  } else {
    return fail("unknown command '" + command + "': invoke, stream or listen");
  }
  // Defaulting comes first, so --user alone turns the token step on. The next test therefore fails
  // only for --token-url given without --user.
  if (!o.User.empty() && o.TokenURL.empty()) o.TokenURL = "/account/token";
  if (!o.TokenURL.empty() && o.User.empty()) return fail("--token-url needs --user");
  return r;
}

std::string UsageText() {
  // The adjacent literals join into one literal, and the std::string from ConnectionUsage turns
  // the + chain into string concatenation.
  return "usage: zelsignalr [options] HUB-URL invoke METHOD [JSON-ARG...]\n"
         "       zelsignalr [options] HUB-URL stream METHOD [JSON-ARG...] [-n N]\n"
         "       zelsignalr [options] HUB-URL listen METHOD... [-C N]\n"
         "Talks to an ASP.NET Core SignalR hub (JSON hub protocol over WebSocket) at HUB-URL,\n"
         "http[s]://host:port/hub or ws[s]://host:port/hub. Each JSON-ARG is one JSON value\n"
         "(42, true, null, '\"text\"', '{\"a\":1}', '[1,2]'); after METHOD a negative number is an\n"
         "argument, not an option. --ping SECONDS sends hub pings (type 6), as a hub expects.\n"
         "  invoke   prints the result of the hub method as one JSON line\n"
         "  stream   prints each item of the hub's stream as one JSON line\n"
         "  listen   prints each call the hub makes of one of these client methods as one JSON line\n"
         "  --token-url URL             ask a bearer token there first (POST username, password;\n"
         "                              default /account/token when --user is given)\n"
         "  --user USER                 the token request's user name\n"
         "  --password-file FILE        its password (first line of FILE; else ZELSIGNALR_PASSWORD)\n"
         "  --skip-negotiation          connect to the hub's WebSocket at once\n"
         "  -n, -C, --count N           stream / listen: end after N lines\n"
         "  -W, --timeout SECONDS       give up after SECONDS (invoke and stream: default 30)\n"
         "  -h, --help                  this text\n"
         "  -V, --version               the version\n" +
         tools::ConnectionUsage() +
         "Exit status: 0 when done, 1 when the session fails or the hub answers with an error\n"
         "(one line on standard error says why), 2 for a bad command line.\n"
         "Examples:\n"
         "  zelsignalr http://127.0.0.1:5000/chat invoke Add 2 3\n"
         "  zelsignalr http://127.0.0.1:5000/chat stream Counter 5 0 -n 3\n"
         "  zelsignalr http://127.0.0.1:5000/chat listen ReceiveMessage -C 1\n";
}

std::string VersionText() { return std::string("zelsignalr ") + ZEL_VERSION + "\n"; }

}  // namespace zel::zelsignalr
