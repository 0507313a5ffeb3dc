/*
 * Performs a one-shot HTTP/1.1 GET. zelHTTPGet parses the URL and builds the request text with
 * zelHTTPGetRequest. It then connects directly or through a proxy, starts a plain or TLS handler,
 * writes the request, and feeds the bytes it reads into TzelHTTPReplyReader until the reply is
 * complete or the connection closes. The reader is a state machine over buffered bytes: the head,
 * then the body by Content-Length, by chunked coding or until the close, with the body capped at a
 * maximum size. A status outside 2xx is raised as EzelHTTPGetError with the status and body.
 * Separate helpers find and mask authentication path segments in log text.
 */
#include "zel/core/zelWSHTTPGet.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "zel/base/zelHTTPHead.h"
#include "zel/base/zelStrings.h"
#include "zel/base/zelTime.h"
#include "zel/base/zelURL.h"

namespace zel {

namespace {

// Used for both limits of the head reader, and also bounds a trailer line that has no line end
// yet.
constexpr std::size_t kMaxHead = 64 * 1024;  // status line and header lines together

[[noreturn]] void Malformed(const char* aWhat) {
  throw EzelHTTPGetError(std::string("HTTP Error: invalid reply (") + aWhat + ").");
}

// The whole text must be decimal digits. "", "12a" and "-1" are rejected, and so is a value too
// large for 64 bits, through the errc result.
bool ParseDecimal(std::string_view aText, std::uint64_t& aValue) noexcept {
  if (aText.empty()) return false;
  auto [end, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return ec == std::errc() && end == aText.data() + aText.size();
}

}  // namespace

// --- reply reader ---

bool TzelHTTPReplyReader::Feed(std::string_view aData) {
  // Once the reply is complete, later bytes are ignored and the result stays true.
  if (FState == TState::Done) return true;
  FPending.append(aData);
  // Runs Step until it reports that it needs more bytes or is finished.
  while (Step()) {
  }
  return FState == TState::Done;
}

// A close ends the reply only when the body runs to the close. For example, Content-Length 100
// with 40 bytes received throws.
void TzelHTTPReplyReader::FeedEnd() {
  if (FState == TState::Done) return;
  if (FState == TState::ToClose) {
    FState = TState::Done;
    return;
  }
  throw EzelHTTPGetError("HTTP Error: the connection closed before the reply was complete.");
}

void TzelHTTPReplyReader::AppendBody(std::string_view aData) {
  // The check comes before the append, so FBody never grows past FMaxBody.
  if (FBody.size() + aData.size() > FMaxBody) throw EzelHTTPGetError("HTTP Error: the reply is too large.");
  FBody.append(aData);
}

// One step over FPending; false when it needs more bytes (or is done).
bool TzelHTTPReplyReader::Step() {
  switch (FState) {
    case TState::Head: {
      const std::size_t before = FPending.size();
      ParseHead(FPending);
      if (FPending.size() == before) return false;  // the head is not complete yet
      // Keeps stepping when bytes remain, so the body, or the real head after an interim reply, is
      // read from data already buffered.
      return FState != TState::Done || !FPending.empty();
    }
    case TState::Body: {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(FRemaining, FPending.size()));
      AppendBody(std::string_view(FPending).substr(0, n));
      FPending.erase(0, n);
      FRemaining -= n;
      if (FRemaining == 0) FState = TState::Done;
      // Bytes beyond the announced length are never read and stay in FPending.
      return false;
    }
    case TState::ToClose:
      // In this state every byte up to the close belongs to the body.
      AppendBody(FPending);
      FPending.clear();
      return false;
    case TState::ChunkSize: {
      const std::size_t eol = FPending.find("\r\n");
      if (eol == std::string::npos) {
        // A size line with no CRLF after 1024 bytes is refused instead of being buffered without
        // end.
        if (FPending.size() > 1024) Malformed("chunk size line too long");
        return false;
      }
      std::string_view line = std::string_view(FPending).substr(0, eol);
      line = Trim(line.substr(0, line.find(';')));  // chunk extensions are ignored
      std::uint64_t size = 0;
      // Parsed as hex: "1a;name=x" is cut to "1a", giving 26.
      auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
      if (line.empty() || ec != std::errc() || p != line.data() + line.size()) Malformed("chunk size");
      FPending.erase(0, eol + 2);
      // Each chunk is checked here; the running total is checked in AppendBody.
      if (size > FMaxBody) throw EzelHTTPGetError("HTTP Error: the reply is too large.");
      FRemaining = size;
      // A zero size marks the last chunk, and only the trailer follows.
      FState = size == 0 ? TState::Trailer : TState::ChunkData;
      return true;
    }
    case TState::ChunkData: {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(FRemaining, FPending.size()));
      AppendBody(std::string_view(FPending).substr(0, n));
      FPending.erase(0, n);
      FRemaining -= n;
      if (FRemaining > 0) return false;
      FState = TState::ChunkDataEnd;
      return true;
    }
    case TState::ChunkDataEnd:
      if (FPending.size() < 2) return false;
      // The chunk's data must be followed directly by CRLF.
      if (FPending.compare(0, 2, "\r\n") != 0) Malformed("chunk end");
      FPending.erase(0, 2);
      FState = TState::ChunkSize;
      return true;
    case TState::Trailer: {
      // Trailer lines up to an empty line.
      const std::size_t eol = FPending.find("\r\n");
      if (eol == std::string::npos) {
        if (FPending.size() > kMaxHead) Malformed("trailer too large");
        return false;
      }
      FPending.erase(0, eol + 2);
      // An empty line ends the trailer. Trailer fields are discarded.
      if (eol == 0) FState = TState::Done;
      return FState != TState::Done;
    }
    case TState::Done:
      return false;
  }
  return false;
}

// Reads the head at the start of the buffered bytes once its empty line is
// there, takes it off FPending and sets up the reading of the body. The
// bytes are read from their start each time: a head is small (kMaxHead).
void TzelHTTPReplyReader::ParseHead(std::string_view aBuffered) {
  TzelHTTPHeadReader reader(TzelHTTPHeadLimits{kMaxHead, kMaxHead});
  const std::size_t used = reader.Feed(aBuffered);
  if (reader.Error() != TzelHTTPHeadError::None) Malformed("header too large");
  // With the head incomplete nothing is erased, which Step detects by the unchanged size.
  if (!reader.Done()) return;
  const TzelHTTPHead& head = reader.Head();
  if (!head.StatusValid) Malformed("status line");
  if (head.MalformedLines > 0) Malformed("header line");
  // The head is removed even for an interim reply, so the next head can be parsed from the bytes
  // that follow it.
  FPending.erase(0, used);

  bool haveLength = false;
  std::uint64_t length = 0;
  for (const TzelHTTPHeaderField& field : head.Fields) {
    if (!SameTextNoCase(field.Name, "Content-Length")) continue;
    std::uint64_t v = 0;
    // Differing repeated lengths are a framing attack (RFC 9112 6.3).
    if (!ParseDecimal(field.Value, v) || (haveLength && v != length)) Malformed("Content-Length");
    haveLength = true;
    length = v;
  }
  // The last coding must be chunked for a length to be known (RFC 9112 6.3);
  // anything else runs to the close.
  bool chunked = false;
  // Only the last listed coding counts: "gzip, chunked" is chunked, while "chunked, gzip" is read
  // to the close.
  if (const std::string* codings = head.Find("Transfer-Encoding")) {
    const std::string_view value = *codings;
    const std::size_t comma = value.rfind(',');
    chunked =
        SameTextNoCase(Trim(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
  }

  // An interim reply (100 Continue): the real one follows.
  if (head.StatusCode < 200) return;
  FStatusLine = head.StatusLine;
  FStatus = head.StatusCode;
  // 204 and 304 never carry a body, whatever their headers say. Chunked coding takes precedence
  // over Content-Length.
  if (FStatus == 204 || FStatus == 304) {
    FState = TState::Done;
  } else if (chunked) {
    FState = TState::ChunkSize;
  } else if (haveLength) {
    if (length > FMaxBody) throw EzelHTTPGetError("HTTP Error: the reply is too large.");
    FRemaining = length;
    FState = length == 0 ? TState::Done : TState::Body;
  } else {
    // With no length known, the body ends at the close, and FeedEnd then marks the reply done.
    FState = TState::ToClose;
  }
}

// --- authentication paths in logs ---

namespace {
constexpr std::string_view kAuthPaths[] = {"/zel/auth/url/", "/zel/auth/session/", "/zel/req/auth/session/"};
}  // namespace

bool zelHasAuthPath(std::string_view aText) noexcept {
  for (std::string_view p : kAuthPaths)
    if (aText.find(p) != std::string_view::npos) return true;
  return false;
}

std::string zelMaskAuthPaths(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  std::size_t pos = 0;
  while (pos < aText.size()) {
    std::size_t hit = std::string_view::npos, len = 0;
    for (std::string_view p : kAuthPaths) {
      const std::size_t at = aText.find(p, pos);
      // The earliest match among the prefixes wins. On a tie the one listed first is kept, because
      // the comparison is strict.
      if (at < hit) hit = at, len = p.size();
    }
    if (hit == std::string_view::npos) {
      out.append(aText.substr(pos));
      break;
    }
    out.append(aText.substr(pos, hit + len - pos));
    std::size_t end = hit + len;
    while (end < aText.size() && aText[end] != ' ' && aText[end] != '?' && aText[end] != '#' &&
           aText[end] != '\r' && aText[end] != '\n')
      ++end;
    out.append("********");
    pos = end;
  }
  return out;
}

// --- request ---

std::string zelHTTPGetRequest(std::string_view aTarget, std::string_view aHost, std::uint16_t aPort,
                              bool aTLS, std::string_view aUserAgent) {
  // Rejects any byte up to and including space, and DEL, which also covers CR, LF and NUL in the
  // target.
  for (char c : aTarget)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      throw EzelHTTPGetError("HTTP Error: the request path holds a space or a control character.");
  for (std::string_view text : {aHost, aUserAgent})
    for (char c : text)
      if (c == '\r' || c == '\n' || c == '\0')
        throw EzelHTTPGetError("HTTP Error: a request header holds a line break.");
  // A host containing ':' is taken as an IPv6 literal and bracketed. "::1" on port 8080 gives
  // "[::1]:8080", and the default port for the scheme is left out.
  std::string host =
      aHost.find(':') != std::string_view::npos ? "[" + std::string(aHost) + "]" : std::string(aHost);
  if (aPort != (aTLS ? 443 : 80)) host += ":" + std::to_string(aPort);
  std::string request;
  request.reserve(128 + aTarget.size() + aUserAgent.size());
  request.append("GET ").append(aTarget.empty() ? "/" : aTarget).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(host).append("\r\n");
  if (!aUserAgent.empty()) request.append("User-Agent: ").append(aUserAgent).append("\r\n");
  // The server ends the connection after the reply, so a body without a length still has an end.
  request.append("Accept: */*\r\nConnection: close\r\n\r\n");
  return request;
}

// --- the request on the wire ---

namespace {

// The socket and its I/O handler; closed on every path.
struct TConnection {
  int Socket = -1;
  std::unique_ptr<IzelIOHandler> Handler;
  bool Started = false;
  // Shutdown runs only after Start has succeeded. The socket is closed on every exit, including
  // exceptions.
  ~TConnection() {
    if (Handler && Started) Handler->Shutdown();
    zelCloseSocket(Socket);
  }
};

}  // namespace

std::string zelHTTPGet(const std::string& aURL, const TzelHTTPGetOptions& aOptions) {
  const TzelURL url = ParseURL(aURL);
  bool tls;
  if (SameTextNoCase(url.Protocol, "https"))
    tls = true;
  else if (SameTextNoCase(url.Protocol, "http"))
    tls = false;
  else
    throw EzelHTTPGetError("HTTP Error: only http and https URLs can be requested.");
  if (url.Host.empty()) throw EzelHTTPGetError("HTTP Error: the URL has no host.");
  std::uint64_t port = tls ? 443 : 80;
  // An empty port keeps the scheme's default. "0", "70000" and "8a" are rejected.
  if (!url.Port.empty() && (!ParseDecimal(url.Port, port) || port == 0 || port > 65535))
    throw EzelHTTPGetError("HTTP Error: the URL's port is not valid.");
  const auto port16 = static_cast<std::uint16_t>(port);
  std::string target = url.Path.empty() ? "/" : url.Path;
  if (!url.Params.empty()) target += "?" + url.Params;
  const std::string request = zelHTTPGetRequest(target, url.Host, port16, tls, aOptions.UserAgent);

  // A timeout of zero or less falls back to 10000.
  const int timeout = aOptions.ReadTimeout > 0 ? aOptions.ReadTimeout : 10000;
  TConnection conn;
  const TzelProxy_Options& proxy = aOptions.Proxy;
  if (proxy.Enabled) {
    conn.Socket = zelConnectTCP(proxy.Host, proxy.Port, aOptions.IPVersion, aOptions.ConnectTimeout);
    // The proxy negotiation is also given a callback that opens another connection to the proxy.
    zelNegotiateProxy(conn.Socket, proxy, url.Host, port16, timeout, [&] {
      return zelConnectTCP(proxy.Host, proxy.Port, aOptions.IPVersion, aOptions.ConnectTimeout);
    });
  } else {
    conn.Socket = zelConnectTCP(url.Host, port16, aOptions.IPVersion, aOptions.ConnectTimeout);
  }
  conn.Handler = tls ? zelCreateTLSHandler(aOptions.TLSOptions, aOptions.TLSEvents)
                     : std::make_unique<TzelPlainIOHandler>();
  conn.Handler->Start(conn.Socket, url.Host, timeout);
  // Set only after Start returns, so the destructor skips Shutdown when Start throws.
  conn.Started = true;
  conn.Handler->Write(request.data(), request.size(), timeout);

  TzelHTTPReplyReader reader(aOptions.MaxBodySize);
  char buf[16 * 1024];
  for (;;) {
    // The socket is waited on only when the handler has no buffered bytes already, which a TLS
    // handler can hold after decrypting.
    if (conn.Handler->Pending() == 0 && !zelWaitFd(conn.Socket, false, timeout))
      throw EzelSocketTimeout("Read timed out.");
    const std::ptrdiff_t n = conn.Handler->Read(buf, sizeof buf);
    if (n == IzelIOHandler::kWouldBlock) continue;
    if (n == 0) {
      reader.FeedEnd();
      break;
    }
    // A true result means the reply is complete, so reading stops even if the server keeps the
    // connection open.
    if (reader.Feed(std::string_view(buf, static_cast<std::size_t>(n)))) break;
  }
  // Any final status outside 200 to 299 throws, carrying the status line, the code and the body
  // read.
  if (reader.StatusCode() < 200 || reader.StatusCode() > 299)
    throw EzelHTTPGetError(reader.StatusLine(), reader.StatusCode(), reader.Body());
  return reader.Body();
}

}  // namespace zel
