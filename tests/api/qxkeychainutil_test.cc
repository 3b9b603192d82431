/*
 * Checks the keychain dictionary and the file store beneath it against real files in a temporary
 * directory. Writes go through the keychain object, which keeps its entries together in one sealed
 * item file, and the tests then read them back through the same object, look at the bytes and
 * modes on disk, or call the store directly for its status codes. The store's directory, host key
 * and write counter are static state shared by the process, so the fixture points the directory at
 * its own folder before each test and puts the old one back afterwards.
 */
#include "src/utils/qxkeychainutil.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include <fstream>
#include <thread>
#include <vector>

#include "src/utils/qxencryptutils.h"
#include "src/utils/qxkeystore.h"
#include "tests/api/qxapi_test_support.h"

namespace quorvix {
namespace {

using Status = plat::SecureItemStore::Status;

class KeyChainTest : public ::testing::Test {
protected:
    void SetUp() override { QXFileKeyStore::setDirectory(keys()); }
    // Runs before the fixture's members are destroyed, so the shared store stops pointing at this
    // test's folder while that folder's object still exists.
    void TearDown() override { QXFileKeyStore::setDirectory(previous); }
    std::string keys() const { return dir.path() + "/keys"; }
    // The one item file of the keychain dictionary.
    std::string itemFile() const {
        std::string found;
        // The deleter closes the directory on either return. A directory that cannot be opened,
        // such as one no write has created yet, gives an empty name instead of a failure.
        std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(keys().c_str()), closedir);
        if (!d) return "";
        while (dirent* e = readdir(d.get())) {
            std::string n = e->d_name;
            // The size check keeps the subtraction from wrapping and asks for at least one
            // character before the suffix: "a.item" is compared from position 1, while a bare
            // ".item" is passed over.
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".item") == 0) found = keys() + "/" + n;
        }
        return found;
    }

    // Read while the fixture is being constructed, before SetUp changes the directory, so it holds
    // the value to restore.
    std::string previous = QXFileKeyStore::directory();
    testsupport::TempDir dir;
    QXKeyChainUtil keyChain{QXFileKeyStore::shared()};
};

TEST_F(KeyChainTest, WritesAddThenUpdateAndNoneRemoves) {
    EXPECT_TRUE(keyChain.resultOfSecQuery().empty());
    EXPECT_TRUE(keyChain.setObject(std::string("alice"), "qxUsername"));
    EXPECT_TRUE(keyChain.setObject(std::string("pw"), "qxPassword"));
    EXPECT_EQ("alice", keyChain.objectForKey("qxUsername").value_or("?"));
    EXPECT_EQ("pw", keyChain.objectForKey("qxPassword").value_or("?"));
    EXPECT_EQ((QXKeyChainUtil::Dictionary{{"qxPassword", "pw"}, {"qxUsername", "alice"}}), keyChain.resultOfSecQuery());

    // Setting no value counts as a successful removal, which leaves qxUsername as the one entry
    // that the final count expects.
    EXPECT_TRUE(keyChain.setObject(std::nullopt, "qxPassword"));
    EXPECT_FALSE(keyChain.objectForKey("qxPassword"));
    EXPECT_FALSE(keyChain.objectForKey("missing"));
    // An empty key is ignored by every operation.
    EXPECT_FALSE(keyChain.setObject(std::string("x"), ""));
    EXPECT_FALSE(keyChain.objectForKey(""));
    EXPECT_FALSE(keyChain.removeObjectForKey(""));
    EXPECT_EQ(1u, keyChain.resultOfSecQuery().size());
}

TEST_F(KeyChainTest, AWriteAfterTheLastRemovalIsStored) {
    ASSERT_TRUE(keyChain.setObject(std::string("u"), "qxUuid"));
    ASSERT_TRUE(keyChain.removeObjectForKey("qxUuid"));
    EXPECT_TRUE(keyChain.resultOfSecQuery().empty());
    EXPECT_TRUE(keyChain.setObject(std::string("v"), "qxUuid"));
    EXPECT_EQ("v", keyChain.objectForKey("qxUuid").value_or("?"));
}

TEST_F(KeyChainTest, ADamagedItemReadsEmptyAndIsReplacedByTheNextWrite) {
    testsupport::LogCapture log;
    ASSERT_TRUE(keyChain.setObject(std::string("secret-value"), "qxToken"));
    // The path is found once and used in both rounds, which relies on a rewritten item keeping its
    // file name.
    const std::string file = itemFile();
    ASSERT_FALSE(file.empty());
    std::string bytes = testsupport::readFile(file);
    // Two kinds of damage, both made from the original bytes: the last 3 bytes cut off, then the
    // byte at index 20 replaced with the length unchanged.
    for (const std::string& damaged : {bytes.substr(0, bytes.size() - 3), bytes.substr(0, 20) + "X" + bytes.substr(21)}) {
        testsupport::writeFile(file, damaged);
        EXPECT_TRUE(keyChain.resultOfSecQuery().empty());
        EXPECT_FALSE(testsupport::settledLines(log, "Unarchive of failed").empty());
        EXPECT_TRUE(keyChain.setObject(std::string("fresh"), "qxToken"));
        EXPECT_EQ("fresh", keyChain.objectForKey("qxToken").value_or("?"));
    }
}

TEST_F(KeyChainTest, ConcurrentWritersLoseNothing) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([this, t] {
            // The 40 keys, k0_0 to k7_4, are distinct but share one dictionary. If two writers
            // read the same old dictionary and each wrote it back, one entry would vanish and the
            // count would fall below 40.
            for (int i = 0; i < 5; ++i) keyChain.setObject(std::to_string(i), "k" + std::to_string(t) + "_" + std::to_string(i));
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(40u, keyChain.resultOfSecQuery().size());
}

TEST_F(KeyChainTest, FilesArePrivateAndHoldNeitherKeysNorValues) {
    ASSERT_TRUE(keyChain.setObject(std::string("plainly-visible-value"), "qxDeviceToken"));
    struct stat st{};
    ASSERT_EQ(0, stat(itemFile().c_str(), &st));
    // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(keys().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // The key file lies beside the item directory, not inside it: the directory is keys and the
    // file is keys.key.
    ASSERT_EQ(0, stat((keys() + ".key").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(32, st.st_size);
    const std::string bytes = testsupport::readFile(itemFile());
    for (const char* text : {"plainly-visible-value", "qxDeviceToken", "kPerferenceKey"}) {
        EXPECT_EQ(std::string::npos, bytes.find(text)) << text;
    }
}

TEST_F(KeyChainTest, AKeyFileOfTheWrongSizeIsRefused) {
    testsupport::LogCapture log;
    // The result is not checked, so a directory that already exists does not stop the test.
    mkdir(dir.path().c_str(), 0700);
    testsupport::writeFile(keys() + ".key", "short");
    EXPECT_FALSE(keyChain.setObject(std::string("v"), "qxUuid"));
    EXPECT_EQ(1u, testsupport::settledLines(log, "key store: key file " + keys() + ".key holds 5 bytes, not 32").size());
    // The refused file must keep its contents: the store may not replace it with a new key of its
    // own.
    EXPECT_EQ("short", testsupport::readFile(keys() + ".key"));
}

TEST_F(KeyChainTest, AHostKeyTakesThePlaceOfTheKeyFile) {
    EXPECT_FALSE(QXFileKeyStore::setStoreKey("too short"));
    ASSERT_TRUE(QXFileKeyStore::setStoreKey(std::string(32, 'k')));
    EXPECT_TRUE(keyChain.setObject(std::string("v"), "qxUuid"));
    EXPECT_EQ("v", keyChain.objectForKey("qxUuid").value_or("?"));
    struct stat st{};
    // A non-zero result means the path does not exist, so the write above made no key file while
    // the host key was set.
    EXPECT_NE(0, stat((keys() + ".key").c_str(), &st));
    ASSERT_TRUE(QXFileKeyStore::setStoreKey(""));
    // Sealed under the host key, the item does not open under a key file's.
    EXPECT_TRUE(keyChain.resultOfSecQuery().empty());
}

TEST_F(KeyChainTest, StoreStatusesFollowThePlatformNumbers) {
    QXFileKeyStore& store = QXFileKeyStore::shared();
    const plat::SecureItemStore::ItemId id{"svc", "acct"};
    std::string data = "untouched";
    EXPECT_EQ(Status::kItemNotFound, store.copy(id, data));
    // An update does not create a missing item, and the second add below does not replace an
    // existing one, so a caller has to choose between the two by status.
    EXPECT_EQ(Status::kItemNotFound, store.update(id, "x"));
    EXPECT_EQ(Status::kItemNotFound, store.remove(id));
    EXPECT_EQ(Status::kSuccess, store.add(id, "one"));
    EXPECT_EQ(Status::kDuplicateItem, store.add(id, "two"));
    EXPECT_EQ(Status::kSuccess, store.update(id, "three"));
    EXPECT_EQ(Status::kSuccess, store.copy(id, data));
    EXPECT_EQ("three", data);
    EXPECT_EQ(Status::kSuccess, store.remove(id));
    // The copied data belongs to the caller, so removing the item leaves it as it was.
    EXPECT_EQ("three", data);
}

TEST_F(KeyChainTest, SetObjectsWritesTheStoreOnceAndKeepsOtherKeys) {
    ASSERT_TRUE(keyChain.setObject(std::string("alice"), "qxUsername"));
    // The counter is static and earlier writes have already raised it, so only the difference from
    // this reading means anything.
    const unsigned long long before = QXFileKeyStore::itemWrites();
    // The entry with the empty key is skipped without failing the call, because two usable entries
    // remain.
    EXPECT_TRUE(keyChain.setObjects({{"a", "1"}, {"", "skipped"}, {"b", "2"}}));
    EXPECT_EQ(before + 1, QXFileKeyStore::itemWrites());
    EXPECT_EQ((QXKeyChainUtil::Dictionary{{"a", "1"}, {"b", "2"}, {"qxUsername", "alice"}}),
              keyChain.resultOfSecQuery());
    // Nothing to set writes nothing.
    EXPECT_FALSE(keyChain.setObjects({{"", "x"}}));
    EXPECT_FALSE(keyChain.setObjects({}));
    EXPECT_EQ(before + 1, QXFileKeyStore::itemWrites());
}

TEST_F(KeyChainTest, PushTokenRoundTripsThroughTheKeyChain) {
    // Both start with values that differ from the expected results, so the checks show that a
    // missing token overwrites them with empty and 0.
    std::string token = "x";
    long long time = 5;
    QXEncryptUtils::getTokenFromPlatform("u", token, time);
    EXPECT_EQ("", token);
    EXPECT_EQ(0, time);
    QXEncryptUtils::saveTokenFromPlatform("alice", "TOKEN", 1700000000123LL);
    // The user is not part of the key: one token per application.
    QXEncryptUtils::getTokenFromPlatform("bob", token, time);
    EXPECT_EQ("TOKEN", token);
    EXPECT_EQ(1700000000123LL, time);
    EXPECT_EQ("1700000000123", QXKeyChainUtil::shareKeyChain().objectForKey("qxPushTokenTimestamp").value_or("?"));

    // A later save rewrites both keys with one write of the store, not one per key.
    const unsigned long long before = QXFileKeyStore::itemWrites();
    QXEncryptUtils::saveTokenFromPlatform("alice", "TOKEN2", 1700000000999LL);
    EXPECT_EQ(before + 1, QXFileKeyStore::itemWrites());
    QXEncryptUtils::getTokenFromPlatform("u", token, time);
    EXPECT_EQ("TOKEN2", token);
    EXPECT_EQ(1700000000999LL, time);

    // A parser that stopped at the first letter would return 12, so expecting 0 requires the whole
    // text to be a number.
    QXKeyChainUtil::shareKeyChain().setObject(std::string("12abc"), "qxPushTokenTimestamp");
    QXEncryptUtils::getTokenFromPlatform("u", token, time);
    EXPECT_EQ(0, time);  // a garbled time reads as 0
}

}  // namespace
}  // namespace quorvix
