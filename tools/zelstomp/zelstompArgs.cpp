/*
 * Turns zelstomp's argument list into a TOptions record and builds its help and version text.
 * ParseArguments reads the arguments with TArgReader in a fixed order: first -H as a STOMP header,
 * then the shared connection options, then the command word and URL, then zelstomp's own options.
 * After the loop it checks how the options combine. UsageText puts its own option lines before the
 * shared connection lines, which ConnectionLines gives without their -H entry.
 */
#include "zelstomp/zelstompArgs.h"

#include <charconv>

#include "zel/base/zelTypes.h"

namespace zel::zelstomp {

namespace {

// "OUT,IN" in milliseconds.
bool ParseHeartBeat(const std::string& aText, std::int32_t& aOut, std::int32_t& aIn) {
  // The text is split at its first comma: "1000,5000" gives aOut 1000 and aIn 5000, and text with
  // no comma fails.
  const std::size_t comma = aText.find(',');
  if (comma == std::string::npos) return false;
  auto number = [](std::string_view aPart, std::int32_t& aValue) {
    auto [end, ec] = std::from_chars(aPart.data(), aPart.data() + aPart.size(), aValue);
    // Each part must be non-empty, wholly digits and not negative. "10,5,1" fails because
    // from_chars stops at the second comma, and a value past int32 fails with an error code.
    return !aPart.empty() && ec == std::errc() && end == aPart.data() + aPart.size() && aValue >= 0;
  };
  const std::string_view text(aText);
  return number(text.substr(0, comma), aOut) && number(text.substr(comma + 1), aIn);
}

// The shared connection options but -H, which is a STOMP header here.
std::string ConnectionLines() {
  const std::string all = tools::ConnectionUsage();
  std::string out;
  // Cuts the text into lines, each keeping its newline; a last line with no newline is still
  // copied.
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\n', at);
    end = end == std::string::npos ? all.size() : end + 1;
    const std::string line = all.substr(at, end - at);
    // rfind at position 0 tests for a prefix, so only a line that starts with two spaces and -H is
    // dropped.
    if (line.rfind("  -H", 0) != 0) out += line;
    at = end;
  }
  return out;
}

}  // namespace

TParseResult ParseArguments(const std::vector<std::string>& aArgs) {
  TParseResult r;
  TOptions& o = r.Options;
  // Stores the message and returns a copy of r. Every caller returns it at once, so the first
  // error found is the one reported.
  auto fail = [&](std::string aText) {
    r.Error = std::move(aText);
    return r;
  };
  tools::TArgReader a(aArgs);
  while (a.Next()) {
    const std::string& arg = a.Arg();
    bool ok = true;
    // -H names a STOMP header here (as the broker tools do), so it is read
    // before the shared options, where it would be a handshake header.
    if (a.IsOption() && (arg == "-H" || arg == "--header")) {
      std::string h;
      if (!a.Value(h)) return fail(a.Error());
      const std::size_t colon = h.find(':');
      // A colon at position 0 means the header has no name. An empty value, as in "name:", is
      // accepted.
      if (colon == std::string::npos || colon == 0) return fail("header '" + h + "' is not 'name:value'");
      o.StompHeaders.push_back(h);
      continue;
    }
    std::string error;
    // True means the shared code took the option. A non-empty error then means its value was bad.
    if (tools::TakeConnectionOption(a, o, error)) {
      if (!error.empty()) return fail(error);
      continue;
    }
    if (!a.IsOption()) {
      if (o.Command == TCommand::None) {
        if (arg == "send")
          o.Command = TCommand::Send;
        else if (arg == "sub" || arg == "subscribe")
          o.Command = TCommand::Subscribe;
        else
          return fail("unknown command '" + arg + "' (send or sub)");
      } else {
        if (!o.URL.empty()) return fail("more than one URL given");
        o.URL = arg;
      }
    } else if (arg == "-h" || arg == "--help") {
      // The assignment runs only when Flag() succeeds, and its value true leaves ok true; the same
      // pattern sets the other flags below.
      ok = a.Flag() && (o.Help = true);
    } else if (arg == "-V" || arg == "--version") {
      ok = a.Flag() && (o.Version = true);
    } else if (arg == "-L" || arg == "--url") {
      if (!o.URL.empty()) return fail("more than one URL given");
      ok = a.NonEmptyValue(o.URL);
    } else if (arg == "-d" || arg == "--destination") {
      ok = a.NonEmptyValue(o.Destination);
    } else if (arg == "-m" || arg == "--message") {
      // An empty -m text still counts as a message through HasMessage.
      ok = a.Value(o.Message) && (o.HasMessage = true);
    } else if (arg == "-l" || arg == "--lines") {
      ok = a.Flag() && (o.Lines = true);
    } else if (arg == "--content-type") {
      ok = a.NonEmptyValue(o.ContentType);
    } else if (arg == "--login") {
      ok = a.Value(o.Login);
    } else if (arg == "--passcode") {
      ok = a.Value(o.Passcode);
    } else if (arg == "--vhost" || arg == "--host") {
      ok = a.NonEmptyValue(o.VirtualHost);
    } else if (arg == "--receipt") {
      ok = a.Flag() && (o.Receipt = true);
    } else if (arg == "--ack") {
      ok = a.NonEmptyValue(o.Ack);
      if (ok && o.Ack != "auto" && o.Ack != "client" && o.Ack != "client-individual")
        return fail("option --ack takes auto, client or client-individual");
    } else if (arg == "-C" || arg == "--count") {
      // The count is bounded by UINT32_MAX even though the field is 64-bit.
      ok = a.Number(UINT32_MAX, o.Count);
    } else if (arg == "--heart-beat") {
      std::string text;
      ok = a.NonEmptyValue(text);
      if (ok && !ParseHeartBeat(text, o.HeartBeatOut, o.HeartBeatIn))
        return fail("option --heart-beat takes OUT,IN in milliseconds");
    } else {
      return fail("unknown option '" + arg + "'");
    }
    if (!ok) return fail(a.Error());
  }
  // With --help or --version the command, URL and destination checks are skipped, so "zelstomp -h"
  // alone succeeds.
  if (o.Help || o.Version) return r;
  if (o.Command == TCommand::None) return fail("no command given: send or sub (zelstomp --help)");
  if (o.URL.empty()) return fail("no URL given (zelstomp --help)");
  if (std::string e = tools::CheckWebSocketURL(o.URL); !e.empty()) return fail(e);
  if (o.Destination.empty()) return fail("no destination given (-d)");
  if (o.Command == TCommand::Send) {
    // This one comparison catches both cases: neither -m nor -l, or both of them.
    if (o.HasMessage == o.Lines) return fail("send needs one of -m TEXT or -l");
    // Only a non-default value is rejected, so "--ack auto" given with send passes.
    if (o.Count > 0 || o.Ack != "auto") return fail("-C and --ack belong to sub");
  } else if (o.HasMessage || o.Lines || o.Receipt) {
    return fail("-m, -l and --receipt belong to send");
  }
  // Run hands these values to the STOMP component for the connection, where a line break inside a
  // value would break the frame's header lines.
  for (const std::string* text : {&o.Login, &o.Passcode, &o.VirtualHost})
    if (tools::HasLineBreak(*text)) return fail("login, passcode and vhost cannot hold a line break");
  return r;
}

// The -H line here describes the STOMP header; ConnectionLines drops the shared -H line so the
// option is listed only once.
std::string UsageText() {
  return "usage: zelstomp send [options] URL -d DESTINATION (-m TEXT | -l)\n"
         "       zelstomp sub [options] URL -d DESTINATION [--ack MODE] [-C COUNT]\n"
         "STOMP 1.0-1.2 over WebSocket (RabbitMQ Web-STOMP: ws://host:15674/ws).\n"
         "send sends TEXT, or each line of standard input, as one message; sub prints\n"
         "the body of each message received as a line (with -v its headers first, as\n"
         "name:value lines escaped as on the wire).\n"
         "  -L, --url URL               the broker's WebSocket URL (or give it as an argument)\n"
         "  -d, --destination DEST      /queue/NAME, /topic/KEY, /exchange/NAME[/KEY], ...\n"
         "  -m, --message TEXT          send: the message\n"
         "  -l, --lines                 send: each line of standard input is a message\n"
         "  -H, --header NAME:VALUE     a STOMP header for SEND or SUBSCRIBE (repeatable)\n"
         "  --content-type TYPE         send: the content-type header\n"
         "  --receipt                   send: ask a receipt for each message and wait for it\n"
         "  --ack MODE                  sub: auto (default), client or client-individual;\n"
         "                              with client modes each message is acknowledged\n"
         "                              after it is printed\n"
         "  -C, --count N               sub: end after N messages\n"
         "  --login USER, --passcode P  credentials (default guest / guest)\n"
         "  --vhost V, --host V         the virtual host (default /)\n"
         "  --heart-beat OUT,IN         heart-beat to offer, in ms (default 0,0)\n"
         "  -h, --help                  this text\n"
         "  -V, --version               the version\n" +
         ConnectionLines() +
         "Exit status: 0 on success, 1 with one line on standard error (ERROR frame,\n"
         "refused connection, lost connection), 2 for a bad command line.\n";
}

std::string VersionText() { return std::string("zelstomp ") + ZEL_VERSION; }

}  // namespace zel::zelstomp
