#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quorvix {

// AES, RSA and secure random bytes over OpenSSL, shaped as the crypto operations the
// core's crypto interface stands on. Byte data travels in strings.
class QXEncryptUtil {
 public:
  // AES type: 0 AES-128-CBC, 1 AES-256-CBC, 2 and above AES-128-ECB; PKCS#7 padding throughout.
  static int keySizeForType(int type);

  // `length` secure random bytes; none when the random source fails.
  static std::optional<std::string> generalKey(int length);
  // None when the IV is empty, the key is not exactly the type's key size, or the cipher fails
  // (a wrong key or padding on decryption). `key` holds the key bytes.
  static std::optional<std::string> encryptWithData(const std::string& data, const std::string& key,
                                                    const std::string& iv, int type);
  static std::optional<std::string> decryptWithData(const std::string& data, const std::string& key,
                                                    const std::string& iv, int type);
  // The same into `out`, which holds at least length + 16 bytes; the byte count written, or none.
  static std::optional<size_t> cryptInto(bool encrypt, const unsigned char* data, size_t length,
                                         const std::string& key, const std::string& iv, int type, unsigned char* out);
  // RSA PKCS#1 v1.5 with a public key in PEM text or the bare base64 of its SubjectPublicKeyInfo,
  // in chunks of (key size - 11) bytes; empty data gives empty output. None for an unusable key.
  static std::optional<std::string> encryptData(const std::string& data, const std::string& publicKeyPem);

  // Lenient base64: bytes outside the alphabet ('=', blanks, line breaks) are skipped, every
  // four values give three bytes and leftovers of three or two values give two or one.
  static std::string base64DecodeLenient(const std::string& text);
  // The value of a base64 alphabet byte, -1 for any other byte.
  static int base64Value(unsigned char c);
};

}  // namespace quorvix
