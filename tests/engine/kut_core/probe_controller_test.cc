/*
 * Checks how bandwidth probing picks its range, when it starts and ends a cluster, and when a
 * cluster yields a bandwidth sample. The controller tests set a range first, then drive the
 * controller by hand with a timer tick and sent packets, and read the outcome from its getters and
 * from a recording delegate. The estimator test feeds packets of one cluster straight into the
 * estimator, without a controller. Times are fixed numbers passed in, so nothing waits on a real
 * clock.
 */
#include "engine/kut/network/probe_controller.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/engine/kut/window_sender.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }

// Both start overloads append to the same list, so a test that expects exactly one entry also
// fails on a second notification through either of them.
struct RecordingDelegate : ProbeController::Delegate, ProbeClusterQueue::Delegate {
  void OnStartProbing(Bandwidth target) override { starts.push_back(target); }
  void OnStopProbing() override { ++stops; }
  void OnProbeEstimatedBandwidthUpdated(Bandwidth bandwidth) override { estimates.push_back(bandwidth); }
  void OnStartProbing(const ProbeClusterInfo& info) override { starts.push_back(info.target_bitrate); }
  std::vector<Bandwidth> starts;
  std::vector<Bandwidth> estimates;
  int stops = 0;
};

TEST(ProbeControllerTest, AZeroInitialBandwidthTakesTheAlgorithmsEstimate) {
  RecordingDelegate delegate;
  RttStats rtt;
  rtt.set_initial_rtt(Time::Delta::FromMilliseconds(292));
  WindowSender sender(&rtt, kCubicBytes, 20);  // 20 x 1460 bytes per 292 ms = 800 kbit/s
  ProbeController controller(&delegate, At(1000), nullptr);
  // The algorithm has to be in place before the range is set, because an initial bandwidth of zero
  // is filled in from its estimate.
  controller.set_send_algorithm(&sender);
  controller.SetProbeBandwidth(Bandwidth(500000), Bandwidth(2000000), Bandwidth());
  EXPECT_EQ(controller.initial_bandwidth(), Bandwidth(800000));
  // The threshold is 90% of the 2 Mbit/s maximum.
  EXPECT_EQ(controller.success_threshold(), Bandwidth(1800000));
  // The scale equals the cube root of maximum over initial: 2000000 / 800000 = 2.5, so three steps
  // of 1.3572 lead from the initial bandwidth to the maximum.
  EXPECT_NEAR(controller.exponential_scale(), 1.3572, 0.0001);
}

TEST(ProbeControllerTest, TheRangeIsClampedToTheMaximum) {
  RecordingDelegate delegate;
  ProbeController controller(&delegate, At(1000), nullptr);
  // Minimum and initial both lie above the maximum, and the maximum wins over both.
  controller.SetProbeBandwidth(Bandwidth(3000000), Bandwidth(2000000), Bandwidth(5000000));
  EXPECT_EQ(controller.min_bandwidth(), Bandwidth(2000000));
  EXPECT_EQ(controller.max_bandwidth(), Bandwidth(2000000));
  EXPECT_EQ(controller.initial_bandwidth(), Bandwidth(2000000));
}

TEST(ProbeControllerTest, OffWithoutARangeAndAnInterProbeStartsAClusterOnTheTick) {
  RecordingDelegate delegate;
  ProbeController controller(&delegate, At(1000), nullptr);
  // Without a range the tick does nothing; the same tick at 2000 starts a cluster once a range is
  // set, so the range alone makes the difference.
  controller.OnTimer(At(2000));
  EXPECT_TRUE(delegate.starts.empty());
  controller.SetProbeBandwidth(Bandwidth(500000), Bandwidth(2000000), Bandwidth(1000000));
  controller.OnTimer(At(2000));
  ASSERT_EQ(delegate.starts, std::vector<Bandwidth>{Bandwidth(1000000)});
  EXPECT_TRUE(controller.IsProbing());
  EXPECT_TRUE(controller.IsInInterProbe());
  EXPECT_EQ(controller.GetProbePaddingPacketSize(), 125u);  // 3750 bytes over 30 packets
  // 30 packets of 125 bytes add up to the 3750 bytes of the cluster, which ends the probe with a
  // single stop.
  for (uint32_t pn = 0; pn < 30; ++pn) controller.OnPacketSent(At(2000 + pn), pn, 125, true);
  EXPECT_FALSE(controller.IsProbing());  // the cluster was sent
  EXPECT_EQ(delegate.stops, 1);
}

TEST(ProbeBandwidthEstimatorTest, ASampleNeedsNinetyPercentOfTheClusterSpreadOverAtLeastOneMillisecond) {
  ProbeClusterInfo info{Bandwidth(1000000), 1, 30, 3750};
  ProbeBandwidthEstimator estimator;
  Bandwidth sample;
  for (int i = 0; i < 27; ++i) {
    sample = estimator.OnPacketProcess(At(1000) + Time::Delta::FromMicroseconds(1000 * i),
                                       Time::Delta::FromMicroseconds(1000 * i), 125, info, true);
    // 26 packets carry 3250 bytes, short of 90% of 3750, which is 3375; the 27th reaches exactly
    // that and gives the first sample.
    if (i < 26) {
      EXPECT_TRUE(sample.IsZero()) << i;
    }
  }
  // 27 x 125 bytes over 26 ms both ways.
  EXPECT_EQ(sample, Bandwidth(int64_t{27} * 125 * 8 * 1000000 / 26000));
  ProbeBandwidthEstimator tight;
  ProbeClusterInfo other{Bandwidth(1000000), 2, 30, 3750};
  for (int i = 0; i < 30; ++i) {
    // All 30 packets arrive, sent over 29 ms but received over only 290 microseconds, so the byte
    // count is met and the spread alone withholds the sample.
    sample = tight.OnPacketProcess(At(1000) + Time::Delta::FromMicroseconds(1000 * i), Time::Delta::FromMicroseconds(10 * i),
                                   125, other, true);
  }
  EXPECT_TRUE(sample.IsZero());  // received within less than 1 ms
}

}  // namespace
}  // namespace kelto::kut
