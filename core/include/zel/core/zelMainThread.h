// The main thread seam: how an application lends its main thread to the
// library.
//
// Components that deliver events on the main thread (NotifyEvents =
// neAsynchronous or neSynchronous) do it through one IzelMainThread: Post
// queues a call and returns, RunAndWait runs a call there and blocks the
// caller until it returned. A console program or a test uses
// TzelMainThreadQueue and pumps it; a GUI program implements the interface
// over its event loop (the demo does it with Qt).
//
// The waiting rule: a thread that waits on the main thread for another
// thread (the read thread, a timer) must keep running the calls posted to the
// main thread while it waits, otherwise a thread blocked in RunAndWait could
// never end and both would wait for ever. zelWaitFor is the one wait that
// every such place uses.
//
// Which thread is the main thread is decided explicitly, never by whichever
// thread happens to use the seam first: a TzelMainThreadQueue belongs to the
// thread that constructed it (or BindToCurrentThread); the built-in queue
// belongs to the process's main thread (on Linux the thread whose id is the
// process id), or to the thread that installs it with SetMainThread. A
// component activated from another thread (a worker, Start / Stop, the
// watchdog timer) therefore still delivers its events to the thread that
// pumps the queue.
//
// Thread safety: Post and RunAndWait may be called from any thread;
// ProcessMessages and WaitFor only on the main thread (WaitFor throws
// EzelException elsewhere). SetMainThread / GetMainThread are safe from any
// thread, but switch the main thread only while no component is active.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace zel {

class IzelMainThread {
 public:
  virtual ~IzelMainThread() = default;

  /// Queues aCall to run later on the main thread and returns at once.
  /// Calls run in the order they were posted. Thread: any.
  virtual void Post(std::function<void()> aCall) = 0;

  /// Runs aCall on the main thread while the caller waits. An exception
  /// thrown by aCall is rethrown to the caller. Called on the main thread it
  /// runs aCall inline. If the main thread drops the call without running
  /// it (its queue is destroyed) the caller gets std::future_error.
  /// Thread: any.
  virtual void RunAndWait(std::function<void()> aCall);

  /// True when the calling thread is the main thread.
  virtual bool IsMainThread() const = 0;

  /// Runs the calls posted so far, first waiting up to aWaitMs for one to
  /// arrive when none is pending (0: do not wait). Returns true when at
  /// least one call ran. Never throws: an exception escaping a call goes to
  /// the implementation's general exception handling. Main thread only;
  /// returns false at once on any other thread, running nothing (the calls
  /// stay queued for the main thread).
  virtual bool ProcessMessages(int aWaitMs = 0) = 0;
};

/// A main thread that a console program or a test pumps: posted calls wait
/// in a queue until the owner thread runs ProcessMessages or WaitFor.
/// The main thread is the thread that constructed the queue (for the
/// built-in queue: see GetDefaultMainThreadQueue).
class TzelMainThreadQueue : public IzelMainThread {
 public:
  TzelMainThreadQueue();
  /// Pending calls are dropped; callers blocked in RunAndWait on them get
  /// std::future_error (broken promise) instead of waiting for ever.
  ~TzelMainThreadQueue() override;
  TzelMainThreadQueue(const TzelMainThreadQueue&) = delete;
  TzelMainThreadQueue& operator=(const TzelMainThreadQueue&) = delete;

  void Post(std::function<void()> aCall) override;
  bool IsMainThread() const override;
  bool ProcessMessages(int aWaitMs = 0) override;

  /// Pumps until aDone() is true or aTimeoutMs passed (< 0: no limit).
  /// Returns aDone()'s last value. Main thread only: on any other thread it
  /// throws EzelException naming the rule and runs nothing (it could only
  /// spin, and a wait without limit would never end).
  bool WaitFor(const std::function<bool()>& aDone, int aTimeoutMs);

  /// Number of calls waiting to run.
  std::size_t Pending() const;

  /// The general exception handling of this main thread: receives every
  /// exception that escapes a posted call. When unassigned the exceptions
  /// are kept and TakeException returns them one by one, oldest first.
  /// Set before pumping; called on the main thread.
  std::function<void(std::exception_ptr)> OnException;

  /// The oldest kept exception (null when none), removed from the queue.
  std::exception_ptr TakeException();

  /// Makes the calling thread the main thread (for a queue built on another
  /// thread). Call before anything is posted.
  void BindToCurrentThread();

 private:
  friend TzelMainThreadQueue& GetDefaultMainThreadQueue();
  struct TProcessMainThread {};
  /// A queue whose main thread is the process's main thread, whichever
  /// thread constructs it.
  explicit TzelMainThreadQueue(TProcessMainThread);
  bool OwnedByCallerLocked() const;

  mutable std::mutex FLock;
  std::condition_variable FPosted;
  std::deque<std::function<void()>> FCalls;    // guarded by FLock
  std::deque<std::exception_ptr> FExceptions;  // guarded by FLock
  std::thread::id FOwner;                      // guarded by FLock
  bool FProcessMain = false;                   // guarded by FLock; true: FOwner unused
};

/// Installs the process's main thread (not owned; nullptr restores the
/// built-in queue, keeping its binding). Components read it each time they
/// deliver an event. Installing the built-in queue itself
/// (SetMainThread(&GetDefaultMainThreadQueue())) binds it to the calling
/// thread: the way to make another thread than the process's main thread
/// pump it.
void SetMainThread(IzelMainThread* aMainThread);

/// The process's main thread: the one installed by SetMainThread, or else
/// the built-in queue.
IzelMainThread& GetMainThread();

/// The built-in queue (for a console program that pumps it). Its main thread
/// is the process's main thread (IsProcessMainThread) unless SetMainThread
/// bound it to another thread; which thread first asks for it, and on which
/// thread a component is activated, do not matter.
TzelMainThreadQueue& GetDefaultMainThreadQueue();

/// True on the process's main thread: on Linux the thread whose id is the
/// process id; elsewhere the thread that ran the library's static
/// initialisation.
bool IsProcessMainThread() noexcept;

/// Waits until aDone() is true or aTimeoutMs passed (< 0: no limit), testing
/// every aPollMs. On the main thread it keeps running posted calls while it
/// waits (the waiting rule above); on other threads it sleeps between
/// tests. Returns aDone()'s last value.
bool zelWaitFor(const std::function<bool()>& aDone, int aTimeoutMs, int aPollMs = 1);

/// Waits for an answer another thread brings: until aDone() is true or
/// aTimeoutMs passed (< 0: no limit), testing aDone() with aLock held, and
/// returns its last value with aLock held. Off the main thread it waits on
/// aChanged; on the main thread it releases aLock and runs posted calls
/// between tests (the waiting rule above). The thread that changes what
/// aDone() tests calls zelWakeWaiters afterwards.
bool zelWaitOn(std::unique_lock<std::mutex>& aLock, std::condition_variable& aChanged,
               const std::function<bool()>& aDone, int aTimeoutMs);

/// Wakes the zelWaitOn waiters of aChanged once their state changed (call
/// it without their lock). aMainWaits: one of them may be the main thread,
/// which a posted empty call wakes.
void zelWakeWaiters(std::condition_variable& aChanged, bool aMainWaits);

/// Sleeps aMs milliseconds; on the main thread it pumps instead.
void zelSleepPumping(int aMs);

}  // namespace zel
