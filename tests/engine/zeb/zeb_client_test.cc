#include "engine/rtc_core/zeb_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/facilities/impl/ap/uni_lbs_messages.h"
#include "engine/main/base_context.h"
#include "engine/main/facility.h"
#include "engine/rtc_core/zeb_controller.h"
#include "engine/rtc_core/zeb_socket.h"
#include "engine/runtime/commons/ip.h"
#include "engine/utils/crypto/cert_collection.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "engine/utils/tools/tools.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/edge_peer.h"
#include "testing/engine/tcp_echo_peer.h"
#include "testing/engine/tcp_peers.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/tls_trust.h"
#include "tests/engine/zeb/zeb_test_support.h"

namespace kelto {
namespace zeb {
namespace {

using access_point::protocol::EdgeServiceAddress;
using kelto::testing::AccessPointPeer;
using kelto::testing::EdgeJoinScript;
using kelto::testing::EdgePeer;
using testsupport::kAppId;
using testsupport::LoopTurnZebTime;
using testsupport::OnMajor;
using testsupport::ScopedZebEngine;
using testsupport::SignalLog;

constexpr uint32_t kChain = 5;

// 127.0.0.1 as log lines show it.
std::string Loopback() { return commons::ip::to_desensitize_string(std::string("127.0.0.1")); }

// The engine started for real (base service, facility on the major worker), P-AP answering the edge list and P-EDGE
// relaying to a framed echo server. The controller and its edge client live on the major worker with a manual clock.
class ZebEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The access-point client reaches P-AP over TLS and the edge over kut, trusting the test authority.
    access_point::testsupport::TestAuthorityFile();
    utils::crypto::internal::CertCollection::SetOnPremisesRootCA(kelto::testing::TestCa::Shared().cert_pem());
    ASSERT_TRUE(edge_.ok());
    edge_.set_chain(kChain, "127.0.0.1", echo_.port());
    engine_started_ = std::make_unique<ScopedZebEngine>();
    ASSERT_TRUE(engine_started_->started());
    OnMajor([&] {
      engine_ = std::make_unique<config::ConfigEngine>();
      parameters_ = std::make_unique<ZebParameterCollection>(*engine_);
      signals_ = std::make_unique<signal::SigCollection>();
      signal_log_ = std::make_unique<SignalLog>(*signals_);
      context_.token = "token";
      controller_ = std::make_unique<ZebController>(&context_, "instance", signals_.get(), parameters_.get(), &time_);
    });
    Set("{\"zeb.ap_addresses\":[\"127.0.0.1\"],\"zeb.ap_port\":" + std::to_string(ap_.port()) + "}");
  }
  void TearDown() override {
    OnMajor([&] {
      for (ZebSocket* socket : sockets_) controller_->Close(socket);
      controller_.reset();
      signal_log_.reset();
      signals_.reset();
      parameters_.reset();
      engine_.reset();
    });
    engine_started_.reset();
    utils::crypto::internal::CertCollection::SetOnPremisesRootCA("");
  }

  void Set(const std::string& json) {
    OnMajor([&] { engine_->onSetParameters(nullptr, commons::cjson::JsonWrapper(json), false, true, false); });
  }
  void Advance(uint64_t ms) {
    OnMajor([&] { time_.Advance(ms); });
  }
  // Polls on the major worker until the predicate holds, at most 10 s.
  bool WaitFor(const std::function<bool()>& done) {
    const uint64_t deadline = commons::tick_ms() + 10000;
    while (commons::tick_ms() < deadline) {
      bool ok = false;
      OnMajor([&] { ok = done(); });
      if (ok) return true;
      std::this_thread::yield();
    }
    return false;
  }
  // A new socket's connect; the request id it was given.
  std::string Connect(ZebSocket** out = nullptr, uint32_t chain = kChain) {
    ZebSocket* socket = nullptr;
    OnMajor([&] { socket = controller_->CreateSocket(kZebSocketTcp); });
    sockets_.push_back(socket);
    char id[ZebController::kRequestIdBytes] = {};
    EXPECT_EQ(kZebConnectStarted, socket->Connect(id, chain, ZebSocketOptions()));
    if (out != nullptr) *out = socket;
    return id;
  }
  std::vector<std::string> Signals(const std::string& prefix) {
    std::vector<std::string> lines;
    OnMajor([&] { lines = signal_log_->With(prefix); });
    return lines;
  }
  size_t LogCount(const std::string& text) {
    size_t n = 0;
    for (const auto& line : engine_started_->log().lines()) n += line.second == text ? 1 : 0;
    return n;
  }
  int State() {
    int state = 0;
    OnMajor([&] { state = controller_->client()->connection_state(); });
    return state;
  }
  // Sends the bytes once the server link is ready; the first result that is not "try again" (-11, -202, -207).
  int SendWhenReady(ZebSocket* socket, const std::string& bytes) {
    int result = transport::kStreamWouldBlock;
    WaitFor([&] {
      result = controller_->SendBuffer(socket, bytes.data(), static_cast<uint32_t>(bytes.size()));
      return result != transport::kStreamWouldBlock && result != -kZebStatusJoining &&
             result != -kZebStatusReconnecting;
    });
    return result;
  }
  // A frame the framed echo answers with itself.
  static std::string EchoFrame() { return std::string("\x09\x00" "abcdefg", 9); }
  // A connection through the one edge that has carried one echoed frame; null when it did not. `spend_credit`: first
  // the client's credit is spent (SpendCredit).
  ZebSocket* EchoedConnection(bool spend_credit = false) {
    ap_.set_edge_list(ZebClient::kEdgeServiceId, {AccessPointPeer::LoopbackEdge(edge_.port())});
    edge_.set_spend_client_credit(spend_credit);
    ZebSocket* socket = nullptr;
    const uint64_t connection = edge_.connects().size() + 1;
    Connect(&socket);
    if (spend_credit && !SpendCredit(socket, connection)) return nullptr;
    const std::string frame = EchoFrame();
    if (SendWhenReady(socket, frame) != static_cast<int>(frame.size())) return nullptr;
    return ReadAtLeast(socket, frame.size()) == frame ? socket : nullptr;
  }
  // With the edge spending its clients' credit (EdgePeer::set_spend_client_credit): the socket sends one byte of
  // filler once the link is ready, so its relayed stream reaches the edge with it; once the edge knows the credit of
  // connection `connection`, the socket sends the rest of it; the edge takes it all in and drops it. Each step waits at
  // most 10 s. From then on the connection has at most EdgePeer::kHeldWindow in flight while the edge holds its reads,
  // however long the round trip its host measured.
  bool SpendCredit(ZebSocket* socket, uint64_t connection) {
    const std::string piece(65536, '\0');
    EdgePeer::UploadState state;
    uint64_t sent = 0;
    for (uint64_t credit = 1; sent < credit; credit = state.credit) {
      const size_t size = static_cast<size_t>(std::min<uint64_t>(piece.size(), credit - sent));
      const int n = SendWhenReady(socket, piece.substr(0, size));
      if (n <= 0) return false;
      sent += static_cast<uint64_t>(n);
      const auto taken = [&](const EdgePeer::UploadState& upload) {
        return upload.credit != 0 && upload.credit_taken == sent;
      };
      state = edge_.AwaitUpload(connection, taken, std::chrono::seconds(10));
      if (state.credit == 0 || state.credit_taken != sent) return false;
    }
    return true;
  }
  std::string ReadAtLeast(ZebSocket* socket, size_t n) {
    std::string got;
    WaitFor([&] {
      char buffer[4096];
      int read = controller_->ReadBuffer(socket, buffer, sizeof(buffer));
      if (read > 0) got.append(buffer, read);
      return got.size() >= n || (read < 0 && read != transport::kStreamWouldBlock);
    });
    return got;
  }

  AccessPointPeer ap_{AccessPointPeer::Tcp::kTls, true};
  kelto::testing::FramedTcpServer echo_;
  EdgePeer edge_;
  EdgePeer second_edge_;
  std::unique_ptr<ScopedZebEngine> engine_started_;
  LoopTurnZebTime time_;
  ZebServiceContext context_;
  std::unique_ptr<config::ConfigEngine> engine_;
  std::unique_ptr<ZebParameterCollection> parameters_;
  std::unique_ptr<signal::SigCollection> signals_;
  std::unique_ptr<SignalLog> signal_log_;
  std::unique_ptr<ZebController> controller_;
  std::vector<ZebSocket*> sockets_;
};

TEST(ZebFrameTest, AStreamDatagramGoesOutBehindItsLengthCountingItself) {
  EXPECT_EQ(FrameStreamDatagram("0123456789"), std::string("\x0C\x00", 2) + "0123456789");
  EXPECT_EQ(FrameStreamDatagram(""), std::string("\x02\x00", 2));
  EXPECT_EQ(FrameStreamDatagram(std::string(300, 'x')).substr(0, 2), std::string("\x2E\x01", 2));
}

TEST_F(ZebEdgeTest, OneEdgeListAndOneJoinServeEveryWaitingConnectionAndBytesCrossTheEdge) {
  ap_.set_edge_list(ZebClient::kEdgeServiceId, {AccessPointPeer::LoopbackEdge(edge_.port())}, "ticket-1", "42");
  ap_.set_script([] {
    kelto::testing::AccessPointScript s;
    s.hold = true;
    return s;
  }());
  ZebSocket* first = nullptr;
  std::vector<std::string> ids = {Connect(&first), Connect(), Connect(), Connect()};
  EXPECT_EQ(1u, LogCount("[zeb] Send AP Request, service_id = 19"));
  EXPECT_EQ(3u, LogCount("[zeb] waiting for ap response, will continue when ap response"));
  EXPECT_EQ(kConnectionStateConnecting, State());
  ASSERT_TRUE(WaitFor([&] { return !ap_.requests().empty(); }));
  // The edge-list request: {[19], app id, "", {14: "1"}, 0}.
  const auto request = ap_.requests().front();
  EXPECT_EQ(19u, request.service_id);
  ASSERT_EQ(1u, request.message.bodies.size());
  EXPECT_EQ(12, request.message.bodies[0].uri);
  access_point::protocol::UniLbsRequest body;
  commons::unpacker u(request.message.bodies[0].body.data(), request.message.bodies[0].body.size());
  body.unmarshall(u);
  EXPECT_EQ(std::vector<uint32_t>{19}, body.service_ids);
  EXPECT_EQ(kAppId, body.app_id);
  EXPECT_EQ("", body.install_id);
  EXPECT_EQ((std::map<int32_t, std::string>{{14, "1"}}), body.detail);
  EXPECT_EQ(0u, body.value);

  ap_.set_script(kelto::testing::AccessPointScript::ok());
  ap_.release_held();
  ASSERT_TRUE(WaitFor([&] { return edge_.connects().size() == 4; }));
  ASSERT_EQ(1u, edge_.joins().size());
  const auto join = edge_.joins()[0];
  EXPECT_EQ("ticket-1", join.edge_ticket);
  EXPECT_EQ("instance", join.instance_id);
  EXPECT_EQ(32u, join.client_connection_id.size());
  EXPECT_EQ((std::vector<std::string>{"state 2 1", "state 3 2"}), Signals("state"));

  // Each connect request: opid, chain, vid of detail 8, an empty target (00 00 00 00 00), the request id.
  const auto connects = edge_.connects();
  for (size_t i = 0; i < connects.size(); ++i) {
    EXPECT_EQ(i, connects[i].opid);
    EXPECT_EQ(kChain, connects[i].chain_id);
    EXPECT_EQ(42u, connects[i].vid);
    commons::packer p;
    p << connects[i].target;
    EXPECT_EQ(std::string(5, '\0'), std::string(p.data() + 2, p.position() - 2));
    EXPECT_EQ(ids[i], connects[i].request_id);
  }
  ASSERT_TRUE(WaitFor([&] { return edge_.server_joins().size() == 4; }));
  std::string install_id;
  OnMajor([&] { install_id = facility::GetInstallId(); });
  for (const auto& server_join : edge_.server_joins()) {
    EXPECT_EQ("instance", server_join.instance_id);
    EXPECT_EQ("", server_join.server_connection_id);
    EXPECT_EQ(0u, server_join.server_join_data.rfind("join-", 0));
    EXPECT_EQ((std::map<uint32_t, std::string>{{1, "1.1.0"}, {2, install_id}}), server_join.client_facts);
  }
  EXPECT_EQ(4u, edge_.upstream_ports().size());

  const std::string frame("\x09\x00" "abcdefg", 9);
  ASSERT_EQ(9, SendWhenReady(first, frame));
  EXPECT_EQ(frame, ReadAtLeast(first, frame.size()));
  ASSERT_EQ(9, SendWhenReady(first, frame));
  EXPECT_EQ(frame, ReadAtLeast(first, frame.size()));
  EXPECT_EQ((std::vector<std::string>{"firstPacketSent"}), Signals("firstPacketSent"));
  EXPECT_EQ((std::vector<std::string>{"accelerationStart 5"}), Signals("accelerationStart"));
  EXPECT_EQ((std::vector<std::string>{"firstPacketReceived"}), Signals("firstPacketReceived"));
  // The other three server links connect on their own time: only the first carried bytes so far.
  EXPECT_TRUE(WaitFor([&] { return signal_log_->With("connectServer").size() == 4; }));
  EXPECT_EQ(4u, Signals("connectServer").size());
  EXPECT_EQ(4u, Signals("connectClient").size());

  Advance(ZebClient::kReportPeriodMs);
  EXPECT_EQ((std::vector<std::string>{"connectionCounters 4"}), Signals("connectionCounters"));
  EXPECT_EQ((std::vector<std::string>{"kutCounters 0"}), Signals("kutCounters"));
}

// The edge closes the data stream, the tunnel of the connection's server link, normally both ways while the relayed
// stream is open both ways: the connection stops with reason 8 and its server link ends with the tunnel. Its read
// side had not ended, so a read fails at once rather than waiting for an end that cannot come; nothing more is sent.
TEST_F(ZebEdgeTest, AClosedDataStreamEndsItsConnectionWithReason8AndItsReadSideFailsAtOnce) {
  ZebSocket* socket = EchoedConnection();
  ASSERT_NE(nullptr, socket);
  edge_.close_data_streams();
  ASSERT_TRUE(WaitFor([&] { return !signal_log_->With("accelerationStop").empty(); }));
  EXPECT_EQ((std::vector<std::string>{"accelerationStop 5 8"}), Signals("accelerationStop"));
  char buffer[8];
  EXPECT_EQ(transport::kStreamFailed, OnMajor([&] { return controller_->ReadBuffer(socket, buffer, sizeof(buffer)); }));
  EXPECT_EQ(transport::kStreamRefused, OnMajor([&] { return controller_->SendBuffer(socket, "x", 1); }));
  EXPECT_EQ(transport::kStreamFailed, OnMajor([&] { return controller_->ReadBuffer(socket, buffer, sizeof(buffer)); }));
  // Closing it emits no second stop.
  OnMajor([&] { return controller_->Close(socket); });
  sockets_.erase(std::find(sockets_.begin(), sockets_.end(), socket));
  EXPECT_EQ((std::vector<std::string>{"accelerationStop 5 8"}), Signals("accelerationStop"));
}

// An origin sends a download larger than the server link's read buffer and ends it; the client reads only while the
// edge waits for room on its side. Once that side acknowledged every byte and the end, the edge ends the relay
// normally (the nested session closes at once or once that was acknowledged, or the tunnel closes), or the client
// link dies, with what the client did not read held in the engine. The client's write side, which
// sent nothing, closes delivered either way: after the edge's end, a dead link loses nothing of it. Every byte, then
// the end, is read, and the connection stops with its reason.
TEST_F(ZebEdgeTest, AfterTheEdgesEndEveryByteIsReadThenTheEndAndTheWriteSideClosesAsTheEndWent) {
  struct Case {
    const char* name;
    EdgePeer::RelayEnd end;
    bool kill_link;
    int close_write;
    std::vector<std::string> stops;
  };
  const Case cases[] = {
      {"the session closes", EdgePeer::RelayEnd::kSessionClose, false, 0, {"accelerationStop 6 7"}},
      {"the session closes once acknowledged", EdgePeer::RelayEnd::kSessionCloseWhenAcknowledged, false, 0,
       {"accelerationStop 6 7"}},
      {"the tunnel closes once acknowledged", EdgePeer::RelayEnd::kTunnelCloseWhenAcknowledged, false, 0,
       {"accelerationStop 6 8"}},
      {"the client link dies", EdgePeer::RelayEnd::kDownload, true, 0, {"accelerationStop 6 8"}},
  };
  constexpr size_t kDownload = 3 << 20;
  kelto::testing::TcpEchoPeer origin(kelto::testing::TcpEchoPeer::Mode::kDownload);
  origin.set_download_size(kDownload);
  edge_.set_chain(kChain + 1, "127.0.0.1", origin.port());
  ap_.set_edge_list(ZebClient::kEdgeServiceId, {AccessPointPeer::LoopbackEdge(edge_.port())});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnMajor([&] { signal_log_->lines.clear(); });
    edge_.set_relay_end(c.end);
    const uint64_t before = edge_.connects().size();
    ZebSocket* socket = nullptr;
    Connect(&socket, kChain + 1);
    std::string bytes;
    std::vector<char> buffer(65536);
    // Each wait is bounded; the edge's progress moving starts another. What the client link carried meanwhile tells a
    // silent link from a live one that moves nothing.
    uint64_t acknowledged = 0;
    uint64_t datagrams = 0;
    uint64_t datagrams_before = 0;
    bool waits = false;
    int last_read = 0;
    bool done = false;
    while (!done) {
      datagrams_before = datagrams;
      const bool moved = WaitFor([&] {
        const EdgePeer::RelayProgress progress = edge_.relay_progress();
        done = (c.kill_link ? progress.newest_acknowledged_end : progress.newest_scripted_end) > before;
        datagrams = progress.link_datagrams;
        waits = progress.waits_for_client;
        if (done || progress.acknowledged != acknowledged) {
          acknowledged = progress.acknowledged;
          return true;
        }
        if (progress.connection > before && progress.waits_for_client) {
          last_read = controller_->ReadBuffer(socket, buffer.data(), static_cast<uint32_t>(buffer.size()));
          if (last_read > 0) bytes.append(buffer.data(), static_cast<size_t>(last_read));
        }
        return false;
      });
      ASSERT_TRUE(moved) << "the edge's progress stopped at " << acknowledged << " acknowledged bytes; its link carried "
                         << datagrams - datagrams_before << " datagrams meanwhile; the edge "
                         << (waits ? "waited" : "did not wait") << " for the client's room; the client read "
                         << bytes.size() << " bytes, last " << last_read;
    }
    EXPECT_LT(bytes.size(), kDownload);
    if (c.kill_link) edge_.kill_links();
    ASSERT_TRUE(WaitFor([&] { return !signal_log_->With("accelerationStop").empty(); }));
    EXPECT_EQ(c.close_write, OnMajor([&] { return controller_->CloseWrite(socket); }));
    int end = 0;
    ASSERT_TRUE(WaitFor([&] {
      while ((end = controller_->ReadBuffer(socket, buffer.data(), static_cast<uint32_t>(buffer.size()))) > 0) {
        bytes.append(buffer.data(), static_cast<size_t>(end));
      }
      return end != transport::kStreamWouldBlock && end != -kZebStatusReconnecting;
    }));
    EXPECT_EQ(transport::kStreamEnded, end);
    EXPECT_EQ(kDownload, bytes.size());
    size_t prefix = 0;
    while (prefix < bytes.size() && bytes[prefix] == kelto::testing::TcpEchoPeer::DownloadByte(prefix)) ++prefix;
    EXPECT_EQ(bytes.size(), prefix);
    EXPECT_EQ(c.close_write, OnMajor([&] { return controller_->CloseWrite(socket); }));
    EXPECT_EQ(c.stops, Signals("accelerationStop"));
    OnMajor([&] { return controller_->Close(socket); });
    sockets_.erase(std::find(sockets_.begin(), sockets_.end(), socket));
    if (c.kill_link) {
      ASSERT_TRUE(WaitFor([&] { return State() == kConnectionStateConnected; }));
    }
  }
}

// The edge holds its reads while more than its stream window is sent, so part of it is unacknowledged when the write
// side closes: the close says so (-11) until the edge has taken every byte, which a write notice tells.
TEST_F(ZebEdgeTest, AHalfCloseCrossesTheEdgeAfterEveryByteAndTheUpstreamsCloseComesBack) {
  ZebSocket* socket = EchoedConnection(true);
  ASSERT_NE(nullptr, socket);
  const std::string frame = EchoFrame();
  std::string frames;
  for (int i = 0; i < 8192; ++i) frames += frame;
  edge_.hold_reads(true);
  ASSERT_EQ(static_cast<int>(frames.size()), SendWhenReady(socket, frames));
  int writes = 0;
  socket->RegisterOnWriteCallback([](void* n) { ++*static_cast<int*>(n); }, &writes);
  EXPECT_EQ(transport::kStreamWouldBlock, OnMajor([&] { return controller_->CloseWrite(socket); }));
  EXPECT_EQ(-212, OnMajor([&] { return controller_->SendBuffer(socket, frame.data(), frame.size()); }));
  edge_.hold_reads(false);
  ASSERT_TRUE(WaitFor([&] { return writes == 1; }));
  EXPECT_EQ(0, OnMajor([&] { return controller_->CloseWrite(socket); }));
  // Our side is closed (-212), or already the whole stream when the echo closed first (-204).
  const int after = OnMajor([&] { return controller_->SendBuffer(socket, frame.data(), frame.size()); });
  EXPECT_TRUE(after == -212 || after == -204) << after;
  // The echo answers what came before the close, then closes too.
  EXPECT_EQ(frames, ReadAtLeast(socket, frames.size()));
  int end = 0;
  ASSERT_TRUE(WaitFor([&] {
    char buffer[16];
    end = controller_->ReadBuffer(socket, buffer, sizeof(buffer));
    return end != transport::kStreamWouldBlock;
  }));
  // Both directions closed normally: the read side reads as closed (-213), not as a connection that is gone.
  EXPECT_EQ(-213, end);
  EXPECT_EQ((std::vector<std::string>{}), Signals("accelerationStop"));
}

// A write side closed before the server link is ready has nothing to close yet: the close waits (-11) and is made once
// the link is ready, after which nothing more is sent.
TEST_F(ZebEdgeTest, AWriteSideClosedBeforeTheLinkIsReadyIsClosedOnceItIs) {
  ap_.set_edge_list(ZebClient::kEdgeServiceId, {AccessPointPeer::LoopbackEdge(edge_.port())});
  // The join is answered once the close was asked: the link cannot be ready before, however slow this thread.
  edge_.set_join(EdgeJoinScript::held_answer());
  ZebSocket* socket = nullptr;
  Connect(&socket);
  int writes = 0;
  socket->RegisterOnWriteCallback([](void* n) { ++*static_cast<int*>(n); }, &writes);
  EXPECT_EQ(transport::kStreamWouldBlock, OnMajor([&] { return controller_->CloseWrite(socket); }));
  ASSERT_TRUE(WaitFor([&] { return edge_.joins().size() == 1; }));
  edge_.answer_held_joins();
  ASSERT_TRUE(WaitFor([&] { return writes == 1; }));
  int closed = transport::kStreamWouldBlock;
  ASSERT_TRUE(WaitFor([&] {
    closed = controller_->CloseWrite(socket);
    return closed != transport::kStreamWouldBlock;
  }));
  EXPECT_EQ(0, closed);
  // Our side is closed (-212), or already the whole stream when the echo closed after it (-204).
  const std::string frame = EchoFrame();
  const int after = OnMajor([&] { return controller_->SendBuffer(socket, frame.data(), frame.size()); });
  EXPECT_TRUE(after == -212 || after == -204) << after;
}

// The edge resets the upload direction: closing the write side afterwards tells that its bytes were not all taken.
TEST_F(ZebEdgeTest, AWriteSideTheEdgeResetClosesAsAFailure) {
  ZebSocket* socket = EchoedConnection();
  ASSERT_NE(nullptr, socket);
  edge_.reset_uploads();
  const std::string frame = EchoFrame();
  ASSERT_TRUE(WaitFor([&] { return controller_->SendBuffer(socket, frame.data(), frame.size()) < 0; }));
  int closed = transport::kStreamWouldBlock;
  ASSERT_TRUE(WaitFor([&] {
    closed = controller_->CloseWrite(socket);
    return closed != transport::kStreamWouldBlock;
  }));
  EXPECT_EQ(transport::kStreamFailed, closed);
}

// The owner closes a connection whose upload the edge took whole (its write side closed and delivered) and ones whose
// upload did not arrive so: still open, closed while part of it waits unsent behind the edge's held reads, or never
// sent a byte. Only the first ends its tunnel, the data stream on the client link, normally; the others reset it, so
// the edge passes the destination a failure rather than a finished request.
TEST_F(ZebEdgeTest, AClosedConnectionEndsItsTunnelNormallyOnlyUnderAnUploadTheEdgeTookWhole) {
  enum class Upload { kDelivered, kOpen, kUnacknowledged, kNothingSent };
  struct Case {
    const char* name;
    Upload upload;
    bool reset;
  };
  const Case kCases[] = {
      {"delivered whole", Upload::kDelivered, false},
      {"still open", Upload::kOpen, true},
      {"closed while the edge holds it", Upload::kUnacknowledged, true},
      {"nothing sent", Upload::kNothingSent, true},
  };
  ap_.set_edge_list(ZebClient::kEdgeServiceId, {AccessPointPeer::LoopbackEdge(edge_.port())});
  edge_.set_spend_client_credit(true);
  const std::string frame = EchoFrame();
  std::vector<EdgePeer::TunnelEnd> expected;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ZebSocket* socket = nullptr;
    Connect(&socket);
    ASSERT_TRUE(WaitFor([&] { return edge_.connects().size() == expected.size() + 1; }));
    const uint64_t connection = edge_.connects().size();
    if (c.upload != Upload::kNothingSent) {
      ASSERT_TRUE(SpendCredit(socket, connection));
    }
    switch (c.upload) {
      case Upload::kDelivered:
        ASSERT_EQ(static_cast<int>(frame.size()), SendWhenReady(socket, frame));
        ASSERT_EQ(frame, ReadAtLeast(socket, frame.size()));
        ASSERT_TRUE(WaitFor([&] { return controller_->CloseWrite(socket) == 0; }));
        break;
      case Upload::kOpen:
        ASSERT_EQ(static_cast<int>(frame.size()), SendWhenReady(socket, frame));
        ASSERT_EQ(frame, ReadAtLeast(socket, frame.size()));
        break;
      case Upload::kUnacknowledged: {
        edge_.hold_reads(true);
        // More than the edge lets in while it holds its reads: some stays unsent, and its end with it.
        std::string frames;
        while (frames.size() <= EdgePeer::kHeldWindow) frames += frame;
        ASSERT_EQ(static_cast<int>(frames.size()), SendWhenReady(socket, frames));
        EXPECT_EQ(transport::kStreamWouldBlock, OnMajor([&] { return controller_->CloseWrite(socket); }));
        break;
      }
      case Upload::kNothingSent:
        // Ready: a send would be taken now.
        ASSERT_TRUE(WaitFor([&] {
          auto it = controller_->client()->connections().find(edge_.connects().back().opid);
          return it != controller_->client()->connections().end() && it->second.ready;
        }));
        break;
    }
    OnMajor([&] { controller_->Close(socket); });
    sockets_.erase(std::find(sockets_.begin(), sockets_.end(), socket));
    expected.push_back({connection, c.reset});
    EXPECT_TRUE(WaitFor([&] { return edge_.tunnel_ends().size() == expected.size(); }));
    EXPECT_EQ(expected, edge_.tunnel_ends());
    edge_.hold_reads(false);
  }
}

// The owner ends a connection before any byte of it was sent, as it does when its first send is refused, while the
// edge is at one of three stages of it: its dial to the origin done but not yet seen (the origin has accepted it), the
// connect answered once the client had ended it, so that no tunnel comes, or the tunnel there. Where the edge cannot
// have heard of the end, the client's link goes. However far the edge got, its origin sees a reset with no byte, never
// a clean end.
TEST_F(ZebEdgeTest, AConnectionEndedBeforeAnyByteResetsItsOriginWhateverStageTheEdgeReachedWithIt) {
  enum class Stage { kDialUnseen, kAnsweredLate, kTunnel };
  const struct {
    const char* name;
    Stage stage;
  } kCases[] = {
      {"dial not seen", Stage::kDialUnseen},
      {"answered after the end", Stage::kAnsweredLate},
      {"tunnel there", Stage::kTunnel},
  };
  ap_.set_edge_list(ZebClient::kEdgeServiceId, {AccessPointPeer::LoopbackEdge(edge_.port())});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    kelto::testing::TcpEchoPeer origin;
    edge_.set_chain(kChain + 1, "127.0.0.1", origin.port());
    // A link the case before killed has been joined again.
    if (!edge_.connects().empty()) {
      ASSERT_TRUE(WaitFor([&] { return State() == kConnectionStateConnected; }));
    }
    const bool held = c.stage != Stage::kTunnel;
    edge_.hold_dials(held);
    ZebSocket* socket = nullptr;
    Connect(&socket, kChain + 1);
    if (held) {
      // The origin accepted the edge's dial.
      const uint64_t deadline = commons::tick_ms() + 10000;
      while (origin.accepted() == 0 && commons::tick_ms() < deadline) std::this_thread::yield();
      ASSERT_EQ(origin.accepted(), 1);
      // And the edge met the dial's end, which it holds unseen.
      ASSERT_TRUE(edge_.AwaitHeldDial(std::chrono::seconds(10)));
    } else {
      ASSERT_TRUE(WaitFor([&] {
        auto it = controller_->client()->connections().find(edge_.connects().back().opid);
        return it != controller_->client()->connections().end() && it->second.ready;
      }));
    }
    OnMajor([&] { controller_->Close(socket); });
    sockets_.erase(std::find(sockets_.begin(), sockets_.end(), socket));
    if (c.stage == Stage::kAnsweredLate) {
      const size_t answered = edge_.relayed();
      edge_.hold_dials(false);
      ASSERT_EQ(edge_.relayed(), answered + 1);
    }
    if (held) edge_.kill_links();
    EXPECT_TRUE(origin.wait_ended(1));
    EXPECT_EQ(origin.resets(), 1);
    EXPECT_EQ(origin.received(), "");
    edge_.hold_dials(false);
  }
}

// The edge ends a connection's server link (it closes the nested session normally): before any byte, with the upload
// still open, and once the client's upload was delivered whole and the download ended. The edge client ends the
// tunnel under the same rule as the owner's close: a reset in the first case, a normal end only in the second.
TEST_F(ZebEdgeTest, AServerLinkEndedByTheEdgeEndsItsTunnelUnderTheRuleOfTheOwnersClose) {
  ap_.set_edge_list(ZebClient::kEdgeServiceId, {AccessPointPeer::LoopbackEdge(edge_.port())});
  {
    SCOPED_TRACE("before any byte");
    edge_.set_close_session_before_data(true);
    ZebSocket* socket = nullptr;
    Connect(&socket);
    ASSERT_TRUE(WaitFor([&] { return !signal_log_->With("accelerationStop").empty(); }));
    EXPECT_EQ((std::vector<std::string>{"accelerationStop 5 7"}), Signals("accelerationStop"));
    ASSERT_TRUE(WaitFor([&] { return edge_.tunnel_ends().size() == 1; }));
    EXPECT_EQ((std::vector<EdgePeer::TunnelEnd>{{1, true}}), edge_.tunnel_ends());
    edge_.set_close_session_before_data(false);
  }
  {
    SCOPED_TRACE("after an upload delivered whole");
    OnMajor([&] { signal_log_->lines.clear(); });
    edge_.set_relay_end(EdgePeer::RelayEnd::kSessionCloseWhenAcknowledged);
    ZebSocket* socket = EchoedConnection();
    ASSERT_NE(nullptr, socket);
    // The echo ends once the upload did; the edge then ends the download and the session.
    ASSERT_TRUE(WaitFor([&] { return controller_->CloseWrite(socket) == 0; }));
    ASSERT_TRUE(WaitFor([&] { return !signal_log_->With("accelerationStop").empty(); }));
    EXPECT_EQ((std::vector<std::string>{"accelerationStop 5 7"}), Signals("accelerationStop"));
    ASSERT_TRUE(WaitFor([&] { return edge_.tunnel_ends().size() == 2; }));
    EXPECT_EQ((std::vector<EdgePeer::TunnelEnd>{{1, true}, {2, false}}), edge_.tunnel_ends());
  }
}

// The edge's upstream resets, at once or after its bytes: the read side gets every byte the upstream sent, then the
// reset as the far end's (the link stays sound), never the normal end nor a failure of the link.
TEST_F(ZebEdgeTest, AnUpstreamsResetEndsTheReadSideAsAFailureAfterEveryByteBeforeIt) {
  ap_.set_edge_list(ZebClient::kEdgeServiceId, {AccessPointPeer::LoopbackEdge(edge_.port())});
  for (size_t size : {size_t{0}, size_t{100000}}) {
    SCOPED_TRACE(size);
    kelto::testing::TcpEchoPeer origin(kelto::testing::TcpEchoPeer::Mode::kDownloadThenReset);
    origin.set_download_size(size);
    // Let go once every byte was read: what the client's side holds unread goes with a reset.
    origin.hold_resets(size != 0);
    edge_.set_chain(kChain + 1, "127.0.0.1", origin.port());
    ZebSocket* socket = nullptr;
    Connect(&socket, kChain + 1);
    std::string bytes = ReadAtLeast(socket, size);
    origin.hold_resets(false);
    std::vector<char> buffer(65536);
    int end = 0;
    ASSERT_TRUE(WaitFor([&] {
      while ((end = controller_->ReadBuffer(socket, buffer.data(), static_cast<uint32_t>(buffer.size()))) > 0) {
        bytes.append(buffer.data(), static_cast<size_t>(end));
      }
      return end != transport::kStreamWouldBlock && end != -kZebStatusJoining && end != -kZebStatusReconnecting;
    }));
    EXPECT_EQ(transport::kStreamReset, end);
    EXPECT_EQ(size, bytes.size());
  }
}

// The link's streams close with its session, so its connections end; the next connection joins again.
TEST_F(ZebEdgeTest, AKilledClientLinkEndsItsConnectionsAndIsJoinedAgainForTheNext) {
  ZebSocket* socket = EchoedConnection();
  ASSERT_NE(nullptr, socket);
  const std::string frame = EchoFrame();
  edge_.kill_links();
  ASSERT_TRUE(WaitFor([&] { return edge_.joins().size() == 2 && State() == kConnectionStateConnected; }));
  EXPECT_EQ((std::vector<std::string>{"state 2 1", "state 3 2", "state 4 7", "state 3 2"}), Signals("state"));
  EXPECT_EQ(2u, LogCount("[zeb] Send AP Request, service_id = 19"));
  EXPECT_EQ((std::vector<std::string>{"accelerationStop 5 8"}), Signals("accelerationStop"));
  // The link's failure, not the far end's reset.
  char buffer[8];
  EXPECT_EQ(transport::kStreamFailed, OnMajor([&] { return controller_->ReadBuffer(socket, buffer, sizeof(buffer)); }));
  ZebSocket* next = nullptr;
  Connect(&next);
  ASSERT_EQ(9, SendWhenReady(next, frame));
  EXPECT_EQ(frame, ReadAtLeast(next, frame.size()));
}

// A network change rebuilds the client link under the connections: each keeps its server link, gets a new data
// stream and is told once the new join succeeded.
TEST_F(ZebEdgeTest, ANetworkChangeRebindsConnectionsToNewDataStreams) {
  ZebSocket* socket = EchoedConnection();
  ASSERT_NE(nullptr, socket);
  const std::string frame = EchoFrame();
  int writes = 0;
  socket->RegisterOnWriteCallback([](void* n) { ++*static_cast<int*>(n); }, &writes);
  // Sent in the change's own turn: a new join may succeed as soon as the worker is free.
  EXPECT_EQ(-kZebStatusReconnecting, OnMajor([&] {
              controller_->client()->OnNetworkChanged(false, 2, 5);
              return controller_->SendBuffer(socket, frame.data(), frame.size());
            }));
  ASSERT_TRUE(WaitFor([&] { return State() == kConnectionStateConnected && writes == 1; }));
  EXPECT_EQ((std::vector<std::string>{"state 2 1", "state 3 2", "state 4 5", "state 3 2"}), Signals("state"));
  EXPECT_EQ(1u, LogCount("[zeb] network is changed"));
  ASSERT_EQ(9, SendWhenReady(socket, frame));
  EXPECT_EQ(frame, ReadAtLeast(socket, frame.size()));
  const auto metas = edge_.data_stream_metas();
  ASSERT_EQ(2u, metas.size());
  EXPECT_EQ(metas[0], metas[1]);
  EXPECT_EQ(1u, edge_.server_joins().size());
  EXPECT_EQ((std::vector<std::string>{}), Signals("accelerationStop"));
}

TEST_F(ZebEdgeTest, TheStagingEnvironmentAsksService21AndRefusesAnAnswerForAnotherService) {
  Set(R"({"zeb.staging_env":true})");
  ap_.set_handler(ZebClient::kEdgeServiceId + 2, access_point::protocol::UniLbsRequest::kUri,
                  [](const access_point::protocol::MessageBody&) {
                    access_point::protocol::UniLbsResponse response;
                    response.detail = {{14, "1"}};
                    commons::packer p;
                    response.pack(p);
                    return kelto::testing::AccessPointAnswer(access_point::protocol::UniLbsResponse::kUri,
                                                             std::string(p.data(), p.length()));
                  });
  ap_.set_script([] {
    kelto::testing::AccessPointScript s;
    s.wrong_service = true;
    return s;
  }());
  Connect();
  ASSERT_TRUE(WaitFor([&] { return engine_started_->log().contains("[zeb] unexpected response from accsss point!"); }));
  EXPECT_EQ(1u, LogCount("[zeb] Send AP Request, service_id = 21"));
  EXPECT_EQ(21u, ap_.requests().front().service_id);
  EXPECT_EQ(0u, edge_.joins().size());
  Set(R"({"zeb.staging_env":false})");
}

TEST_F(ZebEdgeTest, SilentEdgesAreTriedInTurnEvery2000MsThenANewEdgeListIsAsked) {
  EdgePeer& second = second_edge_;
  edge_.set_join(EdgeJoinScript::silence());
  second.set_join(EdgeJoinScript::silence());
  ap_.set_edge_list(ZebClient::kEdgeServiceId,
                    {AccessPointPeer::LoopbackEdge(edge_.port()), AccessPointPeer::LoopbackEdge(second.port())});
  Connect();
  ASSERT_TRUE(WaitFor([&] { return edge_.joins().size() == 1; }));
  const std::string first_timeout = "[zeb] join client " + Loopback() + ":" + std::to_string(edge_.port()) + " timeout";
  Advance(1999);
  EXPECT_EQ(0u, second.joins().size());
  EXPECT_EQ(0u, LogCount(first_timeout));
  // The verdict runs on the loop's next turn.
  Advance(1);
  ASSERT_TRUE(WaitFor([&] { return second.joins().size() == 1; }));
  EXPECT_EQ(1u, LogCount(first_timeout));
  EXPECT_EQ(1u, LogCount("[zeb] Send AP Request, service_id = 19"));
  Advance(2000);
  ASSERT_TRUE(WaitFor([&] { return LogCount("[zeb] Send AP Request, service_id = 19") == 2; }));
  EXPECT_EQ(1u, LogCount(first_timeout));
  EXPECT_EQ(1u, LogCount("[zeb] join client " + Loopback() + ":" + std::to_string(second.port()) + " timeout"));
  EXPECT_EQ(1u, edge_.joins().size());
  EXPECT_EQ(1u, second.joins().size());
}

// A host starved on its own side reaches the join's bound while the edge's answer already waits on the socket: the
// answer is read first and the join stands. The major worker is held from the answer's send to the bound.
TEST_F(ZebEdgeTest, AJoinAnswerWaitingOnTheSocketWhenTheJoinTimeIsUpIsReadAndTheJoinStands) {
  edge_.set_join(EdgeJoinScript::held_answer());
  ap_.set_edge_list(ZebClient::kEdgeServiceId,
                    {AccessPointPeer::LoopbackEdge(edge_.port()), AccessPointPeer::LoopbackEdge(second_edge_.port())});
  ZebSocket* socket = nullptr;
  Connect(&socket);
  ASSERT_TRUE(WaitFor([&] { return edge_.joins().size() == 1; }));
  bool sent = false;
  OnMajor([&] {
    edge_.answer_held_joins();
    sent = edge_.AwaitJoinAnswerSent(std::chrono::seconds(10));
    time_.Advance(ZebClient::kJoinTimeoutMs);
  });
  ASSERT_TRUE(sent);
  const std::string frame = EchoFrame();
  ASSERT_EQ(static_cast<int>(frame.size()), SendWhenReady(socket, frame));
  EXPECT_EQ(frame, ReadAtLeast(socket, frame.size()));
  EXPECT_EQ((std::vector<std::string>{"state 2 1", "state 3 2"}), Signals("state"));
  EXPECT_EQ((std::vector<std::string>{"clientLinkCreated ec=0 ip=127.0.0.1"}), Signals("clientLinkCreated"));
  EXPECT_EQ(0u, LogCount("[zeb] join client " + Loopback() + ":" + std::to_string(edge_.port()) + " timeout"));
  EXPECT_EQ(1u, edge_.joins().size());
  EXPECT_EQ(0u, second_edge_.joins().size());
}

TEST_F(ZebEdgeTest, AJoinAnswerWithCode1EndsTheClientAndRefusesLaterJoins) {
  edge_.set_join(EdgeJoinScript::with_code(1));
  ap_.set_edge_list(ZebClient::kEdgeServiceId, {AccessPointPeer::LoopbackEdge(edge_.port())});
  ZebSocket* socket = nullptr;
  Connect(&socket);
  ASSERT_TRUE(WaitFor([&] { return controller_->client()->connection_state() == kConnectionStateFailed; }));
  EXPECT_EQ((std::vector<std::string>{"state 2 1", "state 5 3"}), Signals("state"));
  EXPECT_EQ(-200, SendWhenReady(socket, "x"));
  Connect();
  EXPECT_EQ(1u, LogCount("[zeb] cannot join due to unrecoverable error: 200"));
}

// The refusal is told on both sides, as a proxy whose client waits for the server's first bytes waits on a read; code
// 1 and any other code alike. The owner's close that follows tells no second stop.
TEST_F(ZebEdgeTest, AConnectAnswerWithCode1FailsThatConnectionWithReason5) {
  struct Case {
    uint32_t code;
    int error;
    const char* stop;
  };
  const Case kCases[] = {{1, -200, "accelerationStop 5 5"}, {2, -209, "accelerationStop 5 6"}};
  ap_.set_edge_list(ZebClient::kEdgeServiceId, {AccessPointPeer::LoopbackEdge(edge_.port())});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    OnMajor([&] { signal_log_->lines.clear(); });
    edge_.set_connect_code(c.code);
    ZebSocket* socket = nullptr;
    OnMajor([&] { socket = controller_->CreateSocket(kZebSocketTcp); });
    sockets_.push_back(socket);
    // Listened for first: over a joined link the answer may come at once.
    int writes = 0;
    int reads = 0;
    socket->RegisterOnWriteCallback([](void* n) { ++*static_cast<int*>(n); }, &writes);
    socket->RegisterOnReadCallback([](void* n) { ++*static_cast<int*>(n); }, &reads);
    char id[ZebController::kRequestIdBytes] = {};
    EXPECT_EQ(kZebConnectStarted, OnMajor([&] { return socket->Connect(id, kChain, ZebSocketOptions()); }));
    ASSERT_TRUE(WaitFor([&] { return !signal_log_->With("accelerationStop").empty(); }));
    EXPECT_EQ((std::vector<std::string>{c.stop}), Signals("accelerationStop"));
    EXPECT_EQ(1, writes);
    EXPECT_EQ(1, reads);
    char buffer[16];
    EXPECT_EQ(c.error, OnMajor([&] { return controller_->ReadBuffer(socket, buffer, sizeof(buffer)); }));
    EXPECT_EQ(c.error, SendWhenReady(socket, "x"));
    EXPECT_EQ(kConnectionStateConnected, State());
    // The edge answering that connect again tells no second stop.
    zeb::protocol::PConnectDDDClientRes again;
    again.opid = edge_.connects().back().opid;
    again.code = c.code;
    commons::packer packed;
    again.pack(packed);
    const std::string failed = "[zeb] connect ddd client " + Loopback() + ":" + std::to_string(edge_.port()) +
                               " with error: " + std::to_string(c.code) + ", opid: " + std::to_string(again.opid);
    edge_.send_control(std::string(packed.data(), packed.length()));
    ASSERT_TRUE(WaitFor([&] {
      size_t told = 0;
      for (const auto& line : engine_started_->log().lines()) told += line.second.find(failed) != std::string::npos;
      return told == 2;
    }));
    EXPECT_EQ((std::vector<std::string>{c.stop}), Signals("accelerationStop"));
    OnMajor([&] { return controller_->Close(socket); });
    sockets_.erase(std::find(sockets_.begin(), sockets_.end(), socket));
    EXPECT_EQ((std::vector<std::string>{c.stop}), Signals("accelerationStop"));
  }
}

TEST_F(ZebEdgeTest, BadEdgeAnswersAreDroppedAndAShortLengthFieldFailsTheLink) {
  // A five-byte address is skipped; the edge after it is used.
  EdgeServiceAddress odd;
  odd.ip = {127, 0, 0, 1, 9};
  odd.port = 1;
  ap_.set_edge_list(ZebClient::kEdgeServiceId, {odd, AccessPointPeer::LoopbackEdge(edge_.port())});
  Connect();
  ASSERT_TRUE(WaitFor([&] { return edge_.connects().size() == 1; }));
  EXPECT_EQ(1u, LogCount("[zeb] ap " + Loopback() + " return with 1 address: " + Loopback() + ", "));

  // An unknown uri, a truncated connect answer and an answer for an unknown opid change nothing.
  zeb::protocol::PConnectDDDClientRes stray;
  stray.opid = 77;
  stray.code = 1;
  commons::packer p;
  stray.pack(p);
  const std::string unknown_uri("\x06\x00\xC8\x00\x09\x00", 6);
  const std::string truncated("\x0A\x00\xC8\x00\x04\x00\x00\x00\x00\x00", 10);
  edge_.send_control(unknown_uri + truncated + std::string(p.data(), p.length()));
  ASSERT_TRUE(WaitFor([&] {
    return engine_started_->log().contains("[zeb] connect ddd client " + Loopback() + ":" + std::to_string(edge_.port()) +
                                    " with error: opid 77 not exist");
  }));
  EXPECT_EQ((std::vector<std::string>{}), Signals("accelerationStop"));
  EXPECT_EQ(kConnectionStateConnected, State());

  // A length field below the 6-byte header cannot be skipped: the link is failed and joined again (the new join may
  // be done before a look at the state could see it reconnecting).
  edge_.send_control(std::string("\x04\x00\x00\x00\x00\x00", 6));
  const std::vector<std::string> rejoined = {"state 2 1", "state 3 2", "state 4 7", "state 3 2"};
  EXPECT_TRUE(WaitFor([&] { return signal_log_->With("state") == rejoined; }));
  EXPECT_EQ(rejoined, Signals("state"));
  EXPECT_TRUE(engine_started_->log().contains("[zeb] bad packet length 4 on control stream"));
  EXPECT_EQ(2u, edge_.joins().size());
}

}  // namespace
}  // namespace zeb
}  // namespace kelto
