/*
 * Performs RSA encryption and decryption and ECDH key agreement through OpenSSL's EVP interface,
 * and offers them as C functions on a handle. An RSA handle keeps one encryptor for its whole
 * life, while the key pair arrives with each call: RunEncryptor installs it, then both directions
 * meet in Run. An ECDH handle carries no encryptor, and a fresh performer is built for each
 * agreement. Calls on one RSA handle share the installed pair, so they must not overlap. Failures
 * are reported as 0 bytes.
 */
#include "engine/utils/crypto/asymmetric.h"

#include <openssl/rsa.h>

#include <algorithm>
#include <vector>

namespace kelto::utils::crypto::internal {
namespace {

// Ties the context to scope, so each early return in Run and GenerateSecret releases it.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

std::shared_ptr<Encryptor> Encryptor::Create(rte_asymmetric_algorithm_t algorithm,
                                             const std::shared_ptr<AsymmetricKeyPair>& pair, int32_t padding) {
  if (algorithm != RTE_ASYMMETRIC_RSA) return nullptr;
  return std::make_shared<RsaPerformer>(pair, padding);
}

RsaPerformer::RsaPerformer(std::shared_ptr<AsymmetricKeyPair> pair, int32_t padding)
    : pair_(std::move(pair)), padding_(padding) {}

size_t RsaPerformer::Encrypt(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) {
  return Run(true, in, in_len, out, out_len);
}

size_t RsaPerformer::Decrypt(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) {
  return Run(false, in, in_len, out, out_len);
}

size_t RsaPerformer::Run(bool encrypt, const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) {
  if (!pair_) return 0;
  // Encryption needs only the public half. After a public-key import the private half is null, so
  // decryption ends at the next check with 0.
  EVP_PKEY* key = encrypt ? pair_->PublicKey() : pair_->PrivateKey();
  if (key == nullptr || in == nullptr || in_len == 0 || out == nullptr || out_len == 0) return 0;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return 0;
  int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  // Each value other than PKCS1 selects raw RSA, where the input must be exactly as long as the
  // modulus: 256 bytes for a 2048-bit key. PKCS1 spends at least 11 bytes on padding, which leaves
  // at most 245.
  int padding = padding_ == RTE_ASYMMETRIC_PADDING_PKCS1 ? RSA_PKCS1_PADDING : RSA_NO_PADDING;
  // Padding can be set only after the init call, because OpenSSL ties this setting to the
  // operation chosen there.
  if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) return 0;
  // Goes in as the capacity of the output buffer and comes back as the number of bytes produced.
  size_t written = out_len;
  int result = encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &written, in, in_len)
                       : EVP_PKEY_decrypt(ctx.get(), out, &written, in, in_len);
  return result < 1 ? 0 : written;
}

std::shared_ptr<SharedSecret> SharedSecret::Create(rte_asymmetric_algorithm_t algorithm,
                                                   const std::shared_ptr<AsymmetricKeyPair>& own,
                                                   const std::shared_ptr<AsymmetricKeyPair>& peer) {
  if (algorithm != RTE_ASYMMETRIC_ECDH) return nullptr;
  return std::make_shared<EcdhPerformer>(own, peer);
}

EcdhPerformer::EcdhPerformer(std::shared_ptr<AsymmetricKeyPair> own, std::shared_ptr<AsymmetricKeyPair> peer)
    : own_(std::move(own)), peer_(std::move(peer)) {}

size_t EcdhPerformer::GenerateSecret(uint8_t* out, size_t out_len) {
  if (!own_ || !peer_ || own_->PrivateKey() == nullptr || peer_->PublicKey() == nullptr || out == nullptr ||
      out_len == 0) {
    return 0;
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own_->PrivateKey(), nullptr));
  // The derive call with a null buffer only reports the secret's length, such as 32 bytes for
  // P-256. The peer has to be set before it.
  size_t size = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer_->PublicKey()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1) {
    return 0;
  }
  if (out_len >= size) return EVP_PKEY_derive(ctx.get(), out, &size) == 1 ? size : 0;
  // The caller's buffer is too short, so the whole secret is derived here and its head copied:
  // with P-256 and out_len 16, size is 32 and count is 16.
  std::vector<uint8_t> secret(size);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1) return 0;
  size_t count = std::min(size, out_len);
  std::copy(secret.begin(), secret.begin() + static_cast<std::ptrdiff_t>(count), out);
  // Wipes the full secret before the vector returns its memory to the heap. A plain fill could be
  // dropped by the compiler as a dead store.
  OPENSSL_cleanse(secret.data(), secret.size());
  return count;
}

}  // namespace kelto::utils::crypto::internal

using kelto::utils::crypto::internal::Encryptor;
using kelto::utils::crypto::internal::SharedSecret;

// The encryptor starts without a key pair; RunEncryptor supplies one before each operation.
rte_asymmetric_t* rte_asymmetric_create_rsa(int32_t padding) {
  return new rte_asymmetric_t{RTE_ASYMMETRIC_RSA, Encryptor::Create(RTE_ASYMMETRIC_RSA, nullptr, padding)};
}

// The null result can be passed on: the functions below answer 0 for a null handle, and destroying
// it does nothing.
rte_asymmetric_t* rte_asymmetric_create_ecdsa(int32_t) { return nullptr; }

rte_asymmetric_t* rte_asymmetric_create_ecdh(void) { return new rte_asymmetric_t{RTE_ASYMMETRIC_ECDH, nullptr}; }

void rte_asymmetric_destroy(rte_asymmetric_t* asymmetric) { delete asymmetric; }

namespace {

size_t RunEncryptor(bool encrypt, rte_asymmetric_t* asymmetric, rte_asymm_key_pair_t* pair, const uint8_t* in,
                    size_t in_len, uint8_t* out, size_t out_len) {
  if (asymmetric == nullptr || asymmetric->kind != RTE_ASYMMETRIC_RSA || !asymmetric->encryptor || pair == nullptr ||
      !pair->pair) {
    return 0;
  }
  // The encryptor shares ownership of the pair until the next call or its own destruction, so the
  // key outlives a pair handle destroyed in between.
  asymmetric->encryptor->SetKey(pair->pair);
  return encrypt ? asymmetric->encryptor->Encrypt(in, in_len, out, out_len)
                 : asymmetric->encryptor->Decrypt(in, in_len, out, out_len);
}

}  // namespace

size_t rte_asymmetric_encrypt(rte_asymmetric_t* asymmetric, rte_asymm_key_pair_t* pair, const uint8_t* in,
                              size_t in_len, uint8_t* out, size_t out_len) {
  return RunEncryptor(true, asymmetric, pair, in, in_len, out, out_len);
}

size_t rte_asymmetric_decrypt(rte_asymmetric_t* asymmetric, rte_asymm_key_pair_t* pair, const uint8_t* in,
                              size_t in_len, uint8_t* out, size_t out_len) {
  return RunEncryptor(false, asymmetric, pair, in, in_len, out, out_len);
}

size_t rte_asymmetric_share_secret(rte_asymmetric_t* asymmetric, rte_asymm_key_pair_t* own,
                                   rte_asymm_key_pair_t* peer, uint8_t* out, size_t out_len) {
  if (asymmetric == nullptr || asymmetric->kind != RTE_ASYMMETRIC_ECDH || asymmetric->encryptor || own == nullptr ||
      peer == nullptr || !own->pair || !peer->pair) {
    return 0;
  }
  std::shared_ptr<SharedSecret> secret = SharedSecret::Create(RTE_ASYMMETRIC_ECDH, own->pair, peer->pair);
  return secret ? secret->GenerateSecret(out, out_len) : 0;
}
