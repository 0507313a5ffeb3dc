// The tests' own server on loopback: it listens on 127.0.0.1 or ::1 (an
// ephemeral port, or a given one so that a test can stop a server and start
// another where it was) and runs a script for each accepted connection, on a
// thread of its own.
//
// The server owns the accepted sockets: a script never closes one, the
// server closes it when the script returns (with an RST after Reset).
// Destroying the server ends every script without waiting on a clock:
// Stopping() turns true, waiters in Await wake up, and the accepted sockets
// are shut down so that blocked reads and writes return; then the threads
// are joined and the listening socket is closed.
//
// Without a script nothing is accepted: the test accepts by itself (Accept)
// or leaves the connections in the listen queue.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/zelLoopback.h"

namespace zel {

/// Where a TzelScriptedServer listens.
struct TzelListenOptions {
  bool IPv6 = false;       ///< ::1 instead of 127.0.0.1
  int Backlog = 16;        ///< listen queue length
  std::uint16_t Port = 0;  ///< 0: any free port
};

class TzelScriptedServer {
 public:
  /// Runs for the aIndex-th accepted connection (0 for the first).
  using TScript = std::function<void(int aSocket, int aIndex, TzelScriptedServer& aServer)>;

  explicit TzelScriptedServer(TScript aScript, TzelListenOptions aListen = {}) : FScript(std::move(aScript)) {
    FListen = zelLoopbackListen(FPort, aListen.IPv6, aListen.Backlog, aListen.Port);
    if (FScript) FThread = std::thread([this] { Loop(); });
  }

  ~TzelScriptedServer() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FStopping = true;
    }
    FChanged.notify_all();
    ::shutdown(FListen, SHUT_RDWR);  // ends the accept
    if (FThread.joinable()) FThread.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> g(FLock);
      for (int s : FSockets) ::shutdown(s, SHUT_RDWR);
      workers.swap(FWorkers);
    }
    for (auto& t : workers) t.join();
    ::close(FListen);
  }

  TzelScriptedServer(const TzelScriptedServer&) = delete;
  TzelScriptedServer& operator=(const TzelScriptedServer&) = delete;

  std::uint16_t Port() const { return FPort; }
  int ListenSocket() const { return FListen; }
  /// Connections accepted so far.
  int Accepted() const { return FAccepted.load(); }
  /// Accepts one connection (a server without a script); the caller owns
  /// the socket.
  int Accept() const { return ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC); }

  /// True once the server is being destroyed.
  bool Stopping() const {
    std::lock_guard<std::mutex> g(FLock);
    return FStopping;
  }
  /// Blocks a script until aReady() holds or the server stops; aReady is
  /// tested again after each Wake. Returns aReady()'s last value.
  bool Await(const std::function<bool()>& aReady) {
    std::unique_lock<std::mutex> g(FLock);
    FChanged.wait(g, [&] { return FStopping || aReady(); });
    return aReady();
  }
  /// Has the scripts blocked in Await test their condition again.
  void Wake() {
    { std::lock_guard<std::mutex> g(FLock); }
    FChanged.notify_all();
  }

  // --- For the scripts. ---

  static void SendAll(int aSocket, const void* aData, std::size_t aLen) {
    const auto* p = static_cast<const char*>(aData);
    while (aLen > 0) {
      const ssize_t n = ::send(aSocket, p, aLen, MSG_NOSIGNAL);
      if (n <= 0) return;
      p += n;
      aLen -= static_cast<std::size_t>(n);
    }
  }
  static void SendAll(int aSocket, const std::string& aText) { SendAll(aSocket, aText.data(), aText.size()); }

  /// Reads aCount bytes, or less when the peer closed or the server stops.
  static std::string ReadN(int aSocket, std::size_t aCount) {
    std::string got(aCount, '\0');
    std::size_t n = 0;
    while (n < aCount) {
      const ssize_t r = ::recv(aSocket, got.data() + n, aCount - n, 0);
      if (r <= 0) break;
      n += static_cast<std::size_t>(r);
    }
    got.resize(n);
    return got;
  }
  /// Reads until aTerminator was seen (or the peer closed, or the server
  /// stops); returns it all.
  static std::string ReadUntil(int aSocket, const std::string& aTerminator) {
    std::string got;
    char c;
    while (got.find(aTerminator) == std::string::npos && ::recv(aSocket, &c, 1, 0) == 1) got += c;
    return got;
  }
  /// Echoes everything until the peer closes or the server stops.
  static void Echo(int aSocket) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(aSocket, buf, sizeof(buf), 0);
      if (n <= 0) return;
      SendAll(aSocket, buf, static_cast<std::size_t>(n));
    }
  }
  /// Reads and drops everything, never answering, until the peer closes or
  /// the server stops.
  static void Silence(int aSocket) {
    char buf[4096];
    while (::recv(aSocket, buf, sizeof(buf), 0) > 0) {
    }
  }
  /// Holds the connection without reading or writing until the server stops.
  void Hold() {
    Await([] { return false; });
  }
  /// Makes the server's close of aSocket an RST instead of a FIN.
  static void Reset(int aSocket) {
    const linger l{1, 0};
    ::setsockopt(aSocket, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }

 private:
  void Loop() {
    for (int index = 0;; ++index) {
      const int s = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) return;
      std::lock_guard<std::mutex> g(FLock);
      if (FStopping) {
        ::close(s);
        return;
      }
      ++FAccepted;
      FSockets.insert(s);
      FWorkers.emplace_back([this, s, index] {
        FScript(s, index, *this);
        // Closed under the lock, so the destructor never shuts down a
        // descriptor number that was reused meanwhile.
        std::lock_guard<std::mutex> g2(FLock);
        FSockets.erase(s);
        ::close(s);
      });
    }
  }

  TScript FScript;
  int FListen = -1;
  std::uint16_t FPort = 0;
  std::thread FThread;
  std::atomic<int> FAccepted{0};
  mutable std::mutex FLock;  // guards FStopping, FSockets, FWorkers
  std::condition_variable FChanged;
  bool FStopping = false;
  std::set<int> FSockets;  // accepted, not yet closed
  std::vector<std::thread> FWorkers;
};

}  // namespace zel
