/*
 * Fixes the exact behaviour of small value types and helpers: variable-length integers, byte
 * readers and writers, wrapping packet numbers, bandwidth, names for enum values, delayed deletion
 * and counter printing. Each test builds its own objects and depends on no other. Many compare
 * exact bytes or exact text, so a change to an encoding or a printed format fails here. Failure
 * paths count as much as results: where a reader stands after a short read, and what a refused
 * write leaves behind.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/kut/base/bandwidth.h"
#include "engine/kut/base/counter_record.h"
#include "engine/kut/base/data_reader.h"
#include "engine/kut/base/data_writer.h"
#include "engine/kut/base/delayed_destructor.h"
#include "engine/kut/base/kut_types.h"
#include "engine/kut/base/packet_number.h"
#include "testing/engine/kut_log_capture.h"

namespace kelto {
namespace kut {
namespace {

// Encodes into eight bytes, the longest form, and trims the result to what was written. A refused
// write leaves the length at 0 and so returns an empty vector.
std::vector<uint8_t> VarInt(uint64_t v, bool* ok) {
  std::vector<uint8_t> out(8, 0xEE);
  DataWriter writer(out.size(), out.data());
  *ok = writer.WriteVarInt62(v);
  out.resize(writer.length());
  return out;
}

TEST(VarInt62Test, WritesTheShortestBigEndianFormAndRefusesTwoToTheSixtyTwo) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  // The top two bits of the first byte give the length: 00, 01, 10 and 11 stand for 1, 2, 4 and 8
  // bytes, leaving 6, 14, 30 and 62 bits for the value. 63 fills six bits as 0x3F; 64 needs the
  // two-byte form, 0x4000 + 0x40, written 40 40. The cases sit on both sides of each limit.
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3F}},
      {64, {0x40, 0x40}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {(uint64_t{1} << 30) - 1, {0xBF, 0xFF, 0xFF, 0xFF}},
      {uint64_t{1} << 30, {0xC0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {(uint64_t{1} << 62) - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    bool ok = false;
    EXPECT_EQ(VarInt(c.value, &ok), c.bytes) << c.value;
    EXPECT_TRUE(ok);
    EXPECT_EQ(DataWriter::GetVarInt62Len(c.value), c.bytes.size());
    uint64_t back = 0;
    DataReader reader(c.bytes.data(), c.bytes.size());
    EXPECT_TRUE(reader.ReadVarInt62(&back));
    EXPECT_EQ(back, c.value);
  }
  // Starts as true, so the false below must come from the refused write.
  bool ok = true;
  EXPECT_TRUE(VarInt(uint64_t{1} << 62, &ok).empty());
  EXPECT_FALSE(ok);
}

TEST(VarInt62Test, TooBigValueLengthIsZeroAndLogged) {
  testing::ScopedLogCapture log;
  EXPECT_EQ(DataWriter::GetVarInt62Len(uint64_t{1} << 62), 0u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].first, 4);
  EXPECT_EQ(log.lines()[0].second, "Attempted to encode a value, 4611686018427387904, that is too big for VarInt62");
}

TEST(DataReaderTest, VarIntShortageKeepsThePositionOtherShortagesMoveToTheEnd) {
  // 0x40 announces a two-byte integer, but only one byte is there.
  const uint8_t one[] = {0x40};
  DataReader varint(one, sizeof(one));
  uint64_t v = 0;
  EXPECT_FALSE(varint.ReadVarInt62(&v));
  EXPECT_EQ(varint.position(), 0u);

  const uint8_t three[] = {1, 2, 3};
  // Four bytes are wanted and three are left. The failure moves the reader to the end, so even the
  // one-byte read that follows fails.
  DataReader fixed(three, sizeof(three));
  uint32_t u = 0;
  EXPECT_FALSE(fixed.ReadValue(&u));
  EXPECT_EQ(fixed.position(), 3u);
  uint8_t b = 0;
  EXPECT_FALSE(fixed.ReadValue(&b));

  DataReader empty(three, 0);
  EXPECT_FALSE(empty.ReadVarInt62(&v));
  strings::StringPiece view;
  DataReader nullview(three, 3);
  // A null destination counts as a failed read and also moves to the end, although the byte was
  // available.
  EXPECT_FALSE(nullview.ReadString(nullptr, 1));
  EXPECT_EQ(nullview.position(), 3u);
  DataReader views(three, 3);
  EXPECT_TRUE(views.ReadString(&view, 2));
  // The view points into the reader's own buffer, so that buffer must outlive it.
  EXPECT_EQ(view.data(), reinterpret_cast<const char*>(three));
}

TEST(DataWriterTest, StringWithSizeAndFailedWritesLeaveTheBufferAlone) {
  uint8_t out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  // The writer is told of five of the six bytes; the sixth shows whether anything is written past
  // its capacity.
  DataWriter writer(5, out);
  EXPECT_TRUE(writer.WriteStringWithSize("abc"));
  // The size goes first as two bytes, low byte first, so three characters take 2 + 3 = 5 bytes and
  // fill the writer exactly.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{0x03, 0x00, 0x61, 0x62, 0x63}));
  EXPECT_FALSE(writer.WriteValue(uint8_t{1}));
  EXPECT_EQ(out[5], 0xEE);
  EXPECT_TRUE(writer.WriteString(strings::StringPiece()));

  DataWriter null_writer(8, static_cast<char*>(nullptr));
  EXPECT_FALSE(null_writer.WriteValue(uint16_t{1}));
  uint8_t small[3];
  DataWriter tight(3, small);
  // The two-byte size alone would fit, but the whole string does not. The length of 0 shows that
  // both are refused together.
  EXPECT_FALSE(tight.WriteStringWithSize("abc"));
  EXPECT_EQ(tight.length(), 0u);
  std::vector<uint8_t> little(4);
  DataWriter le(4, little.data());
  le.WriteValue(uint32_t{0x01020304});
  // Fixed-size values are written low byte first, unlike the big-endian variable-length integers.
  EXPECT_EQ(little, (std::vector<uint8_t>{4, 3, 2, 1}));
}

TEST(PacketNumberTest, OrdersBySerialArithmeticModuloTwoToTheTwentyFour) {
  EXPECT_TRUE(PacketNumber(0).IsNewerThan(0xFFFFFF));
  PacketNumber max(0xFFFFFF);
  max.UpdateMax(0);
  EXPECT_EQ(max.value(), 0u);
  // The largest forward distance that still counts as newer is 0x7FFFFE. From 0x7FFFFF to
  // 0x800001, around half of the number space, neither number is newer than the other, so callers
  // can't read "not newer" as "older".
  EXPECT_TRUE(PacketNumber(5 + 0x7FFFFE).IsNewerThan(5));
  EXPECT_FALSE(PacketNumber(5 + 0x7FFFFF).IsNewerThan(5));
  EXPECT_FALSE(PacketNumber(5).IsNewerThan(5 + 0x7FFFFF));
  for (uint32_t d : {0x7FFFFFu, 0x800000u, 0x800001u}) {
    EXPECT_FALSE(PacketNumber(d).IsNewerThan(0));
    EXPECT_FALSE(PacketNumber(0).IsNewerThan(d));
  }
  PacketNumber holder(7);
  // A number without a value is ignored as an argument but gives way to any value as the target,
  // as the next lines show.
  holder.UpdateMax(PacketNumber());
  EXPECT_EQ(holder.value(), 7u);
  PacketNumber unset;
  unset.UpdateMax(3);
  EXPECT_EQ(unset.value(), 3u);
  std::ostringstream text;
  text << PacketNumber() << " " << PacketNumber(12);
  EXPECT_EQ(text.str(), "uninitialized 12");

  // The end is exclusive and the interval may cross the wrap: it holds 0xFFFFFE, 0xFFFFFF and 0,
  // hence a length of 3.
  Interval<PacketNumber> wrap(0xFFFFFE, 1);
  EXPECT_TRUE(wrap.Contains(0xFFFFFE));
  EXPECT_TRUE(wrap.Contains(0xFFFFFF));
  EXPECT_TRUE(wrap.Contains(0));
  EXPECT_FALSE(wrap.Contains(1));
  EXPECT_EQ(wrap.Length(), 3u);

  // These compare in 16 bits. At exactly half the range, 32768, the larger value counts as
  // greater, so a pair at that distance is still ordered, unlike the packet numbers above. 1 is
  // greater than 65535 because it lies two steps past the wrap.
  EXPECT_TRUE(IsGreaterThan(32768, 0));
  EXPECT_FALSE(IsGreaterThan(0, 32768));
  EXPECT_TRUE(IsGreaterThan(1, 65535));
  EXPECT_FALSE(IsGreaterThan(65535, 1));
}

TEST(BandwidthTest, KilobitsConvertClampAndPrint) {
  EXPECT_EQ(Bandwidth::FromKBitsPerSecond(-5).ToBitsPerSecond(), 0);
  std::ostringstream text;
  text << Bandwidth::FromKBitsPerSecond(300);
  EXPECT_EQ(Bandwidth::FromKBitsPerSecond(300).ToBitsPerSecond(), 300000);
  EXPECT_EQ(text.str(), "300 kbps");
  testing::ScopedLogCapture log;
  // This is the largest 64-bit signed value divided by 1000. The logged check demands a smaller
  // number, so the limit itself already becomes infinite.
  EXPECT_TRUE(Bandwidth::FromKBitsPerSecond(9223372036854775LL).IsInfinite());
  EXPECT_TRUE(log.Contains("Check failed: k_bits_per_second < kInfiniteBandwidth / 1000"));
}

TEST(UtilsTest, NamesAndFallbacks) {
  EXPECT_EQ(Utils::PerspectiveToString(1), "Perspective::kServer");
  EXPECT_EQ(Utils::PerspectiveToString(2), "INVALID_PERSPECTIVE");
  EXPECT_EQ(Utils::SourceToString(0), "Source::kPeer");
  EXPECT_EQ(Utils::SourceToString(9), "INVALID_SOURCE");
  EXPECT_EQ(Utils::ErrorCodeToString(4), "kUnitializedStream");
  // An unknown error code prints as its number; the other lookups return a fixed INVALID text.
  EXPECT_EQ(Utils::ErrorCodeToString(7), "7");
  EXPECT_EQ(Utils::ErrorEventTypeToString(14), "kErrorEventTypeCount");
  EXPECT_EQ(Utils::ErrorEventTypeToString(15), "INVALID_ERROR_TYPE");
  EXPECT_EQ(Utils::AddressChangeTypeToString(6), "IPV6_TO_IPV6_CHANGE");
  EXPECT_EQ(Utils::AddressChangeTypeToString(7), "INVALID_ADDRESS_CHANGE_TYPE");
  EXPECT_EQ(Utils::AckDelayAlgorithmTypeToString(2), "kRttBased");
  EXPECT_EQ(Utils::AckDelayAlgorithmTypeToString(3), "INVALID_ACK_DELAY_ALGORITHM_TYPE");
}

// Reports its deletion through a flag that lives outside the object, so the flag can still be read
// once the object is gone.
class Tracked : public DelayedDestructor {
 public:
  explicit Tracked(bool* deleted) : deleted_(deleted) {}
  ~Tracked() override { *deleted_ = true; }
  // Entry holds a guard while Inner takes a second one and calls Destroy. The end of Inner's guard
  // must not delete the object, because Entry goes on to read a member.
  void Entry(bool destroy_inside, bool* deleted_inside) {
    Guard guard(this);
    if (destroy_inside) {
      Inner();
      *deleted_inside = *deleted_;
    }
  }
  void Inner() {
    Guard guard(this);
    Destroy();
  }

 private:
  bool* deleted_;
};

TEST(DelayedDestructorTest, DestroyInsideAnEntryWaitsForTheOutermostGuard) {
  bool deleted = false;
  // Starts as true, so the false expected below must have been written inside Entry.
  bool deleted_inside = true;
  auto* t = new Tracked(&deleted);
  t->Entry(true, &deleted_inside);
  EXPECT_FALSE(deleted_inside);
  EXPECT_TRUE(deleted);

  bool deleted_now = false;
  auto* u = new Tracked(&deleted_now);
  // With no guard active the deletion happens at once, so the object must come from new and may
  // not be touched afterwards.
  u->Destroy();
  EXPECT_TRUE(deleted_now);
}

TEST(CounterRecordTest, PrintsGroupsWithNamesValuesAndUnits) {
  CounterRecord record("loss differentiation", CounterRecord::kLine, CounterRecord::kRaw);
  // A group with several counters prints its names and values joined by slashes, then its unit.
  // The empty group is left out altogether, and the group with a single counter drops the name
  // "n".
  record.AddCounters("rtt", "ms", {{"min", 10}, {"max", 20}}).AddCounters("empty", "", {});
  record.AddCounters("lost", "", {{"n", -3}});
  std::ostringstream text;
  text << record;
  EXPECT_EQ(text.str(), "SHOWCHARTS[line] DESC[loss differentiation] FORMAT[raw] DETAILS: rtt(min/max): 10/20 ms, lost: -3\n");
  // An unknown chart type prints as empty brackets. With no groups the text ends right after
  // DETAILS, without the line break seen above.
  CounterRecord odd("x", 5, 1);
  std::ostringstream other;
  odd.ToString(other);
  EXPECT_EQ(other.str(), "SHOWCHARTS[] DESC[x] FORMAT[json] DETAILS: ");
}

}  // namespace
}  // namespace kut
}  // namespace kelto
