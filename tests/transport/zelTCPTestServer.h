// Fixtures of the TCP client tests: a loopback server (127.0.0.1 or ::1)
// that runs a script on each accepted connection, and waits with deadlines.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/zelLoopback.h"

namespace zel::test {

/// Polls aCondition every millisecond until it holds or aTimeoutMs passed.
inline bool WaitUntil(const std::function<bool()>& aCondition, int aTimeoutMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() >= end) return aCondition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// A listening socket on an ephemeral loopback port; each accepted
/// connection runs aScript on its own thread and is closed afterwards
/// (unless the script closed it and returned -1 via aSocket = -1).
class TzelTCPTestServer {
 public:
  using TScript = std::function<void(int& aSocket)>;

  explicit TzelTCPTestServer(TScript aScript, bool aIPv6 = false, int aBacklog = 16)
      : FScript(std::move(aScript)) {
    FListen = zelLoopbackListen(FPort, aIPv6, aBacklog);
    if (FScript) FThread = std::thread([this] { Loop(); });
  }

  ~TzelTCPTestServer() {
    Stop = true;
    ::shutdown(FListen, SHUT_RDWR);
    if (FThread.joinable()) FThread.join();
    std::lock_guard<std::mutex> lock(FMutex);
    for (auto& t : FWorkers) t.join();
    ::close(FListen);
  }

  std::uint16_t Port() const { return FPort; }
  int ListenSocket() const { return FListen; }
  int Accepted() const { return FAccepted.load(); }

  std::atomic<bool> Stop{false};  ///< scripts that wait should end when set

  static void SendAll(int aSocket, const void* aData, std::size_t aLen) {
    const auto* p = static_cast<const char*>(aData);
    while (aLen > 0) {
      ssize_t n = ::send(aSocket, p, aLen, MSG_NOSIGNAL);
      if (n <= 0) return;
      p += n;
      aLen -= static_cast<std::size_t>(n);
    }
  }
  static void SendAll(int aSocket, const std::string& aText) { SendAll(aSocket, aText.data(), aText.size()); }

  /// Receives until aCount bytes, the peer's close, or aTimeoutMs.
  static std::string RecvN(int aSocket, std::size_t aCount, int aTimeoutMs = 5000) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    char buf[4096];
    while (out.size() < aCount && std::chrono::steady_clock::now() < end) {
      pollfd p{aSocket, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(aSocket, buf, std::min(sizeof(buf), aCount - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  /// Echoes everything until the peer closes or the test stops.
  void Echo(int aSocket) {
    char buf[65536];
    while (!Stop) {
      pollfd p{aSocket, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(aSocket, buf, sizeof(buf), 0);
      if (n <= 0) return;
      SendAll(aSocket, buf, static_cast<std::size_t>(n));
    }
  }

  /// Waits, never speaking, until the peer closes or the test stops.
  void Silence(int aSocket) {
    char buf[4096];
    while (!Stop) {
      pollfd p{aSocket, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::recv(aSocket, buf, sizeof(buf), 0) <= 0) return;
    }
  }

  /// Closes with an RST instead of a FIN.
  static void Reset(int& aSocket) {
    linger l{1, 0};
    ::setsockopt(aSocket, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(aSocket);
    aSocket = -1;
  }

 private:
  void Loop() {
    for (;;) {
      int s = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) return;
      if (Stop) {
        ::close(s);
        return;
      }
      ++FAccepted;
      std::lock_guard<std::mutex> lock(FMutex);
      FWorkers.emplace_back([this, s]() mutable {
        FScript(s);
        if (s >= 0) ::close(s);
      });
    }
  }

  TScript FScript;
  int FListen = -1;
  std::uint16_t FPort = 0;
  std::thread FThread;
  std::mutex FMutex;  // guards FWorkers
  std::vector<std::thread> FWorkers;
  std::atomic<int> FAccepted{0};
};

}  // namespace zel::test
