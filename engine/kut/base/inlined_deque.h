/*
 * A first-in, first-out queue over a ring, where start_ and size_ locate the elements in whichever
 * buffer is active. Once it has grown it stays on the heap, even after clear().
 */
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace kelto {
namespace container {

// Ring-buffer deque with N inline slots that moves to a heap buffer (doubling) once full.
template <typename T, size_t N>
class InlinedDeque {
 public:
  // Taken by value, so an argument copied from an element of this deque survives Grow().
  void EmplaceBack(T v) {
    if (size_ == Capacity()) Grow();
    // With capacity 4, start_ 3 and size_ 2, the new element wraps to slot 1.
    Data()[(start_ + size_) % Capacity()] = std::move(v);
    ++size_;
  }
  void PopFront() {
    if (size_ == 0) return;
    start_ = (start_ + 1) % Capacity();
    --size_;
  }
  T& operator[](size_t i) { return Data()[(start_ + i) % Capacity()]; }
  const T& operator[](size_t i) const { return Data()[(start_ + i) % Capacity()]; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    size_ = 0;
    start_ = 0;
  }

 private:
  size_t Capacity() const { return heap_ ? heap_buffer_.size() : N; }
  T* Data() { return heap_ ? heap_buffer_.data() : inline_; }
  const T* Data() const { return heap_ ? heap_buffer_.data() : inline_; }
  void Grow() {
    std::vector<T> next(Capacity() * 2);
    // Must run before heap_ changes, since operator[] still reads the old buffer. Moving in queue
    // order puts the front at slot 0.
    for (size_t i = 0; i < size_; ++i) next[i] = std::move((*this)[i]);
    heap_buffer_ = std::move(next);
    heap_ = true;
    start_ = 0;
  }

  size_t size_ = 0;
  size_t start_ = 0;
  bool heap_ = false;
  T inline_[N] = {};
  std::vector<T> heap_buffer_;
};

}  // namespace container
}  // namespace kelto
