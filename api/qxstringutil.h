#pragma once

#include <optional>
#include <string>

namespace qxsdk {

// Conversions between application text and the core's byte strings, the app key check,
// work-path helpers and random identifiers.
class QXStringUtil {
 public:
  // The default key of aes256Base64Decrypt(text).
  static constexpr const char* kDefaultDecryptKey = "GravelHornetMistralQuartzVelvetZ";

  // None gives "".
  static std::string toStdString(const std::optional<std::string>& text);
  // Bytes that are not UTF-8 give "".
  static std::string stdToNSString(const std::string& bytes);
  // A null pointer gives "".
  static std::string charToStdString(const char* text);
  // Without white space and line breaks at either end; none gives "".
  static std::string trimWhiteSpace(const std::optional<std::string>& text);
  // Non-empty and exactly two pieces around "#" (either may be empty).
  static bool isAppkey(const std::string& text);
  static std::optional<std::string> base64DecodedData(const std::string& text);
  // Base64, AES-256 with the key, trailing zero bytes dropped: "" when the text does not decode
  // or the cipher fails, none when the plain bytes are not UTF-8.
  static std::optional<std::string> aes256Base64Decrypt(const std::string& text, const std::string& key);
  // The same with the decrypt-key setting; an empty text is returned as it came.
  static std::optional<std::string> aes256Base64Decrypt(const std::string& text);
  // The setting behind aes256Base64Decrypt(text); empty restores kDefaultDecryptKey.
  static void setDecryptKey(const std::string& key);

  // 8-4-4-4-12 lower-case hex of 16 secure random bytes (no version bits).
  static std::string generateRandomUuid();
  // <workPath>/chatbuffer, created when missing.
  static std::string dataBufferPath(const std::string& workPath);
  // <dataBufferPath>/[thumb_]<milliseconds since 1970>.
  static std::string cacheFilePath(const std::string& workPath, bool thumbnail);
  // A stored absolute path from an older container, moved under the current application-support
  // directory from its last "/TessellarSDK/" on; other paths come back unchanged.
  static std::string resetLocalPath(const std::string& path, const std::string& workPath);
};

}  // namespace qxsdk
