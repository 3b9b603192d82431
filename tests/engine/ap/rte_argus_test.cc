#include "engine/facilities/rte_argus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/access_point_factory.h"
#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/facilities/impl/ap/uni_lbs_messages.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/report_edge_peer.h"
#include "tests/engine/ap/tls_trust.h"
#include "tests/engine/transport/transport_test_support.h"

namespace kelto {
namespace access_point {
namespace {

using testing::AccessPointAnswer;
using testing::AccessPointPeer;
using testing::AccessPointScript;
using testing::ReportEdgePeer;
using transport::testsupport::FacilityFixture;
using transport::testsupport::HostLog;

struct Events {
  std::vector<std::string> log;
};

void OnConnect(rte_argus_t*, bool ok, void* user) { static_cast<Events*>(user)->log.push_back(ok ? "connect 1" : "connect 0"); }
void OnDisconnect(rte_argus_t*, void* user) { static_cast<Events*>(user)->log.push_back("disconnect"); }
void OnResp(rte_argus_t*, int kind, uint32_t seq, uint32_t rtt, void* user) {
  static_cast<Events*>(user)->log.push_back("resp " + std::to_string(kind) + " " + std::to_string(seq) + " " +
                                            std::to_string(rtt));
}
void OnError(rte_argus_t*, int code, void* user) {
  static_cast<Events*>(user)->log.push_back("error " + std::to_string(code));
}
void OnState(rte_argus_t*, int from, int to, void* user) {
  static_cast<Events*>(user)->log.push_back("state " + std::to_string(from) + " " + std::to_string(to));
}

const rte_argus_callbacks_t kCallbacks = {OnConnect, OnDisconnect, OnResp, OnError};

std::string LbsAnswer(std::vector<std::vector<uint8_t>> edges, uint16_t port, std::map<int32_t, std::string> detail) {
  protocol::UniLbsResponse response;
  for (auto& ip : edges) response.edges.push_back({ip, port});
  response.detail = std::move(detail);
  commons::packer p;
  response.pack(p);
  return std::string(p.data(), p.length());
}

class RteArgusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::TestAuthorityFile();
    saved_ = DeploymentSettings::Get();
    DeploymentSettings::Get().tls_port = ap_.port();
    DeploymentSettings::Get().report_tcp_port = edge_.port();
    ap_.set_report_edge(edge_.port(), "12345");
    factory_ = rte_ap_client_factory_create(facility_.table(), 2, nullptr);
    rte_ap_client_factory_clear_server_list(factory_);
    const char* ips[] = {"127.0.0.1"};
    rte_ap_client_factory_append_server_list(factory_, ips, 1, nullptr, 0, kServerTls);
    transports_ = rte_kltp_factory_create(facility_.table());
    link_ = rte_argus_create(factory_, transports_, &kCallbacks, "report-app", "7395184620", &events_);
    ASSERT_NE(link_, nullptr);
    rte_argus_debug_config_t debug{};
    debug.enable = 1;
    debug.state_callback = OnState;
    debug.state_user = &events_;
    rte_argus_set_debug_config(link_, &debug);
  }
  void TearDown() override {
    rte_argus_destroy(link_);
    facility_.RunUntil([] { return false; }, 50);
    rte_kltp_factory_destroy(transports_);
    rte_ap_client_factory_destroy(factory_);
    facility_.RunReady();
    DeploymentSettings::Get() = saved_;
  }
  void Connect() {
    rte_argus_connect_config_t config{};
    config.area = "GLOBAL";
    config.link_type = 1;
    ASSERT_EQ(rte_argus_connect(link_, &config), 0);
  }
  bool Heard(const std::string& line, int max_ms = 5000) {
    return facility_.RunUntil(
        [&] {
          for (auto& l : events_.log) {
            if (l == line) return true;
          }
          return false;
        },
        max_ms);
  }

  FacilityFixture facility_;
  AccessPointPeer ap_{AccessPointPeer::Tcp::kTls, false};
  ReportEdgePeer edge_{ReportEdgePeer::Tcp::kPlain, false};
  rte_ap_client_factory_t* factory_ = nullptr;
  rte_kltp_factory_t* transports_ = nullptr;
  rte_argus_t* link_ = nullptr;
  Events events_;
  DeploymentSettings saved_;
};

TEST_F(RteArgusTest, ConnectsThroughTheAccessPointAndFramesEveryPacketByTheHeaderTable) {
  const uint8_t payload[] = {'a', 'b', 'c'};
  EXPECT_EQ(rte_argus_send(link_, 4, 0, 10, 1, 0, payload, 3), -1);  // not connected yet
  Connect();
  ASSERT_TRUE(Heard("connect 1"));
  EXPECT_EQ(events_.log, (std::vector<std::string>{"state 0 1", "state 1 2", "state 2 3", "connect 1"}));
  auto requests = ap_.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].message.bodies.size(), 1u);
  EXPECT_EQ(requests[0].service_id, 5u);
  EXPECT_EQ(requests[0].message.key, "report-app");
  EXPECT_EQ(requests[0].message.sid, "7395184620");
  {
    const std::string& body = requests[0].message.bodies[0].body;
    commons::unpacker u(body.data(), body.size());
    protocol::UniLbsRequest lbs;
    lbs.unmarshall(u);
    EXPECT_EQ(lbs.service_ids, std::vector<uint32_t>{5});
    EXPECT_EQ(lbs.app_id, "report-app");
    EXPECT_EQ(lbs.install_id.rfind("report_lbs_", 0), 0u);
    EXPECT_EQ(lbs.detail, (std::map<int32_t, std::string>{{11, "GLOBAL"}, {14, "1"}}));
  }

  struct Case {
    uint32_t type, length_flag, tag, seq;
    size_t payload;
    uint16_t total;
    uint8_t tag_byte;
    bool length_field;
  } cases[] = {
      {4, 0, 10, 1, 100, 120, 21, false}, {4, 0, 0, 2, 100, 120, 1, false}, {6, 1, 0, 3, 10, 32, 1, true},
      {4, 1, 0, 4, 10, 30, 1, false},     {6, 0, 0, 5, 10, 30, 1, false},   {6, 1, 0, 6, 0, 20, 1, false},
  };
  for (const auto& c : cases) {
    std::string bytes(c.payload, 'p');
    ASSERT_EQ(rte_argus_send(link_, c.type, c.length_flag, c.tag, c.seq, 0, bytes.data(), bytes.size()), 0);
  }
  ASSERT_TRUE(facility_.RunUntil([&] { return edge_.packets().size() == 6; }));
  auto packets = edge_.packets();
  for (size_t i = 0; i < 6; ++i) {
    const auto& c = cases[i];
    const auto& p = packets[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(p.total, c.total);
    EXPECT_EQ(p.raw.size(), c.total);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.tag_byte, c.tag_byte);
    EXPECT_EQ(p.seq, c.seq);
    EXPECT_EQ(p.vid, 12345u);
    EXPECT_EQ(p.extra, 0u);
    if (c.length_field) {
      uint16_t length;
      std::memcpy(&length, p.raw.data() + 20, 2);
      EXPECT_EQ(length, c.payload);
    }
    EXPECT_EQ(p.payload, std::string(c.payload, 'p'));
  }
}

TEST_F(RteArgusTest, AcknowledgementsReportTheirNumberAndRoundTripInSeconds) {
  edge_.shift_ack_time(-3);
  Connect();
  ASSERT_TRUE(Heard("connect 1"));
  ASSERT_EQ(rte_argus_send(link_, 4, 0, 10, 7, 0, "x", 1), 0);
  ASSERT_TRUE(Heard("resp 1 7 3"));
  // Shorter than 12 bytes: no acknowledgement.
  size_t before = events_.log.size();
  edge_.send_all(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B", 11));
  facility_.RunUntil([] { return false; }, 100);
  EXPECT_EQ(events_.log.size(), before);
  // A payload that does not fit the 16-bit length is refused.
  std::string big(65516, 'b');
  EXPECT_EQ(rte_argus_send(link_, 4, 0, 10, 8, 0, big.data(), big.size()), -1);
  EXPECT_EQ(rte_argus_send(link_, 4, 0, 10, 8, 0, big.data(), big.size() - 1), 0);
}

TEST_F(RteArgusTest, AnswerCodesKeepTheRequestOrEndTheAttempt) {
  for (bool key14 : {true, false}) {
    SCOPED_TRACE(key14);
    events_.log.clear();
    std::map<int32_t, std::string> detail;
    if (key14) detail[14] = "1";
    std::string body = LbsAnswer({{127, 0, 0, 1}}, edge_.port(), detail);
    ap_.set_handler(5, 12, [body](const protocol::MessageBody&) { return AccessPointAnswer(2, body); });
    ap_.set_script(AccessPointScript::with_code(1004));
    size_t answered = ap_.answers_sent();
    Connect();
    ASSERT_TRUE(facility_.RunUntil([&] { return ap_.answers_sent() > answered; }));
    if (key14) {
      facility_.RunUntil([] { return false; }, 100);
      EXPECT_EQ(events_.log, (std::vector<std::string>{"state 0 1"}));
      rte_argus_disconnect(link_);  // the next answer resets the link
      ap_.set_script(AccessPointScript::ok());
      ASSERT_TRUE(Heard("state 4 0"));
    } else {
      ASSERT_TRUE(Heard("connect 0"));
      EXPECT_EQ(events_.log, (std::vector<std::string>{"state 0 1", "connect 0", "state 1 0"}));
    }
  }
}

TEST_F(RteArgusTest, AnUnparsableEdgeIsSkippedForTheNext) {
  std::string body = LbsAnswer({{1, 2, 3, 4, 5}, {127, 0, 0, 1}}, edge_.port(), {{14, "1"}});
  ap_.set_handler(5, 12, [body](const protocol::MessageBody&) { return AccessPointAnswer(2, body); });
  Connect();
  ASSERT_TRUE(Heard("connect 1"));
  bool parse_fail = false;
  for (auto& line : HostLog()) parse_fail = parse_fail || line.find(") Parse ip fail") != std::string::npos;
  EXPECT_TRUE(parse_fail);
  EXPECT_EQ(edge_.accepted(), 1);
}

TEST_F(RteArgusTest, DisconnectFromConnectedNotifiesFromThePostedStep) {
  Connect();
  ASSERT_TRUE(Heard("connect 1"));
  EXPECT_EQ(rte_argus_disconnect(link_), 0);
  EXPECT_EQ(events_.log.back(), "state 3 4");
  ASSERT_TRUE(Heard("disconnect"));
  EXPECT_EQ(std::vector<std::string>(events_.log.end() - 3, events_.log.end()),
            (std::vector<std::string>{"state 3 4", "state 4 0", "disconnect"}));
  // The link can connect again; a closed edge ends the connection with one notice.
  Connect();
  ASSERT_TRUE(facility_.RunUntil([&] { return events_.log.back() == "connect 1"; }));
  edge_.close_all();
  ASSERT_TRUE(facility_.RunUntil([&] { return events_.log.back() == "state 3 0"; }));
  EXPECT_EQ(std::vector<std::string>(events_.log.end() - 3, events_.log.end()),
            (std::vector<std::string>{"error 0", "disconnect", "state 3 0"}));
}

int64_t g_now_ms = 0;
int64_t ManualNow() { return g_now_ms; }

TEST_F(RteArgusTest, TheResendCacheRepeatsAPacketUntilItGivesUp) {
  edge_.set_ack(ReportEdgePeer::Ack::kNone);
  Connect();
  ASSERT_TRUE(Heard("connect 1"));
  // The timer ticks every 20 ms; resends fall due only as the link's clock moves.
  g_now_ms = 1000000;
  rte_argus_set_clock(ManualNow);
  rte_argus_link_config_t cache{1, 20, 2, 0};
  rte_argus_set_link_config(link_, &cache);
  ASSERT_EQ(rte_argus_send(link_, 4, 0, 10, 1, 0, "x", 1), 0);
  ASSERT_TRUE(facility_.RunUntil([&] { return edge_.packets().size() == 1; }));
  facility_.RunUntil([] { return false; }, 60);
  EXPECT_EQ(edge_.packets().size(), 1u);
  for (size_t sends = 2; sends <= 3; ++sends) {
    g_now_ms += 20;
    ASSERT_TRUE(facility_.RunUntil([&] { return edge_.packets().size() == sends; }));
  }
  ASSERT_TRUE(Heard("resp 0 1 4294967295"));
  facility_.RunUntil([] { return false; }, 60);
  auto packets = edge_.packets();
  EXPECT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[2].raw, packets[0].raw);  // the first send's bytes and time
  rte_argus_set_clock(nullptr);
}

TEST(RteArgusNullTest, CreationNeedsEveryPartAndNullHandlesFail) {
  FacilityFixture facility;
  rte_ap_client_factory_t* factory = rte_ap_client_factory_create(facility.table(), 2, nullptr);
  rte_kltp_factory_t* transports = rte_kltp_factory_create(facility.table());
  EXPECT_EQ(rte_argus_create(factory, transports, nullptr, "a", "b", nullptr), nullptr);
  EXPECT_EQ(rte_argus_create(factory, transports, &kCallbacks, nullptr, "b", nullptr), nullptr);
  EXPECT_EQ(rte_argus_create(nullptr, transports, &kCallbacks, "a", "b", nullptr), nullptr);
  EXPECT_EQ(rte_argus_connect(nullptr, nullptr), -1);
  EXPECT_EQ(rte_argus_disconnect(nullptr), -1);
  EXPECT_EQ(rte_argus_send(nullptr, 4, 0, 10, 1, 0, "x", 1), -1);
  EXPECT_EQ(rte_argus_send_packet(nullptr), -1);
  EXPECT_EQ(rte_argus_get_shim(nullptr), nullptr);
  rte_argus_destroy(nullptr);
  rte_kltp_factory_destroy(transports);
  rte_ap_client_factory_destroy(factory);
}

}  // namespace
}  // namespace access_point
}  // namespace kelto
