#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto {
namespace container {

// The untyped head of a vector with inline storage; the derived vector keeps its inline storage right after it.
class SmallVectorBase {
 public:
  SmallVectorBase(void* inline_storage, uint32_t inline_capacity)
      : begin_(inline_storage), size_(0), capacity_(inline_capacity) {}

  uint32_t size() const { return size_; }
  uint32_t capacity() const { return capacity_; }
  void* data() const { return begin_; }
  void set_size(uint32_t size) { size_ = size; }

  // Grows to max(2 x capacity + 1, min_capacity) elements, at most 2^32 - 1: inline contents move to a new heap
  // block, a heap block is reallocated. Returns false when memory is short (nothing changes then).
  bool grow_pod(void* inline_storage, size_t min_capacity, size_t element_size);

 protected:
  void* begin_;
  uint32_t size_;
  uint32_t capacity_;
};

}  // namespace container
}  // namespace kelto
