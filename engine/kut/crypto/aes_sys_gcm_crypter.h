#pragma once

#include <cstdint>
#include <string>

#include "engine/kut/crypto/decrypter_interface.h"
#include "engine/kut/crypto/encrypter_interface.h"
#include "engine/utils/crypto/rte_crypto.h"

namespace kelto {
namespace kut {

// An AES-128-GCM key and cipher of the engine's symmetric interface, replaced together.
class GcmCipher {
 public:
  GcmCipher() = default;
  GcmCipher(const GcmCipher&) = delete;
  GcmCipher& operator=(const GcmCipher&) = delete;
  ~GcmCipher() { Reset(); }

  // False (and no key) unless the key imports and a cipher is made with it.
  bool SetKey(strings::StringPiece key);
  bool ready() const { return cipher_ != nullptr; }
  strings::StringPiece key() const;
  rte_symmetric_t* cipher() const { return cipher_; }

 private:
  void Reset();

  rte_symmetric_key_t* key_ = nullptr;
  rte_symmetric_t* cipher_ = nullptr;
};

// AES-128-GCM with a 12-byte tag through the engine's symmetric interface. The nonce is the 12-byte IV with the packet
// number written little-endian over bytes 4-11.
class AesSysGcmEncrypter : public EncrypterInterface {
 public:
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kAuthTagSize = 12;
  static constexpr size_t kNonceSize = 12;
  // GCM nonces repeat after 2^24 packets under one key; sealing stops there.
  static constexpr uint64_t kMaxPacketsPerKey = uint64_t{1} << 24;

  bool SetKey(strings::StringPiece key) override;
  bool SetNoncePrefix(strings::StringPiece nonce_prefix) override;
  bool SetIV(strings::StringPiece iv) override;
  bool SetHeaderProtectionKey(strings::StringPiece key) override;
  size_t GetKeySize() const override { return kKeySize; }
  size_t GetIVSize() const override { return kNonceSize; }
  bool EncryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece plaintext,
                     char* output, size_t* output_length, size_t max_output_length) override;
  std::string GenerateHeaderProtectionMask(strings::StringPiece sample) override;
  size_t GetNoncePrefixSize() const override { return kNonceSize - 4; }
  size_t GetMaxPlaintextSize(size_t ciphertext_size) const override;
  size_t GetCiphertextSize(size_t plaintext_size) const override { return plaintext_size + kAuthTagSize; }
  strings::StringPiece GetKey() const override;
  strings::StringPiece GetNoncePrefix() const override;

  uint64_t packets_sealed() const { return packets_sealed_; }
  // Lets a test start near the limit.
  void set_packets_sealed_for_test(uint64_t n) { packets_sealed_ = n; }

 private:
  GcmCipher cipher_;
  uint8_t iv_[16] = {};
  GcmCipher hp_cipher_;
  uint64_t packets_sealed_ = 0;
};

class AesSysGcmDecrypter : public DecrypterInterface {
 public:
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kAuthTagSize = 12;
  static constexpr size_t kNonceSize = 12;

  bool SetKey(strings::StringPiece key) override;
  bool SetNoncePrefix(strings::StringPiece nonce_prefix) override;
  bool SetIV(strings::StringPiece iv) override;
  bool SetHeaderProtectionKey(strings::StringPiece key) override;
  size_t GetKeySize() const override { return kKeySize; }
  size_t GetIVSize() const override { return kNonceSize; }
  // Installs the key and refuses every packet until SetDiversificationNonce succeeds.
  bool SetPreliminaryKey(strings::StringPiece key) override;
  bool SetDiversificationNonce(const char (&nonce)[32]) override;
  bool DecryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece ciphertext,
                     char* output, size_t* output_length, size_t max_output_length) override;
  std::string GenerateHeaderProtectionMask(DataReader* sample_reader) override;
  strings::StringPiece GetKey() const override;
  strings::StringPiece GetNoncePrefix() const override;

 private:
  GcmCipher cipher_;
  GcmCipher hp_cipher_;
  uint8_t iv_[16] = {};
  bool preliminary_key_pending_ = false;
};

}  // namespace kut
}  // namespace kelto
