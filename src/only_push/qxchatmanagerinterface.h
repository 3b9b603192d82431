/*
 * Declares the abstract message and conversation operations that QXChatManager implements, and the
 * page type that its paged queries return. Messages and conversations travel as shared pointers,
 * while listeners and the encrypt provider are passed as raw pointers, so their lifetime needs
 * care from the caller. Errors come back in two ways: through a QXError reference the caller
 * supplies, or as a returned shared QXError. A paged query returns its items together with a
 * cursor, which the caller can use to ask for the following page.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "src/message/qxmessagebody.h"
#include "src/qxbaseobject.h"
#include "src/qxconversation.h"
#include "src/qxerror.h"

namespace quorvix {

// These types appear below only behind pointers or as template arguments, so a declaration is
// enough here. QXConversation and QXMessageBody need their full headers because the signatures use
// types nested in them.
class QXMessage;
class QXGroupReadAck;
class QXChatManagerListener;
class QXEncryptProviderInterface;

// One page of a paged query: the items and the cursor of the next page.
template <typename T>
class QXCursorResultRaw : public QXBaseObject {
 public:
  // Both arguments are taken by value and moved into place, so a caller that passes temporaries or
  // std::move avoids copying the item vector.
  QXCursorResultRaw(std::vector<T> items, std::string cursor) : mItems(std::move(items)), mCursor(std::move(cursor)) {}
  ~QXCursorResultRaw() override = default;

  // The reference points into this object: keep the result's shared pointer while using it, or
  // copy the vector. There are no setters, so a page keeps the content it was built with.
  const std::vector<T>& items() const { return mItems; }
  const std::string& cursor() const { return mCursor; }

 private:
  std::vector<T> mItems;
  std::string mCursor;
};

using QXMessageCursorResult = QXCursorResultRaw<std::shared_ptr<QXMessage>>;
using QXGroupReadAckCursorResult = QXCursorResultRaw<std::shared_ptr<QXGroupReadAck>>;

// The chat client's message interface. This push build receives only; the sending
// and history operations answer with empty or successful results.
class QXChatManagerInterface {
 public:
  using MessagePtr = std::shared_ptr<QXMessage>;
  using MessageList = std::vector<MessagePtr>;
  using ConversationList = std::vector<std::shared_ptr<QXConversation>>;
  // (code, name, native name) of a translation language.
  using LanguageList = std::vector<std::tuple<std::string, std::string, std::string>>;

  // Being virtual, it lets an implementation be destroyed through a pointer to this interface.
  virtual ~QXChatManagerInterface() = default;

  virtual void sendMessage(const MessagePtr& message) = 0;
  virtual void sendReadAckForMessage(const MessagePtr& message) = 0;
  virtual void sendReadAckForGroupMessage(const MessagePtr& message, const std::string& content) = 0;
  virtual void sendReadAckForConversation(const std::string& conversationId, QXError& error) = 0;
  virtual void recallMessage(const MessagePtr& message, QXError& error) = 0;
  virtual void resendMessage(const MessagePtr& message) = 0;
  virtual void downloadMessageThumbnail(const MessagePtr& message) = 0;
  virtual void downloadMessageAttachments(const MessagePtr& message) = 0;
  // Paging works by handing the cursor() of one result back as the cursor argument of the next
  // call, with the other arguments unchanged.
  virtual std::shared_ptr<QXGroupReadAckCursorResult> fetchGroupReadAcks(const std::string& messageId,
                                                                         const std::string& groupId, QXError& error,
                                                                         int pageSize, int* totalCount,
                                                                         const std::string& cursor) = 0;
  virtual void removeConversation(const std::string& conversationId, bool removeMessages, bool isThread) = 0;
  virtual std::shared_ptr<QXError> deleteConversationFromServer(const std::string& conversationId,
                                                                QXConversation::QXConversationType type,
                                                                bool isDeleteMessages) = 0;
  virtual void removeConversations(const ConversationList& conversations, bool removeMessages) = 0;
  virtual std::shared_ptr<QXConversation> conversationWithType(const std::string& conversationId,
                                                               QXConversation::QXConversationType type,
                                                               bool createIfNotExist, bool isThread) = 0;
  virtual ConversationList getConversations() = 0;
  virtual ConversationList getConversationsFromServer(QXError& error) = 0;
  virtual ConversationList loadAllConversationsFromDB() = 0;
  // The listener is a raw pointer and has to outlive its registration. Remove it before freeing
  // it, and do so outside a callback, since QXChatManager's removal waits for running calls only
  // there.
  virtual void addListener(QXChatManagerListener* listener) = 0;
  virtual void removeListener(QXChatManagerListener* listener) = 0;
  virtual void clearListeners() = 0;
  // QXChatManager holds the provider in an atomic raw pointer, so the type itself does not keep
  // the provider alive.
  virtual void setEncryptProvider(QXEncryptProviderInterface* provider) = 0;
  virtual QXEncryptProviderInterface* getEncryptProvider(bool create) = 0;
  virtual bool insertMessages(const MessageList& messages) = 0;
  virtual std::shared_ptr<QXMessageCursorResult> fetchHistoryMessages(
      const std::string& conversationId, QXConversation::QXConversationType type, QXError& error,
      const std::string& startMessageId, int pageSize, QXConversation::QXMessageSearchDirection direction) = 0;
  virtual MessagePtr getMessage(const std::string& messageId) = 0;
  virtual bool updateParticipant(const std::string& from, const std::string& to) = 0;
  // In QXChatManager this returns only after the upload attempts have ended, and it gives the
  // caller no result.
  virtual void uploadLog() = 0;
  // The two overloads differ only in the second argument: a body type selects this one, and a
  // string, including a literal, selects the keyword search.
  virtual MessageList loadMoreMessages(int64_t timestamp, QXMessageBody::QXMessageBodyType bodyType, int count,
                                       const std::string& sender,
                                       QXConversation::QXMessageSearchDirection direction) = 0;
  virtual MessageList loadMoreMessages(int64_t timestamp, const std::string& keywords, int count,
                                       const std::string& sender,
                                       QXConversation::QXMessageSearchDirection direction) = 0;
  virtual bool removeMessagesBeforeTimestamp(int64_t timestamp) = 0;
  virtual void reportMessage(const std::string& messageId, const std::string& tag, const std::string& reason,
                             QXError& error) = 0;
  virtual std::shared_ptr<QXError> fetchSupportLanguages(LanguageList& languages) = 0;
  // This is translation between languages. QXChatManager has another overload of the same name
  // that takes a protocol::Message and turns an inbound message into a MessagePtr; the argument
  // types keep the two apart.
  virtual std::shared_ptr<QXError> translateMessage(const MessagePtr& message,
                                                    const std::vector<std::string>& languages) = 0;
};

}  // namespace quorvix
