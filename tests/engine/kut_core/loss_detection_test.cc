/*
 * Checks two loss detectors, one based on packet numbers and one that can also use reordering
 * statistics, against a hand-filled stream of sent packets. A test sends packets with chosen
 * numbers and times, marks some as acked, and asks the detector what is lost. Packets that are not
 * yet lost leave a timeout behind, which is checked as well. Times are passed in explicitly, so
 * the results do not depend on real time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/kut/core/congestion_control/adaptive_sequence_loss_algorithm.h"
#include "engine/kut/core/congestion_control/adaptive_time_loss_algorithm.h"
#include "engine/kut/network/connection_stats.h"
#include "engine/kut/network/packet_streams.h"
#include "engine/kut/network/rtt_stats.h"
#include "testing/engine/kut/sim_clock.h"

namespace kelto::kut {
namespace {

using testing::SimScheduler;

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }
Time::Delta Ms(int64_t ms) { return Time::Delta::FromMilliseconds(ms); }

class LossDetectionTest : public ::testing::Test {
 protected:
  LossDetectionTest() { rtt_.set_initial_rtt(Ms(1)); }  // adaptive delay D = 5 ms

  void Send(uint32_t number, Time now) {
    // The stream's next slot is filled in place and must be complete before OnPacketSent records
    // it. The tests choose the numbers themselves, so a stream may begin at 8.
    DataPacket* packet = stream_.GetNextDataPacket();
    *packet = DataPacket(number, 1000, nullptr);
    StreamFrame frame(3, 0);
    std::string bytes(100, 'x');
    frame.set_payload(memory::MemSliceSpan(bytes.data(), bytes.size()));
    packet->AddFrame(std::move(frame));
    stream_.OnPacketSent(packet, now, 0);
  }

  SimScheduler clock_{At(100)};
  RttStats rtt_;
  OutgoingPacketStream stream_{At(1), 1000};
  Time::Delta max_loss_delay_ = Time::Delta::FromSeconds(3);
};

TEST_F(LossDetectionTest, SequenceDetectorLosesBehindTheThresholdAndLeavesATimeoutForTheRest) {
  AdaptiveSequenceLossAlgorithm detector(&clock_, max_loss_delay_);
  Send(8, At(99));
  Send(9, At(99));
  Send(10, At(99));
  stream_.MarkAsAcked(10, At(100), Ms(0), Ms(-1));
  auto lost = detector.DetectLostPackets(stream_, At(100), rtt_, stream_.largest_acked(), Ms(-1));
  // With 10 acked, 8 is two numbers behind, beyond the starting threshold of 1. 9 is one behind
  // and is left to the timeout at 99 + 5 + 1 = 105 ms.
  EXPECT_EQ(lost, LostPacketVector{8});
  EXPECT_EQ(detector.GetLossTimeout(), At(99) + Ms(5) + Ms(1));
  // Once the delay has passed 9 is lost too and the timeout is cleared.
  stream_.MarkAsLost(8, At(100));
  lost = detector.DetectLostPackets(stream_, At(105), rtt_, stream_.largest_acked(), Ms(-1));
  EXPECT_EQ(lost, LostPacketVector{9});
  EXPECT_EQ(detector.GetLossTimeout(), Time());
}

TEST_F(LossDetectionTest, AdaptiveDelayIsClampedBetween5MsAndTheMaximum) {
  EXPECT_EQ(AdaptiveLossDelay(rtt_, Ms(3000)), Ms(5));  // 2 x 1 ms raised to 5 ms
  RttStats slow;
  slow.UpdateRtt(Ms(2000), Ms(0), At(1));
  // Twice the 2000 ms round trip would already be 4000 ms, so the 3000 ms maximum applies.
  EXPECT_EQ(AdaptiveLossDelay(slow, Ms(3000)), Ms(3000));
}

TEST_F(LossDetectionTest, AGivenLossDelayDeclaresOlderPacketsLostOutright) {
  AdaptiveSequenceLossAlgorithm detector(&clock_, max_loss_delay_);
  Send(1, At(10));
  Send(2, At(50));
  // At 100 ms packet 1 is 90 ms old and packet 2 is 50 ms old, so a delay of 60 ms takes the first
  // alone. The numbers are one apart, within the threshold, so age decides here. No timeout is set
  // for packet 2 when the delay is given by the caller.
  auto lost = detector.DetectLostPackets(stream_, At(100), rtt_, stream_.last_sent(), Ms(60));
  EXPECT_EQ(lost, LostPacketVector{1});
  EXPECT_EQ(detector.GetLossTimeout(), Time());
}

TEST_F(LossDetectionTest, SpuriousLossesRaiseTheThresholdUpToItsMaximum) {
  AdaptiveSequenceLossAlgorithm detector(&clock_, max_loss_delay_);
  rtt_.UpdateRtt(Ms(100), Ms(0), At(1));
  // The two times lie 50 ms apart, well under three round trips of 100 ms, so these losses are
  // counted.
  auto spurious = [&](uint32_t number) { detector.SpuriousLossDetected(stream_, rtt_, At(200), At(150), number); };
  spurious(1000);  // starts counting
  for (uint32_t n : {1010, 1100, 1200, 1300}) spurious(n);  // 4 in 300 numbers: 1.33 %
  EXPECT_EQ(detector.reordering_threshold(), 2u);
  // Again four in 300 numbers, measured from 1300, which raises the threshold from 2 to 3. The
  // same pattern from 1600 on changes nothing, as 3 is the maximum.
  for (uint32_t n : {1310, 1320, 1330, 1600}) spurious(n);  // counting restarted at 1300
  EXPECT_EQ(detector.reordering_threshold(), 3u);
  for (uint32_t n : {1610, 1620, 1630, 1900}) spurious(n);
  EXPECT_EQ(detector.reordering_threshold(), 3u);
}

TEST_F(LossDetectionTest, RareSpuriousLossesLowerTheThresholdAfterAWideSpan) {
  AdaptiveSequenceLossAlgorithm detector(&clock_, max_loss_delay_);
  rtt_.UpdateRtt(Ms(100), Ms(0), At(1));
  auto spurious = [&](uint32_t number) { detector.SpuriousLossDetected(stream_, rtt_, At(200), At(150), number); };
  spurious(0);
  for (uint32_t n : {10, 20, 30, 40}) spurious(n + 300);  // 1.33 %: raised to 2, counting restarts at 340
  ASSERT_EQ(detector.reordering_threshold(), 2u);
  // 1340 is 1000 numbers past the restart at 340, and one loss in 1000 is the boundary itself.
  spurious(1340);  // exactly 0.1 %: neither
  EXPECT_EQ(detector.reordering_threshold(), 2u);
  // 2341 is 2001 numbers past 340, so two losses come to just under 0.1 % and the threshold goes
  // from 2 back to 1.
  spurious(2342 - 1);  // 2 in 2001: below 0.1 % and past 901, lowered
  EXPECT_EQ(detector.reordering_threshold(), 1u);
  // A very late ack (more than 3 RTT) is not counted at all.
  AdaptiveSequenceLossAlgorithm other(&clock_, max_loss_delay_);
  // The times are 999 ms apart, beyond three round trips of 100 ms. Four losses in about 300
  // numbers raised the threshold in the test before, but here it stays at its starting 1.
  other.SpuriousLossDetected(stream_, rtt_, At(1000), At(1), 0);
  for (uint32_t n : {301, 302, 303, 304}) other.SpuriousLossDetected(stream_, rtt_, At(1000), At(1), n);
  EXPECT_EQ(other.reordering_threshold(), 1u);
}

TEST_F(LossDetectionTest, TimeDetectorWithoutStatisticsUsesThePacketThreshold) {
  // Without statistics the reordering window stays at zero, and the detector falls back on the
  // distance in packet numbers.
  AdaptiveTimeLossAlgorithm detector(&clock_, max_loss_delay_, nullptr);
  Send(8, At(99));
  Send(9, At(99));
  Send(10, At(99));
  Send(11, At(50));
  stream_.MarkAsAcked(10, At(100), Ms(0), Ms(-1));
  auto lost = detector.DetectLostPackets(stream_, At(100), rtt_, stream_.last_sent(), Ms(-1));
  // 8 by the threshold; 9 waits for its timeout; 11 (newer than everything acked) is older than U = 5 ms.
  EXPECT_EQ(lost, (LostPacketVector{8}));
  EXPECT_EQ(detector.GetLossTimeout(), At(99) + Ms(5) + Ms(1));
  EXPECT_EQ(detector.reordering_window(), Ms(0));
}

TEST_F(LossDetectionTest, TimeDetectorOpensAReorderingWindowWhenReorderingIsFrequent) {
  ConnectionStats stats;
  // These values describe frequent reordering, a ratio of 10 % over five samples with delays up to
  // 20 ms. They are what opens the window that stays at zero when the detector has no statistics.
  stats.reorder_ratio = 0.1f;
  stats.reorder_sample_count = 5;
  stats.max_reorder_delay = Ms(20);
  rtt_.UpdateRtt(Ms(10), Ms(0), At(1));
  AdaptiveTimeLossAlgorithm detector(&clock_, max_loss_delay_, &stats);
  Send(7, At(60));
  Send(8, At(75));
  Send(9, At(99));
  stream_.MarkAsAcked(9, At(100), Ms(0), Ms(-1));
  auto lost = detector.DetectLostPackets(stream_, At(100), rtt_, stream_.last_sent(), Ms(-1));
  EXPECT_EQ(detector.reordering_window(), Ms(30));  // recent min 10 + delay 20
  // T = max(D = 22.5 ms, window) = 30 ms: 7 (41 ms old) is lost, 8 (26 ms) waits despite the threshold.
  EXPECT_EQ(lost, LostPacketVector{7});
  // Packet 8 was sent at 75 ms, so its timeout falls at 106 ms, counted with the 30 ms window and
  // not with the shorter adaptive delay.
  EXPECT_EQ(detector.GetLossTimeout(), At(75) + Ms(30) + Ms(1));
}

// The caller owns what Create returns, hence the unique_ptr. A value outside the enum gives a null
// pointer from the factory and a fixed text from the name function, so neither needs a valid type.
TEST_F(LossDetectionTest, FactoryMakesBothTypesAndNothingElse) {
  std::unique_ptr<LossDetectionInterface> a(
      LossDetectionInterface::Create(kAdaptiveSequence, &clock_, max_loss_delay_, nullptr));
  std::unique_ptr<LossDetectionInterface> b(
      LossDetectionInterface::Create(kAdaptiveTime, &clock_, max_loss_delay_, nullptr));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->GetLossDetectionType(), kAdaptiveSequence);
  EXPECT_EQ(b->GetLossDetectionType(), kAdaptiveTime);
  EXPECT_EQ(LossDetectionInterface::Create(static_cast<LossDetectionType>(2), &clock_, max_loss_delay_, nullptr),
            nullptr);
  EXPECT_STREQ(LossDetectionTypeToString(kAdaptiveTime), "AdaptiveTime");
  EXPECT_STREQ(LossDetectionTypeToString(static_cast<LossDetectionType>(7)), "unknown type");
}

}  // namespace
}  // namespace kelto::kut
