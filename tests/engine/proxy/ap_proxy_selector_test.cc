/*
 * Checks how ApProxySelector comes by a proxy server: from a configured list, or by sending an
 * access point request and waiting for its answer. Each test makes a selector, calls
 * SelectProxyServer and then reads the recorded selections, the current request or the host log.
 * Answers are fed in by hand through OnPacket. An accepted answer releases one server from the
 * queue of allocated servers, which the test fills itself beforehand.
 */
#include "engine/transport/ap_proxy_selector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate_interop.h"
#include "tests/engine/proxy/ap_answer.h"
#include "tests/engine/transport/transport_test_support.h"

namespace kelto {
namespace transport {
namespace {

using commons::ip::sockaddr_t;

struct Selection {
  std::string server;
  std::string token;
  uint32_t vid;
};

class RecordingObserver : public IProxySelectorObserver {
 public:
  void OnProxyServerSelected(const sockaddr_t* server, const std::string& token, const uint32_t& vid) override {
    // The port is held in network byte order, so without ntohs port 443 would read as 47873 on a
    // little-endian host.
    std::string text = commons::ip::from_address(*server) + ":" + std::to_string(ntohs(server->v4.sin_port));
    selections.push_back({text, token, vid});
  }
  std::vector<Selection> selections;
};

class ApProxySelectorTest : public ::testing::Test {
 protected:
  std::unique_ptr<ApProxySelector> Make(ProxyType type, ProxyEnv env = 0) {
    // The selector is handed the addresses of helper_ and observer_. Both are fixture members, so
    // they outlive the selector that a test body holds as a local.
    auto selector = std::make_unique<ApProxySelector>(type, &helper_, env);
    selector->SetObserver(&observer_);
    return selector;
  }

  testsupport::FacilityFixture facility_;
  // Members are built in declaration order: the delegate needs the facility's table, and the
  // helper needs the delegate.
  std::shared_ptr<TransportDelegateInteropImpl> delegate_ =
      std::make_shared<TransportDelegateInteropImpl>(facility_.table());
  NetworkTransportHelper helper_{delegate_};
  RecordingObserver observer_;
};

TEST_F(ApProxySelectorTest, ConfiguredServersAreHandedOutInTurnWithEmptyTokenAndVidZero) {
  auto selector = Make(1);
  selector->SetSpecificProxyServers({commons::ip::to_address("10.0.0.1", 1), commons::ip::to_address("10.0.0.2", 2),
                                     commons::ip::to_address("10.0.0.3", 3)});
  for (int i = 0; i < 4; ++i) selector->SelectProxyServer("", "", 0, "", false);
  std::vector<std::string> servers;
  for (auto& s : observer_.selections) {
    servers.push_back(s.server);
    EXPECT_EQ(s.token, "");
    EXPECT_EQ(s.vid, 0u);
  }
  EXPECT_EQ(servers, (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3", "10.0.0.1:1"}));
  // Configured servers are reported directly, so no access point request is ever made.
  EXPECT_EQ(selector->current_request(), nullptr);
}

TEST_F(ApProxySelectorTest, TheRequestNamesTheServiceWithNullInstallIdAndTheDelegatesAppId) {
  auto selector = Make(1);
  // The empty install id becomes "NULL" and the empty app id is filled with the delegate's "app".
  // The number 7 ends up in the request's value.
  selector->SelectProxyServer("", "", 7, "sid", true);
  const auto* request = selector->current_request();
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(selector->request_in_flight());
  EXPECT_EQ(request->service_ids, std::vector<uint32_t>{14});
  EXPECT_EQ(request->app_id, "app");
  EXPECT_EQ(request->install_id, "NULL");
  EXPECT_EQ(request->detail, (std::map<int32_t, std::string>{{11, ""}, {14, "1"}, {506, ""}}));
  EXPECT_EQ(request->value, 7u);
  EXPECT_TRUE(testsupport::HostLogHas("[ApProxySelector] Send AP Request, service_id = 14"));
  // Sending a request reports nothing yet; a selection has to wait for the answer.
  EXPECT_TRUE(observer_.selections.empty());

  auto other = Make(10);
  // An install id and app id given by the caller go into the request unchanged.
  other->SelectProxyServer("install-1", "mine", 0, "", false);
  EXPECT_EQ(other->current_request()->install_id, "install-1");
  EXPECT_EQ(other->current_request()->app_id, "mine");
  EXPECT_EQ(other->current_request()->detail.count(506), 0u);
}

TEST_F(ApProxySelectorTest, ServiceIdsFollowTheProxyTypeAndEnv) {
  // Service 0 stands for a type that has no service. Env matters for type 16, which moves from
  // service 16 to 24 when env is 1, while type 2 stays on service 14 even with env 1.
  struct Case {
    ProxyType type;
    ProxyEnv env;
    uint32_t service;
    bool tls;
  } cases[] = {{1, 0, 14, false},  {2, 1, 14, false},  {10, 0, 15, false}, {11, 0, 15, false}, {13, 0, 16, true},
               {14, 1, 24, true},  {16, 0, 16, true},  {16, 1, 24, true},  {3, 0, 0, false},   {12, 0, 0, false},
               {15, 0, 0, false},  {4, 0, 0, false}};
  for (const auto& c : cases) {
    ApProxySelector selector(c.type, &helper_, c.env);
    EXPECT_EQ(selector.service_id(), c.service) << c.type << "/" << c.env;
    EXPECT_EQ(selector.tls(), c.tls) << c.type;
  }
}

TEST_F(ApProxySelectorTest, ATypeWithoutServiceAndWithoutServersSelectsAndReportsNothing) {
  auto selector = Make(12);
  selector->SelectProxyServer("", "", 0, "", false);
  EXPECT_TRUE(observer_.selections.empty());
  // With service 0 and no configured servers there is neither a request nor a selection, so a
  // caller waiting on the observer hears nothing.
  EXPECT_EQ(selector->current_request(), nullptr);
  EXPECT_FALSE(selector->request_in_flight());
  EXPECT_FALSE(testsupport::HostLogHas("[ApProxySelector] Send AP Request, service_id = 0"));
}

TEST_F(ApProxySelectorTest, OnlyAnAnswerOfTheOwnServiceWithUri2HandsOutTheNextAllocatedServer) {
  auto selector = Make(2);
  selector->SelectProxyServer("", "", 0, "", false);
  // The servers are queued while the request is in flight. The body packed below is a default
  // response, so the addresses reported later can only come from this queue.
  selector->QueueAllocatedServer({commons::ip::to_address("10.1.1.1", 443), "tok", 5});
  selector->QueueAllocatedServer({commons::ip::to_address("10.1.1.2", 443), "tok2", 6});
  commons::packer p;
  access_point::protocol::UniLbsResponse().pack(p);
  const std::string body(p.data(), p.length());
  using kelto::testsupport::ApAnswer;
  // Each ignored answer differs from the accepted one (service 14, uri 2, packed body) in a single
  // respect. They all go to the same selector, so one wrongly accepted would also use up a queued
  // server.
  struct Case {
    const char* name;
    access_point::AccessPointGenericResponse response;
  } ignored[] = {{"other service", ApAnswer(15, 2, body)}, {"other uri", ApAnswer(14, 3, body)},
                 {"empty body", ApAnswer(14, 2, "")}};
  for (const auto& c : ignored) {
    selector->OnPacket(nullptr, c.response, nullptr);
    EXPECT_TRUE(observer_.selections.empty()) << c.name;
  }
  selector->OnPacket(nullptr, ApAnswer(14, 2, body), nullptr);
  // One answer takes one entry, the oldest; the second server stays queued.
  ASSERT_EQ(observer_.selections.size(), 1u);
  EXPECT_EQ(observer_.selections[0].server, "10.1.1.1:443");
  EXPECT_EQ(observer_.selections[0].token, "tok");
  EXPECT_EQ(observer_.selections[0].vid, 5u);
  EXPECT_FALSE(selector->request_in_flight());
  // No request in flight: Stop keeps the queue, and the next selection takes from it.
  selector->Stop();
  selector->SelectProxyServer("", "", 0, "", false);
  ASSERT_EQ(observer_.selections.size(), 2u);
  EXPECT_EQ(observer_.selections[1].server, "10.1.1.2:443");
}

}  // namespace
}  // namespace transport
}  // namespace kelto
