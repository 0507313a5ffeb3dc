// The client's authentication step, the load balancer and the one-shot GET.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "zel/base/zelEncoding.h"
#include "zel/base/zelJSON.h"
#include "zel/base/zelStrings.h"
#include "zel/core/zelWSHTTPGet.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {

namespace {

// A user name or password as one path segment (RFC 3986 3.3): pchar stays,
// everything else is percent-encoded, so "/", "?", spaces and line breaks
// can neither split the path nor leave the request line.
std::string PathSegment(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (unsigned char c : aText) {
    if (std::isalnum(c) ||
        std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      AppendHex(out, c);
    }
  }
  return out;
}

// "host" for a URL: an IPv6 literal goes in brackets.
std::string URLHost(const std::string& aHost) {
  return aHost.find(':') != std::string::npos ? "[" + aHost + "]" : aHost;
}

std::string TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A port as a decimal number in 1..65535.
bool ParsePort(std::string_view aText, int& aPort) {
  int value = 0;
  auto [end, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  if (aText.empty() || ec != std::errc() || end != aText.data() + aText.size() || value < 1 || value > 65535)
    return false;
  aPort = value;
  return true;
}

// Sits in front of the traffic log: sent bytes that hold an authentication
// path reach the log masked (zelMaskAuthPaths). The bytes on the wire are
// not touched; buffers without such a path pass through as they are.
class TzelAuthPathMask final : public TzelIdConnectionIntercept {
 public:
  void Send(const std::uint8_t* aData, std::size_t aLen) override {
    if (!Intercept) return;
    const std::string_view data(reinterpret_cast<const char*>(aData), aLen);
    if (!zelHasAuthPath(data)) {
      Intercept->Send(aData, aLen);
      return;
    }
    const std::string masked = zelMaskAuthPaths(data);
    Intercept->Send(reinterpret_cast<const std::uint8_t*>(masked.data()), masked.size());
  }
};

}  // namespace

TzelIdConnectionIntercept* TzelWSClient::WithAuthPathMask(TzelIdConnectionIntercept* aChain) {
  TzelIdConnectionIntercept* log = FIntercepts.LogFile();
  if (!aChain || !log) return aChain;
  if (!FAuthPathMask) FAuthPathMask = std::make_unique<TzelAuthPathMask>();
  FAuthPathMask->Intercept = log;
  if (aChain == log) return FAuthPathMask.get();
  // The throttle with the log behind it.
  if (aChain->Intercept == log) aChain->Intercept = FAuthPathMask.get();
  return aChain;
}

// --- the one-shot GET ---

std::string TzelWSClient::HTTPGet(const std::string& aURL) {
  TzelHTTPGetOptions options;
  if (Proxy.Enabled) options.Proxy = Proxy;
  options.TLSOptions = TLSOptions;
  options.TLSEvents = TLSEvents;
  options.IPVersion = IPVersion;
  options.ConnectTimeout = ConnectTimeout;
  options.ReadTimeout = 10000;
  return zelHTTPGet(aURL, options);
}

// --- authentication ---

bool TzelWSClient::Authenticate() {
  auto& auth = Authentication;
  if (auth.Token.Enabled) {
    IzelTokenSource* source = auth.Token.OAuth ? auth.Token.OAuth : auth.Token.JWT;
    // Without a source the upgrade request carries the token as it is.
    if (!source) return true;
    {
      std::lock_guard<std::mutex> g(FTokenLock);
      FTokenSource = source;
    }
    ClientTransition(1u << csPreparing, csAwaitingToken);
    source->BindTokenEvents(
        [this](const std::string& aType, const std::string& aToken, const std::string& aData) {
          OnAuthTokenReady(aType, aToken, aData);
        },
        [this](const std::string& aError, const std::string& aDescription, const std::string& aData) {
          OnAuthTokenFailed(aError, aDescription, aData);
        });
    source->Start();
    return false;
  }
  if (auth.Session.Enabled) {
    if (RequestSession()) Options.SetParameters("/zel/auth/session/" + auth.Session.FID);
    return true;
  }
  if (auth.URL.Enabled)
    Options.SetParameters("/zel/auth/url/" + PathSegment(auth.User) + "/" + PathSegment(auth.Password));
  return true;
}

std::string TzelWSClient::SessionURL() const {
  return std::string(TLS ? "https://" : "http://") + URLHost(Host) + ":" + std::to_string(Port) +
         "/zel/req/auth/session/" + PathSegment(Authentication.User) + "/" +
         PathSegment(Authentication.Password);
}

bool TzelWSClient::RequestSession() { return ParseSessionResponse(HTTPGet(SessionURL())); }

bool TzelWSClient::ParseSessionResponse(const std::string& aReply) {
  // Lines end at LF (a CR before it belongs to the line end); a last line
  // without a line end counts, an empty text after the last line end not.
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < aReply.size()) {
    std::size_t eol = aReply.find('\n', pos);
    std::size_t next = eol == std::string::npos ? aReply.size() : eol + 1;
    std::size_t end = eol == std::string::npos ? aReply.size() : eol;
    if (end > pos && aReply[end - 1] == '\r') --end;
    lines.emplace_back(aReply, pos, end - pos);
    pos = next;
  }
  if (lines.size() <= 2) return false;
  auto& session = Authentication.Session;
  session.FID = lines[0];
  session.FExtensions = lines[1];
  session.FProtocols = lines[2];
  return !session.FID.empty();
}

void TzelWSClient::OnAuthTokenReady(const std::string& aTokenType, const std::string& aToken,
                                    const std::string& aData) {
  (void)aData;
  if (Destroying()) return;
  if (aToken.empty()) {
    OnAuthTokenFailed("OAuth Error", "Token is empty", "");
    return;
  }
  Authentication.Token.AuthName = aTokenType;
  Authentication.Token.AuthToken = aToken;
  // Only an activation that is still waiting connects: a deactivation in
  // the meantime, or a second token, does not.
  if (!ClientTransition(1u << csAwaitingToken, csConnecting)) return;
  TzelIdTCPClient* tcp = FSessions.TCP();
  if (!tcp || tcp->Connected()) {
    ClientTransition(1u << csConnecting, csIdle);
    return;
  }
  try {
    // OnTCPConnected runs inside, on this thread.
    tcp->Connect();
    ClientTransition(1u << csConnecting, csIdle);  // OnTCPConnected did not take it on
  } catch (...) {
    ClientTransition(1u << csConnecting, csIdle);
    const std::exception_ptr error = std::current_exception();
    ReportException(Connection(), ExceptionText(error), error);
    if (FKeepAlive.WatchDogEnabled) StartWatchDog();
  }
}

void TzelWSClient::OnAuthTokenFailed(const std::string& aError, const std::string& aErrorDescription,
                                     const std::string& aData) {
  (void)aData;
  if (Destroying()) return;
  ClientTransition(1u << csAwaitingToken, csIdle);
  ReportException(nullptr, TrimBlanks(aError + " " + aErrorDescription), nullptr);
}

void TzelWSClient::StopTokenSource(bool aStopOAuth) noexcept {
  ClientTransition(1u << csAwaitingToken, csIdle);
  IzelTokenSource* bound;
  {
    std::lock_guard<std::mutex> g(FTokenLock);
    bound = std::exchange(FTokenSource, nullptr);
  }
  try {
    if (bound) bound->BindTokenEvents({}, {});
    if (aStopOAuth && Authentication.Enabled && Authentication.Token.Enabled && Authentication.Token.OAuth)
      Authentication.Token.OAuth->Stop();
  } catch (...) {
    // A source that fails to stop leaves nothing to undo here.
  }
}

// --- load balancer ---

bool TzelWSClient::GetLoadBalancerBinding() {
  bool bound = false;
  try {
    const std::string url = std::string(TLS ? "https" : "http") + "://" + URLHost(LoadBalancer.Host) + ":" +
                            std::to_string(LoadBalancer.Port) + "/zel@lb@client@get@binding";
    const std::string body = HTTPGet(url);
    if (!body.empty()) {
      TzelJSON doc;
      doc.Read(body);
      const IzelObjectJSON host = doc.GetNode("host");
      const IzelObjectJSON port = doc.GetNode("port");
      const IzelObjectJSON ssl = doc.GetNode("ssl");
      if (!host || !port || !ssl)
        throw EzelException("Load Balancer Error: the binding lacks its host, port or ssl member.");
      const std::string hostText = host->GetValueText();
      int portValue = 0;
      if (!ParsePort(port->GetValueText(), portValue))
        throw EzelException("Load Balancer Error: the binding's port is not a port number.");
      const std::string sslText = ssl->GetValueText();
      if (!SameTextNoCase(sslText, "true") && !SameTextNoCase(sslText, "false"))
        throw EzelException("Load Balancer Error: the binding's ssl is not true or false.");
      if (hostText.empty() || host->GetJSONType() != zelJSONString)
        throw EzelException("Load Balancer Error: the binding's host is not a host name.");
      Host = hostText;
      Port = portValue;
      TLS = SameTextNoCase(sslText, "true");
      bound = true;
    }
  } catch (const std::exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(*this, e.what());
    bound = false;
  }
  if (bound || LoadBalancer.Servers.empty()) return bound;

  // Fall back to the fixed list: random picks, the same entry may come
  // again.
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, LoadBalancer.Servers.size() - 1);
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::string& entry = LoadBalancer.Servers[pick(random)];
    std::vector<std::string_view> fields;
    std::string_view rest = entry;
    for (;;) {
      const std::size_t colon = rest.find(':');
      fields.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (fields.size() != 3) continue;
    std::string host;
    for (char c : fields[1])
      if (c != '/') host += c;
    int port = 0;
    if (!ParsePort(fields[2], port))
      throw EzelException("Load Balancer Error: the port of server entry \"" + entry +
                          "\" is not a port number.");
    Host = host;
    Port = port;
    TLS = SameTextNoCase(fields[0], "wss");
    return true;
  }
  return false;
}

}  // namespace zel
