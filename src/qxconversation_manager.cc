/*
 * Keeps shared conversation objects in two maps, one for ordinary conversations and one for
 * threads, in front of an optional store. A lookup tries memory first; on a miss it can build an
 * object, attach the store and task queue, fill it from the store and keep it. mAllLoaded records
 * whether the ordinary map has been filled in bulk, which decides where the list comes from and
 * whether new entries are announced. Each map has its own mutex, released before the listener is
 * called.
 */
#include "src/qxconversation_manager.h"

#include <time.h>

#include <mutex>

#include "src/qxcollector.h"
#include "src/qxconversationprivate.h"
#include "src/qxtaskqueue.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

namespace {

// A null database becomes a null store rather than a wrapper around nothing, so the mStore checks
// below are enough to run in memory only.
std::shared_ptr<QXConversationStore> wrap(std::shared_ptr<QXDatabase> database) {
    if (!database) return nullptr;
    return std::make_shared<QXDatabaseConversationStore>(std::move(database));
}

}  // namespace

QXConversationManager::QXConversationManager(QXConversationManagerListener* listener,
                                             std::shared_ptr<QXDatabase> database)
    : QXConversationManager(listener, wrap(std::move(database))) {}

// The queue is released through QXTaskQueue::destroy instead of a plain delete.
QXConversationManager::QXConversationManager(QXConversationManagerListener* listener,
                                             std::shared_ptr<QXConversationStore> store)
    : mListener(listener),
      mStore(std::move(store)),
      mTaskQueue(new QXTaskQueue(1, "ConversationTaskQueue"), &QXTaskQueue::destroy) {}

QXConversationManager::~QXConversationManager() = default;

// Runs before a conversation is filled or counted, so its private part already has the store and
// queue by then.
void QXConversationManager::attach(const ConversationPtr& conversation) {
    conversation->privatePart()->setDatabase(mStore);
    conversation->privatePart()->setTaskQueue(mTaskQueue);
}

// Ids match without regard to case: "Alice" and "ALICE" both look up "alice". A cached object is
// returned as it is, whatever type or keep say.
QXConversationManager::ConversationPtr QXConversationManager::conversationWithType(
    const std::string& conversationId, QXConversation::QXConversationType type, bool createIfNotExist, bool keep,
    bool isThread) {
    QXMap<std::string, ConversationPtr>& map = isThread ? mThreadConversations : mConversations;
    const std::string key = QXStringUtil::lowercaseString(conversationId);
    {
        std::lock_guard<std::recursive_mutex> lock(map.mutex());
        auto it = map.find(key);
        if (it != map.end()) return it->second;
    }
    if (!createIfNotExist || conversationId.empty()) return nullptr;

    auto conversation = std::make_shared<QXConversation>(conversationId, type, "");
    attach(conversation);
    conversation->setIsThread(isThread);
    if (mStore) mStore->loadConversationInfo(conversation->privatePart().get(), isThread);

    // Threads are kept regardless of keep, and are neither written with insertConversation nor
    // announced to the listener.
    if (isThread) {
        std::lock_guard<std::recursive_mutex> lock(map.mutex());
        // A conversation made meanwhile by another caller wins.
        return map.insert({key, conversation}).first->second;
    }
    // Without keep the caller gets a working object that no map holds, so the next call for the
    // same id builds another.
    if (!keep) return conversation;
    if (mStore) mStore->insertConversation(conversation);
    ConversationPtr kept;
    {
        std::lock_guard<std::recursive_mutex> lock(map.mutex());
        // insert leaves an existing entry alone, so callers racing on one key all receive the
        // first object stored.
        kept = map.insert({key, conversation}).first->second;
    }
    // Before the bulk load the map may hold only a few entries, and the listener would be sent a
    // partial list.
    if (mAllLoaded.load() == 1) callbackUpdateConversationList();
    return kept;
}

QXConversationManager::ConversationList QXConversationManager::getConversations() {
    if (mAllLoaded.load() != 1) return loadAllConversationsFromDB();
    ConversationList list;
    std::lock_guard<std::recursive_mutex> lock(mConversations.mutex());
    for (const auto& entry : mConversations) list.push_back(entry.second);
    return list;
}

// Replaces the ordinary map with what the store returns and marks it loaded, even when the result
// is empty or there is no store.
QXConversationManager::ConversationList QXConversationManager::loadAllConversationsFromDB() {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    ConversationList loaded;
    if (mStore) loaded = mStore->loadAllConversationsFromDB(mConversations);
    // Built aside so that attaching and counting messages happen without holding the map's mutex.
    QXMap<std::string, ConversationPtr> fresh;
    long messages = 0;
    ConversationList result;
    for (const ConversationPtr& conversation : loaded) {
        if (!conversation) continue;
        attach(conversation);
        // If an id comes twice, the later object stays in the map, while the returned list has
        // both.
        fresh.insert_or_assign(conversation->conversationId(), conversation);
        messages += conversation->messagesCount();
        result.push_back(conversation);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mConversations.mutex());
        mConversations.clear();
        for (const auto& entry : fresh) mConversations.insert(entry);
    }
    mAllLoaded.store(1);
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    QXCollector::collectLoadingAllConversations(static_cast<long>(fresh.size()), messages, start, end);
    return result;
}

// The store is updated first, even for a conversation not in memory. The listener hears only when
// an ordinary entry was really erased.
void QXConversationManager::removeConversation(const std::string& conversationId, bool removeMessages,
                                               bool isThread) {
    QXLog::getInstance(0).getLogStream() << "QXConversationManager::removeConversation: " << conversationId
                                         << " isRemoveMessages: " << (removeMessages ? 1 : 0)
                                         << " isThread: " << (isThread ? 1 : 0);
    if (mStore) mStore->removeConversation(conversationId, removeMessages, isThread);
    QXMap<std::string, ConversationPtr>& map = isThread ? mThreadConversations : mConversations;
    size_t erased = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(map.mutex());
        erased = map.erase(QXStringUtil::lowercaseString(conversationId));
    }
    if (!isThread && erased > 0) callbackUpdateConversationList();
}

void QXConversationManager::removeConversations(const ConversationList& conversations, bool removeMessages) {
    if (conversations.empty()) return;
    for (const ConversationPtr& conversation : conversations) {
        if (!conversation) continue;
        // The reference stays valid after the erase below because the caller's list still owns the
        // conversation.
        const std::string& id = conversation->conversationId();
        bool thread = conversation->isThread();
        QXLog::getInstance(0).getLogStream() << "QXConversationManager::removeConversation: " << id
                                             << " isRemoveMessages: " << (removeMessages ? 1 : 0)
                                             << " isThread: " << (thread ? 1 : 0);
        if (mStore) mStore->removeConversation(id, removeMessages, thread);
        QXMap<std::string, ConversationPtr>& map = thread ? mThreadConversations : mConversations;
        std::lock_guard<std::recursive_mutex> lock(map.mutex());
        map.erase(id);
    }
    // One call covers the whole batch, after the last lock is released, and it comes even if only
    // threads were removed.
    callbackUpdateConversationList();
}

// Drops queued tasks and both maps but leaves the store alone. Resetting the flag makes the next
// getConversations read from the store again.
void QXConversationManager::clearCachedConversations() {
    mTaskQueue->clearTask();
    {
        std::lock_guard<std::recursive_mutex> lock(mConversations.mutex());
        mConversations.clear();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mThreadConversations.mutex());
        mThreadConversations.clear();
    }
    mAllLoaded.store(0);
}

void QXConversationManager::callbackUpdateConversationList() {
    if (mListener == nullptr) return;
    // The list is copied under the lock and delivered after it, so a slow listener doesn't block
    // other threads using the map. Threads are not included.
    ConversationList list;
    {
        std::lock_guard<std::recursive_mutex> lock(mConversations.mutex());
        for (const auto& entry : mConversations) list.push_back(entry.second);
    }
    mListener->onUpdateConversationList(list);
}

}  // namespace quorvix
