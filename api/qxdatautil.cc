/*
 * Converts bytes to and from base64 through the core's helpers and decrypts AES-256 through
 * OpenSSL's EVP calls, each function working on its own arguments with no shared state.
 */
#include "api/qxdatautil.h"

#include <openssl/evp.h>

#include "src/utils/qxencryptutil.h"
#include "src/utils/qxencryptutils.h"

namespace qxsdk {
namespace {

constexpr size_t kAes256KeyBytes = 32;

}  // namespace

std::string QXDataUtil::base64EncodedString(const std::string& data, int wrapWidth) {
  return quorvix::QXEncryptUtils::b64Encode(reinterpret_cast<const unsigned char*>(data.data()),
                                            static_cast<int>(data.size()), wrapWidth);
}

std::optional<std::string> QXDataUtil::dataWithBase64EncodedString(const std::string& text) {
  std::string bytes = quorvix::QXEncryptUtil::base64DecodeLenient(text);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

std::optional<std::string> QXDataUtil::aes256Decrypt(const std::string& data, const std::string& key) {
  // OpenSSL takes 32 bytes from the key pointer without knowing the string's length, so a shorter
  // key would be read past its end.
  if (key.size() < kAes256KeyBytes) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  std::string out(data.size() + 32, '\0');
  unsigned char* buffer = reinterpret_cast<unsigned char*>(&out[0]);
  int moved = 0;
  int last = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               nullptr) == 1 &&
            EVP_DecryptUpdate(ctx, buffer, &moved, reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, buffer + moved, &last) == 1;
  // Freed before the result is looked at, so a failed decryption does not leak the context.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  // Cuts off the spare room and the padding: 32 input bytes holding 20 of text give 16 from the
  // update and 4 from the final step, so 64 shrinks to 20.
  out.resize(static_cast<size_t>(moved + last));
  return out;
}

}  // namespace qxsdk
