#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/utils/crypto/rte_crypto.h"

namespace kelto::utils::crypto::internal {

// A plain digest or an HMAC behind one streaming object. One thread at a time.
class Digest {
 public:
  // Null for an algorithm not in the table, or for HMAC with a null key.
  static std::shared_ptr<Digest> Create(rte_digest_alg_t alg, bool hmac, const uint8_t* key, size_t key_len);
  // The library digest of an algorithm, fetched once; null when it has none.
  static const EVP_MD* Md(rte_digest_alg_t alg);

  virtual ~Digest() = default;
  virtual void Reset() = 0;
  virtual void Update(const uint8_t* data, size_t len) = 0;
  virtual void Final(uint8_t* out) = 0;
  virtual size_t DigestLength() const = 0;
  virtual size_t BlockSize() const = 0;
};

class DigestGeneric : public Digest {
 public:
  DigestGeneric(const EVP_MD* md, bool hmac, size_t digest_length, size_t block_size, std::vector<uint8_t> key);
  ~DigestGeneric() override;

  void Reset() override;
  void Update(const uint8_t* data, size_t len) override;
  void Final(uint8_t* out) override;
  size_t DigestLength() const override { return digest_length_; }
  size_t BlockSize() const override { return block_size_; }

 private:
  const EVP_MD* md_;
  bool hmac_;
  EVP_MD_CTX* md_ctx_ = nullptr;
  EVP_MAC_CTX* hmac_ctx_ = nullptr;
  size_t digest_length_;
  size_t block_size_;
  std::vector<uint8_t> key_;
};

}  // namespace kelto::utils::crypto::internal

struct rte_digest_s {
  std::shared_ptr<kelto::utils::crypto::internal::Digest> digest;
};
