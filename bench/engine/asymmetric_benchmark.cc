// ECDH P-256 shared secrets through the engine's operation handle beside raw EVP_PKEY_derive, the reference.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>

#include "engine/utils/crypto/rte_crypto.h"

namespace {

// Times one P-256 shared secret per iteration in two ways, each on two key pairs generated before
// the loop, so key generation stays out of the figure. The engine case keeps one operation handle
// for the whole run, while the raw case also pays for creating and freeing a derive context. Both
// report items per second, so the rates compare directly.
void BM_EngineEcdhP256Secret(benchmark::State& state) {
  rte_asymm_key_pair_t* own = rte_asymm_key_pair_create_ecdh(256);
  rte_asymm_key_pair_t* peer = rte_asymm_key_pair_create_ecdh(256);
  rte_asymmetric_t* ecdh = rte_asymmetric_create_ecdh();
  uint8_t secret[32];
  for (auto _ : state) {
    if (rte_asymmetric_share_secret(ecdh, own, peer, secret, sizeof secret) != sizeof secret) {
      state.SkipWithError("no secret");
    }
  }
  rte_asymmetric_destroy(ecdh);
  rte_asymm_key_pair_destroy(own);
  rte_asymm_key_pair_destroy(peer);
  state.SetItemsProcessed(state.iterations());
}

// The reference: a derive context made per secret, as any one-shot agreement needs.
void BM_RawEcdhP256Derive(benchmark::State& state) {
  EVP_PKEY* own = EVP_EC_gen("P-256");
  EVP_PKEY* peer = EVP_EC_gen("P-256");
  uint8_t secret[32];
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
    // EVP_PKEY_derive reads len as the buffer's capacity and overwrites it with the secret's
    // length, so it is set afresh for each derivation.
    size_t len = sizeof secret;
    if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1 ||
        EVP_PKEY_derive(ctx, secret, &len) != 1) {
      state.SkipWithError("no secret");
    }
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(own);
  EVP_PKEY_free(peer);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_EngineEcdhP256Secret);
BENCHMARK(BM_RawEcdhP256Derive);
BENCHMARK_MAIN();
