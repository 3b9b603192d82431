#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/rtc_core/proxy_connection.h"
#include "engine/rtc_core/zeb_controller.h"
#include "testing/engine/tcp_echo_peer.h"
#include "testing/engine/zeb_proxy_service_peer.h"
#include "testing/engine/zeb_timers_peer.h"
#include "tests/engine/zeb_proxy/zeb_proxy_test_support.h"

namespace kelto {
namespace zeb {
namespace {

using ProxyTimer = testing::KeltoZebServicePeer::ProxyTimer;

// A connection whose timer cannot be made is never held without it, whatever the edge does (here it never answers): a
// connect with no timer to end it fails at once, as a road that failed before data (-103), and goes direct where the
// chain allows it; a client whose word the core's limit waits for, with no timer for that wait, is taken as silent
// (-109); an HTTP client with no timer for its request head is refused with a reset and nothing reported, as there is
// no connection yet. No connection stays.
TEST_F(ZebProxyServiceTest, AConnectionWhoseTimerCannotBeMadeEndsInsteadOfBeingHeldWithoutIt) {
  testing::TcpEchoPeer echo;
  struct Case {
    const char* name;
    ProxyTimer refused;
    bool http;
    bool fallback;
    // The observer's calls after onConnected: none, or the one failure with its reason.
    const char* kind;
    int reason;
  };
  const Case cases[] = {
      {"connect timer, without fallback", ProxyTimer::kConnect, false, false, "failed", ZEB_FAILED_REASON_CONNECT},
      {"connect timer, with fallback", ProxyTimer::kConnect, false, true, "fallback", ZEB_FAILED_REASON_CONNECT},
      {"request head timer", ProxyTimer::kRequestHead, true, false, nullptr, 0},
      {"the wait for a limited client's word", ProxyTimer::kLimitedClientWait, false, false, "failed",
       ZEB_FAILED_REASON_TOO_MANY_CONNECTIONS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t calls_before = observer_.calls().size();
    const bool limited = c.refused == ProxyTimer::kLimitedClientWait;
    uint16_t port = 0;
    if (c.http) {
      port = HttpPort();
    } else {
      ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("origin.test", echo.port(), 7, c.fallback)), 0);
    }
    // The core's limit met by a second client while a first one holds the only connection.
    std::unique_ptr<LoopbackClient> first;
    if (limited) {
      ASSERT_EQ(service_->SetParameters("{\"zeb.max_connections\":1}"), 0);
      first = std::make_unique<LoopbackClient>(port);
      ASSERT_EQ(observer_.WaitFor(calls_before + 1).size(), calls_before + 1);
    }
    const size_t before = observer_.calls().size();
    testing::ZebTimersPeer::Refusal refusal(testing::KeltoZebServicePeer::CallbackOf(c.refused));
    LoopbackClient client(port);
    ASSERT_TRUE(client.connected());
    if (c.fallback) {
      EXPECT_EQ(EchoInPieces(client, "ping"), "ping");
      EXPECT_TRUE(client.ClosedByPeer());
    } else {
      std::string rest;
      EXPECT_EQ(client.ReadToEnd(rest), LoopbackClient::End::kReset);
      EXPECT_EQ(rest, "");
    }
    EXPECT_EQ(refusal.refused(), 1);
    const size_t expected = before + (c.kind == nullptr ? 0 : 2);
    RunQueuedObserverCalls();
    const std::vector<ObservedCall> calls = observer_.WaitFor(expected);
    ASSERT_EQ(calls.size(), expected);
    if (c.kind != nullptr) {
      EXPECT_EQ(calls[before].kind, "connected");
      EXPECT_EQ(calls[before + 1].kind, c.kind);
      EXPECT_EQ(calls[before + 1].reason, c.reason);
    }
    if (limited) {
      // The first client's connect to the silent edge times out; the limit is the default again.
      first.reset();
      EXPECT_EQ(testing::ZebTimersPeer::Fire(AbstractZebProxyConnection::kConnectTimeoutMs), 1);
      RunQueuedObserverCalls();
      const std::string defaults =
          "{\"zeb.max_connections\":" + std::to_string(ZebController::kDefaultSocketsAtOnce) + "}";
      ASSERT_EQ(service_->SetParameters(defaults.c_str()), 0);
    }
    EXPECT_EQ(ConnectionsBecome(0), 0u);
  }
}

}  // namespace
}  // namespace zeb
}  // namespace kelto
