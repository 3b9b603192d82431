#include "engine/kut/core/congestion_control/bbr2_sender.h"

#include <gtest/gtest.h>

#include "engine/kut/crypto/random.h"
#include "engine/kut/network/rtt_stats.h"
#include "testing/engine/kut_log_capture.h"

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

TEST(Bbr2SenderTest, TheSixthModeSwitchInOneEventIsRefusedAndLogged) {
  testing::ScopedLogCapture log;
  Bbr2Sender::Mode mode = Bbr2Sender::STARTUP;
  std::vector<Bbr2Sender::Mode> entered;
  auto cycle = [&] { return static_cast<Bbr2Sender::Mode>((mode + 1) % 4); };
  auto enter = [&](Bbr2Sender::Mode to) {
    entered.push_back(to);
    mode = to;
  };
  EXPECT_EQ(Bbr2Sender::SwitchModes(mode, cycle, enter), 5);
  EXPECT_EQ(entered, (std::vector<Bbr2Sender::Mode>{Bbr2Sender::DRAIN, Bbr2Sender::PROBE_BW, Bbr2Sender::PROBE_RTT,
                                                     Bbr2Sender::STARTUP, Bbr2Sender::DRAIN}));
  EXPECT_EQ(log.Count("Exceeded max number of mode changes per congestion event."), 1);
  // A mode that answers itself ends the loop quietly.
  entered.clear();
  EXPECT_EQ(Bbr2Sender::SwitchModes(mode, [&] { return mode == Bbr2Sender::DRAIN ? Bbr2Sender::PROBE_BW : mode; },
                                    enter),
            1);
  EXPECT_EQ(entered, std::vector<Bbr2Sender::Mode>{Bbr2Sender::PROBE_BW});
  EXPECT_EQ(log.Count("Exceeded max number of mode changes per congestion event."), 1);
}

// Rounds of ten packets: the first `acked` are acked `ack_ms` after the round is sent, the rest are lost.
class Bbr2RoundDriver {
 public:
  Bbr2RoundDriver() : random_(7), bbr2_(At(1), &rtt_, nullptr, 10, 43666, &random_, nullptr) {}

  void Round(int64_t ack_ms, uint32_t acked_count) {
    uint32_t first = next_;
    for (uint32_t i = 0; i < 10; ++i, ++next_) bbr2_.OnPacketSent(At(now_ms_), i * 1460, next_, 1460, true);
    now_ms_ += ack_ms;
    rtt_.UpdateRtt(Time::Delta::FromMilliseconds(ack_ms), Time::Delta::Zero(), At(now_ms_));
    std::vector<SendAlgorithmInterface::CongestionPacket> acked;
    std::vector<SendAlgorithmInterface::CongestionPacket> lost;
    for (uint32_t n = first; n < first + 10; ++n) {
      if (n < first + acked_count) {
        acked.push_back({n, 1460, At(now_ms_ - ack_ms / 2 + n - first)});
      } else {
        lost.push_back({n, 1460});
      }
    }
    bbr2_.OnCongestionEvent(true, 14600, At(now_ms_), acked, lost);
  }

  Bbr2Sender& bbr2() { return bbr2_; }

 private:
  RttStats rtt_;
  SimpleRandom random_;
  Bbr2Sender bbr2_;
  int64_t now_ms_ = 100;
  uint32_t next_ = 1;
};

TEST(Bbr2SenderTest, LossyRoundsOutsideProbingCutTheLowerBoundsAndRefillClearsThem) {
  Bbr2RoundDriver driver;
  Bbr2Sender& bbr2 = driver.bbr2();
  // A lossy STARTUP round probes: it ends STARTUP and leaves the lower bounds alone.
  driver.Round(100, 9);
  ASSERT_EQ(bbr2.mode(), Bbr2Sender::PROBE_BW);
  ASSERT_EQ(bbr2.phase(), Bbr2Sender::PROBE_DOWN);
  EXPECT_TRUE(bbr2.bandwidth_lo().IsInfinite());
  EXPECT_EQ(bbr2.inflight_lo(), UINT32_MAX);
  const Bandwidth max_bw = bbr2.MaxBandwidth();
  ASSERT_EQ(max_bw.ToBitsPerSecond(), 1051200);
  // First cut: from the maximum and the 14600-byte window; the latest round (13140 bytes in flight) is larger.
  driver.Round(100, 9);
  EXPECT_EQ(bbr2.bandwidth_lo(), max_bw);
  EXPECT_EQ(bbr2.inflight_lo(), 13140u);
  // Slow, thin rounds: the latest figures start from the previous round's last sample, so the cut to 0.7 shows one
  // round later.
  driver.Round(500, 2);
  EXPECT_EQ(bbr2.bandwidth_lo(), max_bw);
  EXPECT_EQ(bbr2.inflight_lo(), 13140u);
  driver.Round(500, 2);
  EXPECT_EQ(bbr2.bandwidth_lo().ToBitsPerSecond(), 735840);  // 0.7 x 1051200
  EXPECT_EQ(bbr2.inflight_lo(), 9198u);                       // 0.7 x 13140
  int rounds = 0;
  while (bbr2.phase() != Bbr2Sender::PROBE_REFILL && rounds++ < 10) {
    ASSERT_NE(bbr2.phase(), Bbr2Sender::PROBE_UP);
    driver.Round(500, 9);
  }
  ASSERT_EQ(bbr2.phase(), Bbr2Sender::PROBE_REFILL);
  EXPECT_TRUE(bbr2.bandwidth_lo().IsInfinite());
  EXPECT_EQ(bbr2.inflight_lo(), UINT32_MAX);
}

}  // namespace
}  // namespace kelto::kut
