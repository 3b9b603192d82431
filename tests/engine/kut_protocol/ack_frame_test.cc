/*
 * Pins the byte layout of AckFrame by building frames from sets of packet numbers, serialising
 * them, comparing the bytes and parsing them back. A frame lists received packets as a first range
 * followed by pairs of gap and length, each held in one byte, so larger values have to be split
 * across entries. Packets and Build create the input, and Serialize and SliceOf carry it to the
 * wire and back. Other tests cover the limits on entries, delay and receive times, and input that
 * the parser must refuse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kut/protocol/ack_frame.h"
#include "testing/engine/kut_log_capture.h"
#include "tests/engine/kut_protocol/protocol_test_support.h"

namespace kelto {
namespace kut {
namespace {

using Delta = time::Time::Delta;
using Bytes = std::vector<uint8_t>;

// Each pair excludes its end: {10, 15} means packets 10 to 14.
PacketNumberQueue Packets(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
  PacketNumberQueue q;
  for (const auto& r : ranges) q.AddRange(r.first, r.second);
  return q;
}

AckFrame::ReceivedPacketTimes NoTimes() { return AckFrame::ReceivedPacketTimes(); }

AckFrame Build(PacketNumberQueue packets, Delta delay = Delta::FromMilliseconds(3),
               AckFrame::TraverseOrder order = AckFrame::kFromNewest,
               AckFrame::ReceivedPacketTimes times = NoTimes()) {
  return AckFrame(delay, std::move(packets), std::move(times), order, PacketNumber());
}

TEST(AckFrameTest, ShortSpanIsSerialisedEarly) {
  // Both words are written low byte first. The total size of 12 gives 12 << 5 = 384 = 0x0180,
  // hence 0x80 0x01; packet 14 with a 3 ms delay gives 0x0E06, hence 0x06 0x0E 0x00 0x00.
  AckFrame frame = Build(Packets({{10, 15}}));
  ASSERT_FALSE(frame.early_serialized().empty());
  // (12 << 5) | 0; (14 << 8) | (3 << 1); time 0; first range 5; N = 0.
  EXPECT_EQ(Serialize(frame), (Bytes{0x80, 0x01, 0x06, 0x0E, 0x00, 0x00, 0, 0, 0, 0, 5, 0}));
  EXPECT_EQ(frame.SerializedSize(), 12u);
}

TEST(AckFrameTest, RangesGapsAndChunks) {
  AckFrame holes = Build(Packets({{3, 5}, {8, 11}}));
  Bytes wire = Serialize(holes);
  // Read from the newest packet down: three packets (8 to 10), one further entry, a gap of three
  // (5 to 7), then two packets (3 and 4).
  EXPECT_EQ(Bytes(wire.begin() + 10, wire.end()), (Bytes{3, 1, 3, 2}));
  AckFrame parsed;
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(wire)));
  EXPECT_EQ(parsed.packets(), holes.packets());

  // A 300-packet hole between [1000, 1010) and [1310, 1320).
  AckFrame hole = Build(Packets({{1000, 1010}, {1310, 1320}}));
  EXPECT_TRUE(hole.early_serialized().empty());
  EXPECT_EQ(hole.first_range_length(), 10);
  ASSERT_EQ(hole.ranges().size(), 2u);
  // The hole of 300 does not fit one byte, so it is split into 255 + 45. The first part has length
  // 0, meaning that no packet was received between the two parts.
  EXPECT_EQ(hole.ranges()[0].gap, 255);
  EXPECT_EQ(hole.ranges()[0].length, 0);
  EXPECT_EQ(hole.ranges()[1].gap, 45);
  EXPECT_EQ(hole.ranges()[1].length, 10);
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(Serialize(hole))));
  EXPECT_EQ(parsed.packets(), hole.packets());

  AckFrame run = Build(Packets({{1000, 1600}}));
  // The 600 packets split into 255 + 255 + 90, and a gap of 0 joins the pieces. Going from the
  // oldest packet cuts the full pieces at the low end, so the short one of 90 becomes the first
  // range.
  EXPECT_EQ(run.first_range_length(), 255);
  ASSERT_EQ(run.ranges().size(), 2u);
  EXPECT_EQ(run.ranges()[0].gap, 0);
  EXPECT_EQ(run.ranges()[0].length, 255);
  EXPECT_EQ(run.ranges()[1].length, 90);
  AckFrame oldest = Build(Packets({{1000, 1600}}), Delta::FromMilliseconds(3), AckFrame::kFromOldest);
  EXPECT_EQ(oldest.first_range_length(), 90);
  EXPECT_EQ(oldest.ranges()[1].length, 255);
}

TEST(AckFrameTest, EarlySerialisationStopsAtASpanOf255) {
  EXPECT_TRUE(AckFrame::CanEarlySerialize(Packets({{100, 355}})));
  EXPECT_FALSE(AckFrame::CanEarlySerialize(Packets({{100, 356}})));
  EXPECT_FALSE(Build(Packets({{100, 355}})).early_serialized().empty());
  EXPECT_TRUE(Build(Packets({{100, 356}})).early_serialized().empty());
  EXPECT_EQ(AckFrame::ComputeAckRangeCount(Packets({{1000, 1010}, {1310, 1320}})), 2u);
  // This is an upper bound of 19 bytes. The frame itself needs 16: the 12 fixed bytes and two
  // entries of two bytes.
  EXPECT_EQ(AckFrame::PredictSerializedSizeAtMost(Packets({{1000, 1600}}), 1), 3u * 2 + 13);
}

TEST(AckFrameTest, MoreThan256EntriesKeepTheNewestPackets) {
  PacketNumberQueue many;
  // Only even numbers are added, so each packet is a range of its own and costs a whole entry.
  for (uint32_t i = 0; i < 300; ++i) many.Add(i * 2);
  EXPECT_EQ(AckFrame::ComputeAckRangeCount(many), 255u);
  EXPECT_TRUE(AckFrame::EnoughToFillUp(many));
  AckFrame frame = Build(many);
  EXPECT_EQ(frame.ranges().size(), 255u);
  // 255 entries and the first range hold 256 packets. The newest 256 of 300 start at index 44,
  // which is packet 88; from the oldest, index 255 is packet 510.
  EXPECT_EQ(frame.packets().Min().value(), 2u * (300 - 256));
  EXPECT_EQ(frame.packets().Max().value(), 598u);
  AckFrame parsed;
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(Serialize(frame))));
  EXPECT_EQ(parsed.packets(), frame.packets());

  AckFrame from_oldest = Build(many, Delta::FromMilliseconds(3), AckFrame::kFromOldest);
  EXPECT_EQ(from_oldest.packets().Min().value(), 0u);
  EXPECT_EQ(from_oldest.packets().Max().value(), 2u * 255);
}

TEST(AckFrameTest, AckDelaySaturatesInsteadOfWrapping) {
  AckFrame late = Build(Packets({{10, 11}}), Delta::FromMilliseconds(130));
  Bytes wire = Serialize(late);
  // The delay has seven bits above the flag in bit 0. Keeping only the low seven bits of 130 would
  // report 2 ms, so it stops at 127.
  EXPECT_EQ(wire[2], 127 << 1);
  AckFrame parsed;
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(wire)));
  EXPECT_EQ(parsed.ack_delay().ToMicroseconds(), 127000);
  // A span of 390 is too long for early serialisation, so this checks the limit on the other way
  // of writing a frame.
  AckFrame long_late = Build(Packets({{10, 400}}), Delta::FromMilliseconds(200));
  EXPECT_EQ(Serialize(long_late)[2] & 0xFE, 127 << 1);
}

TEST(AckFrameTest, ReceiveTimesTravelAsDifferencesFromTheLargest) {
  AckFrame::ReceivedPacketTimes times = NoTimes();
  times.Emplace(8, Delta::FromMilliseconds(90));
  // Packet 9 arrived 1 ms after packet 10, so its difference from the largest packet's time is
  // negative and must survive as the signed byte 0xFF.
  times.Emplace(9, Delta::FromMilliseconds(101));
  times.Emplace(10, Delta::FromMilliseconds(100));
  AckFrame frame = Build(Packets({{8, 11}}), Delta::FromMilliseconds(3), AckFrame::kFromNewest, std::move(times));
  Bytes wire = Serialize(frame);
  // Bit 0 set; time of 10 = 100 ms; T = 2; {1, -1}, {2, 10}.
  ASSERT_EQ(wire.size(), 17u);
  EXPECT_EQ(wire[2], (3 << 1) | 1);
  EXPECT_EQ(wire[6], 100);
  EXPECT_EQ(Bytes(wire.begin() + 12, wire.end()), (Bytes{2, 1, 0xFF, 2, 10}));
  AckFrame parsed;
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(wire)));
  EXPECT_EQ(parsed.received_packet_times().Find(9)->ToMicroseconds(), 101000);
  EXPECT_EQ(parsed.received_packet_times().Find(8)->ToMicroseconds(), 90000);
  EXPECT_EQ(parsed.received_packet_times().Find(10)->ToMicroseconds(), 100000);

  testing::ScopedLogCapture log;
  Bytes invalid = wire;
  // Byte 16 is the time difference of packet 8. The value 0x80 is refused for that entry alone:
  // the frame still parses, and the time of packet 8 reads as -1 microsecond.
  invalid[16] = 0x80;
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(invalid)));
  EXPECT_EQ(parsed.received_packet_times().Find(8)->ToMicroseconds(), -1);
  EXPECT_TRUE(log.Contains("drop invalid ts, pkt no: 8, delta ms: 128"));
}

TEST(AckFrameTest, MalformedFramesAreRefused) {
  const Bytes good = {0x80, 0x01, 0x06, 0x0E, 0x00, 0x00, 0, 0, 0, 0, 5, 0};
  EXPECT_TRUE(EveryTruncationFails<AckFrame>(good));
  Bytes no_times = good;
  // Bit 0 announces receive times, but the added byte says there are none. The size field is
  // raised to 13 to match, so the refusal is not down to a wrong length.
  no_times[2] |= 1;
  no_times[0] = static_cast<uint8_t>((13 << 5) & 0xFF);
  no_times[1] = static_cast<uint8_t>((13 << 5) >> 8);
  no_times.push_back(0);
  EXPECT_FALSE(AckFrame().SerializeFrom(SliceOf(no_times)));
  Bytes long_frame = good;
  long_frame[0] = static_cast<uint8_t>((13 << 5) & 0xFF);
  long_frame[1] = static_cast<uint8_t>((13 << 5) >> 8);
  // Here the size field also matches, but no times are announced, so the last byte belongs to
  // nothing.
  long_frame.push_back(0);
  EXPECT_FALSE(AckFrame().SerializeFrom(SliceOf(long_frame)));

  Bytes zero_first = good;
  // A first range of 0 is accepted and read as the largest packet alone.
  zero_first[10] = 0;
  AckFrame parsed;
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(zero_first)));
  EXPECT_EQ(parsed.packets().Min().value(), 14u);
  EXPECT_EQ(parsed.packets().Max().value(), 14u);
  EXPECT_EQ(AckFrame().SerializedSize(), 0u);
  EXPECT_TRUE(Serialize(AckFrame()).empty());
}

}  // namespace
}  // namespace kut
}  // namespace kelto
