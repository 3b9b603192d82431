#include "api/qxpushchatmanager.h"

#include "api/qxchatmessage.h"
#include "api/qxlocalnotificationmanager.h"
#include "api/qxmessagebody.h"

#include "src/only_push/qxchatmanager.h"
#include "src/only_push/qxmessage.h"
#include "src/qxchatclient.h"
#include "src/qxtaskqueue.h"

namespace qxsdk {

void QXChatManagerListener::onReceivePrivateMessages(const MessageList& messages) {
  std::shared_ptr<QXLocalNotificationManager> notifications = QXLocalNotificationManager::sharedManager();
  // One message at a time, so that at exit a large page is left where it stands instead of being wrapped whole first.
  for (const auto& core : messages) {
    if (quorvix::coreThreadsStopping()) return;
    if (!core) continue;
    // Read before the core confirms that the messages' login stands: a logout ends the core's login
    // before the manager's, so a login read while the core's still stood is the one they came with.
    const uint64_t login = notifications->currentLogin();
    // The rest of a page whose login ended meanwhile (a handler may have waited out a logout).
    if (!quorvix::QXChatManager::handOverStillCurrent()) return;
    auto message = std::make_shared<QXChatMessage>(core);
    std::shared_ptr<QXMessageBody> body = message->body();
    if (body && body->type() == QXMessageBody::kCommandType &&
        std::static_pointer_cast<QXCmdMessageBody>(body)->action() == kNotificationAction) {
      notifications->analyzeCmdMessage({message}, login);
    }
  }
}

void QXChatManagerListener::addDelegate(const std::shared_ptr<QXChatManagerDelegate>& delegate, plat::Queue* queue) {
  if (!delegate) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!delegates_) delegates_ = std::make_shared<QXMulticastDelegate<QXChatManagerDelegate>>();
  delegates_->addDelegate(delegate, queue ? queue : &plat::mainQueue());
}

void QXChatManagerListener::removeDelegate(const std::shared_ptr<QXChatManagerDelegate>& delegate) {
  std::shared_ptr<QXMulticastDelegate<QXChatManagerDelegate>> delegates;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegates = delegates_;
  }
  if (delegates && delegate) delegates->removeDelegate(delegate);
}

size_t QXChatManagerListener::delegateCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegates_ ? delegates_->count() : 0;
}

QXMulticastDelegateEnumerator<QXChatManagerDelegate> QXChatManagerListener::delegateEnumerator() {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegates_ ? delegates_->delegateEnumerator()
                    : QXMulticastDelegate<QXChatManagerDelegate>().delegateEnumerator();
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
