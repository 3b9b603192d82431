// A 64 MiB echo over an encrypted kut reliable stream (default key exchange and AEAD) on 127.0.0.1, straight over
// UDP sockets and through the lossy relay at 0%, 1% and 5% loss (5 ms one way), as goodput and as a ratio to the same
// echo over plain TCP (blocking sockets, two threads) measured in the same run. Then the handshake, from Connect until
// both ends hold their session, without and with proof demand, as a ratio to a TLS 1.3 handshake over loopback TCP
// with OpenSSL (P-256 key share, P-256 certificate verified by the client) measured in the same run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "testing/engine/kut/session_peers.h"
#include "testing/engine/test_ca.h"

namespace kelto {
namespace {

constexpr uint64_t kTransferBytes = 64ull << 20;

// Opens a listening socket on a port the kernel picks and stores that port in *port. The caller
// owns the descriptor. A client may connect before the server thread reaches accept, because the
// connection waits in the backlog; one place is enough since each listener serves a single
// connection.
int ListenLoopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(fd, 1);
  socklen_t length = sizeof address;
  // The address was bound with port 0, so the real port is known only after asking the socket for
  // it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int one = 1;
  // Turns off Nagle's algorithm, so a small write such as a handshake record is not held back
  // until earlier data is acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Seconds for the echo of `bytes` over loopback TCP: a server thread echoes, the client writes on a second thread.
double TcpEchoSeconds(uint64_t bytes) {
  uint16_t port = 0;
  int listener = ListenLoopback(&port);
  std::thread server([listener] {
    int fd = accept(listener, nullptr, nullptr);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      ssize_t n = read(fd, buffer.data(), buffer.size());
      // A read of 0 is the normal end: it follows the client's shutdown once the echo is complete.
      if (n <= 0) break;
      // write may take fewer than n bytes, so the rest is offered again from the offset reached.
      for (ssize_t sent = 0; sent < n;) {
        ssize_t w = write(fd, buffer.data() + sent, n - sent);
        if (w <= 0) break;
        sent += w;
      }
    }
    close(fd);
  });
  // The payload is made before the clock starts, so producing it is not timed. Connecting is.
  const std::string data = testing::TransferBytes(1 << 20, 1);
  auto start = std::chrono::steady_clock::now();
  int fd = ConnectLoopback(port);
  // Writing needs its own thread. With blocking sockets, a client that wrote everything before
  // reading would fill the buffers in both directions, and then both sides would wait in write
  // forever.
  std::thread writer([fd, bytes, &data] {
    for (uint64_t sent = 0; sent < bytes;) {
      size_t chunk = std::min<uint64_t>(data.size(), bytes - sent);
      // Each write starts again at the front of data. A short write therefore changes which bytes
      // follow but not how many, and only the count matters here because the echo is not compared.
      ssize_t w = write(fd, data.data(), chunk);
      if (w <= 0) break;
      sent += w;
    }
  });
  std::vector<char> buffer(64 * 1024);
  for (uint64_t received = 0; received < bytes;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    received += n;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The writer is joined before the socket is shut down, so no write is using fd at that point.
  // The shutdown then ends the server's read loop, which lets its join return.
  writer.join();
  shutdown(fd, SHUT_RDWR);
  close(fd);
  server.join();
  close(listener);
  return seconds;
}

double TcpReferenceSeconds() {
  // A function-local static is initialised on the first call only, so all kut transfers are
  // divided by the same TCP run. BM_ReferenceTcpEcho makes a separate measurement of its own.
  static const double seconds = TcpEchoSeconds(kTransferBytes);
  return seconds;
}

// Runs the echo with the given path and loss, then derives the counters from the last iteration's
// seconds. Only the intact flag gathers over all iterations: one incomplete transfer or one hash
// mismatch sets it to 0 for good.
void KutTransfer(benchmark::State& state, bool relay, double loss) {
  testing::TransferOptions options;
  options.bytes = kTransferBytes;
  options.stream_type = 2;
  options.relay = relay;
  options.loss = loss;
  options.delay_ms = relay ? 5 : 0;
  options.timeout_ms = 300000;
  options.encrypt = true;
  double seconds = 0;
  bool intact = true;
  for (auto _ : state) {
    testing::TransferResult result = testing::RunTransfer(options);
    seconds = result.seconds;
    intact = intact && result.completed && result.sent_sha == result.echo_sha;
    state.SetIterationTime(result.seconds);
  }
  const double reference = TcpReferenceSeconds();
  // The size is in bytes and the result in millions of bits: 67108864 bytes echoed in 2 s give
  // about 268 Mbit/s. The payload is counted once although it travels both ways.
  state.counters["goodput_mbit"] = seconds > 0 ? kTransferBytes * 8.0 / seconds / 1e6 : 0;
  state.counters["tcp_goodput_mbit"] = kTransferBytes * 8.0 / reference / 1e6;
  // Both echoes carry the same bytes, so the goodput ratio is the inverse ratio of times. With TCP
  // at 0.1 s and kut at 0.4 s it is 0.25, and higher is better.
  state.counters["ratio_to_tcp"] = seconds > 0 ? reference / seconds : 0;
  state.counters["intact"] = intact ? 1 : 0;
}

void BM_KutEchoDirect(benchmark::State& state) { KutTransfer(state, false, 0); }
void BM_KutEchoRelay0(benchmark::State& state) { KutTransfer(state, true, 0); }
void BM_KutEchoRelay1(benchmark::State& state) { KutTransfer(state, true, 0.01); }
void BM_KutEchoRelay5(benchmark::State& state) { KutTransfer(state, true, 0.05); }

void BM_ReferenceTcpEcho(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(TcpEchoSeconds(kTransferBytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
}

// One TLS 1.3 handshake over loopback TCP with a P-256 key share and a P-256 certificate the client verifies.
double TlsHandshakeSeconds() {
  // Both contexts are built on the first call and kept for the process, before the clock starts,
  // so parsing keys and certificates is never timed. Being static, they are visible in the server
  // thread without capture.
  static SSL_CTX* server_ctx = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(ctx, "P-256");
    const testing::TestLeaf& leaf = testing::TestCa::SharedServerLeaf();
    BIO* cert = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
    BIO* key = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
    X509* x509 = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, x509);
    SSL_CTX_use_PrivateKey(ctx, pkey);
    // The context holds its own references to the certificate and key, so the local ones are
    // released here.
    X509_free(x509);
    EVP_PKEY_free(pkey);
    BIO_free(cert);
    BIO_free(key);
    return ctx;
  }();
  static SSL_CTX* client_ctx = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(ctx, "P-256");
    const std::string& ca = testing::TestCa::Shared().cert_pem();
    BIO* bio = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
    X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root);
    X509_free(root);
    BIO_free(bio);
    // Without this mode a client carries on with the handshake even when the certificate does not
    // verify.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
  }();
  uint16_t port = 0;
  int listener = ListenLoopback(&port);
  std::thread server([listener] {
    int fd = accept(listener, nullptr, nullptr);
    SSL* ssl = SSL_new(server_ctx);
    SSL_set_fd(ssl, fd);
    SSL_accept(ssl);
    char byte = 0;
    // Waits for the client's single byte, or for its close after a failed handshake, so the server
    // does not tear down the connection while the client is still in SSL_connect.
    SSL_read(ssl, &byte, 1);
    SSL_free(ssl);
    close(fd);
  });
  auto start = std::chrono::steady_clock::now();
  int fd = ConnectLoopback(port);
  SSL* ssl = SSL_new(client_ctx);
  SSL_set_fd(ssl, fd);
  // Makes the name part of verification, so a valid chain issued for another host also fails.
  SSL_set1_host(ssl, "localhost");
  bool ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SSL_write(ssl, "x", 1);
  SSL_free(ssl);
  close(fd);
  server.join();
  close(listener);
  // A negative value marks a failed or unverified handshake; BM_ReferenceTls13Handshake turns it
  // into verified = 0 and a time of 0.
  return ok ? seconds : -1;
}

// Asks for a transfer of zero bytes, which leaves only the handshake to measure. Each iteration
// also runs one TLS handshake, so both totals are gathered under similar machine load, but only
// the kut time is reported to the framework.
void KutHandshake(benchmark::State& state, bool prove) {
  testing::TransferOptions options;
  options.bytes = 0;
  options.relay = false;
  options.prove = prove;
  options.timeout_ms = 5000;
  double kut_total = 0;
  double tls_total = 0;
  for (auto _ : state) {
    double seconds = testing::RunTransfer(options).handshake_seconds;
    kut_total += seconds;
    tls_total += TlsHandshakeSeconds();
    state.SetIterationTime(seconds);
  }
  state.counters["kut_ms"] = kut_total / state.iterations() * 1e3;
  state.counters["tls13_ms"] = tls_total / state.iterations() * 1e3;
  // Time over time, the other way round from ratio_to_tcp: 40 ms of kut against 20 ms of TLS gives
  // 2, and lower is better.
  state.counters["ratio_to_tls"] = tls_total > 0 ? kut_total / tls_total : 0;
}

void BM_KutHandshake(benchmark::State& state) { KutHandshake(state, false); }
void BM_KutHandshakeWithProof(benchmark::State& state) { KutHandshake(state, true); }

void BM_ReferenceTls13Handshake(benchmark::State& state) {
  bool verified = true;
  for (auto _ : state) {
    double seconds = TlsHandshakeSeconds();
    verified = verified && seconds >= 0;
    state.SetIterationTime(seconds < 0 ? 0 : seconds);
  }
  state.counters["verified"] = verified ? 1 : 0;
}

// A fixed count of one stops the framework from repeating a 64 MiB transfer until its minimum time
// is reached.
BENCHMARK(BM_ReferenceTcpEcho)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KutEchoDirect)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KutEchoRelay0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KutEchoRelay1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KutEchoRelay5)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceTls13Handshake)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KutHandshake)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KutHandshakeWithProof)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelto

// Written out instead of using BENCHMARK_MAIN so that the signal setting is in place before a
// benchmark runs. With SIGPIPE ignored, a write to a closed peer returns -1 and the write loops
// above stop on it.
int main(int argc, char** argv) {
  // A peer that goes away mid-write must not end the run.
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
