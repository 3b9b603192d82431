/*
 * Checks how a Message keeps its parsed body and its encoded payload in step. Sending tests hand
 * over a heap-allocated body and compare the resulting unit with fixed bytes and debug text.
 * Receiving tests wrap a pb::Meta and look at the body parsed from its payload. The payload is
 * encoded when a body is set, so later edits to that body do not show until it is set again.
 */
#include "protocol/message.h"

#include <gtest/gtest.h>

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
const char kChatCommandText[] =
    "{ chattype : CHAT, from : a, to : b, contents : [ { contenttype : COMMAND, action : x } ] }";

// Builds the body whose encoding is kChatCommand. The raw pointer is meant to be handed to a
// Message, and the tests never delete it themselves.
MessageBody* chatCommandBody() {
    auto* content = new MessageBodyContent(MessageBodyContent::COMMAND);
    content->setAction("x");
    return new MessageBody(MessageBody::CHAT, JID("a"), JID("b"), content);
}

// Builds a received unit with the fixed id 5 and no sender or receiver, which is why the debug
// text of such a unit shows neither.
pb::Meta unit(pb::Meta::NameSpace ns, const std::string& payload) {
    pb::Meta meta;
    meta.set_id(5);
    meta.set_ns(ns);
    meta.set_payload(payload);
    return meta;
}

TEST(MessageTest, SendingUnitCarriesTheBodyEncoding) {
    // 0x105 is 261, or 5 + 2 * 128, so the id takes two varint bytes, 85 02.
    Message message(JID("b"), chatCommandBody(), 0x105);
    EXPECT_EQ(0x105u, message.messageId());
    EXPECT_EQ(Meta::CHAT, message.nameSpace());
    // id 261, to b, ns CHAT, then the 19-byte body as payload.
    EXPECT_EQ(
        hex(bytes({0x08, 0x85, 0x02, 0x1A, 0x03, 0x12, 0x01, 0x62, 0x28, 0x01, 0x32, 0x13}) + kChatCommand),
        hex(message.serialize2String()));
    EXPECT_EQ(std::string("{ id : 261, to : b, ns : CHAT, payload : ") + kChatCommandText + " }",
              message.toString());
}

TEST(MessageTest, ReceivedChatUnitGetsItsParsedBody) {
    Message message(unit(pb::Meta::CHAT, kChatCommand));
    ASSERT_NE(nullptr, message.messageBody());
    EXPECT_EQ(MessageBody::CHAT, message.messageBody()->type());
    // Stops the test before contents()[0] is read if the list has another size.
    ASSERT_EQ(1u, message.messageBody()->contents().size());
    EXPECT_EQ("x", message.messageBody()->contents()[0]->action());
    EXPECT_EQ(5u, message.messageId());
    EXPECT_EQ(kChatCommandText, message.payloadToString());

    // An empty payload is an empty body.
    Message empty(unit(pb::Meta::CHAT, ""));
    ASSERT_NE(nullptr, empty.messageBody());
    // A type that was not received reads as -1, so an empty body can be told from a CHAT one.
    EXPECT_EQ(-1, empty.messageBody()->type());
    EXPECT_TRUE(empty.messageBody()->contents().empty());
    EXPECT_TRUE(empty.messageBody()->exts().empty());
}

TEST(MessageTest, UnitsWithoutAUsableBody) {
    // The content entry announces five bytes but only one follows, so parsing fails. The unit then
    // has no body, while its debug text still shows an empty payload entry.
    Message broken(unit(pb::Meta::CHAT, bytes({0x08, 0x01, 0x22, 0x05, 0x08})));
    EXPECT_EQ(nullptr, broken.messageBody());
    EXPECT_EQ("", broken.payloadToString());
    EXPECT_EQ("{ id : 5, ns : CHAT, payload :  }", broken.toString());

    // Another namespace gets no body even when its payload would parse as one.
    Message muc(unit(pb::Meta::MUC, kChatCommand));
    EXPECT_EQ(nullptr, muc.messageBody());

    pb::Meta noNamespace;
    noNamespace.set_payload(kChatCommand);
    // A parsable payload is not enough: without a namespace no body is made.
    EXPECT_EQ(nullptr, Message(noNamespace).messageBody());

    Message noBody(JID("b"), nullptr, 77);
    EXPECT_EQ(77u, noBody.messageId());
    EXPECT_EQ("b", noBody.to().userName());
    // With a null body the payload field is absent, not empty, so the debug text has no payload
    // entry at all.
    EXPECT_FALSE(noBody.pb().has_payload());
    EXPECT_EQ("{ id : 77, to : b, ns : CHAT }", noBody.toString());
    // Without a body there is nothing to hold the meta, so the call does nothing and creates no
    // body.
    noBody.setMessageBodyMeta("ignored");
    EXPECT_EQ(nullptr, noBody.messageBody());
}

TEST(MessageTest, ZeroIdKeepsTheGeneratedOne) {
    Message first(JID("b"), nullptr, 0);
    Message second(JID("b"), nullptr, 0);
    EXPECT_NE(0u, first.messageId());
    // Generated ids step by 256, so two messages made in a row share the low eight bits.
    EXPECT_EQ(first.messageId() + 256, second.messageId());
    second.setMessageId(9);
    EXPECT_EQ(9u, second.messageId());
}

TEST(MessageTest, PayloadIsASnapshotTakenWhenTheBodyIsHandedOver) {
    Message message(JID("b"), chatCommandBody(), 1);
    MessageBody* body = message.messageBody();
    body->setAckContent("k");
    // Changed after hand-over: the payload still holds the old encoding.
    EXPECT_EQ(kChatCommand, message.payload());
    // Setting the body the message already holds must encode it again without destroying it, as
    // the same pointer is used further down. The new bytes 42 01 6B are the ack content "k",
    // appended to the old encoding.
    message.setMessageBody(body);
    EXPECT_EQ(kChatCommand + bytes({0x42, 0x01, 0x6B}), message.payload());
    EXPECT_EQ(body, message.messageBody());

    // setMessageBodyMeta reaches the body, not the payload.
    message.setMessageBodyMeta("m");
    EXPECT_EQ("m", body->meta());
    EXPECT_EQ(kChatCommand + bytes({0x42, 0x01, 0x6B}), message.payload());

    auto* other = new MessageBody(MessageBody::GROUPCHAT);
    // The new body replaces the old one, and body is not used after this point. The payload
    // shrinks to the type alone, 08 02.
    message.setMessageBody(other);
    EXPECT_EQ(other, message.messageBody());
    EXPECT_EQ(hex(bytes({0x08, 0x02})), hex(message.payload()));

    // Null clears both the body and the payload field, so no stale encoding is left to send.
    message.setMessageBody(nullptr);
    EXPECT_EQ(nullptr, message.messageBody());
    EXPECT_FALSE(message.pb().has_payload());
    EXPECT_EQ("", message.payloadToString());
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
