/*
 * Maps each WebSocket or handshake error value to a close code and a message through a constant
 * table indexed by the enumeration value. Two compile-time checks keep the table's order and
 * length matched to the enumeration, so lookup can index directly. Lookup falls back to the first
 * entry for values outside the table. The exception class carries the error value together with
 * either the catalogue text or a message from the caller.
 */
#include "zel/core/zelWSErrors.h"

#include <array>

namespace zel {
namespace {

using E = TzelWSError;

// Order follows the enumeration; the static_assert below keeps them in step.
constexpr std::array kCatalogue{
    TzelWSErrorInfo{E::wsNone, 0, ""},
    TzelWSErrorInfo{E::wsContinuationWithoutMessage, 1002,
                    "Unfragmented message after continuation frame with FIN"},
    TzelWSErrorInfo{E::wsTextAfterUnfinished, 1002,
                    "OpCode error, received opText after Continuation not finished"},
    TzelWSErrorInfo{E::wsBinaryAfterUnfinished, 1002,
                    "OpCode error, received opBinary after Continuation not finished"},
    TzelWSErrorInfo{E::wsReservedOpcode, 1002, "Invalid Control OptCode"},
    TzelWSErrorInfo{E::wsReservedBits, 1002, "Invalid value of RSV while no Extension Negotiated"},
    TzelWSErrorInfo{E::wsFragmentedControl, 1002, "Control Message must not be fragmented"},
    TzelWSErrorInfo{E::wsNotMasked, 1002, "Message is not masked"},
    TzelWSErrorInfo{E::wsControlTooLong, 1002,
                    "Control frames are only allowed to have payload up to and including 125 octets"},
    TzelWSErrorInfo{E::wsInvalidLength, 1002, "Invalid frame payload length"},
    TzelWSErrorInfo{E::wsMessageTooBig, 1009, "Message too big"},
    TzelWSErrorInfo{E::wsInvalidUTF8, 1007, "Invalid UTF8 message"},
    TzelWSErrorInfo{E::wsInvalidCloseLength, 1002, "Invalid Payload length for close code"},
    TzelWSErrorInfo{E::wsInvalidCloseCode, 1002, "Invalid close code"},
    TzelWSErrorInfo{E::wsPongMismatch, 1000, "Received Pong is different from Sent Ping"},
    TzelWSErrorInfo{E::hsSwitchingProtocols, 0, "Error Decoding Header: Switching Protocols"},
    TzelWSErrorInfo{E::hsUpgrade, 0, "Error Decoding Header: Upgrade"},
    TzelWSErrorInfo{E::hsInvalidAcceptKey, 0, "Handshake Error: Invalid Accept Key"},
    TzelWSErrorInfo{E::hsProtocolNotSupported, 0, "Protocol not supported %s."},
    TzelWSErrorInfo{E::hsHeaderInjection, 0, "Invalid handshake header: CR or LF in"},
    TzelWSErrorInfo{E::hsHeaderTooLarge, 0, "Error Decoding Header: Header too large"},
    TzelWSErrorInfo{E::wsCompressFailed, 1011, "Error Inflating Frame."},
    TzelWSErrorInfo{E::wsInflateFailed, 1007, "Error Deflating Frame."},
    TzelWSErrorInfo{E::wsInvalidWindowBits, 0, "Invalid Value for WindowBits %d"},
    TzelWSErrorInfo{E::hsWindowBits8, 0,
                    "Error Decoding Extensions: client_max_window_bits=8 is not supported, "
                    "raw deflate needs a window of 9 to 15 bits"},
};

// Evaluated at compile time. It fails when any entry's Error differs from its position, so
// inserting an enumeration value without an entry in the same place breaks the build instead of
// shifting every later lookup.
constexpr bool CatalogueInOrder() {
  for (std::size_t i = 0; i < kCatalogue.size(); ++i)
    if (static_cast<std::size_t>(kCatalogue[i].Error) != i) return false;
  return true;
}
static_assert(CatalogueInOrder(), "error catalogue out of step with TzelWSError");
// The order check cannot see entries missing at the end. This pins the last entry, so with the
// order check the table has exactly hsWindowBits8 + 1 entries. A value added to the enumeration
// after hsWindowBits8 needs this assert moved to it.
static_assert(kCatalogue.back().Error == E::hsWindowBits8, "error catalogue incomplete");

}  // namespace

// Returns a reference into static storage that stays valid for the whole program. A value outside
// the table, such as an integer 99 cast to TzelWSError, yields the wsNone entry with code 0 and
// empty text.
const TzelWSErrorInfo& WSErrorInfo(TzelWSError aError) noexcept {
  const auto i = static_cast<std::size_t>(aError);
  return i < kCatalogue.size() ? kCatalogue[i] : kCatalogue[0];
}

// The message text comes from WSErrorText for the error, and the error value stays available apart
// from the text.
EzelWSException::EzelWSException(TzelWSError aError) : EzelException(WSErrorText(aError)), FError(aError) {}

// Keeps the given error value but uses the caller's message instead of the catalogue text.
EzelWSException::EzelWSException(TzelWSError aError, const std::string& aMessage)
    : EzelException(aMessage), FError(aError) {}

}  // namespace zel
