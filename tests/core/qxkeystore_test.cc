/*
 * Checks the small file-backed key store and the push token functions built on it. The store keeps
 * each value in its own file, named after the key, within one process-wide directory; the fixture
 * points that at a temporary place and puts the old setting back afterwards.
 */
#include "src/utils/qxkeystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/utils/qxencryptutils.h"
#include "tests/core/qxrest_test_support.h"

namespace quorvix {
namespace {

class KeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override { QXFileKeyStore::setDirectory(dir.path() + "/keys"); }
    void TearDown() override { QXFileKeyStore::setDirectory(previous); }
    // Read while the fixture is constructed, before SetUp changes the setting.
    std::string previous = QXFileKeyStore::directory();
    testsupport::TempDir dir;
};

TEST_F(KeyStoreTest, TokenRoundTripsThroughPrivateFiles) {
    // Non-default starting values show that a lookup without stored data resets both outputs.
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

    struct stat st{};
    ASSERT_EQ(0, stat((dir.path() + "/keys/qxPushToken").c_str(), &st));
    // Owner access alone: 0600 for the two files, 0700 for the directory.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((dir.path() + "/keys/qxPushTokenTimestamp").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((dir.path() + "/keys").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_EQ("1700000000123", testsupport::readFile(dir.path() + "/keys/qxPushTokenTimestamp"));
}

TEST_F(KeyStoreTest, RefusesKeysThatLeaveTheDirectory) {
    // A refused read leaves the output as it was.
    std::string value = "kept";
    for (const char* key : {"../x", "a/b", "", ".hidden"}) {
        EXPECT_FALSE(QXFileKeyStore::set(key, "v")) << key;
        EXPECT_FALSE(QXFileKeyStore::get(key, value)) << key;
    }
    EXPECT_EQ("kept", value);
    // One byte over the size limit is enough for a refusal.
    EXPECT_FALSE(QXFileKeyStore::set("big", std::string(QXFileKeyStore::kMaxValueBytes + 1, 'x')));
}

TEST_F(KeyStoreTest, GarbledTimeReadsAsZero) {
    ASSERT_TRUE(QXFileKeyStore::set("qxPushToken", "T"));
    // Converting just the leading digits would give 12; the text has to be a number as a whole.
    ASSERT_TRUE(QXFileKeyStore::set("qxPushTokenTimestamp", "12abc"));
    std::string token;
    long long time = 7;
    QXEncryptUtils::getTokenFromPlatform("u", token, time);
    EXPECT_EQ("T", token);
    EXPECT_EQ(0, time);
}

}  // namespace
}  // namespace quorvix
