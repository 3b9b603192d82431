/*
 * Drives the ack collector, its delay algorithms and the periodic mode check that joins them,
 * under a simulated clock. Received packets gather in the collector until the alarm fires, a flush
 * or a much shorter delay forces them out, or a caller takes the frame for piggybacking. Composed
 * frames reach the delegate as bytes, which are kept and compared or parsed back. Time moves when
 * a test advances it, so packets received without an advance between them share one moment. The
 * delay algorithms are called with explicit times and need no alarm.
 */
#include "engine/kut/network/ack_collector.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/kut/network/ack_algorithm.h"
#include "engine/kut/network/connection_stats.h"
#include "engine/kut/network/rtt_stats.h"
#include "testing/engine/kut/sim_clock.h"

namespace kelto::kut {
namespace {

using testing::SimAlarm;
using testing::SimScheduler;

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }
Time::Delta Ms(int64_t ms) { return Time::Delta::FromMilliseconds(ms); }

// The packets an ack frame on the wire acknowledges.
PacketNumberQueue Parse(const AckBytes& bytes) {
  // Reads the composed bytes back through AckFrame, so that the tests can look at packet numbers
  // and not at the encoding. The queue is returned by value and outlives the local frame.
  memory::MemBuf* buf = memory::MemBuf::Create(bytes.data(), static_cast<uint32_t>(bytes.size()));
  memory::MemSlice slice(buf);
  AckFrame frame;
  EXPECT_TRUE(frame.SerializeFrom(slice));
  return frame.packets();
}

// Acts as the collector's delegate itself and stores what it is handed together with the time.
// Members are built in declaration order, so sim_ has to precede alarm_, and both have to precede
// collector_, which is given their addresses.
class AckCollectorTest : public ::testing::Test, public AckCollector::Delegate {
 protected:
  void OnComposedAckFrame(Time now, AckBytes&& frame) override { frames_.push_back({now, std::move(frame)}); }
  // The empty PacketNumber stands for the peer's largest, so these packets confirm nothing.
  void Receive(uint32_t pn, HasRetransmittableData data = HAS_RETRANSMITTABLE_DATA) {
    collector_.OnDataPacketRecevied(sim_.Now(), pn, PacketNumber(), data);
  }

  SimScheduler sim_{At(1000)};
  SimAlarm alarm_{&sim_};
  AckCollector collector_{&alarm_, &sim_, this, false, Ms(25)};
  std::vector<std::pair<Time, AckBytes>> frames_;
};

TEST_F(AckCollectorTest, DelayedAckArmsOnceHoldsPiggybackingAndFlushesAtTheDeadline) {
  collector_.set_piggyback_aggregation(true);
  Receive(1);
  EXPECT_EQ(alarm_.deadline(), At(1025));
  // Piggybacking is held for three quarters of the ack delay: 0.75 x 25 ms = 18750 us after the
  // first packet.
  EXPECT_EQ(collector_.piggyback_hold_time(), At(1000) + Time::Delta::FromMicroseconds(18750));
  sim_.AdvanceBy(Ms(5));
  // The deadline belongs to the oldest waiting packet. Arming again here would move it to 1030,
  // and a steady stream could then postpone the ack without end.
  Receive(2);
  EXPECT_EQ(alarm_.deadline(), At(1025));
  EXPECT_TRUE(frames_.empty());
  sim_.AdvanceTo(At(1025));
  ASSERT_EQ(frames_.size(), 1u);
  PacketNumberQueue acked = Parse(frames_[0].second);
  EXPECT_EQ(acked.Min(), PacketNumber(1));
  EXPECT_EQ(acked.Max(), PacketNumber(2));
  EXPECT_EQ(collector_.piggyback_hold_time(), Time());
  EXPECT_FALSE(collector_.HasPacketsToAck());
}

// A packet without retransmittable data neither arms the alarm nor counts as waiting. If such
// packets were acknowledged, two idle peers could go on answering each other's acks.
TEST_F(AckCollectorTest, AnAckOnlyPacketIsNeverAcknowledged) {
  Receive(1, NO_RETRANSMITTABLE_DATA);
  EXPECT_FALSE(alarm_.IsSet());
  EXPECT_FALSE(collector_.HasPacketsToAck());
  sim_.AdvanceBy(Ms(100));
  EXPECT_TRUE(frames_.empty());
}

TEST_F(AckCollectorTest, WithoutDelayAFrameGoesAtOnceOrWhenTheReceivingScopeEnds) {
  collector_.set_ack_delay(Time::Delta::Zero());
  Receive(1);
  ASSERT_EQ(frames_.size(), 1u);
  {
    // While the scope lives, the frame for packet 2 is held back, and its end sends it. Hence the
    // inner braces: the count is still 1 inside them and 2 after.
    AckCollector::PendingInstantAckFrame scope(&collector_, sim_.Now());
    Receive(2);
    EXPECT_EQ(frames_.size(), 1u);
  }
  ASSERT_EQ(frames_.size(), 2u);
  // A minimum of 2 shows that packet 1 is not repeated: with ack-ack off, a reported packet stays
  // out of later frames.
  EXPECT_EQ(Parse(frames_[1].second).Min(), PacketNumber(2));
}

TEST_F(AckCollectorTest, ShrinkingTheDelayByMoreThan30MsFlushes) {
  collector_.set_ack_delay(Ms(40));
  Receive(1);
  // From 40 to 15 is a drop of 25 ms and leaves the packet waiting. After the return to 40, the
  // drop to 5 is 35 ms and sends it at once. No time passes, so the alarm plays no part.
  collector_.set_ack_delay(Ms(15));
  EXPECT_TRUE(frames_.empty());
  collector_.set_ack_delay(Ms(40));
  collector_.set_ack_delay(Ms(5));
  EXPECT_EQ(frames_.size(), 1u);
}

TEST_F(AckCollectorTest, PiggybackingTakesTheNewestPacketsAndCancelsTheAlarmWhenDone) {
  Receive(1);
  Receive(2);
  AckBytes bytes;
  ASSERT_TRUE(collector_.TakeAckFrame(&bytes, sim_.Now()));
  EXPECT_EQ(Parse(bytes).Max(), PacketNumber(2));
  // Nothing is left to report, so the alarm due at 1025 is cancelled and a second take returns
  // false.
  EXPECT_FALSE(alarm_.IsSet());
  EXPECT_FALSE(collector_.TakeAckFrame(&bytes, sim_.Now()));
}

// A written frame's storage comes back and serves the next frames, which carry exactly the bytes that frames
// composed in fresh storage carry: nothing of the longer frame before them is left behind.
TEST(AckCollectorRecycleTest, AWrittenFramesStorageServesTheNextFramesWithTheSameBytes) {
  struct Side : AckCollector::Delegate {
    explicit Side(bool recycle) : recycle(recycle) {}
    void OnComposedAckFrame(Time, AckBytes&& frame) override {
      // Copy the bytes and note the address before recycling, which gives the storage away for
      // later frames to overwrite.
      written.emplace_back(frame.begin(), frame.end());
      storage.push_back(frame.data());
      // As the packet writer does once the frame is in a datagram.
      if (recycle) collector.RecycleAckBytes(std::move(frame));
    }
    void Receive(uint32_t first, uint32_t last) {
      for (uint32_t pn = first; pn <= last; ++pn) {
        collector.OnDataPacketRecevied(sim.Now(), PacketNumber(pn), PacketNumber(), HAS_RETRANSMITTABLE_DATA);
        // 255 packets x 40 us = 10.2 ms, below the 25 ms delay, so the alarm does not cut a batch,
        // while the receive times still differ.
        sim.AdvanceBy(Time::Delta::FromMicroseconds(40));
      }
    }
    // Counted from the last packet, 25 ms reach past the deadline set by the first one, so the
    // alarm fires.
    void Flush() { sim.AdvanceBy(Ms(25)); }
    bool recycle;
    SimScheduler sim{At(1000)};
    SimAlarm alarm{&sim};
    AckCollector collector{&alarm, &sim, this, false, Ms(25)};
    std::vector<std::vector<uint8_t>> written;
    std::vector<const unsigned char*> storage;
  };
  Side fresh(false), reused(true);
  for (Side* side : {&fresh, &reused}) {
    side->Receive(1, 255);  // the longest frame of the early form: 254 receive times
    side->Flush();
    side->Receive(270, 272);  // a short one after a gap
    side->Flush();
    side->Receive(300, 310);  // a span past the early form's: built through an ack frame, cut in two by the times
    side->Receive(600, 610);
    side->Flush();
    AckBytes piggybacked;
    side->Receive(620, 623);
    ASSERT_TRUE(side->collector.TakeAckFrame(&piggybacked, side->sim.Now()));
    side->written.emplace_back(piggybacked.begin(), piggybacked.end());
    side->storage.push_back(piggybacked.data());
  }
  // The five frames are packets 1 to 255, 270 to 272, the two parts of the third flush, and the
  // piggybacked one.
  ASSERT_EQ(reused.written.size(), 5u);
  // The second frame has to be shorter than the first, or bytes left over from the longer one
  // could not show.
  EXPECT_GT(reused.written[0].size(), 32u);
  EXPECT_LE(reused.written[1].size(), 32u);
  EXPECT_EQ(reused.written, fresh.written);
  // Every frame after the first was composed in the first one's storage.
  for (size_t i = 1; i < reused.storage.size(); ++i) EXPECT_EQ(reused.storage[i], reused.storage[0]) << i;
}

TEST(AckCollectorAckAckTest, PacketsConfirmedByThePeerLeaveBothQueues) {
  // The cut is the lower of the peer's 100 and the packet before the lowest unreported one:
  // min(100, 150) = 100 and min(100, 79) = 79. Without the second limit, packets 80 to 100 would
  // vanish before a frame had carried them.
  struct Cases {
    uint32_t lowest_unreported;
    uint32_t expected_cut;
  } cases[] = {{151, 100}, {80, 79}};
  for (const Cases& c : cases) {
    SimScheduler sim(At(1000));
    SimAlarm alarm(&sim);
    struct Sink : AckCollector::Delegate {
      void OnComposedAckFrame(Time, AckBytes&&) override {}
    } sink;
    AckCollector collector(&alarm, &sim, &sink, true, Ms(25));
    auto receive = [&](uint32_t pn, PacketNumber peer_largest, HasRetransmittableData data) {
      collector.OnDataPacketRecevied(sim.Now(), pn, peer_largest, data);
    };
    // Reporting packets below the lowest unreported one sets it; with ack-ack they stay acknowledged.
    for (uint32_t pn = 1; pn < c.lowest_unreported; ++pn) receive(pn, PacketNumber(), HAS_RETRANSMITTABLE_DATA);
    collector.FlushAll();
    ASSERT_EQ(collector.packets_to_ack().Min(), PacketNumber(1));
    for (uint32_t pn = c.lowest_unreported; pn <= 150; ++pn) receive(pn, PacketNumber(), HAS_RETRANSMITTABLE_DATA);
    // Packet 160 brings the confirmation up to 100; without retransmittable data it is not queued
    // itself.
    receive(160, PacketNumber(100), NO_RETRANSMITTABLE_DATA);
    EXPECT_EQ(collector.packets_to_ack().Min(), PacketNumber(c.expected_cut + 1)) << c.lowest_unreported;
    // In the first case all 150 data packets were flushed, and an empty queue has no minimum to
    // compare.
    if (!collector.new_packets().Empty()) {
      EXPECT_EQ(collector.new_packets().Min(), PacketNumber(c.lowest_unreported)) << c.lowest_unreported;
    }
  }
}

// 10 / 5 = 2 ms is raised to 5, and 300 / 5 = 60 ms is cut to 25. Without a sample the answer is
// 20 ms.
TEST(AckDelayAlgorithmTest, RttBasedIsAFifthOfTheRttWithin5And25Ms) {
  RttBasedAckDelayAlgorithm algorithm;
  RttStats fresh, fast, slow;
  fast.UpdateRtt(Ms(10), Ms(0), At(1));
  slow.UpdateRtt(Ms(300), Ms(0), At(1));
  EXPECT_EQ(algorithm.EvaluateAckDelay(At(1), Ms(10), nullptr, fast), Ms(5));
  EXPECT_EQ(algorithm.EvaluateAckDelay(At(1), Ms(10), nullptr, slow), Ms(25));
  EXPECT_EQ(algorithm.EvaluateAckDelay(At(1), Ms(10), nullptr, fresh), Ms(20));
}

TEST(AckDelayAlgorithmTest, PpsBasedRaisesToATenthOfTheRttCapped) {
  ConnectionStats stats;
  stats.retransmittable_packets_sent_pps = 100;
  stats.sent_rate = Bandwidth(1000000);
  stats.sent_ack_rate = Bandwidth(60000);
  RttStats rtt;
  rtt.UpdateRtt(Ms(30), Ms(0), At(1));  // recent minimum 30 ms
  // Repeated samples pull the smoothed value from 30 to just under 150 ms, so a tenth of it, about
  // 14.9 ms, reads as 14 in whole milliseconds. Near 300 ms a tenth would be about 30, and the cap
  // of 20 applies.
  for (int i = 0; i < 60; ++i) rtt.UpdateRtt(Ms(150), Ms(0), At(2));
  ASSERT_EQ(rtt.smoothed_rtt().ToMilliseconds(), 149);  // converging on 150 ms
  PpsBasedAckDelayAlgorithm algorithm;
  EXPECT_EQ(algorithm.EvaluateAckDelay(At(10), Ms(10), &stats, rtt).ToMilliseconds(), 14);
  for (int i = 0; i < 60; ++i) rtt.UpdateRtt(Ms(300), Ms(0), At(3));
  EXPECT_EQ(algorithm.EvaluateAckDelay(At(10), Ms(10), &stats, rtt), Ms(20));
  // Without statistics the delay passed in comes back unchanged.
  EXPECT_EQ(PpsBasedAckDelayAlgorithm().EvaluateAckDelay(At(10), Ms(10), nullptr, rtt), Ms(10));
}

// Five seconds have to be exceeded: at 5000 ms the wrapped algorithm still answers, at 5001 the
// result is 80 ms. Reordering notifies the delegate once and brings the wrapped answer back.
// type() reports the wrapped algorithm, not the wrapper.
TEST(AckDelayAlgorithmTest, TheEnormousWrapperAnswers80MsOnlyAfter5SecondsInOrder) {
  struct Delegate : EnormousAckDelayAlgorithm::Delegate {
    void OnEnormousAckDelayDisable(Time) override { ++disabled; }
    int disabled = 0;
  } delegate;
  RttStats rtt;
  EnormousAckDelayAlgorithm wrapper(&delegate, new ConstAckDelayAlgorithm(), At(0), IncomingReorderingTracker::kInOrder);
  EXPECT_EQ(wrapper.EvaluateAckDelay(At(5000), Ms(10), nullptr, rtt), Ms(10));
  EXPECT_EQ(wrapper.EvaluateAckDelay(At(5001), Ms(10), nullptr, rtt), Ms(80));
  wrapper.OnIncomingReorderStateChanged(At(6000), IncomingReorderingTracker::kReordering);
  EXPECT_EQ(delegate.disabled, 1);
  EXPECT_EQ(wrapper.EvaluateAckDelay(At(7000), Ms(10), nullptr, rtt), Ms(10));
  EXPECT_EQ(wrapper.type(), kConst);
}

TEST(AckAlgorithmTest, ChecksTheModeOnceASecondAndSetsTheCollectorsDelay) {
  SimScheduler sim(At(1000));
  SimAlarm alarm(&sim);
  struct Sink : AckCollector::Delegate {
    void OnComposedAckFrame(Time, AckBytes&&) override {}
  } sink;
  AckCollector collector(&alarm, &sim, &sink, false, Ms(25));
  RttStats rtt;
  AckAlgorithm algorithm(&collector, nullptr, rtt, sim.Now());
  algorithm.SetAckDelayAlgorithm(kRttBased);
  // Choosing an algorithm leaves the delay alone until the next check. 999 ms after construction
  // is too early; at a full 1000 ms the check runs, and with no RTT sample the answer is 20 ms.
  algorithm.MaybeUpdateAckMode(At(1999));
  EXPECT_EQ(collector.ack_delay(), Ms(25));
  algorithm.MaybeUpdateAckMode(At(2000));
  EXPECT_EQ(collector.ack_delay(), Ms(20));
  EXPECT_FALSE(collector.ack_ack());  // no statistics
}

}  // namespace
}  // namespace kelto::kut
