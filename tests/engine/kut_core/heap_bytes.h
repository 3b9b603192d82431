#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KELTO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELTO_TEST_ASAN 1
#endif
#endif
#if defined(KELTO_TEST_ASAN)
#include <sanitizer/allocator_interface.h>
#endif

namespace kelto::kut {

// Bytes the process holds on the heap; a sanitizer build asks its own allocator.
inline size_t HeapBytesInUse() {
#if defined(KELTO_TEST_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace kelto::kut
