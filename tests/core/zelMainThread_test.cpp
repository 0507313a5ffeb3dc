#include "zel/core/zelMainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/zelWaitUntil.h"
#include "zel/base/zelTypes.h"

namespace zel {
namespace {

TEST(zelMainThreadQueue, PostedCallsRunOnlyWhenPumpedInPostOrder) {
  TzelMainThreadQueue main;
  std::vector<int> order;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) main.Post([&order, i] { order.push_back(i); });
  });
  producer.join();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(main.Pending(), 100u);
  EXPECT_TRUE(main.ProcessMessages());
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_FALSE(main.ProcessMessages());
}

TEST(zelMainThreadQueue, PumpingRefusesOtherThreads) {
  TzelMainThreadQueue main;
  bool ran = false;
  main.Post([&] { ran = true; });
  std::thread other([&] {
    EXPECT_FALSE(main.ProcessMessages());
    // A wait could only spin there (for ever without a limit): it is refused
    // with the rule, before anything runs.
    try {
      main.WaitFor([&] { return ran; }, 10000);
      ADD_FAILURE() << "WaitFor pumped on a thread that is not the main thread";
    } catch (const EzelException& e) {
      EXPECT_NE(std::string(e.what()).find("not the queue's main thread"), std::string::npos) << e.what();
    }
  });
  other.join();
  EXPECT_FALSE(ran);
  main.ProcessMessages();
  EXPECT_TRUE(ran);
}

TEST(zelMainThreadQueue, RunAndWaitRunsOnMainThreadAndBlocksTheCaller) {
  TzelMainThreadQueue main;
  const auto mainId = std::this_thread::get_id();
  std::atomic<bool> ran{false}, returned{false}, ranBeforeReturn{false};
  std::thread::id ranOn;
  std::thread worker([&] {
    main.RunAndWait([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    });
    ranBeforeReturn = ran.load();
    returned = true;
  });
  // Nothing runs until the main thread pumps: the call waits in the queue.
  EXPECT_TRUE(test::WaitUntil([&] { return main.Pending() == 1; }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(returned);
  EXPECT_TRUE(main.WaitFor([&] { return returned.load(); }, 10000));
  worker.join();
  EXPECT_EQ(ranOn, mainId);
  EXPECT_TRUE(ranBeforeReturn) << "the caller came back before its call ran";
}

TEST(zelMainThreadQueue, RunAndWaitRethrowsToTheCallerAndRunsInlineOnMain) {
  TzelMainThreadQueue main;
  std::string caught;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    try {
      main.RunAndWait([] { throw std::runtime_error("handler failed"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    done = true;
  });
  main.WaitFor([&] { return done.load(); }, 10000);
  worker.join();
  EXPECT_EQ(caught, "handler failed");
  EXPECT_EQ(main.TakeException(), nullptr);  // went to the caller, not to the main thread

  int inlineRuns = 0;
  main.RunAndWait([&] { ++inlineRuns; });  // on the main thread: no queue, no wait
  EXPECT_EQ(inlineRuns, 1);
  EXPECT_THROW(main.RunAndWait([] { throw std::logic_error("x"); }), std::logic_error);
}

TEST(zelMainThreadQueue, DestroyedQueueReleasesBlockedCallers) {
  auto main = std::make_unique<TzelMainThreadQueue>();
  std::promise<bool> gotError;
  std::thread worker([&] {
    try {
      main->RunAndWait([] {});
      gotError.set_value(false);
    } catch (const std::future_error&) {
      gotError.set_value(true);
    }
  });
  EXPECT_TRUE(test::WaitUntil([&] { return main->Pending() == 1; }));
  main.reset();
  EXPECT_TRUE(gotError.get_future().get());
  worker.join();
}

TEST(zelMainThreadQueue, EscapingExceptionsGoToTheGeneralHandling) {
  TzelMainThreadQueue main;
  int after = 0;
  main.Post([] { throw std::runtime_error("one"); });
  main.Post([&] { ++after; });  // a failing call does not stop the following ones
  main.ProcessMessages();
  EXPECT_EQ(after, 1);
  std::exception_ptr e = main.TakeException();
  ASSERT_NE(e, nullptr);
  EXPECT_THROW(std::rethrow_exception(e), std::runtime_error);
  EXPECT_EQ(main.TakeException(), nullptr);

  std::vector<std::string> handled;
  main.OnException = [&](std::exception_ptr p) {
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& x) {
      handled.push_back(x.what());
    }
  };
  main.Post([] { throw std::runtime_error("two"); });
  main.ProcessMessages();
  EXPECT_EQ(handled, std::vector<std::string>{"two"});
  EXPECT_EQ(main.TakeException(), nullptr);
}

// The waiting rule: the main thread waits for a thread that itself waits for
// the main thread. zelWaitFor must pump, or this test hangs.
TEST(zelMainThreadQueue, WaitOnMainThreadKeepsPumping) {
  TzelMainThreadQueue main;
  SetMainThread(&main);
  std::atomic<bool> finished{false};
  int calls = 0;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) main.RunAndWait([&] { ++calls; });
    finished = true;
  });
  EXPECT_TRUE(zelWaitFor([&] { return finished.load(); }, 10000));
  worker.join();
  EXPECT_EQ(calls, 3);
  // Off the main thread the same wait just sleeps and times out.
  std::thread other([] {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(zelWaitFor([] { return false; }, 20));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
  });
  other.join();
  SetMainThread(nullptr);
  EXPECT_EQ(&GetMainThread(), &GetDefaultMainThreadQueue());
}

// An answer another thread brings: on the main thread the wait releases its
// lock and keeps pumping (the answering thread first needs the main thread),
// elsewhere it waits on the condition variable; a wait nobody answers ends
// with false at its time-out, holding the lock either way.
TEST(zelMainThreadQueue, WaitOnAnAnswerPumpsOnTheMainThreadAndWaitsElsewhere) {
  TzelMainThreadQueue main;
  SetMainThread(&main);
  std::mutex lock;
  std::condition_variable changed;
  bool answered = false;
  int calls = 0;
  std::thread worker([&] {
    main.RunAndWait([&] { ++calls; });
    {
      std::lock_guard<std::mutex> g(lock);
      answered = true;
    }
    zelWakeWaiters(changed, true);
  });
  {
    std::unique_lock<std::mutex> g(lock);
    EXPECT_TRUE(zelWaitOn(
        g, changed, [&] { return answered; }, 10000));
    EXPECT_TRUE(g.owns_lock());
  }
  worker.join();
  EXPECT_EQ(calls, 1);

  answered = false;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> g(lock);
    EXPECT_TRUE(zelWaitOn(
        g, changed, [&] { return answered; }, -1));
    EXPECT_FALSE(zelWaitOn(
        g, changed, [] { return false; }, 0));
    EXPECT_TRUE(g.owns_lock());
  });
  {
    std::lock_guard<std::mutex> g(lock);
    answered = true;
  }
  zelWakeWaiters(changed, false);
  waiter.join();

  std::unique_lock<std::mutex> g(lock);
  EXPECT_FALSE(zelWaitOn(
      g, changed, [] { return false; }, 0));
  SetMainThread(nullptr);
}

}  // namespace
}  // namespace zel
