#pragma once

#include <cstdint>
#include <string>

#include <rapidjson/document.h>

namespace qxsdk {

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
