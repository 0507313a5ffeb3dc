// Locking primitives and the looping thread base shared by the read thread
// and the timers.
//
// TzelCriticalSection is a recursive lock whose Acquire and Release never
// throw. TzelThreadList<T> is a list guarded by its own lock. TzelIdThread is
// a thread that runs one round (Run) in a loop until it is terminated;
// zelFreeThread stops and frees such a thread and is safe to call from the
// thread itself or while it runs a handler (the thread then frees itself).
//
// Thread safety: every member of these classes may be called from any
// thread unless its comment says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "zel/base/zelTypes.h"

namespace zel {

/// A recursive lock. Acquire and Release swallow any failure of the
/// underlying lock; TryAcquire returns whether the lock was taken. Also
/// usable with std::lock_guard / std::unique_lock (lock, unlock, try_lock).
/// A lock held for a few instructions' worth of work (recording a received
/// payload on every message): cheaper than a mutex when nobody waits, and
/// a waiter yields. Usable with std::lock_guard.
class TzelSpinLock {
 public:
  void lock() noexcept {
    while (FFlag.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() noexcept { FFlag.clear(std::memory_order_release); }

 private:
  std::atomic_flag FFlag = ATOMIC_FLAG_INIT;
};

class TzelCriticalSection {
 public:
  TzelCriticalSection() = default;
  TzelCriticalSection(const TzelCriticalSection&) = delete;
  TzelCriticalSection& operator=(const TzelCriticalSection&) = delete;

  void Acquire() noexcept {
    try {
      FMutex.lock();
    } catch (...) {  // a recursion limit or resource failure is swallowed by design
    }
  }
  void Release() noexcept { FMutex.unlock(); }
  bool TryAcquire() noexcept {
    try {
      return FMutex.try_lock();
    } catch (...) {
      return false;
    }
  }

  // BasicLockable / Lockable, for the standard lock guards.
  void lock() noexcept { Acquire(); }
  void unlock() noexcept { Release(); }
  bool try_lock() noexcept { return TryAcquire(); }

 private:
  std::recursive_mutex FMutex;
};

/// How Add treats an item that is already in a TzelThreadList.
enum TzelDuplicates { dupIgnore, dupAccept, dupError };

/// Kind of a TzelThreadList. Only the plain list is implemented; the
/// dictionary kind exists for completeness and behaves as the plain list.
enum TzelThreadListType { tdlOnlyThread, tdlThreadDictionary };

namespace detail {
template <class T>
const void* ItemAddress(const T& aItem) noexcept {
  if constexpr (std::is_pointer_v<T>)
    return static_cast<const void*>(aItem);
  else if constexpr (requires { aItem.get(); })
    return static_cast<const void*>(aItem.get());
  else
    return static_cast<const void*>(&aItem);
}
// Items are the same when they refer to the same object (pointers and smart
// pointers) or compare equal (plain values).
template <class T, class U>
bool SameItem(const T& aLeft, const U& aRight) {
  if constexpr ((std::is_pointer_v<T> || requires { aLeft.get(); }) &&
                (std::is_pointer_v<U> || requires { aRight.get(); }))
    return ItemAddress(aLeft) == ItemAddress(aRight);
  else
    return aLeft == aRight;
}
}  // namespace detail

/// A list guarded by one TzelCriticalSection. T is usually a pointer (the
/// list does not own the objects) or a std::unique_ptr / std::shared_ptr
/// (the list owns them, and Clear / Delete / Remove free them).
///
/// Lock returns a guard that holds the lock for its lifetime and gives
/// access to the list itself; the lock is released when the guard goes out
/// of scope, also when an exception leaves that scope:
///
///   {
///     auto locked = list.Lock();
///     for (auto& item : *locked) ...
///   }  // unlocked here
///
/// All other members take the lock themselves, except GetIsEmpty, which
/// reads a count kept beside the list without locking.
template <class T>
class TzelThreadList {
 public:
  using TList = std::deque<T>;

  /// The list with its owner's lock held, from Lock() until the guard is
  /// destroyed (on the thread that took it). Neither copied nor moved: keep
  /// it in a local variable. The lock is recursive, so the holder may call
  /// the list's other members meanwhile.
  class TLocked {
   public:
    TLocked(const TLocked&) = delete;
    TLocked& operator=(const TLocked&) = delete;
    /// Releases the lock; the count GetIsEmpty reads follows any change
    /// made through the guard.
    ~TLocked() {
      FOwner.FCount.store(FOwner.FList.size(), std::memory_order_relaxed);
      FOwner.FLock.Release();
    }

    TList& operator*() const noexcept { return FOwner.FList; }
    TList* operator->() const noexcept { return &FOwner.FList; }

   private:
    friend class TzelThreadList;
    explicit TLocked(TzelThreadList& aOwner) noexcept : FOwner(aOwner) { FOwner.FLock.Acquire(); }

    TzelThreadList& FOwner;
  };

  TzelThreadList() = default;
  TzelThreadList(const TzelThreadList&) = delete;
  TzelThreadList& operator=(const TzelThreadList&) = delete;
  ~TzelThreadList() {
    std::lock_guard<TzelCriticalSection> guard(FLock);
    FList.clear();
  }

  TzelDuplicates Duplicates() const noexcept { return FDuplicates.load(std::memory_order_relaxed); }
  void SetDuplicates(TzelDuplicates aValue) noexcept { FDuplicates.store(aValue, std::memory_order_relaxed); }
  TzelThreadListType ListType() const noexcept { return tdlOnlyThread; }

  /// Takes the lock and returns the guard that holds it (see TLocked).
  [[nodiscard]] TLocked Lock() noexcept { return TLocked(*this); }

  /// Appends aItem. An item already present is ignored (dupIgnore), appended
  /// again (dupAccept) or rejected with EzelException (dupError).
  template <class U>
  void Add(U&& aItem) {
    std::lock_guard<TzelCriticalSection> guard(FLock);
    const TzelDuplicates dup = Duplicates();
    if (dup != dupAccept) {
      for (const T& item : FList) {
        if (!detail::SameItem(item, aItem)) continue;
        if (dup == dupIgnore) return;
        char text[64];
        std::snprintf(
            text, sizeof(text), "List does not allow duplicates ($0%jX)",
            static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(detail::ItemAddress(aItem))));
        throw EzelException(text);
      }
    }
    FList.emplace_back(std::forward<U>(aItem));
    FCount.store(FList.size(), std::memory_order_relaxed);
  }

  void Clear() {
    TList old;
    {
      std::lock_guard<TzelCriticalSection> guard(FLock);
      old.swap(FList);
      FCount.store(0, std::memory_order_relaxed);
    }
    // Owned items are freed outside the lock: their destructors may take
    // other locks.
  }

  /// Removes the item at aIndex; an index out of range does nothing.
  void Delete(std::size_t aIndex) {
    [[maybe_unused]] T removed{};
    {
      std::lock_guard<TzelCriticalSection> guard(FLock);
      if (aIndex >= FList.size()) return;
      removed = std::move(FList[aIndex]);
      FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(aIndex));
      FCount.store(FList.size(), std::memory_order_relaxed);
    }
  }

  /// Removes the first occurrence of aItem (for pointer-like items: of the
  /// object it points to). Returns whether one was removed.
  template <class U>
  bool Remove(const U& aItem) {
    [[maybe_unused]] T removed{};
    std::lock_guard<TzelCriticalSection> guard(FLock);
    for (auto it = FList.begin(); it != FList.end(); ++it) {
      if (detail::SameItem(*it, aItem)) {
        removed = std::move(*it);
        FList.erase(it);
        FCount.store(FList.size(), std::memory_order_relaxed);
        return true;
      }
    }
    return false;
  }

  std::size_t Count() {
    std::lock_guard<TzelCriticalSection> guard(FLock);
    return FList.size();
  }

  /// Count test without locking: may be stale by the time it returns.
  bool GetIsEmpty() const noexcept { return FCount.load(std::memory_order_relaxed) == 0; }

 private:
  TzelCriticalSection FLock;
  TList FList;
  std::atomic<std::size_t> FCount{0};
  std::atomic<TzelDuplicates> FDuplicates{dupIgnore};
};

/// A thread that runs Run() in a loop until it is terminated.
///
/// Start launches it; the first round records the thread's id. Terminate
/// asks the loop to end after the current round and wakes SleepFor. An
/// exception escaping Run ends the loop (the subclass reports it first).
/// A subclass must call StopAndWait() in its own destructor, before its
/// members are destroyed, since Run may still be using them.
class TzelIdThread {
 public:
  TzelIdThread() = default;
  TzelIdThread(const TzelIdThread&) = delete;
  TzelIdThread& operator=(const TzelIdThread&) = delete;
  virtual ~TzelIdThread();

  /// Launches the thread; a second call does nothing.
  void Start();
  /// Asks the loop to end. Subclasses may refuse (see TzelTCPReadThread).
  virtual void Terminate();
  bool Terminated() const noexcept { return FTerminated.load(std::memory_order_acquire); }
  bool Started() const noexcept { return FStarted.load(std::memory_order_acquire); }
  /// The thread function has returned (or the thread was never started and
  /// has been stopped).
  bool Finished() const noexcept { return FFinished.load(std::memory_order_acquire); }
  /// A handler of the subclass is running on the thread (see TExecuting).
  bool Executing() const noexcept { return FExecuting.load(std::memory_order_acquire); }
  /// The thread's id, known from its first round; a default id before that.
  std::thread::id ThreadId() const noexcept { return FThreadId.load(std::memory_order_acquire); }
  bool IsCurrentThread() const noexcept { return ThreadId() == std::this_thread::get_id(); }

  /// Waits up to aTimeoutMs (< 0: no limit) for the thread function to end.
  /// Returns true when it has ended. Never call it from the thread itself.
  bool WaitFor(int aTimeoutMs);

  /// Forces termination (subclass rules aside) and waits for the thread to
  /// end; from the thread itself it only terminates.
  void StopAndWait() noexcept;

  std::string Name;  ///< debug name; set before Start

 protected:
  /// One round of the loop; runs on the thread.
  virtual void Run() = 0;
  /// Marks the thread terminated regardless of subclass rules.
  void ForceTerminate() noexcept;
  /// Sleeps aMs or until terminated. Returns false when terminated.
  bool SleepFor(int aMs);

  /// Sets the executing flag for the lifetime of the object (nestable).
  class TExecuting {
   public:
    explicit TExecuting(TzelIdThread& aThread) : FThread(aThread), FOld(aThread.FExecuting.exchange(true)) {}
    ~TExecuting() { FThread.FExecuting.store(FOld, std::memory_order_release); }
    TExecuting(const TExecuting&) = delete;
    TExecuting& operator=(const TExecuting&) = delete;

   private:
    TzelIdThread& FThread;
    bool FOld;
  };

 private:
  template <class T>
  friend void zelFreeThread(std::unique_ptr<T>& aThread);

  void Execute() noexcept;
  // Marks the object to delete itself when its thread ends. Returns false
  // when the thread has already ended (the caller frees it normally).
  bool SetFreeOnTerminate() noexcept;

  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FExecuting{false};
  std::atomic<std::thread::id> FThreadId{};
  std::mutex FMutex;              // guards FFreeOnTerminate, pairs with FCond
  std::condition_variable FCond;  // signals Terminate and the end of the thread
  bool FFreeOnTerminate = false;
};

/// Stops and frees a looping thread; nothing when there is none.
///
/// From another thread, while the thread runs no handler: asks it to
/// terminate, waits in 1 ms steps up to 1000 times for the terminated flag,
/// then frees it (which waits for its thread to end). From the thread itself,
/// or while it runs a handler: marks it to free itself when its thread ends,
/// asks it to terminate and forgets the reference. aThread is empty after.
template <class T>
void zelFreeThread(std::unique_ptr<T>& aThread) {
  static_assert(std::is_base_of_v<TzelIdThread, T>);
  if (!aThread) return;
  TzelIdThread* t = aThread.get();
  if (t->Started() && (t->IsCurrentThread() || t->Executing())) {
    // Terminated first: once it is marked to free itself, the thread may end
    // and delete the object at any moment, so nothing touches it after that.
    t->Terminate();
    if (!t->Terminated()) t->ForceTerminate();
    if (t->SetFreeOnTerminate()) {
      (void)aThread.release();  // the thread deletes itself when its loop ends
      return;
    }
  }
  if (!t->Terminated()) {
    t->Terminate();
    for (int i = 0; i < 1000 && !t->Terminated(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  aThread.reset();  // the destructor forces the end and joins
}

}  // namespace zel
