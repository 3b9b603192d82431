/*
 * Encrypts and decrypts packets with AES-128-CBC, adding and removing the padding itself. SetKey
 * must come first, because it builds the cipher context that SetIV and the packet methods need.
 * Each packet takes its IV from its own associated data and starts a new chain, so packets can be
 * handled in any order; the packet number is ignored.
 */
#include "engine/kut/crypto/tiny_aes_crypter.h"

#include <openssl/evp.h>

#include <cstring>

namespace kelto {
namespace kut {

struct AesCbcContext::Impl {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[16];
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }

  bool Run(bool encrypt, const uint8_t (&iv)[16], uint8_t* data, size_t len) {
    int out = 0;
    int final_out = 0;
    // Key and IV are loaded again on each run, so no chaining state is left over from the previous
    // packet.
    if (ctx == nullptr || EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) {
      return false;
    }
    // The callers pad by hand, so the library's padding is turned off; a len that is not a
    // multiple of 16 then fails in the final call.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    return EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(len)) == 1 &&
           EVP_CipherFinal_ex(ctx, data + out, &final_out) == 1 && static_cast<size_t>(out + final_out) == len;
  }
};

AesCbcContext::AesCbcContext(const uint8_t (&key)[16]) : impl_(new Impl) { std::memcpy(impl_->key, key, 16); }
AesCbcContext::~AesCbcContext() = default;

bool AesCbcContext::Encrypt(const uint8_t (&iv)[16], uint8_t* data, size_t len) {
  return impl_->Run(true, iv, data, len);
}
bool AesCbcContext::Decrypt(const uint8_t (&iv)[16], uint8_t* data, size_t len) {
  return impl_->Run(false, iv, data, len);
}

bool AesCbcState::SetKey(strings::StringPiece key) {
  // A refused key leaves the earlier key and context in place.
  if (key.size() != kKeySize) return false;
  std::memcpy(key_, key.data(), kKeySize);
  context_.reset(new AesCbcContext(key_));
  return true;
}

bool AesCbcState::SetIV(strings::StringPiece iv) {
  if (iv.size() > kBlockSize || !context_) return false;
  // Clearing first removes bytes of an earlier, longer IV: a 13-byte header gives those 13 bytes
  // and three zeros.
  std::memset(iv_, 0, kBlockSize);
  if (iv.size()) std::memcpy(iv_, iv.data(), iv.size());
  return true;
}

size_t TinyAesEncrypter::GetCiphertextSize(size_t plaintext_size) const {
  if (plaintext_size == 0) return 0;
  // At least one padding byte is always added, so 15 bytes become 16, while 16 become 32.
  return (plaintext_size / kBlockSize + 1) * kBlockSize;
}

size_t TinyAesEncrypter::GetMaxPlaintextSize(size_t ciphertext_size) const {
  return ciphertext_size < kBlockSize ? 0 : ciphertext_size - 1;
}

bool TinyAesEncrypter::EncryptPacket(uint64_t, strings::StringPiece associated_data, strings::StringPiece plaintext,
                                     char* output, size_t* output_length, size_t max_output_length) {
  size_t padded = GetCiphertextSize(plaintext.size());
  if (plaintext.size() == 0 || padded > max_output_length) return false;
  if (!SetIV(associated_data)) return false;
  // The plaintext may overlap the output buffer, which memmove allows and memcpy does not.
  std::memmove(output, plaintext.data(), plaintext.size());
  // The count of added bytes is also their value: 20 bytes of plaintext grow to 32 by twelve bytes
  // of value 12.
  uint8_t pad = static_cast<uint8_t>(padded - plaintext.size());
  std::memset(output + plaintext.size(), pad, pad);
  if (!context_->Encrypt(iv_, reinterpret_cast<uint8_t*>(output), padded)) return false;
  if (output_length) *output_length = padded;
  return true;
}

bool TinyAesDecrypter::DecryptPacket(uint64_t, strings::StringPiece associated_data, strings::StringPiece ciphertext,
                                     char* output, size_t* output_length, size_t max_output_length) {
  size_t len = ciphertext.size();
  // The output needs room for the whole ciphertext, not just the plaintext, since the padding is
  // decrypted into it too.
  if (len < kBlockSize || len % kBlockSize != 0 || len > max_output_length) return false;
  if (!SetIV(associated_data)) return false;
  if (output != ciphertext.data()) std::memmove(output, ciphertext.data(), len);
  if (!context_->Decrypt(iv_, reinterpret_cast<uint8_t*>(output), len)) return false;
  // The last byte tells how much to drop: 12 at the end of 32 bytes leaves 20, and 16 in a single
  // block leaves 0.
  uint8_t pad = static_cast<uint8_t>(output[len - 1]);
  if (pad == 0 || pad > kBlockSize || pad > len) return false;
  if (output_length) *output_length = len - pad;
  return true;
}

}  // namespace kut
}  // namespace kelto
