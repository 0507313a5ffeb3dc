// The WebSocket compression extensions: permessage-deflate (RFC 7692) and the
// older per-frame "x-webkit-deflate-frame", without I/O.
//
// Two layers:
//   TzelWSDeflater / TzelWSInflater  one raw-deflate stream per direction,
//       kept for the connection's life. Context takeover (RFC 7692 7.1.1)
//       is the stream simply carrying on from message to message; without
//       it the stream is reset after each message. No history is copied or
//       re-loaded per message.
//   TzelWSExtensions  the user's settings (what to offer), the offer lines
//       of the upgrade request, the decoding of the server's answer, and,
//       once an extension is active, the engines the connection compresses
//       and inflates with.
//
// Wire rules the connection follows (RFC 7692 6, 7.2): RSV1 (0x40) on the
// first frame of a compressed message only, never on control frames; one
// compressed payload per message, which may be cut into frames anywhere; the
// payloads of all frames of a received message go through ReadStream, in
// order, then FinishReadStream. deflate-frame instead compresses every frame
// on its own, with RSV1 on each (PerFrame() is true). zelWSCompressedMessages.h
// applies these rules between the extensions and the frame writer and
// message reader.
//
// Size limit: the inflater counts the bytes it produces for a message and
// fails with wsMessageTooBig (1009) as soon as they pass the limit, so a
// small compressed frame cannot make the client allocate without bound.
//
// Thread safety: the settings belong to whoever configures the client (the
// GUI thread); a connection takes its own copy with Assign. Of that copy, the
// compressing side is used under the connection's write lock and the
// inflating side by its read thread only; the two never share state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zel/base/zelTypes.h"
#include "zel/core/zelWSErrors.h"

struct z_stream_s;

namespace zel {

/// Which end of the connection an extension object works for.
enum TwsApplicationMode : std::uint8_t { appNone, appServer, appClient };

/// Window sizes RFC 7692 allows to negotiate. zlib compresses raw deflate
/// with 9 to 15 only (it refuses 8 since 1.2.9), so 8 can be received but
/// never sent.
inline constexpr int kMinWindowBits = 8;
inline constexpr int kMaxWindowBits = 15;
inline constexpr int kMinDeflateWindowBits = 9;

/// The RSV1 bit as it sits in a frame's first byte.
inline constexpr std::uint8_t kRsvCompressed = 0x40;

/// One raw deflate stream (RFC 7692 7.2.1): every message ends with a sync
/// flush whose 00 00 FF FF tail is stripped.
class TzelWSDeflater {
 public:
  /// aWindowBits 9-15. Throws EzelWSException (wsCompressFailed) when zlib
  /// refuses the parameters.
  TzelWSDeflater(int aLevel, int aWindowBits, int aMemLevel, bool aNoContextTakeover);
  ~TzelWSDeflater();
  TzelWSDeflater(TzelWSDeflater&&) noexcept;
  TzelWSDeflater& operator=(TzelWSDeflater&&) noexcept;

  /// Compresses aSize bytes and appends the compressed bytes to aOut. A
  /// message sent in pieces (streamed writes) gives each piece with aLast
  /// false, and the final one (possibly empty) with aLast true; each piece's
  /// output is complete deflate data, so it can go out in its own frame.
  /// Throws EzelWSException (wsCompressFailed).
  void Compress(const std::uint8_t* aData, std::size_t aSize, TBytes& aOut, bool aLast = true);

  /// True between a piece with aLast false and the message's last piece.
  bool InMessage() const noexcept { return FInMessage; }
  int WindowBits() const noexcept { return FWindowBits; }
  bool NoContextTakeover() const noexcept { return FNoContextTakeover; }

 private:
  struct TStream;
  std::unique_ptr<TStream> FStream;
  int FWindowBits;
  bool FNoContextTakeover;
  bool FInMessage = false;
};

/// One raw inflate stream (RFC 7692 7.2.2). The payload of a message is fed
/// in any pieces (frame by frame, or as it arrives); FinishInflate appends the
/// 00 00 FF FF tail and closes the message.
///
/// The stream always uses a 15-bit window, which inflates anything a peer
/// compressed with a smaller one, including the 9-bit window some
/// compressors use when 8 was negotiated.
class TzelWSInflater {
 public:
  /// aMaxMessageSize: the largest inflated message, 0 for no limit.
  explicit TzelWSInflater(bool aNoContextTakeover, std::uint64_t aMaxMessageSize = 0);
  ~TzelWSInflater();
  TzelWSInflater(TzelWSInflater&&) noexcept;
  TzelWSInflater& operator=(TzelWSInflater&&) noexcept;

  /// Inflates the next compressed bytes of the current message and appends
  /// the result to aOut. Returns wsNone, wsInflateFailed (corrupt data, the
  /// stream is then unusable) or wsMessageTooBig (the message passed the
  /// limit; aOut holds at most the limit's bytes of it).
  TzelWSError Inflate(const std::uint8_t* aData, std::size_t aSize, TBytes& aOut);
  /// Ends the current message (appends what the tail flushes out).
  TzelWSError Finish(TBytes& aOut);
  /// Inflate of a whole message, then Finish.
  TzelWSError InflateMessage(const std::uint8_t* aData, std::size_t aSize, TBytes& aOut);

  /// Inflated bytes of the current message so far.
  std::uint64_t MessageSize() const noexcept { return FMessageSize; }
  /// Starts the size count again inside a message: for a receiver that hands
  /// out every fragment and keeps none, the limit applies per fragment.
  void RestartSizeCount() noexcept { FMessageSize = 0; }
  std::uint64_t MaxMessageSize() const noexcept { return FMaxMessageSize; }
  void SetMaxMessageSize(std::uint64_t aMax) noexcept { FMaxMessageSize = aMax; }
  bool NoContextTakeover() const noexcept { return FNoContextTakeover; }

 private:
  TzelWSError Run(const std::uint8_t* aData, std::size_t aSize, TBytes& aOut);
  bool Restart(bool aKeepWindow);
  TzelWSError Fail(TzelWSError aError) noexcept {
    FError = aError;
    return aError;
  }

  struct TStream;
  std::unique_ptr<TStream> FStream;
  bool FNoContextTakeover;
  std::uint64_t FMaxMessageSize;
  std::uint64_t FMessageSize = 0;
  bool FBlockEnded = false;  // the peer closed its deflate stream (BFINAL) in this message
  TzelWSError FError = TzelWSError::wsNone;
};

/// What both extensions share.
class TzelWSExtension_Base {
 public:
  virtual ~TzelWSExtension_Base();

  /// The end this object works for; set through TzelWSExtensions::SetMode.
  TwsApplicationMode Mode = appNone;
  /// Offer this extension in the upgrade request. Default false.
  bool Enabled = false;
  /// RSV1 of the current received message's first frame (DecodeHeader).
  bool MessageCompressed = false;

  /// Negotiated for this connection (set by the answer's decoding only).
  bool Active() const noexcept { return FActive; }
  /// The extension's token: "permessage-deflate" or "x-webkit-deflate-frame".
  virtual std::string GetName() const = 0;
  /// The offer without the header name, e.g. "permessage-deflate; client_max_window_bits".
  virtual std::string HeaderExtension() const = 0;
  /// The whole offer line: "Sec-WebSocket-Extensions: " + HeaderExtension().
  std::string GetHeaderExtension() const;

  /// Sets RSV1 in a data frame's first byte when active.
  void EncodeHeader(std::uint8_t& aByte) const noexcept {
    if (FActive) aByte |= kRsvCompressed;
  }
  /// Records RSV1 of a received frame's first byte.
  void DecodeHeader(std::uint8_t aByte) noexcept {
    MessageCompressed = FActive && (aByte & kRsvCompressed) != 0;
  }

  /// The engines of an active extension (nullptr before activation). The
  /// compressor (a few hundred KiB with the default settings) is created on
  /// first use, so a connection that only receives never allocates it; it
  /// throws EzelWSException (wsCompressFailed) when zlib refuses.
  TzelWSDeflater* Deflater();
  TzelWSInflater* Inflater() noexcept { return FInflater.get(); }

 protected:
  TzelWSExtension_Base() = default;
  TzelWSExtension_Base(const TzelWSExtension_Base&) = delete;
  TzelWSExtension_Base& operator=(const TzelWSExtension_Base&) = delete;
  void AssignBase(const TzelWSExtension_Base& aSource);
  /// Creates the engines and marks the extension active.
  void Activate(int aLevel, int aDeflateBits, int aMemLevel, bool aDeflateReset, bool aInflateReset);
  void Deactivate() noexcept;

  bool FActive = false;
  // The compressor's parameters, fixed by the negotiation.
  int FLevel = 0;
  int FDeflateBits = 15;
  int FMemLevel = 9;
  bool FDeflateReset = false;
  std::unique_ptr<TzelWSDeflater> FDeflater;
  std::unique_ptr<TzelWSInflater> FInflater;

  friend class TzelWSExtensions;
};

/// permessage-deflate (RFC 7692).
class TzelWSExtension_PerMessage_Deflate final : public TzelWSExtension_Base {
 public:
  TzelWSExtension_PerMessage_Deflate() = default;

  /// Window of the client's compressor, 8-15, default 15. The setters throw
  /// EzelWSException (wsInvalidWindowBits) for other values.
  int ClientMaxWindowBits() const noexcept { return FClientMaxWindowBits; }
  void SetClientMaxWindowBits(int aValue);
  /// Window of the server's compressor, 8-15, default 15.
  int ServerMaxWindowBits() const noexcept { return FServerMaxWindowBits; }
  void SetServerMaxWindowBits(int aValue);
  /// The client resets its compressor after every message. Default false.
  bool ClientNoContextTakeOver = false;
  /// The server resets its compressor after every message. Default false.
  bool ServerNoContextTakeOver = false;
  /// zlib memory level of the compressor, 1-9. Default 9.
  int MemLevel = 9;

  /// Copies Mode, Enabled, the window and context settings and MemLevel
  /// (not the negotiated state).
  void Assign(const TzelWSExtension_PerMessage_Deflate& aSource);

  std::string GetName() const override { return "permessage-deflate"; }
  std::string HeaderExtension() const override;

 private:
  friend class TzelWSExtensions;
  /// Applies the parameters of the server's answer and activates.
  void DecodeExtension(const std::vector<std::string_view>& aParams);

  int FClientMaxWindowBits = 15;
  int FServerMaxWindowBits = 15;
};

/// x-webkit-deflate-frame: every frame compressed on its own, always with
/// context takeover.
class TzelWSExtension_DeflateFrame final : public TzelWSExtension_Base {
 public:
  TzelWSExtension_DeflateFrame() = default;

  /// Window of the compressor, 8-15, default 15 (9 is used for 8).
  int WindowBits() const noexcept { return FWindowBits; }
  void SetWindowBits(int aValue);

  /// Copies Mode, Enabled and WindowBits.
  void Assign(const TzelWSExtension_DeflateFrame& aSource);

  std::string GetName() const override { return "x-webkit-deflate-frame"; }
  std::string HeaderExtension() const override { return "x-webkit-deflate-frame"; }

 private:
  friend class TzelWSExtensions;
  void DecodeExtension();

  int FWindowBits = 15;
};

/// The extension set of a client, and of each of its connections.
class TzelWSExtensions {
 public:
  TzelWSExtensions() = default;
  TzelWSExtensions(const TzelWSExtensions&) = delete;
  TzelWSExtensions& operator=(const TzelWSExtensions&) = delete;

  TzelWSExtension_DeflateFrame DeflateFrame;
  TzelWSExtension_PerMessage_Deflate PerMessage_Deflate;

  /// Setting the mode sets it on both extensions.
  TwsApplicationMode Mode() const noexcept { return FMode; }
  void SetMode(TwsApplicationMode aMode) noexcept;

  /// Copies the settings of both extensions and the mode; the copy starts
  /// with nothing negotiated.
  void Assign(const TzelWSExtensions& aSource);

  /// True when the answer activated an extension.
  bool ExtensionNegotiated() const noexcept { return FExtensionNegotiated; }
  /// True when either extension is active.
  bool Compression() const noexcept { return PerMessage_Deflate.Active() || DeflateFrame.Active(); }
  /// Names of the active extensions.
  std::vector<std::string> List() const;
  /// The active extension, nullptr when none.
  TzelWSExtension_Base* ActiveExtension() noexcept;

  /// appClient mode: appends one "Sec-WebSocket-Extensions: ..." line per
  /// enabled extension, permessage-deflate first.
  void WriteHeader(std::vector<std::string>& aHeaders) const;

  /// Decodes the server's Sec-WebSocket-Extensions value (empty: nothing
  /// negotiated). At most one extension becomes active: permessage-deflate
  /// when the answer names it, else deflate-frame. Throws EzelWSException:
  /// wsInvalidWindowBits for a window value outside 8-15, hsWindowBits8 when
  /// the server asks this side to compress with 8 bits, wsInflateFailed when
  /// zlib cannot set up the inflate stream.
  void DecodeExtensions(std::string_view aText);

  /// RSV bits the frame reader must accept: on a message's first frame, and
  /// on continuation frames (deflate-frame only).
  std::uint8_t AllowedRsv() const noexcept { return Compression() ? kRsvCompressed : 0; }
  std::uint8_t AllowedRsvContinuation() const noexcept { return DeflateFrame.Active() ? kRsvCompressed : 0; }
  /// True when every frame, not every message, is compressed on its own.
  bool PerFrame() const noexcept { return DeflateFrame.Active(); }

  /// Sets RSV1 in the first byte of a data frame when an extension is active
  /// (the caller applies it to a message's first frame, or with deflate-frame
  /// to every frame).
  void EncodeHeader(std::uint8_t& aByte) const noexcept;
  /// Records RSV1 of a received data message's first frame.
  void DecodeHeader(std::uint8_t aByte) noexcept;

  /// Compresses an outgoing payload (a message, a streamed piece of one, or
  /// with deflate-frame a frame) and appends it to aOut. Throws
  /// EzelWSException (wsCompressFailed), also when no extension is active.
  void WriteStream(const std::uint8_t* aData, std::size_t aSize, TBytes& aOut, bool aLast = true);

  /// Inflates the payload of a received compressed message, or the next
  /// piece of it, appending to aOut; FinishReadStream ends the message.
  /// Return values as TzelWSInflater (wsInflateFailed also when no extension
  /// is active).
  TzelWSError ReadStream(const std::uint8_t* aData, std::size_t aSize, TBytes& aOut);
  TzelWSError FinishReadStream(TBytes& aOut);

  /// The limit on a received message's inflated size (0: none); kept for
  /// engines created later.
  void SetMaxMessageSize(std::uint64_t aMax) noexcept;
  std::uint64_t MaxMessageSize() const noexcept { return FMaxMessageSize; }

 private:
  TwsApplicationMode FMode = appNone;
  bool FExtensionNegotiated = false;
  std::uint64_t FMaxMessageSize = 0;
};

}  // namespace zel
