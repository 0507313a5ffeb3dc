// The library's main thread on Qt's event loop.
//
// Post hands each call to the application object through a queued
// invocation, so it runs on the GUI thread in the order posted; RunAndWait
// (the interface's default) posts and waits; ProcessMessages runs Qt's
// pending events, which include the posted calls. Install one with
// zel::SetMainThread after the QApplication exists and before any component
// is activated; remove it (SetMainThread(nullptr)) before it is destroyed.
//
// Thread safety: Post and IsMainThread from any thread; ProcessMessages on
// the GUI thread only (elsewhere it returns false at once). FState's lock is
// a leaf: nothing is called while it is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "zel/core/zelMainThread.h"

namespace zel::demo {

class TzelQtMainThread : public IzelMainThread {
 public:
  TzelQtMainThread();
  ~TzelQtMainThread() override;
  TzelQtMainThread(const TzelQtMainThread&) = delete;
  TzelQtMainThread& operator=(const TzelQtMainThread&) = delete;

  void Post(std::function<void()> aCall) override;
  bool IsMainThread() const override;
  /// Runs Qt's pending events; when no posted call ran and aWaitMs > 0,
  /// waits up to aWaitMs for one to be posted and runs the events again.
  /// True when at least one posted call ran.
  bool ProcessMessages(int aWaitMs = 0) override;

  /// Receives every exception escaping a posted call (on the GUI thread).
  /// Unassigned: the exception is written to Qt's warning output.
  std::function<void(std::exception_ptr)> OnException;

 private:
  // Shared with the calls in flight, which may outlive this object when the
  // event loop runs them after it is gone.
  struct TState {
    std::mutex Lock;
    std::condition_variable Posted;
    std::uint64_t PostedCount = 0;                                   // guarded by Lock
    std::uint64_t RanCount = 0;                                      // GUI thread only
    std::function<void(std::exception_ptr)>* OnException = nullptr;  // GUI thread only
  };
  std::shared_ptr<TState> FState = std::make_shared<TState>();
};

}  // namespace zel::demo
