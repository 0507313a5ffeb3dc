// TzelIdHTTP: the library's HTTP client component, on libcurl's easy
// interface.
//
// One component performs synchronous requests (Get, Post, Delete) on the
// caller's thread. Before each request it runs its preparation hook, in this
// order: the bearer token (waiting for a token source when it has none), the
// request log, then the transport (TLS settings for https URLs, plain TCP
// otherwise). The response body comes back as text (the bytes as received);
// a status outside 200-299 raises EzelHTTPProtocolException, which carries the
// status code and the response body. Transport failures raise EzelSocketError
// with libcurl's text, time-outs EzelSocketTimeout.
//
// TLS defaults to the safe form: the peer's certificate chain is verified
// against the system's trust store plus TLSOptions.RootCertFile, and the host
// name of the URL is checked against the certificate. Only
// TLSOptions.VerifyCertificate = false turns both off. The other options:
// Version pins one TLS version (tlsUndefined: the library's range);
// CertFile, KeyFile and Password give the client certificate (PEM; an
// encrypted key is opened with Password); ALPNProtocols is offered only as
// far as this client can speak the result ("http/1.1", and "h2" when libcurl
// has HTTP/2), other names are not sent; VerifyDepth is not applied. With
// IOHandler = iohSChannel, as on the WebSocket transport: CertFile is read
// as PKCS#12 with Password, only the system's trust store applies, and a
// CertHash fails the request (there are no certificate stores here).
//
// The request log (Log, LogOptions) is the transport's traffic log, fed from
// libcurl's trace: "Sent" lines for the request head and body, "Recv" lines
// for each response header line and body piece, "Stat" lines for libcurl's
// connection messages. TLS records are not logged, their plain text is. The
// values of the credential headers (kzelMaskedHTTPHeaders) are masked; the
// file is created with mode 0600.
//
// The component keeps one libcurl handle for its life, so its requests may
// reuse a connection; the REST client base makes one component per call.
//
// Thread safety: one component is used by one thread at a time. Only the
// token events may arrive from another thread (the token source's); the
// token state they write has its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zel/base/zelTypes.h"
#include "zel/transport/zelIOHandler.h"
#include "zel/transport/zelIntercept.h"
#include "zel/transport/zelProxy.h"
#include "zel/transport/zelTLS.h"

namespace zel {

/// An HTTP error status from the server. what() is the status line (for
/// example "HTTP/1.1 404 Not Found"); ErrorMessage() is the response body.
class EzelHTTPProtocolException : public EzelException {
 public:
  EzelHTTPProtocolException(int aErrorCode, const std::string& aMessage, std::string aErrorMessage)
      : EzelException(aMessage), FErrorCode(aErrorCode), FErrorMessage(std::move(aErrorMessage)) {}
  /// The HTTP status code.
  int ErrorCode() const { return FErrorCode; }
  /// The response body of the failed request.
  const std::string& ErrorMessage() const { return FErrorMessage; }

 private:
  int FErrorCode;
  std::string FErrorMessage;
};

/// A request that cannot be made as asked: a malformed URL, a scheme other
/// than http and https, a header line with a line break in it.
class EzelHTTPError : public EzelException {
 public:
  using EzelException::EzelException;
};

/// A token error reported by the token source ("Error %s. %s").
class EzelHTTPAuthError : public EzelException {
 public:
  using EzelException::EzelException;
};

/// A source of bearer tokens (an OAuth2 or JWT client component). The HTTP
/// component binds its two events, then calls Start; the source answers by
/// calling one of them, on the calling thread or on a thread of its own.
class IzelHTTPTokenSource {
 public:
  using TTokenEvent =
      std::function<void(const std::string& TokenType, const std::string& Token, const std::string& Data)>;
  using TTokenErrorEvent = std::function<void(const std::string& Error, const std::string& ErrorDescription,
                                              const std::string& Data)>;

  virtual ~IzelHTTPTokenSource() = default;
  /// Replaces the bound events (empty functions unbind them).
  virtual void BindTokenEvents(TTokenEvent aOnToken, TTokenErrorEvent aOnTokenError) = 0;
  /// Starts obtaining a token.
  virtual void Start() = 0;
  /// JWT sources: the token's validity in seconds (its payload's expiry).
  /// The component renews the token after half of it.
  virtual std::int64_t TokenExpirySeconds() const { return 0; }
};

/// The bearer-token source of a TzelIdHTTP. The sources are not owned and
/// must outlive the component's requests.
struct TzelHTTPAuthentication_Token {
  /// OAuth2 token source, or nullptr. Used when both sources are set.
  IzelHTTPTokenSource* OAuth = nullptr;
  /// JWT token source, or nullptr.
  IzelHTTPTokenSource* JWT = nullptr;
  /// How long a request waits for a token, in milliseconds (default 60000).
  /// A request whose token does not arrive in time is sent without one.
  int ReadTimeout = 60000;
};

struct TzelIdHTTPAuthentication_Options {
  TzelHTTPAuthentication_Token Token;
};

/// Request log settings.
struct TzelHttpLogFile {
  /// The file the request log appends to.
  std::string FileName;
};

/// The TLS settings of the HTTP client: the same record as the transport's.
using TzelIdHTTPTLS_Options = TzelTLS_Options;

/// Per-request settings, kept between requests of one component.
struct TzelIdHTTPRequest {
  /// Extra request header lines ("Name: value"), sent in this order. A line
  /// naming a header the client sets itself (User-Agent, Content-Type...)
  /// replaces it. Lines with CR, LF or NUL are refused (header injection).
  std::vector<std::string> CustomHeaders;
  /// The User-Agent header ("Mozilla/5.0 (zelWebSockets 4.4.8)").
  std::string UserAgent;
};

class TzelIdHTTP {
 public:
  TzelIdHTTP();
  virtual ~TzelIdHTTP();
  TzelIdHTTP(const TzelIdHTTP&) = delete;
  TzelIdHTTP& operator=(const TzelIdHTTP&) = delete;

  /// GET aURL; returns the response body. Throws as described above.
  std::string Get(const std::string& aURL);
  /// POST aBody (sent as is; Content-Type application/x-www-form-urlencoded
  /// unless a custom header line sets one) to aURL; returns the body.
  std::string Post(const std::string& aURL, const std::string& aBody);
  /// DELETE aURL; returns the response body.
  std::string Delete(const std::string& aURL);

  /// When true the traffic of every request goes to LogOptions().FileName.
  /// Setting false closes the log at once. Default false.
  bool Log() const { return FLog; }
  void SetLog(bool aValue);
  TzelHttpLogFile& LogOptions() { return FLogOptions; }

  /// TLS settings, read when the first https request creates the TLS set-up
  /// of this component (later changes do not apply to it).
  TzelIdHTTPTLS_Options& TLSOptions() { return FTLSOptions; }
  TzelIdHTTPAuthentication_Options& Authentication() { return FAuthentication; }
  TzelIdHTTPRequest& Request() { return FRequest; }
  /// The proxy requests go through when Enabled (default: none; proxies
  /// named by the environment are never used). An HTTP proxy is always
  /// asked for a CONNECT tunnel, also for http URLs, as the WebSocket
  /// transport does; SOCKS 5 leaves name resolution to the proxy.
  TzelProxy_Options& Proxy() { return FProxy; }

  /// Milliseconds allowed for the TCP connect and TLS handshake; 0: the
  /// system's limit. Default 0.
  int ConnectTimeout = 0;
  /// Milliseconds the response may stay silent (no byte received) before
  /// the request fails with "Read timed out."; 0: no limit. Default 0.
  /// Checked at least once a second, so it may fire up to a second late.
  int ReadTimeout = 0;
  /// Follow 3xx redirects (http and https targets only, at most
  /// RedirectMaximum). Default false: a redirect raises the protocol
  /// exception like an error status.
  bool HandleRedirects = false;
  int RedirectMaximum = 15;

  /// The HTTP status code of the last response (0 before any).
  int ResponseCode() const { return FResponseCode; }

  /// The library version, "4.4.8".
  static std::string Version() { return ZEL_VERSION; }

 protected:
  /// The preparation run before every request, before the connection is
  /// opened: token, log, transport.
  virtual void DoBeforeRequest(const std::string& aMethod, const std::string& aURL);

 private:
  struct TokenState;
  struct TLSSetup;
  struct Transfer;

  std::string Perform(const char* aMethod, const std::string& aURL, const std::string* aBody);
  void PrepareToken();
  void PrepareLog();
  void PrepareTransport(const std::string& aURL);

  // Order as the component's state: TLS set-up, log, settings, token.
  std::unique_ptr<TLSSetup> FTLSHandler;
  std::unique_ptr<TzelIdLogFileClient> FLogIntercept;
  bool FLog = false;
  TzelHttpLogFile FLogOptions;
  TzelIdHTTPTLS_Options FTLSOptions;
  std::shared_ptr<TokenState> FToken;
  std::string FAddedAuthLine;  // the Authorization line the token step added last
  TzelIdHTTPAuthentication_Options FAuthentication;
  TzelIdHTTPRequest FRequest;
  TzelProxy_Options FProxy;
  void* FCurl = nullptr;  // the easy handle, kept for the component's life
  int FResponseCode = 0;
};

}  // namespace zel
