// A process that calls std::exit(0) while the proxy service runs, for the proxy exit test. The service is not
// stopped first: the engine's exit hook stops the major worker, then static destructors run while the loopback peers'
// loops still turn, and the edge's kut links, whose client went silent, keep sending tail-loss probes and logging
// through the engine's log.
//
//   proxy_exit_child relay  a 64 MiB download through the transparent proxy and an echo through a CONNECT tunnel of
//                           the HTTP proxy both cross the loopback edge at the exit
//   proxy_exit_child idle   one short download through the edge ends first: the service and its edge link are idle
//   proxy_exit_child held   no exit race: a task holds the major loop while another thread stops the major worker;
//                           clients of both proxies connect and relayed ones send more, the service is stopped, then
//                           the loop is let go and serves what it still holds before it ends. Stop must answer -7,
//                           and the observer must hear nothing once it has returned.
//   proxy_exit_child stop   as relay, and one more thread stops the service; the stop and the exit leave one gate
//                           together and each first gives up a random number of turns, so the stop comes before,
//                           during or after the exit; nothing more is asked of the exit
//   proxy_exit_child terminate  as stop, but the stop comes through the service's own route: the application's
//                           will-terminate event, posted a random number of turns before the exit begins
//
// The engine's data and log files go to the folder XDG_CACHE_HOME names (the test gives each run a new one). A road
// is waited for as long as its bytes keep coming. The relay and idle exits end in a window that opens after every
// other static is gone and stays open until a line of the transports has gone through the engine's log (at most
// 60 s). It exits with 0, or with 1 (and a line on stderr) when the traffic never got going or stalled, with 4 when
// no line came in the window, with 5 when held saw Stop answer anything but -7, or with 6 when held saw an observer
// call after Stop returned.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/main/facility.h"
#include "engine/rtc_core/callback_thread.h"
#include "engine/rtc_core/zeb_client.h"
#include "engine/sys/apple/app_lifecycle.h"
#include "engine/utils/crypto/cert_collection.h"
#include "engine/utils/lock/events.h"
#include "engine/utils/log/logging.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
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
constexpr size_t kShortDownload = 65536;
// Bytes each road has moved when main exits: the relay is well under way, far from its end.
constexpr size_t kMovedBeforeExit = 2 << 20;
constexpr int kDownloadAttempts = 3;
constexpr char kEstablished[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
// A road that moves no byte for this long has stalled.
constexpr auto kStallBound = std::chrono::seconds(30);
constexpr auto kLateLineBound = std::chrono::seconds(60);
constexpr int kNoLateLine = 4;
constexpr int kStopAnswered = 5;
constexpr int kCallAfterStop = 6;

// Made before the engine, so they outlive its exit hook; never released.
struct Peers {
  kelto::zeb::ScopedSilentDeployment deployment;
  TcpEchoPeer echo;
  TcpEchoPeer origin{TcpEchoPeer::Mode::kDownload};
  EdgePeer edge;
  AccessPointPeer ap;
};

// Lines of the transports while the process exits. Never freed: the peers' loops log until the process ends.
struct LateLines {
  Peers* peers = nullptr;
  // Set right before the exit this child is about; the window opens only then.
  std::atomic<bool> exiting{false};
  std::atomic<bool> open{false};
  std::mutex mutex;
  std::condition_variable heard;
  bool line = false;
  // What the relays use, kept reachable: a stop ends the drains that held it.
  std::vector<std::unique_ptr<kelto::zeb::LoopbackClient>> clients;
  std::vector<std::unique_ptr<std::atomic<size_t>>> counts;
};
LateLines* const g_late = new LateLines();

// Stands in for the engine's own transport log delegate, newest of all: it hands every line to the engine's facility
// log writer as that delegate does, and tells the window when the line came while it was open.
void ForwardTransportLine(kelto::logging::Severity severity, const char* format, va_list args, void*) {
  const bool late = g_late->open.load();
  kelto::zeb::facility::LogWriteV(nullptr, rte_tp_log_level_of(severity), format, args);
  if (!late) return;
  std::lock_guard<std::mutex> lock(g_late->mutex);
  g_late->line = true;
  g_late->heard.notify_all();
}

// Made before every other static of the process, so its destruction comes after theirs: the log service's holder,
// spdlog's state and the engine's are gone or closed by then, and a transport line still has to go through.
struct ExitWindow {
  ~ExitWindow() {
    if (!g_late->exiting.load()) return;
    std::unique_lock<std::mutex> lock(g_late->mutex);
    g_late->open.store(true);
    if (g_late->heard.wait_for(lock, kLateLineBound, [] { return g_late->line; })) return;
    std::fprintf(stderr, "no transport line was logged while the process exited\n");
    std::fflush(stderr);
    _exit(kNoLateLine);
  }
};
ExitWindow g_window __attribute__((init_priority(101)));

// Told each time a drain has moved more bytes. The drains still run while the process exits, so neither is ever
// destroyed.
std::mutex& g_progress_mutex = *new std::mutex;
std::condition_variable& g_progress = *new std::condition_variable;

// Reads until the stream ends or nothing comes for 30 s, counting the bytes and pausing after each 64 KiB.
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

// Waits until the road has moved kMovedBeforeExit bytes, for as long as its bytes keep coming: a slow machine only
// takes longer. A road that stalls for kStallBound gives false, and a line on stderr tells how far it got.
bool WaitMoved(const char* road, const std::atomic<size_t>& moved) {
  std::unique_lock<std::mutex> lock(g_progress_mutex);
  size_t seen = moved;
  while (seen < kMovedBeforeExit) {
    if (!g_progress.wait_for(lock, kStallBound, [&] { return moved != seen; })) {
      std::fprintf(stderr, "%s: %zu of %zu bytes moved, none in the last %lld s\n", road, seen, kMovedBeforeExit,
                   static_cast<long long>(kStallBound.count()));
      return false;
    }
    seen = moved;
  }
  return true;
}

int Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  return 1;
}

// Never released: main leaves through std::exit with both roads moving. The download, read slowly so that it lasts,
// goes first; the endless tunnel opens once the download moves, since its flood would hold up a connect. A download
// that brings nothing is tried again on a new connection: what is watched here is the exit.
int StartRelays(uint16_t download_port, uint16_t http_port, uint16_t echo_port) {
  std::atomic<size_t>* downloaded = nullptr;
  for (int attempt = 0; attempt < kDownloadAttempts && (downloaded == nullptr || *downloaded < kMovedBeforeExit);
       ++attempt) {
    g_late->clients.push_back(std::make_unique<kelto::zeb::LoopbackClient>(download_port, 65536));
    kelto::zeb::LoopbackClient* download = g_late->clients.back().get();
    if (!download->connected()) return Fail("no download connection");
    download->Send("go");
    g_late->counts.push_back(std::make_unique<std::atomic<size_t>>(0));
    downloaded = g_late->counts.back().get();
    std::thread(Drain, download, downloaded, std::chrono::milliseconds(10)).detach();
    WaitMoved("download", *downloaded);
  }
  if (*downloaded < kMovedBeforeExit) return Fail("the download did not get going");
  g_late->clients.push_back(std::make_unique<kelto::zeb::LoopbackClient>(http_port));
  kelto::zeb::LoopbackClient* tunnel = g_late->clients.back().get();
  if (!tunnel->connected()) return Fail("no tunnel connection");
  const std::string target = "127.0.0.1:" + std::to_string(echo_port);
  tunnel->Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  if (tunnel->Read(sizeof(kEstablished) - 1) != kEstablished) return Fail("the tunnel was not established");
  static std::atomic<size_t> echoed{0};
  std::thread(Drain, tunnel, &echoed, std::chrono::milliseconds(0)).detach();
  std::thread(Pour, tunnel).detach();
  if (!WaitMoved("tunnel", echoed)) return Fail("the tunnel did not get going");
  if (*downloaded >= kDownload) return Fail("the download ended before the exit");
  return 0;
}

// One short download to its end: the edge link is up, and nothing is relayed any more at the exit.
int RunShortDownload(uint16_t download_port) {
  kelto::zeb::LoopbackClient download(download_port);
  if (!download.connected()) return Fail("no download connection");
  download.Send("go");
  size_t moved = 0;
  for (;;) {
    const size_t n = download.Read(65536).size();
    if (n == 0) break;
    moved += n;
  }
  return moved == kShortDownload ? 0 : Fail("the short download did not complete");
}

// One relayed exchange through an open client: the bytes come back through the edge.
bool Echoes(kelto::zeb::LoopbackClient& client, const std::string& bytes) {
  return client.Send(bytes) == bytes.size() && client.Read(bytes.size()) == bytes;
}

bool OpenTunnel(kelto::zeb::LoopbackClient& client, uint16_t echo_port) {
  const std::string target = "127.0.0.1:" + std::to_string(echo_port);
  client.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  return client.Read(sizeof(kEstablished) - 1) == kEstablished;
}

// Counts the calls that begin after it was told that Stop returned. One, never freed: a late call may still come.
class LateCallCounter : public IKeltoZebProxyServiceObserver {
 public:
  void onAccelerationSuccess(const ZebProxyConnectionInfo&) override { Count(); }
  void onConnected(const ZebProxyConnectionInfo&) override { Count(); }
  void onDisconnectedAndFallback(const ZebProxyConnectionInfo&, ZEB_FAILED_REASON_CODE) override { Count(); }
  void onConnectionFailed(const ZebProxyConnectionInfo&, ZEB_FAILED_REASON_CODE) override { Count(); }
  std::atomic<bool> stop_returned{false};
  std::atomic<int> late{0};

 private:
  void Count() {
    if (stop_returned) ++late;
  }
};
LateCallCounter* const g_late_calls = new LateCallCounter();

// The service stopped while the major worker stops with its loop held: what the loop still serves once let go must
// not have been freed, Stop must say that it did not run, and no observer call may come after it returned.
int RunHeld(kelto::zeb::service::KeltoZebService* service, uint16_t transparent_port, uint16_t http_port,
            uint16_t echo_port) {
  LateCallCounter* observer = g_late_calls;
  service->SetObserver(observer);
  kelto::zeb::LoopbackClient relayed(transparent_port);
  kelto::zeb::LoopbackClient tunnel(http_port);
  if (!Echoes(relayed, "ping") || !OpenTunnel(tunnel, echo_port) || !Echoes(tunnel, "ping")) {
    return Fail("the relays did not get going");
  }
  std::shared_ptr<kelto::base::BaseWorker> major = kelto::utils::major_worker();
  kelto::utils::ManualResetEvent held;
  kelto::utils::ManualResetEvent release;
  major->async_call(KL_FROM_HERE, [&held, &release] {
    held.Set();
    release.Wait(-1);
  });
  held.Wait(-1);
  std::thread stopper([major] { major->stop(); });
  while (major->isValid()) std::this_thread::yield();
  kelto::zeb::LoopbackClient late(transparent_port);
  kelto::zeb::LoopbackClient late_tunnel(http_port);
  late.Send("late");
  const std::string target = "127.0.0.1:" + std::to_string(echo_port);
  late_tunnel.Send("CONNECT " + target + " HTTP/1.1\r\n\r\nlate");
  relayed.Send("more");
  tunnel.Send("more");
  const int stopped = service->Stop();
  observer->stop_returned = true;
  release.Set();
  stopper.join();
  if (stopped != kelto::zeb::kNotRunning) {
    std::fprintf(stderr, "Stop answered %d while the major worker stopped\n", stopped);
    return kStopAnswered;
  }
  // Whatever the loop posted to the callback thread before it ended has run once this has.
  auto drained = std::make_shared<kelto::utils::ManualResetEvent>();
  if (kelto::zeb::GetCallbackThread().PostTask([drained] { drained->Set(); }) == 0) {
    drained->Wait(static_cast<int>(std::chrono::milliseconds(kStallBound).count()));
  }
  if (observer->late > 0) {
    std::fprintf(stderr, "the observer was called %d times after Stop returned\n", observer->late.load());
    return kCallAfterStop;
  }
  return 0;
}

// A random number of turns given up, so one side reaches its step before, during or after the other's. Turns, not
// sleeps: what matters is how the two threads interleave, not how long either waits.
constexpr int kGateBoundMs = 10000;

void YieldRandomTurns() {
  static std::random_device seed;
  for (int turns = std::uniform_int_distribution<int>(0, 20000)(seed); turns > 0; --turns) std::this_thread::yield();
}

// Stops the service on its own thread while main goes on to the exit; both leave one gate together and each then
// gives up a random number of turns, so the stop comes before, during or after the exit hook's retiring of the
// workers. Through the terminate route the event is posted first and the service stops itself on a thread of its
// own.
void StopAndExit(kelto::zeb::service::KeltoZebService* service, bool terminate) {
  if (terminate) {
    kelto::rtc::AppLifecycle::Default().PostWillTerminate();
  } else {
    auto gate = std::make_shared<kelto::utils::ManualResetEvent>();
    std::thread([service, gate] {
      gate->Wait(kGateBoundMs);
      YieldRandomTurns();
      service->Stop();
    }).detach();
    gate->Set();
  }
  YieldRandomTurns();
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "relay";
  const bool idle = mode == "idle";
  kelto::access_point::testsupport::TestAuthorityFile();
  kelto::utils::crypto::internal::CertCollection::SetOnPremisesRootCA(kelto::testing::TestCa::Shared().cert_pem());
  g_late->peers = new Peers();
  Peers& peers = *g_late->peers;
  if (!peers.edge.ok()) return Fail("no edge");
  peers.origin.set_download_size(idle ? kShortDownload : kDownload);
  peers.edge.set_chain(kDownloadChain, "127.0.0.1", peers.origin.port());
  peers.edge.set_chain(kTunnelChain, "127.0.0.1", peers.echo.port());
  peers.ap.set_edge_list(kelto::zeb::ZebClient::kEdgeServiceId, {AccessPointPeer::LoopbackEdge(peers.edge.port())});
  kelto::testing::PointDeploymentAtAccessPoint(kelto::DeploymentSettings::Get(), peers.ap.port());

  kelto::zeb::service::KeltoZebService* service = GetKeltoZebProxyService();
  if (service->Start(kelto::zeb::ServiceConfig(kelto::zeb::kAppId32)) != 0) return Fail("the service did not start");
  // After the engine's own delegate, which the service's start installed: this one is the newest.
  kelto::logging::AddLogDelegate(ForwardTransportLine, g_late);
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
  if (mode == "held") {
    uint16_t echo_port = 0;
    if (service->GetTransparentProxyPort(
            echo_port, kelto::zeb::ChainTo("127.0.0.1", peers.echo.port(), kTunnelChain, false)) != 0) {
      return Fail("no proxy port");
    }
    return RunHeld(service, echo_port, http_port, peers.echo.port());
  }
  const int started = idle ? RunShortDownload(download_port) : StartRelays(download_port, http_port, peers.echo.port());
  if (started != 0) return started;
  if (mode == "stop" || mode == "terminate") StopAndExit(service, mode == "terminate");
  g_late->exiting.store(true);
  std::exit(0);
}
