// Bulk application data from the in-memory TLS server into the engine's TLS client, beside a bare library client over
// memory BIOs fed from the same server, the reference. Both sides pay the server's encryption and the copies.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <string>

#include "engine/utils/crypto/cert_collection.h"
#include "engine/utils/crypto/rte_crypto.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/tls_memory_server.h"

namespace {

using kelto::testing::TestCa;
using kelto::testing::TlsMemoryServer;

// Measures how fast two TLS clients decrypt 16,384-byte chunks from an in-memory server, with no
// sockets involved. Each benchmark first completes a handshake by carrying bytes between client
// and server by hand, then times send, take and read for one chunk per iteration. The engine
// client reports through callbacks that all reach one Received object by way of the engine's user
// data, while the bare client is read directly. Both end by comparing the bytes received with the
// bytes sent.
constexpr size_t kRecord = 16384;

struct Received {
  std::string to_server;
  size_t bytes = 0;
  // Stays -1 until the engine reports a result; the benchmark accepts only 1.
  int handshake = -1;
};

void OnData(rte_ssl_engine_t* engine, const uint8_t*, size_t len) {
  static_cast<Received*>(rte_ssl_engine_get_user_data(engine))->bytes += len;
}

// Collects the engine's outgoing bytes for the handshake loop to feed to the server. Returning len
// reports the whole piece as taken.
size_t OnWrite(rte_ssl_engine_t* engine, const uint8_t* data, size_t len) {
  static_cast<Received*>(rte_ssl_engine_get_user_data(engine))->to_server.append(reinterpret_cast<const char*>(data),
                                                                                 len);
  return len;
}

void OnHandshake(rte_ssl_engine_t* engine, int32_t ok) {
  static_cast<Received*>(rte_ssl_engine_get_user_data(engine))->handshake = ok;
}

TlsMemoryServer::Options ServerOptions() {
  TlsMemoryServer::Options options;
  options.leaf = TestCa::SharedServerLeaf();
  return options;
}

void BM_EngineTlsReceive(benchmark::State& state) {
  kelto::utils::crypto::internal::CertCollection::SetOnPremisesRootCA(TestCa::Shared().cert_pem());
  TlsMemoryServer server(ServerOptions());
  Received received;
  const char* certs[] = {"user:OnPremisesRootCA"};
  rte_ssl_engine_config_t config{};
  config.client = 1;
  // Minimum and maximum are both TLS 1.2, as in the bare client, so the two runs compare the same
  // protocol version.
  config.min_version = RTE_SSL_VERSION_TLS1_2;
  config.max_version = RTE_SSL_VERSION_TLS1_2;
  config.cert_names = certs;
  config.cert_count = 1;
  config.host = "localhost";
  config.on_data = OnData;
  config.on_write = OnWrite;
  config.on_handshake = OnHandshake;
  rte_ssl_engine_t* engine = rte_ssl_engine_create(&config);
  // The callbacks dereference the user data without a check, so it has to be set before the
  // handshake starts producing output.
  rte_ssl_engine_set_user_data(engine, &received);
  rte_ssl_engine_handshake(engine);
  // One round carries the client's pending bytes to the server and the answer back. Eight is an
  // upper limit, more than the two round trips of a full TLS 1.2 handshake; rounds left over pass
  // on empty strings.
  for (int round = 0; round < 8; ++round) {
    server.Feed(received.to_server);
    // Cleared before the answer is read, because reading it can make OnWrite append the client's
    // next flight, which belongs to the next round.
    received.to_server.clear();
    std::string out = server.TakeOutput();
    rte_ssl_engine_on_io_read(engine, reinterpret_cast<const uint8_t*>(out.data()), out.size());
  }
  if (received.handshake != 1) state.SkipWithError("handshake failed");
  const std::string chunk(kRecord, 'b');
  for (auto _ : state) {
    server.Send(chunk);
    std::string records = server.TakeOutput();
    rte_ssl_engine_on_io_read(engine, reinterpret_cast<const uint8_t*>(records.data()), records.size());
  }
  // OnData adds up application data only, so 1000 iterations must give exactly 16,384,000 bytes.
  if (received.bytes != state.iterations() * kRecord) state.SkipWithError("data lost");
  rte_ssl_engine_destroy(engine);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
}

void BM_BareLibraryTlsReceive(benchmark::State& state) {
  TlsMemoryServer server(ServerOptions());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL object takes ownership of both BIOs, so SSL_free releases them and they are not freed
  // separately.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  char buffer[kRecord];
  // The handshake step runs in the loop condition and leaves its output in the out BIO for the
  // body to carry over. In a full TLS 1.2 handshake the server's Finished comes last, so stopping
  // as soon as the call returns 1 leaves no client bytes behind.
  for (int round = 0; round < 8 && SSL_do_handshake(ssl) != 1; ++round) {
    int n = 0;
    std::string to_server;
    while ((n = BIO_read(out, buffer, sizeof buffer)) > 0) to_server.append(buffer, static_cast<size_t>(n));
    server.Feed(to_server);
    std::string to_client = server.TakeOutput();
    BIO_write(in, to_client.data(), static_cast<int>(to_client.size()));
  }
  if (!server.handshake_done()) state.SkipWithError("handshake failed");
  const std::string chunk(kRecord, 'b');
  size_t bytes = 0;
  for (auto _ : state) {
    server.Send(chunk);
    std::string records = server.TakeOutput();
    BIO_write(in, records.data(), static_cast<int>(records.size()));
    // SSL_read returns data from at most one record per call. A chunk of 16,384 bytes is the
    // largest plaintext a TLS record can hold, so a single read can drain an iteration; a
    // shortfall shows in the total after the loop.
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n > 0) bytes += static_cast<size_t>(n);
  }
  if (bytes != state.iterations() * kRecord) state.SkipWithError("data lost");
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
}

}  // namespace

BENCHMARK(BM_EngineTlsReceive);
BENCHMARK(BM_BareLibraryTlsReceive);
BENCHMARK_MAIN();
