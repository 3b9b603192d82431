// A process that calls std::exit(0) while the proxy service still relays, for the proxy exit test: a 64 MiB
// download through the transparent proxy and an echo through a CONNECT tunnel of the HTTP proxy both cross the
// loopback edge, and the service is not stopped first. The engine's exit hook stops the major worker in the middle
// of that traffic. It exits with 0 right after the hook, or with 1 (and a line on stderr) when the traffic never got
// going.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/rtc_core/zeb_client.h"
#include "engine/utils/crypto/cert_collection.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/edge_peer.h"
#include "testing/engine/tcp_echo_peer.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/tls_trust.h"
#include "tests/engine/zeb_proxy/zeb_proxy_test_support.h"

namespace {

using kelto::testing::AccessPointPeer;
using kelto::testing::EdgePeer;
using kelto::testing::TcpEchoPeer;

constexpr int kDownloadChain = 7;
constexpr int kTunnelChain = 8;
constexpr size_t kDownload = size_t{64} << 20;
// Bytes each road has moved when main exits: the relay is well under way, far from its end.
constexpr size_t kMovedBeforeExit = 2 << 20;
constexpr int kDownloadAttempts = 3;
constexpr char kEstablished[] = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Made before the engine, so they outlive its exit hook; never released.
struct Peers {
  TcpEchoPeer echo;
  TcpEchoPeer origin{TcpEchoPeer::Mode::kDownload};
  EdgePeer edge;
  AccessPointPeer ap;
};
Peers* g_peers = nullptr;
kelto::zeb::ScopedSilentDeployment* g_deployment = nullptr;

// Registered before anything of the engine starts, so it runs right after the engine's exit hook, which is what the
// test watches. The process ends there: the loopback peers still run, and they log through the engine, which is gone.
int g_status = 0;
void EndAfterEngineExit() {
  std::fflush(stderr);
  _exit(g_status);
}

// Told each time a drain has moved more bytes.
std::mutex g_progress_mutex;
std::condition_variable g_progress;

// Reads until the stream ends or nothing comes for 5 s, counting the bytes and pausing after each 64 KiB.
void Drain(kelto::zeb::LoopbackClient* client, std::atomic<size_t>* moved, std::chrono::milliseconds pause) {
  for (;;) {
    const size_t n = client->Read(65536).size();
    if (n == 0) return;
    {
      std::lock_guard<std::mutex> lock(g_progress_mutex);
      *moved += n;
    }
    g_progress.notify_all();
    // Pacing, not a wait: a slow reader keeps the download moving until the exit comes.
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

// Keeps writing until the connection fails; what comes back is drained by another thread.
void Pour(kelto::zeb::LoopbackClient* client) {
  const std::string piece = kelto::zeb::PatternedBytes(65536);
  while (client->Send(piece) == piece.size()) {
  }
}

bool WaitMoved(const std::atomic<size_t>& moved) {
  std::unique_lock<std::mutex> lock(g_progress_mutex);
  return g_progress.wait_for(lock, std::chrono::seconds(60), [&] { return moved >= kMovedBeforeExit; });
}

int Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  g_status = 1;
  return g_status;
}

}  // namespace

int main() {
  std::atexit(EndAfterEngineExit);
  char pattern[] = "/tmp/zeb_exit_XXXXXX";
  setenv("XDG_CACHE_HOME", mkdtemp(pattern), 1);
  kelto::access_point::testsupport::TestAuthorityFile();
  kelto::utils::crypto::internal::CertCollection::SetOnPremisesRootCA(kelto::testing::TestCa::Shared().cert_pem());
  g_deployment = new kelto::zeb::ScopedSilentDeployment();
  g_peers = new Peers();
  Peers& peers = *g_peers;
  if (!peers.edge.ok()) return Fail("no edge");
  peers.origin.set_download_size(kDownload);
  peers.edge.set_chain(kDownloadChain, "127.0.0.1", peers.origin.port());
  peers.edge.set_chain(kTunnelChain, "127.0.0.1", peers.echo.port());
  peers.ap.set_edge_list(kelto::zeb::ZebClient::kEdgeServiceId, {AccessPointPeer::LoopbackEdge(peers.edge.port())});
  kelto::testing::PointDeploymentAtAccessPoint(kelto::DeploymentSettings::Get(), peers.ap.port());

  kelto::zeb::service::KeltoZebService* service = GetKeltoZebProxyService();
  if (service->Start(kelto::zeb::ServiceConfig(kelto::zeb::kAppId32)) != 0) return Fail("the service did not start");
  const std::string parameters =
      "{\"zeb.ap_addresses\":[\"127.0.0.1\"],\"zeb.ap_port\":" + std::to_string(peers.ap.port()) + "}";
  if (service->SetParameters(parameters.c_str()) != 0) return Fail("parameters refused");
  ZebChainInfo tunnel_chain = kelto::zeb::ChainTo("127.0.0.1", peers.echo.port(), kTunnelChain, false);
  service->SetOrUpdateHttpProxyChainConfig({&tunnel_chain, 1, false});
  uint16_t download_port = 0;
  uint16_t http_port = 0;
  if (service->GetTransparentProxyPort(
          download_port, kelto::zeb::ChainTo("127.0.0.1", peers.origin.port(), kDownloadChain, false)) != 0 ||
      service->GetHttpProxyPort(http_port) != 0) {
    return Fail("no proxy port");
  }

  // Never released: main leaves through std::exit with both roads moving. The download, read slowly so that it
  // lasts, goes first; the endless tunnel opens once the download moves, since its flood would hold up a connect.
  // A download that brings nothing is tried again on a new connection: what is watched here is the exit.
  std::atomic<size_t>* downloaded = nullptr;
  for (int attempt = 0; attempt < kDownloadAttempts && (downloaded == nullptr || *downloaded < kMovedBeforeExit);
       ++attempt) {
    auto* download = new kelto::zeb::LoopbackClient(download_port, 65536);
    if (!download->connected()) return Fail("no download connection");
    download->Send("go");
    downloaded = new std::atomic<size_t>(0);
    std::thread(Drain, download, downloaded, std::chrono::milliseconds(10)).detach();
    WaitMoved(*downloaded);
  }
  if (*downloaded < kMovedBeforeExit) return Fail("the download did not get going");
  auto* tunnel = new kelto::zeb::LoopbackClient(http_port);
  if (!tunnel->connected()) return Fail("no tunnel connection");
  const std::string target = "127.0.0.1:" + std::to_string(peers.echo.port());
  tunnel->Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  if (tunnel->Read(sizeof(kEstablished) - 1) != kEstablished) return Fail("the tunnel was not established");
  static std::atomic<size_t> echoed{0};
  std::thread(Drain, tunnel, &echoed, std::chrono::milliseconds(0)).detach();
  std::thread(Pour, tunnel).detach();
  if (!WaitMoved(echoed)) return Fail("the tunnel did not get going");
  if (*downloaded >= kDownload) return Fail("the download ended before the exit");
  std::exit(0);
}
