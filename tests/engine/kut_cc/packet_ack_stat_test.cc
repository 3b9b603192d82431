#include "engine/kut/core/congestion_control/packet_ack_stat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::kut {
namespace {

using Packet = SendAlgorithmInterface::CongestionPacket;

Time Ms(int64_t ms) { return Time::FromMilliseconds(ms); }
Packet Acked(uint32_t number, int64_t receive_ms) { return {number, 1000, Ms(receive_ms)}; }
Packet Lost(uint32_t number) { return {number, 1000}; }

TEST(PacketActStatTest, AReportNeedsMoreThanOneSecondAndAnAckWithTime) {
  PacketActStat lossy_only;
  for (uint32_t n = 1; n <= 4; ++n) lossy_only.OnPacketSent(Ms(n), 0, n, 1000, true);
  EXPECT_FALSE(lossy_only.OnCongestionEvent(false, 0, Ms(1000), {}, {Lost(1)}));
  EXPECT_FALSE(lossy_only.OnCongestionEvent(false, 0, Ms(3000), {{2, 1000}}, {Lost(3)}));  // ack without time

  PacketActStat stat;
  for (uint32_t n = 1; n <= 4; ++n) stat.OnPacketSent(Ms(n), 0, n, 1000, true);
  EXPECT_FALSE(stat.OnCongestionEvent(true, 0, Ms(1000), {Acked(1, 50)}, {}));  // starts the period
  EXPECT_FALSE(stat.OnCongestionEvent(true, 0, Ms(2000), {Acked(2, 51)}, {}));  // exactly 1 s later
  EXPECT_TRUE(stat.OnCongestionEvent(true, 0, Time::FromMicroseconds(2000001), {Acked(3, 52)}, {}));
  PacketActStat::StatReport report = stat.GetStat();
  EXPECT_EQ(report.total_packets, 3u);
  EXPECT_EQ(report.bandwidth, 23u);  // 3000 bytes over 1.000001 s
  EXPECT_EQ(report.loss_rate, 0.0f);
}

// Also with the packets `stride` numbers apart and the numbers between them carrying nothing to retransmit (acks):
// numbers without a record neither extend nor break a run. A later period counts only the runs after its start.
TEST(PacketActStatTest, LossRunsAreCountedBetweenAcks) {
  for (uint32_t stride : {1u, 1000u}) {
    SCOPED_TRACE(stride);
    // a = acked, l = lost, in packet order, from the packet after `sent`; reports once more than a second has passed.
    auto period = [stride](PacketActStat* stat, uint32_t* sent, const std::string& pattern, int64_t report_ms) {
      std::vector<Packet> acked;
      std::vector<Packet> lost;
      for (char result : pattern) {
        const uint32_t n = ++*sent * stride;
        stat->OnPacketSent(Ms(*sent), 0, n, 1000, true);
        if (stride > 1) stat->OnPacketSent(Ms(*sent), 0, n + 1, 40, false);
        if (result == 'a') {
          acked.push_back(Acked(n, 100 + *sent));
        } else {
          lost.push_back(Lost(n));
        }
      }
      stat->OnCongestionEvent(true, 0, Ms(report_ms - 1100), {}, {});
      EXPECT_TRUE(stat->OnCongestionEvent(true, 0, Ms(report_ms), acked, lost)) << pattern;
      return stat->GetStat();
    };
    auto run = [&period](const std::string& pattern) {
      PacketActStat stat;
      uint32_t sent = 0;
      return period(&stat, &sent, pattern, 1600);
    };
    PacketActStat::StatReport mixed = run("allala");
    EXPECT_FLOAT_EQ(mixed.loss_rate, 0.5f);
    EXPECT_FLOAT_EQ(mixed.max_burst_loss, 2.0f / 6);  // longest run 2
    EXPECT_EQ(mixed.most_burst_loss, 1u);             // runs of 1 and 2 once each: the shorter wins
    EXPECT_EQ(mixed.most_burst_loss_count, 1u);
    PacketActStat::StatReport long_run = run("a" + std::string(150, 'l') + "a");
    EXPECT_FLOAT_EQ(long_run.max_burst_loss, 99.0f / 152);
    EXPECT_EQ(long_run.most_burst_loss, 99u);
    PacketActStat::StatReport clean = run("aaaa");
    EXPECT_EQ(clean.max_burst_loss, 0.0f);
    EXPECT_EQ(clean.most_burst_loss, 0u);

    PacketActStat stat;
    uint32_t sent = 0;
    period(&stat, &sent, "allala", 1600);
    // The walk starts at the last period's newest packet (acked): one run of 1, still open at the newest.
    PacketActStat::StatReport next = period(&stat, &sent, "la", 2800);
    EXPECT_FLOAT_EQ(next.loss_rate, 0.5f);
    EXPECT_FLOAT_EQ(next.max_burst_loss, 1.0f / 2);
    EXPECT_EQ(next.most_burst_loss, 1u);
    EXPECT_EQ(next.most_burst_loss_count, 1u);
  }
}

TEST(PacketActStatTest, OldPacketsLeaveAndJitterIsTheDelayRise) {
  PacketActStat stat;
  stat.OnPacketSent(Ms(0), 0, 1, 1000, true);
  stat.OnPacketSent(Ms(10000), 0, 2, 1000, true);
  EXPECT_EQ(stat.tracked_packets(), 2u);  // exactly 10 s: kept
  stat.OnPacketSent(Ms(10001), 0, 3, 1000, true);
  EXPECT_EQ(stat.tracked_packets(), 2u);
  stat.OnPacketSent(Ms(10002), 0, 4, 1000, false);  // not recorded
  stat.OnCongestionEvent(true, 0, Ms(10100), {Acked(2, 10050)}, {});
  ASSERT_TRUE(stat.OnCongestionEvent(true, 0, Ms(11200), {Acked(1, 50), Acked(3, 10060), Acked(4, 10061)}, {}));
  EXPECT_EQ(stat.GetStat().bandwidth, 14u);  // only 2 and 3 count: 2000 bytes over 1.1 s

  PacketActStat delay;
  uint32_t n = 1;
  int64_t t = 0;
  for (; n <= 20; ++n, t += 100) {
    delay.OnPacketSent(Ms(t), 0, n, 1000, true);
    delay.OnCongestionEvent(true, 0, Ms(t + 60), {Acked(n, t + 40)}, {});
  }
  EXPECT_EQ(delay.GetStat().average_uplink_jitter, 0);
  for (int i = 0; i < 9; ++i, ++n, t += 100) {
    delay.OnPacketSent(Ms(t), 0, n, 1000, true);
    delay.OnCongestionEvent(true, 0, Ms(t + 90), {Acked(n, t + 70)}, {});
  }
  EXPECT_EQ(delay.GetStat().average_uplink_jitter, 27);  // nine of the last ten are 30 ms later
  delay.OnPacketSent(Ms(t), 0, n, 1000, true);
  delay.OnCongestionEvent(true, 0, Ms(t + 90), {Acked(n, t + 70)}, {});
  EXPECT_EQ(delay.GetStat().average_uplink_jitter, 30);
}

}  // namespace
}  // namespace kelto::kut
