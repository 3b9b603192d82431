#include <gtest/gtest.h>

#include "tests/engine/zeb_proxy/zeb_proxy_edge_fixture.h"

namespace kelto {
namespace zeb {
namespace {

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
      // A connect whose first SYN a full queue dropped is given up before the kernel sends it again (after 1 s): by
      // then the listener may be gone and its port another test process's, whose listener would take it.
      auto next = std::make_unique<LoopbackClient>(port_, 0, std::chrono::milliseconds(500));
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

// The pages of a new connection's relay buffers are refused, and the heap room in their place too: that client, which
// sent nothing, is reset at once with one log line, never ended cleanly as an empty answer would be, and the relay
// already running and the listener go on, through either proxy.
TEST_F(ZebProxyEdgeTest, AClientWhoseRelayBuffersGetNoPagesIsRefusedWhileAnotherRelayGoesOnThroughBothProxies) {
  ZebChainInfo chain = ChainTo("127.0.0.1", echo_.port(), kChain, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    std::unique_ptr<LoopbackClient> running = ConnectThrough(road, chain);
    ASSERT_NE(running, nullptr);
    ASSERT_EQ(running->Send("before"), 6u);
    ASSERT_EQ(running->Read(6), "before");
    // What the refused client saw is checked once the log is no longer captured, where a failure shows.
    bool connected = false;
    std::string bytes;
    LoopbackClient::End end = LoopbackClient::End::kTimeOut;
    size_t refused_rooms = 0;
    ::testing::internal::CaptureStdout();
    {
      memory::testsupport::ScopedRoomRefusal refusal({true, 2 * AbstractZebProxyConnection::kRelayBufferSize, 0});
      LoopbackClient refused(ProxyPort(road, chain));
      connected = refused.connected();
      if (connected) end = refused.ReadToEnd(bytes);
      refused_rooms = refusal.refused();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(connected);
    EXPECT_EQ(end, LoopbackClient::End::kReset);
    EXPECT_EQ(bytes, "");
    EXPECT_EQ(refused_rooms, 2u);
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
