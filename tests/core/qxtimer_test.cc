#include "src/utils/qxtimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvix {
namespace {

using namespace std::chrono_literals;

// Records every callback result; waits are bounded.
class Recorder {
 public:
  QXTimer::Callback callback() {
    return [this](QXTimer::Result r) { add(r); };
  }
  void add(QXTimer::Result r) {
    std::lock_guard<std::mutex> g(m_);
    results_.push_back(r);
    cv_.notify_all();
  }
  std::vector<int> results() {
    std::lock_guard<std::mutex> g(m_);
    return results_;
  }
  void awaitCount(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, 10s, [&] { return results_.size() >= n; })) {
      ADD_FAILURE() << "timer did not call back " << n << " times";
      std::abort();
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> results_;
};

TEST(QXTimerTest, IdleTimerNeverCallsBackUntilStarted) {
  Recorder rec;
  QXTimer timer(-1, rec.callback(), false);
  EXPECT_FALSE(timer.isRunning());
  timer.cancel();  // nothing to cancel
  timer.cancel();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rec.results().empty());

  timer.start(20, rec.callback(), false);
  EXPECT_TRUE(timer.isRunning());
  rec.awaitCount(1);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(rec.results(), std::vector<int>{0});
  EXPECT_FALSE(timer.isRunning());
}

TEST(QXTimerTest, OneShotCallsBackOnceAfterTheDelay) {
  Recorder rec;
  auto begin = std::chrono::steady_clock::now();
  QXTimer timer(50, rec.callback(), false);
  rec.awaitCount(1);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 50ms);
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(rec.results(), std::vector<int>{QXTimer::Expired});
}

TEST(QXTimerTest, StartOnWaitingTimerCancelsOldRunThenRunsNewOne) {
  Recorder rec;
  QXTimer timer(10000, rec.callback(), false);
  std::this_thread::sleep_for(100ms);  // let the first run begin its wait
  timer.start(20, rec.callback(), false);
  EXPECT_EQ(rec.results(), std::vector<int>{QXTimer::Cancelled});  // before start returned
  rec.awaitCount(2);
  EXPECT_EQ(rec.results(), (std::vector<int>{QXTimer::Cancelled, QXTimer::Expired}));
}

TEST(QXTimerTest, DestroyingWaitingTimerCallsBackCancelledBeforeReturning) {
  Recorder rec;
  auto timer = std::make_unique<QXTimer>(10000, rec.callback(), true);
  std::this_thread::sleep_for(100ms);  // let the run begin its wait
  timer.reset();
  EXPECT_EQ(rec.results(), std::vector<int>{QXTimer::Cancelled});
}

TEST(QXTimerTest, RepeatingTimerStopsAfterCancel) {
  Recorder rec;
  QXTimer timer(10, rec.callback(), true);
  rec.awaitCount(3);
  timer.cancel();
  EXPECT_FALSE(timer.isRunning());
  std::vector<int> seen = rec.results();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(rec.results(), seen);  // nothing after cancel returned
  for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i], QXTimer::Expired);
}

TEST(QXTimerTest, CancelFromInsideRepeatingCallbackEndsWithoutFurtherCall) {
  Recorder rec;
  std::unique_ptr<QXTimer> timer;
  std::mutex m;
  std::unique_lock<std::mutex> hold(m);  // the callback waits until `timer` is set
  timer = std::make_unique<QXTimer>(
      10,
      [&](QXTimer::Result r) {
        rec.add(r);
        std::lock_guard<std::mutex> g(m);
        if (rec.results().size() == 2) timer->cancel();
      },
      true);
  hold.unlock();
  rec.awaitCount(2);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(rec.results(), (std::vector<int>{QXTimer::Expired, QXTimer::Expired}));
  EXPECT_FALSE(timer->isRunning());
}

TEST(QXTimerTest, RestartFromInsideOneShotCallbackRunsTheNewRun) {
  Recorder rec;
  QXTimer* self = nullptr;
  std::mutex m;
  std::unique_lock<std::mutex> hold(m);
  QXTimer timer(
      10,
      [&](QXTimer::Result r) {
        rec.add(r);
        std::lock_guard<std::mutex> g(m);
        if (rec.results().size() == 1) self->start(10, rec.callback(), false);
      },
      false);
  self = &timer;
  hold.unlock();
  rec.awaitCount(2);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.results(), (std::vector<int>{QXTimer::Expired, QXTimer::Expired}));
}

}  // namespace
}  // namespace quorvix
