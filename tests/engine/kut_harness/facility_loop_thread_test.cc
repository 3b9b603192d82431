#include "testing/engine/facility_loop_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace kelto {
namespace testing {
namespace {

// A call the loop cannot start in time is dropped: its task never runs, so it never writes into the caller's frame
// once the call has returned. A task the loop did start is waited for, and the loop serves calls again afterwards.
TEST(FacilityLoopThreadTest, ACallTheLoopCannotStartInTimeIsDroppedAndItsTaskNeverRuns) {
  FacilityLoopThread loop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  loop.Post([released, &holding] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  int written = 0;
  EXPECT_FALSE(loop.Call([&written] { written = 1; }, std::chrono::milliseconds(20)));
  release.set_value();
  int after = 0;
  EXPECT_TRUE(loop.Call([&after] { after = 2; }));
  EXPECT_EQ(written, 0);  // the dropped task had its turn before the second call ran
  EXPECT_EQ(after, 2);
}

// A task the loop started before the call's wait ran out is waited for to its end: the call returns only after the
// task wrote into the caller's frame, and answers that it ran. A loop that cannot start the call within its wait drops
// it (the test above), so a call that was dropped is made again with twice the wait until the loop starts one. Every
// wait is bounded.
TEST(FacilityLoopThreadTest, ACallWhoseTaskRunsPastTheWaitReturnsOnlyOnceTheTaskEnded) {
  // The most this waits for the loop or the caller to get a turn.
  constexpr auto kTurnBound = std::chrono::seconds(60);
  FacilityLoopThread loop;
  struct Attempt {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool answered = false;
    bool answer = false;
    int written = 0;
  };
  bool shown = false;
  for (auto wait = std::chrono::milliseconds(20); !shown && wait <= std::chrono::seconds(10); wait *= 2) {
    SCOPED_TRACE(wait.count());
    auto attempt = std::make_shared<Attempt>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread caller([&loop, attempt, released, wait] {
      const bool ran = loop.Call(
          [attempt, released] {
            {
              std::lock_guard<std::mutex> lock(attempt->mutex);
              attempt->started = true;
            }
            attempt->changed.notify_all();
            released.wait();
            attempt->written = 1;
          },
          wait);
      std::lock_guard<std::mutex> lock(attempt->mutex);
      attempt->answered = true;
      attempt->answer = ran;
      attempt->changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(attempt->mutex);
    // The loop starts the task, or the call gives up on it.
    EXPECT_TRUE(
        attempt->changed.wait_for(lock, wait + kTurnBound, [&] { return attempt->started || attempt->answered; }));
    if (attempt->started) {
      // Ten times the call's wait: a call that gave up when its wait ran out would have answered by now.
      EXPECT_FALSE(attempt->changed.wait_for(lock, 10 * wait, [&] { return attempt->answered; }));
      shown = true;
    }
    lock.unlock();
    release.set_value();
    caller.join();
    // The caller's answer and the task's write are seen through the join.
    EXPECT_EQ(attempt->answer, attempt->started);
    EXPECT_EQ(attempt->written, attempt->started ? 1 : 0);
  }
  EXPECT_TRUE(shown) << "the loop never started a call within its wait";
}

}  // namespace
}  // namespace testing
}  // namespace kelto
