/*
 * Follows packets from their send to the feedback report a bandwidth estimator receives.
 * SendTimeHistory keeps sent packets under 16-bit sequence numbers, unwraps these to 64 bits and
 * counts the bytes in flight. CollectPacketFeedback looks up the acked and lost packets of one
 * event there, and BuildPacketsFeedback turns the records into the report. A packet has to be
 * recorded first, or its record carries no send data. RecordSentPacket takes microseconds, while
 * the history works in milliseconds.
 */
#include "engine/kut/core/send_side_bwe/send_time_history.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using Packet = kut::SendAlgorithmInterface::CongestionPacket;

PacketFeedback Sent(int64_t at_ms, uint16_t sequence, uint64_t bytes) {
  return PacketFeedback(at_ms, sequence, bytes, 0, 0, PacedPacketInfo());
}

// The receive time is in microseconds, and -1 stands for an ack without one.
Packet Acked(uint32_t number, int64_t receive_us) { return {number, 1000, kut::Time::FromMicroseconds(receive_us)}; }
Packet Lost(uint32_t number) { return {number, 1000}; }

TEST(SendTimeHistoryTest, SequenceNumbersUnwrapAcrossTheSixteenBitWrap) {
  SendTimeHistory history(60000);
  RecordSentPacket(&history, 1000, 65535, 100);
  RecordSentPacket(&history, 2000, 65536, 200);  // the transport's number 65536 has low bits 0
  ASSERT_TRUE(history.GetPacket(65535));
  ASSERT_TRUE(history.GetPacket(0));
  EXPECT_EQ(history.GetPacket(65535)->unwrapped_sequence, 65535);
  EXPECT_EQ(history.GetPacket(0)->unwrapped_sequence, 65536);
  EXPECT_EQ(history.GetOutstandingBytes(0, 0), 300u);

  EXPECT_TRUE(IsNewerSequence(0, 65535));
  EXPECT_TRUE(IsNewerSequence(0x8000, 0));  // at exactly half the space the larger value is newer
  EXPECT_FALSE(IsNewerSequence(0, 0x8000));
  SequenceUnwrapper unwrapper;
  // From 10, the number 65530 is nearer going backwards, at -6, but the result may not be
  // negative, so it is taken as it is. Then 5 is ahead of 65530 and becomes 65536 + 5 = 65541.
  EXPECT_EQ(unwrapper.Unwrap(10), 10);
  EXPECT_EQ(unwrapper.Unwrap(65530), 65530);  // a backward wrap would go below 0
  EXPECT_EQ(unwrapper.Unwrap(5), 65541);
}

TEST(SendTimeHistoryTest, BytesInFlightFollowSendsAcksAndAge) {
  SendTimeHistory history(60000);
  // Adding a packet does not put it in flight yet; its 500 bytes count from the first
  // OnSentPacket.
  history.AddAndRemoveOld(0, Sent(0, 1, 500));
  EXPECT_TRUE(history.OnSentPacket(1, 0));
  EXPECT_TRUE(history.OnSentPacket(1, 5));  // a second send time adds nothing
  EXPECT_EQ(history.GetOutstandingBytes(0, 0), 500u);
  EXPECT_FALSE(history.OnSentPacket(7, 5));

  for (uint16_t seq = 10; seq <= 12; ++seq) RecordSentPacket(&history, 1000, seq, 100);
  PacketFeedback twelve(50, 12);
  ASSERT_TRUE(history.GetFeedback(&twelve, true));
  EXPECT_EQ(twelve.arrival_time_ms, 50);  // the caller's arrival time stays
  EXPECT_EQ(twelve.send_time_ms, 1);
  EXPECT_EQ(history.GetOutstandingBytes(0, 0), 0u);  // acking 12 clears 1, 10 and 11 from flight as well
  PacketFeedback ten(60, 10);
  // Packet 10 can still be looked up after the ack of 12, but its bytes are not subtracted a
  // second time.
  ASSERT_TRUE(history.GetFeedback(&ten, true));
  EXPECT_EQ(history.GetOutstandingBytes(0, 0), 0u);
  PacketFeedback unknown(70, 99);
  EXPECT_FALSE(history.GetFeedback(&unknown, true));
  EXPECT_EQ(unknown.send_time_ms, -1);

  SendTimeHistory aging(60000);
  RecordSentPacket(&aging, 0, 1, 100);
  RecordSentPacket(&aging, 60000000, 2, 100);  // 60000 ms is not yet older than the limit
  EXPECT_EQ(aging.size(), 2u);
  // At 60001 ms packet 1 is past the limit and leaves with its 100 bytes, so packets 2 and 3 make
  // up the 200 in flight.
  RecordSentPacket(&aging, 60001000, 3, 100);
  EXPECT_EQ(aging.size(), 2u);
  EXPECT_FALSE(aging.GetPacket(1));
  EXPECT_EQ(aging.GetOutstandingBytes(0, 0), 200u);
}

TEST(SendTimeHistoryTest, AnEventBecomesOneSortedReport) {
  SendTimeHistory history(60000);
  for (uint32_t number = 1; number <= 3; ++number) RecordSentPacket(&history, number * 1000, number, 1000);
  int32_t without_receive_time = 0;
  std::vector<PacketFeedback> records = CollectPacketFeedback(
      &history, {Acked(3, 1999), Acked(1, -1), Acked(42, 5000)}, {Lost(2)}, &without_receive_time);
  // Packet 42 was never sent, yet it keeps its record.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(without_receive_time, 1);
  std::optional<TransportPacketsFeedback> report = BuildPacketsFeedback(records, 7, 3000, 0, without_receive_time);
  ASSERT_TRUE(report);
  // Sorted: lost 2 and unknown-time 1 (arrival -1, by send time 1 then 2), then 3 at 1 ms, then 42 at 5 ms.
  std::vector<uint16_t> order;
  for (const PacketFeedback& r : records) order.push_back(r.sequence_number);
  EXPECT_EQ(order, (std::vector<uint16_t>{1, 2, 3, 42}));
  const auto& results = report->packet_feedbacks;
  // A lost packet and an ack without a receive time look the same here, both infinite. The
  // separate count of acks without a receive time is what tells them apart.
  EXPECT_TRUE(results[0].receive_time.IsPlusInfinity());
  EXPECT_TRUE(results[1].receive_time.IsPlusInfinity());
  // The arrival passes through whole milliseconds, so 1999 us comes back as 1000.
  EXPECT_EQ(results[2].receive_time.us(), 1000);
  EXPECT_EQ(results[2].sent_packet->send_time.us(), 3000);
  EXPECT_FALSE(results[3].sent_packet);  // never in the history
  EXPECT_EQ(report->feedback_time.us(), 7000);
  EXPECT_EQ(report->prior_in_flight.bytes(), 3000);
  EXPECT_EQ(report->acked_without_receive_time, 1);
  // Packet 3 alone has both times: 42 lacks the send data, and 1 and 2 lack the receive time,
  // which puts both into the lost list.
  EXPECT_EQ(report->ReceivedWithSendInfo().size(), 1u);
  EXPECT_EQ(report->LostWithSendInfo().size(), 2u);

  // An event without packets makes no report at all, rather than an empty one.
  EXPECT_FALSE(BuildPacketsFeedback(CollectPacketFeedback(&history, {}, {}, &without_receive_time), 8, 0, 0, 0));
}

}  // namespace
}  // namespace kelto
