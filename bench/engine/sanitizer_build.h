#pragma once
// Whether this benchmark is built under AddressSanitizer: GCC says so with __SANITIZE_ADDRESS__, clang only through
// __has_feature. A malloc replacement stays out of such a build, as the sanitizer's own start-up allocates.

#if defined(__SANITIZE_ADDRESS__)
#define KELTO_BENCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELTO_BENCH_ASAN 1
#endif
#endif
