#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/utils/storage/storage.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace rtc {

// A plain text is stored as it is.
inline std::string ToStorageForm(const std::string& text) { return text; }
inline bool FromStorageForm(const std::string&, const std::string& text, std::string* out) {
  *out = text;
  return true;
}

template <typename T>
struct SdkCacheItem {
  T item;
  uint64_t expiry_ms = 0;  // steady milliseconds; 0 never expires
  bool valid = false;
};

// A cache in memory in front of one section of the engine storage. T needs operator== and the free functions
// ToStorageForm(const T&) and FromStorageForm(key, text, T*). Not locked: one thread.
template <typename T>
class SdkCache {
 public:
  SdkCache(std::string section, std::shared_ptr<utils::Storage> storage)
      : section_(std::move(section)), storage_(std::move(storage)) {}

  bool StorageValid() const { return !section_.empty() && storage_ != nullptr; }

  // True when the entry changed; an equal valid item only takes the new expiry.
  bool Set(const std::string& key, const T& item, uint64_t ttl_ms) {
    uint64_t expiry = ttl_ms == 0 ? 0 : commons::tick_ms() + ttl_ms;
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.valid && it->second.item == item) {
      if (it->second.expiry_ms != expiry) {
        it->second.expiry_ms = expiry;
        if (StorageValid()) storage_->Save(section_, key, ToStorageForm(it->second.item), expiry);
      }
      return false;
    }
    SdkCacheItem<T>& entry = entries_[key];
    entry.item = item;
    entry.expiry_ms = expiry;
    entry.valid = true;
    if (StorageValid()) storage_->Save(section_, key, ToStorageForm(item), expiry);
    return true;
  }

  bool Get(const std::string& key, T& out) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (!StorageValid()) return false;
      std::string text;
      unsigned long long expiry = 0;
      SdkCacheItem<T>& entry = entries_[key];
      if (!storage_->Load(section_, key, text, &expiry) || !FromStorageForm(key, text, &entry.item)) return false;
      entry.expiry_ms = expiry;
      entry.valid = true;
      it = entries_.find(key);
    }
    SdkCacheItem<T>& entry = it->second;
    if (!entry.valid) return false;
    if (entry.expiry_ms != 0 && entry.expiry_ms <= commons::tick_ms()) {
      entry.valid = false;
      if (StorageValid()) storage_->Delete(section_, key);
      return false;
    }
    out = entry.item;
    return true;
  }

  void Clear() {
    entries_.clear();
    if (StorageValid()) storage_->Drop(section_);
  }

 private:
  std::string section_;
  std::shared_ptr<utils::Storage> storage_;
  std::unordered_map<std::string, SdkCacheItem<T>> entries_;
};

}  // namespace rtc
}  // namespace kelto
