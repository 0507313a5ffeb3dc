// Message assembly over the frame reader: turns frames into the records the
// connection raises as events (whole messages, fragments, ping, pong, close)
// or into one error from the catalogue.
//
// Delivery follows FragmentedMessages:
//   frgOnlyBuffer      one rkMessage per text or binary message, fragments
//                      joined;
//   frgOnlyFragmented  one rkFragment per data frame carrying that frame's
//                      bytes only, Continuation true while more frames follow;
//                      no rkMessage;
//   frgAll             one rkFragment per data frame carrying the message so
//                      far, then rkMessage when the last frame is in.
// Control frames may arrive between fragments and are delivered at once.
//
// Copies: a single-frame message (and, with frgOnlyFragmented, any frame)
// whose payload lies whole in the caller's buffer is delivered straight from
// that buffer. Otherwise the payload is copied once into the message buffer,
// which is reused from message to message (its capacity is given back after
// a message larger than 1 MiB).
//
// The compressed flag (RSV1 of the first frame) belongs to the message record:
// a control frame between the fragments has a record of its own and cannot
// change it. A compressed message is delivered as received (inflating is the
// extension's job) and its UTF-8 check is left to whoever inflates it.
//
// Terminal records: rkClose and rkError. After one of them the reader stops
// and nothing else is delivered. A sink that returns false from OnWSRecord
// also stops the reader, at the end of that frame.
//
// Thread safety: an instance belongs to the connection's read thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zel/base/zelTypes.h"
#include "zel/core/zelUTF8.h"
#include "zel/core/zelWSErrors.h"
#include "zel/core/zelWSFrameReader.h"
#include "zel/core/zelWSTypes.h"

namespace zel {

enum TzelWSRecordKind : std::uint8_t { rkMessage, rkFragment, rkPing, rkPong, rkClose, rkError };

/// One result of the reader. Data points into the caller's buffer or the
/// reader's own and is valid only during OnWSRecord.
struct TzelWSRecord {
  TzelWSRecordKind Kind = rkError;
  /// rkMessage, rkFragment: opText or opBinary (the opcode of the message's
  /// first frame); control records: opPing, opPong, opClose.
  TOpcode OpCode = opNone;
  /// The payload: message or fragment bytes, ping/pong payload, close reason.
  const std::uint8_t* Data = nullptr;
  std::size_t Size = 0;
  /// rkFragment: more frames of the message follow (the frame had FIN clear).
  bool Continuation = false;
  /// rkMessage, rkFragment: RSV1 was set on the message's first frame.
  bool Compressed = false;
  /// rkClose, rkError: the code this side puts in its own close frame (1000
  /// for a valid close, else the error's code).
  std::uint16_t CloseCode = 0;
  /// The code of the peer's close frame when one was read (0 when none or
  /// when its payload was empty).
  std::uint16_t PeerCloseCode = 0;
  /// rkError: what was wrong.
  TzelWSError Error = TzelWSError::wsNone;

  std::string_view Text() const noexcept { return {reinterpret_cast<const char*>(Data), Size}; }
};

class IzelWSMessageSink {
 public:
  virtual ~IzelWSMessageSink() = default;
  /// Returns false to stop reading after this record.
  virtual bool OnWSRecord(const TzelWSRecord& aRecord) = 0;
};

struct TzelWSMessageReaderOptions {
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  /// Check text messages and close reasons for well-formed UTF-8 (1007).
  bool ValidateUTF8 = false;
  /// Largest message accepted (1009 above it); with frgOnlyFragmented the
  /// largest frame, since nothing else is buffered.
  std::uint64_t MaxMessageSize = 64ull * 1024 * 1024;
  /// RSV bits of negotiated extensions, see TzelWSFrameReaderOptions.
  std::uint8_t AllowedRsv = 0;
  std::uint8_t AllowedRsvContinuation = 0;
  /// Server role only.
  bool DemandMasked = false;
};

/// True for the close codes a peer may send (RFC 6455 7.4, IANA registry):
/// 1000-1003, 1007-1014 and 3000-4999.
constexpr bool IsValidCloseCode(std::uint32_t aCode) noexcept {
  return (aCode >= 1000 && aCode <= 1003) || (aCode >= 1007 && aCode <= 1014) ||
         (aCode >= 3000 && aCode <= 4999);
}

class TzelWSMessageReader final : private IzelWSFrameSink {
 public:
  explicit TzelWSMessageReader(IzelWSMessageSink& aSink, const TzelWSMessageReaderOptions& aOptions = {});
  TzelWSMessageReader(const TzelWSMessageReader&) = delete;
  TzelWSMessageReader& operator=(const TzelWSMessageReader&) = delete;

  /// Feeds received bytes; returns how many were consumed (see the frame
  /// reader). Typically: Consume(Feed(Data(), Size())). With aHold, a
  /// single-frame message of 256 KiB to 1 MiB (text only without ValidateUTF8,
  /// which checks text as it arrives) is left in the caller's buffer until it
  /// is whole and then delivered from there, without a copy; Holding() says
  /// the caller should append more bytes (or feed without aHold) first.
  std::size_t Feed(const std::uint8_t* aData, std::size_t aSize, bool aHold = false) {
    return FFrames.Feed(aData, aSize, aHold);
  }
  bool Holding() const noexcept { return FFrames.Holding(); }
  std::uint64_t HeldFrameSize() const noexcept { return FFrames.HeldFrameSize(); }

  bool Stopped() const noexcept { return FFrames.Stopped(); }
  bool AtFrameBoundary() const noexcept { return FFrames.AtFrameBoundary(); }

  const TzelWSMessageReaderOptions& Options() const noexcept { return FOptions; }
  /// Changes the options (e.g. once extensions are negotiated). Takes effect
  /// from the next frame.
  void SetOptions(const TzelWSMessageReaderOptions& aOptions);

  /// Back to the start of a stream; the buffer's capacity is kept.
  void Reset() noexcept;

 private:
  bool OnFrameBegin(const TzelWSFrameHeader& aHeader) override;
  bool OnFramePayload(const std::uint8_t* aData, std::size_t aSize) override;
  bool OnFrameEnd() override;
  void OnFrameError(TzelWSError aError) override;

  bool ControlFrameEnd();
  bool DataFrameEnd();
  bool Emit(const TzelWSRecord& aRecord) { return FSink.OnWSRecord(aRecord); }
  bool EmitError(TzelWSError aError, std::uint16_t aPeerCode = 0);
  void EndMessage() noexcept;

  IzelWSMessageSink& FSink;
  TzelWSMessageReaderOptions FOptions;
  TzelWSFrameReader FFrames;

  // Current frame.
  TzelWSFrameHeader FFrame;
  std::uint64_t FFrameGot = 0;            // payload bytes of the frame received
  const std::uint8_t* FDirect = nullptr;  // whole payload, straight from the input

  // Current data message (its own record: control frames never touch it).
  TOpcode FMsgOpCode = opNone;
  bool FMsgCompressed = false;
  bool FMsgCheckUTF8 = false;
  TzelUTF8Validator FUTF8;
  TBytes FBuffer;

  // Current control frame.
  std::uint8_t FControl[125] = {};
  std::size_t FControlSize = 0;
};

}  // namespace zel
