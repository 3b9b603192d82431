#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/utils/crypto/asymmetric_key_pair.h"
#include "engine/utils/crypto/rte_crypto.h"

namespace kelto::utils::crypto::internal {

// Public-key encryption with a key pair installed by SetKey. Results are the bytes written, 0 on failure.
class Encryptor {
 public:
  // Null for every algorithm but RSA.
  static std::shared_ptr<Encryptor> Create(rte_asymmetric_algorithm_t algorithm,
                                           const std::shared_ptr<AsymmetricKeyPair>& pair, int32_t padding);

  virtual ~Encryptor() = default;
  virtual size_t Encrypt(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) = 0;
  virtual size_t Decrypt(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) = 0;
  virtual void SetKey(const std::shared_ptr<AsymmetricKeyPair>& pair) = 0;
};

class RsaPerformer : public Encryptor {
 public:
  RsaPerformer(std::shared_ptr<AsymmetricKeyPair> pair, int32_t padding);

  size_t Encrypt(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) override;
  size_t Decrypt(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) override;
  void SetKey(const std::shared_ptr<AsymmetricKeyPair>& pair) override { pair_ = pair; }

 private:
  size_t Run(bool encrypt, const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len);

  std::shared_ptr<AsymmetricKeyPair> pair_;
  int32_t padding_;
};

// Key agreement between an own and a peer key pair.
class SharedSecret {
 public:
  // Null for every algorithm but ECDH.
  static std::shared_ptr<SharedSecret> Create(rte_asymmetric_algorithm_t algorithm,
                                              const std::shared_ptr<AsymmetricKeyPair>& own,
                                              const std::shared_ptr<AsymmetricKeyPair>& peer);

  virtual ~SharedSecret() = default;
  // The leading bytes of the secret that fit; 0 on failure.
  virtual size_t GenerateSecret(uint8_t* out, size_t out_len) = 0;
};

// The X coordinate of the shared point, with no key-derivation function.
class EcdhPerformer : public SharedSecret {
 public:
  EcdhPerformer(std::shared_ptr<AsymmetricKeyPair> own, std::shared_ptr<AsymmetricKeyPair> peer);
  size_t GenerateSecret(uint8_t* out, size_t out_len) override;

 private:
  std::shared_ptr<AsymmetricKeyPair> own_;
  std::shared_ptr<AsymmetricKeyPair> peer_;
};

}  // namespace kelto::utils::crypto::internal

struct rte_asymmetric_s {
  rte_asymmetric_algorithm_t kind;
  std::shared_ptr<kelto::utils::crypto::internal::Encryptor> encryptor;
};
