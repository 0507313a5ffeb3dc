// The window's request thread: runs calls one at a time, in the order given,
// on one thread of its own.
//
// A std::thread, joined when the object stops: once Stop (or the destructor)
// returns, the thread has ended completely, its thread-local clean-up
// included. A Qt pool thread gives no such promise (QThread::wait returns
// before the thread's thread-local destructors run), and the clean-up of a
// thread that used TLS (OpenSSL's per-thread state) may then still be
// running when the process ends and tears OpenSSL down under it.
//
// Thread safety: Run, Stop and Pending from any thread but the request
// thread itself (Stop there would wait for itself). FLock is a leaf: no call
// runs while it is held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zel::demo {

class TzelRequestThread {
 public:
  TzelRequestThread() = default;
  /// Stop.
  ~TzelRequestThread();
  TzelRequestThread(const TzelRequestThread&) = delete;
  TzelRequestThread& operator=(const TzelRequestThread&) = delete;

  /// Queues aCall; the thread starts with the first one. A call must not
  /// throw (what escapes ends the program, as from any thread). Ignored
  /// once stopped.
  void Run(std::function<void()> aCall);
  /// Drops the queued calls, waits for the running one and ends the thread.
  void Stop();
  /// Calls queued or running.
  std::size_t Pending() const;

 private:
  void Loop();

  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FQueue;  // guarded by FLock
  bool FBusy = false;                        // guarded by FLock: a call runs
  bool FStopped = false;                     // guarded by FLock
  std::thread FThread;                       // guarded by FLock (started by Run, joined by Stop)
};

}  // namespace zel::demo
