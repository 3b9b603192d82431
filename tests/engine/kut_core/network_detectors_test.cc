/*
 * Feeds hand-made times, RTTs and loss figures to three network detectors and checks the state or
 * verdict each one reports. Time is passed in as an argument, so a stall or an expiry is just a
 * larger number and no test waits. The detectors remember earlier calls, so the order of calls
 * within a test is part of what it checks. Each test builds its own detectors to start from a
 * clean history.
 */
#include "engine/kut/network/network_detectors.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/kut/network/loss_differentiation_algorithm.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }
Time::Delta Ms(int64_t ms) { return Time::Delta::FromMilliseconds(ms); }

TEST(AbnormalNetworkDetectorTest, AnAckAfterAStallWithAnRttJumpAnnouncesABurst) {
  // Both runs have the same 200 ms silence against a 20 ms ack interval, so only the RTT rise
  // separates them: 70 ms is enough, 60 ms is not.
  for (int64_t rise : {70, 60}) {
    AbnormalNetworkDetector detector;
    detector.set_smoothed_ack_interval(Ms(20));
    detector.OnAckFrame(At(1000), 5000, 10000, Ms(0));
    detector.OnAckFrame(At(1200), 5000, 10000, Ms(rise));
    EXPECT_EQ(detector.state(), rise == 70 ? 1 : 0) << rise;
  }
}

TEST(AbnormalNetworkDetectorTest, ABurstBeforeAnyCountedWindowTurnsAbnormalOnTheSeventhAckAfterIt) {
  // The burst comes before the first window closes in state 0, so no smoothed ack count exists yet.
  AbnormalNetworkDetector detector;
  detector.set_smoothed_ack_interval(Ms(20));
  detector.OnAckFrame(At(1000), 5000, 10000, Ms(0));
  detector.OnAckFrame(At(1200), 5000, 10000, Ms(70));
  ASSERT_EQ(detector.state(), 1);
  std::vector<int> states;
  // The state is recorded after every ack, which pins the change to the ack at 1207 and shows that
  // it still holds at 1208.
  for (int64_t t = 1201; t <= 1208; ++t) {
    detector.OnAckFrame(At(t), 5000, 10000, Ms(0));
    states.push_back(detector.state());
  }
  EXPECT_EQ(states, (std::vector<int>{1, 1, 1, 1, 1, 1, 2, 2}));
}

TEST(AbnormalNetworkDetectorTest, TheAckStuckDeadlineFollowsTheSmoothedInterval) {
  AbnormalNetworkDetector detector;
  detector.set_switches(AbnormalNetworkDetector::kAckStuckDeadline);
  detector.set_smoothed_ack_interval(Ms(10));
  EXPECT_EQ(detector.GetAckStuckTimeout(At(1000), At(900), 100), At(1090));
  EXPECT_EQ(detector.GetAckStuckTimeout(At(1000), At(1100), 100), At(1160));
  // With the other arguments unchanged, tripling the interval moves the deadline from 1090 to
  // 1180.
  detector.set_smoothed_ack_interval(Ms(30));
  EXPECT_EQ(detector.GetAckStuckTimeout(At(1000), At(900), 100), At(1180));
  EXPECT_EQ(detector.GetAckStuckTimeout(At(1000), At(900), 0), Time());
  // This replaces the earlier switch rather than adding to it, so the deadline is gone although
  // the arguments gave 1180 before.
  detector.set_switches(AbnormalNetworkDetector::kReportAbnormalLink);
  EXPECT_EQ(detector.GetAckStuckTimeout(At(1000), At(900), 100), Time());
}

TEST(BandwidthLimitDetectorTest, NeverLimitedInSlowStart) {
  BandwidthLimitDetector detector;
  ConnectionStats stats;
  stats.smoothed_queueing_time = Ms(100);
  stats.loss_differentiation_level = 50;
  RttStats rtt;
  // A single sample leaves the smoothed RTT equal to the minimum, so there is no inflation.
  rtt.UpdateRtt(Ms(200), Ms(0), At(1));
  detector.Update(At(1000), Bandwidth(1000000), true, stats, rtt);
  EXPECT_EQ(detector.state(), 0u);
  detector.Update(At(1000), Bandwidth(1000000), false, stats, rtt);
  EXPECT_EQ(detector.state(), 0u);  // no RTT inflation and no ceiling
  detector.set_rate_ceiling(Bandwidth(2000000));
  detector.Update(At(1000), Bandwidth(1000000), false, stats, rtt);
  EXPECT_EQ(detector.state(), 1u);
  detector.Update(At(2001), Bandwidth(1000000), true, stats, rtt);
  EXPECT_EQ(detector.state(), 2u);  // limited more than 1 s ago
}

TEST(LossDifferentiationTest, LowLossIsNeverACongestionGuessButAHighSmoothedLossIsCongestion) {
  LossDifferentiationAlgorithm ld;
  LossDifferentiationAlgorithm::NetStats s;
  s.loss = 0.03f;
  s.burst_loss = 0.03f;
  s.rtt_ms = 300;
  s.jitter_ms = 500;
  s.frequent_burst_count = 1;
  s.packets = 1000;
  s.bitrate_kbps = 1000;
  ld.Update(s);
  s.rtt_ms = 100;  // minimum RTT 100 ms from here on
  ld.Update(s);
  // Four times the minimum RTT, yet 3% loss keeps the verdict negative.
  s.rtt_ms = 400;
  ld.Update(s);
  EXPECT_FALSE(ld.IsLikelyCongestLoss());
  // A fresh instance sees 400 ms from its first sample on, so here the RTT never rises and the
  // loss has to decide.
  LossDifferentiationAlgorithm high;
  s.loss = 0.9f;
  for (int i = 0; i < 8; ++i) high.Update(s);  // the smoothed loss climbs past 0.8
  EXPECT_TRUE(high.IsLikelyCongestLoss());
  EXPECT_EQ(high.CurrentLossType(), kCongestionLoss);
}

}  // namespace
}  // namespace kelto::kut
