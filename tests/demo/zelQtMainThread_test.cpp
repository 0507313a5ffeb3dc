// The main thread on Qt's event loop: posted calls run on the GUI thread in
// the order posted, waits run them, and the client's events arrive there.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zel/base/zelTypes.h"
#include "zel/core/zelMainThread.h"
#include "zelQtMainThread.h"

namespace zel::demo {
namespace {

// Four threads each post 500 numbered calls. Every call must run on the GUI thread, and each
// thread's numbers must arrive in posting order; the order across threads is not checked.
TEST(QtMainThread, PostedCallsRunOnTheGuiThreadInTheOrderOfEachPoster) {
  IzelMainThread& main = GetMainThread();
  ASSERT_NE(dynamic_cast<TzelQtMainThread*>(&main), nullptr);
  EXPECT_TRUE(main.IsMainThread());

  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  // Each vector is written only by posted calls on the GUI thread, so it needs no lock.
  std::vector<std::vector<int>> seen(kThreads);  // GUI thread only
  std::atomic<int> offGui{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      EXPECT_FALSE(main.IsMainThread());
      // Called off the main thread, ProcessMessages returns false.
      EXPECT_FALSE(main.ProcessMessages(5));  // not the main thread: runs nothing
      for (int i = 0; i < kCalls; ++i) {
        main.Post([&, t, i] {
          if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++offGui;
          seen[t].push_back(i);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  // zelWaitFor on the main thread runs the posted calls while it waits.
  ASSERT_TRUE(zelWaitFor(
      [&] {
        // Done only when every poster's 500 calls have run.
        for (const auto& s : seen)
          if (s.size() < kCalls) return false;
        return true;
      },
      10000));
  EXPECT_EQ(offGui.load(), 0);
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(s[i], i);
  }
}

// RunAndWait from the worker blocks until the GUI thread has run the call, and rethrows its
// exception in the worker. The main thread must keep pumping through zelWaitFor, or the worker
// would never return.
TEST(QtMainThread, RunAndWaitFromAWorkerRunsOnTheGuiThreadAndReturnsItsException) {
  IzelMainThread& main = GetMainThread();
  std::atomic<bool> ranOnGui{false};
  std::atomic<bool> done{false};
  std::string error;
  std::thread worker([&] {
    main.RunAndWait([&] { ranOnGui = QThread::currentThread() == QCoreApplication::instance()->thread(); });
    try {
      main.RunAndWait([] { throw std::runtime_error("from the GUI thread"); });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    done = true;
  });
  // The worker is joined before the assertion, so a failure cannot leave a joinable thread behind.
  const bool finished = zelWaitFor([&] { return done.load(); }, 10000);
  worker.join();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(ranOnGui.load());
  EXPECT_EQ(error, "from the GUI thread");
  // Called on the main thread it runs inline.
  bool inlineRan = false;
  main.RunAndWait([&] { inlineRan = true; });
  EXPECT_TRUE(inlineRan);
}

TEST(QtMainThread, ProcessMessagesReportsWhetherAPostedCallRan) {
  IzelMainThread& main = GetMainThread();
  // Drains calls left by earlier tests, so the next check starts from an empty queue.
  while (main.ProcessMessages(0)) {
  }
  EXPECT_FALSE(main.ProcessMessages(0));
  bool ran = false;
  std::thread poster([&] { main.Post([&] { ran = true; }); });
  poster.join();
  // The poster has been joined, so the call is already queued and this returns true once it runs.
  EXPECT_TRUE(main.ProcessMessages(1000));
  EXPECT_TRUE(ran);
}

// A throwing call goes to OnException, and later posted calls still run. The handler is cleared
// before the check, so later tests are unaffected.
TEST(QtMainThread, AnExceptionEscapingAPostedCallGoesToTheHandler) {
  auto& main = dynamic_cast<TzelQtMainThread&>(GetMainThread());
  std::string caught;
  main.OnException = [&](std::exception_ptr e) { caught = ExceptionText(e); };
  bool after = false;
  main.Post([] { throw std::runtime_error("posted failure"); });
  main.Post([&] { after = true; });
  EXPECT_TRUE(zelWaitFor([&] { return after; }, 5000));
  main.OnException = nullptr;
  EXPECT_EQ(caught, "posted failure");
}

}  // namespace
}  // namespace zel::demo
