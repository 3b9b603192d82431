/*
 * Checks how the API's message and command-body wrappers map onto the core objects beneath them.
 * The tests write through one side and read through the other: extensions set on a wrapper come
 * back through core attributes, and a body removed from a wrapper disappears from the core
 * message. They also pin the edge cases, such as unparsable attributes, a missing body, a null
 * core body and dictionaries that describe no command.
 */
#include "api/qxchatmessage.h"

#include <gtest/gtest.h>

#include "src/message/qxcmdmessagebody.h"
#include "src/message/qxtextmessagebody.h"
#include "src/only_push/qxjsonstring.h"
#include "src/only_push/qxmessage.h"

namespace qxsdk {
namespace {

using plat::Value;

// The empty first argument leaves the conversation id to the message; the command body is only
// there to complete it.
std::shared_ptr<QXChatMessage> messageWithExt(const Value& ext) {
  return std::make_shared<QXChatMessage>("", "admin", "alice", std::make_shared<QXCmdMessageBody>("a"), ext);
}

// Each value goes in under "k" and is read back through ext(). Integers narrower than 32 bits are
// expected as 32-bit ones of the same signedness, so int16 -7 returns as int32 -7. The unsigned
// value 9223372036854775808 is 2^63, one above INT64_MAX, and is expected as INT64_MIN, which has
// the same 64 bits.
TEST(ChatMessageTest, ExtensionValuesComeBackTypedByWhatTheCoreStored) {
  struct Case {
    const char* name;
    Value in;
    Value out;
  } cases[] = {
      {"bool", Value::boolean(true), Value::boolean(true)},
      {"char 2", Value::number(int8_t{2}), Value::number(int32_t{2})},
      {"short", Value::number(int16_t{-7}), Value::number(int32_t{-7})},
      {"unsigned short", Value::number(uint16_t{7}), Value::number(uint32_t{7})},
      {"int64", Value::number(int64_t{-5}), Value::number(int64_t{-5})},
      {"uint64 above INT64_MAX", Value::number(uint64_t{9223372036854775808ull}),
       Value::number(int64_t{INT64_MIN})},
      {"float", Value::number(1.5f), Value::number(1.5f)},
      {"double", Value::number(2.25), Value::number(2.25)},
      {"string", Value("héllo"), Value("héllo")},
      {"null", Value(), Value()},
      {"nested", Value(Value::Dictionary{{"a", Value(Value::Array{Value::number(int64_t{1}), Value("x")})},
                                         {"b", Value(Value::Dictionary{{"c", Value::boolean(false)}})}}),
       Value(Value::Dictionary{{"a", Value(Value::Array{Value::number(int64_t{1}), Value("x")})},
                               {"b", Value(Value::Dictionary{{"c", Value::boolean(false)}})}})},
  };
  for (const Case& c : cases) {
    auto message = messageWithExt(Value(Value::Dictionary{{"k", c.in}}));
    std::optional<Value> ext = message->ext();
    ASSERT_TRUE(ext) << c.name;
    const Value* got = ext->find("k");
    ASSERT_NE(nullptr, got) << c.name;
    EXPECT_EQ(c.out, *got) << c.name << ": " << got->toJSON() << " type " << got->objCType();
  }
}

TEST(ChatMessageTest, ExtensionIsReplacedWholeAndBadOrForeignAttributesAreLeftOut) {
  auto message = messageWithExt(Value(Value::Dictionary{{"a", Value("1")}, {"b", Value("2")}}));
  // The new dictionary has neither "a" nor "b", so finding "c" alone shows that setExt replaces
  // the old set and does not merge into it.
  message->setExt(Value(Value::Dictionary{{"c", Value("3")}}));
  EXPECT_EQ("{\"c\":\"3\"}", message->ext()->toJSON());
  // These two are written on the core message, past the wrapper. "{oops" does not parse as JSON
  // and must be missing from ext(), while the quoted JSON string must come back as plain text.
  message->getCoreMessage()->setAttribute("bad", quorvix::QXJsonString("{oops"));
  message->getCoreMessage()->setAttribute("quoted", quorvix::QXJsonString("\"text\""));
  EXPECT_EQ("{\"c\":\"3\",\"quoted\":\"text\"}", message->ext()->toJSON());
  // An empty dictionary clears everything, including the attribute set on the core, and ext() then
  // reports no value instead of an empty dictionary.
  message->setExt(Value(Value::Dictionary()));
  EXPECT_FALSE(message->ext());
}

TEST(ChatMessageTest, WrappersFollowTheCoreMessageAndItsFirstBody) {
  auto body = std::make_shared<QXCmdMessageBody>("qx_custom_notification");
  QXChatMessage sent("", "admin", "alice", body, std::nullopt);
  // With an empty conversation id the receiver's name is used; "room" below shows that a given id
  // wins.
  EXPECT_EQ("alice", sent.conversationId());
  EXPECT_EQ(QXMessageBody::kCommandType, sent.body()->type());
  EXPECT_EQ(quorvix::QXMessageBody::COMMAND, sent.getCoreMessage()->bodies().at(0)->type());
  QXChatMessage named("room", "admin", "alice", nullptr, std::nullopt);
  EXPECT_EQ("room", named.conversationId());
  EXPECT_TRUE(named.getCoreMessage()->bodies().empty());

  auto core = quorvix::QXMessage::createSendMessage("a", "b", std::make_shared<quorvix::QXTextMessageBody>("hi"),
                                                    quorvix::QXMessage::SINGLE);
  // The command is the second body here. Only the first counts, and it is a text, so the wrapper
  // is expected to offer no body.
  core->addBody(std::make_shared<quorvix::QXCmdMessageBody>("later"));
  EXPECT_EQ(nullptr, QXChatMessage(core).body());
  auto command = quorvix::QXMessage::createSendMessage("a", "b", std::make_shared<quorvix::QXCmdMessageBody>("go"),
                                                       quorvix::QXMessage::GROUP);
  QXChatMessage wrapped(command);
  EXPECT_EQ("go", std::static_pointer_cast<QXCmdMessageBody>(wrapped.body())->action());
  EXPECT_EQ(1, wrapped.chatType());
  // The wrapper shares the core message, so removing its body is visible through command.
  wrapped.setBody(nullptr);
  EXPECT_TRUE(command->bodies().empty());
}

TEST(CmdMessageBodyTest, ParamsKeepOnlyStringPairsInOrder) {
  QXCmdMessageBody body(std::string("act"));
  EXPECT_FALSE(body.params());
  // Of the three elements, only the dictionary with a string value survives: the number under "n"
  // and the bare string are dropped, both in the wrapper's view and in the core body.
  body.setParams(Value::Array{Value(Value::Dictionary{{"k", Value("v")}}),
                              Value(Value::Dictionary{{"n", Value::number(int64_t{1})}}), Value("bare")});
  ASSERT_TRUE(body.params());
  EXPECT_EQ("[{\"k\":\"v\"}]", Value(*body.params()).toJSON());
  EXPECT_EQ((quorvix::QXCmdMessageBody::Params{{"k", "v"}}), body.coreBody()->params());
  body.setParams(std::nullopt);
  EXPECT_FALSE(body.params());
  // A wrapper around a null core body must tolerate calls: the getter answers false, and the
  // setter has no effect.
  QXCmdMessageBody empty(std::shared_ptr<quorvix::QXCmdMessageBody>{});
  EXPECT_FALSE(empty.isDeliverOnlineOnly());
  empty.setIsDeliverOnlineOnly(true);
  EXPECT_FALSE(empty.isDeliverOnlineOnly());
}

// The type is accepted as the number 7 or the string "7", and a missing action becomes an empty
// string. Type 6, an action without a type and an empty dictionary must all give null.
TEST(MessageUtilTest, OnlyTypeSevenMakesACommandBody) {
  auto body = QXMessageUtil::bodyWithDictionary(Value(Value::Dictionary{{"messageBodyType", Value::number(7)}}));
  ASSERT_NE(nullptr, body);
  EXPECT_EQ("", std::static_pointer_cast<QXCmdMessageBody>(body)->action());
  auto named = QXMessageUtil::bodyWithDictionary(
      Value(Value::Dictionary{{"messageBodyType", Value("7")}, {"action", Value("go")}}));
  ASSERT_NE(nullptr, named);
  EXPECT_EQ("go", std::static_pointer_cast<QXCmdMessageBody>(named)->action());
  for (const Value& other : {Value(Value::Dictionary{{"messageBodyType", Value::number(6)}}),
                             Value(Value::Dictionary{{"action", Value("go")}}), Value(Value::Dictionary())}) {
    EXPECT_EQ(nullptr, QXMessageUtil::bodyWithDictionary(other)) << other.toJSON();
  }
}

}  // namespace
}  // namespace qxsdk
