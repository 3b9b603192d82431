#pragma once

#include <string>
#include <unordered_map>

#include "engine/facilities/miscellaneous/tds_cache_item.h"

namespace kelto {
namespace rtc {

// Turns the reshaped remote answer {tag: {category: {key: value}}} into cache items of the approved keys.
class ConfigParser {
 public:
  // Items by key; a key met again later in the document replaces the earlier item.
  static std::unordered_map<std::string, TdsCacheItem> ParseTds(const std::string& json);
  static bool IsApprovedKey(const std::string& key);
};

}  // namespace rtc
}  // namespace kelto
