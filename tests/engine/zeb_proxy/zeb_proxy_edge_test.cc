#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/rtc_core/proxy_connection.h"
#include "engine/rtc_core/zeb_client.h"
#include "engine/transport/zeb_transport.h"
#include "engine/utils/crypto/cert_collection.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/edge_peer.h"
#include "testing/engine/kut/session_peers.h"
#include "testing/engine/lossy_relay.h"
#include "testing/engine/report_edge_peer.h"
#include "testing/engine/tcp_echo_peer.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/zeb_proxy_service_peer.h"
#include "testing/engine/zeb_timers_peer.h"
#include "testing/engine/tls_trust.h"
#include "tests/engine/runtime/room_refusal.h"
#include "tests/engine/zeb_proxy/zeb_proxy_test_support.h"

namespace kelto {
namespace zeb {
namespace {

using kelto::testing::AccessPointPeer;
using kelto::testing::EdgePeer;
using kelto::testing::ReportEdgePeer;

constexpr int kChain = 7;
constexpr char kEstablished[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
// On a busy machine the reporting link's first connection (edge list from P-AP, then kut to P-RE) may fail its own
// time limits; the reporter tries again 10 s later, so a wait for P-RE's packets covers that retry.
constexpr int kReportWaitMs = 60000;
// The event a start of the service reports first.
constexpr int32_t kStartUpEvent = 796;

// A look at P-EDGE's state at least this often: what kut's own timers change there comes with no turn of the edge.
constexpr auto kEdgeLookBound = std::chrono::milliseconds(100);

// Waits for a turn of `edge` after `seen`, at most until `deadline` and kEdgeLookBound; false once past the deadline.
bool AwaitEdgeTurn(const EdgePeer& edge, uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  edge.AwaitTurn(seen, std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(kEdgeLookBound)));
  return true;
}

// Waits at most kRealWorkSeconds for the condition on P-EDGE's state, looking again after each turn of the edge.
template <typename Condition>
bool EdgeBecomes(const EdgePeer& edge, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRealWorkSeconds);
  for (;;) {
    const uint64_t seen = edge.turns();
    if (condition()) return true;
    if (!AwaitEdgeTurn(edge, seen, deadline)) return condition();
  }
}

// The two kinds of local proxy a client can reach the edge through.
struct ProxyRoad {
  const char* name;
  bool http;
};
constexpr ProxyRoad kProxyRoads[] = {{"transparent", false}, {"http", true}};

// Each proxy on a chain without and with fallback.
struct FallbackRoad {
  const char* name;
  bool http;
  bool fallback;
};
constexpr FallbackRoad kFallbackRoads[] = {
    {"TransparentWithoutFallback", false, false},
    {"HttpWithoutFallback", true, false},
    {"TransparentWithFallback", false, true},
    {"HttpWithFallback", true, true},
};

// The proxy service over P-AP's edge list and P-EDGE, whose chain 7 leads to a loopback echo. Both are trusted
// through the test authority. The facility's access points are P-AP too, and its (5, 12) answer names P-RE, which
// reads the service's events over kut.
class ZebProxyEdgeTest : public ZebProxyServiceTest {
 protected:
  void SetUp() override {
    access_point::testsupport::TestAuthorityFile();
    utils::crypto::internal::CertCollection::SetOnPremisesRootCA(kelto::testing::TestCa::Shared().cert_pem());
    ASSERT_TRUE(edge_.ok());
    edge_.set_chain(kChain, "127.0.0.1", echo_.port());
    ap_.set_edge_list(ZebClient::kEdgeServiceId, {AccessPointPeer::LoopbackEdge(EdgeEntryPort())});
    ASSERT_TRUE(report_edge_.serve_kut());
    ap_.set_report_edge(report_edge_.port(), "77");
    DeploymentSettings& settings = DeploymentSettings::Get();
    kelto::testing::PointDeploymentAtAccessPoint(settings, ap_.port());
    settings.report_kut_port = report_edge_.port();
    ZebProxyServiceTest::SetUp();
    ASSERT_EQ(service_->SetParameters(ApParameters().c_str()), 0);
  }
  void TearDown() override {
    ZebProxyServiceTest::TearDown();
    utils::crypto::internal::CertCollection::SetOnPremisesRootCA("");
  }

  // The port P-AP names as the edge's.
  virtual uint16_t EdgeEntryPort() const { return edge_.port(); }
  std::string ApParameters() const {
    return "{\"zeb.ap_addresses\":[\"127.0.0.1\"],\"zeb.ap_port\":" + std::to_string(ap_.port()) + "}";
  }
  // Starts the stopped service again as SetUp does.
  void StartAgain() {
    ASSERT_EQ(service_->Start(ServiceConfig(kAppId32)), 0);
    service_->SetObserver(&observer_);
    ASSERT_EQ(service_->SetParameters(ApParameters().c_str()), 0);
  }

  // The event ids P-RE has read, waiting up to kReportWaitMs for each next one until `id` is among them.
  std::vector<int32_t> EventIdsUntil(int32_t id) {
    std::vector<int32_t> ids;
    for (size_t count = 1; report_edge_.wait_packets(count, kReportWaitMs); ++count) {
      ids.clear();
      for (const kelto::testing::ReportPacket& packet : report_edge_.packets()) ids.push_back(packet.envelope.id);
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) break;
    }
    return ids;
  }

  // A client of the chain's transparent proxy, or of the HTTP proxy once its CONNECT to the chain's destination was
  // answered; null, the failure reported, when a step fails. `early`: bytes the client sends at once, in the same write
  // as its CONNECT.
  std::unique_ptr<LoopbackClient> ConnectThrough(const ProxyRoad& road, const ZebChainInfo& chain,
                                                 int receive_buffer = 0, const std::string& early = "") {
    const uint16_t port = ProxyPort(road, chain);
    if (port == 0) return nullptr;
    auto client = std::make_unique<LoopbackClient>(port, receive_buffer);
    EXPECT_TRUE(client->connected());
    if (!client->connected()) return nullptr;
    if (!road.http && !early.empty()) client->Send(early);
    if (road.http) {
      const std::string target = std::string(chain.address) + ":" + std::to_string(chain.port);
      client->Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n" + early);
      const std::string answer = client->Read(strlen(kEstablished));
      EXPECT_EQ(answer, kEstablished);
      if (answer != kEstablished) return nullptr;
    }
    return client;
  }

  // A client through `road` with a small receive buffer, which keeps what it has not read inside the engine rather
  // than in the kernel, that reads its download from behind the edge until the edge's `newest_end` is the client's
  // connection; null, the failure reported, when it could not connect.
  std::unique_ptr<LoopbackClient> ReadThroughUntil(const ProxyRoad& road, const ZebChainInfo& chain,
                                                   uint64_t EdgePeer::RelayProgress::*newest_end, std::string& bytes);

  // The port of the chain's transparent proxy or of the HTTP proxy; 0, the failure reported, when there is none.
  uint16_t ProxyPort(const ProxyRoad& road, const ZebChainInfo& chain) {
    uint16_t port = 0;
    const int result = road.http ? service_->GetHttpProxyPort(port) : service_->GetTransparentProxyPort(port, chain);
    EXPECT_EQ(result, 0);
    return result == 0 ? port : 0;
  }

  // Waits until the listeners hold `count` connections, at most kRealWorkSeconds after P-EDGE last took in a byte of an
  // upload on a connection past its connect `after`; returns the count seen last.
  size_t ConnectionsBecomeWhileTheEdgeTakesUploads(size_t count, uint64_t after);

  // Waits at most kRealWorkSeconds until P-EDGE holds `count` connections.
  bool EdgeHolds(size_t count) {
    return EdgeBecomes(edge_, [&] { return edge_.live_connections() == count; });
  }

  // An origin of `mode`, reached as chain kChain + 1 through either proxy.
  std::unique_ptr<kelto::testing::TcpEchoPeer> ServeOrigin(kelto::testing::TcpEchoPeer::Mode mode,
                                                           ZebChainInfo* chain) {
    auto origin = std::make_unique<kelto::testing::TcpEchoPeer>(mode);
    edge_.set_chain(kChain + 1, "127.0.0.1", origin->port());
    *chain = ChainTo("127.0.0.1", origin->port(), kChain + 1, false);
    service_->SetOrUpdateHttpProxyChainConfig({chain, 1, false});
    return origin;
  }
  // `count` origins of `mode`, each reached as its own chain kChain + 1 + i, without fallback, through either proxy.
  std::vector<std::unique_ptr<kelto::testing::TcpEchoPeer>> ServeOrigins(kelto::testing::TcpEchoPeer::Mode mode,
                                                                         size_t count,
                                                                         std::vector<ZebChainInfo>* chains) {
    std::vector<std::unique_ptr<kelto::testing::TcpEchoPeer>> origins;
    chains->clear();
    for (size_t i = 0; i < count; ++i) {
      origins.push_back(std::make_unique<kelto::testing::TcpEchoPeer>(mode));
      const int chain_id = kChain + 1 + static_cast<int>(i);
      edge_.set_chain(chain_id, "127.0.0.1", origins.back()->port());
      chains->push_back(ChainTo("127.0.0.1", origins.back()->port(), chain_id, false));
    }
    service_->SetOrUpdateHttpProxyChainConfig({chains->data(), static_cast<int32_t>(chains->size()), false});
    return origins;
  }
  // An origin that sends each client `size` download bytes, reached as chain kChain + 1 through either proxy.
  std::unique_ptr<kelto::testing::TcpEchoPeer> ServeDownload(size_t size, ZebChainInfo* chain) {
    std::unique_ptr<kelto::testing::TcpEchoPeer> origin =
        ServeOrigin(kelto::testing::TcpEchoPeer::Mode::kDownload, chain);
    origin->set_download_size(size);
    return origin;
  }
  // A client through `road` that has read a kGreetThenHalfClose origin's greeting to its end, so the download is over
  // and only its upload goes on; null, the failure reported, when it could not connect.
  std::unique_ptr<LoopbackClient> GreetedThrough(const ProxyRoad& road, const ZebChainInfo& chain) {
    std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
    if (client == nullptr) return nullptr;
    std::string greeting;
    EXPECT_EQ(client->ReadToEnd(greeting), LoopbackClient::End::kFin);
    EXPECT_EQ(greeting, kelto::testing::TcpEchoPeer::kGreeting);
    return client;
  }
  // Through each proxy in turn, a client reads the download to its end: every byte once and in order, then the
  // proxy's half-close.
  void ExpectWholeDownloadThroughBothProxies(const ZebChainInfo& chain, size_t size);

  kelto::testing::TcpEchoPeer echo_;
  EdgePeer edge_;
  ReportEdgePeer report_edge_{ReportEdgePeer::Tcp::kPlain, false};
  AccessPointPeer ap_;
};

// A client on its own thread that connects to 127.0.0.1:port and closes again in a tight loop until End or the port
// refuses; the last connection it made stays open, so the test can see what became of it.
class ConnectStorm {
 public:
  explicit ConnectStorm(uint16_t port) : port_(port), thread_([this] { Run(); }) {}
  ~ConnectStorm() { End(); }
  // Waits at most kRealWorkSeconds until `count` connects have succeeded.
  bool WaitForConnects(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(kRealWorkSeconds), [&] { return connects_ >= count; });
  }
  void End() {
    ending_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After End: the last connection made, or null when none was.
  LoopbackClient* last() { return last_.get(); }

 private:
  void Run() {
    while (!ending_) {
      auto next = std::make_unique<LoopbackClient>(port_);
      // The listener is gone: a later connect could reach whatever listener takes the port next.
      if (next->refused()) break;
      if (!next->connected()) continue;
      last_ = std::move(next);
      std::lock_guard<std::mutex> lock(mutex_);
      ++connects_;
      changed_.notify_all();
    }
  }

  const uint16_t port_;
  std::atomic<bool> ending_{false};
  std::unique_ptr<LoopbackClient> last_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t connects_ = 0;
  std::thread thread_;
};

// How many leading bytes of `bytes` are the origin's download bytes.
size_t DownloadPrefix(const std::string& bytes) {
  size_t length = 0;
  while (length < bytes.size() && bytes[length] == kelto::testing::TcpEchoPeer::DownloadByte(length)) ++length;
  return length;
}

// True when `ids` holds `wanted` as a subsequence.
bool InOrder(const std::vector<int32_t>& ids, const std::vector<int32_t>& wanted) {
  auto at = ids.begin();
  for (int32_t id : wanted) {
    at = std::find(at, ids.end(), id);
    if (at == ids.end()) return false;
    ++at;
  }
  return true;
}

TEST_F(ZebProxyEdgeTest, BytesThroughTheTransparentProxyCrossTheEdgeAndHalfClosePassesThrough) {
  uint16_t port = 0;
  ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("127.0.0.1", echo_.port(), kChain, false)), 0);
  LoopbackClient client(port);
  ASSERT_TRUE(client.connected());
  const std::string payload = "hello through the edge";
  client.Send(payload);
  EXPECT_EQ(client.Read(payload.size()), payload);
  client.Send("tail");
  client.HalfClose();
  // Bytes the echo returns after the client's half-close still arrive, then the echo's close ends the stream.
  EXPECT_EQ(client.Read(4), "tail");
  EXPECT_TRUE(client.ClosedByPeer());
  // The edge lets the finished connection go, its upstream socket with it.
  EXPECT_TRUE(EdgeHolds(0));

  std::vector<ObservedCall> calls = observer_.WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "connected");
  EXPECT_EQ(calls[1].kind, "success");
  for (const ObservedCall& call : calls) {
    EXPECT_STREQ(call.info.proxy_type, "transport");
    EXPECT_EQ(call.info.local_port, port);
    EXPECT_EQ(call.info.dst_port, echo_.port());
    EXPECT_NE(call.thread, std::this_thread::get_id());
  }
  ASSERT_EQ(edge_.connects().size(), 1u);
  EXPECT_EQ(edge_.connects()[0].request_id, calls[0].info.connection_id);
  EXPECT_EQ(std::string(calls[0].info.connection_id).size(), 32u);
  // The echo saw the edge's upstream socket, not the client.
  ASSERT_EQ(edge_.upstream_ports().size(), 1u);
  EXPECT_EQ(echo_.client_ports(), edge_.upstream_ports());
  EXPECT_EQ(echo_.received(), payload + "tail");
}

TEST_F(ZebProxyEdgeTest, TheReportingEdgeHearsStartUpFirstThenTheConnectionInOrderAndItsCloseLast) {
  uint16_t port = 0;
  ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("127.0.0.1", echo_.port(), kChain, false)), 0);
  {
    LoopbackClient client(port);
    client.Send("ping");
    ASSERT_EQ(client.Read(4), "ping");
    ASSERT_EQ(observer_.WaitFor(2).size(), 2u);
    // Every event of the open connection has reached P-RE before the client closes.
    const std::vector<int32_t> open = EventIdsUntil(9392);
    EXPECT_TRUE(InOrder(open, {9386, 9387, 9388, 797, 9391, 9392})) << ::testing::PrintToString(open);
    EXPECT_EQ(std::count(open.begin(), open.end(), 9389), 0);
  }
  const std::vector<int32_t> ids = EventIdsUntil(9389);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), 796);
  EXPECT_TRUE(InOrder(ids, {796, 9386, 9387, 9388, 797, 9391, 9392, 9389})) << ::testing::PrintToString(ids);
  EXPECT_EQ(report_edge_.packets().front().vid, 77u);
}

// Pieces from one byte to several relay buffers, written back to back so reads coalesce and the edge's window fills:
// the echo gets every byte once and in order, and so does the client, through either proxy.
TEST_F(ZebProxyEdgeTest, PiecesOfEverySizeCrossTheEdgeWholeAndInOrderThroughBothProxies) {
  constexpr size_t kUpload = 3 << 20;
  const std::string payload = PatternedBytes(kUpload);
  ZebChainInfo chain = ChainTo("127.0.0.1", echo_.port(), kChain, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    const size_t echoed_before = echo_.received().size();
    std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
    ASSERT_NE(client, nullptr);
    const std::string echoed = EchoInPieces(*client, payload);
    EXPECT_EQ(echoed.size(), payload.size());
    EXPECT_TRUE(echoed == payload);
    EXPECT_TRUE(client->ClosedByPeer());
    EXPECT_TRUE(echo_.received().substr(echoed_before) == payload);
  }
  EXPECT_TRUE(EdgeHolds(0));
}

TEST_F(ZebProxyEdgeTest, ALinkFailureAfterDataResetsTheClientAndReportsTheFailureWithoutFallingBack) {
  uint16_t port = 0;
  ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("127.0.0.1", echo_.port(), kChain, true)), 0);
  LoopbackClient client(port);
  client.Send("ping");
  ASSERT_EQ(client.Read(4), "ping");
  ASSERT_EQ(observer_.WaitFor(2).size(), 2u);
  edge_.kill_links();
  std::string rest;
  EXPECT_EQ(client.ReadToEnd(rest), LoopbackClient::End::kReset);
  EXPECT_EQ(rest, "");
  // Once data has crossed, a failure is no reason to fall back, but it is reported.
  std::vector<ObservedCall> calls = observer_.WaitFor(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, "connected");
  EXPECT_EQ(calls[1].kind, "success");
  EXPECT_EQ(calls[2].kind, "failed");
  EXPECT_EQ(calls[2].reason, ZEB_FAILED_REASON_READ_AFTER_DATA);
}

TEST_F(ZebProxyEdgeTest, TheOriginsHalfCloseCrossesTheEdgeAndTheClientsBytesStillReachIt) {
  kelto::testing::TcpEchoPeer origin(kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose);
  edge_.set_chain(kChain + 1, "127.0.0.1", origin.port());
  uint16_t port = 0;
  ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("127.0.0.1", origin.port(), kChain + 1, false)), 0);
  LoopbackClient client(port);
  std::string greeting;
  EXPECT_EQ(client.ReadToEnd(greeting), LoopbackClient::End::kFin);
  EXPECT_EQ(greeting, "hello");
  std::string payload(65536, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('A' + i % 23);
  EXPECT_EQ(client.Send(payload), payload.size());
  client.HalfClose();
  EXPECT_TRUE(origin.wait_ended(1));
  EXPECT_EQ(origin.received().size(), payload.size());
  EXPECT_TRUE(origin.received() == payload);
  // The ZEB socket stays while the last bytes cross the edge, then the connection is gone.
  EXPECT_EQ(ConnectionsBecome(0), 0u);
  // The calls cross the callback thread, which need not have run them yet.
  std::vector<ObservedCall> calls = observer_.WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "connected");
  EXPECT_EQ(calls[1].kind, "success");
}

// Whether `origin` sees `count` clients end, waiting as long as their bytes keep coming.
bool OriginEnds(const kelto::testing::TcpEchoPeer& origin, int count) {
  size_t seen = origin.received().size();
  while (!origin.wait_ended(count)) {
    const size_t now = origin.received().size();
    if (now == seen) return false;
    seen = now;
  }
  return true;
}

std::string Sha256Of(const std::string& bytes) {
  kelto::testing::Sha256 digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.HexDigest();
}

// The client sends an upload after the origin's end and ends it with a half-close or a close, while the edge holds its
// reads until the proxy has let the client go. However far the proxies' clock runs meanwhile, the ZEB socket stays
// until the edge has taken every byte: the origin gets the whole upload, SHA-256 exact, then its end, and the
// connection goes. Through either proxy.
TEST_F(ZebProxyEdgeTest, AnUploadTheEdgeHoldsBackPastTheClientsEndReachesTheOriginWholeThroughBothProxies) {
  // What the relay takes in while the edge holds its reads.
  constexpr size_t kUpload = transport::kIntakeBytes;
  const std::string payload = PatternedBytes(kUpload);
  const std::string expected = Sha256Of(payload);
  kelto::testing::TcpEchoPeer origin(kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose);
  edge_.set_chain(kChain + 1, "127.0.0.1", origin.port());
  ZebChainInfo chain = ChainTo("127.0.0.1", origin.port(), kChain + 1, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  int ended = 0;
  // Each proxy with one way of ending; the proxy reads both as the client's end of stream.
  for (const ProxyRoad& road : kProxyRoads) {
    const bool half_close = !road.http;
    SCOPED_TRACE(std::string(road.name) + (half_close ? ", half-close" : ", close"));
    const size_t received_before = origin.received().size();
    edge_.hold_reads(true);
    std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
    ASSERT_NE(client, nullptr);
    std::string greeting;
    EXPECT_EQ(client->ReadToEnd(greeting), LoopbackClient::End::kFin);
    EXPECT_EQ(greeting, kelto::testing::TcpEchoPeer::kGreeting);
    ASSERT_EQ(client->Send(payload), payload.size());
    const LoopbackSocketWatch proxy_side(ProxyPort(road, chain), client->local_port());
    ASSERT_TRUE(proxy_side.found());
    if (half_close) {
      client->HalfClose();
    } else {
      client.reset();
    }
    // Until the proxy has read the client's end and closed its socket.
    ASSERT_TRUE(Eventually([&] { return proxy_side.closed(); }));
    EXPECT_EQ(kelto::testing::ZebTimersPeer::FireAll(), 0);
    EXPECT_EQ(ConnectionsBecome(1), 1u);
    edge_.hold_reads(false);
    ASSERT_TRUE(OriginEnds(origin, ++ended));
    const std::string received = origin.received().substr(received_before);
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_EQ(Sha256Of(received), expected);
    EXPECT_EQ(ConnectionsBecome(0), 0u);
  }
}

TEST_F(ZebProxyEdgeTest, LinksThatDieMidDownloadResetTheClientAfterAnExactPrefix) {
  constexpr size_t kDownload = 32 << 20;
  kelto::testing::TcpEchoPeer origin(kelto::testing::TcpEchoPeer::Mode::kDownload);
  origin.set_download_size(kDownload);
  edge_.set_chain(kChain + 1, "127.0.0.1", origin.port());
  uint16_t port = 0;
  ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("127.0.0.1", origin.port(), kChain + 1, false)), 0);
  // A small receive window keeps most of the download behind the proxy when the links die.
  LoopbackClient client(port, 16384);
  client.Send("go");
  std::string bytes = client.Read(256 * 1024);
  ASSERT_EQ(bytes.size(), 256u * 1024);
  edge_.kill_links();
  EXPECT_EQ(client.ReadToEnd(bytes), LoopbackClient::End::kReset);
  EXPECT_LT(bytes.size(), kDownload);
  EXPECT_EQ(DownloadPrefix(bytes), bytes.size());
  EXPECT_EQ(ConnectionsBecome(0), 0u);
}

// A download twice what the edge's data stream buffers (10 MiB), so the edge fills the stream and waits for room many
// times: every byte reaches the client once and in order, and the origin's end follows, through either proxy.
void ZebProxyEdgeTest::ExpectWholeDownloadThroughBothProxies(const ZebChainInfo& chain, size_t size) {
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
    ASSERT_NE(client, nullptr);
    std::string bytes;
    EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kFin);
    EXPECT_EQ(bytes.size(), size);
    EXPECT_EQ(DownloadPrefix(bytes), bytes.size());
  }
}

TEST_F(ZebProxyEdgeTest, ADownloadLargerThanTheEdgesStreamBufferCrossesWholeThroughBothProxies) {
  constexpr size_t kDownload = 20 << 20;
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin = ServeDownload(kDownload, &chain);
  ExpectWholeDownloadThroughBothProxies(chain, kDownload);
}

// SHA-256 of the first `size` bytes of the origin's download.
std::string DownloadDigest(size_t size) {
  kelto::testing::Sha256 digest;
  std::string piece;
  for (size_t at = 0; at < size; at += piece.size()) {
    piece.resize(std::min<size_t>(1 << 20, size - at));
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = kelto::testing::TcpEchoPeer::DownloadByte(at + i);
    digest.Update(piece.data(), piece.size());
  }
  return digest.HexDigest();
}

// Reads the download of `client` from behind the edge: only while the engine holds more than 7 MiB of what the edge has
// seen acknowledged, beyond what the kernel and the engine's read buffer can hold, or while the edge cannot send for
// want of room on the client's side, until `done` holds for the edge's progress. `after`: the edge's connects before
// the client's; until the edge holds the client's connection, its progress is an earlier connection's and counts for
// nothing. Gives up at the stream's end, or once neither the client's bytes nor the edge's acknowledged ones moved for
// kRealWorkSeconds, and then says what moved.
::testing::AssertionResult ReadBehindTheEdge(EdgePeer& edge, LoopbackClient& client, uint64_t after, std::string& bytes,
                                             const std::function<bool(const EdgePeer::RelayProgress&)>& done) {
  constexpr uint64_t kBehind = 7 << 20;
  constexpr size_t kPiece = 65536;
  constexpr auto kReadWait = std::chrono::milliseconds(500);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRealWorkSeconds);
  EdgePeer::RelayProgress progress;
  uint64_t seen_acknowledged = 0;
  for (;;) {
    const uint64_t seen = edge.turns();
    progress = edge.relay_progress();
    const bool ours = progress.connection > after;
    if (ours && done(progress)) return ::testing::AssertionSuccess();
    if (ours && progress.acknowledged != seen_acknowledged) {
      seen_acknowledged = progress.acknowledged;
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRealWorkSeconds);
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    if (!ours || (progress.acknowledged < bytes.size() + kBehind + kPiece && !progress.waits_for_client)) {
      if (!AwaitEdgeTurn(edge, seen, deadline)) break;
      continue;
    }
    const size_t before = bytes.size();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!client.ReadFor(kPiece, std::min(kReadWait, left), bytes)) break;
    if (bytes.size() != before) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRealWorkSeconds);
  }
  return ::testing::AssertionFailure()
         << "gave up: the client read " << bytes.size() << " bytes; the edge's newest connection is #"
         << progress.connection << " (the client's is past #" << after << ")"
         << (progress.held ? ", held, " : ", let go, ") << progress.acknowledged << " acknowledged"
         << (progress.waits_for_client ? ", waiting for the client" : ", not waiting")
         << "; newest acknowledged end #" << progress.newest_acknowledged_end << ", newest scripted end #"
         << progress.newest_scripted_end << "; " << edge.relayed() << " relayed of " << edge.connects().size()
         << " connects";
}

std::unique_ptr<LoopbackClient> ZebProxyEdgeTest::ReadThroughUntil(const ProxyRoad& road, const ZebChainInfo& chain,
                                                                   uint64_t EdgePeer::RelayProgress::*newest_end,
                                                                   std::string& bytes) {
  const uint64_t after = edge_.connects().size();
  std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain, 16384);
  if (client == nullptr) return nullptr;
  EXPECT_TRUE(ReadBehindTheEdge(edge_, *client, after, bytes, [&](const EdgePeer::RelayProgress& progress) {
    return progress.*newest_end > after;
  })) << "(the observer heard " << observer_.calls().size() << ", the last "
      << (observer_.calls().empty() ? "none" : observer_.calls().back().kind) << ")";
  return client;
}

// A client behind the edge: it reads only while the engine holds more than 7 MiB of what the edge has seen
// acknowledged, beyond what the kernel and the engine's read buffer can hold, or while the edge cannot send for want of
// room on the client's side. Once the edge has handed over every byte and seen its end of the stream acknowledged, the
// client reads the rest, which must be all of it, ended by the proxy's half-close. Through either proxy.
TEST_F(ZebProxyEdgeTest, AClientBehindTheEdgesEndStillGetsTheWholeDownloadThroughBothProxies) {
  for (size_t size : {size_t{16} << 20, size_t{64} << 20}) {
    ZebChainInfo chain{};
    std::unique_ptr<kelto::testing::TcpEchoPeer> origin = ServeDownload(size, &chain);
    const std::string expected = DownloadDigest(size);
    for (const ProxyRoad& road : kProxyRoads) {
      SCOPED_TRACE(std::to_string(size >> 20) + " MiB, " + road.name);
      std::string bytes;
      std::unique_ptr<LoopbackClient> client =
          ReadThroughUntil(road, chain, &EdgePeer::RelayProgress::newest_acknowledged_end, bytes);
      ASSERT_NE(client, nullptr);
      EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kFin);
      EXPECT_EQ(bytes.size(), size);
      EXPECT_EQ(Sha256Of(bytes), expected);
    }
  }
}

// The edge ends the relayed stream both ways after the origin's end while the client still has its side open: the
// client gets every byte, then the proxy's half-close, not a reset, through either proxy.
TEST_F(ZebProxyEdgeTest, AnEdgeEndingBothWaysIsAHalfCloseAfterEveryByteThroughBothProxies) {
  constexpr size_t kDownload = 1 << 20;
  edge_.set_relay_end(EdgePeer::RelayEnd::kBothWays);
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin = ServeDownload(kDownload, &chain);
  ExpectWholeDownloadThroughBothProxies(chain, kDownload);
}

// The kinds of listener stopped while clients connect, and whether the links to the edge die at the same time.
struct StopRoad {
  const char* name;
  bool http;
  bool kill_links;
};

class ZebProxyStopTest : public ZebProxyEdgeTest, public ::testing::WithParamInterface<StopRoad> {};

// The service is stopped while clients connect and close as fast as they can, in rounds: the worker is accepting
// clients into the listeners while they are shut down. The last client of each is closed or reset, whether a proxy
// took it or it still waited in the listener's queue, and the sanitizers see no listener used while it is destroyed.
// Several transparent proxies, each with its own clients, make several listeners go while the worker accepts.
TEST_P(ZebProxyStopTest, StoppingWhileClientsConnectClosesOrResetsEveryClient) {
  const StopRoad& road = GetParam();
  constexpr int kRounds = 3;
  constexpr int kTransparentProxies = 4;
  // Past a listener's backlog of 128: its queue is full and the worker is accepting when the stop comes.
  constexpr size_t kConnectsBeforeStop = 130;
  for (int chain_id = kChain; chain_id < kChain + kTransparentProxies; ++chain_id) {
    edge_.set_chain(chain_id, "127.0.0.1", echo_.port());
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The first stop comes with the reporting link up; the later ones come whatever state it is in, often still
    // joining its edge.
    if (round > 0) {
      ASSERT_NO_FATAL_FAILURE(StartAgain());
    } else {
      const std::vector<int32_t> ids = EventIdsUntil(kStartUpEvent);
      ASSERT_NE(std::find(ids.begin(), ids.end(), kStartUpEvent), ids.end());
    }
    std::vector<uint16_t> ports;
    if (road.http) {
      ports.push_back(HttpPort());
    } else {
      for (int chain_id = kChain; chain_id < kChain + kTransparentProxies; ++chain_id) {
        uint16_t port = 0;
        ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("127.0.0.1", echo_.port(), chain_id, false)), 0);
        ports.push_back(port);
      }
    }
    std::vector<std::unique_ptr<ConnectStorm>> storms;
    for (uint16_t port : ports) storms.push_back(std::make_unique<ConnectStorm>(port));
    for (auto& storm : storms) ASSERT_TRUE(storm->WaitForConnects(kConnectsBeforeStop));
    std::atomic<bool> stopped{false};
    std::thread killer([&] {
      while (road.kill_links && !stopped) edge_.kill_links();
    });
    service_->Stop();
    stopped = true;
    killer.join();
    for (size_t i = 0; i < storms.size(); ++i) {
      storms[i]->End();
      ASSERT_NE(storms[i]->last(), nullptr);
      // A byte makes a connection that the listener dropped unaccepted from its full queue (silently, by the
      // kernel's rules) answer with a reset too.
      storms[i]->last()->Send("x");
      EXPECT_TRUE(storms[i]->last()->ClosedByPeer());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ZebProxyStopTest,
                         ::testing::Values(StopRoad{"Transparent", false, false}, StopRoad{"Http", true, false},
                                           StopRoad{"TransparentWithDyingLinks", false, true}),
                         [](const ::testing::TestParamInfo<StopRoad>& info) { return std::string(info.param.name); });

// The edge resets the download direction part way, as when its upstream fails, while the client's upload is still
// open. The client reading behind gets an exact prefix, then a reset, never a clean end, and the observer hears the
// failure, through either proxy.
TEST_F(ZebProxyEdgeTest, AnEdgeResettingTheDownloadResetsTheClientAfterAnExactPrefixAndReportsItThroughBothProxies) {
  constexpr size_t kDownload = 16 << 20;
  constexpr uint64_t kResetAfter = 12 << 20;
  edge_.set_reset_download_after(kResetAfter);
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin = ServeDownload(kDownload, &chain);
  size_t calls_before = 0;
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    std::string bytes;
    std::unique_ptr<LoopbackClient> client =
        ReadThroughUntil(road, chain, &EdgePeer::RelayProgress::newest_scripted_end, bytes);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kReset);
    EXPECT_LT(bytes.size(), kResetAfter);
    EXPECT_EQ(DownloadPrefix(bytes), bytes.size());
    // The client sent nothing through the edge, so no success: connected, then the failure of the read.
    std::vector<ObservedCall> calls = observer_.WaitFor(calls_before + 2);
    EXPECT_EQ(calls.size(), calls_before + 2);
    if (calls.size() == calls_before + 2) {
      EXPECT_EQ(calls[calls_before].kind, "connected");
      EXPECT_EQ(calls.back().kind, "failed");
      EXPECT_EQ(calls.back().reason, ZEB_FAILED_REASON_READ_AFTER_DATA);
    }
    EXPECT_EQ(ConnectionsBecome(0), 0u);
    calls_before = calls.size();
  }
}

// How the edge ends a relay normally after the download's end, or what late frame it sends after it, while the client
// still reads far behind.
struct NormalEnd {
  const char* name;
  EdgePeer::RelayEnd end;
  // The client half-closes once the edge saw the download's end acknowledged, and another connection opens through
  // the edge, which lets the first one go: its nested session is destroyed, which closes it normally.
  bool half_close_then_another = false;
};

class ZebProxyNormalEndTest : public ZebProxyEdgeTest, public ::testing::WithParamInterface<NormalEnd> {};

// Every byte the client's side acknowledged reaches the client reading behind, then the end, whichever way the edge
// ends the relay normally and whatever late copy of a frame follows, through either proxy.
TEST_P(ZebProxyNormalEndTest, ASlowReaderGetsEveryByteThenTheEndThroughBothProxies) {
  const NormalEnd& scenario = GetParam();
  constexpr size_t kDownload = 16 << 20;
  edge_.set_relay_end(scenario.end);
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin = ServeDownload(kDownload, &chain);
  const std::string expected = DownloadDigest(kDownload);
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    std::string bytes;
    std::unique_ptr<LoopbackClient> client =
        ReadThroughUntil(road, chain,
                         scenario.half_close_then_another ? &EdgePeer::RelayProgress::newest_acknowledged_end
                                                          : &EdgePeer::RelayProgress::newest_scripted_end,
                         bytes);
    ASSERT_NE(client, nullptr);
    if (scenario.half_close_then_another) {
      const size_t connects = edge_.connects().size();
      client->HalfClose();
      std::unique_ptr<LoopbackClient> another = ConnectThrough(road, chain, 16384);
      ASSERT_NE(another, nullptr);
      EdgeBecomes(edge_, [&] { return edge_.connects().size() != connects; });
      // Only the other connection is left at the edge.
      EXPECT_TRUE(EdgeHolds(1));
    }
    EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kFin);
    EXPECT_EQ(bytes.size(), kDownload);
    EXPECT_EQ(Sha256Of(bytes), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ZebProxyNormalEndTest,
    ::testing::Values(NormalEnd{"SessionClose", EdgePeer::RelayEnd::kSessionClose},
                      NormalEnd{"SessionCloseWhenAcknowledged", EdgePeer::RelayEnd::kSessionCloseWhenAcknowledged},
                      NormalEnd{"TunnelCloseWhenAcknowledged", EdgePeer::RelayEnd::kTunnelCloseWhenAcknowledged},
                      NormalEnd{"LateDuplicateOfAnEarlyFrame", EdgePeer::RelayEnd::kDuplicateEarlyFrame},
                      NormalEnd{"LateDuplicateOfTheLastFrame", EdgePeer::RelayEnd::kDuplicateLastFrame},
                      NormalEnd{"LateFramePastTheEnd", EdgePeer::RelayEnd::kFramePastTheEnd},
                      NormalEnd{"LetGoAfterTheClientsHalfClose", EdgePeer::RelayEnd::kDownload, true}),
    [](const ::testing::TestParamInfo<NormalEnd>& info) { return std::string(info.param.name); });

// The client sends an upload and half-closes while the origin does not read: most of it waits at the edge for the
// origin. The proxy lets the connection go once the edge has it all, and another connection opens through the edge;
// once the origin reads again it gets the whole upload, SHA-256 exact, then its end. Through either proxy.
TEST_F(ZebProxyEdgeTest, AnUploadWaitingAtTheEdgeForASlowOriginReachesItWholeThroughBothProxies) {
  constexpr size_t kUpload = 16 << 20;
  const std::string payload = PatternedBytes(kUpload);
  const std::string expected = Sha256Of(payload);
  kelto::testing::TcpEchoPeer origin(kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose);
  edge_.set_chain(kChain + 1, "127.0.0.1", origin.port());
  ZebChainInfo chain = ChainTo("127.0.0.1", origin.port(), kChain + 1, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  int ended = 0;
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    const size_t received_before = origin.received().size();
    const uint64_t after = edge_.connects().size();
    origin.hold_reads(true);
    std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
    ASSERT_NE(client, nullptr);
    std::string greeting;
    EXPECT_EQ(client->ReadToEnd(greeting), LoopbackClient::End::kFin);
    ASSERT_EQ(client->Send(payload), payload.size());
    client->HalfClose();
    // The proxy has let go once the edge acknowledged every byte.
    EXPECT_EQ(ConnectionsBecomeWhileTheEdgeTakesUploads(0, after), 0u);
    client.reset();
    std::unique_ptr<LoopbackClient> another = ConnectThrough(road, chain);
    ASSERT_NE(another, nullptr);
    EXPECT_EQ(another->ReadToEnd(greeting), LoopbackClient::End::kFin);
    another.reset();
    EXPECT_EQ(ConnectionsBecome(0), 0u);
    origin.hold_reads(false);
    ended += 2;
    ASSERT_TRUE(OriginEnds(origin, ended));
    const std::string received = origin.received().substr(received_before);
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_EQ(Sha256Of(received), expected);
    EXPECT_TRUE(EdgeHolds(0));
  }
}

// The service is started and stopped again with a download through the edge each time: each stop leaves the edge
// holding nothing of it, neither the client link nor the finished connection.
TEST_F(ZebProxyEdgeTest, EachStopLeavesTheEdgeHoldingNoLinkAndNoConnection) {
  constexpr size_t kDownload = 1 << 20;
  constexpr int kCycles = 4;
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin = ServeDownload(kDownload, &chain);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const ProxyRoad& road = kProxyRoads[cycle % 2];
    SCOPED_TRACE(std::to_string(cycle) + ", " + road.name);
    if (cycle > 0) {
      ASSERT_NO_FATAL_FAILURE(StartAgain());
      service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
    }
    std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
    ASSERT_NE(client, nullptr);
    std::string bytes;
    EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kFin);
    EXPECT_EQ(bytes.size(), kDownload);
    client.reset();
    service_->Stop();
    Eventually([&] { return edge_.live_links() == 0; });
    EXPECT_EQ(edge_.live_links(), 0u);
    EXPECT_EQ(edge_.live_connections(), 0u);
  }
}

// The reasons of the failures `observer` heard, once it heard `count` of them or kRealWorkSeconds passed.
std::vector<int> FailuresHeard(RecordingProxyObserver& observer, size_t count) {
  std::vector<int> failures;
  Eventually([&] {
    failures.clear();
    for (const ObservedCall& call : observer.calls()) {
      if (call.kind == "failed") failures.push_back(call.reason);
    }
    return failures.size() >= count;
  });
  return failures;
}

// Twenty clients each send an upload of 4 MiB toward an edge that stays connected but takes nothing, half through each
// proxy, after the origin's end, and close. Two more, one per proxy, half-close their upload while their download is
// still open, so they stay. The proxies keep every one of them for its upload. Once the edge link's bound on a send
// side whose acknowledgements stopped moving has passed, every connection and edge client connection is let go, each
// client still there gets a reset, and every upload's failure is reported, whether its client had left or not.
TEST_F(ZebProxyEdgeTest, UploadsTowardAnEdgeThatStopsReadingStayUntilTheBoundThenFailReportedThroughBothProxies) {
  // What the relay takes in while the edge holds its reads.
  constexpr size_t kUpload = transport::kIntakeBytes;
  constexpr size_t kClosed = 20;
  const std::string payload = PatternedBytes(kUpload);
  kelto::testing::TcpEchoPeer ending(kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose);
  kelto::testing::TcpEchoPeer open(kelto::testing::TcpEchoPeer::Mode::kEcho);
  edge_.set_chain(kChain + 1, "127.0.0.1", ending.port());
  edge_.set_chain(kChain + 2, "127.0.0.1", open.port());
  ZebChainInfo chains[] = {ChainTo("127.0.0.1", ending.port(), kChain + 1, false),
                           ChainTo("127.0.0.1", open.port(), kChain + 2, false)};
  service_->SetOrUpdateHttpProxyChainConfig({chains, 2, false});
  edge_.hold_reads(true);
  std::vector<std::unique_ptr<LoopbackClient>> staying;
  for (const ProxyRoad& road : kProxyRoads) {
    staying.push_back(ConnectThrough(road, chains[1]));
    ASSERT_NE(staying.back(), nullptr);
    EXPECT_EQ(staying.back()->Send(payload), payload.size());
    staying.back()->HalfClose();
  }
  // The proxy's port and the client's of each closed client.
  std::vector<std::pair<uint16_t, uint16_t>> closed;
  for (size_t i = 0; i < kClosed; ++i) {
    std::unique_ptr<LoopbackClient> client = ConnectThrough(kProxyRoads[i % 2], chains[0]);
    ASSERT_NE(client, nullptr);
    std::string greeting;
    EXPECT_EQ(client->ReadToEnd(greeting), LoopbackClient::End::kFin);
    EXPECT_EQ(client->Send(payload), payload.size());
    closed.emplace_back(ProxyPort(kProxyRoads[i % 2], chains[0]), client->local_port());
  }
  // Once the proxy let a client go, the upload's end was handed to the edge link and waits there.
  for (const auto& ports : closed) {
    EXPECT_TRUE(Eventually([&] { return FindLoopbackSocket(ports.first, ports.second) < 0; }));
  }
  EXPECT_EQ(ConnectionsBecome(kClosed + staying.size()), kClosed + staying.size());
  // The edge links' time passes the bound.
  testing::KeltoZebServicePeer::TickSendEnds(
      *service_, transport::ZebTransport::kSendEndBoundMs / transport::ZebTransport::kSendEndTickMs);
  for (auto& client : staying) {
    std::string rest;
    EXPECT_EQ(client->ReadToEnd(rest), LoopbackClient::End::kReset);
    EXPECT_EQ(rest, "");
  }
  EXPECT_EQ(ConnectionsBecome(0), 0u);
  Eventually([&] { return testing::KeltoZebServicePeer::EdgeClientConnections(*service_) == 0; });
  EXPECT_EQ(testing::KeltoZebServicePeer::EdgeClientConnections(*service_), 0u);
  EXPECT_EQ(FailuresHeard(observer_, kClosed + staying.size()),
            std::vector<int>(kClosed + staying.size(), ZEB_FAILED_REASON_SEND_AFTER_DATA));
  edge_.hold_reads(false);
}

// Twelve clients, half through each proxy, each send an upload as large as a relay's intake to an origin of its own
// after the origin's end and half-close, while the edge reads every upload slowly. The proxies let every client go at
// once and keep every connection while the edge still takes its upload, however many there are; once the edge reads at
// full speed, each origin gets its whole upload, SHA-256 exact, then its end, and the observer hears twelve successes
// and no failure.
TEST_F(ZebProxyEdgeTest, ClosingUploadsTowardASlowReadingEdgeAllStayAndArriveWholeThroughBothProxies) {
  // What a relay takes in while the edge does not read it.
  constexpr size_t kUpload = transport::kIntakeBytes;
  constexpr size_t kUploads = 12;
  // Per relayed stream: an upload takes 16 s at this rate, longer than the clients take to leave.
  constexpr uint64_t kSlowRate = 16 << 10;
  const std::string payload = PatternedBytes(kUpload);
  const std::string expected = Sha256Of(payload);
  std::vector<ZebChainInfo> chains;
  std::vector<std::unique_ptr<kelto::testing::TcpEchoPeer>> origins =
      ServeOrigins(kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose, kUploads, &chains);
  edge_.set_read_rate(kSlowRate);
  for (size_t i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    const ProxyRoad& road = kProxyRoads[i % 2];
    std::unique_ptr<LoopbackClient> client = GreetedThrough(road, chains[i]);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Send(payload), payload.size());
    const uint16_t client_port = client->local_port();
    client->HalfClose();
    const uint16_t proxy_port = ProxyPort(road, chains[i]);
    ASSERT_TRUE(Eventually([&] { return FindLoopbackSocket(proxy_port, client_port) < 0; }));
  }
  EXPECT_EQ(ConnectionsBecome(kUploads), kUploads);
  edge_.set_read_rate(0);
  for (size_t i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(OriginEnds(*origins[i], 1));
    EXPECT_EQ(origins[i]->received().size(), payload.size());
    EXPECT_EQ(Sha256Of(origins[i]->received()), expected);
  }
  EXPECT_EQ(ConnectionsBecome(0), 0u);
  RunQueuedObserverCalls();
  const std::vector<ObservedCall> calls = observer_.WaitFor(2 * kUploads);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const ObservedCall& call) { return call.kind == "success"; }),
            static_cast<long>(kUploads));
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const ObservedCall& call) { return call.kind == "failed"; }),
            0);
}

// Writes to the client's socket (the descriptor of `client_port` to `proxy_port` in this process) until the proxy stops
// taking bytes: more than the relay's intake toward the edge has gone, and the socket took nothing for 2 s.
::testing::AssertionResult SendUntilStalled(uint16_t client_port, uint16_t proxy_port) {
  constexpr size_t kEngineHolds = transport::kIntakeBytes;
  constexpr size_t kGiveUpAfter = size_t{256} << 20;
  const int fd = FindLoopbackSocket(client_port, proxy_port);
  if (fd < 0) return ::testing::AssertionFailure() << "no client socket";
  const std::string piece = PatternedBytes(1 << 20);
  size_t sent = 0;
  while (sent < kGiveUpAfter) {
    const ssize_t n = send(fd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    pollfd writable{fd, POLLOUT, 0};
    if (poll(&writable, 1, 2000) == 0 && sent > kEngineHolds) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the proxy kept taking bytes or the socket failed after " << sent;
}

// Aborts the client's connection: its socket closes with a reset.
void ResetClient(std::unique_ptr<LoopbackClient>& client, uint16_t proxy_port) {
  const int fd = FindLoopbackSocket(client->local_port(), proxy_port);
  const linger reset{1, 0};
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  client.reset();
}

// The edge stops taking an upload; the client writes until the proxy takes nothing more, then gives up and resets its
// socket. The proxy ends the relay: its connection, its descriptors of the client and its ZEB socket go, and the
// upload that was not delivered is reported. Through either proxy.
TEST_F(ZebProxyEdgeTest, AClientResettingAStalledUploadIsLetGoWithItsZebSocketAndDescriptorsThroughBothProxies) {
  ZebChainInfo chain = ChainTo("127.0.0.1", echo_.port(), kChain, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  edge_.hold_reads(true);
  size_t reported = 0;
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
    ASSERT_NE(client, nullptr);
    const uint16_t proxy_port = ProxyPort(road, chain);
    const uint16_t client_port = client->local_port();
    ASSERT_TRUE(SendUntilStalled(client_port, proxy_port));
    EXPECT_EQ(ConnectionsBecome(1), 1u);
    ResetClient(client, proxy_port);
    EXPECT_EQ(ConnectionsBecome(0), 0u);
    EXPECT_LT(FindLoopbackSocket(proxy_port, client_port), 0);
    Eventually([&] { return testing::KeltoZebServicePeer::EdgeClientConnections(*service_) == 0; });
    EXPECT_EQ(testing::KeltoZebServicePeer::EdgeClientConnections(*service_), 0u);
    ++reported;
    EXPECT_EQ(FailuresHeard(observer_, reported), std::vector<int>(reported, ZEB_FAILED_REASON_SEND_AFTER_DATA));
  }
  edge_.hold_reads(false);
}

// Ways a relay fails before any data crossed, on a chain without fallback.
struct EarlyFailure {
  const char* name;
  bool http;
  enum class Cause {
    // The edge answers the connect with code 1 while the client's first byte waits: the HTTP proxy sends the bytes
    // that came with its request first and meets the failure there; the transparent proxy meets it on its first read.
    kEdgeRefuses,
    // The core refuses the connect: one connection is already held and one is the limit.
    kTooManyConnections,
    // The HTTP proxy has no chain for the destination.
    kNoChain,
  } cause;
  int reason;
};

// A relay that fails before its first byte, with no fallback, resets the client rather than ending it cleanly, which
// it could not tell from an empty answer; on the HTTP proxy after the CONNECT's answer. The observer hears the reason.
TEST_F(ZebProxyEdgeTest, ARelayFailingBeforeDataWithoutFallbackResetsTheClientThroughBothProxies) {
  using Cause = EarlyFailure::Cause;
  const EarlyFailure kFailures[] = {
      {"TransparentEdgeRefuses", false, Cause::kEdgeRefuses, ZEB_FAILED_REASON_READ},
      {"HttpEdgeRefuses", true, Cause::kEdgeRefuses, ZEB_FAILED_REASON_SEND},
      {"HttpNoChain", true, Cause::kNoChain, ZEB_FAILED_REASON_NO_CHAIN},
      {"TransparentTooManyConnections", false, Cause::kTooManyConnections, ZEB_FAILED_REASON_TOO_MANY_CONNECTIONS},
      {"HttpTooManyConnections", true, Cause::kTooManyConnections, ZEB_FAILED_REASON_TOO_MANY_CONNECTIONS},
  };
  ZebChainInfo chain = ChainTo("127.0.0.1", echo_.port(), kChain, false);
  const ZebChainInfo unknown = ChainTo("127.0.0.1", 9, kChain + 9, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  for (const EarlyFailure& failure : kFailures) {
    SCOPED_TRACE(failure.name);
    const ProxyRoad road{failure.name, failure.http};
    std::unique_ptr<LoopbackClient> held;
    if (failure.cause == Cause::kTooManyConnections) {
      held = ConnectThrough(road, chain);
      ASSERT_NE(held, nullptr);
      ASSERT_EQ(ConnectionsBecome(1), 1u);
      ASSERT_EQ(service_->SetParameters("{\"zeb.max_connections\":1}"), 0);
    }
    edge_.set_connect_code(failure.cause == Cause::kEdgeRefuses ? 1 : 0);
    const size_t failures_before = FailuresHeard(observer_, 0).size();
    std::unique_ptr<LoopbackClient> client = ConnectThrough(road, failure.cause == Cause::kNoChain ? unknown : chain,
                                                            0, failure.cause == Cause::kEdgeRefuses ? "x" : "");
    ASSERT_NE(client, nullptr);
    std::string bytes;
    EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kReset);
    EXPECT_EQ(bytes, "");
    const std::vector<int> failures = FailuresHeard(observer_, failures_before + 1);
    ASSERT_EQ(failures.size(), failures_before + 1);
    EXPECT_EQ(failures.back(), failure.reason);
    edge_.set_connect_code(0);
    if (held) ASSERT_EQ(service_->SetParameters("{\"zeb.max_connections\":1000}"), 0);
    held.reset();
    EXPECT_EQ(ConnectionsBecome(0), 0u);
  }
}

// A client that waits for the server's first bytes, on a chain whose connect the edge refuses (its upstream down or
// unreachable), through either proxy; also one that half-closed at once, sending nothing, and reads on: it is still
// there. The refusal ends the relay at once, with nothing from the client and no timer: without fallback the client is
// reset and the observer hears the failed read (-106), or for the HTTP proxy's half-closed client the upload's end that
// could not be sent (-107), which its pump meets first; with fallback the client reaches the origin directly and gets
// its greeting and end.
TEST_F(ZebProxyEdgeTest, ARefusedConnectEndsTheRelayOfAClientThatWaitsForTheServerThroughBothProxies) {
  struct Case {
    const char* name;
    bool http;
    bool fallback;
    bool half_close;
    int reason;
  };
  const Case kCases[] = {
      {"TransparentWithoutFallback", false, false, false, ZEB_FAILED_REASON_READ},
      {"HttpWithoutFallback", true, false, false, ZEB_FAILED_REASON_READ},
      {"TransparentWithFallback", false, true, false, ZEB_FAILED_REASON_READ},
      {"HttpWithFallback", true, true, false, ZEB_FAILED_REASON_READ},
      {"HalfClosedTransparentWithoutFallback", false, false, true, ZEB_FAILED_REASON_READ},
      {"HalfClosedHttpWithoutFallback", true, false, true, ZEB_FAILED_REASON_SEND},
      {"HalfClosedTransparentWithFallback", false, true, true, ZEB_FAILED_REASON_READ},
      {"HalfClosedHttpWithFallback", true, true, true, ZEB_FAILED_REASON_SEND},
  };
  kelto::testing::TcpEchoPeer origin(kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose);
  edge_.set_chain(kChain + 1, "127.0.0.1", origin.port());
  edge_.set_connect_code(2);
  size_t calls_before = 0;
  int direct = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ZebChainInfo chain = ChainTo("origin.test", origin.port(), kChain + 1, c.fallback);
    service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
    const size_t connects_before = edge_.connects().size();
    std::unique_ptr<LoopbackClient> client;
    if (c.half_close && c.http) {
      // Half-closed right behind the CONNECT, before its answer: the end is there before the refusal.
      client = std::make_unique<LoopbackClient>(ProxyPort({c.name, c.http}, chain));
      const std::string target = "origin.test:" + std::to_string(origin.port());
      client->Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
      client->HalfClose();
      EXPECT_EQ(client->Read(strlen(kEstablished)), kEstablished);
    } else {
      client = ConnectThrough({c.name, c.http}, chain);
      ASSERT_NE(client, nullptr);
      if (c.half_close) client->HalfClose();
    }
    std::string bytes;
    if (c.fallback) {
      EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kFin);
      EXPECT_EQ(bytes, kelto::testing::TcpEchoPeer::kGreeting);
      ++direct;
    } else {
      EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kReset);
      EXPECT_EQ(bytes, "");
    }
    EXPECT_EQ(edge_.connects().size(), connects_before + 1);
    EXPECT_EQ(origin.accepted(), direct);
    std::vector<ObservedCall> calls = observer_.WaitFor(calls_before + 2);
    ASSERT_EQ(calls.size(), calls_before + 2);
    EXPECT_EQ(calls[calls_before].kind, "connected");
    EXPECT_EQ(calls.back().kind, c.fallback ? "fallback" : "failed");
    EXPECT_EQ(calls.back().reason, c.reason);
    client.reset();
    EXPECT_EQ(ConnectionsBecome(0), 0u);
    RunQueuedObserverCalls();
    EXPECT_EQ(observer_.calls().size(), calls_before + 2);
    calls_before = observer_.calls().size();
  }
  // The edge never dialled the origin.
  EXPECT_TRUE(edge_.upstream_ports().empty());
}

// An origin that resets its answer after exactly 4 MiB, and one that resets at once, on a chain without fallback.
// Through either proxy the client gets exactly the bytes the origin sent, then a reset, never a clean end, and the
// observer hears the cut download, -110, also when no data crossed: the edge had reached the origin, so the road
// worked.
TEST_F(ZebProxyEdgeTest, AnOriginsResetReachesTheClientAsAResetAfterExactlyItsBytesThroughBothProxies) {
  for (size_t size : {size_t{4} << 20, size_t{0}}) {
    ZebChainInfo chain{};
    std::unique_ptr<kelto::testing::TcpEchoPeer> origin =
        ServeOrigin(kelto::testing::TcpEchoPeer::Mode::kDownloadThenReset, &chain);
    origin->set_download_size(size);
    size_t failures_before = FailuresHeard(observer_, 0).size();
    for (const ProxyRoad& road : kProxyRoads) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + road.name);
      // The reset waits until the client read every byte, so what it gets does not hang on how fast it reads, and
      // until the edge reached the origin: a reset that overtook the edge's connect would be its refusal.
      origin->hold_resets(true);
      const size_t relayed_before = edge_.relayed();
      std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
      ASSERT_NE(client, nullptr);
      std::string bytes = client->Read(size);
      EXPECT_EQ(bytes.size(), size);
      ASSERT_TRUE(EdgeBecomes(edge_, [&] { return edge_.relayed() == relayed_before + 1; }));
      origin->hold_resets(false);
      EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kReset);
      EXPECT_EQ(bytes.size(), size);
      EXPECT_EQ(DownloadPrefix(bytes), size);
      const std::vector<int> failures = FailuresHeard(observer_, failures_before + 1);
      ASSERT_EQ(failures.size(), failures_before + 1);
      EXPECT_EQ(failures.back(), ZEB_FAILED_REASON_READ_AFTER_DATA);
      failures_before = failures.size();
      EXPECT_EQ(ConnectionsBecome(0), 0u);
    }
  }
}

// Clients that send nothing, on a chain without fallback, whose relays end before any data: the origin closes at once,
// resets at once, or the link to the edge dies under a silent origin. Through either proxy the client gets what
// happened: the origin's close as a clean end with nothing reported; its reset as a reset told as a cut download
// (-110); only the road's failure as a failure before data (-106).
TEST_F(ZebProxyEdgeTest, ADestinationsOwnEndBeforeDataIsToldAsItsOwnAndOnlyTheRoadsAsAFailureThroughBothProxies) {
  using Mode = kelto::testing::TcpEchoPeer::Mode;
  struct Case {
    const char* name;
    Mode origin;
    bool kill_link;
    LoopbackClient::End end;
    int reason;  // 0: nothing reported
  };
  const Case kCases[] = {
      {"OriginCloses", Mode::kDownload, false, LoopbackClient::End::kFin, 0},
      {"OriginResets", Mode::kDownloadThenReset, false, LoopbackClient::End::kReset, ZEB_FAILED_REASON_READ_AFTER_DATA},
      {"LinkDies", Mode::kEcho, true, LoopbackClient::End::kReset, ZEB_FAILED_REASON_READ},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ZebChainInfo chain{};
    std::unique_ptr<kelto::testing::TcpEchoPeer> origin = ServeOrigin(c.origin, &chain);
    origin->set_download_size(0);
    // The reset waits until the edge reached the origin: one that overtook the edge's connect would be its refusal.
    origin->hold_resets(true);
    const size_t calls_before = observer_.calls().size();
    const size_t relayed_before = edge_.relayed();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (const ProxyRoad& road : kProxyRoads) {
      clients.push_back(ConnectThrough(road, chain));
      ASSERT_NE(clients.back(), nullptr);
    }
    ASSERT_TRUE(EdgeBecomes(edge_, [&] { return edge_.relayed() == relayed_before + 2; }));
    // One link carries both.
    if (c.kill_link) edge_.kill_links();
    origin->hold_resets(false);
    for (size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE(kProxyRoads[i].name);
      std::string bytes;
      EXPECT_EQ(clients[i]->ReadToEnd(bytes), c.end);
      EXPECT_EQ(bytes, "");
    }
    // A clean end is a half-close: the relay ends once the client's upload ends too.
    clients.clear();
    EXPECT_EQ(ConnectionsBecome(0), 0u);
    RunQueuedObserverCalls();
    std::vector<int> failures;
    const std::vector<ObservedCall> calls = observer_.calls();
    for (size_t i = calls_before; i < calls.size(); ++i) {
      EXPECT_NE(calls[i].kind, "fallback");
      if (calls[i].kind == "failed") failures.push_back(calls[i].reason);
    }
    EXPECT_EQ(failures, std::vector<int>(c.reason == 0 ? 0 : std::size(kProxyRoads), c.reason));
  }
}

// A local process connects to the transparent proxy and closes without sending anything, at once (before the relay
// is up) or once the relay is up and idle; and an HTTP client closes right after its CONNECT was answered. The relay
// ends, the origin sees the end of an empty upload, and the observer hears no failure: a client's own close is no
// failure of the road.
TEST_F(ZebProxyEdgeTest, AClientLeavingWithoutSendingAnythingEndsItsRelayUnreported) {
  struct Case {
    const char* name;
    bool http;
    bool idle_first;
  };
  const Case kCases[] = {
      {"TransparentAtOnce", false, false},
      {"TransparentWhenIdle", false, true},
      {"HttpAfterConnect", true, false},
  };
  ZebChainInfo chain = ChainTo("127.0.0.1", echo_.port(), kChain, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t calls_before = observer_.calls().size();
    const int accepted_before = echo_.accepted();
    // The core's other timers of that period; a connection's connect timer comes on top until its ZEB socket connects.
    const int timers = kelto::testing::ZebTimersPeer::Count(AbstractZebProxyConnection::kConnectTimeoutMs);
    {
      std::unique_ptr<LoopbackClient> client = ConnectThrough({c.name, c.http}, chain);
      ASSERT_NE(client, nullptr);
      if (c.idle_first) {
        // Up: the edge reached the origin, and the ZEB socket connected.
        ASSERT_TRUE(Eventually([&] {
          return echo_.accepted() == accepted_before + 1 &&
                 kelto::testing::ZebTimersPeer::Count(AbstractZebProxyConnection::kConnectTimeoutMs) == timers;
        }));
      }
    }
    // The origin sees the empty upload's end and closes; the relay ends with it.
    EXPECT_TRUE(Eventually([&] { return echo_.accepted() == accepted_before + 1; }));
    EXPECT_TRUE(echo_.wait_ended(accepted_before + 1));
    EXPECT_EQ(echo_.resets(), 0);
    EXPECT_EQ(ConnectionsBecome(0), 0u);
    EXPECT_TRUE(EdgeHolds(0));
    RunQueuedObserverCalls();
    const std::vector<ObservedCall> calls = observer_.calls();
    for (size_t i = calls_before; i < calls.size(); ++i) {
      EXPECT_TRUE(calls[i].kind == "connected") << calls[i].kind << " " << calls[i].reason;
    }
  }
}

// A client that resets its socket at once, before sending anything (after the CONNECT's answer on the HTTP proxy),
// on a chain whose connect the edge then refuses, with and without fallback: the client left, so the road's failure
// fails nobody. The relay ends with no failure heard and no direct dial.
TEST_F(ZebProxyEdgeTest, AClientThatResetBeforeSendingAnythingIsLetGoUnreportedWhenTheEdgeRefusesThroughBothProxies) {
  kelto::testing::TcpEchoPeer origin(kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose);
  edge_.set_chain(kChain + 1, "127.0.0.1", origin.port());
  edge_.set_connect_code(2);
  for (const FallbackRoad& c : kFallbackRoads) {
    SCOPED_TRACE(c.name);
    const ZebChainInfo chain = ChainTo("origin.test", origin.port(), kChain + 1, c.fallback);
    service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
    const size_t calls_before = observer_.calls().size();
    const size_t connects_before = edge_.connects().size();
    // The edge takes the connect only once the client reset: its refusal finds the client gone.
    edge_.Stalled([&] {
      std::unique_ptr<LoopbackClient> client = ConnectThrough({c.name, c.http}, chain);
      ASSERT_NE(client, nullptr);
      ResetClient(client, ProxyPort({c.name, c.http}, chain));
    });
    EXPECT_TRUE(EdgeBecomes(edge_, [&] { return edge_.connects().size() == connects_before + 1; }));
    EXPECT_EQ(ConnectionsBecome(0), 0u);
    RunQueuedObserverCalls();
    const std::vector<ObservedCall> calls = observer_.calls();
    for (size_t i = calls_before; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].kind, "connected") << calls[i].reason;
    }
    EXPECT_EQ(origin.accepted(), 0);
  }
  edge_.set_connect_code(0);
}

// The edge reaches the origin and answers the connect, then closes that connection's nested session normally (no
// error code, the usual delay) before any byte, through either proxy, on a chain with and without fallback. kut ends
// the relayed stream as a normal end marked as the session's: the road's end, not the origin's. Without fallback the
// client is reset and the observer hears the failed read (-106); with fallback the client reaches the origin directly
// and gets its greeting and end.
TEST_F(ZebProxyEdgeTest, AnEdgeClosingTheSessionNormallyBeforeDataIsTheRoadsFailureThroughBothProxies) {
  kelto::testing::TcpEchoPeer origin(kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose);
  edge_.set_chain(kChain + 1, "127.0.0.1", origin.port());
  edge_.set_close_session_before_data(true);
  for (const FallbackRoad& c : kFallbackRoads) {
    SCOPED_TRACE(c.name);
    const ZebChainInfo chain = ChainTo("origin.test", origin.port(), kChain + 1, c.fallback);
    service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
    const size_t calls_before = observer_.calls().size();
    const size_t relayed_before = edge_.relayed();
    const int accepted_before = origin.accepted();
    std::unique_ptr<LoopbackClient> client = ConnectThrough({c.name, c.http}, chain);
    ASSERT_NE(client, nullptr);
    std::string bytes;
    if (c.fallback) {
      EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kFin);
      EXPECT_EQ(bytes, kelto::testing::TcpEchoPeer::kGreeting);
    } else {
      EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kReset);
      EXPECT_EQ(bytes, "");
    }
    // The edge reached the origin; with fallback so did the proxy.
    EXPECT_EQ(edge_.relayed(), relayed_before + 1);
    EXPECT_TRUE(Eventually([&] { return origin.accepted() == accepted_before + (c.fallback ? 2 : 1); }));
    client.reset();
    EXPECT_EQ(ConnectionsBecome(0), 0u);
    RunQueuedObserverCalls();
    const std::vector<ObservedCall> calls = observer_.calls();
    ASSERT_EQ(calls.size(), calls_before + 2);
    EXPECT_EQ(calls[calls_before].kind, "connected");
    EXPECT_EQ(calls.back().kind, c.fallback ? "fallback" : "failed");
    EXPECT_EQ(calls.back().reason, ZEB_FAILED_REASON_READ);
  }
  edge_.set_close_session_before_data(false);
}

// Local clients send a few bytes and close at once, while the origin's echo comes back to a socket that is gone, three
// through each proxy. The origin had every byte and the upload's end: the client's close after its bytes were delivered
// is no failure. Each origin connection sees the bytes and a clean end, and the observer hears no failure.
TEST_F(ZebProxyEdgeTest, AClientClosingRightAfterItsBytesWhileTheAnswerComesBackIsNoFailureThroughBothProxies) {
  constexpr int kRounds = 3;
  ZebChainInfo chain = ChainTo("127.0.0.1", echo_.port(), kChain, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  const size_t calls_before = observer_.calls().size();
  int clients = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const ProxyRoad& road : kProxyRoads) {
      SCOPED_TRACE(road.name);
      {
        std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(client->Send("ping!"), 5u);
      }
      ++clients;
      ASSERT_TRUE(echo_.wait_ended(clients));
      EXPECT_EQ(ConnectionsBecome(0), 0u);
    }
  }
  std::string all;
  for (int i = 0; i < clients; ++i) all += "ping!";
  EXPECT_EQ(echo_.received(), all);
  EXPECT_EQ(echo_.resets(), 0);
  RunQueuedObserverCalls();
  const std::vector<ObservedCall> calls = observer_.calls();
  for (size_t i = calls_before; i < calls.size(); ++i) {
    EXPECT_NE(calls[i].kind, "failed") << calls[i].reason;
    EXPECT_NE(calls[i].kind, "fallback") << calls[i].reason;
  }
}

// The edge refuses the connect and the chain falls back, but the direct connect to the origin's port is refused too
// (after the connect began): the observer hears the fallback (-106) and then the failed direct connect (-101), and the
// client is reset, through either proxy.
TEST_F(ZebProxyEdgeTest, AFallbacksRefusedDirectConnectIsReportedAsItsFailureThroughBothProxies) {
  // A port bound and not listening: connects to it are refused.
  const int closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);
  edge_.set_chain(kChain + 1, "127.0.0.1", port);
  edge_.set_connect_code(2);
  const ZebChainInfo chain = ChainTo("origin.test", port, kChain + 1, true);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    const size_t calls_before = observer_.calls().size();
    std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
    ASSERT_NE(client, nullptr);
    std::string bytes;
    EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kReset);
    EXPECT_EQ(bytes, "");
    EXPECT_EQ(ConnectionsBecome(0), 0u);
    RunQueuedObserverCalls();
    const std::vector<ObservedCall> calls = observer_.calls();
    ASSERT_EQ(calls.size(), calls_before + 3);
    EXPECT_EQ(calls[calls_before].kind, "connected");
    EXPECT_EQ(calls[calls_before + 1].kind, "fallback");
    EXPECT_EQ(calls[calls_before + 1].reason, ZEB_FAILED_REASON_READ);
    EXPECT_EQ(calls[calls_before + 2].kind, "fallback");
    EXPECT_EQ(calls[calls_before + 2].reason, ZEB_FAILED_REASON_DNS_QUERY);
  }
  edge_.set_connect_code(0);
  close(closed);
}

// Clients that speak at once, 300 bytes right after connect (with the CONNECT on the HTTP proxy), and again just as
// their origin resets the connection, on a chain without fallback. The edge is stalled while the client's second
// bytes reach it and then the origin's reset does, so it writes them upstream before it reads: the write meets the
// reset first. Through either proxy every client gets a reset with no byte, never a clean end, and the observer hears
// one failure for each: -110, as the client's bytes had crossed.
TEST_F(ZebProxyEdgeTest, AnOriginsResetThatAClientsBytesMeetFirstReachesItAsAResetThroughBothProxies) {
  constexpr size_t kClients = 20;
  constexpr auto kBound = std::chrono::seconds(kRealWorkSeconds);
  const std::string speech(300, 'u');
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin =
      ServeOrigin(kelto::testing::TcpEchoPeer::Mode::kDownloadThenReset, &chain);
  size_t failures_before = 0;
  size_t heard = 0;
  for (const ProxyRoad& road : kProxyRoads) {
    for (size_t i = 0; i < kClients; ++i) {
      SCOPED_TRACE(std::string(road.name) + " client " + std::to_string(i));
      origin->hold_resets(true);
      std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain, 0, speech);
      ASSERT_NE(client, nullptr);
      heard += speech.size();
      ASSERT_TRUE(origin->wait_received(heard));
      edge_.Stalled([&] {
        client->Send(speech);
        EXPECT_TRUE(edge_.AwaitDatagram(kBound));
        origin->hold_resets(false);
        EXPECT_TRUE(edge_.AwaitUpstreamEnd(kBound));
      });
      std::string bytes;
      EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kReset);
      EXPECT_EQ(bytes, "");
      const std::vector<int> failures = FailuresHeard(observer_, failures_before + 1);
      ASSERT_EQ(failures.size(), failures_before + 1);
      EXPECT_EQ(failures.back(), ZEB_FAILED_REASON_READ_AFTER_DATA);
      failures_before = failures.size();
      EXPECT_EQ(ConnectionsBecome(0), 0u);
    }
  }
}

// An origin that resets the instant it accepts, its reset seen by the edge before the dial's completion. The origin was
// reached: through either proxy the client gets a reset and the observer hears the cut download (-110), never a
// refusal, which would be a failure of the road.
TEST_F(ZebProxyEdgeTest, AnOriginResettingBeforeTheEdgeSawItsDialCompleteWasReachedNotRefused) {
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin =
      ServeOrigin(kelto::testing::TcpEchoPeer::Mode::kDownloadThenReset, &chain);
  origin->set_download_size(0);
  edge_.await_upstream_end_on_dial(true);
  size_t failures_before = 0;
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    const size_t relayed_before = edge_.relayed();
    std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
    ASSERT_NE(client, nullptr);
    std::string bytes;
    EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kReset);
    EXPECT_EQ(bytes, "");
    EXPECT_EQ(edge_.relayed(), relayed_before + 1);
    const std::vector<int> failures = FailuresHeard(observer_, failures_before + 1);
    ASSERT_EQ(failures.size(), failures_before + 1);
    EXPECT_EQ(failures.back(), ZEB_FAILED_REASON_READ_AFTER_DATA);
    failures_before = failures.size();
    EXPECT_EQ(ConnectionsBecome(0), 0u);
  }
}

// How the edge ends a relay normally after the download's end while the client reads far behind it.
struct NormalCloseThenHalfClose {
  const char* name;
  bool http;
  EdgePeer::RelayEnd end;
};

class ZebProxyHalfCloseAfterTheEdgesEndTest : public ZebProxyEdgeTest,
                                              public ::testing::WithParamInterface<NormalCloseThenHalfClose> {};

// The edge ends the relay normally (its nested session closes, at once or once the download's end was acknowledged,
// or the data stream it runs in closes once that was acknowledged) while the client reads far behind; the client then
// half-closes its upload, which sent nothing, as HTTP/1.0 clients do. Nothing of the upload was lost: the client still
// gets every byte, SHA-256 exact, then a clean end, and the observer hears no failure.
TEST_P(ZebProxyHalfCloseAfterTheEdgesEndTest, TheSlowReaderGetsEveryByteThenACleanEnd) {
  const NormalCloseThenHalfClose& scenario = GetParam();
  constexpr size_t kDownload = 16 << 20;
  edge_.set_relay_end(scenario.end);
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin = ServeDownload(kDownload, &chain);
  const ProxyRoad road = kProxyRoads[scenario.http ? 1 : 0];
  std::string bytes;
  std::unique_ptr<LoopbackClient> client =
      ReadThroughUntil(road, chain, &EdgePeer::RelayProgress::newest_scripted_end, bytes);
  ASSERT_NE(client, nullptr);
  client->HalfClose();
  EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kFin);
  EXPECT_EQ(bytes.size(), kDownload);
  EXPECT_EQ(Sha256Of(bytes), DownloadDigest(kDownload));
  EXPECT_EQ(ConnectionsBecome(0), 0u);
  RunQueuedObserverCalls();
  for (const ObservedCall& call : observer_.calls()) EXPECT_NE(call.kind, "failed") << call.reason;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ZebProxyHalfCloseAfterTheEdgesEndTest,
    ::testing::Values(
        NormalCloseThenHalfClose{"TransparentSessionClose", false, EdgePeer::RelayEnd::kSessionClose},
        NormalCloseThenHalfClose{"HttpSessionClose", true, EdgePeer::RelayEnd::kSessionClose},
        NormalCloseThenHalfClose{"TransparentSessionCloseWhenAcknowledged", false,
                                 EdgePeer::RelayEnd::kSessionCloseWhenAcknowledged},
        NormalCloseThenHalfClose{"HttpSessionCloseWhenAcknowledged", true,
                                 EdgePeer::RelayEnd::kSessionCloseWhenAcknowledged},
        NormalCloseThenHalfClose{"TransparentTunnelCloseWhenAcknowledged", false,
                                 EdgePeer::RelayEnd::kTunnelCloseWhenAcknowledged},
        NormalCloseThenHalfClose{"HttpTunnelCloseWhenAcknowledged", true,
                                 EdgePeer::RelayEnd::kTunnelCloseWhenAcknowledged}),
    [](const ::testing::TestParamInfo<NormalCloseThenHalfClose>& info) { return std::string(info.param.name); });

// The edge sends the whole download and its end, the client's side acknowledges all of it, and the client, reading
// far behind, has most of it still to read when the link to the edge dies. As with TCP, what was received before the
// link died stays readable: every byte, SHA-256 exact, then a clean end, and no failure, through either proxy.
TEST_F(ZebProxyEdgeTest, ALinkDyingAfterTheWholeDownloadWasAcknowledgedLeavesItWholeThroughBothProxies) {
  constexpr size_t kDownload = 16 << 20;
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin = ServeDownload(kDownload, &chain);
  const std::string expected = DownloadDigest(kDownload);
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    const size_t calls_before = observer_.calls().size();
    std::string bytes;
    std::unique_ptr<LoopbackClient> client =
        ReadThroughUntil(road, chain, &EdgePeer::RelayProgress::newest_acknowledged_end, bytes);
    ASSERT_NE(client, nullptr);
    EXPECT_LT(bytes.size(), kDownload);
    edge_.kill_links();
    EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kFin);
    EXPECT_EQ(bytes.size(), kDownload);
    EXPECT_EQ(Sha256Of(bytes), expected);
    // The client then leaves. The link died after the download's end with nothing of the upload outstanding, so
    // nothing was lost and its end fails nothing.
    client.reset();
    EXPECT_EQ(ConnectionsBecome(0), 0u);
    RunQueuedObserverCalls();
    std::vector<ObservedCall> calls = observer_.calls();
    for (size_t i = calls_before; i < calls.size(); ++i) EXPECT_NE(calls[i].kind, "failed") << calls[i].reason;
    // A connection made while the link joins again would fail, waiting for no connect answer.
    Eventually([&] { return testing::KeltoZebServicePeer::EdgeClientState(*service_) == kConnectionStateConnected; });
    ASSERT_EQ(testing::KeltoZebServicePeer::EdgeClientState(*service_), kConnectionStateConnected);
  }
}


// P-EDGE reached through a relay that can go silent both ways, as a link that dies without a word: no close frame,
// only the time-outs of whoever waits on it.
class ZebProxySilentLinkTest : public ZebProxyEdgeTest {
 protected:
  void SetUp() override {
    kelto::testing::LossyRelay::Options options;
    options.record_bytes = false;
    options.keep_records = false;
    auto silent = [this](const uint8_t*, size_t) { return silent_.load(); };
    options.up.drop_if = silent;
    options.down.drop_if = silent;
    relay_ = std::make_unique<kelto::testing::LossyRelay>(edge_.port(), options);
    ASSERT_TRUE(relay_->Start());
    ZebProxyEdgeTest::SetUp();
  }
  uint16_t EdgeEntryPort() const override { return relay_->port(); }

  std::atomic<bool> silent_{false};
  std::unique_ptr<kelto::testing::LossyRelay> relay_;
};

// A client reads a download whole through either proxy, then leaves having sent nothing. With the link up its
// connection goes at once and the origin sees its normal end. Then, with a connection through each proxy whose download
// and end the client's side acknowledged, the link goes silent: each client still gets every byte and a clean end,
// and leaves having sent nothing after the edge's end, so nothing of its upload was lost: the observer hears no
// failure, and both connections go at once, before the link's own time-out has ended the link.
TEST_F(ZebProxySilentLinkTest, AClientLeavingAfterTheWholeDownloadIsLetGoAtOnceAlsoOnceTheLinkWentSilent) {
  constexpr size_t kDownload = 256 << 10;
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin = ServeDownload(kDownload, &chain);
  const std::string expected = DownloadDigest(kDownload);
  int ended = 0;
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(std::string(road.name) + ", link up");
    std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
    ASSERT_NE(client, nullptr);
    std::string bytes;
    EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kFin);
    EXPECT_EQ(Sha256Of(bytes), expected);
    client.reset();
    EXPECT_TRUE(origin->wait_ended(++ended));
    EXPECT_EQ(ConnectionsBecome(0), 0u);
  }
  EXPECT_EQ(origin->resets(), 0);

  const size_t calls_before = observer_.calls().size();
  const uint64_t after = edge_.connects().size();
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    clients.push_back(ConnectThrough(road, chain, 16384));
    ASSERT_NE(clients.back(), nullptr);
    const uint64_t connection = after + clients.size();
    ASSERT_TRUE(EdgeBecomes(edge_, [&] { return edge_.relay_progress().newest_acknowledged_end == connection; }));
  }
  silent_ = true;
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(kProxyRoads[i].name);
    std::string bytes;
    EXPECT_EQ(clients[i]->ReadToEnd(bytes), LoopbackClient::End::kFin);
    EXPECT_EQ(bytes.size(), kDownload);
    EXPECT_EQ(Sha256Of(bytes), expected);
    clients[i].reset();
  }
  EXPECT_EQ(ConnectionsBecome(0), 0u);
  // The link's own time-out has not come: the edge client still has it up.
  EXPECT_EQ(testing::KeltoZebServicePeer::EdgeClientState(*service_), kConnectionStateConnected);
  RunQueuedObserverCalls();
  const std::vector<ObservedCall> calls = observer_.calls();
  for (size_t i = calls_before; i < calls.size(); ++i) EXPECT_NE(calls[i].kind, "failed") << calls[i].reason;
}

// The uploads the edge holds on connections past its connect `after`; false when the edge did not answer.
bool UploadsPast(EdgePeer& edge, uint64_t after, std::vector<EdgePeer::UploadState>& uploads) {
  if (!edge.uploads(&uploads)) return false;
  uploads.erase(std::remove_if(uploads.begin(), uploads.end(),
                               [&](const EdgePeer::UploadState& upload) { return upload.connection <= after; }),
                uploads.end());
  return true;
}

size_t ZebProxyEdgeTest::ConnectionsBecomeWhileTheEdgeTakesUploads(size_t count, uint64_t after) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRealWorkSeconds);
  uint64_t taken = 0;
  size_t held = testing::KeltoZebServicePeer::Connections(*service_);
  while (held != count) {
    const uint64_t seen = edge_.turns();
    std::vector<EdgePeer::UploadState> uploads;
    if (UploadsPast(edge_, after, uploads)) {
      uint64_t now_taken = 0;
      for (const EdgePeer::UploadState& upload : uploads) now_taken += upload.received;
      if (now_taken != taken) {
        taken = now_taken;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRealWorkSeconds);
      }
    }
    // The proxies let a connection go once the edge's acknowledgement reached them, after the edge's turn.
    if (!AwaitEdgeTurn(edge_, seen, deadline)) break;
    held = testing::KeltoZebServicePeer::Connections(*service_);
  }
  return held;
}

// Waits at most kRealWorkSeconds until each upload the edge holds on a connection past its connect `after` meets
// `ready`; `uploads` has what was seen last. Holds as soon as the edge answers without such a connection.
bool UploadsAtTheEdge(EdgePeer& edge, uint64_t after, const std::function<bool(const EdgePeer::UploadState&)>& ready,
                      std::vector<EdgePeer::UploadState>& uploads) {
  return EdgeBecomes(
      edge, [&] { return UploadsPast(edge, after, uploads) && std::all_of(uploads.begin(), uploads.end(), ready); });
}

std::string Describe(const std::vector<EdgePeer::UploadState>& uploads) {
  std::string text;
  for (const EdgePeer::UploadState& upload : uploads) {
    text += "#" + std::to_string(upload.connection) + ": " + std::to_string(upload.received) + " received, " +
            std::to_string(upload.unread) + " unread" +
            (upload.end_arrived ? ", end arrived" : "") + (upload.tunnel_ended ? ", tunnel ended" : "") + "; ";
  }
  return text;
}

// A client sends a small upload after the origin's end and closes while the edge holds its reads: kut at the edge
// takes the bytes and the end in, the proxy lets the connection go once they are acknowledged, and the nested session
// or its tunnel ends with the upload still unread at the edge. Once the edge reads again the origin gets the upload
// whole, then a normal end, through either proxy.
TEST_F(ZebProxyEdgeTest, AClosingUploadUnreadWhenItsTunnelEndsReachesTheOriginWholeThenItsEndThroughBothProxies) {
  constexpr size_t kUpload = 16 << 10;
  const std::string payload = PatternedBytes(kUpload);
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin =
      ServeOrigin(kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose, &chain);
  int ended = 0;
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    const size_t received_before = origin->received().size();
    const uint64_t after = edge_.connects().size();
    edge_.hold_reads(true);
    std::unique_ptr<LoopbackClient> client = GreetedThrough(road, chain);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Send(payload), payload.size());
    client.reset();
    std::vector<EdgePeer::UploadState> uploads;
    EXPECT_TRUE(UploadsAtTheEdge(
        edge_, after, [](const EdgePeer::UploadState& upload) { return upload.tunnel_ended; }, uploads))
        << Describe(uploads);
    // The edge still holds the connection, with the whole upload and its end, though its tunnel is gone.
    EXPECT_EQ(uploads.size(), 1u);
    if (uploads.size() == 1) {
      EXPECT_EQ(uploads[0].unread, kUpload);
      EXPECT_TRUE(uploads[0].end_arrived);
    }
    edge_.hold_reads(false);
    ASSERT_TRUE(OriginEnds(*origin, ++ended));
    const std::string received = origin->received().substr(received_before);
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_TRUE(received == payload);
    EXPECT_EQ(origin->resets(), 0);
    EXPECT_TRUE(EdgeHolds(0));
  }
}

// Eight clients, half through each proxy, each send an upload of 4 MiB after their origin's end and close, while the
// edge holds its reads and takes them in bursts: of each upload, bursts of what it holds but its last byte until its
// tunnel has ended, then the rest. So the end of each upload comes, and the proxy lets its connection go, while the
// edge still holds some of its bytes. Every origin gets its upload whole, SHA-256 exact, then a normal end.
TEST_F(ZebProxyEdgeTest, EightClosingUploadsToAnEdgeReadingInBurstsReachTheirOriginsWholeThroughBothProxies) {
  constexpr size_t kUpload = 4 << 20;
  constexpr size_t kClients = 8;
  constexpr size_t kBurst = 64 << 10;
  const std::string payload = PatternedBytes(kUpload);
  const std::string expected = Sha256Of(payload);
  std::vector<ZebChainInfo> chains;
  std::vector<std::unique_ptr<kelto::testing::TcpEchoPeer>> origins =
      ServeOrigins(kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose, kClients, &chains);
  const uint64_t after = edge_.connects().size();
  edge_.hold_reads(true);
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(GreetedThrough(kProxyRoads[i % 2], chains[i]));
    ASSERT_NE(clients.back(), nullptr);
  }
  std::atomic<size_t> sending{kClients};
  std::vector<size_t> sent(kClients, 0);
  std::vector<std::thread> senders;
  for (size_t i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      sent[i] = clients[i]->Send(payload);
      clients[i].reset();
      --sending;
    });
  }
  const auto burst = [&](const EdgePeer::UploadState& upload) {
    const uint64_t read = upload.received - upload.unread;
    const uint64_t before_last = read + 1 < kUpload ? kUpload - 1 - read : 0;
    return std::min<uint64_t>({kBurst, upload.unread, upload.tunnel_ended ? upload.unread : before_last});
  };
  std::vector<EdgePeer::UploadState> uploads;
  bool stalled = false;
  for (;;) {
    const bool due = Eventually([&] {
      return UploadsPast(edge_, after, uploads) &&
             ((sending == 0 && uploads.empty()) ||
              std::any_of(uploads.begin(), uploads.end(), [&](const EdgePeer::UploadState& upload) {
                return burst(upload) > 0;
              }));
    });
    if (!due) {
      stalled = true;
      break;
    }
    if (uploads.empty()) break;
    for (const EdgePeer::UploadState& upload : uploads) {
      if (burst(upload) > 0) edge_.read_held(upload.connection, burst(upload));
    }
  }
  edge_.hold_reads(false);
  for (std::thread& sender : senders) sender.join();
  EXPECT_FALSE(stalled) << Describe(uploads);
  for (size_t i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i], kUpload);
    EXPECT_TRUE(OriginEnds(*origins[i], 1));
    const std::string received = origins[i]->received();
    EXPECT_EQ(received.size(), kUpload);
    EXPECT_EQ(Sha256Of(received), expected);
    EXPECT_EQ(origins[i]->resets(), 0);
  }
}

// A client sends part of an upload, which the origin takes, then the rest while the edge holds its reads, and closes.
// Once the edge link's bound on a send side whose acknowledgements stopped moving has passed, the engine resets the
// upload: the origin gets exactly the part it took, then a reset, never a normal end, through either proxy.
TEST_F(ZebProxyEdgeTest, AnUploadTheEngineResetsReachesTheOriginAsAResetAfterAnExactPrefixThroughBothProxies) {
  constexpr size_t kTaken = 64 << 10;
  // What the relay takes in while the edge holds its reads.
  constexpr size_t kHeld = transport::kIntakeBytes;
  const std::string payload = PatternedBytes(kTaken + kHeld);
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin =
      ServeOrigin(kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose, &chain);
  int ended = 0;
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    const size_t received_before = origin->received().size();
    const uint64_t after = edge_.connects().size();
    std::unique_ptr<LoopbackClient> client = GreetedThrough(road, chain);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Send(payload.substr(0, kTaken)), kTaken);
    ASSERT_TRUE(Eventually([&] { return origin->received().size() == received_before + kTaken; }));
    edge_.hold_reads(true);
    ASSERT_EQ(client->Send(payload.substr(kTaken)), kHeld);
    const LoopbackSocketWatch proxy_side(ProxyPort(road, chain), client->local_port());
    ASSERT_TRUE(proxy_side.found());
    client.reset();
    // Until the proxy has read the client's end and closed its socket: the upload's send side is closed and waits.
    ASSERT_TRUE(Eventually([&] { return proxy_side.closed(); }));
    std::vector<EdgePeer::UploadState> uploads;
    ASSERT_TRUE(UploadsAtTheEdge(
        edge_, after, [](const EdgePeer::UploadState& upload) { return upload.unread > 0; }, uploads))
        << Describe(uploads);
    // The upload waits at the edge, its end not come.
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_FALSE(uploads[0].end_arrived);
    testing::KeltoZebServicePeer::TickSendEnds(
        *service_, transport::ZebTransport::kSendEndBoundMs / transport::ZebTransport::kSendEndTickMs);
    ASSERT_TRUE(OriginEnds(*origin, ++ended));
    EXPECT_EQ(origin->resets(), ended);
    const std::string received = origin->received().substr(received_before);
    EXPECT_EQ(received.size(), kTaken);
    EXPECT_TRUE(received == payload.substr(0, kTaken));
    edge_.hold_reads(false);
    EXPECT_TRUE(EdgeHolds(0));
  }
}

// Every page asked for outside the relay buffers is refused, as when the process's mappings or address space run out:
// the upload's blocks take heap room, and a 4 MiB upload reaches the origin and its echo the client whole, through
// either proxy.
TEST_F(ZebProxyEdgeTest, AnUploadWhoseBlocksGetNoPagesCrossesWholeThroughBothProxies) {
  constexpr size_t kUpload = 4 << 20;
  const std::string payload = PatternedBytes(kUpload);
  ZebChainInfo chain = ChainTo("127.0.0.1", echo_.port(), kChain, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    const size_t echoed_before = echo_.received().size();
    std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
    ASSERT_NE(client, nullptr);
    memory::testsupport::ScopedRoomRefusal refusal({false, 0, 2 * AbstractZebProxyConnection::kRelayBufferSize});
    const std::string echoed = EchoInPieces(*client, payload);
    EXPECT_EQ(echoed.size(), payload.size());
    EXPECT_TRUE(echoed == payload);
    EXPECT_TRUE(client->ClosedByPeer());
    EXPECT_TRUE(echo_.received().substr(echoed_before) == payload);
    EXPECT_LT(0u, refusal.refused());
  }
  EXPECT_TRUE(EdgeHolds(0));
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The pages of a new connection's relay buffers are refused, and the heap room in their place too: that client is
// closed at once with one log line, and the relay already running and the listener go on, through either proxy.
TEST_F(ZebProxyEdgeTest, AClientWhoseRelayBuffersGetNoPagesIsRefusedWhileAnotherRelayGoesOnThroughBothProxies) {
  ZebChainInfo chain = ChainTo("127.0.0.1", echo_.port(), kChain, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    std::unique_ptr<LoopbackClient> running = ConnectThrough(road, chain);
    ASSERT_NE(running, nullptr);
    ASSERT_EQ(running->Send("before"), 6u);
    ASSERT_EQ(running->Read(6), "before");
    ::testing::internal::CaptureStdout();
    {
      memory::testsupport::ScopedRoomRefusal refusal({true, 2 * AbstractZebProxyConnection::kRelayBufferSize, 0});
      LoopbackClient refused(ProxyPort(road, chain));
      ASSERT_TRUE(refused.connected());
      EXPECT_TRUE(refused.ClosedByPeer());
      EXPECT_EQ(refusal.refused(), 2u);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountOf(out, "]>> no memory for the relay buffers, client fd="), 1u) << out;
    EXPECT_EQ(ConnectionsBecome(1), 1u);
    ASSERT_EQ(running->Send("after"), 5u);
    EXPECT_EQ(running->Read(5), "after");
    std::unique_ptr<LoopbackClient> next = ConnectThrough(road, chain);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(next->Send("next"), 4u);
    EXPECT_EQ(next->Read(4), "next");
  }
  EXPECT_TRUE(observer_.calls().size() >= 4u);
  for (const ObservedCall& call : observer_.calls()) EXPECT_TRUE(call.kind == "connected" || call.kind == "success");
}

}  // namespace
}  // namespace zeb
}  // namespace kelto
