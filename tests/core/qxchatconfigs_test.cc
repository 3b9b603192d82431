/*
 * Checks a settings record: the defaults a new one starts with, that its setters replace values,
 * and that a string read holds up while another thread writes. Setting a log level on a record
 * also changes a log object shared by the whole process, so the test that does this puts the
 * earlier level back.
 */
#include "src/qxchatconfigs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "src/utils/qxlog.h"

namespace quorvix {
namespace {

TEST(QXChatConfigsTest, DefaultsOfANewRecord) {
  QXChatConfigs configs("", "/work", "org#app", 0);
  EXPECT_EQ(configs.resourcePath(), "");
  EXPECT_EQ(configs.workPath(), "/work");
  EXPECT_EQ(configs.appKey(), "org#app");
  EXPECT_EQ(configs.deviceId.load(), 0u);
  EXPECT_EQ(configs.osType.load(), 2);
  EXPECT_EQ(configs.logLevel(), 0);
  EXPECT_FALSE(configs.enableConsoleLog);
  EXPECT_FALSE(configs.isSandboxMode);
  EXPECT_FALSE(configs.isAutoAcceptFriendInvitation);
  EXPECT_TRUE(configs.isAutoAcceptGroupInvitation);
  EXPECT_FALSE(configs.enableDeliveryAck);
  EXPECT_TRUE(configs.isDeleteMessagesWhenExitGroup);
  EXPECT_TRUE(configs.isChatroomOwnerLeaveAllowed);
  EXPECT_TRUE(configs.usingHttps);
  EXPECT_TRUE(configs.isDeleteMessagesWhenExitChatRoom);
  EXPECT_TRUE(configs.sortMessageByServerTime);
  EXPECT_FALSE(configs.usingHttpsOnly);
  EXPECT_TRUE(configs.isAutoTransferMessageAttachments);
  EXPECT_TRUE(configs.isAutoDownloadThumbnail);
  EXPECT_FALSE(configs.enableZeb);
  EXPECT_EQ(configs.netCallback(), nullptr);
  for (const std::string& text :
       {configs.logPath(), configs.appdataPath(), configs.osVersion(), configs.sdkVersion(),
        configs.clientResource(), configs.deviceUuid(), configs.deviceName(), configs.serviceId(),
        configs.deviceDid(), configs.dnsURL(), configs.appId()}) {
    EXPECT_EQ(text, "");
  }

  auto priv = configs.privateConfigs();
  ASSERT_NE(priv, nullptr);
  EXPECT_TRUE(priv->enableDnsConfig);
  // An unset port reads as -1, so comparing it with 0 would not detect it.
  EXPECT_EQ(priv->chatPort.load(), -1);
  for (const std::string& text : {priv->chatServer(), priv->restServer(), priv->resolverServer(),
                                  priv->chatDomain(), priv->groupDomain(), priv->rtcUrlDomain()}) {
    EXPECT_EQ(text, "");
  }

  QXChatConfigs other("/res", "/w2", "a#b", 77);
  EXPECT_EQ(other.resourcePath(), "/res");
  EXPECT_EQ(other.deviceId.load(), 77u);
  EXPECT_NE(other.privateConfigs(), priv);  // each record gets its own private part
}

TEST(QXChatConfigsTest, SetLogLevelReachesTheSdkLogOnly) {
  QXLog& sdk = QXLog::getInstance(0);
  QXLog& msg = QXLog::getInstance(1);
  // Both logs outlive the test, so their levels are read before anything is set.
  const int sdkBefore = sdk.getLogLevel();
  const int msgBefore = msg.getLogLevel();

  QXChatConfigs configs("", "/w", "org#app", 0);
  configs.setLogLevel(QXChatConfigs::LEVEL_ERROR);
  EXPECT_EQ(configs.logLevel(), 2);
  EXPECT_EQ(sdk.getLogLevel(), 2);
  EXPECT_EQ(msg.getLogLevel(), msgBefore);
  EXPECT_EQ(configs.osType.load(), 2);

  // Going on from 2 to 1 shows that the log follows later calls too, whatever level it held at
  // first.
  configs.setLogLevel(QXChatConfigs::LEVEL_WARNING);
  EXPECT_EQ(sdk.getLogLevel(), 1);
  // Reached even after a failed check above, since EXPECT macros do not leave the test.
  sdk.setLogLevel(sdkBefore);
}

TEST(QXChatConfigsTest, SettersReplaceValues) {
  QXChatConfigs configs("", "/w", "org#app", 0);
  configs.setAppKey("new#key");
  configs.setSdkVersion("3.9.4");
  configs.setDnsURL("https://dns.example/list");
  configs.osType = QXChatConfigs::OS_IOS;
  configs.usingHttpsOnly = true;
  EXPECT_EQ(configs.appKey(), "new#key");
  EXPECT_EQ(configs.sdkVersion(), "3.9.4");
  EXPECT_EQ(configs.dnsURL(), "https://dns.example/list");
  EXPECT_EQ(configs.osType.load(), 0);
  EXPECT_TRUE(configs.usingHttpsOnly);

  auto priv = std::make_shared<QXChatPrivateConfigs>();
  priv->enableDnsConfig = false;
  priv->chatPort = 6717;
  priv->setChatServer("im.example");
  configs.setPrivateConfigs(priv);
  EXPECT_EQ(configs.privateConfigs()->chatServer(), "im.example");
  EXPECT_EQ(configs.privateConfigs()->chatPort.load(), 6717);
  // Null is accepted and read back as null, so a caller of privateConfigs() has to check the
  // result before using it.
  configs.setPrivateConfigs(nullptr);
  EXPECT_EQ(configs.privateConfigs(), nullptr);
}

// The writer swaps the key between two values that differ in length and letter, so a torn read,
// such as some a's followed by b's, would equal neither.
TEST(QXChatConfigsTest, StringReadsNeverSeeAHalfWrittenValue) {
  QXChatConfigs configs("", "/w", "org#app", 0);
  // Both longer than the small-string buffer, so a racing write would reallocate.
  const std::string first(64, 'a');
  const std::string second(200, 'b');
  configs.setAppKey(first);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Even i writes second and odd i first, so each call changes the stored value.
    for (int i = 0; i < 20000; ++i) configs.setAppKey(i % 2 ? first : second);
    stop = true;
  });
  int bad = 0;
  while (!stop) {
    // One copy serves both compares. Two separate reads could return second and then first, and
    // count two good values as a bad one.
    std::string seen = configs.appKey();
    if (seen != first && seen != second) ++bad;
  }
  writer.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace quorvix
