// STOMP 1.0, 1.1 and 1.2 frames: the writer, the reader and the frame object
// (TzelSTOMP) that builds every client command and turns received frames
// into events. Pure code: text in, text out, no sockets, no threads.
//
// A frame on the wire:
//
//   COMMAND EOL
//   name:value EOL        (0..n header lines; the first occurrence of a name wins)
//   EOL                   (an empty line ends the headers)
//   body                  (octets; exactly content-length of them when that
//                          header is there, else up to the first NUL)
//   NUL
//   *EOL                  (any number of EOLs: also heart-beats)
//
// EOL is LF; a CR in front of it is accepted (STOMP 1.2 allows CR LF). One
// text may carry several frames and heart-beat EOLs before, between and
// after them: the reader returns every frame.
//
// Header names and values are escaped in STOMP 1.1 and 1.2 (\\ \n \c, and \r
// in 1.2) on every frame except CONNECT and CONNECTED; STOMP 1.0 has no
// escaping. The escaping in force is the one of the version the broker
// answered in CONNECTED; before that answer nothing is escaped. A text that
// cannot be written safely under the escaping in force (a line break in a
// 1.0 value, a NUL anywhere in a header, a ":" in an unescaped name) is
// refused with EzelSTOMPError rather than written into a frame where it
// would end the line or the frame early and inject a header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zel/base/zelTypes.h"

namespace zel {

/// How header names and values are encoded.
enum TzelSTOMPEscaping : std::uint8_t {
  sesNone,  ///< STOMP 1.0, and the CONNECT and CONNECTED frames
  ses11,    ///< `\\` `\n` `\c`
  ses12     ///< `\\` `\n` `\c` `\r`
};

/// The escaping of a negotiated version text ("1.1", "1.2"; anything else,
/// the empty text included, is 1.0).
TzelSTOMPEscaping zelSTOMPEscapingOf(std::string_view aVersion) noexcept;

/// The failures of the codec, each with one fixed text (zelSTOMPErrorText).
enum class TzelSTOMPError : std::uint8_t {
  seBadEscape,       ///< an escape sequence the version does not define
  seShortBody,       ///< content-length runs past the end of the text
  seNoNulAfterBody,  ///< the content-length octets are not followed by NUL
  seUnsafeHeader,    ///< a header text that cannot be written under the escaping in force
  seBadHeaderLine    ///< a custom header line without ":"
};

const char* zelSTOMPErrorText(TzelSTOMPError aError) noexcept;

class EzelSTOMPError : public EzelException {
 public:
  explicit EzelSTOMPError(TzelSTOMPError aError) : EzelException(zelSTOMPErrorText(aError)), FError(aError) {}
  TzelSTOMPError Error() const noexcept { return FError; }

 private:
  TzelSTOMPError FError;
};

/// Appends aText to aOut escaped as aEscaping says. Throws EzelSTOMPError
/// (seUnsafeHeader) for a NUL, and with sesNone for CR or LF, or for ":" when
/// aName is true.
void zelSTOMPEscape(std::string& aOut, std::string_view aText, TzelSTOMPEscaping aEscaping, bool aName);
/// Appends the decoded aText to aOut. Throws EzelSTOMPError (seBadEscape) for
/// an undefined escape (a backslash at the end included) under ses11/ses12.
void zelSTOMPUnescape(std::string& aOut, std::string_view aText, TzelSTOMPEscaping aEscaping);

struct TzelSTOMPHeader {
  std::string Name;
  std::string Value;
};

/// One frame as read: command, decoded headers in wire order, body.
struct TzelSTOMPFrame {
  std::string Command;
  std::vector<TzelSTOMPHeader> Headers;
  std::string Body;
  /// The command line and the header lines as received (escaped, CR of a
  /// CR LF removed), each followed by LF. Empty when the frame had no empty
  /// line ending its headers.
  std::string RawHeaders;

  /// The first value of aName; empty when missing.
  std::string_view Header(std::string_view aName) const noexcept;
  bool HasHeader(std::string_view aName) const noexcept;
  void Clear() noexcept;
};

/// Reads the frames of one received text, in order. The text must outlive
/// the reader.
///
/// A frame whose NUL (or the end of the text) comes before the empty line
/// that ends its headers keeps only its command (no headers, no body, empty
/// RawHeaders). Without content-length, a missing NUL ends the body at the
/// end of the text.
class TzelSTOMPReader {
 public:
  explicit TzelSTOMPReader(std::string_view aText, TzelSTOMPEscaping aEscaping = sesNone) noexcept
      : FText(aText), FEscaping(aEscaping) {}

  /// The escaping of the frames read from now on (a CONNECTED frame in the
  /// text may change it). CONNECTED itself is never unescaped.
  void SetEscaping(TzelSTOMPEscaping aEscaping) noexcept { FEscaping = aEscaping; }

  /// Reads the next frame into aFrame; false when only EOLs are left.
  /// Throws EzelSTOMPError for a malformed frame (the rest of the text is
  /// then not read).
  bool Next(TzelSTOMPFrame& aFrame);
  /// The wire text of the frame last returned by Next.
  std::string_view FrameText() const noexcept { return FFrameText; }

 private:
  std::string_view FText;
  std::size_t FPos = 0;
  std::string_view FFrameText;
  TzelSTOMPEscaping FEscaping;
};

/// Writes one frame into a text: Command, Header..., then End.
class TzelSTOMPFrameWriter {
 public:
  /// Appends to aOut; aEscaping applies to the headers (pass sesNone for
  /// CONNECT).
  TzelSTOMPFrameWriter(std::string& aOut, std::string_view aCommand, TzelSTOMPEscaping aEscaping);
  /// name:value, escaped (or checked, see zelSTOMPEscape).
  void Header(std::string_view aName, std::string_view aValue);
  /// A "name:value" line given whole (split at its first ":"; both sides
  /// escaped or checked). Throws EzelSTOMPError (seBadHeaderLine) without ":".
  void HeaderLine(std::string_view aLine);
  /// The empty line, the body, NUL and LF.
  void End(std::string_view aBody = {});

 private:
  std::string& FOut;
  TzelSTOMPEscaping FEscaping;
};

/// Acknowledgement mode of a subscription: "auto", "client",
/// "client-individual".
enum TzelSTOMPACK : std::uint8_t { ackAuto, ackMultiple, ackIndividual };
const char* zelSTOMPACKText(TzelSTOMPACK aACK) noexcept;

struct TzelSTOMPAuthentication {
  bool Enabled = false;
  std::string Password;
  std::string Username;
};

/// The heart-beat announced in CONNECT (milliseconds): "Outgoing,Incoming".
struct TzelSTOMPHeartBeat {
  bool Enabled = true;
  std::int32_t Incoming = 0;
  std::int32_t Outgoing = 0;
};

/// The versions offered (all after construction).
struct TzelSTOMPVersion {
  bool V1_2 = true;
  bool V1_0 = true;
  bool V1_1 = true;
};

/// The frame object: builds each client frame as text and raises an event
/// per received server frame.
///
/// Threads: set the settings before use. The builders only read them (and
/// the negotiated version, atomically), so any thread may build frames
/// while one thread reads (Read, Dispatch, LastFrame, Clear). The events
/// run on the reading thread; their text arguments are valid during the call
/// only.
class TzelSTOMP {
 public:
  TzelSTOMPAuthentication Authentication;
  TzelSTOMPHeartBeat HeartBeat;
  TzelSTOMPVersion Version;

  /// Version, Server, Session, HeartBeat, RawHeaders.
  std::function<void(TzelSTOMP&, std::string_view, std::string_view, std::string_view, std::string_view,
                     std::string_view)>
      OnConnected;
  /// MessageText, ContentType, ContentLength (0 when not a number), ReceiptId,
  /// RawHeaders.
  std::function<void(TzelSTOMP&, std::string_view, std::string_view, int, std::string_view, std::string_view)>
      OnError;
  /// MessageText, Destination, MessageId, Subscription, ACK, ContentType,
  /// RawHeaders.
  std::function<void(TzelSTOMP&, std::string_view, std::string_view, std::string_view, std::string_view,
                     std::string_view, std::string_view, std::string_view)>
      OnMessage;
  /// ReceiptId, RawHeaders.
  std::function<void(TzelSTOMP&, std::string_view, std::string_view)> OnReceipt;

  // --- Frames (each returns the whole frame text). Custom header lines are
  // "name:value" texts. Throw EzelSTOMPError for a text that cannot be
  // written safely (see the top of this file). ---

  /// login and passcode (Authentication.Enabled); with 1.1 or 1.2 offered:
  /// accept-version, host, heart-beat (HeartBeat.Enabled); then the custom
  /// lines. Never escaped.
  std::string Connect(std::string_view aHost, const std::vector<std::string>& aCustomHeaders = {}) const;
  /// destination, content-type (if given), content-length (UTF-8 octets,
  /// when the body is not empty), transaction (if given), custom lines.
  std::string Send(std::string_view aDestination, std::string_view aText, std::string_view aContentType = {},
                   std::string_view aTransaction = {},
                   const std::vector<std::string>& aCustomHeaders = {}) const;
  std::string Subscribe(std::string_view aId, std::string_view aDestination, TzelSTOMPACK aACK,
                        const std::vector<std::string>& aCustomHeaders = {}) const;
  std::string UnSubscribe(std::string_view aId, const std::vector<std::string>& aCustomHeaders = {}) const;
  /// "id" (and "transaction" if given). Once the broker answered 1.0 or 1.1,
  /// whose ACK names the message by "message-id", that header is written
  /// instead, with "subscription" (1.1, if given).
  std::string ACK(std::string_view aId, std::string_view aTransaction = {},
                  std::string_view aSubscription = {}) const;
  /// As ACK; empty text when neither 1.1 nor 1.2 is offered (1.0 has no
  /// NACK).
  std::string NACK(std::string_view aId, std::string_view aTransaction = {},
                   std::string_view aSubscription = {}) const;
  std::string BeginTransaction(std::string_view aTransaction) const;
  std::string CommitTransaction(std::string_view aTransaction) const;
  std::string AbortTransaction(std::string_view aTransaction) const;
  /// aGraceful: "receipt" = a pseudo-random number from 1 to 9998, kept in
  /// Receipt().
  std::string Disconnect(bool aGraceful);
  /// A heart-beat: one LF.
  static std::string Ping() { return "\n"; }
  static std::string Pong() { return "\n"; }

  /// Receipt number of the last graceful DISCONNECT.
  std::int32_t Receipt() const noexcept { return FReceipt.load(std::memory_order_relaxed); }

  /// The version the broker answered in CONNECTED ("1.0" when it named
  /// none); empty before CONNECTED.
  std::string NegotiatedVersion() const;
  /// The escaping of the frames after CONNECTED.
  TzelSTOMPEscaping Escaping() const noexcept { return FEscaping.load(std::memory_order_acquire); }

  /// Reads every frame of aText and raises its event. False when a frame
  /// had a command other than CONNECTED, MESSAGE, ERROR and RECEIPT (no
  /// event for that one). Throws EzelSTOMPError for a malformed frame.
  bool Read(std::string_view aText);
  /// Keeps aFrame as the last frame (a CONNECTED frame also sets the
  /// negotiated version) and raises its event; false for an unknown
  /// command.
  bool Dispatch(TzelSTOMPFrame&& aFrame);
  /// The frame last read (valid on the reading thread).
  const TzelSTOMPFrame& LastFrame() const noexcept { return FLast; }
  /// Empties the last frame and forgets the negotiated version.
  void Clear();

 private:
  std::string AckFrame(std::string_view aCommand, std::string_view aId, std::string_view aTransaction,
                       std::string_view aSubscription) const;
  std::string TransactionFrame(std::string_view aCommand, std::string_view aTransaction) const;

  TzelSTOMPFrame FLast;
  std::atomic<std::int32_t> FReceipt{0};
  std::atomic<TzelSTOMPEscaping> FEscaping{sesNone};
  std::atomic<std::uint8_t> FNegotiated{0};  // 0: none yet; 10, 11, 12
};

}  // namespace zel
