#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/utils/crypto/rte_crypto.h"

namespace kelto::utils::crypto::internal {

// An RSA or elliptic-curve key pair, empty or keyed. Public keys travel as the Base64 of their DER
// SubjectPublicKeyInfo ("DER text"). One thread at a time while it is imported into.
class AsymmetricKeyPair {
 public:
  // A freshly generated pair; null for an unknown algorithm or when generation fails.
  static std::shared_ptr<AsymmetricKeyPair> Create(rte_asymmetric_algorithm_t algorithm, size_t bits);
  // A pair with no key and key length 0; the size is not used.
  static std::shared_ptr<AsymmetricKeyPair> CreateEmpty(rte_asymmetric_algorithm_t algorithm, size_t size);

  virtual ~AsymmetricKeyPair() = default;
  // Borrowed native keys, null when absent (the private key after an import).
  virtual EVP_PKEY* PublicKey() const = 0;
  virtual EVP_PKEY* PrivateKey() const = 0;
  virtual size_t KeyLengthBits() const = 0;
  // Drops the key held before, also when the import then fails.
  virtual bool ImportPublicKey(const std::string& text) = 0;
  // Empty when there is no key.
  virtual std::string ExportPublicKey() = 0;
  // Takes a reference to the envelope's key when it is of the pair's family.
  virtual bool DoImportKey(EVP_PKEY* envelope) = 0;
  // A new reference to the owned key, null when there is none.
  virtual EVP_PKEY* DoExportKey() = 0;
  virtual bool DoGenerate() = 0;
  virtual void DoCleanup() = 0;
};

class AsymmetricKeyPairGeneric : public AsymmetricKeyPair {
 public:
  explicit AsymmetricKeyPairGeneric(size_t key_length_bits) : key_length_bits_(key_length_bits) {}
  ~AsymmetricKeyPairGeneric() override;

  EVP_PKEY* PublicKey() const override { return public_key_; }
  EVP_PKEY* PrivateKey() const override { return private_key_; }
  size_t KeyLengthBits() const override { return key_length_bits_; }
  bool ImportPublicKey(const std::string& text) override;
  std::string ExportPublicKey() override;
  EVP_PKEY* DoExportKey() override;
  void DoCleanup() override;

 protected:
  // Makes the pair own a freshly generated key (public and private).
  void TakeGenerated(EVP_PKEY* key);
  // Makes the pair own an imported key (public only) of the given length.
  void TakeImported(EVP_PKEY* key, size_t key_length_bits);

 private:
  size_t key_length_bits_;
  EVP_PKEY* public_key_ = nullptr;
  EVP_PKEY* private_key_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

class RsaKeyPir : public AsymmetricKeyPairGeneric {
 public:
  using AsymmetricKeyPairGeneric::AsymmetricKeyPairGeneric;
  bool DoImportKey(EVP_PKEY* envelope) override;
  bool DoGenerate() override;
};

class EccKeyPir : public AsymmetricKeyPairGeneric {
 public:
  using AsymmetricKeyPairGeneric::AsymmetricKeyPairGeneric;
  bool DoImportKey(EVP_PKEY* envelope) override;
  bool DoGenerate() override;
};

// The copy rule of the interface: the text, then one zero byte; min(size + 1, capacity) bytes are copied and that
// count returned. Nothing is copied for an empty text, a null buffer or zero capacity.
size_t CopyTextWithZero(const std::string& text, char* out, size_t capacity);

}  // namespace kelto::utils::crypto::internal

struct rte_asymm_key_pair_s {
  rte_asymmetric_algorithm_t kind;
  std::shared_ptr<kelto::utils::crypto::internal::AsymmetricKeyPair> pair;
};
