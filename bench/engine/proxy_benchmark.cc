// Proxy paths against references measured in the same run:
//   BM_ProxyUdpDataRoundTrip    encode and dispatch of a 1200-byte PUdpData; reference BM_ProxyUdpDataFrameMemcpy, a
//                               copy of the same frame.
//   BM_UdpOverTcpProxyLoopback  1200-byte datagrams echoed through a UDP transport carried by the loopback TCP proxy
//                               peer; reference BM_UdpDirectLoopback, the same echo through a direct UDP transport.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/commons/event_dispatcher.h"
#include "engine/runtime/rte_runloop.h"
#include "engine/transport/facility_default.h"
#include "engine/transport/proxy_protocol.h"
#include "engine/transport/rte_kltp.h"
#include "testing/engine/loop_runner.h"
#include "testing/engine/loopback_sockets.h"
#include "testing/engine/tcp_proxy_peer.h"

namespace {

using namespace kelto::transport::proxy::protocol;

constexpr size_t kPayload = 1200;

PUdpData Datagram() {
  PUdpData message;
  message.ip = 0x7F000001;
  message.port = 5000;
  message.link_id = 1;
  message.payload.assign(kPayload, 'p');
  return message;
}

void BM_ProxyUdpDataRoundTrip(benchmark::State& state) {
  PUdpData message = Datagram();
  kelto::commons::event_dispatcher dispatcher;
  size_t received = 0;
  dispatcher.add_handler(PUdpData::kUri, &PUdpData::create,
                         [&received](kelto::commons::packet& m, const kelto::commons::ip::sockaddr_t*, bool) {
                           received += static_cast<PUdpData&>(m).payload.size();
                         });
  for (auto _ : state) {
    kelto::commons::packer p;
    message.pack(p);
    kelto::commons::unpacker u(p.data(), p.length());
    dispatcher.dispatch(nullptr, u, kTcpProxyServerType, PUdpData::kUri, true);
  }
  benchmark::DoNotOptimize(received);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_ProxyUdpDataRoundTrip);

// Reference: copying the encoded frame once into a fresh buffer.
void BM_ProxyUdpDataFrameMemcpy(benchmark::State& state) {
  kelto::commons::packer p;
  Datagram().pack(p);
  for (auto _ : state) {
    std::vector<char> copy(p.length());
    std::memcpy(copy.data(), p.data(), p.length());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_ProxyUdpDataFrameMemcpy);

constexpr int kBatch = 32;
// A lost datagram ends its batch's wait after this long instead of stalling the run.
constexpr int kBatchWaitMs = 500;

// Sends every datagram back, recording nothing, until stopped.
class Echo {
 public:
  Echo() : fd_(kelto::testing::bind_loopback(&port_)), thread_([this] { Run(); }) {}
  ~Echo() {
    running_ = false;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Run() {
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    char buffer[2048];
    while (running_) {
      pollfd waiting{fd_, POLLIN, 0};
      if (poll(&waiting, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) sendto(fd_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
  uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

int CountDatagram(rte_kltp_t*, const char*, size_t len, void* user) {
  ++*static_cast<int64_t*>(user);
  return static_cast<int>(len);
}

// Echoes batches of datagrams through a UDP transport of the C interface, through the TCP proxy or direct.
void EchoThroughUdp(benchmark::State& state, bool proxied) {
  rte_runloop_t* loop = rte_runloop_create(nullptr);
  rte_facility_default_config_t config{};
  config.port_range_min = 40000;
  config.port_range_max = 60000;
  rte_facility_delegate_t* facility = rte_facility_delegate_create_default(loop, &config);
  rte_kltp_factory_t* factory = rte_kltp_factory_create(facility);
  kelto::testing::TcpProxyPeer peer;
  Echo echo;
  const rte_kltp_observer_t observer = {nullptr, nullptr, CountDatagram};
  int64_t received = 0;
  if (proxied) {
    const char* servers[] = {"127.0.0.1"};
    rte_proxy_config_t proxy{};
    proxy.type = 12;
    proxy.servers = servers;
    proxy.server_count = 1;
    proxy.port = peer.port();
    rte_kltp_factory_set_proxy_config(factory, &proxy);
    rte_kltp_destroy(rte_kltp_create_udp(factory, &observer, 1, nullptr, 1, &received));
    kelto::testing::run_until(loop, [&] { return rte_kltp_factory_get_proxy_type(factory) == 3; });
  }
  rte_kltp_t* t = rte_kltp_create_udp(factory, &observer, proxied ? 0 : 1, nullptr, 1, &received);
  rte_kltp_connect(t, "127.0.0.1", echo.port());
  kelto::testing::run_until(loop, [&] { return rte_kltp_is_connected(t) != 0; });
  if (rte_kltp_get_type(t) != (proxied ? 3 : 0)) state.SkipWithError("the transport did not take the expected path");
  const std::string payload(kPayload, 'd');
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) rte_kltp_send_buffer(t, payload.data(), payload.size());
    sent += kBatch;
    kelto::testing::run_until(loop, [&] { return received >= sent; }, kBatchWaitMs);
    sent = received;
  }
  state.SetItemsProcessed(received);
  rte_kltp_destroy(t);
  rte_kltp_factory_destroy(factory);
  rte_facility_delegate_destroy(facility);
  rte_runloop_destroy(loop);
}

void BM_UdpOverTcpProxyLoopback(benchmark::State& state) { EchoThroughUdp(state, true); }
BENCHMARK(BM_UdpOverTcpProxyLoopback)->UseRealTime();

// Reference: the same echo through a direct UDP transport.
void BM_UdpDirectLoopback(benchmark::State& state) { EchoThroughUdp(state, false); }
BENCHMARK(BM_UdpDirectLoopback)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
