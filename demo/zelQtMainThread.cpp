/*
 * Runs the library's main-thread calls on Qt's GUI thread. Post counts each call under the lock,
 * signals the condition variable and queues a lambda on the application object. ProcessMessages
 * compares the ran counter before and after processing events. If nothing ran, it waits for a new
 * post and processes events again. Each lambda holds the shared state, so it stays valid after
 * this object is gone.
 */
#include "zelQtMainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QtGlobal>
#include <chrono>
#include <stdexcept>

namespace zel::demo {

// This stores a pointer to the member, not a copy, so assigning OnException later still takes
// effect for calls already queued.
TzelQtMainThread::TzelQtMainThread() { FState->OnException = &OnException; }

TzelQtMainThread::~TzelQtMainThread() {
  // Calls still queued in the event loop run without the handler.
  FState->OnException = nullptr;
}

void TzelQtMainThread::Post(std::function<void()> aCall) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) throw std::logic_error("TzelQtMainThread::Post: no QApplication");
  {
    std::lock_guard<std::mutex> guard(FState->Lock);
    ++FState->PostedCount;
  }
  // Wakes a ProcessMessages blocked in wait_for, so its second processEvents runs the call that
  // was just queued.
  FState->Posted.notify_all();
  QMetaObject::invokeMethod(
      app,
      [state = FState, call = std::move(aCall)]() {
        ++state->RanCount;
        try {
          call();
        } catch (...) {
          if (state->OnException != nullptr && *state->OnException) {
            (*state->OnException)(std::current_exception());
          } else {
            try {
              throw;
            } catch (const std::exception& e) {
              qWarning("zelwindow: exception in a posted call: %s", e.what());
            } catch (...) {
              qWarning("zelwindow: unknown exception in a posted call");
            }
          }
        }
      },
      Qt::QueuedConnection);
}

bool TzelQtMainThread::IsMainThread() const {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

bool TzelQtMainThread::ProcessMessages(int aWaitMs) {
  if (!IsMainThread()) return false;
  const std::uint64_t ranBefore = FState->RanCount;
  std::uint64_t postedBefore = 0;
  {
    std::lock_guard<std::mutex> guard(FState->Lock);
    postedBefore = FState->PostedCount;
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  // If a call ran in the first pass, this returns true at once. If aWaitMs is 0 and nothing ran,
  // it returns false without waiting.
  if (FState->RanCount != ranBefore || aWaitMs <= 0) return FState->RanCount != ranBefore;
  {
    std::unique_lock<std::mutex> lock(FState->Lock);
    FState->Posted.wait_for(lock, std::chrono::milliseconds(aWaitMs),
                            [&] { return FState->PostedCount != postedBefore; });
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  return FState->RanCount != ranBefore;
}

}  // namespace zel::demo
