// The traffic log and throttle intercepts.
#include "zel/transport/zelIntercept.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include "zel/base/zelStrings.h"
#include "zel/base/zelTypes.h"

namespace zel {

namespace {

constexpr std::string_view kMask = " ********";

}  // namespace

// Replaces the values of credential header lines while copying bytes into a
// log line. It keeps its state between buffers, so a header split over two
// writes is still found: the name itself is not secret and is written as it
// comes; from the colon on, everything up to the end of the line is replaced
// by one mask.
struct TzelIdLogFileClient::TMasker {
  static constexpr std::string_view kNames[2] = {"authorization:", "proxy-authorization:"};

  bool FMatching = true;  // at the start of a line, or still inside a name that may match
  std::size_t FPos[2] = {0, 0};
  bool FAlive[2] = {true, true};
  bool FInValue = false;

  void LineStart() {
    FMatching = true;
    FPos[0] = FPos[1] = 0;
    FAlive[0] = FAlive[1] = true;
  }

  void Copy(const std::uint8_t* aData, std::size_t aLen, std::string& aOut) {
    for (std::size_t i = 0; i < aLen; ++i) {
      const char c = static_cast<char>(aData[i]);
      if (FInValue) {
        if (c != '\r' && c != '\n') continue;
        FInValue = false;
      }
      aOut.push_back(c);
      if (c == '\n') {
        LineStart();
        continue;
      }
      if (!FMatching) continue;
      bool any = false;
      for (int k = 0; k < 2; ++k) {
        if (!FAlive[k]) continue;
        if (SameTextNoCase(std::string_view(&c, 1), kNames[k].substr(FPos[k], 1))) {
          if (++FPos[k] == kNames[k].size()) {
            aOut.append(kMask);
            FInValue = true;
            FAlive[0] = FAlive[1] = false;
            any = false;
            break;
          }
          any = true;
        } else {
          FAlive[k] = false;
        }
      }
      if (!any) FMatching = false;
    }
  }
};

TzelIdLogFileClient::TzelIdLogFileClient()
    : FRecvMasker(std::make_unique<TMasker>()), FSentMasker(std::make_unique<TMasker>()) {}

TzelIdLogFileClient::~TzelIdLogFileClient() {
  if (FFile >= 0) ::close(FFile);
}

void TzelIdLogFileClient::SetFileName(const std::string& aFileName) {
  std::lock_guard<std::mutex> lock(FLock);
  FFileName = aFileName;
}

std::string TzelIdLogFileClient::FileName() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FFileName;
}

void TzelIdLogFileClient::SetActive(bool aActive) {
  std::lock_guard<std::mutex> lock(FLock);
  if (aActive == FActive.load(std::memory_order_relaxed)) return;
  if (aActive) {
    // 0600: the log holds the whole traffic of a session.
    int fd = ::open(FFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
      const int err = errno;
      throw EzelException("Cannot open file \"" + FFileName + "\". " + std::strerror(err));
    }
    FFile = fd;
    FRecvMasker = std::make_unique<TMasker>();
    FSentMasker = std::make_unique<TMasker>();
    FActive.store(true, std::memory_order_release);
  } else {
    FActive.store(false, std::memory_order_release);
    ::close(FFile);
    FFile = -1;
  }
}

std::string TzelIdLogFileClient::TimeText() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tmLocal{};
  ::localtime_r(&secs, &tmLocal);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tmLocal);
  std::snprintf(text + n, sizeof(text) - n, ".%03d", static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return text;
}

void TzelIdLogFileClient::WriteLine(const std::string& aLine) {
  // Called with FLock held. One write() per line keeps lines whole even when
  // another process appends to the same file.
  const char* p = aLine.data();
  std::size_t left = aLine.size();
  while (left > 0 && FFile >= 0) {
    ssize_t n = ::write(FFile, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk must not break the connection; the line is lost
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void TzelIdLogFileClient::LogStatus(std::string_view aText) {
  if (!Active()) return;
  std::string line;
  line.reserve(aText.size() + 7);
  line.append("Stat ").append(aText).append("\r\n");
  std::lock_guard<std::mutex> lock(FLock);
  if (FFile >= 0) WriteLine(line);
}

void TzelIdLogFileClient::LogData(TDirection aDirection, std::string_view aPrefix, const std::uint8_t* aData,
                                  std::size_t aLen) {
  if (!Active()) return;
  std::string line;
  line.reserve(aLen + aPrefix.size() + 40);
  line.append(aDirection == TDirection::Recv ? "Recv " : "Sent ");
  if (LogTime) line.append(TimeText());
  line.append(": ").append(aPrefix);
  std::lock_guard<std::mutex> lock(FLock);
  if (FFile < 0) return;
  TMasker& masker = aDirection == TDirection::Recv ? *FRecvMasker : *FSentMasker;
  masker.Copy(aData, aLen, line);
  line.append("\r\n");
  WriteLine(line);
}

void TzelIdLogFileClient::Connect() {
  LogStatus("Connected.");
  TzelIdConnectionIntercept::Connect();
}

void TzelIdLogFileClient::Disconnect() {
  LogStatus("Disconnected.");
  TzelIdConnectionIntercept::Disconnect();
}

void TzelIdLogFileClient::Receive(const std::uint8_t* aData, std::size_t aLen) {
  LogData(TDirection::Recv, {}, aData, aLen);
  TzelIdConnectionIntercept::Receive(aData, aLen);
}

void TzelIdLogFileClient::Send(const std::uint8_t* aData, std::size_t aLen) {
  LogData(TDirection::Sent, {}, aData, aLen);
  TzelIdConnectionIntercept::Send(aData, aLen);
}

void TzelWSIdLogFileClient::Send(const std::uint8_t* aData, std::size_t aLen) {
  if (UnMaskFrames() && !FRawSent.load(std::memory_order_relaxed)) {
    // A frame inside a write bracket: LogFrame writes it unmasked.
    TzelIdConnectionIntercept::Send(aData, aLen);
    return;
  }
  TzelIdLogFileClient::Send(aData, aLen);
}

void TzelWSIdLogFileClient::LogFrame(std::string_view aOpcodeName, bool aFragmented,
                                     const std::uint8_t* aPayload, std::size_t aLen) {
  if (!UnMaskFrames() || !Active()) return;
  std::string prefix;
  if (aFragmented) prefix = "[fragmented] ";
  prefix.append("[").append(aOpcodeName).append("] ");
  // Each frame is one line: its payload is masked on its own, with no
  // state carried over from raw bytes sent before.
  std::string line;
  line.reserve(aLen + prefix.size() + 40);
  line.append("Sent ");
  if (LogTime) line.append(TimeText());
  line.append(": ").append(prefix);
  TMasker masker;
  masker.Copy(aPayload, aLen, line);
  line.append("\r\n");
  LogLine(line);
}

void TzelIdLogFileClient::LogLine(const std::string& aLine) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FFile >= 0) WriteLine(aLine);
}

void TzelIdInterceptThrottler::Connect() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FClosed = false;
  }
  TzelIdConnectionIntercept::Connect();
}

void TzelIdInterceptThrottler::Disconnect() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FClosed = true;
  }
  FWake.notify_all();
  TzelIdConnectionIntercept::Disconnect();
}

void TzelIdInterceptThrottler::Receive(const std::uint8_t* aData, std::size_t aLen) {
  TzelIdConnectionIntercept::Receive(aData, aLen);
  Delay(aLen);
}

void TzelIdInterceptThrottler::Send(const std::uint8_t* aData, std::size_t aLen) {
  TzelIdConnectionIntercept::Send(aData, aLen);
  Delay(aLen);
}

void TzelIdInterceptThrottler::Delay(std::size_t aLen) {
  const int bps = BitsPerSec();
  if (bps <= 0 || aLen == 0) return;
  // len * 8000 fits in 64 bits for any buffer a process can hold.
  std::uint64_t ms = static_cast<std::uint64_t>(aLen) * 8u * 1000u / static_cast<std::uint64_t>(bps);
  std::unique_lock<std::mutex> lock(FMutex);
  while (ms > 0 && !FClosed) {
    const std::uint64_t step = ms > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : ms;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step);
    if (FWake.wait_until(lock, until, [this] { return FClosed; })) break;
    ms -= step;
  }
}

TzelIdConnectionIntercept* TzelWSIntercepts::GetIntercept(const TzelWSLogFile& aLogFile,
                                                          const TzelWSThrottle& aThrottle) {
  const bool useLog = aLogFile.Enabled && !aLogFile.FileName.empty();
  if (useLog) {
    if (!FLogFile) {
      FLogFile = std::make_unique<TzelWSIdLogFileClient>();
      FLogFile->LogTime = true;
      FLogFile->ReplaceCRLF = false;
    }
    if (!FLogFile->Active()) FLogFile->SetFileName(aLogFile.FileName);
    FLogFile->SetActive(aLogFile.Enabled);
    FLogFile->SetUnMaskFrames(aLogFile.UnMaskFrames);
  } else if (FLogFile) {
    FLogFile->SetActive(false);
  }
  if (aThrottle.Enabled) {
    if (!FThrottle) FThrottle = std::make_unique<TzelIdInterceptThrottler>();
    FThrottle->SetBitsPerSec(aThrottle.BitsPerSec);
    FThrottle->Intercept = useLog ? FLogFile.get() : nullptr;
    return FThrottle.get();
  }
  if (useLog) {
    FLogFile->Intercept = nullptr;
    return FLogFile.get();
  }
  return nullptr;
}

}  // namespace zel
