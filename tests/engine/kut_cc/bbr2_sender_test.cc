#include "engine/kut/core/congestion_control/bbr2_sender.h"

#include <gtest/gtest.h>

#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }

TEST(Bbr2SenderTest, MinimumWindowFollowsTheMaximumBandwidth) {
  RttStats rtt;
  Bbr2Sender bbr2(At(1), &rtt, nullptr, 1, 43666, nullptr, nullptr);
  EXPECT_EQ(bbr2.GetCongestionWindow(), 5840u);
  EXPECT_EQ(bbr2.GetCongestionControlType(), kBBRv2);
  EXPECT_TRUE(bbr2.InSlowStart());
  bbr2.OnPacketSent(At(10), 0, 1, 1460, true);
  rtt.UpdateRtt(Time::Delta::FromSeconds(1), Time::Delta::Zero(), At(1010));
  // 1460 bytes acked after one second: 11680 bit/s.
  bbr2.OnCongestionEvent(true, 1460, At(1010), {{1, 1460}}, {});
  EXPECT_LT(bbr2.MaxBandwidth().ToBitsPerSecond(), 400000);
  EXPECT_EQ(bbr2.min_congestion_window(), 2920u);
  EXPECT_NE(bbr2.GetDebugState().find("mode: STARTUP\n"), std::string::npos);
}

}  // namespace
}  // namespace kelto::kut
