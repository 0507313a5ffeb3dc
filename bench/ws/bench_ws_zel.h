// What the WebSocket client benchmarks share: the Beast server run as a
// process of its own (so the benchmark's process CPU time is the clients'
// alone) and a waiter for our client's events, which arrive on its read
// thread.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zelbench {

// --- command line ---

/// The value of an "--name=value" argument when aArg is one for aName
/// (given with its "="), else nullptr.
inline const char* ArgValue(const std::string& aArg, const char* aName) {
  const std::size_t n = std::strlen(aName);
  return aArg.compare(0, n, aName) == 0 ? aArg.c_str() + n : nullptr;
}

// --- the server process ---

struct TServer {
  pid_t Pid = -1;
  int Stdin = -1;  // closing it ends the server
  std::uint16_t Port = 0;
};

// Starts the Beast server; aExtraArg (e.g. "--deflate") is passed when set.
inline TServer StartServer(const char* aExtraArg = nullptr) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  TServer s;
  s.Pid = fork();
  if (s.Pid < 0) throw std::runtime_error("fork failed");
  if (s.Pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(ZEL_BENCH_WS_SERVER, ZEL_BENCH_WS_SERVER, aExtraArg, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  s.Stdin = in[1];
  char line[32] = {};
  std::size_t n = 0;
  while (n + 1 < sizeof(line)) {
    const ssize_t r = read(out[0], line + n, 1);
    if (r <= 0 || line[n] == '\n') break;
    ++n;
  }
  close(out[0]);
  s.Port = static_cast<std::uint16_t>(std::atoi(line));
  if (s.Port == 0) throw std::runtime_error("the server did not start: " ZEL_BENCH_WS_SERVER);
  return s;
}

inline void StopServer(TServer& aServer) {
  close(aServer.Stdin);
  int status = 0;
  waitpid(aServer.Pid, &status, 0);
}

// Waits for the events of one client (they arrive on its read thread).
struct TEvents {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Connected = false;
  bool Done = false;
  std::string Error;

  void Set(const std::function<void()>& aChange) {
    {
      std::lock_guard<std::mutex> g(Lock);
      aChange();
    }
    Changed.notify_all();
  }
  void Wait(const std::function<bool()>& aReady, int aSeconds, const char* aWhat) {
    std::unique_lock<std::mutex> g(Lock);
    if (!Changed.wait_for(g, std::chrono::seconds(aSeconds), [&] { return aReady() || !Error.empty(); }))
      throw std::runtime_error(std::string("zelWebSockets: time-out waiting for ") + aWhat);
    if (!Error.empty()) throw std::runtime_error("zelWebSockets: " + Error);
  }
};

}  // namespace zelbench
