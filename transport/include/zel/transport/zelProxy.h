// Proxy options, the proxy handshake codecs and the driver that runs them.
//
// The codecs are pure: request builders return the bytes to send and the
// reply parsers take bytes as they arrive and say how many they used, so the
// driver never reads past a reply (bytes the target sends right after the
// tunnel opens stay in the socket for the I/O handler). Parsers throw
// EzelProxyError with a text that says what was wrong with the reply.
//
// The driver zelNegotiateProxy runs one handshake on the raw socket before
// the I/O handler starts: TLS through a proxy is a TLS handler started on the
// tunnelled socket, with the target host as its server name.
//
// Thread safety: options are plain values; parsers are single-threaded
// objects; the free functions keep no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "zel/base/zelTypes.h"
#include "zel/transport/zelIOHandler.h"

namespace zel {

enum TzelProxyType { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };

/// Proxy settings (property `Proxy` of the clients). Copying copies all six.
struct TzelProxy_Options {
  bool Enabled = false;       ///< use the proxy on the next connect
  std::string Host;           ///< proxy host name or address
  std::uint16_t Port = 8080;  ///< proxy port
  std::string Username;       ///< HTTP Basic / SOCKS4 user id / SOCKS5 RFC 1929 user
  std::string Password;       ///< HTTP Basic / SOCKS5 RFC 1929 password
  TzelProxyType ProxyType = pxyHTTP;
};

/// A proxy refused the tunnel or answered something that is not a valid
/// reply. For HTTP CONNECT the text is the proxy's status line.
class EzelProxyError : public EzelSocketError {
 public:
  using EzelSocketError::EzelSocketError;
};

/// Time limit of one proxy negotiation when the caller gives none (<= 0):
/// a proxy that accepts and never answers must not hang the connect.
inline constexpr int kzelDefaultProxyTimeoutMs = 30000;

/// Name of a proxy kind as used in error texts: "HTTP", "SOCKS4"...
const char* zelProxyTypeName(TzelProxyType aType);

/// Checks a target host for use in a proxy request: not empty, at most 255
/// bytes, no control characters, blanks or '/' (they would let a host name
/// inject request lines). Throws EzelProxyError otherwise.
void zelCheckProxyTargetHost(const std::string& aHost);

/// Whether aHost is an IPv4 / IPv6 address literal (IPv6 also in brackets).
bool zelIsIPv4Literal(const std::string& aHost);
bool zelIsIPv6Literal(const std::string& aHost);

/// Incremental reply parser: Feed takes what has arrived and returns how many
/// of those bytes belong to the reply (it never takes more). Done() is true
/// once the whole reply was taken. Feed throws EzelProxyError on a reply that
/// cannot be valid.
class IzelProxyReplyParser {
 public:
  virtual ~IzelProxyReplyParser() = default;
  virtual std::size_t Feed(const std::uint8_t* aData, std::size_t aLen) = 0;
  virtual bool Done() const = 0;
};

// ---------------------------------------------------------------------------
// HTTP CONNECT (RFC 9110 9.3.6), HTTP/1.0 request line as proxies expect it.

/// "CONNECT host:port HTTP/1.0" CR LF, the Basic credentials line when
/// aWithAuth, and the empty line. An IPv6 literal is put in brackets.
std::string zelBuildHTTPConnectRequest(const std::string& aHost, std::uint16_t aPort, bool aWithAuth,
                                       const std::string& aUsername, const std::string& aPassword);

/// The proxy's answer to CONNECT.
struct TzelHTTPConnectReply {
  std::string StatusLine;           ///< without CR LF
  int StatusCode = 0;               ///< the three-digit code of the status line
  bool CloseConnection = false;     ///< the proxy will close after this reply
  std::uint64_t ContentLength = 0;  ///< body bytes skipped by the parser
};

/// Parses status line, header lines up to the empty line and skips a body of
/// Content-Length bytes. Lines end in CR LF or LF. A status line that is not
/// "HTTP/x.y NNN ..." is an error, so garbage never reads as success.
class TzelHTTPConnectReplyParser : public IzelProxyReplyParser {
 public:
  std::size_t Feed(const std::uint8_t* aData, std::size_t aLen) override;
  bool Done() const override { return FState == sDone; }
  const TzelHTTPConnectReply& Reply() const { return FReply; }

  static constexpr std::size_t kMaxLine = 8192;
  static constexpr std::size_t kMaxHeaderBytes = 65536;

 private:
  void Line(const std::string& aLine);
  enum { sStatus, sHeaders, sBody, sDone } FState = sStatus;
  std::string FLine;
  std::size_t FHeaderBytes = 0;
  std::uint64_t FBodyLeft = 0;
  TzelHTTPConnectReply FReply;
};

// ---------------------------------------------------------------------------
// SOCKS 4 and 4A.
//
//   request: VN=4 | CD=1 | DSTPORT (2, network order) | DSTIP (4) | USERID | 0
//   4A:      DSTIP = 0.0.0.1, and after USERID's 0: the host name | 0
//   reply:   VN=0 | CD | DSTPORT (2) | DSTIP (4)          -- 8 bytes
//            CD 90 granted, 91 rejected, 92 no identd, 93 identd mismatch

TBytes zelBuildSocks4Request(const std::array<std::uint8_t, 4>& aIPv4, std::uint16_t aPort,
                             const std::string& aUserId);
TBytes zelBuildSocks4ARequest(const std::string& aHost, std::uint16_t aPort, const std::string& aUserId);

/// Text of a SOCKS4 reply code ("request granted", "request rejected or failed"...).
std::string zelSocks4ReplyText(std::uint8_t aCode);

class TzelSocks4ReplyParser : public IzelProxyReplyParser {
 public:
  std::size_t Feed(const std::uint8_t* aData, std::size_t aLen) override;
  bool Done() const override { return FCount == 8; }

 private:
  std::array<std::uint8_t, 8> FBuf{};
  std::size_t FCount = 0;
};

// ---------------------------------------------------------------------------
// SOCKS 5 (RFC 1928) with user name and password (RFC 1929).
//
//   greeting:      VER=5 | NMETHODS | METHODS...
//   method reply:  VER=5 | METHOD          (0 none, 2 user/pass, 0xFF none acceptable)
//   RFC 1929:      VER=1 | ULEN | UNAME | PLEN | PASSWD  ->  VER=1 | STATUS (0 = success)
//   request:       VER=5 | CMD=1 | RSV=0 | ATYP | DST.ADDR | DST.PORT (2)
//   reply:         VER=5 | REP | RSV | ATYP | BND.ADDR | BND.PORT (2)
//   ATYP:          1 IPv4 (4 bytes), 3 domain name (length byte + name), 4 IPv6 (16 bytes)

inline constexpr std::uint8_t kzelSocks5NoAuth = 0x00;
inline constexpr std::uint8_t kzelSocks5UserPass = 0x02;
inline constexpr std::uint8_t kzelSocks5NoAcceptable = 0xFF;

/// Offers "no authentication", and user name/password too when aOfferUserPass.
TBytes zelBuildSocks5Greeting(bool aOfferUserPass);
/// RFC 1929 request. Throws EzelProxyError when a field is empty or longer
/// than 255 bytes (an empty password is allowed).
TBytes zelBuildSocks5Auth(const std::string& aUsername, const std::string& aPassword);
/// CONNECT request: an IPv4 or IPv6 literal is sent as such, any other host
/// as a domain name for the proxy to resolve.
TBytes zelBuildSocks5Connect(const std::string& aHost, std::uint16_t aPort);

/// Text of a SOCKS5 reply code (RFC 1928 section 6).
std::string zelSocks5ReplyText(std::uint8_t aCode);

/// Two-byte replies: the method selection (aAuthReply false) and the RFC 1929
/// status (aAuthReply true). Value() is the method or the status.
class TzelSocks5ShortReplyParser : public IzelProxyReplyParser {
 public:
  explicit TzelSocks5ShortReplyParser(bool aAuthReply) : FAuthReply(aAuthReply) {}
  std::size_t Feed(const std::uint8_t* aData, std::size_t aLen) override;
  bool Done() const override { return FCount == 2; }
  std::uint8_t Value() const { return FBuf[1]; }

 private:
  bool FAuthReply;
  std::array<std::uint8_t, 2> FBuf{};
  std::size_t FCount = 0;
};

/// The CONNECT reply with its variable-length bound address. A reply code
/// other than 0 is an error with the code's text.
class TzelSocks5ReplyParser : public IzelProxyReplyParser {
 public:
  std::size_t Feed(const std::uint8_t* aData, std::size_t aLen) override;
  bool Done() const override { return FNeed != 0 && FCount == FNeed; }
  /// The bound address as text ("10.0.0.1", "::1" or a name) and port.
  std::string BoundHost() const;
  std::uint16_t BoundPort() const;

 private:
  std::array<std::uint8_t, 4 + 1 + 255 + 2> FBuf{};
  std::size_t FCount = 0;
  std::size_t FNeed = 0;  // total length once known
};

// ---------------------------------------------------------------------------

/// Runs the handshake of aOptions.ProxyType on aSocket (connected to the
/// proxy) so that it becomes a tunnel to aTargetHost:aTargetPort, within
/// aTimeoutMs in total (<= 0: kzelDefaultProxyTimeoutMs). HTTP CONNECT may
/// need a fresh connection to the proxy (a 407 with "Connection: close"):
/// aReconnect returns it, the old socket is closed and aSocket replaced.
/// Throws EzelProxyError (refusal, invalid reply, early close),
/// EzelSocketTimeout (no reply in time) or EzelSocketError.
void zelNegotiateProxy(int& aSocket, const TzelProxy_Options& aOptions, const std::string& aTargetHost,
                       std::uint16_t aTargetPort, int aTimeoutMs, const std::function<int()>& aReconnect);

}  // namespace zel
