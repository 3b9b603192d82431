// Server handshakes on one core (client hello in, shared key, key derivation, server hello out) for each key
// exchange, beside raw OpenSSL key generation and derivation (P-256) or point multiplication (B-163) at the same
// count; the latency from a hello to its server hello with the shared key computed inline or on 2 calculator
// threads; and chain compression, uncached and cached, beside zlib's compress2 of the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/kut/crypto/cert_compressor.h"
#include "engine/kut/crypto/crypto_utils.h"
#include "engine/kut/network/handshake/crypto_handshake_utils.h"
#include "engine/kut/network/handshake/dangling_server_connection.h"
#include "engine/kut/network/handshake/handshake_helper.h"
#include "engine/kut/network/handshake/handshake_tags.h"
#include "testing/engine/kut/sim_platform.h"
#include "tests/engine/kut_handshake/handshake_test_support.h"

namespace {

using namespace kelto;

// Drops every datagram; counts them.
class NullNetwork : public kut::NetworkInterface {
 public:
  void RegisterEventCallback(EventCallback*) override {}
  // Answers true so that the sender sees a successful write, and raises sent, which
  // BM_ServerHelloLatencyP256 compares before and after a hello to tell whether the server
  // replied.
  bool SendBuffer(const kut::NetworkAddress&, const kut::NetworkAddress&, memory::MemSliceSpan&&) override {
    ++sent;
    return true;
  }
  bool SendBuffer(const kut::NetworkAddress&, memory::MemSliceSpan&&) override {
    ++sent;
    return true;
  }
  // Reports success but leaves sent alone, so only the two SendBuffer overloads register as a
  // reply.
  bool SendBufferWithOpt(const kut::NetworkAddress&, const kut::NetworkAddress&, memory::MemSliceSpan&&,
                         kut::PacketOptions) override {
    return true;
  }
  bool SendBufferWithOpt(const kut::NetworkAddress&, memory::MemSliceSpan&&, kut::PacketOptions) override {
    return true;
  }
  uint64_t sent = 0;
};

// Counts finished handshakes.
class CountingDelegate : public kut::DanglingConnectionInterface::Delegate {
 public:
  void OnHandshakeError(kut::DanglingConnectionInterface*, const kut::NetworkAddress&, kut::ErrorEventType) override {
    ++errors;
  }
  // Writer and crypters arrive by value and are not kept, so they are destroyed as the call ends.
  // Nothing is counted here; the benchmarks look at errors alone.
  void OnHandshakeFinished(std::unique_ptr<kut::PacketWriterInterface>, kut::HandshakeType,
                           const kut::Connection::InitialInfo&, std::vector<memory::MemSlice>, kut::KutConfig,
                           std::vector<uint8_t>, std::vector<uint8_t>, const kut::InitialPacket&,
                           const kut::InitialPacket&, std::unique_ptr<kut::CrypterPair>, uint64_t) override {}
  void OnClientReconnect(kut::NetworkInterface*, const kut::NetworkAddress&, const kut::NetworkAddress&,
                         const kut::InitialPacket&) override {}
  int errors = 0;
};

// A client hello of the given key exchange with "AESG", as a client builds it.
kut::InitialPacket ClientHello(kut::PlatformInterface* platform, uint32_t kex) {
  // Only the public value leaves this function; the key pair dies with it, so the hello can start
  // a server handshake but the client side cannot compute the shared key afterwards.
  auto client = kut::CreateLocalSynchronousKeyExchange(kex, platform->GetRandom());
  std::string nonce;
  kut::CryptoUtils::GenerateNonce(platform->GetClock()->Now(), platform->GetRandom(), "", &nonce);
  kut::KutTagValueMap block;
  block.set_tag(kut::kKEXS, kex);
  block.set_tag(kut::kAEAD, kut::kAESG);
  block.set_tag(kut::kPUBS, client->public_value());
  block.set_tag(kut::kNONC, nonce);
  kut::InitialPacket hello(0x123456, 0, 0);
  hello.set_flags(kut::kSyn);
  // Every block tag has to be set before this call, which carries the block into the packet.
  kut::CryptoHandshakeUtils::FillCryptoInfo(block, &hello);
  hello.set_tag(kut::kNELD, kelto::strings::StringPiece());
  return hello;
}

// The crypto settings must be emplaced before a field can be written. Zero calculators does not
// store a 0: it leaves calculator_count as the default config has it.
kut::KutConfig ServerConfig(uint32_t calculators) {
  kut::KutConfig config;
  config.crypto_config.emplace();
  if (calculators > 0) config.crypto_config->calculator_count = calculators;
  return config;
}

// Measures the whole server side, with a new connection built and destroyed each turn because it
// carries the state of one handshake. The helper, its key exchange manager and the single hello
// are shared by the whole run, so building the hello is not timed.
void ServerHandshake(benchmark::State& state, uint32_t kex) {
  testing::SimScheduler scheduler;
  testing::SimPlatform platform(&scheduler);
  NullNetwork network;
  kut::KutConfig config = ServerConfig(0);
  kut::HandshakeHelper helper(&platform, &network, &config, nullptr, nullptr, nullptr);
  // Needed before the loop, since every connection is given helper.key_exchange_manager().
  helper.LazyInitKeyExchangeManager();
  CountingDelegate delegate;
  kut::NetworkAddress self = testing::SimNetwork::Address("10.0.0.2", 4000);
  kut::NetworkAddress peer = testing::SimNetwork::Address("10.0.0.1", 4000);
  kut::InitialPacket hello = ClientHello(&platform, kex);

  for (auto _ : state) {
    kut::DanglingServerConnection server(&delegate, &helper, platform.CreateAlarm(nullptr), scheduler.Now(),
                                         time::Time::Delta::FromSeconds(3), peer, &platform, &network, true,
                                         helper.key_exchange_manager(), nullptr, helper.server_config_cache(), self);
    benchmark::DoNotOptimize(server.ProcessInitialPacket(&network, self, peer, hello));
  }
  if (delegate.errors != 0) state.SkipWithError("handshake refused");
  state.SetItemsProcessed(state.iterations());
}

// Wall time from a P256 hello handed to the server until its server hello is sent; argument: calculator threads
// (0: the shared key is computed inline). With calculators the result comes back through the platform's sentinel.
void BM_ServerHelloLatencyP256(benchmark::State& state) {
  const uint32_t calculators = static_cast<uint32_t>(state.range(0));
  testing::SimScheduler scheduler;
  testing::ThreadedPlatform platform(&scheduler);
  NullNetwork network;
  kut::KutConfig config = ServerConfig(calculators);
  kut::HandshakeHelper helper(&platform, &network, &config, nullptr, nullptr, nullptr);
  helper.LazyInitKeyExchangeManager();
  CountingDelegate delegate;
  kut::NetworkAddress self = testing::SimNetwork::Address("10.0.0.2", 4000);
  kut::NetworkAddress peer = testing::SimNetwork::Address("10.0.0.1", 4000);
  kut::InitialPacket hello = ClientHello(&platform, kut::kP256);
  // Running total, not a per-turn count: the first deferred reply waits for 1 signal, the second
  // for 2. It rises only on turns that wait.
  int signals = 0;
  bool answered = true;
  for (auto _ : state) {
    uint64_t sent = network.sent;
    // Lives until the end of the turn, so it is still there when Pump runs for a calculator's
    // result.
    kut::DanglingServerConnection server(&delegate, &helper, platform.CreateAlarm(nullptr), platform.clock().Now(),
                                         time::Time::Delta::FromSeconds(3), peer, &platform, &network, true,
                                         helper.key_exchange_manager(), nullptr, helper.server_config_cache(), self);
    server.ProcessInitialPacket(&network, self, peer, hello);
    // Waits only if calculators are in use and the call above sent nothing. Once the signal count
    // is reached, Pump runs so that the result can lead to the server hello, which the check below
    // then expects.
    if (calculators > 0 && network.sent == sent) {
      answered &= platform.hub().WaitForSignals(++signals);
      platform.hub().Pump();
    }
    answered &= network.sent > sent;
  }
  if (!answered || delegate.errors != 0) state.SkipWithError("no server hello");
  state.SetItemsProcessed(state.iterations());
}

void BM_ServerHandshakeP256(benchmark::State& state) { ServerHandshake(state, kut::kP256); }
void BM_ServerHandshakeMECC(benchmark::State& state) { ServerHandshake(state, kut::kMECC); }
void BM_ServerHandshakeTIDH(benchmark::State& state) { ServerHandshake(state, kut::kTIDH); }

// Reference: a fresh P-256 key and one derivation against a fixed peer key.
void BM_ReferenceOpenSslP256KeygenDerive(benchmark::State& state) {
  EVP_PKEY* peer = EVP_EC_gen("P-256");
  for (auto _ : state) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    unsigned char secret[32];
    size_t length = sizeof(secret);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, secret, &length);
    benchmark::DoNotOptimize(secret);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
  }
  EVP_PKEY_free(peer);
  state.SetItemsProcessed(state.iterations());
}

// Reference: one point multiplication on B-163.
void BM_ReferenceOpenSslB163PointMul(benchmark::State& state) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sect163r2);
  EC_POINT* point = EC_POINT_new(group);
  BIGNUM* scalar = BN_new();
  BN_rand(scalar, 160, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  for (auto _ : state) {
    // The scalar sits in the generator's slot and the other point and its factor are null, so this
    // times a multiplication of the generator. The null context makes OpenSSL allocate its own
    // temporaries in each call.
    EC_POINT_mul(group, point, scalar, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(point);
  }
  BN_free(scalar);
  EC_POINT_free(point);
  EC_GROUP_free(group);
  state.SetItemsProcessed(state.iterations());
}

// Builds three 1200-byte strings, 3600 bytes in all, the same on every call. % binds tighter than
// ^, so cert 1 has (7 + 13) % 251 = 20 at j = 1, and cert 0 has 119 ^ 0x55 = 34 at j = 17. The
// base pattern repeats every 251 bytes; the change at every 17th byte disturbs that, leaving the
// compressor real but imperfect repeats.
std::vector<std::string> Chain() {
  std::vector<std::string> chain;
  for (int i = 0; i < 3; ++i) {
    std::string cert;
    for (int j = 0; j < 1200; ++j) cert += static_cast<char>((j * 7 + i * 13) % 251 ^ (j % 17 == 0 ? 0x55 : 0));
    chain.push_back(cert);
  }
  return chain;
}

void BM_CompressChainUncached(benchmark::State& state) {
  std::vector<std::string> chain = Chain();
  for (auto _ : state) benchmark::DoNotOptimize(kut::CertCompressor::CompressChain(chain, "", "", nullptr));
  state.SetItemsProcessed(state.iterations());
}

void BM_CompressChainCached(benchmark::State& state) {
  testing::SimScheduler scheduler;
  testing::SimPlatform platform(&scheduler);
  kut::HandshakeHelper helper(&platform, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::vector<std::string> chain = Chain();
  // The same pointer and arguments go in on each turn, so calls after the first ask for a chain
  // the helper has already been given; the vector must stay unchanged while the loop runs.
  std::vector<std::string>* chain_ptr = &chain;
  uint32_t length = 0;
  for (auto _ : state) benchmark::DoNotOptimize(helper.GetCompressedChain(chain_ptr, "", "", &length));
  state.SetItemsProcessed(state.iterations());
}

// Reference: zlib's compress2 of the same bytes, without dictionary.
void BM_ReferenceZlibCompress2(benchmark::State& state) {
  std::string bytes;
  for (const std::string& cert : Chain()) bytes += cert;
  // compressBound gives the worst-case size, so compress2 cannot run out of room.
  std::vector<Bytef> out(compressBound(bytes.size()));
  for (auto _ : state) {
    // Capacity on input, compressed size on output; without the reset the second turn would offer
    // only the first turn's compressed size as room.
    uLongf length = out.size();
    compress2(out.data(), &length, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ServerHandshakeP256);
BENCHMARK(BM_ReferenceOpenSslP256KeygenDerive);
BENCHMARK(BM_ServerHandshakeMECC);
BENCHMARK(BM_ServerHandshakeTIDH);
// Wall time, because waiting for calculator threads and their work do not show in this thread's
// CPU time. Argument 0 is the inline case, 2 the threaded one.
BENCHMARK(BM_ServerHelloLatencyP256)->Arg(0)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceOpenSslB163PointMul);
BENCHMARK(BM_CompressChainUncached);
BENCHMARK(BM_CompressChainCached);
BENCHMARK(BM_ReferenceZlibCompress2);

}  // namespace

BENCHMARK_MAIN();
