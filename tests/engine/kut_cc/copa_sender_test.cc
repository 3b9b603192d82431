#include "engine/kut/core/congestion_control/copa_sender.h"

#include <gtest/gtest.h>

#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }
Time::Delta Ms(int64_t ms) { return Time::Delta::FromMilliseconds(ms); }

class CopaSenderTest : public ::testing::Test {
 protected:
  CopaSenderTest() : copa_(&rtt_, nullptr, 20, 43666, nullptr) {}

  void Event(Time now, Time::Delta rtt, size_t acked_packets) {
    rtt_.UpdateRtt(rtt, Time::Delta::Zero(), now);
    std::vector<SendAlgorithmInterface::CongestionPacket> acked;
    for (size_t i = 0; i < acked_packets; ++i) acked.push_back({next_++, 1460});
    copa_.OnCongestionEvent(true, 0, now, acked, {});
  }

  RttStats rtt_;
  CopaSender copa_;
  uint32_t next_ = 1;
};

TEST_F(CopaSenderTest, NothingMovesBeforeTheFirstRttSample) {
  copa_.OnCongestionEvent(false, 0, At(1), {{1, 1460}}, {});
  copa_.OnCongestionEvent(false, 0, At(500), {{2, 1460}}, {});
  EXPECT_EQ(copa_.GetCongestionWindow(), 29200u);
  EXPECT_TRUE(copa_.InSlowStart());
}

TEST_F(CopaSenderTest, SlowStartDoublesOncePerRttUntilTheFirstDecrease) {
  Event(At(1000), Ms(100), 1);  // only records the time
  EXPECT_EQ(copa_.GetCongestionWindow(), 29200u);
  Event(At(1050), Ms(100), 1);  // within one smoothed RTT
  EXPECT_EQ(copa_.GetCongestionWindow(), 29200u);
  Event(At(1101), Ms(100), 1);
  EXPECT_EQ(copa_.GetCongestionWindow(), 58400u);
  // A queue of 10 ms: target 292000 B/s against 58400 bytes per 100 ms standing RTT (584000 B/s): decrease.
  Event(At(1110), Ms(110), 1);
  EXPECT_FALSE(copa_.InSlowStart());
  EXPECT_LT(copa_.GetCongestionWindow(), 58400u);
  Event(At(5000), Ms(100), 1);
  EXPECT_FALSE(copa_.InSlowStart());
}

TEST_F(CopaSenderTest, EqualRatesIncreaseByTheVelocityRule) {
  // Leave slow start with a decrease first.
  Event(At(1000), Ms(100), 1);
  // Delay 100 ms: target 29200 B/s against 292000. One packet at velocity 1 from 29200 bytes moves
  // 1460 x 1460 / (29200 x 0.5) = 146 bytes.
  Event(At(1010), Ms(200), 1);
  ASSERT_FALSE(copa_.InSlowStart());
  EXPECT_EQ(copa_.GetCongestionWindow(), 29200u - 146);
  // Minimum 100 ms, standing RTT 100 ms (the newest sample in half a smoothed RTT), latest 110 ms: delay 10 ms,
  // target 292000 B/s; the window below 29200 bytes keeps the current rate under it. 2131600 / (29054 x 0.5) = 146.7.
  Event(At(1500), Ms(100), 0);
  Event(At(1501), Ms(110), 1);
  EXPECT_EQ(copa_.GetCongestionWindow(), 29200u);
}

TEST_F(CopaSenderTest, DecreaseNeverGoesBelowTheMinimum) {
  Event(At(1000), Ms(20), 1);
  for (int i = 0; i < 200; ++i) Event(At(1001 + i), Ms(500), 20);
  EXPECT_EQ(copa_.GetCongestionWindow(), 5840u);
}

TEST_F(CopaSenderTest, LossesOnlyMoveTheRecoveryMarker) {
  for (uint32_t n = 1; n <= 10; ++n) copa_.OnPacketSent(At(1), 0, n, 1460, true);
  Event(At(1000), Ms(100), 1);
  copa_.OnCongestionEvent(false, 0, At(1001), {}, {{3, 1460}});
  EXPECT_EQ(copa_.GetCongestionWindow(), 29200u);
  EXPECT_TRUE(copa_.InRecovery());
  // Slow start paces at twice the window rate.
  EXPECT_EQ(copa_.PacingRate().ToBitsPerSecond(), 2 * 29200 * 8 * 10);
}

}  // namespace
}  // namespace kelto::kut
