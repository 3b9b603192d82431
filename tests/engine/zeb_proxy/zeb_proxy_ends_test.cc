#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include "engine/runtime/commons/mem_slice.h"
#include "tests/engine/zeb_proxy/zeb_proxy_edge_fixture.h"

namespace kelto {
namespace zeb {
namespace {

class ZebProxyEndsTest : public ZebProxyEdgeTest {};

// Whether this process's socket from local_port to peer_port on 127.0.0.1 has its peer's end, waiting at most
// kRealWorkSeconds. The descriptor is only looked at: another thread owns it.
bool PeerEndArrives(uint16_t local_port, uint16_t peer_port) {
  return Eventually([&] {
    const int fd = FindLoopbackSocket(local_port, peer_port);
    tcp_info state{};
    socklen_t length = sizeof(state);
    return fd >= 0 && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &state, &length) == 0 &&
           state.tcpi_state == TCP_CLOSE_WAIT;
  });
}

// Ways a relay fails before any data crossed, on a chain without fallback.
struct EarlyFailure {
  const char* name;
  bool http;
  enum class Cause {
    // The edge answers the connect with code 1 while the client's first byte waits: the HTTP proxy sends the bytes
    // that came with its request first and meets the failure there; the transparent proxy meets it on its first read.
    kEdgeRefuses,
    // The core refuses the connect: one connection is already held and one is the limit. The client's byte asks for
    // something, so the refusal fails it.
    kTooManyConnections,
    // The HTTP proxy has no chain for the destination.
    kNoChain,
  } cause;
  int reason;
};

// A relay that fails before its first byte, with no fallback, resets the client rather than ending it cleanly, which
// it could not tell from an empty answer; on the HTTP proxy after the CONNECT's answer. The observer hears the reason.
TEST_F(ZebProxyEndsTest, ARelayFailingBeforeDataWithoutFallbackResetsTheClientThroughBothProxies) {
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
                                                            0, failure.cause == Cause::kNoChain ? "" : "x");
    ASSERT_NE(client, nullptr);
    std::string bytes;
    EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kReset);
    EXPECT_EQ(bytes, "");
    const std::vector<int> failures = FailuresHeard(observer_, failures_before + 1);
    ASSERT_EQ(failures.size(), failures_before + 1);
    EXPECT_EQ(failures.back(), failure.reason);
    edge_.set_connect_code(0);
    if (held) {
      ASSERT_EQ(service_->SetParameters("{\"zeb.max_connections\":1000}"), 0);
    }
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
TEST_F(ZebProxyEndsTest, ARefusedConnectEndsTheRelayOfAClientThatWaitsForTheServerThroughBothProxies) {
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
      // Half-closed right behind the CONNECT, before its answer. The edge answers once the proxy has the end: a client
      // whose end came after the refusal would have been one still sending when it came.
      edge_.Stalled([&] {
        const uint16_t proxy_port = ProxyPort({c.name, c.http}, chain);
        client = std::make_unique<LoopbackClient>(proxy_port);
        const std::string target = "origin.test:" + std::to_string(origin.port());
        client->Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        client->HalfClose();
        EXPECT_EQ(client->Read(strlen(kEstablished)), kEstablished);
        EXPECT_TRUE(PeerEndArrives(proxy_port, client->local_port()));
      });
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
TEST_F(ZebProxyEndsTest, AnOriginsResetReachesTheClientAsAResetAfterExactlyItsBytesThroughBothProxies) {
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
TEST_F(ZebProxyEndsTest, ADestinationsOwnEndBeforeDataIsToldAsItsOwnAndOnlyTheRoadsAsAFailureThroughBothProxies) {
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
TEST_F(ZebProxyEndsTest, AClientLeavingWithoutSendingAnythingEndsItsRelayUnreported) {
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
TEST_F(ZebProxyEndsTest, AClientThatResetBeforeSendingAnythingIsLetGoUnreportedWhenTheEdgeRefusesThroughBothProxies) {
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
TEST_F(ZebProxyEndsTest, AnEdgeClosingTheSessionNormallyBeforeDataIsTheRoadsFailureThroughBothProxies) {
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

// Local clients send a few bytes and close at once, three through each proxy; the origin's echo then comes back to a
// socket that is gone. The origin holds its reads until the edge has the upload's end, so nothing is unread in the
// client's socket when it closes: its close is a clean end (one with the answer unread would be a reset, as on a direct
// connection). The origin had every byte and the upload's end: the client's close after its bytes were delivered is no
// failure. Each origin connection sees the bytes and a clean end, and the observer hears no failure.
TEST_F(ZebProxyEndsTest, AClientClosingRightAfterItsBytesWhileTheAnswerComesBackIsNoFailureThroughBothProxies) {
  constexpr int kRounds = 3;
  ZebChainInfo chain = ChainTo("127.0.0.1", echo_.port(), kChain, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  const size_t calls_before = observer_.calls().size();
  int clients = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const ProxyRoad& road : kProxyRoads) {
      SCOPED_TRACE(road.name);
      const uint64_t after = edge_.connects().size();
      echo_.hold_reads(true);
      {
        std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(client->Send("ping!"), 5u);
      }
      // The proxy read the client's end and handed it on before any answer can come.
      EXPECT_TRUE(EdgeBecomes(edge_, [&] {
        std::vector<EdgePeer::UploadState> uploads;
        return UploadsPast(edge_, after, uploads) && uploads.size() == 1 && uploads[0].received == 5 &&
               uploads[0].end_arrived;
      }));
      echo_.hold_reads(false);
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
TEST_F(ZebProxyEndsTest, AFallbacksRefusedDirectConnectIsReportedAsItsFailureThroughBothProxies) {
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
TEST_F(ZebProxyEndsTest, AnOriginsResetThatAClientsBytesMeetFirstReachesItAsAResetThroughBothProxies) {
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
TEST_F(ZebProxyEndsTest, AnOriginResettingBeforeTheEdgeSawItsDialCompleteWasReachedNotRefused) {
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

// Clients send a request through either proxy and its echo comes back; then each leaves with a reset: it resets its
// socket once it read the answer, or it closes with the answer unread, so that its kernel resets. The edge had
// acknowledged every byte the client sent, so the upload was delivered: the observer hears each relay's success and
// no failure, and the origin has every byte and sees each connection reset, as the client left it.
TEST_F(ZebProxyEndsTest, AClientResettingOnceTheEdgeAcknowledgedEveryByteItSentIsNoFailureThroughBothProxies) {
  constexpr int kRounds = 5;
  ZebChainInfo chain = ChainTo("127.0.0.1", echo_.port(), kChain, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  const size_t calls_before = observer_.calls().size();
  int relays = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const ProxyRoad& road : kProxyRoads) {
      for (const bool read_first : {true, false}) {
        SCOPED_TRACE(std::string(road.name) + (read_first ? ", reset after reading" : ", closed unread") + ", round " +
                     std::to_string(round));
        std::unique_ptr<LoopbackClient> client = ConnectThrough(road, chain);
        ASSERT_NE(client, nullptr);
        const uint16_t proxy_port = ProxyPort(road, chain);
        ASSERT_EQ(client->Send("ping"), 4u);
        if (read_first) {
          ASSERT_EQ(client->Read(4), "ping");
          ResetClient(client, proxy_port);
        } else {
          ASSERT_TRUE(UnreadBecomes(client->local_port(), proxy_port, 4));
          client.reset();
        }
        ++relays;
        EXPECT_EQ(ConnectionsBecome(0), 0u);
        EXPECT_TRUE(echo_.wait_ended(relays));
      }
    }
  }
  std::string all;
  for (int i = 0; i < relays; ++i) all += "ping";
  EXPECT_EQ(echo_.received(), all);
  RunQueuedObserverCalls();
  const std::vector<ObservedCall> calls = observer_.calls();
  int successes = 0;
  for (size_t i = calls_before; i < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].kind == "connected" || calls[i].kind == "success") << calls[i].kind << " " << calls[i].reason;
    if (calls[i].kind == "success") ++successes;
  }
  EXPECT_EQ(successes, relays);
  // The client's reset reaches the origin as one.
  EXPECT_EQ(echo_.resets(), relays);
}

// What a transparent-proxy client whose connect the core's own connection limit refused does next.
struct LimitedClient {
  const char* name;
  enum class Act {
    kClosesAtOnce,
    kHalfClosesAtOnce,
    kResetsAtOnce,
    // Once the refusal was made: the client is still silent then.
    kClosesAfterTheRefusal,
    kSendsAfterTheRefusal,
    kStaysSilentUntilTheConnectTimeOut,
  } act;
  // The refusal is reported as the road's failure (-109) and the client reset.
  bool reported;
};

// One connection is held and one is the core's limit, on a chain without fallback: each further client of the
// transparent proxy meets the core's own refusal before the road is tried. A client that sent nothing and ended
// (closed, half-closed or reset), also once the refusal was made, asked for nothing: it is let go with a reset, the
// observer hears no failure and the edge never hears of it. A client that sends a byte after the refusal, or stays
// silent until the connect time-out, is reset and the refusal is reported as the road's failure (-109).
TEST_F(ZebProxyEndsTest, AClientThatSentNothingAndEndedIsNoFailureWhenTheCoresLimitRefusesItsConnect) {
  using Act = LimitedClient::Act;
  const LimitedClient kClients[] = {
      {"ClosesAtOnce", Act::kClosesAtOnce, false},
      {"HalfClosesAtOnce", Act::kHalfClosesAtOnce, false},
      {"ResetsAtOnce", Act::kResetsAtOnce, false},
      {"ClosesAfterTheRefusal", Act::kClosesAfterTheRefusal, false},
      {"SendsAfterTheRefusal", Act::kSendsAfterTheRefusal, true},
      {"StaysSilentUntilTheConnectTimeOut", Act::kStaysSilentUntilTheConnectTimeOut, true},
  };
  const ZebChainInfo chain = ChainTo("127.0.0.1", echo_.port(), kChain, false);
  const ProxyRoad road = kProxyRoads[0];
  std::unique_ptr<LoopbackClient> held = ConnectThrough(road, chain);
  ASSERT_NE(held, nullptr);
  // Up: its ZEB socket connected, its connect timer gone.
  ASSERT_EQ(held->Send("up"), 2u);
  ASSERT_EQ(held->Read(2), "up");
  const int timers = kelto::testing::ZebTimersPeer::Count(AbstractZebProxyConnection::kConnectTimeoutMs);
  ASSERT_EQ(service_->SetParameters("{\"zeb.max_connections\":1}"), 0);
  const uint16_t port = ProxyPort(road, chain);
  const auto connected_heard = [&] {
    const std::vector<ObservedCall> calls = observer_.calls();
    return std::count_if(calls.begin(), calls.end(), [](const ObservedCall& call) { return call.kind == "connected"; });
  };
  for (const LimitedClient& c : kClients) {
    SCOPED_TRACE(c.name);
    const size_t failures_before = FailuresHeard(observer_, 0).size();
    const long connected_before = connected_heard();
    const size_t connects_before = edge_.connects().size();
    auto client = std::make_unique<LoopbackClient>(port);
    ASSERT_TRUE(client->connected());
    const auto refused = [&] {
      // The refusal was made and the client is waited for: its connect timer runs.
      return Eventually([&] {
        return kelto::testing::ZebTimersPeer::Count(AbstractZebProxyConnection::kConnectTimeoutMs) == timers + 1;
      });
    };
    std::string bytes;
    switch (c.act) {
      case Act::kClosesAtOnce:
        client.reset();
        break;
      case Act::kHalfClosesAtOnce:
        client->HalfClose();
        EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kReset);
        break;
      case Act::kResetsAtOnce:
        ResetClient(client, port);
        break;
      case Act::kClosesAfterTheRefusal:
        ASSERT_TRUE(refused());
        client.reset();
        break;
      case Act::kSendsAfterTheRefusal:
        ASSERT_TRUE(refused());
        client->Send("x");
        EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kReset);
        break;
      case Act::kStaysSilentUntilTheConnectTimeOut:
        ASSERT_TRUE(refused());
        EXPECT_GE(kelto::testing::ZebTimersPeer::Fire(AbstractZebProxyConnection::kConnectTimeoutMs), 1);
        EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kReset);
        break;
    }
    EXPECT_EQ(bytes, "");
    // The client was taken and its connect refused, then its relay ended.
    EXPECT_TRUE(Eventually([&] { return connected_heard() == connected_before + 1; }));
    EXPECT_EQ(ConnectionsBecome(1), 1u);
    RunQueuedObserverCalls();
    const std::vector<int> failures = FailuresHeard(observer_, failures_before);
    EXPECT_EQ(std::vector<int>(failures.begin() + static_cast<long>(failures_before), failures.end()),
              std::vector<int>(c.reported ? 1 : 0, ZEB_FAILED_REASON_TOO_MANY_CONNECTIONS));
    EXPECT_EQ(edge_.connects().size(), connects_before);
  }
  // The held relay went on meanwhile.
  ASSERT_EQ(held->Send("still"), 5u);
  EXPECT_EQ(held->Read(5), "still");
}

// The first bytes a client sends, before any byte crossed, cannot be held: no page and no heap room for them. Through
// either proxy, without fallback, the client gets a reset and the observer hears the failed send (-107); the origin,
// which the edge had reached, gets no byte and a reset, never a clean end that would read as an empty request.
TEST_F(ZebProxyEndsTest, ASendThatCannotBeHeldBeforeDataResetsTheClientAndTheOriginThroughBothProxies) {
  constexpr int kRounds = 4;
  // One read of the relay, large enough for a block of pages of its own.
  const std::string request = PatternedBytes(40 << 10);
  ZebChainInfo chain = ChainTo("127.0.0.1", echo_.port(), kChain, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  int ended = 0;
  size_t failures_before = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const ProxyRoad& road : kProxyRoads) {
      SCOPED_TRACE(std::string(road.name) + ", round " + std::to_string(round));
      const int resets_before = echo_.resets();
      // Only the block the read is copied into: kut's own rings cannot do without their room.
      memory::testsupport::ScopedRoomRefusal refusal({true, sizeof(memory::MemBuf) + request.size(), 0});
      std::unique_ptr<LoopbackClient> client;
      // The request waits whole in the proxy's socket until the relay is up, so the relay reads it in one piece.
      edge_.Stalled([&] {
        client = ConnectThrough(road, chain);
        if (client == nullptr) return;
        client->Send(request);
        EXPECT_TRUE(UnreadBecomes(ProxyPort(road, chain), client->local_port(), static_cast<int>(request.size())));
      });
      ASSERT_NE(client, nullptr);
      std::string bytes;
      EXPECT_EQ(client->ReadToEnd(bytes), LoopbackClient::End::kReset);
      EXPECT_EQ(bytes, "");
      const std::vector<int> failures = FailuresHeard(observer_, failures_before + 1);
      ASSERT_EQ(failures.size(), failures_before + 1);
      EXPECT_EQ(failures.back(), ZEB_FAILED_REASON_SEND);
      failures_before = failures.size();
      EXPECT_LT(0u, refusal.refused());
      EXPECT_TRUE(echo_.wait_ended(++ended));
      EXPECT_EQ(echo_.resets(), resets_before + 1);
      EXPECT_EQ(ConnectionsBecome(0), 0u);
    }
  }
  EXPECT_EQ(echo_.received(), "");
}

}  // namespace
}  // namespace zeb
}  // namespace kelto
