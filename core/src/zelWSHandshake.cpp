#include "zel/core/zelWSHandshake.h"

#include "zel/base/zelEncoding.h"
#include "zel/base/zelHTTPHead.h"
#include "zel/base/zelHash.h"
#include "zel/base/zelStrings.h"

namespace zel {

namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void RefuseLineBreak(std::string_view aValue, const char* aWhat) {
  if (HasLineBreak(aValue))
    throw EzelWSException(TzelWSError::hsHeaderInjection,
                          std::string(WSErrorText(TzelWSError::hsHeaderInjection)) + " " + aWhat);
}

}  // namespace

std::string NormalizeParameters(std::string_view aParameters) {
  if (!aParameters.empty() && aParameters.front() == '/') return std::string(aParameters);
  return "/" + std::string(aParameters);
}

std::string GenerateKey(IzelRandomSource& aRandom) {
  std::uint8_t nonce[16];
  aRandom.Fill(nonce, sizeof nonce);
  return EncodeBase64(TzelByteSpan(nonce, sizeof nonce));
}

std::string GetAcceptKey(std::string_view aKey) {
  std::string text(aKey);
  text += kWebSocketGUID;
  return EncodeBase64(TzelByteSpan(GetSHA1(std::string_view(text))));
}

std::vector<std::string> BuildRequestLines(const TzelWSHandshakeSettings& aSettings, std::string_view aKey) {
  // Every value that ends up in a header is checked here, with its name in
  // the error, before a single line is built.
  RefuseLineBreak(aSettings.Host, "Host");
  RefuseLineBreak(aSettings.Parameters, "Parameters");
  RefuseLineBreak(aSettings.Origin, "Origin");
  RefuseLineBreak(aSettings.Protocol, "Sec-WebSocket-Protocol");
  RefuseLineBreak(aKey, "Sec-WebSocket-Key");
  const auto& auth = aSettings.Authentication;
  if (auth.Enabled && auth.TokenEnabled) {
    RefuseLineBreak(auth.AuthName, "Authorization");
    RefuseLineBreak(auth.AuthToken, "Authorization");
  }
  for (const auto& line : aSettings.ExtensionLines) RefuseLineBreak(line, "Sec-WebSocket-Extensions");
  for (const auto& line : aSettings.ExtraLines) RefuseLineBreak(line, "a custom header line");

  std::vector<std::string> lines;
  lines.reserve(10 + aSettings.ExtensionLines.size() + aSettings.ExtraLines.size());
  lines.push_back("GET " + NormalizeParameters(aSettings.Parameters) + " HTTP/1.1");

  // An IPv6 literal needs brackets before a port can follow (RFC 7230 5.4,
  // RFC 3986 3.2.2).
  std::string host = aSettings.Host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  if (aSettings.Port == 80 || aSettings.Port == 443)
    lines.push_back("Host: " + host);
  else
    lines.push_back("Host: " + host + ":" + std::to_string(aSettings.Port));

  lines.emplace_back("Upgrade: websocket");
  lines.emplace_back("Connection: Upgrade");
  lines.push_back("Sec-WebSocket-Key: " + std::string(aKey));
  lines.push_back("Origin: " + (aSettings.Origin.empty() ? aSettings.Host : aSettings.Origin));
  if (!aSettings.Protocol.empty()) lines.push_back("Sec-WebSocket-Protocol: " + aSettings.Protocol);
  if (auth.Enabled) {
    if (auth.BasicEnabled)
      lines.push_back("Authorization: Basic " + EncodeBase64(auth.User + ":" + auth.Password, false));
    if (auth.TokenEnabled) lines.push_back("Authorization: " + auth.AuthName + " " + auth.AuthToken);
  }
  for (const auto& line : aSettings.ExtensionLines) lines.push_back(line);
  for (const auto& line : aSettings.ExtraLines) lines.push_back(line);
  lines.emplace_back("Sec-WebSocket-Version: 13");
  return lines;
}

std::string SerializeRequest(const std::vector<std::string>& aLines) {
  std::size_t size = 2;
  for (std::size_t i = 0; i < aLines.size(); ++i) {
    // Lines may have been edited by the application: check them again, so
    // no edit can add a header or end the request early.
    if (HasLineBreak(aLines[i])) RefuseLineBreak(aLines[i], ("line " + std::to_string(i + 1)).c_str());
    size += aLines[i].size() + 2;
  }
  std::string out;
  out.reserve(size);
  for (const auto& line : aLines) {
    out += line;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// ---- Reply

void TzelWSHandShakeClient::Reset() {
  FReader.Reset();
  FAccept.clear();
  FProtocols.clear();
  FExtensions.clear();
}

std::size_t TzelWSHandShakeClient::Feed(const std::uint8_t* aData, std::size_t aSize) {
  const std::size_t used = FReader.Feed(aData, aSize);
  if (FReader.Error() != TzelHTTPHeadError::None) throw EzelWSException(TzelWSError::hsHeaderTooLarge);
  return used;
}

std::string TzelWSHandShakeClient::Check(std::string_view aKey, std::string_view aRequestedProtocol,
                                         const std::function<void(const std::string&)>& aDecodeExtensions) {
  FAccept.clear();
  FProtocols.clear();
  FExtensions.clear();
  // Only 101 switches protocols (RFC 6455 4.1); a redirect, an
  // authentication challenge, any other status or no status line at all
  // fails the handshake.
  const TzelHTTPHead& head = FReader.Head();
  if (!head.StatusValid || head.StatusCode != 101)
    throw EzelWSException(
        TzelWSError::hsSwitchingProtocols,
        std::string(WSErrorText(TzelWSError::hsSwitchingProtocols)) + " [" + head.StatusLine + "]");
  // Each header line is matched against the headers of interest; others
  // are ignored. The value is what follows the colon, without the optional
  // whitespace around it (RFC 9110 5.5), and a repeated header's last value
  // wins.
  const std::vector<std::string>& lines = FReader.Lines();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view name, value;
    if (!ParseHTTPHeaderLine(lines[i], name, value)) continue;
    if (SameTextNoCase(name, "Upgrade")) {
      if (!SameTextNoCase(value, "websocket") && !EndsNoCase(value, " websocket") &&
          !EndsNoCase(value, ",websocket"))
        throw EzelWSException(TzelWSError::hsUpgrade);
    } else if (SameTextNoCase(name, "Connection")) {
      if (!ContainsNoCase(value, "Upgrade")) throw EzelWSException(TzelWSError::hsUpgrade);
    } else if (SameTextNoCase(name, "Sec-WebSocket-Accept")) {
      FAccept = value;
    } else if (SameTextNoCase(name, "Sec-WebSocket-Protocol")) {
      FProtocols = value;
    } else if (SameTextNoCase(name, "Sec-WebSocket-Extensions")) {
      FExtensions = value;
    }
  }

  if (FAccept != GetAcceptKey(aKey)) throw EzelWSException(TzelWSError::hsInvalidAcceptKey);

  // The server's subprotocol must be one of the requested names, compared
  // without regard to case; the names are split at commas and kept as they
  // are (a space after a comma stays part of the next name). A server that
  // names none while some were requested fails as well.
  if (!aRequestedProtocol.empty() || !FProtocols.empty()) {
    bool found = false;
    std::string_view rest = aRequestedProtocol;
    while (!rest.empty() && !found) {
      const std::size_t comma = rest.find(',');
      found = SameTextNoCase(rest.substr(0, comma), FProtocols);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    if (!found) {
      std::string text = WSErrorText(TzelWSError::hsProtocolNotSupported);
      text.replace(text.find("%s"), 2, FProtocols);
      throw EzelWSException(TzelWSError::hsProtocolNotSupported, text);
    }
  }
  if (aDecodeExtensions) aDecodeExtensions(FExtensions);
  return FProtocols;
}

}  // namespace zel
