// The window's request thread: order, what Pending counts, and a stop that
// leaves nothing of the thread running, its thread-local clean-up included.
#include "zelRequestThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/zelWaitUntil.h"

namespace zel::demo {
namespace {

// Sets *Ended when the thread that made it ends (a thread-local object's
// destructor runs as the thread finishes, as OpenSSL's per-thread clean-up does).
struct TThreadEndMark {
  std::atomic<bool>* Ended = nullptr;
  ~TThreadEndMark() {
    if (Ended != nullptr) Ended->store(true);
  }
};

TEST(RequestThread, RunsInOrderOnOneThreadAndStopEndsItCompletely) {
  std::atomic<bool> threadEnded{false};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::vector<int> order;  // written by the request thread only, read after Stop
  std::vector<std::thread::id> threads;
  std::atomic<int> ran{0};
  {
    TzelRequestThread requests;
    EXPECT_EQ(requests.Pending(), 0u);
    for (int i = 0; i < 3; ++i) {
      requests.Run([&, i] {
        thread_local TThreadEndMark mark;
        mark.Ended = &threadEnded;
        if (i == 0) open.wait();
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
        ++ran;
      });
    }
    // The first call is held: it runs, two wait behind it.
    EXPECT_EQ(requests.Pending(), 3u);
    gate.set_value();
    ASSERT_TRUE(test::WaitUntil([&] { return ran.load() == 3; }));
    EXPECT_TRUE(test::WaitUntil([&] { return requests.Pending() == 0; }));
    requests.Stop();
    // Nothing of the thread is left once Stop returns.
    EXPECT_TRUE(threadEnded.load());
    requests.Run([&] { ++ran; });  // ignored once stopped
    EXPECT_EQ(requests.Pending(), 0u);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[1], threads[0]);
  EXPECT_EQ(threads[2], threads[0]);
  EXPECT_EQ(ran.load(), 3);
}

TEST(RequestThread, StopDropsWhatIsQueuedAndWaitsForTheRunningCall) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> started{false}, finished{false}, queuedRan{false};
  TzelRequestThread requests;
  requests.Run([&] {
    started = true;
    open.wait();
    finished = true;
  });
  requests.Run([&] { queuedRan = true; });
  ASSERT_TRUE(test::WaitUntil([&] { return started.load(); }));
  std::thread opener([&] {
    // Opened only once Stop is waiting (the queue is already dropped then).
    test::WaitUntil([&] { return requests.Pending() == 1; });
    gate.set_value();
  });
  requests.Stop();
  opener.join();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(queuedRan.load());
}

}  // namespace
}  // namespace zel::demo
