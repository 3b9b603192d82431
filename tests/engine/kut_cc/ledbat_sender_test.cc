/*
 * Checks how a LedbatSender turns round-trip samples, acks, losses and timeouts into a window in
 * bytes. The sender is given a pointer to an RttStats, so a test updates those statistics first
 * and then raises the congestion event that makes the sender act on them. Packets count as 1460
 * bytes, which makes a window of 10 packets 14600 bytes.
 */
#include "engine/kut/core/congestion_control/ledbat_sender.h"

#include <gtest/gtest.h>

#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }
Time::Delta Ms(int64_t ms) { return Time::Delta::FromMilliseconds(ms); }

// A base delay of 40 ms seen long ago, then one current sample.
class LedbatSenderTest : public ::testing::Test {
 protected:
  LedbatSenderTest() : sender_(&rtt_, nullptr, 10, 43666, nullptr) {}

  void Sample(Time now, Time::Delta rtt) {
    rtt_.UpdateRtt(rtt, Time::Delta::Zero(), now);
    // The event carries no packets, so the new round trip arrives without an ack or a loss to move
    // the window.
    sender_.OnCongestionEvent(true, 0, now, {}, {});
  }

  // Declared before sender_, which is given its address, so it is built first and destroyed last.
  RttStats rtt_;
  LedbatSender sender_;
};

TEST_F(LedbatSenderTest, WindowMovesTowardsThirtyMillisecondsOfQueue) {
  struct Case {
    int64_t rtt_ms;
    uint32_t acked_bytes;
    uint32_t window_after;
  } cases[] = {
      {40, 1460, 14600 + 146},  // no queue: 1460 x 1460 / 14600 per packet
      {40, 100, 14600 + 100},   // capped by the packet's bytes
      {70, 1460, 14600},        // exactly 30 ms: unchanged
      {100, 1460, 14600 - 146},  // 60 ms: inc = -0.1
  };
  for (const Case& c : cases) {
    RttStats rtt;
    LedbatSender fresh(&rtt, nullptr, 10, 43666, nullptr);
    rtt.UpdateRtt(Ms(40), Time::Delta::Zero(), At(1000));
    // This event has no acks and leaves the window alone; it makes 40 ms the base delay. The queue
    // is the later sample minus that base, for example 100 - 40 = 60 ms.
    fresh.OnCongestionEvent(true, 0, At(1000), {}, {});
    rtt.UpdateRtt(Ms(c.rtt_ms), Time::Delta::Zero(), At(1100));
    fresh.OnCongestionEvent(true, 0, At(1100), {{1, c.acked_bytes}}, {});
    EXPECT_EQ(fresh.GetCongestionWindow(), c.window_after) << c.rtt_ms << " " << c.acked_bytes;
  }
}

TEST_F(LedbatSenderTest, OneHalvingPerWindowAndTimeouts) {
  sender_.SetInitialCongestionWindowInPackets(20);
  for (uint32_t n = 1; n <= 20; ++n) sender_.OnPacketSent(At(1), 0, n, 1460, true);
  // The cut from 29200 to 14600 covers the packets up to 20, the highest sent so far. Packet 21
  // goes out after it, so its loss can halve the window again.
  sender_.OnCongestionEvent(false, 0, At(2), {}, {{3, 1460}});
  EXPECT_EQ(sender_.GetCongestionWindow(), 14600u);
  EXPECT_EQ(sender_.GetSlowStartThreshold(), 14600u);
  // Packets of the same window, retransmittable or not, do not cut again.
  sender_.OnCongestionEvent(false, 0, At(3), {}, {{4, 1460}, {20, 1460}});
  EXPECT_EQ(sender_.GetCongestionWindow(), 14600u);
  sender_.OnPacketSent(At(4), 0, 21, 1460, true);
  sender_.OnCongestionEvent(false, 0, At(5), {}, {{21, 1460}});
  EXPECT_EQ(sender_.GetCongestionWindow(), 7300u);

  LedbatSender timeout(&rtt_, nullptr, 20, 43666, nullptr);
  timeout.OnRetransmissionTimeout(true);
  EXPECT_EQ(timeout.GetSlowStartThreshold(), 14600u);
  EXPECT_EQ(timeout.GetCongestionWindow(), 146u);
  // An ack after the timeout lifts the threshold from half the old window back to 43666 segments.
  timeout.OnCongestionEvent(false, 0, At(6), {{1, 1460}}, {});
  EXPECT_EQ(timeout.GetSlowStartThreshold(), 43666u * 1460);
}

TEST_F(LedbatSenderTest, InitialBandwidthAndEstimate) {
  EXPECT_TRUE(sender_.BandwidthEstimate().IsZero());  // no smoothed RTT yet
  EXPECT_TRUE(sender_.PacingRate().IsZero());
  Sample(At(1), Ms(100));
  // 1000000 bit/s over the 100 ms round trip is 100000 bits, or 12500 bytes.
  sender_.SetInitialBandwidthEstimation(Bandwidth(1000000));
  EXPECT_EQ(sender_.GetCongestionWindow(), 12500u);
  EXPECT_EQ(sender_.BandwidthEstimate().ToBitsPerSecond(), 1000000);
  // The product would be 12500000 bytes, but the window stops at 200 segments: 200 x 1460 =
  // 292000.
  sender_.SetInitialBandwidthEstimation(Bandwidth(1000000000));
  EXPECT_EQ(sender_.GetCongestionWindow(), 292000u);
  sender_.SetInitialBandwidthEstimation(Bandwidth::Infinite());
  EXPECT_EQ(sender_.GetCongestionWindow(), 292000u);
}

}  // namespace
}  // namespace kelto::kut
