#pragma once
// The proxy service over a loopback access point and edge, with the helpers its relay tests share: roads through
// both proxies, waits on the edge's state, and readers and digests of downloads and uploads.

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

// The bound of a client's spending of its credit (SpendClientCredit), whatever its size: kut's largest window of
// filler, taken a relay's read at a time, crosses in well under a quarter of it on a busy two-core machine.
constexpr auto kCreditSpendBound = std::chrono::seconds(4 * kRealWorkSeconds);

// A look at P-EDGE's state at least this often: what kut's own timers change there comes with no turn of the edge.
constexpr auto kEdgeLookBound = std::chrono::milliseconds(100);

// Waits for a turn of `edge` after `seen`, at most until `deadline` and kEdgeLookBound; false once past the deadline.
inline bool AwaitEdgeTurn(const EdgePeer& edge, uint64_t seen, std::chrono::steady_clock::time_point deadline) {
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

// With P-EDGE spending its clients' credit (EdgePeer::set_spend_client_credit), for a client that has just connected:
// it sends one byte of filler at once, so its relayed stream reaches the edge with it (its notice alone may come
// later, which would make the edge's bound of the credit looser); once the edge knows the credit of connection
// `connection` (numbered as EdgePeer::RelayProgress says), the client sends the rest of it, a relay's read at a time,
// each taken before the next so that the relay never waits for room on its account; the edge takes it all in and
// drops it. From then on the client has at most EdgePeer::kHeldWindow in flight while the edge holds its reads, however
// long the round trip its host measured. The credit grows with that round trip, up to hundreds of reads on a slow
// host: the whole spend has one bound, kCreditSpendBound, not one per read.
inline ::testing::AssertionResult SpendClientCredit(EdgePeer& edge, LoopbackClient& client, uint64_t connection) {
  const std::string piece(AbstractZebProxyConnection::kRelayBufferSize, '\0');
  const auto deadline = std::chrono::steady_clock::now() + kCreditSpendBound;
  EdgePeer::UploadState state;
  uint64_t sent = 0;
  for (uint64_t credit = 1; sent < credit; credit = state.credit) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(piece.size(), credit - sent));
    if (client.Send(piece.substr(0, size)) != size) {
      return ::testing::AssertionFailure() << "the client could not send its credit after " << sent;
    }
    sent += size;
    const auto taken = [&](const EdgePeer::UploadState& upload) {
      return upload.credit != 0 && upload.credit_taken == sent;
    };
    const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  deadline - std::chrono::steady_clock::now()));
    state = edge.AwaitUpload(connection, taken, left);
    if (state.credit == 0 || state.credit_taken != sent) {
      return ::testing::AssertionFailure() << "the edge took " << state.credit_taken << " of the credit of "
                                           << state.credit << " once " << sent << " were sent";
    }
  }
  return ::testing::AssertionSuccess();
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

  // The HTTP proxy request for the chain's destination.
  static std::string ConnectRequest(const ZebChainInfo& chain) {
    const std::string target = std::string(chain.address) + ":" + std::to_string(chain.port);
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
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
      client->Send(ConnectRequest(chain) + early);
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
    if (client != nullptr) ExpectGreeting(*client);
    return client;
  }
  // The client reads a kGreetThenHalfClose origin's greeting to its end.
  static void ExpectGreeting(LoopbackClient& client) {
    std::string greeting;
    EXPECT_EQ(client.ReadToEnd(greeting), LoopbackClient::End::kFin);
    EXPECT_EQ(greeting, kelto::testing::TcpEchoPeer::kGreeting);
  }
  // Through each proxy in turn, a client reads the download to its end: every byte once and in order, then the
  // proxy's half-close.
  void ExpectWholeDownloadThroughBothProxies(const ZebChainInfo& chain, size_t size);

  kelto::testing::TcpEchoPeer echo_;
  EdgePeer edge_;
  ReportEdgePeer report_edge_{ReportEdgePeer::Tcp::kPlain, false};
  AccessPointPeer ap_;
};

// How many leading bytes of `bytes` are the origin's download bytes.
inline size_t DownloadPrefix(const std::string& bytes) {
  size_t length = 0;
  while (length < bytes.size() && bytes[length] == kelto::testing::TcpEchoPeer::DownloadByte(length)) ++length;
  return length;
}

inline std::string Sha256Of(const std::string& bytes) {
  kelto::testing::Sha256 digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.HexDigest();
}

// The reasons of the failures `observer` heard, once it heard `count` of them or kRealWorkSeconds passed.
inline std::vector<int> FailuresHeard(RecordingProxyObserver& observer, size_t count) {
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

// SHA-256 of the first `size` bytes of the origin's download.
inline std::string DownloadDigest(size_t size) {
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
inline ::testing::AssertionResult ReadBehindTheEdge(EdgePeer& edge, LoopbackClient& client, uint64_t after,
                                                    std::string& bytes,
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
    if (!client.ReadFor(kPiece, std::min(kReadWait, left), bytes)) {
      // The stream ended, perhaps by the end awaited: the edge counts it in the turn that sent it, which may have come
      // after the look above.
      progress = edge.relay_progress();
      if (progress.connection > after && done(progress)) return ::testing::AssertionSuccess();
      break;
    }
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

// The uploads the edge holds on connections past its connect `after`; false when the edge did not answer.
inline bool UploadsPast(EdgePeer& edge, uint64_t after, std::vector<EdgePeer::UploadState>& uploads) {
  if (!edge.uploads(&uploads)) return false;
  uploads.erase(std::remove_if(uploads.begin(), uploads.end(),
                               [&](const EdgePeer::UploadState& upload) { return upload.connection <= after; }),
                uploads.end());
  return true;
}

// A download twice what the edge's data stream buffers (10 MiB), so the edge fills the stream and waits for room many
// times: every byte reaches the client once and in order, and the origin's end follows, through either proxy.
inline void ZebProxyEdgeTest::ExpectWholeDownloadThroughBothProxies(const ZebChainInfo& chain, size_t size) {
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

inline std::unique_ptr<LoopbackClient> ZebProxyEdgeTest::ReadThroughUntil(
    const ProxyRoad& road, const ZebChainInfo& chain, uint64_t EdgePeer::RelayProgress::*newest_end,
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

inline size_t ZebProxyEdgeTest::ConnectionsBecomeWhileTheEdgeTakesUploads(size_t count, uint64_t after) {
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

}  // namespace zeb
}  // namespace kelto
