#include "engine/kut/network/retransmission_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kut/core/congestion_control/adaptive_sequence_loss_algorithm.h"
#include "engine/kut/network/connection_stats.h"
#include "engine/kut/network/packet_streams.h"
#include "engine/kut/network/rtt_stats.h"
#include "testing/engine/kut/sim_clock.h"

namespace kelto::kut {
namespace {

using testing::SimScheduler;
using testing::SimTimer;

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }
Time::Delta Ms(int64_t ms) { return Time::Delta::FromMilliseconds(ms); }

class RetransmissionManagerTest : public ::testing::Test, public RetransmissionManager::Delegate {
 protected:
  void OnNormalLossTimeout(Time now) override { events_.push_back("loss@" + std::to_string(now.ToMilliseconds())); }
  void OnTailLossProbeTimeout(Time now, uint64_t count, uint64_t probes) override {
    events_.push_back("pto" + std::to_string(count) + "x" + std::to_string(probes) + "@" +
                      std::to_string(now.ToMilliseconds()));
  }
  void OnAckStuckTimeout(Time now) override { events_.push_back("stuck@" + std::to_string(now.ToMilliseconds())); }
  std::unique_ptr<base::Timer> CreateTimer() override {
    ++timers_made_;
    return std::make_unique<SimTimer>(&sim_);
  }

  // Sends one retransmittable packet now and reports it.
  void Send(uint32_t number) {
    DataPacket* packet = stream_.GetNextDataPacket();
    *packet = DataPacket(number, 1000, nullptr);
    StreamFrame frame(3, 0);
    std::string bytes(100, 'x');
    frame.set_payload(memory::MemSliceSpan(bytes.data(), bytes.size()));
    packet->AddFrame(std::move(frame));
    stream_.OnPacketSent(packet, sim_.Now(), 0);
    manager_.OnPacketSent(true, sim_.Now());
  }

  SimScheduler sim_{At(1000)};
  RttStats rtt_;
  OutgoingPacketStream stream_{At(1), 1000};
  RetransmissionManager manager_{this, &sim_, rtt_, stream_};
  std::vector<std::string> events_;
  int timers_made_ = 0;
};

TEST_F(RetransmissionManagerTest, ProbeTimeoutBeforeAnySampleUsesTheInitialRtt) {
  EXPECT_EQ(manager_.GetProbeTimeoutDelay(), Ms(125));
}

TEST_F(RetransmissionManagerTest, ProbeTimeoutAddsTheDeviationAndItsFloorAndIsCapped) {
  rtt_.UpdateRtt(Ms(100), Ms(0), At(1));  // smoothed 100, deviation 50
  EXPECT_EQ(manager_.GetProbeTimeoutDelay(), Ms(175));
  ConnectionStats stats;
  stats.ack_jitter_addition = 40;
  manager_.set_stats(&stats);
  EXPECT_EQ(manager_.GetProbeTimeoutDelay(), Ms(190));
  stats.ack_jitter_addition = 10;
  EXPECT_EQ(manager_.GetProbeTimeoutDelay(), Ms(175));
  Send(1);
  for (int i = 0; i < 3; ++i) manager_.OnRetransmissionTimeout();
  EXPECT_EQ(manager_.backoff(), 8u);
  EXPECT_EQ(manager_.GetProbeTimeoutDelay(), Ms(600));
}

TEST_F(RetransmissionManagerTest, BackoffSaturatesInsteadOfWrappingSoTheTimeoutStaysCapped) {
  Send(1);
  for (int i = 0; i < 40; ++i) manager_.OnRetransmissionTimeout();
  EXPECT_EQ(manager_.consecutive_pto_count(), 40u);
  EXPECT_EQ(manager_.backoff(), 0xFFFFFFFFu);
  EXPECT_EQ(manager_.GetProbeTimeoutDelay(), Ms(600));
}

TEST_F(RetransmissionManagerTest, TheDeadlineMovesAtMostOncePer10Ms) {
  Send(1);
  EXPECT_EQ(manager_.retransmission_time(), At(1125));
  sim_.AdvanceBy(Ms(5));
  Send(2);
  EXPECT_EQ(manager_.retransmission_time(), At(1125));
  sim_.AdvanceBy(Ms(6));
  Send(3);
  EXPECT_EQ(manager_.retransmission_time(), At(1136));
}

TEST_F(RetransmissionManagerTest, APtoAsksForTwoProbesAndTheSecondProbeReArmsWithTheDoubledBackoff) {
  Send(1);
  sim_.AdvanceTo(At(1130));  // polled every 10 ms: the deadline 1125 is seen at 1130
  ASSERT_EQ(events_, std::vector<std::string>{"pto1x2@1130"});
  EXPECT_EQ(manager_.retransmission_time(), Time());
  Send(2);
  EXPECT_EQ(manager_.retransmission_time(), Time());  // one probe still pending
  Send(3);
  EXPECT_EQ(manager_.retransmission_time(), At(1130) + Ms(225));
  manager_.OnAckFrame(sim_.Now(), true);
  EXPECT_EQ(manager_.backoff(), 1u);
  EXPECT_EQ(manager_.consecutive_pto_count(), 0u);
}

// A timeout that sent fewer probes than it asked for (the eighth sends none; a single resend may be all that leaves)
// waits for no more and keeps a deadline, with the doubled backoff, for what is still in flight; the poll timer goes
// on and the next timeout fires there.
TEST_F(RetransmissionManagerTest, ATimeoutThatSentFewerProbesThanItAskedForKeepsADeadline) {
  Send(1);
  sim_.AdvanceTo(At(1130));
  ASSERT_EQ(events_, std::vector<std::string>{"pto1x2@1130"});
  ASSERT_EQ(manager_.pending_probe_count(), 2u);
  manager_.StopWaitingForProbes(sim_.Now());  // nothing went out: the deadline runs from packet 1's send
  EXPECT_EQ(manager_.pending_probe_count(), 0u);
  EXPECT_EQ(manager_.retransmission_time(), At(1000) + Ms(225));
  sim_.AdvanceTo(At(1230));
  ASSERT_EQ(events_, (std::vector<std::string>{"pto1x2@1130", "pto2x2@1230"}));
  Send(2);  // one of the two probes
  EXPECT_EQ(manager_.retransmission_time(), Time());
  manager_.StopWaitingForProbes(sim_.Now());
  EXPECT_EQ(manager_.retransmission_time(), At(1230) + Ms(425));
  sim_.AdvanceTo(At(1660));
  EXPECT_EQ(events_, (std::vector<std::string>{"pto1x2@1130", "pto2x2@1230", "pto3x2@1660"}));
}

TEST_F(RetransmissionManagerTest, APendingLossTimeoutSwitchesToLossModeWithAtLeastTwoMilliseconds) {
  Time::Delta max_delay = Time::Delta::FromSeconds(3);
  AdaptiveSequenceLossAlgorithm loss(&sim_, max_delay);
  manager_.set_loss_algorithm(&loss);
  rtt_.set_initial_rtt(Ms(1));
  Send(8);
  Send(9);
  stream_.MarkAsAcked(9, sim_.Now(), Ms(0), Ms(-1));
  // Threshold 1: 8 is not lost yet but gets a timeout at its send time + 5 ms + 1 ms.
  EXPECT_TRUE(loss.DetectLostPackets(stream_, sim_.Now(), rtt_, 9, Ms(-1)).empty());
  EXPECT_EQ(manager_.GetRetransmissionMode(), LOSS_MODE);
  EXPECT_EQ(manager_.GetRetransmissionTime(sim_.Now()), At(1006));
  EXPECT_EQ(manager_.GetRetransmissionTime(At(1010)), At(1012));
  manager_.OnAckFrame(sim_.Now(), false);
  sim_.AdvanceTo(At(1010));
  EXPECT_EQ(events_, std::vector<std::string>{"loss@1010"});
  EXPECT_STREQ(ModeToString(LOSS_MODE), "LOSS_MODE");
  EXPECT_STREQ(ModeToString(static_cast<RetransmissionTimeoutMode>(9)), "");
}

TEST_F(RetransmissionManagerTest, TheAckStuckDeadlineFiresOnceAndTheTimerGoesWhenNothingIsLeft) {
  Send(1);
  manager_.set_ack_stuck_time(At(1015));
  stream_.MarkAsAcked(1, At(1001), Ms(0), Ms(-1));
  manager_.OnAckFrame(At(1001), true);  // nothing in flight: no retransmission deadline
  sim_.AdvanceTo(At(1020));
  EXPECT_EQ(events_, std::vector<std::string>{"stuck@1020"});
  EXPECT_TRUE(manager_.has_timer());
  sim_.AdvanceTo(At(1030));
  EXPECT_FALSE(manager_.has_timer());
}

// A poll timer stopped for want of deadlines is started again by the next send, the same timer with the same
// callback: a later probe timeout still fires, at its time.
TEST_F(RetransmissionManagerTest, TheNextSendRestartsTheStoppedPollTimer) {
  Send(1);
  stream_.MarkAsAcked(1, At(1001), Ms(0), Ms(-1));
  manager_.OnAckFrame(At(1001), true);
  sim_.AdvanceTo(At(1020));
  EXPECT_FALSE(manager_.has_timer());
  Send(2);  // at 1020: deadline 1020 + 125
  EXPECT_TRUE(manager_.has_timer());
  EXPECT_EQ(manager_.retransmission_time(), At(1145));
  sim_.AdvanceTo(At(1140));
  EXPECT_TRUE(events_.empty());
  sim_.AdvanceTo(At(1150));
  EXPECT_EQ(events_, std::vector<std::string>{"pto1x2@1150"});
  EXPECT_EQ(timers_made_, 1);
}

}  // namespace
}  // namespace kelto::kut
