/*
 * Encodes and decodes STOMP frames as text. zelSTOMPEscape and zelSTOMPUnescape handle header
 * escaping for each version. TzelSTOMPFrameWriter appends a command, escaped header lines and a
 * NUL-ended body to a caller's string. TzelSTOMPReader walks a text holding one or more frames and
 * fills a reused TzelSTOMPFrame on each call. TzelSTOMP builds the client frames with that writer,
 * and in Read and Dispatch it keeps the last frame read and hands its parts to the On* callbacks.
 * A CONNECTED frame stores the negotiated version and escaping in atomics; the version then picks
 * the ACK and NACK header names.
 */
#include "zel/protocols/zelSTOMP.h"

#include <charconv>
#include <cstring>
#include <random>
#include <utility>

namespace zel {

namespace {

// Characters escaped in 1.1 headers are backslash, LF and colon; the 1.2 set adds CR.
constexpr std::string_view kEscapedNeeded11 = "\\\n:";
constexpr std::string_view kEscapedNeeded12 = "\\\n:\r";

// Only exactly "1.2" or "1.1" give 12 or 11; anything else, including an empty or missing version,
// gives 10, so no input maps to 0.
std::uint8_t VersionCode(std::string_view aVersion) noexcept {
  if (aVersion == "1.2") return 12;
  if (aVersion == "1.1") return 11;
  return 10;
}

// Strips the CR of a CR LF line end.
std::string_view WithoutCR(std::string_view aLine) noexcept {
  if (!aLine.empty() && aLine.back() == '\r') aLine.remove_suffix(1);
  return aLine;
}

// A content-length value: decimal digits only, no sign, no blanks; false
// for anything else (the body then ends at its NUL).
bool ParseLength(std::string_view aText, std::size_t& aLength) noexcept {
  if (aText.empty()) return false;
  for (char c : aText)
    if (c < '0' || c > '9') return false;
  // Every char is already a digit, so from_chars can only succeed or overflow. Overflow sets
  // aLength to SIZE_MAX, which makes the caller's short-body check throw instead of reading a
  // wrapped size. Example: "42" gives 42, while "-1" or " 42" return false.
  auto [end, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), aLength);
  // Too many digits for a size is still a number: more than any text holds.
  if (ec == std::errc::result_out_of_range) aLength = static_cast<std::size_t>(-1);
  return ec == std::errc() || ec == std::errc::result_out_of_range;
}

// Each line must be "name:value". A line without a colon makes HeaderLine throw seBadHeaderLine
// out of the builder, so that frame is never returned.
void AppendLines(TzelSTOMPFrameWriter& aWriter, const std::vector<std::string>& aLines) {
  for (const std::string& line : aLines) aWriter.HeaderLine(line);
}

}  // namespace

// Only 1.1 and 1.2 escape; 1.0 and any unknown or empty version get sesNone.
TzelSTOMPEscaping zelSTOMPEscapingOf(std::string_view aVersion) noexcept {
  switch (VersionCode(aVersion)) {
    case 12:
      return ses12;
    case 11:
      return ses11;
    default:
      return sesNone;
  }
}

const char* zelSTOMPErrorText(TzelSTOMPError aError) noexcept {
  switch (aError) {
    case TzelSTOMPError::seBadEscape:
      return "STOMP frame with an undefined escape in a header.";
    case TzelSTOMPError::seShortBody:
      return "STOMP frame shorter than its content-length.";
    case TzelSTOMPError::seNoNulAfterBody:
      return "STOMP frame without NUL after its content-length octets.";
    case TzelSTOMPError::seUnsafeHeader:
      return "STOMP header text holds a character the frame cannot carry.";
    case TzelSTOMPError::seBadHeaderLine:
      return "STOMP header line without ':'.";
  }
  // Reached only for a value outside the listed enumerators.
  return "STOMP frame error.";
}

// A NUL is refused in every mode, since it would end the frame. When escaping, each special
// character becomes a two-char escape: under ses11, "a:b\c" becomes "a\cb\\c". CR is in the
// special set only for ses12, so under ses11 it passes through as it is.
void zelSTOMPEscape(std::string& aOut, std::string_view aText, TzelSTOMPEscaping aEscaping, bool aName) {
  if (aText.find('\0') != std::string_view::npos) throw EzelSTOMPError(TzelSTOMPError::seUnsafeHeader);
  if (aEscaping == sesNone) {
    // 1.0 (and CONNECT): the text goes out as it is, so it must not end the
    // line or, in a name, the name.
    if (aText.find_first_of(aName ? "\r\n:" : "\r\n") != std::string_view::npos)
      throw EzelSTOMPError(TzelSTOMPError::seUnsafeHeader);
    aOut.append(aText);
    return;
  }
  const std::string_view special = aEscaping == ses12 ? kEscapedNeeded12 : kEscapedNeeded11;
  std::size_t from = 0;
  for (;;) {
    // When at is npos, at - from wraps around, but substr clamps the count to what is left, so the
    // tail is still appended before the return below.
    const std::size_t at = aText.find_first_of(special, from);
    aOut.append(aText.substr(from, at - from));
    if (at == std::string_view::npos) return;
    switch (aText[at]) {
      case '\\':
        aOut.append("\\\\");
        break;
      case '\n':
        aOut.append("\\n");
        break;
      case ':':
        aOut.append("\\c");
        break;
      // Only CR reaches here, and only with ses12, because only that mode puts it in the search
      // set.
      default:  // CR, 1.2 only
        aOut.append("\\r");
        break;
    }
    from = at + 1;
  }
}

// Reverses zelSTOMPEscape: "a\cb" gives "a:b". With sesNone the text is copied with its
// backslashes kept. Characters already appended stay in aOut when a later escape throws.
void zelSTOMPUnescape(std::string& aOut, std::string_view aText, TzelSTOMPEscaping aEscaping) {
  if (aEscaping == sesNone) {
    aOut.append(aText);
    return;
  }
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = aText.find('\\', from);
    aOut.append(aText.substr(from, at - from));
    if (at == std::string_view::npos) return;
    // A lone backslash at the end, or any escape the version does not
    // define, is a protocol error: guessing would change the value.
    if (at + 1 >= aText.size()) throw EzelSTOMPError(TzelSTOMPError::seBadEscape);
    switch (aText[at + 1]) {
      case '\\':
        aOut.push_back('\\');
        break;
      case 'n':
        aOut.push_back('\n');
        break;
      case 'c':
        aOut.push_back(':');
        break;
      case 'r':
        // "\r" is defined only in 1.2; under 1.1 it is rejected like any other unknown escape.
        if (aEscaping != ses12) throw EzelSTOMPError(TzelSTOMPError::seBadEscape);
        aOut.push_back('\r');
        break;
      default:
        throw EzelSTOMPError(TzelSTOMPError::seBadEscape);
    }
    // Skips the backslash and its escape letter.
    from = at + 2;
  }
}

// ---------------------------------------------------------------------------
// TzelSTOMPFrame

std::string_view TzelSTOMPFrame::Header(std::string_view aName) const noexcept {
  // When a name repeats, the first match wins. An absent header gives an empty view that looks the
  // same as an empty value, so use HasHeader to tell them apart. The view points into Headers and
  // lasts only until the frame changes.
  for (const TzelSTOMPHeader& h : Headers)
    if (h.Name == aName) return h.Value;
  return {};
}

bool TzelSTOMPFrame::HasHeader(std::string_view aName) const noexcept {
  for (const TzelSTOMPHeader& h : Headers)
    if (h.Name == aName) return true;
  return false;
}

void TzelSTOMPFrame::Clear() noexcept {
  Command.clear();
  Headers.clear();
  Body.clear();
  RawHeaders.clear();
}

// ---------------------------------------------------------------------------
// TzelSTOMPReader

bool TzelSTOMPReader::Next(TzelSTOMPFrame& aFrame) {
  // Reads the frame at FPos, writes it into aFrame and moves FPos past its NUL; returns false once
  // only EOLs are left. Command, Body and RawHeaders are cleared here, while Headers keeps its
  // strings for reuse and is trimmed further down.
  aFrame.Command.clear();
  aFrame.Body.clear();
  aFrame.RawHeaders.clear();
  const std::string_view t = FText;
  const std::size_t n = t.size();
  std::size_t p = FPos;
  // Heart-beats (EOLs) before the frame.
  while (p < n && (t[p] == '\n' || (t[p] == '\r' && p + 1 < n && t[p + 1] == '\n')))
    p += t[p] == '\r' ? 2 : 1;
  // Only heart-beats were left. FPos is pinned to the end, so every later call also returns false.
  if (p >= n) {
    aFrame.Headers.clear();
    FPos = n;
    FFrameText = {};
    return false;
  }
  const std::size_t start = p;
  // A line ends at LF; a NUL (or the end) before it ends the frame there.
  auto lineEnd = [&](std::size_t aFrom) {
    // Two vectorised scans instead of a per-octet test against a set.
    const char* from = t.data() + aFrom;
    // Searches for LF in the rest of the text, then for NUL only up to that LF, so the result is
    // the nearer of the two, or n. Example: "AB\0C\n" from 0 gives 2.
    const auto* lf = static_cast<const char*>(std::memchr(from, '\n', n - aFrom));
    const std::size_t end = lf ? static_cast<std::size_t>(lf - t.data()) : n;
    const auto* nul = static_cast<const char*>(std::memchr(from, '\0', end - aFrom));
    return nul ? static_cast<std::size_t>(nul - t.data()) : end;
  };
  auto endAt = [&](std::size_t aStop) {  // the frame ends at a NUL (consumed) or at the end
    // Example: with a NUL at 10 and n = 20, FPos becomes 11 and the frame text covers start
    // through the NUL.
    FPos = aStop < n ? aStop + 1 : n;
    FFrameText = t.substr(start, FPos - start);
  };

  std::size_t e = lineEnd(p);
  aFrame.Command.assign(WithoutCR(t.substr(p, e - p)));
  // A command line not ended by LF (a NUL or the end of text comes first) makes a frame of the
  // command alone, with no headers and no body.
  if (e >= n || t[e] != '\n') {
    aFrame.Headers.clear();
    endAt(e);
    return true;
  }
  // Header lines up to the empty line. The header strings of the frame read
  // before are reused, so a reader of a stream of frames does not allocate
  // for each header.
  const TzelSTOMPEscaping escaping = aFrame.Command == "CONNECTED" ? sesNone : FEscaping;
  // RawHeaders receives the command and then each header line as read: CR stripped, still escaped,
  // one line per LF.
  aFrame.RawHeaders.append(aFrame.Command).push_back('\n');
  std::size_t used = 0;
  std::size_t bodyStart = 0;
  for (std::size_t q = e + 1;;) {
    const std::size_t le = lineEnd(q);
    if (le >= n || t[le] != '\n') {
      // No empty line before the frame's end: only the command counts.
      aFrame.Headers.clear();
      aFrame.RawHeaders.clear();
      endAt(le);
      return true;
    }
    const std::string_view line = WithoutCR(t.substr(q, le - q));
    q = le + 1;
    if (line.empty()) {
      bodyStart = q;
      break;
    }
    aFrame.RawHeaders.append(line).push_back('\n');
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // not a header; kept in RawHeaders only
    // Slots below used are overwritten; a new slot is added only when this frame has more headers
    // than any earlier one.
    if (used == aFrame.Headers.size()) aFrame.Headers.emplace_back();
    TzelSTOMPHeader& h = aFrame.Headers[used++];
    h.Name.clear();
    h.Value.clear();
    // A bad escape throws here, leaving aFrame partly filled and FPos unchanged, so the next call
    // would read the same frame again.
    zelSTOMPUnescape(h.Name, line.substr(0, colon), escaping);
    zelSTOMPUnescape(h.Value, line.substr(colon + 1), escaping);
  }
  // Drops slots left over from a larger earlier frame.
  aFrame.Headers.resize(used);
  // The body: exactly content-length octets when the header holds a number,
  // whatever NULs they contain; otherwise up to the first NUL.
  std::size_t length = 0;
  // A header that is present but not a number, such as "12a" or an empty value, falls back to the
  // NUL scan below.
  if (ParseLength(aFrame.Header("content-length"), length)) {
    // Example: with bodyStart 30 and n 40, a length of 10 passes this check, but t[40] lies past
    // the end, so seNoNulAfterBody is thrown. A length of 9 needs t[39] == '\0'.
    if (length > n - bodyStart) throw EzelSTOMPError(TzelSTOMPError::seShortBody);
    if (bodyStart + length >= n || t[bodyStart + length] != '\0')
      throw EzelSTOMPError(TzelSTOMPError::seNoNulAfterBody);
    aFrame.Body.assign(t.substr(bodyStart, length));
    endAt(bodyStart + length);
    return true;
  }
  // Without a usable length the body ends at the first NUL. If there is none, it runs to the end
  // of the text and the frame is still taken as complete.
  std::size_t nul = t.find('\0', bodyStart);
  if (nul == std::string_view::npos) nul = n;
  aFrame.Body.assign(t.substr(bodyStart, nul - bodyStart));
  endAt(nul);
  return true;
}

// ---------------------------------------------------------------------------
// TzelSTOMPFrameWriter

TzelSTOMPFrameWriter::TzelSTOMPFrameWriter(std::string& aOut, std::string_view aCommand,
                                           TzelSTOMPEscaping aEscaping)
    : FOut(aOut), FEscaping(aEscaping) {
  // The command line is written at construction; Header calls follow, and End closes the header
  // block.
  FOut.append(aCommand).push_back('\n');
}

// aName is true for the name, so in sesNone mode a colon in the name is refused, while a colon in
// the value is allowed.
void TzelSTOMPFrameWriter::Header(std::string_view aName, std::string_view aValue) {
  zelSTOMPEscape(FOut, aName, FEscaping, true);
  FOut.push_back(':');
  zelSTOMPEscape(FOut, aValue, FEscaping, false);
  FOut.push_back('\n');
}

// Splits at the first colon: "a:b:c" becomes name "a" and value "b:c", and the value's colon is
// then escaped unless the mode is sesNone.
void TzelSTOMPFrameWriter::HeaderLine(std::string_view aLine) {
  const std::size_t colon = aLine.find(':');
  if (colon == std::string_view::npos) throw EzelSTOMPError(TzelSTOMPError::seBadHeaderLine);
  Header(aLine.substr(0, colon), aLine.substr(colon + 1));
}

// Writes the blank line that ends the headers, then the body unescaped, the NUL terminator and an
// EOL.
void TzelSTOMPFrameWriter::End(std::string_view aBody) {
  FOut.push_back('\n');
  FOut.append(aBody);
  FOut.push_back('\0');
  FOut.push_back('\n');
}

// ackMultiple maps to "client" and ackIndividual to "client-individual"; every other value goes
// out as "auto".
const char* zelSTOMPACKText(TzelSTOMPACK aACK) noexcept {
  switch (aACK) {
    case ackMultiple:
      return "client";
    case ackIndividual:
      return "client-individual";
    default:
      return "auto";
  }
}

// ---------------------------------------------------------------------------
// TzelSTOMP: frames

std::string TzelSTOMP::Connect(std::string_view aHost, const std::vector<std::string>& aCustomHeaders) const {
  std::string out;
  // CONNECT is never escaped: a 1.0 broker reads it too.
  TzelSTOMPFrameWriter w(out, "CONNECT", sesNone);
  if (Authentication.Enabled) {
    w.Header("login", Authentication.Username);
    w.Header("passcode", Authentication.Password);
  }
  // accept-version, host and heart-beat go out only when 1.1 or 1.2 is offered, so a CONNECT
  // offering only 1.0 carries just the credentials and custom lines. Example: with V1_0 and V1_2
  // on, accept-version is "1.0,1.2".
  if (Version.V1_1 || Version.V1_2) {
    std::string versions;
    for (auto [on, text] : {std::pair{Version.V1_0, "1.0"}, {Version.V1_1, "1.1"}, {Version.V1_2, "1.2"}}) {
      if (!on) continue;
      if (!versions.empty()) versions.push_back(',');
      versions.append(text);
    }
    w.Header("accept-version", versions);
    w.Header("host", aHost);
    if (HeartBeat.Enabled)
      w.Header("heart-beat", std::to_string(HeartBeat.Outgoing) + "," + std::to_string(HeartBeat.Incoming));
  }
  AppendLines(w, aCustomHeaders);
  w.End();
  return out;
}

std::string TzelSTOMP::Send(std::string_view aDestination, std::string_view aText,
                            std::string_view aContentType, std::string_view aTransaction,
                            const std::vector<std::string>& aCustomHeaders) const {
  std::string out;
  out.reserve(aText.size() + aDestination.size() + 64);
  TzelSTOMPFrameWriter w(out, "SEND", Escaping());
  w.Header("destination", aDestination);
  if (!aContentType.empty()) w.Header("content-type", aContentType);
  // Text is held as UTF-8, so its size is the octet count.
  if (!aText.empty()) w.Header("content-length", std::to_string(aText.size()));
  if (!aTransaction.empty()) w.Header("transaction", aTransaction);
  AppendLines(w, aCustomHeaders);
  // An empty aText has no content-length header, so a reader ends its body at the NUL.
  w.End(aText);
  return out;
}

std::string TzelSTOMP::Subscribe(std::string_view aId, std::string_view aDestination, TzelSTOMPACK aACK,
                                 const std::vector<std::string>& aCustomHeaders) const {
  std::string out;
  TzelSTOMPFrameWriter w(out, "SUBSCRIBE", Escaping());
  w.Header("id", aId);
  w.Header("destination", aDestination);
  w.Header("ack", zelSTOMPACKText(aACK));
  AppendLines(w, aCustomHeaders);
  w.End();
  return out;
}

std::string TzelSTOMP::UnSubscribe(std::string_view aId,
                                   const std::vector<std::string>& aCustomHeaders) const {
  std::string out;
  TzelSTOMPFrameWriter w(out, "UNSUBSCRIBE", Escaping());
  w.Header("id", aId);
  AppendLines(w, aCustomHeaders);
  w.End();
  return out;
}

std::string TzelSTOMP::AckFrame(std::string_view aCommand, std::string_view aId,
                                std::string_view aTransaction, std::string_view aSubscription) const {
  std::string out;
  TzelSTOMPFrameWriter w(out, aCommand, Escaping());
  // A value of 0 (before any CONNECTED) or 12 falls to the 1.2 "id" form.
  const std::uint8_t negotiated = FNegotiated.load(std::memory_order_acquire);
  if (negotiated == 10 || negotiated == 11) {
    // 1.0 and 1.1 name the message by its message-id (and 1.1 by the
    // subscription too); "id" is the 1.2 header.
    w.Header("message-id", aId);
    if (negotiated == 11 && !aSubscription.empty()) w.Header("subscription", aSubscription);
  } else {
    w.Header("id", aId);
  }
  if (!aTransaction.empty()) w.Header("transaction", aTransaction);
  w.End();
  return out;
}

std::string TzelSTOMP::ACK(std::string_view aId, std::string_view aTransaction,
                           std::string_view aSubscription) const {
  return AckFrame("ACK", aId, aTransaction, aSubscription);
}

std::string TzelSTOMP::NACK(std::string_view aId, std::string_view aTransaction,
                            std::string_view aSubscription) const {
  // Tests the versions offered, not the one negotiated; with neither 1.1 nor 1.2 offered, the
  // result is an empty string.
  if (!Version.V1_1 && !Version.V1_2) return {};
  return AckFrame("NACK", aId, aTransaction, aSubscription);
}

std::string TzelSTOMP::TransactionFrame(std::string_view aCommand, std::string_view aTransaction) const {
  std::string out;
  TzelSTOMPFrameWriter w(out, aCommand, Escaping());
  w.Header("transaction", aTransaction);
  w.End();
  return out;
}

std::string TzelSTOMP::BeginTransaction(std::string_view aTransaction) const {
  return TransactionFrame("BEGIN", aTransaction);
}
std::string TzelSTOMP::CommitTransaction(std::string_view aTransaction) const {
  return TransactionFrame("COMMIT", aTransaction);
}
std::string TzelSTOMP::AbortTransaction(std::string_view aTransaction) const {
  return TransactionFrame("ABORT", aTransaction);
}

std::string TzelSTOMP::Disconnect(bool aGraceful) {
  std::string out;
  TzelSTOMPFrameWriter w(out, "DISCONNECT", Escaping());
  if (aGraceful) {
    // A receipt number only tells this DISCONNECT's RECEIPT apart; it needs
    // no unpredictability.
    thread_local std::minstd_rand random{std::random_device{}()};
    const auto receipt = static_cast<std::int32_t>(std::uniform_int_distribution<int>(1, 9998)(random));
    // Stored only on a graceful call; otherwise FReceipt keeps its previous value.
    FReceipt.store(receipt, std::memory_order_relaxed);
    w.Header("receipt", std::to_string(receipt));
  }
  w.End();
  return out;
}

// ---------------------------------------------------------------------------
// TzelSTOMP: reading

std::string TzelSTOMP::NegotiatedVersion() const {
  // 0, the value after Clear and before any CONNECTED, gives an empty string.
  switch (FNegotiated.load(std::memory_order_acquire)) {
    case 10:
      return "1.0";
    case 11:
      return "1.1";
    case 12:
      return "1.2";
    default:
      return {};
  }
}

// Returns to the state before CONNECTED: no last frame, no version, no escaping.
void TzelSTOMP::Clear() {
  FLast.Clear();
  FNegotiated.store(0, std::memory_order_release);
  FEscaping.store(sesNone, std::memory_order_release);
}

bool TzelSTOMP::Read(std::string_view aText) {
  // Dispatches every frame in aText and returns false if any command was unknown. An
  // EzelSTOMPError from a bad frame leaves Read at once, and the frames after it are not read.
  TzelSTOMPReader reader(aText, Escaping());
  bool known = true;
  TzelSTOMPFrame frame;
  while (reader.Next(frame)) {
    // Dispatch comes first in the expression, so an earlier unknown frame does not short-circuit
    // the calls for later ones.
    known = Dispatch(std::move(frame)) && known;
    // Re-reads Escaping() after each frame, since a CONNECTED changes the stored escaping for the
    // frames after it in this text.
    reader.SetEscaping(Escaping());
  }
  return known;
}

bool TzelSTOMP::Dispatch(TzelSTOMPFrame&& aFrame) {
  // The frame is moved into FLast. The views passed to the callbacks point into it and hold only
  // until the next Dispatch or Clear.
  FLast = std::move(aFrame);
  const TzelSTOMPFrame& f = FLast;
  if (f.Command == "CONNECTED") {
    const std::string_view version = f.Header("version");
    // A CONNECTED without a version header records 10, which NegotiatedVersion reports as "1.0".
    FNegotiated.store(VersionCode(version), std::memory_order_release);
    FEscaping.store(zelSTOMPEscapingOf(version), std::memory_order_release);
    if (OnConnected)
      OnConnected(*this, version, f.Header("server"), f.Header("session"), f.Header("heart-beat"),
                  f.RawHeaders);
    return true;
  }
  if (f.Command == "MESSAGE") {
    if (OnMessage)
      OnMessage(*this, f.Body, f.Header("destination"), f.Header("message-id"), f.Header("subscription"),
                f.Header("ack"), f.Header("content-type"), f.RawHeaders);
    return true;
  }
  if (f.Command == "ERROR") {
    if (OnError) {
      std::size_t length = 0;
      // A length that is missing, not numeric or above INT_MAX is passed on as 0.
      const int contentLength = ParseLength(f.Header("content-length"), length) && length <= 0x7fffffff
                                    ? static_cast<int>(length)
                                    : 0;
      OnError(*this, f.Body, f.Header("content-type"), contentLength, f.Header("receipt-id"), f.RawHeaders);
    }
    return true;
  }
  if (f.Command == "RECEIPT") {
    if (OnReceipt) OnReceipt(*this, f.Header("receipt-id"), f.RawHeaders);
    return true;
  }
  // Other commands stay in FLast but are reported as unknown.
  return false;
}

}  // namespace zel
