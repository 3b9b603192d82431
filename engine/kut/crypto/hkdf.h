#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/utils/tools/string_piece.h"

namespace kelto {
namespace kut {

// HKDF over HMAC-SHA-224 whose extract step keys the HMAC with the secret over the salt (both peers compute it so).
// 1 on success, 0 (nothing written) when out_len is above 7140.
int HKDF_SHA224(uint8_t* out, size_t out_len, const uint8_t* secret, uint32_t secret_len, const uint8_t* salt,
                uint32_t salt_len, const uint8_t* info, size_t info_len);

constexpr size_t kMaxKeyMaterialSize = 8192;

// One key-material expansion split into views: client key, server key, client IV, server IV, subkey secret, client
// and server header-protection keys (repeating the key lengths). A failed expansion leaves every view empty.
class HKDF {
 public:
  HKDF(strings::StringPiece secret, strings::StringPiece salt, strings::StringPiece info, size_t key_bytes_to_generate,
       size_t iv_bytes_to_generate, size_t subkey_secret_bytes_to_generate);
  HKDF(strings::StringPiece secret, strings::StringPiece salt, strings::StringPiece info, size_t client_key_bytes,
       size_t server_key_bytes, size_t client_iv_bytes, size_t server_iv_bytes, size_t subkey_secret_bytes);

  strings::StringPiece client_write_key() const { return client_write_key_; }
  strings::StringPiece server_write_key() const { return server_write_key_; }
  strings::StringPiece client_write_iv() const { return client_write_iv_; }
  strings::StringPiece server_write_iv() const { return server_write_iv_; }
  strings::StringPiece subkey_secret() const { return subkey_secret_; }
  strings::StringPiece client_hp_key() const { return client_hp_key_; }
  strings::StringPiece server_hp_key() const { return server_hp_key_; }

 private:
  std::vector<uint8_t> output_;
  strings::StringPiece client_write_key_;
  strings::StringPiece server_write_key_;
  strings::StringPiece client_write_iv_;
  strings::StringPiece server_write_iv_;
  strings::StringPiece subkey_secret_;
  strings::StringPiece client_hp_key_;
  strings::StringPiece server_hp_key_;
};

}  // namespace kut
}  // namespace kelto
