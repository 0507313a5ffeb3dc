// The RFC 6455 frame writer: builds whole frames (header, length, masking
// key, masked payload) into a caller's buffer, so the connection can send
// each frame, or each fragmented message, with one write under its write
// lock.
//
// Every masked frame gets a fresh four-byte key from the random source (RFC
// 6455 5.3, 10.3); the default source is OpenSSL's CSPRNG. The payload is
// copied and masked in one pass, a 64-bit word at a time.
//
// Thread safety: an instance (and its random source) is used under the
// connection's write lock; it holds no other state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "zel/base/zelTypes.h"
#include "zel/core/zelWSRandom.h"
#include "zel/core/zelWSTypes.h"

namespace zel {

class TzelWSFrameWriter {
 public:
  /// The longest header: 2 bytes, 8 bytes of length, 4 bytes of key.
  static constexpr std::size_t kMaxHeaderSize = 14;
  /// Control frames carry at most this many payload bytes (RFC 6455 5.5).
  static constexpr std::size_t kMaxControlPayload = 125;

  /// aRandom supplies masking keys and must outlive the writer; nullptr uses
  /// a TzelSecureRandom owned by the writer. aMasked is true for the client
  /// role (RFC 6455 5.1), false for a server.
  explicit TzelWSFrameWriter(IzelRandomSource* aRandom = nullptr, bool aMasked = true);

  bool Masked() const noexcept { return FMasked; }

  /// Size of a whole frame with aPayload payload bytes.
  static std::size_t FrameSize(std::size_t aPayload, bool aMasked) noexcept;

  /// Writes one frame to aOut, which must hold FrameSize(aSize, Masked())
  /// bytes; returns the bytes written. aRsv holds RSV bits as in the first
  /// byte (0x40 for a compressed message's first frame).
  std::size_t WriteFrame(std::uint8_t* aOut, TOpcode aOpCode, bool aFin, const std::uint8_t* aData,
                         std::size_t aSize, std::uint8_t aRsv = 0);

  /// Appends one frame to aOut.
  void AppendFrame(TBytes& aOut, TOpcode aOpCode, bool aFin, const std::uint8_t* aData, std::size_t aSize,
                   std::uint8_t aRsv = 0);

  /// Appends a text or binary message, or one streamed piece of it, as one or
  /// more frames. aFragmentSize > 0 cuts the payload into frames of that many
  /// bytes (the last shorter). aStreaming places the piece in a message the
  /// application sends in several calls:
  ///   stmNone             a whole message: aOpCode first, FIN on the last frame;
  ///   stmFirst            the start: aOpCode first, FIN clear throughout;
  ///   stmContinue         a middle piece: continuation frames, FIN clear;
  ///   stmLast, stmContinueAndLast
  ///                       the end: continuation frames, FIN on the last.
  /// aRsvFirst is set on the frame that carries aOpCode.
  void AppendMessage(TBytes& aOut, TOpcode aOpCode, const std::uint8_t* aData, std::size_t aSize,
                     std::size_t aFragmentSize = 0, TwsStreaming aStreaming = stmNone,
                     std::uint8_t aRsvFirst = 0);

  /// Appends a ping or pong. Throws EzelWSException (wsControlTooLong) for a
  /// payload above 125 bytes: an overlong control frame is a protocol error
  /// the peer would fail the connection for.
  void AppendControl(TBytes& aOut, TOpcode aOpCode, const std::uint8_t* aData, std::size_t aSize);

  /// Appends a close frame: the code as two bytes big-endian, then the reason
  /// cut to the 123 bytes that fit, at a UTF-8 character boundary. A code of
  /// 0 gives an empty close frame (no code, no reason).
  void AppendClose(TBytes& aOut, std::uint16_t aCode, std::string_view aReason = {});

 private:
  IzelRandomSource* FRandom;
  std::unique_ptr<TzelSecureRandom> FOwnRandom;
  bool FMasked;
};

}  // namespace zel
