/*
 * Parses the zelws command line into a TOptions record and reports the first problem as a one-line
 * message, and supplies the help and version texts. ParseArguments walks the arguments with a
 * TArgReader, offers each one to the shared connection-option parser first, then matches the zelws
 * options, and ends with checks that involve more than one option.
 */
#include "zelwsArgs.h"

#include <limits>

#include "zel/base/zelTypes.h"

namespace zel::zelws {

TParseResult ParseArguments(const std::vector<std::string>& aArgs) {
  TParseResult r;
  TOptions& o = r.Options;
  // Every error returns at once with the options parsed so far still in Options, so callers must
  // check Error before using them.
  auto fail = [&](std::string aText) {
    r.Error = std::move(aText);
    return r;
  };
  constexpr std::uint64_t kAny = std::numeric_limits<std::uint64_t>::max();
  tools::TArgReader a(aArgs);
  while (a.Next()) {
    std::string error;
    // A true result means the shared parser consumed the argument; a non-empty error then means it
    // was recognised but had a bad value.
    if (tools::TakeConnectionOption(a, o, error)) {
      if (!error.empty()) return fail(error);
      continue;
    }
    const std::string& arg = a.Arg();
    bool ok = true;
    // A plain argument is the URL, and a second one is rejected rather than overwriting the first.
    if (!a.IsOption()) {
      if (!o.URL.empty()) return fail("more than one URL given");
      o.URL = arg;
    } else if (arg == "-h" || arg == "--help") {
      // The assignment runs only when Flag succeeds, and it yields true, so ok follows Flag's
      // result.
      ok = a.Flag() && (o.Help = true);
    } else if (arg == "-V" || arg == "--version") {
      ok = a.Flag() && (o.Version = true);
    } else if (arg == "--subprotocol") {
      ok = a.NonEmptyValue(o.Subprotocol);
      if (ok && tools::HasLineBreak(o.Subprotocol)) return fail("subprotocol holds a line break");
    } else if (arg == "--binary") {
      ok = a.Flag() && (o.Binary = true);
    } else if (arg == "--chunk") {
      ok = a.Number(kAny, o.Chunk);
      // Zero is refused because a Chunk of 0 already means the whole input goes as one message.
      if (ok && o.Chunk == 0) return fail("option --chunk needs a size above 0");
    } else if (arg == "--raw") {
      ok = a.Flag() && (o.Raw = true);
    } else if (arg == "-n" || arg == "--count") {
      ok = a.Number(kAny, o.Count);
    } else if (arg == "-q" || arg == "--quiet") {
      ok = a.Flag() && (o.Quiet = true);
    } else if (arg == "--autobahn") {
      ok = a.NonEmptyValue(o.AutobahnAgent);
      // Gives its own message instead of the reader's error text.
      if (!ok) return fail("option --autobahn needs an agent name");
    } else {
      return fail("unknown option '" + arg + "'");
    }
    if (!ok) return fail(a.Error());
  }
  // Help and version skip the URL checks, so "zelws --help" works without a URL.
  if (o.Help || o.Version) return r;
  if (o.URL.empty()) return fail("no URL given (zelws --help)");
  // Checked after the loop, so option order does not matter: "--chunk 4 --binary URL" passes.
  if (o.Chunk > 0 && !o.Binary) return fail("option --chunk needs --binary");
  if (std::string e = tools::CheckWebSocketURL(o.URL); !e.empty()) return fail(e);
  return r;
}

std::string UsageText() {
  return "usage: zelws [options] URL\n"
         "Sends each line of standard input as a text message and prints each received\n"
         "text message as a line; EOF on standard input closes the session (code 1000).\n"
         "  --subprotocol NAME          ask for a subprotocol\n"
         "  --binary                    send standard input as binary data, exactly as read:\n"
         "                              the whole input as one message (see --chunk)\n"
         "  --chunk BYTES               with --binary: one message per BYTES of input\n"
         "  --raw                       write received binary messages exactly as they are\n"
         "                              (default: one line of hex per message)\n"
         "  -n, --count N               close normally after N received messages\n"
         "  -q, --quiet                 print nothing received\n"
         "  --autobahn AGENT            drive a fuzzing server at URL: run every case, echoing\n"
         "                              each message, then ask it to write its reports\n"
         "  -h, --help                  this text\n"
         "  -V, --version               the version\n" +
         tools::ConnectionUsage() +
         "Exit status: 0 after a completed closing handshake (from either side), 1 when the\n"
         "session fails or ends any other way (one line on standard error says why),\n"
         "2 for a bad command line.\n"
         "Examples:\n"
         "  echo hello | zelws ws://127.0.0.1:18080/\n"
         "  zelws --binary --raw wss://[::1]:8443/echo < in.bin > out.bin\n";
}

std::string VersionText() { return std::string("zelws ") + ZEL_VERSION + "\n"; }

}  // namespace zel::zelws
