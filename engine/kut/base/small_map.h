#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace kut {

// Keeps up to N entries in an inline array (linear search, insertion order) and moves to the full map `Map` when an
// (N+1)-th entry arrives.
template <typename Map, size_t N>
class SmallMap {
 public:
  using key_type = typename Map::key_type;
  using mapped_type = typename Map::mapped_type;
  using value_type = std::pair<key_type, mapped_type>;

  size_t size() const { return UsingFullMap() ? full_.size() : inline_.size(); }
  bool empty() const { return size() == 0; }
  bool UsingFullMap() const { return using_full_; }
  void clear() {
    inline_.clear();
    full_.clear();
    using_full_ = false;
  }

  mapped_type* Find(const key_type& key) {
    if (UsingFullMap()) {
      auto it = full_.find(key);
      return it == full_.end() ? nullptr : &it->second;
    }
    for (auto& e : inline_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  const mapped_type* Find(const key_type& key) const { return const_cast<SmallMap*>(this)->Find(key); }
  bool Contains(const key_type& key) const { return Find(key) != nullptr; }

  mapped_type& operator[](const key_type& key) {
    if (mapped_type* v = Find(key)) return *v;
    if (!UsingFullMap() && inline_.size() < N) {
      inline_.emplace_back(key, mapped_type());
      return inline_.back().second;
    }
    if (!UsingFullMap()) {
      for (auto& e : inline_) full_.emplace(std::move(e.first), std::move(e.second));
      inline_.clear();
      using_full_ = true;
    }
    return full_[key];
  }

  size_t erase(const key_type& key) {
    if (UsingFullMap()) return full_.erase(key);
    for (size_t i = 0; i < inline_.size(); ++i) {
      if (inline_[i].first == key) {
        inline_.erase(inline_.begin() + static_cast<std::ptrdiff_t>(i));
        return 1;
      }
    }
    return 0;
  }

  // Visits entries: inline ones in insertion order.
  template <typename Fn>
  void ForEach(Fn fn) const {
    if (UsingFullMap()) {
      for (const auto& e : full_) fn(e.first, e.second);
    } else {
      for (const auto& e : inline_) fn(e.first, e.second);
    }
  }

  Map& full_map() {
    if (!UsingFullMap()) KUT_CHECK_FAILED("UsingFullMap()");
    return full_;
  }

 private:
  bool using_full_ = false;
  std::vector<value_type> inline_;
  Map full_;
};

}  // namespace kut
}  // namespace kelto
