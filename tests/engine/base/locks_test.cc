/*
 * Exercises the lock and wait primitives, using real threads where blocking or exclusion is the
 * point. A timeout of 0 polls and -1 blocks until the condition holds. The event factory has 64
 * slots, and its Wait returns a 64-bit mask with one bit per slot index. Helper threads are joined
 * before the objects they use go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/utils/lock/critical_section.h"
#include "engine/utils/lock/events.h"
#include "engine/utils/lock/light_rw_lock.h"
#include "engine/utils/lock/waitable.h"

namespace kelto {
namespace utils {
namespace {

TEST(LightRWLock, ReadersAreRefusedWhileAWriterWaitsAndAdmittedAfterwards) {
  LightRWLock lock;
  ASSERT_TRUE(lock.AcquireReaderLock());
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    lock.AcquireWriterLock();
    writer_in = true;
    lock.ReleaseWriterLock();
  });
  // The writer marks itself pending before draining readers: wait for refusals to start.
  while (lock.AcquireReaderLock()) lock.ReleaseReaderLock();
  // The first reader lock is still held, so the writer may be pending but cannot be inside.
  EXPECT_FALSE(writer_in.load());
  lock.ReleaseReaderLock();
  writer.join();
  EXPECT_TRUE(writer_in.load());
  LightRWLockReadGuard guard(lock);
  EXPECT_TRUE(guard.acquired());
}

TEST(AutoResetEvent, TwoSetsSatisfyOneWait) {
  AutoResetEvent event;
  EXPECT_EQ(event.Wait(0), -1);
  event.Set();
  // The event is a flag, not a counter: the second Set finds it already set, so a single Wait uses
  // up both.
  event.Set();
  EXPECT_EQ(event.Wait(0), 0);
  EXPECT_EQ(event.Wait(0), -1);
  std::thread setter([&] { event.Set(); });
  // This holds whether the setter runs before or after the wait begins, because a Set with no
  // waiter is remembered.
  EXPECT_EQ(event.Wait(-1), 0);
  setter.join();
}

TEST(ManualResetEvent, StaysSetForEveryLaterWait) {
  ManualResetEvent event;
  EXPECT_EQ(event.Wait(0), -1);
  event.Set();
  EXPECT_EQ(event.Wait(0), 0);
  EXPECT_EQ(event.Wait(-1), 0);
  EXPECT_EQ(event.Wait(100000), 0);
}

TEST(MultipleWaitEvent, The65thWaiterGetsMinusOneAndNeverFires) {
  MultipleWaitEventFactory factory;
  std::vector<std::unique_ptr<MultipleWaitEvent>> events;
  for (int i = 0; i < 64; ++i) {
    events.push_back(std::make_unique<MultipleWaitEvent>(factory));
    EXPECT_EQ(events.back()->index(), i);
  }
  MultipleWaitEvent extra(factory);
  EXPECT_EQ(extra.index(), -1);
  // An event without a slot has index -1; setting it must do nothing, and waiting on that index
  // reports no events.
  extra.Set();
  int index = -1;
  EXPECT_EQ(factory.Wait(1, &index, false, 0), 0U);
  // Destroying an event frees its slot, and the next one to open takes that slot again.
  events[3].reset();
  MultipleWaitEvent reopened(factory);
  EXPECT_EQ(reopened.index(), 3);
}

TEST(MultipleWaitEventFactory, WaitReportsAndResetsTheFiredEvents) {
  MultipleWaitEventFactory factory;
  int a = factory.Open(), b = factory.Open();
  int both[] = {a, b};
  factory.Set(b);
  // With true the wait wants every listed event. Only b has fired, so it reports 0 and must leave
  // b set for the calls below.
  EXPECT_EQ(factory.Wait(2, both, true, 0), 0U);
  EXPECT_TRUE(factory.IsSignalsSet(1, &b, true));
  // The result bit is the event's own index, not its position in the list, and a reported event is
  // reset.
  EXPECT_EQ(factory.Wait(2, both, false, 0), uint64_t{1} << b);
  EXPECT_FALSE(factory.IsSignalsSet(1, &b, true));
  EXPECT_EQ(factory.Wait(0, both, false, 0), 0U);
  // A count of 64 must be refused before the list is read, since the array holds just two entries.
  EXPECT_EQ(factory.Wait(64, both, false, 0), 0U);
  EXPECT_EQ(factory.Wait(1, nullptr, false, 0), 0U);
  std::thread setter([&] { factory.Set(a); });
  EXPECT_EQ(factory.Wait(2, both, false, -1), uint64_t{1} << a);
  setter.join();
}

TEST(WaitableNumber, WaitsForItsValue) {
  WaitableNumber counter;
  EXPECT_EQ(counter.WaitUntil(0, 0), 0);
  counter += 3;
  EXPECT_EQ(counter.WaitUntil(0, 0), -1);
  // An empty predicate counts as satisfied, even though the number is 3 at this point.
  EXPECT_EQ(counter.WaitUntil(std::function<bool(int)>(), 0), 0);
  std::thread drain([&] { counter -= 3; });
  EXPECT_EQ(counter.WaitUntil(0, -1), 0);
  drain.join();
}

TEST(WaitableObject, TestOnlyNeverBlocks) {
  WaitableObject<long> value(1);
  EXPECT_EQ(value.WaitUntil([](const long& v) { return v == 1; }, -2), 0);
  // A timeout of -2 only tests the predicate and answers 3 when it fails, which sets it apart from
  // the 2 given when a timeout of 0 runs out.
  EXPECT_EQ(value.WaitUntil([](const long& v) { return v == 2; }, -2), 3);
  EXPECT_EQ(value.WaitUntil([](const long& v) { return v == 2; }, 0), 2);
  std::thread setter([&] { value.Set(2); });
  EXPECT_EQ(value.WaitUntil([](const long& v) { return v == 2; }, -1) == 0 ||
                value.WaitUntil([](const long& v) { return v == 2; }, -2) == 0,
            true);
  setter.join();
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreadsUntilFullyLeft) {
  rtc::CriticalSection cs;
  std::atomic<bool> other_in{false};
  // Declared outside the locked scope so that it can be joined after the lock is left; joining
  // inside would deadlock, because the thread is waiting for that same lock.
  std::thread other;
  {
    rtc::CritScope outer(&cs);
    {
      rtc::CritScope inner(&cs);
      other = std::thread([&] {
        rtc::CritScope scope(&cs);
        other_in = true;
      });
    }
    // The inner scope has left once but the outer entry remains, so the other thread must still be
    // kept out.
    EXPECT_FALSE(other_in.load());
  }
  other.join();
  EXPECT_TRUE(other_in.load());

  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        rtc::CritScope scope(&cs);
        // The counter is a plain int, so 4 threads of 2000 increments reach 8000 reliably only if
        // the lock excludes them from one another.
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
}  // namespace utils
}  // namespace kelto
