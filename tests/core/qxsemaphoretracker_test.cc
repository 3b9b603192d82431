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

namespace quorvix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class F>
auto finished(F& future, std::chrono::seconds bound = 10s) {
  if (future.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "wait did not end";
    std::abort();
  }
  return future.get();
}

// Polls until `key` is registered, so a notify lands inside the wait.
void awaitWaiting(QXSemaphoreTracker& tracker, const std::string& key, size_t count = 1) {
  auto deadline = Clock::now() + 5s;
  while ((!tracker.isWaiting(key) || tracker.count() < count) && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(tracker.isWaiting(key));
}

struct Outcome {
  int result;
  int value;
};

TEST(QXSemaphoreTrackerTest, NotifyDuringWaitDeliversResultAndValue) {
  QXSemaphoreTracker tracker;
  auto waiter = std::async(std::launch::async, [&] {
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

TEST(QXSemaphoreTrackerTest, CancelWithValueGivesCancelled) {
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

TEST(QXSemaphoreTrackerTest, RemoveAllCancelsEveryWaitAndEmptiesTheRegistry) {
  QXSemaphoreTracker tracker;
  std::vector<std::future<Outcome>> waiters;
  const std::vector<std::string> keys = {"a", "b", "c"};
  for (const auto& key : keys) {
    waiters.push_back(std::async(std::launch::async, [&tracker, key] {
      int value = 0;
      int result = tracker.wait(key, value, 10000);
      return Outcome{result, value};
    }));
  }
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

TEST(QXSemaphoreTrackerTest, NotifyBeforeWaitIsNotRemembered) {
  QXSemaphoreTracker tracker;
  EXPECT_FALSE(tracker.notify("K", 5));
  int value = 42;
  auto start = Clock::now();
  EXPECT_EQ(tracker.wait("K", value, 100), 1);
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_EQ(value, 0);  // a fresh semaphore times out with value 0
  EXPECT_EQ(tracker.count(), 0u);
}

TEST(QXSemaphoreTrackerTest, TwoWaitsOnOneKeyShareOneNotify) {
  QXSemaphoreTracker tracker;
  auto waitOnce = [&] {
    int value = 0;
    int result = tracker.wait("shared", value, 5000);
    return Outcome{result, value};
  };
  auto first = std::async(std::launch::async, waitOnce);
  awaitWaiting(tracker, "shared");
  auto second = std::async(std::launch::async, waitOnce);
  std::this_thread::sleep_for(200ms);  // let the second join the wait in progress
  EXPECT_EQ(tracker.count(), 1u);
  EXPECT_TRUE(tracker.notify("shared", 11));
  Outcome a = finished(first), b = finished(second);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.value, 11);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.value, 11);
  EXPECT_EQ(tracker.count(), 0u);
}

TEST(QXSemaphoreTrackerTest, FilterNotifiesKeysContainedInText) {
  QXSemaphoreTracker tracker;
  auto waiter = std::async(std::launch::async, [&] { return tracker.wait("id-42", 5000); });
  awaitWaiting(tracker, "id-42");
  EXPECT_FALSE(tracker.filter("answer for id-43"));
  EXPECT_TRUE(tracker.filter("answer for id-42 arrived"));
  EXPECT_EQ(finished(waiter), 0);
}

TEST(QXSemaphoreTrackerTest, DestroyingTrackerCancelsPendingWaits) {
  auto tracker = std::make_unique<QXSemaphoreTracker>();
  auto waiter = std::async(std::launch::async, [t = tracker.get()] { return t->wait("K", 0); });
  awaitWaiting(*tracker, "K");
  tracker.reset();
  EXPECT_EQ(finished(waiter), 2);
}

TEST(QXSemaphoreTrackerTest, UnlimitedWaitEndsOnlyWhenNotified) {
  QXSemaphoreTracker tracker;
  auto waiter = std::async(std::launch::async, [&] { return tracker.wait("K", 0); });
  awaitWaiting(tracker, "K");
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(tracker.notify("K"));
  EXPECT_EQ(finished(waiter), 0);
}

TEST(QXSemaphoreTest, SignalsBeforeTheFirstWaitAreIgnored) {
  QXSemaphoreTracker::QXSemaphore sem;
  sem.cancel(9);  // never waited on: ignored
  int value = 1;
  std::string text = "x";
  EXPECT_EQ(sem.wait(value, text, 20), 1);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(text, "");

  auto waiter = std::async(std::launch::async, [&] {
    int v = 0;
    std::string t;
    int r = sem.wait(v, t, 5000);
    return std::make_tuple(r, v, t);
  });
  // A notify that lands before the wait begins is forgotten, so repeat it until the wait ends.
  auto deadline = Clock::now() + 5s;
  do {
    sem.notify(5, "done");
  } while (waiter.wait_for(10ms) != std::future_status::ready && Clock::now() < deadline);
  auto [r, v, t] = finished(waiter);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(t, "done");
}

}  // namespace
}  // namespace quorvix
