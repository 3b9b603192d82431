#pragma once

#include <cjson/cJSON.h>

#include <string>

namespace kelto {
namespace rtc {

// One remote-configuration value with the tag and category it came under. Items are equal when their keys are.
struct TdsCacheItem {
  std::string key;
  std::string value;
  std::string tag;
  std::string category;

  bool operator==(const TdsCacheItem& other) const { return key == other.key; }
};

// A JSON string gives its characters; any other value its compact JSON text; null gives "".
std::string TdsValueText(const cJSON* node);

// {"value":..,"tag":..,"category":..} with the three texts as JSON strings.
std::string ToStorageForm(const TdsCacheItem& item);
// The item of the key from the first three members of the stored object (value, tag, category); false when the text
// is not an object with three members.
bool FromStorageForm(const std::string& key, const std::string& text, TdsCacheItem* item);

}  // namespace rtc
}  // namespace kelto
