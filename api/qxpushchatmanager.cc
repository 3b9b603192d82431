#include "api/qxpushchatmanager.h"

#include "src/message/qxcmdmessagebody.h"
#include "src/only_push/qxchatmanager.h"
#include "src/only_push/qxmessage.h"
#include "src/qxchatclient.h"

namespace qxsdk {

void QXChatManagerListener::setCommandHandler(CommandHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void QXChatManagerListener::onReceivePrivateMessages(const MessageList& messages) {
  MessageList commands;
  for (const auto& message : messages) {
    if (!message) continue;
    for (const auto& body : message->bodies()) {
      if (!body || body->type() != quorvix::QXMessageBody::COMMAND) continue;
      auto command = std::static_pointer_cast<quorvix::QXCmdMessageBody>(body);
      if (command->action() == kNotificationAction) {
        commands.push_back(message);
        break;
      }
    }
  }
  if (commands.empty()) return;
  CommandHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = handler_;
  }
  if (handler) handler(commands);
}

QXPushChatManager::QXPushChatManager(quorvix::QXChatClient* client)
    : client_(client), listener_(std::make_unique<QXChatManagerListener>()) {
  if (client_ && client_->getChatManager()) client_->getChatManager()->addListener(listener_.get());
}

QXPushChatManager::~QXPushChatManager() { removePushChatListener(); }

void QXPushChatManager::removePushChatListener() {
  if (client_ && listener_ && client_->getChatManager()) client_->getChatManager()->removeListener(listener_.get());
}

}  // namespace qxsdk
