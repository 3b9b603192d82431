// Transport receive paths against plain references measured in the same run:
//   BM_UdpLinkReceive   1200-byte datagrams through the facility UDP endpoint, link demux and transport,
//                       1/16/256 bindings on one link; reference BM_UdpRecvmmsg on a plain socket. Both report
//                       heap_allocs_per_datagram, the C++ heap allocations made while receiving.
//   BM_StreamBufferSlice 100-byte frames cut by the stream buffer; reference BM_StreamMemcpy of the same bytes.
//   BM_TcpTlsThroughput  1000-byte frames echoed by the TLS frame peer through a TLS 1.2 TCP transport; reference
//                        BM_BuffereventTlsThroughput, a bare libevent OpenSSL bufferevent against the same peer.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/runtime/commons/packet.h"
#include "engine/runtime/commons/stream_buffer.h"
#include "engine/runtime/rte_runloop.h"
#include "engine/transport/facility_default.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/rte_kltp.h"
#include "engine/utils/crypto/rte_crypto.h"
#include "testing/engine/loop_runner.h"
#include "testing/engine/loopback_sockets.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/tls_frame_echo_peer.h"

std::atomic<int64_t> g_allocations{0};

// Out of line, so the compiler never pairs an inlined free with the counted new.
__attribute__((noinline)) void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr size_t kDatagram = 1200;
constexpr int kBatch = 64;

int BindLoopback(uint16_t* port) {
  const int fd = kelto::testing::bind_loopback(port);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  return fd;
}

void SendTo(int fd, uint16_t port, const char* data, size_t len) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

int CountDatagram(rte_kltp_t*, const char*, size_t len, void* user) {
  ++*static_cast<int64_t*>(user);
  return static_cast<int>(len);
}

void BM_UdpLinkReceive(benchmark::State& state) {
  const int bindings = static_cast<int>(state.range(0));
  rte_runloop_t* loop = rte_runloop_create(nullptr);
  rte_facility_default_config_t config{};
  config.port_range_min = 40000;
  config.port_range_max = 60000;
  rte_facility_delegate_t* facility = rte_facility_delegate_create_default(loop, &config);
  rte_kltp_factory_t* factory = rte_kltp_factory_create(facility);
  const rte_kltp_observer_t observer = {nullptr, nullptr, CountDatagram};
  int64_t received = 0;
  std::vector<int> senders;
  std::vector<rte_kltp_t*> transports;
  for (int i = 0; i < bindings; ++i) {
    uint16_t port;
    senders.push_back(BindLoopback(&port));
    rte_kltp_t* t = rte_kltp_create_udp(factory, &observer, 1, nullptr, 1, &received);
    rte_kltp_connect(t, "127.0.0.1", port);
    transports.push_back(t);
  }
  // Every transport shares one link: answer to it from each sender's port.
  const uint16_t link_port = [&] {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(rte_kltp_get_fd(transports[0]), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }();
  const std::string payload(kDatagram, 'd');
  int64_t expected = 0;
  const int64_t allocations = g_allocations.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) SendTo(senders[i % bindings], link_port, payload.data(), payload.size());
    expected += kBatch;
    kelto::testing::run_until(loop, [&] { return received >= expected; });
  }
  state.SetItemsProcessed(received);
  state.counters["heap_allocs_per_datagram"] =
      static_cast<double>(g_allocations.load() - allocations) / static_cast<double>(received > 0 ? received : 1);
  for (auto* t : transports) rte_kltp_destroy(t);
  for (int fd : senders) close(fd);
  rte_kltp_factory_destroy(factory);
  rte_facility_delegate_destroy(facility);
  rte_runloop_destroy(loop);
}
BENCHMARK(BM_UdpLinkReceive)->Arg(1)->Arg(16)->Arg(256);

void BM_UdpRecvmmsg(benchmark::State& state) {
  const int bindings = static_cast<int>(state.range(0));
  uint16_t port;
  const int receiver = BindLoopback(&port);
  std::vector<int> senders;
  for (int i = 0; i < bindings; ++i) {
    uint16_t unused;
    senders.push_back(BindLoopback(&unused));
  }
  const std::string payload(kDatagram, 'd');
  std::vector<std::vector<char>> buffers(kBatch, std::vector<char>(65536));
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {buffers[i].data(), buffers[i].size()};
    messages[i].msg_hdr = {};
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int64_t received = 0;
  const int64_t allocations = g_allocations.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) SendTo(senders[i % bindings], port, payload.data(), payload.size());
    int left = kBatch;
    while (left > 0) {
      const int n = recvmmsg(receiver, messages.data(), static_cast<unsigned>(left), 0, nullptr);
      if (n > 0) left -= n;
    }
    received += kBatch;
  }
  state.SetItemsProcessed(received);
  state.counters["heap_allocs_per_datagram"] =
      static_cast<double>(g_allocations.load() - allocations) / static_cast<double>(received > 0 ? received : 1);
  for (int fd : senders) close(fd);
  close(receiver);
}
BENCHMARK(BM_UdpRecvmmsg)->Arg(1)->Arg(16)->Arg(256);

std::string Frames(size_t count) {
  std::string bytes;
  for (size_t i = 0; i < count; ++i) {
    std::string frame(100, 'f');
    frame[0] = 100;
    frame[1] = 0;
    bytes += frame;
  }
  return bytes;
}

void BM_StreamBufferSlice(benchmark::State& state) {
  const std::string bytes = Frames(640);
  int64_t frames = 0;
  kelto::commons::stream_buffer buffer(
      [&frames](const char* data, size_t len) {
        const int size = kelto::commons::slice_frame(data, len);
        if (size > 0) ++frames;
        return size;
      },
      10 * 1024 * 1024);
  for (auto _ : state) buffer.receive(bytes.data(), bytes.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_StreamBufferSlice);

void BM_StreamMemcpy(benchmark::State& state) {
  const std::string bytes = Frames(640);
  std::vector<char> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StreamMemcpy);

constexpr size_t kTlsFrame = 1000;
constexpr int kTlsBatch = 64;

std::string TlsBatch() {
  std::string frame(kTlsFrame, 't');
  frame[0] = static_cast<char>(kTlsFrame & 0xff);
  frame[1] = static_cast<char>(kTlsFrame >> 8);
  std::string bytes;
  for (int i = 0; i < kTlsBatch; ++i) bytes += frame;
  return bytes;
}

struct TlsCounts {
  int64_t received = 0;
  int connected = 0;
};

int CountBytes(rte_kltp_t*, const char*, size_t len, void* user) {
  static_cast<TlsCounts*>(user)->received += static_cast<int64_t>(len);
  return static_cast<int>(len);
}

void OnTlsConnect(rte_kltp_t*, int connected, void* user) {
  static_cast<TlsCounts*>(user)->connected = connected ? 1 : -1;
}

void BM_TcpTlsThroughput(benchmark::State& state) {
  kelto::testing::TlsFrameEchoPeer peer;
  char path[] = "/tmp/kltp_bench_ca_XXXXXX";
  const int fd = mkstemp(path);
  const std::string& pem = kelto::testing::TestCa::Shared().cert_pem();
  if (write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) state.SkipWithError("root not written");
  close(fd);
  kelto::transport::TlsSettings::OnPremisesRootPath() = path;
  const char* roots[] = {rte_cert_get_on_premises_root_ca()};

  rte_runloop_t* loop = rte_runloop_create(nullptr);
  rte_facility_default_config_t config{};
  rte_facility_delegate_t* facility = rte_facility_delegate_create_default(loop, &config);
  rte_kltp_factory_t* factory = rte_kltp_factory_create(facility);
  TlsCounts counts;
  const rte_kltp_observer_t observer = {OnTlsConnect, nullptr, CountBytes};
  rte_kltp_t* t = rte_kltp_create_tcp(factory, &observer, 1, 1, nullptr, roots, 1, &counts);
  rte_kltp_connect(t, "127.0.0.1", peer.port());
  kelto::testing::run_until(loop, [&] { return counts.connected != 0; }, 10000);
  if (counts.connected != 1) state.SkipWithError("TLS handshake failed");

  const std::string batch = TlsBatch();
  int64_t expected = 0;
  for (auto _ : state) {
    if (counts.connected != 1) break;
    rte_kltp_send_buffer(t, batch.data(), batch.size());
    expected += static_cast<int64_t>(batch.size());
    kelto::testing::run_until(loop, [&] { return counts.received >= expected; }, 10000);
  }
  state.SetBytesProcessed(counts.received);
  rte_kltp_destroy(t);
  rte_kltp_factory_destroy(factory);
  rte_facility_delegate_destroy(facility);
  rte_runloop_destroy(loop);
  std::remove(path);
}
BENCHMARK(BM_TcpTlsThroughput)->UseRealTime();

struct BevState {
  event_base* base = nullptr;
  int64_t received = 0;
  int connected = 0;
};

void BevRead(bufferevent* bev, void* user) {
  evbuffer* input = bufferevent_get_input(bev);
  const size_t n = evbuffer_get_length(input);
  static_cast<BevState*>(user)->received += static_cast<int64_t>(n);
  evbuffer_drain(input, n);
}

void BevEvent(bufferevent*, short what, void* user) {
  auto* s = static_cast<BevState*>(user);
  if (what & BEV_EVENT_CONNECTED) s->connected = 1;
  if (what & (BEV_EVENT_ERROR | BEV_EVENT_EOF)) s->connected = -1;
}

void BM_BuffereventTlsThroughput(benchmark::State& state) {
  kelto::testing::TlsFrameEchoPeer peer;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const std::string& pem = kelto::testing::TestCa::Shared().cert_pem();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  X509_free(ca);
  BIO_free(bio);
  SSL* ssl = SSL_new(ctx);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");

  BevState s;
  s.base = event_base_new();
  bufferevent* bev =
      bufferevent_openssl_socket_new(s.base, -1, ssl, BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
  bufferevent_setcb(bev, BevRead, nullptr, BevEvent, &s);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(peer.port());
  bufferevent_socket_connect(bev, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  while (s.connected == 0) event_base_loop(s.base, EVLOOP_ONCE);
  if (s.connected != 1) state.SkipWithError("TLS handshake failed");

  const std::string batch = TlsBatch();
  int64_t expected = 0;
  for (auto _ : state) {
    if (s.connected != 1) break;
    bufferevent_write(bev, batch.data(), batch.size());
    expected += static_cast<int64_t>(batch.size());
    while (s.received < expected && s.connected == 1) event_base_loop(s.base, EVLOOP_ONCE);
  }
  state.SetBytesProcessed(s.received);
  bufferevent_free(bev);
  event_base_free(s.base);
  SSL_CTX_free(ctx);
}
BENCHMARK(BM_BuffereventTlsThroughput)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
