#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/base/simple_linked_hash_map.h"

namespace kelto {
namespace kut {

// Bounded cache; the oldest entry goes when an insert takes the size past the capacity.
template <typename K, typename V, typename Hash = std::hash<K>>
class LRUCache {
 public:
  explicit LRUCache(size_t capacity) : capacity_(capacity) {}

  void Insert(const K& key, std::unique_ptr<V> value) {
    cache_.erase(key);
    cache_.insert(std::make_pair(key, std::move(value)));
    if (cache_.size() > capacity_) cache_.pop_front();
    if (cache_.size() > capacity_) KUT_CHECK_FAILED("(cache_.size()) <= (capacity_)");
  }

  // Non-owning pointer (null when absent); moves the entry to the newest end.
  V* Lookup(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    std::unique_ptr<V> value = std::move(it->second);
    cache_.erase(it);
    auto result = cache_.insert(std::make_pair(key, std::move(value)));
    if (!result.second) KUT_CHECK_FAILED("result.second");
    return result.first->second.get();
  }

  void Erase(const K& key) { cache_.erase(key); }
  size_t Size() const { return cache_.size(); }
  size_t MaxSize() const { return capacity_; }
  void Clear() { cache_.clear(); }

 private:
  SimpleLinkedHashMap<K, std::unique_ptr<V>, Hash> cache_;
  size_t capacity_;
};

}  // namespace kut
}  // namespace kelto
