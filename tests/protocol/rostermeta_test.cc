/*
 * Checks RosterMeta, a Meta whose payload is an encoded RosterBody. For a new unit the constructor
 * adds the recipients to the body, encodes it and addresses the unit to the service; for a
 * received one the body is decoded from the payload. The encoded payload is a snapshot, so later
 * edits to the body need another setRosterBody() call.
 */
#include "protocol/rostermeta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/protocol/wire_bytes.h"

namespace quorvix {
namespace protocol {
namespace {

using testwire::bytes;
using testwire::hex;

// ADD, to b and c.
const std::string kAddBody = bytes({0x08, 0x02, 0x22, 0x03, 0x12, 0x01, 0x62, 0x22, 0x03, 0x12, 0x01, 0x63});

TEST(RosterMetaTest, NewUnitIsAddressedToTheServiceAndCarriesTheBody) {
    auto* body = new RosterBody();
    body->setOperation(RosterBody::ADD);
    RosterMeta meta({JID("b"), JID("c")}, body);

    EXPECT_EQ(Meta::ROSTER, meta.nameSpace());
    EXPECT_EQ("", meta.to().userName());
    EXPECT_FALSE(meta.to().domain().empty());
    EXPECT_EQ("@" + meta.to().domain(), meta.to().full());
    // The meta keeps the pointer it was given, and the recipients were added to that same object.
    ASSERT_EQ(body, meta.rosterBody());
    ASSERT_EQ(2u, body->to().size());
    EXPECT_EQ(hex(kAddBody), hex(meta.payload()));
    EXPECT_EQ("{ operation : ADD, tos : [ b, c ] }", meta.payloadToString());
    EXPECT_EQ("{ id : " + std::to_string(meta.rosterId()) + ", to : " + meta.to().full() +
                  ", ns : ROSTER, payload : { operation : ADD, tos : [ b, c ] } }",
              meta.toString());

    // The roster id and the meta id are one value.
    meta.setRosterId(42);
    EXPECT_EQ(42u, meta.metaId());
}

TEST(RosterMetaTest, WithoutBody) {
    RosterMeta meta({JID("b")}, nullptr);
    EXPECT_EQ(Meta::ROSTER, meta.nameSpace());
    EXPECT_FALSE(meta.to().domain().empty());
    // Without a body the recipients have nowhere to go, so no payload is set.
    EXPECT_FALSE(meta.pb().has_payload());
    EXPECT_EQ(nullptr, meta.rosterBody());
    EXPECT_EQ("", meta.payloadToString());
}

TEST(RosterMetaTest, SetRosterBodyReplacesOrReencodes) {
    auto* body = new RosterBody();
    RosterMeta meta({}, body);
    EXPECT_EQ("", meta.payload());
    body->setBiDirection(true);
    EXPECT_EQ("", meta.payload());
    // This is the pointer the meta already holds, so it must be encoded again and not freed as a
    // replaced body.
    meta.setRosterBody(body);
    EXPECT_EQ(hex(bytes({0x38, 0x01})), hex(meta.payload()));

    auto* other = new RosterBody();
    other->setOperation(RosterBody::BAN);
    meta.setRosterBody(other);
    EXPECT_EQ(other, meta.rosterBody());
    EXPECT_EQ(hex(bytes({0x08, 0x06})), hex(meta.payload()));

    meta.setRosterBody(nullptr);
    EXPECT_EQ(nullptr, meta.rosterBody());
    // Null removes the payload field itself, not just its bytes.
    EXPECT_FALSE(meta.pb().has_payload());
    EXPECT_EQ("", meta.payloadToString());
}

TEST(RosterMetaTest, ReceivedUnits) {
    pb::Meta wire;
    wire.set_ns(pb::Meta::ROSTER);
    wire.set_payload(kAddBody);
    RosterMeta received(wire);
    ASSERT_NE(nullptr, received.rosterBody());
    EXPECT_EQ(RosterBody::ADD, received.rosterBody()->operation());
    EXPECT_EQ(2u, received.rosterBody()->to().size());
    // A received unit stays as it came: no service address is filled in.
    EXPECT_FALSE(received.pb().has_to());

    wire.set_payload(bytes({0x08, 0x02, 0x22, 0x09}));
    RosterMeta broken(wire);
    // 22 09 promises 9 bytes and none follow. The operation before it was readable, but a failed
    // decode leaves no body at all.
    EXPECT_EQ(nullptr, broken.rosterBody());
    EXPECT_EQ("", broken.payloadToString());

    wire.set_ns(pb::Meta::MUC);
    wire.set_payload(kAddBody);
    // The same good payload is not decoded under MUC, because the namespace decides.
    EXPECT_EQ(nullptr, RosterMeta(wire).rosterBody());
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
