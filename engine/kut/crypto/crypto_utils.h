#pragma once

#include <cstdint>
#include <string>

#include "engine/kut/base/kut_types.h"
#include "engine/kut/crypto/crypter_pair.h"
#include "engine/kut/crypto/random.h"
#include "engine/utils/tools/string_piece.h"
#include "engine/utils/tools/time.h"

namespace kelto {
namespace kut {

// 8 bytes, no terminator.
extern const char kPreSharedKeyLabel[];

class CryptoUtils {
 public:
  class Diversification {
   public:
    enum Mode { NEVER = 0, PENDING = 1, NOW = 2 };

    static Diversification Never() { return Diversification(NEVER, nullptr); }
    static Diversification Pending() { return Diversification(PENDING, nullptr); }
    static Diversification Now(const char (*nonce)[32]) { return Diversification(NOW, nonce); }

    Mode mode() const { return mode_; }
    // Logs a failed check unless the mode is NOW, and returns the pointer all the same.
    const char (*nonce() const)[32];

   private:
    Diversification(Mode mode, const char (*nonce)[32]) : mode_(mode), nonce_(nonce) {}
    Mode mode_;
    const char (*nonce_)[32];
  };

  // 32 bytes: the whole seconds of now big-endian, then an 8-byte orbit and 20 random bytes, or 28 random bytes.
  static void GenerateNonce(time::Time now, Random* random, strings::StringPiece orbit, std::string* nonce);

  // Expands the premaster secret and installs each side's key, IV and header-protection key in a new crypter pair.
  static bool DeriveKeys(strings::StringPiece premaster_secret, uint32_t aead, strings::StringPiece client_nonce,
                         strings::StringPiece server_nonce, strings::StringPiece pre_shared_key,
                         const std::string& hkdf_input, Perspective perspective, Diversification diversification,
                         CrypterPair* crypters, std::string* subkey_secret);

  // 64-bit FNV-1a.
  static uint64_t FNV1a_64_Hash(strings::StringPiece data);
};

}  // namespace kut
}  // namespace kelto
