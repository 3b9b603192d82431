// Shared-secret computation of the transport's three key exchanges. References measured in the same run: raw
// EVP_PKEY_derive on prime256v1, and raw EC_POINT_mul on sect163r2 for the binary-curve exchange. Sealing and
// opening one 1200-byte packet with the AES-128-GCM crypters, with the heap allocations each costs, beside the
// library's own calls on a context that is reused and given only the new nonce.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <string>

#include <vector>

#include "bench/engine/allocation_counter.h"
#include "engine/kut/crypto/aes_sys_gcm_crypter.h"
#include "engine/kut/crypto/key_exchange.h"

namespace kelto {
namespace kut {
namespace {

// Times CalculateSharedKeySync alone: both key pairs and the peer's public value are made once,
// before the loop. The argument is an index into the supported list, not a type tag, so the label
// set at the end says which exchange a row measured.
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
// Indexes 0, 1 and 2, both ends included, so the supported list must hold at least three types; a
// shorter one would be read past its end.
BENCHMARK(BM_KeyExchange)->DenseRange(0, 2);

void BM_RawP256Derive(benchmark::State& state) {
  EVP_PKEY* own = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1");
  EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1");
  unsigned char secret[32];
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    // The length goes in as the buffer's capacity and comes back as the secret's size, so it is
    // set again each turn. A P-256 secret is one 32-byte field element, which just fills the
    // buffer.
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
    // The generator's scalar is null here, so the product is d times peer, the general-point
    // multiplication that a shared secret needs. The call that made peer used the generator's slot
    // instead.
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

constexpr size_t kPacketBytes = 1200;
constexpr size_t kHeaderBytes = 12;
// Sixteen characters, the key length of AES-128. The reference benchmarks read these bytes through
// data() with no length, so a shorter key would make them read past the end.
const std::string kGcmKey = "0123456789abcdef";
const std::string kGcmPrefix = "\x01\x02\x03\x04\x05\x06\x07\x08";

// Call it after the loop, when iterations() is final, with a count read just before the loop so
// that setup stays out. 3000 new allocations over 1500 packets give 2.0; the casts keep fractions,
// so 1500 over 1000 shows 1.5 and not 1. The byte rate counts the 1200 payload bytes only, not
// header or tag.
void CountAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_packet"] =
      static_cast<double>(bench::g_allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketBytes));
}

void BM_AesGcmSealPacket(benchmark::State& state) {
  AesSysGcmEncrypter encrypter;
  encrypter.SetKey(kGcmKey);
  encrypter.SetNoncePrefix(kGcmPrefix);
  std::vector<char> packet(kHeaderBytes + kPacketBytes + AesSysGcmEncrypter::kAuthTagSize, 'p');
  uint64_t number = 0;
  uint64_t before = bench::g_allocations.load();
  for (auto _ : state) {
    size_t sealed = 0;
    // Seals in place: input and output both start behind the header, so each turn encrypts what
    // the last one left there. The number rises so that each packet is sealed under one of its
    // own.
    if (!encrypter.EncryptPacket(number++, strings::StringPiece(packet.data(), kHeaderBytes),
                                 strings::StringPiece(packet.data() + kHeaderBytes, kPacketBytes),
                                 packet.data() + kHeaderBytes, &sealed, packet.size() - kHeaderBytes)) {
      state.SkipWithError("seal failed");
    }
    benchmark::DoNotOptimize(packet.data());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_AesGcmSealPacket);

void BM_AesGcmOpenPacket(benchmark::State& state) {
  AesSysGcmEncrypter encrypter;
  encrypter.SetKey(kGcmKey);
  encrypter.SetNoncePrefix(kGcmPrefix);
  AesSysGcmDecrypter decrypter;
  decrypter.SetKey(kGcmKey);
  decrypter.SetNoncePrefix(kGcmPrefix);
  std::vector<char> sealed(kHeaderBytes + kPacketBytes + AesSysGcmEncrypter::kAuthTagSize, 'p');
  size_t length = 0;
  // Sealed once, outside the timing; length receives the size of the sealed bytes that each open
  // then takes as its input.
  encrypter.EncryptPacket(1, strings::StringPiece(sealed.data(), kHeaderBytes),
                          strings::StringPiece(sealed.data() + kHeaderBytes, kPacketBytes),
                          sealed.data() + kHeaderBytes, &length, sealed.size() - kHeaderBytes);
  // A separate output buffer keeps the sealed bytes intact; opening in place would leave plaintext
  // where the next turn expects ciphertext.
  std::vector<char> out(kPacketBytes);
  uint64_t before = bench::g_allocations.load();
  for (auto _ : state) {
    size_t opened = 0;
    if (!decrypter.DecryptPacket(1, strings::StringPiece(sealed.data(), kHeaderBytes),
                                 strings::StringPiece(sealed.data() + kHeaderBytes, length), out.data(), &opened,
                                 out.size())) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_AesGcmOpenPacket);

// The reference: the library's seal on one context keyed once, given only the nonce per packet.
void BM_ReferenceReusedContextSeal(benchmark::State& state) {
  unsigned char nonce[12] = {1, 2, 3, 4}, tag[12];
  std::vector<unsigned char> header(kHeaderBytes, 'h'), in(kPacketBytes, 'p'), out(kPacketBytes);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char*>(kGcmKey.data()),
                     nullptr);
  uint64_t number = 0;
  uint64_t before = bench::g_allocations.load();
  for (auto _ : state) {
    // Bytes 0 to 3 stay 1, 2, 3, 4 and the packet number fills bytes 4 to 11, lowest byte first:
    // number 258 gives byte 4 = 2, byte 5 = 1 and zeros after.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(number >> (8 * i));
    ++number;
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, nullptr, &len, header.data(), static_cast<int>(header.size()));
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    // GCM's final step adds no output bytes but completes the tag, so it has to precede the tag
    // read below.
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof(tag), tag);
    benchmark::DoNotOptimize(out.data());
  }
  CountAllocations(state, before);
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_ReferenceReusedContextSeal);

// The reference: the library's open, tag check included, on one reused context.
void BM_ReferenceReusedContextOpen(benchmark::State& state) {
  unsigned char nonce[12] = {1, 2, 3, 4}, tag[12];
  std::vector<unsigned char> header(kHeaderBytes, 'h'), plain(kPacketBytes, 'p'), sealed(kPacketBytes),
      out(kPacketBytes);
  const auto* key = reinterpret_cast<const unsigned char*>(kGcmKey.data());
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(seal, EVP_aes_128_gcm(), nullptr, key, nonce);
  EVP_EncryptUpdate(seal, nullptr, &len, header.data(), static_cast<int>(header.size()));
  EVP_EncryptUpdate(seal, sealed.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(seal, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_GCM_GET_TAG, sizeof(tag), tag);
  EVP_CIPHER_CTX_free(seal);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
  bool ok = true;
  uint64_t before = bench::g_allocations.load();
  for (auto _ : state) {
    // Null cipher and key keep the ones set before the loop; passing the nonce starts a new
    // message, even though it is the same nonce each time.
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(ctx, nullptr, &len, header.data(), static_cast<int>(header.size()));
    EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(sealed.size()));
    // The expected tag must be in the context before the final call, which compares against it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, sizeof(tag), tag);
    // Failures are gathered rather than reported at once: a single result other than 1 leaves ok
    // false until the check after the loop.
    ok &= EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
    benchmark::DoNotOptimize(out.data());
  }
  CountAllocations(state, before);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) state.SkipWithError("tag check failed");
}
BENCHMARK(BM_ReferenceReusedContextOpen);

}  // namespace
}  // namespace kut
}  // namespace kelto

BENCHMARK_MAIN();
