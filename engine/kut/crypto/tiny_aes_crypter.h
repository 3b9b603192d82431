#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/kut/crypto/decrypter_interface.h"
#include "engine/kut/crypto/encrypter_interface.h"

namespace kelto {
namespace kut {

// AES-128 key schedule and CBC chaining state; the IV is the packet's header bytes padded with zeros to 16.
class AesCbcContext {
 public:
  explicit AesCbcContext(const uint8_t (&key)[16]);
  ~AesCbcContext();
  AesCbcContext(const AesCbcContext&) = delete;
  AesCbcContext& operator=(const AesCbcContext&) = delete;

  // In place over whole blocks (len a multiple of 16).
  bool Encrypt(const uint8_t (&iv)[16], uint8_t* data, size_t len);
  bool Decrypt(const uint8_t (&iv)[16], uint8_t* data, size_t len);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Key, IV and cipher context shared by both directions of AES-128-CBC.
class AesCbcState {
 public:
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kBlockSize = 16;

  // Exactly 16 bytes; builds a fresh context.
  bool SetKey(strings::StringPiece key);
  // Up to 16 bytes, zero padded; needs a key.
  bool SetIV(strings::StringPiece iv);
  strings::StringPiece GetKey() const { return strings::StringPiece(reinterpret_cast<const char*>(key_), kKeySize); }
  strings::StringPiece GetNoncePrefix() const {
    return strings::StringPiece(reinterpret_cast<const char*>(iv_), kBlockSize);
  }

 protected:
  std::unique_ptr<AesCbcContext> context_;
  uint8_t key_[16] = {};
  uint8_t iv_[16] = {};
};

// AES-128-CBC with PKCS#7 padding and no authentication; the packet header is the IV.
class TinyAesEncrypter : public EncrypterInterface, private AesCbcState {
 public:
  bool SetKey(strings::StringPiece key) override { return AesCbcState::SetKey(key); }
  bool SetNoncePrefix(strings::StringPiece) override { return true; }
  bool SetIV(strings::StringPiece iv) override { return AesCbcState::SetIV(iv); }
  bool SetHeaderProtectionKey(strings::StringPiece) override { return true; }
  size_t GetKeySize() const override { return kKeySize; }
  size_t GetIVSize() const override { return kBlockSize; }
  bool EncryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece plaintext,
                     char* output, size_t* output_length, size_t max_output_length) override;
  std::string GenerateHeaderProtectionMask(strings::StringPiece sample) override { return sample.as_string(); }
  size_t GetNoncePrefixSize() const override { return 0; }
  size_t GetMaxPlaintextSize(size_t ciphertext_size) const override;
  size_t GetCiphertextSize(size_t plaintext_size) const override;
  strings::StringPiece GetKey() const override { return AesCbcState::GetKey(); }
  strings::StringPiece GetNoncePrefix() const override { return AesCbcState::GetNoncePrefix(); }
};

class TinyAesDecrypter : public DecrypterInterface, private AesCbcState {
 public:
  bool SetKey(strings::StringPiece key) override { return AesCbcState::SetKey(key); }
  bool SetNoncePrefix(strings::StringPiece) override { return true; }
  bool SetIV(strings::StringPiece iv) override { return AesCbcState::SetIV(iv); }
  bool SetHeaderProtectionKey(strings::StringPiece) override { return true; }
  size_t GetKeySize() const override { return kKeySize; }
  size_t GetIVSize() const override { return kBlockSize; }
  bool SetPreliminaryKey(strings::StringPiece) override { return true; }
  bool SetDiversificationNonce(const char (&)[32]) override { return true; }
  // The output must already hold the ciphertext. A padding byte of 0, above 16 or above the length is refused.
  bool DecryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece ciphertext,
                     char* output, size_t* output_length, size_t max_output_length) override;
  std::string GenerateHeaderProtectionMask(DataReader*) override { return std::string(); }
  strings::StringPiece GetKey() const override { return AesCbcState::GetKey(); }
  strings::StringPiece GetNoncePrefix() const override { return AesCbcState::GetNoncePrefix(); }
};

}  // namespace kut
}  // namespace kelto
