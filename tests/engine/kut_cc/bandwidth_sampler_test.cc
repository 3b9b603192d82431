#include "engine/kut/core/congestion_control/bandwidth_sampler.h"

#include <gtest/gtest.h>

#include "testing/engine/kut_log_capture.h"

namespace kelto::kut {
namespace {

Time AtUs(int64_t us) { return Time::FromMicroseconds(us); }
Time AtMs(int64_t ms) { return Time::FromMilliseconds(ms); }

TEST(WindowedFilterTest, MaxFilterKeepsThreeEstimatesAndAgesThemOut) {
  WindowedFilter<int, MaxFilter<int>, uint64_t, uint64_t> filter(10, 0, 0);
  filter.Update(100, 1);
  filter.Update(80, 2);  // inside the first quarter of the window: dropped
  EXPECT_EQ(filter.GetSecondBest(), 100);
  filter.Update(90, 4);
  filter.Update(75, 10);
  EXPECT_EQ(filter.GetBest(), 100);
  EXPECT_EQ(filter.GetSecondBest(), 90);
  EXPECT_EQ(filter.GetThirdBest(), 75);
  filter.Update(60, 12);
  EXPECT_EQ(filter.GetBest(), 90);
  EXPECT_EQ(filter.GetSecondBest(), 75);
  EXPECT_EQ(filter.GetThirdBest(), 60);
}

TEST(BandwidthSamplerTest, SamplesNeedASnapshotAndTwoAcksInOneMicrosecondUseTwoMilliseconds) {
  BandwidthSampler sampler(nullptr, 10);
  sampler.OnPacketSent(AtMs(100), 1, 1000, 0, true);
  BandwidthSample first = sampler.OnPacketAcknowledged(AtMs(200), AtUs(-1), 1);
  EXPECT_TRUE(first.state_at_send.is_valid);
  EXPECT_EQ(first.rtt, Time::Delta::FromMilliseconds(100));
  // Sent into the empty pipe: infinite send rate, ack rate 1000 bytes over 100 ms.
  EXPECT_EQ(first.bandwidth.ToBitsPerSecond(), 80000);
  sampler.OnPacketSent(AtMs(200), 2, 1000, 0, true);
  // Acked in the microsecond of its snapshot: 1000 bytes over 2 ms.
  EXPECT_EQ(sampler.OnPacketAcknowledged(AtMs(200), AtUs(-1), 2).bandwidth.ToBitsPerSecond(), 4000000);
  EXPECT_EQ(sampler.total_bytes_acked(), 2000u);
  // Unknown packets give invalid samples and states.
  EXPECT_FALSE(sampler.OnPacketAcknowledged(AtMs(210), AtUs(-1), 3).state_at_send.is_valid);
  EXPECT_FALSE(sampler.OnPacketLost(3).is_valid);
}

TEST(BandwidthSamplerTest, ReceiveTimesGiveTheReceiveRate) {
  BandwidthSampler sampler(nullptr, 10);
  // Packet n leaves at 10n ms, reaches the peer at 10n + 20 and is acked at 10n + 50.
  for (uint32_t n = 1; n <= 20; ++n) {
    if (n > 5) {
      uint32_t k = n - 5;
      BandwidthSample s = sampler.OnPacketAcknowledged(AtMs(10 * k + 50), AtMs(10 * k + 20), k);
      if (k >= 6) {
        EXPECT_EQ(s.bandwidth.ToBitsPerSecond(), 800000) << k;
        EXPECT_EQ(s.bandwidth_without_random_loss.ToBitsPerSecond(), 800000) << k;
      }
    }
    sampler.OnPacketSent(AtMs(10 * n), n, 1000, n > 5 ? 4000 : (n - 1) * 1000, true);
  }
  // A randomly lost packet (infinite receive time) is left out of the rate without random loss.
  BandwidthSample lossy = sampler.OnPacketAcknowledged(AtMs(210), Time::Infinite(), 16);
  EXPECT_TRUE(lossy.state_at_send.is_valid);
  EXPECT_TRUE(lossy.bandwidth_without_random_loss.IsZero());
}

TEST(BandwidthSamplerTest, LongTermRateNeedsMoreThan400MsInOneWindow) {
  struct Case {
    int64_t second_receive_us;
    int64_t long_term;
  } cases[] = {{1200000, int64_t{2000} * 8 * 1000000 / 400001},
               {1250000, 0}};  // 250 ms after the first: the window restarts there
  for (const Case& c : cases) {
    BandwidthSampler sampler(nullptr, 10);
    for (uint32_t n = 1; n <= 3; ++n) sampler.OnPacketSent(AtMs(n), n, 1000, (n - 1) * 1000, true);
    sampler.OnPacketAcknowledged(AtMs(50), AtUs(1000000), 1);
    EXPECT_TRUE(sampler.OnPacketAcknowledged(AtMs(51), AtUs(c.second_receive_us), 2).long_term_bandwidth.IsZero());
    BandwidthSample s = sampler.OnPacketAcknowledged(AtMs(52), AtUs(1400001), 3);
    EXPECT_EQ(s.long_term_bandwidth.ToBitsPerSecond(), c.long_term) << c.second_receive_us;
  }
}

TEST(BandwidthSamplerTest, FarAheadAndDuplicatePacketsAreLogged) {
  BandwidthSampler sampler(nullptr, 10);
  testing::ScopedLogCapture log;
  sampler.OnPacketSent(AtMs(1), 10, 1000, 0, true);
  sampler.OnPacketSent(AtMs(2), 10, 1000, 1000, true);
  EXPECT_EQ(log.Count("BandwidthSampler failed to insert the packet into the map, most likely because it's already "
                      "in it."),
            1);
  sampler.OnPacketSent(AtMs(3), 10 + 100001, 1000, 2000, true);
  EXPECT_EQ(log.Count("BandwidthSampler in-flight packet map has exceeded maximum number of tracked packets."), 1);
  EXPECT_TRUE(sampler.OnPacketAcknowledged(AtMs(4), AtUs(-1), 10 + 100001).state_at_send.is_valid);
  // Across the 24-bit wrap.
  BandwidthSampler wrap(nullptr, 10);
  wrap.OnPacketSent(AtMs(1), 0xFFFFFF, 1000, 0, true);
  wrap.OnPacketSent(AtMs(2), 0, 1000, 1000, true);
  EXPECT_TRUE(wrap.OnPacketAcknowledged(AtMs(50), AtUs(-1), 0).state_at_send.is_valid);
  EXPECT_EQ(wrap.OnPacketLost(0xFFFFFF).total_bytes_sent, 1000u);
  EXPECT_EQ(wrap.total_bytes_lost(), 1000u);
}

// A peer that never acks: one packet in flight, a million acks of the peer's packets sent after it (nothing to
// retransmit), then a probe. Only the two tracked packets take room, and both still give their samples.
TEST(BandwidthSamplerTest, PacketsWithNothingToRetransmitBetweenTrackedOnesTakeNoRoom) {
  constexpr uint32_t kAcks = 1000000;
  BandwidthSampler sampler(nullptr, 10);
  sampler.OnPacketSent(AtMs(1), 1, 1000, 0, true);
  for (uint32_t n = 2; n <= kAcks + 1; ++n) sampler.OnPacketSent(AtMs(2), n, 40, 1000, false);
  sampler.OnPacketSent(AtMs(3), kAcks + 2, 30, 1000, true);
  EXPECT_EQ(sampler.tracked_packets(), 2u);
  EXPECT_EQ(sampler.held_snapshots(), 2u);
  EXPECT_LE(sampler.snapshot_room(), 3u);
  EXPECT_EQ(sampler.total_bytes_sent(), 1030u);
  // Numbers between the two were never tracked.
  EXPECT_FALSE(sampler.OnPacketAcknowledged(AtMs(40), AtUs(-1), 2).state_at_send.is_valid);
  EXPECT_FALSE(sampler.OnPacketLost(kAcks + 1).is_valid);
  BandwidthSample probe = sampler.OnPacketAcknowledged(AtMs(43), AtUs(-1), kAcks + 2);
  EXPECT_TRUE(probe.state_at_send.is_valid);
  EXPECT_EQ(probe.state_at_send.total_bytes_sent, 1030u);
  EXPECT_EQ(probe.rtt, Time::Delta::FromMilliseconds(40));
  EXPECT_EQ(sampler.held_snapshots(), 2u);  // the oldest is still tracked
  EXPECT_EQ(sampler.OnPacketLost(1).total_bytes_sent, 1000u);
  EXPECT_EQ(sampler.tracked_packets(), 0u);
  EXPECT_EQ(sampler.held_snapshots(), 0u);
}

// Snapshots go when acked, lost or older than the least unacked packet; the room a full window took is given back
// once the window drains, as the sent records give theirs.
TEST(BandwidthSamplerTest, SnapshotsGoWhenAckedLostOrObsoleteAndADrainedWindowGivesItsRoomBack) {
  constexpr uint32_t kWindow = 10000;
  BandwidthSampler sampler(nullptr, 10);
  for (uint32_t n = 1; n <= kWindow; ++n) sampler.OnPacketSent(AtMs(n), n, 1000, (n - 1) * 1000, true);
  EXPECT_EQ(sampler.tracked_packets(), kWindow);
  EXPECT_GE(sampler.snapshot_room(), kWindow);
  // An ack and a loss in the middle leave their snapshots behind the oldest tracked one.
  EXPECT_TRUE(sampler.OnPacketAcknowledged(AtMs(kWindow + 50), AtUs(-1), 5000).state_at_send.is_valid);
  EXPECT_TRUE(sampler.OnPacketLost(5001).is_valid);
  EXPECT_EQ(sampler.tracked_packets(), kWindow - 2);
  EXPECT_EQ(sampler.held_snapshots(), kWindow);
  EXPECT_FALSE(sampler.OnPacketAcknowledged(AtMs(kWindow + 51), AtUs(-1), 5000).state_at_send.is_valid);
  // Everything before 9001 is given up.
  sampler.RemoveObsoletePackets(9001);
  EXPECT_EQ(sampler.tracked_packets(), 1000u);
  EXPECT_EQ(sampler.held_snapshots(), 1000u);
  EXPECT_FALSE(sampler.OnPacketLost(9000).is_valid);
  EXPECT_LE(sampler.snapshot_room(), 2000u);
  for (uint32_t n = 9001; n <= kWindow; ++n) {
    EXPECT_TRUE(sampler.OnPacketAcknowledged(AtMs(kWindow + 60), AtUs(-1), n).state_at_send.is_valid) << n;
  }
  EXPECT_EQ(sampler.tracked_packets(), 0u);
  EXPECT_EQ(sampler.held_snapshots(), 0u);
  EXPECT_EQ(sampler.snapshot_room(), BandwidthSampler::kKeptRoom);
  // An unset least unacked changes nothing.
  sampler.OnPacketSent(AtMs(kWindow + 70), kWindow + 1, 1000, 0, true);
  sampler.RemoveObsoletePackets(PacketNumber());
  EXPECT_EQ(sampler.tracked_packets(), 1u);
}

// An app-limited phase that starts in the millisecond the last one ended marks the packets sent since then, and only
// those, across numbers that carried nothing to retransmit.
TEST(BandwidthSamplerTest, ARestartedAppLimitedPhaseMarksThePacketsSentSinceTheLastOneEnded) {
  BandwidthSampler sampler(nullptr, 10);
  sampler.OnPacketSent(AtMs(1), 1, 1000, 0, true);
  sampler.OnAppLimited(AtMs(1));
  sampler.OnPacketSent(AtMs(2), 2, 1000, 1000, true);
  sampler.OnPacketSent(AtMs(3), 3, 1000, 2000, true);
  EXPECT_TRUE(sampler.is_app_limited());
  // Acking 2, past the phase's end at 1, ends it with 3 as the last packet sent.
  EXPECT_TRUE(sampler.OnPacketAcknowledged(AtMs(50), AtUs(-1), 2).state_at_send.is_app_limited);
  EXPECT_FALSE(sampler.is_app_limited());
  for (uint32_t n = 4; n <= 1000; ++n) sampler.OnPacketSent(AtMs(50), n, 40, 1000, false);
  sampler.OnPacketSent(AtMs(50), 1001, 1000, 1000, true);
  sampler.OnPacketSent(AtMs(50), 1002, 1000, 2000, true);
  sampler.OnAppLimited(AtMs(50));
  // 1 went out before the first phase and is left alone; 1001 and 1002 went out after it ended.
  EXPECT_FALSE(sampler.OnPacketAcknowledged(AtMs(90), AtUs(-1), 1).state_at_send.is_app_limited);
  EXPECT_TRUE(sampler.OnPacketAcknowledged(AtMs(90), AtUs(-1), 1001).state_at_send.is_app_limited);
  EXPECT_TRUE(sampler.OnPacketAcknowledged(AtMs(90), AtUs(-1), 1002).state_at_send.is_app_limited);
}

TEST(MaxAckHeightTrackerTest, ExcessOverTheEstimateFeedsTheFilter) {
  MaxAckHeightTracker tracker(10);
  EXPECT_EQ(tracker.Update(Bandwidth(800000), 1, AtMs(100), 1000), 0u);  // starts an epoch
  // 5 ms at 100000 bytes/s expect 500 bytes; 3000 acked in the epoch leaves 2500 over.
  EXPECT_EQ(tracker.Update(Bandwidth(800000), 1, AtMs(105), 2000), 2500u);
  EXPECT_EQ(tracker.Get(), 2500u);
  EXPECT_EQ(tracker.Update(Bandwidth(800000), 2, AtMs(200), 100), 0u);  // under the expectation: a new epoch
}

}  // namespace
}  // namespace kelto::kut
