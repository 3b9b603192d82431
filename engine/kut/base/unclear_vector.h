#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace kelto {
namespace kut {

// A vector whose elements are reused: clear() keeps them (with stale content) for the next AllocateBack().
template <typename T>
class UnclearVector {
 public:
  // The element at the new end, holding whatever it held before; callers initialise every field they rely on.
  T& AllocateBack() {
    if (count_ == items_.size()) items_.emplace_back();
    return items_[count_++];
  }
  void push_back(T&& v) {
    if (count_ < items_.size()) {
      items_[count_++] = std::move(v);
    } else {
      items_.push_back(std::move(v));
      ++count_;
    }
  }
  void pop_back() {
    if (count_) --count_;
  }
  void clear() { count_ = 0; }

  size_t size() const { return count_; }
  size_t capacity() const { return items_.capacity(); }
  bool empty() const { return count_ == 0; }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  T& back() { return items_[count_ - 1]; }
  T* begin() { return items_.data(); }
  T* end() { return items_.data() + count_; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + count_; }

 private:
  std::vector<T> items_;
  size_t count_ = 0;
};

}  // namespace kut
}  // namespace kelto
