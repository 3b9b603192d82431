#include "testing/engine/facility_loop_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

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

}  // namespace
}  // namespace testing
}  // namespace kelto
