/*
 * Checks the WebRTC-based congestion sender against fixed numbers: its starting rates, its answer
 * to a controller update, its padding when the application sends little, and which packets enter
 * its history. Times are passed into the calls by hand, so no clock has to be simulated.
 * PacedSender2 is driven directly, without a sender around it. Its calls have to run in time
 * order, because the budget left by one call is the starting point of the next.
 */
#include "engine/kut/core/send_side_bwe/webrtc_sender.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/kut/network/rtt_stats.h"

namespace kelto {

// Forwards to UpdateNetwork so that a test can inject a controller update without producing the
// traffic for it. It sits in kelto and not in the unnamed namespace, so that a friend declaration
// in kelto can name it.
class WebRTCSenderPeer {
 public:
  static void UpdateNetwork(WebRTCSender* sender, const NetworkControlUpdate& update) {
    sender->UpdateNetwork(update);
  }
};

namespace {

using kut::Bandwidth;
using kut::Time;

std::unique_ptr<kut::SendAlgorithmInterface> Make(kut::CongestionControlType type, const kut::RttStats* rtt) {
  return std::unique_ptr<kut::SendAlgorithmInterface>(
      kut::SendAlgorithmInterface::Create(Time(), rtt, nullptr, type, nullptr, nullptr, 10));
}

// The three types differ here in nothing but the type they report. From an estimate of 300000
// bit/s, pacing is 2.5 times as much (750000) and padding nine tenths (270000). With no window set
// yet, the congestion window reads UINT32_MAX and sending is not held back.
TEST(WebRTCSenderTest, ThreeTypesOneControllerAndItsStartingRates) {
  kut::RttStats rtt;
  for (kut::CongestionControlType type : {kut::kWebRTCGoogCC, kut::kWebRTCBBR, kut::kWebRTCPCC}) {
    auto sender = Make(type, &rtt);
    EXPECT_EQ(sender->GetCongestionControlType(), type);
    EXPECT_EQ(sender->BandwidthEstimate().ToBitsPerSecond(), 300000);
    EXPECT_EQ(sender->PacingRate().ToBitsPerSecond(), 750000);
    EXPECT_EQ(sender->PaddingRate().ToBitsPerSecond(), 270000);
    EXPECT_EQ(sender->GetCongestionWindow(), UINT32_MAX);
    EXPECT_TRUE(sender->TimeUntilSend(Time::FromMilliseconds(1), 0, false).IsZero());
    EXPECT_FALSE(sender->InSlowStart());
    EXPECT_TRUE(sender->NeedPacing());
  }
}

TEST(WebRTCSenderTest, ALowEstimateReadsAsTheMinimum) {
  WebRTCSender sender(0, Time(), nullptr, nullptr, 10, 43666, nullptr, nullptr);
  NetworkControlUpdate update;
  update.target_rate = TargetTransferRate();
  // 8000 lies below the floor of 10000 that BandwidthEstimate reports. Padding does not use the
  // floored value: 0.9 x 8000 = 7200.
  update.target_rate->network_estimate.bandwidth = DataRate(8000);
  PacerConfig pacer;
  // The pacing rate is the data window over the time window: 62500 bytes x 8 / 1 s = 500000 bit/s.
  pacer.time_window = TimeDelta::Seconds(1);
  pacer.data_window = DataSize(62500);
  pacer.pad_window = DataSize(1000);
  update.pacer_config = pacer;
  update.congestion_window = DataSize(20000);
  WebRTCSenderPeer::UpdateNetwork(&sender, update);
  EXPECT_EQ(sender.BandwidthEstimate().ToBitsPerSecond(), 10000);
  EXPECT_EQ(sender.PacingRate().ToBitsPerSecond(), 500000);
  EXPECT_EQ(sender.PaddingRate().ToBitsPerSecond(), 7200);
  EXPECT_EQ(sender.GetCongestionWindow(), 20000u);
}

TEST(WebRTCSenderTest, TheBudgetHoldsAtMostHalfASecondAndTheWindowGates) {
  PacedSender2 pacer(0);
  pacer.SetPacingRates(1000000, 0);
  EXPECT_EQ(pacer.CanSendPacket(3000, true), 0);  // 3010 ms elapsed, taken as 2000
  // Half a second at 1000000 bit/s is 62500 bytes; the 2000 ms credited would otherwise pile up
  // 250000.
  EXPECT_EQ(pacer.media_budget().bytes_remaining(), 62500u);
  // 62500 - 130000 would leave -67500, which is held at -62500, the full window in debt.
  pacer.OnPacketSent(3000, 130000);
  EXPECT_EQ(pacer.media_budget().budget_level_percent(), -100);  // debt stops at the window too
  EXPECT_EQ(pacer.CanSendPacket(3002, true), 5);                 // under 5 ms: no refill
  // The call at 3002 did not move the refill time, so 500 ms are credited here. They bring the
  // budget to exactly zero, which is not enough to send; the next 100 ms add 12500 bytes and open
  // it.
  EXPECT_EQ(pacer.CanSendPacket(3500, true), 5);                 // 62500 bytes only repay the debt
  EXPECT_EQ(pacer.CanSendPacket(3600, true), 0);
  pacer.SetCongestionWindow(1000);
  // Outstanding data equal to the window already counts as congested, so the next call answers 5
  // although the budget is positive.
  pacer.UpdateOutstandingData(1000);
  EXPECT_TRUE(pacer.Congested());
  EXPECT_EQ(pacer.CanSendPacket(3700, true), 5);
  EXPECT_EQ(pacer.FirstSentPacketTimeMs(), 3000);
}

TEST(WebRTCSenderTest, PaddingFollowsTheSourceOnlyWhenLimitedUnderAMaximum) {
  float source = 300000;
  // Repeats the sender's smoothing: ten samples of 0 with weight 0.1 take 300000 down to about
  // 104603, and nine tenths of that is about 94142.
  for (int i = 0; i < 10; ++i) source = 0.1f * 0 + 0.9f * source;
  struct Case {
    bool set_maximum;
    int64_t padding;
  } cases[] = {{true, static_cast<int64_t>(0.9f * std::trunc(source))}, {false, 270000}};
  for (const Case& c : cases) {
    WebRTCSender sender(0, Time(), nullptr, nullptr, 10, 43666, nullptr, nullptr);
    // Without a maximum, padding stays tied to the estimate, 0.9 x 300000 = 270000, although the
    // source is found limited in both cases.
    if (c.set_maximum) sender.SetApplicationParams(Bandwidth(0), Bandwidth(1000000));
    for (int i = 0; i < 10; ++i) sender.SetActualSourceBitrate(Bandwidth(0));
    sender.OnCongestionEvent(false, 0, Time::FromMilliseconds(10000), {}, {});
    EXPECT_FALSE(sender.application_limited());  // first checked 10001 ms after construction
    sender.OnCongestionEvent(false, 0, Time::FromMilliseconds(10001), {}, {});
    EXPECT_TRUE(sender.application_limited());
    EXPECT_EQ(sender.PaddingRate().ToBitsPerSecond(), c.padding) << c.set_maximum;
    EXPECT_EQ(sender.BandwidthEstimate().ToBitsPerSecond(), 300000);  // no report from an empty event
  }
}

// Acking packet 1, which never entered the history, must neither fail nor take its 1200 bytes off
// the outstanding count.
TEST(WebRTCSenderTest, PacketsWithoutRetransmittableDataStayOutOfTheHistory) {
  WebRTCSender sender(0, Time(), nullptr, nullptr, 10, 43666, nullptr, nullptr);
  sender.OnPacketSent(Time::FromMilliseconds(20), 0, 1, 1200, false);
  EXPECT_EQ(sender.history().size(), 0u);
  sender.OnPacketSent(Time::FromMilliseconds(21), 0, 2, 1200, true);
  EXPECT_EQ(sender.history().GetOutstandingBytes(0, 0), 1200u);
  // The ack of packet 1 finds nothing; packet 2 leaves flight.
  sender.OnCongestionEvent(true, 1200, Time::FromMilliseconds(80),
                           {{1, 1200, Time::FromMilliseconds(50)}, {2, 1200, Time::FromMilliseconds(51)}}, {});
  EXPECT_EQ(sender.history().size(), 0u);
  EXPECT_EQ(sender.history().GetOutstandingBytes(0, 0), 0u);
}

}  // namespace
}  // namespace kelto
