/*
 * Seals and opens packets with AES-128-GCM and derives header-protection masks. Both directions
 * build a nonce from the stored IV and the packet number, then pass through one routine,
 * GcmCipher::Run, which drives a cached EVP context. Masks take another road: a second key and the
 * engine's own cipher object. A key must be set before the first packet, and replacing it drops
 * the cached contexts. Failures come back as false, 0 or an empty string.
 */
#include "engine/kut/crypto/aes_sys_gcm_crypter.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace kelto {
namespace kut {
namespace {

constexpr rte_symmetric_cipher_t kAes128Gcm = 3;

// Read when an encrypter is constructed without an explicit limit, so a later change leaves the
// limit of existing encrypters alone.
thread_local uint64_t g_thread_limit_for_test = 0;

}  // namespace

void AesSysGcmEncrypter::SetThreadLimitForTest(uint64_t max_packets) { g_thread_limit_for_test = max_packets; }

uint64_t AesSysGcmEncrypter::ThreadLimitForTest() {
  return g_thread_limit_for_test != 0 ? g_thread_limit_for_test : kMaxPacketsPerKey;
}

bool GcmCipher::SetKey(strings::StringPiece key) {
  // Contexts made under the old key must go with it: Context returns a cached one without looking
  // at the key, so a survivor would go on working under the old key.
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

// The result is a view into key_, not a copy, and dangles after the next SetKey or Reset.
strings::StringPiece GcmCipher::key() const {
  if (!key_ || !cipher_) return strings::StringPiece();
  return strings::StringPiece(reinterpret_cast<const char*>(rte_symmetric_key_get(key_)),
                              rte_symmetric_key_get_length(key_));
}

// The reference points into contexts_, and a new context is stored there only once it is fully set
// up, so after a failure the next packet tries again. The cipher reads 16 key bytes without
// checking the key's length; AesGcmState::SetKey has done that for packet keys.
EVP_CIPHER_CTX* GcmCipher::Context(bool seal) {
  EVP_CIPHER_CTX*& ctx = contexts_[seal ? 1 : 0];
  if (ctx != nullptr) return ctx;
  EVP_CIPHER_CTX* made = EVP_CIPHER_CTX_new();
  if (made == nullptr ||
      EVP_CipherInit_ex(made, EVP_aes_128_gcm(), nullptr, rte_symmetric_key_get(key_), nullptr, seal ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_get_iv_length(made) != static_cast<int>(AesGcmState::kNonceSize)) {
    EVP_CIPHER_CTX_free(made);
    return nullptr;
  }
  ctx = made;
  return ctx;
}

size_t GcmCipher::Run(bool seal, const uint8_t* nonce, const uint8_t* aad, size_t aad_len, const uint8_t* in,
                      size_t in_len, uint8_t* out, size_t out_len, uint8_t* tag, size_t tag_len) {
  // EVP takes lengths as int, hence the INT_MAX bounds. An empty input is refused because its
  // result, 0 bytes, would look the same as a failure.
  if (!ready() || in == nullptr || in_len == 0 || out == nullptr || out_len < in_len || in_len > INT_MAX ||
      aad_len > INT_MAX || tag == nullptr || tag_len == 0 || tag_len > 16) {
    return 0;
  }
  EVP_CIPHER_CTX* ctx = Context(seal);
  // Only the nonce changes between packets: the key schedule stays in the context.
  if (ctx == nullptr || EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, seal ? 1 : 0) != 1) return 0;
  int count = 0;
  // A null output marks these bytes as authenticated but not encrypted; they have to go in before
  // the body.
  if (aad != nullptr && aad_len != 0 && EVP_CipherUpdate(ctx, nullptr, &count, aad, static_cast<int>(aad_len)) != 1) {
    return 0;
  }
  int first = 0;
  if (EVP_CipherUpdate(ctx, out, &first, in, static_cast<int>(in_len)) != 1) return 0;
  // When opening, the expected tag must be in place before the final step, which does the
  // comparison.
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_len), tag) != 1) return 0;
  int second = 0;
  // For GCM this step adds no bytes. When opening, `out` already holds decrypted bytes by now, so
  // only the return value tells whether they may be used.
  if (EVP_CipherFinal_ex(ctx, out + first, &second) != 1) return 0;
  // When sealing, the tag exists only after the final step.
  if (seal && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_len), tag) != 1) return 0;
  return static_cast<size_t>(first) + static_cast<size_t>(second);
}

size_t GcmCipher::Seal(const uint8_t* nonce, const uint8_t* aad, size_t aad_len, const uint8_t* in, size_t in_len,
                       uint8_t* out, size_t out_len, uint8_t* tag, size_t tag_len) {
  return Run(true, nonce, aad, aad_len, in, in_len, out, out_len, tag, tag_len);
}

size_t GcmCipher::Open(const uint8_t* nonce, const uint8_t* aad, size_t aad_len, const uint8_t* in, size_t in_len,
                       uint8_t* out, size_t out_len, const uint8_t* tag, size_t tag_len) {
  // The library takes the expected tag through a non-const pointer but only reads it.
  return Run(false, nonce, aad, aad_len, in, in_len, out, out_len, const_cast<uint8_t*>(tag), tag_len);
}

void GcmCipher::Reset() {
  for (EVP_CIPHER_CTX*& ctx : contexts_) {
    EVP_CIPHER_CTX_free(ctx);
    ctx = nullptr;
  }
  rte_symmetric_destroy(cipher_);
  rte_symmetric_key_destroy(key_);
  cipher_ = nullptr;
  key_ = nullptr;
}

// A key of the wrong length is turned away before the cipher is touched, so the previous key stays
// in use; one of the right length that fails to import leaves no key at all.
bool AesGcmState::SetKey(strings::StringPiece key) {
  if (key.size() != kKeySize) return false;
  return cipher_.SetKey(key);
}

bool AesGcmState::SetNoncePrefix(strings::StringPiece nonce_prefix) {
  if (nonce_prefix.size() != kNoncePrefixSize) return false;
  // Fills bytes 0-7 and leaves 8-11 alone. Since BuildNonce overwrites 4-11, only the first four
  // bytes of the prefix reach a nonce.
  std::memcpy(iv_, nonce_prefix.data(), nonce_prefix.size());
  return true;
}

bool AesGcmState::SetIV(strings::StringPiece iv) {
  if (iv.size() != kNonceSize) return false;
  std::memcpy(iv_, iv.data(), iv.size());
  return true;
}

strings::StringPiece AesGcmState::GetNoncePrefix() const {
  return strings::StringPiece(reinterpret_cast<const char*>(iv_), kNoncePrefixSize);
}

void AesGcmState::BuildNonce(uint64_t packet_number, uint8_t (&nonce)[kNonceSize]) const {
  std::memcpy(nonce, iv_, kNonceSize);
  // Packet number 258 (0x0102) gives nonce[4] = 2, nonce[5] = 1 and zeros in bytes 6-11.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(packet_number >> (8 * i));
}

std::string AesGcmState::Mask(const uint8_t* sample) const {
  if (!hp_cipher_.ready()) return std::string();
  // The keystream of the header-protection key under the sample's first 12 bytes.
  static const uint8_t kZero[kSampleSize] = {};
  // GCM XORs its keystream into the input, so encrypting zeros yields the keystream itself. No tag
  // is asked for.
  uint8_t mask[kSampleSize];
  if (rte_symmetric_encrypt(hp_cipher_.cipher(), kZero, kSampleSize, sample, kNonceSize, nullptr, 0, mask, kSampleSize,
                            nullptr, 0) != kSampleSize) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(mask), kSampleSize);
}

bool AesSysGcmEncrypter::EncryptPacket(uint64_t packet_number, strings::StringPiece associated_data,
                                       strings::StringPiece plaintext, char* output, size_t* output_length,
                                       size_t max_output_length) {
  if (plaintext.size() + kAuthTagSize > max_output_length || !cipher_.ready()) return false;
  // With a limit of 4, the fourth packet still passes and the fifth is refused, until an encrypter
  // with a new key takes over.
  if (packets_sealed_ >= max_packets_) return false;
  uint8_t nonce[kNonceSize];
  BuildNonce(packet_number, nonce);
  auto* out = reinterpret_cast<uint8_t*>(output);
  // The tag follows the ciphertext directly: 100 bytes of plaintext fill output bytes 0-99, the
  // tag bytes 100-111, and the reported length is 112. An empty plaintext fails, since Run refuses
  // it.
  size_t n = cipher_.Seal(nonce, reinterpret_cast<const uint8_t*>(associated_data.data()), associated_data.size(),
                          reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), out,
                          plaintext.size(), out + plaintext.size(), kAuthTagSize);
  if (n == 0) return false;
  // Counted only after success, so a failed attempt uses up none of the limit.
  ++packets_sealed_;
  if (output_length) *output_length = plaintext.size() + kAuthTagSize;
  return true;
}

std::string AesSysGcmEncrypter::GenerateHeaderProtectionMask(strings::StringPiece sample) {
  if (sample.size() != kSampleSize) return std::string();
  return Mask(reinterpret_cast<const uint8_t*>(sample.data()));
}

size_t AesSysGcmEncrypter::GetMaxPlaintextSize(size_t ciphertext_size) const {
  // Without the test the unsigned subtraction would wrap: 112 gives 100, but 5 gives 0.
  return ciphertext_size < kAuthTagSize ? 0 : ciphertext_size - kAuthTagSize;
}

bool AesSysGcmDecrypter::SetPreliminaryKey(strings::StringPiece key) {
  SetKey(key);
  preliminary_key_pending_ = true;
  return true;
}

bool AesSysGcmDecrypter::SetDiversificationNonce(const char (&nonce)[32]) {
  // With no preliminary key waiting, the nonce is ignored and the call succeeds, so a repeat does
  // not diversify the key twice.
  if (!preliminary_key_pending_) return true;
  // The derived values need storage of their own, because SetKey destroys the key that GetKey's
  // view points into.
  std::string key;
  std::string prefix;
  DiversifyPreliminaryKey(GetKey(), GetNoncePrefix(), nonce, kKeySize, kNoncePrefixSize, &key, &prefix);
  if (!SetKey(strings::StringPiece(key.data(), key.size())) ||
      !SetNoncePrefix(strings::StringPiece(prefix.data(), prefix.size()))) {
    return false;
  }
  // Cleared only when both key and prefix are in place; until then DecryptPacket goes on refusing
  // packets.
  preliminary_key_pending_ = false;
  return true;
}

bool AesSysGcmDecrypter::DecryptPacket(uint64_t packet_number, strings::StringPiece associated_data,
                                       strings::StringPiece ciphertext, char* output, size_t* output_length,
                                       size_t max_output_length) {
  if (ciphertext.size() < kAuthTagSize || preliminary_key_pending_ || !cipher_.ready()) return false;
  uint8_t nonce[kNonceSize];
  BuildNonce(packet_number, nonce);
  // A 112-byte packet splits into a 100-byte body and a 12-byte tag. One of exactly 12 bytes has
  // an empty body and fails in Run.
  size_t body = ciphertext.size() - kAuthTagSize;
  uint8_t tag[kAuthTagSize];
  std::memcpy(tag, ciphertext.data() + body, kAuthTagSize);
  size_t n = cipher_.Open(nonce, reinterpret_cast<const uint8_t*>(associated_data.data()), associated_data.size(),
                          reinterpret_cast<const uint8_t*>(ciphertext.data()), body,
                          reinterpret_cast<uint8_t*>(output), max_output_length, tag, kAuthTagSize);
  if (n == 0) return false;
  if (output_length) *output_length = n;
  return true;
}

std::string AesSysGcmDecrypter::GenerateHeaderProtectionMask(DataReader* sample_reader) {
  uint8_t sample[kSampleSize];
  if (!sample_reader->ReadBytes(sample, kSampleSize)) return std::string();
  return Mask(sample);
}

}  // namespace kut
}  // namespace kelto
