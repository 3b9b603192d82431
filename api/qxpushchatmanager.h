#pragma once

#include <memory>

#include "src/only_push/qxchatmanagerlistener.h"

namespace quorvix {
class QXChatClient;
class QXMessage;
}  // namespace quorvix

namespace qxsdk {

// Keeps, of each batch of private messages, the local-notification commands and hands them to
// the local-notification manager.
class QXChatManagerListener : public quorvix::QXChatManagerListener {
 public:
  static constexpr const char* kNotificationAction = "qx_custom_notification";

  void onReceivePrivateMessages(const MessageList& messages) override;
};

// Owns the chat-manager bridge and keeps it registered with the core chat manager.
class QXPushChatManager {
 public:
  explicit QXPushChatManager(quorvix::QXChatClient* client);
  ~QXPushChatManager();
  QXPushChatManager(const QXPushChatManager&) = delete;
  QXPushChatManager& operator=(const QXPushChatManager&) = delete;

  void removePushChatListener();
  QXChatManagerListener& listener() { return *listener_; }

 private:
  quorvix::QXChatClient* client_;
  std::unique_ptr<QXChatManagerListener> listener_;
};

}  // namespace qxsdk
