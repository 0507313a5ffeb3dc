// The transport side of a connection object: the fields and byte-level
// primitives on which the WebSocket connection builds its handshake, frame
// reader and frame writer.
//
// Threads:
// - the read primitives (BufferedCount, BufferedData, ConsumeBuffered,
//   ReadBuffered, WaitForData) belong to the read thread;
// - the write primitives may be called from any thread holding the write
//   lock (Lock()); a frame is written as BeginWrite, WriteBytes..., EndWrite
//   (or with TzelWriteBracket) and leaves the socket in one write;
// - counters, flags and cached addresses may be read from any thread.
// The write lock is the connection's general lock; CSArray(i) are six more
// locks for the layers above. Lock order: Lock() -> the TCP client's locks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zel/base/zelTypes.h"
#include "zel/transport/zelByteTransport.h"
#include "zel/transport/zelIntercept.h"
#include "zel/transport/zelTCPClient.h"
#include "zel/transport/zelThreads.h"

namespace zel {

class TzelTCPConnection_Base {
 public:
  static constexpr std::size_t kCSArrayCount = 6;

  TzelTCPConnection_Base() = default;
  TzelTCPConnection_Base(const TzelTCPConnection_Base&) = delete;
  TzelTCPConnection_Base& operator=(const TzelTCPConnection_Base&) = delete;
  virtual ~TzelTCPConnection_Base() = default;

  // --- Session setup (activating thread, before the read thread reads). ---

  /// Attaches the byte stream this connection runs on (not owned: the TCP
  /// client, or an in-memory transport) and reads the peer's IP and port
  /// once, so they stay known after the socket is gone. Also finds the
  /// WebSocket traffic log in the stream's intercept chain, for the write
  /// bracket and LogFrame.
  void DoInitialize(IzelByteTransport* aTCPConnection);
  IzelByteTransport* TCPConnection() const noexcept { return FTCPConnection; }
  bool HasTCPConnection() const noexcept { return FTCPConnection != nullptr; }

  // --- Locks. ---
  TzelCriticalSection& Lock() noexcept { return FLock; }  ///< the write lock
  TzelCriticalSection& CSArray(std::size_t aIndex) { return FCSArray.at(aIndex); }

  // --- Fields. ---
  bool IsInternal() const noexcept { return FIsInternal.load(std::memory_order_relaxed); }
  void SetIsInternal(bool aValue) noexcept { FIsInternal.store(aValue, std::memory_order_relaxed); }
  /// A GUID made on first read and kept.
  std::string Guid();
  std::uint64_t RecBytes() const noexcept { return FRecBytes.load(std::memory_order_relaxed); }
  std::uint64_t SendBytes() const noexcept { return FSendBytes.load(std::memory_order_relaxed); }
  bool Disconnected() const noexcept { return FDisconnected.load(std::memory_order_acquire); }
  /// Marks the session over; writes and reads stop. Subclasses free their
  /// queued outgoing items here.
  virtual void SetDisconnected(bool aValue) { FDisconnected.store(aValue, std::memory_order_release); }
  bool MustDisconnect() const noexcept { return FMustDisconnect.load(std::memory_order_acquire); }
  void SetMustDisconnect(bool aValue) noexcept { FMustDisconnect.store(aValue, std::memory_order_release); }
  bool Freed() const noexcept { return FFreed.load(std::memory_order_acquire); }
  void SetFreed(bool aValue) noexcept { FFreed.store(aValue, std::memory_order_release); }
  /// DisconnectPeer passes an orderly-close exception on only when true.
  bool RaiseDisconnectExceptions() const noexcept { return FRaiseDisconnectExceptions.load(); }
  void SetRaiseDisconnectExceptions(bool aValue) noexcept { FRaiseDisconnectExceptions.store(aValue); }
  /// ms a read round waits for more bytes once it has emptied the buffer.
  int ReadTimeOut() const noexcept { return FReadTimeOut.load(std::memory_order_relaxed); }
  void SetReadTimeOut(int aValue) noexcept { FReadTimeOut.store(aValue, std::memory_order_relaxed); }

  std::exception_ptr RawException() const;
  void SetRawException(std::exception_ptr aError);
  std::string MsgReceived() const;
  void SetMsgReceived(std::string aText);
  TBytes MsgBinaryReceived() const;
  void SetMsgBinaryReceived(TBytes aData);
  /// Replace the last received text / binary payload in place: once the
  /// storage has grown, recording a message allocates nothing.
  void AssignMsgReceived(std::string_view aText);
  void AssignMsgBinaryReceived(const std::uint8_t* aData, std::size_t aSize);
  /// The reading thread records a binary payload it is delivering from the
  /// receive buffer. A large one is not copied: it stays where it is until
  /// the read round consumes it (ConsumeBuffered), and then, when it was the
  /// last thing in the buffer, the buffer's block becomes the record's (the
  /// buffer takes the record's old block in exchange); otherwise it is
  /// copied then. Reading threads only, inside a read round.
  void RecordBinaryInPlace(const std::uint8_t* aData, std::size_t aSize);
  /// Ends what RecordBinaryInPlace left pending (called by ConsumeBuffered,
  /// and by a read round that ends early). Reading threads only.
  void SettleBinaryReceived() noexcept;
  std::string MsgException() const;
  void SetMsgException(std::string aText);

  /// End-of-message delimiter of the plain TCP transport (set before the
  /// session starts; read by the read thread).
  void AddTCPEndOfFrame(std::uint8_t aByte) { FTCPEndOfFrame.push_back(aByte); }
  void ClearTCPEndOfFrame() { FTCPEndOfFrame.clear(); }
  const TBytes& TCPEndOfFrame() const noexcept { return FTCPEndOfFrame; }
  TzelTCPEndOfFrameScan TCPEndOfFrameScanBuffer() const noexcept { return FTCPEndOfFrameScanBuffer; }
  void SetTCPEndOfFrameScanBuffer(TzelTCPEndOfFrameScan aValue) noexcept {
    FTCPEndOfFrameScanBuffer = aValue;
  }

  // --- Write primitives (hold Lock() around a frame). ---

  /// Switches off the log's raw-sent logging, then opens the write bracket.
  void BeginWrite();
  /// Writes the bytes and adds their count to SendBytes.
  void WriteBytes(const void* aData, std::size_t aLen);
  void WriteBytes(const TBytes& aData) { WriteBytes(aData.data(), aData.size()); }
  /// Writes aLine and CR LF (only CR LF for an empty line).
  void WriteLine(std::string_view aLine = {});
  /// Sends what the bracket holds.
  void Flush();
  /// Sends what is left, closes the bracket, switches raw-sent logging on.
  void EndWrite();
  /// Discards the bracket's bytes and closes it (for error paths).
  void CancelWrite() noexcept;
  /// With the log's UnMaskFrames: logs a frame by its unmasked payload.
  void LogFrame(std::string_view aOpcodeName, bool aFragmented, const std::uint8_t* aPayload,
                std::size_t aLen);

  // --- Read primitives (read thread). ---

  std::size_t BufferedCount() const noexcept;
  /// The buffered bytes, for parsing in place; valid until the next read
  /// primitive.
  const std::uint8_t* BufferedData() const noexcept;
  /// Drops aCount parsed bytes and adds them to RecBytes.
  void ConsumeBuffered(std::size_t aCount) noexcept;
  /// Appends min(aCount, buffered) bytes to aOut and adds them to RecBytes.
  std::size_t ReadBuffered(TBytes& aOut, std::size_t aCount, bool aAppend = true);
  /// Discards the receive buffer.
  void ClearInput() noexcept;
  /// Waits at most aTimeoutMs for more bytes; returns whether some came.
  bool WaitForData(int aTimeoutMs);

  // --- State and drop (any thread). ---

  /// The TCP client is connected; false without one or on any error.
  bool IsActive() const noexcept;
  /// Ends the session from this side: marks it disconnected, empties the
  /// send queues, discards pending output and input, and disconnects the TCP
  /// client without notifying the peer.
  void DisconnectPeer();

  /// Cached addresses: read from the socket on first use (never throw;
  /// "" / 0 when unknown).
  std::string GetIP();
  std::uint16_t GetPort();
  std::string GetLocalIP();
  std::uint16_t GetLocalPort();

 protected:
  /// Empties the send queues of the layer above (DisconnectPeer).
  virtual void ClearSendQueues() {}

 private:
  void CopyBinaryReceived(const std::uint8_t* aData, std::size_t aSize);

  TzelCriticalSection FLock;
  std::array<TzelCriticalSection, kCSArrayCount> FCSArray;

  IzelByteTransport* FTCPConnection = nullptr;
  TzelWSIdLogFileClient* FLogFile = nullptr;  // in the client's chain, if any

  std::atomic<bool> FIsInternal{false};
  std::atomic<bool> FDisconnected{false};
  std::atomic<bool> FMustDisconnect{false};
  std::atomic<bool> FFreed{false};
  std::atomic<bool> FRaiseDisconnectExceptions{true};
  std::atomic<int> FReadTimeOut{10};
  std::atomic<std::uint64_t> FRecBytes{0};   // written by the read thread only
  std::atomic<std::uint64_t> FSendBytes{0};  // written under the write lock

  // The last received text and binary payload, recorded on every message by
  // the reading thread: a lock of their own that costs next to nothing.
  mutable TzelSpinLock FReceivedLock;
  std::string FMsgReceived;
  // The last binary payload: FBinarySize bytes at FBinaryData, which points
  // into FBinaryBlock, or, while FBinaryInInput, into the receive buffer
  // (written by the reading thread only, so it reads them without the lock).
  std::unique_ptr<std::uint8_t[]> FBinaryBlock;
  std::size_t FBinaryCapacity = 0;
  const std::uint8_t* FBinaryData = nullptr;
  std::size_t FBinarySize = 0;
  bool FBinaryInInput = false;

  mutable std::mutex FFieldsLock;  // guards the fields below
  std::string FGuid;
  std::string FIP;
  std::uint16_t FPort = 0;
  std::string FLocalIP;
  std::uint16_t FLocalPort = 0;
  std::exception_ptr FRawException;

  std::string FMsgException;

  TBytes FTCPEndOfFrame;
  TzelTCPEndOfFrameScan FTCPEndOfFrameScanBuffer = eofScanNone;
};

/// Holds a connection's write lock and write bracket for one frame: the
/// destructor closes the bracket, or cancels it when Commit was not reached.
class TzelWriteBracket {
 public:
  explicit TzelWriteBracket(TzelTCPConnection_Base& aConnection) : FConnection(aConnection) {
    FConnection.Lock().Acquire();
    try {
      FConnection.BeginWrite();
    } catch (...) {
      FConnection.Lock().Release();
      throw;
    }
  }
  ~TzelWriteBracket() {
    if (!FDone) FConnection.CancelWrite();
    FConnection.Lock().Release();
  }
  TzelWriteBracket(const TzelWriteBracket&) = delete;
  TzelWriteBracket& operator=(const TzelWriteBracket&) = delete;

  /// Sends the frame (EndWrite).
  void Commit() {
    FDone = true;
    FConnection.EndWrite();
  }

 private:
  TzelTCPConnection_Base& FConnection;
  bool FDone = false;
};

}  // namespace zel
