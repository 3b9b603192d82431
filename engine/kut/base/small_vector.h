/*
 * Stores elements in a buffer inside the object until they outgrow it, then in a malloc block.
 * begin_ points at whichever is in use, and comparing it with the inline buffer is the only record
 * of who owns the memory. Elements are built by placement new and destroyed by hand, so size_ must
 * match the number of live elements at each step. Growth goes through Grow, reached from reserve
 * and emplace_back.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>
#include <cstdlib>

#include "engine/runtime/commons/small_vector_base.h"

namespace kelto {
namespace container {

// A vector with room for N elements inside the object. Capacity grows to max(2 x capacity + 1, needed); trivially
// copyable elements grow through SmallVectorBase::grow_pod.
template <typename T, unsigned N>
class SmallVector : public SmallVectorBase {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVector() : SmallVectorBase(InlineStorage(), N) {}
  SmallVector(std::initializer_list<T> init) : SmallVector() { assign(init.begin(), init.end()); }
  // The default argument admits only types that can be dereferenced, so two integers do not match
  // this constructor.
  template <typename It, typename = decltype(*std::declval<It>())>
  SmallVector(It first, It last) : SmallVector() {
    assign(first, last);
  }
  SmallVector(const SmallVector& o) : SmallVector() { assign(o.begin(), o.end()); }
  SmallVector(SmallVector&& o) noexcept : SmallVector() { *this = std::move(o); }
  ~SmallVector() {
    // FreeHeap releases raw memory without running destructors, so the elements go first.
    clear();
    FreeHeap();
  }

  SmallVector& operator=(const SmallVector& o) {
    // assign clears the target before reading, which would destroy the source on self-assignment.
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  SmallVector& operator=(SmallVector&& o) noexcept {
    if (this == &o) return *this;
    clear();
    // A heap block changes hands by pointer in constant time, and o falls back to its empty inline
    // buffer.
    if (!o.IsInline()) {
      FreeHeap();
      begin_ = o.begin_;
      size_ = o.size_;
      capacity_ = o.capacity_;
      o.begin_ = o.InlineStorage();
      o.size_ = 0;
      o.capacity_ = N;
      return *this;
    }
    reserve(o.size());
    // Inline elements live inside o and cannot be handed over, so they are moved one by one.
    for (T& v : o) push_back(std::move(v));
    o.clear();
    return *this;
  }

  template <typename It>
  void assign(It first, It last) {
    clear();
    // The range is walked twice, once to count and once to copy, so it needs iterators that allow
    // a second pass. It must not point into this vector, which is already cleared.
    reserve(static_cast<size_t>(std::distance(first, last)));
    for (; first != last; ++first) push_back(*first);
  }

  T* data() { return static_cast<T*>(begin_); }
  const T* data() const { return static_cast<const T*>(begin_); }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  void reserve(size_t n) {
    if (n > capacity_) Grow(n);
  }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) Grow(size_ + 1);
    T* slot = data() + size_;
    new (slot) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void pop_back() {
    if (!size_) return;
    --size_;
    data()[size_].~T();
  }
  // Capacity is kept, so refilling to the same size allocates nothing.
  void clear() {
    for (size_t i = 0; i < size_; ++i) data()[i].~T();
    size_ = 0;
  }
  void resize(size_t n) {
    // Reserving first means at most one growth. Added elements are value-initialized, so going
    // from 2 to 5 ints appends three zeros.
    reserve(n);
    while (size_ > n) pop_back();
    while (size_ < n) emplace_back();
  }
  void append(const T* first, const T* last) {
    reserve(size_ + static_cast<size_t>(last - first));
    for (; first != last; ++first) push_back(*first);
  }

  bool operator==(const SmallVector& o) const { return size_ == o.size_ && std::equal(begin(), end(), o.begin()); }
  bool operator!=(const SmallVector& o) const { return !(*this == o); }

 private:
  void* InlineStorage() { return inline_; }
  bool IsInline() const { return begin_ == static_cast<const void*>(inline_); }
  void FreeHeap() {
    if (!IsInline()) ::free(begin_);
    begin_ = InlineStorage();
    capacity_ = N;
  }
  void Grow(size_t needed) {
    if (std::is_trivially_copyable<T>::value) {
      if (!grow_pod(InlineStorage(), needed, sizeof(T))) throw std::bad_alloc();
      return;
    }
    // A full vector of capacity 4 grows to 9 and then 19, while reserve(30) from 4 gives exactly
    // 30. The cap is there because capacity_ is a 32-bit field.
    size_t next = std::max<size_t>(2 * static_cast<size_t>(capacity_) + 1, needed);
    next = std::min<size_t>(next, UINT32_MAX);
    T* fresh = static_cast<T*>(::malloc(next * sizeof(T)));
    for (size_t i = 0; i < size_; ++i) {
      new (fresh + i) T(std::move(data()[i]));
      // Each old element is destroyed right after its move, so the old buffer holds no live
      // objects when it is freed. Only a heap buffer may be freed; the inline one is part of the
      // object.
      data()[i].~T();
    }
    if (!IsInline()) ::free(begin_);
    begin_ = fresh;
    capacity_ = static_cast<uint32_t>(next);
  }

  // Raw bytes, so no T exists until emplace_back constructs one, and T needs no default
  // constructor unless resize is used.
  alignas(T) unsigned char inline_[sizeof(T) * N];
};

}  // namespace container
}  // namespace kelto
