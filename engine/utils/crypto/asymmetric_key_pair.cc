/*
 * Generates, imports and exports RSA and elliptic-curve keys held as OpenSSL EVP_PKEY objects, and
 * wraps them in C handles. The generic base owns one reference in key_; the public and private
 * pointers are views of that same object. The RSA and EC classes decide what to generate or
 * accept, then hand the result to TakeGenerated or TakeImported. An import runs from Base64 to DER
 * to EVP_PKEY, and an export runs the other way. Raw key pointers handed out are borrowed and end
 * with the next import or with the pair.
 */
#include "engine/utils/crypto/asymmetric_key_pair.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <vector>

#include "engine/utils/crypto/base64.h"

namespace kelto::utils::crypto::internal {
namespace {

constexpr unsigned int kRsaExponent = 65537;

// Takes the requested bits divided by 8, rounded down: 384 gives 48 and P-384, while 521 gives 65
// and P-521. Other sizes, 0 included, fall back to P-256.
const char* CurveForBytes(size_t bytes) {
  switch (bytes) {
    case 48:
      return "P-384";
    case 64:
    case 65:
    case 66:
      return "P-521";
    default:
      return "P-256";
  }
}

std::shared_ptr<AsymmetricKeyPair> MakePair(rte_asymmetric_algorithm_t algorithm, size_t bits) {
  switch (algorithm) {
    case RTE_ASYMMETRIC_RSA:
      return std::make_shared<RsaKeyPir>(bits);
    case RTE_ASYMMETRIC_ECDH:
    case RTE_ASYMMETRIC_ECDSA:
      return std::make_shared<EccKeyPir>(bits);
    default:
      return nullptr;
  }
}

}  // namespace

std::shared_ptr<AsymmetricKeyPair> AsymmetricKeyPair::Create(rte_asymmetric_algorithm_t algorithm, size_t bits) {
  std::shared_ptr<AsymmetricKeyPair> pair = MakePair(algorithm, bits);
  if (!pair) return nullptr;
  pair->DoCleanup();
  if (!pair->DoGenerate()) return nullptr;
  return pair;
}

std::shared_ptr<AsymmetricKeyPair> AsymmetricKeyPair::CreateEmpty(rte_asymmetric_algorithm_t algorithm, size_t) {
  return MakePair(algorithm, 0);
}

// Frees key_ alone, since the other two pointers alias it and hold no reference. An empty pair
// passes null, which OpenSSL accepts.
AsymmetricKeyPairGeneric::~AsymmetricKeyPairGeneric() { EVP_PKEY_free(key_); }

// Leaves key_length_bits_ alone, because Create calls this just before DoGenerate, which reads the
// requested length.
void AsymmetricKeyPairGeneric::DoCleanup() {
  EVP_PKEY_free(key_);
  key_ = nullptr;
  public_key_ = nullptr;
  private_key_ = nullptr;
}

// Takes over the caller's reference, so the caller must not free the key afterwards.
void AsymmetricKeyPairGeneric::TakeGenerated(EVP_PKEY* key) {
  DoCleanup();
  key_ = key;
  public_key_ = key;
  private_key_ = key;
}

// The private pointer stays null from the cleanup, which is how an imported pair is kept from
// decrypting or acting as the own side of an agreement. The key must come with its own reference,
// which passes to the pair.
void AsymmetricKeyPairGeneric::TakeImported(EVP_PKEY* key, size_t key_length_bits) {
  DoCleanup();
  key_ = key;
  public_key_ = key;
  key_length_bits_ = key_length_bits;
}

bool AsymmetricKeyPairGeneric::ImportPublicKey(const std::string& text) {
  DoCleanup();
  if (text.empty()) return false;
  std::vector<uint8_t> der = Base64Decode(text);
  if (der.empty()) return false;
  // d2i_PUBKEY advances the pointer it is given, hence a separate cursor. It stops at the end of
  // the DER structure, so the zero bytes that Base64 padding leaves behind it do no harm.
  const unsigned char* cursor = der.data();
  EVP_PKEY* envelope = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
  if (envelope == nullptr) return false;
  bool imported = DoImportKey(envelope);
  // Drops only the local reference; DoImportKey has taken its own if it accepted the key.
  EVP_PKEY_free(envelope);
  return imported;
}

std::string AsymmetricKeyPairGeneric::ExportPublicKey() {
  EVP_PKEY* envelope = DoExportKey();
  if (envelope == nullptr) return {};
  // Starting from null makes i2d_PUBKEY allocate the buffer, which must then be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(envelope, &der);
  EVP_PKEY_free(envelope);
  if (len <= 0) return {};
  std::string text = Base64Encode(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return text;
}

EVP_PKEY* AsymmetricKeyPairGeneric::DoExportKey() {
  // The extra reference balances the EVP_PKEY_free in ExportPublicKey; without it an export would
  // release the pair's own key.
  if (key_ == nullptr || EVP_PKEY_up_ref(key_) != 1) return nullptr;
  return key_;
}

bool RsaKeyPir::DoImportKey(EVP_PKEY* envelope) {
  if (envelope == nullptr || EVP_PKEY_get_base_id(envelope) != EVP_PKEY_RSA) return false;
  if (EVP_PKEY_up_ref(envelope) != 1) return false;
  TakeImported(envelope, static_cast<size_t>(EVP_PKEY_get_bits(envelope)));
  return true;
}

bool RsaKeyPir::DoGenerate() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  // The length is capped before the cast, because OpenSSL takes an int and a larger size_t could
  // turn negative. A size OpenSSL refuses makes Create return null.
  bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(std::min<size_t>(KeyLengthBits(), INT32_MAX))) ==
                1;
  if (ok) {
    BIGNUM* exponent = BN_new();
    ok = exponent != nullptr && BN_set_word(exponent, kRsaExponent) == 1 &&
         EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exponent) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
    // The set1 call copies the exponent, so this one is freed on success and failure alike.
    BN_free(exponent);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(key);
    return false;
  }
  TakeGenerated(key);
  return true;
}

bool EccKeyPir::DoImportKey(EVP_PKEY* envelope) {
  if (envelope == nullptr || EVP_PKEY_get_base_id(envelope) != EVP_PKEY_EC) return false;
  size_t order_bytes = (static_cast<size_t>(EVP_PKEY_get_bits(envelope)) + 7) / 8;
  // P-521 rounds up to 66 bytes, and 66 * 8 would report 528, so that range is mapped to 521.
  // P-256 gives 32 bytes and 256 bits.
  size_t bits = order_bytes >= 64 && order_bytes <= 66 ? 521 : order_bytes * 8;
  if (EVP_PKEY_up_ref(envelope) != 1) return false;
  TakeImported(envelope, bits);
  return true;
}

bool EccKeyPir::DoGenerate() {
  EVP_PKEY* key = EVP_EC_gen(CurveForBytes(KeyLengthBits() / 8));
  if (key == nullptr) return false;
  TakeGenerated(key);
  return true;
}

size_t CopyTextWithZero(const std::string& text, char* out, size_t capacity) {
  if (text.empty() || out == nullptr || capacity == 0) return 0;
  // For a text of 392 characters, a capacity of 400 copies 393 bytes, zero included. A capacity of
  // 100 copies 100 characters and no zero, so callers must size the buffer for the text plus one.
  size_t count = std::min(text.size() + 1, capacity);
  std::copy(text.c_str(), text.c_str() + count, out);
  return count;
}

}  // namespace kelto::utils::crypto::internal

using kelto::utils::crypto::internal::AsymmetricKeyPair;
using kelto::utils::crypto::internal::CopyTextWithZero;

namespace {

// A handle is made only around a non-null pair. The accessors below rely on this and test just the
// handle before using pair->pair.
rte_asymm_key_pair_t* Wrap(rte_asymmetric_algorithm_t kind, std::shared_ptr<AsymmetricKeyPair> pair) {
  return pair ? new rte_asymm_key_pair_t{kind, std::move(pair)} : nullptr;
}

}  // namespace

rte_asymm_key_pair_t* rte_asymm_key_pair_create_rsa(size_t bits) {
  return Wrap(RTE_ASYMMETRIC_RSA, AsymmetricKeyPair::Create(RTE_ASYMMETRIC_RSA, bits));
}

rte_asymm_key_pair_t* rte_asymm_key_pair_create_ecdh(size_t bits) {
  return Wrap(RTE_ASYMMETRIC_ECDH, AsymmetricKeyPair::Create(RTE_ASYMMETRIC_ECDH, bits));
}

rte_asymm_key_pair_t* rte_asymm_key_pair_create_ecdsa(size_t bits) {
  return Wrap(RTE_ASYMMETRIC_ECDSA, AsymmetricKeyPair::Create(RTE_ASYMMETRIC_ECDSA, bits));
}

rte_asymm_key_pair_t* rte_asymm_key_pair_create_rsa_empty(size_t size) {
  return Wrap(RTE_ASYMMETRIC_RSA, AsymmetricKeyPair::CreateEmpty(RTE_ASYMMETRIC_RSA, size));
}

rte_asymm_key_pair_t* rte_asymm_key_pair_create_ecdh_empty(size_t size) {
  return Wrap(RTE_ASYMMETRIC_ECDH, AsymmetricKeyPair::CreateEmpty(RTE_ASYMMETRIC_ECDH, size));
}

rte_asymm_key_pair_t* rte_asymm_key_pair_create_ecdsa_empty(size_t size) {
  return Wrap(RTE_ASYMMETRIC_ECDSA, AsymmetricKeyPair::CreateEmpty(RTE_ASYMMETRIC_ECDSA, size));
}

// Releases the handle's share of the pair; an encryptor that still holds it keeps the key alive.
void rte_asymm_key_pair_destroy(rte_asymm_key_pair_t* pair) { delete pair; }

void* rte_asymm_key_pair_get_public(rte_asymm_key_pair_t* pair) {
  return pair == nullptr ? nullptr : pair->pair->PublicKey();
}

void* rte_asymm_key_pair_get_private(rte_asymm_key_pair_t* pair) {
  return pair == nullptr ? nullptr : pair->pair->PrivateKey();
}

size_t rte_asymm_key_pair_get_key_length(rte_asymm_key_pair_t* pair) {
  return pair == nullptr ? 0 : pair->pair->KeyLengthBits();
}

// Reads exactly len characters, so the text needs no terminating zero. Returns 1 on success and 0
// on failure.
int rte_asymm_key_pair_import_public(rte_asymm_key_pair_t* pair, const char* text, size_t len) {
  if (pair == nullptr || text == nullptr || len == 0) return 0;
  return pair->pair->ImportPublicKey(std::string(text, len));
}

// Performs a complete export to measure the text. The count leaves out the terminating zero, so a
// buffer for the export needs one byte more.
size_t rte_asymm_key_pair_get_public_key_size(rte_asymm_key_pair_t* pair) {
  return pair == nullptr ? 0 : pair->pair->ExportPublicKey().size();
}

size_t rte_asymm_key_pair_export_public(rte_asymm_key_pair_t* pair, char* out, size_t capacity) {
  if (pair == nullptr || out == nullptr || capacity == 0) return 0;
  return CopyTextWithZero(pair->pair->ExportPublicKey(), out, capacity);
}
