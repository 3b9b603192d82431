#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/qxbaseobject.h"

namespace quorvix {

class QXMessage;
class QXConversationPrivate;

// One conversation: counts, latest message, read state and extension text.
// A thin face over its private part, which holds the state and the store calls.
class QXConversation : public QXBaseObject {
public:
    // 0 is a one-to-one chat; other values are kept and handed on unchanged.
    enum QXConversationType : int32_t { CHAT = 0, GROUPCHAT = 1, CHATROOM = 2 };
    // Paging direction, handed to the store unchanged.
    enum QXMessageSearchDirection : int32_t { UP = 0, DOWN = 1 };

    using MessagePtr = std::shared_ptr<QXMessage>;
    using MessageList = std::vector<MessagePtr>;

    QXConversation(const std::string& conversationId, QXConversationType type, const std::string& ext);
    ~QXConversation() override;

    const std::string& conversationId() const;
    QXConversationType conversationType() const;

    bool removeMessage(const std::string& messageId);
    bool removeMessage(const MessagePtr& message);
    bool updateMessage(const MessagePtr& message);
    bool markMessageAsRead(const std::string& messageId, bool read);
    bool markAllMessagesAsRead(bool read);
    bool markAllSendMessagesAsReadAck(bool first, bool second);
    int32_t unreadMessagesCount() const;
    int32_t messagesCount() const;

    MessagePtr loadMessage(const std::string& messageId);
    MessagePtr latestMessage() const;
    MessagePtr latestMessageFromOthers();
    MessageList loadMoreMessages(const std::string& refMessageId, int count, QXMessageSearchDirection direction);
    MessageList loadMoreMessages(int64_t timestamp, int count, QXMessageSearchDirection direction);
    MessageList loadMoreMessages(int32_t bodyType, int64_t timestamp, int count, const std::string& sender,
                                 QXMessageSearchDirection direction);
    MessageList loadMoreMessages(const std::string& keywords, int64_t timestamp, int count,
                                 const std::string& sender, QXMessageSearchDirection direction);
    MessageList loadMoreMessages(int64_t startTime, int64_t endTime, int count);
    MessageList loadMoreCustomMessages(const std::string& customEvent, int64_t timestamp, int count,
                                       const std::string& sender, QXMessageSearchDirection direction);

    std::string extField() const;
    bool setExtField(const std::string& ext);
    bool isThread() const;
    void setIsThread(bool thread);
    std::string lastSyncedMsgId() const;

    bool insertMessage(const MessagePtr& message);
    bool appendMessage(const MessagePtr& message);
    bool clearAllMessages();

    // The private part, for the manager and the store.
    const std::shared_ptr<QXConversationPrivate>& privatePart() const { return mPrivate; }

private:
    std::shared_ptr<QXConversationPrivate> mPrivate;
};

}  // namespace quorvix
