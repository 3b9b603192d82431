/*
 * Checks how QXConfigManager loads, serves and saves config.json, using real files in a temporary
 * folder. The fixture builds a manager but leaves init() to each test, since a test must first put
 * its files in the work or resource folder. init() then loads the work file, or a copy of the
 * shipped one, into typed keys, and saveConfigs() writes those keys back. Saved text is compared
 * exactly, so key order, indentation and number format are all fixed by these tests.
 */
#include "src/qxconfigmanager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/only_push/qxdatabase.h"
#include "src/qxdnsmanager.h"
#include "tests/core/qxrest_test_support.h"

namespace quorvix {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

class ConfigStoreTest : public ::testing::Test {
protected:
    // Both folders start out empty. The options object stays reachable as a member because the
    // last test changes it after init() and expects the manager to see the change.
    void SetUp() override {
        ASSERT_EQ(0, mkdir(work().c_str(), 0755));
        ASSERT_EQ(0, mkdir(resource().c_str(), 0755));
        options = std::make_shared<QXChatConfigs>(resource(), work(), "org#app", 0);
        auto paths = std::make_shared<QXPathUtil>(work(), "", "");
        manager = std::make_shared<QXConfigManager>(std::make_shared<QXDatabase>(paths), paths, nullptr);
    }
    std::string work() const { return dir.path() + "/work"; }
    std::string resource() const { return dir.path() + "/res"; }
    std::string workFile() const { return work() + "/config.json"; }

    TempDir dir;
    std::shared_ptr<QXChatConfigs> options;
    std::shared_ptr<QXConfigManager> manager;
};

TEST_F(ConfigStoreTest, CopiesShippedFileOnceByteForByte) {
    const std::string shipped = "{ \"b\" : true,\n  \"a\": \"x\" }\n";
    writeFile(resource() + "/config.json", shipped);
    manager->init(options);
    EXPECT_EQ(shipped, readFile(workFile()));
    std::string a;
    bool b = false;
    EXPECT_TRUE(manager->getConfig("a", a));
    EXPECT_TRUE(manager->getConfig("b", b));
    EXPECT_EQ("x", a);
    EXPECT_TRUE(b);
    EXPECT_NE(nullptr, manager->getDnsManager());
}

TEST_F(ConfigStoreTest, LoadsSupportedTypesAndSavesThemSortedInPrettyLayout) {
    // The capture starts ahead of init() because the lines about skipped values are logged while
    // the file loads.
    testsupport::LogCapture log;
    writeFile(workFile(),
              "{\"i\": 1, \"d\": 1.5, \"s\": \"str\", \"b\": true, \"big\": 3000000000, \"n\": null, \"arr\": []}");
    manager->init(options);

    int i = 0;
    double d = 0;
    std::string s;
    bool b = false;
    EXPECT_TRUE(manager->getConfig("i", i));
    EXPECT_TRUE(manager->getConfig("d", d));
    EXPECT_TRUE(manager->getConfig("s", s));
    EXPECT_TRUE(manager->getConfig("b", b));
    EXPECT_EQ(1, i);
    EXPECT_EQ(1.5, d);
    EXPECT_EQ("str", s);
    EXPECT_TRUE(b);
    // 3000000000 is above 2147483647, the largest 32-bit int, and is skipped on load. The 7 shows
    // that a failed read leaves the caller's variable alone.
    long long big = 7;
    EXPECT_FALSE(manager->getConfig("big", big));
    EXPECT_EQ(7, big);

    EXPECT_TRUE(log.waitForSuffix("Error: not supported type: 6"));
    EXPECT_TRUE(log.waitForSuffix("Error: not supported type: 0"));
    EXPECT_TRUE(log.waitForSuffix("Error: not supported type: 4"));

    manager->saveConfigs();
    // The file gave i, d, s, b and the save gives b, d, i, s. The three skipped values are gone
    // from the file after this.
    EXPECT_EQ("{\n    \"b\": true,\n    \"d\": 1.5,\n    \"i\": 1,\n    \"s\": \"str\"\n}", readFile(workFile()));
}

TEST_F(ConfigStoreTest, EmptyMapSavesAsBracesAndTypesCanChange) {
    manager->init(options);
    manager->saveConfigs();
    EXPECT_EQ("{}", readFile(workFile()));

    manager->setConfig("k", 5);
    manager->setConfig("k", std::string("text"));
    manager->setConfig("f", 1.0);
    manager->saveConfigs();
    EXPECT_EQ("{\n    \"f\": 1.0,\n    \"k\": \"text\"\n}", readFile(workFile()));
    manager->removeConfig("f");
    manager->clearConfigs();
    std::string out = "kept";
    EXPECT_FALSE(manager->getConfig("k", out));
    EXPECT_EQ("kept", out);
}

TEST_F(ConfigStoreTest, UnreadableFilesLoadNoKeysButStillMakeTheDnsManager) {
    // Plain text, a root that is not an object, a cut-off object, and 100000 open brackets, a
    // depth that could exhaust the stack of a recursive parser.
    const std::string cases[] = {"not json at all", "[1,2,3]", "{\"a\": 1", std::string(100000, '[')};
    for (const std::string& text : cases) {
        writeFile(workFile(), text);
        auto paths = std::make_shared<QXPathUtil>(work(), "", "");
        // A new manager for each case keeps keys from an earlier case out of the result.
        QXConfigManager m(std::make_shared<QXDatabase>(paths), paths, nullptr);
        m.init(options);
        m.saveConfigs();
        EXPECT_EQ("{}", readFile(workFile())) << text.substr(0, 20);
        EXPECT_NE(nullptr, m.getDnsManager());
    }
}

TEST_F(ConfigStoreTest, LargeFileLoadsAndNestedValuesAreSkipped) {
    // The deep value comes first, so finding long and x proves that loading goes on past a skipped
    // value.
    std::string big = "{\"deep\": " + std::string(50000, '[') + std::string(50000, ']') + ", \"long\": \"" +
                      std::string(3 * 1024 * 1024, 'v') + "\", \"x\": 2}";
    writeFile(workFile(), big);
    manager->init(options);
    std::string longValue;
    int x = 0;
    EXPECT_TRUE(manager->getConfig("long", longValue));
    EXPECT_EQ(3u * 1024 * 1024, longValue.size());
    EXPECT_TRUE(manager->getConfig("x", x));
    EXPECT_EQ(2, x);
    EXPECT_FALSE(manager->getConfig("deep", x));
}

TEST_F(ConfigStoreTest, EmptyWorkFileDoesNotConsultTheResourcePath) {
    testsupport::LogCapture log;
    // An existing file of zero bytes counts as present, so the shipped one is not copied over it
    // and a stays unset.
    writeFile(workFile(), "");
    writeFile(resource() + "/config.json", "{\"a\": 1}");
    manager->init(options);
    int a = 0;
    EXPECT_FALSE(manager->getConfig("a", a));
    EXPECT_EQ("", readFile(workFile()));
    EXPECT_TRUE(log.waitForSuffix("No config file, do nothing"));
}

TEST_F(ConfigStoreTest, EmptyResourcePathCopiesNothing) {
    auto opts = std::make_shared<QXChatConfigs>("", work(), "org#app", 0);
    manager->init(opts);
    EXPECT_FALSE(QXPathUtil::isFileExist(workFile()));
}

TEST_F(ConfigStoreTest, SaveReplacesTheFileWithoutLeavingTemporaries) {
    manager->init(options);
    manager->setConfig("a", 1);
    manager->saveConfigs();
    manager->setConfig("b", 2);
    manager->saveConfigs();
    EXPECT_EQ("{\n    \"a\": 1,\n    \"b\": 2\n}", readFile(workFile()));
    int entries = 0;
    DIR* d = opendir(work().c_str());
    while (dirent* e = readdir(d)) {
        // Matching part of the name also counts a temporary such as config.json.tmp, so a total of
        // 1 means that just the final file is left.
        if (std::string(e->d_name).find("config.json") != std::string::npos) ++entries;
    }
    closedir(d);
    EXPECT_EQ(1, entries);
}

TEST_F(ConfigStoreTest, DefaultsAndDeviceResource) {
    manager->init(options);
    EXPECT_EQ("3.2.0", manager->sdkVersion());
    EXPECT_EQ("unkown", manager->OSVersion());
    EXPECT_EQ("mobile", manager->clientResource());
    // The manager reads through the shared options, so a later change there shows at once.
    // setDeviceResource() works the other way and writes its lower-cased value into them.
    options->setSdkVersion("3.9.4");
    EXPECT_EQ("3.9.4", manager->sdkVersion());
    manager->setDeviceResource("iPhone_ABC");
    EXPECT_EQ("iphone_abc", manager->deviceResource());
    EXPECT_EQ("iphone_abc", options->clientResource());
    EXPECT_EQ(-1, manager->loginInfo().mTokenTime);
    manager->clearLoginInfo();
    EXPECT_EQ(0, manager->loginInfo().mTokenTime);
    EXPECT_TRUE(manager->lastLoginNotOnThisDevice.load());
}

}  // namespace
}  // namespace quorvix
