/*
 * Checks the serializers that put a protocol header in front of a datagram and take it off again.
 * SerializeTo adds the header as a slice of its own before the payload, and SerializeFrom trims a
 * received slice in place. The tests look at the header bytes, at the slices and at what carries
 * over from one call to the next.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/kut/crypto/forged_protocol_serializer.h"

namespace kelto {
namespace kut {
namespace {

using Bytes = std::vector<uint8_t>;

memory::MemSliceSpan Datagram() {
  const uint8_t bytes[] = {0x01, 0x07, 0x00, 0x00, 0xAA};
  return memory::MemSliceSpan(bytes, sizeof(bytes));
}

TEST(DisguiseTest, CreateKnowsThreeKinds) {
  SimpleRandom random(1);
  EXPECT_EQ(ForgedProtocolSerializer::Create(kNoDisguise, &random), nullptr);
  EXPECT_EQ(ForgedProtocolSerializer::Create(static_cast<ForgedProtocolType>(4), &random), nullptr);
  for (ForgedProtocolType type : {kSocks5, kRtp, kRandomBytes}) {
    EXPECT_NE(ForgedProtocolSerializer::Create(type, &random), nullptr);
  }
}

TEST(DisguiseTest, Socks5HeaderIsSharedAndTheDatagramIsNotCopied) {
  SimpleRandom random(1);
  auto serializer = ForgedProtocolSerializer::Create(kSocks5, &random);
  memory::MemSliceSpan span = Datagram();
  const uint8_t* payload = span[0].data();
  ASSERT_TRUE(serializer->SerializeTo(&span));
  ASSERT_EQ(span.size(), 2u);
  EXPECT_EQ(span[1].data(), payload);
  EXPECT_EQ(span.ToRawBuffer(), (Bytes{0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x7F, 0x10, 0x27, 0x01, 0x07, 0x00,
                                       0x00, 0xAA}));
  memory::MemSliceSpan second = Datagram();
  serializer->SerializeTo(&second);
  // Both spans point at one header buffer, so a header slice must not be changed in place.
  EXPECT_EQ(second[0].data(), span[0].data());

  memory::MemSlice received(memory::MemBuf::Create(span.ToRawBuffer().data(), 15));
  ASSERT_TRUE(serializer->SerializeFrom(&received));
  EXPECT_EQ(received.length(), 5u);
  EXPECT_EQ(received.data()[0], 0x01);
}

TEST(DisguiseTest, RtpSequenceWrapsAndTheRandomValueStays) {
  SimpleRandom random(1);
  RTPSerializer a(&random);
  RTPSerializer b(&random);
  memory::MemSliceSpan first = Datagram();
  a.SerializeTo(&first);
  Bytes header(first[0].data(), first[0].data() + 12);
  // Bytes 2 to 3 and 4 to 7 are two big-endian counters that start at 1; bytes 8 to 11 hold the
  // random value.
  EXPECT_EQ(Bytes(header.begin(), header.begin() + 8), (Bytes{0x81, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}));
  memory::MemSliceSpan other = Datagram();
  b.SerializeTo(&other);
  EXPECT_NE(Bytes(header.begin() + 8, header.end()), Bytes(other[0].data() + 8, other[0].data() + 12));

  for (int i = 2; i <= 65535; ++i) {
    memory::MemSliceSpan span = Datagram();
    a.SerializeTo(&span);
  }
  memory::MemSliceSpan wrapped = Datagram();
  a.SerializeTo(&wrapped);
  Bytes last(wrapped[0].data(), wrapped[0].data() + 12);
  // This is call 65536: the 16-bit counter wraps to 0, and the four-byte one goes back to 0 with
  // it instead of reaching 0x00010000.
  EXPECT_EQ(Bytes(last.begin() + 2, last.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(last.begin() + 8, last.end()), Bytes(header.begin() + 8, header.end()));
}

TEST(DisguiseTest, RandomHeadersLookLikeDataPacketsAndShortDatagramsEmpty) {
  SimpleRandom random(2);
  RandomSerializer serializer(&random);
  for (int i = 0; i < 64; ++i) {
    memory::MemSliceSpan span = Datagram();
    serializer.SerializeTo(&span);
    EXPECT_EQ(span[0].length(), 12u);
    // The low two bits are fixed at 01. An unfixed byte would match by chance one time in four,
    // hence many rounds.
    EXPECT_EQ(span[0].data()[0] % 4, 1);
  }
  memory::MemSlice shorter(memory::MemBuf::Create("abc", 3));
  // Three bytes are fewer than the 12-byte header, yet the call succeeds with an empty slice;
  // callers can't take true to mean that data is left.
  EXPECT_TRUE(serializer.SerializeFrom(&shorter));
  EXPECT_EQ(shorter.length(), 0u);
}

}  // namespace
}  // namespace kut
}  // namespace kelto
