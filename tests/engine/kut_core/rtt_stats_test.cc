/*
 * Checks how round-trip samples turn into the latest, smoothed, minimum and deviation values, and
 * how the recent minimum ages out. Each test feeds samples, ack delays and update times into a
 * fresh object and reads its getters. The order of samples matters, since the first one seeds the
 * averages and later ones are blended in.
 */
#include "engine/kut/network/rtt_stats.h"

#include <gtest/gtest.h>

namespace kelto::kut {
namespace {

Time::Delta Ms(int64_t ms) { return Time::Delta::FromMilliseconds(ms); }
Time::Delta Us(int64_t us) { return Time::Delta::FromMicroseconds(us); }
Time At(int64_t ms) { return Time::FromMilliseconds(ms); }

TEST(RttStatsTest, InvalidSamplesChangeNothing) {
  RttStats rtt;
  for (Time::Delta bad : {Us(0), Us(-1), Time::Delta::Infinite()}) rtt.UpdateRtt(bad, Us(0), At(5));
  EXPECT_EQ(rtt.latest_rtt(), Us(0));
  EXPECT_EQ(rtt.smoothed_rtt(), Us(0));
  EXPECT_EQ(rtt.min_rtt(), Us(0));
  EXPECT_EQ(rtt.mean_deviation(), Us(0));
  EXPECT_EQ(rtt.last_update_time(), Time());
  // With no valid sample taken, the default initial value of 100 ms stands in for the smoothed
  // one.
  EXPECT_EQ(rtt.SmoothedOrInitialRtt(), Ms(100));
}

TEST(RttStatsTest, FirstSampleIsCorrectedByTheAckDelayButMinRttIsNot) {
  RttStats rtt;
  rtt.UpdateRtt(Ms(35), Ms(5), At(1));
  EXPECT_EQ(rtt.latest_rtt(), Ms(30));
  EXPECT_EQ(rtt.smoothed_rtt(), Ms(30));
  EXPECT_EQ(rtt.mean_deviation(), Ms(15));
  // The minimum keeps the raw 35 ms, while the other values work with 35 - 5 = 30 ms.
  EXPECT_EQ(rtt.min_rtt(), Ms(35));
  EXPECT_EQ(rtt.last_update_time(), At(1));
}

TEST(RttStatsTest, FirstDeviationIsHalfTheSampleInWholeMilliseconds) {
  RttStats rtt;
  rtt.UpdateRtt(Us(3500), Us(0), At(1));
  // Half of 3.5 ms is 1.75 ms, cut down to 1 ms rather than rounded up.
  EXPECT_EQ(rtt.mean_deviation(), Ms(1));
}

TEST(RttStatsTest, ASampleEqualToTheAckDelayIsUsedUncorrected) {
  RttStats rtt;
  rtt.UpdateRtt(Ms(5), Ms(5), At(1));
  // Subtracting the delay would leave zero, which is not a valid sample, so the full 5 ms stays.
  EXPECT_EQ(rtt.latest_rtt(), Ms(5));
}

TEST(RttStatsTest, LaterSamplesAreSmoothed) {
  RttStats rtt;
  rtt.UpdateRtt(Ms(30), Us(0), At(1));
  rtt.UpdateRtt(Ms(50), Us(0), At(2));
  // The new sample weighs one eighth: 30 * 7/8 + 50 / 8 = 32.5 ms.
  EXPECT_EQ(rtt.smoothed_rtt(), Us(32500));
  // The first deviation was 15 ms and the new sample is 20 ms off the old smoothed value, so 15 *
  // 3/4 + 20 / 4 = 16.25 ms.
  EXPECT_EQ(rtt.mean_deviation(), Us(16250));
  EXPECT_EQ(rtt.latest_rtt(), Ms(50));
  EXPECT_EQ(rtt.min_rtt(), Ms(30));
}

TEST(RttStatsTest, TheBestRecentSampleExpiresAfterItsWindow) {
  RttStats rtt;
  rtt.set_recent_min_rtt_window(Time::Delta::FromSeconds(10));
  EXPECT_EQ(rtt.half_window(), Time::Delta::FromSeconds(5));
  EXPECT_EQ(rtt.quarter_window(), Us(2500000));
  rtt.UpdateRtt(Ms(20), Us(0), At(1000));
  rtt.UpdateRtt(Ms(40), Us(0), At(9000));  // the half sample is older than 5 s: the quarter moves up
  EXPECT_EQ(rtt.recent_min_rtt(), Ms(20));
  EXPECT_EQ(rtt.half_window_rtt().time, At(1000));
  EXPECT_EQ(rtt.quarter_window_rtt().rtt, Ms(40));
  rtt.UpdateRtt(Ms(60), Us(0), At(11001));  // the best sample is older than 10 s, though 60 ms is larger
  // On expiry each sample moves up one place. The half sample that becomes the best dates from the
  // same first update, so the time is still 1000; the 40 ms sample becomes the half and the new 60
  // ms the quarter.
  EXPECT_EQ(rtt.recent_min_rtt_sample().time, At(1000));
  EXPECT_EQ(rtt.half_window_rtt().rtt, Ms(40));
  EXPECT_EQ(rtt.quarter_window_rtt().rtt, Ms(60));
  EXPECT_EQ(rtt.quarter_window_rtt().time, At(11001));
  EXPECT_EQ(rtt.min_rtt(), Ms(20));
}

TEST(RttStatsTest, InitialRttRefusesNonPositiveValues) {
  RttStats rtt;
  rtt.set_initial_rtt(Us(0));
  // Zero and negative values are ignored, leaving the default in force until a positive one
  // arrives.
  rtt.set_initial_rtt(Us(-5));
  EXPECT_EQ(rtt.initial_rtt(), Ms(100));
  rtt.set_initial_rtt(Ms(40));
  EXPECT_EQ(rtt.SmoothedOrInitialRtt(), Ms(40));
}

}  // namespace
}  // namespace kelto::kut
