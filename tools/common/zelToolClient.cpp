/*
 * Holds the output helpers and the client setup that the tools share. Every write to standard
 * output or standard error takes one mutex and is flushed at once, so lines written from a read
 * thread and from the main thread never interleave. ApplyConnectionOptions copies parsed options
 * onto a client that is not yet active and installs a handshake hook. That hook runs MergeHeaders
 * on the request lines the library builds, then checks that compression was really offered.
 */
#include "common/zelToolClient.h"

#include <cstdio>
#include <mutex>

#include "zel/base/zelHTTPHead.h"
#include "zel/base/zelStrings.h"

namespace zel::tools {

namespace {

std::mutex GOutLock;  // guards GToolName and both output streams
// Prefixes every error line until SetToolName replaces it.
std::string GToolName = "zel";

// Empty for a line that does not parse as a header, such as the request line.
std::string_view HeaderName(std::string_view aLine) {
  std::string_view name, value;
  return ParseHTTPHeaderLine(aLine, name, value) ? name : std::string_view();
}

}  // namespace

void SetToolName(std::string aName) {
  std::lock_guard<std::mutex> g(GOutLock);
  GToolName = std::move(aName);
}

void ErrorLine(const std::string& aText) {
  std::lock_guard<std::mutex> g(GOutLock);
  std::fprintf(stderr, "%s: %s\n", GToolName.c_str(), aText.c_str());
  std::fflush(stderr);
}

void VerboseLine(bool aEnabled, const std::string& aText) {
  if (!aEnabled) return;
  std::lock_guard<std::mutex> g(GOutLock);
  std::fprintf(stderr, "%s\n", aText.c_str());
  std::fflush(stderr);
}

void OutputLine(std::string_view aText) {
  std::lock_guard<std::mutex> g(GOutLock);
  if (!aText.empty()) std::fwrite(aText.data(), 1, aText.size(), stdout);  // an empty view may be null
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Unlike OutputLine, adds no newline, so message bodies reach standard output byte for byte.
void OutputBytes(const void* aData, std::size_t aSize) {
  std::lock_guard<std::mutex> g(GOutLock);
  if (aSize > 0) std::fwrite(aData, 1, aSize, stdout);
  std::fflush(stdout);
}

void MergeHeaders(const TConnectionOptions& aOptions, std::vector<std::string>& aLines) {
  // Walks backwards from the last line so that erasing one does not shift the lines still to be
  // checked; every line with the name is removed, not just the first.
  auto drop = [&aLines](std::string_view aName) {
    // The request line (first) is never a header.
    for (std::size_t i = aLines.size(); i-- > 1;)
      if (SameTextNoCase(HeaderName(aLines[i]), aName))
        aLines.erase(aLines.begin() + static_cast<std::ptrdiff_t>(i));
  };
  // With no --origin, any Origin line in the request is removed, so that header is sent only when
  // given.
  if (aOptions.Origin.empty()) drop("Origin");
  for (const std::string& h : aOptions.Headers) drop(HeaderName(h));
  // The given headers go before the version line, which stays last.
  std::size_t at = aLines.size();
  // Example: with the lines GET, Host, Upgrade and Sec-WebSocket-Version plus one -H header, at
  // becomes 3, so the header lands before the version line, which stays last.
  if (at > 1 && SameTextNoCase(HeaderName(aLines.back()), "Sec-WebSocket-Version")) --at;
  aLines.insert(aLines.begin() + static_cast<std::ptrdiff_t>(at), aOptions.Headers.begin(),
                aOptions.Headers.end());
}

void ApplyConnectionOptions(const TConnectionOptions& aOptions, TzelWebSocketClient& aClient) {
  aClient.SetNotifyEvents(neNoSync);
  aClient.SetURL(aOptions.URL);
  aClient.Options.CleanDisconnect = true;  // a session this side ends sends a close frame
  aClient.Options.ValidateUTF8 = true;     // RFC 6455 8.1: invalid text fails the connection
  aClient.Options.Origin = aOptions.Origin;
  if (aOptions.MaxSize > 0) aClient.Options.MaxMessageSize = aOptions.MaxSize;
  aClient.UseNagle = false;
  aClient.ConnectTimeout = aOptions.ConnectTimeoutMs;
  aClient.IPVersion = aOptions.Family == TAddressFamily::IPv4   ? Id_IPv4
                      : aOptions.Family == TAddressFamily::IPv6 ? Id_IPv6
                                                                : Id_IPvAny;
  if (aClient.TLS) {
    aClient.TLSOptions.RootCertFile = aOptions.CACert;
    aClient.TLSOptions.VerifyCertificate = !aOptions.Insecure;
  }
  if (aOptions.Proxy.Enabled) {
    TzelProxy_Options& p = aClient.Proxy;
    p.Enabled = true;
    p.Host = aOptions.Proxy.Host;
    p.Port = aOptions.Proxy.Port;
    p.Username = aOptions.Proxy.Username;
    p.Password = aOptions.Proxy.Password;
    const std::string& s = aOptions.Proxy.Scheme;
    // Any scheme other than the three SOCKS names selects an HTTP proxy; ParseProxyURL admits only
    // those three and "http".
    p.ProxyType = s == "socks4"    ? pxySocks4
                  : s == "socks4a" ? pxySocks4A
                  : s == "socks5"  ? pxySocks5
                                   : pxyHTTP;
  }
  if (aOptions.Compress) {
    aClient.Extensions.SetMode(appClient);
    aClient.Extensions.PerMessage_Deflate.Enabled = true;
  }
  // The hook keeps a reference to aOptions, so they must outlive every handshake of aClient.
  aClient.OnHandshake = [&aOptions](TzelWSConnection*, std::vector<std::string>& aLines) {
    MergeHeaders(aOptions, aLines);
    if (aOptions.Compress) {
      bool offered = false;
      for (const std::string& l : aLines) offered = offered || StartsNoCase(l, "Sec-WebSocket-Extensions:");
      // A library built without the negotiation does not offer it: say so
      // rather than run uncompressed.
      if (!offered) throw EzelException("compression not available");
    }
  };
}

}  // namespace zel::tools
