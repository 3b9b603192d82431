#pragma once
// Counts every heap allocation of the process (operator new, the engine's buffers and the C libraries all reach
// malloc) for per-operation figures. It replaces malloc itself, so exactly one file of a benchmark binary includes
// it. Sanitizer builds keep their own allocator and count nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bench/engine/sanitizer_build.h"

namespace kelto {
namespace bench {

inline std::atomic<uint64_t> g_allocations{0};

}  // namespace bench
}  // namespace kelto

#if !defined(KELTO_BENCH_ASAN)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
  kelto::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  kelto::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  kelto::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}
#endif
