/*
 * Gives a vector of raw elements more room, moving it from its inline storage to the heap on the
 * first growth.
 */
#include "engine/runtime/commons/small_vector_base.h"

#include <cstdlib>
#include <cstring>

namespace kelto {
namespace container {

bool SmallVectorBase::grow_pod(void* inline_storage, size_t min_capacity, size_t element_size) {
  // Counted in 64 bits so doubling cannot wrap: capacity 4 gives 9, and min_capacity 20 raises
  // that to 20.
  uint64_t capacity = 2 * static_cast<uint64_t>(capacity_) + 1;
  if (capacity < min_capacity) capacity = min_capacity;
  if (capacity > UINT32_MAX) capacity = UINT32_MAX;
  void* block;
  if (begin_ == inline_storage) {
    block = std::malloc(capacity * element_size);
    if (block != nullptr) std::memcpy(block, begin_, static_cast<size_t>(size_) * element_size);
  } else {
    block = std::realloc(begin_, capacity * element_size);
  }
  if (block == nullptr) return false;
  begin_ = block;
  capacity_ = static_cast<uint32_t>(capacity);
  return true;
}

}  // namespace container
}  // namespace kelto
