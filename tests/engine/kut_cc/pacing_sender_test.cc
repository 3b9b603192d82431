/*
 * Checks when a PacingSender wrapped around a Cubic sender lets the next packet go. A test reports
 * sends, which use up burst tokens and after that push the ideal send time forward, and then asks
 * TimeUntilSend with a time and the bytes in flight. Zero means send now, a finite value means
 * wait for the pacing, and infinite means the window is full. Plain times here are in
 * microseconds.
 */
#include "engine/kut/core/congestion_control/pacing_sender.h"

#include <gtest/gtest.h>

#include "engine/kut/core/congestion_control/tcp_cubic_sender_bytes.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

Time At(int64_t us) { return Time::FromMicroseconds(us); }
Time::Delta Us(int64_t us) { return Time::Delta::FromMicroseconds(us); }

// A Cubic sender of 20 packets (29200 bytes) in a pacing sender with 1 ms granularity and a burst of 10.
class PacingSenderTest : public ::testing::Test {
 protected:
  PacingSenderTest()
      : pacing_(new TcpCubicSenderBytes(&rtt_, false, 20, 43666, nullptr), Us(1000), 10, Bandwidth(50000)) {}

  void Send(Time now, uint32_t in_flight, uint32_t bytes = 1400, bool retransmittable = true) {
    pacing_.OnPacketSent(now, in_flight, next_++, bytes, retransmittable);
  }

  // Has to outlive pacing_, whose Cubic sender is given its address; the order of the members sees
  // to that.
  RttStats rtt_;
  PacingSender pacing_;
  uint32_t next_ = 1;
};

TEST_F(PacingSenderTest, IdleRefillsTheBurstOnlyWithoutAnApplicationMaximum) {
  Time now = At(1000000);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(pacing_.TimeUntilSend(now, i * 1400, true), Us(0)) << i;
    Send(now, i * 1400);
  }
  EXPECT_EQ(pacing_.burst_tokens(), 0u);
  Send(now, 14000);
  // Slow-start pacing rate: 29200 bytes per 100 ms initial RTT, doubled = 4672000 bit/s; 1400 bytes take 2397 us.
  EXPECT_EQ(pacing_.ideal_next_packet_send_time(), now + Us(2397));
  // 15400 bytes in flight are well inside the 29200-byte window, so this wait comes from the
  // pacing alone.
  EXPECT_EQ(pacing_.TimeUntilSend(now, 15400, true), Us(2397));

  Send(At(2000000), 0);  // idle: min(29200 / 1400, 10) tokens, one used
  EXPECT_EQ(pacing_.burst_tokens(), 9u);

  PacingSender limited(new TcpCubicSenderBytes(&rtt_, false, 20, 43666, nullptr), Us(1000), 10, Bandwidth(50000));
  limited.SetApplicationParams(Bandwidth(100000), Bandwidth(1000000));
  for (uint32_t i = 0; i < 10; ++i) limited.OnPacketSent(now, i * 1400, i + 1, 1400, true);
  // The same idle gap as above, but with a maximum of 1000000 bit/s set the tokens stay at 0.
  limited.OnPacketSent(At(2000000), 0, 11, 1400, true);
  EXPECT_EQ(limited.burst_tokens(), 0u);
}

TEST_F(PacingSenderTest, ForcedRateSpacingAndGranularity) {
  pacing_.SetForcePacingRate(Bandwidth(1120000));
  EXPECT_EQ(pacing_.PacingRate().ToBitsPerSecond(), 1120000);
  Send(At(1000000), 0);  // the burst is skipped while forced
  // 1400 bytes are 11200 bits, which take 10 ms at 1120000 bit/s.
  EXPECT_EQ(pacing_.ideal_next_packet_send_time(), At(1010000));
  EXPECT_EQ(pacing_.TimeUntilSend(At(1009200), 1400, true), Us(0));     // 800 us ahead: now
  EXPECT_EQ(pacing_.TimeUntilSend(At(1008800), 1400, true), Us(1200));  // 1200 us ahead: wait
  // The window is ignored while forced.
  EXPECT_EQ(pacing_.TimeUntilSend(At(1008800), 1000000, true), Us(1200));
  // A packet with nothing to retransmit goes at once, although the pacing would hold it for 1200
  // us.
  EXPECT_EQ(pacing_.TimeUntilSend(At(1008800), 1000000, false), Us(0));

  // An infinite granularity leaves 1 ms in place, and 50 ms is cut to 10 ms.
  pacing_.SetPacingGranularity(Time::Delta::Infinite());
  EXPECT_EQ(pacing_.pacing_granularity(), Us(1000));
  pacing_.SetPacingGranularity(Time::Delta::FromMilliseconds(50));
  EXPECT_EQ(pacing_.pacing_granularity(), Us(10000));
}

TEST_F(PacingSenderTest, PacketsWithoutRetransmittableDataNeverWaitNorMoveThePacing) {
  // Ten packets empty the burst and the eleventh sets an ideal time in the future, so there is a
  // wait to compare with.
  for (int i = 0; i < 11; ++i) Send(At(1000000), i * 1400);
  Time ideal = pacing_.ideal_next_packet_send_time();
  EXPECT_GT(pacing_.TimeUntilSend(At(1000000), 15400, true), Us(0));
  EXPECT_EQ(pacing_.TimeUntilSend(At(1000000), 15400, false), Us(0));
  Send(At(1000000), 15400, 1400, false);
  EXPECT_EQ(pacing_.ideal_next_packet_send_time(), ideal);
  // A full window blocks; the minimum rate holds without a forced rate.
  EXPECT_TRUE(pacing_.TimeUntilSend(At(1000000), 29200, true).IsInfinite());
  // The minimum wins over the 4672000 bit/s that the Cubic window gives.
  pacing_.SetMinPacingRate(Bandwidth(100000000));
  EXPECT_EQ(pacing_.PacingRate().ToBitsPerSecond(), 100000000);
}

TEST_F(PacingSenderTest, ExtendedPacingOverridesTheFirstBlockedWindowOnce) {
  for (int i = 0; i < 10; ++i) Send(At(1000000), i * 1400);
  // The 5000 us count from 1000000 and include their end: 1005000 still passes and 1005001 does
  // not. The query at 1005002 shows that being blocked again does not start a second period.
  pacing_.SetExtendedPacingDuration(Us(5000));
  EXPECT_EQ(pacing_.TimeUntilSend(At(1000000), 29200, true), Us(0));
  EXPECT_EQ(pacing_.TimeUntilSend(At(1005000), 29200, true), Us(0));
  EXPECT_TRUE(pacing_.TimeUntilSend(At(1005001), 29200, true).IsInfinite());
  EXPECT_TRUE(pacing_.TimeUntilSend(At(1005002), 29200, true).IsInfinite());
}

TEST_F(PacingSenderTest, RetrieveHandsTheControllerOver) {
  SendAlgorithmInterface* inner = pacing_.RetrieveSourceSendAlgorithm();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->GetCongestionControlType(), kCubicBytes);
  EXPECT_FALSE(inner->IsPacing());
  // Ownership has moved to the caller, so the test has to free the controller itself, after its
  // last use.
  delete inner;
}

}  // namespace
}  // namespace kelto::kut
