// The loopback push service's faults on demand, seen by the core client logging in to it.
#include "testing/push_test_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "src/qxchatclient.h"
#include "src/utils/qxkeystore.h"
#include "testing/manual_clock.h"
#include "tests/core/qxrest_test_support.h"

namespace quorvix {
namespace {

using namespace std::chrono_literals;

TEST(PushTestServiceTest, ACutAfterLoginClosesTheLoggedInLinkAndCountsIt) {
  test::PushTestService::Options serviceOptions;
  serviceOptions.appKey = "org#app";
  serviceOptions.edge = false;
  serviceOptions.pushCommand = false;
  serviceOptions.cutAfterLogin = 50ms;
  test::PushTestService service(serviceOptions);
  ASSERT_TRUE(service.start());

  testsupport::TempDir dir;
  const std::string previousKeyDir = QXFileKeyStore::directory();
  QXFileKeyStore::setDirectory(dir.path() + "/keys");
  {
    // The reconnect after the cut stays armed on a clock that does not move.
    test::ScopedClock scoped(std::make_shared<test::ManualClock>());
    auto options = std::make_shared<QXChatConfigs>("", dir.path(), "org#app", 7);
    testsupport::useLoopbackPeers(*options, service.chatPort(), service.restUrl());
    std::unique_ptr<QXChatClient> client(QXChatClient::create(options));
    std::shared_ptr<QXError> result = client->login("alice", "pw");
    ASSERT_EQ(0, result->mErrorCode) << result->mDescription;
    EXPECT_TRUE(test::eventually([&] { return !client->isConnected(); }, 10s));
    EXPECT_TRUE(client->isLoggedIn());
    EXPECT_EQ(1, service.logins());
    EXPECT_EQ(1, service.cuts());
    EXPECT_EQ(1u, service.msync().linkCount());
    EXPECT_EQ(0, service.pushes());
  }
  QXFileKeyStore::setDirectory(previousKeyDir);
}

}  // namespace
}  // namespace quorvix
