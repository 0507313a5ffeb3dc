// Locks, thread lists and the looping thread base.
#include "zel/transport/zelThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/zelWaitUntil.h"
#include "zel/transport/zelRecvBuffer.h"

namespace zel {
namespace {

using test::WaitUntil;

TEST(TzelCriticalSection, IsRecursiveAndExcludesOtherThreads) {
  TzelCriticalSection cs;
  cs.Acquire();
  EXPECT_TRUE(cs.TryAcquire());  // the owner may take it again
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = cs.TryAcquire(); }).join();
  EXPECT_FALSE(otherGotIt);
  cs.Release();
  cs.Release();
  std::thread([&] {
    otherGotIt = cs.TryAcquire();
    if (otherGotIt) cs.Release();
  }).join();
  EXPECT_TRUE(otherGotIt);
}

TEST(TzelThreadList, DuplicatesFollowTheListsRule) {
  int a = 1, b = 2;
  TzelThreadList<int*> list;
  EXPECT_TRUE(list.GetIsEmpty());

  list.Add(&a);
  list.Add(&a);  // dupIgnore (default)
  EXPECT_EQ(1u, list.Count());

  list.SetDuplicates(dupAccept);
  list.Add(&a);
  EXPECT_EQ(2u, list.Count());

  list.SetDuplicates(dupError);
  list.Add(&b);
  char expected[64];
  std::snprintf(expected, sizeof(expected), "List does not allow duplicates ($0%jX)",
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(&b)));
  try {
    list.Add(&b);
    FAIL() << "dupError accepted a duplicate";
  } catch (const EzelException& e) {
    EXPECT_STREQ(expected, e.what());
  }
  EXPECT_EQ(3u, list.Count());

  EXPECT_TRUE(list.Remove(&a));  // first occurrence only
  {
    auto locked = list.Lock();
    ASSERT_EQ(2u, locked->size());
    EXPECT_EQ(&a, (*locked)[0]);
    EXPECT_EQ(&b, (*locked)[1]);
    locked->pop_back();
    locked->pop_back();
  }
  EXPECT_TRUE(list.GetIsEmpty());  // a change made through the guard is counted when it ends
  list.Add(&a);
  list.Delete(0);
  list.Delete(5);  // out of range: nothing
  EXPECT_TRUE(list.GetIsEmpty());
  EXPECT_FALSE(list.Remove(&a));
}

TEST(TzelThreadList, OwningListFreesItsItemsAndIsSafeUnderContention) {
  struct TItem {
    explicit TItem(std::atomic<int>* aFreed) : Freed(aFreed) {}
    ~TItem() { ++*Freed; }
    std::atomic<int>* Freed;
  };
  std::atomic<int> freed{0};
  {
    TzelThreadList<std::unique_ptr<TItem>> list;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&] {
        for (int i = 0; i < 200; ++i) list.Add(std::make_unique<TItem>(&freed));
      });
    for (auto& w : writers) w.join();
    EXPECT_EQ(800u, list.Count());
    list.Delete(0);
    EXPECT_EQ(1, freed.load());
    list.Clear();
    EXPECT_EQ(800, freed.load());
    EXPECT_TRUE(list.GetIsEmpty());
    list.Add(std::make_unique<TItem>(&freed));
  }
  EXPECT_EQ(801, freed.load());  // destroying the list frees what is left
}

// The guard of Lock releases the list's lock however its scope is left: a
// scope left by an exception must not leave the list locked for the other
// threads.
TEST(TzelThreadList, LockGuardReleasesOnScopeExitAndOnException) {
  // Shared with the other thread, which is abandoned (not joined) if it
  // never gets the lock.
  auto list = std::make_shared<TzelThreadList<int>>();
  try {
    auto locked = list->Lock();
    locked->push_back(1);
    throw std::runtime_error("leaves the scope");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(list->GetIsEmpty());  // the change made through the guard is counted
  auto added = std::make_shared<std::atomic<bool>>(false);
  std::thread other([list, added] {
    list->Add(2);
    *added = true;
  });
  const bool got = WaitUntil([&] { return added->load(); });
  EXPECT_TRUE(got) << "the lock stayed held after the exception";
  if (!got) {
    other.detach();
    return;
  }
  other.join();
  auto locked = list->Lock();
  EXPECT_EQ((std::deque<int>{1, 2}), *locked);
}

// A thread counting its rounds, with a hook run as a handler inside a round.
class TCountingThread final : public TzelIdThread {
 public:
  explicit TCountingThread(std::atomic<bool>* aDestroyed = nullptr) : FDestroyed(aDestroyed) {}
  ~TCountingThread() override {
    StopAndWait();
    if (FDestroyed) *FDestroyed = true;
  }
  std::atomic<int> Rounds{0};
  std::function<void(TCountingThread&)> OnRound;

 protected:
  void Run() override {
    ++Rounds;
    if (OnRound) {
      TExecuting executing(*this);
      OnRound(*this);
    }
    SleepFor(1);
  }

 private:
  std::atomic<bool>* FDestroyed;
};

TEST(TzelIdThread, LoopsUntilTerminatedAndRemembersItsId) {
  TCountingThread t;
  EXPECT_EQ(std::thread::id(), t.ThreadId());
  t.Start();
  ASSERT_TRUE(WaitUntil([&] { return t.Rounds >= 3; }));
  EXPECT_NE(std::thread::id(), t.ThreadId());
  EXPECT_FALSE(t.IsCurrentThread());
  t.Terminate();
  EXPECT_TRUE(t.WaitFor(10000));
  const int rounds = t.Rounds;
  EXPECT_TRUE(t.Finished());
  t.StopAndWait();  // joined: no round can follow
  EXPECT_EQ(rounds, t.Rounds);
}

TEST(zelFreeThread, FromAnotherThreadJoinsAndFrees) {
  std::atomic<bool> destroyed{false};
  auto t = std::make_unique<TCountingThread>(&destroyed);
  t->Start();
  ASSERT_TRUE(WaitUntil([&] { return t->Rounds >= 1; }));
  zelFreeThread(t);
  EXPECT_EQ(nullptr, t);
  EXPECT_TRUE(destroyed);
  std::unique_ptr<TCountingThread> none;
  zelFreeThread(none);  // nothing to free
}

TEST(zelFreeThread, FromItsOwnThreadOrWhileInAHandlerTheThreadFreesItself) {
  for (bool fromOwnThread : {true, false}) {
    SCOPED_TRACE(fromOwnThread ? "own thread" : "while executing");
    std::atomic<bool> destroyed{false};
    std::atomic<bool> inHandler{false}, release{false};
    auto owner = std::make_unique<TCountingThread>(&destroyed);
    owner->OnRound = [&](TCountingThread&) {
      if (fromOwnThread) {
        if (owner) zelFreeThread(owner);  // frees the object it runs on
        return;
      }
      inHandler = true;
      WaitUntil([&] { return release.load(); });
    };
    owner->Start();
    if (!fromOwnThread) {
      ASSERT_TRUE(WaitUntil([&] { return inHandler.load(); }));
      zelFreeThread(owner);  // must not wait for the handler
      EXPECT_EQ(nullptr, owner);
      EXPECT_FALSE(destroyed);
      release = true;
    }
    EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }));
  }
}

TEST(TzelRecvBuffer, ReadsNoMoreThanBufferedAndKeepsBytesAcrossCompaction) {
  TzelRecvBuffer buf;
  std::string thirty(30, 'x');
  buf.Append(thirty.data(), thirty.size());
  TBytes out;
  EXPECT_EQ(30u, buf.Read(out, 100));  // a read of 100 with 30 buffered returns 30
  EXPECT_EQ(TBytes(30, 'x'), out);
  buf.Append("yz", 2);
  EXPECT_EQ(1u, buf.Read(out, 1));  // appends
  EXPECT_EQ(31u, out.size());
  EXPECT_EQ(1u, buf.Read(out, 1, false));  // replaces
  EXPECT_EQ(TBytes{'z'}, out);
  EXPECT_TRUE(buf.Empty());

  // Fill, consume most, then ask for room: the unread tail must survive the
  // move to the front and the growth.
  std::vector<std::uint8_t> data(200000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  buf.Append(data.data(), 100000);
  buf.Consume(99990);
  buf.Append(data.data() + 100000, 100000);
  buf.PrepareWrite(buf.Capacity());
  ASSERT_EQ(100010u, buf.Size());
  EXPECT_EQ(0, std::memcmp(buf.Data(), data.data() + 99990, 100010));
  buf.Clear();
  EXPECT_EQ(0u, buf.Size());
}

}  // namespace
}  // namespace zel
