#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/utils/crypto/rte_crypto.h"
#include "engine/utils/crypto/symmetric_key.h"

namespace kelto::utils::crypto::internal {

// AES in ECB, CBC, CTR, GCM and XTS behind one call shape. Encrypt and decrypt keep no state between calls, so one
// cipher may serve several threads as long as no SetKey runs at the same time. Both return the bytes written to out,
// 0 on failure; out_len is the capacity of out.
class Symmetric {
 public:
  static constexpr size_t kBlockSize = 16;

  // Null when the cipher has no algorithm or a given key is refused.
  static std::shared_ptr<Symmetric> Create(rte_symmetric_cipher_t cipher, const std::shared_ptr<SymmetricKey>& key);
  static std::shared_ptr<Symmetric> CreateXts(rte_symmetric_cipher_t cipher, const std::shared_ptr<SymmetricKey>& key);
  // Key and IV lengths in bytes, 0 for a value in no table.
  static size_t KeyLength(rte_symmetric_cipher_t cipher);
  static size_t IvLength(rte_symmetric_cipher_t cipher);

  virtual ~Symmetric() = default;
  virtual bool SetKey(const std::shared_ptr<SymmetricKey>& key) = 0;
  virtual size_t Encrypt(const uint8_t* in, size_t in_len, const uint8_t* iv, size_t iv_len, const uint8_t* aad,
                         size_t aad_len, uint8_t* out, size_t out_len, uint8_t* tag, size_t tag_len) = 0;
  virtual size_t Decrypt(const uint8_t* in, size_t in_len, const uint8_t* iv, size_t iv_len, const uint8_t* aad,
                         size_t aad_len, uint8_t* out, size_t out_len, uint8_t* tag, size_t tag_len) = 0;
};

// One library operation with a fresh context per call. A refused SetKey leaves the previous key in place.
class SymmetricGeneric : public Symmetric {
 public:
  SymmetricGeneric(const EVP_CIPHER* cipher, size_t expected_key_length, bool padding);
  ~SymmetricGeneric() override;

  bool SetKey(const std::shared_ptr<SymmetricKey>& key) override;
  size_t Encrypt(const uint8_t* in, size_t in_len, const uint8_t* iv, size_t iv_len, const uint8_t* aad,
                 size_t aad_len, uint8_t* out, size_t out_len, uint8_t* tag, size_t tag_len) override;
  size_t Decrypt(const uint8_t* in, size_t in_len, const uint8_t* iv, size_t iv_len, const uint8_t* aad,
                 size_t aad_len, uint8_t* out, size_t out_len, uint8_t* tag, size_t tag_len) override;

 private:
  size_t Run(bool encrypt, const uint8_t* in, size_t in_len, const uint8_t* iv, size_t iv_len, const uint8_t* aad,
             size_t aad_len, uint8_t* out, size_t out_len, uint8_t* tag, size_t tag_len);

  uint8_t key_[SymmetricKey::kCapacity] = {};
  size_t key_length_ = 0;
  const EVP_CIPHER* cipher_;
  size_t expected_key_length_;
  size_t block_size_ = kBlockSize;
  bool padding_;
};

// XTS-AES with ciphertext stealing over two ECB ciphers; the whole input is one data unit and the IV is the 16-byte
// tweak. A refused SetKey leaves no key.
class SymmetricXts : public Symmetric {
 public:
  explicit SymmetricXts(size_t expected_key_length);

  bool SetKey(const std::shared_ptr<SymmetricKey>& key) override;
  size_t Encrypt(const uint8_t* in, size_t in_len, const uint8_t* iv, size_t iv_len, const uint8_t* aad,
                 size_t aad_len, uint8_t* out, size_t out_len, uint8_t* tag, size_t tag_len) override;
  size_t Decrypt(const uint8_t* in, size_t in_len, const uint8_t* iv, size_t iv_len, const uint8_t* aad,
                 size_t aad_len, uint8_t* out, size_t out_len, uint8_t* tag, size_t tag_len) override;

 private:
  size_t Run(bool encrypt, const uint8_t* in, size_t in_len, const uint8_t* iv, size_t iv_len, uint8_t* out,
             size_t out_len);
  // out = E(in xor tweak) xor tweak, or the same with the decryption.
  bool CryptBlock(bool encrypt, const uint8_t* in, const uint8_t* tweak, uint8_t* out);

  std::shared_ptr<Symmetric> data_;
  std::shared_ptr<Symmetric> tweak_;
  size_t expected_key_length_;
};

}  // namespace kelto::utils::crypto::internal

struct rte_symmetric_s {
  std::shared_ptr<kelto::utils::crypto::internal::Symmetric> symmetric;
};
