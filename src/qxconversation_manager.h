#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "src/qxconversation.h"
#include "src/utils/qxstl.h"

namespace quorvix {

class QXConversationStore;
class QXDatabase;
class QXTaskQueue;

// Told when the cached conversation list changes.
class QXConversationManagerListener {
public:
    virtual ~QXConversationManagerListener() = default;
    virtual void onUpdateConversationList(const std::vector<std::shared_ptr<QXConversation>>& conversations) = 0;
};

// The in-memory cache of the user's conversations over the store.
class QXConversationManager {
public:
    using ConversationPtr = std::shared_ptr<QXConversation>;
    using ConversationList = std::vector<ConversationPtr>;

    // The listener is not owned and may be null.
    QXConversationManager(QXConversationManagerListener* listener, std::shared_ptr<QXDatabase> database);
    QXConversationManager(QXConversationManagerListener* listener, std::shared_ptr<QXConversationStore> store);
    virtual ~QXConversationManager();
    QXConversationManager(const QXConversationManager&) = delete;
    QXConversationManager& operator=(const QXConversationManager&) = delete;

    ConversationPtr conversationWithType(const std::string& conversationId, QXConversation::QXConversationType type,
                                         bool createIfNotExist, bool keep, bool isThread);
    ConversationList getConversations();
    ConversationList loadAllConversationsFromDB();
    void removeConversation(const std::string& conversationId, bool removeMessages, bool isThread);
    void removeConversations(const ConversationList& conversations, bool removeMessages);
    void clearCachedConversations();
    void callbackUpdateConversationList();

private:
    void attach(const ConversationPtr& conversation);

    QXConversationManagerListener* mListener;
    QXMap<std::string, ConversationPtr> mConversations;
    QXMap<std::string, ConversationPtr> mThreadConversations;
    std::shared_ptr<QXConversationStore> mStore;
    std::shared_ptr<QXTaskQueue> mTaskQueue;
    std::atomic<int32_t> mAllLoaded{0};
};

}  // namespace quorvix
