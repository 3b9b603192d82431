#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/utils/crypto/rte_crypto.h"

namespace kelto::utils::crypto::internal {

// The key-and-IV derivation known as EVP_BytesToKey: digest rounds over the previous output, password and salt.
bool KeyDerivationPBKDF1(rte_symmetric_cipher_t cipher, rte_digest_alg_t alg, const uint8_t* password,
                         size_t password_len, const uint8_t* salt, size_t count, uint8_t* key_out, uint8_t* iv_out);
// PKCS #5 PBKDF2 with HMAC over the digest.
bool KeyDerivationPBKDF2(rte_digest_alg_t alg, const uint8_t* password, size_t password_len, const uint8_t* salt,
                         size_t salt_len, size_t iterations, uint8_t* out, size_t out_len);

}  // namespace kelto::utils::crypto::internal
