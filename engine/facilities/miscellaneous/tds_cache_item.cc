/*
 * Converts cached configuration items to JSON text for storage and back, as the overloads that a
 * cache template calls. The key is not part of the text: the caller passes it in again when
 * reading.
 */
#include "engine/facilities/miscellaneous/tds_cache_item.h"

#include <memory>

namespace kelto {
namespace rtc {
namespace {

struct JsonDelete {
  void operator()(cJSON* node) const { cJSON_Delete(node); }
};
struct TextFree {
  void operator()(char* text) const { cJSON_free(text); }
};

}  // namespace

std::string TdsValueText(const cJSON* node) {
  if (node == nullptr) return std::string();
  if (cJSON_IsString(node)) return node->valuestring == nullptr ? std::string() : node->valuestring;
  // cJSON allocates the printed text, so it is copied and then released with cJSON_free.
  std::unique_ptr<char, TextFree> text(cJSON_PrintUnformatted(node));
  return text ? std::string(text.get()) : std::string();
}

std::string ToStorageForm(const TdsCacheItem& item) {
  std::unique_ptr<cJSON, JsonDelete> root(cJSON_CreateObject());
  cJSON_AddStringToObject(root.get(), "value", item.value.c_str());
  cJSON_AddStringToObject(root.get(), "tag", item.tag.c_str());
  cJSON_AddStringToObject(root.get(), "category", item.category.c_str());
  std::unique_ptr<char, TextFree> text(cJSON_PrintUnformatted(root.get()));
  return text ? std::string(text.get()) : std::string();
}

bool FromStorageForm(const std::string& key, const std::string& text, TdsCacheItem* item) {
  std::unique_ptr<cJSON, JsonDelete> root(cJSON_Parse(text.c_str()));
  if (!root || !cJSON_IsObject(root.get())) return false;
  // Members are taken by position and their names are not checked, so ToStorageForm must keep
  // writing value, tag, category in this order.
  const cJSON* value = root->child;
  const cJSON* tag = value == nullptr ? nullptr : value->next;
  const cJSON* category = tag == nullptr ? nullptr : tag->next;
  // Checked before the first assignment, so a text that fails leaves the item unchanged.
  if (category == nullptr) return false;
  item->key = key;
  item->value = TdsValueText(value);
  item->tag = TdsValueText(tag);
  item->category = TdsValueText(category);
  return true;
}

}  // namespace rtc
}  // namespace kelto
