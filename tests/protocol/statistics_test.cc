/*
 * Checks the unit that carries a statistics body as the encoded payload of a Meta. One route
 * builds it from a body and must yield the STATISTIC namespace, an id and the encoded bytes; the
 * other starts from a received Meta and decodes its payload. Without a usable body the accessors
 * fall back to -1 and empty strings.
 */
#include "protocol/statistics.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/protocol/wire_bytes.h"

namespace quorvix {
namespace protocol {
namespace {

using testwire::bytes;
using testwire::hex;

TEST(StatisticsTest, PresenceUnitCarriesTheBodyEncoding) {
    auto* body = new StatisticsBody();
    body->setOperation(StatisticsBody::INFORMATION);
    body->setImTime(10);
    body->setChatTime(20);
    body->setLocation("online");
    Statistics meta(body);

    EXPECT_EQ(Meta::STATISTIC, meta.nameSpace());
    // The id is not chosen by the test, so it is only checked for being non-zero, and the expected
    // text below is built from metaId().
    EXPECT_NE(0u, meta.metaId());
    EXPECT_EQ(hex(bytes({0x08, 0x00, 0x28, 0x0A, 0x30, 0x14, 0x3A, 0x06, 'o', 'n', 'l', 'i', 'n', 'e'})),
              hex(meta.payload()));
    EXPECT_EQ(0, meta.operation());
    // The location is in the payload and readable here, but the rendered text leaves it out.
    EXPECT_EQ("online", meta.getLocation());
    EXPECT_EQ("{ id : " + std::to_string(meta.metaId()) +
                  ", ns : STATISTIC, payload : { operation : 0, im_time : 10, chat_time : 20 } }",
              meta.toString());
}

TEST(StatisticsTest, WithoutBody) {
    // The cast gives the null a definite pointer type, so the body constructor is the one
    // selected.
    Statistics meta(static_cast<StatisticsBody*>(nullptr));
    EXPECT_EQ(Meta::STATISTIC, meta.nameSpace());
    EXPECT_FALSE(meta.pb().has_payload());
    // Zero is a real operation, INFORMATION, so a missing one has to read as -1.
    EXPECT_EQ(-1, meta.operation());
    EXPECT_EQ("", meta.getLocation());
    EXPECT_EQ("", meta.payloadToString());
}

TEST(StatisticsTest, ReceivedUnits) {
    pb::Meta wire;
    wire.set_ns(pb::Meta::STATISTIC);
    // operation 4, location "x" and im_time 10, then a broken tag: what came first is kept.
    wire.set_payload(bytes({0x08, 0x04, 0x3A, 0x01, 0x78, 0x28, 0x0A, 0x0F}));
    Statistics received(wire);
    EXPECT_EQ(StatisticsBody::USER_KICKED_BY_OTHER_DEVICE, received.operation());
    EXPECT_EQ("x", received.getLocation());
    EXPECT_EQ("{ operation : 4, im_time : 10 }", received.payloadToString());

    // Only the namespace changes while the payload bytes stay, so the empty results come from the
    // namespace and not from the data.
    wire.set_ns(pb::Meta::CHAT);
    Statistics chat(wire);
    EXPECT_EQ(-1, chat.operation());
    EXPECT_EQ("", chat.payloadToString());
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
