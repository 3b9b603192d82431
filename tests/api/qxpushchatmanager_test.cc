#include "api/qxpushchatmanager.h"

#include <gtest/gtest.h>

#include "src/message/qxcmdmessagebody.h"
#include "src/message/qxtextmessagebody.h"
#include "src/only_push/qxmessage.h"

namespace qxsdk {
namespace {

using quorvix::QXMessage;

std::shared_ptr<QXMessage> message(const std::string& id, std::shared_ptr<quorvix::QXMessageBody> body) {
  auto m = QXMessage::createSendMessage("admin", "alice", body, QXMessage::SINGLE);
  m->setMsgId(id);
  return m;
}

TEST(ChatManagerListenerTest, OnlyNotificationCommandsReachTheHandlerInOrder) {
  QXChatManagerListener listener;
  std::vector<std::string> handed;
  int batches = 0;
  listener.setCommandHandler([&](const QXChatManagerListener::MessageList& commands) {
    ++batches;
    for (const auto& m : commands) handed.push_back(m->msgId());
  });
  listener.onReceivePrivateMessages({});
  listener.onReceivePrivateMessages({message("t", std::make_shared<quorvix::QXTextMessageBody>("hi")),
                                     message("c", std::make_shared<quorvix::QXCmdMessageBody>("other"))});
  EXPECT_EQ(0, batches);
  auto notification = [] { return std::make_shared<quorvix::QXCmdMessageBody>("qx_custom_notification"); };
  listener.onReceivePrivateMessages({message("n1", notification()), nullptr,
                                     message("t", std::make_shared<quorvix::QXTextMessageBody>("hi")),
                                     message("n2", notification())});
  EXPECT_EQ(1, batches);
  EXPECT_EQ((std::vector<std::string>{"n1", "n2"}), handed);
}

}  // namespace
}  // namespace qxsdk
