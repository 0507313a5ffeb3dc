// Helpers of the transport tests: a scripted loopback server and an echo
// round trip through an I/O handler.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/zelLoopback.h"
#include "zel/transport/zelIOHandler.h"
#include "zel/transport/zelSocketIO.h"

namespace zel {

/// A loopback server on an ephemeral port that runs aScript for each
/// accepted connection (with its index) on its own thread, then closes it.
/// Scripts end when the test ends (Silence) or the client goes away.
class TzelScriptedServer {
 public:
  using TScript = std::function<void(int aSocket, int aIndex, TzelScriptedServer& aServer)>;
  explicit TzelScriptedServer(TScript aScript) : FScript(std::move(aScript)) {
    FListen = zelLoopbackListen(FPort);
    FThread = std::thread([this] { Loop(); });
  }
  ~TzelScriptedServer() {
    FStop = true;
    ::shutdown(FListen, SHUT_RDWR);
    FThread.join();
    for (auto& t : FWorkers) t.join();
    ::close(FListen);
  }
  std::uint16_t Port() const { return FPort; }

  /// Reads until aTerminator was seen (or the peer closed); returns it all.
  static std::string ReadUntil(int aSocket, const std::string& aTerminator) {
    std::string got;
    char c;
    while (got.find(aTerminator) == std::string::npos && ::recv(aSocket, &c, 1, 0) == 1) got += c;
    return got;
  }
  static std::string ReadN(int aSocket, std::size_t aCount) {
    std::string got(aCount, '\0');
    std::size_t n = 0;
    while (n < aCount) {
      ssize_t r = ::recv(aSocket, got.data() + n, aCount - n, 0);
      if (r <= 0) break;
      n += static_cast<std::size_t>(r);
    }
    got.resize(n);
    return got;
  }
  static void Send(int aSocket, const std::string& aText) {
    ::send(aSocket, aText.data(), aText.size(), MSG_NOSIGNAL);
  }
  /// Waits without answering until the client goes away or the test ends.
  void Silence(int aSocket) {
    char c;
    while (!FStop) {
      timeval tv{0, 20000};
      ::setsockopt(aSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      ssize_t r = ::recv(aSocket, &c, 1, 0);
      if (r == 0) return;
    }
  }

 private:
  std::atomic<bool> FStop{false};
  void Loop() {
    for (int i = 0;; ++i) {
      int s = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) return;
      FWorkers.emplace_back([this, s, i] {
        FScript(s, i, *this);
        ::close(s);
      });
    }
  }
  TScript FScript;
  int FListen = -1;
  std::uint16_t FPort = 0;
  std::thread FThread;
  std::vector<std::thread> FWorkers;
};

/// Sends aText through aHandler and reads the same number of bytes back
/// within aTimeoutMs. Returns what came back.
inline std::string zelEchoThrough(IzelIOHandler& aHandler, int aSocket, const std::string& aText,
                                  int aTimeoutMs = 5000) {
  aHandler.Write(aText.data(), aText.size(), aTimeoutMs);
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  char buf[65536];
  while (got.size() < aText.size() && std::chrono::steady_clock::now() < end) {
    std::ptrdiff_t n = aHandler.Read(buf, sizeof(buf));
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (aHandler.Pending() == 0) {
      zelWaitFd(aSocket, false, 50);
    }
  }
  return got;
}

/// The text of the socket error aRun raises, or "(no error)".
inline std::string zelSocketErrorOf(const std::function<void()>& aRun) {
  try {
    aRun();
  } catch (const EzelSocketError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace zel
