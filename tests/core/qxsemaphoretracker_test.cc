/*
 * Checks waiting by key: one thread blocks in wait, and another ends that wait by notify, cancel,
 * removeAll, filter or by destroying the tracker. Waiters run through std::async while the test
 * thread first makes sure the wait has begun, then acts, then collects the outcome with finished.
 * The results are 0 for notified, 1 for timed out and 2 for cancelled or left. Timeouts run on a
 * ManualClock, so a deadline passes only when the test advances it.
 */
#include "src/qxsemaphoretracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testing/manual_clock.h"

namespace quorvix {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;

// Collects a waiter's outcome with a bound in real time, so a wait that never ends cannot hang the
// run.
template <class F>
auto finished(F& future, std::chrono::seconds bound = 10s) {
  if (future.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "wait did not end";
    // Returning is no way out here: the destructor of a future from std::async blocks until its
    // task ends, which would hang on the same stuck wait.
    std::abort();
  }
  return future.get();
}

// Waits until `key` is registered, so a notify lands inside the wait.
void awaitWaiting(QXSemaphoreTracker& tracker, const std::string& key) {
  ASSERT_TRUE(test::eventually([&] { return tracker.isWaiting(key); }));
}

// Polls without blocking, so it tells only that the result is not ready at this moment.
template <class F>
bool stillWaiting(F& future) {
  return future.wait_for(0s) == std::future_status::timeout;
}

// Every test runs on a clock that only the test moves.
class QXSemaphoreTrackerTest : public ::testing::Test {
 protected:
  // Declaration order matters: scoped is built from clock, and t0 is read from it as the base for
  // the deadlines in the tests.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::ScopedClock scoped{clock};
  const int64_t t0 = clock->nowMs();
};
using QXSemaphoreTest = QXSemaphoreTrackerTest;

// What wait returned, and the value it left in its reference argument.
struct Outcome {
  int result;
  int value;
};

TEST_F(QXSemaphoreTrackerTest, NotifyDuringWaitDeliversResultAndValue) {
  QXSemaphoreTracker tracker;
  auto waiter = std::async(std::launch::async, [&] {
    // A start value no notify here uses, so the 7 checked below must have come from the notify.
    int value = -100;
    int result = tracker.wait("K", value, 5000);
    return Outcome{result, value};
  });
  awaitWaiting(tracker, "K");
  EXPECT_TRUE(tracker.notify("K", 7));
  Outcome out = finished(waiter);
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.value, 7);
  EXPECT_FALSE(tracker.isWaiting("K"));
  EXPECT_FALSE(tracker.notify("K", 8));  // late notify: the key is gone
}

TEST_F(QXSemaphoreTrackerTest, CancelWithValueGivesCancelled) {
  QXSemaphoreTracker tracker;
  auto waiter = std::async(std::launch::async, [&] {
    int value = 0;
    int result = tracker.wait("K", value, 5000);
    return Outcome{result, value};
  });
  awaitWaiting(tracker, "K");
  EXPECT_TRUE(tracker.cancel("K", -3));
  Outcome out = finished(waiter);
  EXPECT_EQ(out.result, 2);
  EXPECT_EQ(out.value, -3);
}

TEST_F(QXSemaphoreTrackerTest, RemoveAllCancelsEveryWaitAndEmptiesTheRegistry) {
  QXSemaphoreTracker tracker;
  std::vector<std::future<Outcome>> waiters;
  const std::vector<std::string> keys = {"a", "b", "c"};
  for (const auto& key : keys) {
    // The key is captured by copy, so each task owns its string; the tracker is shared by
    // reference.
    waiters.push_back(std::async(std::launch::async, [&tracker, key] {
      int value = 0;
      int result = tracker.wait(key, value, 10000);
      return Outcome{result, value};
    }));
  }
  // All three waits must be registered first, as removeAll is meant to find each of them in the
  // registry.
  for (const auto& key : keys) awaitWaiting(tracker, key);
  EXPECT_EQ(tracker.count(), 3u);
  tracker.removeAll(-3);
  for (auto& w : waiters) {
    Outcome out = finished(w);
    EXPECT_EQ(out.result, 2);
    EXPECT_EQ(out.value, -3);
  }
  EXPECT_EQ(tracker.count(), 0u);
}

TEST_F(QXSemaphoreTrackerTest, NotifyBeforeWaitIsNotRemembered) {
  QXSemaphoreTracker tracker;
  // With nobody waiting, notify returns false and stores nothing, so the wait below has to run
  // into its timeout.
  EXPECT_FALSE(tracker.notify("K", 5));
  auto waiter = std::async(std::launch::async, [&] {
    int value = 42;
    int result = tracker.wait("K", value, 100);
    return Outcome{result, value};
  });
  // The clock may move only after the deadline is set; a wait begun later would count its 100 ms
  // from the later time. At t0 + 99 it still waits, at t0 + 100 it ends.
  ASSERT_TRUE(clock->waitForDeadline(t0 + 100));
  clock->advanceTo(t0 + 99);
  EXPECT_TRUE(stillWaiting(waiter));
  EXPECT_TRUE(tracker.isWaiting("K"));
  clock->advanceTo(t0 + 100);
  Outcome out = finished(waiter);
  EXPECT_EQ(out.result, 1);
  EXPECT_EQ(out.value, 0);  // a fresh semaphore times out with value 0
  EXPECT_EQ(tracker.count(), 0u);
}

TEST_F(QXSemaphoreTrackerTest, TwoWaitsOnOneKeyShareOneNotify) {
  QXSemaphoreTracker tracker;
  auto waitOnce = [&] {
    int value = 0;
    int result = tracker.wait("shared", value, 5000);
    return Outcome{result, value};
  };
  auto first = std::async(std::launch::async, waitOnce);
  awaitWaiting(tracker, "shared");
  auto second = std::async(std::launch::async, waitOnce);
  // isWaiting is already true because of the first waiter, so the number of pending deadlines is
  // what shows that the second has arrived.
  ASSERT_TRUE(clock->waitForPending(2));  // the second has joined the wait in progress
  EXPECT_EQ(tracker.count(), 1u);
  EXPECT_TRUE(tracker.notify("shared", 11));
  Outcome a = finished(first), b = finished(second);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.value, 11);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.value, 11);
  EXPECT_EQ(tracker.count(), 0u);
}

// A waiter that leaves a shared wait (a fetch whose login logged out) ends alone: the other waiter of the
// key still gets the answer, and the key is dropped only once that wait is decided.
TEST_F(QXSemaphoreTrackerTest, AWaiterThatLeavesASharedWaitLeavesTheOtherWaitingForTheAnswer) {
  QXSemaphoreTracker tracker;
  // Atomic because the waiting thread reads it while the test thread writes it.
  std::atomic<bool> leave{false};
  auto leaving = std::async(std::launch::async, [&] {
    int value = -100;
    int result = tracker.wait("shared", value, 5000, leave);
    return Outcome{result, value};
  });
  awaitWaiting(tracker, "shared");
  auto staying = std::async(std::launch::async, [&] {
    int value = 0;
    int result = tracker.wait("shared", value, 5000);
    return Outcome{result, value};
  });
  ASSERT_TRUE(clock->waitForPending(2));
  tracker.wake("shared");  // without the flag: nobody leaves
  EXPECT_TRUE(stillWaiting(leaving));
  // The flag is set before the wake, since wake only makes waiters look at it again. In the other
  // order the waiter could look too early and go on sleeping.
  leave = true;
  tracker.wake("shared");
  Outcome left = finished(leaving);
  EXPECT_EQ(left.result, 2);
  // Leaving does not touch the value, unlike cancel, which delivers one.
  EXPECT_EQ(left.value, -100);
  EXPECT_TRUE(stillWaiting(staying));
  EXPECT_TRUE(tracker.isWaiting("shared"));
  EXPECT_TRUE(tracker.notify("shared", 11));
  Outcome answered = finished(staying);
  EXPECT_EQ(answered.result, 0);
  EXPECT_EQ(answered.value, 11);
  EXPECT_EQ(tracker.count(), 0u);
}

TEST_F(QXSemaphoreTrackerTest, FilterNotifiesKeysContainedInText) {
  QXSemaphoreTracker tracker;
  auto waiter = std::async(std::launch::async, [&] { return tracker.wait("id-42", 5000); });
  awaitWaiting(tracker, "id-42");
  // A key matches when the text contains it, and the return value tells whether one did. "id-43"
  // does not contain "id-42", so the wait goes on.
  EXPECT_FALSE(tracker.filter("answer for id-43"));
  EXPECT_TRUE(tracker.filter("answer for id-42 arrived"));
  EXPECT_EQ(finished(waiter), 0);
}

TEST_F(QXSemaphoreTrackerTest, DestroyingTrackerCancelsPendingWaits) {
  auto tracker = std::make_unique<QXSemaphoreTracker>();
  // The task takes the raw pointer up front, so it never reads the unique_ptr that the test thread
  // resets.
  auto waiter = std::async(std::launch::async, [t = tracker.get()] { return t->wait("K", 0); });
  awaitWaiting(*tracker, "K");
  // The destructor has to end the wait that is still inside the tracker; the waiter then reports
  // 2, as after a cancel.
  tracker.reset();
  EXPECT_EQ(finished(waiter), 2);
}

TEST_F(QXSemaphoreTrackerTest, UnlimitedWaitEndsOnlyWhenNotified) {
  QXSemaphoreTracker tracker;
  // A timeout of 0 means no limit, so even a day on the clock does not end this wait.
  auto waiter = std::async(std::launch::async, [&] { return tracker.wait("K", 0); });
  awaitWaiting(tracker, "K");
  clock->advanceBy(24LL * 3600 * 1000);
  EXPECT_TRUE(stillWaiting(waiter));
  EXPECT_EQ(0u, clock->pending());  // no deadline was ever set
  EXPECT_TRUE(tracker.notify("K"));
  EXPECT_EQ(finished(waiter), 0);
}

TEST_F(QXSemaphoreTest, SignalsBeforeTheFirstWaitAreIgnored) {
  QXSemaphoreTracker::QXSemaphore sem;
  sem.cancel(9);  // never waited on: ignored
  // The timeout overwrites both outputs: 1 becomes 0 and "x" becomes empty, with no trace of the
  // ignored 9.
  auto timed = std::async(std::launch::async, [&] {
    int v = 1;
    std::string t = "x";
    int r = sem.wait(v, t, 20);
    return std::make_tuple(r, v, t);
  });
  ASSERT_TRUE(clock->waitForDeadline(t0 + 20));
  clock->advanceTo(t0 + 20);
  EXPECT_EQ(finished(timed), std::make_tuple(1, 0, std::string()));

  // The same semaphore is used again after its timeout. The clock now stands at t0 + 20, so 5000
  // ms more gives the deadline t0 + 5020.
  auto waiter = std::async(std::launch::async, [&] {
    int v = 0;
    std::string t;
    int r = sem.wait(v, t, 5000);
    return std::make_tuple(r, v, t);
  });
  // A wait with a deadline is seen by the clock only once it has begun, so this notify reaches it.
  ASSERT_TRUE(clock->waitForDeadline(t0 + 5020));
  sem.notify(5, "done");
  auto [r, v, t] = finished(waiter);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(t, "done");
}

}  // namespace
}  // namespace quorvix
