// SHA-256 and HMAC-SHA-256 through the engine's digest beside raw EVP with a reused context, the reference.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "engine/utils/crypto/rte_crypto.h"

namespace {

// Hashes a buffer of equal bytes with SHA-256 and HMAC-SHA-256, through the engine and through raw
// EVP. Contexts are created before the loop and restarted in each iteration, so the figures cover
// restart, update and final but not allocation. Both engine cases share one loop and differ only
// in the digest handed to it.
const uint8_t kKey[32] = {7};

// Takes over the digest and destroys it after the loop, so callers pass a fresh one and must not
// use it again. The 32-byte output fits SHA-256 with or without a key; a longer digest would need
// a larger buffer.
void Engine(benchmark::State& state, rte_digest_t* digest) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x42);
  uint8_t out[32];
  for (auto _ : state) {
    rte_digest_reset(digest);
    rte_digest_update(digest, data.data(), data.size());
    rte_digest_final(digest, out);
    benchmark::DoNotOptimize(out);
  }
  rte_digest_destroy(digest);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_EngineSha256(benchmark::State& state) { Engine(state, rte_digest_create(RTE_DIGEST_SHA256)); }

void BM_EngineHmacSha256(benchmark::State& state) {
  Engine(state, rte_digest_create_hmac(RTE_DIGEST_SHA256, kKey, sizeof kKey));
}

void BM_RawSha256(benchmark::State& state) {
  // Fetched once, so the algorithm lookup is not timed with the hashing.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x42);
  uint8_t out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_RawHmacSha256(benchmark::State& state) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // A length of 0 makes OpenSSL measure the string itself; the end marker is required to close the
  // list.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA2-256"), 0),
                         OSSL_PARAM_construct_end()};
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x42);
  uint8_t out[32];
  size_t len = 0;
  for (auto _ : state) {
    // Passing the key at each init puts the key setup inside the timed work.
    EVP_MAC_init(ctx, kKey, sizeof kKey, params);
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, out, &len, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_EngineSha256)->Arg(1350)->Arg(65536);
BENCHMARK(BM_RawSha256)->Arg(1350)->Arg(65536);
BENCHMARK(BM_EngineHmacSha256)->Arg(1350)->Arg(65536);
BENCHMARK(BM_RawHmacSha256)->Arg(1350)->Arg(65536);
BENCHMARK_MAIN();
