/*
 * Checks message bodies, their contents and the message config from three sides: the exact wire
 * bytes, the values read back through the getters, and the text from toString. A body is built
 * through the wrapper classes or as a schema message, serialized, and compared in hex so that a
 * mismatch shows readable bytes. The reverse path feeds literal bytes to parseFromString, which
 * fills the schema message and then the lists of content and ext wrappers. Several tests compare
 * those two layers, because a failed parse can change the schema message while the wrapper lists
 * stay as they were.
 */
#include "protocol/messagebody.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/protocol/wire_bytes.h"

namespace quorvix {
namespace protocol {
namespace {

using testwire::bytes;
using testwire::hex;

// CHAT from a to b with one COMMAND content whose action is x.
const std::string kChatCommand = bytes({0x08, 0x01, 0x12, 0x03, 0x12, 0x01, 0x61, 0x1A, 0x03, 0x12, 0x01,
                                        0x62, 0x22, 0x05, 0x08, 0x06, 0x52, 0x01, 0x78});

// Returns a heap object that the caller must own; the tests here wrap it in a unique_ptr. The
// content is handed to the body by raw pointer, and neither this helper nor its callers delete it
// afterwards.
MessageBody* chatCommandBody() {
    auto* content = new MessageBodyContent(MessageBodyContent::COMMAND);
    content->setAction("x");
    return new MessageBody(MessageBody::CHAT, JID("a"), JID("b"), content);
}

TEST(MessageBodyTest, ChatCommandBodyEncodesToGoldenBytes) {
    std::unique_ptr<MessageBody> body(chatCommandBody());
    // Field by field: 08 01 is the type CHAT, 12 03 12 01 61 is the sender with name a, 1A 03 12
    // 01 62 is the recipient b. Then 22 05 opens field 4 with five bytes, which are 08 06 for
    // COMMAND and 52 01 78 for the action x in field 10.
    EXPECT_EQ(hex(kChatCommand), hex(body->serialize2String()));
    EXPECT_FALSE(body->isNeedGroupAck());

    // Turning the flag on appends 3A 02 08 01, which is field 7 holding a two-byte config whose
    // field 1 is true. The bytes before it must not move.
    body->setIsNeedGroupAck(true);
    EXPECT_TRUE(body->isNeedGroupAck());
    EXPECT_EQ(hex(kChatCommand + bytes({0x3A, 0x02, 0x08, 0x01})), hex(body->serialize2String()));

    // Switching the flag off keeps the options present with the flag false.
    body->setIsNeedGroupAck(false);
    EXPECT_EQ(hex(kChatCommand + bytes({0x3A, 0x02, 0x08, 0x00})), hex(body->serialize2String()));
}

TEST(MessageBodyTest, ChatCommandBodyDecodesAndRendersItsParts) {
    MessageBody body;
    ASSERT_TRUE(body.parseFromString(kChatCommand));
    EXPECT_EQ(MessageBody::CHAT, body.type());
    EXPECT_EQ("a", body.from().full());
    EXPECT_EQ("b", body.to().full());
    // ASSERT rather than EXPECT, because the next lines index the list and must not run when it is
    // empty.
    ASSERT_EQ(1u, body.contents().size());
    EXPECT_EQ(MessageBodyContent::COMMAND, body.contents()[0]->type());
    EXPECT_EQ("x", body.contents()[0]->action());
    EXPECT_TRUE(body.exts().empty());
    EXPECT_EQ("{ chattype : CHAT, from : a, to : b, contents : [ { contenttype : COMMAND, action : x } ] }",
              body.toString());
    // Decoding followed by encoding gives back the input bytes, so nothing is lost or reordered
    // for known fields.
    EXPECT_EQ(kChatCommand, body.serialize2String());
}

TEST(MessageBodyTest, SchemaEdgeEncodings) {
    pb::MessageBody_MessageConfig config;
    // A config with no field set encodes to zero bytes; the flag takes space once it has been set.
    EXPECT_EQ("", config.SerializeAsString());
    config.set_allow_group_ack(true);
    EXPECT_EQ(hex(bytes({0x08, 0x01})), hex(config.SerializeAsString()));

    pb::MessageBody withEmptyConfig;
    // Calling the mutable accessor is enough to mark the submessage as present, so it goes out as
    // tag 3A with length 0 although nothing in it was set.
    withEmptyConfig.mutable_msg_config();
    EXPECT_EQ(hex(bytes({0x3A, 0x00})), hex(withEmptyConfig.SerializeAsString()));

    MessageBodyContent text(MessageBodyContent::TEXT);
    // TEXT has the value 0, yet it is written as 08 00: an explicitly set field is encoded even
    // when it equals zero.
    EXPECT_EQ(hex(bytes({0x08, 0x00})), hex(text.pb().SerializeAsString()));

    pb::MessageBody_Content_Size size;
    size.set_width(1.0);
    // Tag 09 is field 1 with a fixed 64-bit value. The double 1.0 is 3FF0000000000000 in hex and
    // is sent with its lowest byte first, so F0 3F comes last.
    EXPECT_EQ(hex(bytes({0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F})),
              hex(size.SerializeAsString()));

    pb::MessageBody_Content building;
    building.set_building_name("x");
    // Field 21 needs a two-byte tag: 21 * 8 + 2 = 170, which as a varint is AA 01. The length 01
    // and the letter x follow.
    EXPECT_EQ(hex(bytes({0xAA, 0x01, 0x01, 0x78})), hex(building.SerializeAsString()));
}

TEST(MessageBodyTest, LengthsKeepTheirThirtyTwoBitPattern) {
    // Builds the content from an empty byte string, so no field is present, not even the type. The
    // braces matter: with round brackets the line would declare a function.
    MessageBodyContent content(std::string{});
    content.setThumbnailFileLength(3000000000u);
    // 3000000000 does not fit a signed 32-bit field, so the getter returns the same bits read as
    // signed: 3000000000 - 4294967296 = -1294967296.
    EXPECT_EQ(-1294967296, content.thumbnailFileLength());
    // A negative int32 goes out as a ten-byte varint.
    EXPECT_EQ(hex(bytes({0x88, 0x01, 0x80, 0xBC, 0xC1, 0x96, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})),
              hex(content.pb().SerializeAsString()));

    content.setFileLength(4294967295u);
    content.setDuration(7);
    // 4294967295 has 32 one bits, which read as -1 when signed.
    EXPECT_EQ(-1, content.fileLength());
    EXPECT_EQ(7, content.duration());
}

TEST(MessageBodyTest, TypeOutsideTheSetIsKeptAsUnknownBytes) {
    MessageBody channelAck;
    ASSERT_TRUE(channelAck.parseFromString(bytes({0x08, 0x07})));
    EXPECT_EQ(MessageBody::CHANNEL_ACK, channelAck.type());
    // This type is accepted by the parser, but the text shows its number, not a name as CHAT gets.
    EXPECT_EQ("{ chattype : 7 }", channelAck.toString());

    // Type 8 is unknown: absent, and written back after the known fields.
    MessageBody unknown;
    ASSERT_TRUE(unknown.parseFromString(bytes({0x08, 0x08, 0x42, 0x01, 0x6B})));
    // The getter reports -1 for an absent type, which keeps it apart from a type that was really
    // received.
    EXPECT_EQ(-1, unknown.type());
    EXPECT_EQ("k", unknown.ackContent());
    // The input had the type first. Since 08 08 is now unknown data, it moves behind field 8, and
    // a byte comparison with the input would fail although no data is lost.
    EXPECT_EQ(hex(bytes({0x42, 0x01, 0x6B, 0x08, 0x08})), hex(unknown.serialize2String()));

    // The same holds for a content type.
    MessageBodyContent content(bytes({0x08, 0x09, 0x12, 0x01, 0x74}));
    EXPECT_EQ(-1, content.type());
    EXPECT_EQ("t", content.text());
    EXPECT_EQ(hex(bytes({0x12, 0x01, 0x74, 0x08, 0x09})), hex(content.pb().SerializeAsString()));
}

TEST(MessageBodyTest, ReceivedBodyMirrorsContentsAndExtsInWireOrder) {
    pb::MessageBody wire;
    wire.set_type(pb::MessageBody::GROUPCHAT);
    // This content gets no type on purpose, so that its wrapper must report -1 below.
    wire.add_contents()->set_text("first");
    auto* second = wire.add_contents();
    second->set_type(pb::MessageBody_Content::COMMAND);
    second->set_action("go");
    KeyValue p("p", 1);
    // CopyFrom duplicates the schema record, so the local KeyValue keeps its own data and can go
    // out of scope normally.
    second->add_params()->CopyFrom(p.pb());
    // The value is wrapped in std::string because a bare literal is a pointer, and C++ converts a
    // pointer to bool ahead of std::string when both overloads exist.
    for (const char* key : {"k1", "k2", "k3"}) wire.add_ext()->CopyFrom(KeyValue(key, std::string("v")).pb());
    wire.mutable_msg_config()->set_allow_group_ack(true);

    MessageBody body;
    ASSERT_TRUE(body.parseFromString(wire.SerializeAsString()));
    ASSERT_EQ(2u, body.contents().size());
    EXPECT_EQ("first", body.contents()[0]->text());
    EXPECT_EQ(-1, body.contents()[0]->type());
    EXPECT_EQ("go", body.contents()[1]->action());
    ASSERT_EQ(1u, body.contents()[1]->commandParams().size());
    EXPECT_EQ(1, body.contents()[1]->commandParams()[0]->value<int>());
    ASSERT_EQ(3u, body.exts().size());
    EXPECT_EQ("k1", body.exts()[0]->key());
    EXPECT_EQ("k2", body.exts()[1]->key());
    EXPECT_EQ("k3", body.exts()[2]->key());
    EXPECT_TRUE(body.isNeedGroupAck());

    // The constructor from a schema message builds the same wrappers.
    MessageBody copy(wire);
    EXPECT_EQ(body.toString(), copy.toString());
    // The wrapper layer must not alter the record it was given: the serialized copy equals the
    // bytes of the schema message.
    EXPECT_EQ(wire.SerializeAsString(), copy.serialize2String());

    body.clearContents();
    body.clearExts();
    EXPECT_TRUE(body.contents().empty());
    EXPECT_TRUE(body.exts().empty());
    // Clearing the lists also empties the matching schema fields. What remains is 08 02 for
    // GROUPCHAT and the config 3A 02 08 01.
    EXPECT_EQ(hex(bytes({0x08, 0x02, 0x3A, 0x02, 0x08, 0x01})), hex(body.serialize2String()));
}

TEST(MessageBodyTest, EmptyAndBrokenInput) {
    MessageBody empty;
    // Zero bytes are a valid encoding of a message with no fields, so the parse succeeds and the
    // getters fall back to their defaults.
    ASSERT_TRUE(empty.parseFromString(""));
    EXPECT_EQ(-1, empty.type());
    EXPECT_TRUE(empty.contents().empty());
    EXPECT_TRUE(empty.exts().empty());
    EXPECT_FALSE(empty.isNeedGroupAck());
    EXPECT_EQ("", empty.from().full());
    EXPECT_EQ(0u, empty.messageId());
    EXPECT_EQ("{  }", empty.toString());

    // A failed parse builds no wrappers; the schema keeps what came before the damage.
    MessageBody partial;
    // The content announces five bytes with 22 05, but four follow, so the parse fails after the
    // type and the sender have been read.
    EXPECT_FALSE(partial.parseFromString(
        bytes({0x08, 0x01, 0x12, 0x03, 0x12, 0x01, 0x61, 0x22, 0x05, 0x08, 0x06, 0x52, 0x01})));
    EXPECT_EQ(MessageBody::CHAT, partial.type());
    EXPECT_EQ("a", partial.from().userName());
    EXPECT_TRUE(partial.contents().empty());
    EXPECT_EQ("{ chattype : CHAT, from : a }", partial.toString());
    // Three bytes with the continuation bit set form a varint that never ends.
    EXPECT_FALSE(partial.parseFromString("\xFF\xFF\xFF"));

    std::unique_ptr<MessageBody> body(chatCommandBody());
    EXPECT_FALSE(body->parseFromString(bytes({0x22, 0x05, 0x08})));
    // The content wrapper from before the failed parse is still there. After a failure the wrapper
    // list therefore does not have to match the schema message.
    EXPECT_EQ(1u, body->contents().size());
}

TEST(MessageBodyTest, AcknowledgementAndOwnershipOperations) {
    MessageBody noId(MessageBody::READ_ACK, JID("a"), JID("b"), 0ULL);
    // A message id of 0 leaves its field out: the bytes end after the recipient.
    EXPECT_EQ(hex(bytes({0x08, 0x04, 0x12, 0x03, 0x12, 0x01, 0x61, 0x1A, 0x03, 0x12, 0x01, 0x62})),
              hex(noId.serialize2String()));

    MessageBody ack(MessageBody::RECALL, JID("a"), JID("b"), 300ULL);
    ack.setAckContent("gone");
    ack.setMeta("{\"is_online\":1}");
    EXPECT_EQ(300u, ack.messageId());
    EXPECT_EQ("gone", ack.ackContent());
    EXPECT_EQ(
        "{ chattype : RECALL, from : a, to : b, ack_message_id : 300, ack_content : gone, "
        "meta : {\"is_online\":1} }",
        ack.toString());

    // The cast gives the null pointer a type, so the call names the constructor that takes a
    // content. A null content adds nothing.
    MessageBody body(MessageBody::CHAT, JID("a"), JID("b"), static_cast<MessageBodyContent*>(nullptr));
    body.addContent(nullptr);
    body.addExt(nullptr);
    EXPECT_TRUE(body.contents().empty());
    body.addExt(new KeyValue("k", std::string("v")));
    body.setIsNeedGroupAck(true);
    // The ext is field 5 with eight bytes: 0A 01 6B for the key k, 10 07 for the type 7, and 32 01
    // 76 for the value v. The config in field 7 follows it.
    EXPECT_EQ(hex(bytes({0x08, 0x01, 0x12, 0x03, 0x12, 0x01, 0x61, 0x1A, 0x03, 0x12, 0x01, 0x62, 0x2A,
                         0x08, 0x0A, 0x01, 0x6B, 0x10, 0x07, 0x32, 0x01, 0x76, 0x3A, 0x02, 0x08, 0x01})),
              hex(body.serialize2String()));
    EXPECT_EQ(
        "{ chattype : CHAT, from : a, to : b, exts : [ { key : k, type : 7, value : v } ], "
        "msg_config : { allow_group_ack : true } }",
        body.toString());

    // The clone belongs to the caller, which is why it goes into a unique_ptr. Clearing its ext
    // list must leave the body's own list untouched.
    std::unique_ptr<pb::MessageBody> copy(body.clone());
    EXPECT_EQ(body.serialize2String(), copy->SerializeAsString());
    copy->clear_ext();
    EXPECT_EQ(1u, body.exts().size());
}

TEST(MessageBodyContentTest, SettersFollowTheirPresenceRules) {
    MessageBodyContent content(MessageBodyContent::IMAGE);
    content.setThumbnailRemotePath("http://t");
    // For the thumbnail path an empty string means removal: it deletes the value stored one line
    // earlier instead of storing an empty one.
    content.setThumbnailRemotePath("");
    EXPECT_FALSE(content.pb().has_thumbnail_remote_path());
    content.setThumbnailSecretKey("");
    content.setThumbnailDisplayName("");
    EXPECT_FALSE(content.pb().has_thumbnail_secret_key());
    EXPECT_FALSE(content.pb().has_thumbnail_display_name());

    // Text follows a different rule from the thumbnail strings: an empty text is stored and counts
    // as present.
    content.setText("");
    EXPECT_TRUE(content.pb().has_text());

    // A size is stored when both sides are positive. With height 0 the whole size is dropped, so
    // the width reads as 0 too and not as 100.
    content.setSize({100, 0});
    EXPECT_FALSE(content.pb().has_size());
    EXPECT_EQ(0, content.size().width);
    EXPECT_EQ(0, content.size().height);
    content.setThumbnailSize({2.5, 4});
    EXPECT_EQ(2.5, content.thumbnailSize().width);
    EXPECT_EQ(4, content.thumbnailSize().height);
    // A later size with a negative side removes the stored one.
    content.setThumbnailSize({2.5, -1});
    EXPECT_FALSE(content.pb().has_thumbnail_size());
    EXPECT_EQ(0, content.thumbnailSize().width);
}

TEST(MessageBodyContentTest, RendersEveryFieldInOrder) {
    MessageBodyContent content(MessageBodyContent::LOCATION);
    content.setText("t");
    content.setLatitude(39.9);
    content.setLongitude(116.25);
    content.setAddress("addr");
    content.setBuildingName("bld");
    content.setDisplayName("dn");
    content.setRemotePath("rp");
    content.setSecretKey("sk");
    content.setFileLength(3000000000u);
    content.setAction("act");
    content.addCommandParam(new KeyValue("n", 5));
    // A null param is skipped, so the list keeps the one real entry that the rendered text shows;
    // the custom exts behave the same way.
    content.addCommandParam(nullptr);
    content.setEvent("ev");
    content.addCustomExt(new KeyValue("f", true));
    content.addCustomExt(nullptr);
    content.setDuration(12);
    content.setSize({640, 480});
    content.setThumbnailRemotePath("trp");
    content.setThumbnailSecretKey("tsk");
    content.setThumbnailDisplayName("tdn");
    content.setThumbnailFileLength(99);
    content.setThumbnailSize({64, 48});

    const std::string expected =
        "{ contenttype : LOCATION, text : t, latitude : 39.9, longitude : 116.25, address : addr, "
        "buildingName : bld, displayname : dn, remotepath : rp, secretkey : sk, filelength : -1294967296, "
        "action : act, params : [ { key : n, type : 2, value : 5 } ], event : ev, "
        "customexts : [ { key : f, type : 1, value : 1 } ], duration : 12, size : { width : 640, height : "
        "480 }, "
        "thumbnailremotepath : trp, thumbnailsecretkey : tsk, thumbnaildisplayname : tdn, "
        "thumbnailfilelength : 99, thumbnailsize : { width : 64, height : 48 } }";
    // The text shows the file length as the signed value -1294967296 and the boolean ext value as
    // 1, so it reflects what is stored, not what the setters were given.
    EXPECT_EQ(expected, content.toString());
    // Rendering empties the buffer, so a second render is the same.
    EXPECT_EQ(expected, content.toString());

    ASSERT_EQ(1u, content.commandParams().size());
    ASSERT_EQ(1u, content.customExts().size());
    // A content rebuilt from its own bytes carries the same lists.
    MessageBodyContent decoded(content.pb().SerializeAsString());
    EXPECT_EQ(expected, decoded.toString());
    // Built from the schema record instead of bytes; this constructor must fill the param and ext
    // lists as well, or the text would lack them.
    MessageBodyContent copied(content.pb());
    EXPECT_EQ(expected, copied.toString());

    MessageBodyContent custom(MessageBodyContent::CUSTOM);
    EXPECT_EQ("{ contenttype : CUSTOM }", custom.toString());
}

TEST(MessageConfigTest, RendersOnlyAPresentFlag) {
    MessageConfig config;
    EXPECT_FALSE(config.allowGroupAck());
    EXPECT_EQ("{  }", config.toString());
    // Setting false makes the flag present, which the text shows; before this call the getter also
    // said false, but from absence.
    config.setAllowGroupAck(false);
    EXPECT_EQ("{ allow_group_ack : false }", config.toString());

    MessageConfig parsed;
    ASSERT_TRUE(parsed.parseFromString(bytes({0x08, 0x01})));
    EXPECT_TRUE(parsed.allowGroupAck());
    EXPECT_EQ(hex(bytes({0x08, 0x01})), hex(parsed.serialize2String()));
    std::unique_ptr<pb::MessageBody_MessageConfig> copy(parsed.clone());
    EXPECT_TRUE(copy->allow_group_ack());
    // Uses the cloned record as input, so the flag has to survive parsing, cloning and wrapping.
    MessageConfig fromPb(*copy);
    EXPECT_EQ("{ allow_group_ack : true }", fromPb.toString());
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
