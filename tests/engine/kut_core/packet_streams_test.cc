#include "engine/kut/network/packet_streams.h"

#include "engine/kut/network/connection_stats.h"
#include "tests/engine/kut_core/heap_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kelto::kut {
namespace {

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }
Time::Delta Ms(int64_t ms) { return Time::Delta::FromMilliseconds(ms); }

TEST(IncomingPacketStreamTest, RefusesNumbersOutsideTheWindowAndReportsDuplicates) {
  IncomingPacketStream stream(PacketNumber(0));
  stream.OnPacketReceived(100, At(1));
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(1000101), IncomingPacketStream::kOutOfWindow);
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(1000100), IncomingPacketStream::kValid);
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(100), IncomingPacketStream::kDuplicate);
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(99), IncomingPacketStream::kValid);
  // Older than the least receivable number (0) by serial arithmetic.
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(0xFFFFFF), IncomingPacketStream::kOutOfWindow);
}

TEST(IncomingPacketStreamTest, GapsAreFilledLaterAndErasedNumbersAreRefused) {
  IncomingPacketStream stream(PacketNumber(5));
  stream.OnPacketReceived(5, At(1));
  stream.OnPacketReceived(8, At(2));
  EXPECT_FALSE(stream.HasReceived(6));
  EXPECT_FALSE(stream.HasReceived(7));
  stream.OnPacketReceived(7, At(3));
  EXPECT_TRUE(stream.HasReceived(7));
  EXPECT_EQ(stream.largest_received(), PacketNumber(8));
  for (uint32_t p = 9; p <= 20; ++p) stream.OnPacketReceived(p, At(4));
  stream.OnPacketReceived(21, At(10));
  stream.EraseExpiredPackets(At(9), Ms(5));
  EXPECT_EQ(stream.least_receivable(), PacketNumber(21));
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(19), IncomingPacketStream::kOutOfWindow);
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(21), IncomingPacketStream::kDuplicate);
}

TEST(IncomingPacketStreamTest, NumbersAMillionAheadCostTheirPacketsNotTheirGaps) {
  IncomingPacketStream stream(PacketNumber(100));
  stream.OnPacketReceived(100, At(1));
  size_t before = HeapBytesInUse();
  PacketNumber pn(100);
  for (int i = 0; i < 8; ++i) {
    pn = pn.Plus(IncomingPacketStream::kMaxPacketGap);
    ASSERT_EQ(stream.IsValidPktNoToBeReceived(pn), IncomingPacketStream::kValid) << i;
    stream.OnPacketReceived(pn, At(2 + i));
  }
  size_t held = HeapBytesInUse() - before;
  EXPECT_LT(held, 4096u);
  EXPECT_EQ(stream.largest_received(), PacketNumber(8000100));
  // What the window behind the largest no longer takes is forgotten.
  EXPECT_EQ(stream.held(), 2u);
  EXPECT_TRUE(stream.HasReceived(7000100));
  EXPECT_FALSE(stream.HasReceived(6000100));
  EXPECT_FALSE(stream.HasReceived(7000101));
  EXPECT_EQ(stream.least_receivable(), PacketNumber(7000100));
}

TEST(IncomingPacketStreamTest, ANumberInsideASkippedRangeIsNewOnceAndExpiryKeepsNumberOrder) {
  IncomingPacketStream stream(PacketNumber(100));
  stream.OnPacketReceived(100, At(1));
  stream.OnPacketReceived(1000100, At(2));
  for (uint32_t skipped : {101u, 500000u, 1000099u, 1000101u, 2000100u}) {
    EXPECT_EQ(stream.IsValidPktNoToBeReceived(skipped), IncomingPacketStream::kValid) << skipped;
  }
  stream.OnPacketReceived(500000, At(4));
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(500000), IncomingPacketStream::kDuplicate);
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(499999), IncomingPacketStream::kValid);
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(500001), IncomingPacketStream::kValid);
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(100), IncomingPacketStream::kDuplicate);
  stream.OnPacketReceived(1000000, At(5));
  // Expiry goes in number order: 500000, received after 1000100, holds it back, and 1000000 holds back 1000100.
  stream.EraseExpiredPackets(At(13), Ms(10));
  EXPECT_EQ(stream.least_receivable(), PacketNumber(101));
  EXPECT_TRUE(stream.HasReceived(1000100));
  stream.EraseExpiredPackets(At(14), Ms(10));
  EXPECT_EQ(stream.least_receivable(), PacketNumber(500001));
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(500000), IncomingPacketStream::kOutOfWindow);
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(999999), IncomingPacketStream::kValid);
  stream.EraseExpiredPackets(At(15), Ms(10));
  EXPECT_EQ(stream.least_receivable(), PacketNumber(1000101));
  EXPECT_FALSE(stream.HasReceived(1000100));
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(1000100), IncomingPacketStream::kOutOfWindow);
  EXPECT_EQ(stream.held(), 0u);
}

TEST(IncomingPacketStreamTest, NumbersFallingOutOfTheWindowBehindTheLargestAreForgottenAndRefusedAsBefore) {
  IncomingPacketStream stream(PacketNumber(100));
  stream.OnPacketReceived(100, At(1));
  stream.OnPacketReceived(600000, At(2));
  stream.OnPacketReceived(1000100, At(3));
  // Exactly the window behind the largest is still taken.
  EXPECT_TRUE(stream.HasReceived(100));
  EXPECT_EQ(stream.least_receivable(), PacketNumber(100));
  stream.OnPacketReceived(1000102, At(4));
  EXPECT_FALSE(stream.HasReceived(100));
  EXPECT_EQ(stream.least_receivable(), PacketNumber(102));
  EXPECT_TRUE(stream.HasReceived(600000));
  // What the window check refuses did not change: the gap check refused the same numbers.
  for (uint32_t p : {100u, 101u}) EXPECT_EQ(stream.IsValidPktNoToBeReceived(p), IncomingPacketStream::kOutOfWindow);
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(102), IncomingPacketStream::kValid);
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(2000102), IncomingPacketStream::kValid);
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(2000103), IncomingPacketStream::kOutOfWindow);
  stream.OnPacketReceived(1600001, At(5));
  EXPECT_FALSE(stream.HasReceived(600000));
  EXPECT_TRUE(stream.HasReceived(1000100));
  EXPECT_EQ(stream.least_receivable(), PacketNumber(600001));
  EXPECT_EQ(stream.held(), 3u);
}

// A link whose record is never aged (as when the connection waited for an old sent record): numbers in order past
// half the number space from the first one are all taken, and the record stays within the window.
TEST(IncomingPacketStreamTest, NumbersInOrderPastHalfTheNumberSpaceAreAllTakenInABoundedRecord) {
  // Past 8,388,710, the first number that was refused: half the space from the peer's first number, 100.
  constexpr uint32_t kCount = 8400000;
  IncomingPacketStream stream(PacketNumber(100));
  Time now = At(1000);
  const Time::Delta step = Time::Delta::FromMicroseconds(100);
  PacketNumber pn(100);
  PacketNumber first_refused;
  size_t most_held = 0;
  size_t most_room = 0;
  for (uint32_t i = 0; i < kCount; ++i, pn = pn.Next(), now = now + step) {
    if (stream.IsValidPktNoToBeReceived(pn) != IncomingPacketStream::kValid && !first_refused.IsInitialized()) {
      first_refused = pn;
    }
    stream.OnPacketReceived(pn, now);
    if (i % 65536 == 0) {
      most_held = std::max(most_held, stream.held());
      most_room = std::max(most_room, stream.RoomBytes());
    }
  }
  EXPECT_FALSE(first_refused.IsInitialized()) << first_refused;
  const PacketNumber largest = pn.Prev();
  EXPECT_EQ(stream.largest_received(), largest);
  EXPECT_EQ(stream.least_receivable(), largest.Minus(IncomingPacketStream::kMaxPacketGap));
  EXPECT_EQ(stream.held(), IncomingPacketStream::kMaxPacketGap + 1);
  EXPECT_LE(most_held, IncomingPacketStream::kMaxPacketGap + 1);
  // A bit and a receive time per number of the window, and some room to grow.
  EXPECT_LT(most_room, 20u << 20) << most_room;

  // Aged once: three seconds of numbers stay, and the room goes with the rest.
  stream.EraseExpiredPackets(now - step, Time::Delta::FromSeconds(3));
  EXPECT_EQ(stream.held(), 30000u);
  EXPECT_EQ(stream.least_receivable(), largest.Minus(29999));
  EXPECT_LT(stream.RoomBytes(), 1u << 20) << stream.RoomBytes();
}

// The incoming record written plainly: every held number in an ordered map keyed by its distance from the first.
class PlainRecord {
 public:
  explicit PlainRecord(PacketNumber first) : base_(first) {}
  int IsValid(PacketNumber p) const {
    const int64_t k = Key(p);
    if (k < least_ || k > largest_ + kGap || k < largest_ - kGap) return IncomingPacketStream::kOutOfWindow;
    return held_.count(k) != 0 ? IncomingPacketStream::kDuplicate : IncomingPacketStream::kValid;
  }
  void OnReceived(PacketNumber p, Time now) {
    const int64_t k = Key(p);
    largest_ = std::max(largest_, k);
    if (largest_ - kGap > least_) {
      least_ = largest_ - kGap;
      held_.erase(held_.begin(), held_.lower_bound(least_));
    }
    held_[k] = now;
  }
  void Erase(Time now, Time::Delta max_age) {
    while (!held_.empty() && held_.begin()->second + max_age <= now) {
      least_ = held_.begin()->first + 1;
      held_.erase(held_.begin());
    }
  }
  PacketNumber least() const { return base_.Plus(static_cast<uint32_t>(least_)); }
  size_t size() const { return held_.size(); }

 private:
  static constexpr int64_t kGap = IncomingPacketStream::kMaxPacketGap;
  int64_t Key(PacketNumber p) const {
    const uint32_t d = p.DistanceFrom(base_);
    return d < 0x800000 ? static_cast<int64_t>(d) : static_cast<int64_t>(d) - 0x1000000;
  }
  PacketNumber base_;
  int64_t least_ = 0;
  int64_t largest_ = 0;
  std::map<int64_t, Time> held_;
};

// Against the plain record: whatever the order of arrival, the same numbers are taken, repeats are refused, and
// expiry forgets the same numbers.
TEST(IncomingPacketStreamTest, AnyArrivalOrderTakesRefusesAndForgetsWhatAPlainRecordDoes) {
  struct Case {
    const char* name;
    uint32_t first;
    uint32_t count;
    uint32_t stride;
  } cases[] = {
      {"evens then odds", 0xFF0000, 120000, 1},
      {"shuffled", 100, 120000, 1},
      {"shuffled", 0xFFFF00, 40000, 61},
      {"blocks in reverse", 0xFFC000, 120000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " from " << c.first << " stride " << c.stride);
    const PacketNumber first(c.first);
    std::vector<PacketNumber> order;
    for (uint32_t i = 0; i < c.count; ++i) order.push_back(first.Plus(i * c.stride));
    const std::string name(c.name);
    if (name == "evens then odds") {
      std::stable_partition(order.begin(), order.end(), [&](PacketNumber p) { return p.DistanceFrom(first) % 2 == 0; });
    } else if (name == "shuffled") {
      std::shuffle(order.begin(), order.end(), std::mt19937(3));
    } else {
      // Runs of 5000 in order, the runs from the newest down: every run is late.
      for (size_t at = 0; at < order.size(); at += 5000) {
        std::reverse(order.begin() + static_cast<std::ptrdiff_t>(at),
                     order.begin() + static_cast<std::ptrdiff_t>(std::min(at + 5000, order.size())));
      }
      std::reverse(order.begin(), order.end());
    }
    IncomingPacketStream stream(first);
    PlainRecord plain(first);
    std::mt19937 random(5);
    Time now = At(1000);
    for (size_t i = 0; i < order.size(); ++i) {
      // Every eighth number comes twice, the repeat a while later.
      for (PacketNumber p : {order[i], i >= 300 && i % 8 == 0 ? order[i - 300] : PacketNumber()}) {
        if (!p.IsInitialized()) continue;
        const int validity = stream.IsValidPktNoToBeReceived(p);
        ASSERT_EQ(validity, plain.IsValid(p)) << i << " " << p;
        if (validity != IncomingPacketStream::kValid) continue;
        stream.OnPacketReceived(p, now);
        plain.OnReceived(p, now);
      }
      now = now + Time::Delta::FromMicroseconds(10);
      if (i % 1000 == 999) {
        const Time::Delta age = Ms(100 + static_cast<int64_t>(random() % 200));
        stream.EraseExpiredPackets(now, age);
        plain.Erase(now, age);
        ASSERT_EQ(stream.least_receivable(), plain.least()) << i;
        ASSERT_EQ(stream.held(), plain.size()) << i;
        const PacketNumber probe = first.Plus(static_cast<uint32_t>(random() % (c.count * c.stride)));
        ASSERT_EQ(stream.IsValidPktNoToBeReceived(probe), plain.IsValid(probe)) << probe;
      }
    }
    stream.EraseExpiredPackets(now + Time::Delta::FromSeconds(1), Ms(100));
    EXPECT_EQ(stream.held(), 0u);
  }
}

// Builds and "sends" one packet with the given number; payload 0 means an ack-only packet.
void SendOn(OutgoingPacketStream* stream, uint32_t number, size_t payload, Time now) {
  DataPacket* packet = stream->GetNextDataPacket();
  *packet = DataPacket(number, 1000, nullptr);
  if (payload > 0) {
    StreamFrame frame(3, 0);
    std::string bytes(payload, 'x');
    frame.set_payload(memory::MemSliceSpan(bytes.data(), bytes.size()));
    ASSERT_TRUE(packet->AddFrame(std::move(frame)));
  } else {
    ASSERT_TRUE(packet->AddFrame(AckBytes{1, 2, 3}));
  }
  stream->OnPacketSent(packet, now, 0);
}

class OutgoingPacketStreamTest : public ::testing::Test {
 protected:
  void Send(uint32_t number, size_t payload, Time now) { SendOn(&stream_, number, payload, now); }
  uint32_t SizeOf(uint32_t number) { return static_cast<uint32_t>(stream_.GetTransmissionInfo(number)->packet.size()); }

  OutgoingPacketStream stream_{At(0), 1000};
};

TEST_F(OutgoingPacketStreamTest, AnAckOnlyPacketIsNeverInFlight) {
  Send(1, 0, At(1));
  EXPECT_EQ(stream_.bytes_in_flight(), 0u);
  EXPECT_EQ(stream_.GetTransmissionInfo(1)->state, PacketTransmissionInfo::kNotSent);
  EXPECT_EQ(stream_.MarkAsAcked(1, At(2), Ms(0), Ms(-1)), nullptr);
  EXPECT_FALSE(stream_.GetLeastUnacked().IsInitialized());
}

TEST_F(OutgoingPacketStreamTest, AckingTwiceCountsOnceAndLossThenAckIsASpuriousLoss) {
  Send(10, 100, At(1));
  Send(11, 100, At(2));
  uint32_t both = SizeOf(10) + SizeOf(11);
  EXPECT_EQ(stream_.bytes_in_flight(), both);
  ASSERT_NE(stream_.MarkAsAcked(10, At(30), Ms(5), Ms(-1)), nullptr);
  EXPECT_EQ(stream_.GetTransmissionInfo(10)->rtt_less_ack_delay, Ms(24));
  EXPECT_EQ(stream_.GetTransmissionInfo(10)->send_to_fate_delta, Ms(29));
  EXPECT_EQ(stream_.MarkAsAcked(10, At(31), Ms(5), Ms(-1)), nullptr);
  EXPECT_EQ(stream_.bytes_in_flight(), both - SizeOf(10));

  ASSERT_NE(stream_.MarkAsLost(11, At(40)), nullptr);
  EXPECT_EQ(stream_.bytes_in_flight(), 0u);
  EXPECT_EQ(stream_.MarkAsLost(11, At(41)), nullptr);
  PacketTransmissionInfo* late = stream_.MarkAsAcked(11, At(50), Ms(0), Ms(-1));
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->acked_after_loss);
  EXPECT_EQ(stream_.bytes_in_flight(), 0u);
  EXPECT_EQ(stream_.MarkAsAcked(11, At(51), Ms(0), Ms(-1)), nullptr);
}

TEST_F(OutgoingPacketStreamTest, UnknownNumbersAreRefusedWithoutMovingTheLargestAcked) {
  Send(10, 100, At(1));
  EXPECT_EQ(stream_.MarkAsAcked(7, At(2), Ms(0), Ms(-1)), nullptr);
  EXPECT_EQ(stream_.MarkAsAcked(11, At(2), Ms(0), Ms(-1)), nullptr);
  EXPECT_FALSE(stream_.largest_acked().IsInitialized());
}

TEST_F(OutgoingPacketStreamTest, LeastUnackedFollowsAcksAndErasing) {
  for (uint32_t p = 10; p <= 13; ++p) Send(p, 100, At(p));
  stream_.MarkAsAcked(10, At(20), Ms(0), Ms(-1));
  stream_.MarkAsAcked(11, At(20), Ms(0), Ms(-1));
  stream_.AdjustStartInflightIndex();
  EXPECT_EQ(stream_.GetLeastUnacked(), PacketNumber(12));
  EXPECT_EQ(stream_.least_unacked_sent_time(), At(12));
  EXPECT_EQ(stream_.NumberOf(stream_.begin()), PacketNumber(12));
  stream_.EraseExpiredPackets(At(1000), Ms(10));
  EXPECT_FALSE(stream_.GetLeastValidPacketNumber().IsInitialized());
  EXPECT_FALSE(stream_.GetLeastUnacked().IsInitialized());
  EXPECT_EQ(stream_.bytes_in_flight(), 0u);
}

TEST_F(OutgoingPacketStreamTest, RecordsFollowNumbersAcrossTheWrap) {
  Send(0xFFFFFE, 100, At(1));
  Send(0xFFFFFF, 100, At(2));
  Send(0, 100, At(3));
  EXPECT_EQ(&stream_.records()[2], stream_.GetTransmissionInfo(0));
  EXPECT_EQ(stream_.GetTransmissionInfo(0xFFFFFF)->sent_time, At(2));
  stream_.MarkAsAcked(0, At(9), Ms(0), Ms(-1));
  EXPECT_EQ(stream_.largest_acked(), PacketNumber(0));
}

TEST_F(OutgoingPacketStreamTest, AnUnsentPacketIsDiscardedSoTheNextTakesItsPlace) {
  Send(1, 100, At(1));
  stream_.GetNextDataPacket();
  stream_.DiscardUnsentPacket();
  Send(2, 100, At(2));
  EXPECT_EQ(stream_.records().size(), 2u);
  EXPECT_EQ(stream_.GetTransmissionInfo(2)->sent_time, At(2));
}

// A sent packet with nothing to retransmit gives its slot to the next packet: records hold only what can be acked
// or lost (and the newest packet), found by number across the numbers between them. A number between records still
// moves the largest acked, as any number of the records' span does.
TEST_F(OutgoingPacketStreamTest, APacketWithNothingToRetransmitGivesItsSlotToTheNext) {
  Send(10, 100, At(1));
  for (uint32_t p = 11; p <= 13; ++p) Send(p, 0, At(p - 9));
  EXPECT_EQ(stream_.records().size(), 2u);
  EXPECT_EQ(stream_.GetTransmissionInfo(13)->state, PacketTransmissionInfo::kNotSent);
  Send(14, 100, At(5));
  Send(15, 0, At(6));
  Send(16, 100, At(7));
  ASSERT_EQ(stream_.records().size(), 3u);
  for (uint32_t p : {11u, 12u, 13u, 15u}) EXPECT_EQ(stream_.GetTransmissionInfo(p), nullptr) << p;
  for (uint32_t p : {10u, 14u, 16u}) {
    ASSERT_NE(stream_.GetTransmissionInfo(p), nullptr) << p;
    EXPECT_EQ(stream_.GetTransmissionInfo(p)->packet.packet_number(), PacketNumber(p));
  }
  EXPECT_EQ(stream_.GetTransmissionInfo(16)->sent_time, At(7));
  EXPECT_EQ(stream_.GetTransmissionInfo(17), nullptr);
  EXPECT_EQ(stream_.GetTransmissionInfo(9), nullptr);
  EXPECT_EQ(stream_.bytes_in_flight(), SizeOf(10) + SizeOf(14) + SizeOf(16));

  EXPECT_EQ(stream_.MarkAsAcked(12, At(20), Ms(0), Ms(-1)), nullptr);
  EXPECT_EQ(stream_.largest_acked(), PacketNumber(12));
  EXPECT_EQ(stream_.MarkAsAcked(17, At(20), Ms(0), Ms(-1)), nullptr);
  EXPECT_EQ(stream_.largest_acked(), PacketNumber(12));
  ASSERT_NE(stream_.MarkAsAcked(10, At(20), Ms(0), Ms(-1)), nullptr);
  ASSERT_NE(stream_.MarkAsLost(14, At(20)), nullptr);
  EXPECT_EQ(stream_.largest_acked(), PacketNumber(14));
  stream_.AdjustStartInflightIndex();
  EXPECT_EQ(stream_.GetLeastUnacked(), PacketNumber(16));
  EXPECT_EQ(stream_.least_unacked_sent_time(), At(7));
  EXPECT_EQ(stream_.NumberOf(stream_.begin()), PacketNumber(16));
  EXPECT_EQ(stream_.bytes_in_flight(), SizeOf(16));

  // Settled records leave from the front; the front number is the next record's, past the given-up ones.
  stream_.EraseSettledPackets(At(100), Ms(10));
  EXPECT_EQ(stream_.GetLeastValidPacketNumber(), PacketNumber(16));
  EXPECT_EQ(stream_.GetCacheBeginTime(), At(7));
  ASSERT_NE(stream_.MarkAsAcked(16, At(101), Ms(0), Ms(-1)), nullptr);
  EXPECT_EQ(stream_.bytes_in_flight(), 0u);
}

// The packet being built is found by its number, in a slot of its own or in the slot of a packet with nothing to
// retransmit, whose number is then given up as it is once the new packet is sent.
TEST_F(OutgoingPacketStreamTest, APacketBeingBuiltIsFoundByItsNumberAndTheNumberWhoseSlotItTookIsGivenUp) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, size_t>> sent;  // number, payload (0: nothing to retransmit)
    uint32_t building;
    std::vector<uint32_t> found;
    std::vector<uint32_t> given_up;  // no record, but an ack of it moves the largest acked
    std::vector<uint32_t> unknown;
  };
  const Case cases[] = {
      {"own slot", {{10, 100}}, 11, {10}, {}, {9, 12}},
      {"reused slot", {{10, 100}, {11, 0}}, 12, {10}, {11}, {9, 13}},
      {"reused slot after given-up numbers", {{10, 100}, {11, 0}, {12, 100}, {13, 0}}, 14, {10, 12}, {11, 13}, {15}},
      {"reused lone slot", {{1, 0}}, 2, {}, {1}, {0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingPacketStream stream(At(0), 1000);
    int64_t ms = 0;
    for (const auto& [number, payload] : c.sent) SendOn(&stream, number, payload, At(++ms));
    DataPacket* packet = stream.GetNextDataPacket();
    *packet = DataPacket(c.building, 1000, nullptr);
    EXPECT_EQ(stream.GetTransmissionInfo(c.building), &stream.records().back());
    for (uint32_t p : c.found) {
      ASSERT_NE(stream.GetTransmissionInfo(p), nullptr) << p;
      EXPECT_EQ(stream.GetTransmissionInfo(p)->packet.packet_number(), PacketNumber(p));
    }
    for (uint32_t p : c.unknown) {
      EXPECT_EQ(stream.GetTransmissionInfo(p), nullptr) << p;
      EXPECT_EQ(stream.MarkAsAcked(p, At(50), Ms(0), Ms(-1)), nullptr) << p;
      EXPECT_FALSE(stream.largest_acked().IsInitialized()) << p;
    }
    for (uint32_t p : c.given_up) {
      EXPECT_EQ(stream.GetTransmissionInfo(p), nullptr) << p;
      EXPECT_EQ(stream.MarkAsAcked(p, At(50), Ms(0), Ms(-1)), nullptr) << p;
      EXPECT_EQ(stream.largest_acked(), PacketNumber(p));
    }
  }
}

TEST_F(OutgoingPacketStreamTest, RecordsWithGivenUpNumbersBetweenFollowNumbersAcrossTheWrap) {
  Send(0xFFFFFD, 100, At(1));
  Send(0xFFFFFE, 0, At(2));
  Send(0xFFFFFF, 0, At(3));
  Send(0, 100, At(4));
  Send(1, 0, At(5));
  Send(2, 100, At(6));
  ASSERT_EQ(stream_.records().size(), 3u);
  EXPECT_EQ(&stream_.records()[1], stream_.GetTransmissionInfo(0));
  EXPECT_EQ(&stream_.records()[2], stream_.GetTransmissionInfo(2));
  for (uint32_t p : {0xFFFFFEu, 0xFFFFFFu, 1u, 3u, 0xFFFFFCu}) EXPECT_EQ(stream_.GetTransmissionInfo(p), nullptr) << p;
  ASSERT_NE(stream_.MarkAsAcked(0xFFFFFD, At(9), Ms(0), Ms(-1)), nullptr);
  EXPECT_EQ(stream_.MarkAsAcked(0xFFFFFF, At(9), Ms(0), Ms(-1)), nullptr);
  EXPECT_EQ(stream_.largest_acked(), PacketNumber(0xFFFFFF));
  ASSERT_NE(stream_.MarkAsAcked(0, At(9), Ms(0), Ms(-1)), nullptr);
  EXPECT_EQ(stream_.largest_acked(), PacketNumber(0));
  stream_.AdjustStartInflightIndex();
  EXPECT_EQ(stream_.GetLeastUnacked(), PacketNumber(2));
}

// A lone record with nothing to retransmit keeps the front number until the packet in its slot is sent, and a
// hundred thousand such packets hold one record.
TEST_F(OutgoingPacketStreamTest, AHundredThousandPacketsWithNothingToRetransmitHoldOneRecord) {
  Send(1, 0, At(1));
  EXPECT_EQ(stream_.GetLeastValidPacketNumber(), PacketNumber(1));
  DataPacket* next = stream_.GetNextDataPacket();
  *next = DataPacket(2, 1000, nullptr);
  EXPECT_EQ(stream_.GetLeastValidPacketNumber(), PacketNumber(1));
  stream_.DiscardUnsentPacket();
  EXPECT_TRUE(stream_.records().empty());
  EXPECT_FALSE(stream_.GetLeastValidPacketNumber().IsInitialized());
  size_t before = HeapBytesInUse();
  for (uint32_t p = 2; p < 100002; ++p) {
    DataPacket* packet = stream_.GetNextDataPacket();
    *packet = DataPacket(p, 1000, nullptr);
    packet->AddFrame(AckBytes{1, 2, 3});
    stream_.OnPacketSent(packet, At(2), 0);
    ASSERT_EQ(stream_.records().size(), 1u) << p;
    ASSERT_EQ(stream_.GetLeastValidPacketNumber(), PacketNumber(p));
  }
  EXPECT_LT(HeapBytesInUse() - before, 64u * 1024);
  EXPECT_EQ(stream_.GetTransmissionInfo(100001)->sent_time, At(2));
  EXPECT_EQ(stream_.last_sent(), PacketNumber(100001));
}

// The bytes a clear packet puts on the wire.
std::string WireBytes(DataPacket* packet) {
  memory::MemSliceSpan datagram;
  if (!packet->SerializeTo(&datagram, 0, nullptr)) return "failed";
  std::string bytes;
  for (const memory::MemSlice& slice : datagram) bytes.append(reinterpret_cast<const char*>(slice.data()), slice.length());
  return bytes;
}

CongestionFeedbackFrame Feedback(uint32_t timestamp, std::initializer_list<uint16_t> streams) {
  CongestionFeedbackFrame frame;
  frame.timestamp_ms = timestamp;
  frame.loss_percent = 3;
  for (uint16_t id : streams) frame.stream_rates()[id] = Bandwidth::FromKBitsPerSecond(100u * id);
  return frame;
}

// A dropped record's feedback room goes to the next packet that takes a feedback frame; what that packet carries
// is its own frame alone, byte for byte as in a packet with fresh room.
TEST_F(OutgoingPacketStreamTest, AFeedbackFrameInLentRoomIsWrittenLikeOneInFreshRoom) {
  DataPacket* first = stream_.GetNextDataPacket();
  *first = DataPacket(1, 1000, nullptr);
  ASSERT_TRUE(first->AddFrame(Feedback(100, {1, 2, 3})));
  stream_.OnPacketSent(first, At(1), 0);
  stream_.MarkAsAcked(1, At(10), Ms(0), Ms(-1));
  stream_.EraseSettledPackets(At(100), Ms(50));
  ASSERT_TRUE(stream_.records().empty());

  DataPacket* second = stream_.GetNextDataPacket();
  *second = DataPacket(2, 1000, nullptr);
  ASSERT_EQ(second->feedback_frames().capacity(), 0u);
  stream_.LendFeedbackStorage(second);
  EXPECT_EQ(second->feedback_frames().capacity(), 1u);
  EXPECT_TRUE(second->feedback_frames().empty());
  ASSERT_TRUE(second->AddFrame(Feedback(300, {7})));
  DataPacket fresh(2, 1000, nullptr);
  ASSERT_TRUE(fresh.AddFrame(Feedback(300, {7})));
  EXPECT_EQ(WireBytes(second), WireBytes(&fresh));
  ASSERT_EQ(second->feedback_frames().size(), 1u);
  EXPECT_EQ(second->feedback_frames()[0].stream_rates().size(), 1u);

  // Nothing is left to lend now.
  stream_.OnPacketSent(second, At(101), 0);
  DataPacket* third = stream_.GetNextDataPacket();
  *third = DataPacket(3, 1000, nullptr);
  stream_.LendFeedbackStorage(third);
  EXPECT_EQ(third->feedback_frames().capacity(), 0u);
}

TEST_F(OutgoingPacketStreamTest, LinkStatsCountOneBurstAndTheLossRatios) {
  for (uint32_t p = 1; p <= 4; ++p) Send(p, 100, At(p));
  stream_.MarkAsAcked(1, At(20), Ms(0), Ms(-1));
  stream_.MarkAsLost(2, At(30));
  stream_.MarkAsLost(3, At(30));
  stream_.MarkAsAcked(4, At(25), Ms(0), Ms(-1));
  ConnectionStats stats;
  ASSERT_TRUE(stream_.CalculateLinkStats(At(40), Ms(1000), &stats));
  EXPECT_EQ(stats.link_packet_count, 4u);
  EXPECT_EQ(stats.lost_packet_count, 2u);
  EXPECT_EQ(stats.frequent_burst_length, 2u);
  EXPECT_EQ(stats.frequent_burst_count, 1u);
  EXPECT_FLOAT_EQ(stats.sent_loss_ratio.value(), 0.5f);
  EXPECT_FLOAT_EQ(stats.burst_loss_ratio.value(), 0.5f);
  EXPECT_FLOAT_EQ(stats.loss_ratio, 0.1f);  // 0.2 x 0.5 + 0.8 x 0
  // Loss-detection delays 28 and 27 ms.
  EXPECT_EQ(stats.loss_detection_jitter_base.value(), 27);
  EXPECT_EQ(stats.loss_detection_jitter_max.value(), 1);
  EXPECT_EQ(stats.last_link_stats_time, At(40));
}

TEST_F(OutgoingPacketStreamTest, ASpuriousLossCountsAsLostAndSpuriousButNotAsLossDetectionDelay) {
  Send(1, 100, At(1));
  Send(2, 100, At(2));
  stream_.MarkAsLost(1, At(10));
  stream_.MarkAsAcked(1, At(12), Ms(0), Ms(-1));
  stream_.MarkAsAcked(2, At(12), Ms(0), Ms(-1));
  ConnectionStats stats;
  stream_.CalculateLinkStats(At(20), Ms(1000), &stats);
  EXPECT_EQ(stats.lost_packet_count, 1u);
  EXPECT_EQ(stats.spurious_loss_count, 1u);
  EXPECT_FALSE(stats.loss_detection_jitter_base.has_value());
}

TEST_F(OutgoingPacketStreamTest, JitterOfTheDelayedRttSeriesKeepsItsFirstBase) {
  Send(1, 100, At(1));
  Send(2, 100, At(1));
  stream_.MarkAsAcked(1, At(11), Ms(0), Ms(-1));  // RTT less ack delay 10 ms
  stream_.MarkAsAcked(2, At(31), Ms(0), Ms(-1));  // 30 ms
  ConnectionStats stats;
  stream_.CalculateLinkStats(At(40), Ms(1000), &stats);
  EXPECT_EQ(stats.rtt_jitter.base.value(), 10);
  EXPECT_EQ(stats.rtt_jitter.mean.value(), 10);
  EXPECT_EQ(stats.rtt_jitter.max.value(), 20);
  EXPECT_EQ(stats.rtt_jitter.p95.value(), 0);  // index floor(1.9) - 1 = 0
  EXPECT_EQ(stats.min_delay_ms.value(), 10u);
  EXPECT_EQ(stats.ack_jitter_addition, 0u);
  // Outside the window nothing counts: ratios and jitter are cleared, the base stays.
  stream_.CalculateLinkStats(At(5000), Ms(1000), &stats);
  EXPECT_FALSE(stats.sent_loss_ratio.has_value());
  EXPECT_FALSE(stats.burst_loss_ratio.has_value());
  EXPECT_FALSE(stats.rtt_jitter.max.has_value());
  EXPECT_EQ(stats.rtt_jitter.base.value(), 10);
  EXPECT_FALSE(stats.min_delay_ms.has_value());
}

TEST_F(OutgoingPacketStreamTest, JitterSpreadsAreCappedAt65535) {
  Send(1, 100, At(1));
  Send(2, 100, At(1));
  stream_.MarkAsAcked(1, At(11), Ms(0), Ms(-1));
  stream_.MarkAsAcked(2, At(70011), Ms(0), Ms(-1));
  ConnectionStats stats;
  stream_.CalculateLinkStats(At(70020), Ms(100000), &stats);
  EXPECT_EQ(stats.rtt_jitter.max.value(), 65535);
}

// Every link figure one calculation writes, as one line, so that two calculations can be compared exactly.
std::string LinkFigures(const ConnectionStats& s) {
  std::ostringstream out;
  auto opt = [&](const auto& v) {
    if (v.has_value()) {
      out << v.value() << ' ';
    } else {
      out << "- ";
    }
  };
  auto group = [&](const JitterFigures& j) {
    for (const Optional<int32_t>* v : {&j.base, &j.mean, &j.max, &j.p95, &j.p90, &j.p80}) opt(*v);
    out << "| ";
  };
  out << s.link_packet_count << ' ' << s.lost_packet_count << ' ' << s.spurious_loss_count << ' '
      << s.oversized_lost_count << ' ' << s.frequent_burst_length << ' ' << s.frequent_burst_count << " | ";
  opt(s.sent_loss_ratio);
  opt(s.burst_loss_ratio);
  out << s.loss_ratio << ' ';
  opt(s.min_delay_ms);
  out << "| ";
  group(s.rtt_jitter);
  group(s.uplink_jitter);
  group(s.downlink_jitter);
  out << s.loss_detection_jitter_average.ToMicroseconds() << ' ';
  for (const Optional<int32_t>* v : {&s.loss_detection_jitter_base, &s.loss_detection_jitter_max,
                                     &s.loss_detection_jitter_95, &s.loss_detection_jitter_90,
                                     &s.loss_detection_jitter_80}) {
    opt(*v);
  }
  out << "| ";
  opt(s.link_jitter);
  out << s.smoothed_link_jitter << ' ' << s.smoothed_uplink_jitter_95 << ' ' << s.ack_jitter_addition;
  return out.str();
}

// Packets 1..count sent 1 ms apart from `start` ms with varied fates: every 7th lost (every 21st of those acked
// later), the rest acked after 20 to 80 ms with 0 to 9 ms of ack delay and a peer receive time. With `acks_between`,
// each is followed by that many ack-only packets (3, 7, 11, ... numbered after it), and the ack frames name those too.
void SendVariedTraffic(OutgoingPacketStream* stream, uint32_t count, int64_t start, uint32_t acks_between = 0) {
  const uint32_t stride = 1 + acks_between;
  auto number = [&](uint32_t p) { return PacketNumber(1 + (p - 1) * stride); };
  for (uint32_t p = 1; p <= count; ++p) {
    DataPacket* packet = stream->GetNextDataPacket();
    *packet = DataPacket(number(p), 1000, nullptr);
    StreamFrame frame(3, 0);
    std::string bytes(100 + p % 50, 'x');
    frame.set_payload(memory::MemSliceSpan(bytes.data(), bytes.size()));
    ASSERT_TRUE(packet->AddFrame(std::move(frame)));
    stream->OnPacketSent(packet, At(start + p), 0);
    for (uint32_t a = 1; a <= acks_between; ++a) {
      DataPacket* ack = stream->GetNextDataPacket();
      *ack = DataPacket(number(p).Plus(a), 1000, nullptr);
      ASSERT_TRUE(ack->AddFrame(AckBytes{1, 2, 3}));
      stream->OnPacketSent(ack, At(start + p), 0);
    }
  }
  for (uint32_t p = 1; p <= count; ++p) {
    int64_t sent = start + p;
    if (acks_between > 0) stream->MarkAsAcked(number(p).Plus(1), At(sent + 10), Ms(0), Ms(-1));
    if (p % 7 == 0) {
      stream->MarkAsLost(number(p), At(sent + 30 + p % 11));
      if (p % 21 == 0) stream->MarkAsAcked(number(p), At(sent + 45), Ms(2), Ms(sent + 12 + p % 5));
      continue;
    }
    int64_t rtt = 20 + (p * 37) % 61;
    stream->MarkAsAcked(number(p), At(sent + rtt), Ms(p % 10), Ms(sent + rtt / 3 + p % 4));
  }
}

TEST(OutgoingPacketStreamLinkStatsTest, FiguresOfAVariedWindowAreExact) {
  OutgoingPacketStream stream(At(0), 120);
  SendVariedTraffic(&stream, 3000, 0);
  ConnectionStats stats;
  stream.CalculateLinkStats(At(3100), Ms(1000), &stats);
  EXPECT_EQ(LinkFigures(stats), "901 129 43 111 1 129 | 0.143174 0.00110988 0.0286348 11 | 11 34 68 62 58 52 | 6 11 23 21 20 18 | "
            "2 25 51 45 42 38 | 35000 30 10 10 9 8 | 45 10 6 0");
  stream.CalculateLinkStats(At(3100), Ms(150), &stats);
  EXPECT_EQ(LinkFigures(stats), "51 7 2 6 1 7 | 0.137255 0.0196078 0.0503589 15 | 11 35 62 56 53 46 | 6 12 20 17 17 14 | "
            "2 26 45 41 40 35 | 36000 34 5 4 4 4 | 41 19 9 0");
}

// Ack-only packets between the data packets, however many and even when acked, change no link figure.
TEST(OutgoingPacketStreamLinkStatsTest, AckOnlyPacketsBetweenTheDataChangeNoFigure) {
  OutgoingPacketStream plain(At(0), 120);
  SendVariedTraffic(&plain, 3000, 0);
  for (uint32_t acks_between : {1u, 3u}) {
    SCOPED_TRACE(acks_between);
    OutgoingPacketStream mixed(At(0), 120);
    SendVariedTraffic(&mixed, 3000, 0, acks_between);
    EXPECT_EQ(mixed.bytes_in_flight(), plain.bytes_in_flight());
    for (int64_t window : {1000, 150, 3}) {
      ConnectionStats with_acks, without;
      mixed.CalculateLinkStats(At(3100), Ms(window), &with_acks);
      plain.CalculateLinkStats(At(3100), Ms(window), &without);
      EXPECT_EQ(LinkFigures(with_acks), LinkFigures(without)) << window;
    }
  }
}

// A calculation over a small window after one over a large window gives what it gives on its own.
TEST(OutgoingPacketStreamLinkStatsTest, AWindowAfterALargerOneGivesTheSameFigures) {
  OutgoingPacketStream busy(At(0), 120), fresh(At(0), 120);
  SendVariedTraffic(&busy, 3000, 0);
  SendVariedTraffic(&fresh, 3000, 0);
  ConnectionStats discarded;
  busy.CalculateLinkStats(At(3100), Ms(3200), &discarded);
  for (int64_t window : {150, 40, 3}) {
    SCOPED_TRACE(window);
    ConnectionStats after_busy, alone;
    busy.CalculateLinkStats(At(3100), Ms(window), &after_busy);
    fresh.CalculateLinkStats(At(3100), Ms(window), &alone);
    EXPECT_EQ(LinkFigures(after_busy), LinkFigures(alone));
  }
}

// The series keep their room from tick to tick, but a window far smaller than the last busy one gives most of it
// back, so that a connection gone quiet does not hold a busy window's worth.
TEST(OutgoingPacketStreamLinkStatsTest, TheSeriesKeepTheirRoomUntilTheWindowShrinksFarBelowIt) {
  OutgoingPacketStream stream(At(0), 120);
  SendVariedTraffic(&stream, 3000, 0);
  ConnectionStats stats;
  stream.CalculateLinkStats(At(3100), Ms(3200), &stats);
  size_t busy = stream.LinkSeriesCapacity();
  EXPECT_GE(busy, 4 * 2500u);
  stream.CalculateLinkStats(At(3100), Ms(2000), &stats);
  EXPECT_EQ(stream.LinkSeriesCapacity(), busy);
  // Three records in the window: a series keeps at most 1024 values of room then.
  stream.CalculateLinkStats(At(3100), Ms(103), &stats);
  EXPECT_LE(stream.LinkSeriesCapacity(), 5 * 1024u);
}

}  // namespace
}  // namespace kelto::kut
