/*
 * Computes plain digests and HMACs over data that arrives in pieces. Create finds the algorithm's
 * table row and library digest, builds a DigestGeneric and resets it, which opens the context;
 * Update then feeds data and Final writes the result. After Final, Reset must come before the next
 * message. The C functions wrap the same object in a handle that the caller destroys.
 */
#include "engine/utils/crypto/digest.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <array>

namespace kelto::utils::crypto::internal {
namespace {

struct DigestRow {
  rte_digest_alg_t alg;
  const char* name;
  size_t digest_length;
  size_t block_size;
};

// Lengths are in bytes. A row's position is also the index of its fetched digest in Md, which
// walks this same table to fill its array.
constexpr std::array<DigestRow, 6> kDigests{{
    {RTE_DIGEST_MD5, "MD5", 16, 64},
    {RTE_DIGEST_SHA1, "SHA1", 20, 64},
    {RTE_DIGEST_SHA256, "SHA2-256", 32, 64},
    {RTE_DIGEST_SHA224, "SHA2-224", 28, 64},
    {RTE_DIGEST_SHA384, "SHA2-384", 48, 128},
    {RTE_DIGEST_SHA512, "SHA2-512", 64, 128},
}};

// Returns a pointer into the static table, so it stays valid and Md can turn it into an index.
const DigestRow* FindRow(rte_digest_alg_t alg) {
  for (const DigestRow& row : kDigests) {
    if (row.alg == alg) return &row;
  }
  return nullptr;
}

// Fetched on first use and shared by all HMAC objects until the process ends. It is null if the
// fetch fails, which Reset checks.
EVP_MAC* HmacMac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

const EVP_MD* Digest::Md(rte_digest_alg_t alg) {
  // Fetched once: an implicit fetch on every initialisation costs more than the hashing of a short input.
  static const std::array<EVP_MD*, kDigests.size()> mds = [] {
    std::array<EVP_MD*, kDigests.size()> fetched{};
    // A digest the library cannot supply leaves a null in its slot, and Create then refuses that
    // algorithm.
    for (size_t i = 0; i < kDigests.size(); ++i) fetched[i] = EVP_MD_fetch(nullptr, kDigests[i].name, nullptr);
    return fetched;
  }();
  const DigestRow* row = FindRow(alg);
  // Pointer subtraction gives the row index: RTE_DIGEST_SHA256 is the third row, so it reads
  // mds[2].
  return row == nullptr ? nullptr : mds[static_cast<size_t>(row - kDigests.data())];
}

std::shared_ptr<Digest> Digest::Create(rte_digest_alg_t alg, bool hmac, const uint8_t* key, size_t key_len) {
  const DigestRow* row = FindRow(alg);
  const EVP_MD* md = Md(alg);
  if (row == nullptr || md == nullptr) return nullptr;
  // Only a null key is refused. A non-null key of length zero is valid and is handled in Reset.
  if (hmac && key == nullptr) return nullptr;
  std::vector<uint8_t> key_copy;
  if (hmac) key_copy.assign(key, key + key_len);
  auto digest = std::make_shared<DigestGeneric>(md, hmac, row->digest_length, row->block_size, std::move(key_copy));
  // Opens the context, so the new object can take data at once.
  digest->Reset();
  return digest;
}

DigestGeneric::DigestGeneric(const EVP_MD* md, bool hmac, size_t digest_length, size_t block_size,
                             std::vector<uint8_t> key)
    : md_(md), hmac_(hmac), digest_length_(digest_length), block_size_(block_size), key_(std::move(key)) {}

DigestGeneric::~DigestGeneric() {
  EVP_MD_CTX_free(md_ctx_);
  EVP_MAC_CTX_free(hmac_ctx_);
  // Wipes the HMAC key before the vector gives its memory back. The two frees above accept null,
  // since at most one context exists.
  OPENSSL_cleanse(key_.data(), key_.size());
}

void DigestGeneric::Reset() {
  // Only the context of the chosen mode is ever created, and Update and Final tell the modes apart
  // by which pointer is set. Later resets reuse it, while one that fails to initialise is freed
  // and set to null.
  if (!hmac_) {
    if (md_ctx_ == nullptr) md_ctx_ = EVP_MD_CTX_new();
    if (md_ctx_ != nullptr && EVP_DigestInit_ex(md_ctx_, md_, nullptr) != 1) {
      EVP_MD_CTX_free(md_ctx_);
      md_ctx_ = nullptr;
    }
    return;
  }
  if (hmac_ctx_ == nullptr && HmacMac() != nullptr) hmac_ctx_ = EVP_MAC_CTX_new(HmacMac());
  if (hmac_ctx_ == nullptr) return;
  // HMAC learns its digest by name through a parameter; the length 0 tells the library to measure
  // the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md_)), 0),
      OSSL_PARAM_construct_end(),
  };
  // A zero-length key still needs a non-null pointer for the library to take it as a key.
  static const uint8_t kNoKey = 0;
  const uint8_t* key = key_.empty() ? &kNoKey : key_.data();
  if (EVP_MAC_init(hmac_ctx_, key, key_.size(), params) != 1) {
    EVP_MAC_CTX_free(hmac_ctx_);
    hmac_ctx_ = nullptr;
  }
}

void DigestGeneric::Update(const uint8_t* data, size_t len) {
  if (data == nullptr || len == 0) return;
  if (md_ctx_ != nullptr) {
    EVP_DigestUpdate(md_ctx_, data, len);
  } else if (hmac_ctx_ != nullptr) {
    EVP_MAC_update(hmac_ctx_, data, len);
  }
}

// The buffer carries no size, so it must have room for DigestLength() bytes, for example 32 for
// SHA2-256.
void DigestGeneric::Final(uint8_t* out) {
  if (out == nullptr) return;
  if (md_ctx_ != nullptr) {
    unsigned int written = 0;
    EVP_DigestFinal_ex(md_ctx_, out, &written);
  } else if (hmac_ctx_ != nullptr) {
    size_t written = 0;
    EVP_MAC_final(hmac_ctx_, out, &written, digest_length_);
  }
}

}  // namespace kelto::utils::crypto::internal

using kelto::utils::crypto::internal::Digest;

rte_digest_t* rte_digest_create(rte_digest_alg_t alg) {
  std::shared_ptr<Digest> digest = Digest::Create(alg, false, nullptr, 0);
  return digest ? new rte_digest_t{std::move(digest)} : nullptr;
}

rte_digest_t* rte_digest_create_hmac(rte_digest_alg_t alg, const uint8_t* key, size_t key_len) {
  std::shared_ptr<Digest> digest = Digest::Create(alg, true, key, key_len);
  return digest ? new rte_digest_t{std::move(digest)} : nullptr;
}

void rte_digest_destroy(rte_digest_t* digest) { delete digest; }

void rte_digest_update(rte_digest_t* digest, const uint8_t* data, size_t len) {
  if (digest != nullptr) digest->digest->Update(data, len);
}

void rte_digest_final(rte_digest_t* digest, uint8_t* out) {
  if (digest != nullptr) digest->digest->Final(out);
}

void rte_digest_reset(rte_digest_t* digest) {
  if (digest != nullptr) digest->digest->Reset();
}

size_t rte_digest_get_digest_size(rte_digest_t* digest) {
  return digest == nullptr ? 0 : digest->digest->DigestLength();
}

size_t rte_digest_get_block_size(rte_digest_t* digest) { return digest == nullptr ? 0 : digest->digest->BlockSize(); }
