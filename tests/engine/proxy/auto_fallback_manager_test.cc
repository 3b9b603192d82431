/*
 * Checks when AutoFallbackManager makes the helper give up its automatic proxy and when it runs a
 * UDP test. Events are raised on the delegate or passed to the manager directly. The outcome is
 * read from the transport type of the controller's proxy manager, from udp_test_running, or by
 * counting host log lines.
 */
#include "engine/transport/auto_fallback_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/transport/network_transport_helper.h"
#include "engine/transport/proxy_controller.h"
#include "engine/transport/transport_delegate_interop.h"
#include "tests/engine/transport/transport_test_support.h"

namespace kelto {
namespace transport {
namespace {

ProxyConfiguration Config(ProxyType type) {
  ProxyConfiguration config;
  config.type = type;
  config.servers = {"ap.example"};
  config.port = 443;
  return config;
}

size_t Count(const std::string& line) {
  size_t count = 0;
  for (auto& l : testsupport::HostLog()) count += l == line ? 1 : 0;
  return count;
}

class AutoFallbackManagerTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so helper_ is ready, and each test begins with
  // enable set to 1.
  AutoFallbackManagerTest() {
    AutoFallbackConfiguration enabled;
    enabled.enable = 1;
    helper_.SetAutoFallbackConfiguration(enabled);
  }
  // Gives the transport type in use, which is not the configured type: 16 is held as 5 and 13 as
  // 4. No manager reads as 0.
  ProxyType HeldType() {
    IProxyManager* manager = helper_.Controller()->manager();
    return manager ? manager->TransportType() : 0;
  }

  testsupport::FacilityFixture facility_;
  std::shared_ptr<TransportDelegateInteropImpl> delegate_ =
      std::make_shared<TransportDelegateInteropImpl>(facility_.table());
  NetworkTransportHelper helper_{delegate_};
  // Bound to an object reached through helper_, so it has to be declared after it.
  AutoFallbackManager& fallback_ = *helper_.Fallback();
};

TEST_F(AutoFallbackManagerTest, ANetworkChangeAsksForNoProxyButNeverOverridesAnExplicitOne) {
  helper_.SetProxyConfiguration(Config(16));
  EXPECT_EQ(HeldType(), 5u);
  delegate_->Events().RaiseNetworkChanged(true, 1, 2);
  EXPECT_EQ(HeldType(), 0u);  // the automatic proxy gave way to none

  // The explicit type 13 is held as 4 and survives the same event that cleared the automatic one.
  helper_.SetProxyConfiguration(Config(13));
  delegate_->Events().RaiseNetworkChanged(true, 2, 1);
  EXPECT_EQ(HeldType(), 4u);
}

TEST_F(AutoFallbackManagerTest, OnlyTheFirstUdpDataAfterAStartAsksForNoProxy) {
  helper_.SetProxyConfiguration(Config(16));
  fallback_.OnUdpDataReceived();
  EXPECT_EQ(HeldType(), 0u);
  // Putting the proxy back through the controller does not arm the manager again, so the second
  // datagram leaves transport type 5 in place.
  helper_.Controller()->SetProxy(Config(16));
  fallback_.OnUdpDataReceived();
  EXPECT_EQ(HeldType(), 5u);
  // A stop and start arms it again.
  fallback_.OnNetworkChanged(true, 0, 0);
  helper_.Controller()->SetProxy(Config(16));
  fallback_.OnUdpDataReceived();
  EXPECT_EQ(HeldType(), 0u);
}

TEST_F(AutoFallbackManagerTest, TheAutomaticProxyStartsAUdpTestThatStopsAndDataDiscard) {
  struct Case {
    int to;
    bool test;
  } cases[] = {{5, true}, {10005, true}, {3, false}, {4, false}, {0, false}};
  for (auto& c : cases) {
    // Ends a test left running by the previous case, so each result depends on its own event.
    fallback_.OnStopAutoFallback();
    delegate_->Events().RaiseTransportProxyChanged(0, c.to);
    EXPECT_EQ(fallback_.udp_test_running(), c.test) << c.to;
  }
  // Only targets 5 and 10005 start a test, and each start sends one request.
  EXPECT_EQ(Count("[uct] Send AP Request, service_id = 1"), 2u);
  delegate_->Events().RaiseTransportProxyChanged(0, 5);
  delegate_->Events().RaiseNetworkChanged(true, 0, 0);
  EXPECT_FALSE(fallback_.udp_test_running());
  delegate_->Events().RaiseTransportProxyChanged(0, 5);
  fallback_.OnUdpDataReceived();
  EXPECT_FALSE(fallback_.udp_test_running());
}

TEST_F(AutoFallbackManagerTest, ExecutingInModeZeroAsksForNoProxyAndAConfigurationStartsNothing) {
  helper_.SetProxyConfiguration(Config(16));
  AutoFallbackConfiguration mode_two;
  mode_two.enable = 2;
  helper_.SetAutoFallbackConfiguration(mode_two);
  fallback_.OnLaterStart();  // mode stays 0: no watch, no timer
  EXPECT_EQ(HeldType(), 5u);
  // Executing takes the held type from 5 to 0 at once, although neither the configuration nor the
  // later start had touched it.
  fallback_.OnExecute();
  EXPECT_EQ(HeldType(), 0u);
}

}  // namespace
}  // namespace transport
}  // namespace kelto
