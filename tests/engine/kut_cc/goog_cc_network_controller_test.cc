/*
 * Checks the loss-based bandwidth estimator alone, then the network controller that publishes
 * pacing, target rate and congestion window. The estimator tests set the bitrates first and then
 * feed one loss report per second, so each expected rate follows from the rate read just before
 * the last report. The controller tests build a configuration, deliver one process interval or one
 * feedback report, and read the returned update. Its fields are optional, so they are asserted
 * before being dereferenced.
 */
#include "engine/kut/core/send_side_bwe/goog_cc_network_controller.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

Timestamp Sec(int64_t s) { return Timestamp::Millis(s * 1000); }

TEST(SendSideBandwidthEstimationTest, TheMinimumIsAtLeast10000) {
  SendSideBandwidthEstimation loss_based;
  // Arguments are start, minimum, maximum and time. Both the start of 7000 and the minimum of 5000
  // are raised to 10000.
  loss_based.SetBitrates(DataRate(7000), DataRate(5000), DataRate::PlusInfinity(), Sec(1));
  EXPECT_EQ(loss_based.GetMinBitrate(), 10000);
  EXPECT_EQ(loss_based.current_bitrate(), 10000);
}

TEST(SendSideBandwidthEstimationTest, AJumpOverTheAverageLossCutsOncePerReport) {
  SendSideBandwidthEstimation loss_based;
  loss_based.SetBitrates(DataRate(1000000), DataRate(10000), DataRate::PlusInfinity(), Sec(0));
  for (int64_t s = 1; s <= 10; ++s) loss_based.UpdatePacketsLost(5, 256, Sec(s));
  EXPECT_EQ(loss_based.loss_history_size(), 10u);
  int64_t before = loss_based.current_bitrate();
  // The loss jumps from 5 to 51 of 256, about 2 % to 20 %, and the history shrinks from ten
  // entries to four.
  loss_based.UpdatePacketsLost(51, 256, Sec(11));
  EXPECT_EQ(loss_based.loss_history_size(), 4u);
  // The average still covers all eleven reports, (10 x 5 + 51) / 11, although fewer entries remain
  // in the history afterwards.
  EXPECT_NEAR(loss_based.average_loss(), 101.0 / 11 / 256, 1e-6);
  // The cut is half the loss fraction: 1 - 0.5 x 51/256 = 461/512, with the result truncated to
  // whole bits.
  EXPECT_EQ(loss_based.current_bitrate(), static_cast<int64_t>(before * 461.0 / 512));
  int64_t cut = loss_based.current_bitrate();
  loss_based.UpdateEstimate(Sec(11) + TimeDelta::Millis(500));
  EXPECT_EQ(loss_based.current_bitrate(), cut);  // one decrease per report
}

TEST(SendSideBandwidthEstimationTest, SteadyLossEqualToItsAverageStillIncreases) {
  SendSideBandwidthEstimation loss_based;
  loss_based.SetBitrates(DataRate(1000000), DataRate(10000), DataRate::PlusInfinity(), Sec(0));
  for (int64_t s = 1; s <= 5; ++s) loss_based.UpdatePacketsLost(26, 260, Sec(s));  // 10 %
  int64_t before = loss_based.current_bitrate();
  loss_based.UpdatePacketsLost(26, 260, Sec(6));
  // The step is 8 %, rounded, plus 1000 bit/s; 1000000 would become 1081000. A loss of 10 % does
  // not block it, since it matches the running average.
  EXPECT_EQ(loss_based.current_bitrate(), static_cast<int64_t>(before * 1.08 + 0.5) + 1000);
  // Fewer than 20 expected packets wait for more.
  loss_based.UpdatePacketsLost(10, 19, Sec(7));
  EXPECT_EQ(loss_based.current_bitrate(), static_cast<int64_t>(before * 1.08 + 0.5) + 1000);
}

// An empty start leaves the controller to derive its own start rate from the maximum.
NetworkControllerConfig Config(std::optional<DataRate> start, DataRate max) {
  NetworkControllerConfig config;
  config.constraints.at_time = Sec(0);
  config.constraints.min_data_rate = DataRate(10000);
  config.constraints.max_data_rate = max;
  config.constraints.starting_rate = start;
  return config;
}

TEST(GoogCcNetworkControllerTest, StartRateComesFromTheMaximumWithoutAConfiguredStart) {
  GoogCcNetworkController derived(Config(std::nullopt, DataRate(25000000)), true);
  derived.OnProcessInterval({Sec(1)});
  EXPECT_TRUE(derived.delay_based().rate_control().ValidEstimate());
  // 0.3 x the maximum of 25000000.
  EXPECT_EQ(derived.delay_based().rate_control().LatestEstimate(), 7500000u);

  // 300000 is not above the last published bandwidth (the configured start): the delay-based side keeps no start.
  GoogCcNetworkController configured(Config(DataRate(300000), DataRate(25000000)), true);
  NetworkControlUpdate update = configured.OnProcessInterval({Sec(1)});
  EXPECT_FALSE(configured.delay_based().rate_control().ValidEstimate());
  ASSERT_TRUE(update.pacer_config);
  // The pacer runs at 2.5 x the 300000 target.
  EXPECT_EQ(update.pacer_config->data_rate().bps(), 750000);
  ASSERT_TRUE(update.target_rate);
  EXPECT_EQ(update.target_rate->target_rate.bps(), 300000);
}

// The round trip is 1050 - 1000 = 50 ms, so the window holds 200 ms of data: 1000000 bit/s gives
// 25000 bytes. At 10000 bit/s that would be 250 bytes, and the floor of 3000 applies.
TEST(GoogCcNetworkControllerTest, TheWindowAllows150MsOverThePropagationRoundTrip) {
  struct Case {
    int64_t start_bps;
    int64_t window;
  } cases[] = {{1000000, 25000}, {10000, 3000}};
  for (const Case& c : cases) {
    GoogCcNetworkController controller(Config(DataRate(c.start_bps), DataRate(25000000)), true);
    TransportPacketsFeedback report;
    report.feedback_time = Timestamp::Millis(1050);
    PacketResult result;
    result.sent_packet = SentPacket();
    result.sent_packet->send_time = Timestamp::Millis(1000);
    result.sent_packet->size = DataSize(1200);
    // Far later than the feedback time, so it cannot be on the same clock; the expected windows
    // follow from the send and feedback times alone.
    result.receive_time = Timestamp::Millis(77025);
    report.packet_feedbacks.push_back(result);
    NetworkControlUpdate update = controller.OnTransportPacketsFeedback(report);
    ASSERT_TRUE(update.congestion_window) << c.start_bps;
    EXPECT_EQ(update.congestion_window->bytes(), c.window) << c.start_bps;
  }
}

}  // namespace
}  // namespace kelto
