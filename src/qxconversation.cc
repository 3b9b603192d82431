/*
 * Passes calls on a conversation straight to its private part and returns the results unchanged,
 * with no locking or argument checks on the way. The private part is created with the conversation
 * and shared, so the manager works on the same state through privatePart(). The constructor
 * supplies neither a store nor a task queue; the manager's attach step sets both afterwards.
 */
#include "src/qxconversation.h"

#include "src/qxconversationprivate.h"

namespace quorvix {

QXConversation::QXConversation(const std::string& conversationId, QXConversationType type, const std::string& ext)
    : mPrivate(std::make_shared<QXConversationPrivate>(conversationId, type, ext)) {}

QXConversation::~QXConversation() = default;

// The reference points into the private part, so it holds only while that part is alive; copy the
// id if it must outlast the conversation.
const std::string& QXConversation::conversationId() const { return mPrivate->conversationId(); }

QXConversation::QXConversationType QXConversation::conversationType() const { return mPrivate->conversationType(); }

bool QXConversation::removeMessage(const std::string& messageId) { return mPrivate->removeMessage(messageId); }

// A null message isn't stopped here; it reaches the private part as it is.
bool QXConversation::removeMessage(const MessagePtr& message) { return mPrivate->removeMessage(message); }

bool QXConversation::updateMessage(const MessagePtr& message) { return mPrivate->updateMessage(message); }

bool QXConversation::markMessageAsRead(const std::string& messageId, bool read) {
    return mPrivate->markMessageAsRead(messageId, read);
}

bool QXConversation::markAllMessagesAsRead(bool read) { return mPrivate->markAllMessagesAsRead(read); }

// Both flags are plain bools passed on in this order, so a caller that swaps them still compiles.
bool QXConversation::markAllSendMessagesAsReadAck(bool first, bool second) {
    return mPrivate->markAllSendMessagesAsReadAck(first, second);
}

// Const protects only the pointer here: the private part is called as a non-const object and may
// change its own state.
int32_t QXConversation::unreadMessagesCount() const { return mPrivate->unreadMessagesCount(); }

int32_t QXConversation::messagesCount() const { return mPrivate->messagesCount(); }

QXConversation::MessagePtr QXConversation::loadMessage(const std::string& messageId) {
    return mPrivate->loadMessage(messageId);
}

QXConversation::MessagePtr QXConversation::latestMessage() const { return mPrivate->latestMessage(); }

QXConversation::MessagePtr QXConversation::latestMessageFromOthers() { return mPrivate->latestMessageFromOthers(); }

QXConversation::MessageList QXConversation::loadMoreMessages(const std::string& refMessageId, int count,
                                                             QXMessageSearchDirection direction) {
    return mPrivate->loadMoreMessages(refMessageId, count, direction);
}

// The last argument separates this from the time range overload: (1000, 20, UP) picks this one,
// while (1000, 2000, 20) picks the range, since an int doesn't convert to the enum. An int64_t
// count together with a direction is ambiguous and won't compile.
QXConversation::MessageList QXConversation::loadMoreMessages(int64_t timestamp, int count,
                                                             QXMessageSearchDirection direction) {
    return mPrivate->loadMoreMessages(timestamp, count, direction);
}

QXConversation::MessageList QXConversation::loadMoreMessages(int32_t bodyType, int64_t timestamp, int count,
                                                             const std::string& sender,
                                                             QXMessageSearchDirection direction) {
    return mPrivate->loadMoreMessages(bodyType, timestamp, count, sender, direction);
}

// Differs from the body type overload only in its first argument, a string instead of an integer.
QXConversation::MessageList QXConversation::loadMoreMessages(const std::string& keywords, int64_t timestamp,
                                                             int count, const std::string& sender,
                                                             QXMessageSearchDirection direction) {
    return mPrivate->loadMoreMessages(keywords, timestamp, count, sender, direction);
}

QXConversation::MessageList QXConversation::loadMoreMessages(int64_t startTime, int64_t endTime, int count) {
    return mPrivate->loadMoreMessages(startTime, endTime, count);
}

// Needs its own name because its parameter types are identical to those of the keyword search.
QXConversation::MessageList QXConversation::loadMoreCustomMessages(const std::string& customEvent, int64_t timestamp,
                                                                   int count, const std::string& sender,
                                                                   QXMessageSearchDirection direction) {
    return mPrivate->loadMoreCustomMessages(customEvent, timestamp, count, sender, direction);
}

// Returns a copy, so editing it changes nothing until it is passed to setExtField.
std::string QXConversation::extField() const { return mPrivate->extField(); }

bool QXConversation::setExtField(const std::string& ext) { return mPrivate->setExtField(ext); }

bool QXConversation::isThread() const { return mPrivate->isThread(); }

// The manager sets this before loading stored info, and later reads it to choose which map to
// erase from.
void QXConversation::setIsThread(bool thread) { mPrivate->setIsThread(thread); }

std::string QXConversation::lastSyncedMsgId() const { return ""; }

bool QXConversation::insertMessage(const MessagePtr& message) { return mPrivate->insertMessage(message); }

bool QXConversation::appendMessage(const MessagePtr& message) { return mPrivate->appendMessage(message); }

bool QXConversation::clearAllMessages() { return mPrivate->clearAllMessages(); }

}  // namespace quorvix
