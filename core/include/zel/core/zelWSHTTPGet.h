// The one-shot HTTP GET of the WebSocket client: the session request of
// session authentication and the load balancer's binding request.
//
// One request on a fresh connection, over the client's own transport: the
// TCP connect, the client's proxy (HTTP CONNECT or SOCKS) and its TLS
// settings (the same handler as the WebSocket connection: peer and host name
// verified unless TLSOptions says otherwise, SNI with the host name). The
// request is HTTP/1.1 with "Connection: close"; the reply body is read by
// Content-Length, chunked transfer coding or up to the close, and returned
// as text. Redirects are not followed.
//
// Failures raise:
//   EzelHTTPGetError   a status outside 200-299 (what(): the status line,
//                      "HTTP/1.1 404 Not Found"; StatusCode(), Body()), a
//                      malformed or oversized reply, a URL that is not
//                      http or https;
//   EzelSocketTimeout  no byte from the server for ReadTimeout ms ("Read
//                      timed out."), or a connect / handshake time-out;
//   EzelSocketError    every other transport, proxy or TLS failure.
// No text of an exception holds the request path (it may carry
// credentials).
//
// Thread safety: the functions keep no state; the reply reader is one
// object per reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zel/base/zelTypes.h"
#include "zel/transport/zelProxy.h"
#include "zel/transport/zelSocketIO.h"
#include "zel/transport/zelTLS.h"

namespace zel {

/// A failed one-shot request that is not a transport failure.
class EzelHTTPGetError : public EzelException {
 public:
  explicit EzelHTTPGetError(const std::string& aMessage, int aStatusCode = 0, std::string aBody = {})
      : EzelException(aMessage), FStatusCode(aStatusCode), FBody(std::move(aBody)) {}
  /// The HTTP status code; 0 when the reply had none.
  int StatusCode() const noexcept { return FStatusCode; }
  /// The reply body of an error status.
  const std::string& Body() const noexcept { return FBody; }

 private:
  int FStatusCode;
  std::string FBody;
};

/// Settings of one request (the client fills them from its own).
struct TzelHTTPGetOptions {
  TzelProxy_Options Proxy;  ///< used when Enabled
  TzelTLS_Options TLSOptions;
  TzelTLSEvents TLSEvents;
  TzelIPVersion IPVersion = Id_IPv4;
  int ConnectTimeout = 0;  ///< ms for the TCP connect; 0: the system's own
  /// ms the server may stay silent once connected (also the limit of the
  /// proxy and TLS handshakes).
  int ReadTimeout = 10000;
  std::string UserAgent = std::string("Mozilla/5.0 (zelWebSockets ") + ZEL_VERSION + ")";
  /// Largest reply body accepted; a larger one fails the request.
  std::size_t MaxBodySize = 1024 * 1024;
};

/// GETs aURL (http or https) and returns the reply body.
std::string zelHTTPGet(const std::string& aURL, const TzelHTTPGetOptions& aOptions);

/// The request bytes zelHTTPGet sends for a request target (path and
/// query), host, port and TLS choice. Throws EzelHTTPGetError when the
/// target holds a control character or a space.
std::string zelHTTPGetRequest(std::string_view aTarget, std::string_view aHost, std::uint16_t aPort,
                              bool aTLS, std::string_view aUserAgent);

/// Whether aText holds one of the client's authentication paths
/// ("/zel/auth/url/", "/zel/auth/session/", "/zel/req/auth/session/"),
/// whose rest carries a user name and password or a session id.
bool zelHasAuthPath(std::string_view aText) noexcept;
/// aText with the rest of every authentication path (up to a blank, "?",
/// "#" or a line end) replaced by "********", for logs:
/// "GET /zel/auth/url/u/p HTTP/1.1" becomes
/// "GET /zel/auth/url/******** HTTP/1.1".
std::string zelMaskAuthPaths(std::string_view aText);

/// Reads one HTTP/1.1 reply from bytes as they arrive (pure: bytes in,
/// status and body out).
class TzelHTTPReplyReader {
 public:
  explicit TzelHTTPReplyReader(std::size_t aMaxBodySize = 1024 * 1024) : FMaxBody(aMaxBodySize) {}

  /// Takes the next bytes. Returns true once the reply is complete (bytes
  /// after it are ignored). Throws EzelHTTPGetError for a malformed or
  /// oversized reply.
  bool Feed(std::string_view aData);
  /// The server closed the connection: completes a reply whose body runs
  /// to the close. Throws EzelHTTPGetError when the reply is cut short.
  void FeedEnd();

  bool Done() const noexcept { return FState == TState::Done; }
  int StatusCode() const noexcept { return FStatus; }
  /// The status line without its CR LF ("HTTP/1.1 200 OK").
  const std::string& StatusLine() const noexcept { return FStatusLine; }
  /// The body, de-chunked.
  const std::string& Body() const noexcept { return FBody; }

 private:
  enum class TState { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer, ToClose, Done };
  void ParseHead(std::string_view aHead);
  bool Step();
  void AppendBody(std::string_view aData);

  std::size_t FMaxBody;
  TState FState = TState::Head;
  std::string FPending;  // bytes not consumed yet
  std::string FStatusLine;
  int FStatus = 0;
  std::string FBody;
  std::uint64_t FRemaining = 0;  // Body: bytes left; ChunkData: bytes left of the chunk
};

}  // namespace zel
