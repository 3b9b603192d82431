/*
 * Checks the group body: building it, decoding it, and rendering it as text. Besides the schema
 * record, the body keeps a list of recipient wrappers and a status wrapper, which are filled when
 * a record is decoded or passed in. The tests compare bytes, getters and text to see where these
 * agree, and where they part after a failed decode. Setters apply rules of their own, such as
 * dropping empty strings, that decoding does not apply.
 */
#include "protocol/mucbody.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/protocol/wire_bytes.h"

namespace quorvix {
namespace protocol {
namespace {

using testwire::bytes;
using testwire::hex;

TEST(MUCBodyTest, BuilderEncodesFieldsInNumberOrder) {
    std::vector<JID> tos{JID("b"), JID("c")};
    MUCBody::Setting setting;
    setting.setMaxUsers(200);
    MUCBody body(JID("g"), MUCBody::INVITE, JID("a"), &tos, "hi", &setting);

    // The user limit 200 takes two varint bytes: C8 01 is 72 + 1 * 128. With its tag 20 that makes
    // the three bytes announced by 2A 03.
    EXPECT_EQ(hex(bytes({0x0A, 0x03, 0x12, 0x01, 0x67,                                // muc_id g
                         0x10, 0x07,                                                  // INVITE
                         0x1A, 0x03, 0x12, 0x01, 0x61,                                // from a
                         0x22, 0x03, 0x12, 0x01, 0x62, 0x22, 0x03, 0x12, 0x01, 0x63,  // to b, c
                         0x2A, 0x03, 0x20, 0xC8, 0x01,                                // max_users 200
                         0x32, 0x02, 0x68, 0x69})),                                   // reason hi
              hex(body.serialize2String()));
    EXPECT_EQ(
        "{ muc_id : g, operation : INVITE, from : a, tos : [ b, c ], setting : { max_users : 200 }, "
        "reason : hi }",
        body.toString());
    ASSERT_EQ(2u, body.tos().size());
    EXPECT_EQ("c", body.tos()[1]->userName());

    // The single-recipient form with no recipient and an empty reason.
    MUCBody single(JID("g"), MUCBody::LEAVE, JID("a"), static_cast<const JID*>(nullptr), "");
    EXPECT_EQ(hex(bytes({0x0A, 0x03, 0x12, 0x01, 0x67, 0x10, 0x03, 0x1A, 0x03, 0x12, 0x01, 0x61})),
              hex(single.serialize2String()));
    EXPECT_EQ("{ muc_id : g, operation : LEAVE, from : a }", single.toString());
}

TEST(MUCBodyTest, EmptyTextsLeaveTheirFieldsAbsent) {
    MUCBody body;
    body.setReason("r");
    body.setMucName("n");
    // An empty string removes the reason stored above instead of saving an empty one.
    body.setReason("");
    body.setMucName("");
    EXPECT_FALSE(body.pb().has_reason());
    EXPECT_FALSE(body.pb().has_muc_name());
    EXPECT_EQ("", body.serialize2String());

    MUCBody::Setting zero;
    zero.setMaxUsers(0);
    MUCBody::Setting negative;
    negative.setMaxUsers(-5);
    body.setSeting(zero);
    // A limit of 0 or below ends up as 1 when it goes through the setters.
    EXPECT_EQ(1, body.pb().setting().max_users());
    body.setSeting(negative);
    EXPECT_EQ(1, body.pb().setting().max_users());
}

TEST(MUCBodyTest, OperationNames) {
    struct Case {
        MUCBody::Operation op;
        const char* text;
    } cases[] = {
        {MUCBody::CREATE, "{ operation : CREATE }"},
        {MUCBody::REMOVE_BAN_GROUP, "{ operation : REMOVE_BAN_GROUP }"},
        {MUCBody::THREAD_CREATE, "{ operation : 33 }"},
        {MUCBody::THREAD_JOIN, "{ operation : 35 }"},
        {MUCBody::THREAD_ABSENCE, "{ operation : 40 }"},
        {MUCBody::DISABLE_GROUP, "{ operation : DISABLE_GROUP }"},
        {MUCBody::ABLE_GROUP, "{ operation : ABLE_GROUP }"},
    };
    // The three thread operations are rendered by number, although higher values such as
    // DISABLE_GROUP have a name. The getter returns the numeric value in either case.
    for (const Case& c : cases) {
        MUCBody body;
        body.setOperation(c.op);
        EXPECT_EQ(static_cast<int>(c.op), body.operation());
        EXPECT_EQ(c.text, body.toString());
    }
}

TEST(MUCBodyTest, DecodedBodyMirrorsRecipientsAndStatus) {
    pb::MUCBody wire;
    for (const char* name : {"x", "y", "z"}) wire.add_to()->set_name(name);
    wire.mutable_status()->set_error_code(pb::MUCBody_Status::MUC_NOT_EXIST);
    wire.mutable_status()->set_description("no group");
    wire.set_is_chatroom(true);
    wire.set_is_thread(true);
    wire.set_muc_name("team");
    wire.mutable_muc_parent_id()->set_name("parent");
    auto* setting = wire.mutable_setting();
    setting->set_name("n");
    setting->set_desc("d");
    setting->set_type(pb::MUCBody_Setting::PUBLIC_JOIN_OPEN);
    // Written straight into the schema record, the negative limit bypasses the setter, so it must
    // come out as -3 and not as 1.
    setting->set_max_users(-3);
    setting->set_owner("o");

    MUCBody body;
    ASSERT_TRUE(body.parseFromString(wire.SerializeAsString()));
    ASSERT_EQ(3u, body.tos().size());
    EXPECT_EQ("x", body.tos()[0]->userName());
    EXPECT_EQ("y", body.tos()[1]->userName());
    EXPECT_EQ("z", body.tos()[2]->userName());
    // Checked with ASSERT because the pointer is null when there is no status, and the next lines
    // use it.
    ASSERT_NE(nullptr, body.status());
    EXPECT_EQ(3, body.status()->statusCode());
    EXPECT_EQ("no group", body.status()->description());
    EXPECT_TRUE(body.isChatroom());
    EXPECT_TRUE(body.isThread());
    EXPECT_EQ("team", body.mucName());
    EXPECT_EQ("parent", body.mucParentId().userName());
    EXPECT_EQ(-1, body.operation());
    EXPECT_EQ("", body.mucJid().full());

    const std::string expected =
        "{ tos : [ x, y, z ], setting : { name : n, desc : d, muc_type : 3, max_users : -3, owner : o }, "
        "is_chatroom : true, status : { error_code : 3, description : no group }, muc_name : team, "
        "muc_parent_id : parent, is_thread : true }";
    // The text prints the group type as the number 3 and the status code as 3, and leaves out the
    // absent group id and operation.
    EXPECT_EQ(expected, body.toString());
    MUCBody copy(wire);
    EXPECT_EQ(expected, copy.toString());
    ASSERT_NE(nullptr, copy.status());

    // Has to empty both the wrapper list and the schema field; otherwise the getter and the
    // serialized bytes would disagree.
    body.clearTo();
    EXPECT_TRUE(body.tos().empty());
    EXPECT_EQ(0, body.pb().to_size());
    std::unique_ptr<pb::MUCBody> cloned(body.clone());
    EXPECT_EQ(body.serialize2String(), cloned->SerializeAsString());
}

TEST(MUCBodyTest, UnknownValuesAndBrokenInput) {
    // Operation 50 and status code 9 are outside their sets: absent, kept as unknown bytes.
    MUCBody body;
    ASSERT_TRUE(body.parseFromString(bytes({0x10, 0x32, 0x42, 0x02, 0x08, 0x09, 0x5A, 0x01, 0x6D})));
    EXPECT_EQ(-1, body.operation());
    // The status wrapper exists because the submessage was received, even though the code inside
    // it is unknown and reads as -1.
    ASSERT_NE(nullptr, body.status());
    EXPECT_EQ(-1, body.status()->statusCode());
    EXPECT_EQ("{ status : {  }, muc_name : m }", body.toString());
    // The unknown operation 10 32 moves to the end, while the unknown code 08 09 stays inside its
    // status submessage.
    EXPECT_EQ(hex(bytes({0x42, 0x02, 0x08, 0x09, 0x5A, 0x01, 0x6D, 0x10, 0x32})),
              hex(body.serialize2String()));

    // A failed decode leaves the recipient list and the status wrapper as they were, and the
    // text shows what was read before the damage.
    EXPECT_FALSE(body.parseFromString(bytes({0x0A, 0x03, 0x12, 0x01, 0x67, 0x22, 0x09, 0x12})));
    ASSERT_NE(nullptr, body.status());
    EXPECT_EQ("g", body.mucJid().userName());
    // The text follows the schema record, which no longer has a status, while the status getter
    // above still returns the earlier wrapper.
    EXPECT_EQ("{ muc_id : g }", body.toString());

    // These two setters take no argument here and switch their flag on.
    body.setIsChatroom();
    body.setIsThread();
    body.setMucJid(JID("g"));
    EXPECT_EQ("g", body.mucJid().userName());
    EXPECT_TRUE(body.isChatroom());
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
