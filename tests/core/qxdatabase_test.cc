/*
 * Exercises a message store whose answers are fixed: opening and writing report success, lookups
 * come back empty, and tokens alone survive a call, kept in the key store. The fixture points the
 * process-wide key store at a fresh temporary directory before it builds the database. It puts the
 * former directory back afterwards, so a token saved by one test is not seen by the next.
 */
#include "src/only_push/qxdatabase.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "src/utils/qxkeystore.h"
#include "src/utils/qxutils.h"

namespace quorvix {
namespace {

class QXDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/qxdatabase_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previousKeyDir_ = QXFileKeyStore::directory();
    QXFileKeyStore::setDirectory(dir_ + "/keys");
    db_ = std::make_unique<QXDatabase>(std::make_shared<QXPathUtil>(dir_, "", ""));
  }
  void TearDown() override {
    db_.reset();
    QXFileKeyStore::setDirectory(previousKeyDir_);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string dir_;
  std::string previousKeyDir_;
  std::unique_ptr<QXDatabase> db_;
};

TEST_F(QXDatabaseTest, StoreAlwaysOpensAndPassesItsCheck) {
  EXPECT_TRUE(db_->open("alice", "uuid-1", false));
  EXPECT_TRUE(db_->checkTestTable());
  db_->close();
  EXPECT_TRUE(db_->checkTestTable());
  EXPECT_FALSE(QXPathUtil::isFileExist(dir_ + "/quorvixDB"));  // nothing is written
}

TEST_F(QXDatabaseTest, FixedAnswers) {
  // The same id is reported as existing and yet loads as null below, so a true answer here does
  // not promise a loadable message.
  EXPECT_TRUE(db_->isMessageAlreadyExist("m1", false));
  EXPECT_TRUE(db_->isMessageAlreadyExist("m1", true));
  EXPECT_EQ(db_->loadMessage("m1", false), nullptr);
  EXPECT_EQ(db_->loadMessage("m1", true), nullptr);
  EXPECT_TRUE(db_->insertMessages({}, true));
  EXPECT_TRUE(db_->updateParticipant("a", "b"));
  EXPECT_TRUE(db_->removeMessagesBeforeTimestamp(123, false));
  EXPECT_EQ(db_->rowIdFromMsgId("m1"), -1);
  EXPECT_EQ(db_->conversationMessagesCount("c"), 0);
  EXPECT_EQ(db_->getDBVersion(), 0);
  EXPECT_EQ(db_->conversationLatestMessage("c"), nullptr);
  EXPECT_TRUE(db_->loadMoreConversationMessages("", 5, int32_t{1}, 400, "bob", 0, false).empty());
  EXPECT_TRUE(db_->loadMoreConversationMessages("", 5, std::string("kw"), 20, "", 1, false).empty());
  EXPECT_TRUE(db_->loadAllConversationsFromDB(QXDatabase::ConversationMap()).empty());
  EXPECT_EQ(db_->getRosterVersion(), "");
  EXPECT_EQ(db_->cachedMessageWithID("m1"), nullptr);

  // Both arguments are filled beforehand, which shows that a true result leaves them untouched.
  std::string key = "kept";
  int type = 7;
  EXPECT_TRUE(db_->getEncryptionInfo(key, type));
  EXPECT_EQ(key, "kept");
  EXPECT_EQ(type, 7);

  QXDatabase::GroupReadAckList acks(3);
  EXPECT_EQ(db_->loadGroupAckInfo(acks).size(), 3u);
  db_->clearMessageCache();
}

TEST_F(QXDatabaseTest, TokensGoThroughThePlatformStore) {
  std::string token = "stale";
  long long time = 99;
  // A failed lookup empties the token, so the caller cannot go on with the stale one.
  EXPECT_FALSE(db_->getToken("alice", token, time));
  EXPECT_EQ(token, "");

  EXPECT_TRUE(db_->saveToken("alice", "tok-123", 1700000000000LL));
  EXPECT_TRUE(db_->getToken("alice", token, time));
  EXPECT_EQ(token, "tok-123");
  EXPECT_EQ(time, 1700000000000LL);
  // One token per application: the user is not part of the key.
  EXPECT_TRUE(db_->getToken("bob", token, time));
  EXPECT_EQ(token, "tok-123");
}

TEST_F(QXDatabaseTest, ConfigManagerPointerIsHeldAndCleared) {
  EXPECT_EQ(db_->getConfigManager(), nullptr);
  // The store never touches the manager, so any owner can stand in for it.
  auto owner = std::make_shared<int>(1);
  // The aliasing constructor shares the int's reference count, which makes the copies countable:
  // owner, manager and the store's own copy give 3.
  std::shared_ptr<QXConfigManager> manager(owner, reinterpret_cast<QXConfigManager*>(owner.get()));
  db_->setConfigManager(manager);
  EXPECT_EQ(db_->getConfigManager(), manager);
  EXPECT_EQ(owner.use_count(), 3);
  db_->setConfigManager(nullptr);
  EXPECT_EQ(db_->getConfigManager(), nullptr);
  manager.reset();
  EXPECT_EQ(owner.use_count(), 1);
}

}  // namespace
}  // namespace quorvix
