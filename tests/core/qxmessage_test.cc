/*
 * Checks how message ids are generated, what the two factories fill in, how attributes convert
 * between kinds and what the reaction calls leave behind. Each test builds its own messages. Ids
 * draw on a shared counter, so the id test compares two neighbouring messages instead of expecting
 * fixed values.
 */
#include "src/only_push/qxmessage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "src/message/qxcmdmessagebody.h"
#include "src/message/qxtextmessagebody.h"
#include "src/utils/qxutils.h"

namespace quorvix {
namespace {

// strtoull stops at the first non-digit, so the caller also prints the number back to prove that
// the id is purely decimal.
unsigned long long idNumber(const std::string& id) { return std::strtoull(id.c_str(), nullptr, 10); }

TEST(MessageTest, IdIsTimeCounterAndRandomDigit) {
    const int64_t before = QXTimeUtil::intTimestamp();
    QXMessage first(QXMessage::SINGLE);
    QXMessage second(QXMessage::SINGLE);
    const int64_t after = QXTimeUtil::intTimestamp();

    // The number splits as time * 10000 + counter * 10 + last digit. For example 17000000000001239
    // gives time 1700000000000, counter 123 and last digit 9. The counter check works modulo 1000,
    // so 999 may be followed by 0.
    const unsigned long long a = idNumber(first.msgId());
    const unsigned long long b = idNumber(second.msgId());
    EXPECT_EQ(std::to_string(a), first.msgId());
    EXPECT_GE(static_cast<int64_t>(a / 10000), before);
    EXPECT_LE(static_cast<int64_t>(b / 10000), after);
    // Consecutive ids carry consecutive counter values in the tens to thousands digits.
    EXPECT_EQ(((a / 10) % 1000 + 1) % 1000, (b / 10) % 1000);
    EXPECT_NE(first.msgId(), second.msgId());

    // An id passed in is kept as it is, even an empty one; createReceiveMessage, in contrast,
    // generates one when given an empty id.
    EXPECT_EQ("given", QXMessage("given", QXMessage::GROUP).msgId());
    EXPECT_EQ("", QXMessage("", QXMessage::GROUP).msgId());
}

TEST(MessageTest, FactoriesSetDirectionStatusAndConversation) {
    auto body = std::make_shared<QXTextMessageBody>("hi");
    auto sent = QXMessage::createSendMessage("me", "you", body, QXMessage::GROUP);
    EXPECT_EQ(QXMessage::SEND, sent->msgDirection());
    EXPECT_TRUE(sent->isRead());
    EXPECT_EQ("you", sent->conversationId());
    EXPECT_EQ(QXMessage::NEW, sent->status());
    EXPECT_EQ(QXMessage::GROUP, sent->chatType());
    ASSERT_EQ(1u, sent->bodies().size());
    EXPECT_EQ(body, sent->bodies()[0]);

    auto received = QXMessage::createReceiveMessage("peer", "me", nullptr, QXMessage::SINGLE, "");
    EXPECT_EQ(QXMessage::RECEIVE, received->msgDirection());
    EXPECT_EQ(QXMessage::SUCCEED, received->status());
    EXPECT_FALSE(received->isRead());
    // The conversation is named after the other side: the recipient when sending, the sender when
    // receiving.
    EXPECT_EQ("peer", received->conversationId());
    EXPECT_FALSE(received->msgId().empty());
    EXPECT_TRUE(received->bodies().empty());  // a null body is not added
    EXPECT_EQ("m1", QXMessage::createReceiveMessage("a", "b", body, QXMessage::SINGLE, "m1")->msgId());

    QXMessage fresh(QXMessage::CHATROOM);
    EXPECT_EQ(fresh.timestamp(), fresh.localTime());
    EXPECT_TRUE(fresh.messageOnlineState());
    EXPECT_FALSE(fresh.isNeedGroupAck());
    fresh.setIsNeedGroupAck(true);
    EXPECT_TRUE(fresh.isNeedGroupAck());
}

TEST(MessageTest, AttributesChangeInPlaceAndReadAsAnyKind) {
    QXMessage message(QXMessage::SINGLE);
    int number = 77;
    EXPECT_FALSE(message.getAttribute("missing", number));
    EXPECT_EQ(77, number);

    message.setAttribute("k", "abc");
    // True means that the key exists, not that the value converts: "abc" read as an int overwrites
    // 77 with 0.
    EXPECT_TRUE(message.getAttribute("k", number));
    EXPECT_EQ(0, number);

    // Copying the map copies shared pointers, so setting k again is visible through this older
    // copy.
    const QXMessage::Ext before = message.ext();
    message.setAttribute("k", 5);
    ASSERT_EQ(1u, message.ext().size());
    EXPECT_TRUE(before.at("k")->is<int>());  // the earlier copy shares the value
    EXPECT_EQ("5", before.at("k")->value<std::string>());
    std::string text;
    EXPECT_TRUE(message.getAttribute("k", text));
    EXPECT_EQ("5", text);

    message.setAttribute("j", QXJsonString("{\"a\":1}"));
    QXJsonString json;
    EXPECT_TRUE(message.getAttribute("j", json));
    EXPECT_EQ("{\"a\":1}", json.get());
    EXPECT_TRUE(message.ext().at("j")->is<QXJsonString>());
    // 4000000000 is above 2147483647, the largest 32-bit signed int, so it shows that unsigned
    // values keep their full range.
    message.setAttribute("u", 4000000000u);
    unsigned int u = 0;
    EXPECT_TRUE(message.getAttribute("u", u));
    EXPECT_EQ(4000000000u, u);

    message.removeAttribute("k");
    message.removeAttribute("absent");
    EXPECT_EQ(2u, message.ext().size());
    message.clearAttributes();
    EXPECT_TRUE(message.ext().empty());
}

TEST(MessageTest, ReactionsStayEmpty) {
    QXMessage message(QXMessage::SINGLE);
    // Both calls are accepted, yet the list stays empty and the lookup gives null.
    message.setReactionList({std::make_shared<QXMessageReaction>()});
    message.addSelfReaction("like", "me");
    EXPECT_TRUE(message.reactionList().empty());
    EXPECT_EQ(nullptr, message.getReaction("like"));
    message.addBody(std::make_shared<QXCmdMessageBody>("a"));
    message.clearBodies();
    EXPECT_TRUE(message.bodies().empty());
}

}  // namespace
}  // namespace quorvix
