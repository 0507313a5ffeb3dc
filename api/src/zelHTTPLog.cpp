#include "zel/api/zelHTTPLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zel/base/zelTypes.h"

namespace zel {

namespace {

bool SameTextNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsMaskedHeader(std::string_view aName) {
  for (auto name : TzelHTTPLogWriter::kMaskedHeaders)
    if (SameTextNoCase(aName, name)) return true;
  return false;
}

}  // namespace

TzelHTTPLogWriter::TzelHTTPLogWriter(std::string aFileName) : FFileName(std::move(aFileName)) {}

TzelHTTPLogWriter::~TzelHTTPLogWriter() { Close(); }

void TzelHTTPLogWriter::Open() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FFile >= 0) return;
  // 0600: the log holds request paths and bodies, which may be private even
  // with the credential headers masked.
  int fd = ::open(FFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    throw EzelException("Cannot open log file \"" + FFileName + "\": " + std::strerror(err));
  }
  FFile = fd;
}

void TzelHTTPLogWriter::Close() noexcept {
  std::lock_guard<std::mutex> lock(FLock);
  if (FFile >= 0) ::close(FFile);
  FFile = -1;
}

bool TzelHTTPLogWriter::Active() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FFile >= 0;
}

void TzelHTTPLogWriter::Write(TzelHTTPLogKind aKind, std::string_view aData) {
  std::string line = aKind == hlkStat ? FormatLine(aKind, aData, 0)
                                      : FormatLine(aKind, MaskHeaderValues(aData), std::time(nullptr));
  std::lock_guard<std::mutex> lock(FLock);
  if (FFile < 0) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(FFile, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string TzelHTTPLogWriter::FormatLine(TzelHTTPLogKind aKind, std::string_view aData, std::time_t aTime) {
  std::string line;
  if (aKind == hlkStat) {
    line.reserve(aData.size() + 7);
    line.append("Stat ").append(aData);
  } else {
    char stamp[64];
    std::tm tm{};
    localtime_r(&aTime, &tm);
    std::size_t len = std::strftime(stamp, sizeof stamp, "%x %X", &tm);
    line.reserve(aData.size() + len + 9);
    line.append(aKind == hlkRecv ? "Recv " : "Sent ").append(stamp, len).append(": ").append(aData);
  }
  line.append("\r\n");
  return line;
}

std::string TzelHTTPLogWriter::MaskHeaderValues(std::string_view aData) {
  std::string out;
  out.reserve(aData.size());
  std::size_t pos = 0;
  while (pos < aData.size()) {
    // A line runs to its LF; a CR just before the LF belongs to the break.
    // A bare CR stays inside the line so no part of a value escapes the mask.
    std::size_t next = aData.find('\n', pos);
    next = next == std::string_view::npos ? aData.size() : next + 1;
    std::size_t eol = next;
    if (eol > pos && aData[eol - 1] == '\n') --eol;
    if (eol > pos && aData[eol - 1] == '\r') --eol;
    std::string_view line = aData.substr(pos, eol - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && IsMaskedHeader(line.substr(0, colon))) {
      out.append(line.substr(0, colon)).append(": ").append(kMask);
    } else {
      out.append(line);
    }
    out.append(aData.substr(eol, next - eol));
    pos = next;
  }
  return out;
}

}  // namespace zel
