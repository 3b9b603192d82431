#include "engine/kut/testing/cc_sim/cc_sim.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/kut/core/congestion_control/bbr2_sender.h"
#include "engine/kut/core/congestion_control/bbr_sender.h"
#include "engine/kut/core/congestion_control/pacing_sender.h"
#include "engine/kut/core/congestion_control/tcp_cubic_sender_bytes.h"

namespace kelto::kut::ccsim {
namespace {

const TcpCubicSenderBytes* Cubic(SendAlgorithmInterface* controller) {
  return static_cast<const TcpCubicSenderBytes*>(static_cast<PacingSender*>(controller)->sender());
}

// A window cut of one flow: when, from which window to which, and the origin of the epoch that follows.
struct Cut {
  int64_t at_us;
  uint32_t from;
  uint32_t to;
  uint32_t origin;
};

TEST(CcSimTest, SameSeedSameTrace) {
  Scenario s = MakeScenario("S3", kCubicBytes);
  s.duration_us = 8000000;
  Result a = Simulate(s);
  Result b = Simulate(s);
  EXPECT_EQ(a.trace_hash, b.trace_hash);
  EXPECT_EQ(a.flows[0].packets_lost, b.flows[0].packets_lost);
  s.seed = 2;
  EXPECT_NE(Simulate(s).trace_hash, a.trace_hash);
}

TEST(CcSimTest, UtilisationOnTheCleanAndLossyPaths) {
  struct Case {
    CongestionControlType type;
    const char* id;
    double min_utilisation;
    double max_utilisation;
  } cases[] = {
      {kCubicBytes, "S1", 0.9, 1.01},  {kRenoBytes, "S1", 0.9, 1.01}, {kBBRv1, "S1", 0.9, 1.01},
      {kCubicBytes, "S2", 0.85, 1.01}, {kBBRv1, "S2", 0.9, 1.01},     {kBBRv1, "S3", 0.9, 1.01},
      {kCubicBytes, "S3", 0.3, 0.8},   {kBBRv1, "S9", 0.85, 1.01},    {kCopa, "S1", 0.75, 1.01},
      {kCopa, "S3", 0.7, 1.01},        {kBBRv2, "S1", 0.85, 1.01},    {kBBRv2, "S3", 0.8, 1.01},
      {kBBRv2, "S4", 0.8, 1.01},
  };
  for (const Case& c : cases) {
    FlowResult flow = Simulate(MakeScenario(c.id, c.type)).flows[0];
    EXPECT_GE(flow.utilisation, c.min_utilisation) << CongestionControlTypeToString(c.type) << " " << c.id;
    EXPECT_LE(flow.utilisation, c.max_utilisation) << CongestionControlTypeToString(c.type) << " " << c.id;
    if (std::string(c.id) == "S1" && c.type == kBBRv1) {
      EXPECT_LE(flow.queue_delay_p95_ms, 40);
    }
    if (std::string(c.id) == "S1" && c.type == kCopa) {
      EXPECT_LE(flow.queue_delay_p50_ms, 10);
    }
  }
}

TEST(CcSimTest, PacketNumbersAcrossThe24BitWrapChangeNothing) {
  for (CongestionControlType type : {kCubicBytes, kRenoBytes, kBBRv1, kBBRv2, kLEDBAT, kCopa}) {
    double plain = Simulate(MakeScenario("S1", type)).flows[0].utilisation;
    double wrapped = Simulate(MakeScenario("S1w", type)).flows[0].utilisation;
    EXPECT_NEAR(wrapped, plain, 0.02) << CongestionControlTypeToString(type);
  }
}

TEST(CcSimTest, RenoGoodputFollowsTheLossRate) {
  // 3.5 x MSS / (RTT x sqrt(p)) for 1460 bytes, 100 ms and 1 %: about 4.1 Mbit/s.
  FlowResult flow = Simulate(MakeScenario("S10", kRenoBytes)).flows[0];
  EXPECT_GE(flow.goodput_bps, 2044000);
  EXPECT_LE(flow.goodput_bps, 6132000);
}

TEST(CcSimTest, TwoFlowsOfOneControllerShareFairly) {
  for (auto [type, jain] : {std::pair{kCubicBytes, 0.95}, std::pair{kRenoBytes, 0.95}, std::pair{kBBRv1, 0.9},
                            std::pair{kBBRv2, 0.9}, std::pair{kCopa, 0.9}}) {
    Result result = Simulate(MakeScenario("S8", type));
    double j = JainIndex({static_cast<double>(result.flows[0].RateBetween(10000000, 60000000)),
                          static_cast<double>(result.flows[1].RateBetween(10000000, 60000000))});
    EXPECT_GE(j, jain) << CongestionControlTypeToString(type);
  }
}

TEST(CcSimTest, LedbatYieldsToCubicAndComesBack) {
  Scenario s = MakeScenario("S5", kLEDBAT);
  Result result = Simulate(s);
  const FlowResult& ledbat = result.flows[0];
  EXPECT_NEAR(ledbat.queue_delay_p50_ms, 30, 10);
  EXPECT_GE(ledbat.RateBetween(5000000, 10000000), s.rate_bps * 9 / 10);
  EXPECT_LE(ledbat.RateBetween(20000000, 40000000), s.rate_bps * 15 / 100);
  EXPECT_GE(ledbat.RateBetween(55000000, 60000000), s.rate_bps * 8 / 10);
}

TEST(CcSimTest, LedbatCutsOncePerBurstWindow) {
  Scenario s = MakeScenario("S9", kLEDBAT);
  uint32_t last = 0;
  int64_t last_halving_us = -1000000;
  int halvings = 0;
  int close_halvings = 0;
  s.on_event = [&](size_t, Time now, SendAlgorithmInterface* controller) {
    uint32_t window = controller->GetCongestionWindow();
    if (last != 0 && window * 100 <= last * 55) {
      ++halvings;
      // Closer than one RTT plus the ack delay: a second cut in one window.
      if (now.ToMicroseconds() - last_halving_us < 60000) ++close_halvings;
      last_halving_us = now.ToMicroseconds();
    }
    last = window;
  };
  Simulate(s);
  EXPECT_GT(halvings, 10);
  EXPECT_EQ(close_halvings, 0);
}

// Every cut is to 0.85 W. On S2 the loss-to-loss period after a fast-convergence cut (the new epoch starts on the
// plateau at 0.85 W) is K = cbrt(0.375 W / 1460) s; after a plain cut the window approaches the old W from below and
// meets the queue's limit, which lies below the W the convex climb overshot to, before reaching it.
TEST(CcSimTest, CubicCutsAndLossToLossPeriods) {
  for (const char* id : {"S1", "S2"}) {
    Scenario s = MakeScenario(id, kCubicBytes);
    std::vector<Cut> cuts;
    uint32_t last = 0;
    s.on_event = [&](size_t, Time now, SendAlgorithmInterface* controller) {
      const TcpCubicSenderBytes* cubic = Cubic(controller);
      uint32_t window = cubic->GetCongestionWindow();
      if (last != 0 && window < last) {
        cuts.push_back({now.ToMicroseconds(), last, window, cubic->cubic().last_max_congestion_window()});
      }
      last = window;
    };
    Simulate(s);
    ASSERT_GE(cuts.size(), 6u) << id;
    for (size_t i = 0; i < cuts.size(); ++i) {
      EXPECT_EQ(cuts[i].to, std::max<uint32_t>(2920, static_cast<uint32_t>(0.85f * cuts[i].from))) << id << " " << i;
    }
    if (std::string(id) != "S2") continue;
    int after_fast_convergence = 0;
    for (size_t i = 1; i < cuts.size(); ++i) {
      if (cuts[i - 1].at_us < 4000000) continue;  // the slow-start overshoot settles first
      double k_us = std::cbrt(0.375 * cuts[i - 1].from / 1460.0) * 1e6;
      double period = static_cast<double>(cuts[i].at_us - cuts[i - 1].at_us);
      if (cuts[i - 1].origin == cuts[i - 1].to) {
        ++after_fast_convergence;
        EXPECT_GE(period, 0.8 * k_us) << i;
        EXPECT_LE(period, 1.25 * k_us) << i;
      } else {
        EXPECT_GE(period, 0.5 * k_us) << i;
        EXPECT_LT(period, 0.8 * k_us) << i;
      }
    }
    EXPECT_GE(after_fast_convergence, 2);
  }
}

// With room in the queue, HyStart sees the RTT rise and ends slow start before the first loss.
TEST(CcSimTest, CubicSlowStartEndsByHyStartBeforeAnyLoss) {
  Scenario s = MakeScenario("S1", kCubicBytes);
  s.buffer_bytes *= 2;
  bool ended = false;
  uint32_t last = 0;
  s.on_event = [&](size_t, Time, SendAlgorithmInterface* controller) {
    const TcpCubicSenderBytes* cubic = Cubic(controller);
    if (ended) return;
    // A loss before the end would have cut the window.
    ASSERT_GE(cubic->GetCongestionWindow(), last);
    last = cubic->GetCongestionWindow();
    if (cubic->InSlowStart()) return;
    ended = true;
    EXPECT_TRUE(cubic->hybrid_slow_start().hystart_found());
    EXPECT_GE(cubic->GetSlowStartThreshold(), 16u * 1460);
  };
  Simulate(s);
  EXPECT_TRUE(ended);
}

// A Gilbert-Elliott burst inside one window costs one cut: a packet sent after a cut is declared lost one RTT later
// at the earliest, so two cuts closer than the path's RTT answer one window.
TEST(CcSimTest, CubicAndRenoCutOncePerBurstWindow) {
  for (CongestionControlType type : {kCubicBytes, kRenoBytes}) {
    Scenario s = MakeScenario("S9", type);
    uint32_t last = 0;
    std::vector<int64_t> cut_times;
    s.on_event = [&](size_t, Time now, SendAlgorithmInterface* controller) {
      uint32_t window = controller->GetCongestionWindow();
      if (last != 0 && window < last) cut_times.push_back(now.ToMicroseconds());
      last = window;
    };
    Simulate(s);
    ASSERT_GT(cut_times.size(), 10u) << CongestionControlTypeToString(type);
    for (size_t i = 1; i < cut_times.size(); ++i) {
      EXPECT_GE(cut_times[i] - cut_times[i - 1], 2 * s.one_way_us) << CongestionControlTypeToString(type) << " " << i;
    }
  }
}

// The bottleneck delivers at its new rate after a step, and the controllers follow it down and up.
TEST(CcSimTest, RateStepChangesWhatTheLinkDelivers) {
  struct Case {
    CongestionControlType type;
    int64_t after_bps;
    double min_share;
  } cases[] = {{kCubicBytes, 5000000, 0.9}, {kBBRv1, 5000000, 0.9}, {kBBRv1, 20000000, 0.85}};
  for (const Case& c : cases) {
    Scenario s = MakeScenario("S1", c.type);
    s.rate_step_us = 15000000;
    s.rate_after_bps = c.after_bps;
    FlowResult flow = Simulate(s).flows[0];
    // A 100 ms bin edge can carry one more ack of two packets.
    const int64_t kEdge = 2 * 1460 * 8 / 10;
    int64_t before = flow.RateBetween(5000000, 15000000);
    EXPECT_GE(before, 9000000) << CongestionControlTypeToString(c.type);
    EXPECT_LE(before, 10000000 + kEdge) << CongestionControlTypeToString(c.type);
    int64_t after = flow.RateBetween(20000000, 30000000);
    EXPECT_GE(after, static_cast<int64_t>(c.min_share * static_cast<double>(c.after_bps)))
        << CongestionControlTypeToString(c.type) << " " << c.after_bps;
    EXPECT_LE(after, c.after_bps + kEdge) << CongestionControlTypeToString(c.type) << " " << c.after_bps;
  }
}

// Acks reach the sender only on the aggregation grid; BBR's ack-height allowance keeps the pipe full.
TEST(CcSimTest, AggregatedAcksArriveOnTheGridAndBbrStillFillsThePipe) {
  for (CongestionControlType type : {kBBRv1, kCubicBytes}) {
    Scenario s = MakeScenario("S1", type);
    s.ack_aggregation_us = 20000;
    int off_grid = 0;
    int events = 0;
    s.on_event = [&](size_t, Time now, SendAlgorithmInterface*) {
      ++events;
      off_grid += now.ToMicroseconds() % 20000 != 0;
    };
    FlowResult flow = Simulate(s).flows[0];
    EXPECT_GT(events, 1000) << CongestionControlTypeToString(type);
    EXPECT_EQ(off_grid, 0) << CongestionControlTypeToString(type);
    EXPECT_GE(flow.utilisation, 0.9) << CongestionControlTypeToString(type);
  }
}

TEST(CcSimTest, Bbr2ProbesDownFirstAndLosesLessThanBbrOnAShallowBuffer) {
  Scenario s = MakeScenario("S4", kBBRv2);
  std::vector<Bbr2Sender::Phase> phases;
  std::vector<int64_t> waits_ms;
  s.on_event = [&](size_t, Time, SendAlgorithmInterface* controller) {
    auto* bbr2 = static_cast<const Bbr2Sender*>(static_cast<PacingSender*>(controller)->sender());
    if (bbr2->mode() != Bbr2Sender::PROBE_BW) return;
    if (phases.empty() || phases.back() != bbr2->phase()) phases.push_back(bbr2->phase());
    if (bbr2->phase() == Bbr2Sender::PROBE_DOWN) waits_ms.push_back(bbr2->probe_wait_time().ToMilliseconds());
  };
  double bbr2_loss = Simulate(s).flows[0].loss_rate;
  double bbr_loss = Simulate(MakeScenario("S4", kBBRv1)).flows[0].loss_rate;
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), Bbr2Sender::PROBE_DOWN);
  for (int64_t wait : waits_ms) {
    EXPECT_GE(wait, 2000);
    EXPECT_LE(wait, 2999);
  }
  EXPECT_LE(bbr2_loss, 0.03);
  EXPECT_LE(bbr2_loss, bbr_loss / 2);
}

// Follows the BBR model through one S1 run: STARTUP gain, exit round, gain cycle and PROBE_RTT timing.
TEST(CcSimTest, BbrModesOnTheCleanPath) {
  Scenario s = MakeScenario("S1", kBBRv1);
  s.flows[0].with_stats = true;
  std::vector<double> startup_ratios;
  uint64_t exit_round = 0;
  std::vector<float> cycle_gains;
  BbrSender::Mode last_mode = BbrSender::STARTUP;
  Time last_min_rtt_update;
  Time::Delta min_rtt;
  int64_t probe_rtt_start_gap_us = -1;
  Time probe_rtt_start;
  uint32_t probe_rtt_max_window = 0;
  int64_t probe_rtt_length_us = 0;
  uint32_t probe_rtt_target = 0;
  int64_t filter_low = INT64_MAX;
  int64_t filter_high = 0;
  s.on_event = [&](size_t, Time now, SendAlgorithmInterface* controller) {
    auto* bbr = static_cast<const BbrSender*>(static_cast<PacingSender*>(controller)->sender());
    if (bbr->mode() == BbrSender::STARTUP && bbr->round_trip_count() >= 3 && !bbr->max_bandwidth().IsZero()) {
      startup_ratios.push_back(static_cast<double>(bbr->inner_pacing_rate().ToBitsPerSecond()) /
                               static_cast<double>(bbr->max_bandwidth().ToBitsPerSecond()));
    }
    if (last_mode == BbrSender::STARTUP && bbr->mode() != BbrSender::STARTUP) exit_round = bbr->round_trip_count();
    if (bbr->mode() == BbrSender::PROBE_BW && (cycle_gains.empty() || cycle_gains.back() != bbr->pacing_gain() ||
                                               last_mode != BbrSender::PROBE_BW)) {
      cycle_gains.push_back(bbr->pacing_gain());
    }
    if (bbr->mode() == BbrSender::PROBE_RTT) {
      if (last_mode != BbrSender::PROBE_RTT) {
        probe_rtt_start = now;
        probe_rtt_start_gap_us = (now - last_min_rtt_update).ToMicroseconds();
        probe_rtt_target = 0;
        probe_rtt_max_window = 0;
      }
      probe_rtt_max_window = std::max(probe_rtt_max_window, bbr->GetCongestionWindow());
      probe_rtt_target = std::max(probe_rtt_target, bbr->ProbeRttCongestionWindow());
      probe_rtt_length_us = (now - probe_rtt_start).ToMicroseconds();
    } else if (bbr->min_rtt() != min_rtt || bbr->min_rtt_timestamp() != last_min_rtt_update) {
      min_rtt = bbr->min_rtt();
      last_min_rtt_update = bbr->min_rtt_timestamp();
    }
    if (bbr->mode() == BbrSender::PROBE_BW && now.ToMicroseconds() > 5000000) {
      filter_low = std::min(filter_low, bbr->max_bandwidth().ToBitsPerSecond());
      filter_high = std::max(filter_high, bbr->max_bandwidth().ToBitsPerSecond());
    }
    last_mode = bbr->mode();
  };
  Simulate(s);
  // The event that seeds the pacing rate from the initial window has no gain; every later STARTUP event paces at
  // 2.885 times the filter.
  ASSERT_GE(startup_ratios.size(), 2u);
  for (size_t i = 1; i < startup_ratios.size(); ++i) EXPECT_NEAR(startup_ratios[i], 2.885, 0.029) << i;
  EXPECT_GT(exit_round, 0u);
  ASSERT_GE(cycle_gains.size(), 2u);
  EXPECT_NE(cycle_gains.front(), 0.75f);
  for (size_t i = 1; i < cycle_gains.size(); ++i) {
    if (cycle_gains[i] == 0.75f) {
      EXPECT_EQ(cycle_gains[i - 1], 1.25f) << i;
    }
  }
  ASSERT_GE(probe_rtt_start_gap_us, 0);
  EXPECT_GE(probe_rtt_start_gap_us, 10000000);
  EXPECT_LE(probe_rtt_start_gap_us, 10000000 + 2 * 45000);
  EXPECT_LE(probe_rtt_max_window, probe_rtt_target);
  EXPECT_GE(probe_rtt_length_us, 200000);
  EXPECT_GE(filter_low, s.rate_bps * 95 / 100);
  EXPECT_LE(filter_high, s.rate_bps * 108 / 100);
}

}  // namespace
}  // namespace kelto::kut::ccsim
