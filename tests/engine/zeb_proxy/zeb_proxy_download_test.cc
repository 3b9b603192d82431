#include <gtest/gtest.h>

#include "tests/engine/zeb_proxy/zeb_proxy_edge_fixture.h"

namespace kelto {
namespace zeb {
namespace {

class ZebProxyDownloadTest : public ZebProxyEdgeTest {};
class ZebProxySlowReaderTest : public ZebProxyEdgeTest {};

TEST_F(ZebProxyDownloadTest, LinksThatDieMidDownloadResetTheClientAfterAnExactPrefix) {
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

TEST_F(ZebProxyDownloadTest, ADownloadLargerThanTheEdgesStreamBufferCrossesWholeThroughBothProxies) {
  constexpr size_t kDownload = 20 << 20;
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin = ServeDownload(kDownload, &chain);
  ExpectWholeDownloadThroughBothProxies(chain, kDownload);
}

// The edge ends the relayed stream both ways after the origin's end while the client still has its side open: the
// client gets every byte, then the proxy's half-close, not a reset, through either proxy.
TEST_F(ZebProxyDownloadTest, AnEdgeEndingBothWaysIsAHalfCloseAfterEveryByteThroughBothProxies) {
  constexpr size_t kDownload = 1 << 20;
  edge_.set_relay_end(EdgePeer::RelayEnd::kBothWays);
  ZebChainInfo chain{};
  std::unique_ptr<kelto::testing::TcpEchoPeer> origin = ServeDownload(kDownload, &chain);
  ExpectWholeDownloadThroughBothProxies(chain, kDownload);
}

// The edge resets the download direction part way, as when its upstream fails, while the client's upload is still
// open. The client reading behind gets an exact prefix, then a reset, never a clean end, and the observer hears the
// failure, through either proxy.
TEST_F(ZebProxyDownloadTest,
       AnEdgeResettingTheDownloadResetsTheClientAfterAnExactPrefixAndReportsItThroughBothProxies) {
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

// The edge sends the whole download and its end, the client's side acknowledges all of it, and the client, reading
// far behind, has most of it still to read when the link to the edge dies. As with TCP, what was received before the
// link died stays readable: every byte, SHA-256 exact, then a clean end, and no failure, through either proxy.
TEST_F(ZebProxyDownloadTest, ALinkDyingAfterTheWholeDownloadWasAcknowledgedLeavesItWholeThroughBothProxies) {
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

// A client behind the edge: it reads only while the engine holds more than 7 MiB of what the edge has seen
// acknowledged, beyond what the kernel and the engine's read buffer can hold, or while the edge cannot send for want of
// room on the client's side. Once the edge has handed over every byte and seen its end of the stream acknowledged, the
// client reads the rest, which must be all of it, ended by the proxy's half-close. Through either proxy.
TEST_F(ZebProxySlowReaderTest, AClientBehindTheEdgesEndStillGetsTheWholeDownloadThroughBothProxies) {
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

}  // namespace
}  // namespace zeb
}  // namespace kelto
