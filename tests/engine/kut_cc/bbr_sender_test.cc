/*
 * Drives a BBR sender by hand through sends, RTT updates and congestion events, and checks its
 * windows, pacing, recovery state and log records. The tests share no sender: each one builds its
 * own over a local RttStats and, where link figures matter, a local ConnectionStats. Time is plain
 * numbers passed through At, so nothing waits on a real clock. Before most congestion events the
 * test updates RttStats itself, because the sender is handed a const pointer to it.
 */
#include "engine/kut/core/congestion_control/bbr_sender.h"

#include <gtest/gtest.h>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/network/connection_stats.h"
#include "engine/kut/network/rtt_stats.h"
#include "testing/engine/kut_log_capture.h"

namespace kelto::kut {
namespace {

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }

// The sender is given pointers to rtt and stats, so both are declared before it in each test and
// outlive it. The 20 is the initial window in packets (20 x 1460 = 29200 bytes) and 43666 is the
// packet count behind the recovery window's start.
BbrSender Make(const RttStats* rtt, ConnectionStats* stats = nullptr) {
  return BbrSender(At(1), rtt, nullptr, 20, 43666, nullptr, stats);
}

TEST(BbrSenderTest, InitialWindowPacingAndBandwidthSeed) {
  RttStats rtt;
  BbrSender bbr = Make(&rtt);
  EXPECT_EQ(bbr.GetCongestionWindow(), 29200u);
  // Equal to 29200 bytes per 100 ms, or 2336000 bit/s, x 0.95 x 2.885.
  EXPECT_EQ(bbr.PacingRate().ToBitsPerSecond(), 6402392);
  EXPECT_TRUE(bbr.InSlowStart());
  EXPECT_EQ(bbr.GetCongestionControlType(), kBBRv1);
  bbr.SetInitialBandwidthEstimation(Bandwidth(4000000));
  // 34 whole packets of 1460 bytes, so the seed enlarges the window at once, before any ack. The
  // estimate below is 0.95 of the seed.
  EXPECT_EQ(bbr.GetCongestionWindow(), 49640u);
  EXPECT_EQ(bbr.BandwidthEstimate().ToBitsPerSecond(), 3800000);
}

TEST(BbrSenderTest, ApplicationMaxRateCapsTheStartAndProbeRttUsesTheMinimumWindow) {
  RttStats rtt;
  BbrSender bbr = Make(&rtt);
  bbr.SetApplicationParams(Bandwidth(), Bandwidth(1000000));
  // 25000 bytes is 200 ms of data at 1000000 bit/s, which is below the 29200-byte start and so
  // takes its place.
  EXPECT_EQ(bbr.GetCongestionWindow(), 25000u);
  EXPECT_EQ(bbr.ProbeRttCongestionWindow(), bbr.min_congestion_window());
}

TEST(BbrSenderTest, MinimumWindowFollowsTheBandwidth) {
  struct Case {
    int64_t bandwidth;
    uint32_t min_window;
  } cases[] = {{300000, 2920}, {900000, 5840}};
  // The ack after a full second is worth 11680 bit/s, far below either seed, so the seed is what
  // separates the cases: two packets (2920) for the lower and four (5840) for the higher.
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

// Both passes see the same event, with packets 1 and 3 lost and 2 and 4 acked. The loss type in
// the stats is the one difference: 1 enters recovery, 2 does not.
TEST(BbrSenderTest, RandomLossesNeverStartRecovery) {
  for (uint8_t loss_type : {1, 2}) {
    RttStats rtt;
    ConnectionStats stats;
    stats.current_loss_type = loss_type;
    BbrSender bbr = Make(&rtt, &stats);
    for (uint32_t n = 1; n <= 4; ++n) bbr.OnPacketSent(At(10), (n - 1) * 1460, n, 1460, true);
    rtt.UpdateRtt(Time::Delta::FromMilliseconds(40), Time::Delta::Zero(), At(50));
    bbr.OnCongestionEvent(true, 5840, At(50), {{2, 1460, At(30)}, {4, 1460, At(31)}}, {{1, 1460}, {3, 1460}});
    // The braces turn the uint8_t into an int, so a failure prints a number and not a control
    // character.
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
  // Packet 1 is lost while packet 2 is acked, and no RTT sample is reported. With the flag set
  // beforehand, the loss leaves the sender out of recovery and still in STARTUP.
  bbr.OnCongestionEvent(false, 2920, At(50), {{2, 1460}}, {{1, 1460}});
  EXPECT_FALSE(bbr.InRecovery());
  EXPECT_NE(bbr.GetDebugState().find("Mode: STARTUP\n"), std::string::npos);
}

TEST(BbrSenderTest, PlotRecordsAreWrittenOnlyWhilePlottingIsOn) {
  // The whole header is matched, field list included, so renaming or reordering a field changes
  // the count and fails the test.
  const std::string kModel = "SHOWCHARTS[line] DESC[bbr] FORMAT[raw] DETAILS: bbr(this/smpl_bw_is_app_limited/max bw/"
                             "smpl bw/revise smpl/raw smpl/longterm smpl/pacing target/pacing gain*1000/mode*100/"
                             "cur_rtt/smoothed_rtt/min_rtt/round/cwin/inflight/in recovery/recovery window/"
                             "excess acked): ";
  const std::string kLink = "SHOWCHARTS[line] DESC[bbr] FORMAT[raw] DETAILS: bbr(peer quiescence duration/"
                            "app quiescence duration/queueing time/bw in limit/uplink_jitter/downlink_jitter/"
                            "max_reorder_delay/recent_reorder_ratio*100/congestion_window_jitter_compensation): ";
  // The model record needs just the plot switch; the link record also needs a ConnectionStats,
  // hence the case with one record and not the other.
  struct Case {
    bool plotting;
    bool with_stats;
    int model_records;
    int link_records;
  } cases[] = {{false, true, 0, 0}, {true, false, 1, 0}, {true, true, 1, 1}};
  for (const Case& c : cases) {
    testing::ScopedLogCapture log;
    SetKutPlotEnabled(c.plotting);
    RttStats rtt;
    ConnectionStats stats;
    stats.smoothed_queueing_time = Time::Delta::FromMilliseconds(12);
    stats.reorder_ratio = 0.25f;
    BbrSender bbr = Make(&rtt, c.with_stats ? &stats : nullptr);
    bbr.OnPacketSent(At(10), 0, 1, 1460, true);
    bbr.OnPacketSent(At(20), 1460, 2, 1460, true);
    rtt.UpdateRtt(Time::Delta::FromMilliseconds(40), Time::Delta::Zero(), At(60));
    bbr.OnCongestionEvent(true, 2920, At(60), {{2, 1460, At(40)}}, {});
    // The switch is set through a free function and outlasts this sender, so it goes off again
    // before the checks and the next case.
    SetKutPlotEnabled(false);
    EXPECT_EQ(log.Count(kModel), c.model_records) << c.plotting << c.with_stats;
    EXPECT_EQ(log.Count(kLink), c.link_records) << c.plotting << c.with_stats;
    for (const auto& [severity, text] : log.lines()) {
      if (text.find(kModel) != std::string::npos) {
        // The address differs from run to run, so the comparison starts after the first slash that
        // follows the header. Rates are cut to whole kbit/s: 233600 x 2.885 = 673936 gives 673.
        EXPECT_EQ(severity, 1);
        // After the sender's address: 1460 bytes acked 50 ms after the first send (233 kbit/s), fed to the filter
        // as they are; no receive-time rate from a single receive time and no long-term rate yet; paced at 2.885
        // times the estimate; 40 ms RTTs; round 1; the window grown by the acked bytes; no unacked map, so nothing
        // in flight; the recovery window at its 43666-packet start.
        EXPECT_EQ(text.substr(text.find('/', text.find("): ")) + 1),
                  "0/233/233/233/0/0/673/2885/0/40/40/40/1/30660/0/0/63752360/0\n");
      }
      if (text.find(kLink) != std::string::npos) {
        EXPECT_EQ(severity, 1);
        // This record has no address, so it is compared in full: 12 is the queueing time in ms and
        // 25 is the reorder ratio 0.25 x 100.
        EXPECT_EQ(text.substr(text.find("): ") + 3), "0/0/12/0/0/0/0/25/0\n");
      }
    }
  }
}

}  // namespace
}  // namespace kelto::kut
