/*
 * Checks that RosterBody keeps its protobuf record in step with the JID and status objects its
 * getters return. Setters change what is encoded, cloned and rendered, while decoding, or
 * construction from a record, fills what the getters hand out. A failed decode is the case where
 * the two can disagree.
 */
#include "protocol/rosterbody.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/protocol/wire_bytes.h"

namespace quorvix {
namespace protocol {
namespace {

using testwire::bytes;
using testwire::hex;

TEST(RosterBodyTest, BuiltBodyEncodesAndRenders) {
    RosterBody body;
    body.setOperation(RosterBody::ADD);
    body.setFrom(JID("a"));
    body.addTo(JID("b"));
    body.addTo(JID("c"));
    body.setReasone("r");
    body.setRosterVersion("v");
    body.setBiDirection(true);

    // A recipient is a nested record: 22 03 12 01 62 is field 4, 3 bytes long, holding the name b.
    EXPECT_EQ(hex(bytes({0x08, 0x02, 0x1A, 0x03, 0x12, 0x01, 0x61, 0x22, 0x03, 0x12, 0x01, 0x62, 0x22,
                         0x03, 0x12, 0x01, 0x63, 0x2A, 0x01, 0x72, 0x32, 0x01, 0x76, 0x38, 0x01})),
              hex(body.serialize2String()));
    EXPECT_EQ("{ operation : ADD, from : a, tos : [ b, c ], reason : r, roster_ver : v, bi_direction : 1 }",
              body.toString());
    ASSERT_EQ(2u, body.to().size());
    EXPECT_EQ("b", body.to()[0].userName());
    EXPECT_EQ("r", body.reason());
    EXPECT_EQ("v", body.rosterVersion());
    EXPECT_TRUE(body.biDirection());
    EXPECT_EQ(nullptr, body.status());

    // False is a set value, so it is rendered as 0 rather than left out.
    body.setBiDirection(false);
    body.setOperation(RosterBody::REMOTE_DECLINE);
    EXPECT_EQ(
        "{ operation : REMOTE_DECLINE, from : a, tos : [ b, c ], reason : r, roster_ver : v, "
        "bi_direction : 0 }",
        body.toString());

    // The caller owns the raw pointer that clone() returns, hence the unique_ptr.
    std::unique_ptr<pb::RosterBody> copy(body.clone());
    EXPECT_EQ(body.serialize2String(), copy->SerializeAsString());
}

TEST(RosterBodyTest, EmptyReasonIsStillWritten) {
    RosterBody body;
    body.setReasone("");
    // Setting an empty string makes the field present with length 0, which is not the same as
    // leaving it unset.
    EXPECT_EQ(hex(bytes({0x2A, 0x00})), hex(body.serialize2String()));
    EXPECT_EQ("{ reason :  }", body.toString());
}

TEST(RosterBodyTest, DecodedReplyCarriesStatusAndRecipients) {
    pb::RosterBody wire;
    wire.set_operation(pb::RosterBody::ACCEPT);
    wire.mutable_status()->set_error_code(pb::RosterBody_Status::USER_ALREADY_FRIEND);
    wire.mutable_status()->set_description("dup");
    wire.mutable_from()->set_name("a");
    wire.add_to()->set_name("b");

    RosterBody body;
    ASSERT_TRUE(body.parseFromString(wire.SerializeAsString()));
    EXPECT_EQ(RosterBody::ACCEPT, body.operation());
    ASSERT_NE(nullptr, body.status());
    EXPECT_EQ(2, body.status()->statusCode());
    EXPECT_EQ("dup", body.status()->description());
    ASSERT_EQ(1u, body.to().size());
    EXPECT_EQ("a", body.from().userName());
    const std::string expected =
        "{ operation : ACCEPT, status : { error_code : 2, description : dup }, from : a, tos : [ b ] }";
    EXPECT_EQ(expected, body.toString());

    RosterBody copy(wire);
    EXPECT_EQ(expected, copy.toString());

    // A failed decode keeps the wrappers and what was read before the damage.
    EXPECT_FALSE(body.parseFromString(bytes({0x08, 0x03, 0x22, 0x05, 0x12})));
    // Operation 3 was read before the damage and replaces ACCEPT, while the status and the single
    // recipient are those of the earlier decode. The body now mixes two messages, so check the
    // return value before using it.
    EXPECT_EQ(RosterBody::REMOVE, body.operation());
    ASSERT_NE(nullptr, body.status());
    EXPECT_EQ(1u, body.to().size());
}

TEST(RosterBodyTest, OperationOutsideTheSetIsAbsent) {
    RosterBody body;
    ASSERT_TRUE(body.parseFromString(bytes({0x08, 0x0C, 0x12, 0x00})));
    // Operation 12 is outside the set, so the getter gives -1. The value is not lost: encoding
    // below writes 08 0C after the known status field.
    EXPECT_EQ(-1, body.operation());
    ASSERT_NE(nullptr, body.status());
    // An empty status still creates the wrapper, and its missing code reads as -1, not as 0.
    EXPECT_EQ(-1, body.status()->statusCode());
    EXPECT_EQ("{ status : {  } }", body.toString());
    EXPECT_EQ(hex(bytes({0x12, 0x00, 0x08, 0x0C})), hex(body.serialize2String()));

    RosterBody empty;
    EXPECT_EQ(-1, empty.operation());
    // from() can be called with no sender set and gives an empty JID.
    EXPECT_EQ("", empty.from().full());
    EXPECT_EQ("{  }", empty.toString());
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
