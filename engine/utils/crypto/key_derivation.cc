/*
 * Derives key material from a password in two ways. The first chains digest blocks and cuts them
 * into the key and IV sizes of a cipher; the second hands the work to the library's PBKDF2. Both
 * take their digest from the table behind Digest, and the C functions pass arguments straight
 * through, turning the bool into 1 or 0.
 */
#include "engine/utils/crypto/key_derivation.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

#include "engine/utils/crypto/digest.h"
#include "engine/utils/crypto/symmetric.h"

namespace kelto::utils::crypto::internal {
namespace {

constexpr size_t kMaxKeyLength = 64;
constexpr size_t kMaxIvLength = 16;
constexpr size_t kSaltLength = 8;
// Matches the longest digest in the table, SHA2-512 with 64 bytes; a longer one would overrun the
// block buffer.
constexpr size_t kMaxDigestLength = 64;

}  // namespace

bool KeyDerivationPBKDF1(rte_symmetric_cipher_t cipher, rte_digest_alg_t alg, const uint8_t* password,
                         size_t password_len, const uint8_t* salt, size_t count, uint8_t* key_out, uint8_t* iv_out) {
  size_t key_left = Symmetric::KeyLength(cipher);
  size_t iv_left = Symmetric::IvLength(cipher);
  if (key_left > kMaxKeyLength || iv_left > kMaxIvLength || password == nullptr) return false;
  uint8_t block[kMaxDigestLength];
  size_t block_len = 0;
  bool first = true;
  // Each pass makes one digest block, and the key is filled before the IV. A 32-byte key and
  // 16-byte IV with SHA-256 take two passes: the first block is the key, half of the second is the
  // IV. With MD5 they take three.
  while (key_left > 0 || iv_left > 0) {
    std::shared_ptr<Digest> digest = Digest::Create(alg, false, nullptr, 0);
    if (!digest) return false;
    block_len = digest->DigestLength();
    // From the second pass on, the previous block goes in first, so the blocks differ although
    // password and salt repeat.
    if (!first) digest->Update(block, block_len);
    first = false;
    digest->Update(password, password_len);
    // A non-null salt must point to at least 8 bytes, as exactly 8 are read.
    if (salt != nullptr) digest->Update(salt, kSaltLength);
    digest->Final(block);
    digest->Reset();
    // The hash above counts as the first round, so a count of 0 or 1 adds none and a count of 3
    // adds two.
    for (size_t round = 1; round < count; ++round) {
      digest->Update(block, block_len);
      digest->Final(block);
      digest->Reset();
    }
    size_t used = 0;
    for (; key_left > 0 && used < block_len; --key_left, ++used) {
      // With a null output the bytes are still counted off, so the IV comes out the same whether
      // or not the key is wanted.
      if (key_out != nullptr) *key_out++ = block[used];
    }
    for (; iv_left > 0 && used < block_len; --iv_left, ++used) {
      if (iv_out != nullptr) *iv_out++ = block[used];
    }
  }
  // The last block still holds key or IV bytes.
  OPENSSL_cleanse(block, sizeof block);
  return true;
}

bool KeyDerivationPBKDF2(rte_digest_alg_t alg, const uint8_t* password, size_t password_len, const uint8_t* salt,
                         size_t salt_len, size_t iterations, uint8_t* out, size_t out_len) {
  const EVP_MD* md = Digest::Md(alg);
  // The library takes these lengths as int, so larger ones are refused before the casts.
  if (md == nullptr || password_len > INT_MAX || salt_len > INT_MAX || out_len > INT_MAX) return false;
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password), static_cast<int>(password_len), salt,
                           static_cast<int>(salt_len), static_cast<int>(static_cast<uint32_t>(iterations)), md,
                           static_cast<int>(out_len), out) == 1;
}

}  // namespace kelto::utils::crypto::internal

int rte_key_derivation_pbkdf1(rte_symmetric_cipher_t cipher, rte_digest_alg_t alg, const uint8_t* password,
                              size_t password_len, const uint8_t* salt, size_t count, uint8_t* key_out,
                              uint8_t* iv_out) {
  return kelto::utils::crypto::internal::KeyDerivationPBKDF1(cipher, alg, password, password_len, salt, count, key_out,
                                                             iv_out);
}

int rte_key_derivation_pbkdf2(rte_digest_alg_t alg, const uint8_t* password, size_t password_len,
                              const uint8_t* salt, size_t salt_len, size_t iterations, uint8_t* out,
                              size_t out_len) {
  return kelto::utils::crypto::internal::KeyDerivationPBKDF2(alg, password, password_len, salt, salt_len, iterations,
                                                             out, out_len);
}
