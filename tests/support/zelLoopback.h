// Loopback sockets for the tests' own servers and probes: listen on an
// ephemeral (or given) port of 127.0.0.1 or ::1, connect to one, find a port
// nothing listens on. Failures throw with the system's reason, so a fixture
// that cannot start fails its test loudly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zel {

/// The loopback address of the family with aPort, and its length.
inline socklen_t zelLoopbackAddress(bool aIPv6, std::uint16_t aPort, sockaddr_storage& aAddr) {
  aAddr = {};
  if (aIPv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&aAddr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(aPort);
    return sizeof(*a);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&aAddr);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(aPort);
  return sizeof(*a);
}

/// A socket listening on loopback at aPort (0: any free port; SO_REUSEADDR
/// so a test can listen again on the port it just closed). aBound receives
/// the port. Throws on failure.
inline int zelLoopbackListen(std::uint16_t& aBound, bool aIPv6 = false, int aBacklog = 16,
                             std::uint16_t aPort = 0) {
  const int fd = ::socket(aIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_storage ss;
  socklen_t len = zelLoopbackAddress(aIPv6, aPort, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, aBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind/listen on loopback: ") + std::strerror(error));
  }
  aBound = ntohs(aIPv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

/// A blocking socket connected to 127.0.0.1:aPort, or -1.
inline int zelLoopbackConnect(std::uint16_t aPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss;
  const socklen_t len = zelLoopbackAddress(false, aPort, ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Whether something accepts on 127.0.0.1:aPort right now.
inline bool zelLoopbackAccepts(std::uint16_t aPort) {
  const int fd = zelLoopbackConnect(aPort);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

/// A port of 127.0.0.1 that nothing listens on (bound, then released).
inline std::uint16_t zelFreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  socklen_t len = zelLoopbackAddress(false, 0, ss);
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (fd >= 0) ::close(fd);
  if (port == 0) throw std::runtime_error(std::string("no free loopback port: ") + std::strerror(errno));
  return port;
}

}  // namespace zel
