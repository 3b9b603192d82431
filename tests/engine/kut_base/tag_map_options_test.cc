/*
 * Checks the byte and text forms in which Kut settings travel, and how network addresses compare
 * and print. A KutTagValueMap entry is a 4-byte tag, a 2-byte length and the value, with tag and
 * length low byte first. Options holds numbers by id and writes id and value as variable-length
 * integers. KutConfig travels as Options: fields that are set become pairs, and reading checks
 * their ranges. After a cut blob the two containers keep the complete entries already read,
 * whereas KutConfig applies nothing.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/kut/base/network_address.h"
#include "engine/kut/base/options.h"
#include "engine/kut/base/tag_value_map.h"
#include "engine/kut/kut_config.h"
#include "engine/runtime/commons/ip.h"

namespace kelto {
namespace kut {
namespace {

std::string Bytes(const memory::MemSlice& slice) {
  return std::string(reinterpret_cast<const char*>(slice.data()), slice.length());
}

TEST(TagValueMapTest, SerialisesInTagOrderAndSharesTheCachedBuffer) {
  KutTagValueMap map;
  // Tag 2 is set before tag 1, so the expected bytes prove sorting by tag rather than by
  // insertion. Its empty value still takes a 6-byte entry: 8 + 6 = 14.
  map.set_tag(2, strings::StringPiece());
  map.set_tag(1, std::string("ab"));
  memory::MemSlice out;
  ASSERT_TRUE(map.SerializeTo(&out));
  // tag 1, length 2, "ab"; tag 2, length 0.
  EXPECT_EQ(Bytes(out), std::string("\x01\x00\x00\x00\x02\x00" "ab" "\x02\x00\x00\x00\x00\x00", 14));
  memory::MemSlice again;
  ASSERT_TRUE(map.SerializeTo(&again));
  EXPECT_EQ(again.data(), out.data());
  EXPECT_FALSE(map.SerializeTo(nullptr));

  KutTagValueMap parsed;
  ASSERT_TRUE(parsed.SerializeFrom(strings::StringPiece(Bytes(out))));
  EXPECT_EQ(parsed.tags(), map.tags());
}

TEST(TagValueMapTest, TruncatedEntriesFailAndKeepEarlierOnes) {
  KutTagValueMap cut;
  // The header promises 5 bytes but 2 follow. The explicit size 8 keeps the embedded zeros, and
  // the literal is split before "ab" because a and b are hex digits that would extend the \x00
  // escape.
  EXPECT_FALSE(cut.SerializeFrom(strings::StringPiece(std::string("\x01\x00\x00\x00\x05\x00" "ab", 8))));
  // A null output pointer asks just whether the tag is present; the cast picks the StringPiece
  // overload over the uint32_t one.
  EXPECT_FALSE(cut.get_tag(1, static_cast<strings::StringPiece*>(nullptr)));

  // The entries take 4 + 2 + 1 = 7 and 4 + 2 + 2 = 8 bytes, so prefixes of 0 and 7 end on a
  // boundary and parse. At n = 10 the second header is cut and the call fails, yet tag 7 is
  // already stored and stays.
  const std::string full("\x07\x00\x00\x00\x01\x00" "x" "\x09\x00\x00\x00\x02\x00" "yz", 15);
  for (size_t n = 0; n < full.size(); ++n) {
    KutTagValueMap map;
    bool ok = map.SerializeFrom(strings::StringPiece(full.data(), n));
    EXPECT_EQ(ok, n == 0 || n == 7) << n;
    EXPECT_EQ(map.get_tag(7, static_cast<strings::StringPiece*>(nullptr)), n >= 7) << n;
  }
  KutTagValueMap dup;
  // A repeated tag is accepted and the later value wins.
  ASSERT_TRUE(dup.SerializeFrom(strings::StringPiece(std::string("\x07\x00\x00\x00\x01\x00" "a" "\x07\x00\x00\x00\x01\x00" "b", 14))));
  strings::StringPiece v;
  ASSERT_TRUE(dup.get_tag(7, &v));
  EXPECT_EQ(v.as_string(), "b");
}

TEST(TagValueMapTest, FourByteGetterAndPrintedForms) {
  KutTagValueMap map;
  map.set_tag(1, std::string("abc"));
  map.set_tag(2, std::string("abcde"));
  map.set_tag(3, uint32_t{0x11223344});
  uint32_t v = 0;
  // The number getter wants exactly 4 stored bytes; 3 and 5 are refused, neither padded nor cut.
  EXPECT_FALSE(map.get_tag(1, &v));
  EXPECT_FALSE(map.get_tag(2, &v));
  ASSERT_TRUE(map.get_tag(3, &v));
  EXPECT_EQ(v, 0x11223344u);
  EXPECT_TRUE(map.get_tag(3, static_cast<uint32_t*>(nullptr)));

  // Tag bytes print from the lowest up: 0x53, 0x4E, 0x49 give SNI, and the zero top byte becomes a
  // space. With zeros in the middle bytes too, as in 0x41, all four bytes turn to hex in the same
  // order.
  EXPECT_EQ(KutTagToString(0x00494E53), "SNI ");
  EXPECT_EQ(KutTagToString(0x00000041), "41000000");
  EXPECT_EQ(KutTagToString(0), "0");
  EXPECT_EQ(KutTagToString(0x01020304), "04030201");
  KutTagValueMap shown;
  shown.set_tag(0x00494E53, std::string("host"));
  // An unprintable value is shown as hex; of these 8 bytes the first six appear, then the full
  // length in brackets.
  shown.set_tag(0x41414141, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  shown.set_tag(0x42424242, std::string("\xAB", 1));
  std::ostringstream text;
  text << shown;
  EXPECT_EQ(text.str(), "SNI :host, AAAA:010203040506...(8), BBBB:ab");
}

TEST(OptionsTest, PairsOfVarIntsInIdOrder) {
  Options options;
  EXPECT_TRUE(options.SetOption(3, 20));
  EXPECT_TRUE(options.SetOption(0, 2));
  EXPECT_EQ(options.SerializeTo(), (std::vector<uint8_t>{0x00, 0x02, 0x03, 0x14}));
  // Replaces the 20. Two bytes hold at most 16383, so 16384 takes four, with the length marked in
  // the top two bits (0x80). The total is 2 + 1 + 4 = 7.
  EXPECT_TRUE(options.SetOption(3, 16384));
  EXPECT_EQ(options.SerializeTo(), (std::vector<uint8_t>{0x00, 0x02, 0x03, 0x80, 0x00, 0x40, 0x00}));
  EXPECT_EQ(options.SerializedSize(), 7u);
  // A variable-length integer carries 62 bits, so 2^62 is refused when set and id 4 stays absent.
  EXPECT_FALSE(options.SetOption(4, uint64_t{1} << 62));
  EXPECT_FALSE(options.GetOption(4).has_value());
  options.EraseOption(3);
  EXPECT_EQ(options.SerializedSize(), 2u);
  EXPECT_TRUE(Options().SerializeTo().empty());

  const std::vector<uint8_t> blob = {0x00, 0x02, 0x03, 0x80, 0x00, 0x40, 0x00};
  // Pairs end at 2 and 7 bytes. From n = 3 on, id 3 lacks a whole value and the call fails, but
  // option 0 remains readable.
  for (size_t n = 0; n < blob.size(); ++n) {
    Options parsed;
    bool ok = parsed.SerializeFrom(std::vector<uint8_t>(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_EQ(ok, n == 0 || n == 2) << n;
    EXPECT_EQ(parsed.GetOption(0).has_value(), n >= 2) << n;
  }
}

TEST(KutConfigTest, NegotiableFieldsTravelAsOptions) {
  KutConfig config;
  config.default_ack_delay = time::Time::Delta::FromMicroseconds(25000);
  config.cwnd_jitter_compensation_gain = 1.25f;
  config.congestion_control_type = kBBRv2;
  std::vector<uint8_t> blob;
  ASSERT_TRUE(config.SerializeTo(&blob));
  // Units change on the wire: 25000 us travels as 25 ms (0x19), and gain 1.25 as 125 hundredths,
  // which is above 63 and so needs two bytes, 0x40 0x7D.
  EXPECT_EQ(blob, (std::vector<uint8_t>{0x00, 0x03, 0x03, 0x19, 0x05, 0x40, 0x7D}));
  EXPECT_FALSE(config.SerializeTo(nullptr));

  KutConfig read;
  // Absent from the blob, so it shows that reading merges into the config instead of clearing it.
  read.initial_congestion_window = 32;
  ASSERT_TRUE(read.SerializeFrom(blob));
  EXPECT_EQ(read.default_ack_delay->ToMicroseconds(), 25000);
  EXPECT_FLOAT_EQ(*read.cwnd_jitter_compensation_gain, 1.25f);
  EXPECT_EQ(*read.congestion_control_type, kBBRv2);
  EXPECT_EQ(*read.initial_congestion_window, 32u);
  EXPECT_FALSE(read.loss_detection_type.has_value());

  KutConfig untouched;
  // Id 3 is complete but id 4 has no value; the failure discards the good pair as well.
  EXPECT_FALSE(untouched.SerializeFrom({0x03, 0x19, 0x04}));
  EXPECT_FALSE(untouched.default_ack_delay.has_value());
  KutConfig too_big;
  too_big.initial_packet_copies = uint64_t{1} << 62;
  EXPECT_FALSE(too_big.SerializeTo(&blob));
}

// A peer's blob may carry any value below 2^62: each option is range-checked, and one out of range reads as absent
// while its neighbours still apply.
TEST(KutConfigTest, PeerValuesOutsideTheirRangeCountAsAbsent) {
  struct Case {
    uint64_t id;
    uint64_t value;
    bool taken;
  };
  // 2^32 would become 0 if narrowed to 32 bits, so the range check has to see the full 64-bit
  // value before any conversion.
  const Case cases[] = {
      {kConfigDefaultAckDelay, 10000, true},
      {kConfigDefaultAckDelay, 10001, false},
      {kConfigDefaultAckDelay, (uint64_t{1} << 62) - 1, false},
      {kConfigDefaultAckDelay, 0x3fffffffffffff0e, false},
      {kConfigCongestionControlType, kCopa, true},
      {kConfigCongestionControlType, kCopa + 1, false},
      {kConfigCongestionControlType, uint64_t{1} << 32, false},
      {kConfigLossDetectionType, kAdaptiveTime, true},
      {kConfigLossDetectionType, 2, false},
      {kConfigLossDetectionType, uint64_t{1} << 32, false},
      {kConfigCongestionControlPrivateFlags, UINT32_MAX, true},
      {kConfigCongestionControlPrivateFlags, uint64_t{UINT32_MAX} + 1, false},
      {kConfigInitialCongestionWindow, UINT32_MAX, true},
      {kConfigInitialCongestionWindow, uint64_t{UINT32_MAX} + 1, false},
  };
  for (const Case& c : cases) {
    Options options;
    ASSERT_TRUE(options.SetOption(c.id, c.value));
    ASSERT_TRUE(options.SetOption(kConfigInitialPacketCopies, 2));
    KutConfig read;
    ASSERT_TRUE(read.SerializeFrom(options.SerializeTo())) << c.id << " " << c.value;
    bool present = false;
    uint64_t got = 0;
    switch (c.id) {
      case kConfigDefaultAckDelay:
        present = read.default_ack_delay.has_value();
        // Back to milliseconds, the unit of the number sent.
        if (present) got = static_cast<uint64_t>(read.default_ack_delay->ToMicroseconds()) / 1000;
        break;
      case kConfigCongestionControlType:
        present = read.congestion_control_type.has_value();
        if (present) got = *read.congestion_control_type;
        break;
      case kConfigLossDetectionType:
        present = read.loss_detection_type.has_value();
        if (present) got = *read.loss_detection_type;
        break;
      case kConfigCongestionControlPrivateFlags:
        present = read.congestion_control_private_flags.has_value();
        if (present) got = *read.congestion_control_private_flags;
        break;
      case kConfigInitialCongestionWindow:
        present = read.initial_congestion_window.has_value();
        if (present) got = *read.initial_congestion_window;
        break;
    }
    EXPECT_EQ(c.taken, present) << c.id << " " << c.value;
    if (c.taken) {
      EXPECT_EQ(c.value, got) << c.id;
    }
    ASSERT_TRUE(read.initial_packet_copies.has_value()) << c.id << " " << c.value;
    EXPECT_EQ(2u, *read.initial_packet_copies);
  }
  // An out-of-range value leaves a field set earlier as it was.
  KutConfig kept;
  kept.default_ack_delay = time::Time::Delta::FromMilliseconds(25);
  Options huge;
  // 2^61 still fits a variable-length integer, so SetOption takes it and the range check on
  // reading is what drops it. SerializeFrom still returns true, since an out-of-range value is not
  // a parse failure.
  ASSERT_TRUE(huge.SetOption(kConfigDefaultAckDelay, uint64_t{1} << 61));
  ASSERT_TRUE(kept.SerializeFrom(huge.SerializeTo()));
  EXPECT_EQ(25000, kept.default_ack_delay->ToMicroseconds());
}

// Not limited to IPv4 text: one case below passes "::1" to get an IPv6 address.
NetworkAddress V4(const std::string& ip, uint16_t port) {
  return NetworkAddress(network::GeneralSocketAddress(commons::ip::to_address(ip, port)));
}

TEST(NetworkAddressTest, ChangeTypesHashesAndOpaqueIds) {
  EXPECT_EQ(DetermineAddressChangeType(V4("10.0.0.1", 5000), V4("10.0.0.1", 5000)), NO_CHANGE);
  EXPECT_EQ(DetermineAddressChangeType(V4("10.0.0.1", 5000), V4("10.0.0.1", 6000)), PORT_CHANGE);
  EXPECT_EQ(DetermineAddressChangeType(V4("10.1.2.3", 1), V4("11.1.2.3", 1)), IPV4_SUBNET_CHANGE);
  EXPECT_EQ(DetermineAddressChangeType(V4("10.1.2.3", 1), V4("10.1.2.4", 1)), IPV4_TO_IPV4_CHANGE);
  // An address built from a bare number is classed on the IPv6 side.
  EXPECT_EQ(DetermineAddressChangeType(V4("10.1.2.3", 1), NetworkAddress(uint64_t{7})), IPV4_TO_IPV6_CHANGE);
  EXPECT_EQ(DetermineAddressChangeType(V4("::1", 1), V4("10.1.2.3", 1)), IPV6_TO_IPV4_CHANGE);
  EXPECT_EQ(DetermineAddressChangeType(NetworkAddress(uint64_t{7}), NetworkAddress(uint64_t{8})),
            IPV6_TO_IPV6_CHANGE);

  NetworkAddress a(uint64_t{1234567890123});
  NetworkAddress b(uint64_t{1234567890123});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.GetHash(), b.GetHash());
  EXPECT_EQ(a.ToDebugString(), "1234567890123");
  EXPECT_EQ(a.GetSocketAddressType(), 3);
  EXPECT_EQ(a.GetPort(), 0);
  const uint8_t raw[3] = {0xAB, 0x01, 0xFF};
  EXPECT_EQ(NetworkAddress(raw, 3).ToDebugString(), "ab01ff");
  EXPECT_NE(a, V4("10.0.0.1", 1));
  EXPECT_EQ(V4("10.0.0.1", 80).GetPort(), 80);
}

}  // namespace
}  // namespace kut
}  // namespace kelto
