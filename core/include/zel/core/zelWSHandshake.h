// The client side of the RFC 6455 opening handshake, without I/O: building
// the upgrade request and reading and checking the server's reply.
//
// Request: BuildRequestLines makes the header lines in their fixed order; the
// owner may edit them (OnHandshake); SerializeRequest turns them into the
// bytes sent in one write. No line can smuggle a header of its own: a value
// or an edited line holding CR or LF is refused with hsHeaderInjection before
// anything is sent.
//
// Reply: TzelWSHandShakeClient takes the reply's bytes as they arrive, in any
// pieces, and stops at the empty line that ends the header block; the bytes
// after it already belong to the frame stream and are left to the caller.
// Check then applies the acceptance rules and raises EzelWSException with the
// catalogue's texts.
//
// Thread safety: pure functions; a TzelWSHandShakeClient belongs to the
// connection's read thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zel/base/zelHTTPHead.h"
#include "zel/core/zelWSErrors.h"
#include "zel/core/zelWSRandom.h"

namespace zel {

/// The RFC 6455 GUID appended to the key for the accept value.
inline constexpr const char* kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

/// Credentials sent with the upgrade request.
struct TzelWSHandshakeAuthentication {
  bool Enabled = false;
  std::string User;
  std::string Password;
  bool BasicEnabled = false;  // "Authorization: Basic base64(User:Password)"
  bool TokenEnabled = false;  // "Authorization: <AuthName> <AuthToken>"
  std::string AuthName = "Bearer";
  std::string AuthToken;
};

/// What the request is built from.
struct TzelWSHandshakeSettings {
  std::string Host;
  int Port = 80;
  /// Request path and query; "/" is put in front when missing.
  std::string Parameters;
  /// Origin header value; the host name when empty.
  std::string Origin;
  /// Requested subprotocols, comma-separated, written as given.
  std::string Protocol;
  TzelWSHandshakeAuthentication Authentication;
  /// Extension offer lines ("Sec-WebSocket-Extensions: ..."), written after
  /// the authorization lines; filled by the compression extensions.
  std::vector<std::string> ExtensionLines;
  /// Further header lines ("Name: value") chosen by the application, written
  /// after the extension lines.
  std::vector<std::string> ExtraLines;
};

/// Parameters with a leading "/" (an empty value becomes "/").
std::string NormalizeParameters(std::string_view aParameters);

/// A fresh Sec-WebSocket-Key: Base64 of 16 random bytes (24 characters).
std::string GenerateKey(IzelRandomSource& aRandom);

/// The Sec-WebSocket-Accept value for a key: Base64(SHA-1(key + GUID)).
std::string GetAcceptKey(std::string_view aKey);

/// The request lines, request line first, without line terminators:
/// GET, Host, Upgrade, Connection, Sec-WebSocket-Key, Origin, optional
/// Sec-WebSocket-Protocol, Authorization lines, extension lines, extra
/// lines, Sec-WebSocket-Version. Throws EzelWSException (hsHeaderInjection) when a
/// setting holds CR or LF.
std::vector<std::string> BuildRequestLines(const TzelWSHandshakeSettings& aSettings, std::string_view aKey);

/// The bytes of the request: every line with CR LF, then an empty line.
/// Throws EzelWSException (hsHeaderInjection) when a line holds CR or LF.
std::string SerializeRequest(const std::vector<std::string>& aLines);

/// Reads and checks the server's reply to the upgrade request.
class TzelWSHandShakeClient {
 public:
  /// A header block larger than this fails (hsHeaderTooLarge), so a peer that
  /// never ends its header cannot make us buffer without end.
  static constexpr std::size_t kMaxHeaderSize = 65536;

  /// Takes reply bytes. Returns how many belong to the header block; once the
  /// block is complete the rest is not consumed. Throws EzelWSException
  /// (hsHeaderTooLarge).
  std::size_t Feed(const std::uint8_t* aData, std::size_t aSize);

  /// True once the empty line ending the header block was read.
  bool Complete() const noexcept { return FReader.Done(); }

  /// The reply's lines, status line first, without terminators.
  const std::vector<std::string>& Lines() const noexcept { return FReader.Lines(); }

  /// Applies the acceptance rules to a complete reply: the status line
  /// ("HTTP/1.x 101", strictly, see ParseHTTPStatusLine), Upgrade
  /// and Connection when present, the accept value for aKey, and the
  /// subprotocol against aRequestedProtocol (the comma-separated list sent).
  /// aDecodeExtensions, when given, receives the Sec-WebSocket-Extensions
  /// value (may be empty) and may throw to refuse it. Returns the negotiated
  /// subprotocol. Throws EzelWSException.
  std::string Check(std::string_view aKey, std::string_view aRequestedProtocol,
                    const std::function<void(const std::string&)>& aDecodeExtensions = {});

  /// Values taken from the reply by Check.
  const std::string& Accept() const noexcept { return FAccept; }
  const std::string& Protocols() const noexcept { return FProtocols; }
  const std::string& Extensions() const noexcept { return FExtensions; }

  void Reset();

 private:
  TzelHTTPHeadReader FReader{TzelHTTPHeadLimits{kMaxHeaderSize, kMaxHeaderSize}};
  std::string FAccept;
  std::string FProtocols;
  std::string FExtensions;
};

}  // namespace zel
