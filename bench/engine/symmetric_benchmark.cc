// AES-128-GCM over 1,350-byte packets through the engine's cipher (a fresh library context per call) beside raw EVP
// with one context reused, the reference.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "engine/utils/crypto/rte_crypto.h"

namespace {

// Times sealing and opening one fixed packet, through the engine's cipher and through raw EVP
// calls, with the same key, nonce and additional data on both sides. The decrypt runs need a valid
// ciphertext and tag, so these are produced once before the timed loop. RawGcm serves both raw
// directions with a flag, while the engine has one function for each. Every run reports packets
// and payload bytes per second; the tag and additional data are not counted as bytes.
constexpr size_t kPacket = 1350;
constexpr size_t kTag = 16;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Twelve bytes is GCM's default nonce length, so RawGcm does not have to set a length on its
// context.
const uint8_t kNonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
// Only the first byte is given; the other 19 are zero.
const uint8_t kAad[20] = {0xaa};

// Owns the cipher for one benchmark run. The key object is needed only to create it and is
// destroyed straight after, so key setup stays outside the timed loop.
struct Engine {
  Engine() {
    rte_symmetric_key_t* key = rte_symmetric_key_create_empty();
    rte_symmetric_key_import(key, kKey, sizeof kKey);
    cipher = rte_symmetric_create(RTE_AES_128_GCM, key);
    rte_symmetric_key_destroy(key);
  }
  ~Engine() { rte_symmetric_destroy(cipher); }
  rte_symmetric_t* cipher;
};

void BM_EngineGcmEncrypt(benchmark::State& state) {
  Engine engine;
  std::vector<uint8_t> in(kPacket, 0x5c), out(kPacket);
  uint8_t tag[kTag];
  for (auto _ : state) {
    size_t n = rte_symmetric_encrypt(engine.cipher, in.data(), in.size(), kNonce, sizeof kNonce, kAad, sizeof kAad,
                                     out.data(), out.size(), tag, kTag);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}

void BM_EngineGcmDecrypt(benchmark::State& state) {
  Engine engine;
  std::vector<uint8_t> plain(kPacket, 0x5c), sealed(kPacket), out(kPacket);
  uint8_t tag[kTag];
  // Fills sealed and tag, which every timed decryption then reads. GCM keeps the length unchanged,
  // so sealed is as long as the packet and the tag is held apart.
  rte_symmetric_encrypt(engine.cipher, plain.data(), plain.size(), kNonce, sizeof kNonce, kAad, sizeof kAad,
                        sealed.data(), sealed.size(), tag, kTag);
  for (auto _ : state) {
    size_t n = rte_symmetric_decrypt(engine.cipher, sealed.data(), sealed.size(), kNonce, sizeof kNonce, kAad,
                                     sizeof kAad, out.data(), out.size(), tag, kTag);
    if (n != kPacket) state.SkipWithError("decryption failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}

// The reference: one context, re-initialised with the same cipher and key for every packet.
void RawGcm(benchmark::State& state, bool encrypt) {
  // Fetched once and passed to each init, which spares the loop a lookup of the algorithm by name.
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> plain(kPacket, 0x5c), sealed(kPacket), out(kPacket);
  uint8_t tag[kTag];
  int len = 0;
  EVP_EncryptInit_ex(ctx, gcm, nullptr, kKey, kNonce);
  // A null output buffer marks the input as additional data: it is authenticated but yields no
  // ciphertext. It has to go in before the payload.
  EVP_EncryptUpdate(ctx, nullptr, &len, kAad, sizeof kAad);
  EVP_EncryptUpdate(ctx, sealed.data(), &len, plain.data(), static_cast<int>(kPacket));
  // len is 1350 here, so the final call points just past the ciphertext. GCM has no padding and
  // writes nothing there, and len becomes 0.
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
  // The tag exists only once the final call has completed the encryption.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag, tag);
  const uint8_t* in = encrypt ? plain.data() : sealed.data();
  for (auto _ : state) {
    int first = 0, second = 0;
    // Starts a new message on the same context: the nonce has to be set again after a final call,
    // and the last argument selects encryption (1) or decryption (0).
    EVP_CipherInit_ex(ctx, gcm, nullptr, kKey, kNonce, encrypt ? 1 : 0);
    EVP_CipherUpdate(ctx, nullptr, &first, kAad, sizeof kAad);
    EVP_CipherUpdate(ctx, out.data(), &first, in, static_cast<int>(kPacket));
    // Decryption needs the expected tag before the final call, which compares it and returns
    // something other than 1 on a mismatch.
    if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, tag);
    if (EVP_CipherFinal_ex(ctx, out.data() + first, &second) != 1) state.SkipWithError("raw operation failed");
    if (encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag, tag);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(gcm);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}

void BM_RawGcmEncryptReusedContext(benchmark::State& state) { RawGcm(state, true); }
void BM_RawGcmDecryptReusedContext(benchmark::State& state) { RawGcm(state, false); }

}  // namespace

BENCHMARK(BM_EngineGcmEncrypt);
BENCHMARK(BM_RawGcmEncryptReusedContext);
BENCHMARK(BM_EngineGcmDecrypt);
BENCHMARK(BM_RawGcmDecryptReusedContext);
BENCHMARK_MAIN();
