// Shared-secret computation of the transport's three key exchanges. References measured in the same run: raw
// EVP_PKEY_derive on prime256v1, and raw EC_POINT_mul on sect163r2 for the binary-curve exchange.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <string>

#include "engine/kut/crypto/key_exchange.h"

namespace kelto {
namespace kut {
namespace {

void BM_KeyExchange(benchmark::State& state) {
  const uint32_t type = GetSupportedKeyExchangeTypes()[static_cast<size_t>(state.range(0))];
  SimpleRandom random(11);
  std::unique_ptr<SynchronousKeyExchange> own = CreateLocalSynchronousKeyExchange(type, &random);
  std::unique_ptr<SynchronousKeyExchange> peer = CreateLocalSynchronousKeyExchange(type, &random);
  std::string peer_value = peer->public_value().as_string();
  std::string secret;
  for (auto _ : state) {
    if (!own->CalculateSharedKeySync(peer_value, &secret)) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(secret.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(type == kTIDH ? "TIDH" : type == kMECC ? "MECC" : "P256");
}
BENCHMARK(BM_KeyExchange)->DenseRange(0, 2);

void BM_RawP256Derive(benchmark::State& state) {
  EVP_PKEY* own = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1");
  EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1");
  unsigned char secret[32];
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    size_t len = sizeof(secret);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, secret, &len);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(secret);
  }
  EVP_PKEY_free(own);
  EVP_PKEY_free(peer);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawP256Derive);

void BM_RawSect163r2PointMul(benchmark::State& state) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sect163r2);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* d = BN_new();
  BN_rand(d, 160, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
  EC_POINT* peer = EC_POINT_new(group);
  EC_POINT_mul(group, peer, d, nullptr, nullptr, ctx);
  EC_POINT* product = EC_POINT_new(group);
  for (auto _ : state) {
    EC_POINT_mul(group, product, nullptr, peer, d, ctx);
    benchmark::DoNotOptimize(product);
  }
  EC_POINT_free(product);
  EC_POINT_free(peer);
  BN_free(d);
  BN_CTX_free(ctx);
  EC_GROUP_free(group);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSect163r2PointMul);

}  // namespace
}  // namespace kut
}  // namespace kelto

BENCHMARK_MAIN();
