/*
 * Drives AimdRateControl and the throughput estimators with hand-made timestamps, so results
 * depend on the numbers passed in and not on a clock. The controller takes a delay state with a
 * measured throughput and raises, lowers or holds its target rate; the estimators derive a
 * throughput from acknowledged bytes. Calls go in time order, because growth and sampling windows
 * are measured from earlier calls.
 */
#include "engine/kut/core/send_side_bwe/aimd_rate_control.h"

#include <gtest/gtest.h>

#include "engine/kut/core/send_side_bwe/acknowledged_bitrate_estimator.h"

namespace kelto {
namespace {

TEST(AimdRateControlTest, DecreasesBackOffToTheAverageOrTheThroughput) {
  struct Case {
    DelayUsageState state;
    uint32_t expected;
  } cases[] = {{DelayUsageState::kOveruse, 720000}, {DelayUsageState::kHeavyOveruse, 640000}};
  for (const Case& c : cases) {
    AimdRateControl aimd;
    aimd.SetStartBitrate(1000000);
    aimd.set_avg_max_kbps(800);
    // Overuse gives 0.9 x 800000 = 720000, heavy overuse 0.8 x 800000 = 640000. The stored average
    // and the measured throughput are equal here, so either base leads to the same result.
    EXPECT_EQ(aimd.Update({c.state, 800000u}, 1000), c.expected);
    EXPECT_EQ(aimd.rate_region(), AimdRateControl::kNearMax);
    EXPECT_EQ(aimd.rate_state(), AimdRateControl::kHold);
  }

  AimdRateControl lossy;
  lossy.SetStartBitrate(1000000);
  for (int i = 0; i < 100; ++i) lossy.SetLoss(0.6f);  // smoothed towards 0.6
  lossy.Update({DelayUsageState::kOveruse, 400000u}, 1000);
  // Without that stop, 1 - 0.6 = 0.4 would scale by 2.5.
  EXPECT_FLOAT_EQ(lossy.loss_adjusted_max_kbps(), 2 * lossy.avg_max_kbps());  // the divisor stops at 0.5
}

TEST(AimdRateControlTest, ReductionIntervalIncreasesAndMaximum) {
  AimdRateControl aimd;
  aimd.SetStartBitrate(1000000);
  aimd.SetRtt(100);
  aimd.SetEstimate(1000000, 1000);
  EXPECT_FALSE(aimd.TimeToReduceFurther(1050, 900000));  // 900000 is not below 0.9 x 1000000
  EXPECT_TRUE(aimd.TimeToReduceFurther(1050, 899999));
  EXPECT_TRUE(aimd.TimeToReduceFurther(1100, 900000));  // the interval has passed

  // Growth is 8% a second: over 100 ms, 1.08^0.1 adds about 77 to 10000, so the floor of 5000
  // applies. A full second on 1000000 adds 80000.
  EXPECT_EQ(aimd.MultiplicativeRateIncrease(1100, 1000, 10000), 5000u);  // not 77
  EXPECT_EQ(aimd.MultiplicativeRateIncrease(2000, 1000, 1000000), 80000u);

  AimdRateControl region;
  region.SetMaxBitrate(1000000);
  region.SetStartBitrate(500000);
  region.Update({DelayUsageState::kOveruse, 400000u}, 1000);
  ASSERT_EQ(region.rate_region(), AimdRateControl::kNearMax);
  region.SetMaxBitrate(2000000);
  EXPECT_EQ(region.rate_region(), AimdRateControl::kNearMax);
  // Goes back first because the jump is judged against the current maximum: from 2000000 the
  // threshold would be 4100000, and 2500000 would not reset the region.
  region.SetMaxBitrate(1000000);
  region.SetMaxBitrate(2500000);  // above 2 x 1000000 + 100000
  EXPECT_EQ(region.rate_region(), AimdRateControl::kMaxUnknown);
}

TEST(AimdRateControlTest, ARateFarAboveTheThroughputIsHeld) {
  AimdRateControl aimd;
  aimd.SetStartBitrate(100000);
  aimd.Update({DelayUsageState::kNormal, 100000u}, 0);  // hold -> increase
  // 1.5 x 100000 + 10000 = 160000 caps growth once the rate exceeds it.
  uint32_t rate = 0;
  // Uncapped, 20 seconds at 8% would reach about 466000.
  for (int64_t t = 1000; t <= 20000; t += 1000) rate = aimd.Update({DelayUsageState::kNormal, 100000u}, t);
  EXPECT_EQ(rate, 160000u);
  // Uninitialised, it waits 5 s after the first throughput before taking it.
  AimdRateControl fresh;
  fresh.Update({DelayUsageState::kNormal, 200000u}, 0);
  EXPECT_FALSE(fresh.ValidEstimate());
  fresh.Update({DelayUsageState::kNormal, 200000u}, 5001);
  EXPECT_TRUE(fresh.ValidEstimate());
}

TEST(BitrateEstimatorTest, SilentForHalfASecondThenOneSamplePerQuarter) {
  BitrateEstimator estimator;
  std::vector<int64_t> first_sample_at;
  std::optional<uint32_t> last;
  int changes = 0;
  for (int64_t t = 0; t <= 1500; t += 10) {
    estimator.Update(t, 1250);  // 1 Mbit/s
    std::optional<uint32_t> now = estimator.bitrate_bps();
    // Counts changes of value, not closed windows: a window that repeats the rate adds nothing, so
    // the check below is an upper bound.
    if (now && (!last || *now != *last)) {
      ++changes;
      first_sample_at.push_back(t);
    }
    last = now;
  }
  ASSERT_FALSE(first_sample_at.empty());
  EXPECT_EQ(first_sample_at.front(), 500);
  EXPECT_EQ(*last, 1000000u);
  // Later windows close at 750, 1000, 1250, 1500: at most one change each.
  EXPECT_LE(changes, 5);

  AcknowledgedBitrateEstimator acked;
  EXPECT_FALSE(acked.bitrate_bps());
  std::vector<PacketFeedback> packets;
  for (int64_t t = 0; t <= 600; t += 10) {
    PacketFeedback pf(t, 0);
    pf.send_time_ms = t;
    pf.payload_size = 1250;
    packets.push_back(pf);
  }
  packets.push_back(PacketFeedback(610, 0));  // no send time: skipped
  acked.IncomingPacketFeedbackVector(packets);
  // The packets, 1250 bytes every 10 ms, give 1000000 bit/s, and this rate is added on top.
  acked.SetAllocatedBitrateWithoutFeedback(50000);
  EXPECT_EQ(acked.bitrate_bps(), 1050000u);
}

}  // namespace
}  // namespace kelto
