// Compressed messages on the wire: the glue between the compression
// extensions and the frame writer and message reader, without I/O.
//
// Sending, AppendCompressedMessage: permessage-deflate compresses a message
// (or each streamed piece of it) into one payload, which the frame writer
// cuts into frames as usual, with RSV1 on the first frame only (RFC 7692 6,
// 7.2.1). deflate-frame compresses every frame on its own and sets RSV1 on
// each.
//
// Receiving, TzelWSMessageInflater: a message sink placed between the
// message reader and the connection's own sink. Records of compressed
// messages come out inflated, in the same delivery mode:
//   frgOnlyBuffer      the whole message inflated once;
//   frgOnlyFragmented  each fragment's bytes inflated as they come (the
//                      stream continues across fragments), the size limit
//                      applying per fragment as the reader's does;
//   frgAll             each fragment record carrying the message inflated so
//                      far, then the message.
// deflate-frame compresses each frame on its own, so its frames cannot be
// joined before inflating: with frgOnlyBuffer the message reader must run in
// frgAll, and this sink inflates each fragment record and passes on the
// whole message only.
// Text is checked for UTF-8 after inflating (1007), incrementally across
// fragments. Inflate errors and the inflated-size limit end the stream with
// an rkError record (1007 "Error Deflating Frame.", 1009 "Message too big").
// Uncompressed records and control records pass through untouched.
//
// Thread safety: AppendCompressedMessage runs under the connection's write
// lock; a TzelWSMessageInflater belongs to the connection's read thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zel/base/zelTypes.h"
#include "zel/core/zelUTF8.h"
#include "zel/core/zelWSCompression.h"
#include "zel/core/zelWSFrameWriter.h"
#include "zel/core/zelWSMessageReader.h"
#include "zel/core/zelWSTypes.h"

namespace zel {

/// Appends a text or binary message, or one streamed piece of it, compressed
/// with the active extension, as frames (see TzelWSFrameWriter::AppendMessage
/// for aFragmentSize and aStreaming). aScratch is a reusable buffer for the
/// compressed bytes. Throws EzelWSException (wsCompressFailed), also when no
/// extension is active.
void AppendCompressedMessage(TzelWSFrameWriter& aWriter, TzelWSExtensions& aExtensions, TBytes& aOut,
                             TOpcode aOpCode, const std::uint8_t* aData, std::size_t aSize, TBytes& aScratch,
                             std::size_t aFragmentSize = 0, TwsStreaming aStreaming = stmNone);

class TzelWSMessageInflater final : public IzelWSMessageSink {
 public:
  /// aExtensions must have an active extension before the first compressed
  /// record arrives; both references must outlive the object.
  TzelWSMessageInflater(IzelWSMessageSink& aSink, TzelWSExtensions& aExtensions,
                        TwsFragmentedMessages aFragmentedMessages = frgOnlyBuffer,
                        bool aValidateUTF8 = false);

  /// The reader's delivery mode and UTF-8 setting, to be kept in step with
  /// the message reader's options.
  void SetOptions(TwsFragmentedMessages aFragmentedMessages, bool aValidateUTF8) noexcept;

  bool OnWSRecord(const TzelWSRecord& aRecord) override;

  /// Back to the start of a stream; the buffer's capacity is kept.
  void Reset() noexcept;

 private:
  bool Error(TzelWSError aError);
  bool Deliver(const TzelWSRecord& aRecord, bool aEndsMessage);
  void EndMessage() noexcept;

  IzelWSMessageSink& FSink;
  TzelWSExtensions& FExtensions;
  TwsFragmentedMessages FMode;
  bool FValidateUTF8;
  bool FStopped = false;
  std::size_t FFed = 0;  // frgAll: compressed bytes of the message already inflated
  TBytes FOut;           // inflated bytes being delivered
  TzelUTF8Validator FUTF8;
};

}  // namespace zel
