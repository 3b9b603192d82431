/*
 * Tests PCC from the bottom up: the utility of one monitor interval, the queue that collects
 * intervals until their packets are acked or lost, and the sender that moves its rate by the
 * utilities. In normal running, sends fill the newest interval, congestion events complete it, and
 * the queue hands a finished set to its delegate through OnUtilityAvailable. The sender tests call
 * that method directly with intervals built by hand, so a mode change can be checked without
 * playing any traffic.
 */
#include "engine/kut/core/congestion_control/pcc_sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/kut/core/congestion_control/pcc_utility_manager.h"
#include "engine/kut/crypto/random.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

Time::Delta Ms(int64_t ms) { return Time::Delta::FromMilliseconds(ms); }

// 90 ms of sending at 1160000 bit/s: 100 ms with the 10-ms packet time.
MonitorInterval Interval(uint32_t acked, uint32_t lost, int64_t rtt_start_ms, int64_t rtt_end_ms, float tolerance) {
  // The 10 ms of packet time are 11600 bits, or 1450 bytes, at 1160000 bit/s.
  MonitorInterval interval(Bandwidth(1160000), true, tolerance, Ms(rtt_start_ms));
  interval.first_packet_sent_time = Time::FromMilliseconds(1000);
  interval.last_packet_sent_time = Time::FromMilliseconds(1090);
  // Sent equals acked plus lost, so no byte of the interval is still outstanding.
  interval.bytes_sent = acked + lost;
  interval.bytes_acked = acked;
  interval.bytes_lost = lost;
  interval.rtt_on_monitor_end = Ms(rtt_end_ms);
  return interval;
}

TEST(PccUtilityTest, UtilityWeighsThroughputLossAndRoundTripChange) {
  // The results fit 1000 x (acked bytes per us x loss factor x round-trip factor - lost bytes per
  // us). Here 100000 bytes in 100 ms are 1 byte per us and a flat round trip has the factor 0.5,
  // which gives 500. With 5 % lost the loss factor is 0.5 as well: 1000 x (0.95 x 0.25 - 0.05) =
  // 187.5.
  EXPECT_FLOAT_EQ(CalculateUtility(Interval(100000, 0, 50, 50, 0.05f)), 500.0f);
  EXPECT_FLOAT_EQ(CalculateUtility(Interval(95000, 5000, 50, 50, 0.05f)), 187.5f);  // exactly 5 % lost
  EXPECT_NEAR(CalculateUtility(Interval(100000, 0, 50, 55, 0.05f)), 0.0f, 0.01f);   // factor about 1.3e-8
  // A falling round trip, 55 / 50 = 1.1, is outside the 5 % tolerance and has the factor 1, twice
  // that of a flat one.
  EXPECT_FLOAT_EQ(CalculateUtility(Interval(100000, 0, 55, 50, 0.05f)), 1000.0f);
  // No usable length or end round trip: utility 0 rather than a division by zero.
  EXPECT_EQ(CalculateUtility(Interval(100000, 0, 50, 0, 0.05f)), 0.0f);
  MonitorInterval instant = Interval(1000, 0, 50, 50, 0.05f);
  instant.sending_rate = Bandwidth();
  instant.last_packet_sent_time = instant.first_packet_sent_time + Time::Delta(999);
  EXPECT_EQ(CalculateUtility(instant), 0.0f);
}

// Notes the size of each reported set and not the pointers, since the queue may drop the intervals
// once the call returns. An empty list means that nothing was reported.
class RecordingDelegate : public PccMonitorIntervalQueueDelegateInterface {
 public:
  void OnUtilityAvailable(const std::vector<const MonitorInterval*>& intervals) override {
    calls.push_back(intervals.size());
  }
  std::vector<size_t> calls;
};

TEST(PccMonitorIntervalQueueTest, ASingleInstantIntervalDropsItsSet) {
  RecordingDelegate delegate;
  PccMonitorIntervalQueue queue(&delegate);
  queue.EnqueueNewMonitorInterval(Bandwidth(1000000), true, 0.3f, Ms(50));
  queue.OnPacketSent(Time::FromMilliseconds(10), 1, 1000);
  queue.OnPacketSent(Time::FromMilliseconds(10), 2, 1000);
  queue.EnqueueNewMonitorInterval(Bandwidth(500000), false, 0.3f, Ms(50));
  queue.OnPacketSent(Time::FromMilliseconds(20), 3, 1000);
  // Both packets of the useful interval left at 10 ms, so it has no length to compute a rate from.
  // Completing it removes it without a call to the delegate.
  queue.OnCongestionEvent({{1, 1000}, {2, 1000}}, {}, Ms(50));
  EXPECT_TRUE(delegate.calls.empty());
  EXPECT_EQ(queue.size(), 1u);  // the later non-useful interval stays
  EXPECT_EQ(queue.num_useful_intervals(), 0u);

  queue.EnqueueNewMonitorInterval(Bandwidth(1000000), true, 0.3f, Ms(50));
  queue.OnPacketSent(Time::FromMilliseconds(30), 4, 1000);
  queue.OnPacketSent(Time::FromMilliseconds(40), 5, 1000);
  queue.OnCongestionEvent({{4, 1000}}, {}, Ms(50));
  EXPECT_TRUE(delegate.calls.empty());  // waits for packet 5
  // A loss settles a packet just as an ack does, so this event completes the interval.
  queue.OnCongestionEvent({}, {{5, 1000}}, Ms(60));
  // The set holds 1 interval although the queue held 2: the non-useful one is not reported, and
  // its unacked packet 3 does not delay the set.
  EXPECT_EQ(delegate.calls, (std::vector<size_t>{1}));
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(PccMonitorIntervalQueue::IntervalContainsPacket(Interval(1, 0, 1, 1, 0), 0));
}

TEST(PccSenderTest, StartsFromTheInitialWindowAndReportsItsState) {
  RttStats rtt;
  PccSender sender(&rtt, nullptr, 10, 43666, nullptr);
  // 14600 bytes per 100 ms initial round trip are 1168000 bit/s.
  EXPECT_EQ(sender.sending_rate().ToBitsPerSecond(), 1168000);
  EXPECT_EQ(sender.GetCongestionWindow(), 14600u);
  EXPECT_EQ(sender.PacingRate().ToBitsPerSecond(), 1168000);
  EXPECT_EQ(sender.GetDebugState(), "pcc??");
  EXPECT_TRUE(sender.TimeUntilSend(Time::FromMilliseconds(1), 36499, true).IsZero());
  EXPECT_TRUE(sender.TimeUntilSend(Time::FromMilliseconds(1), 36500, true).IsInfinite());  // 2.5 windows
  EXPECT_TRUE(sender.TimeUntilSend(Time::FromMilliseconds(1), 36500, false).IsZero());
  // Without a round trip the interval is not useful and runs at half the rate.
  sender.OnPacketSent(Time::FromMilliseconds(5), 0, 1, 1460, true);
  EXPECT_EQ(sender.GetDebugState(),
            "Mode: STARTING\nSending rate: 584\nLatest rtt: 0\nSmoothed rtt: 0\nRtt deviation: 0\n"
            "Monitor useful: no\nMonitor packet sent time: 5 -> 5\nMonitor packet number: 1 -> 1\n"
            "Monitor bytes: 1460 (sent), 0 (acked), 0 (lost)\nMonitor rtt change: 0 -> 0\nLatest utility: 0\n"
            "Bandwidth sample: 0\n");

  // Samples of 10 and then 500 ms leave a large deviation. The sender then lets 100000000 bytes in
  // flight pass, where the one above stopped at 36500.
  RttStats jittery;
  jittery.UpdateRtt(Ms(10), Time::Delta::Zero(), Time::FromMilliseconds(1));
  jittery.UpdateRtt(Ms(500), Time::Delta::Zero(), Time::FromMilliseconds(2));
  PccSender loose(&jittery, nullptr, 10, 43666, nullptr);
  EXPECT_TRUE(loose.TimeUntilSend(Time::FromMilliseconds(3), 100000000, true).IsZero());
}

TEST(PccSenderTest, TheFirstRoundTripScalesTheStartUnlessUnderAMillisecond) {
  struct Case {
    int64_t rtt_us;
    int64_t rate;
  } cases[] = {{50000, 2336000}, {900, 1168000}};
  for (const Case& c : cases) {
    RttStats rtt;
    // 14600 bytes per 50 ms are 2336000 bit/s. The same sum with 900 us would give almost 130
    // Mbit/s, so that sample is ignored and the starting rate stays.
    rtt.UpdateRtt(Time::Delta(c.rtt_us), Time::Delta::Zero(), Time::FromMilliseconds(1));
    PccSender sender(&rtt, nullptr, 10, 43666, nullptr);
    sender.OnCongestionEvent(true, 0, Time::FromMilliseconds(2), {}, {});
    EXPECT_EQ(sender.sending_rate().ToBitsPerSecond(), c.rate) << c.rtt_us;
  }
}

TEST(PccSenderTest, UtilitiesMoveTheRateThroughTheModes) {
  RttStats rtt;
  SimpleRandom random(3);
  MonitorInterval useful = Interval(100000, 0, 50, 50, 0.3f);
  MonitorInterval useless = Interval(0, 0, 50, 50, 0.3f);

  PccSender doubling(&rtt, nullptr, 10, 43666, &random);
  // A utility of 500 is above the initial 0, so the sender stays in STARTING and doubles 1168000.
  // The zero utility further down ends the mode and halves the rate instead.
  doubling.OnUtilityAvailable({&useful});
  EXPECT_EQ(doubling.mode(), PccSender::STARTING);
  EXPECT_EQ(doubling.sending_rate().ToBitsPerSecond(), 2336000);
  EXPECT_FLOAT_EQ(doubling.latest_utility(), 500.0f);

  PccSender sender(&rtt, nullptr, 10, 43666, &random);
  sender.OnUtilityAvailable({&useless});  // utility 0 is not above 0
  EXPECT_EQ(sender.mode(), PccSender::PROBING);
  EXPECT_EQ(sender.sending_rate().ToBitsPerSecond(), 584000);

  // Pairs (1.05 r, 0.95 r) and (0.95 r, 1.05 r); the faster of each pair has the higher utility.
  std::vector<MonitorInterval> probes;
  // Nothing is lost and the round trip is flat, so the acked bytes decide: 2000 beats 1600 and
  // 1800 beats 1400, both times for the faster probe.
  for (auto [factor, acked] : {std::pair{1.05, 2000u}, {0.95, 1600u}, {0.95, 1400u}, {1.05, 1800u}}) {
    MonitorInterval probe = Interval(acked, 0, 50, 50, 0);
    probe.sending_rate = Bandwidth(static_cast<int64_t>(584000 * factor));
    probes.push_back(probe);
  }
  // The addresses are taken after the last push_back, because a growing vector moves its elements
  // and would leave earlier pointers dangling.
  sender.OnUtilityAvailable({&probes[0], &probes[1], &probes[2], &probes[3]});
  EXPECT_EQ(sender.mode(), PccSender::DECISION_MADE);
  EXPECT_EQ(sender.sending_rate().ToBitsPerSecond(), 625464);  // round(round(584000 x 1.05) x 1.02)
  // The utility kept is that of the last probe, not of probes[0], which acked the most.
  EXPECT_FLOAT_EQ(sender.latest_utility(), CalculateUtility(probes[3]));

  // Disagreeing pairs keep probing around the same centre.
  PccSender undecided(&rtt, nullptr, 10, 43666, &random);
  // Brings the sender to PROBING at 584000 first, the centre the probes were built around.
  undecided.OnUtilityAvailable({&useless});
  probes[2].bytes_acked = probes[2].bytes_sent = 1800;  // the slower of the second pair now does better
  probes[3].bytes_acked = probes[3].bytes_sent = 1400;
  undecided.OnUtilityAvailable({&probes[0], &probes[1], &probes[2], &probes[3]});
  EXPECT_EQ(undecided.mode(), PccSender::PROBING);
  EXPECT_EQ(undecided.rounds(), 2u);
}

}  // namespace
}  // namespace kelto::kut
