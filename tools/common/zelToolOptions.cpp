/*
 * Parses the command-line words the tools share, without touching any socket. TArgReader keeps one
 * current argument. Next advances and splits off a long option's inline value. Value,
 * NonEmptyValue, Number or Flag then consume that option's value, either the inline one or the
 * following word, and leave an error text in Error() when they refuse. ReadConnectionOption offers
 * the current option to the connection group and fills TConnectionOptions, calling ParseProxyURL
 * for --proxy; a tool's own options come back as NotMine for the tool to read.
 */
#include "common/zelToolOptions.h"

#include <charconv>

#include "zel/base/zelStrings.h"

namespace zel::tools {

namespace {

// from_chars takes only digits here: a sign, a space, trailing text or a value beyond 64 bits
// fails, as does anything above aMax; for instance "65536" with aMax 65535 is refused and aValue
// is left untouched.
bool ParseUnsigned(const std::string& aText, std::uint64_t aMax, std::uint64_t& aValue) {
  if (aText.empty()) return false;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), v);
  if (ec != std::errc() || end != aText.data() + aText.size() || v > aMax) return false;
  aValue = v;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Credentials in a URL may be percent-encoded (RFC 3986 3.2.1).
std::string PercentDecode(const std::string& aText) {
  std::string out;
  out.reserve(aText.size());
  for (std::size_t i = 0; i < aText.size(); ++i) {
    // A '%' needs two more characters and both must be hex digits, or it is copied as is: "p%40ss"
    // gives "p@ss", while "50%" and "%zz" stay unchanged.
    if (aText[i] == '%' && i + 2 < aText.size()) {
      const int hi = HexValue(aText[i + 1]), lo = HexValue(aText[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(aText[i]);
  }
  return out;
}

}  // namespace

bool HasLineBreak(const std::string& aText) { return aText.find_first_of("\r\n") != std::string::npos; }

bool TArgReader::Next() {
  if (FNext >= FArgs.size()) return false;
  FArg = FArgs[FNext++];
  FInline = false;
  FInlineValue.clear();
  FIsOption = false;
  // After "--" each word is positional, even one starting with '-' or a second "--".
  if (FAfterDashes) return true;
  if (FArg == "--") {
    FAfterDashes = true;
    return Next();
  }
  // A lone "-" is positional.
  FIsOption = FArg.size() > 1 && FArg[0] == '-';
  // Only long options are split at '=': "--origin=x" becomes option "--origin" with value "x",
  // while "-H=x" stays one option name.
  if (FArg.rfind("--", 0) == 0) {
    const std::size_t eq = FArg.find('=');
    if (eq != std::string::npos) {
      FInlineValue = FArg.substr(eq + 1);
      FArg.resize(eq);
      FInline = true;
    }
  }
  return true;
}

bool TArgReader::Value(std::string& aOut) {
  if (FInline) {
    aOut = FInlineValue;
    return true;
  }
  if (FNext >= FArgs.size()) {
    FError = "option " + FArg + " needs a value";
    return false;
  }
  // The next word is taken whatever it looks like, so "-H --origin" reads "--origin" as the
  // header.
  aOut = FArgs[FNext++];
  return true;
}

bool TArgReader::NonEmptyValue(std::string& aOut) {
  if (!Value(aOut)) return false;
  if (aOut.empty()) {
    FError = "option " + FArg + " needs a value";
    return false;
  }
  return true;
}

bool TArgReader::Number(std::uint64_t aMax, std::uint64_t& aOut) {
  std::string text;
  if (!Value(text)) return false;
  if (!ParseUnsigned(text, aMax, aOut)) {
    FError = "option " + FArg + ": bad number '" + text + "'";
    return false;
  }
  return true;
}

bool TArgReader::Flag() {
  if (!FInline) return true;
  FError = "option " + FArg + " takes no value";
  return false;
}

std::string ParseProxyURL(const std::string& aURL, TProxySetting& aProxy) {
  const std::size_t sep = aURL.find("://");
  if (sep == std::string::npos) return "proxy URL needs a scheme (http://, socks4://, socks4a://, socks5://)";
  const std::string scheme = LowerCase(aURL.substr(0, sep));
  if (scheme != "http" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5")
    return "unsupported proxy scheme '" + scheme + "'";
  std::string rest = aURL.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  TProxySetting p;
  p.Enabled = true;
  p.Scheme = scheme;
  // The last '@' ends the credentials and the user name ends at the first ':', so "u:p@x@host"
  // gives user "u" and password "p@x".
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const std::size_t colon = user.find(':');
    p.Username = PercentDecode(user.substr(0, colon));
    if (colon != std::string::npos) p.Password = PercentDecode(user.substr(colon + 1));
  }
  std::string port;
  // A bracketed host keeps its colons: "[::1]:1080" gives host "::1" and port "1080"; anything
  // after ']' must start with ':'.
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) return "bad proxy address '" + rest + "'";
    p.Host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return "bad proxy address '" + rest + "'";
      port = rest.substr(close + 2);
    }
  } else {
    // Without brackets the last ':' splits host from port; with no ':' the whole rest is the host
    // and the port falls back to the default.
    const std::size_t colon = rest.rfind(':');
    p.Host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (p.Host.empty() || p.Host.find('/') != std::string::npos) return "bad proxy host in '" + aURL + "'";
  std::uint64_t n = 0;
  if (port.empty()) {
    // The port used when none is written: 8080 for http, 1080 for the SOCKS schemes.
    n = scheme == "http" ? 8080 : 1080;
  } else if (!ParseUnsigned(port, 65535, n) || n == 0) {
    return "bad proxy port '" + port + "'";
  }
  p.Port = static_cast<std::uint16_t>(n);
  if (HasLineBreak(p.Username) || HasLineBreak(p.Password)) return "proxy credentials hold a line break";
  // aProxy is written only after every check passes, so a refused URL leaves the earlier setting
  // in place.
  aProxy = p;
  return {};
}

TOptionMatch ReadConnectionOption(TArgReader& aReader, TConnectionOptions& aOptions, std::string& aError) {
  const std::string& arg = aReader.Arg();
  // An empty text means the reader already holds the reason, so failed({}) copies Error().
  auto failed = [&](std::string aText) {
    aError = aText.empty() ? aReader.Error() : std::move(aText);
    return TOptionMatch::Failed;
  };
  if (!aReader.IsOption()) return TOptionMatch::NotMine;
  if (arg == "-H" || arg == "--header") {
    std::string h;
    if (!aReader.Value(h)) return failed({});
    const std::size_t colon = h.find(':');
    // The name before the colon must not be empty; the value may be, as in "X-Empty:".
    if (colon == std::string::npos || colon == 0) return failed("header '" + h + "' is not 'Name: value'");
    if (HasLineBreak(h)) return failed("header holds a line break");
    aOptions.Headers.push_back(h);
  } else if (arg == "--origin") {
    if (!aReader.NonEmptyValue(aOptions.Origin)) return failed({});
    if (HasLineBreak(aOptions.Origin)) return failed("origin holds a line break");
  } else if (arg == "--proxy") {
    std::string url;
    if (!aReader.Value(url)) return failed({});
    if (std::string e = ParseProxyURL(url, aOptions.Proxy); !e.empty()) return failed(e);
  } else if (arg == "--cacert") {
    if (!aReader.NonEmptyValue(aOptions.CACert)) return failed({});
  } else if (arg == "-k" || arg == "--insecure") {
    if (!aReader.Flag()) return failed({});
    aOptions.Insecure = true;
  } else if (arg == "--compress") {
    if (!aReader.Flag()) return failed({});
    aOptions.Compress = true;
  } else if (arg == "--ping") {
    std::uint64_t n = 0;
    // The limits keep the int casts in range: --ping takes at most 86400 and --connect-timeout at
    // most 3600 seconds, which becomes 3,600,000 ms.
    if (!aReader.Number(86400, n)) return failed({});
    aOptions.PingSeconds = static_cast<int>(n);
  } else if (arg == "--max-size") {
    // Any 64-bit value is accepted; 0 leaves the library's default in place.
    if (!aReader.Number(UINT64_MAX, aOptions.MaxSize)) return failed({});
  } else if (arg == "--connect-timeout") {
    std::uint64_t n = 0;
    if (!aReader.Number(3600, n)) return failed({});
    aOptions.ConnectTimeoutMs = static_cast<int>(n * 1000);
  } else if (arg == "-v" || arg == "--verbose") {
    if (!aReader.Flag()) return failed({});
    aOptions.Verbose = true;
  } else if (arg == "-4" || arg == "--ipv4") {
    if (!aReader.Flag()) return failed({});
    aOptions.Family = TAddressFamily::IPv4;
  } else if (arg == "-6" || arg == "--ipv6") {
    if (!aReader.Flag()) return failed({});
    aOptions.Family = TAddressFamily::IPv6;
  } else {
    return TOptionMatch::NotMine;
  }
  return TOptionMatch::Taken;
}

std::string CheckWebSocketURL(const std::string& aURL) {
  const std::size_t sep = aURL.find("://");
  const std::string scheme = sep == std::string::npos ? std::string() : LowerCase(aURL.substr(0, sep));
  if (scheme != "ws" && scheme != "wss") return "URL must start with ws:// or wss://";
  if (sep + 3 >= aURL.size() || aURL[sep + 3] == '/' || aURL[sep + 3] == ':')
    return "URL has no host: " + aURL;
  return {};
}

// The default shown for --connect-timeout matches ConnectTimeoutMs in TConnectionOptions.
std::string ConnectionUsage() {
  return "  -H, --header 'Name: value'  add a request header, replacing the library's own (repeatable)\n"
         "  --origin ORIGIN             send an Origin header\n"
         "  --proxy URL                 http://, socks4://, socks4a://, socks5:// [user:password@]host:port\n"
         "  --cacert FILE               trust the CA certificates in FILE (PEM)\n"
         "  -k, --insecure              do not verify the server's certificate\n"
         "  --compress                  offer permessage-deflate\n"
         "  --ping SECONDS              send a ping every SECONDS\n"
         "  --max-size BYTES            largest message accepted (close 1009 above it)\n"
         "  --connect-timeout SECONDS   give up connecting after SECONDS (default 10)\n"
         "  -4, --ipv4 / -6, --ipv6     resolve the host to IPv4 / IPv6 addresses only\n"
         "                              (default: both, in the resolver's order)\n"
         "  -v, --verbose               handshake and frame summaries on standard error\n";
}

}  // namespace zel::tools
