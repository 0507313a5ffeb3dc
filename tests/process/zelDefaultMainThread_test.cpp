// The built-in main-thread queue is process-wide state that is built on its
// first use, so what happens on that first use needs a process of its own:
// this program holds one test, and nothing touches the queue before the
// worker in it does.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zel/base/zelTypes.h"
#include "zel/core/zelMainThread.h"
#include "zel/core/zelWSComponent.h"

namespace zel {
namespace {

class TConnection : public TzelWSConnectionClient {
 public:
  TConnection() { SetEnabled(); }
};

constexpr int kWaitMs = 10000;  // generous for the sanitizer builds

// A component used first from a worker (as an activation from Start, Stop or
// the watchdog timer would) still delivers on the thread that pumps the
// built-in queue: the process's main thread, where gtest runs its tests.
TEST(zelDefaultMainThread, BelongsToTheProcessMainThreadWhoeverUsesItFirst) {
  ASSERT_TRUE(IsProcessMainThread());
  const std::thread::id mainId = std::this_thread::get_id();
  TzelWSComponent_Client client;
  client.SetNotifyEvents(neSynchronous);
  std::vector<std::pair<std::string, bool>> seen;  // text, raised on this thread
  client.OnMessage = [&](TzelWSConnection*, std::string_view t) {
    seen.emplace_back(std::string(t), std::this_thread::get_id() == mainId);
  };
  auto c = std::make_shared<TConnection>();

  std::atomic<bool> workerDone{false};
  bool workerIsMain = true, workerPumped = true, workerWaitRefused = false;
  std::string refusal;
  std::thread worker([&] {
    // The first use of the built-in queue: a synchronous delivery, which
    // waits for the main thread to run it.
    client.NotifyMessage(c, "sync");
    client.SetNotifyEvents(neAsynchronous);
    client.NotifyMessage(c, "async");
    workerIsMain = GetMainThread().IsMainThread();
    workerPumped = GetDefaultMainThreadQueue().ProcessMessages();  // not its queue: runs nothing
    try {
      GetDefaultMainThreadQueue().WaitFor([] { return true; }, 0);
    } catch (const EzelException& e) {
      workerWaitRefused = true;
      refusal = e.what();
    }
    workerDone = true;
  });
  TzelMainThreadQueue& queue = GetDefaultMainThreadQueue();
  EXPECT_TRUE(queue.IsMainThread());
  EXPECT_TRUE(queue.WaitFor([&] { return workerDone.load() && seen.size() == 2; }, kWaitMs));
  worker.join();
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"sync", true}, {"async", true}}));
  EXPECT_FALSE(workerIsMain);
  EXPECT_FALSE(workerPumped);
  EXPECT_TRUE(workerWaitRefused);
  EXPECT_NE(refusal.find("not the queue's main thread"), std::string::npos) << refusal;

  // Installing the built-in queue binds it to the installing thread.
  bool otherIsMain = false, otherRan = false;
  std::thread other([&] {
    SetMainThread(&GetDefaultMainThreadQueue());
    otherIsMain = GetMainThread().IsMainThread();
    GetDefaultMainThreadQueue().Post([&] { otherRan = true; });
    GetDefaultMainThreadQueue().ProcessMessages();
  });
  other.join();
  EXPECT_TRUE(otherIsMain);
  EXPECT_TRUE(otherRan);
  EXPECT_FALSE(queue.IsMainThread());
  SetMainThread(&queue);  // and back to this thread
  EXPECT_TRUE(queue.IsMainThread());
  SetMainThread(nullptr);
  EXPECT_EQ(&GetMainThread(), &queue);
  EXPECT_TRUE(queue.IsMainThread());  // nullptr keeps the binding
}

}  // namespace
}  // namespace zel
