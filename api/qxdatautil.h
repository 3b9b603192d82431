#pragma once

#include <optional>
#include <string>

#include <rapidjson/document.h>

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

// Getters that never fail on a missing key or a null entry of a JSON object.
class QXDictionaryUtil {
 public:
  // Text as is, a number as its decimal text, anything else "".
  static std::string safeStringValueForKey(const rapidjson::Value& dictionary, const std::string& key);
  // A number's value or a text's leading decimal number; 0 otherwise.
  static long safeIntegerValueForKey(const rapidjson::Value& dictionary, const std::string& key);
  static int32_t safeIntValueForKey(const rapidjson::Value& dictionary, const std::string& key);
  static int64_t safeLongLongValueForKey(const rapidjson::Value& dictionary, const std::string& key);
  static double safeDoubleValueForKey(const rapidjson::Value& dictionary, const std::string& key);
  // Null for a missing key or a null entry.
  static const rapidjson::Value* safeObjectForKey(const rapidjson::Value& dictionary, const std::string& key);
};

}  // namespace qxsdk
