#include "engine/kut/core/congestion_control/kelto_bandwidth_estimation.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/engine/kelto_bandwidth_estimation_peer.h"

namespace kelto::kut {
namespace {

int64_t Published(const KeltoBandwidthEstimation& estimator) {
  int64_t target = -1;
  estimator.GetNetworkParameters(&target);
  return target;
}

// An estimator past its start-up with an established estimate and a local minimal round trip of min1 ms.
KeltoBandwidthEstimation Established(int32_t min_kbps, uint32_t bwe, uint32_t bwsent, int32_t rtt, int32_t artt,
                                     int32_t delay_rise, int32_t min1) {
  KeltoBandwidthEstimation estimator(3, min_kbps, 600, 300, 0);
  auto& s = KeltoBandwidthEstimationPeer::State(&estimator);
  s.startup_phase = -2;
  s.has_bwe = true;
  s.bwe = bwe;
  s.smoothed_bwe = bwe;
  s.bwsent = s.last_bwsent = bwsent;
  s.rtt = rtt;
  s.artt = s.smoothed_artt = artt;
  s.acc = delay_rise;
  s.min1 = min1;
  s.var = 10;
  s.rtt_updated = true;
  s.last_check_ms = 1000;
  return estimator;
}

TEST(KeltoBandwidthEstimationTest, TheFirstCheckPublishesTheStartOverNinety) {
  KeltoBandwidthEstimation estimator(3, 10, 600, 300, 0);
  int64_t target = 0;
  EXPECT_TRUE(estimator.GetNetworkParameters(&target));
  EXPECT_EQ(target, 300);  // the start rate until a check
  EXPECT_FALSE(estimator.TimeToUpdateUserBwEst(100));
  PacketActStat::StatReport report;
  report.bandwidth = 250;
  estimator.SetPacketStat(report);
  ASSERT_TRUE(estimator.TimeToUpdateUserBwEst(1000));
  estimator.CheckUserBandwidth(1000);
  EXPECT_EQ(Published(estimator), 333);
  EXPECT_FALSE(estimator.TimeToUpdateUserBwEst(1001));
}

TEST(KeltoBandwidthEstimationTest, ARoundTripSpikeForcesACheck) {
  struct Case {
    int32_t ring;
    int32_t spike;
    bool forced;
  } cases[] = {{100, 700, true}, {100, 550, false}, {150, 700, false}};
  for (const Case& c : cases) {
    KeltoBandwidthEstimation estimator(3, 10, 600, 300, 0);
    for (int i = 0; i < 16; ++i) estimator.SetCurrentRtt(c.ring, i);
    EXPECT_FALSE(estimator.TimeToUpdateUserBwEst(20));
    estimator.SetCurrentRtt(c.spike, 20);
    EXPECT_EQ(estimator.TimeToUpdateUserBwEst(20), c.forced) << c.ring << " " << c.spike;
  }
}

TEST(KeltoBandwidthEstimationTest, DelayRulesGrowCutAndFloorTheEstimate) {
  // Near the minimum with a small delay rise: 320 + 320/64 + 15.
  KeltoBandwidthEstimation grow = Established(10, 320, 300, 150, 110, 20, 100);
  grow.CheckUserBandwidth(2000);
  EXPECT_EQ(Published(grow), 340);

  // An average round trip far above the minimum with the delay risen by 220: down to the throughput, and a hold.
  KeltoBandwidthEstimation severe = Established(10, 500, 300, 450, 450, 220, 50);
  severe.CheckUserBandwidth(2000);
  EXPECT_EQ(Published(severe), 300);
  auto& s = KeltoBandwidthEstimationPeer::State(&severe);
  EXPECT_EQ(s.onhold, 2000);
  EXPECT_EQ(s.chold, 460u);  // 0.8 x 500 + 0.2 x 300
  EXPECT_TRUE(severe.MayBeBandwidthLimited());

  // A delay rise of 80 blocks the increase; the estimate never ends below 49, nor below a valid minimum.
  struct Case {
    int32_t min_kbps;
    int64_t published;
  } cases[] = {{10, 49}, {100, 100}};
  for (const Case& c : cases) {
    KeltoBandwidthEstimation low = Established(c.min_kbps, 30, 0, 150, 200, 80, 100);
    low.CheckUserBandwidth(2000);
    EXPECT_EQ(Published(low), c.published) << c.min_kbps;
  }
}

TEST(KeltoBandwidthEstimationTest, HoldsCapIncreasesAndLengthenWhenClose) {
  KeltoBandwidthEstimation estimator = Established(10, 400, 350, 450, 450, 220, 50);
  auto& s = KeltoBandwidthEstimationPeer::State(&estimator);
  s.has_bwe = false;  // the first decrease of the connection
  s.smoothed_bwe = 380;
  estimator.CheckUserBandwidth(2000);
  EXPECT_EQ(Published(estimator), 350);
  EXPECT_EQ(s.chold, 374u);
  EXPECT_EQ(s.holdcnt, 1);
  // Calm checks near the minimum grow the estimate, never above the ceiling while the hold lasts.
  std::vector<int64_t> held;
  int64_t now = 2000;
  while (s.onhold != -1 && now < 20000) {
    now += 1000;
    s.rtt = 60;
    s.artt = s.smoothed_artt = 60;
    s.acc = s.accbase;
    s.var = 1;
    s.rtt_updated = true;
    estimator.CheckUserBandwidth(now);
    if (s.onhold != -1) held.push_back(Published(estimator));
  }
  // 350 + 350/64 + 15 stays under the ceiling; the next step reaches it, which resets the local minimum and ends
  // the hold early.
  EXPECT_EQ(held, (std::vector<int64_t>{370}));
  EXPECT_EQ(now, 4000);
  EXPECT_EQ(Published(estimator), 390);

  // Decreases whose ceilings stay within 80 of the last lengthen the hold: 10, 20, 30, then 40 s at most.
  KeltoBandwidthEstimation repeated = Established(10, 400, 300, 450, 450, 220, 50);
  auto& r = KeltoBandwidthEstimationPeer::State(&repeated);
  std::vector<int64_t> lengths;
  now = 2000;
  for (int hold = 0; hold < 5; ++hold) {
    r.bwe = 400;
    r.smoothed_bwe = 400;
    r.rtt = r.artt = r.smoothed_artt = 450;
    r.acc = r.accbase + 220;
    r.rtt_updated = true;
    repeated.CheckUserBandwidth(now);
    int64_t start = now;
    while (r.onhold != -1) {
      now += 500;
      r.rtt = r.artt = r.smoothed_artt = 300;  // not calm, not a cut
      r.var = 50;
      r.rtt_updated = false;
      repeated.CheckUserBandwidth(now);
    }
    lengths.push_back(now - start);
  }
  EXPECT_EQ(lengths, (std::vector<int64_t>{10000, 20000, 30000, 40000, 40000}));
}

TEST(KeltoBandwidthEstimationTest, ConversionHelpers) {
  EXPECT_EQ(KeltoBandwidthEstimation::MaxSendBr2MaxBw(0, 500, true, 10), 560);
  EXPECT_EQ(KeltoBandwidthEstimation::MaxSendBr2MaxBw(300, 500, false, 0), 300);
  EXPECT_EQ(KeltoBandwidthEstimation::MaxBw2MaxSendBr(560, true, 10), 500);
  EXPECT_EQ(KeltoBandwidthEstimation::MaxBw2MaxSendBr(60, true, 10), 0);
  EXPECT_EQ(KeltoBandwidthEstimation::GetResetThresholdBw(700, 600), 0);
  EXPECT_EQ(KeltoBandwidthEstimation::GetResetThresholdBw(500, 600), 500);
}

}  // namespace
}  // namespace kelto::kut
