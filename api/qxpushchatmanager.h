#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "api/qxmulticastdelegate.h"
#include "src/only_push/qxchatmanagerlistener.h"

namespace quorvix {
class QXChatClient;
class QXMessage;
}  // namespace quorvix

namespace qxsdk {

// What an application registers with the chat-manager bridge. No chat event is sent to it: the
// bridge keeps the registrations only.
struct QXChatManagerDelegate {
  virtual ~QXChatManagerDelegate() = default;
};

// Keeps, of each batch of private messages, the local-notification commands and hands them to
// the local-notification manager.
class QXChatManagerListener : public quorvix::QXChatManagerListener {
 public:
  static constexpr const char* kNotificationAction = "qx_custom_notification";

  void onReceivePrivateMessages(const MessageList& messages) override;

  // A null delegate is ignored; a null queue means the main queue.
  void addDelegate(const std::shared_ptr<QXChatManagerDelegate>& delegate, plat::Queue* queue);
  // Removes every registration of the delegate, on any queue, and returns at once; a call already
  // under way may still run after (QXMulticastDelegate).
  void removeDelegate(const std::shared_ptr<QXChatManagerDelegate>& delegate);
  // Registrations, those of delegates that went away included.
  size_t delegateCount();
  // Walks a copy of the registrations taken now.
  QXMulticastDelegateEnumerator<QXChatManagerDelegate> delegateEnumerator();

 private:
  std::mutex mutex_;
  // Made on the first registration.
  std::shared_ptr<QXMulticastDelegate<QXChatManagerDelegate>> delegates_;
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
