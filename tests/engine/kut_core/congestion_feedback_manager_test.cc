/*
 * Checks when congestion feedback is sent, resent and accepted, and how statistics become a frame
 * and are read back. Composing a frame for piggybacking restarts the wait for a standalone one;
 * standalone and resent frames go out through the delegate. The manager starts at 1000 ms on the
 * simulated clock, and later times are passed in by hand. The two conversion functions are tested
 * without a manager.
 */
#include "engine/kut/network/congestion_feedback_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/kut/network/connection_stats.h"
#include "testing/engine/kut/sim_clock.h"

namespace kelto::kut {
namespace {

using testing::SimScheduler;

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }
Time::Delta Ms(int64_t ms) { return Time::Delta::FromMilliseconds(ms); }

// Acts as the manager's delegate and keeps just the send time and the frame's timestamp. sim_ and
// stats_ are declared before manager_ because it is built with their addresses.
class CongestionFeedbackManagerTest : public ::testing::Test, public CongestionFeedbackManager::Delegate {
 protected:
  void OnComposedCongestionFeedback(Time now, CongestionFeedbackFrame frame) override {
    sent_.push_back({now, frame.timestamp_ms});
  }
  SimScheduler sim_{At(1000)};
  ConnectionStats stats_;
  CongestionFeedbackManager manager_{&sim_, this, &stats_};
  std::vector<std::pair<Time, uint32_t>> sent_;
};

TEST_F(CongestionFeedbackManagerTest, WithoutDataAStandaloneFrameGoesOnceMoreThan300MsPassed) {
  manager_.MaybeGenerateCongestionFeedback(At(1300));
  EXPECT_TRUE(sent_.empty());
  // Exactly 300 ms after the start is not enough. The timestamp counts from construction: 1301 -
  // 1000 = 301.
  manager_.MaybeGenerateCongestionFeedback(At(1301));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].second, 301u);
}

TEST_F(CongestionFeedbackManagerTest, PiggybackedFeedbackEveryFewPacketsSuppressesStandaloneFrames) {
  for (int64_t t = 1050; t <= 3000; t += 50) {
    // Piggybacking is asked first in each step, so a frame composed here has already restarted the
    // wait when the standalone check runs.
    if (manager_.IsTimeToSendCongestionFeedback(At(t), Ms(0))) manager_.ComposeCongestionFeedbackFrame(At(t));
    manager_.MaybeGenerateCongestionFeedback(At(t));
  }
  EXPECT_TRUE(sent_.empty());
}

TEST_F(CongestionFeedbackManagerTest, OnlyTheNewestRecentLostFrameIsResent) {
  CongestionFeedbackFrame frame = manager_.ComposeCongestionFeedbackFrame(At(1100));
  // This frame is 600 ms old when its loss is noticed, too old to be worth resending. The one
  // composed at 2000 is 400 ms old at 2400 and goes out again.
  manager_.OnCongestionFeedbackLost(At(1700), frame);
  EXPECT_TRUE(sent_.empty());
  frame = manager_.ComposeCongestionFeedbackFrame(At(2000));
  manager_.OnCongestionFeedbackLost(At(2400), frame);
  EXPECT_EQ(sent_.size(), 1u);
  manager_.ComposeCongestionFeedbackFrame(At(2450));
  manager_.OnCongestionFeedbackLost(At(2500), frame);  // a newer frame exists
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(CongestionFeedbackManagerTest, IncomingFramesMustBeNewer) {
  CongestionFeedbackFrame frame;
  for (uint32_t ts : {100u, 300u}) {
    frame.timestamp_ms = ts;
    EXPECT_TRUE(manager_.OnCongestionFeedbackReceived(At(1100), frame));
  }
  frame.timestamp_ms = 200;
  // The refused frame does not refresh the arrival time: the limit is still 1100 + 2 x 200 = 1500,
  // where counting from 1200 would give 1600.
  EXPECT_FALSE(manager_.OnCongestionFeedbackReceived(At(1200), frame));
  EXPECT_FALSE(manager_.IsPeerStatsOutdated(At(1500)));
  EXPECT_TRUE(manager_.IsPeerStatsOutdated(At(1501)));  // twice the 200 ms interval
  // Twice 6 s would be 12 s, but the limit stops at 10 s: 1100 + 10000 = 11100.
  manager_.set_interval(Time::Delta::FromSeconds(6));
  EXPECT_FALSE(manager_.IsPeerStatsOutdated(At(11100)));
  EXPECT_TRUE(manager_.IsPeerStatsOutdated(At(11101)));
}

// With null statistics there is nothing to compose from, so even 99 seconds after the start no
// frame is sent.
TEST_F(CongestionFeedbackManagerTest, WithoutStatisticsNothingIsEverDue) {
  CongestionFeedbackManager bare(&sim_, this, nullptr);
  bare.MaybeGenerateCongestionFeedback(At(100000));
  EXPECT_TRUE(sent_.empty());
}

TEST(FeedbackFrameTest, ComposedFromStatisticsAndDumpedIntoThePeersView) {
  ConnectionStats stats;
  stats.sent_loss_ratio = 0.25f;
  stats.bandwidth_estimate = Bandwidth(2000000);
  stats.sent_rate = Bandwidth(1500000);
  stats.queued_bytes = 1000;
  stats.pacing_rate = Bandwidth(800000);
  // The rate of stream 0xFFFF travels in the frame as the padding rate.
  stats.received_stream_stats.streams[0xFFFF].rate = Bandwidth(64000);
  CongestionFeedbackFrame frame = ComposeFeedbackFrame(stats, 42);
  EXPECT_EQ(frame.loss_percent, 25);
  EXPECT_EQ(frame.bandwidth_kbps, 2000);
  EXPECT_EQ(frame.sending_rate_kbps, 1500);
  // With no jitter known, the frame carries a marker, which the receiving side turns back into an
  // empty value and not into a number.
  EXPECT_EQ(frame.jitter95, CongestionFeedbackFrame::kUnknownJitter);
  EXPECT_EQ(frame.queueing_delay, 10u);  // 1000 bytes x 8000 / 800 kbit/s

  ConnectionStats peer;
  // The frame holds whole percents and kbit/s. The inputs are multiples of these, so the round
  // trip is exact.
  DumpFeedbackFrame(frame, &peer);
  EXPECT_FLOAT_EQ(peer.peer_loss_rate.value(), 0.25f);
  EXPECT_EQ(peer.peer_bandwidth_estimate.value(), Bandwidth(2000000));
  EXPECT_EQ(peer.peer_padding_rate.value(), Bandwidth(64000));
  EXPECT_FALSE(peer.peer_jitter_95.has_value());
  EXPECT_EQ(peer.peer_queueing_delay_ms.value(), 10u);
}

}  // namespace
}  // namespace kelto::kut
