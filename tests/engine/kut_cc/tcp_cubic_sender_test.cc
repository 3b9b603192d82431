#include "engine/kut/core/congestion_control/tcp_cubic_sender_bytes.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/kut/network/connection_stats.h"
#include "engine/kut/network/rtt_stats.h"
#include "testing/engine/kut_log_capture.h"

namespace kelto::kut {
namespace {

using Packets = std::vector<SendAlgorithmInterface::CongestionPacket>;

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }

// A sender of 20 packets that has sent packets 1..n, all in flight.
class CubicSenderTest : public ::testing::Test {
 protected:
  CubicSenderTest() : sender_(&rtt_, false, 20, 43666, &stats_) {
    rtt_.UpdateRtt(Time::Delta::FromMilliseconds(40), Time::Delta::Zero(), At(1));
  }

  void SendUpTo(uint32_t last) {
    for (; next_ <= last; ++next_) sender_.OnPacketSent(At(2), 0, next_, 1460, true);
  }

  RttStats rtt_;
  ConnectionStats stats_;
  TcpCubicSenderBytes sender_;
  uint32_t next_ = 1;
};

TEST_F(CubicSenderTest, OneCutPerWindowAndNeverBelowTheMinimum) {
  sender_.ExitSlowstart();
  SendUpTo(20);
  testing::ScopedLogCapture log;
  sender_.OnCongestionEvent(false, 29200, At(3), {}, {{5, 1460}});
  EXPECT_EQ(sender_.GetCongestionWindow(), 24820u);
  EXPECT_EQ(sender_.cubic().last_max_congestion_window(), 29200u);
  EXPECT_EQ(sender_.GetSlowStartThreshold(), 24820u);
  sender_.OnCongestionEvent(false, 29200, At(4), {}, {{6, 1460}, {20, 1460}});
  EXPECT_EQ(sender_.GetCongestionWindow(), 24820u);
  EXPECT_EQ(log.Count("Ignoring loss for largest_missing:6 because it was sent prior to the last CWND cutback. "
                      "largest_sent_at_last_cutback_: 20"),
            1);
  EXPECT_EQ(stats_.loss_event_count, 1u);
  // Acks inside recovery never grow the window.
  sender_.OnCongestionEvent(true, 24820, At(5), {{7, 1460}, {8, 1460}}, {});
  EXPECT_TRUE(sender_.InRecovery());
  EXPECT_EQ(sender_.GetCongestionWindow(), 24820u);

  for (int round = 0; round < 30; ++round) {
    SendUpTo(next_);
    sender_.OnCongestionEvent(false, 1460, At(6 + round), {}, {{next_ - 1, 1460}});
  }
  EXPECT_EQ(sender_.GetCongestionWindow(), 2920u);
}

TEST_F(CubicSenderTest, TimeoutWithRetransmissionsCollapsesTheWindow) {
  SendUpTo(20);
  sender_.OnRetransmissionTimeout(false);
  EXPECT_EQ(sender_.GetCongestionWindow(), 29200u);
  sender_.OnRetransmissionTimeout(true);
  EXPECT_EQ(sender_.GetCongestionWindow(), 2920u);
  EXPECT_EQ(sender_.GetSlowStartThreshold(), 14600u);
  EXPECT_TRUE(sender_.InSlowStart());
}

TEST_F(CubicSenderTest, WindowLimitedTable) {
  struct Case {
    uint32_t window_packets;
    bool slow_start;
    uint32_t in_flight;
    bool limited;
  } cases[] = {
      {76, false, 100000, true},   // 110960 window, 10960 free <= 11096
      {76, false, 60000, false},
      {76, true, 60000, true},     // slow start: more than half in flight
      {20, false, 21900, true},    // 7300 free, the floor for small windows
      {20, false, 21899, false},
      {20, false, 40000, true},
  };
  for (const Case& c : cases) {
    TcpCubicSenderBytes sender(&rtt_, false, c.window_packets, 43666, nullptr);
    if (!c.slow_start) sender.ExitSlowstart();
    EXPECT_EQ(sender.IsCwndLimited(c.in_flight), c.limited) << c.window_packets << " " << c.in_flight;
  }
}

TEST_F(CubicSenderTest, SlowStartGrowsOneSegmentPerAckAndHyStartEndsIt) {
  SendUpTo(40);
  sender_.OnCongestionEvent(false, 29200, At(42), {{1, 1460}}, {});
  EXPECT_EQ(sender_.GetCongestionWindow(), 29200u + 1460);
  // Eight samples of one round 10 ms above the minimum (threshold 40/8 = 5 ms) with a window of 21 packets.
  for (int i = 0; i < 8; ++i) {
    rtt_.UpdateRtt(Time::Delta::FromMilliseconds(50), Time::Delta::Zero(), At(50 + i));
    sender_.OnCongestionEvent(true, 1000, At(50 + i), {}, {});
  }
  EXPECT_FALSE(sender_.InSlowStart());
  EXPECT_EQ(sender_.GetSlowStartThreshold(), 29200u + 1460);
}

TEST(CubicBytesTest, AckInTheSameWindowWithin30MsReturnsTheCachedTarget) {
  CubicBytes cubic;
  uint32_t window = cubic.CongestionWindowAfterPacketLoss(100 * 1460);
  EXPECT_EQ(window, 124100u);
  uint32_t first = cubic.CongestionWindowAfterAck(At(1000), 1460, window, Time::Delta::FromMilliseconds(40));
  uint32_t cached = cubic.CongestionWindowAfterAck(At(1030), 1460, window, Time::Delta::FromMilliseconds(40));
  EXPECT_EQ(cached, first);
  uint32_t later = cubic.CongestionWindowAfterAck(At(2000), 1460, window, Time::Delta::FromMilliseconds(40));
  EXPECT_GT(later, first);
  // Fast convergence: a loss below the last maximum remembers 0.85 of the current window.
  cubic.CongestionWindowAfterPacketLoss(120000);
  EXPECT_EQ(cubic.last_max_congestion_window(), 102000u);
}

// With no further loss the window is back at W (± 2 segments) K - min RTT after the epoch starts, with
// K = cbrt(0.375 x W in segments) s. It climbs from below: the cube counts whole segments (floored, so passing the
// origin adds one at once) and the offset to the origin is a truncated cube root.
TEST(CubicBytesTest, TheWindowIsBackAtItsOldSizeKMinusTheMinRttAfterTheEpochStarts) {
  const Time::Delta kMinRtt = Time::Delta::FromMilliseconds(40);
  for (uint32_t segments : {100u, 400u, 1000u}) {
    CubicBytes cubic;
    const uint32_t old_window = segments * 1460;
    uint32_t window = cubic.CongestionWindowAfterPacketLoss(old_window);
    EXPECT_EQ(window, static_cast<uint32_t>(0.85f * static_cast<float>(old_window))) << segments;
    const int64_t epoch_ms = 1000;
    const int64_t due_ms = epoch_ms + std::llround(std::cbrt(0.375 * segments) * 1000) - kMinRtt.ToMilliseconds();
    int64_t now_ms = epoch_ms;
    for (; now_ms < due_ms; now_ms += 10) {
      window = cubic.CongestionWindowAfterAck(At(now_ms), 1460, window, kMinRtt);
      ASSERT_LE(window, old_window + 1460) << segments << " at " << now_ms;
    }
    window = cubic.CongestionWindowAfterAck(At(now_ms), 1460, window, kMinRtt);
    EXPECT_NEAR(window, old_window, 2 * 1460) << segments;
  }
}

TEST(RenoSenderTest, GrowsOneSegmentPerHalfWindowOfAcks) {
  RttStats rtt;
  TcpCubicSenderBytes reno(&rtt, true, 20, 43666, nullptr);
  reno.ExitSlowstart();
  for (uint32_t n = 1; n <= 10; ++n) reno.OnPacketSent(At(1), 0, n, 1460, true);
  // Two emulated connections: 20 / 2 = 10 acks per segment.
  for (uint32_t n = 1; n <= 9; ++n) reno.OnCongestionEvent(false, 29200, At(2), {{n, 1460}}, {});
  EXPECT_EQ(reno.GetCongestionWindow(), 29200u);
  reno.OnCongestionEvent(false, 29200, At(2), {{10, 1460}}, {});
  EXPECT_EQ(reno.GetCongestionWindow(), 30660u);
}

}  // namespace
}  // namespace kelto::kut
