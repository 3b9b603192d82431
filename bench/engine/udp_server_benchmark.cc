// Loopback datagrams per second through the engine's UDP server, against a bare libevent read
// event on a plain socket, with the C++ allocations per datagram counted.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/utils/net/udp_server.h"
#include "testing/engine/udp_peers.h"

namespace {
// Both benchmarks send a batch of datagrams over loopback, then turn the event loop on the same
// thread until a receive callback has counted the whole batch. Sending and draining therefore
// alternate and never overlap. The replaced global operator new feeds a process-wide counter, and
// the engine benchmark reads it around the draining alone to get its allocations per datagram.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// g++ flags the replaced pair as mismatched even though both sides use malloc/free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  // Relaxed order is enough because the counter publishes no other data. Memory that C code takes
  // straight from malloc is not counted.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken here for running out of memory.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Nothing reads while a batch is being sent, so the receiving socket has to hold all of it: 64
// datagrams of 200 bytes, or 12,800 payload bytes.
constexpr int kBatch = 64;
constexpr size_t kDatagram = 200;

int sender_socket() { return socket(AF_INET, SOCK_DGRAM, 0); }

void send_batch(int fd, const sockaddr_in& to) {
  char payload[kDatagram] = {1};
  for (int i = 0; i < kBatch; ++i) {
    sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
}

void BM_EngineUdpServer(benchmark::State& state) {
  kelto::commons::libevent::event_engine engine(false);
  int received = 0;
  kelto::commons::udp_server_callbacks callbacks;
  callbacks.data = [&](kelto::commons::udp_server_base*, const kelto::commons::ip::sockaddr_t&, const char*, size_t) {
    ++received;
    return true;
  };
  kelto::commons::libevent::udp_server server(engine, std::move(callbacks));
  // Port 0 lets the system pick a free port; local_address() then tells the sender which one.
  server.bind(AF_INET, "127.0.0.1", 0, 1);
  sockaddr_in to = kelto::testing::loopback_address(kelto::commons::ip::address_to_port(server.local_address()));
  int fd = sender_socket();
  uint64_t allocations = 0;
  for (auto _ : state) {
    received = 0;
    send_batch(fd, to);
    // Read after the sends, so only allocations made while the loop drains the batch are charged.
    uint64_t before = g_allocations.load();
    while (received < kBatch) event_base_loop(engine.base(), EVLOOP_ONCE);
    allocations += g_allocations.load() - before;
  }
  close(fd);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["allocs_per_datagram"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_EngineUdpServer)->UseRealTime();

struct BareServer {
  int fd = -1;
  int received = 0;
  char buffer[65536];
};

void bare_read(evutil_socket_t fd, short, void* arg) {
  auto* server = static_cast<BareServer*>(arg);
  sockaddr_storage from;
  socklen_t length = sizeof(from);
  // Takes one datagram per call. The event is level-triggered, so the loop calls again while more
  // are queued. Failed reads and empty datagrams are not counted.
  if (recvfrom(fd, server->buffer, sizeof(server->buffer), 0, reinterpret_cast<sockaddr*>(&from), &length) > 0) {
    ++server->received;
  }
}

void BM_BareLibeventUdp(benchmark::State& state) {
  event_base* base = event_base_new();
  BareServer server;
  server.fd = socket(AF_INET, SOCK_DGRAM, 0);
  evutil_make_socket_nonblocking(server.fd);
  sockaddr_in local = kelto::testing::loopback_address(0);
  bind(server.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  socklen_t length = sizeof(local);
  // Replaces the requested port 0 in local with the port the system chose.
  getsockname(server.fd, reinterpret_cast<sockaddr*>(&local), &length);
  // Without EV_PERSIST the event would fire for one datagram and then have to be added again.
  event* ev = event_new(base, server.fd, EV_READ | EV_PERSIST, bare_read, &server);
  event_add(ev, nullptr);
  sockaddr_in to = kelto::testing::loopback_address(ntohs(local.sin_port));
  int fd = sender_socket();
  for (auto _ : state) {
    server.received = 0;
    send_batch(fd, to);
    while (server.received < kBatch) event_base_loop(base, EVLOOP_ONCE);
  }
  close(fd);
  // The event goes before its socket and its base, since it refers to both.
  event_free(ev);
  close(server.fd);
  event_base_free(base);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareLibeventUdp)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
