// The one catalogue of WebSocket protocol failures, and the exception that
// carries them.
//
// Every failure the codecs detect has one identifier, one close code (the
// code this side puts in its own close frame; 0 where no frame exchange
// exists yet, as in the opening handshake) and one fixed English text. The
// codecs report identifiers; the connection's terminate routine takes code
// and text from here, so texts never drift between the places that use them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zel/base/zelTypes.h"

namespace zel {

enum class TzelWSError : std::uint8_t {
  wsNone,
  // Frame reader (close code 1002 unless noted).
  wsContinuationWithoutMessage,  // continuation frame with no message open
  wsTextAfterUnfinished,         // text frame while a message is still open
  wsBinaryAfterUnfinished,       // binary frame while a message is still open
  wsReservedOpcode,              // opcode 0x3-0x7 or 0xB-0xF
  wsReservedBits,                // RSV bit set that no negotiated extension defines
  wsFragmentedControl,           // control frame with FIN clear
  wsNotMasked,                   // unmasked frame where masking is demanded (server role)
  wsControlTooLong,              // control frame with more than 125 payload bytes
  wsInvalidLength,               // 64-bit length with the most significant bit set
  wsMessageTooBig,               // message above the configured maximum (1009)
  // Message layer.
  wsInvalidUTF8,         // ill-formed text payload or close reason (1007)
  wsInvalidCloseLength,  // close payload of one byte
  wsInvalidCloseCode,    // two-byte close payload with a code not allowed on the wire
  wsPongMismatch,        // pong matching no outstanding ping (1000)
  // Opening handshake (no close code).
  hsSwitchingProtocols,    // status is not 101
  hsUpgrade,               // Upgrade is not websocket / Connection lacks Upgrade
  hsInvalidAcceptKey,      // missing or wrong Sec-WebSocket-Accept
  hsProtocolNotSupported,  // subprotocol not among those requested ("%s" = server's value)
  hsHeaderInjection,       // a request line would contain CR or LF
  hsHeaderTooLarge,        // reply header block above the size limit
  // Compression extensions.
  wsCompressFailed,     // zlib failed while compressing an outgoing message (1011)
  wsInflateFailed,      // a compressed message could not be inflated (1007)
  wsInvalidWindowBits,  // window bits outside 8-15, set or answered ("%d" = the value)
  hsWindowBits8,        // the server asks us to compress with a 256-byte window
};

/// One entry of the catalogue.
struct TzelWSErrorInfo {
  TzelWSError Error;
  std::uint16_t CloseCode;
  const char* Text;
};

/// The catalogue entry of an identifier.
const TzelWSErrorInfo& WSErrorInfo(TzelWSError aError) noexcept;

/// The fixed text and the close code of an identifier.
inline const char* WSErrorText(TzelWSError aError) noexcept { return WSErrorInfo(aError).Text; }
inline std::uint16_t WSErrorCloseCode(TzelWSError aError) noexcept { return WSErrorInfo(aError).CloseCode; }

/// The library's WebSocket error. What() is the catalogue text, or that text
/// with a detail filled in ("Protocol not supported chat." or the status line
/// of a refused handshake).
class EzelWSException : public EzelException {
 public:
  explicit EzelWSException(TzelWSError aError);
  EzelWSException(TzelWSError aError, const std::string& aMessage);

  TzelWSError Error() const noexcept { return FError; }
  std::uint16_t CloseCode() const noexcept { return WSErrorCloseCode(FError); }

 private:
  TzelWSError FError;
};

}  // namespace zel
