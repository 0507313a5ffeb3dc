#include "zelwsArgs.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "zel/base/zelStrings.h"

namespace zel::zelws {

namespace {

bool ParseUnsigned(const std::string& aText, std::uint64_t aMax, std::uint64_t& aValue) {
  if (aText.empty()) return false;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), v);
  if (ec != std::errc() || end != aText.data() + aText.size() || v > aMax) return false;
  aValue = v;
  return true;
}

bool HasLineBreak(const std::string& aText) { return aText.find_first_of("\r\n") != std::string::npos; }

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
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const std::size_t colon = user.find(':');
    p.Username = PercentDecode(user.substr(0, colon));
    if (colon != std::string::npos) p.Password = PercentDecode(user.substr(colon + 1));
  }
  std::string port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) return "bad proxy address '" + rest + "'";
    p.Host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return "bad proxy address '" + rest + "'";
      port = rest.substr(close + 2);
    }
  } else {
    const std::size_t colon = rest.rfind(':');
    p.Host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (p.Host.empty() || p.Host.find('/') != std::string::npos) return "bad proxy host in '" + aURL + "'";
  std::uint64_t n = 0;
  if (port.empty()) {
    n = scheme == "http" ? 8080 : 1080;
  } else if (!ParseUnsigned(port, 65535, n) || n == 0) {
    return "bad proxy port '" + port + "'";
  }
  p.Port = static_cast<std::uint16_t>(n);
  if (HasLineBreak(p.Username) || HasLineBreak(p.Password)) return "proxy credentials hold a line break";
  aProxy = p;
  return {};
}

TParseResult ParseArguments(const std::vector<std::string>& aArgs) {
  TParseResult r;
  TOptions& o = r.Options;
  auto fail = [&](std::string aText) {
    r.Error = std::move(aText);
    return r;
  };
  for (std::size_t i = 0; i < aArgs.size(); ++i) {
    std::string arg = aArgs[i];
    std::string value;
    bool inlineValue = false;
    // --name=value
    if (arg.rfind("--", 0) == 0) {
      const std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inlineValue = true;
      }
    }
    auto next = [&](std::string& aOut) {
      if (inlineValue) {
        aOut = value;
        return true;
      }
      if (i + 1 >= aArgs.size()) return false;
      aOut = aArgs[++i];
      return true;
    };
    auto number = [&](std::uint64_t aMax, std::uint64_t& aOut) -> std::string {
      std::string text;
      if (!next(text)) return "option " + arg + " needs a value";
      if (!ParseUnsigned(text, aMax, aOut)) return "option " + arg + ": bad number '" + text + "'";
      return {};
    };
    auto flag = [&] { return !inlineValue; };

    if (arg == "-h" || arg == "--help") {
      o.Help = true;
    } else if (arg == "-H" || arg == "--header") {
      std::string h;
      if (!next(h)) return fail("option " + arg + " needs a value");
      const std::size_t colon = h.find(':');
      if (colon == std::string::npos || colon == 0) return fail("header '" + h + "' is not 'Name: value'");
      if (HasLineBreak(h)) return fail("header holds a line break");
      o.Headers.push_back(h);
    } else if (arg == "--subprotocol") {
      if (!next(o.Subprotocol) || o.Subprotocol.empty()) return fail("option --subprotocol needs a value");
      if (HasLineBreak(o.Subprotocol)) return fail("subprotocol holds a line break");
    } else if (arg == "--origin") {
      if (!next(o.Origin)) return fail("option --origin needs a value");
      if (HasLineBreak(o.Origin)) return fail("origin holds a line break");
    } else if (arg == "--proxy") {
      std::string url;
      if (!next(url)) return fail("option --proxy needs a value");
      if (std::string e = ParseProxyURL(url, o.Proxy); !e.empty()) return fail(e);
    } else if (arg == "--cacert") {
      if (!next(o.CACert) || o.CACert.empty()) return fail("option --cacert needs a value");
    } else if ((arg == "-k" || arg == "--insecure") && flag()) {
      o.Insecure = true;
    } else if (arg == "--compress" && flag()) {
      o.Compress = true;
    } else if (arg == "--ping") {
      std::uint64_t n = 0;
      if (std::string e = number(86400, n); !e.empty()) return fail(e);
      o.PingSeconds = static_cast<int>(n);
    } else if (arg == "--binary" && flag()) {
      o.Binary = true;
    } else if (arg == "--raw" && flag()) {
      o.Raw = true;
    } else if (arg == "-n" || arg == "--count") {
      if (std::string e = number(std::numeric_limits<std::uint64_t>::max(), o.Count); !e.empty())
        return fail(e);
    } else if ((arg == "-q" || arg == "--quiet") && flag()) {
      o.Quiet = true;
    } else if (arg == "--max-size") {
      if (std::string e = number(std::numeric_limits<std::uint64_t>::max(), o.MaxSize); !e.empty())
        return fail(e);
    } else if ((arg == "-v" || arg == "--verbose") && flag()) {
      o.Verbose = true;
    } else if (arg == "--autobahn") {
      if (!next(o.AutobahnAgent) || o.AutobahnAgent.empty())
        return fail("option --autobahn needs an agent name");
    } else if (arg == "--") {
      for (++i; i < aArgs.size(); ++i) {
        if (!o.URL.empty()) return fail("more than one URL given");
        o.URL = aArgs[i];
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return fail("unknown option '" + aArgs[i] + "'");
    } else {
      if (!o.URL.empty()) return fail("more than one URL given");
      o.URL = arg;
    }
  }
  if (o.Help) return r;
  if (o.URL.empty()) return fail("no URL given (zelws --help)");
  const std::string scheme = LowerCase(o.URL.substr(0, o.URL.find("://")));
  if (o.URL.find("://") == std::string::npos || (scheme != "ws" && scheme != "wss"))
    return fail("URL must start with ws:// or wss://");
  return r;
}

std::string UsageText() {
  return "usage: zelws [options] URL\n"
         "Sends each line of standard input as a text message and prints each received\n"
         "text message as a line; EOF on standard input closes the session (code 1000).\n"
         "  -H, --header 'Name: value'  add a request header (repeatable)\n"
         "  --subprotocol NAME          ask for a subprotocol\n"
         "  --origin ORIGIN             Origin header\n"
         "  --proxy URL                 http://, socks4://, socks4a://, socks5:// [user:password@]host:port\n"
         "  --cacert FILE               trust the CA certificates in FILE (PEM)\n"
         "  -k, --insecure              do not verify the server's certificate\n"
         "  --compress                  offer permessage-deflate\n"
         "  --ping SECONDS              send a ping every SECONDS\n"
         "  --binary                    send lines as binary messages\n"
         "  --raw                       print received binary messages raw (default: as hex)\n"
         "  -n, --count N               close normally after N received messages\n"
         "  -q, --quiet                 print nothing received\n"
         "  --max-size BYTES            largest message accepted (close 1009 above it)\n"
         "  -v, --verbose               handshake and frame summaries on standard error\n"
         "  --autobahn AGENT            drive a fuzzing server at URL: run every case, echoing\n"
         "                              each message, then ask it to write its reports\n";
}

}  // namespace zel::zelws
