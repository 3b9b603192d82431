/*
 * Checks a timer that calls back from its own thread, using a clock the tests advance by hand, so
 * delays can be checked to the millisecond. Recorder collects results and clock times as callbacks
 * arrive, and the test thread reads copies of them. The usual order is to start a timer, wait
 * until its deadline is known to the clock, advance to it, then wait for the recorded count before
 * comparing. Without that last wait the comparison would race the callback.
 */
#include "src/utils/qxtimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "testing/manual_clock.h"

namespace quorvix {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;

// Records every callback result with the clock's time; waits are bounded.
class Recorder {
 public:
  explicit Recorder(ManualClock& clock) : clock_(clock) {}
  // The returned callback holds a bare pointer to this recorder, so the recorder must outlive
  // every timer that was given it.
  QXTimer::Callback callback() {
    return [this](QXTimer::Result r) { add(r); };
  }
  // Result and time are stored under one lock, so a reader that sees the count grow also finds the
  // matching time.
  void add(QXTimer::Result r) {
    std::lock_guard<std::mutex> g(m_);
    results_.push_back(r);
    times_.push_back(clock_.nowMs());
    cv_.notify_all();
  }
  std::vector<int> results() {
    std::lock_guard<std::mutex> g(m_);
    return results_;
  }
  std::vector<int64_t> times() {
    std::lock_guard<std::mutex> g(m_);
    return times_;
  }
  // Waits for at least n results, for up to ten real seconds. A timeout aborts the process,
  // because going on would compare results that never came.
  void awaitCount(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, 10s, [&] { return results_.size() >= n; })) {
      ADD_FAILURE() << "timer did not call back " << n << " times";
      std::abort();
    }
  }

 private:
  ManualClock& clock_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> results_;
  std::vector<int64_t> times_;
};

class QXTimerTest : public ::testing::Test {
 protected:
  // The clock must be declared first, since the members below are built from it. The fixture also
  // outlives the locals of a test body, so rec is still there when a local timer is destroyed.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::ScopedClock scoped{clock};
  const int64_t t0 = clock->nowMs();
  Recorder rec{*clock};
};

TEST_F(QXTimerTest, IdleTimerNeverCallsBackUntilStarted) {
  // A delay of -1 leaves the timer idle: no run starts and no deadline is registered, even though
  // a callback was passed.
  QXTimer timer(-1, rec.callback(), false);
  EXPECT_FALSE(timer.isRunning());
  timer.cancel();  // nothing to cancel
  timer.cancel();
  clock->advanceBy(3600 * 1000);
  EXPECT_EQ(0u, clock->pending());
  EXPECT_TRUE(rec.results().empty());

  // An hour has passed since construction, so the expected time shows that the delay counts from
  // start and not from the constructor.
  const int64_t started = clock->nowMs();
  timer.start(20, rec.callback(), false);
  EXPECT_TRUE(timer.isRunning());
  ASSERT_TRUE(clock->waitForDeadline(started + 20));
  clock->advanceTo(started + 19);
  EXPECT_TRUE(rec.results().empty());
  clock->advanceTo(started + 20);
  rec.awaitCount(1);
  // The result is recorded inside the callback, before the run is over, so the running flag is
  // polled instead of read once.
  EXPECT_TRUE(test::eventually([&] { return !timer.isRunning(); }));
  clock->advanceBy(60000);
  EXPECT_EQ(rec.results(), std::vector<int>{QXTimer::Expired});
  EXPECT_EQ(rec.times(), std::vector<int64_t>{started + 20});
}

TEST_F(QXTimerTest, OneShotCallsBackOnceExactlyAtItsDelay) {
  for (int delay : {1, 3000, 10000}) {
    SCOPED_TRACE(delay);
    // Declared before the timer, so the timer is destroyed first in each round and cannot call a
    // dead recorder.
    Recorder one(*clock);
    const int64_t started = clock->nowMs();
    QXTimer timer(delay, one.callback(), false);
    // The delay counts from the start, whenever the timer's thread begins to wait.
    clock->advanceTo(started + delay - 1);
    ASSERT_TRUE(clock->waitForDeadline(started + delay));
    EXPECT_TRUE(one.results().empty());
    clock->advanceTo(started + delay);
    one.awaitCount(1);
    EXPECT_TRUE(test::eventually([&] { return !timer.isRunning(); }));
    clock->advanceBy(3 * delay);
    EXPECT_EQ(one.results(), std::vector<int>{QXTimer::Expired});
    EXPECT_EQ(one.times(), std::vector<int64_t>{started + delay});
  }
}

TEST_F(QXTimerTest, RepeatingPeriodIsTheDelayPlusTheCallbacksOwnTime) {
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  QXTimer timer(
      10000,
      [&](QXTimer::Result r) {
        rec.add(r);
        // Recording comes before blocking, so awaitCount(1) can return while the callback is still
        // held here. The guard lives only for this statement.
        if (rec.results().size() == 1) std::lock_guard<std::mutex> wait(gate);  // the first takes 500 ms
      },
      true);
  clock->advanceTo(t0 + 10000);
  rec.awaitCount(1);
  clock->advanceTo(t0 + 10500);  // while the first callback still runs
  held.unlock();
  // The next wait starts when the callback ends: 10500 + 10000 = 20500. A fixed rate would give
  // 20000.
  ASSERT_TRUE(clock->waitForDeadline(t0 + 20500));
  clock->advanceTo(t0 + 20499);
  EXPECT_EQ(1u, rec.results().size());
  clock->advanceTo(t0 + 20500);
  rec.awaitCount(2);
  ASSERT_TRUE(clock->waitForDeadline(t0 + 30500));
  clock->advanceTo(t0 + 30500);
  rec.awaitCount(3);
  EXPECT_EQ(rec.times(), (std::vector<int64_t>{t0 + 10000, t0 + 20500, t0 + 30500}));

  // Makes sure that a fourth wait is in progress, due at 30500 + 10000, so that cancel has
  // something to interrupt.
  ASSERT_TRUE(clock->waitForDeadline(t0 + 40500));
  timer.cancel();
  EXPECT_FALSE(timer.isRunning());
  // The wait in progress ends Cancelled before cancel returns; nothing follows.
  EXPECT_EQ(rec.results(), (std::vector<int>{QXTimer::Expired, QXTimer::Expired, QXTimer::Expired,
                                             QXTimer::Cancelled}));
  clock->advanceBy(100000);
  EXPECT_EQ(4u, rec.results().size());
  EXPECT_EQ(0u, clock->pending());
}

TEST_F(QXTimerTest, StartOnWaitingTimerCancelsOldRunThenRunsNewOne) {
  QXTimer timer(10000, rec.callback(), false);
  ASSERT_TRUE(clock->waitForDeadline(t0 + 10000));  // the first run waits
  timer.start(20, rec.callback(), false);
  EXPECT_EQ(rec.results(), std::vector<int>{QXTimer::Cancelled});  // before start returned
  clock->advanceTo(t0 + 20);
  rec.awaitCount(2);
  clock->advanceTo(t0 + 10000);  // the old deadline means nothing any more
  EXPECT_EQ(rec.results(), (std::vector<int>{QXTimer::Cancelled, QXTimer::Expired}));
  // The clock had not moved when start replaced the first run, so Cancelled carries t0 and the new
  // deadline is t0 + 20.
  EXPECT_EQ(rec.times(), (std::vector<int64_t>{t0, t0 + 20}));
}

TEST_F(QXTimerTest, DestroyingWaitingTimerCallsBackCancelledBeforeReturning) {
  auto timer = std::make_unique<QXTimer>(10000, rec.callback(), true);
  ASSERT_TRUE(clock->waitForDeadline(t0 + 10000));
  timer.reset();
  EXPECT_EQ(rec.results(), std::vector<int>{QXTimer::Cancelled});
  EXPECT_EQ(0u, clock->pending());
}

TEST_F(QXTimerTest, CancelFromInsideRepeatingCallbackEndsWithoutFurtherCall) {
  std::unique_ptr<QXTimer> timer;
  std::mutex m;
  std::unique_lock<std::mutex> hold(m);  // the callback waits until `timer` is set
  timer = std::make_unique<QXTimer>(
      10,
      [&](QXTimer::Result r) {
        rec.add(r);
        // Taking the lock after recording keeps the callback from reading `timer` before the main
        // thread has assigned it.
        std::lock_guard<std::mutex> g(m);
        // This cancel runs on the timer's own thread. No wait is in progress then, so no Cancelled
        // result follows the second Expired.
        if (rec.results().size() == 2) timer->cancel();
      },
      true);
  hold.unlock();
  clock->advanceTo(t0 + 10);
  rec.awaitCount(1);
  ASSERT_TRUE(clock->waitForDeadline(t0 + 20));
  clock->advanceTo(t0 + 20);
  rec.awaitCount(2);
  EXPECT_TRUE(test::eventually([&] { return !timer->isRunning(); }));
  clock->advanceBy(1000);
  EXPECT_EQ(rec.results(), (std::vector<int>{QXTimer::Expired, QXTimer::Expired}));
  EXPECT_EQ(0u, clock->pending());
}

TEST_F(QXTimerTest, RestartFromInsideOneShotCallbackRunsTheNewRun) {
  QXTimer* self = nullptr;
  std::mutex m;
  std::unique_lock<std::mutex> hold(m);
  QXTimer timer(
      10,
      [&](QXTimer::Result r) {
        rec.add(r);
        std::lock_guard<std::mutex> g(m);
        // Starts a new run at t0 + 10, due at t0 + 40. It gets the plain recorder callback, so the
        // second expiry does not restart the timer again.
        if (rec.results().size() == 1) self->start(30, rec.callback(), false);
      },
      false);
  self = &timer;
  hold.unlock();
  clock->advanceTo(t0 + 10);
  rec.awaitCount(1);
  ASSERT_TRUE(clock->waitForDeadline(t0 + 40));
  clock->advanceTo(t0 + 39);
  EXPECT_EQ(1u, rec.results().size());
  clock->advanceTo(t0 + 40);
  rec.awaitCount(2);
  clock->advanceBy(1000);
  EXPECT_EQ(rec.results(), (std::vector<int>{QXTimer::Expired, QXTimer::Expired}));
  EXPECT_EQ(rec.times(), (std::vector<int64_t>{t0 + 10, t0 + 40}));
}

}  // namespace
}  // namespace quorvix
