#pragma once

#include <optional>
#include <string>

namespace qxsdk {

// Base64 with optional line wrapping, and AES-256 decryption. Byte data travels in strings.
class QXDataUtil {
 public:
  // A width above 3 breaks the text with "\r\n" after every (width rounded down to 4) characters.
  static std::string base64EncodedString(const std::string& data, int wrapWidth);
  // Skips every byte outside the alphabet; none when nothing decodes.
  static std::optional<std::string> dataWithBase64EncodedString(const std::string& text);
  // AES-256-ECB, PKCS#7 padding, with the key's first 32 bytes; none when the key is shorter
  // or the cipher fails.
  static std::optional<std::string> aes256Decrypt(const std::string& data, const std::string& key);
};

}  // namespace qxsdk
