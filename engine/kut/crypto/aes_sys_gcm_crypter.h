#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "engine/kut/crypto/decrypter_interface.h"
#include "engine/kut/crypto/encrypter_interface.h"
#include "engine/utils/crypto/rte_crypto.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace kelto {
namespace kut {

// An AES-128-GCM key and cipher of the engine's symmetric interface, replaced together, with one library context
// per direction keyed once and given only the nonce per packet.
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

  // AES-128-GCM over `in` (not empty) into `out` with the 12-byte nonce; the tag goes to `tag`. Bytes written to
  // `out`, 0 on failure.
  size_t Seal(const uint8_t* nonce, const uint8_t* aad, size_t aad_len, const uint8_t* in, size_t in_len,
              uint8_t* out, size_t out_len, uint8_t* tag, size_t tag_len);
  // The reverse, checking `tag`; 0 on failure, a wrong tag included. `out` may be `in`.
  size_t Open(const uint8_t* nonce, const uint8_t* aad, size_t aad_len, const uint8_t* in, size_t in_len,
              uint8_t* out, size_t out_len, const uint8_t* tag, size_t tag_len);

 private:
  void Reset();
  // The direction's context, keyed on first use; null when the library fails.
  EVP_CIPHER_CTX* Context(bool seal);
  size_t Run(bool seal, const uint8_t* nonce, const uint8_t* aad, size_t aad_len, const uint8_t* in, size_t in_len,
             uint8_t* out, size_t out_len, uint8_t* tag, size_t tag_len);

  rte_symmetric_key_t* key_ = nullptr;
  rte_symmetric_t* cipher_ = nullptr;
  EVP_CIPHER_CTX* contexts_[2] = {nullptr, nullptr};  // open, seal
};

// Key, IV and header-protection state shared by both directions of AES-128-GCM with a 12-byte tag. The nonce is the
// 12-byte IV with the packet number written little-endian over bytes 4-11.
class AesGcmState {
 public:
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kAuthTagSize = 12;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kNoncePrefixSize = kNonceSize - 4;
  static constexpr size_t kSampleSize = 16;

  bool SetKey(strings::StringPiece key);
  // Exactly 8 bytes.
  bool SetNoncePrefix(strings::StringPiece nonce_prefix);
  // Exactly 12 bytes.
  bool SetIV(strings::StringPiece iv);
  bool SetHeaderProtectionKey(strings::StringPiece key) { return hp_cipher_.SetKey(key); }
  strings::StringPiece GetKey() const { return cipher_.key(); }
  strings::StringPiece GetNoncePrefix() const;

 protected:
  void BuildNonce(uint64_t packet_number, uint8_t (&nonce)[kNonceSize]) const;
  // A keyed 16-byte function of the sample; empty without a header-protection key.
  std::string Mask(const uint8_t* sample) const;

  GcmCipher cipher_;
  GcmCipher hp_cipher_;
  uint8_t iv_[16] = {};
};

class AesSysGcmEncrypter : public EncrypterInterface, private AesGcmState {
 public:
  using AesGcmState::kAuthTagSize;
  // GCM nonces repeat after 2^24 packets under one key; sealing stops there.
  static constexpr uint64_t kMaxPacketsPerKey = uint64_t{1} << 24;
  // The share of the limit kept for closing: the close frame, its resends and the acks sent while its ack is
  // awaited (2 s at most). A sixteenth (about a million packets) outlasts that wait at any rate the link carries;
  // a small limit keeps a few packets all the same, so the close frame can still be sealed, but at most half.
  static constexpr uint64_t kClosingShareDivisor = 16;
  static constexpr uint64_t kMinClosingPackets = 4;
  static constexpr uint64_t ClosingShare(uint64_t max_packets) {
    return std::max(max_packets / kClosingShareDivisor, std::min(kMinClosingPackets, max_packets / 2));
  }

  // A smaller limit (a test's) may be given; a larger one is cut to kMaxPacketsPerKey.
  explicit AesSysGcmEncrypter(uint64_t max_packets = ThreadLimitForTest())
      : max_packets_(max_packets < kMaxPacketsPerKey ? max_packets : kMaxPacketsPerKey) {}

  // Gives the keys made on the calling thread from now on a smaller limit (0: the default), so a test can bring the
  // connections of a real owner near it; peers serving on threads of their own keep the default.
  static void SetThreadLimitForTest(uint64_t max_packets);

  bool SetKey(strings::StringPiece key) override { return AesGcmState::SetKey(key); }
  bool SetNoncePrefix(strings::StringPiece prefix) override { return AesGcmState::SetNoncePrefix(prefix); }
  bool SetIV(strings::StringPiece iv) override { return AesGcmState::SetIV(iv); }
  bool SetHeaderProtectionKey(strings::StringPiece key) override { return AesGcmState::SetHeaderProtectionKey(key); }
  size_t GetKeySize() const override { return kKeySize; }
  size_t GetIVSize() const override { return kNonceSize; }
  bool EncryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece plaintext,
                     char* output, size_t* output_length, size_t max_output_length) override;
  std::string GenerateHeaderProtectionMask(strings::StringPiece sample) override;
  size_t GetNoncePrefixSize() const override { return kNoncePrefixSize; }
  size_t GetMaxPlaintextSize(size_t ciphertext_size) const override;
  size_t GetCiphertextSize(size_t plaintext_size) const override { return plaintext_size + kAuthTagSize; }
  strings::StringPiece GetKey() const override { return AesGcmState::GetKey(); }
  strings::StringPiece GetNoncePrefix() const override { return AesGcmState::GetNoncePrefix(); }
  bool NearsPacketLimit() const override { return packets_sealed_ >= max_packets_ - ClosingShare(max_packets_); }

  uint64_t packets_sealed() const { return packets_sealed_; }
  uint64_t max_packets() const { return max_packets_; }
  // Lets a test start near the limit.
  void set_packets_sealed_for_test(uint64_t n) { packets_sealed_ = n; }

 private:
  static uint64_t ThreadLimitForTest();

  uint64_t max_packets_;
  uint64_t packets_sealed_ = 0;
};

class AesSysGcmDecrypter : public DecrypterInterface, private AesGcmState {
 public:
  bool SetKey(strings::StringPiece key) override { return AesGcmState::SetKey(key); }
  bool SetNoncePrefix(strings::StringPiece prefix) override { return AesGcmState::SetNoncePrefix(prefix); }
  bool SetIV(strings::StringPiece iv) override { return AesGcmState::SetIV(iv); }
  bool SetHeaderProtectionKey(strings::StringPiece key) override { return AesGcmState::SetHeaderProtectionKey(key); }
  size_t GetKeySize() const override { return kKeySize; }
  size_t GetIVSize() const override { return kNonceSize; }
  // Installs the key and refuses every packet until SetDiversificationNonce succeeds.
  bool SetPreliminaryKey(strings::StringPiece key) override;
  bool SetDiversificationNonce(const char (&nonce)[32]) override;
  bool DecryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece ciphertext,
                     char* output, size_t* output_length, size_t max_output_length) override;
  std::string GenerateHeaderProtectionMask(DataReader* sample_reader) override;
  strings::StringPiece GetKey() const override { return AesGcmState::GetKey(); }
  strings::StringPiece GetNoncePrefix() const override { return AesGcmState::GetNoncePrefix(); }

 private:
  bool preliminary_key_pending_ = false;
};

}  // namespace kut
}  // namespace kelto
