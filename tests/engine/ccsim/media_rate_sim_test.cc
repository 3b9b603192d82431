// The rate-based, utility-driven and engine controllers (types 4 to 8) on the simulated bottleneck.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/kut/core/congestion_control/kelto_cc_sender.h"
#include "engine/kut/core/congestion_control/pacing_sender.h"
#include "engine/kut/core/congestion_control/pcc_sender.h"
#include "engine/kut/testing/cc_sim/cc_sim.h"
#include "testing/engine/kelto_bandwidth_estimation_peer.h"

namespace kelto::kut::ccsim {
namespace {

// Takes each flow's mean rate from 10 s to 60 s, so the start-up phase does not count. The result
// must hold at least two flows, as flows[0] and flows[1] are read unchecked.
double Jain(const Result& result) {
  return JainIndex({static_cast<double>(result.flows[0].RateBetween(10000000, 60000000)),
                    static_cast<double>(result.flows[1].RateBetween(10000000, 60000000))});
}

// Equal trace hashes stand for equal runs here, so one difference in behaviour between the three
// types fails the test.
TEST(MediaRateSimTest, TheThreeRateBasedTypesBehaveAlike) {
  std::vector<uint64_t> hashes;
  for (CongestionControlType type : {kWebRTCGoogCC, kWebRTCBBR, kWebRTCPCC}) {
    Scenario s = MakeScenario("S12", type);
    s.duration_us = 20000000;
    hashes.push_back(Simulate(s).trace_hash);
  }
  EXPECT_EQ(hashes[0], hashes[1]);
  EXPECT_EQ(hashes[0], hashes[2]);
}

TEST(MediaRateSimTest, TheSendSideEstimatorRampsSettlesAndFollowsAStep) {
  Scenario s12 = MakeScenario("S12", kWebRTCGoogCC);
  FlowResult flow = Simulate(s12).flows[0];
  ASSERT_FALSE(flow.trace.empty());
  EXPECT_EQ(flow.trace.front().estimate_bps, 300000);
  // About 8 % per second of multiplicative increase from 5 to 15 s.
  double growth = std::pow(static_cast<double>(flow.EstimateBetween(15000000, 15100000).mean_bps) /
                               static_cast<double>(flow.EstimateBetween(5000000, 5100000).mean_bps),
                           0.1);
  // The exponent 0.1 is a tenth root over the ten seconds between the two samples: an estimate
  // that grows 2.16 times gives 1.08. The bounds accept a total growth of about 1.63 to 2.59
  // times.
  EXPECT_GE(growth, 1.05);
  EXPECT_LE(growth, 1.10);
  FlowResult::EstimateRange late = flow.EstimateBetween(45000000, 60000000);
  EXPECT_GE(late.min_bps, s12.rate_bps * 6 / 10);
  EXPECT_LE(late.max_bps, s12.rate_bps * 105 / 100);
  EXPECT_LE(flow.queue_delay_p50_ms, 100);

  Scenario s6 = MakeScenario("S6", kWebRTCGoogCC);
  FlowResult stepped = Simulate(s6).flows[0];
  int64_t below = stepped.FirstEstimateCrossing(s6.rate_step_us, 1100000, false);
  // A negative result means no crossing was found. The test has to stop on it, because a negative
  // value minus the step time would pass the limit below.
  ASSERT_GE(below, 0);
  EXPECT_LE(below - s6.rate_step_us, 5000000);

  // Steady random loss is no excess over the average loss: the estimate still climbs.
  Scenario lossy = MakeScenario("S12L", kWebRTCGoogCC);
  FlowResult lossy_flow = Simulate(lossy).flows[0];
  EXPECT_GE(lossy_flow.EstimateBetween(45000000, 60000000).mean_bps, lossy.rate_bps * 6 / 10);

  for (const FlowResult* f : {&flow, &stepped, &lossy_flow}) {
    EXPECT_GE(f->EstimateBetween(0, 60000000).min_bps, 10000);
  }
  EXPECT_GE(Jain(Simulate(MakeScenario("S8", kWebRTCGoogCC))), 0.85);
}

TEST(MediaRateSimTest, PccDoublesWhileStartingThenHoldsTheLink) {
  Scenario s1 = MakeScenario("S1", kPCC);
  std::vector<int64_t> starting_rates;
  bool left_starting = false;
  // The casts are unchecked, so this callback fits only a scenario whose controller is a PccSender
  // inside a PacingSender. Consecutive equal rates are stored once, which makes each entry a
  // change of rate.
  s1.on_event = [&](size_t, Time, SendAlgorithmInterface* controller) {
    auto* pcc = static_cast<const PccSender*>(static_cast<PacingSender*>(controller)->sender());
    if (pcc->mode() != PccSender::STARTING) {
      left_starting = true;
    } else if (starting_rates.empty() || starting_rates.back() != pcc->sending_rate().ToBitsPerSecond()) {
      starting_rates.push_back(pcc->sending_rate().ToBitsPerSecond());
    }
  };
  FlowResult flow = Simulate(s1).flows[0];
  EXPECT_TRUE(left_starting);
  // The doubling loop starts at index 2, so fewer than three rates would leave it with nothing to
  // compare.
  ASSERT_GE(starting_rates.size(), 3u);
  // The first event scales the start by the initial over the measured round trip; then each step doubles.
  for (size_t i = 2; i < starting_rates.size(); ++i) EXPECT_EQ(starting_rates[i], 2 * starting_rates[i - 1]) << i;
  int64_t mid = flow.RateBetween(10000000, 30000000);
  EXPECT_GE(mid, s1.rate_bps * 7 / 10);
  EXPECT_LE(mid, s1.rate_bps * 11 / 10);
  EXPECT_LT(flow.loss_rate, 0.05);

  EXPECT_GE(Simulate(MakeScenario("S3", kPCC)).flows[0].utilisation, 0.6);
  EXPECT_GE(Jain(Simulate(MakeScenario("S8", kPCC))), 0.9);
  Scenario s11 = MakeScenario("S11", kPCC);
  Result against_cubic = Simulate(s11);
  // This asks only that neither side is starved: each flow keeps a tenth of the link, not a fair
  // half.
  for (const FlowResult& f : against_cubic.flows) EXPECT_GE(f.RateBetween(10000000, 60000000), s11.rate_bps / 10);
}

TEST(MediaRateSimTest, TheEngineControllerStaysWithinItsLimitsAndHolds) {
  Scenario s12 = MakeScenario("S12", kKeltoCC);
  FlowResult flow = Simulate(s12).flows[0];
  EXPECT_EQ(flow.trace.front().estimate_bps, 300000);
  EXPECT_LE(flow.EstimateBetween(0, 60000000).max_bps, 600000);
  // 540000 is nine tenths of the 600000 limit checked above, and the climb from 300000 may take up
  // to 30 s.
  int64_t reached = flow.FirstEstimateCrossing(0, 540000, true);
  ASSERT_GE(reached, 0);
  EXPECT_LE(reached, 30000000);

  // While a hold lasts, the published target stays at or below its ceiling.
  int holds = 0;
  int above = 0;
  // Both scenarios below share this callback, so the two counters add up over both runs.
  auto watch = [&](size_t, Time, SendAlgorithmInterface* controller) {
    auto* sender = static_cast<const KeltoCCSender*>(static_cast<PacingSender*>(controller)->sender());
    const auto& state = KeltoBandwidthEstimationPeer::State(sender->estimator());
    // -1 marks that no hold is active; chold is compared only during a hold.
    if (state.onhold == -1) return;
    ++holds;
    above += sender->BandwidthEstimate().ToKBitsPerSecond() > state.chold;
  };
  Scenario s7 = MakeScenario("S7", kKeltoCC);
  s7.on_event = watch;
  FlowResult narrow = Simulate(s7).flows[0];
  EXPECT_LE(narrow.queue_delay_p50_ms, 200);
  Scenario s8 = MakeScenario("S8", kKeltoCC);
  s8.on_event = watch;
  EXPECT_GE(Jain(Simulate(s8)), 0.85);
  // Without at least one observed hold, the zero in the next check would prove nothing.
  EXPECT_GT(holds, 0);
  EXPECT_EQ(above, 0);
}

}  // namespace
}  // namespace kelto::kut::ccsim
