// Connection intercepts: the traffic log and the throttle.
//
// An intercept sees every buffer the TCP client receives (after the I/O
// handler, so TLS traffic is seen in plain text) and every buffer it is about
// to send, and may pass it on to the next intercept of the chain. Both
// intercepts here only look at the bytes; neither changes them.
//
// The traffic log writes one line per buffer:
//   "Recv " + time + ": " + bytes + CR LF     bytes received
//   "Sent " + time + ": " + bytes + CR LF     bytes sent
//   "Stat " + text + CR LF                    status ("Connected.", "Disconnected.")
// time is the local date and time as "YYYY-MM-DD hh:mm:ss.zzz"
// (e.g. "2026-12-12 22:50:01.123"): sortable, unambiguous and independent of
// the user's locale. The bytes are written as they are, one byte per
// character. The log never holds a credential in clear: the value of any
// "Authorization:" or "Proxy-Authorization:" line (matched without case, at
// the start of a line, also across buffers) is written as "********". The
// file is created with mode 0600 (owner read/write only) and opened for
// appending.
//
// The WebSocket flavour adds UnMaskFrames: frames are written inside a write
// bracket with a masked payload, so while a bracket is open their raw bytes
// are not logged; the frame writer logs each frame's unmasked payload with
// LogFrame instead.
//
// The throttle limits each direction to BitsPerSec: after a buffer has gone
// through the rest of the chain it sleeps len * 8 * 1000 / BitsPerSec ms.
// The sleep ends early when the connection is closed.
//
// Thread safety: Receive runs on the read thread and Send on writer threads;
// each log line is written under the log's own lock. Options (FileName,
// Intercept, BitsPerSec...) are set before the TCP client connects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zel {

/// Base of the intercepts. Each hook passes the call on to Intercept, the
/// next intercept of the chain (not owned; may be null).
class TzelIdConnectionIntercept {
 public:
  TzelIdConnectionIntercept() = default;
  TzelIdConnectionIntercept(const TzelIdConnectionIntercept&) = delete;
  TzelIdConnectionIntercept& operator=(const TzelIdConnectionIntercept&) = delete;
  virtual ~TzelIdConnectionIntercept() = default;

  /// The socket is connected and the I/O handler ready.
  virtual void Connect() {
    if (Intercept) Intercept->Connect();
  }
  /// The socket was closed.
  virtual void Disconnect() {
    if (Intercept) Intercept->Disconnect();
  }
  /// aLen bytes were received.
  virtual void Receive(const std::uint8_t* aData, std::size_t aLen) {
    if (Intercept) Intercept->Receive(aData, aLen);
  }
  /// aLen bytes are about to be sent.
  virtual void Send(const std::uint8_t* aData, std::size_t aLen) {
    if (Intercept) Intercept->Send(aData, aLen);
  }

  TzelIdConnectionIntercept* Intercept = nullptr;  ///< next in the chain, not owned
};

/// Log file options (property LogFile of the client).
struct TzelWSLogFile {
  bool Enabled = false;      ///< write the traffic log
  std::string FileName;      ///< path of the log file
  bool UnMaskFrames = true;  ///< log frames by their unmasked payload
};

/// Throttle options (property Throttle of the client).
struct TzelWSThrottle {
  bool Enabled = false;  ///< limit the speed of each direction
  int BitsPerSec = 0;    ///< limit per direction; <= 0 means no limit
};

/// The traffic log intercept (raw line formats; used as is by HTTP clients).
class TzelIdLogFileClient : public TzelIdConnectionIntercept {
 public:
  TzelIdLogFileClient();
  ~TzelIdLogFileClient() override;

  /// Path of the log file; takes effect at the next activation.
  void SetFileName(const std::string& aFileName);
  std::string FileName() const;

  /// Opens (appending, created with mode 0600 when missing) or closes the
  /// file. Opening a file that cannot be opened throws EzelException.
  void SetActive(bool aActive);
  bool Active() const noexcept { return FActive.load(std::memory_order_acquire); }

  bool LogTime = true;       ///< put the time in Recv/Sent lines
  bool ReplaceCRLF = false;  ///< kept for the option's sake; line breaks are written as they are

  void Connect() override;
  void Disconnect() override;
  void Receive(const std::uint8_t* aData, std::size_t aLen) override;
  void Send(const std::uint8_t* aData, std::size_t aLen) override;

  /// Writes "Stat " + aText + CR LF.
  void LogStatus(std::string_view aText);

  /// The time as written in the log: local "YYYY-MM-DD hh:mm:ss.zzz".
  static std::string TimeText();

 protected:
  enum class TDirection { Recv, Sent };
  /// Writes one "Recv"/"Sent" line of aPrefix and aData (masked, see above).
  void LogData(TDirection aDirection, std::string_view aPrefix, const std::uint8_t* aData, std::size_t aLen);
  /// Writes a finished line under the log's lock.
  void LogLine(const std::string& aLine);
  struct TMasker;

 private:
  void WriteLine(const std::string& aLine);

  mutable std::mutex FLock;  // guards FFileName, FFile, the maskers and each line written
  std::string FFileName;
  int FFile = -1;
  std::atomic<bool> FActive{false};
  std::unique_ptr<TMasker> FRecvMasker;
  std::unique_ptr<TMasker> FSentMasker;
};

/// The WebSocket client's log: raw lines, plus unmasked frames.
class TzelWSIdLogFileClient : public TzelIdLogFileClient {
 public:
  /// Log frames by their unmasked payload (default) instead of raw bytes.
  void SetUnMaskFrames(bool aValue) noexcept { FUnMaskFrames.store(aValue, std::memory_order_relaxed); }
  bool UnMaskFrames() const noexcept { return FUnMaskFrames.load(std::memory_order_relaxed); }

  /// Switched off by the connection's begin write and on again by its end
  /// write: with UnMaskFrames, raw bytes sent inside a write bracket are not
  /// logged.
  void SetRawSentLogging(bool aValue) noexcept { FRawSent.store(aValue, std::memory_order_relaxed); }

  void Send(const std::uint8_t* aData, std::size_t aLen) override;

  /// With UnMaskFrames and an active log, writes "Sent " + time + ": " +
  /// ("[fragmented] " when aFragmented) + "[" + aOpcodeName + "] " +
  /// payload + CR LF. aOpcodeName is "text", "binary", "close", "ping",
  /// "pong", "continuation" or "none".
  void LogFrame(std::string_view aOpcodeName, bool aFragmented, const std::uint8_t* aPayload,
                std::size_t aLen);

 private:
  std::atomic<bool> FUnMaskFrames{true};
  std::atomic<bool> FRawSent{true};
};

/// The throttle intercept.
class TzelIdInterceptThrottler : public TzelIdConnectionIntercept {
 public:
  void SetBitsPerSec(int aValue) noexcept { FBitsPerSec.store(aValue, std::memory_order_relaxed); }
  int BitsPerSec() const noexcept { return FBitsPerSec.load(std::memory_order_relaxed); }

  void Connect() override;
  void Disconnect() override;
  void Receive(const std::uint8_t* aData, std::size_t aLen) override;
  void Send(const std::uint8_t* aData, std::size_t aLen) override;

 private:
  void Delay(std::size_t aLen);

  std::atomic<int> FBitsPerSec{0};
  std::mutex FMutex;              // pairs with FWake
  std::condition_variable FWake;  // ends sleeps when the connection closes
  bool FClosed = false;           // guarded by FMutex
};

/// The intercepts a client owns, kept across sessions, and the choice of
/// which one to install on its TCP client.
class TzelWSIntercepts {
 public:
  /// Applies the options and returns the intercept to install (or null):
  /// throttle and log: the throttle with the log chained behind it; log
  /// only: the log; throttle only: the throttle; neither: none. The log is
  /// used when LogFile.Enabled and its FileName is not empty; it is created
  /// once, its file name is taken while it is inactive, and it is activated
  /// (opening the file; throws when that fails) or deactivated.
  TzelIdConnectionIntercept* GetIntercept(const TzelWSLogFile& aLogFile, const TzelWSThrottle& aThrottle);

  TzelWSIdLogFileClient* LogFile() const noexcept { return FLogFile.get(); }
  TzelIdInterceptThrottler* Throttle() const noexcept { return FThrottle.get(); }

 private:
  std::unique_ptr<TzelWSIdLogFileClient> FLogFile;
  std::unique_ptr<TzelIdInterceptThrottler> FThrottle;
};

}  // namespace zel
