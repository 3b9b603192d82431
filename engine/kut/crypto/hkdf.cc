/*
 * Derives key material with extract-then-expand over HMAC-SHA-224 and cuts it into views for
 * separate uses. HKDF_SHA224 condenses secret and salt into one 28-byte key, then chains HMAC
 * blocks until the requested length is filled. The HKDF constructors run it once into output_ and
 * slice the result from front to back, so two peers get the same keys only with the same inputs,
 * lengths and slice order.
 */
#include "engine/kut/crypto/hkdf.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace kut {
namespace {

constexpr size_t kHashLength = 28;

// An input of length 0 goes in as a pointer to a real byte, so the null pointer of an empty view
// does not reach HMAC.
bool HmacSha224(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len, uint8_t* out) {
  static const uint8_t kEmpty = 0;
  unsigned int out_len = 0;
  return HMAC(EVP_sha224(), key_len ? key : &kEmpty, static_cast<int>(key_len), data_len ? data : &kEmpty, data_len,
              out, &out_len) != nullptr &&
         out_len == kHashLength;
}

}  // namespace

int HKDF_SHA224(uint8_t* out, size_t out_len, const uint8_t* secret, uint32_t secret_len, const uint8_t* salt,
                uint32_t salt_len, const uint8_t* info, size_t info_len) {
  // The counter is one byte, which allows at most 255 blocks of 28 bytes: 7140 gives 7167 and
  // passes, 7141 gives 7168 and is refused.
  if (out_len + 27 >= 7168) return 0;
  uint8_t prk[kHashLength];
  if (!HmacSha224(secret, secret_len, salt, salt_len, prk)) return 0;
  std::vector<uint8_t> block(kHashLength + info_len + 1);
  uint8_t t[kHashLength];
  size_t t_len = 0;
  size_t done = 0;
  // Round i hashes the previous block, info and the byte i; the first round has no previous block
  // because t_len is still 0. A request for 60 bytes takes 28, 28 and then 4.
  for (unsigned i = 1; done < out_len; ++i) {
    size_t n = 0;
    std::memcpy(block.data(), t, t_len);
    n += t_len;
    if (info_len) std::memcpy(block.data() + n, info, info_len);
    n += info_len;
    block[n++] = static_cast<uint8_t>(i);
    if (!HmacSha224(prk, kHashLength, block.data(), n, t)) return 0;
    t_len = kHashLength;
    size_t take = std::min(kHashLength, out_len - done);
    std::memcpy(out + done, t, take);
    done += take;
  }
  return 1;
}

HKDF::HKDF(strings::StringPiece secret, strings::StringPiece salt, strings::StringPiece info,
           size_t key_bytes_to_generate, size_t iv_bytes_to_generate, size_t subkey_secret_bytes_to_generate)
    : HKDF(secret, salt, info, key_bytes_to_generate, key_bytes_to_generate, iv_bytes_to_generate,
           iv_bytes_to_generate, subkey_secret_bytes_to_generate) {}

HKDF::HKDF(strings::StringPiece secret, strings::StringPiece salt, strings::StringPiece info, size_t client_key_bytes,
           size_t server_key_bytes, size_t client_iv_bytes, size_t server_iv_bytes, size_t subkey_secret_bytes) {
  size_t material_length =
      2 * client_key_bytes + 2 * server_key_bytes + client_iv_bytes + server_iv_bytes + subkey_secret_bytes;
  if (material_length >= kMaxKeyMaterialSize) KUT_CHECK_FAILED("(material_length) < (kMaxKeyMaterialSize)");
  // Sized once, before slicing: the views point into this buffer, so resizing it later would leave
  // them dangling.
  output_.assign(material_length, 0);
  if (material_length == 0) return;
  if (!HKDF_SHA224(output_.data(), material_length, reinterpret_cast<const uint8_t*>(secret.data()),
                   static_cast<uint32_t>(secret.size()), reinterpret_cast<const uint8_t*>(salt.data()),
                   static_cast<uint32_t>(salt.size()), reinterpret_cast<const uint8_t*>(info.data()), info.size())) {
    KUT_LOG(2) << "HKDF fail";
    return;
  }
  size_t offset = 0;
  auto take = [this, &offset](size_t n, strings::StringPiece* view) {
    if (n == 0) return;
    *view = strings::StringPiece(reinterpret_cast<const char*>(output_.data()) + offset, n);
    offset += n;
  };
  // With 16-byte keys, 12-byte IVs and a 32-byte subkey secret, the slices start at 0, 16, 32, 44,
  // 56, 88 and 104 and end at 120.
  take(client_key_bytes, &client_write_key_);
  take(server_key_bytes, &server_write_key_);
  take(client_iv_bytes, &client_write_iv_);
  take(server_iv_bytes, &server_write_iv_);
  take(subkey_secret_bytes, &subkey_secret_);
  take(client_key_bytes, &client_hp_key_);
  take(server_key_bytes, &server_hp_key_);
}

}  // namespace kut
}  // namespace kelto
