#include "testing/engine/facility_loop_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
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
// task wrote into the caller's frame, and answers that it ran.
TEST(FacilityLoopThreadTest, ACallWhoseTaskRunsPastTheWaitReturnsOnlyOnceTheTaskEnded) {
  FacilityLoopThread loop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::promise<bool> answered;
  std::future<bool> answer = answered.get_future();
  int written = 0;
  std::thread caller([&] {
    answered.set_value(loop.Call(
        [&] {
          started.set_value();
          released.wait();
          written = 1;
        },
        std::chrono::milliseconds(20)));
  });
  started.get_future().wait();
  // Ten times the call's wait: a call that gave up when its wait ran out would have answered by now.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  caller.join();
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(written, 1);
}

}  // namespace
}  // namespace testing
}  // namespace kelto
