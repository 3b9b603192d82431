/*
 * Fills buffers with random bytes from the library's generator and reports the crypto layer as
 * ready. Both C fill functions share SecureRandom.
 */
#include "engine/utils/crypto/random_bytes.h"

#include <openssl/rand.h>

#include <climits>

#include "engine/utils/crypto/rte_crypto.h"

namespace kelto::utils::crypto {

bool IsCryptoReady() { return true; }

namespace internal {

bool SecureRandom(uint8_t* buffer, size_t len) {
  if (buffer == nullptr) return false;
  while (len > 0) {
    // RAND_bytes takes an int count, so a longer buffer is filled in several chunks. A length of 0
    // succeeds without a call.
    int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    if (RAND_bytes(buffer, chunk) != 1) return false;
    buffer += chunk;
    len -= static_cast<size_t>(chunk);
  }
  return true;
}

}  // namespace internal
}  // namespace kelto::utils::crypto

int rte_sec_random(uint8_t* buffer, size_t len) { return kelto::utils::crypto::internal::SecureRandom(buffer, len); }

int rte_sec_fill(uint8_t* buffer, size_t len) { return kelto::utils::crypto::internal::SecureRandom(buffer, len); }

int rte_crypto_enabled(void) { return 1; }
