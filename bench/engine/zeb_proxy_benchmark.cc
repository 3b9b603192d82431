// The local acceleration proxy on loopback, against references measured in the same run:
//   BM_FallbackRelay64KiB     64 KiB writes echoed through a transparent proxy that relays directly (refused ZEB);
//                             reference BM_DirectRelay64KiB, the same echo over a direct TCP connection. MB/s.
//   BM_FallbackPingPong1KiB   1 KiB ping-pong through the proxy; counter p50_us beside BM_DirectPingPong1KiB's.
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
#include "engine/utils/mgnt/platform_dns_resolver.h"
#include "testing/engine/tcp_echo_peer.h"

namespace {

constexpr char kAppId[] = "0123456789abcdef0123456789abcdef";
constexpr size_t kChunk = 65536;
constexpr size_t kPing = 1024;

// A loopback client whose reads give up after 5 s; -1 when the connect fails.
int Dial(uint16_t port);

// The proxy service started once for the whole run, with one transparent proxy in front of the echo. Access points
// and reporting edges are a silent loopback port. One connection holds the only ZEB socket allowed, so every measured
// connection is refused at once (too many connections) and relays directly: the fallback road.
struct ProxyRig {
  ProxyRig() {
    silent_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in silent{};
    silent.sin_family = AF_INET;
    silent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(silent_fd, reinterpret_cast<sockaddr*>(&silent), sizeof(silent));
    socklen_t length = sizeof(silent);
    getsockname(silent_fd, reinterpret_cast<sockaddr*>(&silent), &length);
    const uint16_t silent_port = ntohs(silent.sin_port);
    kelto::DeploymentSettings& settings = kelto::DeploymentSettings::Get();
    settings.embedded_ips = {"127.0.0.1"};
    settings.plain_ports = {silent_port};
    settings.report_kut_port = silent_port;
    settings.report_tcp_port = silent_port;
    for (auto& kind : settings.predefined_ips) {
      for (auto& area : kind.second) area.second = {"127.0.0.1"};
    }
    for (auto& kind : settings.predefined_domains) {
      for (auto& area : kind.second) area.second = {"127.0.0.1"};
    }
    settings.predefined_ipv6.clear();
    settings.zeb_ap_plain_ports = {silent_port};
    char pattern[] = "/tmp/zeb_bench_XXXXXX";
    setenv("XDG_CACHE_HOME", mkdtemp(pattern), 1);
    kelto::commons::PlatformDnsResolver::Shared().SetLookup([](const std::string& host, std::vector<std::string>* out) {
      if (host != "origin.bench") return false;
      *out = {"127.0.0.1"};
      return true;
    });
    ZebProxyServiceConfig config{};
    strcpy(config.app_id, kAppId);
    config.log_level = 1;
    config.log_file_size_kb = 1024;
    service = GetKeltoZebProxyService();
    service->Start(config);
    ZebChainInfo chain{};
    strcpy(chain.address, "origin.bench");
    chain.port = echo.port();
    chain.chain_id = 1;
    chain.enable_fallback = true;
    service->GetTransparentProxyPort(proxy_port, chain);
    service->SetParameters("{\"zeb.max_connections\":1}");
    holder = Dial(proxy_port);
  }
  int silent_fd = -1;
  int holder = -1;
  kelto::testing::TcpEchoPeer echo;
  kelto::zeb::service::KeltoZebService* service = nullptr;
  uint16_t proxy_port = 0;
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

ProxyRig& Rig() {
  static ProxyRig* rig = new ProxyRig();
  return *rig;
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

void PingPong(benchmark::State& state, uint16_t port) {
  int fd = Dial(port);
  if (fd < 0) {
    state.SkipWithError("dial failed");
    return;
  }
  std::vector<char> ping(kPing, 'p');
  std::vector<char> pong(kPing);
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!WriteAll(fd, ping.data(), kPing) || !ReadAll(fd, pong.data(), kPing)) {
      state.SkipWithError("ping failed");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  close(fd);
  if (!samples.empty()) {
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
  }
}

void BM_FallbackRelay64KiB(benchmark::State& state) { Relay(state, Rig().proxy_port); }
void BM_DirectRelay64KiB(benchmark::State& state) { Relay(state, Rig().echo.port()); }
void BM_FallbackPingPong1KiB(benchmark::State& state) { PingPong(state, Rig().proxy_port); }
void BM_DirectPingPong1KiB(benchmark::State& state) { PingPong(state, Rig().echo.port()); }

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

void BM_IdleProxiedConnection(benchmark::State& state) { IdleConnections(state, Rig().proxy_port); }
void BM_IdleDirectConnection(benchmark::State& state) { IdleConnections(state, Rig().echo.port()); }

BENCHMARK(BM_FallbackRelay64KiB)->UseRealTime();
BENCHMARK(BM_DirectRelay64KiB)->UseRealTime();
BENCHMARK(BM_FallbackPingPong1KiB)->UseRealTime();
BENCHMARK(BM_DirectPingPong1KiB)->UseRealTime();
BENCHMARK(BM_ParseRequestHead);
BENCHMARK(BM_FindHeadEndOnly);
BENCHMARK(BM_IdleProxiedConnection)->Iterations(3)->UseRealTime();
BENCHMARK(BM_IdleDirectConnection)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
