/*
 * Plays the transport's part for a KeltoCCSender: packets are sent and acked at chosen times, and
 * the rates, the round-trip sample and the map of send times are read back. The send call has to
 * come before the ack call for the same packet, because a sample is the event time minus the send
 * time kept in the map. The estimator's own state is reached through KeltoBandwidthEstimationPeer.
 */
#include "engine/kut/core/congestion_control/kelto_cc_sender.h"

#include <gtest/gtest.h>

#include "testing/engine/kelto_bandwidth_estimation_peer.h"
#include "testing/engine/kut_log_capture.h"

namespace kelto::kut {
namespace {

Time Ms(int64_t ms) { return Time::FromMilliseconds(ms); }

TEST(KeltoCCSenderTest, RatesFollowThePublishedTarget) {
  KeltoCCSender sender(Ms(0), nullptr, nullptr, 10, 43666, nullptr, nullptr);
  EXPECT_EQ(sender.BandwidthEstimate().ToBitsPerSecond(), 300000);
  // The pacing gain is 2.5: 300000 x 2.5 = 750000.
  EXPECT_EQ(sender.PacingRate().ToBitsPerSecond(), 750000);
  EXPECT_EQ(sender.PaddingRate().ToBitsPerSecond(), 0);
  EXPECT_EQ(sender.GetCongestionWindow(), UINT32_MAX);
  // No window holds the sender back, so even 1000000 bytes in flight give no wait.
  EXPECT_TRUE(sender.TimeUntilSend(Ms(1), 1000000, true).IsZero());
  // A second of acks with receive times makes the first report and the first check.
  uint32_t n = 1;
  for (int64_t t = 0; t <= 1200; t += 100, ++n) {
    sender.OnPacketSent(Ms(t), 0, n, 1200, true);
    // Each packet is received 30 ms after its send and reported 20 ms later, so the events run
    // from 50 to 1250 ms.
    sender.OnCongestionEvent(true, 0, Ms(t + 50), {{n, 1200, Ms(t + 30)}}, {});
  }
  EXPECT_EQ(sender.BandwidthEstimate().ToBitsPerSecond(), 333000);
  EXPECT_EQ(sender.PacingRate().ToBitsPerSecond(), 832000);  // 333 x 2.5 in single precision, truncated
  EXPECT_GT(sender.PaddingRate().ToBitsPerSecond(), 0);
}

TEST(KeltoCCSenderTest, InvalidLimitsTakeTheirDefaults) {
  KeltoCCSender sender(Ms(0), nullptr, nullptr, 10, 43666, nullptr, nullptr);
  testing::ScopedLogCapture log;
  sender.SetApplicationParams(Bandwidth(0), Bandwidth::Infinite());
  EXPECT_EQ(log.Count("Invalid bandwidth"), 2);
  EXPECT_EQ(sender.BandwidthEstimate().ToBitsPerSecond(), 150000);
  // A valid value passes unchanged even above the fallback, so 600 is not a cap.
  EXPECT_EQ(GetBandwidthOrDefault(Bandwidth(5000), 600).ToBitsPerSecond(), 5000);
}

TEST(KeltoCCSenderTest, OneRoundTripSamplePerEventFromTheLastMappedAck) {
  KeltoCCSender sender(Ms(0), nullptr, nullptr, 10, 43666, nullptr, nullptr);
  sender.OnPacketSent(Ms(0), 0, 1, 1200, true);
  sender.OnPacketSent(Ms(10), 0, 2, 1200, true);
  sender.OnPacketSent(Ms(20), 0, 3, 1200, true);
  sender.OnPacketSent(Ms(25), 0, 4, 1200, false);  // no send time kept
  EXPECT_EQ(sender.tracked_send_times(), 3u);
  // Seen from the end, packet 4 has no send time and is passed over, then packet 2 gives 100 - 10
  // = 90. The entries of 1 and 3 leave the map too, without a sample.
  sender.OnCongestionEvent(true, 0, Ms(100), {{1, 1200}, {3, 1200}, {2, 1200}, {4, 1200}}, {});
  EXPECT_EQ(KeltoBandwidthEstimationPeer::State(sender.estimator()).rtt, 90);  // packet 2, nearest the end
  EXPECT_EQ(sender.tracked_send_times(), 0u);

  KeltoCCSender early(Ms(0), nullptr, nullptr, 10, 43666, nullptr, nullptr);
  early.OnPacketSent(Ms(10), 0, 1, 1200, true);
  early.OnCongestionEvent(true, 0, Ms(5), {{1, 1200}}, {});
  EXPECT_EQ(KeltoBandwidthEstimationPeer::State(early.estimator()).rtt, 0);  // a negative difference counts as 0
  // The flag tells a sample of 0 from no sample.
  EXPECT_TRUE(KeltoBandwidthEstimationPeer::State(early.estimator()).rtt_updated);

  KeltoCCSender aged(Ms(0), nullptr, nullptr, 10, 43666, nullptr, nullptr);
  aged.OnPacketSent(Ms(0), 0, 1, 1200, true);
  aged.OnPacketSent(Ms(60001), 0, 2, 1200, true);  // packet 1 leaves the map
  EXPECT_EQ(aged.tracked_send_times(), 1u);
  // Packet 1 was 60001 ms old at the second send, so its ack gives no sample instead of one of
  // 60100 ms.
  aged.OnCongestionEvent(true, 0, Ms(60100), {{1, 1200}}, {});
  EXPECT_FALSE(KeltoBandwidthEstimationPeer::State(aged.estimator()).rtt_updated);
}

}  // namespace
}  // namespace kelto::kut
