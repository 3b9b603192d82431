#include "engine/kut/core/send_side_bwe/delay_based_bwe.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelto {
namespace {

struct Deltas {
  bool computed = false;
  int64_t send = 0;
  int64_t arrival = 0;
  int32_t size = 0;
};

Deltas Feed(InterArrival* ia, int64_t send_ms, int64_t arrival_ms, int64_t system_ms = -1) {
  Deltas d;
  d.computed = ia->ComputeDeltas(send_ms, arrival_ms, system_ms < 0 ? arrival_ms : system_ms, 100, &d.send,
                                 &d.arrival, &d.size);
  return d;
}

TEST(InterArrivalTest, GroupsBySendTimeAndJoinsBursts) {
  InterArrival ia(5, true);
  // Group A: sends 0..5 ms; group B: 6 and 10 (10 - 6 <= 5); 20 opens C and yields B against A.
  for (auto [send, arrival] : {std::pair{0, 100}, {2, 102}, {5, 105}, {6, 106}, {10, 110}}) {
    EXPECT_FALSE(Feed(&ia, send, arrival).computed) << send;
  }
  Deltas d = Feed(&ia, 20, 120);
  ASSERT_TRUE(d.computed);
  EXPECT_EQ(d.send, 5);
  EXPECT_EQ(d.arrival, 5);
  EXPECT_EQ(d.size, -100);  // 200 bytes after 300
  EXPECT_FALSE(Feed(&ia, 15, 125).computed);  // older than the group's last send: ignored

  InterArrival burst(5, true);
  EXPECT_FALSE(Feed(&burst, 0, 100).computed);
  EXPECT_FALSE(Feed(&burst, 10, 101).computed);  // sent 10 ms later but arrived 1 ms later: same burst
  EXPECT_FALSE(Feed(&burst, 20, 150).computed);
  d = Feed(&burst, 30, 200);
  ASSERT_TRUE(d.computed);
  EXPECT_EQ(d.send, 10);  // the burst ended at send 10
  EXPECT_EQ(d.arrival, 49);
}

TEST(InterArrivalTest, ClockJumpsAndReorderingGiveNoSample) {
  InterArrival jump(5, true);
  Feed(&jump, 0, 100, 100);
  Feed(&jump, 10, 110, 110);
  EXPECT_TRUE(Feed(&jump, 20, 3200, 120).computed);
  // The group at 3200 arrived 3080 ms later but was handled 10 ms later: the state restarts.
  EXPECT_FALSE(Feed(&jump, 30, 3210, 130).computed);
  EXPECT_FALSE(Feed(&jump, 40, 3220, 140).computed);
  EXPECT_FALSE(Feed(&jump, 50, 3230, 150).computed);
  EXPECT_TRUE(Feed(&jump, 60, 3240, 160).computed);

  InterArrival reorder(5, true);
  Feed(&reorder, 0, 500);
  Feed(&reorder, 10, 400);
  int computed = 0;
  for (int i = 0; i < 3; ++i) computed += Feed(&reorder, 20 + 10 * i, 300 - 50 * i).computed;
  EXPECT_EQ(computed, 0);
  // After the third reordered group the state restarted: two more groups give a sample again.
  Feed(&reorder, 60, 600);
  EXPECT_TRUE(Feed(&reorder, 70, 610).computed);
}

// Nineteen samples at one arrival time keep the threshold at 12.5 (no time passes); the twentieth, 10 ms later with
// a delay jump D, gives a modified trend of 0.8 D.
TrendlineEstimator Primed(float send_delta) {
  TrendlineEstimator t(20, 0.9f, 4.0f);
  for (int i = 0; i < 19; ++i) t.Update(send_delta, send_delta, 1000);
  return t;
}

TEST(TrendlineEstimatorTest, DetectionFollowsTheModifiedTrend) {
  TrendlineEstimator first(20, 0.9f, 4.0f);
  first.Update(500, 5, 1000);
  EXPECT_EQ(first.State(), DelayUsageState::kNormal);  // fewer than two deltas
  TrendlineEstimator short_history(20, 0.9f, 4.0f);
  for (int i = 0; i < 19; ++i) short_history.Update(5 + 10, 5, 1000 + 5 * i);
  EXPECT_EQ(short_history.previous_trend(), 0);  // no trend before 20 points

  TrendlineEstimator heavy = Primed(5);
  EXPECT_EQ(heavy.threshold(), 12.5f);
  heavy.Update(5 + 37.5f, 5, 1010);  // T = 30 on the first sample above the threshold
  EXPECT_EQ(heavy.State(), DelayUsageState::kHeavyOveruse);

  TrendlineEstimator far = Primed(5);
  far.Update(5 + 50, 5, 1010);  // T = 40 > 12.5 + 15: the threshold stays, its update time moves
  EXPECT_EQ(far.threshold(), 12.5f);
  EXPECT_EQ(far.threshold_update_ms(), 1010);

  // T = 20, then a slowly rising trend: overuse once more than 10 ms of over-use gathered over two samples or more.
  struct Case {
    float send_delta;
    float rise;
    std::vector<DelayUsageState> states;
  } cases[] = {
      {5, 3, {DelayUsageState::kNormal, DelayUsageState::kNormal, DelayUsageState::kOveruse}},
      {30, 3, {DelayUsageState::kNormal, DelayUsageState::kOveruse, DelayUsageState::kOveruse}},
      // A trend that falls while T grows with the count never over-uses.
      {30, 0, {DelayUsageState::kNormal, DelayUsageState::kNormal, DelayUsageState::kNormal}},
  };
  for (const Case& c : cases) {
    TrendlineEstimator t = Primed(c.send_delta);
    t.Update(c.send_delta + 25, c.send_delta, 1010);
    std::vector<DelayUsageState> states = {t.State()};
    for (int i = 0; i < 2; ++i) {
      t.Update(c.send_delta + c.rise, c.send_delta, 1020 + 10 * i);
      states.push_back(t.State());
    }
    EXPECT_EQ(states, c.states) << c.send_delta << " " << c.rise;
  }

  TrendlineEstimator flat(20, 0.9f, 4.0f);
  for (int i = 0; i < 200; ++i) flat.Update(5, 5, 1000 + 100 * i);
  EXPECT_EQ(flat.threshold(), 6.0f);  // the floor
}

TEST(TrendlineEstimatorTest, ALastingDropBelowTheDelayFloorAsksForAFreshStart) {
  TrendlineEstimator t = Primed(5);
  int64_t now = 1010;
  t.Update(5 - 50, 5, now);  // the queue drained: underuse opens a 2 s window
  ASSERT_EQ(t.State(), DelayUsageState::kUnderuse);
  // The smoothed delay settles at -50; the window closes 2 s after the last underuse.
  while (t.delay_floor() == 0 && now < 20000) t.Update(5, 5, now += 10);
  EXPECT_NEAR(t.delay_floor(), -50, 0.5);
  EXPECT_FALSE(t.MinDelayDecreased());
  t.Update(5 - 30, 5, now += 10);
  int below = 0;
  while (!t.MinDelayDecreased() && now < 40000) {
    below += t.smoothed_delay_ms() < t.delay_floor() - 5;
    t.Update(5, 5, now += 10);
  }
  below += t.smoothed_delay_ms() < t.delay_floor() - 5;
  EXPECT_TRUE(t.MinDelayDecreased());
  EXPECT_EQ(below, 26);
}

PacketFeedback Received(int64_t send_ms, int64_t arrival_ms) {
  PacketFeedback pf(arrival_ms, 0);
  pf.send_time_ms = send_ms;
  pf.payload_size = 1200;
  return pf;
}

TEST(DelayBasedBweTest, FiveReportsWithoutSendTimesHalveTheEstimateOnce) {
  DelayBasedBwe bwe;
  bwe.SetStartBitrate(1000000);
  std::vector<PacketFeedback> unknown = {PacketFeedback(500, 1)};
  std::vector<bool> updated;
  for (int i = 0; i < 9; ++i) updated.push_back(bwe.IncomingPacketFeedbackVector(unknown, std::nullopt, 600).updated);
  EXPECT_EQ(updated, (std::vector<bool>{false, false, false, false, true, false, false, false, false}));
  EXPECT_EQ(bwe.rate_control().LatestEstimate(), 500000u);
  EXPECT_FALSE(bwe.IncomingPacketFeedbackVector({}, std::nullopt, 700).updated);

  // A report with send times resets the count.
  bwe.IncomingPacketFeedbackVector({Received(10, 20)}, std::nullopt, 800);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(bwe.IncomingPacketFeedbackVector(unknown, std::nullopt, 900).updated);
}

TEST(DelayBasedBweTest, SteadyDelayGrowsTheEstimateAndARisingQueueCutsIt) {
  DelayBasedBwe bwe;
  bwe.SetStartBitrate(500000);
  DelayBasedBwe::Result result;
  int64_t t = 0;
  for (; t < 3000; t += 20) result = bwe.IncomingPacketFeedbackVector({Received(t, t + 50)}, 400000, t + 60);
  EXPECT_TRUE(result.updated);
  EXPECT_GT(result.target_bps, 500000u);
  uint32_t before = result.target_bps;
  for (int64_t i = 0; i < 40; ++i, t += 20) {
    result = bwe.IncomingPacketFeedbackVector({Received(t, t + 50 + 10 * i)}, 400000, t + 60 + 10 * i);
  }
  EXPECT_LT(bwe.rate_control().LatestEstimate(), before);
  EXPECT_NE(bwe.detector_state(), DelayUsageState::kNormal);
}

}  // namespace
}  // namespace kelto
