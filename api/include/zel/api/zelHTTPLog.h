// The request log of the HTTP client: one file, three kinds of line.
//
//   "Recv " + time + ": " + bytes + CR LF   bytes received from the peer
//   "Sent " + time + ": " + bytes + CR LF   bytes sent to the peer
//   "Stat " + text + CR LF                   status text of the connection
//
// Time is the local date and time ("%x %X" in the program's LC_TIME locale).
// Bytes are written as they are, one character per byte; line breaks inside
// them are kept, so a request head appears as it was sent.
//
// Secrets never reach the file in the clear: in every header line whose name
// is one of kMaskedHeaders (compared without case) the value is replaced by
// kMask. The file is created readable and writable by its owner only (0600)
// and opened in append mode, so the calls of one REST client can share it.
//
// The formatter (FormatLine, MaskHeaderValues) is pure and free of I/O so the
// traffic log of the TCP transport can use the same line shapes.
//
// Thread safety: every method may be called from any thread; lines are
// written whole under the writer's own lock.
#pragma once

#include <array>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace zel {

/// The kinds of line of the request log.
enum TzelHTTPLogKind { hlkRecv, hlkSent, hlkStat };

class TzelHTTPLogWriter {
 public:
  /// Header names whose values are masked wherever they appear.
  static constexpr std::array<std::string_view, 6> kMaskedHeaders = {
      "Authorization", "Proxy-Authorization", "API-Key", "API-Sign", "APIKey", "Authent"};
  /// What a masked value is written as.
  static constexpr std::string_view kMask = "***";

  explicit TzelHTTPLogWriter(std::string aFileName);
  ~TzelHTTPLogWriter();
  TzelHTTPLogWriter(const TzelHTTPLogWriter&) = delete;
  TzelHTTPLogWriter& operator=(const TzelHTTPLogWriter&) = delete;

  const std::string& FileName() const { return FFileName; }

  /// Opens (creating with mode 0600 when missing) the file for appending.
  /// Throws EzelException with the file name and the system's reason.
  void Open();
  /// Closes the file; later writes are dropped. Never throws.
  void Close() noexcept;
  bool Active() const;

  /// Writes one line of the given kind. Header values named in
  /// kMaskedHeaders are masked in Recv and Sent data. Write errors are
  /// ignored: a full disk must not fail the request being logged.
  void Write(TzelHTTPLogKind aKind, std::string_view aData);

  /// The bytes of one line, without I/O. aTime is used for Recv and Sent.
  static std::string FormatLine(TzelHTTPLogKind aKind, std::string_view aData, std::time_t aTime);

  /// aData with the value of every masked header line replaced by kMask. A
  /// header line is one that starts the data or follows a LF; the value runs
  /// to the end of the line (a CR LF or LF). Everything else is copied as is.
  static std::string MaskHeaderValues(std::string_view aData);

 private:
  const std::string FFileName;
  mutable std::mutex FLock;
  int FFile = -1;  // guarded by FLock
};

}  // namespace zel
