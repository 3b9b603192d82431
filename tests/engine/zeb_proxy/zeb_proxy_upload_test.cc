#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <optional>
#include <thread>

#include "testing/engine/recording_log.h"
#include "tests/engine/zeb_proxy/zeb_proxy_edge_fixture.h"

namespace kelto {
namespace zeb {
namespace {

class ZebProxyUploadBurstTest : public ZebProxyEdgeTest {};
// The ticks of a relay's bound after its client's end that pass it when nothing moves.
constexpr uint32_t kBoundTicks = AbstractZebProxyConnection::kEndBoundMs / AbstractZebProxyConnection::kEndBoundTickMs;

// Ticks the relays' bounds one at a time until the proxies hold `count` connections, at most ten bounds' worth; the
// ticks it ran. An acknowledgement still on its way when a bound starts is progress and starts the bound again, so the
// count is never short of the bound.
uint32_t TickUntilConnections(service::KeltoZebService& service, EdgePeer& edge, size_t count) {
  uint32_t ticks = 0;
  while (testing::KeltoZebServicePeer::Connections(service) != count && ticks < 10 * kBoundTicks) {
    testing::KeltoZebServicePeer::TickRelays(service, 1);
    ++ticks;
    AwaitEdgeTurn(edge, edge.turns(), std::chrono::steady_clock::now() + kEdgeLookBound);
  }
  return ticks;
}

// The longest the kernel waits between two probes of a closed window, with a margin.
constexpr std::chrono::seconds kKernelProbeBound{130};

// The bound of a whole loop of reads and ticks, hundreds of steps that each wait for little: one bound for all of
// them, not one per step, which would multiply it.
constexpr std::chrono::seconds kReadLoopBound{4 * kRealWorkSeconds};

// What is left until `deadline`; zero once past it.
std::chrono::milliseconds LeftOf(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    deadline - std::chrono::steady_clock::now()));
}

// The TCP state of a socket of this process; -1 when it tells none.
int TcpStateOf(int fd) {
  tcp_info state{};
  socklen_t length = sizeof(state);
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &state, &length) == 0 ? state.tcpi_state : -1;
}

class ZebProxyUploadTest : public ZebProxyEdgeTest {
 protected:
  // The most a relay takes in while the edge holds its reads, its client's credit spent: a read in hand, the intake, a
  // read waiting for room and the edge's window.
  static constexpr size_t kRelayTakes =
      2 * AbstractZebProxyConnection::kRelayBufferSize + transport::kIntakeBytes + EdgePeer::kHeldWindow;
  // The proxy's side of a held client's socket, made large, takes what the relay does not in whole with the end.
  static constexpr int kProxyReceiveBuffer = 1 << 20;

  // A client of a proxy while the edge holds its reads, and both ends of its socket pair with the proxy.
  struct HeldClient {
    std::unique_ptr<LoopbackClient> client;
    uint16_t proxy_port = 0;
    int proxy_fd = -1;
    int client_fd = -1;
  };

  // Holds the edge's reads, connects a client through `road` (its receive buffer `receive_buffer` unless 0), spends
  // its credit, reads a kGreetThenHalfClose origin's greeting when `greeted` and, once the proxy has accepted it, finds
  // both ends of its socket; the proxy's end takes kProxyReceiveBuffer unless the rest is to wait in the client's host.
  void ConnectHeld(const ProxyRoad& road, const ZebChainInfo& chain, HeldClient& held, bool greeted,
                   int receive_buffer = 0, bool large_proxy_side = true) {
    edge_.hold_reads(true);
    edge_.set_spend_client_credit(true);
    const uint64_t after = edge_.connects().size();
    held.client = ConnectThrough(road, chain, receive_buffer);
    ASSERT_NE(held.client, nullptr);
    ASSERT_TRUE(SpendClientCredit(edge_, *held.client, after + 1));
    if (greeted) ExpectGreeting(*held.client);
    held.proxy_port = ProxyPort(road, chain);
    ASSERT_TRUE(Eventually([&] {
      return (held.proxy_fd = FindLoopbackSocket(held.proxy_port, held.client->local_port())) >= 0;
    }));
    if (large_proxy_side) {
      setsockopt(held.proxy_fd, SOL_SOCKET, SO_RCVBUF, &kProxyReceiveBuffer, sizeof(kProxyReceiveBuffer));
    }
    held.client_fd = FindLoopbackSocket(held.client->local_port(), held.proxy_port);
    ASSERT_GE(held.client_fd, 0);
  }

  // Has the kernel give up the proxy's socket of a held client whose window stays closed, as it gives up a host that
  // stops answering: under a short time-out the test sets on it. Waits for it past the longest interval of the
  // kernel's probes of a closed window.
  void GiveTheClientUp(const HeldClient& held) {
    const LoopbackSocketWatch proxy_side(held.proxy_port, held.client->local_port());
    ASSERT_TRUE(proxy_side.found());
    const unsigned int give_up_ms = 1;
    ASSERT_EQ(setsockopt(held.proxy_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &give_up_ms, sizeof(give_up_ms)), 0);
    EXPECT_TRUE(Eventually([&] { return proxy_side.closed() || TcpStateOf(held.proxy_fd) == TCP_CLOSE; },
                           kKernelProbeBound))
        << "the kernel kept the proxy's socket";
  }

  // Runs a connection's bound out: one tick short of it the connection is still held and nothing more is reported;
  // then its upload fails, -111 once more (`failures` counts them), and the connection goes.
  void RunTheBoundOut(size_t& failures) {
    testing::KeltoZebServicePeer::TickRelays(*service_, kBoundTicks - 1);
    EXPECT_EQ(ConnectionsBecome(1), 1u);
    RunQueuedObserverCalls();
    EXPECT_EQ(FailuresHeard(observer_, 0).size(), failures);
    EXPECT_GE(kBoundTicks - 1 + TickUntilConnections(*service_, edge_, 0), kBoundTicks);
    ++failures;
    EXPECT_EQ(FailuresHeard(observer_, failures), std::vector<int>(failures, ZEB_FAILED_REASON_SEND_AFTER_DATA));
    EXPECT_EQ(ConnectionsBecome(0), 0u);
  }
};

// The client sends an upload after the origin's end and ends it with a half-close or a close, while the edge holds its
// reads until the proxy has let the client go. While the proxies' clock runs short of the bound (the relay's bound is
// its only timer), the ZEB socket stays until the edge has taken every byte: the origin gets the whole upload,
// SHA-256 exact, then its end, and the connection goes. Through either proxy.
TEST_F(ZebProxyUploadTest, AnUploadTheEdgeHoldsBackPastTheClientsEndReachesTheOriginWholeThroughBothProxies) {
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
    edge_.set_spend_client_credit(true);
    const uint64_t after = edge_.connects().size();
    std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(SpendClientCredit(edge_, *client, after + 1));
    ExpectGreeting(*client);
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
    EXPECT_EQ(testing::KeltoZebServicePeer::TickRelays(*service_, kBoundTicks - 1), static_cast<int>(kBoundTicks - 1));
    EXPECT_EQ(ConnectionsBecome(1), 1u);
    edge_.hold_reads(false);
    ASSERT_TRUE(OriginEnds(origin, ++ended));
    const std::string received = origin.received().substr(received_before);
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_EQ(Sha256Of(received), expected);
    EXPECT_EQ(ConnectionsBecome(0), 0u);
  }
}

// The client sends an upload and half-closes while the origin does not read: most of it waits at the edge for the
// origin. The proxy lets the connection go once the edge has it all, and another connection opens through the edge;
// once the origin reads again it gets the whole upload, SHA-256 exact, then its end. Through either proxy.
TEST_F(ZebProxyUploadTest, AnUploadWaitingAtTheEdgeForASlowOriginReachesItWholeThroughBothProxies) {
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

// Twenty clients each send an upload toward an edge that stays connected but takes nothing, half through each proxy,
// after the origin's end, and close. Two more, one per proxy, half-close their upload while their download is still
// open and idle, so they stay. The proxies keep every one of them for its upload. Once the relays' bound after the
// client's end has passed with nothing moving, every connection and edge client connection is let go, each client
// still there gets a reset, and every upload's failure is reported, whether its client had left or not.
TEST_F(ZebProxyUploadTest, UploadsTowardAnEdgeThatStopsReadingStayUntilTheBoundThenFailReportedThroughBothProxies) {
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
  edge_.set_spend_client_credit(true);
  std::vector<std::unique_ptr<LoopbackClient>> staying;
  for (const ProxyRoad& road : kProxyRoads) {
    const uint64_t after = edge_.connects().size();
    staying.push_back(ConnectThrough(road, chains[1]));
    ASSERT_NE(staying.back(), nullptr);
    ASSERT_TRUE(SpendClientCredit(edge_, *staying.back(), after + 1));
    EXPECT_EQ(staying.back()->Send(payload), payload.size());
    staying.back()->HalfClose();
  }
  // The proxy's port and the client's of each closed client.
  std::vector<std::pair<uint16_t, uint16_t>> closed;
  for (size_t i = 0; i < kClosed; ++i) {
    const uint64_t after = edge_.connects().size();
    std::unique_ptr<LoopbackClient> client = ConnectThrough(kProxyRoads[i % 2], chains[0]);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(SpendClientCredit(edge_, *client, after + 1));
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
  // The relays' time passes the bound.
  EXPECT_GE(TickUntilConnections(*service_, edge_, 0), kBoundTicks);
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

// The edge stops taking an upload; the client writes until the proxy takes nothing more, then gives up and resets its
// socket. The proxy ends the relay: its connection, its descriptors of the client and its ZEB socket go, and the
// upload that was not delivered is reported. Through either proxy.
TEST_F(ZebProxyUploadTest, AClientResettingAStalledUploadIsLetGoWithItsZebSocketAndDescriptorsThroughBothProxies) {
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
TEST_F(ZebProxyUploadTest, AClosingUploadUnreadWhenItsTunnelEndsReachesTheOriginWholeThenItsEndThroughBothProxies) {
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

// A client sends part of an upload, which the origin takes, then the rest while the edge holds its reads, and closes.
// Once the relay's bound after the client's end has passed with nothing moving, the engine resets the upload: the
// origin gets exactly the part it took, then a reset, never a normal end, through either proxy.
TEST_F(ZebProxyUploadTest, AnUploadTheEngineResetsReachesTheOriginAsAResetAfterAnExactPrefixThroughBothProxies) {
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
    edge_.set_spend_client_credit(true);
    std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(SpendClientCredit(edge_, *client, after + 1));
    ExpectGreeting(*client);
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
    EXPECT_GE(TickUntilConnections(*service_, edge_, 0), kBoundTicks);
    ASSERT_TRUE(OriginEnds(*origin, ++ended));
    EXPECT_EQ(origin->resets(), ended);
    const std::string received = origin->received().substr(received_before);
    EXPECT_EQ(received.size(), kTaken);
    EXPECT_TRUE(received == payload.substr(0, kTaken));
    edge_.hold_reads(false);
    EXPECT_TRUE(EdgeHolds(0));
  }
}

// Twelve clients, half through each proxy, each send an upload as large as a relay's intake to an origin of its own
// after the origin's end and half-close, while the edge holds its reads and then reads every upload slowly. The
// proxies let every client go at once and keep every connection while the edge still takes its upload, however many
// there are; once the edge reads at full speed, each origin gets its whole upload, SHA-256 exact, then its end, and
// the observer hears twelve successes and no failure.
TEST_F(ZebProxyUploadBurstTest, ClosingUploadsTowardASlowReadingEdgeAllStayAndArriveWholeThroughBothProxies) {
  // What a relay takes in while the edge does not read it.
  constexpr size_t kUpload = transport::kIntakeBytes;
  constexpr size_t kUploads = 12;
  // Per relayed stream: an upload takes 16 s at this rate.
  constexpr uint64_t kSlowRate = 16 << 10;
  const std::string payload = PatternedBytes(kUpload);
  const std::string expected = Sha256Of(payload);
  std::vector<ZebChainInfo> chains;
  std::vector<std::unique_ptr<kelto::testing::TcpEchoPeer>> origins =
      ServeOrigins(kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose, kUploads, &chains);
  // Held until every client has left, so no upload is done before the last client leaves, however slowly they go.
  edge_.hold_reads(true);
  edge_.set_read_rate(kSlowRate);
  edge_.set_spend_client_credit(true);
  for (size_t i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    const ProxyRoad& road = kProxyRoads[i % 2];
    const uint64_t after = edge_.connects().size();
    std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chains[i]);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(SpendClientCredit(edge_, *client, after + 1));
    ExpectGreeting(*client);
    ASSERT_EQ(client->Send(payload), payload.size());
    const uint16_t client_port = client->local_port();
    client->HalfClose();
    const uint16_t proxy_port = ProxyPort(road, chains[i]);
    ASSERT_TRUE(Eventually([&] { return FindLoopbackSocket(proxy_port, client_port) < 0; }));
  }
  edge_.hold_reads(false);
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

// Eight clients, half through each proxy, each send an upload of 4 MiB after their origin's end and close, while the
// edge holds its reads and takes them in bursts: of each upload, bursts of what it holds but its last byte until its
// tunnel has ended, then the rest. So the end of each upload comes, and the proxy lets its connection go, while the
// edge still holds some of its bytes. Every origin gets its upload whole, SHA-256 exact, then a normal end.
TEST_F(ZebProxyUploadBurstTest, EightClosingUploadsToAnEdgeReadingInBurstsReachTheirOriginsWholeThroughBothProxies) {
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

// Bytes a socket of this process holds written and not yet taken in by its peer's kernel.
size_t NotTakenIn(int fd) {
  int bytes = 0;
  return fd >= 0 && ioctl(fd, SIOCOUTQ, &bytes) == 0 && bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

// Whether the proxy asked for probes on its socket.
bool KeepsProbing(int fd) {
  int on = 0;
  socklen_t length = sizeof(on);
  return getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &length) == 0 && on != 0;
}

// A client sends an upload past what its relay takes in while the edge holds its reads, so the rest waits unread in
// the proxy's socket, and ends it: it closes after its origin's end, or half-closes and reads on from an echo. The
// proxies see that end though they read nothing, and bound the wait from there as the edge link bounds an end handed
// to it. One tick short of the bound the connection is still held and nothing is reported; the destination that reads
// again then gets the whole upload, SHA-256 exact, then its end (the echo's client reads it all back, then the end),
// and nothing is reported. A tick more and the upload fails: -111, the connection goes, the client reading on gets a
// reset, and the origin a reset, never a normal end, though the edge reads again. Through either proxy.
TEST_F(ZebProxyUploadTest, UploadsEndedWhileTheEdgeTakesNothingAreBoundedFromTheirEndThroughBothProxies) {
  // What stays unread in the proxy's socket: its receive buffer, made large, takes it in whole with the end.
  constexpr size_t kUnread = 256 << 10;
  const std::string payload = PatternedBytes(kRelayTakes + kUnread);
  const std::string expected = Sha256Of(payload);
  kelto::testing::TcpEchoPeer ending(kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose);
  kelto::testing::TcpEchoPeer echoing(kelto::testing::TcpEchoPeer::Mode::kEcho);
  edge_.set_chain(kChain + 1, "127.0.0.1", ending.port());
  edge_.set_chain(kChain + 2, "127.0.0.1", echoing.port());
  ZebChainInfo chains[] = {ChainTo("127.0.0.1", ending.port(), kChain + 1, false),
                           ChainTo("127.0.0.1", echoing.port(), kChain + 2, false)};
  service_->SetOrUpdateHttpProxyChainConfig({chains, 2, false});
  struct Case {
    const char* name;
    bool half_close;
    bool past_the_bound;
  };
  const Case cases[] = {
      {"close, read again before the bound", false, false},
      {"half-close, read again before the bound", true, false},
      {"close, the bound passes", false, true},
      {"half-close, the bound passes", true, true},
  };
  size_t failures = 0;
  for (const ProxyRoad& road : kProxyRoads) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(road.name) + ", " + c.name);
      kelto::testing::TcpEchoPeer& origin = c.half_close ? echoing : ending;
      const ZebChainInfo& chain = chains[c.half_close ? 1 : 0];
      const size_t received_before = origin.received().size();
      const int resets_before = origin.resets();
      HeldClient held;
      ASSERT_NO_FATAL_FAILURE(ConnectHeld(road, chain, held, !c.half_close));
      std::unique_ptr<LoopbackClient>& client = held.client;
      const int client_fd = held.client_fd;
      ASSERT_EQ(client->Send(payload), payload.size());
      // Every byte is in the proxy's socket or beyond, so the end follows at once.
      ASSERT_TRUE(Eventually([&] { return NotTakenIn(client_fd) == 0; }));
      const int bounds_before = kelto::testing::ZebTimersPeer::Count(AbstractZebProxyConnection::kEndBoundTickMs);
      if (c.half_close) {
        client->HalfClose();
      } else {
        client.reset();
      }
      ASSERT_TRUE(Eventually([&] {
        return kelto::testing::ZebTimersPeer::Count(AbstractZebProxyConnection::kEndBoundTickMs) == bounds_before + 1;
      })) << "the proxy did not see the client's end";
      testing::KeltoZebServicePeer::TickRelays(*service_, kBoundTicks - 1);
      EXPECT_EQ(ConnectionsBecome(1), 1u);
      RunQueuedObserverCalls();
      EXPECT_EQ(FailuresHeard(observer_, 0).size(), failures);
      if (!c.past_the_bound) {
        edge_.hold_reads(false);
        if (client != nullptr) {
          std::string echoed;
          EXPECT_EQ(client->ReadToEnd(echoed), LoopbackClient::End::kFin);
          EXPECT_EQ(Sha256Of(echoed), expected);
        }
        ASSERT_TRUE(Eventually([&] { return origin.received().size() == received_before + payload.size(); }));
        EXPECT_EQ(Sha256Of(origin.received().substr(received_before)), expected);
        EXPECT_EQ(ConnectionsBecome(0), 0u);
        EXPECT_EQ(origin.resets(), resets_before);
        RunQueuedObserverCalls();
        EXPECT_EQ(FailuresHeard(observer_, 0).size(), failures);
        continue;
      }
      // Ticks from here until the upload fails, never short of the bound.
      EXPECT_GE(kBoundTicks - 1 + TickUntilConnections(*service_, edge_, 0), kBoundTicks);
      ++failures;
      EXPECT_EQ(FailuresHeard(observer_, failures), std::vector<int>(failures, ZEB_FAILED_REASON_SEND_AFTER_DATA));
      EXPECT_EQ(ConnectionsBecome(0), 0u);
      if (client != nullptr) {
        std::string rest;
        EXPECT_EQ(client->ReadToEnd(rest), LoopbackClient::End::kReset);
        EXPECT_EQ(rest, "");
      }
      Eventually([&] { return testing::KeltoZebServicePeer::EdgeClientConnections(*service_) == 0; });
      EXPECT_EQ(testing::KeltoZebServicePeer::EdgeClientConnections(*service_), 0u);
      edge_.hold_reads(false);
      std::vector<EdgePeer::UploadState> uploads;
      EXPECT_TRUE(Eventually([&] { return origin.resets() == resets_before + 1; }))
          << origin.received().size() - received_before << " received; "
          << (UploadsPast(edge_, 0, uploads) ? Describe(uploads) : std::string("edge silent"));
      const std::string received = origin.received().substr(received_before);
      EXPECT_LT(received.size(), payload.size());
      EXPECT_TRUE(received == payload.substr(0, received.size()));
    }
  }
}

// The end the proxy cannot see: a client whose upload is more than the relay, the proxy's socket and its own socket
// take in while the edge holds its reads, and which then closes, leaves the rest and its end in its host, behind
// bytes the proxy does not read. The proxy probes a client whose reads are off; once the client's host gives the
// closed connection up (here after a second, by the client's own time-out; a host's default is minutes), it answers
// a probe with a reset, and the upload fails: -111 once, the connection goes and the origin gets a reset. The test
// shortens the probes the proxy asked for, which it finds on. Through either proxy.
TEST_F(ZebProxyUploadTest, AnUploadWhoseEndWaitsUnseenInItsClientsHostFailsOnceTheHostGivesItUpThroughBothProxies) {
  const std::string payload = PatternedBytes(8 << 20);
  kelto::testing::TcpEchoPeer origin(kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose);
  edge_.set_chain(kChain + 1, "127.0.0.1", origin.port());
  ZebChainInfo chain = ChainTo("127.0.0.1", origin.port(), kChain + 1, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  size_t failures = 0;
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    const int resets_before = origin.resets();
    HeldClient held;
    // The proxy's side keeps its own size, so the rest of the upload waits in the client's host.
    ASSERT_NO_FATAL_FAILURE(ConnectHeld(road, chain, held, true, 0, false));
    std::unique_ptr<LoopbackClient>& client = held.client;
    const int proxy_fd = held.proxy_fd;
    const int client_fd = held.client_fd;
    fcntl(client_fd, F_SETFL, fcntl(client_fd, F_GETFL) | O_NONBLOCK);
    // Sends until nothing more goes: the relay is paused and the rest waits in the client's own socket.
    size_t sent = 0;
    ASSERT_TRUE(Eventually([&] {
      const ssize_t n = send(client_fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      return n < 0 && NotTakenIn(client_fd) > 0 && KeepsProbing(proxy_fd);
    })) << sent << " sent";
    ASSERT_LT(sent, payload.size());
    const int quick = 1;
    setsockopt(proxy_fd, IPPROTO_TCP, TCP_KEEPIDLE, &quick, sizeof(quick));
    setsockopt(proxy_fd, IPPROTO_TCP, TCP_KEEPINTVL, &quick, sizeof(quick));
    RunQueuedObserverCalls();
    EXPECT_EQ(FailuresHeard(observer_, 0).size(), failures);
    // Its host gives the connection up only once it is closed, however long the test took to get here: the time-out
    // counts from the first probe of the closed window, and set earlier it could end the connection before the test
    // saw the rest wait or looked at what the proxy reported.
    const unsigned int give_up_ms = 1000;
    ASSERT_EQ(setsockopt(client_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &give_up_ms, sizeof(give_up_ms)), 0);
    client.reset();
    // The host gives it up at its next probe of the closed window, which the kernel may have spaced out while the
    // test ran: up to its longest interval.
    EXPECT_EQ(ConnectionsBecome(0, kKernelProbeBound), 0u) << "the proxy still holds the client whose host gave it up";
    ++failures;
    EXPECT_EQ(FailuresHeard(observer_, failures), std::vector<int>(failures, ZEB_FAILED_REASON_SEND_AFTER_DATA));
    Eventually([&] { return testing::KeltoZebServicePeer::EdgeClientConnections(*service_) == 0; });
    EXPECT_EQ(testing::KeltoZebServicePeer::EdgeClientConnections(*service_), 0u);
    edge_.hold_reads(false);
    EXPECT_TRUE(Eventually([&] { return origin.resets() == resets_before + 1; }));
  }
}

// Bytes waiting unread in a socket of this process.
size_t Unread(int fd) {
  int bytes = 0;
  return fd >= 0 && ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

// A client sends a body and half-closes, then reads a long download, while the edge has stopped taking the body: its
// end is handed to the edge link (a body the relay takes whole) or seen while the relay is paused (a body past what
// the relay and the proxy's socket take). The proxies' clock runs on a tick for each piece the client reads, far past
// the bound: the connection is held while the download moves, also once the relay has handed the proxy's socket the
// whole download and let the client go (the client reading its end there), and the download arrives whole, then its
// end; once the edge reads again the origin gets the whole body and nothing is reported. When the client instead stops
// reading halfway, or reads none of a download waiting in the proxy's socket, the download waits for it and its host
// answers: the connection is held however long, as a direct connection would hold it, and nothing is reported. Once
// the proxy's socket gives the client up (here its kernel, under a time-out the test sets on it; a host that stops
// answering is given up under the kernel's own limits), nothing waits for it: with its upload's end handed to the edge
// link, one tick short of the bound the connection is still held and nothing reported, then the upload fails; with
// bytes of its upload unread in that socket, the upload fails at once. -111 once, the client gets a reset and the
// origin a reset. Through either proxy.
TEST_F(ZebProxyUploadTest, AHalfClosedClientIsHeldWhileItsDownloadMovesAndFailsOnceNothingMovesThroughBothProxies) {
  constexpr size_t kDownload = 4 << 20;
  // A download the proxy's socket, made large, takes whole.
  constexpr size_t kShortDownload = 256 << 10;
  constexpr int kProxySendBuffer = 1 << 20;
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin = ServeDownload(0, &chain);
  enum class Reads { kAll, kHalf, kNone };
  struct Case {
    const char* name;
    size_t body;
    size_t download;
    // The whole download waits in the proxy's socket before the client reads any: the client reads its end there.
    bool in_the_proxys_socket;
    Reads reads;
  };
  const Case cases[] = {
      {"end handed to the edge link, the download moves", transport::kIntakeBytes, kDownload, false, Reads::kAll},
      {"end seen while paused, the download moves", kRelayTakes + (256 << 10), kDownload, false, Reads::kAll},
      {"end handed to the edge link, the download moves from the proxy's socket", transport::kIntakeBytes,
       kShortDownload, true, Reads::kAll},
      {"end handed to the edge link, the download stops", transport::kIntakeBytes, kDownload, false, Reads::kHalf},
      {"end seen while paused, the download stops", kRelayTakes + (256 << 10), kDownload, false, Reads::kHalf},
      {"end handed to the edge link, the download waits unread in the proxy's socket", transport::kIntakeBytes,
       kShortDownload, true, Reads::kNone},
  };
  size_t failures = 0;
  for (const ProxyRoad& road : kProxyRoads) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(road.name) + ", " + c.name);
      const std::string body = PatternedBytes(c.body);
      const size_t received_before = origin->received().size();
      const int resets_before = origin->resets();
      // Pieces small enough that reading the download takes far more ticks than the bound's.
      const size_t piece = c.in_the_proxys_socket ? 2 << 10 : 16 << 10;
      origin->set_download_size(c.download);
      HeldClient held;
      ASSERT_NO_FATAL_FAILURE(ConnectHeld(road, chain, held, false, 16384));
      std::unique_ptr<LoopbackClient>& client = held.client;
      const int client_fd = held.client_fd;
      if (c.in_the_proxys_socket) {
        setsockopt(held.proxy_fd, SOL_SOCKET, SO_SNDBUF, &kProxySendBuffer, sizeof(kProxySendBuffer));
      }
      ASSERT_EQ(client->Send(body), body.size());
      // Every byte is in the proxy's socket or beyond, so the end follows at once.
      ASSERT_TRUE(Eventually([&] { return NotTakenIn(client_fd) == 0; }));
      const int bounds_before = kelto::testing::ZebTimersPeer::Count(AbstractZebProxyConnection::kEndBoundTickMs);
      client->HalfClose();
      ASSERT_TRUE(Eventually([&] {
        return kelto::testing::ZebTimersPeer::Count(AbstractZebProxyConnection::kEndBoundTickMs) == bounds_before + 1;
      })) << "the proxy did not see the client's end";
      if (c.in_the_proxys_socket) {
        // Every byte of the download is past the relay, in the proxy's socket or the client's.
        ASSERT_TRUE(Eventually([&] { return NotTakenIn(held.proxy_fd) + Unread(client_fd) >= c.download; }));
      }
      // A tick after each piece read, once the proxy's side has the client's word for it: more came after it.
      std::string download;
      uint32_t ticks = 0;
      const size_t read_to = c.reads == Reads::kAll ? c.download : c.reads == Reads::kHalf ? c.download / 2 : 0;
      const auto deadline = std::chrono::steady_clock::now() + kReadLoopBound;
      while (download.size() < read_to) {
        ASSERT_GT(LeftOf(deadline).count(), 0) << download.size() << " read";
        const auto wait = std::min(std::chrono::milliseconds(500), LeftOf(deadline));
        if (!client->ReadFor(std::min(piece, read_to - download.size()), wait, download)) break;
        if (download.size() >= c.download) break;
        ASSERT_TRUE(Eventually([&] { return Unread(client_fd) > 0; }, LeftOf(deadline))) << download.size() << " read";
        testing::KeltoZebServicePeer::TickRelays(*service_, 1);
        ++ticks;
      }
      if (read_to > 0) {
        EXPECT_GT(ticks, 2 * kBoundTicks);
      }
      EXPECT_EQ(ConnectionsBecome(1), 1u);
      RunQueuedObserverCalls();
      EXPECT_EQ(FailuresHeard(observer_, 0).size(), failures);
      if (c.reads == Reads::kAll) {
        EXPECT_EQ(client->ReadToEnd(download), LoopbackClient::End::kFin);
        EXPECT_EQ(download.size(), c.download);
        EXPECT_EQ(DownloadPrefix(download), c.download);
        edge_.hold_reads(false);
        ASSERT_TRUE(Eventually([&] { return origin->received().size() == received_before + body.size(); }));
        EXPECT_TRUE(origin->received().substr(received_before) == body);
        EXPECT_EQ(ConnectionsBecome(0), 0u);
        EXPECT_EQ(origin->resets(), resets_before);
        RunQueuedObserverCalls();
        EXPECT_EQ(FailuresHeard(observer_, 0).size(), failures);
        continue;
      }
      EXPECT_EQ(DownloadPrefix(download), download.size());
      EXPECT_EQ(testing::KeltoZebServicePeer::TickRelays(*service_, 2 * kBoundTicks),
                static_cast<int>(2 * kBoundTicks));
      EXPECT_EQ(ConnectionsBecome(1), 1u);
      RunQueuedObserverCalls();
      EXPECT_EQ(FailuresHeard(observer_, 0).size(), failures);
      ASSERT_NO_FATAL_FAILURE(GiveTheClientUp(held));
      if (c.body <= kRelayTakes) {
        // Its upload's end was handed to the edge link: that end is awaited, bounded.
        RunTheBoundOut(failures);
      } else {
        // Bytes of its upload waited unread in the socket given up: the upload fails at once.
        ++failures;
        EXPECT_EQ(FailuresHeard(observer_, failures), std::vector<int>(failures, ZEB_FAILED_REASON_SEND_AFTER_DATA));
        EXPECT_EQ(ConnectionsBecome(0), 0u);
      }
      std::string rest;
      EXPECT_EQ(client->ReadToEnd(rest), LoopbackClient::End::kReset);
      Eventually([&] { return testing::KeltoZebServicePeer::EdgeClientConnections(*service_) == 0; });
      EXPECT_EQ(testing::KeltoZebServicePeer::EdgeClientConnections(*service_), 0u);
      edge_.hold_reads(false);
      EXPECT_TRUE(Eventually([&] { return origin->resets() == resets_before + 1; }));
    }
  }
}

// The user time-out of a socket of this process in milliseconds; -1 when it tells none.
int UserTimeoutOf(int fd) {
  unsigned int timeout = 0;
  socklen_t length = sizeof(timeout);
  return getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &length) == 0 ? static_cast<int>(timeout) : -1;
}

// A client sends a body and half-closes while the edge holds the body, then reads its download 512 bytes a tick of the
// proxies' clock, from a full receive buffer. Its side takes the download only in steps of its window, far more ticks
// apart than the bound, but the download waits for it in the proxy's socket, which stands: the connection is held and
// nothing is reported, however slowly it reads. The proxy's socket has no time-out of its own, under which the kernel
// would end a window closed that long however the client's host answers. Once the edge reads again the origin gets the
// whole body, the client the whole download, SHA-256 exact, then its end, and nothing is reported. Through either
// proxy.
TEST_F(ZebProxyUploadTest, AClientReadingItsDownloadSlowlyIsHeldPastTheBoundAndGetsItWholeThroughBothProxies) {
  constexpr size_t kDownload = 1 << 20;
  constexpr size_t kPiece = 512;
  const std::string body = PatternedBytes(transport::kIntakeBytes);
  const std::string expected = DownloadDigest(kDownload);
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin = ServeDownload(kDownload, &chain);
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    const size_t received_before = origin->received().size();
    HeldClient held;
    ASSERT_NO_FATAL_FAILURE(ConnectHeld(road, chain, held, false));
    std::unique_ptr<LoopbackClient>& client = held.client;
    ASSERT_EQ(client->Send(body), body.size());
    // Every byte is in the proxy's socket or beyond, so the end follows at once.
    ASSERT_TRUE(Eventually([&] { return NotTakenIn(held.client_fd) == 0; }));
    const int bounds_before = kelto::testing::ZebTimersPeer::Count(AbstractZebProxyConnection::kEndBoundTickMs);
    client->HalfClose();
    ASSERT_TRUE(Eventually([&] {
      return kelto::testing::ZebTimersPeer::Count(AbstractZebProxyConnection::kEndBoundTickMs) == bounds_before + 1;
    })) << "the proxy did not see the client's end";
    // A piece read and a tick each time some of the download waits for the client in the proxy's socket, however
    // fast the download comes: the client takes what its side holds, slowly, while more waits for it.
    std::string download;
    uint32_t ticks = 0;
    const auto deadline = std::chrono::steady_clock::now() + kReadLoopBound;
    while (download.size() < kDownload / 2) {
      ASSERT_GT(LeftOf(deadline).count(), 0) << download.size() << " read";
      ASSERT_TRUE(Eventually([&] { return NotTakenIn(held.proxy_fd) > 0; }, LeftOf(deadline)))
          << download.size() << " read";
      const auto wait = std::min(std::chrono::milliseconds(500), LeftOf(deadline));
      ASSERT_TRUE(client->ReadFor(kPiece, wait, download)) << download.size() << " read";
      ASSERT_EQ(testing::KeltoZebServicePeer::TickRelays(*service_, 1), 1) << download.size() << " read";
      ++ticks;
    }
    EXPECT_GT(ticks, 2 * kBoundTicks);
    EXPECT_EQ(UserTimeoutOf(held.proxy_fd), 0);
    EXPECT_EQ(ConnectionsBecome(1), 1u);
    RunQueuedObserverCalls();
    EXPECT_EQ(FailuresHeard(observer_, 0).size(), 0u);
    edge_.hold_reads(false);
    EXPECT_EQ(client->ReadToEnd(download), LoopbackClient::End::kFin);
    EXPECT_EQ(download.size(), kDownload);
    EXPECT_EQ(Sha256Of(download), expected);
    ASSERT_TRUE(Eventually([&] { return origin->received().size() == received_before + body.size(); }));
    EXPECT_TRUE(origin->received().substr(received_before) == body);
    EXPECT_EQ(ConnectionsBecome(0), 0u);
    RunQueuedObserverCalls();
    EXPECT_EQ(FailuresHeard(observer_, 0).size(), 0u);
  }
}

// While one lives, this process refuses `Call` (duplicating, accepting) on the descriptor given, as a process out of
// descriptors would (EMFILE); the call goes on as usual for every other descriptor.
template <typename Call>
class ScopedRefusal {
 public:
  explicit ScopedRefusal(int fd) {
    Times() = 0;
    Refused() = fd;
  }
  ~ScopedRefusal() { Refused() = -1; }
  ScopedRefusal(const ScopedRefusal&) = delete;
  ScopedRefusal& operator=(const ScopedRefusal&) = delete;
  // The calls refused so far.
  int times() const { return Times(); }
  // Whether the call on `fd` is refused; counts it when it is.
  static bool Refuses(int fd) {
    if (fd < 0 || fd != Refused().load()) return false;
    ++Times();
    return true;
  }
  static std::atomic<int>& Refused() {
    static std::atomic<int> fd{-1};
    return fd;
  }

 private:
  static std::atomic<int>& Times() {
    static std::atomic<int> times{0};
    return times;
  }
};
struct DupCall {};
struct AcceptCall {};
using ScopedDupRefusal = ScopedRefusal<DupCall>;
using ScopedAcceptRefusal = ScopedRefusal<AcceptCall>;

// Clang's undefined-behaviour sanitizer opens a pipe the first time it checks an object's kind, in whatever thread
// meets it: with the whole process out of descriptors, a kind no run has shown it yet is reported as invalid. Such a
// shortage runs only in builds without that check; a refused call shows the same path in every build.
#if defined(__has_feature)
#if __has_feature(undefined_behavior_sanitizer)
#define KELTO_TEST_KINDS_NEED_DESCRIPTORS 1
#endif
#endif
#ifdef KELTO_TEST_KINDS_NEED_DESCRIPTORS
constexpr bool kWholeProcessShortages = false;
#else
constexpr bool kWholeProcessShortages = true;
#endif

// While one lives, this process can open no descriptor: its limit is lowered to just past the highest one open and
// every free one below is taken. Both are given back at the end of the scope.
class ScopedDescriptorExhaustion {
 public:
  ScopedDescriptorExhaustion() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = -1;
    if (DIR* open_fds = opendir("/proc/self/fd")) {
      while (dirent* entry = readdir(open_fds)) {
        if (entry->d_name[0] != '.') highest = std::max(highest, atoi(entry->d_name));
      }
      closedir(open_fds);
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
    lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    exhausted_ = errno == EMFILE;
  }
  ~ScopedDescriptorExhaustion() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  ScopedDescriptorExhaustion(const ScopedDescriptorExhaustion&) = delete;
  ScopedDescriptorExhaustion& operator=(const ScopedDescriptorExhaustion&) = delete;
  bool exhausted() const { return lowered_ && exhausted_; }
  // Lowers the limit below every descriptor past the standard three, so that one another thread closes meanwhile
  // (the engine reads files and the network's state now and then) does not end the shortage. Meanwhile a poll of more
  // descriptors than that fails.
  bool Tighten() {
    rlimit tight = saved_;
    tight.rlim_cur = 3;
    return setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  bool exhausted_ = false;
  std::vector<int> taken_;
};

// What a descriptor of this process names ("socket:[inode]"); empty when it names nothing.
std::string FileOf(int fd) {
  char name[64];
  const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof(name));
  return length > 0 ? std::string(name, static_cast<size_t>(length)) : std::string();
}

// The descriptors of this process that name `file`.
int DescriptorsNaming(const std::string& file) {
  int count = 0;
  if (DIR* open_fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(open_fds)) {
      if (entry->d_name[0] != '.' && FileOf(atoi(entry->d_name)) == file) ++count;
    }
    closedir(open_fds);
  }
  return count;
}

// A client's relay pauses while the edge holds its reads, and the client ends its upload, its end waiting behind the
// bytes the relay does not read, while descriptors are short: one duplicate of its socket is refused, or the whole
// process is out of descriptors (no socket, pipe or file opens) from before the upload or from once the relay paused
// and watches its client, until the end. A relay that could not set up its watch (the probes still go on) is polled on
// its tick, which sees the end; a watched one sees it on its watch. The bound runs from that end: one tick short of it
// the connection is still held and nothing reported, then the upload fails, -111 once, the connection and the edge
// client's connection go, and the origin gets a reset. The client half-closes through one proxy and closes through the
// other.
TEST_F(ZebProxyUploadTest, ARelayPausedShortOfDescriptorsStillSeesItsClientsEndAndIsBoundedThroughBothProxies) {
  const std::string payload = PatternedBytes(kRelayTakes + (256 << 10));
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin =
      ServeOrigin(kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose, &chain);
  enum class Shortage { kOneDuplicate, kAllBeforeThePause, kAllOnceWatched };
  struct Case {
    const char* name;
    Shortage shortage;
  };
  // The refused duplicate first, so a run out of descriptors meets only kinds of object already seen (see
  // kWholeProcessShortages).
  const Case cases[] = {
      {"one duplicate refused", Shortage::kOneDuplicate},
      {"out of descriptors before the pause", Shortage::kAllBeforeThePause},
      {"out of descriptors once the paused client is watched", Shortage::kAllOnceWatched},
  };
  size_t failures = 0;
  for (const ProxyRoad& road : kProxyRoads) {
    for (const Case& c : cases) {
      if (c.shortage != Shortage::kOneDuplicate && !kWholeProcessShortages) continue;
      const bool half_close = !road.http;
      SCOPED_TRACE(std::string(road.name) + ", " + c.name + (half_close ? ", half-close" : ", close"));
      const int resets_before = origin->resets();
      HeldClient held;
      ASSERT_NO_FATAL_FAILURE(ConnectHeld(road, chain, held, true));
      std::unique_ptr<LoopbackClient>& client = held.client;
      const int proxy_fd = held.proxy_fd;
      const int client_fd = held.client_fd;
      const std::string proxy_side = FileOf(proxy_fd);
      const int ticks_before = kelto::testing::ZebTimersPeer::Count(AbstractZebProxyConnection::kEndBoundTickMs);
      std::optional<ScopedDupRefusal> refusal;
      std::optional<ScopedDescriptorExhaustion> exhaustion;
      if (c.shortage == Shortage::kOneDuplicate) refusal.emplace(proxy_fd);
      if (c.shortage == Shortage::kAllBeforeThePause) {
        exhaustion.emplace();
        ASSERT_TRUE(exhaustion->exhausted());
      }
      ASSERT_EQ(client->Send(payload), payload.size());
      const bool polled = c.shortage != Shortage::kAllOnceWatched;
      if (polled) {
        // The relay paused: its client is probed, and ticked since it cannot be watched.
        ASSERT_TRUE(Eventually([&] {
          return kelto::testing::ZebTimersPeer::Count(AbstractZebProxyConnection::kEndBoundTickMs) == ticks_before + 1;
        })) << "the paused relay has no tick";
      } else {
        // The relay paused and watches its client on a second descriptor of its socket.
        ASSERT_TRUE(Eventually([&] { return DescriptorsNaming(proxy_side) == 2; }));
        exhaustion.emplace();
        ASSERT_TRUE(exhaustion->exhausted());
        EXPECT_EQ(kelto::testing::ZebTimersPeer::Count(AbstractZebProxyConnection::kEndBoundTickMs), ticks_before);
      }
      EXPECT_TRUE(KeepsProbing(proxy_fd));
      ASSERT_TRUE(Eventually([&] { return NotTakenIn(client_fd) == 0; }));
      if (half_close) {
        client->HalfClose();
      } else {
        client.reset();
      }
      if (polled) {
        // Once the end is in the proxy's socket, the next tick sees it and the bound counts from there.
        ASSERT_TRUE(Eventually([&] {
          pollfd ended{proxy_fd, POLLRDHUP, 0};
          return poll(&ended, 1, 0) == 1 && (ended.revents & POLLRDHUP) != 0;
        }));
        EXPECT_EQ(testing::KeltoZebServicePeer::TickRelays(*service_, 1), 1);
      } else {
        // The watch saw the end: the bound ticks.
        ASSERT_TRUE(Eventually([&] {
          return kelto::testing::ZebTimersPeer::Count(AbstractZebProxyConnection::kEndBoundTickMs) == ticks_before + 1;
        })) << "the watched relay did not see its client's end";
      }
      RunTheBoundOut(failures);
      exhaustion.reset();
      // Its socket and the watch's second descriptor, if any, are closed.
      EXPECT_EQ(DescriptorsNaming(proxy_side), 0);
      Eventually([&] { return testing::KeltoZebServicePeer::EdgeClientConnections(*service_) == 0; });
      EXPECT_EQ(testing::KeltoZebServicePeer::EdgeClientConnections(*service_), 0u);
      edge_.hold_reads(false);
      EXPECT_TRUE(Eventually([&] { return origin->resets() == resets_before + 1; }));
    }
  }
}

// The descriptor of this process's socket listening on 127.0.0.1:port, or -1.
int ListeningSocket(uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) continue;
    int listening = 0;
    length = sizeof(listening);
    if (ntohs(local.sin_port) == port && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
        listening != 0) {
      return fd;
    }
  }
  return -1;
}

// How many lines of the log end with `text`.
size_t LinesEndingWith(const kelto::testing::RecordingLogBackend& log, const std::string& text) {
  size_t count = 0;
  for (const auto& line : log.lines()) {
    const std::string& logged = line.second;
    if (logged.size() >= text.size() && logged.compare(logged.size() - text.size(), text.size(), text) == 0) ++count;
  }
  return count;
}

// While the process is out of descriptors (its accept refused, or the whole process out of them) a client connects:
// the listener fails to accept it once, logs that once and stops listening, so the major worker turns again and again
// without trying again. The client waits in the backlog, also once descriptors are back, until the listener's pause
// ends on its timer: then it is accepted and its bytes are echoed whole. Through both proxies.
TEST_F(ZebProxyUploadTest, AListenerOutOfDescriptorsPausesAndThenAcceptsTheClientWaitingThroughBothProxies) {
  kelto::testing::ScopedRecordingLog log;
  // Room for every line: a log file started anew while the process is out of descriptors would have none to open.
  log.service().SetLogSize(commons::LogService::kMaxLogSize);
  const std::string payload = PatternedBytes(256 << 10);
  ZebChainInfo chain = ChainTo("127.0.0.1", echo_.port(), kChain, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  struct Case {
    const char* name;
    bool whole_process;
  };
  const Case cases[] = {{"its accept refused", false}, {"the whole process out of them", true}};
  for (const ProxyRoad& road : kProxyRoads) {
    for (const Case& c : cases) {
      if (c.whole_process && !kWholeProcessShortages) continue;
      SCOPED_TRACE(std::string(road.name) + ", " + c.name);
      // A client relayed with descriptors to spare, so a run out of them meets only kinds of object already seen (see
      // kWholeProcessShortages).
      {
        std::unique_ptr<LoopbackClient> first = ConnectThrough(road, chain);
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(EchoInPieces(*first, payload) == payload);
        EXPECT_TRUE(first->ClosedByPeer());
      }
      ASSERT_EQ(ConnectionsBecome(0), 0u);
      const uint16_t proxy_port = ProxyPort(road, chain);
      const int listen_fd = ListeningSocket(proxy_port);
      ASSERT_GE(listen_fd, 0);
      const std::string failed =
          (road.http ? ">> accept failed, fd=" : ">> accept failed in fd=") + std::to_string(listen_fd);
      const size_t failed_before = LinesEndingWith(log.recorder(), failed);
      const std::string request = road.http ? ConnectRequest(chain) : std::string();
      LoopbackClient client{LoopbackClient::Unconnected{}};
      bool short_of_descriptors = false;
      bool sent = false;
      bool attempted = false;
      size_t held = 0;
      size_t attempts = 0;
      {
        // Only looked at here: reporting a failure needs descriptors.
        std::optional<ScopedAcceptRefusal> refusal;
        std::optional<ScopedDescriptorExhaustion> exhaustion;
        if (c.whole_process) {
          exhaustion.emplace();
          short_of_descriptors = exhaustion->exhausted() && exhaustion->Tighten();
        } else {
          refusal.emplace(listen_fd);
          short_of_descriptors = true;
        }
        sent = client.Connect(proxy_port) && client.Send(request) == request.size();
        attempted = Eventually([&] { return LinesEndingWith(log.recorder(), failed) > failed_before; });
        // Each look at the listeners is a turn of the major worker.
        for (int turn = 0; turn < 20; ++turn) {
          held = std::max(held, testing::KeltoZebServicePeer::Connections(*service_));
        }
        attempts = LinesEndingWith(log.recorder(), failed) - failed_before;
      }
      ASSERT_TRUE(short_of_descriptors);
      ASSERT_TRUE(sent);
      ASSERT_TRUE(attempted);
      EXPECT_EQ(held, 0u);
      EXPECT_EQ(attempts, 1u);
      EXPECT_EQ(testing::KeltoZebServicePeer::Connections(*service_), 0u);
      EXPECT_EQ(testing::KeltoZebServicePeer::EndListenPauses(*service_), 1);
      if (road.http) {
        EXPECT_EQ(client.Read(strlen(kEstablished)), kEstablished);
      }
      const size_t echoed_before = echo_.received().size();
      EXPECT_TRUE(EchoInPieces(client, payload) == payload);
      EXPECT_TRUE(client.ClosedByPeer());
      EXPECT_TRUE(echo_.received().substr(echoed_before) == payload);
      EXPECT_EQ(LinesEndingWith(log.recorder(), failed) - failed_before, 1u);
      EXPECT_EQ(testing::KeltoZebServicePeer::EndListenPauses(*service_), 0);
    }
  }
}

// Lines of the log that hold `text`.
size_t LinesHolding(const kelto::testing::RecordingLogBackend& log, const std::string& text) {
  size_t count = 0;
  for (const auto& line : log.lines()) count += line.second.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// The edge holds its reads, so a client's relay pauses, and the duplicate of its socket that would watch it is refused,
// so it is polled on its tick. The edge then takes some of the upload: the relay goes on and pauses again, with its
// duplicate refused again. The relay tells once that it cannot watch its client, not at each pause. Once the edge
// reads on, the origin gets the whole upload, then its end. Through either proxy.
TEST_F(ZebProxyUploadTest, ARelayThatCannotWatchItsClientTellsItOnceWhateverItsPausesThroughBothProxies) {
  kelto::testing::ScopedRecordingLog log;
  const std::string payload = PatternedBytes(kRelayTakes + (2 << 20));
  constexpr size_t kTaken = 256 << 10;
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin =
      ServeOrigin(kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose, &chain);
  int ended = 0;
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    const size_t received_before = origin->received().size();
    const uint64_t after = edge_.connects().size();
    const int ticks_before = kelto::testing::ZebTimersPeer::Count(AbstractZebProxyConnection::kEndBoundTickMs);
    HeldClient held;
    ASSERT_NO_FATAL_FAILURE(ConnectHeld(road, chain, held, true));
    const std::string unwatched = "client fd=" + std::to_string(held.proxy_fd) + " cannot be watched";
    const size_t told_before = LinesHolding(log.recorder(), unwatched);
    const auto paused = [&] {
      return kelto::testing::ZebTimersPeer::Count(AbstractZebProxyConnection::kEndBoundTickMs) == ticks_before + 1;
    };
    size_t sent = 0;
    {
      ScopedDupRefusal refusal(held.proxy_fd);
      std::thread sender([&] { sent = held.client->Send(payload); });
      // Paused, polled on its tick.
      EXPECT_TRUE(Eventually(paused));
      const int tries = refusal.times();
      EXPECT_GE(tries, 1);
      std::vector<EdgePeer::UploadState> uploads;
      EXPECT_TRUE(UploadsAtTheEdge(
          edge_, after, [](const EdgePeer::UploadState& upload) { return upload.received > 0; }, uploads));
      EXPECT_EQ(uploads.size(), 1u);
      if (uploads.size() == 1) {
        // It goes on as the edge takes some, and pauses again: its next try at a watch is refused too.
        const uint64_t connection = uploads[0].connection;
        EXPECT_TRUE(Eventually([&] {
          edge_.read_held(connection, kTaken);
          return refusal.times() > tries;
        }));
      }
      // A turn of the major worker after that try: what it logs is in.
      EXPECT_EQ(ConnectionsBecome(1), 1u);
      EXPECT_TRUE(paused());
      EXPECT_EQ(LinesHolding(log.recorder(), unwatched) - told_before, 1u);
      edge_.hold_reads(false);
      sender.join();
    }
    ASSERT_EQ(sent, payload.size());
    held.client->HalfClose();
    ASSERT_TRUE(OriginEnds(*origin, ++ended));
    EXPECT_TRUE(origin->received().substr(received_before) == payload);
    EXPECT_EQ(ConnectionsBecome(0), 0u);
  }
}

// A relay whose tick cannot be made when its client ends its upload, while the edge holds its reads and the rest of
// the upload waits unread in the proxy's socket, is not held without its bound: it fails as though the bound had run
// out, -111 once, the client gets a reset and the edge client holds the connection no more. Through either proxy.
TEST_F(ZebProxyUploadTest, ARelayWithNoTickForItsBoundFailsAtItsClientsEndThroughBothProxies) {
  kelto::testing::ZebTimersPeer::Refusal refusal(
      testing::KeltoZebServicePeer::CallbackOf(testing::KeltoZebServicePeer::ProxyTimer::kRelayTick));
  kelto::testing::TcpEchoPeer echoing(kelto::testing::TcpEchoPeer::Mode::kEcho);
  edge_.set_chain(kChain + 1, "127.0.0.1", echoing.port());
  ZebChainInfo chain = ChainTo("127.0.0.1", echoing.port(), kChain + 1, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  const std::string payload = PatternedBytes(kRelayTakes + (256 << 10));
  size_t failures = 0;
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    const int refused_before = refusal.refused();
    HeldClient held;
    ASSERT_NO_FATAL_FAILURE(ConnectHeld(road, chain, held, false));
    ASSERT_EQ(held.client->Send(payload), payload.size());
    ASSERT_TRUE(Eventually([&] { return NotTakenIn(held.client_fd) == 0; }));
    held.client->HalfClose();
    ++failures;
    EXPECT_EQ(FailuresHeard(observer_, failures), std::vector<int>(failures, ZEB_FAILED_REASON_SEND_AFTER_DATA));
    EXPECT_GT(refusal.refused(), refused_before);
    std::string rest;
    EXPECT_EQ(held.client->ReadToEnd(rest), LoopbackClient::End::kReset);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(ConnectionsBecome(0), 0u);
    Eventually([&] { return testing::KeltoZebServicePeer::EdgeClientConnections(*service_) == 0; });
    EXPECT_EQ(testing::KeltoZebServicePeer::EdgeClientConnections(*service_), 0u);
    edge_.hold_reads(false);
  }
}

// A listener out of descriptors whose pause cannot be timed keeps listening rather than pausing for good: while its
// accept is refused it fails again and again, and once it is not, the client waiting in its backlog is accepted and
// its bytes are echoed whole, with no pause to end. Through both proxies.
TEST_F(ZebProxyUploadTest, AListenerOutOfDescriptorsWithNoTimerForAPauseKeepsListeningThroughBothProxies) {
  kelto::testing::ScopedRecordingLog log;
  kelto::testing::ZebTimersPeer::Refusal refusal(
      testing::KeltoZebServicePeer::CallbackOf(testing::KeltoZebServicePeer::ProxyTimer::kListenPause));
  const std::string payload = PatternedBytes(256 << 10);
  ZebChainInfo chain = ChainTo("127.0.0.1", echo_.port(), kChain, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    const uint16_t proxy_port = ProxyPort(road, chain);
    const int listen_fd = ListeningSocket(proxy_port);
    ASSERT_GE(listen_fd, 0);
    const std::string failed =
        (road.http ? ">> accept failed, fd=" : ">> accept failed in fd=") + std::to_string(listen_fd);
    const size_t failed_before = LinesEndingWith(log.recorder(), failed);
    const int refused_before = refusal.refused();
    const std::string request = road.http ? ConnectRequest(chain) : std::string();
    LoopbackClient client{LoopbackClient::Unconnected{}};
    {
      ScopedAcceptRefusal accept_refused(listen_fd);
      ASSERT_TRUE(client.Connect(proxy_port));
      ASSERT_EQ(client.Send(request), request.size());
      ASSERT_TRUE(Eventually([&] { return LinesEndingWith(log.recorder(), failed) > failed_before; }));
    }
    EXPECT_GT(refusal.refused(), refused_before);
    if (road.http) {
      EXPECT_EQ(client.Read(strlen(kEstablished)), kEstablished);
    }
    const size_t echoed_before = echo_.received().size();
    EXPECT_TRUE(EchoInPieces(client, payload) == payload);
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_TRUE(echo_.received().substr(echoed_before) == payload);
    EXPECT_EQ(testing::KeltoZebServicePeer::EndListenPauses(*service_), 0);
  }
}

}  // namespace
}  // namespace zeb
}  // namespace kelto

// A sanitizer's own accept, where the build has one: the thread sanitizer learns from it that what a client did before
// its connect happened before what the accepting thread does next.
extern "C" int __interceptor_accept(int fd, sockaddr* address, socklen_t* length) __attribute__((weak));

// Every accept of this process comes here, so a test can refuse one listener's (ScopedAcceptRefusal).
extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
  if (kelto::zeb::ScopedAcceptRefusal::Refuses(fd)) {
    errno = EMFILE;
    return -1;
  }
  if (__interceptor_accept != nullptr) return __interceptor_accept(fd, address, length);
  return static_cast<int>(syscall(SYS_accept, fd, address, length));
}

// Every fcntl of this process comes here, so a test can refuse to duplicate one descriptor (ScopedDupRefusal).
extern "C" int fcntl(int fd, int command, ...) {
  va_list rest;
  va_start(rest, command);
  const unsigned long argument = va_arg(rest, unsigned long);
  va_end(rest);
  if ((command == F_DUPFD || command == F_DUPFD_CLOEXEC) && kelto::zeb::ScopedDupRefusal::Refuses(fd)) {
    errno = EMFILE;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fcntl, fd, command, argument));
}
