/*
 * Reads typed values out of a parsed JSON object. The getters share one lookup, which folds a
 * missing key, a null entry and a value that is not an object into a null pointer, and then
 * convert what it found.
 */
#include "api/qxdictionaryutil.h"

#include <cstdlib>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace qxsdk {
namespace {

const rapidjson::Value* entry(const rapidjson::Value& dictionary, const std::string& key) {
  // FindMember asserts on anything but an object, so that case is answered first.
  if (!dictionary.IsObject()) return nullptr;
  // The temporary name only refers to the key's characters and copies nothing; the key outlives
  // the lookup.
  auto it = dictionary.FindMember(rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size())));
  if (it == dictionary.MemberEnd() || it->value.IsNull()) return nullptr;
  return &it->value;
}

// A number's value, or the leading decimal number of a text; 0 for anything else.
int64_t integerOf(const rapidjson::Value* value) {
  if (value == nullptr) return 0;
  if (value->IsInt64()) return value->GetInt64();
  // Reached by fractions and by unsigned values above the int64 range; the fraction is dropped, so
  // 3.9 gives 3.
  if (value->IsNumber()) return static_cast<int64_t>(value->GetDouble());
  if (value->IsBool()) return value->GetBool() ? 1 : 0;
  // Text such as "12abc" gives 12, and "abc" gives 0.
  if (value->IsString()) return std::strtoll(value->GetString(), nullptr, 10);
  return 0;
}

}  // namespace

std::string QXDictionaryUtil::safeStringValueForKey(const rapidjson::Value& dictionary, const std::string& key) {
  const rapidjson::Value* value = entry(dictionary, key);
  if (value == nullptr) return std::string();
  if (value->IsString()) return std::string(value->GetString(), value->GetStringLength());
  if (value->IsNumber()) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // The JSON writer produces the number's text, so 5 becomes "5" and 1.5 becomes "1.5".
    value->Accept(writer);
    return buffer.GetString();
  }
  return std::string();
}

long QXDictionaryUtil::safeIntegerValueForKey(const rapidjson::Value& dictionary, const std::string& key) {
  return static_cast<long>(integerOf(entry(dictionary, key)));
}

int32_t QXDictionaryUtil::safeIntValueForKey(const rapidjson::Value& dictionary, const std::string& key) {
  // Keeps the low 32 bits, so 4294967301 comes back as 5.
  return static_cast<int32_t>(integerOf(entry(dictionary, key)));
}

int64_t QXDictionaryUtil::safeLongLongValueForKey(const rapidjson::Value& dictionary, const std::string& key) {
  return integerOf(entry(dictionary, key));
}

double QXDictionaryUtil::safeDoubleValueForKey(const rapidjson::Value& dictionary, const std::string& key) {
  const rapidjson::Value* value = entry(dictionary, key);
  if (value == nullptr) return 0;
  // Unlike the integer getters, a boolean gives 0 here.
  if (value->IsNumber()) return value->GetDouble();
  if (value->IsString()) return std::strtod(value->GetString(), nullptr);
  return 0;
}

const rapidjson::Value* QXDictionaryUtil::safeObjectForKey(const rapidjson::Value& dictionary, const std::string& key) {
  return entry(dictionary, key);
}

}  // namespace qxsdk
