/*
 * Checks how a statistics body is set, encoded, decoded and rendered as text. Values go in through
 * setters, raw bytes or a generated message, and come out through getters, the wire form and
 * toString. Decoding is lenient: fields read before an error remain, and an unknown enum value is
 * kept for re-encoding though it is not shown.
 */
#include "protocol/statisticsbody.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/protocol/wire_bytes.h"

namespace quorvix {
namespace protocol {
namespace {

using testwire::bytes;
using testwire::hex;

TEST(StatisticsBodyTest, PresenceBodyEncodesAndRendersWithoutLocation) {
    StatisticsBody body;
    body.setOperation(StatisticsBody::INFORMATION);
    body.setImTime(10);
    body.setChatTime(300);
    body.setLocation("hi");
    // 300 needs two varint bytes: AC gives the low seven bits, 44, and 02 adds 2 times 128.
    EXPECT_EQ(hex(bytes({0x08, 0x00, 0x28, 0x0A, 0x30, 0xAC, 0x02, 0x3A, 0x02, 0x68, 0x69})),
              hex(body.serialize2String()));
    EXPECT_EQ("{ operation : 0, im_time : 10, chat_time : 300 }", body.toString());
    EXPECT_EQ(0, body.operation());
    EXPECT_EQ("hi", body.getLocation());
}

TEST(StatisticsBodyTest, TimesKeepTheLowThirtyTwoBits) {
    StatisticsBody body;
    // The setters take 64-bit values but 32 bits are kept: 2^32 + 5 becomes 5, and -1 becomes all
    // ones, 4294967295.
    body.setImTime((int64_t{1} << 32) + 5);
    body.setChatTime(-1);
    EXPECT_EQ(5u, body.imTime());
    EXPECT_EQ(4294967295u, body.chatTime());
}

TEST(StatisticsBodyTest, DecodingKeepsUnknownOsAndRendersTheRest) {
    // operation 2, os 7 (outside the set), version "3", network WIFI.
    StatisticsBody body(bytes({0x08, 0x02, 0x10, 0x07, 0x1A, 0x01, 0x33, 0x20, 0x01}));
    EXPECT_EQ(StatisticsBody::USER_LOGIN_ANOTHER_DEVICE, body.operation());
    EXPECT_EQ("{ operation : 2, version : 3, network : 1 }", body.toString());
    // The unknown os moves to the end as 10 07, so the encoding differs in order from the input
    // while holding the same fields.
    EXPECT_EQ(hex(bytes({0x08, 0x02, 0x1A, 0x01, 0x33, 0x20, 0x01, 0x10, 0x07})),
              hex(body.serialize2String()));

    StatisticsBody other;
    // The first 0x10 is the tag of field 2 and the second is its value, 16, which is accepted and
    // therefore rendered, unlike the 7 above.
    ASSERT_TRUE(other.parseFromString(bytes({0x10, 0x10})));
    EXPECT_EQ("{ os : 16 }", other.toString());
    EXPECT_EQ(-1, other.operation());
}

TEST(StatisticsBodyTest, BrokenBytesKeepWhatWasDecodedBeforeTheError) {
    // The location announces five bytes and only one follows. The constructor has no result to
    // report this with, so the test looks at the two fields read before it.
    StatisticsBody body(bytes({0x08, 0x01, 0x28, 0x0A, 0x3A, 0x05, 0x61}));
    EXPECT_EQ(StatisticsBody::USER_REMOVED, body.operation());
    EXPECT_EQ(10u, body.imTime());

    StatisticsBody parsed;
    // A lone tag without its value makes parseFromString return false.
    EXPECT_FALSE(parsed.parseFromString(bytes({0x30})));

    pb::StatisticsBody wire;
    wire.set_chat_time(4);
    StatisticsBody copy(wire);
    EXPECT_EQ("{ chat_time : 4 }", copy.toString());
    EXPECT_EQ("{  }", StatisticsBody().toString());
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
