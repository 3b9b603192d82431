#include "engine/facilities/rte_argus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/access_point_factory.h"
#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/facilities/impl/ap/uni_lbs_messages.h"
#include "engine/kut/crypto/aes_sys_gcm_crypter.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/kut_log_capture.h"
#include "testing/engine/lossy_relay.h"
#include "testing/engine/raw_udp_peer.h"
#include "testing/engine/report_edge_peer.h"
#include "testing/engine/tls_trust.h"
#include "tests/engine/kut_transport/kut_transport_test_support.h"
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

// The link's clock in tests that read round trips or resend times.
int64_t g_now_ms = 0;
int64_t ManualNow() { return g_now_ms; }

// An acknowledgement as the edge writes it: a packet's first 20 bytes with its number at 4 and its send time at 8.
std::string AckRecord(uint32_t seq, uint32_t send_time) {
  std::string record("\x14\x00\x04\x15", 4);
  record.append(reinterpret_cast<const char*>(&seq), 4);
  record.append(reinterpret_cast<const char*>(&send_time), 4);
  record.append(8, '\0');
  return record;
}

std::string LbsAnswer(std::vector<std::vector<uint8_t>> edges, uint16_t port, std::map<int32_t, std::string> detail) {
  protocol::UniLbsResponse response;
  for (auto& ip : edges) response.edges.push_back({ip, port});
  response.detail = std::move(detail);
  commons::packer p;
  response.pack(p);
  return std::string(p.data(), p.length());
}

// The access point and the edge serve kut on UDP; the edge also serves plain TCP on the same port number.
class RteArgusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::TestAuthorityFile();
    ASSERT_TRUE(ap_.serve_kut());
    ASSERT_TRUE(edge_.serve_kut());
    saved_ = DeploymentSettings::Get();
    DeploymentSettings::Get().kut_port = ap_.port();
    DeploymentSettings::Get().report_kut_port = edge_.port();
    DeploymentSettings::Get().report_tcp_port = edge_.port();
    ap_.set_report_edge(edge_.port(), "12345");
    factory_ = rte_ap_client_factory_create(facility_.table(), 2, nullptr);
    rte_ap_client_factory_clear_server_list(factory_);
    const char* ips[] = {"127.0.0.1"};
    rte_ap_client_factory_append_server_list(factory_, ips, 1, nullptr, 0, kServerKut);
    transports_ = rte_kltp_factory_create(facility_.table());
    link_ = rte_argus_create(factory_, transports_, &kCallbacks, "report-app", "7395184620", &events_);
    ASSERT_NE(link_, nullptr);
    DialEdgesAt(0);
  }
  void TearDown() override {
    kut::AesSysGcmEncrypter::SetThreadLimitForTest(0);
    rte_argus_set_clock(nullptr);
    rte_argus_destroy(link_);
    facility_.RunUntil([] { return false; }, 50);
    rte_kltp_factory_destroy(transports_);
    rte_ap_client_factory_destroy(factory_);
    facility_.RunReady();
    DeploymentSettings::Get() = saved_;
  }
  // Debug settings that report every state change and, unless `port` is 0, dial every edge at that port.
  void DialEdgesAt(uint16_t port) {
    rte_argus_debug_config_t debug{};
    debug.enable = 1;
    debug.edge_port = port;
    debug.state_callback = OnState;
    debug.state_user = &events_;
    rte_argus_set_debug_config(link_, &debug);
  }
  void Connect(uint32_t link_type = kLinkKut) {
    rte_argus_connect_config_t config{};
    config.area = "GLOBAL";
    config.link_type = link_type;
    ASSERT_EQ(rte_argus_connect(link_, &config), 0);
  }
  // Real work on a loaded machine can take seconds; no test waits here for something it expects not to hear.
  bool Heard(const std::string& line, int max_ms = 30000) {
    return facility_.RunUntil(
        [&] {
          for (auto& l : events_.log) {
            if (l == line) return true;
          }
          return false;
        },
        max_ms);
  }

  static constexpr uint32_t kLinkKut = 0;
  static constexpr uint32_t kLinkTcp = 1;

  // The hosts' local port range: the access-point client and the link each hold a UDP socket.
  transport::testsupport::KutFixture facility_{8086, 50086};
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
  // The edge-list request went over kut (as early data and again once connected).
  auto requests = ap_.requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, testing::FramedLoopbackServer::Kind::kKut);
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

  // Header bytes: u16 total, type, (tag << 1) | 1, seq, send time, vid 12345, extra 0, [u16 payload size], payload.
  struct Case {
    uint32_t type, length_flag, tag;
    size_t payload;
    std::string header;  // without the send time (bytes 8..11)
  } cases[] = {
      {4, 0, 10, 100, std::string("\x78\x00\x04\x15\x01\x00\x00\x00" "\x39\x30\x00\x00\x00\x00\x00\x00", 16)},
      {4, 0, 0, 100, std::string("\x78\x00\x04\x01\x02\x00\x00\x00" "\x39\x30\x00\x00\x00\x00\x00\x00", 16)},
      {6, 1, 0, 10, std::string("\x20\x00\x06\x01\x03\x00\x00\x00" "\x39\x30\x00\x00\x00\x00\x00\x00\x0A\x00", 18)},
      {4, 1, 0, 10, std::string("\x1E\x00\x04\x01\x04\x00\x00\x00" "\x39\x30\x00\x00\x00\x00\x00\x00", 16)},
      {6, 0, 0, 10, std::string("\x1E\x00\x06\x01\x05\x00\x00\x00" "\x39\x30\x00\x00\x00\x00\x00\x00", 16)},
      {6, 1, 0, 0, std::string("\x14\x00\x06\x01\x06\x00\x00\x00" "\x39\x30\x00\x00\x00\x00\x00\x00", 16)},
  };
  // Over kut (the hosts' link type), then over plain TCP.
  for (uint32_t link_type : {kLinkKut, kLinkTcp}) {
    SCOPED_TRACE(link_type);
    if (link_type != kLinkKut) {
      ASSERT_EQ(rte_argus_disconnect(link_), 0);
      ASSERT_TRUE(Heard("disconnect"));
      events_.log.clear();
      Connect(link_type);
      ASSERT_TRUE(Heard("connect 1"));
    }
    size_t before = edge_.packets().size();
    uint32_t seq = 1;
    for (const auto& c : cases) {
      std::string bytes(c.payload, 'p');
      ASSERT_EQ(rte_argus_send(link_, c.type, c.length_flag, c.tag, seq++, 0, bytes.data(), bytes.size()), 0);
    }
    ASSERT_TRUE(facility_.RunUntil([&] { return edge_.packets().size() == before + 6; }));
    auto packets = edge_.packets();
    for (size_t i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      const auto& c = cases[i];
      const auto& p = packets[before + i];
      EXPECT_EQ(p.kind, link_type == kLinkKut ? testing::FramedLoopbackServer::Kind::kKut
                                              : testing::FramedLoopbackServer::Kind::kTcp);
      ASSERT_EQ(p.raw.size(), c.header.size() + 4 + c.payload);
      EXPECT_EQ(p.raw.substr(0, 8) + p.raw.substr(12, c.header.size() - 8), c.header);
      EXPECT_EQ(p.raw.substr(c.header.size() + 4), std::string(c.payload, 'p'));
    }
  }
}

TEST_F(RteArgusTest, AcknowledgementsReportTheirNumberAndRoundTripInSeconds) {
  g_now_ms = 7000500;
  rte_argus_set_clock(ManualNow);
  edge_.shift_ack_time(-3);
  Connect();
  ASSERT_TRUE(Heard("connect 1"));
  ASSERT_EQ(rte_argus_send(link_, 4, 0, 10, 7, 0, "x", 1), 0);
  ASSERT_TRUE(Heard("resp 1 7 3"));
  // Part of an acknowledgement waits for its rest.
  size_t before = events_.log.size();
  const std::string record = AckRecord(9, 7000 - 5);
  edge_.send_all(record.substr(0, 11));
  facility_.RunUntil([] { return false; }, 100);
  EXPECT_EQ(events_.log.size(), before);
  edge_.send_all(record.substr(11));
  ASSERT_TRUE(facility_.RunUntil([&] { return events_.log.size() == before + 1; }));
  EXPECT_EQ(events_.log.back(), "resp 1 9 5");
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
      rte_argus_disconnect(link_);  // the request stops and a posted step resets the link
      ap_.set_script(AccessPointScript::ok());
      ASSERT_TRUE(Heard("state 4 0"));
    } else {
      ASSERT_TRUE(Heard("connect 0"));
      EXPECT_EQ(events_.log, (std::vector<std::string>{"state 0 1", "connect 0", "state 1 0"}));
    }
  }
}

// An access point that never answers cannot hold a disconnect up: the request stops, the attempt ends with one notice
// and the link connects again.
TEST_F(RteArgusTest, ADisconnectWhileTheAccessPointIsSilentEndsTheAttempt) {
  AccessPointScript silent;
  silent.silent = true;
  ap_.set_script(silent);
  Connect();
  ASSERT_TRUE(facility_.RunUntil([&] { return !ap_.requests().empty(); }));
  ASSERT_EQ(rte_argus_disconnect(link_), 0);
  ASSERT_TRUE(Heard("state 4 0"));
  EXPECT_EQ(events_.log, (std::vector<std::string>{"state 0 1", "state 1 4", "disconnect", "state 4 0"}));
  ap_.set_script(AccessPointScript::ok());
  Connect();
  ASSERT_TRUE(Heard("connect 1"));
}

TEST_F(RteArgusTest, AnUnparsableEdgeIsSkippedForTheNext) {
  std::string body = LbsAnswer({{1, 2, 3, 4, 5}, {127, 0, 0, 1}}, edge_.port(), {{14, "1"}});
  ap_.set_handler(5, 12, [body](const protocol::MessageBody&) { return AccessPointAnswer(2, body); });
  Connect();
  ASSERT_TRUE(Heard("connect 1"));
  bool parse_fail = false;
  for (auto& line : HostLog()) parse_fail = parse_fail || line.find(") Parse ip fail") != std::string::npos;
  EXPECT_TRUE(parse_fail);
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
  // A packet heard by the edge shows its side of the session is up, so the close reaches it.
  size_t heard = edge_.packets().size();
  ASSERT_EQ(rte_argus_send(link_, 4, 0, 10, 1, 0, "x", 1), 0);
  ASSERT_TRUE(facility_.RunUntil([&] { return edge_.packets().size() == heard + 1; }));
  edge_.close_all();
  ASSERT_TRUE(facility_.RunUntil([&] { return events_.log.back() == "state 3 0"; }));
  EXPECT_EQ(std::vector<std::string>(events_.log.end() - 3, events_.log.end()),
            (std::vector<std::string>{"error 4", "disconnect", "state 3 0"}));  // 4: the kut session closed
}

// A kut key near its packet limit ends the link from the connection's tick with a close frame the edge reads; the
// link frees its transport, and with it the kut platform, as soon as it hears the close, and the tick outlives that.
// Limits of 8 and 15 packets still leave room to seal the close.
TEST_F(RteArgusTest, AKeyNearItsPacketLimitEndsTheLinkWithACloseTheEdgeReads) {
  // The access point answers over TLS, so the edge's session is the only kut connection, and so the only one limited.
  DeploymentSettings::Get().tls_port = ap_.port();
  rte_ap_client_factory_clear_server_list(factory_);
  const char* ips[] = {"127.0.0.1"};
  rte_ap_client_factory_append_server_list(factory_, ips, 1, nullptr, 0, kServerTls);
  const std::string closing = "packet keys used up, close connection";
  const std::string read = "on connection close received, reason: 2, detail: packet keys used up";
  for (uint64_t limit : {8u, 15u}) {
    SCOPED_TRACE(limit);
    kelto::testing::ScopedLogCapture log(1);
    kut::AesSysGcmEncrypter::SetThreadLimitForTest(limit);
    // A loaded machine can end the session otherwise first (a handshake slowed past the edge's time-out); the link
    // connects again.
    for (int attempt = 0; attempt < 3 && !log.Contains(closing); ++attempt) {
      events_.log.clear();
      Connect();
      ASSERT_TRUE(Heard("connect 1"));
      // One report at a time, each heard and acknowledged by the edge, until the key refuses more.
      auto closed = [&] { return std::count(events_.log.begin(), events_.log.end(), "state 3 0") > 0; };
      for (uint32_t seq = 1; seq <= limit && !closed(); ++seq) {
        size_t heard = edge_.packets().size();
        ASSERT_EQ(rte_argus_send(link_, 4, 0, 10, seq, 0, "x", 1), 0) << ::testing::PrintToString(events_.log);
        facility_.RunUntil([&] { return closed() || edge_.packets().size() > heard; });
      }
      ASSERT_TRUE(Heard("state 3 0"));
    }
    EXPECT_EQ(std::vector<std::string>(events_.log.end() - 3, events_.log.end()),
              (std::vector<std::string>{"error 4", "disconnect", "state 3 0"}));
    EXPECT_EQ(log.Count(closing), 1);
    ASSERT_TRUE(facility_.RunUntil([&] { return log.Contains(read); }, 30000));
    EXPECT_EQ(log.Count(read), 1);
    EXPECT_FALSE(log.Contains("fail to seal packet"));
  }
}

// A key of one packet is spent on the first report, and the ack of the edge's answer, sent by the connection's ack
// alarm before its tick closes, can no longer be sealed: the link hears the close once, and frees its transport, and
// with it the kut platform and network, only once the ack flush is done. The host's log gets the failure, a failed
// check of the transport, at its error level.
TEST_F(RteArgusTest, AnAckThatCanNoLongerBeSealedEndsTheLinkOnceAfterTheAckFlush) {
  // The access point answers over TLS, so the edge's session is the only kut connection, and so the only one limited.
  DeploymentSettings::Get().tls_port = ap_.port();
  rte_ap_client_factory_clear_server_list(factory_);
  const char* ips[] = {"127.0.0.1"};
  rte_ap_client_factory_append_server_list(factory_, ips, 1, nullptr, 0, kServerTls);
  transport::testsupport::ScopedLevelHost host(facility_.loop());
  kut::AesSysGcmEncrypter::SetThreadLimitForTest(1);
  Connect();
  ASSERT_TRUE(Heard("connect 1"));
  ASSERT_EQ(rte_argus_send(link_, 4, 0, 10, 1, 0, "x", 1), 0);
  ASSERT_TRUE(Heard("state 3 0"));
  EXPECT_EQ(std::vector<std::string>(events_.log.end() - 3, events_.log.end()),
            (std::vector<std::string>{"error 4", "disconnect", "state 3 0"}));
  EXPECT_EQ(host.LevelsOf("fail to seal packet, close connection"), std::vector<int>{RTE_TP_LOG_ERROR});
}

// The access point can answer the link's request twice: a DNS result gives the pending request a second transport,
// and a request already answered still hands on a later answer. The second answer meets the link dialling the edge
// of the first; the link keeps that one connection, so each report goes out once and is acknowledged once. The edge
// sits behind a relay on a simulated clock: nothing reaches it before both answers are in.
TEST_F(RteArgusTest, ASecondAnswerWhileTheEdgeIsDialledLeavesOneConnectionThatCarriesEachReportOnce) {
  g_now_ms = 3000500;
  rte_argus_set_clock(ManualNow);
  std::atomic<int64_t> relay_us{0};
  testing::LossyRelay::Options options;
  options.now_us = [&relay_us] { return relay_us.load(); };
  options.up.delay_us = 1000;
  options.down.delay_us = 1000;
  testing::LossyRelay relay(edge_.port(), options);
  ASSERT_TRUE(relay.Start());
  DialEdgesAt(relay.port());
  testing::ScopedLogCapture log;
  // Moves the relay's clock a millisecond at a time until `done`, for at most `steps` milliseconds.
  auto pump = [&](const std::function<bool()>& done, int steps = 3000) {
    for (int step = 0; step < steps && !done(); ++step) {
      relay_us += 1000;
      relay.Tick();
      facility_.RunUntil(done, 5);
    }
    return done();
  };

  AccessPointScript held;
  held.hold = true;
  ap_.set_script(held);
  Connect();
  // The request goes out as kut early data and again once connected; the DNS result's transport sends it twice more.
  ASSERT_TRUE(facility_.RunUntil([&] { return ap_.requests().size() >= 2; }));
  const size_t requests = ap_.requests().size();
  const char* ips[] = {"127.0.0.1"};
  const uint16_t port = ap_.port();
  rte_ap_client_factory_set_dns_result(factory_, ips, 1, &port, 1, kServerKut);
  ASSERT_TRUE(facility_.RunUntil([&] { return ap_.requests().size() >= requests + 2; }));
  // Each transport hands on its first answer and closes.
  ap_.release_held();
  ASSERT_TRUE(facility_.RunUntil([&] { return log.Count(" success, opid") >= 2; }));
  EXPECT_EQ(events_.log, (std::vector<std::string>{"state 0 1", "state 1 2"}));

  ASSERT_TRUE(pump([&] { return !events_.log.empty() && events_.log.back() == "connect 1"; }));
  ASSERT_EQ(rte_argus_send(link_, 4, 0, 10, 5, 0, "x", 1), 0);
  ASSERT_TRUE(pump([&] { return events_.log.back() != "connect 1"; }));
  pump([] { return false; }, 20);  // a copy on another connection would show meanwhile
  EXPECT_EQ(events_.log, (std::vector<std::string>{"state 0 1", "state 1 2", "state 2 3", "connect 1", "resp 1 5 0"}));
  ASSERT_EQ(edge_.packets().size(), 1u);
  EXPECT_EQ(edge_.packets()[0].seq, 5u);
}

// Holds the facility's posted steps back while asked, so a test decides when they run.
class HeldPosts {
 public:
  explicit HeldPosts(rte_facility_delegate_t* table) : table_(table), post_(table->task_post) {
    current_ = this;
    table_->task_post = [](const rte_facility_delegate_t* table, void (*task)(void*, void*), void* a, void* b) {
      if (current_->holding_) {
        current_->held_.push_back({task, a, b});
      } else {
        current_->post_(table, task, a, b);
      }
    };
  }
  ~HeldPosts() {
    Release();
    table_->task_post = post_;
    current_ = nullptr;
  }
  void Hold() { holding_ = true; }
  size_t held() const { return held_.size(); }
  void Release() {
    holding_ = false;
    for (auto& t : held_) post_(table_, t.task, t.a, t.b);
    held_.clear();
  }

 private:
  struct Task {
    void (*task)(void*, void*);
    void* a;
    void* b;
  };
  static inline HeldPosts* current_ = nullptr;
  rte_facility_delegate_t* table_;
  decltype(rte_facility_delegate_t::task_post) post_;
  bool holding_ = false;
  std::vector<Task> held_;
};

// A transport error that meets a link disconnecting from CONNECTED ends it with one notice, and the posted
// disconnect step still drops its own reference: the link lives on and connects again.
TEST_F(RteArgusTest, ATransportErrorWhileDisconnectingDropsTheDisconnectReferenceOnce) {
  // The acknowledgement's round trip is in whole seconds; on a clock that stands still it is 0 however slow the run.
  g_now_ms = 7000500;
  rte_argus_set_clock(ManualNow);
  HeldPosts posts(facility_.table());
  Connect();
  ASSERT_TRUE(Heard("connect 1"));
  ASSERT_EQ(rte_argus_send(link_, 4, 0, 10, 1, 0, "x", 1), 0);  // the edge answers on the stream it heard
  ASSERT_TRUE(Heard("resp 1 1 0"));
  posts.Hold();
  ASSERT_EQ(rte_argus_disconnect(link_), 0);
  ASSERT_EQ(posts.held(), 1u);  // the disconnect step
  rte_argus_debug_config_t debug{};
  debug.enable = 1;
  debug.fail_on_data = 1;
  debug.state_callback = OnState;
  debug.state_user = &events_;
  rte_argus_set_debug_config(link_, &debug);
  events_.log.clear();
  edge_.send_all(std::string(20, '\0'));
  ASSERT_TRUE(Heard("state 4 0"));
  EXPECT_EQ(events_.log, (std::vector<std::string>{"error 1", "disconnect", "state 4 0"}));
  posts.Release();
  facility_.RunUntil([] { return false; }, 50);
  EXPECT_EQ(events_.log.size(), 3u);  // the step finds the link idle: no second notice
  debug.fail_on_data = 0;
  rte_argus_set_debug_config(link_, &debug);
  Connect();
  ASSERT_TRUE(Heard("connect 1"));
}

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

// Over TCP the edge's acknowledgements arrive cut anywhere: in 10-byte halves, or re-cut into 30-byte writes that
// join the end of one to the start of the next. Each sent packet is acknowledged exactly once, and a number the
// resend cache does not hold (acknowledged already, or never sent) is ignored.
TEST_F(RteArgusTest, AcknowledgementsCutAnywhereInTheStreamReportEachSentPacketOnce) {
  g_now_ms = 5000000;
  rte_argus_set_clock(ManualNow);
  for (size_t write_size : {10u, 30u}) {
    SCOPED_TRACE(write_size);
    edge_.set_tcp_write_size(write_size);
    Connect(kLinkTcp);
    ASSERT_TRUE(Heard("connect 1"));
    // Resends fall due only as the link's clock moves, and it stands still.
    rte_argus_link_config_t cache{1, 1000, 3, 0};
    rte_argus_set_link_config(link_, &cache);
    events_.log.clear();
    constexpr uint32_t kPackets = 30;  // 600 bytes of acknowledgements: whole writes of either size
    std::vector<std::string> expected;
    for (uint32_t seq = 1; seq <= kPackets; ++seq) {
      ASSERT_EQ(rte_argus_send(link_, 4, 0, 10, seq, 0, "x", 1), 0);
      expected.push_back("resp 1 " + std::to_string(seq) + " 0");
    }
    ASSERT_TRUE(facility_.RunUntil([&] { return events_.log.size() >= kPackets; }))
        << ::testing::PrintToString(events_.log);
    EXPECT_EQ(expected, events_.log);
    // A repeated acknowledgement and one for a number never sent, then the next packet's: only that one counts.
    edge_.send_all(AckRecord(5, 5000) + AckRecord(77, 5000));
    ASSERT_EQ(rte_argus_send(link_, 4, 0, 10, kPackets + 1, 0, "x", 1), 0);
    expected.push_back("resp 1 " + std::to_string(kPackets + 1) + " 0");
    ASSERT_TRUE(facility_.RunUntil([&] { return events_.log.size() > kPackets; }));
    facility_.RunUntil([] { return false; }, 50);
    EXPECT_EQ(expected, events_.log);
    rte_argus_set_link_config(link_, nullptr);
    ASSERT_EQ(rte_argus_disconnect(link_), 0);
    ASSERT_TRUE(Heard("disconnect"));
  }
  rte_argus_set_clock(nullptr);
}

// An edge that stops reading cannot make the link queue without bound: once the transport holds 1 MiB, writes are
// refused and the link ends the connection, so its owner reconnects.
TEST_F(RteArgusTest, AnEdgeThatStopsReadingEndsTheConnectionOnceTheQueueIsFull) {
  Connect(kLinkTcp);
  ASSERT_TRUE(Heard("connect 1"));
  edge_.set_tcp_reading(false);
  events_.log.clear();
  HostLog().clear();
  const std::string payload(60000, 'q');
  constexpr int kSends = 200;  // 12 MB
  int accepted = 0;
  for (int i = 0; i < kSends; ++i) {
    ASSERT_EQ(rte_argus_send(link_, 4, 0, 10, static_cast<uint32_t>(i + 1), 0, payload.data(), payload.size()), 0);
    bool refused = false;
    for (auto& line : HostLog()) refused = refused || line.find(") Send buffer fail") != std::string::npos;
    if (refused) break;
    ++accepted;
  }
  // Nothing ran the loop meanwhile, so every accepted byte is still queued: 17 packets of 60020 bytes fit 1 MiB.
  EXPECT_EQ(17, accepted);
  ASSERT_TRUE(Heard("state 3 0"));
  EXPECT_EQ(events_.log, (std::vector<std::string>{"error 0", "disconnect", "state 3 0"}));
  edge_.set_tcp_reading(true);
  Connect(kLinkTcp);
  ASSERT_TRUE(Heard("connect 1"));
  ASSERT_EQ(rte_argus_send(link_, 4, 0, 10, 500, 0, "x", 1), 0);
  ASSERT_TRUE(facility_.RunUntil([&] { return events_.log.back().rfind("resp 1 500 ", 0) == 0; }));
}

// Stands in for the facility's timer while the link makes its resend cache: the test fires the cache's tick itself,
// and nothing else of the loop runs in between.
class CacheTicks {
 public:
  ~CacheTicks() {
    if (timer_) timer_->owner = nullptr;
  }
  void Install(rte_facility_delegate_t* table, const std::function<void()>& make_cache) {
    auto create = table->timer_create;
    current_ = this;
    table->timer_create = [](rte_facility_delegate_t*, void (*on_timer)(rte_tp_timer_t*, void*), unsigned int,
                             int) -> rte_tp_timer_t* {
      auto* timer = new Timer();
      timer->owner = current_;
      timer->on_timer = on_timer;
      timer->c.base.version = 1;
      timer->c.base.destroy = [](rte_tp_object_t* object) {
        auto* t = reinterpret_cast<Timer*>(object);
        if (t->owner) t->owner->timer_ = nullptr;
        delete t;
      };
      timer->c.start = [](rte_tp_timer_t* t, void* user) { reinterpret_cast<Timer*>(t)->user = user; };
      timer->c.stop = [](rte_tp_timer_t*) {};
      current_->timer_ = timer;
      return &timer->c;
    };
    make_cache();
    table->timer_create = create;
    current_ = nullptr;
  }
  bool armed() const { return timer_ && timer_->user; }
  void Fire() { timer_->on_timer(&timer_->c, timer_->user); }

 private:
  struct Timer {
    rte_tp_timer_t c{};
    CacheTicks* owner = nullptr;
    void (*on_timer)(rte_tp_timer_t*, void*) = nullptr;
    void* user = nullptr;
  };
  static inline CacheTicks* current_ = nullptr;
  Timer* timer_ = nullptr;
};

// An edge that stops reading leaves records in the TCP send queue. A resend tick that finds a record's last copy
// still there writes no second one, so the queue does not grow by resends; the tick still counts as a resend, so
// the record is given up on time. Once the copies have left, each tick sends every unacknowledged record once.
TEST_F(RteArgusTest, AResendTickQueuesNoSecondCopyOfARecordStillInTheSendQueue) {
  edge_.set_ack(ReportEdgePeer::Ack::kNone);
  Connect(kLinkTcp);
  ASSERT_TRUE(Heard("connect 1"));
  g_now_ms = 2000000;
  rte_argus_set_clock(ManualNow);
  CacheTicks ticks;
  rte_argus_link_config_t cache{1, 1000, 5, 0};
  ticks.Install(facility_.table(), [&] { rte_argus_set_link_config(link_, &cache); });
  ASSERT_TRUE(ticks.armed());
  events_.log.clear();
  auto numbers = [&] {
    std::vector<uint32_t> seqs;
    for (const auto& p : edge_.packets()) seqs.push_back(p.seq);
    return seqs;
  };

  // The loop does not run from the first send to the third tick: every byte written stays in the send queue.
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(rte_argus_send(link_, 4, 0, 10, seq, 0, "abc", 3), 0);
  for (int tick = 0; tick < 3; ++tick) {
    g_now_ms += 1000;
    ticks.Fire();
  }
  ASSERT_TRUE(facility_.RunUntil([&] { return edge_.packets().size() >= 3; }));
  facility_.RunUntil([] { return false; }, 100);
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{1, 2, 3}));

  // Sent now: the last two resends go out, one copy per record and tick, in ascending order, with the first bytes.
  for (size_t tick = 1; tick <= 2; ++tick) {
    g_now_ms += 1000;
    ticks.Fire();
    ASSERT_TRUE(facility_.RunUntil([&] { return edge_.packets().size() >= 3 + 3 * tick; }));
  }
  facility_.RunUntil([] { return false; }, 100);
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{1, 2, 3, 1, 2, 3, 1, 2, 3}));
  auto packets = edge_.packets();
  for (size_t i = 3; i < packets.size(); ++i) EXPECT_EQ(packets[i].raw, packets[i % 3].raw) << i;
  EXPECT_TRUE(events_.log.empty());

  // Five resends are spent: the next tick gives every record up, the highest number first, and sends nothing.
  g_now_ms += 1000;
  ticks.Fire();
  EXPECT_EQ(events_.log, (std::vector<std::string>{"resp 0 3 4294967295", "resp 0 2 4294967295",
                                                   "resp 0 1 4294967295"}));
  facility_.RunUntil([] { return false; }, 100);
  EXPECT_EQ(edge_.packets().size(), 9u);
}

// Where a stop meets a link whose edge has not answered the kut handshake: before the first hello left (its connect
// step still pending), or after it (its retransmission timer armed).
class RteArgusStopTest : public RteArgusTest, public ::testing::WithParamInterface<bool> {};

// The host stops as the proxy service does: the link is destroyed, then at once its transport factory. The disconnect
// ends the edge transport there and then and a posted step ends the attempt, so nothing of the link's reaches the
// freed factory afterwards: the edge hears no further hello, however long the loop turns.
TEST_P(RteArgusStopTest, AStopWhileTheEdgeHandshakeIsPendingEndsTheEdgeTransportFirst) {
  const bool after_first_hello = GetParam();
  kelto::testing::RawPeer silent_edge;
  ASSERT_TRUE(silent_edge.ok());
  DialEdgesAt(silent_edge.port());
  Connect();
  ASSERT_TRUE(Heard("state 1 2"));
  if (after_first_hello) {
    ASSERT_TRUE(facility_.RunUntil([&] {
      silent_edge.Drain();
      return !silent_edge.received().empty();
    }));
  } else {
    ASSERT_EQ(silent_edge.Drain(), 0u);  // the connect step runs on a later turn of the loop
  }
  const size_t hellos = silent_edge.received().size();

  rte_argus_destroy(link_);
  link_ = nullptr;
  rte_kltp_factory_destroy(transports_);
  transports_ = nullptr;
  // Past the hello's first two retransmission times (150-250 ms, then twice that).
  facility_.RunUntil([] { return false; }, 1000);
  silent_edge.Drain();
  EXPECT_EQ(silent_edge.received().size(), hellos);
  EXPECT_EQ(events_.log, (std::vector<std::string>{"state 0 1", "state 1 2", "state 2 4", "disconnect", "state 4 0"}));
}

INSTANTIATE_TEST_SUITE_P(Handshake, RteArgusStopTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AfterTheFirstHello" : "BeforeTheFirstHello");
                         });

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
