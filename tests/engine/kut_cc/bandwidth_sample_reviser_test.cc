/*
 * Checks how bandwidth samples are limited on their way to the BBR maximum filter.
 * BandwidthIncreaseLimiter caps a sample against a reference and remembers when that reference
 * began. BandwidthSampleReviser applies a floor, keeps its own maximum, and feeds or resets a
 * filter that the caller owns. Both carry state between calls, so the order and times of the calls
 * matter.
 */
#include "engine/kut/core/congestion_control/bandwidth_sample_reviser.h"

#include <gtest/gtest.h>

#include "engine/kut/core/congestion_control/bbr_sender.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

Time At(int64_t us) { return Time::FromMicroseconds(us); }

TEST(BandwidthIncreaseLimiterTest, CapsGrowthOverTimeAndRestartsWhenTheReferenceFalls) {
  BandwidthIncreaseLimiter limiter;
  auto limit = [&](int64_t now_us, int64_t reference) {
    return limiter
        .IncreaseLimit(At(now_us), Bandwidth(3000000), Bandwidth(reference), true, true, Time::Delta::Zero(),
                       Time::Delta::Zero(), false, false, 0, 0)
        .ToBitsPerSecond();
  };
  // The cap is a multiple of the reference that loosens with its age: 1.15 during the first
  // second, 1.5 just before 1.5 s, 2 at 2 s and none after that. Passing the same reference keeps
  // the clock running.
  EXPECT_EQ(limit(1000000, 1000000), 1150000);
  EXPECT_EQ(limit(1000000 + 999999, 1000000), 1150000);
  EXPECT_EQ(limit(1000000 + 1499999, 1000000), 1500000);
  EXPECT_EQ(limit(1000000 + 2000000, 1000000), 2000000);
  EXPECT_EQ(limit(1000000 + 2000001, 1000000), 3000000);
  EXPECT_EQ(limit(4000000, 900000), 1034999);  // the reference fell: a new clock and base (1.15 truncated)
  // Without the bandwidth limit nothing is capped.
  EXPECT_EQ(limiter
                .IncreaseLimit(At(4000001), Bandwidth(3000000), Bandwidth(900000), true, false, Time::Delta::Zero(),
                               Time::Delta::Zero(), false, false, 0, 0)
                .ToBitsPerSecond(),
            3000000);
}

TEST(BandwidthSampleReviserTest, FloorAndResetOfTheBbrFilter) {
  RttStats rtt;
  // Declared before the reviser, which is given its address, so that it is destroyed after it.
  BandwidthSampleReviser::MaxBandwidthFilter bbr(10, Bandwidth(), 0);
  BandwidthSampleReviser reviser(nullptr, &rtt, &bbr);
  EXPECT_EQ(reviser.OnBandwidthSample(0, false, Bandwidth(30000), Bandwidth(), Bandwidth(), 1, At(1), At(1)),
            Bandwidth(50000));
  EXPECT_EQ(bbr.GetBest(), Bandwidth(50000));
  reviser.OnBandwidthSample(0, false, Bandwidth(2000000), Bandwidth(), Bandwidth(), 2, At(2), At(1));
  // Lowers the filter but not the reviser's own maximum, which stays at 2000000; the last check
  // depends on that gap.
  bbr.Reset(Bandwidth(1000000), 3);
  // A lower sample stays out of the BBR filter.
  EXPECT_EQ(reviser.OnBandwidthSample(0, false, Bandwidth(900000), Bandwidth(), Bandwidth(), 3, At(3), At(1)),
            Bandwidth(900000));
  EXPECT_EQ(bbr.GetBest(), Bandwidth(1000000));
  // A fed sample finds the reviser's own maximum more than 100000 bit/s higher and resets the filter to it.
  reviser.OnBandwidthSample(0, false, Bandwidth(1050000), Bandwidth(), Bandwidth(), 3, At(4), At(1));
  EXPECT_EQ(bbr.GetBest(), Bandwidth(2000000));
}

TEST(BandwidthSampleReviserTest, PrivateFlag64RemovesTheReviserAndClearingItBringsItBack) {
  RttStats rtt;
  BbrSender bbr(At(1), &rtt, nullptr, 10, 43666, nullptr, nullptr);
  EXPECT_NE(bbr.reviser(), nullptr);
  SendAlgorithmInterface::PrivateConfig config;
  config.private_flags.emplace(64);
  bbr.SetPrivateConfig(config);
  EXPECT_EQ(bbr.reviser(), nullptr);
  config.private_flags.emplace(0);
  // The same live sender is reconfigured, so the reviser has to be rebuilt without a new
  // BbrSender.
  bbr.SetPrivateConfig(config);
  EXPECT_NE(bbr.reviser(), nullptr);
}

}  // namespace
}  // namespace kelto::kut
