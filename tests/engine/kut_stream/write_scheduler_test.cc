/*
 * Checks the order in which ready streams get to write. Streams are registered with a priority,
 * marked ready with the bytes they have just sent, and popped one at a time; a popped stream must
 * be marked ready again to get another turn. Lower priority numbers go first, and within one level
 * the scheduler type decides between taking turns and balancing bytes.
 */
#include "engine/kut/network/session/write_scheduler.h"

#include <gtest/gtest.h>

#include "testing/engine/kut_log_capture.h"

namespace kelto::kut {
namespace {

// Drains the scheduler and returns the ids in pop order. Nothing is marked ready again here, so
// the loop ends.
std::vector<uint16_t> PopAll(WriteScheduler* scheduler) {
  std::vector<uint16_t> out;
  while (scheduler->HasReadyStreams()) out.push_back(scheduler->PopNextReadyStream());
  return out;
}

TEST(WriteSchedulerTest, FairPacketsTakeTurnsAndAReadiedStreamGoesToTheBack) {
  auto scheduler = WriteScheduler::Create(kFairPackets);
  for (uint16_t id : {1, 3, 5}) {
    scheduler->RegisterStream(id, 4);
    scheduler->MarkStreamReady(id, 0, false);
  }
  EXPECT_EQ(1, scheduler->PopNextReadyStream());
  // The 500 bytes make no difference to a scheduler that counts turns: stream 1 joins the back
  // behind 3 and 5.
  scheduler->MarkStreamReady(1, 500, false);
  EXPECT_EQ((std::vector<uint16_t>{3, 5, 1}), PopAll(scheduler.get()));
  scheduler->MarkStreamReady(3, 0, false);
  // Passing true as the last argument puts the stream at the front, so 5 overtakes 3, which was
  // ready before it.
  scheduler->MarkStreamReady(5, 0, true);
  EXPECT_EQ((std::vector<uint16_t>{5, 3}), PopAll(scheduler.get()));
}

TEST(WriteSchedulerTest, FairBytesPopTheStreamChargedLeastAndChargeIdleOnesNearTheLevel) {
  auto scheduler = WriteScheduler::Create(kFairBytes);
  // The cast is needed to read the virtual time of a level, which the general interface does not
  // offer.
  auto* concrete = static_cast<PriorityWriteScheduler<FairBytesPriorityInfo>*>(scheduler.get());
  for (uint16_t id : {1, 3, 5}) scheduler->RegisterStream(id, 4);
  scheduler->MarkStreamReady(1, 3000, false);
  scheduler->MarkStreamReady(3, 1000, false);
  EXPECT_EQ((std::vector<uint16_t>{3, 1}), PopAll(scheduler.get()));
  // After both pops the level stands at 3000, the charge of stream 1, which was popped last.
  EXPECT_EQ(3000u, concrete->level(4).virtual_time());
  scheduler->MarkStreamReady(5, 0, false);
  // Stream 3 had been charged 1000 and is also lifted to 1600. Left at 1000 it would pop before
  // stream 5; at equal charges the one readied first goes first.
  scheduler->MarkStreamReady(3, 0, false);
  // Stream 5 sent nothing yet pops after being charged 3000 - 1400.
  EXPECT_EQ(5, scheduler->PopNextReadyStream());
  scheduler->MarkStreamReady(5, 0, false);
  EXPECT_EQ(3, scheduler->PopNextReadyStream());
  EXPECT_EQ(5, scheduler->PopNextReadyStream());
}

// Both scheduler types must agree here, as the level comes before any fairness within it. Priority
// 200 is stored as 8, so stream 7 pops last although it was readied first.
TEST(WriteSchedulerTest, UrgentLevelsGoFirstAndPrioritiesAbove8AreKeptAt8) {
  for (uint32_t type : {kFairPackets, kFairBytes}) {
    auto scheduler = WriteScheduler::Create(type);
    scheduler->RegisterStream(1, 2);
    scheduler->RegisterStream(3, 1);
    scheduler->RegisterStream(5, 0);
    scheduler->RegisterStream(7, 200);
    EXPECT_EQ(8, scheduler->GetStreamPriority(7));
    for (uint16_t id : {7, 1, 3, 5}) scheduler->MarkStreamReady(id, 0, false);
    // Stream 1 should give way because 3 and 5 are ready at more urgent levels. Stream 5 is at
    // level 0, and no level comes before that.
    EXPECT_TRUE(scheduler->ShouldYield(1));
    EXPECT_FALSE(scheduler->ShouldYield(5));
    EXPECT_EQ((std::vector<uint16_t>{5, 3, 1, 7}), PopAll(scheduler.get()));
    scheduler->MarkStreamReady(1, 0, false);
    // The stream is already ready when its priority changes. It must stay ready and move to the
    // new level, which the popped pair shows.
    scheduler->UpdateStreamPriority(1, 0);
    EXPECT_EQ(std::make_pair(uint16_t{1}, Priority{0}), scheduler->PopNextReadyStreamAndPriority());
  }
}

TEST(WriteSchedulerTest, MisuseIsLoggedAndAnEmptyPopAnswersIdZeroAtPriorityEight) {
  testing::ScopedLogCapture log;
  auto scheduler = WriteScheduler::Create(kFairPackets);
  EXPECT_EQ(std::make_pair(uint16_t{0}, Priority{8}), scheduler->PopNextReadyStreamAndPriority());
  EXPECT_TRUE(log.Contains("No ready streams available"));
  scheduler->MarkStreamReady(9, 0, false);
  EXPECT_TRUE(log.Contains("Stream 9 not registered"));
  scheduler->RegisterStream(9, 1);
  // The second registration is logged and ignored, so the stream keeps priority 1.
  scheduler->RegisterStream(9, 3);
  EXPECT_TRUE(log.Contains("Stream 9 already registered"));
  EXPECT_EQ(1, scheduler->GetStreamPriority(9));
  // An id that was never registered is given the least urgent priority, 8.
  EXPECT_EQ(8, scheduler->GetStreamPriority(11));
  EXPECT_EQ("PriorityWriteScheduler {num_streams=1 num_ready_streams=0}", scheduler->DebugString());
  EXPECT_EQ(nullptr, WriteScheduler::Create(7));
}

}  // namespace
}  // namespace kelto::kut
