// The transport side of a connection object.
#include "zel/transport/zelTCPConnection.h"

#include <cstring>

#include "zel/base/zelStrings.h"

namespace zel {

void TzelTCPConnection_Base::DoInitialize(IzelByteTransport* aTCPConnection) {
  // Set on every initialization; FLogFile is reset first, so a log client found for a previous
  // transport is never kept.
  FTCPConnection = aTCPConnection;
  FLogFile = nullptr;
  if (!aTCPConnection) return;
  // Walks the chain through each link's Intercept field and keeps the first log-file client;
  // BeginWrite and EndWrite switch its raw-sent logging.
  for (TzelIdConnectionIntercept* i = aTCPConnection->Intercept(); i != nullptr; i = i->Intercept) {
    if (auto* log = dynamic_cast<TzelWSIdLogFileClient*>(i)) {
      FLogFile = log;
      break;
    }
  }
  // Peer address and port are fetched now, while the socket is still open, and cached by the
  // getters.
  GetIP();
  GetPort();
}

std::string TzelTCPConnection_Base::Guid() {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  // Created on first use, under the lock, so concurrent callers get the same value.
  if (FGuid.empty()) FGuid = NewGUIDText();
  return FGuid;
}

std::exception_ptr TzelTCPConnection_Base::RawException() const {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  return FRawException;
}
void TzelTCPConnection_Base::SetRawException(std::exception_ptr aError) {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  FRawException = std::move(aError);
}
std::string TzelTCPConnection_Base::MsgReceived() const {
  std::lock_guard<TzelSpinLock> lock(FReceivedLock);
  return FMsgReceived;
}
void TzelTCPConnection_Base::SetMsgReceived(std::string aText) {
  std::lock_guard<TzelSpinLock> lock(FReceivedLock);
  FMsgReceived = std::move(aText);
}
TBytes TzelTCPConnection_Base::MsgBinaryReceived() const {
  std::lock_guard<TzelSpinLock> lock(FReceivedLock);
  // The record may point into the input buffer (see RecordBinaryInPlace), so callers get a copy
  // taken under the lock.
  return FBinarySize ? TBytes(FBinaryData, FBinaryData + FBinarySize) : TBytes();
}
void TzelTCPConnection_Base::SetMsgBinaryReceived(TBytes aData) {
  AssignMsgBinaryReceived(aData.data(), aData.size());
}
void TzelTCPConnection_Base::AssignMsgReceived(std::string_view aText) {
  std::lock_guard<TzelSpinLock> lock(FReceivedLock);
  FMsgReceived.assign(aText);
}
void TzelTCPConnection_Base::AssignMsgBinaryReceived(const std::uint8_t* aData, std::size_t aSize) {
  std::lock_guard<TzelSpinLock> lock(FReceivedLock);
  CopyBinaryReceived(aData, aSize);
}

// Under FReceivedLock. aData may point into the record's own block.
void TzelTCPConnection_Base::CopyBinaryReceived(const std::uint8_t* aData, std::size_t aSize) {
  // The block only grows: a larger payload gets a new block of exactly its size. The new block is
  // filled before the old one is released, so aData may lie inside the old one.
  if (aSize > FBinaryCapacity) {
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[aSize]);
    std::memcpy(block.get(), aData, aSize);
    FBinaryBlock = std::move(block);
    FBinaryCapacity = aSize;
  } else if (aSize > 0 && aData != FBinaryBlock.get()) {
    std::memmove(FBinaryBlock.get(), aData, aSize);
  }
  FBinaryData = FBinaryBlock.get();
  FBinarySize = aSize;
  FBinaryInInput = false;
}

void TzelTCPConnection_Base::RecordBinaryInPlace(const std::uint8_t* aData, std::size_t aSize) {
  // Below this size a copy costs less than the memory a swapped block holds.
  constexpr std::size_t kInPlaceFrom = 64 * 1024;
  bool inInput = false;
  // Only large payloads lying wholly inside the input buffer are recorded by pointer, e.g. a 100
  // KiB payload in the buffer is referenced, while a 10 KiB one is copied.
  if (aSize >= kInPlaceFrom && FTCPConnection) {
    const TzelRecvBuffer& input = FTCPConnection->InputBuffer();
    // The range check runs before the spin lock is taken, keeping the locked part short.
    inInput = aData >= input.Data() && aData + aSize <= input.Data() + input.Size();
  }
  std::lock_guard<TzelSpinLock> lock(FReceivedLock);
  if (!inInput) {
    CopyBinaryReceived(aData, aSize);
    return;
  }
  // The record now points into the input buffer and is valid only until that data is consumed;
  // ConsumeBuffered calls SettleBinaryReceived for this.
  FBinaryData = aData;
  FBinarySize = aSize;
  FBinaryInInput = true;
}

void TzelTCPConnection_Base::SettleBinaryReceived() noexcept {
  if (!FBinaryInInput) return;  // the reading thread's own field
  TzelRecvBuffer* input = FTCPConnection ? &FTCPConnection->InputBuffer() : nullptr;
  std::lock_guard<TzelSpinLock> lock(FReceivedLock);
  // When less was read after the payload than the payload itself (and the
  // record's block can hold it), the buffer's block becomes the record's
  // (FBinaryData stays valid) and the buffer goes on in the record's old
  // block with what followed: the smaller copy of the two.
  const std::size_t after = input ? input->Size() : 0;
  // Example: a 100 KiB payload with 2 KiB read after it and a 8 KiB record block swaps the blocks,
  // moving 2 KiB instead of 100 KiB. If 120 KiB followed, the payload would be copied instead.
  if (input && after < FBinarySize && after <= FBinaryCapacity) {
    input->ExchangeBlock(FBinaryBlock, FBinaryCapacity);
    FBinaryInInput = false;
    return;
  }
  try {
    // The payload moves into the record's own block before the buffer reuses those bytes.
    CopyBinaryReceived(FBinaryData, FBinarySize);
  } catch (...) {
    // Out of memory: the record is lost rather than left pointing at bytes
    // the next read overwrites.
    FBinaryData = nullptr;
    FBinarySize = 0;
    FBinaryInInput = false;
  }
}
std::string TzelTCPConnection_Base::MsgException() const {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  return FMsgException;
}
void TzelTCPConnection_Base::SetMsgException(std::string aText) {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  FMsgException = std::move(aText);
}

// --- writes ---

void TzelTCPConnection_Base::BeginWrite() {
  if (!FTCPConnection) throw EzelSocketError("Not Connected.");
  // Raw-sent logging stays off from here until EndWrite or CancelWrite turns it back on.
  if (FLogFile) FLogFile->SetRawSentLogging(false);
  // The client's write lock is held until the matching EndWrite or CancelWrite, so every
  // BeginWrite needs one of them.
  FTCPConnection->WriteBufferOpen();
}

void TzelTCPConnection_Base::WriteBytes(const void* aData, std::size_t aLen) {
  if (!FTCPConnection) throw EzelSocketError("Not Connected.");
  FTCPConnection->Write(aData, aLen);
  // Counted only after Write returns, so a throwing write adds nothing; inside a bracket the bytes
  // count when buffered, not when sent.
  FSendBytes.fetch_add(aLen, std::memory_order_relaxed);
}

void TzelTCPConnection_Base::WriteLine(std::string_view aLine) {
  if (!FTCPConnection) throw EzelSocketError("Not Connected.");
  FTCPConnection->WriteLn(aLine);
}

void TzelTCPConnection_Base::Flush() {
  // Sends what the bracket has collected so far; the bracket stays open.
  if (FTCPConnection) FTCPConnection->WriteBufferFlush();
}

void TzelTCPConnection_Base::EndWrite() {
  if (!FTCPConnection) return;
  // The guard turns raw-sent logging back on even when WriteBufferClose throws.
  struct TRawSentOn {
    TzelWSIdLogFileClient* Log;
    ~TRawSentOn() {
      if (Log) Log->SetRawSentLogging(true);
    }
  } rawSentOn{FLogFile};
  FTCPConnection->WriteBufferClose();
}

void TzelTCPConnection_Base::CancelWrite() noexcept {
  if (!FTCPConnection) return;
  FTCPConnection->WriteBufferCancel();
  if (FLogFile) FLogFile->SetRawSentLogging(true);
}

void TzelTCPConnection_Base::LogFrame(std::string_view aOpcodeName, bool aFragmented,
                                      const std::uint8_t* aPayload, std::size_t aLen) {
  if (FLogFile) FLogFile->LogFrame(aOpcodeName, aFragmented, aPayload, aLen);
}

// --- reads ---

std::size_t TzelTCPConnection_Base::BufferedCount() const noexcept {
  return FTCPConnection ? FTCPConnection->InputBuffer().Size() : 0;
}

const std::uint8_t* TzelTCPConnection_Base::BufferedData() const noexcept {
  return FTCPConnection ? FTCPConnection->InputBuffer().Data() : nullptr;
}

void TzelTCPConnection_Base::ConsumeBuffered(std::size_t aCount) noexcept {
  if (FTCPConnection) {
    TzelRecvBuffer& input = FTCPConnection->InputBuffer();
    // Clamped to what is buffered, e.g. asking for 10 with 4 buffered consumes 4 and counts 4.
    const std::size_t n = aCount < input.Size() ? aCount : input.Size();
    input.Consume(n);
    FRecBytes.store(FRecBytes.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  // Runs after consuming, so an in-place record is swapped or copied out before the buffer reuses
  // its bytes.
  SettleBinaryReceived();
}

std::size_t TzelTCPConnection_Base::ReadBuffered(TBytes& aOut, std::size_t aCount, bool aAppend) {
  if (!FTCPConnection) {
    if (!aAppend) aOut.clear();
    return 0;
  }
  // Counts only the bytes actually moved into aOut.
  const std::size_t n = FTCPConnection->InputBuffer().Read(aOut, aCount, aAppend);
  FRecBytes.store(FRecBytes.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  return n;
}

void TzelTCPConnection_Base::ClearInput() noexcept {
  if (FTCPConnection) FTCPConnection->InputBufferClear();
}

bool TzelTCPConnection_Base::WaitForData(int aTimeoutMs) {
  // Without a transport there is nothing to wait on, so the result is false at once.
  return FTCPConnection && FTCPConnection->CheckForDataOnSource(aTimeoutMs);
}

// --- state ---

bool TzelTCPConnection_Base::IsActive() const noexcept {
  try {
    // Any exception from the transport is reported as inactive rather than passed on.
    return FTCPConnection && FTCPConnection->Connected();
  } catch (...) {
    return false;
  }
}

void TzelTCPConnection_Base::DisconnectPeer() {
  IzelByteTransport* client = FTCPConnection;
  // A transport that is not prepared is left alone.
  if (!client || !client->Prepared()) return;
  // Marks the connection and drops queued sends before closing, so nothing more is written.
  SetDisconnected(true);
  ClearSendQueues();
  // Only tries the write lock, so this call does not block on a bracket another thread holds open.
  client->WriteBufferDiscard();
  client->InputBufferClear();
  try {
    // Closes without notifying the peer; a graceful-close exception is rethrown only when
    // RaiseDisconnectExceptions says so.
    client->Disconnect(false);
  } catch (const EzelConnClosedGracefully&) {
    if (RaiseDisconnectExceptions()) throw;
  }
}

// --- addresses ---

std::string TzelTCPConnection_Base::GetIP() {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  // Cached after the first nonempty answer; an empty one is asked again on the next call.
  if (FIP.empty() && FTCPConnection) FIP = FTCPConnection->PeerIP();
  return FIP;
}

std::uint16_t TzelTCPConnection_Base::GetPort() {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  // Port 0 stands for unknown here, so the transport is asked again until it gives a nonzero port.
  if (FPort == 0 && FTCPConnection) FPort = FTCPConnection->PeerPort();
  return FPort;
}

std::string TzelTCPConnection_Base::GetLocalIP() {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  if (FLocalIP.empty() && FTCPConnection) FLocalIP = FTCPConnection->LocalIP();
  return FLocalIP;
}

std::uint16_t TzelTCPConnection_Base::GetLocalPort() {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  if (FLocalPort == 0 && FTCPConnection) FLocalPort = FTCPConnection->LocalPort();
  return FLocalPort;
}

}  // namespace zel
