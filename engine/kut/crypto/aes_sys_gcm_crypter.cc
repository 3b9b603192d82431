#include "engine/kut/crypto/aes_sys_gcm_crypter.h"

#include <cstring>

namespace kelto {
namespace kut {
namespace {

constexpr rte_symmetric_cipher_t kAes128Gcm = 3;
constexpr size_t kSampleSize = 16;

// The IV with the packet number little-endian over bytes 4-11.
void BuildNonce(const uint8_t (&iv)[16], uint64_t packet_number, uint8_t (&nonce)[12]) {
  std::memcpy(nonce, iv, 12);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(packet_number >> (8 * i));
}

// A keyed 16-byte function of the sample: the keystream of the header-protection key under the sample's first 12
// bytes.
std::string Mask(const GcmCipher& cipher, const uint8_t* sample) {
  if (!cipher.ready()) return std::string();
  static const uint8_t kZero[kSampleSize] = {};
  uint8_t mask[kSampleSize];
  if (rte_symmetric_encrypt(cipher.cipher(), kZero, kSampleSize, sample, 12, nullptr, 0, mask, kSampleSize, nullptr,
                            0) != kSampleSize) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(mask), kSampleSize);
}

}  // namespace

bool GcmCipher::SetKey(strings::StringPiece key) {
  Reset();
  key_ = rte_symmetric_key_create_empty();
  if (!key_ || rte_symmetric_key_import(key_, reinterpret_cast<const uint8_t*>(key.data()), key.size()) != 1) {
    Reset();
    return false;
  }
  cipher_ = rte_symmetric_create(kAes128Gcm, key_);
  if (!cipher_) {
    Reset();
    return false;
  }
  return true;
}

strings::StringPiece GcmCipher::key() const {
  if (!key_ || !cipher_) return strings::StringPiece();
  return strings::StringPiece(reinterpret_cast<const char*>(rte_symmetric_key_get(key_)),
                              rte_symmetric_key_get_length(key_));
}

void GcmCipher::Reset() {
  rte_symmetric_destroy(cipher_);
  rte_symmetric_key_destroy(key_);
  cipher_ = nullptr;
  key_ = nullptr;
}

bool AesSysGcmEncrypter::SetKey(strings::StringPiece key) {
  if (key.size() != kKeySize) return false;
  return cipher_.SetKey(key);
}

bool AesSysGcmEncrypter::SetNoncePrefix(strings::StringPiece nonce_prefix) {
  if (nonce_prefix.size() != kNonceSize - 4) return false;
  std::memcpy(iv_, nonce_prefix.data(), nonce_prefix.size());
  return true;
}

bool AesSysGcmEncrypter::SetIV(strings::StringPiece iv) {
  if (iv.size() != kNonceSize) return false;
  std::memcpy(iv_, iv.data(), iv.size());
  return true;
}

bool AesSysGcmEncrypter::SetHeaderProtectionKey(strings::StringPiece key) { return hp_cipher_.SetKey(key); }

bool AesSysGcmEncrypter::EncryptPacket(uint64_t packet_number, strings::StringPiece associated_data,
                                       strings::StringPiece plaintext, char* output, size_t* output_length,
                                       size_t max_output_length) {
  if (plaintext.size() + kAuthTagSize > max_output_length || !cipher_.ready()) return false;
  if (packets_sealed_ >= kMaxPacketsPerKey) return false;
  uint8_t nonce[kNonceSize];
  BuildNonce(iv_, packet_number, nonce);
  auto* out = reinterpret_cast<uint8_t*>(output);
  size_t n = rte_symmetric_encrypt(cipher_.cipher(), reinterpret_cast<const uint8_t*>(plaintext.data()),
                                   plaintext.size(), nonce, kNonceSize,
                                   reinterpret_cast<const uint8_t*>(associated_data.data()), associated_data.size(),
                                   out, plaintext.size(), out + plaintext.size(), kAuthTagSize);
  if (n == 0) return false;
  ++packets_sealed_;
  if (output_length) *output_length = plaintext.size() + kAuthTagSize;
  return true;
}

std::string AesSysGcmEncrypter::GenerateHeaderProtectionMask(strings::StringPiece sample) {
  if (sample.size() != kSampleSize) return std::string();
  return Mask(hp_cipher_, reinterpret_cast<const uint8_t*>(sample.data()));
}

size_t AesSysGcmEncrypter::GetMaxPlaintextSize(size_t ciphertext_size) const {
  return ciphertext_size < kAuthTagSize ? 0 : ciphertext_size - kAuthTagSize;
}

strings::StringPiece AesSysGcmEncrypter::GetKey() const { return cipher_.key(); }

strings::StringPiece AesSysGcmEncrypter::GetNoncePrefix() const {
  return strings::StringPiece(reinterpret_cast<const char*>(iv_), kNonceSize - 4);
}

bool AesSysGcmDecrypter::SetKey(strings::StringPiece key) {
  if (key.size() != kKeySize) return false;
  return cipher_.SetKey(key);
}

bool AesSysGcmDecrypter::SetNoncePrefix(strings::StringPiece nonce_prefix) {
  if (nonce_prefix.size() != kNonceSize - 4) return false;
  std::memcpy(iv_, nonce_prefix.data(), nonce_prefix.size());
  return true;
}

bool AesSysGcmDecrypter::SetIV(strings::StringPiece iv) {
  if (iv.size() != kNonceSize) return false;
  std::memcpy(iv_, iv.data(), iv.size());
  return true;
}

bool AesSysGcmDecrypter::SetHeaderProtectionKey(strings::StringPiece key) { return hp_cipher_.SetKey(key); }

bool AesSysGcmDecrypter::SetPreliminaryKey(strings::StringPiece key) {
  SetKey(key);
  preliminary_key_pending_ = true;
  return true;
}

bool AesSysGcmDecrypter::SetDiversificationNonce(const char (&nonce)[32]) {
  if (!preliminary_key_pending_) return true;
  std::string key;
  std::string prefix;
  DiversifyPreliminaryKey(cipher_.key(), GetNoncePrefix(), nonce, kKeySize, kNonceSize - 4, &key, &prefix);
  if (!SetKey(strings::StringPiece(key.data(), key.size())) ||
      !SetNoncePrefix(strings::StringPiece(prefix.data(), prefix.size()))) {
    return false;
  }
  preliminary_key_pending_ = false;
  return true;
}

bool AesSysGcmDecrypter::DecryptPacket(uint64_t packet_number, strings::StringPiece associated_data,
                                       strings::StringPiece ciphertext, char* output, size_t* output_length,
                                       size_t max_output_length) {
  if (ciphertext.size() < kAuthTagSize || preliminary_key_pending_ || !cipher_.ready()) return false;
  uint8_t nonce[kNonceSize];
  BuildNonce(iv_, packet_number, nonce);
  size_t body = ciphertext.size() - kAuthTagSize;
  uint8_t tag[kAuthTagSize];
  std::memcpy(tag, ciphertext.data() + body, kAuthTagSize);
  size_t n = rte_symmetric_decrypt(cipher_.cipher(), reinterpret_cast<const uint8_t*>(ciphertext.data()), body, nonce,
                                   kNonceSize, reinterpret_cast<const uint8_t*>(associated_data.data()),
                                   associated_data.size(), reinterpret_cast<uint8_t*>(output), max_output_length, tag,
                                   kAuthTagSize);
  if (n == 0) return false;
  if (output_length) *output_length = n;
  return true;
}

std::string AesSysGcmDecrypter::GenerateHeaderProtectionMask(DataReader* sample_reader) {
  uint8_t sample[kSampleSize];
  if (!sample_reader->ReadBytes(sample, kSampleSize)) return std::string();
  return Mask(hp_cipher_, sample);
}

strings::StringPiece AesSysGcmDecrypter::GetKey() const { return cipher_.key(); }

strings::StringPiece AesSysGcmDecrypter::GetNoncePrefix() const {
  return strings::StringPiece(reinterpret_cast<const char*>(iv_), kNonceSize - 4);
}

}  // namespace kut
}  // namespace kelto
