// POSIX socket primitives with deadlines, and the plain I/O handler.
#include "zel/transport/zelSocketIO.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace zel {

namespace {

using TClock = std::chrono::steady_clock;

// A deadline for one call; aTimeoutMs <= 0 means none.
class TDeadline {
 public:
  // A positive time-out fixes the end point at construction, so every wait in one call shares it.
  // For example, 500 gives now+500 ms, and a retry after 200 ms waits only the 300 ms left.
  explicit TDeadline(int aTimeoutMs)
      : FLimited(aTimeoutMs > 0), FEnd(TClock::now() + std::chrono::milliseconds(aTimeoutMs)) {}
  // Milliseconds left for poll(): -1 without a limit, 0 when expired.
  int Remaining() const {
    if (!FLimited) return -1;
    // Rounding up turns 0.4 ms left into 1 rather than 0, so a deadline that has not yet passed
    // never makes poll() return at once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(FEnd - TClock::now()).count();
    if (left <= 0) return 0;
    // Clamped because poll() takes an int; FEnd is already past or near when this is small.
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }
  // Agrees with Remaining: once now reaches FEnd, Remaining returns 0 and this returns true.
  bool Expired() const { return FLimited && TClock::now() >= FEnd; }

 private:
  bool FLimited;
  TClock::time_point FEnd;
};

std::string HostPort(const std::string& aHost, std::uint16_t aPort) {
  // A host containing a colon is taken as an IPv6 literal and bracketed, e.g. "::1" and 80 give
  // "[::1]:80"; the text appears only in messages.
  if (aHost.find(':') != std::string::npos) return "[" + aHost + "]:" + std::to_string(aPort);
  return aHost + ":" + std::to_string(aPort);
}

// One poll() that survives EINTR by retrying against the same deadline.
// Returns the revents, or 0 on time-out.
short PollOne(int aSocket, short aEvents, const TDeadline& aDeadline) {
  for (;;) {
    pollfd p{aSocket, aEvents, 0};
    // Remaining is read again on each pass, so a retry after EINTR waits only for what is left of
    // the same deadline.
    int r = ::poll(&p, 1, aDeadline.Remaining());
    // A nonzero result always means ready, even in the case where revents came back empty.
    if (r > 0) return p.revents != 0 ? p.revents : aEvents;
    if (r == 0) return 0;
    if (errno != EINTR) throw EzelSocketError("Socket wait failed: " + zelErrorText(errno));
  }
}

// Connects one resolved address; returns the socket or -1 with aErr set.
int ConnectOne(const addrinfo* aAddr, const TDeadline& aDeadline, int& aErr, bool& aTimedOut) {
  // Non-blocking, so the connect can be bounded by the deadline through poll(); close-on-exec
  // keeps the descriptor out of child processes.
  int fd = ::socket(aAddr->ai_family, aAddr->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, aAddr->ai_protocol);
  if (fd < 0) {
    aErr = errno;
    return -1;
  }
  int r;
  do {
    r = ::connect(fd, aAddr->ai_addr, aAddr->ai_addrlen);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return fd;
  // EINPROGRESS is the normal answer of a non-blocking connect; any other errno fails this address
  // at once.
  if (errno != EINPROGRESS) {
    aErr = errno;
    ::close(fd);
    return -1;
  }
  short ev;
  try {
    // Writability means the handshake ended either way; SO_ERROR below tells success from failure.
    // The catch closes the socket before rethrowing.
    ev = PollOne(fd, POLLOUT, aDeadline);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (ev == 0) {
    // A time-out is reported through aTimedOut, not aErr, so the caller stops instead of trying
    // further addresses.
    aTimedOut = true;
    ::close(fd);
    return -1;
  }
  int soErr = 0;
  socklen_t len = sizeof(soErr);
  // SO_ERROR holds the connect result, e.g. ECONNREFUSED; if getsockopt itself fails, its own
  // errno is taken.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  if (soErr != 0) {
    aErr = soErr;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string zelErrorText(int aErr) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* s = ::strerror_r(aErr, buf, sizeof(buf));
  // The GNU form returns the text, which may be a static string rather than buf; a null result
  // falls back to "error " plus the number.
  return s ? std::string(s) : "error " + std::to_string(aErr);
}

int zelConnectTCP(const std::string& aHost, std::uint16_t aPort, TzelIPVersion aIPVersion, int aTimeoutMs) {
  // Built before the empty-host check, so that message can still name the port, e.g. ":80".
  const std::string target = HostPort(aHost, aPort);
  if (aHost.empty()) throw EzelSocketError("Could not connect to " + target + ": no host given");
  TDeadline deadline(aTimeoutMs);

  addrinfo hints{};
  // Id_IPv6 maps to AF_INET6 and Id_IPvAny to AF_UNSPEC; any other value asks for IPv4 only.
  hints.ai_family = aIPVersion == Id_IPv6 ? AF_INET6 : aIPVersion == Id_IPvAny ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The service is always the decimal port, so no service-name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(aPort);
  int gai = ::getaddrinfo(aHost.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    // With EAI_SYSTEM the cause is in errno, not in the getaddrinfo code.
    std::string why = gai == EAI_SYSTEM ? zelErrorText(errno) : ::gai_strerror(gai);
    const char* family = aIPVersion == Id_IPv6 ? "IPv6" : aIPVersion == Id_IPvAny ? "IPv4 or IPv6" : "IPv4";
    throw EzelSocketError("Could not resolve " + aHost + " (" + family + "): " + why);
  }

  // Each failing address overwrites lastErr, so the final message reports the last address's
  // error.
  int lastErr = ECONNREFUSED;
  bool timedOut = false;
  int fd = -1;
  try {
    // Addresses are tried in getaddrinfo order until one connects. The single deadline spans them
    // all, so a slow first address leaves less time for the rest.
    for (const addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
      fd = ConnectOne(a, deadline, lastErr, timedOut);
      // Stops rather than starting another address with no time left.
      if (timedOut || deadline.Expired()) break;
    }
  } catch (...) {
    ::freeaddrinfo(list);
    throw;
  }
  ::freeaddrinfo(list);
  if (fd >= 0) return fd;
  // A deadline found expired after an ordinary failure is still reported as a time-out.
  if (timedOut || deadline.Expired())
    throw EzelSocketTimeout("Connect to " + target + " timed out after " + std::to_string(aTimeoutMs) +
                            " ms");
  throw EzelSocketError("Could not connect to " + target + ": " + zelErrorText(lastErr));
}

bool zelWaitFd(int aSocket, bool aForWrite, int aTimeoutMs) {
  if (aSocket < 0) throw EzelSocketError("Socket wait failed: not connected");
  // Here 0 means "check only", so map it to an already expired deadline
  // rather than to TDeadline's "no limit".
  if (aTimeoutMs == 0) {
    for (;;) {
      pollfd p{aSocket, static_cast<short>(aForWrite ? POLLOUT : POLLIN), 0};
      int r = ::poll(&p, 1, 0);
      // With a zero wait, r is 0 or 1, so the result just says whether the socket is ready now.
      if (r >= 0) return r > 0;
      if (errno != EINTR) throw EzelSocketError("Socket wait failed: " + zelErrorText(errno));
    }
  }
  // A negative time-out becomes 0, which TDeadline treats as no limit, so the wait has no end.
  return PollOne(aSocket, aForWrite ? POLLOUT : POLLIN, TDeadline(aTimeoutMs < 0 ? 0 : aTimeoutMs)) != 0;
}

void zelSendAll(int aSocket, const void* aBuf, std::size_t aLen, int aTimeoutMs) {
  if (aSocket < 0) throw EzelSocketError("Send failed: not connected");
  TDeadline deadline(aTimeoutMs);
  const auto* p = static_cast<const std::uint8_t*>(aBuf);
  while (aLen > 0) {
    // MSG_NOSIGNAL makes a closed peer surface as EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(aSocket, p, aLen, MSG_NOSIGNAL);
    if (n > 0) {
      // Partial sends advance the pointer, e.g. 10000 bytes with 4096 sent leaves 5904 for the
      // next pass.
      p += n;
      aLen -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // All waits share one deadline, so aTimeoutMs bounds the whole send rather than each chunk.
      if (PollOne(aSocket, POLLOUT, deadline) == 0)
        throw EzelSocketTimeout("Send timed out after " + std::to_string(aTimeoutMs) + " ms");
      continue;
    }
    // A send that returns 0 for a nonzero length is reported as EPIPE.
    throw EzelSocketError("Send failed: " + zelErrorText(n < 0 ? errno : EPIPE));
  }
}

std::ptrdiff_t zelRecvNow(int aSocket, void* aBuf, std::size_t aLen) {
  if (aSocket < 0) throw EzelSocketError("Receive failed: not connected");
  for (;;) {
    // MSG_DONTWAIT keeps this single read from blocking whatever the socket's mode; 0 means an
    // orderly close, or that aLen was 0.
    ssize_t n = ::recv(aSocket, aBuf, aLen, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IzelIOHandler::kWouldBlock;
    throw EzelSocketError("Receive failed: " + zelErrorText(errno));
  }
}

std::size_t zelRecvSome(int aSocket, void* aBuf, std::size_t aLen, int aTimeoutMs) {
  TDeadline deadline(aTimeoutMs);
  for (;;) {
    std::ptrdiff_t n = zelRecvNow(aSocket, aBuf, aLen);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // With aLen 0, recv returns 0 without a close, so 0 is returned rather than thrown.
      if (aLen == 0) return 0;
      throw EzelConnClosedGracefully();
    }
    // Waits for readability, then loops to read again under the same deadline.
    if (PollOne(aSocket, POLLIN, deadline) == 0)
      throw EzelSocketTimeout("Receive timed out after " + std::to_string(aTimeoutMs) + " ms");
  }
}

void zelCloseSocket(int aSocket) noexcept {
  if (aSocket >= 0) ::close(aSocket);
}

void TzelPlainIOHandler::Start(int aSocket, const std::string& /*aServerName*/, int /*aTimeoutMs*/) {
  if (aSocket < 0) throw EzelSocketError("Plain I/O handler started without a socket");
  // A plain socket has no handshake, so the server name and time-out go unused.
  FSocket = aSocket;
}

bool zelIsSilent(const std::exception_ptr& aError) noexcept {
  // Only the graceful-close exception counts as silent; the read thread rethrows such an error to
  // end its default-mode loop.
  if (!aError) return false;
  try {
    std::rethrow_exception(aError);
  } catch (const EzelConnClosedGracefully&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::ptrdiff_t TzelPlainIOHandler::Read(void* aBuf, std::size_t aLen) {
  // Never waits: an empty socket gives kWouldBlock, and CheckForDataOnSource then decides whether
  // to poll.
  return zelRecvNow(FSocket, aBuf, aLen);
}

void TzelPlainIOHandler::Write(const void* aBuf, std::size_t aLen, int aTimeoutMs) {
  zelSendAll(FSocket, aBuf, aLen, aTimeoutMs);
}

void TzelPlainIOHandler::Shutdown() noexcept {
  // Nothing to end above TCP; the socket belongs to the TCP client.
}

}  // namespace zel
