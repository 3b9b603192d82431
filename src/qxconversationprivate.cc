#include "src/qxconversationprivate.h"

#include "src/only_push/qxdatabase.h"
#include "src/only_push/qxmessage.h"
#include "src/qxconfigmanager.h"
#include "src/qxtaskqueue.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

// ---- the port over the core's store ----

QXDatabaseConversationStore::QXDatabaseConversationStore(std::shared_ptr<QXDatabase> database)
    : mDatabase(std::move(database)) {}

QXDatabaseConversationStore::~QXDatabaseConversationStore() = default;

std::shared_ptr<QXConfigManager> QXDatabaseConversationStore::getConfigManager() {
    return mDatabase->getConfigManager();
}

QXConversationStore::MessagePtr QXDatabaseConversationStore::loadMessage(const std::string& messageId, bool isThread) {
    return mDatabase->loadMessage(messageId, isThread);
}

bool QXDatabaseConversationStore::isMessageAlreadyExist(const std::string& messageId, bool isThread) {
    return mDatabase->isMessageAlreadyExist(messageId, isThread);
}

bool QXDatabaseConversationStore::insertMessage(const MessagePtr& message, bool flag) {
    return mDatabase->insertMessage(message, flag);
}

bool QXDatabaseConversationStore::removeMessage(const std::string& messageId, bool isThread) {
    return mDatabase->removeMessage(messageId, isThread);
}

bool QXDatabaseConversationStore::removeMessageAttachments(const MessagePtr& message) {
    return mDatabase->removeMessageAttachments(message);
}

bool QXDatabaseConversationStore::updateMessage(const MessagePtr& message) { return mDatabase->updateMessage(message); }

bool QXDatabaseConversationStore::markMessageAsRead(const std::string& messageId, bool read, bool isThread) {
    return mDatabase->markMessageAsRead(messageId, read, isThread);
}

bool QXDatabaseConversationStore::loadConversationInfo(QXConversationPrivate* conversation, bool isThread) {
    return mDatabase->loadConversationInfo(conversation, isThread);
}

bool QXDatabaseConversationStore::updateConversationUnreadCount(const std::string& conversationId, int count,
                                                                bool isThread) {
    return mDatabase->updateConversationUnreadCount(conversationId, count, isThread);
}

bool QXDatabaseConversationStore::markConversationAllMessagesAsRead(const std::string& conversationId, bool read,
                                                                    bool isThread) {
    return mDatabase->markConversationAllMessagesAsRead(conversationId, read, isThread);
}

bool QXDatabaseConversationStore::markConversationAllSendMessagesAsReadAck(const std::string& conversationId,
                                                                           bool first, bool second, bool isThread) {
    return mDatabase->markConversationAllSendMessagesAsReadAck(conversationId, first, second, isThread);
}

bool QXDatabaseConversationStore::clearAllConversationMessages(const std::string& conversationId, bool isThread) {
    return mDatabase->clearAllConversationMessages(conversationId, isThread);
}

bool QXDatabaseConversationStore::updateConversationExt(const std::string& conversationId, const std::string& ext,
                                                        bool isThread) {
    return mDatabase->updateConversationExt(conversationId, ext, isThread);
}

QXConversationStore::MessagePtr QXDatabaseConversationStore::conversationLatestMessage(
    const std::string& conversationId, bool isThread) {
    return mDatabase->conversationLatestMessage(conversationId, isThread);
}

QXConversationStore::MessagePtr QXDatabaseConversationStore::conversationLatestMessageFromOthers(
    const std::string& conversationId, bool isThread) {
    return mDatabase->conversationLatestMessageFromOthers(conversationId, isThread);
}

QXConversationStore::MessageList QXDatabaseConversationStore::loadMoreConversationMessages(
    const std::string& conversationId, const std::string& fromMessageId, int count, int direction, bool isThread) {
    return mDatabase->loadMoreConversationMessages(conversationId, fromMessageId, count, direction, isThread);
}

QXConversationStore::MessageList QXDatabaseConversationStore::loadMoreConversationMessages(
    const std::string& conversationId, int64_t timestamp, int count, int direction, bool isThread) {
    return mDatabase->loadMoreConversationMessages(conversationId, timestamp, count, direction, isThread);
}

QXConversationStore::MessageList QXDatabaseConversationStore::loadMoreConversationMessages(
    const std::string& conversationId, int64_t timestamp, int32_t bodyType, int count, const std::string& sender,
    int direction, bool isThread) {
    return mDatabase->loadMoreConversationMessages(conversationId, timestamp, bodyType, count, sender, direction,
                                                   isThread);
}

QXConversationStore::MessageList QXDatabaseConversationStore::loadMoreConversationMessages(
    const std::string& conversationId, int64_t timestamp, const std::string& keywords, int count,
    const std::string& sender, int direction, bool isThread) {
    return mDatabase->loadMoreConversationMessages(conversationId, timestamp, keywords, count, sender, direction,
                                                   isThread);
}

QXConversationStore::MessageList QXDatabaseConversationStore::loadMoreConversationCustomMessages(
    const std::string& conversationId, int64_t timestamp, const std::string& customEvent, int count,
    const std::string& sender, int direction, bool isThread) {
    return mDatabase->loadMoreConversationCustomMessages(conversationId, timestamp, customEvent, count, sender,
                                                         direction, isThread);
}

QXConversationStore::MessageList QXDatabaseConversationStore::loadConversationMessagesBetween(const std::string&,
                                                                                              int64_t, int64_t, int,
                                                                                              bool) {
    // The core's store keeps no messages, so no time range holds any.
    return {};
}

QXConversationStore::ConversationList QXDatabaseConversationStore::loadAllConversationsFromDB(
    const ConversationMap& current) {
    return mDatabase->loadAllConversationsFromDB(current);
}

bool QXDatabaseConversationStore::insertConversation(const ConversationPtr& conversation) {
    return mDatabase->insertConversation(conversation);
}

bool QXDatabaseConversationStore::removeConversation(const std::string& conversationId, bool removeMessages,
                                                     bool isThread) {
    return mDatabase->removeConversation(conversationId, removeMessages, isThread);
}

// ---- the conversation's state ----

QXConversationPrivate::QXConversationPrivate(const std::string& conversationId,
                                             QXConversation::QXConversationType type, const std::string& ext)
    : mConversationId(QXStringUtil::lowercaseString(conversationId)), mType(type), mExt(ext) {}

QXConversationPrivate::~QXConversationPrivate() = default;

void QXConversationPrivate::setDatabase(std::shared_ptr<QXConversationStore> store) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mStore = std::move(store);
}

void QXConversationPrivate::setDatabase(std::shared_ptr<QXDatabase> database) {
    setDatabase(database ? std::make_shared<QXDatabaseConversationStore>(std::move(database))
                         : std::shared_ptr<QXConversationStore>());
}

void QXConversationPrivate::setTaskQueue(std::shared_ptr<QXTaskQueue> queue) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mTaskQueue = queue;
}

std::shared_ptr<QXConversationPrivate> QXConversationPrivate::sharedPrivate() { return shared_from_this(); }

std::shared_ptr<QXConversationStore> QXConversationPrivate::store() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mStore;
}

void QXConversationPrivate::reload() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mStore) mStore->loadConversationInfo(this, mIsThread);
}

void QXConversationPrivate::post(std::function<void(QXConversationPrivate&)> task) {
    std::shared_ptr<QXTaskQueue> queue;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        queue = mTaskQueue.lock();
    }
    std::shared_ptr<QXConversationPrivate> self = shared_from_this();
    if (!queue) {
        task(*self);
        return;
    }
    queue->addTask([self, task] { task(*self); });
}

bool QXConversationPrivate::sortByServerTime() {
    std::shared_ptr<QXConversationStore> s = store();
    std::shared_ptr<QXConfigManager> config = s ? s->getConfigManager() : nullptr;
    std::shared_ptr<QXChatConfigs> options = config ? config->getChatConfigs() : nullptr;
    return options ? options->sortMessageByServerTime.load() : true;
}

int64_t QXConversationPrivate::timeOf(const MessagePtr& message, bool serverTime) {
    return serverTime ? message->timestamp() : message->localTime();
}

bool QXConversationPrivate::belongsHere(const MessagePtr& message) const {
    return message->conversationId() == mConversationId;
}

void QXConversationPrivate::forgetRemoved(QXConversationStore& s, const MessagePtr& message) {
    s.removeMessageAttachments(message);
    if (!belongsHere(message)) return;
    MessagePtr latest = latestMessage();
    MessagePtr newLatest;
    if (latest && latest->msgId() == message->msgId()) newLatest = s.conversationLatestMessage(mConversationId, isThread());
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (newLatest) mLatestMessage = newLatest;
    if (mMessagesCount > 0) --mMessagesCount;
    if (!message->isRead() && mUnreadMessagesCount > 0) --mUnreadMessagesCount;
}

bool QXConversationPrivate::removeMessage(const std::string& messageId) {
    std::shared_ptr<QXConversationStore> s = store();
    if (!s) return false;
    MessagePtr message = s->loadMessage(messageId, isThread());
    if (!message) return false;
    if (!s->removeMessage(messageId, isThread())) return false;
    forgetRemoved(*s, message);
    return true;
}

bool QXConversationPrivate::removeMessage(const MessagePtr& message) {
    std::shared_ptr<QXConversationStore> s = store();
    if (!s || !message) return false;
    if (!s->removeMessage(message->msgId(), message->isThread())) return false;
    forgetRemoved(*s, message);
    return true;
}

bool QXConversationPrivate::updateMessage(const MessagePtr& message) {
    std::shared_ptr<QXConversationStore> s = store();
    if (!s || !message) return false;
    bool ok = s->updateMessage(message);
    if (ok) reload();
    return ok;
}

bool QXConversationPrivate::markMessageAsRead(const std::string& messageId, bool read) {
    std::shared_ptr<QXConversationStore> s = store();
    if (!s) return false;
    MessagePtr message = s->loadMessage(messageId, isThread());
    if (!message) return false;
    if (!message->isRead() && !read) return false;
    bool here = belongsHere(message);
    if (message->isRead() && read) {
        int32_t stored = storedUnreadCount();
        if (!here || stored <= 0) return false;
        if (!s->updateConversationUnreadCount(mConversationId, stored - 1, isThread())) return false;
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mStoredUnreadCount > 0) --mStoredUnreadCount;
        if (mUnreadMessagesCount > 0) --mUnreadMessagesCount;
        return true;
    }
    if (here) {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (!read) {
            ++mUnreadMessagesCount;
        } else if (mUnreadMessagesCount > 0) {
            --mUnreadMessagesCount;
        }
    }
    post([message, read, here](QXConversationPrivate& self) {
        std::shared_ptr<QXConversationStore> s = self.store();
        if (s && s->markMessageAsRead(message->msgId(), read, self.isThread())) {
            message->setIsRead(read);
        } else if (here) {
            self.reload();
        }
    });
    return true;
}

bool QXConversationPrivate::markAllMessagesAsRead(bool read) {
    int32_t unread = 0;
    int32_t stored = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        unread = mUnreadMessagesCount;
        stored = mStoredUnreadCount;
        mStoredUnreadCount = 0;
        mUnreadMessagesCount = read ? 0 : mMessagesCount;
    }
    if (read && unread == 0 && stored == 0) return true;
    post([read, unread, stored](QXConversationPrivate& self) {
        std::shared_ptr<QXConversationStore> s = self.store();
        if (!s) return;
        if (stored != 0 && !s->updateConversationUnreadCount(self.mConversationId, 0, self.isThread())) {
            self.reload();
            return;
        }
        if (unread != 0 && !s->markConversationAllMessagesAsRead(self.mConversationId, read, self.isThread())) {
            self.reload();
        }
    });
    return true;
}

bool QXConversationPrivate::markAllSendMessagesAsReadAck(bool first, bool second) {
    std::shared_ptr<QXConversationStore> s = store();
    if (s && !s->markConversationAllSendMessagesAsReadAck(mConversationId, first, second, isThread())) reload();
    return true;
}

bool QXConversationPrivate::markMessageAsReadAcked(const MessagePtr& message) {
    std::shared_ptr<QXConversationStore> s = store();
    if (!s || !message) return false;
    message->setIsReadAcked(true);
    return s->updateMessage(message);
}

bool QXConversationPrivate::markMessageAsDeliveryAcked(const MessagePtr& message) {
    std::shared_ptr<QXConversationStore> s = store();
    if (!s || !message) return false;
    message->setIsDeliverAcked(true);
    return s->updateMessage(message);
}

bool QXConversationPrivate::updateMessageBody(const MessagePtr& message) {
    std::shared_ptr<QXConversationStore> s = store();
    if (!s || !message) return false;
    return s->updateMessage(message);
}

bool QXConversationPrivate::updateMessageStatus(const MessagePtr& message, int32_t status) {
    std::shared_ptr<QXConversationStore> s = store();
    if (!s || !message) return false;
    message->setStatus(static_cast<QXMessage::QXMessageStatus>(status));
    return s->updateMessage(message);
}

int32_t QXConversationPrivate::unreadMessagesCount() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mUnreadMessagesCount;
}

int32_t QXConversationPrivate::messagesCount() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mMessagesCount;
}

int32_t QXConversationPrivate::storedUnreadCount() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mStoredUnreadCount;
}

QXConversationPrivate::MessagePtr QXConversationPrivate::loadMessage(const std::string& messageId) {
    std::shared_ptr<QXConversationStore> s = store();
    return s ? s->loadMessage(messageId, isThread()) : nullptr;
}

QXConversationPrivate::MessagePtr QXConversationPrivate::latestMessage() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mLatestMessage;
}

QXConversationPrivate::MessagePtr QXConversationPrivate::latestMessageFromOthers() {
    std::shared_ptr<QXConversationStore> s = store();
    return s ? s->conversationLatestMessageFromOthers(mConversationId, isThread()) : nullptr;
}

QXConversationPrivate::MessageList QXConversationPrivate::loadMoreMessages(const std::string& refMessageId, int count,
                                                                           int direction) {
    std::shared_ptr<QXConversationStore> s = store();
    return s ? s->loadMoreConversationMessages(mConversationId, refMessageId, count, direction, isThread())
             : MessageList();
}

QXConversationPrivate::MessageList QXConversationPrivate::loadMoreMessages(int64_t timestamp, int count,
                                                                           int direction) {
    std::shared_ptr<QXConversationStore> s = store();
    return s ? s->loadMoreConversationMessages(mConversationId, timestamp, count, direction, isThread())
             : MessageList();
}

QXConversationPrivate::MessageList QXConversationPrivate::loadMoreMessages(int32_t bodyType, int64_t timestamp,
                                                                           int count, const std::string& sender,
                                                                           int direction) {
    std::shared_ptr<QXConversationStore> s = store();
    if (timestamp < 0) timestamp = QXTimeUtil::intTimestamp();
    return s ? s->loadMoreConversationMessages(mConversationId, timestamp, bodyType, count, sender, direction,
                                               isThread())
             : MessageList();
}

QXConversationPrivate::MessageList QXConversationPrivate::loadMoreMessages(const std::string& keywords,
                                                                           int64_t timestamp, int count,
                                                                           const std::string& sender, int direction) {
    std::shared_ptr<QXConversationStore> s = store();
    if (timestamp < 0) timestamp = QXTimeUtil::intTimestamp();
    return s ? s->loadMoreConversationMessages(mConversationId, timestamp, keywords, count, sender, direction,
                                               isThread())
             : MessageList();
}

QXConversationPrivate::MessageList QXConversationPrivate::loadMoreMessages(int64_t startTime, int64_t endTime,
                                                                           int count) {
    std::shared_ptr<QXConversationStore> s = store();
    return s ? s->loadConversationMessagesBetween(mConversationId, startTime, endTime, count, isThread())
             : MessageList();
}

QXConversationPrivate::MessageList QXConversationPrivate::loadMoreCustomMessages(const std::string& customEvent,
                                                                                 int64_t timestamp, int count,
                                                                                 const std::string& sender,
                                                                                 int direction) {
    std::shared_ptr<QXConversationStore> s = store();
    if (timestamp < 0) timestamp = QXTimeUtil::intTimestamp();
    return s ? s->loadMoreConversationCustomMessages(mConversationId, timestamp, customEvent, count, sender, direction,
                                                     isThread())
             : MessageList();
}

std::string QXConversationPrivate::extField() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mExt;
}

bool QXConversationPrivate::setExtField(const std::string& ext) {
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mExt = ext;
    }
    post([ext](QXConversationPrivate& self) {
        std::shared_ptr<QXConversationStore> s = self.store();
        if (s && !s->updateConversationExt(self.mConversationId, ext, self.isThread())) self.reload();
    });
    return true;
}

bool QXConversationPrivate::isThread() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mIsThread;
}

void QXConversationPrivate::setIsThread(bool thread) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mIsThread = thread;
}

bool QXConversationPrivate::insertMessage(const MessagePtr& message) {
    if (!message) return false;
    std::shared_ptr<QXConversationStore> s = store();
    if (s && s->isMessageAlreadyExist(message->msgId(), message->isThread())) {
        QXLog::getInstance(0).getLogStream() << "Msg already exists in this database, do not insert again. msg id: "
                                             << message->msgId();
        return true;
    }
    bool here = belongsHere(message);
    if (here) {
        bool serverTime = sortByServerTime();
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        ++mMessagesCount;
        if (!message->isRead() && message->msgDirection() == QXMessage::RECEIVE) ++mUnreadMessagesCount;
        if (!mLatestMessage || timeOf(mLatestMessage, serverTime) <= timeOf(message, serverTime)) {
            mLatestMessage = message;
        }
    }
    post([message, here](QXConversationPrivate& self) {
        std::shared_ptr<QXConversationStore> s = self.store();
        if (!s) {
            QXLog::getInstance(0).getLogStream() << "QXConversationPrivate::insertMessage  mDatabase==nullptr";
            return;
        }
        if (!s->insertMessage(message, true) && here) {
            self.reload();
            QXLog::getInstance(0).getLogStream() << "Insert msg fail. conversation id:" << self.mConversationId
                                                 << " msg id: " << message->msgId();
        } else {
            QXLog::getInstance(0).getLogStream() << "Insert msg to conversation. conversation id:"
                                                 << self.mConversationId << " msg id: " << message->msgId();
        }
    });
    return true;
}

bool QXConversationPrivate::appendMessage(const MessagePtr& message) {
    if (!message) return false;
    std::shared_ptr<QXConversationStore> s = store();
    if (s && s->isMessageAlreadyExist(message->msgId(), message->isThread())) {
        QXLog::getInstance(0).getLogStream()
            << "Msg already exists in this conversation, do not insert again. msg id: " << message->msgId();
        return true;
    }
    bool serverTime = sortByServerTime();
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mLatestMessage) {
            if (serverTime && message->timestamp() < mLatestMessage->timestamp()) {
                message->setTimestamp(mLatestMessage->timestamp() + 1);
            } else if (!serverTime && message->localTime() < mLatestMessage->localTime()) {
                message->setLocalTime(mLatestMessage->localTime() + 1);
            }
        }
    }
    return insertMessage(message);
}

bool QXConversationPrivate::clearAllMessages() {
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mLatestMessage.reset();
        mMessagesCount = 0;
        mUnreadMessagesCount = 0;
    }
    post([](QXConversationPrivate& self) {
        std::shared_ptr<QXConversationStore> s = self.store();
        if (s && !s->clearAllConversationMessages(self.mConversationId, self.isThread())) self.reload();
    });
    return true;
}

bool QXConversationPrivate::updateConversation(const MessageList& messages, bool countSent) {
    if (messages.empty()) return false;
    bool serverTime = sortByServerTime();
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    bool reached = false;
    int32_t running = 0;
    for (const MessagePtr& message : messages) {
        if (!message) continue;
        if (message->msgDirection() == QXMessage::RECEIVE) {
            if (!reached) {
                ++running;
                if (mLatestMessage && mLatestMessage->msgId() == message->msgId()) reached = true;
            }
            ++mMessagesCount;
            if (!message->isRead()) ++mUnreadMessagesCount;
        } else if (countSent) {
            ++mMessagesCount;
        }
        if (!mLatestMessage || timeOf(mLatestMessage, serverTime) <= timeOf(message, serverTime)) {
            mLatestMessage = message;
        }
    }
    if (reached) {
        mUnreadMessagesCount = std::max(0, mUnreadMessagesCount - running);
        mMessagesCount = std::max(0, mMessagesCount - running);
    }
    return true;
}

void QXConversationPrivate::setLatestMessage(const MessagePtr& message) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mLatestMessage = message;
}

void QXConversationPrivate::setMessagesCount(int32_t count) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mMessagesCount = count;
}

void QXConversationPrivate::setUnreadMessagesCount(int32_t count) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mUnreadMessagesCount = count;
}

void QXConversationPrivate::setStoredUnreadCount(int32_t count) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mStoredUnreadCount = count;
}

}  // namespace quorvix
