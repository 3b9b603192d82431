// The local acceleration proxy on loopback, against references measured in the same run:
//   BM_FallbackRelay64KiB     64 KiB writes echoed through a transparent proxy that relays directly (refused ZEB);
//                             reference BM_DirectRelay64KiB, the same echo over a direct TCP connection. MB/s.
//   BM_FallbackPingPong1KiB   1 KiB request/response through that proxy; reference BM_DirectPingPong1KiB.
//   BM_EdgeTransparentPingPong1KiB, BM_EdgeHttpPingPong1KiB
//                             1 KiB request/response through the transparent proxy resp. the HTTP proxy (CONNECT)
//                             carried over P-EDGE to the same echo; reference BM_DirectPingPong1KiB.
//                             Every ping-pong reports p10_us, p50_us, p99_us, max_us and over_10ms_per_1000 over its
//                             requests, after a few untimed requests that open the road.
//   BM_ParseRequestHead       finding the end of a proxy request head and parsing its request line, ns per request;
//                             reference BM_FindHeadEndOnly.
//   BM_IdleProxiedConnection  heap bytes per idle proxied connection (client, listener side and fallback socket);
//                             reference BM_IdleDirectConnection, the same count for direct clients of the echo.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/rtc_core/http_request_head.h"
#include "engine/rtc_core/kelto_zeb_service.h"
#include "engine/rtc_core/zeb_client.h"
#include "engine/utils/mgnt/platform_dns_resolver.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/edge_peer.h"
#include "testing/engine/report_edge_peer.h"
#include "testing/engine/tcp_echo_peer.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/tls_trust.h"
#include "testing/engine/udp_socket.h"
#include "testing/engine/zeb_proxy_service_peer.h"

namespace {

constexpr char kAppId[] = "0123456789abcdef0123456789abcdef";
constexpr size_t kChunk = 65536;
constexpr size_t kPing = 1024;

constexpr int kEdgeChain = 7;
constexpr int kWarmUpRequests = 20;
constexpr int kRequests = 3000;
constexpr double kSlowRequestUs = 10000;

// A loopback client whose reads give up after 5 s; -1 when the connect fails.
int Dial(uint16_t port);

// The proxy service started once for the whole run, over P-AP's edge list and P-EDGE, whose chain 7 leads to the
// echo; P-RE reads the service's events. Three local proxies lead to the echo: a transparent one for chain 1 with
// fallback, a transparent one for chain 7 and the HTTP proxy, whose table maps the echo to chain 7.
// The fallback road: one connection over the edge holds a ZEB socket, and while the limit is one socket every
// connection to the chain 1 proxy is refused at once (too many connections) and relays directly.
struct ProxyRig {
  enum class Road { kEdge, kFallback };

  ProxyRig() {
    uint16_t silent_port = 0;
    silent_fd = kelto::testing::OpenLoopbackUdpSocket(&silent_port, 0);
    kelto::access_point::testsupport::TrustAuthority(kelto::testing::TestCa::Shared().cert_pem());
    edge.set_chain(kEdgeChain, "127.0.0.1", echo.port());
    ap.set_edge_list(kelto::zeb::ZebClient::kEdgeServiceId,
                     {kelto::testing::AccessPointPeer::LoopbackEdge(edge.port())});
    report_edge.serve_kut();
    ap.set_report_edge(report_edge.port(), "77");
    kelto::DeploymentSettings& settings = kelto::DeploymentSettings::Get();
    kelto::testing::PointDeploymentAtLoopback(settings, ap.port(), silent_port);
    settings.report_kut_port = report_edge.port();
    char pattern[] = "/tmp/zeb_bench_XXXXXX";
    setenv("XDG_CACHE_HOME", mkdtemp(pattern), 1);
    kelto::commons::PlatformDnsResolver::Shared().SetLookup([](const std::string& host, std::vector<std::string>* out) {
      if (host != "origin.bench") return false;
      *out = {"127.0.0.1"};
      return true;
    });
    service = GetKeltoZebProxyService();
    service->Start(kelto::testing::ServiceConfig(kAppId));
    service->SetParameters(("{\"zeb.ap_addresses\":[\"127.0.0.1\"],\"zeb.ap_port\":" + std::to_string(ap.port()) + "}")
                               .c_str());
    service->GetTransparentProxyPort(proxy_port, kelto::testing::ChainTo("origin.bench", echo.port(), 1, true));
    const ZebChainInfo edge_chain = kelto::testing::ChainTo("127.0.0.1", echo.port(), kEdgeChain, false);
    service->GetTransparentProxyPort(edge_port, edge_chain);
    service->SetOrUpdateHttpProxyChainConfig({&edge_chain, 1, false});
    service->GetHttpProxyPort(http_port);
    // The holder's byte comes back only over the edge: the chain has no fallback.
    holder = Dial(edge_port);
    char byte = 'h';
    holder_ok = holder >= 0 && send(holder, &byte, 1, MSG_NOSIGNAL) == 1 && recv(holder, &byte, 1, 0) == 1;
  }

  // True when the road is open: the holder crossed the edge.
  bool Take(Road road) {
    if (road != current) {
      service->SetParameters(road == Road::kFallback ? "{\"zeb.max_connections\":1}" : "{\"zeb.max_connections\":64}");
      current = road;
    }
    return holder_ok;
  }

  int silent_fd = -1;
  int holder = -1;
  bool holder_ok = false;
  Road current = Road::kEdge;
  kelto::testing::TcpEchoPeer echo;
  kelto::testing::EdgePeer edge;
  kelto::testing::ReportEdgePeer report_edge{kelto::testing::ReportEdgePeer::Tcp::kPlain, false};
  kelto::testing::AccessPointPeer ap;
  kelto::zeb::service::KeltoZebService* service = nullptr;
  uint16_t proxy_port = 0;
  uint16_t edge_port = 0;
  uint16_t http_port = 0;
};

int Dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Made by the first benchmark that needs it and kept to the end of the run.
ProxyRig* started_rig = nullptr;

ProxyRig& Rig() {
  if (started_rig == nullptr) started_rig = new ProxyRig();
  return *started_rig;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Relay(benchmark::State& state, uint16_t port) {
  int fd = Dial(port);
  if (fd < 0) {
    state.SkipWithError("dial failed");
    return;
  }
  std::vector<char> out(kChunk, 'r');
  std::vector<char> in(kChunk);
  for (auto _ : state) {
    if (!WriteAll(fd, out.data(), kChunk) || !ReadAll(fd, in.data(), kChunk)) {
      state.SkipWithError("relay failed");
      break;
    }
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

// Opens a tunnel through the HTTP proxy to the echo: -1 unless the proxy answered the CONNECT.
int DialThroughHttpProxy(uint16_t proxy, uint16_t echo) {
  int fd = Dial(proxy);
  if (fd < 0) return -1;
  const std::string request = "CONNECT 127.0.0.1:" + std::to_string(echo) + " HTTP/1.1\r\n\r\n";
  const std::string expected = "HTTP/1.1 200 Connection Established\r\n\r\n";
  std::string answer(expected.size(), '\0');
  if (!WriteAll(fd, request.data(), request.size()) || !ReadAll(fd, &answer[0], answer.size()) || answer != expected) {
    close(fd);
    return -1;
  }
  return fd;
}

// 1 KiB request, 1 KiB response, one at a time on one connection; the first requests open the road untimed.
void PingPong(benchmark::State& state, int fd) {
  if (fd < 0) {
    state.SkipWithError("dial failed");
    return;
  }
  std::vector<char> ping(kPing, 'p');
  std::vector<char> pong(kPing);
  for (int i = 0; i < kWarmUpRequests; ++i) {
    if (!WriteAll(fd, ping.data(), kPing) || !ReadAll(fd, pong.data(), kPing)) {
      state.SkipWithError("warm-up failed");
      close(fd);
      return;
    }
  }
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!WriteAll(fd, ping.data(), kPing) || !ReadAll(fd, pong.data(), kPing)) {
      state.SkipWithError("ping failed");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  close(fd);
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  // The low tail is the road's own cost with little scheduling noise from a loaded machine in it.
  state.counters["p10_us"] = samples[n / 10];
  state.counters["p50_us"] = samples[n / 2];
  state.counters["p99_us"] = samples[std::min(n - 1, n * 99 / 100)];
  state.counters["max_us"] = samples.back();
  const auto slow = std::count_if(samples.begin(), samples.end(), [](double us) { return us > kSlowRequestUs; });
  state.counters["over_10ms_per_1000"] = 1000.0 * static_cast<double>(slow) / static_cast<double>(n);
}

void BM_FallbackRelay64KiB(benchmark::State& state) {
  if (!Rig().Take(ProxyRig::Road::kFallback)) return state.SkipWithError("the holder did not cross the edge");
  Relay(state, Rig().proxy_port);
}
void BM_DirectRelay64KiB(benchmark::State& state) { Relay(state, Rig().echo.port()); }
void BM_FallbackPingPong1KiB(benchmark::State& state) {
  if (!Rig().Take(ProxyRig::Road::kFallback)) return state.SkipWithError("the holder did not cross the edge");
  PingPong(state, Dial(Rig().proxy_port));
}
void BM_DirectPingPong1KiB(benchmark::State& state) { PingPong(state, Dial(Rig().echo.port())); }
void BM_EdgeTransparentPingPong1KiB(benchmark::State& state) {
  if (!Rig().Take(ProxyRig::Road::kEdge)) return state.SkipWithError("the holder did not cross the edge");
  PingPong(state, Dial(Rig().edge_port));
}
void BM_EdgeHttpPingPong1KiB(benchmark::State& state) {
  if (!Rig().Take(ProxyRig::Road::kEdge)) return state.SkipWithError("the holder did not cross the edge");
  PingPong(state, DialThroughHttpProxy(Rig().http_port, Rig().echo.port()));
}

const std::string kHead =
    "GET http://origin.bench:8080/api/v1/items?page=2 HTTP/1.1\r\nHost: origin.bench:8080\r\n"
    "User-Agent: bench\r\nAccept: */*\r\n\r\n";

void BM_ParseRequestHead(benchmark::State& state) {
  for (auto _ : state) {
    size_t end = kelto::zeb::FindRequestHeadEnd(kHead.data(), kHead.size());
    kelto::zeb::HttpProxyRequest request;
    benchmark::DoNotOptimize(kelto::zeb::ParseProxyRequestLine(kHead.data(), end, request));
    benchmark::DoNotOptimize(request);
  }
}

void BM_FindHeadEndOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kelto::zeb::FindRequestHeadEnd(kHead.data(), kHead.size()));
}

// Heap in use, counting the large blocks that malloc maps on their own (the relay buffers are among them).
size_t HeapBytes() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Opens 64 idle connections, makes sure each is relayed, and reports the heap growth per connection.
void IdleConnections(benchmark::State& state, uint16_t port) {
  constexpr int kConnections = 64;
  for (auto _ : state) {
    size_t before = HeapBytes();
    std::vector<int> fds;
    char byte = 'i';
    for (int i = 0; i < kConnections; ++i) {
      int fd = Dial(port);
      if (fd < 0 || !WriteAll(fd, &byte, 1) || !ReadAll(fd, &byte, 1)) {
        state.SkipWithError("idle connection failed");
        break;
      }
      fds.push_back(fd);
    }
    size_t after = HeapBytes();
    state.counters["bytes_per_connection"] =
        static_cast<double>(after > before ? after - before : 0) / static_cast<double>(kConnections);
    for (int fd : fds) close(fd);
  }
}

void BM_IdleProxiedConnection(benchmark::State& state) {
  if (!Rig().Take(ProxyRig::Road::kFallback)) return state.SkipWithError("the holder did not cross the edge");
  IdleConnections(state, Rig().proxy_port);
}
void BM_IdleDirectConnection(benchmark::State& state) { IdleConnections(state, Rig().echo.port()); }

BENCHMARK(BM_FallbackRelay64KiB)->UseRealTime();
BENCHMARK(BM_DirectRelay64KiB)->UseRealTime();
BENCHMARK(BM_FallbackPingPong1KiB)->Iterations(kRequests)->UseRealTime();
BENCHMARK(BM_DirectPingPong1KiB)->Iterations(kRequests)->UseRealTime();
BENCHMARK(BM_EdgeTransparentPingPong1KiB)->Iterations(kRequests)->UseRealTime();
BENCHMARK(BM_EdgeHttpPingPong1KiB)->Iterations(kRequests)->UseRealTime();
BENCHMARK(BM_ParseRequestHead);
BENCHMARK(BM_FindHeadEndOnly);
BENCHMARK(BM_IdleProxiedConnection)->Iterations(3)->UseRealTime();
BENCHMARK(BM_IdleDirectConnection)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The engine's workers are stopped while the process's thread-local state still stands: left to the exit
  // handlers, a worker's last log line would write into a thread-local buffer that is already gone.
  if (started_rig != nullptr) started_rig->service->Stop();
  return 0;
}
