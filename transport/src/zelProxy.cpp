// Proxy handshake codecs and the driver that runs them on a socket.
#include "zel/transport/zelProxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "zel/base/zelEncoding.h"
#include "zel/base/zelHTTPHead.h"
#include "zel/base/zelStrings.h"
#include "zel/transport/zelSocketIO.h"

namespace zel {

namespace {

// Strips one enclosing pair of brackets, so "[::1]" gives "::1"; a lone "[" or an unbracketed host
// is returned as is.
std::string Unbracket(const std::string& aHost) {
  if (aHost.size() >= 2 && aHost.front() == '[' && aHost.back() == ']')
    return aHost.substr(1, aHost.size() - 2);
  return aHost;
}

std::string Hex2(std::uint8_t v) {
  std::string out = "0x";
  AppendHex(out, v);
  return out;
}

// A line of a reply for an error text: printable ASCII only, at most 80 bytes.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 80)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

// Network byte order: port 443 becomes 0x01 0xBB.
void PutPort(TBytes& aOut, std::uint16_t aPort) {
  aOut.push_back(static_cast<std::uint8_t>(aPort >> 8));
  aOut.push_back(static_cast<std::uint8_t>(aPort & 0xFF));
}

}  // namespace

const char* zelProxyTypeName(TzelProxyType aType) {
  switch (aType) {
    case pxyHTTP:
      return "HTTP";
    case pxySocks4:
      return "SOCKS4";
    case pxySocks4A:
      return "SOCKS4A";
    case pxySocks5:
      return "SOCKS5";
  }
  return "unknown";
}

void zelCheckProxyTargetHost(const std::string& aHost) {
  if (aHost.empty()) throw EzelProxyError("Proxy target host is empty");
  // The 255-byte cap keeps the name within the single length byte of a SOCKS5 domain address.
  if (aHost.size() > 255) throw EzelProxyError("Proxy target host is longer than 255 bytes");
  for (unsigned char c : aHost)
    if (c <= 0x20 || c == 0x7F || c == '/')
      throw EzelProxyError("Proxy target host contains an invalid character: " + Printable(aHost));
}

bool zelIsIPv4Literal(const std::string& aHost) {
  in_addr a{};
  return ::inet_pton(AF_INET, aHost.c_str(), &a) == 1;
}

bool zelIsIPv6Literal(const std::string& aHost) {
  in6_addr a{};
  // Accepts the address with or without brackets.
  return ::inet_pton(AF_INET6, Unbracket(aHost).c_str(), &a) == 1;
}

// ---------------------------------------------------------------------------
// HTTP CONNECT

std::string zelBuildHTTPConnectRequest(const std::string& aHost, std::uint16_t aPort, bool aWithAuth,
                                       const std::string& aUsername, const std::string& aPassword) {
  zelCheckProxyTargetHost(aHost);
  // The authority form of the request target (RFC 9110 7.2) puts an IPv6
  // literal in brackets; "::1:443" would be ambiguous.
  std::string host = zelIsIPv6Literal(aHost) ? "[" + Unbracket(aHost) + "]" : aHost;
  std::string req = "CONNECT " + host + ":" + std::to_string(aPort) + " HTTP/1.0\r\n";
  // Basic credentials are the base64 of "user:password".
  if (aWithAuth) req += "Proxy-Authorization: Basic " + EncodeBase64(aUsername + ":" + aPassword) + "\r\n";
  req += "\r\n";
  return req;
}

// Takes only the bytes that belong to the reply and returns their count, so bytes sent after the
// reply stay with the caller. Header bytes go one at a time into FLine; body bytes are only
// counted off.
std::size_t TzelHTTPConnectReplyParser::Feed(const std::uint8_t* aData, std::size_t aLen) {
  std::size_t used = 0;
  while (used < aLen && FState != sDone) {
    if (FState == sBody) {
      // FBodyLeft is 64-bit, so the smaller value is taken in 64 bits before narrowing; the result
      // never exceeds what is in the buffer.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(FBodyLeft, aLen - used));
      used += n;
      FBodyLeft -= n;
      if (FBodyLeft == 0) FState = sDone;
      continue;
    }
    char c = static_cast<char>(aData[used++]);
    // Counts every header byte, including CR and LF, across all calls.
    if (++FHeaderBytes > kMaxHeaderBytes)
      throw EzelProxyError("Proxy reply header is longer than 65536 bytes");
    if (c != '\n') {
      if (FLine.size() >= kMaxLine) throw EzelProxyError("Proxy reply line is longer than 8192 bytes");
      FLine += c;
      continue;
    }
    // One trailing CR is removed, so a bare LF also ends a line.
    if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
    std::string line;
    // FLine is emptied before Line runs, so the next line starts clean.
    line.swap(FLine);
    Line(line);
  }
  return used;
}

void TzelHTTPConnectReplyParser::Line(const std::string& aLine) {
  if (FState == sStatus) {
    // A proxy that does not speak HTTP must not be taken for one that opened
    // the tunnel.
    TzelHTTPStatus status;
    if (!ParseHTTPStatusLine(aLine, status))
      throw EzelProxyError("Invalid HTTP proxy reply: \"" + Printable(aLine) + "\"");
    FReply.StatusLine = aLine;
    FReply.StatusCode = status.Code;
    // HTTP/1.0 closes after the reply unless it says keep-alive (RFC 9112 9.3).
    FReply.CloseConnection = status.MinorVersion == 0;
    FState = sHeaders;
    return;
  }
  if (aLine.empty()) {
    // A reply without a positive length ends at the blank line.
    FState = FReply.ContentLength > 0 ? sBody : sDone;
    FBodyLeft = FReply.ContentLength;
    return;
  }
  std::string_view name, value;
  if (!ParseHTTPHeaderLine(aLine, name, value)) return;  // tolerate a malformed header line
  if (SameTextNoCase(name, "Content-Length")) {
    std::uint64_t v = 0;
    // At most 18 digits keeps the value below 10^18, so the accumulation below cannot overflow 64
    // bits.
    if (value.empty() || value.size() > 18 ||
        !std::all_of(value.begin(), value.end(), [](char d) { return d >= '0' && d <= '9'; }))
      throw EzelProxyError("Invalid Content-Length in HTTP proxy reply: \"" + Printable(value) + "\"");
    for (char d : value) v = v * 10 + static_cast<std::uint64_t>(d - '0');
    FReply.ContentLength = v;
  } else if (SameTextNoCase(name, "Proxy-Connection") || SameTextNoCase(name, "Connection")) {
    // Any other value keeps the default taken from the status line.
    if (SameTextNoCase(value, "close"))
      FReply.CloseConnection = true;
    else if (SameTextNoCase(value, "keep-alive"))
      FReply.CloseConnection = false;
  }
}

// ---------------------------------------------------------------------------
// SOCKS 4 / 4A

namespace {
void PutUserId(TBytes& aOut, const std::string& aUserId) {
  // The id is NUL-terminated on the wire, so an embedded NUL would cut it short.
  if (aUserId.find('\0') != std::string::npos) throw EzelProxyError("SOCKS4 user id contains a NUL byte");
  if (aUserId.size() > 255) throw EzelProxyError("SOCKS4 user id is longer than 255 bytes");
  aOut.insert(aOut.end(), aUserId.begin(), aUserId.end());
  aOut.push_back(0);
}
}  // namespace

TBytes zelBuildSocks4Request(const std::array<std::uint8_t, 4>& aIPv4, std::uint16_t aPort,
                             const std::string& aUserId) {
  // Version 4, command 1 (connect), then port, address and user id.
  TBytes out{4, 1};
  PutPort(out, aPort);
  out.insert(out.end(), aIPv4.begin(), aIPv4.end());
  PutUserId(out, aUserId);
  return out;
}

TBytes zelBuildSocks4ARequest(const std::string& aHost, std::uint16_t aPort, const std::string& aUserId) {
  zelCheckProxyTargetHost(aHost);
  TBytes out{4, 1};
  PutPort(out, aPort);
  // 0.0.0.x with x != 0 tells the server a host name follows.
  out.insert(out.end(), {0, 0, 0, 1});
  PutUserId(out, aUserId);
  // The host name follows the user id, and each is NUL-terminated.
  out.insert(out.end(), aHost.begin(), aHost.end());
  out.push_back(0);
  return out;
}

std::string zelSocks4ReplyText(std::uint8_t aCode) {
  switch (aCode) {
    case 90:
      return "request granted";
    case 91:
      return "request rejected or failed";
    case 92:
      return "request rejected: the proxy cannot reach the client's identd";
    case 93:
      return "request rejected: identd reports a different user id";
    default:
      return "unknown reply code " + std::to_string(aCode);
  }
}

std::size_t TzelSocks4ReplyParser::Feed(const std::uint8_t* aData, std::size_t aLen) {
  // The buffer takes only what is still missing of the fixed reply; extra bytes are not used and
  // stay on the socket.
  std::size_t n = std::min(aLen, FBuf.size() - FCount);
  std::memcpy(FBuf.data() + FCount, aData, n);
  std::size_t before = FCount;
  FCount += n;
  // The version byte is checked once, in the call that brings the first byte.
  if (before == 0 && FCount > 0 && FBuf[0] != 0)
    throw EzelProxyError("Invalid SOCKS4 reply: version " + Hex2(FBuf[0]) + " (expected 0x00)");
  // Only code 90 in the second byte means the tunnel is open.
  if (FCount == 8 && FBuf[1] != 90)
    throw EzelProxyError("SOCKS4 proxy refused the connection: " + zelSocks4ReplyText(FBuf[1]));
  return n;
}

// ---------------------------------------------------------------------------
// SOCKS 5

TBytes zelBuildSocks5Greeting(bool aOfferUserPass) {
  if (aOfferUserPass) return {5, 2, kzelSocks5NoAuth, kzelSocks5UserPass};
  return {5, 1, kzelSocks5NoAuth};
}

TBytes zelBuildSocks5Auth(const std::string& aUsername, const std::string& aPassword) {
  // RFC 1929 gives each field a single length byte, and the user name must not be empty.
  if (aUsername.empty() || aUsername.size() > 255)
    throw EzelProxyError("SOCKS5 user name must be 1 to 255 bytes long");
  if (aPassword.size() > 255) throw EzelProxyError("SOCKS5 password must be at most 255 bytes long");
  // Sub-negotiation version 1, then the length-prefixed user name and password.
  TBytes out{1, static_cast<std::uint8_t>(aUsername.size())};
  out.insert(out.end(), aUsername.begin(), aUsername.end());
  out.push_back(static_cast<std::uint8_t>(aPassword.size()));
  out.insert(out.end(), aPassword.begin(), aPassword.end());
  return out;
}

TBytes zelBuildSocks5Connect(const std::string& aHost, std::uint16_t aPort) {
  zelCheckProxyTargetHost(aHost);
  TBytes out{5, 1, 0};
  in_addr a4{};
  in6_addr a6{};
  // Tried as IPv4 first, then IPv6 (bracketed or not), and anything else is sent as a name of type
  // 3 with its length byte.
  if (::inet_pton(AF_INET, aHost.c_str(), &a4) == 1) {
    out.push_back(1);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a4);
    out.insert(out.end(), p, p + 4);
  } else if (::inet_pton(AF_INET6, Unbracket(aHost).c_str(), &a6) == 1) {
    out.push_back(4);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a6);
    out.insert(out.end(), p, p + 16);
  } else {
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(aHost.size()));
    out.insert(out.end(), aHost.begin(), aHost.end());
  }
  PutPort(out, aPort);
  return out;
}

std::string zelSocks5ReplyText(std::uint8_t aCode) {
  switch (aCode) {
    case 0:
      return "succeeded";
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply code " + Hex2(aCode);
  }
}

std::size_t TzelSocks5ShortReplyParser::Feed(const std::uint8_t* aData, std::size_t aLen) {
  // The reply is a fixed two bytes: version and value.
  std::size_t n = std::min(aLen, FBuf.size() - FCount);
  std::memcpy(FBuf.data() + FCount, aData, n);
  std::size_t before = FCount;
  FCount += n;
  // RFC 1929 says version 1 for the sub-negotiation; some servers answer 5
  // there, and the status alone decides, so only the method reply's
  // version is checked.
  if (!FAuthReply && before == 0 && FCount > 0 && FBuf[0] != 5)
    throw EzelProxyError("Invalid SOCKS5 reply: version " + Hex2(FBuf[0]) + " (expected 0x05)");
  return n;
}

std::size_t TzelSocks5ReplyParser::Feed(const std::uint8_t* aData, std::size_t aLen) {
  std::size_t used = 0;
  while (used < aLen && !Done()) {
    // First 4 bytes give the status and address type; type 3 needs a fifth byte with the name
    // length; after that, FNeed is the full length. Type 1 totals 10 bytes, and a 2-byte name
    // totals 4+1+2+2 = 9.
    std::size_t want = FNeed != 0 ? FNeed : (FCount < 4 ? 4 : 5);
    std::size_t n = std::min(aLen - used, want - FCount);
    std::memcpy(FBuf.data() + FCount, aData + used, n);
    used += n;
    FCount += n;
    // Rechecked on each pass, which covers the first byte whatever the chunking.
    if (FCount >= 1 && FBuf[0] != 5)
      throw EzelProxyError("Invalid SOCKS5 reply: version " + Hex2(FBuf[0]) + " (expected 0x05)");
    if (FCount == 4 && FNeed == 0) {
      if (FBuf[1] != 0)
        throw EzelProxyError("SOCKS5 proxy refused the connection: " + zelSocks5ReplyText(FBuf[1]));
      switch (FBuf[3]) {
        case 1:
          FNeed = 4 + 4 + 2;
          break;
        case 4:
          FNeed = 4 + 16 + 2;
          break;
        case 3:
          break;  // the length byte comes next
        default:
          throw EzelProxyError("Invalid SOCKS5 reply: address type " + Hex2(FBuf[3]));
      }
    } else if (FCount == 5 && FNeed == 0) {
      if (FBuf[4] == 0) throw EzelProxyError("Invalid SOCKS5 reply: empty bound host name");
      FNeed = 4 + 1 + FBuf[4] + 2;
    }
  }
  return used;
}

std::string TzelSocks5ReplyParser::BoundHost() const {
  if (!Done()) return {};
  char text[INET6_ADDRSTRLEN] = {};
  // inet_ntop failing gives an empty host.
  if (FBuf[3] == 1) return ::inet_ntop(AF_INET, FBuf.data() + 4, text, sizeof(text)) ? text : "";
  if (FBuf[3] == 4) return ::inet_ntop(AF_INET6, FBuf.data() + 4, text, sizeof(text)) ? text : "";
  // A name is stored after its length byte at offset 4.
  return std::string(reinterpret_cast<const char*>(FBuf.data() + 5), FBuf[4]);
}

std::uint16_t TzelSocks5ReplyParser::BoundPort() const {
  if (!Done()) return 0;
  // The port is always the last two bytes of the reply, so FNeed locates it for every address
  // type.
  return static_cast<std::uint16_t>((FBuf[FNeed - 2] << 8) | FBuf[FNeed - 1]);
}

// ---------------------------------------------------------------------------
// Driver

namespace {

using TClock = std::chrono::steady_clock;

struct TNegotiation {
  int& Socket;
  std::string Proxy;  // "SOCKS5 proxy 127.0.0.1:1080"
  TClock::time_point End;
  int TimeoutMs;

  int Left() const {
    // Rounding up keeps a remaining fraction of a millisecond from reading as zero and timing out
    // early.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(End - TClock::now()).count();
    return ms <= 0 ? 0 : static_cast<int>(ms);
  }
  [[noreturn]] void TimedOut() const {
    throw EzelSocketTimeout(Proxy + " did not answer within " + std::to_string(TimeoutMs) + " ms");
  }

  void Send(const void* aData, std::size_t aLen) {
    int left = Left();
    if (left == 0) TimedOut();
    try {
      // The send may take at most what is left of the shared deadline.
      zelSendAll(Socket, aData, aLen, left);
    } catch (const EzelSocketTimeout&) {
      TimedOut();
    } catch (const EzelSocketError& e) {
      throw EzelProxyError(Proxy + ": " + e.what());
    }
  }
  void Send(const TBytes& aData) { Send(aData.data(), aData.size()); }
  void Send(const std::string& aData) { Send(aData.data(), aData.size()); }

  // Reads exactly the reply: peek, let the parser take what belongs to it,
  // then remove only that from the socket.
  void Receive(IzelProxyReplyParser& aParser) {
    std::uint8_t buf[4096];
    while (!aParser.Done()) {
      int left = Left();
      if (left == 0 || !zelWaitFd(Socket, false, left)) TimedOut();
      // The readiness wait is already done, so the peek does not block and consumes nothing.
      ssize_t n = ::recv(Socket, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        if (errno == ECONNRESET) throw EzelProxyError(Proxy + " reset the connection during the handshake");
        throw EzelProxyError(Proxy + ": receive failed: " + zelErrorText(errno));
      }
      if (n == 0) throw EzelProxyError(Proxy + " closed the connection during the handshake");
      std::size_t used;
      try {
        used = aParser.Feed(buf, static_cast<std::size_t>(n));
      } catch (const EzelProxyError& e) {
        throw EzelProxyError(Proxy + ": " + e.what());
      }
      // The bytes are already there, so this does not wait.
      std::size_t got = 0;
      while (got < used) {
        // Removes exactly the bytes the parser used, reading them into buf and discarding them.
        ssize_t r = ::recv(Socket, buf, used - got, MSG_DONTWAIT);
        // A zero return here is reported as a reset, since the peek had shown the bytes were
        // there.
        if (r <= 0 && !(r < 0 && errno == EINTR))
          throw EzelProxyError(Proxy + ": receive failed: " + zelErrorText(r < 0 ? errno : ECONNRESET));
        if (r > 0) got += static_cast<std::size_t>(r);
      }
    }
  }
};

void NegotiateHTTP(TNegotiation& aN, const TzelProxy_Options& aOpt, const std::string& aHost,
                   std::uint16_t aPort, const std::function<int()>& aReconnect) {
  bool withAuth = false;
  for (;;) {
    aN.Send(zelBuildHTTPConnectRequest(aHost, aPort, withAuth, aOpt.Username, aOpt.Password));
    TzelHTTPConnectReplyParser parser;
    aN.Receive(parser);
    const TzelHTTPConnectReply& reply = parser.Reply();
    // One retry with Basic credentials, and only when there are credentials
    // to send: a proxy that keeps asking gets its 407 reported.
    if (reply.StatusCode == 407 && !withAuth && (!aOpt.Username.empty() || !aOpt.Password.empty())) {
      withAuth = true;
      // The new socket is obtained before the old one is closed, and it replaces the caller's
      // socket through the reference.
      if (reply.CloseConnection) {
        if (!aReconnect)
          throw EzelProxyError(aN.Proxy + " closed the connection after asking for credentials");
        int fresh = aReconnect();
        zelCloseSocket(aN.Socket);
        aN.Socket = fresh;
      }
      continue;
    }
    // Any status other than 200, including a repeated 407, fails with the proxy's own status line.
    if (reply.StatusCode != 200) throw EzelProxyError(reply.StatusLine);
    return;
  }
}

std::array<std::uint8_t, 4> ResolveIPv4(const TNegotiation& aN, const std::string& aHost) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(aHost.c_str(), nullptr, &hints, &list);
  if (gai != 0 || list == nullptr)
    throw EzelProxyError(aN.Proxy + ": could not resolve " + aHost + " to an IPv4 address: " +
                         (gai == EAI_SYSTEM ? zelErrorText(errno) : std::string(::gai_strerror(gai))));
  std::array<std::uint8_t, 4> ip{};
  // Only the first resolved address is used.
  std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr, 4);
  ::freeaddrinfo(list);
  return ip;
}

void NegotiateSocks4(TNegotiation& aN, const TzelProxy_Options& aOpt, const std::string& aHost,
                     std::uint16_t aPort) {
  // Checked before the host check, so an IPv6 literal gets the SOCKS4-specific message.
  if (zelIsIPv6Literal(aHost))
    throw EzelProxyError(aN.Proxy + ": SOCKS4 cannot connect to the IPv6 address " + aHost);
  zelCheckProxyTargetHost(aHost);
  // SOCKS4 carries an IPv4 address only, so the name is resolved here; 4A
  // hands the name to the proxy unless it already is an address.
  if (aOpt.ProxyType == pxySocks4A && !zelIsIPv4Literal(aHost))
    aN.Send(zelBuildSocks4ARequest(aHost, aPort, aOpt.Username));
  else
    aN.Send(zelBuildSocks4Request(ResolveIPv4(aN, aHost), aPort, aOpt.Username));
  TzelSocks4ReplyParser reply;
  aN.Receive(reply);
}

void NegotiateSocks5(TNegotiation& aN, const TzelProxy_Options& aOpt, const std::string& aHost,
                     std::uint16_t aPort) {
  // Authentication is offered only when there is a user name; a password without one is not sent.
  bool offerAuth = !aOpt.Username.empty();
  TBytes connect = zelBuildSocks5Connect(aHost, aPort);  // validate before talking
  // Built before the greeting as well, so a bad length fails before anything goes on the wire.
  TBytes auth = offerAuth ? zelBuildSocks5Auth(aOpt.Username, aOpt.Password) : TBytes{};
  aN.Send(zelBuildSocks5Greeting(offerAuth));
  TzelSocks5ShortReplyParser method(false);
  aN.Receive(method);
  switch (method.Value()) {
    case kzelSocks5NoAuth:
      break;
    case kzelSocks5UserPass: {
      if (!offerAuth)
        throw EzelProxyError(aN.Proxy + " chose user name authentication, which was not offered");
      aN.Send(auth);
      TzelSocks5ShortReplyParser status(true);
      aN.Receive(status);
      if (status.Value() != 0)
        throw EzelProxyError(aN.Proxy + ": authentication failed (user name or password rejected)");
      break;
    }
    case kzelSocks5NoAcceptable:
      throw EzelProxyError(aN.Proxy + " accepted none of the offered authentication methods" +
                           (offerAuth ? "" : " (it may need a user name and password)"));
    default:
      throw EzelProxyError(aN.Proxy + " chose authentication method " + Hex2(method.Value()) +
                           ", which was not offered");
  }
  aN.Send(connect);
  TzelSocks5ReplyParser reply;
  aN.Receive(reply);
}

}  // namespace

void zelNegotiateProxy(int& aSocket, const TzelProxy_Options& aOptions, const std::string& aTargetHost,
                       std::uint16_t aTargetPort, int aTimeoutMs, const std::function<int()>& aReconnect) {
  // Zero or a negative timeout means the default.
  int timeout = aTimeoutMs > 0 ? aTimeoutMs : kzelDefaultProxyTimeoutMs;
  // An IPv6 proxy address is bracketed in messages so the ":port" that follows reads clearly.
  std::string proxyHost = zelIsIPv6Literal(aOptions.Host) && aOptions.Host.front() != '['
                              ? "[" + aOptions.Host + "]"
                              : aOptions.Host;
  // One deadline covers the whole handshake, including an HTTP retry on a fresh connection.
  TNegotiation n{aSocket,
                 std::string(zelProxyTypeName(aOptions.ProxyType)) + " proxy " + proxyHost + ":" +
                     std::to_string(aOptions.Port),
                 TClock::now() + std::chrono::milliseconds(timeout), timeout};
  switch (aOptions.ProxyType) {
    case pxyHTTP:
      NegotiateHTTP(n, aOptions, aTargetHost, aTargetPort, aReconnect);
      break;
    case pxySocks4:
    case pxySocks4A:
      NegotiateSocks4(n, aOptions, aTargetHost, aTargetPort);
      break;
    case pxySocks5:
      NegotiateSocks5(n, aOptions, aTargetHost, aTargetPort);
      break;
    default:
      throw EzelProxyError("Unknown proxy type " + std::to_string(static_cast<int>(aOptions.ProxyType)));
  }
}

}  // namespace zel
