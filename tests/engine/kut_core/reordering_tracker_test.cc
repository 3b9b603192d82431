/*
 * Checks the measuring of late acks on the sending side and the detection of gaps on the receiving
 * side. The receiving tests pass packet numbers through a fixture that updates a packet stream and
 * then the tracker, while a simulated clock drives the alarm. State changes come back through the
 * delegate and are kept with their time, so tests can check both what was reported and when.
 */
#include "engine/kut/network/reordering_tracker.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/kut/network/packet_streams.h"
#include "testing/engine/kut/sim_clock.h"

namespace kelto::kut {
namespace {

using testing::SimAlarm;
using testing::SimScheduler;

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }
Time::Delta Ms(int64_t ms) { return Time::Delta::FromMilliseconds(ms); }

TEST(ReorderingTrackerTest, StartsWithoutReorderingAndMeasuresLateAcks) {
  ReorderingTracker tracker(Time::Delta::FromSeconds(10));
  ReorderingStats empty = tracker.GetReorderingStats();
  EXPECT_EQ(empty.reordering_delay, Ms(0));
  EXPECT_EQ(empty.reordered_packets, 0u);
  tracker.OnNoReorderPacketsAcked(10, At(100), Ms(30), 9);
  tracker.OnPacketAcked(8, At(110), Ms(45));  // late by 15 ms above the 30 ms minimum
  ReorderingStats stats = tracker.GetReorderingStats();
  EXPECT_EQ(stats.reordering_delay, Ms(15));
  EXPECT_EQ(stats.reordered_packets, 1u);
  // One late packet gives a ratio of one in ten.
  EXPECT_FLOAT_EQ(stats.reordering_ratio, 0.1f);
}

// The fixture is itself the tracker's delegate. The clock, alarm and stream are declared before
// the tracker because it is built with pointers to them, and members are destroyed in reverse
// order, so they also outlive it.
class IncomingReorderingTrackerTest : public ::testing::Test, public IncomingReorderingTracker::Delegate {
 protected:
  void OnIncomingReorderStateChanged(Time now, IncomingReorderingTracker::ReorderState state) override {
    changes_.push_back({now, state});
  }
  void Receive(uint32_t number) {
    // The stream records the number first, so that it already holds the packet when the tracker,
    // which points to it, hears of it.
    stream_.OnPacketReceived(number, sim_.Now());
    tracker_.OnPacketReceived(number, sim_.Now());
  }

  SimScheduler sim_{At(1000)};
  SimAlarm alarm_{&sim_};
  IncomingPacketStream stream_{PacketNumber(0)};
  IncomingReorderingTracker tracker_{this, &stream_, &alarm_, &sim_};
  std::vector<std::pair<Time, IncomingReorderingTracker::ReorderState>> changes_;
};

TEST_F(IncomingReorderingTrackerTest, AGapFilledWithin20MsReportsNothing) {
  tracker_.Enable(true);
  Receive(1);
  Receive(2);
  Receive(4);
  sim_.AdvanceBy(Ms(10));
  // Packet 3 fills the gap 10 ms after 4 opened it, which is in time; the further 100 ms show that
  // no alarm is left to fire later.
  Receive(3);
  sim_.AdvanceBy(Ms(100));
  EXPECT_TRUE(changes_.empty());
  EXPECT_FALSE(alarm_.IsSet());
}

TEST_F(IncomingReorderingTrackerTest, InOrderAfterElevenPacketsOverASecondThenAPersistentGapReportsReorderingOnce) {
  tracker_.Enable(true);
  // The tenth packet arrives 1080 ms after the first, so the second has passed and only the packet
  // count still holds the report back.
  for (uint32_t p = 1; p <= 10; ++p) {
    Receive(p);
    sim_.AdvanceBy(Ms(120));
  }
  EXPECT_TRUE(changes_.empty());  // ten packets
  Receive(11);
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0].second, IncomingReorderingTracker::kInOrder);

  Receive(12);
  // Number 13 is missing from here on, and the report comes exactly 20 ms later.
  Receive(14);
  sim_.AdvanceBy(Ms(20));
  ASSERT_EQ(changes_.size(), 2u);
  EXPECT_EQ(changes_[1], std::make_pair(sim_.Now(), IncomingReorderingTracker::kReordering));
  // Now 15 is missing too, but the state is already reordering, and only a change of state is
  // reported.
  Receive(16);  // another gap without recovering in order
  sim_.AdvanceBy(Ms(50));
  EXPECT_EQ(changes_.size(), 2u);
}

TEST_F(IncomingReorderingTrackerTest, ElevenPacketsWithinASecondAreNotEnough) {
  tracker_.Enable(true);
  // The eleventh packet arrives 500 ms after the first: the count is enough, the time is not.
  for (uint32_t p = 1; p <= 11; ++p) {
    Receive(p);
    sim_.AdvanceBy(Ms(50));
  }
  EXPECT_TRUE(changes_.empty());
}

TEST_F(IncomingReorderingTrackerTest, ADisabledTrackerIgnoresPackets) {
  // Enable is not called, so the gap from 2 to 4 sets no alarm even though it stays open for 100
  // ms.
  Receive(1);
  Receive(5);
  sim_.AdvanceBy(Ms(100));
  EXPECT_TRUE(changes_.empty());
  EXPECT_FALSE(alarm_.IsSet());
}

}  // namespace
}  // namespace kelto::kut
