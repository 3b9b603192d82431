#include "engine/facilities/impl/ap/rte_ap_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/access_point_manager.h"
#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/kut/crypto/aes_sys_gcm_crypter.h"
#include "engine/runtime/rte_platform.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/rte_kltp.h"
#include "engine/transport/transport_delegate_interop.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/kut_log_capture.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/tls_trust.h"
#include "tests/engine/kut_transport/kut_transport_test_support.h"
#include "tests/engine/transport/transport_test_support.h"

namespace kelto {
namespace access_point {
namespace {

using testing::AccessPointPeer;
using testing::AccessPointScript;
using transport::testsupport::FacilityFixture;

// What one C client heard.
struct Heard {
  std::vector<std::string> packets;  // "code uri body embedded"
  int timeouts = 0;
  bool end_request = true;
};

void OnPacket(rte_ap_client_t*, const rte_ap_client_generic_resp_t* r, int* done, void* user) {
  auto* heard = static_cast<Heard*>(user);
  heard->packets.push_back(std::to_string(r->code_major * 10000 + r->code_minor) + " " + std::to_string(r->uri) + " " +
                           std::string(r->body, r->body_length) + " " + std::to_string(r->embedded_ip));
  if (heard->end_request) *done = 1;
}
void OnTimeout(rte_ap_client_t*, void* user) { ++static_cast<Heard*>(user)->timeouts; }

const rte_ap_client_callbacks_t kCallbacks = {nullptr, OnTimeout, OnPacket};

// The core configuration request body (uri 31).
std::string ConfBody(const std::string& app) {
  commons::packer p;
  p << uint16_t(0) << uint16_t(31) << app << app << std::map<uint32_t, std::string>();
  p.pack();
  return std::string(p.data(), p.length());
}

// P-AP serves kut on UDP and TLS on TCP of one port number.
class RteApClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::TestAuthorityFile();
    ASSERT_TRUE(peer_.serve_kut());
    peer_.set_configuration("{\"conf\":1}");
    factory_ = rte_ap_client_factory_create(facility_.table(), 2, nullptr);
    ASSERT_NE(factory_, nullptr);
  }
  void TearDown() override {
    kut::AesSysGcmEncrypter::SetThreadLimitForTest(0);
    for (auto* c : clients_) rte_ap_client_destroy(c);
    rte_ap_client_factory_destroy(factory_);
    facility_.RunReady();
    if (saved_) DeploymentSettings::Get() = *saved_;
  }
  // The factory's only access point is the peer's kut side, at the deployment's kut port; TearDown puts the
  // deployment back.
  void ServeKutOnly() {
    saved_ = DeploymentSettings::Get();
    DeploymentSettings::Get().kut_port = peer_.port();
    rte_ap_client_factory_clear_server_list(factory_);
    const char* ips[] = {"127.0.0.1"};
    rte_ap_client_factory_append_server_list(factory_, ips, 1, nullptr, 0, kServerKut);
  }
  // A client of the designated peer, one kut and one TLS transport per attempt.
  rte_ap_client_t* Client(Heard* heard, const char* key = "key") {
    rte_ap_client_t* c = rte_ap_client_create(factory_, &kCallbacks, key, "sid", heard);
    const char* ips[] = {"127.0.0.1"};
    rte_ap_client_set_designated_servers(c, ips, 1, peer_.port());
    rte_ap_client_set_sni_type(c, kSniOnPremises);
    rte_ap_client_set_request_strategy(c, 3);
    clients_.push_back(c);
    return c;
  }
  void Send(rte_ap_client_t* c) {
    std::string body = ConfBody("app");
    rte_ap_client_send_request(c, 31, 0, body.data(), body.size(), 1, 0);
  }
  std::string Answer() const {
    return "0 32 " + AccessPointPeer::ConfigurationBody(0, "{\"conf\":1}", {{1, "1"}, {2, "report-app"}});
  }

  // The hosts' local port range: the access-point client and the link each hold a UDP socket.
  transport::testsupport::KutFixture facility_{8086, 50086};
  AccessPointPeer peer_{AccessPointPeer::Tcp::kTls, false};
  rte_ap_client_factory_t* factory_ = nullptr;
  std::vector<rte_ap_client_t*> clients_;
  std::optional<DeploymentSettings> saved_;
};

TEST_F(RteApClientTest, TerminalCodesReachTheOwnerOnceAndRetryLaterCodesNever) {
  struct Case {
    uint32_t code;
    bool terminal;
  } cases[] = {{0, true},          {1009999, true},   {1010000, false}, {1010099, false}, {1010100, true},
               {1010104, true},    {1010105, false},  {1019999, false}, {1020000, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    peer_.push_script(AccessPointScript::with_code(k.code));
    size_t answered = peer_.answers_sent();
    Heard heard;
    rte_ap_client_t* c = Client(&heard);
    rte_ap_client_set_force_tcp_transport(c, 1);
    Send(c);
    ASSERT_TRUE(facility_.RunUntil([&] { return peer_.answers_sent() > answered; }));
    facility_.RunUntil([&] { return !heard.packets.empty(); }, k.terminal ? 5000 : 300);
    if (k.terminal) {
      ASSERT_EQ(heard.packets.size(), 1u);
      EXPECT_EQ(heard.packets[0].substr(0, heard.packets[0].find(' ')), std::to_string(k.code));
    } else {
      EXPECT_TRUE(heard.packets.empty());
    }
    rte_ap_client_stop_request(c);
  }
  // The request carried the client's default strings and the body.
  auto requests = peer_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].kind, testing::FramedLoopbackServer::Kind::kTls);
  EXPECT_EQ(requests[0].message.key, "key");
  EXPECT_EQ(requests[0].message.sid, "sid");
  ASSERT_EQ(requests[0].message.bodies.size(), 1u);
  EXPECT_EQ(requests[0].message.bodies[0].body, ConfBody("app"));
}

// Each answer closes its transport; the owner that leaves the result 0 hears the next attempt's answer too.
TEST_F(RteApClientTest, AnOwnerThatLeavesTheResultZeroKeepsTheRequestGoing) {
  Heard heard;
  heard.end_request = false;
  Send(Client(&heard));
  ASSERT_TRUE(facility_.RunUntil([&] { return heard.packets.size() == 2; }));
  EXPECT_EQ(heard.packets[0], Answer() + " 0");
  EXPECT_EQ(heard.packets[1], heard.packets[0]);
}

// Per handle, the kut connect sends the request as early data with opid 0. One counter shared by the factory would
// give the second client's connect opid 2 or more.
TEST_F(RteApClientTest, ClientsOfOneFactoryNumberTheirOperationsFromZero) {
  Heard a, b;
  Send(Client(&a, "a"));
  Send(Client(&b, "b"));
  const std::map<std::string, uint64_t> zero{{"a", 0}, {"b", 0}};
  std::map<std::string, uint64_t> first;
  facility_.RunUntil([&] {
    first.clear();
    for (const auto& request : peer_.requests()) {
      auto it = first.emplace(request.message.key, request.message.opid).first;
      it->second = std::min(it->second, request.message.opid);
    }
    return !a.packets.empty() && !b.packets.empty() && first == zero;
  });
  EXPECT_FALSE(a.packets.empty());
  EXPECT_FALSE(b.packets.empty());
  EXPECT_EQ(first, zero);
}

TEST_F(RteApClientTest, AppendedAddressesUseTheTypesDefaultPortAndReplaceTheRecordedSet) {
  DeploymentSettings saved = DeploymentSettings::Get();
  DeploymentSettings::Get().kut_port = peer_.port();
  rte_ap_client_factory_clear_server_list(factory_);
  const char* loopback[] = {"127.0.0.1"};
  const char* other[] = {"10.9.9.9"};
  // The second list does not merge into the kut collection but becomes the recorded set.
  struct Case {
    const char* const* ips;
    const char* embedded;
  } cases[] = {{loopback, " 1"}, {other, " 0"}};
  for (const auto& k : cases) {
    rte_ap_client_factory_append_server_list(factory_, k.ips, 1, nullptr, 0, kServerKut);
    Heard heard;
    rte_ap_client_t* c = rte_ap_client_create(factory_, &kCallbacks, "key", "sid", &heard);
    clients_.push_back(c);
    rte_ap_client_set_sni_type(c, kSniOnPremises);
    Send(c);
    ASSERT_TRUE(facility_.RunUntil([&] { return heard.packets.size() == 1; }));
    EXPECT_EQ(heard.packets[0], Answer() + k.embedded);
  }
  DeploymentSettings::Get() = saved;
}

TEST_F(RteApClientTest, NullHandlesAndOddAddressBytesGiveNothing) {
  EXPECT_EQ(rte_ap_client_factory_create(nullptr, 2, nullptr), nullptr);
  EXPECT_EQ(rte_ap_client_create(nullptr, &kCallbacks, "", "", nullptr), nullptr);
  EXPECT_EQ(rte_ap_client_factory_is_initialized(nullptr), 0);
  EXPECT_EQ(rte_ap_client_get_shim(nullptr), nullptr);
  rte_ap_client_send_request(nullptr, 31, 0, "x", 1, 1, 0);
  rte_ap_client_destroy(nullptr);
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(rte_ap_client_parse_ip(five, 5), nullptr);
  char* text = rte_ap_client_parse_ip(five, 4);
  EXPECT_STREQ(text, "1.2.3.4");
  rte_free(text);
  EXPECT_EQ(rte_ap_client_factory_get_shim(factory_), facility_.table());
}

// Plain servers (type 0) with crypto access off, over UDP and TCP on the peer's one port.
TEST(AccessPointPlainTest, PlainServersAnswerOverUdpAndTcp) {
  FacilityFixture facility;
  AccessPointPeer peer(AccessPointPeer::Tcp::kPlain, true);
  peer.set_configuration("plain");
  auto delegate = std::make_shared<transport::TransportDelegateInteropImpl>(facility.table());
  transport::INetworkTransportHelper* helper = rte_kltp_create_transport_helper(facility.table());
  AccessPointFactorySdkImpl sdk(helper, delegate);
  AccessPointManager manager(&sdk, AccessPointConfig{{"127.0.0.1"}, {peer.port()}, kServerPlain});
  manager.ClearServerList();
  manager.AppendServerList(std::vector<std::string>{"127.0.0.1"}, std::vector<uint16_t>{peer.port()}, kServerPlain);
  manager.SetCryptoAccess(false);
  struct Count : IAccessPointClientCallback {
    void OnPacket(transport::INetworkTransport*, const AccessPointGenericResponse& r, bool* done) override {
      bodies.push_back(r.body.size());
      *done = false;
    }
    std::vector<size_t> bodies;
  } heard;
  for (bool force_tcp : {false, true}) {
    AccessPointClient* client = manager.CreateApClient(&heard, "k", "s");
    client->SetForceTcpTransport(force_tcp);
    client->SendRequest(31, 0, "body", kNetworkIpv4, false);
    size_t before = heard.bodies.size();
    ASSERT_TRUE(facility.RunUntil([&] { return heard.bodies.size() > before; }));
    client->Destroy();
  }
  auto requests = peer.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.front().kind, testing::FramedLoopbackServer::Kind::kUdp);
  EXPECT_EQ(requests.back().kind, testing::FramedLoopbackServer::Kind::kTcp);
  facility.RunReady();
  rte_kltp_destroy_transport_helper(helper);
}

// A kut connect carries the request twice, as early data (opid 0) and once connected (opid 1), and an answer to
// either ends the request. The servers are kut only, so the TLS transport of each attempt finds no server.
TEST_F(RteApClientTest, AKutConnectSendsTheRequestTwiceAndAnAnswerToEitherCounts) {
  ServeKutOnly();
  AccessPointScript silent;
  silent.silent = true;
  for (bool answer_early : {true, false}) {
    SCOPED_TRACE(answer_early);
    size_t before = peer_.requests().size();
    peer_.set_script(answer_early ? silent : AccessPointScript::ok());
    peer_.push_script(answer_early ? AccessPointScript::ok() : silent);
    Heard heard;
    rte_ap_client_t* c = rte_ap_client_create(factory_, &kCallbacks, "key", "sid", &heard);
    clients_.push_back(c);
    rte_ap_client_set_request_strategy(c, 3);
    Send(c);
    ASSERT_TRUE(facility_.RunUntil([&] { return heard.packets.size() == 1 && peer_.requests().size() >= before + 2; }));
    EXPECT_EQ(heard.packets[0], Answer() + " 1");
    auto requests = peer_.requests();
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(requests[before + i].kind, testing::FramedLoopbackServer::Kind::kKut);
      EXPECT_EQ(requests[before + i].message.opid, i);
      ASSERT_EQ(requests[before + i].message.bodies.size(), 1u);
      EXPECT_EQ(requests[before + i].message.bodies[0].body, ConfBody("app"));
    }
    rte_ap_client_stop_request(c);
  }
}

// A kut key near its packet limit ends the transport from the connection's tick with a close frame the access point
// reads; the client frees the transport, and with it the kut platform, as soon as it hears the close, and the tick
// outlives that. Answers the client ignores (uri 90) keep the transport open meanwhile.
TEST_F(RteApClientTest, AKeyNearItsPacketLimitEndsTheTransportWithACloseTheAccessPointReads) {
  ServeKutOnly();
  AccessPointScript ignored;
  ignored.wrong_uri = true;
  peer_.set_script(ignored);
  kelto::testing::ScopedLogCapture log(1);
  kut::AesSysGcmEncrypter::SetThreadLimitForTest(8);
  Heard heard;
  rte_ap_client_t* c = rte_ap_client_create(factory_, &kCallbacks, "key", "sid", &heard);
  clients_.push_back(c);
  rte_ap_client_set_request_strategy(c, 3);
  Send(c);
  // A handshake that a loaded machine slows past the peer's time-out ends its transport too; the next attempt's
  // transport comes 2 s later.
  const std::string closing = "packet keys used up, close connection";
  const std::string read = "on connection close received, reason: 2, detail: packet keys used up";
  ASSERT_TRUE(facility_.RunUntil([&] { return log.Contains(closing); }, 30000));
  rte_ap_client_stop_request(c);  // no later attempt's connection reaches the limit too
  ASSERT_TRUE(facility_.RunUntil([&] { return log.Contains(read); }, 30000));
  EXPECT_EQ(log.Count(closing), 1);
  EXPECT_EQ(log.Count(read), 1);
  // The client heard the close as the transport's error.
  auto lines = log.lines();
  auto at = [&](const std::string& text, size_t from) {
    auto it = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                           [&](const auto& line) { return line.second.find(text) != std::string::npos; });
    return static_cast<size_t>(it - lines.begin());
  };
  EXPECT_LT(at("transport type = 5, error type = 4", at(closing, 0)), lines.size());
  EXPECT_TRUE(heard.packets.empty());
}

}  // namespace
}  // namespace access_point
}  // namespace kelto
