/*
 * Checks how connection counters become rates. Delta compares two snapshots over a period, while
 * the per-stream table gathers bytes and turns them into rates when Stats closes a period. Calls
 * to AddBytes therefore have to come before the Stats call that should count them.
 */
#include "engine/kut/network/connection_stats.h"

#include <gtest/gtest.h>

#include <string>

namespace kelto::kut {
namespace {

TEST(ConnectionStatsTest, DeltaTurnsPeriodDifferencesIntoRatesAcrossCounterWraps) {
  ConnectionStats previous, now;
  // Unsigned subtraction bridges the wrap: 500000 bytes before it and 500000 after make 1000000,
  // and x 8 / 0.5 s gives 16000000 bit/s.
  previous.bytes_received = 0xFFFFFFFF - 499999;  // wraps during the period
  now.bytes_received = 500000;
  now.packets_sent = 100;
  now.sent_control_bytes[4] = 1000;
  now.Delta(previous, Time::Delta::FromMilliseconds(500));
  EXPECT_EQ(now.received_rate, Bandwidth(16000000));
  EXPECT_EQ(now.packets_sent_pps, 200u);
  EXPECT_EQ(now.sent_control_rates[4], Bandwidth(16000));
  EXPECT_EQ(now.sent_rate, Bandwidth(0));
}

TEST(ConnectionStatsTest, AnIdleStreamLeavesThePerStreamTable) {
  ConnectionStats::StreamStats table;
  table.AddBytes(3, 1000);
  table.AddBytes(5, 10);
  // 1000 bytes in 0.5 s are 16000 bit/s. Stats also sets the byte count back to zero, so the next
  // period starts afresh.
  table.Stats(Time::Delta::FromMilliseconds(500));
  ASSERT_NE(table.streams.Find(3), nullptr);
  EXPECT_EQ(table.streams.Find(3)->rate, Bandwidth(16000));
  EXPECT_EQ(table.streams.Find(3)->bytes, 0u);
  // Stream 5 alone gets bytes in this period, so stream 3 is removed at its end.
  table.AddBytes(5, 10);
  table.Stats(Time::Delta::FromMilliseconds(500));
  EXPECT_EQ(table.streams.Find(3), nullptr);
  EXPECT_NE(table.streams.Find(5), nullptr);
  // While the table is disabled, AddBytes creates no entry.
  table.enabled = false;
  table.AddBytes(9, 1);
  EXPECT_EQ(table.streams.Find(9), nullptr);
}

// Past eight streams the table keeps its entries in a full map; idle ones still leave and busy ones get their rate.
TEST(ConnectionStatsTest, AnIdleStreamLeavesALargeTableToo) {
  ConnectionStats::StreamStats table;
  for (uint16_t id = 1; id <= 10; ++id) table.AddBytes(id, 1000u * id);
  ASSERT_TRUE(table.streams.UsingFullMap());
  table.Stats(Time::Delta::FromMilliseconds(500));
  // Odd streams stay idle and have to leave; even ones show the new period's rate, 500 x 8 / 0.5 =
  // 8000, not the first one's.
  for (uint16_t id = 2; id <= 10; id += 2) table.AddBytes(id, 500);
  table.Stats(Time::Delta::FromMilliseconds(500));
  std::string left;
  table.streams.ForEach([&](uint16_t id, const ConnectionStats::StreamStats::Stream& stream) {
    left += std::to_string(id) + ":" + std::to_string(stream.rate.ToBitsPerSecond()) + " ";
  });
  EXPECT_EQ(left, "2:8000 4:8000 6:8000 8:8000 10:8000 ");
}

TEST(ConnectionStatsTest, ClearPeerStatsKeepsQueueingDelayAndPacketSizes) {
  ConnectionStats stats;
  stats.peer_bandwidth_estimate = Bandwidth(5);
  stats.peer_loss_rate = 0.5f;
  stats.peer_queueing_delay_ms = 7u;
  stats.largest_received_packet_size = 1200u;
  // Clears the peer's bandwidth and loss reports to empty, not to zero, so that a missing report
  // cannot pass for a measured one.
  stats.ClearPeerStats();
  EXPECT_FALSE(stats.peer_bandwidth_estimate.has_value());
  EXPECT_FALSE(stats.peer_loss_rate.has_value());
  EXPECT_EQ(stats.peer_queueing_delay_ms.value(), 7u);
  EXPECT_EQ(stats.largest_received_packet_size.value(), 1200u);
}

}  // namespace
}  // namespace kelto::kut
