#include "engine/kut/core/congestion_control/bbr_sender.h"

#include <gtest/gtest.h>

#include "engine/kut/network/connection_stats.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }

BbrSender Make(const RttStats* rtt, ConnectionStats* stats = nullptr) {
  return BbrSender(At(1), rtt, nullptr, 20, 43666, nullptr, stats);
}

TEST(BbrSenderTest, InitialWindowPacingAndBandwidthSeed) {
  RttStats rtt;
  BbrSender bbr = Make(&rtt);
  EXPECT_EQ(bbr.GetCongestionWindow(), 29200u);
  EXPECT_EQ(bbr.PacingRate().ToBitsPerSecond(), 6402392);
  EXPECT_TRUE(bbr.InSlowStart());
  EXPECT_EQ(bbr.GetCongestionControlType(), kBBRv1);
  bbr.SetInitialBandwidthEstimation(Bandwidth(4000000));
  EXPECT_EQ(bbr.GetCongestionWindow(), 49640u);
  EXPECT_EQ(bbr.BandwidthEstimate().ToBitsPerSecond(), 3800000);
}

TEST(BbrSenderTest, ApplicationMaxRateCapsTheStartAndProbeRttUsesTheMinimumWindow) {
  RttStats rtt;
  BbrSender bbr = Make(&rtt);
  bbr.SetApplicationParams(Bandwidth(), Bandwidth(1000000));
  EXPECT_EQ(bbr.GetCongestionWindow(), 25000u);
  EXPECT_EQ(bbr.ProbeRttCongestionWindow(), bbr.min_congestion_window());
}

TEST(BbrSenderTest, MinimumWindowFollowsTheBandwidth) {
  struct Case {
    int64_t bandwidth;
    uint32_t min_window;
  } cases[] = {{300000, 2920}, {900000, 5840}};
  for (const Case& c : cases) {
    RttStats rtt;
    BbrSender bbr = Make(&rtt);
    bbr.SetInitialBandwidthEstimation(Bandwidth(c.bandwidth));
    bbr.OnPacketSent(At(10), 0, 1, 1460, true);
    rtt.UpdateRtt(Time::Delta::FromSeconds(1), Time::Delta::Zero(), At(1010));
    bbr.OnCongestionEvent(true, 1460, At(1010), {{1, 1460, Time::FromMicroseconds(1234567)}}, {});
    EXPECT_EQ(bbr.min_congestion_window(), c.min_window) << c.bandwidth;
  }
}

TEST(BbrSenderTest, RandomLossesNeverStartRecovery) {
  for (uint8_t loss_type : {1, 2}) {
    RttStats rtt;
    ConnectionStats stats;
    stats.current_loss_type = loss_type;
    BbrSender bbr = Make(&rtt, &stats);
    for (uint32_t n = 1; n <= 4; ++n) bbr.OnPacketSent(At(10), (n - 1) * 1460, n, 1460, true);
    rtt.UpdateRtt(Time::Delta::FromMilliseconds(40), Time::Delta::Zero(), At(50));
    bbr.OnCongestionEvent(true, 5840, At(50), {{2, 1460, At(30)}, {4, 1460, At(31)}}, {{1, 1460}, {3, 1460}});
    EXPECT_EQ(bbr.InRecovery(), loss_type == 1) << int{loss_type};
  }
}

TEST(BbrSenderTest, PrivateFlagSwitchesLossRecoveryOff) {
  RttStats rtt;
  BbrSender bbr = Make(&rtt);
  SendAlgorithmInterface::PrivateConfig config;
  config.private_flags.emplace(128);
  bbr.SetPrivateConfig(config);
  for (uint32_t n = 1; n <= 2; ++n) bbr.OnPacketSent(At(10), (n - 1) * 1460, n, 1460, true);
  bbr.OnCongestionEvent(false, 2920, At(50), {{2, 1460}}, {{1, 1460}});
  EXPECT_FALSE(bbr.InRecovery());
  EXPECT_NE(bbr.GetDebugState().find("Mode: STARTUP\n"), std::string::npos);
}

}  // namespace
}  // namespace kelto::kut
