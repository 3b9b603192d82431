// Uploads whose destinations stop reading, beside a live relay through the same proxies: what each stalled relay takes
// from its client stays within a small window, so its client waits in TCP; the live relay goes on; and once the
// destinations read again every upload arrives whole.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/rtc_core/zeb_client.h"
#include "engine/transport/kut_platform.h"
#include "engine/utils/crypto/cert_collection.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/edge_peer.h"
#include "testing/engine/tcp_echo_peer.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/tls_trust.h"
#include "tests/engine/zeb_proxy/zeb_proxy_edge_fixture.h"
#include "tests/engine/zeb_proxy/zeb_proxy_test_support.h"

namespace kelto {
namespace zeb {
namespace {

using kelto::testing::AccessPointPeer;
using kelto::testing::EdgePeer;
using kelto::testing::TcpEchoPeer;

constexpr int kLiveChain = 21;
constexpr int kFirstUploadChain = 22;
constexpr size_t kUploads = 5;
constexpr size_t kUpload = 2 << 20;
// The most a relay reads from its client at once, and so the most it holds between two sends into its stream.
constexpr size_t kRelayRead = 64 * 1024;
// A client's own send buffer, and the receive buffer of the proxy's socket for it: small and fixed, so that what the
// kernel keeps on either side stays well below the upload (the receive buffer would grow to megabytes while the relay
// reads fast).
constexpr int kClientSendBuffer = 64 * 1024;
constexpr int kProxyReceiveBuffer = 128 * 1024;

// Bytes queued in a socket: received and unread (SIOCINQ) or written and not yet taken by the peer (SIOCOUTQ).
size_t Queued(int fd, unsigned long which) {
  int bytes = 0;
  return fd >= 0 && ioctl(fd, which, &bytes) == 0 && bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

// The proxy service over P-AP's edge list and P-EDGE: chain kLiveChain leads to an echo, each upload chain to an origin
// of its own that greets, ends its side and reads to the client's end.
class ZebProxyStallTest : public ZebProxyServiceTest {
 protected:
  void SetUp() override {
    access_point::testsupport::TestAuthorityFile();
    utils::crypto::internal::CertCollection::SetOnPremisesRootCA(kelto::testing::TestCa::Shared().cert_pem());
    ASSERT_TRUE(edge_.ok());
    edge_.set_chain(kLiveChain, "127.0.0.1", echo_.port());
    chains_.push_back(ChainTo("127.0.0.1", echo_.port(), kLiveChain, false));
    for (size_t i = 0; i < kUploads; ++i) {
      origins_.push_back(std::make_unique<TcpEchoPeer>(TcpEchoPeer::Mode::kGreetThenHalfClose));
      const int chain_id = kFirstUploadChain + static_cast<int>(i);
      edge_.set_chain(chain_id, "127.0.0.1", origins_.back()->port());
      chains_.push_back(ChainTo("127.0.0.1", origins_.back()->port(), chain_id, false));
    }
    ap_.set_edge_list(ZebClient::kEdgeServiceId, {AccessPointPeer::LoopbackEdge(edge_.port())});
    kelto::testing::PointDeploymentAtAccessPoint(DeploymentSettings::Get(), ap_.port());
    ZebProxyServiceTest::SetUp();
    ASSERT_EQ(service_->SetParameters(
                  ("{\"zeb.ap_addresses\":[\"127.0.0.1\"],\"zeb.ap_port\":" + std::to_string(ap_.port()) + "}").c_str()),
              0);
    SetHttpChains(chains_, false);
  }
  void TearDown() override {
    ZebProxyServiceTest::TearDown();
    utils::crypto::internal::CertCollection::SetOnPremisesRootCA("");
  }

  // A client of chain `chain` through the transparent proxy, or through the HTTP proxy once its CONNECT was answered.
  std::unique_ptr<LoopbackClient> Through(bool http, const ZebChainInfo& chain, uint16_t* proxy_port) {
    *proxy_port = 0;
    const int found = http ? service_->GetHttpProxyPort(*proxy_port)
                           : service_->GetTransparentProxyPort(*proxy_port, chain);
    EXPECT_EQ(found, 0);
    auto client = std::make_unique<LoopbackClient>(*proxy_port);
    EXPECT_TRUE(client->connected());
    if (!http) return client;
    const std::string target = std::string(chain.address) + ":" + std::to_string(chain.port);
    client->Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
    EXPECT_EQ(client->Read(established.size()), established);
    return client;
  }

  TcpEchoPeer echo_;
  std::vector<std::unique_ptr<TcpEchoPeer>> origins_;
  std::vector<ZebChainInfo> chains_;
  EdgePeer edge_;
  AccessPointPeer ap_;
};

// Five uploads, through both proxies, toward destinations that stop reading (only their relays held at the edge):
// each client sends until it stands still, and what its relay took from it (sent, less what waits in the client's
// socket and in the proxy's) stays within the relay's read, its stream's intake and the edge's window, where before it
// was kut's whole 10 MiB send buffer. Meanwhile a live relay through each proxy echoes on. Once the destinations read
// again, every upload reaches its origin whole and in order.
TEST_F(ZebProxyStallTest, StalledUploadsTakeASmallWindowFromTheirClientsAndArriveWholeOnceReadThroughBothProxies) {
  const std::string payload = PatternedBytes(kUpload);
  for (size_t i = 0; i < kUploads; ++i) edge_.hold_chain_reads(chains_[1 + i].chain_id, true);
  std::vector<std::unique_ptr<LoopbackClient>> lives;
  for (bool http : {false, true}) {
    uint16_t port = 0;
    lives.push_back(Through(http, chains_[0], &port));
    ASSERT_EQ(lives.back()->Send("first"), 5u);
    ASSERT_EQ(lives.back()->Read(5), "first");
  }
  struct Upload {
    std::unique_ptr<LoopbackClient> client;
    int fd = -1;
    int proxy_fd = -1;
    size_t sent = 0;
  };
  std::vector<Upload> uploads(kUploads);
  // What a held relayed stream lets in is the edge's window once the client's own first window is spent.
  edge_.set_spend_client_credit(true);
  for (size_t i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    uint16_t proxy_port = 0;
    const uint64_t after = edge_.connects().size();
    uploads[i].client = Through(i % 2 == 1, chains_[1 + i], &proxy_port);
    ASSERT_TRUE(SpendClientCredit(edge_, *uploads[i].client, after + 1));
    std::string greeting;
    ASSERT_EQ(uploads[i].client->ReadToEnd(greeting), LoopbackClient::End::kFin);
    uploads[i].fd = FindLoopbackSocket(uploads[i].client->local_port(), proxy_port);
    uploads[i].proxy_fd = FindLoopbackSocket(proxy_port, uploads[i].client->local_port());
    ASSERT_GE(uploads[i].fd, 0);
    ASSERT_GE(uploads[i].proxy_fd, 0);
    setsockopt(uploads[i].fd, SOL_SOCKET, SO_SNDBUF, &kClientSendBuffer, sizeof(kClientSendBuffer));
    setsockopt(uploads[i].proxy_fd, SOL_SOCKET, SO_RCVBUF, &kProxyReceiveBuffer, sizeof(kProxyReceiveBuffer));
  }
  // The clients send until no socket has had room for kStillMs: every upload stands still. A socket that sent all or
  // failed leaves the watch.
  constexpr int kStillMs = 300;
  std::vector<pollfd> watched;
  for (const Upload& upload : uploads) watched.push_back({upload.fd, POLLOUT, 0});
  do {
    for (size_t i = 0; i < kUploads; ++i) {
      Upload& upload = uploads[i];
      ssize_t n = 0;
      while (watched[i].fd >= 0 && (n = send(upload.fd, payload.data() + upload.sent, payload.size() - upload.sent,
                                             MSG_DONTWAIT | MSG_NOSIGNAL)) > 0) {
        upload.sent += static_cast<size_t>(n);
      }
      if (upload.sent == payload.size() || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) watched[i].fd = -1;
    }
  } while (poll(watched.data(), watched.size(), kStillMs) > 0);
  for (size_t i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    const Upload& upload = uploads[i];
    ASSERT_LT(upload.sent, payload.size()) << "the upload never stood still";
    const size_t taken = upload.sent - Queued(upload.fd, SIOCOUTQ) - Queued(upload.proxy_fd, SIOCINQ);
    EXPECT_LE(taken, kRelayRead + transport::kIntakeBytes + kRelayRead + EdgePeer::kHeldWindow);
  }
  for (auto& live : lives) {
    const std::string echo = PatternedBytes(100000);
    ASSERT_EQ(live->Send(echo), echo.size());
    EXPECT_TRUE(live->Read(echo.size()) == echo);
  }
  for (size_t i = 0; i < kUploads; ++i) edge_.hold_chain_reads(chains_[1 + i].chain_id, false);
  for (size_t i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    Upload& upload = uploads[i];
    ASSERT_EQ(upload.client->Send(payload.substr(upload.sent)), payload.size() - upload.sent);
    upload.client->HalfClose();
    ASSERT_TRUE(OriginEnds(*origins_[i], 1));
    EXPECT_TRUE(origins_[i]->received() == payload) << origins_[i]->received().size() << " bytes arrived";
  }
}

}  // namespace
}  // namespace zeb
}  // namespace kelto
