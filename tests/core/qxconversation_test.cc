/*
 * Tests conversations and their manager against an in-memory store that logs its calls as text. A
 * call on a conversation changes the counters in memory at once, while writes such as inserts and
 * read marks reach the store later as posted tasks, so the tests use waitFor() before they look at
 * the store. When a posted write fails, the counters are reloaded through loadConversationInfo(),
 * which hands back whatever setInfo() planted. A recording listener notes the conversation list
 * each time the manager announces one. The last test swaps the fake for a real QXDatabase on which
 * the test makes no open call.
 */
#include "src/qxconversation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/only_push/qxdatabase.h"
#include "src/only_push/qxmessage.h"
#include "src/qxconfigmanager.h"
#include "src/qxconversation_manager.h"
#include "src/qxconversationprivate.h"
#include "src/utils/qxutils.h"
#include "tests/core/qxrest_test_support.h"
#include "testing/manual_clock.h"

namespace quorvix {
namespace {

using namespace std::chrono_literals;
using MessagePtr = std::shared_ptr<QXMessage>;

// An in-memory store: keeps messages, answers the conversation info it is given,
// records every call in order and fails the operations named in `failing`.
class MemoryStore : public QXConversationStore {
public:
    explicit MemoryStore(std::shared_ptr<QXConfigManager> config) : config_(std::move(config)) {}

    // What loadConversationInfo() reports. The zero defaults mean that a conversation made before
    // setInfo() starts with empty counters.
    struct Info {
        int32_t messages = 0;
        int32_t unread = 0;
        int32_t storedUnread = 0;
        MessagePtr latest;
    };

    // Takes the bare method name without arguments, because that is what the failure checks look
    // up. There is no way to undo it, so an operation keeps failing for the rest of the test.
    void fail(const std::string& op) {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_.insert(op);
    }
    void setInfo(const Info& info) {
        std::lock_guard<std::mutex> lock(mutex_);
        info_ = info;
    }
    // Plants a message without logging a call, so counts of insertMessage stay those of the code
    // under test.
    void put(const MessagePtr& m) {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_[m->msgId()] = m;
    }
    void setAll(ConversationList list) {
        std::lock_guard<std::mutex> lock(mutex_);
        all_ = std::move(list);
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Counts by prefix, so the caller picks how exact to be: "insertConversation" counts inserts
    // of all ids, "insertConversation carol" narrows it down. A prefix can also take in more than
    // meant: "removeMessage" alone would match "removeMessageAttachments l1" too.
    size_t count(const std::string& op) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& c : calls_) n += c.compare(0, op.size(), op) == 0 ? 1 : 0;
        return n;
    }
    // Waits (bounded) until the call has been made n times.
    bool waitFor(const std::string& op, size_t n = 1) {
        // The wait gives up the lock while it sleeps, which lets the posting thread record its
        // call. The predicate counts again on every wake-up, and a timeout after three seconds
        // gives false instead of hanging the test.
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, 3s, [&] {
            size_t k = 0;
            for (const auto& c : calls_) k += c.compare(0, op.size(), op) == 0 ? 1 : 0;
            return k >= n;
        });
    }

    std::shared_ptr<QXConfigManager> getConfigManager() override { return config_; }
    MessagePtr loadMessage(const std::string& id, bool t) override {
        // The lock returned by record() lives until the method returns, so the lookup below is
        // covered by it as well.
        auto lock = record("loadMessage " + id + " " + flag(t));
        auto it = messages_.find(id);
        return it == messages_.end() ? nullptr : it->second;
    }
    bool isMessageAlreadyExist(const std::string& id, bool t) override {
        auto lock = record("isMessageAlreadyExist " + id + " " + flag(t));
        return messages_.count(id) > 0;
    }
    bool insertMessage(const MessagePtr& m, bool f) override {
        auto lock = record("insertMessage " + m->msgId() + " " + flag(f));
        // The call is already logged here, so a test can wait for an insert that fails. The
        // message is not kept in that case.
        if (failing_.count("insertMessage")) return false;
        messages_[m->msgId()] = m;
        return true;
    }
    bool removeMessage(const std::string& id, bool t) override {
        auto lock = record("removeMessage " + id + " " + flag(t));
        if (failing_.count("removeMessage")) return false;
        // Erasing an unknown id also gives false, which is how a second removal of the same
        // message is seen to fail.
        return messages_.erase(id) > 0;
    }
    bool removeMessageAttachments(const MessagePtr& m) override {
        auto lock = record("removeMessageAttachments " + m->msgId());
        return true;
    }
    bool updateMessage(const MessagePtr& m) override { return simple("updateMessage " + m->msgId()); }
    bool markMessageAsRead(const std::string& id, bool read, bool t) override {
        return simple("markMessageAsRead " + id + " " + flag(read) + " " + flag(t));
    }
    bool loadConversationInfo(QXConversationPrivate* c, bool t) override {
        Info info;
        {
            auto lock = record("loadConversationInfo " + c->conversationId() + " " + flag(t));
            // The info is copied under the lock and handed to the conversation after the lock is
            // released. The mutex is not recursive, so a setter that came back to the store would
            // block if the lock were still held. The call is therefore logged shortly before the
            // counters change, and a test has to wait for both.
            info = info_;
        }
        c->setMessagesCount(info.messages);
        c->setUnreadMessagesCount(info.unread);
        c->setStoredUnreadCount(info.storedUnread);
        c->setLatestMessage(info.latest);
        return true;
    }
    bool updateConversationUnreadCount(const std::string& id, int count, bool t) override {
        return simple("updateConversationUnreadCount " + id + " " + std::to_string(count) + " " + flag(t));
    }
    bool markConversationAllMessagesAsRead(const std::string& id, bool read, bool t) override {
        return simple("markConversationAllMessagesAsRead " + id + " " + flag(read) + " " + flag(t));
    }
    bool markConversationAllSendMessagesAsReadAck(const std::string& id, bool a, bool b, bool t) override {
        return simple("markConversationAllSendMessagesAsReadAck " + id + " " + flag(a) + flag(b) + " " + flag(t));
    }
    bool clearAllConversationMessages(const std::string& id, bool t) override {
        return simple("clearAllConversationMessages " + id + " " + flag(t));
    }
    bool updateConversationExt(const std::string& id, const std::string& ext, bool t) override {
        return simple("updateConversationExt " + id + " " + ext + " " + flag(t));
    }
    MessagePtr conversationLatestMessage(const std::string& id, bool t) override {
        // Returns whatever the test placed in latestInStore_, not the newest of the stored
        // messages. A test that removes the latest message has to set that field first.
        auto lock = record("conversationLatestMessage " + id + " " + flag(t));
        return latestInStore_;
    }
    MessagePtr conversationLatestMessageFromOthers(const std::string& id, bool t) override {
        auto lock = record("conversationLatestMessageFromOthers " + id + " " + flag(t));
        return nullptr;
    }
    MessageList loadMoreConversationMessages(const std::string& id, const std::string& from, int count, int dir,
                                             bool t) override {
        auto lock = record("page " + id + " " + from + " " + std::to_string(count) + " " + std::to_string(dir) + " " +
                           flag(t));
        return {};
    }
    MessageList loadMoreConversationMessages(const std::string&, int64_t, int, int, bool) override { return {}; }
    MessageList loadMoreConversationMessages(const std::string& id, int64_t ts, int32_t type, int, const std::string&,
                                             int, bool) override {
        // The timestamp itself varies from run to run, so the log keeps just its sign: "now" for a
        // positive one and "given" otherwise.
        auto lock = record("pageType " + id + " " + std::to_string(type) + " " + (ts > 0 ? "now" : "given"));
        return {};
    }
    MessageList loadMoreConversationMessages(const std::string&, int64_t, const std::string&, int, const std::string&,
                                             int, bool) override {
        return {};
    }
    MessageList loadMoreConversationCustomMessages(const std::string&, int64_t, const std::string&, int,
                                                   const std::string&, int, bool) override {
        return {};
    }
    MessageList loadConversationMessagesBetween(const std::string&, int64_t, int64_t, int, bool) override { return {}; }
    ConversationList loadAllConversationsFromDB(const ConversationMap&) override {
        // Hands the planted list back untouched, null entries and order included, so that the
        // manager has to deal with both.
        auto lock = record("loadAllConversationsFromDB");
        return all_;
    }
    bool insertConversation(const ConversationPtr& c) override { return simple("insertConversation " + c->conversationId()); }
    bool removeConversation(const std::string& id, bool messages, bool t) override {
        return simple("removeConversation " + id + " " + flag(messages) + " " + flag(t));
    }

    MessagePtr latestInStore_;

private:
    static std::string flag(bool b) { return b ? "1" : "0"; }

    // Notes the call and keeps the lock for the caller's read of the store.
    std::unique_lock<std::mutex> record(const std::string& call) {
        // Waiters are notified while the lock is still held, and the lock then moves to the
        // caller. A thread in waitFor() can therefore go on only after the caller has finished:
        // once "insertMessage m1" is seen, m1 is in the map too.
        std::unique_lock<std::mutex> lock(mutex_);
        calls_.push_back(call);
        cv_.notify_all();
        return lock;
    }
    bool simple(const std::string& call) {
        auto lock = record(call);
        // The operation name is the text up to the first space, so "updateConversationExt bob e 0"
        // is looked up as "updateConversationExt". Failed calls are logged like the others.
        return failing_.count(call.substr(0, call.find(' '))) == 0;
    }

    std::shared_ptr<QXConfigManager> config_;
    // Guards the call log, the failing names, the messages, the info and the planted list, since
    // posted tasks reach the store from another thread.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    std::set<std::string> failing_;
    std::map<std::string, MessagePtr> messages_;
    Info info_;
    ConversationList all_;
};

// Keeps the ids from each notification as plain text, so later changes to the conversations do not
// alter what was recorded. Tests check both the number of notifications and the order of ids.
class RecordingListener : public QXConversationManagerListener {
public:
    void onUpdateConversationList(const std::vector<std::shared_ptr<QXConversation>>& list) override {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> ids;
        for (const auto& c : list) ids.push_back(c->conversationId());
        calls.push_back(ids);
    }
    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
};

// Server and local time are set apart so that a test can make them disagree and show which one
// decides the order.
MessagePtr message(const std::string& id, const std::string& conversation, bool received, bool read, int64_t server,
                   int64_t local) {
    auto m = std::make_shared<QXMessage>(id, QXMessage::SINGLE);
    m->setConversationId(conversation);
    m->setMsgDirection(received ? QXMessage::RECEIVE : QXMessage::SEND);
    m->setIsRead(read);
    m->setTimestamp(server);
    m->setLocalTime(local);
    return m;
}

class ConversationTest : public ::testing::Test {
protected:
    // The manager gets a bare pointer to the listener, which is declared ahead of it and so
    // outlives it. The store is shared, which lets a test plant data and read the call log while
    // the manager uses it.
    void SetUp() override {
        options = std::make_shared<QXChatConfigs>("", dir.path(), "org#app", 0);
        config = testsupport::makeConfigManager(dir.path(), options);
        store = std::make_shared<MemoryStore>(config);
        manager = std::make_unique<QXConversationManager>(&listener, store);
    }
    // Stored conversations hold the store; drop them to end the cycle.
    void TearDown() override {
        manager.reset();
        store->setAll({});
    }

    // The three flags, in order, allow creation, keep the result in the manager's cache, and
    // choose a thread conversation. The first call in a test creates and stores bob.
    std::shared_ptr<QXConversation> bob() { return manager->conversationWithType("bob", QXConversation::CHAT, true, true, false); }

    testsupport::TempDir dir;
    std::shared_ptr<QXChatConfigs> options;
    std::shared_ptr<QXConfigManager> config;
    std::shared_ptr<MemoryStore> store;
    RecordingListener listener;
    std::unique_ptr<QXConversationManager> manager;
};

TEST_F(ConversationTest, ConversationWithTypeCachesByLowerCasedId) {
    auto first = manager->conversationWithType("Bob", QXConversation::CHAT, true, true, false);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ("bob", first->conversationId());
    // The lookup goes by the lower-cased id alone: asking for another type still gives the
    // existing object. The exact call list after it shows that this second request did not touch
    // the store.
    EXPECT_EQ(first, manager->conversationWithType("BOB", QXConversation::GROUPCHAT, true, true, false));
    EXPECT_EQ((std::vector<std::string>{"loadConversationInfo bob 0", "insertConversation bob"}), store->calls());
    // Nothing loaded yet, so the listener hears nothing.
    EXPECT_TRUE(listener.calls.empty());

    auto loose = manager->conversationWithType("carol", QXConversation::CHAT, true, false, false);
    ASSERT_NE(nullptr, loose);
    // The carol made above was not kept, so with creation switched off there is nothing to find.
    EXPECT_EQ(nullptr, manager->conversationWithType("carol", QXConversation::CHAT, false, false, false));
    EXPECT_EQ(nullptr, manager->conversationWithType("", QXConversation::CHAT, true, true, false));
    EXPECT_EQ(nullptr, manager->conversationWithType("dave", QXConversation::CHAT, false, true, false));
    EXPECT_EQ(0u, store->count("insertConversation carol"));

    // A thread conversation lives in its own map and is never stored.
    auto thread = manager->conversationWithType("Bob", QXConversation::CHAT, true, true, true);
    ASSERT_NE(nullptr, thread);
    EXPECT_NE(first, thread);
    EXPECT_TRUE(thread->isThread());
    // The total is still the one insert made for bob, so the thread added none.
    EXPECT_EQ(1u, store->count("insertConversation"));
    EXPECT_EQ("", first->lastSyncedMsgId());
}

TEST_F(ConversationTest, InsertCountsUnreadReceivedAndKeepsTheLatest) {
    auto c = bob();
    auto m1 = message("m1", "bob", true, false, 100, 5);
    EXPECT_TRUE(c->insertMessage(m1));
    // The counters are checked before any wait, because they must be right as soon as
    // insertMessage() returns, whether or not the posted write has run.
    EXPECT_EQ(1, c->messagesCount());
    EXPECT_EQ(1, c->unreadMessagesCount());
    EXPECT_EQ(m1, c->latestMessage());
    ASSERT_TRUE(store->waitFor("insertMessage m1 1"));

    // Equal server time: the newer insert wins.
    auto m2 = message("m2", "bob", false, false, 100, 1);
    EXPECT_TRUE(c->insertMessage(m2));
    EXPECT_EQ(2, c->messagesCount());
    EXPECT_EQ(1, c->unreadMessagesCount());
    EXPECT_EQ(m2, c->latestMessage());
    // An earlier one is counted but is not the latest.
    auto m3 = message("m3", "bob", true, true, 99, 50);
    EXPECT_TRUE(c->insertMessage(m3));
    EXPECT_EQ(3, c->messagesCount());
    EXPECT_EQ(m2, c->latestMessage());
    ASSERT_TRUE(store->waitFor("insertMessage m3"));

    // Already stored: true, nothing counted, not stored again.
    EXPECT_TRUE(c->insertMessage(m1));
    EXPECT_EQ(3, c->messagesCount());
    EXPECT_EQ(1u, store->count("insertMessage m1"));
    EXPECT_FALSE(c->insertMessage(nullptr));

    // Another conversation's message is stored without touching the counts.
    EXPECT_TRUE(c->insertMessage(message("x1", "alice", true, false, 500, 500)));
    ASSERT_TRUE(store->waitFor("insertMessage x1"));
    EXPECT_EQ(3, c->messagesCount());
    EXPECT_EQ(m2, c->latestMessage());
}

TEST_F(ConversationTest, AppendMovesAnEarlierMessageBehindTheLatest) {
    options->sortMessageByServerTime = false;
    auto c = bob();
    auto m1 = message("m1", "bob", false, true, 10, 1000);
    EXPECT_TRUE(c->appendMessage(m1));
    // With sorting by local time, 400 lies before the latest message's 1000, so the message is
    // moved to 1000 + 1 = 1001. The server time of 5 is left alone.
    auto m2 = message("m2", "bob", false, true, 5, 400);
    EXPECT_TRUE(c->appendMessage(m2));
    EXPECT_EQ(1001, m2->localTime());
    EXPECT_EQ(5, m2->timestamp());
    EXPECT_EQ(m2, c->latestMessage());

    options->sortMessageByServerTime = true;
    // Now server time is the sort key: 3 lies before m2's 5 and becomes 5 + 1 = 6, while the local
    // time stays 0.
    auto m3 = message("m3", "bob", false, true, 3, 0);
    EXPECT_TRUE(c->appendMessage(m3));
    EXPECT_EQ(6, m3->timestamp());
    EXPECT_EQ(0, m3->localTime());
    EXPECT_EQ(m3, c->latestMessage());
    ASSERT_TRUE(store->waitFor("insertMessage m3"));
    // Posted tasks run in order, so the wait for m3 means that m1 was written before it. Appending
    // m1 again succeeds without raising the count of 3.
    EXPECT_TRUE(c->appendMessage(m1));
    EXPECT_EQ(3, c->messagesCount());
}

TEST_F(ConversationTest, MarkAllAsReadPostsNothingWhenNothingIsUnread) {
    auto c = bob();
    // True here means that the state is as asked for, not that something was written.
    EXPECT_TRUE(c->markAllMessagesAsRead(true));
    // Tasks run in order, so the ext write shows that nothing was posted before it.
    EXPECT_TRUE(c->setExtField("e"));
    EXPECT_EQ("e", c->extField());
    ASSERT_TRUE(store->waitFor("updateConversationExt bob e 0"));
    EXPECT_EQ(0u, store->count("markConversationAllMessagesAsRead"));
    EXPECT_EQ(0u, store->count("updateConversationUnreadCount"));

    // Unread counts on both sides: both store calls, in order.
    c->privatePart()->setMessagesCount(4);
    c->privatePart()->setUnreadMessagesCount(2);
    c->privatePart()->setStoredUnreadCount(1);
    EXPECT_TRUE(c->markAllMessagesAsRead(true));
    EXPECT_EQ(0, c->unreadMessagesCount());
    ASSERT_TRUE(store->waitFor("markConversationAllMessagesAsRead bob 1 0"));
    auto calls = store->calls();
    // Guards the index below, since size() is unsigned and taking 2 from a smaller size would wrap
    // around. The wait was for the later of the two calls, so the one just before it must be the
    // count update.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ("updateConversationUnreadCount bob 0 0", calls[calls.size() - 2]);

    // Unread: the count becomes the messages count.
    EXPECT_TRUE(c->markAllMessagesAsRead(false));
    EXPECT_EQ(4, c->unreadMessagesCount());
}

TEST_F(ConversationTest, FailedStoreWritesReloadTheCounters) {
    auto c = bob();
    MemoryStore::Info info;
    // Planted after bob() has loaded zeros, so a 7 or a 3 can come only from a reload.
    info.messages = 7;
    info.unread = 3;
    store->setInfo(info);
    store->fail("insertMessage");
    // Still true, because the failure happens later, in the posted write. The optimistic count is
    // then replaced by the store's numbers.
    EXPECT_TRUE(c->insertMessage(message("m1", "bob", true, false, 1, 1)));
    // The first load took place when bob was created, so the reload is the second.
    ASSERT_TRUE(store->waitFor("loadConversationInfo bob", 2));
    // The store logs the load before it sets the counters, so seeing the call is not enough and
    // the value has to be polled.
    quorvix::test::eventually([&] { return c->messagesCount() == 7; });
    EXPECT_EQ(7, c->messagesCount());
    EXPECT_EQ(3, c->unreadMessagesCount());

    // Each kind of posted write reloads on failure.
    struct Case {
        std::string op;
        std::function<void()> call;
    } cases[] = {
        {"markConversationAllMessagesAsRead", [&] { c->markAllMessagesAsRead(true); }},
        {"updateConversationExt", [&] { c->setExtField("x"); }},
        {"clearAllConversationMessages", [&] { c->clearAllMessages(); }},
        {"markConversationAllSendMessagesAsReadAck", [&] { c->markAllSendMessagesAsReadAck(true, false); }},
    };
    for (const Case& k : cases) {
        store->fail(k.op);
        // Taken before the call, so each case must add a reload of its own. Operations failed by
        // earlier cases stay failed, which does not matter because each case makes one kind of
        // write.
        size_t before = store->count("loadConversationInfo");
        k.call();
        EXPECT_TRUE(store->waitFor("loadConversationInfo", before + 1)) << k.op;
        quorvix::test::eventually([&] { return c->messagesCount() == 7; });
        EXPECT_EQ(7, c->messagesCount()) << k.op;
        EXPECT_EQ(3, c->unreadMessagesCount()) << k.op;
    }
}

TEST_F(ConversationTest, MarkOneMessageAndRemoveMessages) {
    auto c = bob();
    auto unread = message("u1", "bob", true, false, 1, 1);
    store->put(unread);
    c->privatePart()->setMessagesCount(2);
    c->privatePart()->setUnreadMessagesCount(1);
    // The message is already unread, so nothing changes and the answer is false, as it is for an
    // unknown id.
    EXPECT_FALSE(c->markMessageAsRead("u1", false));
    EXPECT_EQ(1, c->unreadMessagesCount());
    EXPECT_FALSE(c->markMessageAsRead("missing", true));
    EXPECT_TRUE(c->markMessageAsRead("u1", true));
    EXPECT_EQ(0, c->unreadMessagesCount());
    ASSERT_TRUE(store->waitFor("markMessageAsRead u1 1 0"));
    // The message's own flag may change after the store call has been logged, so it is polled as
    // well.
    quorvix::test::eventually([&] { return unread->isRead(); });
    EXPECT_TRUE(unread->isRead());

    // Already read: only the stored unread count can go down.
    EXPECT_FALSE(c->markMessageAsRead("u1", true));
    // With a stored count of 0 the call above had nothing to lower. Now the stored count goes from
    // 2 to 1 and the unread count from 1 to 0, and the new stored count is written as "bob 1".
    c->privatePart()->setStoredUnreadCount(2);
    c->privatePart()->setUnreadMessagesCount(1);
    EXPECT_TRUE(c->markMessageAsRead("u1", true));
    EXPECT_EQ(1, c->privatePart()->storedUnreadCount());
    EXPECT_EQ(0, c->unreadMessagesCount());
    EXPECT_EQ(1u, store->count("updateConversationUnreadCount bob 1 0"));

    // Another conversation's message: removed from the store, counts kept.
    store->put(message("a1", "alice", true, false, 1, 1));
    EXPECT_TRUE(c->removeMessage("a1"));
    EXPECT_EQ(1u, store->count("removeMessage a1"));
    EXPECT_EQ(2, c->messagesCount());
    // The first removal erased the message, so the store answers false this time.
    EXPECT_FALSE(c->removeMessage("a1"));

    // Removing the latest takes the store's latest as the new one.
    auto latest = message("l1", "bob", true, false, 9, 9);
    auto older = message("o1", "bob", true, true, 8, 8);
    store->put(latest);
    // The starting point is two messages, one unread, with l1 as the latest. Removing l1 leaves
    // one message and none unread, and o1, planted as the store's answer, becomes the latest.
    c->privatePart()->setLatestMessage(latest);
    c->privatePart()->setUnreadMessagesCount(1);
    store->latestInStore_ = older;
    EXPECT_TRUE(c->removeMessage(latest));
    EXPECT_EQ(older, c->latestMessage());
    EXPECT_EQ(1, c->messagesCount());
    EXPECT_EQ(0, c->unreadMessagesCount());
    EXPECT_EQ(1u, store->count("removeMessageAttachments l1"));
    store->fail("removeMessage");
    EXPECT_FALSE(c->removeMessage(older));
    // A removal that the store refuses must leave the count as it was.
    EXPECT_EQ(1, c->messagesCount());

    // A negative timestamp asks the store for "now".
    c->loadMoreMessages(1, -1, 10, "", QXConversation::UP);
    EXPECT_EQ(1u, store->count("pageType bob 1 now"));
}

TEST_F(ConversationTest, BulkUpdateStopsCountingAtTheKnownLatest) {
    auto c = bob();
    auto known = message("k", "bob", true, false, 5, 5);
    c->privatePart()->setLatestMessage(known);
    // The first entry is a separate object with the id of the known latest, so the match cannot
    // rest on the pointer. Counting all gives three messages and two unread; taking off k, which
    // was known already, gives two and one.
    std::vector<MessagePtr> batch = {message("k", "bob", true, false, 5, 5), message("n1", "bob", true, false, 6, 6),
                                     message("s1", "bob", false, true, 7, 7)};
    EXPECT_TRUE(c->privatePart()->updateConversation(batch, true));
    // Three counted, the one up to the known latest taken off again.
    EXPECT_EQ(2, c->messagesCount());
    EXPECT_EQ(1, c->unreadMessagesCount());
    EXPECT_EQ(batch[2], c->latestMessage());
    // An empty batch has no message to become the latest and is reported as not updated.
    EXPECT_FALSE(c->privatePart()->updateConversation({}, true));
}

TEST_F(ConversationTest, LoadingListingAndRemovingConversations) {
    auto stored = std::make_shared<QXConversation>("Zed", QXConversation::CHAT, "ext");
    stored->privatePart()->setMessagesCount(4);
    // The order is deliberate: zed ahead of amy shows that the first listing follows the store,
    // while the second comes from the cache, sorted by id.
    store->setAll({nullptr, stored, std::make_shared<QXConversation>("amy", QXConversation::GROUPCHAT, "")});

    // Before any load, listing loads from the store (null entries skipped).
    auto list = manager->getConversations();
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("zed", list[0]->conversationId());
    EXPECT_EQ(1u, store->count("loadAllConversationsFromDB"));
    list = manager->getConversations();
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("amy", list[0]->conversationId());
    EXPECT_EQ(1u, store->count("loadAllConversationsFromDB"));

    // Loaded: a kept conversation tells the listener.
    bob();
    ASSERT_EQ(1u, listener.calls.size());
    EXPECT_EQ((std::vector<std::string>{"amy", "bob", "zed"}), listener.calls[0]);

    testsupport::LogCapture log;
    // An empty list must not notify the listener.
    manager->removeConversations({}, true);
    EXPECT_EQ(1u, listener.calls.size());
    manager->removeConversations({stored}, true);
    ASSERT_EQ(2u, listener.calls.size());
    EXPECT_EQ((std::vector<std::string>{"amy", "bob"}), listener.calls[1]);
    EXPECT_EQ(1u, store->count("removeConversation zed 1 0"));
    ASSERT_TRUE(log.waitForText("QXConversationManager::removeConversation: zed isRemoveMessages: 1 isThread: 0"));
    size_t lines = 0;
    // The total must be 1, so a removal passed down through several methods is still logged just
    // once.
    for (const auto& l : log.lines()) lines += l.find("QXConversationManager::removeConversation") != std::string::npos;
    EXPECT_EQ(1u, lines);

    // The upper-case id finds bob and causes a notification. The unknown id below changes nothing,
    // so the count stays at 3.
    manager->removeConversation("BOB", false, false);
    ASSERT_EQ(3u, listener.calls.size());
    manager->removeConversation("nobody", false, false);
    EXPECT_EQ(3u, listener.calls.size());

    // Dropping the cache also forgets that a load was done, so the next listing goes back to the
    // store.
    manager->clearCachedConversations();
    manager->getConversations();
    EXPECT_EQ(2u, store->count("loadAllConversationsFromDB"));
}

TEST(ConversationNullStoreTest, EveryMessageCountsAsStored) {
    testsupport::TempDir dir;
    auto paths = std::make_shared<QXPathUtil>(dir.path(), "", "");
    auto database = std::make_shared<QXDatabase>(paths);
    QXConversationManager manager(nullptr, database);
    auto c = manager.conversationWithType("Bob", QXConversation::CHAT, true, true, false);
    ASSERT_NE(nullptr, c);
    // Insertion reports success because the message is taken as already stored, and that path
    // counts nothing. This is why the count is 0 and there is no latest message.
    EXPECT_TRUE(c->insertMessage(message("m1", "bob", true, false, 1, 1)));
    EXPECT_EQ(0, c->messagesCount());
    EXPECT_EQ(nullptr, c->latestMessage());
    EXPECT_FALSE(c->removeMessage("m1"));
    EXPECT_TRUE(manager.getConversations().empty());
}

}  // namespace
}  // namespace quorvix
