#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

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

  size_t size() const { return UsingFullMap() ? full_.size() : inline_size_; }
  bool empty() const { return size() == 0; }
  bool UsingFullMap() const { return using_full_; }
  void clear() {
    inline_size_ = 0;
    full_.clear();
    using_full_ = false;
  }

  mapped_type* Find(const key_type& key) {
    if (UsingFullMap()) {
      auto it = full_.find(key);
      return it == full_.end() ? nullptr : &it->second;
    }
    for (size_t i = 0; i < inline_size_; ++i) {
      if (inline_[i].first == key) return &inline_[i].second;
    }
    return nullptr;
  }
  const mapped_type* Find(const key_type& key) const { return const_cast<SmallMap*>(this)->Find(key); }
  bool Contains(const key_type& key) const { return Find(key) != nullptr; }

  mapped_type& operator[](const key_type& key) {
    if (mapped_type* v = Find(key)) return *v;
    if (!UsingFullMap() && inline_size_ < N) {
      inline_[inline_size_] = value_type(key, mapped_type());
      return inline_[inline_size_++].second;
    }
    if (!UsingFullMap()) {
      for (size_t i = 0; i < inline_size_; ++i) full_.emplace(std::move(inline_[i].first), std::move(inline_[i].second));
      inline_size_ = 0;
      using_full_ = true;
    }
    return full_[key];
  }

  size_t erase(const key_type& key) {
    if (UsingFullMap()) return full_.erase(key);
    for (size_t i = 0; i < inline_size_; ++i) {
      if (inline_[i].first == key) {
        EraseInlineAt(i);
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
      for (size_t i = 0; i < inline_size_; ++i) fn(inline_[i].first, inline_[i].second);
    }
  }

  // Visits every entry once, with its value writable, and removes those for which `fn` returns true; the inline
  // entries left keep their order.
  template <typename Fn>
  void EraseIf(Fn fn) {
    if (UsingFullMap()) {
      for (auto it = full_.begin(); it != full_.end();) {
        if (fn(it->first, it->second)) {
          it = full_.erase(it);
        } else {
          ++it;
        }
      }
      return;
    }
    for (size_t i = 0; i < inline_size_;) {
      if (fn(inline_[i].first, inline_[i].second)) {
        EraseInlineAt(i);
      } else {
        ++i;
      }
    }
  }

  Map& full_map() {
    if (!UsingFullMap()) KUT_CHECK_FAILED("UsingFullMap()");
    return full_;
  }

 private:
  void EraseInlineAt(size_t index) {
    for (size_t i = index + 1; i < inline_size_; ++i) inline_[i - 1] = std::move(inline_[i]);
    --inline_size_;
  }

  // The inline entries live in the object itself, so a map of up to N entries never touches the heap.
  bool using_full_ = false;
  size_t inline_size_ = 0;
  std::array<value_type, N> inline_{};
  Map full_;
};

}  // namespace kut
}  // namespace kelto
