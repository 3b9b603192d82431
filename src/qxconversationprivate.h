#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/qxconversation.h"
#include "src/utils/qxstl.h"

namespace quorvix {

class QXConfigManager;
class QXDatabase;
class QXTaskQueue;

// The store operations the conversation layer uses. The core's store type has no
// virtual operations, so the layer talks to it through this port; any other
// store (a real database, a test double) implements it directly.
class QXConversationStore {
public:
    using MessagePtr = std::shared_ptr<QXMessage>;
    using MessageList = std::vector<MessagePtr>;
    using ConversationPtr = std::shared_ptr<QXConversation>;
    using ConversationList = std::vector<ConversationPtr>;
    using ConversationMap = QXMap<std::string, ConversationPtr>;

    virtual ~QXConversationStore() = default;

    virtual std::shared_ptr<QXConfigManager> getConfigManager() = 0;

    virtual MessagePtr loadMessage(const std::string& messageId, bool isThread) = 0;
    virtual bool isMessageAlreadyExist(const std::string& messageId, bool isThread) = 0;
    virtual bool insertMessage(const MessagePtr& message, bool flag) = 0;
    virtual bool removeMessage(const std::string& messageId, bool isThread) = 0;
    virtual bool removeMessageAttachments(const MessagePtr& message) = 0;
    virtual bool updateMessage(const MessagePtr& message) = 0;
    virtual bool markMessageAsRead(const std::string& messageId, bool read, bool isThread) = 0;

    virtual bool loadConversationInfo(QXConversationPrivate* conversation, bool isThread) = 0;
    virtual bool updateConversationUnreadCount(const std::string& conversationId, int count, bool isThread) = 0;
    virtual bool markConversationAllMessagesAsRead(const std::string& conversationId, bool read, bool isThread) = 0;
    virtual bool markConversationAllSendMessagesAsReadAck(const std::string& conversationId, bool first, bool second,
                                                          bool isThread) = 0;
    virtual bool clearAllConversationMessages(const std::string& conversationId, bool isThread) = 0;
    virtual bool updateConversationExt(const std::string& conversationId, const std::string& ext, bool isThread) = 0;
    virtual MessagePtr conversationLatestMessage(const std::string& conversationId, bool isThread) = 0;
    virtual MessagePtr conversationLatestMessageFromOthers(const std::string& conversationId, bool isThread) = 0;

    virtual MessageList loadMoreConversationMessages(const std::string& conversationId,
                                                     const std::string& fromMessageId, int count, int direction,
                                                     bool isThread) = 0;
    virtual MessageList loadMoreConversationMessages(const std::string& conversationId, int64_t timestamp, int count,
                                                     int direction, bool isThread) = 0;
    virtual MessageList loadMoreConversationMessages(const std::string& conversationId, int64_t timestamp,
                                                     int32_t bodyType, int count, const std::string& sender,
                                                     int direction, bool isThread) = 0;
    virtual MessageList loadMoreConversationMessages(const std::string& conversationId, int64_t timestamp,
                                                     const std::string& keywords, int count,
                                                     const std::string& sender, int direction, bool isThread) = 0;
    virtual MessageList loadMoreConversationCustomMessages(const std::string& conversationId, int64_t timestamp,
                                                           const std::string& customEvent, int count,
                                                           const std::string& sender, int direction,
                                                           bool isThread) = 0;
    virtual MessageList loadConversationMessagesBetween(const std::string& conversationId, int64_t startTime,
                                                        int64_t endTime, int count, bool isThread) = 0;

    virtual ConversationList loadAllConversationsFromDB(const ConversationMap& current) = 0;
    virtual bool insertConversation(const ConversationPtr& conversation) = 0;
    virtual bool removeConversation(const std::string& conversationId, bool removeMessages, bool isThread) = 0;
};

// The port over the core's store; every call is passed on unchanged.
class QXDatabaseConversationStore : public QXConversationStore {
public:
    explicit QXDatabaseConversationStore(std::shared_ptr<QXDatabase> database);
    ~QXDatabaseConversationStore() override;

    std::shared_ptr<QXConfigManager> getConfigManager() override;
    MessagePtr loadMessage(const std::string& messageId, bool isThread) override;
    bool isMessageAlreadyExist(const std::string& messageId, bool isThread) override;
    bool insertMessage(const MessagePtr& message, bool flag) override;
    bool removeMessage(const std::string& messageId, bool isThread) override;
    bool removeMessageAttachments(const MessagePtr& message) override;
    bool updateMessage(const MessagePtr& message) override;
    bool markMessageAsRead(const std::string& messageId, bool read, bool isThread) override;
    bool loadConversationInfo(QXConversationPrivate* conversation, bool isThread) override;
    bool updateConversationUnreadCount(const std::string& conversationId, int count, bool isThread) override;
    bool markConversationAllMessagesAsRead(const std::string& conversationId, bool read, bool isThread) override;
    bool markConversationAllSendMessagesAsReadAck(const std::string& conversationId, bool first, bool second,
                                                  bool isThread) override;
    bool clearAllConversationMessages(const std::string& conversationId, bool isThread) override;
    bool updateConversationExt(const std::string& conversationId, const std::string& ext, bool isThread) override;
    MessagePtr conversationLatestMessage(const std::string& conversationId, bool isThread) override;
    MessagePtr conversationLatestMessageFromOthers(const std::string& conversationId, bool isThread) override;
    MessageList loadMoreConversationMessages(const std::string& conversationId, const std::string& fromMessageId,
                                             int count, int direction, bool isThread) override;
    MessageList loadMoreConversationMessages(const std::string& conversationId, int64_t timestamp, int count,
                                             int direction, bool isThread) override;
    MessageList loadMoreConversationMessages(const std::string& conversationId, int64_t timestamp, int32_t bodyType,
                                             int count, const std::string& sender, int direction,
                                             bool isThread) override;
    MessageList loadMoreConversationMessages(const std::string& conversationId, int64_t timestamp,
                                             const std::string& keywords, int count, const std::string& sender,
                                             int direction, bool isThread) override;
    MessageList loadMoreConversationCustomMessages(const std::string& conversationId, int64_t timestamp,
                                                   const std::string& customEvent, int count,
                                                   const std::string& sender, int direction, bool isThread) override;
    MessageList loadConversationMessagesBetween(const std::string& conversationId, int64_t startTime,
                                                int64_t endTime, int count, bool isThread) override;
    ConversationList loadAllConversationsFromDB(const ConversationMap& current) override;
    bool insertConversation(const ConversationPtr& conversation) override;
    bool removeConversation(const std::string& conversationId, bool removeMessages, bool isThread) override;

private:
    std::shared_ptr<QXDatabase> mDatabase;
};

// The state of one conversation and the logic of its operations. Store writes
// run on the task queue; a failed write reloads the counters from the store.
class QXConversationPrivate : public std::enable_shared_from_this<QXConversationPrivate> {
public:
    using MessagePtr = std::shared_ptr<QXMessage>;
    using MessageList = std::vector<MessagePtr>;

    QXConversationPrivate(const std::string& conversationId, QXConversation::QXConversationType type,
                          const std::string& ext);
    virtual ~QXConversationPrivate();

    void setDatabase(std::shared_ptr<QXConversationStore> store);
    void setDatabase(std::shared_ptr<QXDatabase> database);
    void setTaskQueue(std::shared_ptr<QXTaskQueue> queue);
    std::shared_ptr<QXConversationPrivate> sharedPrivate();
    void reload();

    const std::string& conversationId() const { return mConversationId; }
    QXConversation::QXConversationType conversationType() const { return mType; }

    bool removeMessage(const std::string& messageId);
    bool removeMessage(const MessagePtr& message);
    bool updateMessage(const MessagePtr& message);
    bool markMessageAsRead(const std::string& messageId, bool read);
    bool markAllMessagesAsRead(bool read);
    bool markAllSendMessagesAsReadAck(bool first, bool second);
    bool markMessageAsReadAcked(const MessagePtr& message);
    bool markMessageAsDeliveryAcked(const MessagePtr& message);
    bool updateMessageBody(const MessagePtr& message);
    bool updateMessageStatus(const MessagePtr& message, int32_t status);
    int32_t unreadMessagesCount() const;
    int32_t messagesCount() const;

    MessagePtr loadMessage(const std::string& messageId);
    MessagePtr latestMessage() const;
    MessagePtr latestMessageFromOthers();
    MessageList loadMoreMessages(const std::string& refMessageId, int count, int direction);
    MessageList loadMoreMessages(int64_t timestamp, int count, int direction);
    MessageList loadMoreMessages(int32_t bodyType, int64_t timestamp, int count, const std::string& sender,
                                 int direction);
    MessageList loadMoreMessages(const std::string& keywords, int64_t timestamp, int count,
                                 const std::string& sender, int direction);
    MessageList loadMoreMessages(int64_t startTime, int64_t endTime, int count);
    MessageList loadMoreCustomMessages(const std::string& customEvent, int64_t timestamp, int count,
                                       const std::string& sender, int direction);

    std::string extField() const;
    bool setExtField(const std::string& ext);
    bool isThread() const;
    void setIsThread(bool thread);

    bool insertMessage(const MessagePtr& message);
    bool appendMessage(const MessagePtr& message);
    bool clearAllMessages();
    // Bulk counter update from a batch of messages in arrival order.
    bool updateConversation(const MessageList& messages, bool countSent);

    // Written by the store when it loads the conversation's info.
    void setLatestMessage(const MessagePtr& message);
    void setMessagesCount(int32_t count);
    void setUnreadMessagesCount(int32_t count);
    void setStoredUnreadCount(int32_t count);
    int32_t storedUnreadCount() const;

private:
    std::shared_ptr<QXConversationStore> store() const;
    // Runs a store write on the task queue, or at once when there is none.
    void post(std::function<void(QXConversationPrivate&)> task);
    bool sortByServerTime();
    static int64_t timeOf(const MessagePtr& message, bool serverTime);
    bool belongsHere(const MessagePtr& message) const;
    // After the store dropped `message`: drops its attachments and, when it was one of
    // this conversation's, steps the counts down and finds the new latest if it was that.
    void forgetRemoved(QXConversationStore& s, const MessagePtr& message);

    mutable std::recursive_mutex mMutex;
    std::string mConversationId;
    QXConversation::QXConversationType mType;
    MessagePtr mLatestMessage;
    int32_t mMessagesCount = 0;
    int32_t mUnreadMessagesCount = 0;
    std::string mExt;
    int32_t mStoredUnreadCount = 0;
    std::shared_ptr<QXConversationStore> mStore;
    // Weak: a task that outlives the manager must not end the queue it runs on.
    std::weak_ptr<QXTaskQueue> mTaskQueue;
    bool mIsThread = false;
};

}  // namespace quorvix
